/** @file
  The read round trip of each rank, shortened as far as the read-timing
  margin allows, then the ranks far below their channel's longest round trip
  raised to within the slack the read-to-read turnaround leaves.
**/
#include "Spd/ChannelTiming.h"
#include "MemoryMap/FinalSteps.h"
#include "Engine/StepFunctions.h"

#include <Register/MchBarRegs.h>

namespace {
// Shortens each rank's read round trip by sweeping it against the read-timing margin, then evens
// out the ranks of a channel. OptimizeRoundTripLatency runs the sweep for one rank at a time
// across the channels that have it, with the guard from GetRoundTripGuard as the margin offset.
// RaiseLaggingRanks needs the final values of all ranks, so it runs after the last sweep. The page
// setting and the step flag are changed for the duration and put back on success.
constexpr UINT8 kGuard = 25;
constexpr UINT32 kLpddr3GuardPs = 25600;
constexpr UINT8 kSweepLoops = 10;
constexpr UINT8 kIoLatencyStart = 15;
constexpr UINT32 kKeepOpenPages = 0xFF;
// Read-to-read turnaround fields of 0x400C: different DIMM (29:24) and different rank (21:16).
constexpr UINT32 kReadToReadDimmShift = 24, kReadToReadRankShift = 16, kTurnaroundFieldMask = 0x3F;
}  // namespace

// The LPDDR3 guard grows as the unit interval shrinks: an interval of 1250 gives 25600 / 1250 + 25
// = 45.
UINT8 GetRoundTripGuard(MEMORY_INIT_CONTEXT *Context) {
  if (Context->Outputs.MemoryType != MRC_TYPE_LPDDR3) return kGuard;
  UINT16 Ui = GetUnitInterval(Context);
  // Without a data rate there is no unit interval to scale by: the plain guard stays.
  return Ui == 0 ? kGuard : (UINT8)(kLpddr3GuardPs / Ui + kGuard);
}

VOID RaiseLaggingRanks(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT32 Turnaround = GetRegisterCopies(Context)->Channel[Channel].SavedTurnaround[0];
    INT32 Dimm = (INT32)((Turnaround >> kReadToReadDimmShift) & kTurnaroundFieldMask);
    INT32 Rank = (INT32)((Turnaround >> kReadToReadRankShift) & kTurnaroundFieldMask);
    INT32 M = Dimm < Rank ? Dimm : Rank;
    // Turnarounds of 8 and 6 give M = 6 and a slack of 4. With a longest round trip of 50, a rank
    // at 44 is raised to 46 and one at 47 stays. When M is 4 or less there is no slack, and the
    // shorter ranks go up to the longest.
    INT32 Slack = M > 4 ? 2 * (M - 4) : 0;
    MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
    UINT8 Present = RankPresentMask(Context, Channel);
    INT32 Longest = 0;
    for (UINT8 R = 0; R < MRC_RANKS; R++) {
      if ((Present & (1u << R)) && T->RoundTripLatency[R] > Longest) Longest = T->RoundTripLatency[R];
    }
    for (UINT8 R = 0; R < MRC_RANKS; R++) {
      if ((Present & (1u << R)) == 0 || Longest - T->RoundTripLatency[R] <= Slack) continue;
      SetTimingField(Context, Channel, MRC_BYTES, TIMING_FIELD_ROUND_TRIP, (INT8)(Longest - Slack), TRUE,
                     (UINT8)(1u << R));
    }
  }
}

UINT32 OptimizeRoundTripLatency(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Guard = GetRoundTripGuard(Context);
  UINT32 SavedFlag = Context->Inputs.RoundTripStepFlag;
  if (SavedFlag == 1) Context->Inputs.RoundTripStepFlag = 0;

  UINT32 SavedPm[MRC_CHANNELS] = {0, 0};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    SavedPm[Channel] = MchBarRead32(Context, MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, Channel));
    MchBarWrite32(Context, MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, Channel),
                  SavedPm[Channel] | kKeepOpenPages);
  }

  UINT32 Status = MRC_SUCCESS;
  UINT8 Ranks = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Ranks |= RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    // Shortest starts at 15, so a larger IO latency does not count.
    INT32 Longest = 0, Shortest = kIoLatencyStart;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
      CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
      if (T->RoundTripLatency[Rank] > Longest) Longest = T->RoundTripLatency[Rank];
      if (T->IoLatency[Rank] < Shortest) Shortest = T->IoLatency[Rank];
    }
    UINT8 Tests[1] = {MARGIN_READ_TIMING};
    INT8 Offsets[1] = {(INT8)Guard};
    // The start lies below the longest round trip by the smallest IO latency, so no channel is
    // asked to give up more than its own IO latency. A longest round trip of 50 and a smallest
    // latency of 6 sweep from 44 to 50.
    INT32 Start = Longest - Shortest > 0 ? Longest - Shortest : 0;
    Status = SweepTimingField(Context, TIMING_FIELD_ROUND_TRIP, Tests, 1, (INT8)Start, (INT8)Longest, kSweepLoops,
                              Context->Outputs.Training.MarginResults, Offsets, 1, Rank, (UINT8)(1u << Rank), 0);
    // No qualifying setting: the step fails and leaves its working settings.
    if (Status == MRC_FAILURE) return MRC_NO_LATENCY_WINDOW;
    if (Status != MRC_SUCCESS) return Status;
  }

  RaiseLaggingRanks(Context);

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(&Context->Outputs, Channel)) {
      MchBarWrite32(Context, MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, Channel), SavedPm[Channel]);
    }
  }
  Context->Inputs.RoundTripStepFlag = SavedFlag;
  return Status;
}
