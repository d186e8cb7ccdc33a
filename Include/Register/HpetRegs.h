/** @file
  The high-precision event timer (AddressMap::kHpetBase): the registers the
  DRAM-init engine's delays use.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HpetRegs {

constexpr UINT32 kConfiguration = 0x010;
constexpr UINT32 kConfigurationEnable = BIT0;       // the main counter runs
constexpr UINT32 kMainCounter = 0x0F0;              // low 32 bits of the main counter

}  // namespace HpetRegs
