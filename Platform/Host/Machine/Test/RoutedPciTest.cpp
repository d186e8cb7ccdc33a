// The routed PCI topology: functions behind bridges answer only while the
// bridges above them route their bus, whatever the bus numbers are.
#include <Machine.h>
#include <Library/PciExpressLib.h>

#include <gtest/gtest.h>

using namespace Host;

namespace {

RegisterFile &Function(Machine &M, const std::string &Name, uint16_t Vendor) {
  auto &F = M.AddDevice<RegisterFile>(Name, 0x1000);
  F.SetResetValue(0, 2, Vendor);
  return F;
}

UINT16 Vendor(UINT8 Bus, UINT8 Device, UINT8 Fn) { return PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Fn, 0)); }
VOID Number(UINT8 Bus, UINT8 Device, UINT8 Fn, UINT8 Secondary, UINT8 Subordinate) {
  PciExpressWrite8(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Fn, 0x19), Secondary);
  PciExpressWrite8(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Fn, 0x1A), Subordinate);
}

}  // namespace

TEST(RoutedPci, BridgesRouteByTheirProgrammedNumbers) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &Port = Function(M, "port", 0x8086);
  auto &Switch = Function(M, "switch", 0x10B5);
  auto &Card = Function(M, "card", 0x10DE);
  auto &Other = Function(M, "other", 0x1AF4);
  M.router().ClaimPciBridge({0, 28, 0}, &Port);
  M.router().ClaimPciBridge({0, 0, 0}, &Switch, &Port);
  M.router().ClaimPciBehind(&Switch, {0, 3, 1}, &Card);
  M.router().ClaimPciBehind(&Port, {0, 5, 0}, &Other);
  EXPECT_THROW(M.router().ClaimPciBehind(&Port, {0, 5, 0}, &Other), std::logic_error);

  // Unnumbered: nothing behind the port answers.
  EXPECT_EQ(Vendor(0, 28, 0), 0x8086);
  EXPECT_EQ(Vendor(1, 0, 0), 0xFFFF);
  Number(0, 28, 0, 1, 4);
  EXPECT_EQ(Vendor(1, 0, 0), 0x10B5);
  EXPECT_EQ(Vendor(1, 5, 0), 0x1AF4);
  EXPECT_EQ(Vendor(2, 3, 1), 0xFFFF);   // the switch is not numbered yet
  Number(1, 0, 0, 2, 2);
  EXPECT_EQ(Vendor(2, 3, 1), 0x10DE);
  EXPECT_EQ(Vendor(3, 3, 1), 0xFFFF);
  // Renumbered: the card moves with its bridges; a bus outside the port's range is cut off.
  Number(0, 28, 0, 7, 8);
  Number(7, 0, 0, 8, 8);
  EXPECT_EQ(Vendor(8, 3, 1), 0x10DE);
  EXPECT_EQ(Vendor(2, 3, 1), 0xFFFF);
  Number(0, 28, 0, 7, 7);
  EXPECT_EQ(Vendor(8, 3, 1), 0xFFFF);
  PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(0, 28, 0, 0x18), 0);
  EXPECT_EQ(Vendor(7, 0, 0), 0xFFFF);
  // Releasing a bridge takes what hangs below it off the bus.
  Number(0, 28, 0, 1, 4);
  M.router().Release(&Switch);
  EXPECT_EQ(Vendor(1, 0, 0), 0xFFFF);
  EXPECT_EQ(Vendor(1, 5, 0), 0x1AF4);
}
