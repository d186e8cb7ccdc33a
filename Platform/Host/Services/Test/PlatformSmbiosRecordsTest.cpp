// The platform's processor, memory and battery records from a board's
// processor, memory positions, SPD images and batteries.
#include <Services/PlatformSmbiosRecords.h>

#include <Boards/Board.h>
#include <Devices/Memory/Spd.h>
#include <Machine.h>
#include <Testing/DmidecodeDump.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

struct PlatformRecords : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Fresh();
  }
  void TearDown() override {
    Service.reset();
    Core.reset();
  }
  // An empty table on a new core.
  void Fresh() {
    Service.reset();
    Core.reset();
    Core = std::make_unique<DxeCore>();
    Service = std::make_unique<SmbiosService>(*Core);
  }
  // Every record of a type, in table order (formatted area and strings).
  std::vector<std::vector<uint8_t>> OfType(uint8_t Type) {
    std::vector<std::vector<uint8_t>> Out;
    EFI_SMBIOS_PROTOCOL *P = Service->Protocol();
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE Wanted = Type;
    EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
    while (!EFI_ERROR(P->GetNext(P, &Handle, &Wanted, &Record, nullptr))) {
      const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Record);
      size_t End = Record->Length;
      while (Bytes[End] != 0 || Bytes[End + 1] != 0) End++;
      Out.emplace_back(Bytes, Bytes + End + 2);
    }
    return Out;
  }
  static uint16_t U16(const std::vector<uint8_t> &R, size_t At) { return uint16_t(R[At] | R[At + 1] << 8); }
  static uint32_t U32(const std::vector<uint8_t> &R, size_t At) { return U16(R, At) | uint32_t(U16(R, At + 2)) << 16; }
  // String N (1-based) of a record; "" for 0 or a missing one.
  static std::string Str(const std::vector<uint8_t> &R, uint8_t N) {
    size_t At = R[1];
    for (uint8_t K = 1; N != 0 && At < R.size() && R[At] != 0; K++) {
      std::string S(reinterpret_cast<const char *>(&R[At]));
      if (K == N) return S;
      At += S.size() + 1;
    }
    return "";
  }
  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<SmbiosService> Service;
};

}  // namespace

