// The saved training record: the platform stores it where the firmware does
// not control it (flash) and hands it back on the next boot. The record goes
// through the memory engine's whole restore path on the simulated board:
// MemoryInitMain with the record in the host-bridge block, in the flow the
// input picks (cold, warm, S3, fast, default settings, flash update).
//
// Input: a flags byte, then the record (short records end in zeros; the
// platform always hands 6246 bytes, and nothing past them may be read).
// The record's checks and the restoring flows are what is fuzzed: once the
// flow falls back to a cold boot (its first cold-only step starts), the
// input ends there, since a whole cold training says nothing of the record
// and would cost a thousand times more than the rest.
//
// Flags: bit 0 size field made 6246, bit 1 CRC made good, bit 2 identity
// (engine version, processor classes, configuration CRC) made to fit this
// machine, bits 3-4 the warm-reset bits and the scratch register, bit 5 fast
// boot allowed, bit 6 warm-to-fast, bit 7 with bits 3-4 the boot mode.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <ArenaRecycler.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Guid/MemoryTrainingData.h>
#include <Ppi/MemoryInitPolicy.h>
#include <PeiCore.h>

#include "Engine/MemoryInitContext.h"

#include <map>
#include <memory>

namespace {

// The platform's SPD reads, answered from what the first read of each DIMM
// found: the EEPROMs never change on this board, and reading them byte by byte
// over the simulated SMBus cost more than the rest of an input. The engine
// gets the same bytes in the same places (only the bytes its ranges name), so
// its identity checks against the record run as they do on the real bus.
using ReadSpdService = UINT32(EFIAPI *)(UINT32 Flow, UINT8 SmbusAddress, UINT8 *Buffer, CONST VOID *Ranges256,
                                        UINT32 Size256, CONST VOID *Ranges512, UINT32 Size512,
                                        CONST VOID *Ranges512b, UINT32 Size512b);
constexpr size_t kReadSpdSlot = 30;
constexpr size_t kSpdBytes = 512;
ReadSpdService gRealReadSpd = nullptr;

struct SpdRead {
  UINT32 Result = 0;
  std::vector<uint8_t> Image;   // the buffer after the read
  std::vector<bool> Written;    // the bytes the ranges name
};
std::map<std::vector<uint8_t>, SpdRead> gSpdReads;   // keyed by the call's arguments and range tables

void AppendRanges(std::vector<uint8_t> &Key, CONST VOID *Ranges, UINT32 Size) {
  Fuzz::Put32(Key, Size);
  if (Ranges != nullptr) Fuzz::PutBytes(Key, Ranges, Size);
}

UINT32 EFIAPI CachedReadSpd(UINT32 Flow, UINT8 SmbusAddress, UINT8 *Buffer, CONST VOID *Ranges256, UINT32 Size256,
                            CONST VOID *Ranges512, UINT32 Size512, CONST VOID *Ranges512b, UINT32 Size512b) {
  if (Buffer == nullptr) return gRealReadSpd(Flow, SmbusAddress, Buffer, Ranges256, Size256, Ranges512, Size512, Ranges512b, Size512b);
  std::vector<uint8_t> Key;
  Fuzz::Put32(Key, Flow);
  Fuzz::Put8(Key, SmbusAddress);
  AppendRanges(Key, Ranges256, Size256);
  AppendRanges(Key, Ranges512, Size512);
  AppendRanges(Key, Ranges512b, Size512b);
  auto It = gSpdReads.find(Key);
  if (It == gSpdReads.end()) {
    // Read twice into buffers of zeros and of ones: a byte the reader wrote
    // reads the same in both, one it left alone does not.
    SpdRead Read;
    std::vector<uint8_t> Ones(kSpdBytes, 0xFF);
    Read.Image.assign(kSpdBytes, 0);
    Read.Result = gRealReadSpd(Flow, SmbusAddress, Read.Image.data(), Ranges256, Size256, Ranges512, Size512, Ranges512b, Size512b);
    UINT32 Again = gRealReadSpd(Flow, SmbusAddress, Ones.data(), Ranges256, Size256, Ranges512, Size512, Ranges512b, Size512b);
    if (Again != Read.Result) Fuzz::Fail("the SPD EEPROMs answered two reads differently");
    Read.Written.resize(kSpdBytes);
    for (size_t Byte = 0; Byte < kSpdBytes; Byte++) Read.Written[Byte] = Read.Image[Byte] == Ones[Byte];
    It = gSpdReads.emplace(std::move(Key), std::move(Read)).first;
  }
  for (size_t Byte = 0; Byte < kSpdBytes; Byte++) {
    if (It->second.Written[Byte]) Buffer[Byte] = It->second.Image[Byte];
  }
  return It->second.Result;
}

// Points the platform block's SPD reader at the cache.
void UseCachedSpd(uint8_t *Platform) {
  uint8_t *Slot = Platform + MIPCFG_HOST_SERVICES + 4 * kReadSpdSlot;
  uint32_t Real;
  std::memcpy(&Real, Slot, 4);
  uint32_t Cached = HostPtrToAddr32(reinterpret_cast<const void *>(&CachedReadSpd));
  if (Real == Cached) return;
  gRealReadSpd = reinterpret_cast<ReadSpdService>(HostAddr32ToPtr(Real));
  if (gRealReadSpd == nullptr) Fuzz::Fail("no SPD reader in the platform block");
  std::memcpy(Slot, &Cached, 4);
}

struct Bench {
  Host::Machine *M;
  Host::Hub *Hub;
  Host::MemoryBoard *Memory;
  std::vector<uint8_t> Reference;   // a record this machine accepts, from a cold boot
  std::unique_ptr<Host::ArenaRecycler> Pages;   // the arena's pages, kept from input to input
};

// The block with this GUID in a built policy table (nullptr when absent).
uint8_t *Block(std::vector<uint8_t> &Table, const EFI_GUID &Guid) {
  for (size_t Offset = 36; Offset + 28 <= Table.size();) {
    uint16_t Size = uint16_t(Table[Offset + 2] | (Table[Offset + 3] << 8));
    if (Size < 28) return nullptr;
    if (std::memcmp(&Table[Offset + 8], &Guid, sizeof Guid) == 0) return &Table[Offset];
    Offset += Size;
  }
  return nullptr;
}

// The engine's memory-size register: bit 16 when the size in bits 0-6 is valid.
constexpr uint32_t kMeMemorySize = 0x44;
constexpr uint32_t kMeMemorySizeValid = 1u << 16;

// ProcessSpd's code: the first step only a cold boot runs.
constexpr uint32_t kFirstColdStep = 0xDD20;
const char *const kColdFallback = "the flow fell back to a cold boot";

struct Outcome {
  bool ColdFallback = false;
  EFI_STATUS Status = EFI_ABORTED;
  Host::BootEndRecord End;
  std::vector<uint16_t> Codes;
  std::vector<uint8_t> Hob;   // the training-data HOB's bytes
};

Outcome Boot(Bench &B, EFI_BOOT_MODE Mode, const std::vector<uint8_t> &Table, bool StopAtCold = true) {
  Outcome Out;
  struct StopHook {
    Host::PostCodePort &Port;
    ~StopHook() { Port.OnWrite = nullptr; }
  } Hook{B.M->port80()};
  if (StopAtCold) {
    Host::Machine *M = B.M;
    B.M->port80().OnWrite = [M](uint32_t Port, uint32_t Latched) {
      if (Port == 0x80 && (Latched & 0xFFFF) == kFirstColdStep) M->EndBoot(Host::BootEndKind::ColdReset, kColdFallback);
    };
  }
  Host::PeiCore::Config Config;
  Config.BootMode = Mode;
  auto Core = std::make_unique<Host::PeiCore>(Config);
  Host::PeiPlatformData Data;
  Data.SiliconPolicy = Table;
  auto Item = Host::PlatformStandIn("SiliconPolicy", Data);
  if (!Item) Fuzz::Fail("no policy stand-in");
  size_t First = B.M->port80().PostCodes().size();
  Out.End = B.M->RunBoot([&] {
    Core->RunPeim(*Item);
    Out.Status = MemoryInitMain(Core->Services());
    EFI_PEI_HOB_POINTERS Hob;
    for (Hob.Raw = static_cast<UINT8 *>(Core->HobList()); !END_OF_HOB_LIST(Hob.Raw);
         Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw))) {
      if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&Hob.Guid->Name, &gMemoryTrainingDataHobGuid, sizeof(EFI_GUID)) == 0) {
        const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Hob.Guid + 1);
        Out.Hob.assign(Bytes, Bytes + (Hob.Header->HobLength - sizeof(EFI_HOB_GUID_TYPE)));
      }
    }
  });
  const auto &Codes = B.M->port80().PostCodes();
  for (size_t I = First; I < Codes.size(); I++) {
    if (Codes[I].Bits == 16) Out.Codes.push_back(uint16_t(Codes[I].Value));
  }
  Core.reset();
  Out.ColdFallback = Out.End.Kind == Host::BootEndKind::ColdReset && Out.End.Reason == kColdFallback;
  return Out;
}

