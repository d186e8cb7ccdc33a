/** @file
  Delays and the performance counter (the TSC) on virtual time.
**/
#include <Library/TimerLib.h>
#include <HostMachine.h>

extern "C" {

UINTN EFIAPI MicroSecondDelay(UINTN MicroSeconds) {
  HostAdvanceNs(UINT64(MicroSeconds) * 1000u);
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay(UINTN NanoSeconds) {
  HostAdvanceNs(NanoSeconds);
  return NanoSeconds;
}

VOID EFIAPI CalibratedMilliSecondDelay(VOID) { HostAdvanceNs(1000000u); }

UINT64 EFIAPI GetPerformanceCounter(VOID) { return HostReadTsc(); }

UINT64 EFIAPI GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = MAX_UINT64;
  }
  return HostTscFrequency();
}

UINT64 EFIAPI GetTimeInNanoSecond(UINT64 Ticks) {
  UINT64 Frequency = HostTscFrequency();
  if (Frequency == 0) {
    return 0;
  }
  // Split so the intermediate product stays within 64 bits.
  return (Ticks / Frequency) * 1000000000u + (Ticks % Frequency) * 1000000000u / Frequency;
}

} // extern "C"
