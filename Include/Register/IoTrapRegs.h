/** @file
  The hub's four I/O-trap slots (sideband PchPid::kIoTrap), each mirrored on
  the DMI side (PchDmiRegs::kIoTrapMirror).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace IoTrapRegs {
constexpr UINT32 kSlots = 4;
constexpr UINT16 kStatus = 0x1E00;             // byte; bit n: slot n trapped
constexpr UINT16 kCycle = 0x1E10;              // the trapped cycle: address 2-15, byte enables 16-19, read 24
constexpr UINT16 kWriteData = 0x1E18;
constexpr UINT16 kSlotLow0 = 0x1E80;           // slot n low at + 8n: base 2-15, enable 0, address mask 18-23
constexpr UINT16 kSlotHigh0 = 0x1E84;          // slot n high at + 8n: byte enables 4-7, type 16-17
constexpr UINT16 kSlotStride = 8;
constexpr UINT16 SlotLow(UINT32 Slot) { return (UINT16)(kSlotLow0 + kSlotStride * Slot); }
constexpr UINT16 SlotHigh(UINT32 Slot) { return (UINT16)(kSlotHigh0 + kSlotStride * Slot); }
constexpr UINT32 kCycleAddressMask = 0xFFFC;
constexpr UINT32 kCycleEnablesShift = 16;
constexpr UINT32 kCycleEnablesMask = 0xF;
constexpr UINT32 kCycleRead = BIT24;
}  // namespace IoTrapRegs
