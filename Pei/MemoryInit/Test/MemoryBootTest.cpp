// The simulated board boots memory init as the simulator runs it: the cold
// flow on a fresh machine, the record kept by the platform, and the fast flow
// on the next boot, after a reset or in a later run from the state folder.
#include "Simulator.h"
#include <Devices/Memory/MemoryBoard.h>
#include <Guid/MemoryTrainingData.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace Host;

namespace {

// Every step the default board's policy enables runs, the command and
// electrical sweeps and the turnaround optimization too.
const std::vector<std::string> kCold = {
    "16:dd00", "16:dd1e", "16:dd20", "16:dd21", "16:dd22", "16:dd23", "16:dd24", "16:dd26", "16:dd27", "16:dd29",
    "16:dd4c", "16:dd2b", "16:dd2a", "16:dd2c", "16:dd31", "16:dd2e", "16:dd4b", "16:dd34", "16:dd2f", "16:dd3d",
    "16:dd3e", "16:dd3a", "16:dd4f", "16:dd4e", "16:dd53", "16:dd49", "16:dd46", "16:dd30", "16:dd32", "16:dd35",
    "16:dd45", "16:dd36", "16:dd37", "16:dd41", "16:dd4d", "16:dd3f", "16:dd40", "16:dd3b", "16:dd3c", "16:dd38",
    "16:dd39", "16:dd44", "16:dd49", "16:dd48", "16:dd51", "16:dd50", "16:dd42", "16:dd5b", "16:dd5c", "16:dd61",
    "16:dd60", "16:dd5d", "16:dd69", "16:0e01", "16:0e21", "16:0055"};
const std::vector<std::string> kFast = {"16:dd00", "16:dd1b", "16:dd1c", "16:dd1e", "16:dd21", "16:dd22", "16:dd23",
                                        "16:dd24", "16:dd27", "16:dd43", "16:dd26", "16:dd71", "16:dd5c", "16:dd61",
                                        "16:dd60", "16:dd5d", "16:0e01", "16:0e21", "16:0055"};

// The low-power board (LPDDR3 memory-down, group A): the command bus trained
// through the CA echo (0xDD28), the mode registers (0xDD25), the write-latency
// set (0xDD2D), the command Vref twice (0xDD3A); no write equalization,
// command drive or slew and no turnaround optimization.
const std::vector<std::string> kLowPowerCold = {
    "16:dd00", "16:dd1e", "16:dd20", "16:dd21", "16:dd22", "16:dd23", "16:dd24", "16:dd26", "16:dd27", "16:dd29",
    "16:dd28", "16:dd25", "16:dd2b", "16:dd2a", "16:dd2d", "16:dd2c", "16:dd2e", "16:dd2f", "16:dd3a", "16:dd3e",
    "16:dd3a", "16:dd53", "16:dd49", "16:dd46", "16:dd30", "16:dd35", "16:dd45", "16:dd36", "16:dd37", "16:dd41",
    "16:dd3f", "16:dd3b", "16:dd3c", "16:dd38", "16:dd39", "16:dd47", "16:dd58",
    // The final margin check finds the low-power margins short and restarts the walk once; the second skips it.
    "16:dd1e", "16:dd20", "16:dd21", "16:dd22", "16:dd23", "16:dd24", "16:dd26", "16:dd27", "16:dd29", "16:dd28",
    "16:dd25", "16:dd2b", "16:dd2a", "16:dd2d", "16:dd2c", "16:dd2e", "16:dd2f", "16:dd3a", "16:dd3e", "16:dd3a",
    "16:dd53", "16:dd49", "16:dd46", "16:dd30", "16:dd35", "16:dd45", "16:dd36", "16:dd37", "16:dd41", "16:dd3f",
    "16:dd3b", "16:dd3c", "16:dd38", "16:dd39", "16:dd47", "16:dd44", "16:dd49", "16:dd48", "16:dd51", "16:dd50",
    "16:dd42", "16:dd5b", "16:dd5c", "16:dd61", "16:dd60", "16:dd5d", "16:dd69", "16:0e01", "16:0e21", "16:0055"};

class MemoryBootTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-memboot-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder / "images");
    Add("SiliconInitPei", "PEIM", "3f6b2c1d-8e4a-4b7f-9d2e-5a1c0b7e6f48", "SiliconInitEntry");
    Options.Images = Folder / "images";
    Options.State = Folder / "state";
    Options.Out = Folder / "out";
    Options.RunDxe = false;
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }
  void Add(const char *Name, const char *Type, const char *Guid, const char *Entry, const char *Depex = "TRUE") {
    std::ofstream(Folder / "images" / (std::string(Name) + ".module"))
        << "name=" << Name << "\ntype=" << Type << "\nguid=" << Guid << "\nentry=" << Entry << "\n"
        << "image=" << (std::filesystem::path(QX_IMAGE_DIR) / (std::string(Name) + ".so")).string() << "\n"
        << "depex=" << Depex << "\n";
  }
  // The engine's codes of a boot (the pre-memory steps' codes before 0xDD00 left out).
  static std::vector<std::string> MemoryCodes(const BootSummary &Boot) {
    auto First = std::find(Boot.PostCodes.begin(), Boot.PostCodes.end(), "16:dd00");
    std::vector<std::string> Codes;
    for (auto It = First; It != Boot.PostCodes.end(); ++It) {
      if (It->rfind("16:", 0) == 0) Codes.push_back(*It);
    }
    return Codes;
  }
  // The boot's memory line: the engine's run, the memory map and what training left.
  static std::string MemoryLine(const BootSummary &Boot) {
    const std::vector<std::string> Lines = Boot.Section("memory");
    return Lines.empty() ? std::string() : Lines[0];
  }
  std::vector<uint8_t> StoredRecord() {
    std::ifstream In(Folder / "state" / "memory-training.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path Folder;
  SimulatorOptions Options;
};

TEST_F(MemoryBootTest, FirstBootTrainsAndTheNextRunStartsFast) {
  SimulatorResult First = RunSimulator(Options);
  ASSERT_EQ(First.Boots.size(), 1u);
  EXPECT_EQ(MemoryCodes(First.Boots[0]), kCold);
  // The engine's memory HOBs: DRAM below 4 GB, TSEG reserved, SMRAM handed on with its S3 block.
  auto Has = [&](const std::string &Start) {
    return std::any_of(First.Boots[0].Hobs.begin(), First.Boots[0].Hobs.end(),
                       [&](const std::string &Hob) { return Hob.rfind(Start, 0) == 0; });
  };
  EXPECT_TRUE(Has("resource 48 system-memory 0x0-0xA0000 attr 0x3C07"));
  EXPECT_TRUE(Has("resource 48 reserved 0x7F800000-0x80000000 attr 0x0"));
  EXPECT_TRUE(Has("guid 6DADF1D1-D4CC-4910-BB6E-82B1FD80FF3D 96 smram-reserve {0x7F800000 cpu 0x7F800000 size 0x1000"));
  EXPECT_TRUE(Has("guid AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E 56 acpi-variable {0x7F800000"));
  // A group B processor: the read eye's middle follows the terminations the
  // bus presents, the read Vref is set from them, and the termination step
  // ends each channel's park termination at the DRAM's optimum.
  const std::string Line = MemoryLine(First.Boots[0]);
  std::smatch Park;
  int Channels = 0;
  for (auto At = Line.cbegin(); std::regex_search(At, Line.cend(), Park, std::regex("RTT_PARK (\\w+) \\((\\w+)\\)"));
       At = Park.suffix().first) {
    EXPECT_EQ(Park[1], Park[2]) << Line;
    Channels++;
  }
  EXPECT_EQ(Channels, 2) << Line;
  std::vector<uint8_t> Record = StoredRecord();
  ASSERT_EQ(Record.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  uint32_t Size;
  std::memcpy(&Size, Record.data(), 4);
  EXPECT_EQ(Size, MEMORY_TRAINING_SAVE_DATA_SIZE);

  // The platform hands the record back: the saved training replaces training.
  SimulatorResult Second = RunSimulator(Options);
  ASSERT_EQ(Second.Boots.size(), 1u);
  EXPECT_EQ(MemoryCodes(Second.Boots[0]), kFast);
  EXPECT_EQ(StoredRecord(), Record);
}

TEST_F(MemoryBootTest, AResetAfterTrainingBootsFastInTheSameRun) {
  // The reset fixture resets once, after memory init: that first boot never reaches the end of
  // PEI, so the platform keeps the record of the run before it and both boots start fast.
  if (!std::filesystem::exists(std::filesystem::path(QX_IMAGE_DIR) / "QxTestResetPeim.so")) {
    GTEST_SKIP() << "the test fixture images are not built";
  }
  Add("QxTestResetPeim", "PEIM", "b86326f2-235b-42c2-964e-45783fff6825", "ResetPeimEntry",
      "gEfiPeiMemoryDiscoveredPpiGuid");
  RunSimulator(Options);
  Options.WithTestFixtures = true;
  Options.Prepare = [](Machine &M) {
    M.variables().Put(QX_TEST_RESET_TARGET_NAME, gQxTestVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  EXPECT_NE(Result.Boots[0].End.Kind, BootEndKind::None);
  EXPECT_EQ(MemoryCodes(Result.Boots[0]), kFast);
  EXPECT_EQ(MemoryCodes(Result.Boots[1]), kFast);
}

TEST_F(MemoryBootTest, ABadStoredRecordIsDroppedAndTrainingRuns) {
  RunSimulator(Options);
  std::vector<uint8_t> Record = StoredRecord();
  ASSERT_EQ(Record.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  Record[5000] ^= 0xFF;   // the CRC no longer holds
  std::ofstream(Folder / "state" / "memory-training.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(Record.data()), std::streamsize(Record.size()));
  SimulatorResult Result = RunSimulator(Options);
  EXPECT_EQ(MemoryCodes(Result.Boots[0]), kCold);
}

// The map words are those of the board's wiring (lane of each even DQ-byte type,
// the DQ bit of CA groups 0-2; x32: the second group repeats the first), and
// MR2 selects write-latency set B at 1867 MT/s. The next run starts fast and,
// with the flag kept in the record, writes the mode registers again.
TEST_F(MemoryBootTest, LowPowerBoardTrainsItsLpddr3CommandBus) {
  Options.Board = "lowpower";
  SimulatorResult First = RunSimulator(Options);
  ASSERT_EQ(First.Boots.size(), 1u);
  EXPECT_EQ(MemoryCodes(First.Boots[0]), kLowPowerCold);
  const std::string Memory = MemoryLine(First.Boots[0]);
  EXPECT_NE(Memory.find("CA map ch0 0x11503503/0x55147147, ch1 0x00036036/0x55725725, MR2 0x5C/0x5C"), std::string::npos)
      << Memory;
  std::vector<uint8_t> Record = StoredRecord();
  ASSERT_EQ(Record.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  EXPECT_EQ(Record[offsetof(MEMORY_TRAINING_SAVE_DATA, LpddrCommandFlag)], 1);

  SimulatorResult Second = RunSimulator(Options);
  ASSERT_EQ(Second.Boots.size(), 1u);
  EXPECT_EQ(MemoryCodes(Second.Boots[0]), kFast);
  // The restored MR2 shadow brings write-latency set B back for the fast boot's initialization.
  const std::string Fast = MemoryLine(Second.Boots[0]);
  EXPECT_NE(Fast.find(", MR2 0x5C/0x5C"), std::string::npos) << Fast;
  EXPECT_EQ(Fast.rfind("fast flow, 1867 MT/s, 8192 MB; ", 0), 0u) << Fast;
}

// The low-power board wired otherwise: the devices' bytes 0-3 on lanes 0, 1,
// 4 and 5 (the first clock sub-channel's) and 4-7 on lanes 2, 3, 6 and 7, the
// control pins 0 and 2 on rank 1. The engine takes the split and the pins
// from the board's tables, the models follow the same wiring: the cold boot
// trains and installs the memory.
TEST_F(MemoryBootTest, LowPowerBoardWiredOtherwiseTrainsAndInstallsItsMemory) {
  BoardDescription Variant = *FindBoard("lowpower");
  Variant.Name = "lowpower-rewired";
  Lpddr3Wiring Wiring;
  Wiring.Types = {{{2, 0, 5, 4, 3, 1, 7, 6}, {0, 1, 6, 4, 3, 2, 5, 7}}};
  Wiring.RankPins = 0x55;
  AddLpddr3MemoryDown(Variant, Wiring);
  ASSERT_EQ(Variant.Memory.Table12[0], 0x33);
  ASSERT_EQ(Variant.Memory.Table12[1], 0xCC);
  Options.Board = Variant.Name;
  Options.Description = Variant;
  SimulatorResult First = RunSimulator(Options);
  ASSERT_EQ(First.Boots.size(), 1u);
  std::vector<std::string> Codes = MemoryCodes(First.Boots[0]);
  EXPECT_NE(std::find(Codes.begin(), Codes.end(), "16:dd28"), Codes.end()) << "the CA training ran";
  ASSERT_FALSE(Codes.empty());
  EXPECT_EQ(Codes.back(), "16:0055") << "memory installed";
}

// A byte that echoes two bits for one CA pattern: the map is ambiguous, the
// command training ends with 1 and the cold boot fails at 0xDD28 (bit 7 on port 0x80).
TEST_F(MemoryBootTest, AmbiguousCaEchoFailsTheColdBootAtTheCommandTraining) {
  BoardDescription Variant = *FindBoard("lowpower");
  Variant.Memory.Models.CaDoubleEcho = {{1, 5}};   // a lane of DQ-byte type 4
  Options.Board = Variant.Name;
  Options.Description = Variant;
  SimulatorResult First = RunSimulator(Options);
  ASSERT_FALSE(First.Boots.empty());
  std::vector<std::string> Codes = MemoryCodes(First.Boots[0]);
  auto At = std::find(Codes.begin(), Codes.end(), "16:dd28");
  ASSERT_NE(At, Codes.end());
  EXPECT_EQ(std::find(At, Codes.end(), "16:dd25"), Codes.end()) << "nothing after the command training";
  EXPECT_NE(std::find(First.Boots[0].PostCodes.begin(), First.Boots[0].PostCodes.end(), "8:a8"),
            First.Boots[0].PostCodes.end());
}

}  // namespace
