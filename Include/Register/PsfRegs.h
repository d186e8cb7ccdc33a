/** @file
  The primary scalable fabric (sideband ports PchPid::kPsf1..kPsf3): the
  per-function disable bit, the fixed function registers the firmware hides,
  and the root ports' destination and grant tables. Tables of per-hub
  register bases stay data in PchAccessLib.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PsfRegs {
// Each function's PSF register block: its function-disable register sits at
// block + 0x1C, its disable bit is bit 8.
constexpr UINT32 kFunctionDisable = 0x1C;
constexpr UINT32 kFunctionDisableBit = BIT8;
// A root port's register: base - 0x100 x port + 0x3C.
constexpr UINT32 kRootPortBlockStride = 0x100;
constexpr UINT32 kRootPortDisable = 0x3C;
constexpr UINT32 kRootPortBaseLowPower = 0x2B00;
constexpr UINT32 kRootPortBaseHighEndGen1 = 0x3300;
constexpr UINT32 kRootPortBaseHighEndGen2 = 0x3700;
// Function-disable registers named by their fuse or purpose.
constexpr UINT32 kPsf1FixedLowPower = 0x101C;      // DisableFixedPsf1Function
constexpr UINT32 kPsf1FixedHighEnd = 0x0C1C;
constexpr UINT32 kPsf1FuseALowPower = 0x21C;       // PwrmRegs::kFuseFunctionA
constexpr UINT32 kPsf3FuseAHighEnd = 0x171C;
constexpr UINT32 kPsf3FuseB = 0x81C;               // PwrmRegs::kFuseFunctionB
constexpr UINT32 kPsf1FuseCLowPower = 0x31C;       // PwrmRegs::kFuseFunctionC
constexpr UINT32 kPsf2FixedLowPower = 0x61C;       // PwrmRegs::kFusePsf2Fixed
constexpr UINT32 kPsf2FixedHighEnd = 0x21C;
constexpr UINT32 kPsf1MeFunction2LowPower = 0x0C1C;  // ME functions 2 and 3 (device 22)
constexpr UINT32 kPsf1MeFunction2HighEnd = 0x081C;
constexpr UINT32 kPsf1MeFunction3LowPower = 0x0B1C;
constexpr UINT32 kPsf1MeFunction3HighEnd = 0x071C;
constexpr UINT32 kPsf3Device31Function7 = 0x31C;   // hidden after its first set-up
constexpr UINT32 kPsf3Device31Function7Control = 0x338;
constexpr UINT32 kPsf3EarlyControl = 0x238;        // bit 0 set early
constexpr UINT32 kPsf3ControlBit = BIT0;
// Bit 5 cleared at the end of the early pass: PSF1 0x403C (low-power) or PSF3 0x4020.
constexpr UINT32 kPsf1GlobalLowPower = 0x403C;
constexpr UINT32 kPsf3GlobalHighEnd = 0x4020;
constexpr UINT8 kGlobalBit = BIT5;
// Root-port destination ids: PSF1 base + 4 x port.
constexpr UINT32 kRootPortDestLowPower = 0x4198;
constexpr UINT32 kRootPortDestHighEndGen1 = 0x41C0;
constexpr UINT32 kRootPortDestHighEndGen2 = 0x4274;
constexpr UINT32 kRootPortDestPorts0To7 = 0x1C0;   // + 2 x (port & 7)
constexpr UINT32 kRootPortDestPorts8To15 = 0x1D0;
constexpr UINT32 kRootPortDestPorts16Up = 0x1B0;
// Root-port grant counts: two tables, A + 4 x t and B + 4 x u.
constexpr UINT32 kGrantALowPower = 0x41CC;
constexpr UINT32 kGrantBLowPower = 0x45D0;
constexpr UINT32 kGrantAHighEndGen1 = 0x4214;
constexpr UINT32 kGrantBHighEndGen1 = 0x46DC;
constexpr UINT32 kGrantAHighEndGen2 = 0x42D8;
constexpr UINT32 kGrantBHighEndGen2 = 0x4834;
constexpr UINT32 kGrantMask = 0x1F;
}  // namespace PsfRegs
