/** @file
  Delays and the performance counter on the ACPI power-management timer, read
  through the router as the firmware reads it: the power-management controller
  (bus 0, device 31, function 2) reports the ACPI I/O base in its configuration
  register 0x40 and the free-running 24-bit counter at 3.579545 MHz sits at
  offset 8 of that block. A delay made before the hub decodes the ACPI block
  therefore fails here as it does on the board.

  Where the processor would spin between two reads of the timer, virtual time
  moves on by the time still to wait (at most a second, well inside the
  counter's 4.7 s period), so a delay takes a few reads whatever its length.
  A timer that does not move ends the boot (as a hang whose reason says so)
  instead of returning early or spinning for ever.
**/
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>
#include <HostMachine.h>

#include <cstdio>

namespace {

constexpr UINT64 kPmTimerHz = 3579545;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
constexpr UINTN kPmTimerOffset = 8;
constexpr UINTN kAcpiBaseRegister = PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0x40);
constexpr UINT32 kAcpiBaseMask = 0xFFFC;  // bits 15:2
constexpr UINT64 kPmTicksPerMs = (kPmTimerHz + 999) / 1000;
constexpr UINT64 kLongestStepNs = 1000000000;
// A counter that shows no tick across this much time (thousands of periods) is not counting.
constexpr UINT64 kStalledNs = 1000000;

inline UINTN PmTimerPort() { return (MmioRead32(kAcpiBaseRegister) & kAcpiBaseMask) + kPmTimerOffset; }

inline UINT32 ReadPmTimer(UINTN Port) { return IoRead32(Port) & kPmTimerMask; }

[[noreturn]] void TimerStalled(UINTN Port) {
  char Reason[128];
  snprintf(Reason, sizeof Reason,
           "delay: the ACPI PM timer at port 0x%X does not count (is the ACPI I/O block decoded?)", unsigned(Port));
  HostEndBoot(HOST_BOOT_END_HANG, Reason);
}

// Nanoseconds covering Ticks timer periods, rounded up.
UINT64 NsFor(UINT64 Ticks) {
  return (Ticks / kPmTimerHz) * 1000000000u + ((Ticks % kPmTimerHz) * 1000000000u + kPmTimerHz - 1) / kPmTimerHz;
}

void WaitPmTicks(UINT64 Ticks) {
  UINTN Port = PmTimerPort();
  UINT32 Last = ReadPmTimer(Port);
  UINT64 Stalled = 0;
  while (Ticks > 0) {
    UINT64 Step = NsFor(Ticks);
    Step = Step < kLongestStepNs ? Step : kLongestStepNs;
    HostAdvanceNs(Step);
    UINT32 Now = ReadPmTimer(Port);
    UINT32 Elapsed = (Now - Last) & kPmTimerMask;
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

VOID EFIAPI CalibratedMilliSecondDelay(VOID) { WaitPmTicks(kPmTicksPerMs); }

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
  return (Ticks / kPmTimerHz) * 1000000000ULL + (Ticks % kPmTimerHz) * 1000000000ULL / kPmTimerHz;
}

}  // extern "C"
