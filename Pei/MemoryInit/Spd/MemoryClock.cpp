/** @file
  Memory clock conversions (data rate, ratio, clock period) and the request
  that locks the DRAM clock at a ratio.
**/
#include "Engine/MemoryInitContext.h"

#include <Register/MchBarRegs.h>

using namespace MchBarRegs;

namespace {
UINT64 Mul(MEMORY_INIT_CONTEXT *C, UINT64 A, UINT32 B) { return C->Inputs.HostServices->MultU64x32(A, B); }
// The quotient is truncated, so a caller that wants the nearest value adds half the divisor first.
UINT64 Div(MEMORY_INIT_CONTEXT *C, UINT64 A, UINT64 B) { return C->Inputs.HostServices->DivU64x64(A, B, NULL); }
UINT32 RefOrDefault(UINT32 ReferenceHz) { return ReferenceHz == 0 ? 100000000u : ReferenceHz; }
}  // namespace

// Counts in thousandths of a ratio step, then rounds to the nearest whole step. With a 100 MHz
// reference and selector 0, rate 2133 gives 2133000000000 / 266667000 = 7998, and (7998 + 500) /
// 1000 = 8.
UINT32 GetRatioForRate(MEMORY_INIT_CONTEXT *Context, UINT32 Rate, UINT32 ReferenceSelector, UINT32 ReferenceHz) {
  UINT32 P = ReferenceSelector == 0 ? 266667u : 200000u;
  UINT64 Divisor = Mul(Context, P, RefOrDefault(ReferenceHz) / 100000u);
  // A reference below 100000 Hz divides down to zero; the ratio 0 returned here then fails the
  // range check in ChangeMemoryFrequency.
  if (Divisor == 0) return 0;
  UINT64 Scaled = Div(Context, Mul(Context, Rate, 1000000000u), Divisor);
  return (UINT32)Div(Context, Scaled + 500, 1000);
}

UINT32 GetRateForRatio(MEMORY_INIT_CONTEXT *Context, UINT32 Ratio, UINT32 ReferenceSelector, UINT32 ReferenceHz) {
  UINT64 B = ReferenceSelector == 0 ? 266666667ull : 200000000ull;
  // With HalfStep, ratio n means n + 1/2 steps, so the step is halved and the count becomes 2n +
  // 1. With selector 0 and 100 MHz, ratio 8 gives 17 half steps, 2267 MT/s instead of 2133.
  if (Context->Outputs.HalfStep && Ratio != 0) {
    B /= 2;
    Ratio = 2 * Ratio + 1;
  }
  UINT64 Product = Mul(Context, Mul(Context, B, Ratio), RefOrDefault(ReferenceHz));
  return (UINT32)Div(Context, Product + 50000000000000ull, 100000000000000ull);
}

UINT32 GetTckForRatio(MEMORY_INIT_CONTEXT *Context, UINT32 Ratio, UINT32 ReferenceSelector, UINT32 ReferenceHz) {
  UINT64 B = ReferenceSelector == 0 ? 1333333333ull : 1000000000ull;
  if (Context->Outputs.HalfStep && Ratio != 0) {
    B /= 2;
    Ratio = 2 * Ratio + 1;
  }
  UINT64 Divisor = Mul(Context, Mul(Context, B, Ratio), RefOrDefault(ReferenceHz) / 100000u);
  // Ratio 0 ends here, so a zero period means that no clock could be derived.
  if (Divisor == 0) return 0;
  // The result is in femtoseconds, truncated: ratio 8 with selector 0 at 100 MHz gives 937500. The
  // dividend fits only an unsigned 64-bit value.
  return (UINT32)Div(Context, 10000000000000000000ull, Divisor);
}

