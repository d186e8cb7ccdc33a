// The system agent's settings belong to the machine its models were
// installed on: the next machine (made at the same address, as the host's
// allocator often gives it) starts with none until its own install.
#include <Machine.h>
#include <Boards/Board.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Sa/SaModels.h>

#include <gtest/gtest.h>

// The fault needs the second machine at the first one's address, where the
// host's allocator puts it; the address sanitizer's quarantines would keep a
// freed block from being handed out again at once.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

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