// Switches the machine off and on again.
void PowerOn(Bench &B) {
  B.M->Reset(Host::ResetKind::PowerOn);
  Fuzz::ClearLogs(*B.M);
  B.Hub->smbus()->Log.clear();
  B.Hub->smbus()->Log.shrink_to_fit();
  Host::ResetMemoryHostServices();
  // The engine reports the memory it keeps (none) at once: left silent, memory
  // init would poll it for five simulated seconds on every input.
  if (Host::MePeer *Me = B.Hub->me()) Me->Config().Set(kMeMemorySize, 4, kMeMemorySizeValid);
}

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench;
    Made->M = &Fuzz::OnceMachine();
    Made->Hub = &Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Made->Memory = &Host::InstallMemoryBoard(*Made->M, *Made->Hub);
    Made->Hub->smbus()->Logging = false;
    PowerOn(*Made);
    Outcome Cold = Boot(*Made, BOOT_WITH_FULL_CONFIGURATION, Made->Memory->PolicyTable(), /*StopAtCold*/ false);
    if (Cold.Status != EFI_SUCCESS || Cold.Hob.size() < MEMORY_TRAINING_SAVE_DATA_SIZE) Fuzz::Fail("no reference record");
    Made->Reference.assign(Cold.Hob.begin(), Cold.Hob.begin() + MEMORY_TRAINING_SAVE_DATA_SIZE);
    Made->M->arena().Reset();
    PowerOn(*Made);
    // From here on every input runs in the same few hundred kilobytes of the
    // arena: kept mapped and zeroed after each input, not faulted in again.
    Made->Pages = std::make_unique<Host::ArenaRecycler>(*Made->M);
    return Made;
  }();
  return *B;
}

