// The operating system cannot make SMM write DRAM by moving the power
// manager's register window there: after PWRM is moved just below SMRAM (on
// each board, and on the default board after the top of low DRAM was
// lowered too), the link programming it asks for leaves the LTR control
// alone, the debug console names each access skipped, and the boot ends
// with no rule violation.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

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
  const char *Script;  // under Tests/PwrmBase, without ".txt"
  const char *Base;    // what the PMC reads back
  friend void PrintTo(const Case &C, std::ostream *Os) { *Os << C.Board << " " << C.Script; }
};

class PwrmBaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(PwrmBaseTest, LinkProgrammingLeavesDramAlone) {
  const Case &C = GetParam();
  ScenarioFolder Folder(std::string("pwrm-base-") + C.Board + "-" + C.Script);
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Board = C.Board;
  Options.Out = Folder.Path / "out";
  Options.Input = kScripts / (std::string(C.Script) + ".txt");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None);
  EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
  EXPECT_EQ(Count(Boot.OsPhase, std::string("in32 0xCFC -> ") + C.Base), 1u) << "the PMC took the base";
  EXPECT_EQ(Count(Boot.OsPhase, "link-trap 0"), 1u);
  std::vector<std::string> Trace;
  std::ifstream In(Options.Out / "trace.txt");
  for (std::string Line; std::getline(In, Line);) Trace.push_back(Line);
  EXPECT_EQ(Count(Trace, "debug console: ChipsetInitSmm: the PWRM base lies in DRAM below the top of low memory; "
                         "the LTR control (PWRM + 0x3EC) not written"),
            2u)
      << "before and after the ports";
}

INSTANTIATE_TEST_SUITE_P(Boards, PwrmBaseTest,
                         ::testing::Values(Case{"default", "pwrm-in-dram", "0x7F7F0000"},
                                           Case{"lowpower", "pwrm-in-dram-lowpower", "0x7CFF0000"},
                                           Case{"default", "top-of-low-dram-lowered", "0x7F7F0000"}),
                         [](const ::testing::TestParamInfo<Case> &Info) {
                           std::string Name = std::string(Info.param.Board) + "_" + Info.param.Script;
                           std::replace(Name.begin(), Name.end(), '-', '_');
                           return Name;
                         });

}  // namespace
