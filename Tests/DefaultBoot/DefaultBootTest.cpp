// The golden default boot of every known board: a cold boot, then a fast boot
// from the state the first one kept. For each, the summary, the post codes and
// the register accesses no model claimed are compared exactly with the files
// in Golden/. An unclaimed access that is not on the board's list of absent
// registers fails the test whatever the golden files say.
//
// Regenerate the golden files on purpose only (a change of the boot that you
// meant), then review the diff:
//   QX_REGENERATE_GOLDEN=1 ctest --preset host-asan -R DefaultBoot
#include "Simulator.h"

#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Pd/PdController.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace Host;

namespace {

const std::filesystem::path kGolden = QX_DEFAULT_BOOT_GOLDEN;

bool Regenerating() {
  const char *Value = std::getenv("QX_REGENERATE_GOLDEN");
  return Value != nullptr && *Value != '\0' && std::string(Value) != "0";
}

std::string ReadAll(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The USB-C controllers' mailbox traffic on the EC of the machine of the
// moment, one transaction a line in the register form of its target.
std::string PdMailboxText() {
  std::string Text;
  const PdControllers *Pd = InstalledPdControllers();
  const EcSio *Board = InstalledEcSio();
  if (Pd != nullptr && Board != nullptr && Board->Ec != nullptr)
    for (const auto &Transaction : Board->Ec->SmbusTransactions()) Text += Pd->Describe(Transaction) + "\n";
  return Text;
}

// The summary without the one line that names a folder of this build.
std::string StableSummary(const SimulatorOptions &Options, const SimulatorResult &Result) {
  std::istringstream In(SummaryText(Options, Result));
  std::string Out;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("images: ", 0) == 0) continue;
    Out += Line + "\n";
  }
  return Out;
}

std::string PostCodes(const SimulatorResult &Result) {
  std::string Out;
  for (const BootSummary &Boot : Result.Boots) {
    Out += "== boot " + std::to_string(Boot.Number) + " ==\n";
    for (const std::string &Code : Boot.PostCodes) Out += Code + "\n";
  }
  return Out;
}

void CompareWithGolden(const std::string &Name, const std::string &Text) {
  const std::filesystem::path File = kGolden / Name;
  if (Regenerating()) {
    std::filesystem::create_directories(File.parent_path());
    std::ofstream(File, std::ios::binary) << Text;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(File)) << File << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
  EXPECT_EQ(ReadAll(File), Text) << "differs from " << File << " (regenerate on purpose with QX_REGENERATE_GOLDEN=1)";
}

class DefaultBootTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-default-boot-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    Options.Images = QX_IMAGE_DIR;
    Options.State = Folder / "state";
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // One run of the simulator; Stage names the golden files.
  SimulatorResult Boot(const std::string &Stage) {
    Options.Out = Folder / Stage;
    SimulatorResult Result = RunSimulator(Options);
    EXPECT_EQ(Machine::Get().trace().Dropped(), 0u) << "the trace was capped: unclaimed accesses may be missed";
    for (const BootSummary &Boot : Result.Boots) {
      EXPECT_EQ(Boot.Unclaimed.Unexpected, 0u)
          << Stage << " boot " << Boot.Number << ": unclaimed accesses not on the board's absent list:\n"
          << UnclaimedText(Result);
    }
    return Result;
  }

  std::filesystem::path Folder;
  SimulatorOptions Options;
};

constexpr const char *kBootedSata = "Boot0001 booted: loader sata, watchdog 300 s, ExitBootServices Success, OS hand-off";

TEST_P(DefaultBootTest, ColdThenFastBootMatchTheGoldenFiles) {
  Options.Board = GetParam();
  SimulatorResult Cold = Boot("cold");
  // Read before the fast boot's machine takes the EC's place.
  const std::string Mailbox = PdMailboxText();
  ASSERT_EQ(Cold.Boots.size(), 1u);
  EXPECT_TRUE(Cold.Boots[0].DxeRan);
  // The boot test board's first option, its EFI system partition's loader, takes over.
  EXPECT_EQ(Cold.Boots[0].BdsOutcome, kBootedSata);
  EXPECT_EQ(Cold.Boots[0].End.Kind, BootEndKind::None) << Cold.Boots[0].End.Reason;
  SimulatorResult Fast = Boot("fast");
  ASSERT_EQ(Fast.Boots.size(), 1u);
  // The second boot takes the memory engine's fast flow with the kept record: fewer steps.
  EXPECT_LT(Fast.Boots[0].PostCodes.size(), Cold.Boots[0].PostCodes.size());

  for (const auto &[Stage, Result] : {std::pair{"cold", &Cold}, std::pair{"fast", &Fast}}) {
    const std::string Prefix = GetParam() + "/" + Stage;
    CompareWithGolden(Prefix + "-summary.txt", StableSummary(Options, *Result));
    CompareWithGolden(Prefix + "-post-codes.txt", PostCodes(*Result));
    CompareWithGolden(Prefix + "-unclaimed.txt", UnclaimedText(*Result));
  }
  // The USB-C controllers' mailbox traffic of the cold boot: the table, the
  // arming and what the attached adapter posted.
  CompareWithGolden(GetParam() + "/cold-pd-mailbox.txt", Mailbox);
}

