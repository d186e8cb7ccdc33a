/** @file
  The platform's processor and memory SMBIOS records (see PlatformSmbiosRecords.h).
**/
#include "PlatformSmbiosRecords.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace Host {

namespace {

constexpr uint8_t kSpdDdr3 = 0x0B;
constexpr uint8_t kSpdDdr4 = 0x0C;
constexpr uint8_t kSpdLpddr3 = 0x0F;   // the same 512-byte layout for size and speed

// What the memory-device record takes from an SPD image. The DDR4 and LPDDR3
// images share one layout; DDR3 keeps its organisation, timebases and
// identification at other offsets.
struct SpdFacts {
  uint32_t Mb = 0;
  uint32_t Rate = 0;          // MT/s
  uint8_t Ranks = 0;
  uint8_t MemoryType = 0;     // SMBIOS type 17 memory type
  bool MemoryDown = false;    // a row of chips on the board, not a module
  uint8_t Maker[2] = {0, 0};  // JEDEC module manufacturer
  std::string Part;
};

// Rounds a rate to the nearest standard step of 133 1/3 MT/s, as JEDEC speeds are named.
uint32_t RateFromTck(int32_t TckPs) {
  if (TckPs <= 0) return 0;
  uint32_t Rate = uint32_t((2000000 + TckPs / 2) / TckPs);
  uint32_t Steps = (Rate * 3 + 200) / 400;
  return Steps * 400 / 3;
}

std::string PartText(const std::array<uint8_t, 512> &Spd, size_t First, size_t Length) {
  std::string Part;
  for (size_t I = First; I < First + Length && Spd[I] >= 0x20 && Spd[I] < 0x7F; I++) Part += char(Spd[I]);
  return Part;
}

std::optional<SpdFacts> DecodeSpd(const std::array<uint8_t, 512> &Spd) {
  SpdFacts F;
  uint32_t DensityMb = 256u << (Spd[4] & 0x0F);
  if (Spd[2] == kSpdDdr4 || Spd[2] == kSpdLpddr3) {
    uint32_t DeviceWidth = 4u << (Spd[12] & 0x07);
    uint32_t BusWidth = 8u << (Spd[13] & 0x07);
    F.Ranks = uint8_t(((Spd[12] >> 3) & 0x07) + 1);
    F.Mb = DensityMb / 8 * (BusWidth / DeviceWidth) * F.Ranks;
    F.Rate = RateFromTck(int32_t(Spd[18]) * 125 + int8_t(Spd[125]));
    F.MemoryType = Spd[2] == kSpdLpddr3 ? 0x1D : 0x1A;
    F.MemoryDown = Spd[2] == kSpdLpddr3;
    F.Maker[0] = Spd[320];
    F.Maker[1] = Spd[321];
    F.Part = PartText(Spd, 329, 20);
    return F;
  }
  if (Spd[2] == kSpdDdr3) {
    uint32_t DeviceWidth = 4u << (Spd[7] & 0x07);
    uint32_t BusWidth = 8u << (Spd[8] & 0x07);
    F.Ranks = uint8_t(((Spd[7] >> 3) & 0x07) + 1);
    F.Mb = DensityMb / 8 * (BusWidth / DeviceWidth) * F.Ranks;
    // tCKmin in medium timebase units (dividend/divisor ns) plus a signed
    // fine correction in fine timebase units (dividend/divisor ps).
    int32_t MtbPs = Spd[11] != 0 ? int32_t(Spd[10]) * 1000 / Spd[11] : 0;
    int32_t FtbDivisor = Spd[9] & 0x0F;
    int32_t FinePs = FtbDivisor != 0 ? int8_t(Spd[34]) * int32_t(Spd[9] >> 4) / FtbDivisor : 0;
    F.Rate = RateFromTck(int32_t(Spd[12]) * MtbPs + FinePs);
    F.MemoryType = 0x18;
    F.Maker[0] = Spd[117];
    F.Maker[1] = Spd[118];
    F.Part = PartText(Spd, 128, 18);
    return F;
  }
  return std::nullopt;
}

struct Builder {
  std::vector<uint8_t> Bytes;
  std::vector<std::string> Strings;
  explicit Builder(uint8_t Type, uint8_t Length) : Bytes(Length, 0) {
    Bytes[0] = Type;
    Bytes[1] = Length;
  }
  void U8(size_t Offset, uint8_t V) { Bytes[Offset] = V; }
  void U16(size_t Offset, uint16_t V) { std::memcpy(&Bytes[Offset], &V, 2); }
  void U32(size_t Offset, uint32_t V) { std::memcpy(&Bytes[Offset], &V, 4); }
  // An empty text is no string (0): an empty entry would end the string set.
  uint8_t Str(const std::string &S) {
    if (S.empty()) return 0;
    Strings.push_back(S);
    return uint8_t(Strings.size());
  }
  uint16_t Add(SmbiosService &Smbios) {
    std::vector<uint8_t> Record = Bytes;
    for (const std::string &S : Strings) Record.insert(Record.end(), S.c_str(), S.c_str() + S.size() + 1);
    if (Strings.empty()) Record.push_back(0);
    Record.push_back(0);
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_PROTOCOL *P = Smbios.Protocol();
    if (EFI_ERROR(P->Add(P, nullptr, &Handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Record.data()))))
      return 0xFFFF;
    return Handle;
  }
};

