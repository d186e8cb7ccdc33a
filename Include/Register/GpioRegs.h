/** @file
  GPIO communities (sideband PchPid::kGpioCommunity0..3): per-group register
  offsets come from the group tables (data); these are the fields the
  firmware reads and writes in them.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace GpioRegs {
// Pad id: bits 24-31 series, 16-23 group index, 0-15 pad.
constexpr UINT32 kPadSeriesShift = 24;
constexpr UINT32 kPadGroupShift = 16;
constexpr UINT32 kPadGroupMask = 0xFF;
constexpr UINT32 kPadNumberMask = 0xFFFF;
constexpr UINT32 kGroupIdLowPowerFirst = 0x200;
constexpr UINT32 kGroupIdLowPowerLast = 0x207;
constexpr UINT32 kGroupIdHighEndFirst = 0x100;
constexpr UINT32 kGroupIdHighEndLast = 0x109;
// Pad ownership: 4 bits per pad, 8 pads per dword; 0 = host.
constexpr UINT32 kPadsPerOwnershipRegister = 8;
constexpr UINT32 kOwnershipBits = 4;
constexpr UINT32 kOwnershipMask = 0x3;
constexpr UINT32 kOwnerHost = 0;
// Pad configuration: two dwords per pad, DW0 first.
constexpr UINT32 kPadConfigStride = 8;
constexpr UINT32 kDw0TxState = BIT0;           // output level
constexpr UINT32 kDw0ModeShift = 10;           // bits 10-12: pad mode
constexpr UINT32 kDw0ModeMask = 0x7;
constexpr UINT32 kDw0ResetConfigMask = 0xC0000000u;  // bits 30-31: pad reset configuration
// GPI SMI status and enable: one bit per pad, 32 pads per dword; enable = status + 0x20.
constexpr UINT32 kPadsPerEventRegister = 32;
constexpr UINT32 kSmiEnableFromStatus = 0x20;
// The GPI SMI status registers of the high-end layout, by community: {port, offset}.
constexpr UINT32 kGpiSmiStatus = 0x180;
constexpr UINT32 kNoRegister = 0xFFFFFFFFu;
}  // namespace GpioRegs
