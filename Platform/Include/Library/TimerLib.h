/** @file
  Delays and the performance counter. Every delay and counter read advances
  the simulated clock on the host face.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

UINTN EFIAPI MicroSecondDelay(UINTN MicroSeconds);
UINTN EFIAPI NanoSecondDelay(UINTN NanoSeconds);
// The platform's calibrated 1 ms delay (a TSC loop calibrated on the ACPI PM timer).
VOID EFIAPI CalibratedMilliSecondDelay(VOID);
UINT64 EFIAPI GetPerformanceCounter(VOID);
// Returns the counter frequency in Hz; StartValue/EndValue (optional) bound its range.
UINT64 EFIAPI GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue);
UINT64 EFIAPI GetTimeInNanoSecond(UINT64 Ticks);

#ifdef __cplusplus
}
#endif