// Each SPD layout sizes its module (Size in MB, the mapped range), names its
// speed, type, form factor, ranks and part; a kind not decoded is present
// with an unknown size.
TEST_F(PlatformRecords, MemoryDevicesFromEachSpdLayout) {
  Ddr3SpdSettings SingleRank4Gb;
  SingleRank4Gb.DensityCode = 4;
  SingleRank4Gb.Ranks = 1;
  SpdImage Unknown = MakeDdr4Spd();
  Unknown[2] = 0x12;  // a kind this platform does not decode
  struct {
    const char *Name;
    SpdImage Spd;
    uint16_t Mb, Rate;
    uint8_t MemoryType, FormFactor, Ranks;
    const char *Part;
  } Cases[] = {
      {"DDR4", MakeDdr4Spd(), 16384, 2400, 0x1A, 0x09, 2, "QX4U8G24-A"},
      {"DDR3L", MakeDdr3lSpd(), 4096, 1600, 0x18, 0x09, 2, "QX3L4G16-B"},
      {"DDR3L, one rank of 4 Gb", MakeDdr3lSpd(SingleRank4Gb), 4096, 1600, 0x18, 0x09, 1, "QX3L4G16-B"},
      {"LPDDR3", MakeLpddr3Spd(), 4096, 1866, 0x1D, 0x0B, 2, "QXLP8G18-C"},
      {"unknown", Unknown, 0xFFFF, 0, 0x1A, 0x09, 0, "Empty"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fresh();
    PlatformSmbiosInput Input;
    Input.Dimms = {{0x50, C.Spd}};
    EXPECT_EQ(AddPlatformSmbiosRecords(*Service, Input), 11u);  // 4 caches, processor, array, 4 slots, range
    auto Devices = OfType(17);
    ASSERT_EQ(Devices.size(), 4u);
    const auto &D = Devices[0];
    EXPECT_EQ(U16(D, 0x0C), C.Mb);
    EXPECT_EQ(U16(D, 0x15), C.Rate);
    EXPECT_EQ(U16(D, 0x20), C.Rate);
    EXPECT_EQ(D[0x12], C.MemoryType);
    EXPECT_EQ(D[0x0E], C.FormFactor);
    EXPECT_EQ(D[0x1B], C.Ranks);
    EXPECT_EQ(Str(D, D[0x10]), "DIMM1");
    EXPECT_EQ(Str(D, D[0x17]), "0000");
    std::string Part = Str(D, D[0x1A]);  // as the SPD pads it
    EXPECT_EQ(Part.substr(0, Part.find_last_not_of(' ') + 1), C.Part);
    EXPECT_EQ(U16(Devices[1], 0x0C), 0u) << "an empty slot";
    auto Ranges = OfType(19);
    ASSERT_EQ(Ranges.size(), 1u);
    uint32_t Mb = C.Mb == 0xFFFF ? 0 : C.Mb;
    EXPECT_EQ(U32(Ranges[0], 8), Mb == 0 ? 0u : Mb * 1024u - 1);
    EXPECT_TRUE(OfType(22).empty()) << "no battery, no record";
  }
}

// One portable-battery record per battery, the smart-battery serial and date
// as numbers (their strings left out), an empty text as no string.
TEST_F(PlatformRecords, ABatteryRecordPerBatteryOfTheBoard) {
  PlatformSmbiosInput Input;
  BoardBattery Main;
  Main.Manufacturer = "QX Power";
  Main.DeviceName = "QX-BAT-3C";
  Main.DesignCapacityMwh = 48000;
  Main.DesignVoltageMv = 11400;
  Main.SerialNumber = 4711;
  Main.ManufactureYear = 2026, Main.ManufactureMonth = 3, Main.ManufactureDay = 9;
  BoardBattery Second;
  Second.Location = "Bay";
  Second.SerialNumber = 2;
  Input.Batteries = {Main, Second};
  EXPECT_EQ(AddPlatformSmbiosRecords(*Service, Input), 13u);
  auto Batteries = OfType(22);
  ASSERT_EQ(Batteries.size(), 2u);
  const auto &B = Batteries[0];
  EXPECT_EQ(B[1], 0x1A);
  EXPECT_EQ(Str(B, B[4]), "Internal");
  EXPECT_EQ(Str(B, B[5]), "QX Power");
  EXPECT_EQ(B[6], 0);  // manufacture date: the SBDS word
  EXPECT_EQ(B[7], 0);  // serial number: the SBDS word
  EXPECT_EQ(Str(B, B[8]), "QX-BAT-3C");
  EXPECT_EQ(B[9], 2);
  EXPECT_EQ(U16(B, 0x0A), 48000);
  EXPECT_EQ(U16(B, 0x0C), 11400);
  EXPECT_EQ(Str(B, B[0x0E]), "1.1");
  EXPECT_EQ(U16(B, 0x10), 4711);
  EXPECT_EQ(U16(B, 0x12), (2026 - 1980) << 9 | 3 << 5 | 9);
  EXPECT_EQ(Str(B, B[0x14]), "LION");
  EXPECT_EQ(B[0x15], 1);
  const auto &S = Batteries[1];
  EXPECT_EQ(Str(S, S[4]), "Bay");
  EXPECT_EQ(S[5], 0) << "no manufacturer given";
  EXPECT_EQ(S[8], 0);
  EXPECT_EQ(Str(S, S[0x0E]), "1.1");
  EXPECT_EQ(U16(S, 0x10), 2);
}

namespace {

size_t Count(const std::string &Text, const std::string &Line) {
  size_t N = 0;
  for (size_t At = Text.find(Line); At != std::string::npos; At = Text.find(Line, At + 1)) N++;
  return N;
}

}  // namespace

// Each known board's memory as its description has it: the array lists as
// many devices as it has type 17 records, one per position the board
// enables; the low-power board's two soldered LPDDR3 devices are rows of
// chips in an array as large as they are, with no socket beside them; the
// desktop keeps its four DDR4 sockets, two filled. The processor record
// counts the cores and threads the processor model reports.
TEST_F(PlatformRecords, EachBoardsMemoryAndProcessorAsItsDescriptionHasThem) {
  struct {
    const char *Board;
    std::vector<uint16_t> Mb;
    uint8_t Form, Type;
    uint32_t CapacityKb;
    uint8_t Cores, Threads;
    std::vector<const char *> Shown;  // dmidecode's lines
  } Cases[] = {
      {"default", {16384, 0, 16384, 0}, 0x09, 0x1A, 64u << 20, 6, 12,
       {"\tMaximum Capacity: 64 GB\n", "\tNumber Of Devices: 4\n", "\tCore Count: 6\n", "\tThread Count: 12\n"}},
      {"lowpower", {4096, 4096}, 0x0B, 0x1D, 8u << 20, 2, 4,
       {"\tMaximum Capacity: 8 GB\n", "\tNumber Of Devices: 2\n", "\tCore Count: 2\n", "\tThread Count: 4\n"}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Board);
    Fresh();
    const BoardDescription *Board = FindBoard(C.Board);
    ASSERT_NE(Board, nullptr);
    AddPlatformSmbiosRecords(*Service, PlatformSmbiosInputOf(*Board));
    auto Arrays = OfType(16);
    ASSERT_EQ(Arrays.size(), 1u);
    auto Devices = OfType(17);
    EXPECT_EQ(U16(Arrays[0], 0x0D), Devices.size());
    EXPECT_EQ(U32(Arrays[0], 7), C.CapacityKb);
    ASSERT_EQ(Devices.size(), C.Mb.size());
    for (size_t K = 0; K < Devices.size(); K++) {
      EXPECT_EQ(U16(Devices[K], 0x0C), C.Mb[K]) << K;
      EXPECT_EQ(Devices[K][0x0E], C.Form) << K;
      EXPECT_EQ(Devices[K][0x12], C.Type) << K;
    }
    auto Cpu = OfType(4);
    ASSERT_EQ(Cpu.size(), 1u);
    EXPECT_EQ(Cpu[0][0x23], C.Cores);
    EXPECT_EQ(Cpu[0][0x24], C.Cores);
    EXPECT_EQ(Cpu[0][0x25], C.Threads);
    // 64-bit capable, multi-core, hardware threads, enhanced virtualization.
    EXPECT_EQ(U16(Cpu[0], 0x26), 0x5C);

    const std::string Text = DmidecodeText(*Service->EntryPoint(), Service->TableBytes());
    if (Text.empty()) continue;  // no dmidecode here
    SCOPED_TRACE(Text);
    EXPECT_EQ(Count(Text, "\nMemory Device\n"), C.Mb.size());
    for (const char *Line : C.Shown) EXPECT_NE(Text.find(Line), std::string::npos) << Line;
    for (const char *Line : {"\t\t64-bit capable\n", "\t\tMulti-Core\n", "\t\tHardware Thread\n",
                             "\t\tEnhanced Virtualization\n"})
      EXPECT_NE(Text.find(Line), std::string::npos) << Line;
    if (std::string(C.Board) == "lowpower") {
      EXPECT_EQ(Count(Text, "\tType: LPDDR3\n"), 2u);
      EXPECT_EQ(Count(Text, "\tForm Factor: Row Of Chips\n"), 2u);
      EXPECT_EQ(Count(Text, "\tType: DDR4\n"), 0u);
      EXPECT_EQ(Count(Text, "\tForm Factor: DIMM\n"), 0u);
    }
    for (const char *Bad : {"<TRUNCATED>", "Invalid", "<BAD INDEX>", "OUT OF SPEC"})
      EXPECT_EQ(Text.find(Bad), std::string::npos) << Bad;
  }
}