// The SMBIOS cache enumerations the records use.
enum CacheType : uint8_t { kInstructionCache = 3, kDataCache = 4, kUnifiedCache = 5 };
enum CacheErrorCorrection : uint8_t { kParity = 4, kSingleBitEcc = 5, kMultiBitEcc = 6 };
enum CacheWays : uint8_t { k4Way = 5, k8Way = 7, k16Way = 8 };

uint16_t Cache(SmbiosService &Smbios, const char *Name, uint16_t Level, uint16_t InstalledSize, CacheType Type,
               CacheErrorCorrection Correction, CacheWays Ways) {
  Builder B(7, 0x13);
  B.U8(4, B.Str(Name));
  B.U16(5, uint16_t(0x180 | (Level - 1)));  // enabled, internal, level
  B.U16(7, InstalledSize);
  B.U16(9, InstalledSize);
  B.U8(0x10, Correction);
  B.U8(0x11, Type);
  B.U8(0x12, Ways);
  return B.Add(Smbios);
}

// Processor upgrade (type 4, offset 0x19): "Other", the enumeration's value
// for a socket it need not name.
constexpr uint8_t kUpgradeOther = 0x01;

// Processor characteristics (type 4, offset 0x26).
enum ProcessorCharacteristic : uint16_t {
  k64BitCapable = 1u << 2,
  kMultiCore = 1u << 3,
  kHardwareThread = 1u << 4,
  kEnhancedVirtualization = 1u << 6,
};

// Memory device form factors and types (type 17, offsets 0x0E and 0x12).
constexpr uint8_t kFormDimm = 0x09, kFormRowOfChips = 0x0B;
constexpr uint8_t kMemoryTypeUnknown = 0x02;

// The desktop's sockets: two per channel.
constexpr uint8_t kDesktopPositions = 4;
constexpr uint32_t kDesktopCapacityKb = 64u << 20;  // 64 GB

}  // namespace

PlatformSmbiosInput PlatformSmbiosInputOf(const BoardDescription &Board) {
  PlatformSmbiosInput Input;
  Input.CpuSignature = Board.Cpu.Signature;
  const uint32_t Threads = Board.Cpu.LogicalProcessors;
  Input.CpuThreads = uint8_t(Threads);
  Input.CpuCores = uint8_t(Threads / CpuThreadsPerCore(Board.Cpu));
  Input.CpuVmx = Board.Cpu.Vmx;
  // A channel's DIMM-slot setting as the memory engine reads it: 1 enables
  // DIMM 1 alone, 2 DIMM 0 alone, 3 neither, any other both.
  std::vector<uint8_t> Positions;
  for (uint8_t Channel = 0; Channel < 2; Channel++) {
    const uint8_t Setting = Board.Memory.DimmSlots[Channel];
    for (uint8_t Dimm = 0; Dimm < 2; Dimm++) {
      const bool Enabled = Setting == 3 ? false : Setting == 1 ? Dimm == 1 : Setting == 2 ? Dimm == 0 : true;
      if (Enabled) Positions.push_back(uint8_t(Channel * 2 + Dimm));
    }
  }
  Input.Positions = Positions;
  for (const auto &[Address, Image] : Board.Memory.Models.Dimms) Input.Dimms.push_back({Address, Image});
  for (const auto &[Slot, Image] : Board.Memory.Models.MemoryDown) Input.MemoryDown.push_back({Slot, Image});
  Input.Batteries = Board.Devices.Batteries;
  return Input;
}

uint32_t SpdModuleMb(const std::array<uint8_t, 512> &Spd) {
  std::optional<SpdFacts> F = DecodeSpd(Spd);
  return F ? F->Mb : 0;
}