INSTANTIATE_TEST_SUITE_P(Boards, DefaultBootTest, ::testing::Values("default", "lowpower"),
                         [](const auto &Info) { return Info.param; });

// A board that is not in the list, added by one description: the default
// board with one DIMM and no network card boots, and its summary shows both.
TEST(BoardVariant, DefaultBoardWithOneDimmAndNoNetworkCardBoots) {
  BoardDescription Variant = *FindBoard("default");
  Variant.Name = "one-dimm-no-lan";
  Variant.Memory.Models.Dimms.resize(1);
  Variant.Devices.Pci.clear();

  const std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("qx-board-variant-" + std::to_string(getpid()));
  std::filesystem::remove_all(Folder);
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Description = Variant;
  Options.Out = Folder / "out";
  SimulatorResult Result = RunSimulator(Options);
  std::filesystem::remove_all(Folder);

  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.BdsOutcome, kBootedSata);
  // The last 16-bit code is the memory init's (SMM drivers write 8-bit codes after it).
  std::string LastWide;
  for (const std::string &Code : Boot.PostCodes) {
    if (Code.rfind("16:", 0) == 0) LastWide = Code;
  }
  EXPECT_EQ(LastWide, "16:0055") << "memory installed";
  // The LAN function is gone from configuration space: its probe is now an absent access.
  EXPECT_EQ(Machine::Get().router().PciRead({0, 31, 6}, 0, 2), 0xFFFFu);
  EXPECT_EQ(Boot.Unclaimed.Unexpected, 0u) << UnclaimedText(Result);
  const std::string Summary = SummaryText(Options, Result);
  EXPECT_NE(Summary.find("board: one-dimm-no-lan\ndevices: dimms 0x50; ec-sio\n"), std::string::npos) << Summary;
}

// The first extreme memory profile selected on DIMMs that do not carry it:
// the cold boot trains the standard timings, and the record it keeps lets
// the next boot from the same state run the fast flow.
TEST(BoardVariant, ExtremeProfileTheDimmsLackBootsFastFromItsRecord) {
  BoardDescription Variant = *FindBoard("default");
  Variant.Name = "extreme-profile-selected";
  Variant.Memory.TimingProfile = 2;
  const std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("qx-extreme-profile-" + std::to_string(getpid()));
  std::filesystem::remove_all(Folder);
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Description = Variant;
  Options.State = Folder / "state";
  for (const char *Flow : {"cold flow, 2400 MT/s", "fast flow, 2400 MT/s"}) {
    SCOPED_TRACE(Flow);
    Options.Out = Folder / "out";
    SimulatorResult Result = RunSimulator(Options);
    ASSERT_EQ(Result.Boots.size(), 1u);
    const BootSummary &Boot = Result.Boots[0];
    const std::vector<std::string> Memory = Boot.Section("memory");
    ASSERT_FALSE(Memory.empty());
    EXPECT_EQ(Memory.front().rfind(Flow, 0), 0u) << Memory.front();
    // The memory init's last code: memory installed.
    std::string LastWide;
    for (const std::string &Code : Boot.PostCodes) {
      if (Code.rfind("16:", 0) == 0) LastWide = Code;
    }
    EXPECT_EQ(LastWide, "16:0055");
    EXPECT_EQ(Boot.BdsOutcome, kBootedSata);
  }
  std::filesystem::remove_all(Folder);
}

// The list of absent registers: each entry covers what it says and nothing
// next to it, and a wrong board name lists the known boards.
TEST(BoardDescriptions, AbsentListAndNames) {
  const BoardDescription &Board = *FindBoard("default");
  struct Case {
    TraceKind Kind;
    uint64_t Address;
    bool Absent;
  } Cases[] = {
      {TraceKind::Pci, (uint64_t(0x00F8) << 12) | 0x000, true},   // 0:31.0 vendor id
      {TraceKind::Pci, (uint64_t(0x00B9) << 12) | 0x002, true},   // 0:23.1 device id
      {TraceKind::Pci, (uint64_t(0x00B9) << 12) | 0x004, false},  // 0:23.1 command: not a probe
      {TraceKind::Pci, (uint64_t(0x0100) << 12) | 0x000, true},   // bus 1 vendor id: a probe behind a bridge
      {TraceKind::Pci, (uint64_t(0x0100) << 12) | 0x004, false},  // bus 1 command: not a probe
      {TraceKind::Pci, (uint64_t(0x00B2) << 12) | 0x054, true},   // 0:22.2 power state
      {TraceKind::Pci, (uint64_t(0x00B4) << 12) | 0x054, false},  // 0:22.4 power state
      {TraceKind::Mmio, 0xFE000644, false},
      {TraceKind::Io, 0x0000, false},
  };
  for (const Case &C : Cases) {
    TraceEvent Event;
    Event.Kind = C.Kind;
    Event.Address = C.Address;
    EXPECT_EQ(Board.IsAbsent(Event), C.Absent) << TraceKindName(C.Kind) << " " << std::hex << C.Address;
  }
  EXPECT_EQ(KnownBoardNames(), "default, lowpower");
  SimulatorOptions Options;
  Options.Board = "no-such-board";
  try {
    RunSimulator(Options);
    ADD_FAILURE() << "an unknown board was accepted";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what()).find("known boards: default, lowpower"), std::string::npos) << Error.what();
  }
}

}  // namespace