void Feed(Bench &B, const uint8_t *Data, size_t Size) {
  Fuzz::Reader In(Data, Size);
  uint8_t Flags = In.U8();
  Fuzz::Bytes Input = In.Take(MEMORY_TRAINING_SAVE_DATA_SIZE);
  Input.resize(MEMORY_TRAINING_SAVE_DATA_SIZE, 0);
  MEMORY_TRAINING_SAVE_DATA Record;
  std::memcpy(&Record, Input.data(), sizeof Record);
  // The platform's copy: exactly 6246 bytes, the rest of its page unreadable.
  constexpr size_t kGuard = 256;
  auto *Copy = static_cast<uint8_t *>(HostAllocatePool(MEMORY_TRAINING_SAVE_DATA_SIZE + kGuard));
  if (Copy == nullptr) Fuzz::Fail("no pool for the record");

  std::vector<uint8_t> Table = B.Memory->PolicyTable(HostPtrToAddr32(Copy));
  uint8_t *Memory = Block(Table, gSaPlatformPreMemConfigGuid);
  uint8_t *Platform = Block(Table, gMemoryInitPlatformConfigGuid);
  if (Memory == nullptr || Platform == nullptr) Fuzz::Fail("memory blocks missing");
  Memory[MEMCFG_MEMORY_FLAGS] = (Flags & 0x20) ? 0x40 : 0x00;
  Platform[MIPCFG_FLAGS] = (Flags & 0x40) ? 1 : 0;
  UseCachedSpd(Platform);

  if (Flags & 0x04) {
    std::memcpy(reinterpret_cast<uint8_t *>(&Record) + offsetof(MEMORY_TRAINING_SAVE_DATA, SteppingClass),
                B.Reference.data() + offsetof(MEMORY_TRAINING_SAVE_DATA, SteppingClass),
                offsetof(MEMORY_TRAINING_SAVE_DATA, ControllerStatus) - offsetof(MEMORY_TRAINING_SAVE_DATA, SteppingClass));
    // The configuration CRC the identity must carry is that of the block as handed over.
    Record.ConfigCrc = ComputeCrc32(Memory, SA_PLATFORM_PREMEM_CONFIG_SIZE);
  }
  if (Flags & 0x01) Record.Size = MEMORY_TRAINING_SAVE_DATA_SIZE;
  uint32_t Crc = ComputeCrc32(reinterpret_cast<uint8_t *>(&Record) + MEMORY_SAVE_CRC_START,
                              MEMORY_TRAINING_SAVE_DATA_SIZE - MEMORY_SAVE_CRC_START);
  if (Flags & 0x02) Record.Crc = Crc;
  bool Valid = Record.Size == MEMORY_TRAINING_SAVE_DATA_SIZE && Record.Crc == Crc;
  std::memcpy(Copy, &Record, MEMORY_TRAINING_SAVE_DATA_SIZE);
  Fuzz::Poison(Copy + MEMORY_TRAINING_SAVE_DATA_SIZE, kGuard);

  if (Flags & 0x08) B.Hub->pmc().Set(0xA0, 4, (1u << 21) | (1u << 23));
  if (Flags & 0x10) B.Memory->Models().Controller->Set(0x5D10, 8, 1);
  static const EFI_BOOT_MODE kModes[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME,
                                         BOOT_WITH_DEFAULT_SETTINGS, BOOT_ON_FLASH_UPDATE};
  EFI_BOOT_MODE Mode = (Flags & 0x80) ? kModes[(Flags >> 3) & 3] : BOOT_WITH_FULL_CONFIGURATION;

  Outcome Out = Boot(B, Mode, Table);
  Fuzz::Unpoison(Copy + MEMORY_TRAINING_SAVE_DATA_SIZE, kGuard);

  bool Restoring = std::find(Out.Codes.begin(), Out.Codes.end(), 0xDD1C) != Out.Codes.end();
  Fuzz::Expect(Valid || !Restoring, "a record with a bad size or CRC was restored");
  if (Out.ColdFallback) {
    Fuzz::Expect(!(Mode == BOOT_ON_S3_RESUME && !Valid), "S3 resumed without a record");
    return;
  }
  Fuzz::Expect(Out.End.Kind == Host::BootEndKind::None, "a saved record ended the boot");
  // EFI_OUT_OF_RESOURCES: the memory the record describes cannot hold the PEI memory.
  Fuzz::Expect(Out.Status == EFI_SUCCESS || Out.Status == EFI_NOT_FOUND || Out.Status == EFI_DEVICE_ERROR ||
                   Out.Status == EFI_OUT_OF_RESOURCES,
               "memory init gave a status it does not have");
  if (Mode == BOOT_ON_S3_RESUME && !Valid) Fuzz::Expect(Out.Status == EFI_NOT_FOUND, "S3 resumed without a record");
  if (!Out.Hob.empty()) {
    Fuzz::Expect(Out.Hob.size() >= MEMORY_TRAINING_SAVE_DATA_SIZE && Out.Hob.size() < MEMORY_TRAINING_SAVE_DATA_SIZE + 8,
                 "the training-data HOB is not one record long");
    uint32_t HobSize;
    std::memcpy(&HobSize, Out.Hob.data(), 4);
    Fuzz::Expect(HobSize == MEMORY_TRAINING_SAVE_DATA_SIZE, "the training-data HOB carries a foreign size");
  }
}

