/** @file
  The processor's reset-time settings: the early power-on setting kept in the
  power-management controller's MMIO window (PWRM; two bits that take effect
  from a cold reset and survive warm and cold resets) and the soft strap word.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace CpuStrapRegs {

constexpr UINT32 kPwrmEarlyPowerOn = 0xEC;          // PWRM offset
constexpr UINT32 kEarlyPowerOnMask = 0x3;           // bits 0-1: the setting
constexpr UINT32 kAbsent = 0xFFFFFFFFu;             // nothing decodes the register

// Fields of the processor's soft strap word (read and written through the
// hub's strap override); every field takes effect from a reset.
struct StrapFieldLayout {
  UINT32 Shift, Mask;
};
constexpr StrapFieldLayout kStrapHyperThreadingOff = {0, 0x1};
constexpr StrapFieldLayout kStrapActiveCores = {1, 0x7};      // 0: all
constexpr StrapFieldLayout kStrapSelfTest = {5, 0x1};         // built-in self-test at reset
constexpr StrapFieldLayout kStrapFlexRatio = {6, 0x3F};       // 0: no override
constexpr StrapFieldLayout kStrapBit12 = {12, 0x1};      // set from a two-bit policy setting
constexpr StrapFieldLayout kStrapBit13 = {13, 0x1};      // set from a policy bit

}  // namespace CpuStrapRegs
