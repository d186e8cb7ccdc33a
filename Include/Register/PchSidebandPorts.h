/** @file
  Sideband port ids of the controller hub: each names the block that answers
  at 0xFD000000 + port x 64 KB in the sideband window (AddressMap) and in
  sideband messages through P2SB.

  Where a block is known here only by what the firmware writes to it, the name
  says what that write is for.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PchPid {
// Primary scalable fabric segments: function disables, root-port destinations and grants.
constexpr UINT8 kPsf1 = 0xBA;
constexpr UINT8 kPsf2 = 0xBB;
constexpr UINT8 kPsf3 = 0xBC;
// The hub side of DMI: decode mirrors, TCO base, virtual channels, link speed.
constexpr UINT8 kDmi = 0xEF;
// A read here after every sideband write makes sure the posted write has landed.
constexpr UINT8 kFence = 0xC7;
// Flexible I/O adapter: which function owns each HSIO lane.
constexpr UINT8 kFia = 0xCF;
// HSIO lane PHYs, one per group of lanes (HsioRegs.h gives the lane ranges).
constexpr UINT8 kHsioPhy0 = 0xEA;
constexpr UINT8 kHsioPhy1 = 0xE9;
constexpr UINT8 kHsioPhy2 = 0xA9;
constexpr UINT8 kHsioPhy3 = 0xA8;
constexpr UINT8 kHsioPhy4 = 0xB0;
// PCI Express root-port controllers, four ports each.
constexpr UINT8 kRootPortController0 = 0xE0;
constexpr UINT8 kRootPortController1 = 0xE1;
constexpr UINT8 kRootPortController2 = 0xE2;
constexpr UINT8 kRootPortController3 = 0xE3;
constexpr UINT8 kRootPortController4 = 0xE4;
constexpr UINT8 kRootPortController5 = 0xC9;
// GPIO communities.
constexpr UINT8 kGpioCommunity0 = 0xAF;
constexpr UINT8 kGpioCommunity1 = 0xAE;
constexpr UINT8 kGpioCommunity2 = 0xAD;
constexpr UINT8 kGpioCommunity3 = 0xAC;
// The debug port's enable and arming.
constexpr UINT8 kDebugPort = 0xB8;
// The block of the one fixed early setting (EarlySettingRegs below).
constexpr UINT8 kEarlySetting = 0xC4;
// The two functions of device 25, reached by sideband configuration messages.
constexpr UINT8 kDevice25 = 0xCB;
// eSPI controller.
constexpr UINT8 kEspi = 0xEE;
// The four I/O-trap slots and their captured cycle.
constexpr UINT8 kIoTrap = 0x89;
// The real-time clock's century-rollover control.
constexpr UINT8 kRtcControl = 0xC6;
}  // namespace PchPid

// The one register of PchPid::kEarlySetting the firmware writes (16 bit, := 1 early).
namespace EarlySettingRegs {
constexpr UINT16 kRegister = 0x3334;
constexpr UINT32 kValue = 1;
}  // namespace EarlySettingRegs
