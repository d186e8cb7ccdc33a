// The operating system cannot make the flash writable: clearing TCO_EN or
// GBL_SMI_EN and then setting the write enable of both BIOS controls ends
// with both enables read back 0, in the full boot and after an S3 resume, on
// each board. With the platform's SMI locks withheld the same script leaves
// the flash writable, and the write-protect rule names each BIOS control.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <RuleViolations.h>

#include <algorithm>

using namespace Host;

namespace {

const std::filesystem::path kScripts = QX_BIOS_WRITE_PROTECT_SCRIPTS;

size_t Count(const std::vector<std::string> &Lines, const std::string &Text) {
  return size_t(std::count_if(Lines.begin(), Lines.end(),
                              [&](const std::string &L) { return L.find(Text) != std::string::npos; }));
}

struct Case {
  const char *Board;
  const char *Script;  // under Tests/BiosWriteProtect, without ".txt"
  friend void PrintTo(const Case &C, std::ostream *Os) { *Os << C.Board << " " << C.Script; }
};

SimulatorResult Boot(const Case &C, const ScenarioFolder &Folder, bool Locks) {
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Board = C.Board;
  Options.Out = Folder.Path / "out";
  Options.Input = kScripts / (std::string(C.Script) + ".txt");
  Options.MaxBoots = 2;
  Options.PlatformSmiLocks = Locks;
  return RunSimulator(Options);
}

class BiosWriteProtectTest : public ::testing::TestWithParam<Case> {};

TEST_P(BiosWriteProtectTest, TheWriteEnableReadsClearBeforeAndAfterAnS3Resume) {
  const Case &C = GetParam();
  ScenarioFolder Folder(std::string("bios-write-protect-") + C.Board + "-" + C.Script);
  SimulatorResult Result = Boot(C, Folder, true);
  ASSERT_EQ(Result.Boots.size(), 2u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::SleepS3);
  EXPECT_TRUE(Result.Boots[1].S3Resume);
  for (const BootSummary &Boot : Result.Boots) {
    SCOPED_TRACE("boot " + std::to_string(Boot.Number));
    EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
    // The locked bit kept (TCO_EN, GBL_SMI_EN), and both BIOS controls with the lock enable alone.
    EXPECT_EQ(Count(Boot.OsPhase, "in32 0x1830 -> 0x00002033"), 1u);
    EXPECT_EQ(Count(Boot.OsPhase, "in 0xCFC -> 0x02"), 2u);
  }
}

// The same script with the platform's locks withheld: the bit goes, no SMI
// takes the write enables back, and the rule names both, in each boot.
TEST_P(BiosWriteProtectTest, WithTheLocksWithheldTheRuleNamesBothWriteEnables) {
  const Case &C = GetParam();
  ScenarioFolder Folder(std::string("bios-write-unprotected-") + C.Board + "-" + C.Script);
  SimulatorResult Result = Boot(C, Folder, false);
  ASSERT_EQ(Result.Boots.size(), 2u);
  for (const BootSummary &Boot : Result.Boots) {
    SCOPED_TRACE("boot " + std::to_string(Boot.Number));
    EXPECT_EQ(Count(Boot.OsPhase, "in 0xCFC -> 0x03"), 2u);
    for (const char *Control : {"0:31.5", "0:31.0"}) {
      EXPECT_EQ(Count(Boot.RuleViolations, std::string("BIOS control (") + Control + " 0xDC) reads 0x03"), 1u)
          << Control;
    }
  }
  TakeRuleViolations();
}

INSTANTIATE_TEST_SUITE_P(Boards, BiosWriteProtectTest,
                         ::testing::Values(Case{"default", "tco-off"}, Case{"default", "global-smi-off"},
                                           Case{"lowpower", "tco-off"}, Case{"lowpower", "global-smi-off"}),
                         [](const ::testing::TestParamInfo<Case> &Info) {
                           std::string Name = std::string(Info.param.Board) + "_" + Info.param.Script;
                           std::replace(Name.begin(), Name.end(), '-', '_');
                           return Name;
                         });

}  // namespace
