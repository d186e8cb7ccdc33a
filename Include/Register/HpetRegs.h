/** @file
  The high-precision event timer (at AddressMap::kHpetBase or the page P2SB selects).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HpetRegs {
constexpr UINT32 kCapabilities = 0x00;
constexpr UINT32 kPeriod = 0x04;               // femtoseconds per tick
constexpr UINT32 kGeneralConfig = 0x10;        // bit 0: the main counter runs
constexpr UINT32 kEnable = BIT0;
constexpr UINT32 kInterruptStatus = 0x20;
constexpr UINT32 kMainCounter = 0xF0;          // 64 bit
constexpr UINT32 kMainCounterHigh = 0xF4;
constexpr UINT32 kTimer0 = 0x100;             // the timers' registers, stored only
constexpr UINT32 kTicksPerUs = 24;             // the counter runs at 24 MHz
}  // namespace HpetRegs
