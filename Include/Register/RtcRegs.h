/** @file
  The real-time clock and CMOS: index/data ports of both banks and the clock
  registers the firmware sets after a power loss.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace RtcRegs {
constexpr UINT16 kIndexPort = 0x70;            // standard bank (bit 7 of the index: NMI mask)
constexpr UINT16 kDataPort = 0x71;
constexpr UINT16 kExtendedIndexPort = 0x72;    // extended bank
constexpr UINT16 kExtendedDataPort = 0x73;
constexpr UINT16 kAltIndexPort = 0x74;         // standard bank, alternate pair
constexpr UINT16 kAltDataPort = 0x75;
constexpr UINT16 kIndexReadback = 0x76;        // reads the last index written to 0x74
constexpr UINT8 kSeconds = 0x00;               // clock registers, BCD
constexpr UINT8 kMinutes = 0x02;
constexpr UINT8 kHours = 0x04;
constexpr UINT8 kDayOfMonth = 0x07;
constexpr UINT8 kMonth = 0x08;
constexpr UINT8 kYear = 0x09;                  // years since 2000
constexpr UINT8 kUpdateInProgress = BIT7;      // in register A
// Standard CMOS byte the platform reads after the POST screens: bit 1 asks
// for the system diagnostics.
constexpr UINT8 kDiagnosticsRequest = 0x0E;
constexpr UINT8 kDiagnosticsRequested = BIT1;
constexpr UINT8 kRegisterA = 0x0A;             // bits 4-6 divider, bit 7 update in progress
constexpr UINT8 kRegisterB = 0x0B;             // bit 7: updates held
constexpr UINT8 kRegisterC = 0x0C;
constexpr UINT8 kRegisterD = 0x0D;
constexpr UINT8 kDividerKeep = 0xEF;           // register A and-mask, then kDividerReset
constexpr UINT8 kDividerReset = 0x60;
constexpr UINT8 kDividerRunKeep = 0xAF;        // register A and-mask, then kDividerRun
constexpr UINT8 kDividerRun = 0x20;
constexpr UINT8 kUpdatesHeld = BIT7;
// The century-rollover control (sideband PchPid::kRtcControl): held clear
// while a new-century status is being cleared.
constexpr UINT16 kCenturyControl = 0x10;
constexpr UINT32 kCenturyRollover = BIT5;
// Extended-bank byte that says whether the pre-memory xHCI programming runs (2: yes).
constexpr UINT8 kXhciPreMemSetting = 0x4F;
constexpr UINT8 kXhciPreMemEnabled = 2;
}  // namespace RtcRegs
