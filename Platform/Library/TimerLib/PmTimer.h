/** @file
  The ACPI power-management timer as both faces' timer libraries read it: a
  free-running 24-bit counter at 3.579545 MHz at offset 8 of the ACPI I/O
  block, whose base the power-management controller (bus 0, device 31,
  function 2) reports in its configuration register 0x40. The counter
  arithmetic and the library functions built on it live in PmTimer.cpp; each
  face supplies only how a wait passes the time (PmTimerWaitTicks) and the
  calibrated millisecond delay.
**/
#pragma once
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>

namespace PmTimer {

constexpr UINT64 kHz = 3579545;
constexpr UINT32 kCounterMask = 0xFFFFFF;
constexpr UINTN kCounterOffset = 8;
constexpr UINTN kAcpiBaseRegister = PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0x40);
constexpr UINT32 kAcpiBaseMask = 0xFFFC;  // bits 15:2
// Ticks per millisecond, rounded up so that a delay is never short.
constexpr UINT64 kTicksPerMs = (kHz + 999) / 1000;

inline UINTN Port() { return (MmioRead32(kAcpiBaseRegister) & kAcpiBaseMask) + kCounterOffset; }

inline UINT32 Read(UINTN Port) { return IoRead32(Port) & kCounterMask; }

// Timer periods covering Amount units of 1/UnitsPerSecond s, rounded up, split
// so that the product cannot overflow for any UINTN amount.
inline UINT64 TicksFor(UINT64 Amount, UINT64 UnitsPerSecond) {
  UINT64 Whole = Amount / UnitsPerSecond;
  UINT64 Part = Amount % UnitsPerSecond;
  return Whole * kHz + (Part * kHz + UnitsPerSecond - 1) / UnitsPerSecond;
}

}  // namespace PmTimer

// The face's wait: returns once Ticks timer periods have passed; FALSE when
// the timer stood still (the wait then gives up as the face decides).
bool PmTimerWaitTicks(UINT64 Ticks);
