/** @file
  Receive-enable training: per rank and byte, the delay at which the
  controller opens its read-strobe receiver, in the middle of the strobe's
  one-clock preamble. A coarse sweep finds a high phase of the strobe, a walk
  back by whole and half clocks (trading delay against the round-trip and IO
  latencies) reaches the preamble, a walk forward by single units finds the
  first rising edge, and half a clock back is the result. The IO latency of
  each rank is balanced afterwards.
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

using namespace McTestRegs;
namespace Tr = McTrainingRegs;

namespace {
constexpr UINT32 kTrainingErrorStop = BIT3;     // TrainingOptions: a failed check ends the step
// Step result when a failed check ends training. The latencies and delays already in the cache are
// left as they are at that point.
constexpr UINT32 kStepFailed = 7;
constexpr INT32 kDelayLimit = 448;              // delays stay in 0..447 in this step
constexpr INT32 kIoUnit = 64;                   // delay units per IO-latency step
// LatencySlack subtracts this constant, while BalanceIoLatency subtracts the copy that
// TrainReceiveEnable puts in the channel's cache before training, so the two must stay equal.
constexpr UINT8 kIoCompensation = 21;
constexpr UINT32 kWalkLimit = 64;               // edge-walk runs
constexpr UINT32 kPreambleLimit = 64;           // preamble-search passes (the search has no bound of its own)
// Bit 10 of MR4 selects DDR4 read preamble training. It is ORed into the saved MR4 value for the
// rank under training only.
constexpr UINT16 kMr4PreambleTraining = 0x400;
constexpr UINT16 kMr3Mpr = 4;

// State shared by the helpers of one run of the step. Failed is set only by Fail() with the stop
// option on and is never cleared. Each TRUE returned by the move, search and rank functions comes
// from Fail(), so the rank loop can test Failed instead of their results.
struct StepState {
  MEMORY_INIT_CONTEXT *Context;
  BOOLEAN StopOnError;
  BOOLEAN Failed;
  UINT8 Bytes;
  // A check failed: with the stop option the step ends with 7; otherwise training goes on.
  BOOLEAN Fail() {
    if (StopOnError) Failed = TRUE;
    return StopOnError;
  }
};

const TEST_RECORD kReceiveEnableRecord = {
    {0, 0, 0, 0}, {0, 1, 0, 0x3FF}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}};

// Mode registers are stored by pairs of ranks: rank 3 is entry [1][1]. These are the normal
// values. Training adds bits to what it writes to the memory but not to this copy, so the same
// call supplies the value to restore.
UINT16 SavedMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  return Context->Outputs.Channel[Channel].ModeRegisters[Rank / 2][Rank & 1][Mr];
}

MRC_TRAINING_CACHE *Cache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return &Context->Outputs.Channel[Channel].Training;
}

UINT32 LaneBroadcast(UINT8 Channel, UINT32 Register) {
  return MchBarRegs::kDataLaneChannelBroadcast + MchBarRegs::kDataLaneChannelStride * Channel + Register;
}

// The cache holds the working delay and the register follows it. Change RcvEnDelay first, then
// commit, or the next test run still samples at the old delay.
VOID CommitDelay(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte) {
  WriteRxRankTiming(Context, Channel, Rank, Byte, 0, Cache(Context, Channel)->RcvEnDelay[Rank][Byte]);
}

// SelectLaneRank comes after the writes of all bytes, the same order as in the coarse sweep and
// the edge walk.
VOID CommitRank(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Bytes) {
  for (UINT8 Byte = 0; Byte < Bytes; Byte++) CommitDelay(Context, Channel, Rank, Byte);
  SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
}

VOID ProgramLatencies(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  ProgramRoundTripLatency(Context, Channel);
  ProgramIoLatency(Context, Channel);
}

// One test run; per channel of Mask the bytes that sampled the strobe high.
VOID SampleStrobe(MEMORY_INIT_CONTEXT *Context, UINT8 Mask, UINT8 Bytes, BOOLEAN LowBitsOnly,
                  UINT16 High[MRC_CHANNELS]) {
  // One test run serves every channel of Mask, so channels are trained in parallel and only the
  // evaluation of the results is per channel.
  static CONST UINT8 kOneLoop[4] = {1, 1, 1, 1};
  RunTrainingTest(Context, Mask, 0, kOneLoop, TRUE, 0);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // Cleared before the mask check, so a channel outside Mask reports no high bytes instead of an
    // undefined value.
    High[Channel] = 0;
    if ((Mask & (1u << Channel)) == 0) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 Value = MchBarRead32(Context, MchBarRegs::DataLane(Channel, Byte, Tr::kLaneFeedback));
      // The preamble search compares only the level bits of the feedback with the threshold. The
      // sweep and the edge walk compare the whole register value.
      if (LowBitsOnly) Value &= Tr::kLaneFeedbackLevelMask;
      if (Value >= Tr::kFeedbackHigh) High[Channel] |= (UINT16)(1u << Byte);
    }
  }
}

// Moves a byte back by Step: to 0 when it is within 28 units of it, a failed check below that.
BOOLEAN MoveBack(StepState &S, MRC_TRAINING_CACHE *T, UINT8 Rank, UINT8 Byte, INT32 Step) {
  INT32 Delay = T->RcvEnDelay[Rank][Byte];
  if (Delay >= Step) {
    T->RcvEnDelay[Rank][Byte] = (UINT16)(Delay - Step);
  } else if (Delay >= Step - 28) {
    T->RcvEnDelay[Rank][Byte] = 0;
  } else {
    return S.Fail();
  }
  return FALSE;
}

// Moves a byte forward by Step: 384 or more cannot take a whole clock, 448 or more not half of one.
BOOLEAN MoveForward(StepState &S, MRC_TRAINING_CACHE *T, UINT8 Rank, UINT8 Byte, INT32 Step) {
  INT32 Delay = T->RcvEnDelay[Rank][Byte];
  // The limits keep the sum within 511: the largest accepted delays are 383 for a whole clock (383
  // + 128 = 511) and 447 for half a clock (447 + 64 = 511).
  if (Delay >= (Step == 128 ? kDelayLimit - kIoUnit : kDelayLimit)) return S.Fail();
  T->RcvEnDelay[Rank][Byte] = (UINT16)(Delay + Step);
  return FALSE;
}

// Raises a rank's IO latency by Step, no further than its 4-bit field holds:
// the value beyond the field would wrap in the register and make the
// round-trip adjustment after the search (16 - IO latency) negative. Reaching
// the bound is a failed check like the delays' range checks.
BOOLEAN RaiseIoLatency(StepState &S, MRC_TRAINING_CACHE *T, UINT8 Rank, UINT8 Step) {
  UINT32 Raised = (UINT32)T->IoLatency[Rank] + Step;
  if (Raised <= McTimingRegs::kIoLatencyMax) {
    T->IoLatency[Rank] = (UINT8)Raised;
    return FALSE;
  }
  T->IoLatency[Rank] = (UINT8)McTimingRegs::kIoLatencyMax;
  return S.Fail();
}

// Half clocks left between the round-trip latency and what the IO latency already uses. With DDR4,
// round trip 65 and IO latency 4 it is 65 - 4 - 21 - 4 = 36. Lowering the round trip or raising
// the IO latency by one takes one off it.
UINT8 LatencySlack(MEMORY_INIT_CONTEXT *Context, MRC_TRAINING_CACHE *T, UINT8 Rank) {
  UINT8 Lead = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 ? 1 : 4;
  return (UINT8)((UINT8)(T->RoundTripLatency[Rank] - Lead) - kIoCompensation - T->IoLatency[Rank]);
}

// Step 3.4: walk back by whole and half clocks until no byte samples the strobe high.
BOOLEAN FindPreamble(StepState &S, UINT8 Rank, UINT8 Mask) {
  MEMORY_INIT_CONTEXT *Context = S.Context;
  // Each pass samples all channels, then moves the ones that still read high by one clock. The
  // search ends only on a pass in which no channel reads high, so a channel that was already low
  // is sampled again but not moved.
  for (UINT32 Pass = 0;; Pass++) {
    if (Pass == kPreambleLimit) return S.Fail();
    UINT16 High[MRC_CHANNELS];
    SampleStrobe(Context, Mask, S.Bytes, TRUE, High);
    UINT16 All = (UINT16)((1u << S.Bytes) - 1);
    BOOLEAN Done = TRUE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0 || High[Channel] == 0) continue;
      Done = FALSE;
      MRC_TRAINING_CACHE *T = Cache(Context, Channel);
      UINT8 Slack = LatencySlack(Context, T, Rank);
      // From 2 to 5 the latencies are close to their floor, so the delays must take over the
      // movement. The slack starts at 2 * tCL + 10 - Lead: with tCL 15 on DDR4 that is 36, and
      // sixteen passes of 2 bring it to 4.
      BOOLEAN Near = Slack >= 2 && Slack <= 5;
      if (High[Channel] == All) {
        if (!Near) {
          // All bytes need the same move, so the rank's round trip goes down by two half clocks.
          // No delay changed, which is why the pass skips CommitRank.
          T->RoundTripLatency[Rank] = (UINT8)(T->RoundTripLatency[Rank] - 2);
          ProgramRoundTripLatency(Context, Channel);
          continue;
        }
        INT32 Step = 128;
        // Slack 5 has one half clock to spare: the round trip gives 64 units and each delay the
        // other 64, still one clock in total. The slack is then 4, and later passes take all 128
        // units from the delays.
        if (Slack == 5) {
          T->RoundTripLatency[Rank]--;
          ProgramRoundTripLatency(Context, Channel);
          Step = 64;
        }
        for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
          if (MoveBack(S, T, Rank, Byte, Step)) return TRUE;
        }
      } else if (!Near) {
        // Bytes disagree, but latency acts on the whole rank. Two more IO-latency steps open every
        // receiver 128 units earlier, and adding 128 to the bytes that already read low cancels
        // this for them. Only the high bytes end up one clock earlier.
        if (RaiseIoLatency(S, T, Rank, 2)) return TRUE;
        ProgramIoLatency(Context, Channel);
        for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
          if (((High[Channel] >> Byte) & 1) == 0 && MoveForward(S, T, Rank, Byte, 128)) return TRUE;
        }
      } else if (Slack == 5) {
        // The mixed case with one half clock to spare. The IO latency moves the rank 64 units
        // earlier, low bytes get 64 back and stay in place, and high bytes lose another 64 from
        // their delay, which makes the full clock.
        if (RaiseIoLatency(S, T, Rank, 1)) return TRUE;
        ProgramIoLatency(Context, Channel);
        for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
          if (((High[Channel] >> Byte) & 1) == 0 && MoveForward(S, T, Rank, Byte, 64)) return TRUE;
        }
        for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
          if (((High[Channel] >> Byte) & 1) && MoveBack(S, T, Rank, Byte, 64)) return TRUE;
        }
      } else {
        // With slack 2 to 4 the latencies stay as they are and the high bytes take the whole clock
        // from their own delays. Low bytes are not touched.
        for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
          if (((High[Channel] >> Byte) & 1) && MoveBack(S, T, Rank, Byte, 128)) return TRUE;
        }
      }
      CommitRank(Context, Channel, Rank, S.Bytes);
    }
    if (Done) return FALSE;
  }
}

// Trains one rank on the channels of Mask; TRUE when the step must end.
BOOLEAN TrainRank(StepState &S, UINT8 Rank, UINT8 Mask) {
  MEMORY_INIT_CONTEXT *Context = S.Context;
  UINT8 Bytes = S.Bytes;
  // Both ranges cover 24 points in steps of 8, which is 184 units or almost one and a half clocks,
  // enough to contain a high phase of half a clock. Fast DDR4 starts at 0, everything else one
  // clock later.
  BOOLEAN Fast = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Context->Outputs.DataRate > 1866;
  INT32 First = Fast ? 0 : 128, Last = Fast ? 184 : 312;
  // Filled at the first sweep point, so First must be sampled before any other delay.
  struct Run { INT32 Start, End, BestStart, BestEnd; BOOLEAN Previous; } Runs[MRC_CHANNELS][MRC_BYTES];

  // Coarse sweep: the longest run of high samples.
  for (INT32 D = First; D <= Last; D += 8) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) WriteRxRankTiming(Context, Channel, Rank, Byte, 0, (UINT16)D);
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
    }
    UINT16 High[MRC_CHANNELS];
    SampleStrobe(Context, Mask, Bytes, FALSE, High);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        Run *R = &Runs[Channel][Byte];
        BOOLEAN IsHigh = (High[Channel] >> Byte) & 1;
        if (D == First) {
          // A low first sample stores -8 in all four fields, a run of width 0 in front of the
          // sweep. If the strobe is never high, that is what remains: the width check fails, and
          // when training goes on the middle is clamped to 0.
          R->Start = R->End = R->BestStart = R->BestEnd = IsHigh ? D : -8;
          R->Previous = IsHigh;
          continue;
        }
        if (IsHigh) {
          if (!R->Previous) R->Start = D;
          R->End = D;
          // The strict comparison keeps the earliest of equally long runs. A single high point has
          // width 0 and does not replace the starting value.
          if (R->End - R->Start > R->BestEnd - R->BestStart) {
            R->BestStart = R->Start;
            R->BestEnd = R->End;
          }
        }
        R->Previous = IsHigh;
      }
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *T = Cache(Context, Channel);
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      Run *R = &Runs[Channel][Byte];
      INT32 Width = R->BestEnd - R->BestStart;
      // A high phase lasts about half a clock, 64 units, and 32 of tolerance is allowed on each
      // side. High samples from 48 to 104 give width 56 and middle 76.
      if ((Width < 32 || Width > 96) && S.Fail()) return TRUE;
      INT32 Middle = (R->BestStart + R->BestEnd) / 2;
      T->RcvEnDelay[Rank][Byte] = (UINT16)(Middle < 0 ? 0 : Middle);
    }
    CommitRank(Context, Channel, Rank, Bytes);
  }

  if (FindPreamble(S, Rank, Mask)) return TRUE;

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *T = Cache(Context, Channel);
    // Raising both latencies by the same K leaves their difference, and so the moment the receiver
    // opens, unchanged. IO latency 4 gives K = 5, capped from 12. RaiseIoLatency stops at 15, so K
    // is at least 1.
    INT32 K = 16 - (INT32)T->IoLatency[Rank];
    if (K > 5) K = 5;
    T->RoundTripLatency[Rank] = (UINT8)(T->RoundTripLatency[Rank] + K);
    T->IoLatency[Rank] = (UINT8)(T->IoLatency[Rank] + K);
    ProgramLatencies(Context, Channel);
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *T = Cache(Context, Channel);
    // One step less opens the receiver 64 units later. The search stopped about a clock before the
    // middle of a high phase. Half a clock on, the rising edge lies some 32 units ahead, within
    // reach of the 64 runs of the edge walk.
    T->IoLatency[Rank]--;
    ProgramIoLatency(Context, Channel);
    BOOLEAN Far = FALSE;
    // One byte at 448 or above is enough to rebase the whole rank, because the IO latency is
    // shared. Taking 64 from every delay and one from the IO latency cancels out: 460 at latency 8
    // opens at the same moment as 396 at latency 7.
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) Far = Far || T->RcvEnDelay[Rank][Byte] >= kDelayLimit;
    if (!Far) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // A byte below 64 has no half clock to give. When training goes on it keeps its delay.
      if (T->RcvEnDelay[Rank][Byte] < kIoUnit) {
        if (S.Fail()) return TRUE;
        continue;
      }
      T->RcvEnDelay[Rank][Byte] = (UINT16)(T->RcvEnDelay[Rank][Byte] - kIoUnit);
    }
    CommitRank(Context, Channel, Rank, Bytes);
    T->IoLatency[Rank]--;
    ProgramIoLatency(Context, Channel);
  }

  // Edge walk: forward one unit at a time to the first high sample.
  UINT16 Found[MRC_CHANNELS] = {0, 0};
  UINT16 All = (UINT16)((1u << Bytes) - 1);
  BOOLEAN Complete = FALSE;
  for (UINT32 Walk = 0; Walk < kWalkLimit && !Complete; Walk++) {
    UINT16 High[MRC_CHANNELS];
    SampleStrobe(Context, Mask, Bytes, FALSE, High);
    Complete = TRUE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0) continue;
      MRC_TRAINING_CACHE *T = Cache(Context, Channel);
      // Found is updated before the delays move, so a byte that has just read high keeps the delay
      // of that sample. A byte first high on the 30th run has been moved 29 times.
      Found[Channel] |= High[Channel];
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        if ((Found[Channel] >> Byte) & 1) continue;
        // 511 is the top of the delay range, also used as the upper clamp in BalanceIoLatency.
        if (T->RcvEnDelay[Rank][Byte] < 511) T->RcvEnDelay[Rank][Byte]++;
        CommitDelay(Context, Channel, Rank, Byte);
      }
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
      // Every byte on every channel of Mask must have been found. One missing byte keeps the walk
      // going, while the finished bytes stay put.
      if ((Found[Channel] & All) != All) Complete = FALSE;
    }
  }
  if (!Complete && S.Fail()) return TRUE;

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *T = Cache(Context, Channel);
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // The delay is now at the rising edge that ends the preamble, and half a clock earlier is
      // its middle: an edge at 210 gives 146. Below 64 the result is held at 0.
      UINT16 Delay = T->RcvEnDelay[Rank][Byte];
      T->RcvEnDelay[Rank][Byte] = (UINT16)(Delay >= kIoUnit ? Delay - kIoUnit : 0);
    }
    CommitRank(Context, Channel, Rank, Bytes);
  }
  return FALSE;
}

// Integer division truncates toward zero, so half a denominator is added to the magnitude and the
// sign put back afterwards. 96 / 64 gives 2, 95 / 64 gives 1 and -96 / 64 gives -2. The
// denominator must be positive.
INT32 RoundHalfAway(INT32 Numerator, INT32 Denominator) {
  INT32 Magnitude = ((Numerator < 0 ? -Numerator : Numerator) * 2 + Denominator) / (2 * Denominator);
  return Numerator < 0 ? -Magnitude : Magnitude;
}
}  // namespace

// Chooses for each present rank the IO latency that centres its delays near 320, then shifts all
// its delays by the matching amount so that the receivers open at the same moment as before. The
// round-trip latency is read but not changed. An invalid or empty channel returns 2 and nothing is
// written.
UINT32 BalanceIoLatency(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= MRC_CHANNELS || !IsChannelPopulated(&Context->Outputs, Channel)) return 2;
  MRC_TRAINING_CACHE *T = Cache(Context, Channel);
  UINT8 Present = RankPresentMask(Context, Channel);
  UINT8 Bytes = LaneBytes(Context);
  UINT8 Lead = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 ? 1 : 4;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Present & (1u << Rank)) == 0) continue;
    INT32 Smallest = 0x7FFF, Largest = -0x7FFF;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // The opening time without the split between delay and latency: delay 100 at IO latency 8 is
      // 100 - 512 = -412. Adding 64 * F later gives the delay for a candidate latency F.
      INT32 Value = (INT32)T->RcvEnDelay[Rank][Byte] - kIoUnit * T->IoLatency[Rank];
      if (Value < Smallest) Smallest = Value;
      if (Value > Largest) Largest = Value;
    }
    // With values from -412 to -312, E is 362 and F is 682 / 64 rounded to 11. The delays become
    // 292 and 392, around a middle of 342, which is within half a step of 320.
    INT32 E = -(Smallest + Largest) / 2;
    INT32 F = RoundHalfAway(E + 320, kIoUnit);
    // Keeps the slack as computed in LatencySlack at 4 or more. Round trip 40 on DDR4 allows 40 -
    // 4 - 21 - 4 = 11.
    INT32 Limit = (INT32)T->RoundTripLatency[Rank] - Lead - (INT32)T->IoCompensation - 4;
    if (F > Limit) F = Limit;
    // Adds the fewest steps that bring the smallest delay to 64 or more: 0 needs 127 / 64 = 1, -10
    // needs 137 / 64 = 2.
    if (Smallest + kIoUnit * F < 64) F += (127 - (Smallest + kIoUnit * F)) / kIoUnit;
    // The counterpart at the top takes the largest delay into 384..447: 448 and 511 lose one step,
    // 512 loses two. It runs last, so it decides when the spread is too wide for both bounds.
    if (Largest + kIoUnit * F > 447) F -= (Largest + kIoUnit * F - 384) / kIoUnit;
    if (F < 0) F = 0;
    if (F > (INT32)McTimingRegs::kIoLatencyMax) F = McTimingRegs::kIoLatencyMax;
    // Uses the old IO latency, so the cached value may be replaced only after the delays have been
    // shifted.
    INT32 Move = kIoUnit * (F - (INT32)T->IoLatency[Rank]);
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      INT32 Delay = (INT32)T->RcvEnDelay[Rank][Byte] + Move;
      T->RcvEnDelay[Rank][Byte] = (UINT16)(Delay < 0 ? 0 : Delay > 511 ? 511 : Delay);
    }
    CommitRank(Context, Channel, Rank, Bytes);
    T->IoLatency[Rank] = (UINT8)F;
  }
  // One call after the loop, when the new latency of each rank is in the cache.
  ProgramIoLatency(Context, Channel);
  return MRC_SUCCESS;
}

UINT32 TrainReceiveEnable(MEMORY_INIT_CONTEXT *Context) {
  StepState S = {Context, (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & kTrainingErrorStop) != 0, FALSE,
                 LaneBytes(Context)};
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  UINT8 ValidChannels = ValidChannelMask(Context);
  static CONST UINT32 kLane[4] = {1, 0, 3, 0};
  SetupTrainingTest(Context, ValidChannels, 2, 8, 9, &kReceiveEnableRecord, 0, kLane, 0, 0);
  UINT8 Initial = Context->Outputs.DataRate == 1067 ? 3 : 4;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT64 SavedBankOrder[MRC_CHANNELS] = {0, 0};
  UINT8 Ranks = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ValidChannels & (1u << Channel)) == 0) continue;
    Ranks |= RankPresentMask(Context, Channel);
    for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
      // The strobe sampling bits are added to the saved register copies, and the same copies are
      // written back unchanged after training.
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl),
                    Copies->Channel[Channel].SavedLaneControl[Byte] | Tr::kLaneSampleStrobe);
    }
    MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl),
                  Copies->Channel[Channel].LaneTrainControl | Tr::kTrainStrobeSample);
    MRC_TRAINING_CACHE *T = Cache(Context, Channel);
    T->IoCompensation = kIoCompensation;
    UINT8 Tcl = (UINT8)SelectedTiming(Context, Channel, TIMING_TCL);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      T->IoLatency[Rank] = Initial;
      // tCL counts whole clocks and the latency half clocks, hence the factor 2: with tCL 15 and
      // Initial 4 the start is 4 + 30 + 31 = 65. This late start gives the search room to walk
      // back.
      T->RoundTripLatency[Rank] = (UINT8)(Initial + 2 * Tcl + 31);
    }
    ProgramLatencies(Context, Channel);
    if (Ddr4) {
      SavedBankOrder[Channel] = MchBarRead64(Context, MchBarRegs::ChannelBankMap(Channel));
      MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel), Tr::kBankOrderMprRead);
    }
  }

  for (UINT8 Rank = 0; Rank < MRC_RANKS && !S.Failed; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    UINT8 Mask = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      // Ranks is the union over the channels, so a rank may exist on one channel only. A result of
      // 0 keeps the other channel out of Mask.
      if (SetTestRankMap(Context, Channel, (UINT8)(1u << Rank)) == 0) continue;
      Mask |= (UINT8)(1u << Channel);
      if (Ddr4) {
        // The MPR bit in MR3 is set first, then preamble training in MR4, then the controller's
        // MPR mode. The code after TrainRank undoes them in reverse order.
        WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 3, (UINT16)(SavedMr(Context, Channel, Rank, 3) | kMr3Mpr));
        WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 4,
                          (UINT16)(SavedMr(Context, Channel, Rank, 4) | kMr4PreambleTraining));
        UINT32 Register = Tr::Ch(Tr::kMprControl, Channel);
        MchBarWrite32(Context, Register, MchBarRead32(Context, Register) | Tr::kMprMode);
      }
    }
    if (Mask == 0) continue;
    // The result is not needed here because S.Failed carries it. The mode registers must be
    // restored before the loop ends, even after a failure, or the rank would stay in MPR mode.
    TrainRank(S, Rank, Mask);
    if (Ddr4) {
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Mask & (1u << Channel)) == 0) continue;
        UINT32 Register = Tr::Ch(Tr::kMprControl, Channel);
        MchBarWrite32(Context, Register, MchBarRead32(Context, Register) & ~Tr::kMprMode);
        WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 4, SavedMr(Context, Channel, Rank, 4));
        WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 3, SavedMr(Context, Channel, Rank, 3));
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ValidChannels & (1u << Channel)) == 0) continue;
    // The controller registers are restored before the failure return, so both outcomes leave the
    // sampling mode. The lane reset and the balancing follow only when the step has not failed.
    MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl),
                  Copies->Channel[Channel].LaneTrainControl);
    for (UINT8 Byte = 0; Byte < S.Bytes; Byte++) {
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl),
                    Copies->Channel[Channel].SavedLaneControl[Byte]);
    }
    if (Ddr4) MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel), SavedBankOrder[Channel]);
  }
  if (S.Failed) return kStepFailed;
  RunDataLaneReset(Context, 16);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (ValidChannels & (1u << Channel)) BalanceIoLatency(Context, Channel);
  }
  return MRC_SUCCESS;
}