UINT32 ChangeMemoryFrequency(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  // This pass has to move a clock that may already be running, so it must not take the early
  // return for a locked ratio.
  BOOLEAN SecondPassOfMode3 = TrainingMode(Context) == 3 && Context->PassRecord->Pass == 1;
  UINT32 Period = 0, Selector = 0;
  UINT8 Ratio = 0;
  UINT32 Rate = GetCurrentMemoryClock(Context, &Period, &Ratio, &Selector, NULL);
  if (Ratio != 0 && !SecondPassOfMode3) {
    // Already locked (after a warm reset): take the clock as it runs.
    Out->DataRate = Rate;
    Out->ClockPeriod = Period;
    Out->ReferenceSelector = Selector;
    Out->RequestedRatio = Ratio;
    return MRC_SUCCESS;
  }
  // Other boot flows request the ratio that Outputs already holds.
  if (Context->Inputs.BootFlow == MRC_FLOW_COLD) {
    UINT8 UserRatio = Cfg8(Context, MEMCFG_USER_RATIO);
    if (Cfg8(Context, MEMCFG_TIMING_PROFILE) == 1 && UserRatio != 0) {
      Out->RequestedRatio = UserRatio;
    } else {
      Out->RequestedRatio = (UINT8)GetRatioForRate(Context, Out->DataRate, Out->ReferenceSelector,
                                                   Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ));
    }
  }
  UINT32 Requested = Out->RequestedRatio;
  if (Requested < 3 || Requested > (Out->RatioExtension ? 31u : 15u)) return MRC_CLOCK_CHANGE_FAILED;

  UINT32 Guard = 0;
  if (SecondPassOfMode3) {
    Guard = MchBarWrite32(Context, kClockChangeGuard, MchBarRead32(Context, kClockChangeGuard) | kClockChangeGuardOn);
  }

  UINT32 Request = (Requested & kClockRatioMask) | ((Out->ReferenceSelector & 1) << kClockReferenceShift) |
                   (Out->HalfStep ? kClockHalfStep : 0) | kClockRun;
  // A ratio above 15 carries its bit 4 in a field of its own; the range check above admits such
  // ratios only with RatioExtension.
  if (Out->RatioExtension && (Requested & BIT4)) Request |= kClockRatioHigh;
  MchBarWrite32(Context, kClockRequest, Request);
  UINT64 Limit = GetTimeStamp(Context) + 10000;
  // The run bit reads back as set until the request is done, so the poll needs the deadline to end
  // on a stuck clock.
  while (MchBarRead32(Context, kClockRequest) & kClockRun) {
    if (GetTimeStamp(Context) > Limit) return MRC_CLOCK_CHANGE_FAILED;
  }
  // The rate and ratio are read back from the hardware, so a request that finished at another
  // ratio is reported as a failure.
  Out->DataRate = GetCurrentMemoryClock(Context, NULL, &Ratio, NULL, NULL);
  if (Ratio != Requested) return MRC_CLOCK_CHANGE_FAILED;

  UINT32 Status = WaitControllerReady(Context);
  if (Status != MRC_SUCCESS) return Status;
  DelayTicks(Context, 240);

  // The guard is dropped only once the controller is ready at the new clock. The channels are then
  // held while the controller is taken out of its operating state and requested again, and
  // released afterwards.
  if (SecondPassOfMode3) {
    MchBarWrite32(Context, kClockChangeGuard, Guard & ~kClockChangeGuardOn);
    UINT32 Value = MchBarRead32(Context, kChannelControl);
    MchBarWrite32(Context, kChannelControl + kChannelBroadcast, Value | kChannelControlHold);
    MchBarWrite32(Context, kMcInitState, MchBarRead32(Context, kMcInitState) & ~kMcInitStateOperate);
    Status = RequestMcControlAndWait(Context);
    if (Status != 0) return Status;
    MchBarWrite32(Context, kChannelControl + kChannelBroadcast, Value & ~kChannelControlHold);
    MchBarWrite32(Context, ChannelTestControl(0), kTestControlIdle);
    MchBarWrite32(Context, ChannelTestControl(1), kTestControlIdle);
    WaitControllerIdle(Context);
  }
  return MRC_SUCCESS;
}
