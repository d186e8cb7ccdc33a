/** @file
  The power-management controller: its configuration space (0:31.2: the ACPI
  I/O and PWRM bases, the general PM configuration words, the global-reset
  control) and the PWRM registers the firmware touches.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Register/PwrmFuseRegs.h>

namespace PmcRegs {
constexpr UINT32 kAcpiBase = 0x40;             // bits 2-15 base; bits 0-1 kept
constexpr UINT16 kAcpiBaseMask = 0xFFFC;
constexpr UINT32 kAcpiBaseKeep = 0x3;
constexpr UINT32 kAcpiControl = 0x44;          // bit 7: ACPI I/O decode; bit 8: PWRM decode
constexpr UINT8 kAcpiDecodeEnable = BIT7;
constexpr UINT16 kPwrmDecodeEnable = BIT8;
constexpr UINT32 kPwrmBase = 0x48;             // bits 16-31 base
constexpr UINT32 kPwrmBaseMask = 0xFFFF0000u;
constexpr UINT32 kPwrmBaseKeep = 0x0000FFFFu;
// General PM configuration.
constexpr UINT32 kGenPmCon1 = 0xA0;            // bits 0-1 periodic SMI rate; bit 3 eSPI SMI lock; bit 4 global SMI lock; bit 9 power button override
constexpr UINT8 kPeriodicSmiRateMask = 0x03;
constexpr UINT32 kSmiLock = BIT3;               // set once, kept until a reset
// GBL_SMI_EN (SMI_EN bit 0) keeps its value whatever software writes there;
// set once, kept until a reset (an S3 resume too).
constexpr UINT32 kGlobalSmiLock = BIT4;
constexpr UINT32 kPowerButtonLevel = BIT9;
constexpr UINT32 kGenPmCon2 = 0xA2;            // written 0 before a reset the engine asks for
constexpr UINT32 kGenPmCon3 = 0xA4;            // bit 2: the RTC lost power; bits 6-7: the second SMI timer's rate
constexpr UINT8 kRtcPowerFailed = BIT2;
constexpr UINT8 kSecondSmiRateKeep = 0x3D;     // and-mask of the second timer's rate write (bits 6-7 rewritten)
constexpr UINT32 kSecondSmiRateShift = 6;
constexpr UINT32 kGenPmCon3High = 0xA6;        // bit 1 set before the PWRM base is programmed
constexpr UINT8 kGenPmCon3HighEarly = BIT1;
constexpr UINT32 kGlobalResetControl = 0xAC;
constexpr UINT32 kGlobalResetEnable = BIT20;
constexpr UINT32 kMeResetRequest = BIT18;
}  // namespace PmcRegs

// PWRM, memory mapped at the PMC's PWRM base (AddressMap::kPchPwrmBase by default).
// The fuse-disable register and the two written beside it are named in PwrmFuseRegs.h.
namespace PwrmRegs {
using PwrmFuseRegs::kEarlyControl;
using PwrmFuseRegs::kFuseDisable;
using PwrmFuseRegs::kFuseFixedPsf1;
using PwrmFuseRegs::kFuseFunctionA;
using PwrmFuseRegs::kFuseFunctionB;
using PwrmFuseRegs::kFuseFunctionC;
using PwrmFuseRegs::kFusePsf2Fixed;
using PwrmFuseRegs::kFusePsf2Group;
using PwrmFuseRegs::kFusePsf3Group;
using PwrmFuseRegs::kHighEndFixup;
constexpr UINT32 kEarlyControlValue = 0x10;
constexpr UINT32 kPowerFailurePolicy = 0x30;   // and 0x34: kept across warm resets and S3
constexpr UINT32 kPowerFailurePolicySize = 8;
constexpr UINT32 kLanWake = 0x34;              // bit 0: the LAN function may wake the system
constexpr UINT32 kLanWakeEnabled = BIT0;
constexpr UINT32 kLtrControl = 0x3EC;          // latency-tolerance reporting of the root ports
constexpr UINT32 kLtrCleared = BIT24;
constexpr UINT32 kLtrPortsLack = BIT16;        // some root port does not report its latency
constexpr UINT32 kDebugPortEnable = 0x5D0;     // bit 31: debug owner set; bit 0 with it on first arming
constexpr UINT32 kDebugPortEnabled = BIT31;
constexpr UINT32 kDebugPortArm = BIT0;
constexpr UINT32 kHighEndFixupBits = 0x30;
}  // namespace PwrmRegs

// The reset control register at AddressMap::kResetControlPort.
namespace ResetControlRegs {
constexpr UINT8 kSystemReset = BIT1;
constexpr UINT8 kResetCpu = BIT2;
constexpr UINT8 kFullReset = BIT3;
constexpr UINT8 kWarmReset = kSystemReset | kResetCpu;                // 0x06
constexpr UINT8 kColdReset = kSystemReset | kResetCpu | kFullReset;   // 0x0E
constexpr UINT8 kResetBits = kSystemReset | kResetCpu | kFullReset;
}  // namespace ResetControlRegs
