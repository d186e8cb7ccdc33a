/** @file
  How a delay passes the time on the host face: the timer is read through the
  router as the firmware reads it, so a delay made before the hub decodes the
  ACPI block fails here as it does on the board. The library functions
  themselves are shared with the firmware face (Platform/Library/TimerLib).

  Where the processor would spin between two reads of the timer, virtual time
  moves on by the time still to wait (at most a second, well inside the
  counter's 4.7 s period), so a delay takes a few reads whatever its length.
  A timer that does not move ends the boot (as a hang whose reason says so)
  instead of returning early or spinning for ever.
**/
#include <Library/TimerLib.h>
#include <HostMachine.h>

#include <cstdio>

#include "../../Library/TimerLib/PmTimer.h"

namespace {

constexpr UINT64 kLongestStepNs = 1000000000;
// A counter that shows no tick across this much time (thousands of periods) is not counting.
constexpr UINT64 kStalledNs = 1000000;

[[noreturn]] void TimerStalled(UINTN Port) {
  char Reason[128];
  snprintf(Reason, sizeof Reason,
           "delay: the ACPI PM timer at port 0x%X does not count (is the ACPI I/O block decoded?)", unsigned(Port));
  HostEndBoot(HOST_BOOT_END_HANG, Reason);
}

// Nanoseconds covering Ticks timer periods, rounded up.
UINT64 NsFor(UINT64 Ticks) {
  return (Ticks / PmTimer::kHz) * 1000000000u + ((Ticks % PmTimer::kHz) * 1000000000u + PmTimer::kHz - 1) / PmTimer::kHz;
}

}  // namespace

bool PmTimerWaitTicks(UINT64 Ticks) {
  UINTN Port = PmTimer::Port();
  UINT32 Last = PmTimer::Read(Port);
  UINT64 Stalled = 0;
  while (Ticks > 0) {
    UINT64 Step = NsFor(Ticks);
    Step = Step < kLongestStepNs ? Step : kLongestStepNs;
    HostAdvanceNs(Step);
    UINT32 Now = PmTimer::Read(Port);
    UINT32 Elapsed = (Now - Last) & PmTimer::kCounterMask;
    if (Elapsed == 0) {
      Stalled += Step;
      if (Stalled >= kStalledNs) {
        TimerStalled(Port);
      }
      continue;
    }
    Stalled = 0;
    Last = Now;
    Ticks = Elapsed >= Ticks ? 0 : Ticks - Elapsed;
  }
  return true;
}

extern "C" VOID EFIAPI CalibratedMilliSecondDelay(VOID) { PmTimerWaitTicks(PmTimer::kTicksPerMs); }
