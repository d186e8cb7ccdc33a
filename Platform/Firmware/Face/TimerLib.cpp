/** @file
  Delays and the performance counter on the ACPI power-management timer: a
  free-running 24-bit counter at 3.579545 MHz in the ACPI I/O block, whose
  base the power-management controller (bus 0, device 31, function 2)
  reports in its configuration register 0x40. The calibrated millisecond
  delay is a TSC loop measured once against that timer.
**/
#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

namespace {

constexpr UINT64 kPmTimerHz = 3579545;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
constexpr UINTN kPmTimerOffset = 8;
constexpr UINTN kAcpiBaseRegister = PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0x40);
constexpr UINT32 kAcpiBaseMask = 0xFFFC;  // bits 15:2
// Ticks per millisecond, rounded up so that a delay is never short.
constexpr UINT64 kPmTicksPerMs = (kPmTimerHz + 999) / 1000;
// Consecutive reads that see the timer standing still before a wait gives up:
// the timer moves every 280 ns and a port read takes longer than that, so this
// only trips when the timer is absent or the ACPI block is not decoded, and
// then bounds the wait to about a second instead of hanging the boot.
constexpr UINT32 kStalledReadLimit = 1000000;

// Calibrated TSC ticks per millisecond; zero until measured. A module that
// runs from flash before memory cannot keep the value and measures again on
// each call, which still gives a correct delay.
UINT64 mTscTicksPerMs;

inline UINTN PmTimerPort() { return (MmioRead32(kAcpiBaseRegister) & kAcpiBaseMask) + kPmTimerOffset; }

inline UINT32 ReadPmTimer(UINTN Port) { return IoRead32(Port) & kPmTimerMask; }

// Waits until Ticks timer periods have passed. FALSE when the timer stalled.
bool WaitPmTicks(UINT64 Ticks) {
  UINTN Port = PmTimerPort();
  UINT32 Last = ReadPmTimer(Port);
  UINT32 Stalled = 0;
  while (Ticks > 0) {
    UINT32 Now = ReadPmTimer(Port);
    UINT32 Elapsed = (Now - Last) & kPmTimerMask;
    if (Elapsed == 0) {
      if (++Stalled >= kStalledReadLimit) {
        return false;
      }
      CpuPause();
      continue;
    }
    Stalled = 0;
    Last = Now;
    Ticks = Elapsed >= Ticks ? 0 : Ticks - Elapsed;
  }
  return true;
}

// Timer periods covering Amount units of 1/UnitsPerSecond s, rounded up, split
// so that the product cannot overflow for any UINTN amount.
UINT64 TicksFor(UINT64 Amount, UINT64 UnitsPerSecond) {
  UINT64 Whole = Amount / UnitsPerSecond;
  UINT64 Part = Amount % UnitsPerSecond;
  return Whole * kPmTimerHz + (Part * kPmTimerHz + UnitsPerSecond - 1) / UnitsPerSecond;
}

}  // namespace

extern "C" {

UINTN EFIAPI MicroSecondDelay(UINTN MicroSeconds) {
  WaitPmTicks(TicksFor(MicroSeconds, 1000000));
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay(UINTN NanoSeconds) {
  WaitPmTicks(TicksFor(NanoSeconds, 1000000000));
  return NanoSeconds;
}

VOID EFIAPI CalibratedMilliSecondDelay(VOID) {
  UINT64 PerMs = mTscTicksPerMs;
  if (PerMs == 0) {
    // The first delay is itself the measurement.
    UINT64 Start = AsmReadTsc();
    if (WaitPmTicks(kPmTicksPerMs)) {
      mTscTicksPerMs = AsmReadTsc() - Start;
    }
    return;
  }
  UINT64 Start = AsmReadTsc();
  while (AsmReadTsc() - Start < PerMs) {
    CpuPause();
  }
}

UINT64 EFIAPI GetPerformanceCounter(VOID) { return ReadPmTimer(PmTimerPort()); }

UINT64 EFIAPI GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = kPmTimerMask;
  }
  return kPmTimerHz;
}

UINT64 EFIAPI GetTimeInNanoSecond(UINT64 Ticks) {
  // Whole seconds and the rest separately: Ticks * 10^9 would overflow.
  return (Ticks / kPmTimerHz) * 1000000000ULL + (Ticks % kPmTimerHz) * 1000000000ULL / kPmTimerHz;
}

}  // extern "C"
