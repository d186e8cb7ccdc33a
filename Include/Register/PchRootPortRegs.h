/** @file
  The hub's PCI Express root ports: the controllers' sideband strap register
  and the ports' configuration registers the firmware uses.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PchRootPortRegs {
// Sideband register 0 of a controller: bits 4n-4n+2 port n's function number,
// bit 16 + n: port n strapped off.
constexpr UINT32 kControllerStrap = 0x00;
constexpr UINT32 kStrapFunctionMask = 0x7;
constexpr UINT32 kStrapFunctionBits = 4;
constexpr UINT32 StrapDisabled(UINT32 PortInController) { return 1u << (16 + PortInController); }
constexpr UINT32 kPortsPerController = 4;
// Configuration register read by sideband message: bits 14-15 the controller's lane configuration.
constexpr UINT32 kStrapConfig = 0xFC;
constexpr UINT32 kLaneConfigShift = 14;
constexpr UINT32 kLaneConfigMask = 0x3;
// Configuration space.
constexpr UINT32 kLinkControl = 0x50;          // bit 4: link disable
constexpr UINT8 kLinkDisable = BIT4;
constexpr UINT32 kLinkStatus = 0x52;           // bit 13: link active
constexpr UINT16 kLinkActive = BIT13;
constexpr UINT32 kMiscPortConfig = 0xD8;       // bit 1: hot-plug and link-active SMI enable
constexpr UINT32 kSmiStatus = 0xDB;            // byte; bit 7 cleared on sleep entry
constexpr UINT8 kSmiStatusPme = BIT7;
constexpr UINT32 kSmiStatusDword = 0xDC;       // bits 1, 4, 5 SMI status; written 0x80000000 on sleep entry
constexpr UINT32 kSmiStatusClear = 0x80000000u;
constexpr UINT32 kEqualizationControl = 0x450;  // bit 21: link-equalization SMI enable
}  // namespace PchRootPortRegs
