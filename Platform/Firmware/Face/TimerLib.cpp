/** @file
  How a delay passes the time on the firmware face: it spins on the ACPI
  power-management timer. The calibrated millisecond delay is a TSC loop
  measured once against that timer. The library functions themselves are
  shared with the host face (Platform/Library/TimerLib).
**/
#include <Library/CpuLib.h>
#include <Library/TimerLib.h>

#include "../../Library/TimerLib/PmTimer.h"

namespace {

// Consecutive reads that see the timer standing still before a wait gives up:
// the timer moves every 280 ns and a port read takes longer than that, so this
// only trips when the timer is absent or the ACPI block is not decoded, and
// then bounds the wait to about a second instead of hanging the boot.
constexpr UINT32 kStalledReadLimit = 1000000;

// Calibrated TSC ticks per millisecond; zero until measured. A module that
// runs from flash before memory cannot keep the value and measures again on
// each call, which still gives a correct delay.
UINT64 mTscTicksPerMs;

}  // namespace

bool PmTimerWaitTicks(UINT64 Ticks) {
  UINTN Port = PmTimer::Port();
  UINT32 Last = PmTimer::Read(Port);
  UINT32 Stalled = 0;
  while (Ticks > 0) {
    UINT32 Now = PmTimer::Read(Port);
    UINT32 Elapsed = (Now - Last) & PmTimer::kCounterMask;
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

extern "C" VOID EFIAPI CalibratedMilliSecondDelay(VOID) {
  UINT64 PerMs = mTscTicksPerMs;
  if (PerMs == 0) {
    // The first delay is itself the measurement.
    UINT64 Start = AsmReadTsc();
    if (PmTimerWaitTicks(PmTimer::kTicksPerMs)) {
      mTscTicksPerMs = AsmReadTsc() - Start;
    }
    return;
  }
  UINT64 Start = AsmReadTsc();
  while (AsmReadTsc() - Start < PerMs) {
    CpuPause();
  }
}
