// The USB-C power-delivery events across power cycles: the operating system
// powers the machine off (S5) or hibernates (S4) twice, and every boot's
// port policy raises its events as the first one did. The Super-I/O loses
// its event latch with the power while the EC keeps its RAM, so the event a
// sleep entry left in the EC's slot is never taken; each boot must start
// with the slot free, or every event of every later boot waits behind it.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace Host;

namespace {

struct PowerCycleCase {
  const char *Board;
  const char *Sleep;
  // Queues that carry the controllers' events (0 and 1; 2 on the low-power
  // board, whose 8-bit controller has one), and the alerts served: one per
  // event the port policy raised at load (the auxiliary port, each controller).
  std::vector<std::string> Queues;
  std::string AlertsServed;
  friend void PrintTo(const PowerCycleCase &C, std::ostream *Os) { *Os << C.Board << " " << C.Sleep; }
};

class UsbcPowerCycleTest : public ::testing::TestWithParam<PowerCycleCase> {};

TEST_P(UsbcPowerCycleTest, EveryBootAfterThePowerCycleRaisesItsEvents) {
  const PowerCycleCase &C = GetParam();
  const ScenarioFolder Folder{"usbc-power-cycles"};
  std::filesystem::create_directories(Folder.Path);
  const std::filesystem::path Script = Folder.Path / "script.txt";
  std::ofstream(Script) << "os out 0xB2 0xF0\nos sleep " << C.Sleep << "\nos out 0xB2 0xF0\nos sleep " << C.Sleep
                        << "\n";
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Out = Folder.Path / "out";
  Options.Board = C.Board;
  Options.Input = Script;
  Options.MaxBoots = 3;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 3u);
  for (const BootSummary &Boot : Result.Boots) {
    SCOPED_TRACE("boot " + std::to_string(Boot.Number));
    const std::vector<std::string> Section = Boot.Section("usb-c power delivery");
    for (const std::string &Queue : C.Queues) {
      bool Carries = false;
      for (const std::string &Line : Section)
        Carries |= Line.rfind(Queue + ": [", 0) == 0;
      EXPECT_TRUE(Carries) << Queue << " empty";
    }
    EXPECT_NE(std::find(Section.begin(), Section.end(), "alerts served: " + C.AlertsServed), Section.end());
    EXPECT_TRUE(Boot.RuleViolations.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UsbcPowerCycleTest,
    ::testing::Values(PowerCycleCase{"default", "S5", {"queue 0", "queue 1"}, "3"},
                      PowerCycleCase{"default", "S4", {"queue 0", "queue 1"}, "3"},
                      PowerCycleCase{"lowpower", "S5", {"queue 0", "queue 1", "queue 2"}, "4"},
                      PowerCycleCase{"lowpower", "S4", {"queue 0", "queue 1", "queue 2"}, "4"}),
    [](const ::testing::TestParamInfo<PowerCycleCase> &Info) {
      return std::string(Info.param.Board) + Info.param.Sleep;
    });

}  // namespace
