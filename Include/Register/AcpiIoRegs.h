/** @file
  The hub's ACPI I/O block at the PMC's ACPI base (PM1, the PM timer, SMI
  enable and status, GPE0, the watchdog) and the TCO block at the base the
  DMI side reports (PchDmiRegs::kTcoBase).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace AcpiIoRegs {
constexpr UINT32 kSize = 0x100;
constexpr UINT32 kPm1Status = 0x00;
constexpr UINT32 kPm1Enable = 0x02;
constexpr UINT32 kPm1Control = 0x04;
constexpr UINT32 kPmTimer = 0x08;              // 24 bits at 3.579545 MHz
constexpr UINT32 kSmiEnable = 0x30;
constexpr UINT32 kSmiStatus = 0x34;
constexpr UINT32 kAcpiEnableFixup = 0x38;      // bit 1 cleared as the operating system takes over
constexpr UINT32 kAcpiEnableFixupBit = BIT1;
constexpr UINT32 kGpeControl = 0x40;            // bit 17: raise the software GPE to the OS
constexpr UINT32 kExtraSmiStatus = 0x44;       // further SMI status bits (write one to clear)
constexpr UINT32 kWatchdog = 0x54;
constexpr UINT32 kGpe0Status = 0x8C;
constexpr UINT32 kGpe0Enable = 0x9C;

constexpr UINT32 kPmTimerMask = 0x00FFFFFF;
constexpr UINT64 kPmTimerHz = 3579545;

// PM1 status.
constexpr UINT16 kPm1TimerOverflow = BIT0;
constexpr UINT16 kPm1PowerButton = BIT8;
constexpr UINT16 kPm1Rtc = BIT10;
constexpr UINT16 kPm1PowerButtonOverride = BIT11;
constexpr UINT16 kPm1PciExpressWake = BIT14;
constexpr UINT16 kPm1Wake = BIT15;
// GPE control.
constexpr UINT32 kSoftwareGpe = BIT17;
// PM1 control.
constexpr UINT32 kSciEnable = BIT0;
constexpr UINT32 kSleepTypeShift = 10;         // bits 10-12
constexpr UINT32 kSleepTypeMask = 0x7;
constexpr UINT32 kSleepEnable = BIT13;
constexpr UINT32 kSleepS1 = 1;
constexpr UINT32 kSleepS3 = 5;
constexpr UINT32 kSleepS4 = 6;
constexpr UINT32 kSleepS5 = 7;
constexpr UINT32 SleepType(UINT32 Type) { return Type << kSleepTypeShift; }
constexpr UINT32 kSleepTypeField = SleepType(kSleepTypeMask);
// The sleep type a PM1 control value asks for, and the value with another one in its place.
constexpr UINT32 SleepTypeOf(UINT32 Control) { return (Control >> kSleepTypeShift) & kSleepTypeMask; }
constexpr UINT32 WithSleepType(UINT32 Control, UINT32 Type) { return (Control & ~kSleepTypeField) | SleepType(Type); }
// SMI enable.
constexpr UINT32 kGlobalSmiEnable = BIT0;
constexpr UINT32 kEndOfSmi = BIT1;
constexpr UINT32 kSleepSmiEnable = BIT4;
constexpr UINT32 kApmSmiEnable = BIT5;
constexpr UINT32 kTcoSmiEnable = BIT13;        // TCO_EN: the TCO block's SMIs (the BIOS-write SMI among them)
constexpr UINT32 kEspiSlaveSmi = BIT28;        // SMI_EN and SMI_STS: the eSPI slave's SMI line
// SMI status.
constexpr UINT32 kSmiApm = BIT5;
constexpr UINT32 kSmiTco = BIT13;
// Status bits the SMI dispatcher clears when it starts (each register is write one to clear).
constexpr UINT16 kPm1StatusClearAtStart = 0x8D21;
constexpr UINT32 kGpe0StatusClearAtStart = 0x12FC2;
constexpr UINT32 kSmiStatusClearAtStart = 0x16874;
constexpr UINT16 kExtraSmiStatusClearAtStart = 0x13C0;

// Watchdog register.
constexpr UINT32 kWatchdogTimeoutMask = 0x3FF;   // seconds minus 1
constexpr UINT32 kWatchdogStarted = BIT13;
constexpr UINT32 kWatchdogRunning = BIT14;
constexpr UINT32 kWatchdogArmed = BIT15;
constexpr UINT32 kWatchdogRequiredByPlatform = 0x003F0000;  // bits 16-21: the later stage's request
constexpr UINT32 kWatchdogUnexpectedReset = BIT22;
constexpr UINT32 kWatchdogExpiredLastBoot = BIT23;
// Written 1 to clear: never write them back as read, or a status would be lost.
constexpr UINT32 kWatchdogExpiryStatus = BIT24 | BIT25;
constexpr UINT32 kWatchdogExpired = BIT24;
constexpr UINT32 kWatchdogReload = BIT31;
// Kept across every reset but a power-on.
constexpr UINT32 kWatchdogSticky = 0x03FF0000;
// What the policy pass writes after stopping a running watchdog: the expiry
// status cleared, then the timer left stopped.
constexpr UINT32 kWatchdogClearExpiry = 0x03000000u;
constexpr UINT32 kWatchdogStoppedValue = 0x00001000u;
}  // namespace AcpiIoRegs

namespace TcoRegs {
constexpr UINT32 kSize = 0x20;
constexpr UINT32 kTco1Status = 0x04;           // 16 bit
constexpr UINT32 kTco2Status = 0x06;
constexpr UINT32 kTco1Control = 0x08;
constexpr UINT32 kTco2Control = 0x0A;
// TCO1_CNT: TCO_EN (SMI_EN bit 13) keeps its value whatever software writes
// there; set once by software, cleared only by a reset (an S3 resume too).
constexpr UINT16 kTcoLock = BIT12;
constexpr UINT16 kTco1StatusClearAtStart = 0x178E;
constexpr UINT16 kTco2StatusClearAtStart = 0xFFFE;
}  // namespace TcoRegs