// Every input starts from a machine just switched on, with nothing kept from
// the last one. The switching off happens as the last input returns: whatever
// an input leaves for the next one to free (the memory it wrote, the logs)
// looks like a leak, and libFuzzer then runs the input again under the leak
// checker.
void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Feed(B, Data, Size);
  B.M->arena().Reset();
  PowerOn(B);
  B.Pages->Scrub();
}

std::vector<Fuzz::Bytes> Seeds() {
  Bench &B = Once();
  auto With = [&](uint8_t Flags, const std::vector<uint8_t> &Record) {
    Fuzz::Bytes Seed = {Flags};
    Seed.insert(Seed.end(), Record.begin(), Record.end());
    return Seed;
  };
  std::vector<uint8_t> BadCrc = B.Reference;
  BadCrc[100] ^= 1;
  std::vector<uint8_t> Long = B.Reference;
  Long[0] = 0x67;   // a size of 6247
  return {
      With(0x20, B.Reference),          // cold start, fast allowed: the fast flow
      With(0x08, B.Reference),          // warm reset without the scratch register: cold
      With(0x18, B.Reference),          // warm reset with it: the warm flow
      With(0x48, B.Reference),          // warm to fast
      With(0x88, B.Reference),          // S3 resume
      With(0x90, B.Reference),          // default settings: never restored
      With(0x98 | 0x20, B.Reference),   // flash update
      With(0x20, BadCrc),
      With(0x20, Long),
      With(0x27, std::vector<uint8_t>(16, 0)),   // an empty record made to fit
      // The reference made to fit the block as Feed hands it over (identity and
      // CRC): the restoring flows themselves, past the record's checks.
      With(0x26, B.Reference),          // fast
      With(0x4E, B.Reference),          // warm to fast
      With(0x1E, B.Reference),          // warm
      With(0x8E, B.Reference),          // S3 resume
  };
}

// The reference cold boot takes seconds: it is made before the timed inputs.
void Prepare() { Once(); }

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"TrainingRecord", RunOne, Seeds, Prepare};
