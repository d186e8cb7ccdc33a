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
constexpr UINT16 kLinkRetrain = BIT5;
constexpr UINT8 kLinkDisable = BIT4;
constexpr UINT32 kLinkStatus = 0x52;           // bit 13: link active
constexpr UINT16 kLinkActive = BIT13;
constexpr UINT32 kMiscPortConfig = 0xD8;       // bit 1: hot-plug and link-active SMI enable
constexpr UINT32 kSmiStatus = 0xDB;            // byte; bit 7 cleared on sleep entry
constexpr UINT8 kSmiStatusPme = BIT7;
constexpr UINT32 kSmiStatusDword = 0xDC;       // bits 1, 4, 5 SMI status; written 0x80000000 on sleep entry
constexpr UINT32 kSmiStatusClear = 0x80000000u;
constexpr UINT32 kEqualizationControl = 0x450;  // bit 21: link-equalization SMI enable
// The port's own PCI Express capability (at 0x40) as the SMM link programming reaches it.
constexpr UINT32 kDeviceControl = 0x48;        // bits 5-7 max payload
constexpr UINT32 kLinkCapabilities = 0x4C;     // bits 0-3 max link speed (3: 8 GT/s)
constexpr UINT32 kLinkSpeed8GT = 3;
constexpr UINT32 kSlotCapabilities = 0x54;     // bit 6 hot-plug capable
constexpr UINT32 kSlotHotPlugCapable = BIT6;
constexpr UINT32 kSlotStatus = 0x5A;           // bit 6 presence detect state
constexpr UINT16 kSlotPresence = BIT6;
constexpr UINT32 kDeviceControl2 = 0x68;       // bit 10 LTR enable
constexpr UINT16 kLtrEnable = BIT10;
constexpr UINT32 kMaxPayloadShadow = 0xD0;     // bits 4-6: a copy of the port's max payload size
constexpr UINT32 kIoApicAndAspmOptions = 0xD4; // bit 1 no I/O APIC below; bits 2-4 ASPM options
constexpr UINT32 kHotPlugDone = 0x224;         // bit 0 set after a hot plug
constexpr UINT32 kLtrOverrideValue = 0x400;    // bits 0-15 snoop, 16-31 no-snoop
constexpr UINT32 kLtrRequirements = BIT15 | BIT31;  // the snoop and no-snoop requirement bits
constexpr UINT32 kLtrOverrideControl = 0x404;  // bits 0-1 override, 2 lock, 3 force
constexpr UINT32 kLtrOverrideOn = 0x3;
constexpr UINT32 kPowerGating = 0x420;         // bit 0 L1 substates, bit 17, bit 30 clock PM capable
}  // namespace PchRootPortRegs