uint32_t SpdRateMts(const std::array<uint8_t, 512> &Spd) {
  std::optional<SpdFacts> F = DecodeSpd(Spd);
  return F ? F->Rate : 0;
}

size_t AddPlatformSmbiosRecords(SmbiosService &Smbios, const PlatformSmbiosInput &Input) {
  size_t Added = 0;
  uint16_t L1d = Cache(Smbios, "L1 Data Cache", 1, 32, kDataCache, kParity, k8Way);
  uint16_t L1i = Cache(Smbios, "L1 Instruction Cache", 1, 32, kInstructionCache, kParity, k8Way);
  uint16_t L2 = Cache(Smbios, "L2 Cache", 2, 256, kUnifiedCache, kSingleBitEcc, k4Way);
  uint16_t L3 = Cache(Smbios, "L3 Cache", 3, uint16_t(0x8000 | 128), kUnifiedCache, kMultiBitEcc,
                      k16Way);  // 8 MB in 64 KB units
  (void)L1i;
  Added += 4;

  Builder Cpu(4, 0x30);
  Cpu.U8(4, Cpu.Str("CPU0"));
  Cpu.U8(5, 3);      // central processor
  Cpu.U8(6, 0xCD);   // family: from the signature
  Cpu.U8(7, Cpu.Str("Qx Processor Vendor"));
  Cpu.U32(8, Input.CpuSignature);
  Cpu.U8(0x10, Cpu.Str("QX Processor 3.60GHz"));
  Cpu.U16(0x14, 4500);
  Cpu.U16(0x16, Input.CpuMhz);
  Cpu.U8(0x18, 0x41);  // socket populated, enabled
  Cpu.U8(0x19, kUpgradeOther);
  Cpu.U16(0x1A, L1d);
  Cpu.U16(0x1C, L2);
  Cpu.U16(0x1E, L3);
  Cpu.U8(0x23, Input.CpuCores);
  Cpu.U8(0x24, Input.CpuCores);  // every core enabled
  Cpu.U8(0x25, Input.CpuThreads);
  uint16_t Characteristics = k64BitCapable;
  if (Input.CpuCores > 1) Characteristics |= kMultiCore;
  if (Input.CpuThreads > Input.CpuCores) Characteristics |= kHardwareThread;
  if (Input.CpuVmx) Characteristics |= kEnhancedVirtualization;
  Cpu.U16(0x26, Characteristics);
  Cpu.U16(0x2A, Input.CpuCores);
  Cpu.U16(0x2C, Input.CpuCores);
  Cpu.U16(0x2E, Input.CpuThreads);
  Cpu.Add(Smbios);
  Added++;

  // One device per memory position: what is soldered there, or a socket with
  // the module the SMBus address of the position answers for, if any.
  struct Position {
    uint8_t Slot;
    const std::array<uint8_t, 512> *Spd = nullptr;
    bool Soldered = false;
  };
  std::vector<Position> Positions;
  std::vector<uint8_t> Slots;
  if (Input.Positions) {
    Slots = *Input.Positions;
  } else {
    for (uint8_t Slot = 0; Slot < kDesktopPositions; Slot++) Slots.push_back(Slot);
  }
  for (uint8_t Slot : Slots) {
    Position P{Slot};
    for (auto &[Down, Image] : Input.MemoryDown)
      if (Down == Slot) P.Spd = &Image, P.Soldered = true;
    for (auto &[Address, Image] : Input.Dimms)
      if (!P.Soldered && Address == 0x50 + Slot) P.Spd = &Image;
    Positions.push_back(P);
  }
  // An empty socket takes the memory type of the modules in the others.
  uint8_t SocketType = kMemoryTypeUnknown;
  for (const Position &P : Positions) {
    std::optional<SpdFacts> Facts = P.Spd != nullptr && !P.Soldered ? DecodeSpd(*P.Spd) : std::nullopt;
    if (Facts && SocketType == kMemoryTypeUnknown) SocketType = Facts->MemoryType;
  }

  uint64_t TotalMb = 0;
  bool AllSoldered = !Positions.empty();
  uint8_t Populated = 0;
  for (const Position &P : Positions) {
    std::optional<SpdFacts> Facts = P.Spd != nullptr ? DecodeSpd(*P.Spd) : std::nullopt;
    TotalMb += Facts ? Facts->Mb : 0;
    AllSoldered = AllSoldered && P.Soldered;
    Populated += P.Spd != nullptr ? 1 : 0;
  }
  Builder Array(16, 0x17);
  Array.U8(4, 3);    // system board
  Array.U8(5, 3);    // system memory
  Array.U8(6, 3);    // no error correction
  // Soldered memory cannot grow: the array holds what is installed.
  Array.U32(7, AllSoldered ? uint32_t(TotalMb * 1024) : kDesktopCapacityKb);  // maximum capacity, KB
  Array.U16(0x0B, 0xFFFE);
  Array.U16(0x0D, uint16_t(Positions.size()));
  uint16_t ArrayHandle = Array.Add(Smbios);
  Added++;

  for (const Position &P : Positions) {
    const uint8_t Slot = P.Slot;
    const std::array<uint8_t, 512> *Spd = P.Spd;
    std::optional<SpdFacts> Facts = Spd != nullptr ? DecodeSpd(*Spd) : std::nullopt;
    uint32_t Mb = Facts ? Facts->Mb : 0;
    uint32_t Rate = Facts ? Facts->Rate : 0;
    Builder D(17, 0x28);
    D.U16(4, ArrayHandle);
    D.U16(6, 0xFFFE);
    D.U16(8, 64);
    D.U16(0x0A, 64);
    if (Spd != nullptr && Mb == 0) {
      D.U16(0x0C, 0xFFFF);  // present but not decoded here
    } else if (Mb >= 0x7FFF) {
      D.U16(0x0C, 0x7FFF);
      D.U32(0x1C, Mb);
    } else {
      D.U16(0x0C, uint16_t(Mb));
    }
    // LPDDR3 comes only soldered down.
    bool Soldered = P.Soldered || (Facts && Facts->MemoryDown);
    D.U8(0x0E, Soldered ? kFormRowOfChips : kFormDimm);
    char Locator[16];
    std::snprintf(Locator, sizeof(Locator), "DIMM%u", unsigned(Slot + 1));
    D.U8(0x10, D.Str(Locator));
    char Bank[16];
    std::snprintf(Bank, sizeof(Bank), "BANK %u", unsigned(Slot));
    D.U8(0x11, D.Str(Bank));
    D.U8(0x12, Facts ? Facts->MemoryType : Spd != nullptr ? 0x1A : SocketType);
    D.U16(0x15, uint16_t(Rate));
    char Maker[8] = "0000";
    if (Facts && (Facts->Maker[0] != 0 || Facts->Maker[1] != 0))
      std::snprintf(Maker, sizeof(Maker), "%02X%02X", Facts->Maker[0], Facts->Maker[1]);
    D.U8(0x17, D.Str(Maker));
    D.U8(0x18, D.Str("00000000"));
    D.U8(0x19, D.Str("NO ASSET TAG"));
    std::string Part = Facts ? Facts->Part : std::string();
    D.U8(0x1A, D.Str(Part.empty() ? std::string("Empty") : Part));
    D.U8(0x1B, Facts ? Facts->Ranks : 0);
    D.U16(0x20, uint16_t(Rate));
    D.Add(Smbios);
    Added++;
  }

  Builder Mapped(19, 0x1F);
  Mapped.U32(4, 0);
  Mapped.U32(8, TotalMb == 0 ? 0 : uint32_t(TotalMb * 1024 - 1));
  Mapped.U16(0x0C, ArrayHandle);
  Mapped.U8(0x0E, Populated);
  Mapped.Add(Smbios);
  Added++;

  for (const BoardBattery &Battery : Input.Batteries) {
    // A smart battery: serial number, manufacture date and chemistry come as
    // the SBDS fields, so their string forms are left out (string 0).
    Builder P(22, 0x1A);
    P.U8(4, P.Str(Battery.Location));
    P.U8(5, P.Str(Battery.Manufacturer));
    P.U8(8, P.Str(Battery.DeviceName));
    P.U8(9, 2);  // chemistry: see the SBDS string
    P.U16(0x0A, Battery.DesignCapacityMwh);
    P.U16(0x0C, Battery.DesignVoltageMv);
    P.U8(0x0E, P.Str(Battery.SbdsVersion));
    P.U8(0x0F, 0xFF);  // maximum error: unknown
    P.U16(0x10, Battery.SerialNumber);
    P.U16(0x12, uint16_t(((Battery.ManufactureYear - 1980) & 0x7F) << 9 | (Battery.ManufactureMonth & 0x0F) << 5 |
                         (Battery.ManufactureDay & 0x1F)));
    P.U8(0x14, P.Str(Battery.SbdsChemistry));
    P.U8(0x15, 1);  // design capacity in mWh as given
    P.Add(Smbios);
    Added++;
  }
  return Added;
}

}  // namespace Host
