// The system agent's settings belong to the machine its models were
// installed on: the next machine (made at the same address, as the host's
// allocator often gives it) starts with none until its own install.
#include <Machine.h>
#include <Boards/Board.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Sa/SaModels.h>

#include <gtest/gtest.h>

namespace {

using namespace Host;

TEST(SaModels, EachMachineKeepsTheSettingsItsAgentWasInstalledWith) {
  BoardDescription Board = *FindBoard("default");
  Machine &First = Machine::Create(BoardProfile::Default());
  SaBoardSettings Settings = Board.Sa;
  Settings.DmiBar = 0xFED18000u;
  InstallSa(First, InstallHub(First, Board.Hub), Settings);
  ASSERT_NE(CurrentSaSettings(), nullptr);
  EXPECT_EQ(CurrentSaSettings()->DmiBar, 0xFED18000u);

  Machine &Second = Machine::Create(BoardProfile::Default());
  EXPECT_EQ(CurrentSaSettings(), nullptr);
  EXPECT_EQ(SaSettingsOf(Second), nullptr);
  Settings.DmiBar = 0xFED19000u;
  InstallSa(Second, InstallHub(Second, Board.Hub), Settings);
  ASSERT_NE(CurrentSaSettings(), nullptr);
  EXPECT_EQ(CurrentSaSettings()->DmiBar, 0xFED19000u);
}

}  // namespace
