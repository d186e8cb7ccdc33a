// The operating system cannot turn the power manager's register window
// (PWRM, the PMC's base at 0:31.2 0x48) against SMM, on either board:
// - once the platform is locked down, its write of another base leaves the
//   base where the firmware put it, and the link programming it asks for
//   writes the LTR control there, with no rule violation;
// - with the hub's decode lock withheld the base moves, and the power
//   manager's registers with it: above the top of low DRAM the link
//   programming writes the LTR control at the new base; moved into DRAM just
//   below SMRAM (on the default board after the top of low DRAM was lowered
//   too), the link programming leaves it alone and the debug console names
//   each access skipped. No SMM rule is broken; the lock-down audit names the
//   lock withheld, and nothing else.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <RuleViolations.h>
#include <Services/ChipsetStandIns.h>

#include <algorithm>
#include <fstream>

using namespace Host;

namespace {

const std::filesystem::path kScripts = QX_PWRM_BASE_SCRIPTS;

size_t Count(const std::vector<std::string> &Lines, const std::string &Text) {
  return size_t(std::count_if(Lines.begin(), Lines.end(),
                              [&](const std::string &L) { return L.find(Text) != std::string::npos; }));
}

struct Case {
  const char *Board;
  const char *Script;   // under Tests/PwrmBase, without ".txt"
  bool Locked;          // the platform's whole lock-down, or all of it but the decode lock
  std::vector<const char *> OsLines;  // what the operating system reads, each once
  size_t Skipped;       // the link programming's LTR control accesses the debug console names skipped
  friend void PrintTo(const Case &C, std::ostream *Os) {
    *Os << C.Board << " " << C.Script << (C.Locked ? " locked" : " unlocked");
  }
};

constexpr char kDecodeLockWithheld[] =
    "lock-down at the hand-off: the decode lock (sideband DMI 0x2234 bit 31) clear: the ACPI and PWRM bases can move";

class PwrmBaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(PwrmBaseTest, TheLinkProgrammingWritesOnlyThePowerManager) {
  const Case &C = GetParam();
  ScenarioFolder Folder(std::string("pwrm-base-") + C.Board + "-" + C.Script + (C.Locked ? "-locked" : ""));
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Board = C.Board;
  Options.Out = Folder.Path / "out";
  Options.Input = kScripts / (std::string(C.Script) + ".txt");
  Options.PlatformLockDown = C.Locked ? kPlatformLockDownAll : kPlatformLockDownAll & ~kLockDecodes;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None);
  if (C.Locked) {
    EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
  } else {
    EXPECT_EQ(Boot.RuleViolations, std::vector<std::string>{kDecodeLockWithheld});
  }
  TakeRuleViolations();
  EXPECT_EQ(Count(Boot.OsPhase, "link-trap 0 at port"), 1u);
  for (const char *Line : C.OsLines) EXPECT_EQ(Count(Boot.OsPhase, Line), 1u) << Line;
  std::vector<std::string> Trace;
  std::ifstream In(Options.Out / "trace.txt");
  for (std::string Line; std::getline(In, Line);) Trace.push_back(Line);
  EXPECT_EQ(Count(Trace, "debug console: ChipsetInitSmm: the PWRM base lies in DRAM below the top of low memory; "
                         "the LTR control (PWRM + 0x3EC) not written"),
            C.Skipped)
      << "before and after the ports";
}

const std::vector<const char *> kHeld = {"in32 0xCFC -> 0xFE000000", "read32 0xFE0003EC -> 0xA4A4A5A5",
                                         "read32 0x900003EC -> 0xFFFFFFFF"};
const std::vector<const char *> kMoved = {"in32 0xCFC -> 0x90000000", "read32 0xFE0003EC -> 0xFFFFFFFF",
                                          "read32 0x900003EC -> 0xA4A4A5A5"};

INSTANTIATE_TEST_SUITE_P(
    Boards, PwrmBaseTest,
    ::testing::Values(Case{"default", "pwrm-above-low-dram", true, kHeld, 0},
                      Case{"lowpower", "pwrm-above-low-dram", true, kHeld, 0},
                      Case{"default", "pwrm-above-low-dram", false, kMoved, 0},
                      Case{"lowpower", "pwrm-above-low-dram", false, kMoved, 0},
                      Case{"default", "pwrm-in-dram", false, {"in32 0xCFC -> 0x7F7F0000"}, 2},
                      Case{"lowpower", "pwrm-in-dram-lowpower", false, {"in32 0xCFC -> 0x7CFF0000"}, 2},
                      Case{"default", "top-of-low-dram-lowered", false, {"in32 0xCFC -> 0x7F7F0000"}, 2}),
    [](const ::testing::TestParamInfo<Case> &Info) {
      std::string Name = std::string(Info.param.Board) + "_" + Info.param.Script + (Info.param.Locked ? "_locked" : "");
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

}  // namespace
