/** @file
  The debug port's registers (sideband PchPid::kDebugPort).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace DebugPortRegs {
constexpr UINT32 kControl = 0x04;              // bit 0 on, bit 4 debug enable, bits 9-10 armed by a host
constexpr UINT32 kControlOn = BIT0;
constexpr UINT32 kDebugEnable = BIT4;
constexpr UINT32 kArmedMask = 0x600;
// Preset as the port is configured, before the debug policy is read.
constexpr UINT32 kPresetMode = 0x30;           // bits 0-2 := 0, bit 5 set
constexpr UINT32 kPresetModeKeep = 0xFFFFFFF8u;
constexpr UINT32 kPresetModeValue = 0x20;
constexpr UINT32 kPresetField = 0x08;          // bits 16-19 cleared
constexpr UINT32 kPresetFieldKeep = 0xFFF0FFFFu;
}  // namespace DebugPortRegs
