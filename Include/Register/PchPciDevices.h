/** @file
  Where the controller hub's functions sit on bus 0, as offsets in the PCI
  Express window (what the PciExpress* accessors take; add
  AddressMap::kPciExpressBase for the memory address).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PchPci {
constexpr UINT32 Cfg(UINT32 Device, UINT32 Function) { return Device * 0x8000u + Function * 0x1000u; }
constexpr UINT32 Cfg(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return (Bus << 20) + Device * 0x8000u + Function * 0x1000u;
}
constexpr UINT32 kXhci = Cfg(20, 0);
constexpr UINT32 kSata = Cfg(23, 0);
constexpr UINT32 Heci(UINT32 Function) { return Cfg(22, Function); }
constexpr UINT32 kLpc = Cfg(31, 0);
constexpr UINT32 kP2sb = Cfg(31, 1);
constexpr UINT32 kPmc = Cfg(31, 2);
constexpr UINT32 kSmbus = Cfg(31, 4);
constexpr UINT32 kSpi = Cfg(31, 5);
constexpr UINT32 kDevice31Function7 = Cfg(31, 7);
// Root-port devices (their functions come from the controllers' straps).
constexpr UINT32 kRootPortDevice0 = 28;        // ports 0-7
constexpr UINT32 kRootPortDevice1 = 29;        // ports 8-15
constexpr UINT32 kRootPortDevice2 = 27;        // ports 16-23
}  // namespace PchPci

// 0:31.7, set up once through a temporary BAR.
namespace Device31Function7Regs {
constexpr UINT32 kControl = 0x2000;            // MMIO; bit 0 set at every boot
constexpr UINT32 kControlOn = BIT0;
}  // namespace Device31Function7Regs

// The two functions of device 25 reached by sideband configuration messages (high-end hubs).
namespace Device25Regs {
constexpr UINT8 kFunctionIds[] = {0xCA, 0xC9};  // function ids, in the order they are programmed
// Configuration registers of each function, written while the fused-off functions are disabled;
// the control register is read back after its write.
constexpr UINT32 kFunctionSetting = 0xA0;
constexpr UINT32 kFunctionSettingValue = 0x00070000u;
constexpr UINT32 kFunctionControl = 0x84;
constexpr UINT32 kFunctionControlValue = 3;
}  // namespace Device25Regs
