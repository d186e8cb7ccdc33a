/** @file
  The timer library's functions that both faces share, on the ACPI
  power-management timer (PmTimer.h).
**/
#include <Library/TimerLib.h>

#include "PmTimer.h"

extern "C" {

UINTN EFIAPI MicroSecondDelay(UINTN MicroSeconds) {
  PmTimerWaitTicks(PmTimer::TicksFor(MicroSeconds, 1000000));
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay(UINTN NanoSeconds) {
  PmTimerWaitTicks(PmTimer::TicksFor(NanoSeconds, 1000000000));
  return NanoSeconds;
}

UINT64 EFIAPI GetPerformanceCounter(VOID) { return PmTimer::Read(PmTimer::Port()); }

UINT64 EFIAPI GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = PmTimer::kCounterMask;
  }
  return PmTimer::kHz;
}

UINT64 EFIAPI GetTimeInNanoSecond(UINT64 Ticks) {
  // Whole seconds and the rest separately: Ticks * 10^9 would overflow.
  return (Ticks / PmTimer::kHz) * 1000000000ULL + (Ticks % PmTimer::kHz) * 1000000000ULL / PmTimer::kHz;
}

}  // extern "C"
