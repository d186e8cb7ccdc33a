/** @file
  The read-latency registers of a channel (round trip and IO latency per
  rank), the data-lane reset, the command-rate step and the lane and channel
  controls a warm or S3 boot sets again after the saved registers are back.
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/MchBarRegs.h>
#include <Register/McTimingRegs.h>

using namespace McTimingRegs;

namespace {
UINT32 Cap(UINT32 Value, UINT32 Limit) { return Value > Limit ? Limit : Value; }
UINT32 CeilDiv(UINT32 A, UINT32 B) { return B == 0 ? 0 : (A + B - 1) / B; }


// A write to this address reaches the data lanes of one channel together. The code below reads
// from byte 0 instead and uses this address for writes alone.
UINT32 LaneBroadcast(UINT8 Channel, UINT32 Register) {
  return kDataLaneChannelBroadcast + kDataLaneChannelStride * Channel + Register;
}

constexpr UINT16 kLaneResetMode = 16;
constexpr UINT32 kLaneResetAClear = 0x3Fu;           // bits 5:0
constexpr UINT32 kLaneResetBClear = 0x1Fu << 12;     // bits 16:12
}  // namespace

// Rebuilds the whole register from the training cache, eight bits per rank, so rank 1 sits in bits
// 15:8. The cap keeps a large value out of the next rank's field and leaves the cache entry as it
// is.
VOID ProgramRoundTripLatency(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
  UINT32 Word = 0;
  for (UINT32 Rank = 0; Rank < MRC_RANKS; Rank++) Word |= Cap(T->RoundTripLatency[Rank], kRoundTripMax) << (8 * Rank);
  MchBarWrite32(Context, Ch(kRoundTripLatency, Channel), Word);
}

// Four bits per rank, with the channel's IO compensation and the fixed bits in the same word. A
// change to any of them in the cache takes effect with this call.
VOID ProgramIoLatency(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
  UINT32 Word = kIoLatencyFixed | Cap(T->IoCompensation, kIoCompensationMax) << kIoCompensationShift;
  for (UINT32 Rank = 0; Rank < MRC_RANKS; Rank++) Word |= Cap(T->IoLatency[Rank], kIoLatencyMax) << (4 * Rank);
  MchBarWrite32(Context, Ch(kIoLatency, Channel), Word);
}

// kLaneResetMode waits with the lane gate bit cleared, mode 0 runs the reset through the DDR
// control register, and other modes just wait for the controller. The status is that of the wait,
// returned after the registers are restored even when it reports a failure.
UINT32 RunDataLaneReset(MEMORY_INIT_CONTEXT *Context, UINT16 Mode) {
  UINT32 Status;
  if (Mode == kLaneResetMode) {
    UINT32 Saved[MRC_CHANNELS] = {0, 0};
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
      // Byte 0 stands for the whole channel: its value is what the broadcast below and the later
      // restore write to the other lanes as well.
      Saved[Channel] = MchBarRead32(Context, MchBarRegs::DataLane(Channel, 0, kLaneTrainControl));
      MchBarWrite32(Context, LaneBroadcast(Channel, kLaneTrainControl), Saved[Channel] & ~kLaneTrainControlGate);
    }
    Status = WaitControllerIdle(Context);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (IsChannelPopulated(&Context->Outputs, Channel)) {
        MchBarWrite32(Context, LaneBroadcast(Channel, kLaneTrainControl), Saved[Channel]);
      }
    }
    return Status;
  }
  if (Mode != 0) return WaitControllerIdle(Context);
  // These two registers are saved byte by byte, since they are changed and restored per lane and
  // not by broadcast.
  UINT32 SavedA[MRC_CHANNELS][MRC_BYTES] = {}, SavedB[MRC_CHANNELS][MRC_BYTES] = {};
  UINT8 Bytes = LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 A = MchBarRegs::DataLane(Channel, Byte, kLaneResetA), B = MchBarRegs::DataLane(Channel, Byte, kLaneResetB);
      SavedA[Channel][Byte] = MchBarRead32(Context, A);
      MchBarWrite32(Context, A, SavedA[Channel][Byte] & ~kLaneResetAClear);
      SavedB[Channel][Byte] = MchBarRead32(Context, B);
      MchBarWrite32(Context, B, SavedB[Channel][Byte] & ~kLaneResetBClear);
    }
  }
  UINT32 Image = GetRegisterCopies(Context)->DdrControl;
  // The control word comes from its copy and not from a register read, so the last write of this
  // routine leaves the register equal to the copy.
  MchBarWrite32(Context, kDdrControl, Image | kDdrControlLaneReset);
  Status = WaitControllerIdle(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneResetA), SavedA[Channel][Byte]);
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneResetB), SavedB[Channel][Byte]);
    }
  }
  // The reset bit is written once more now that the lanes have their own values back; the plain
  // image then ends the sequence.
  MchBarWrite32(Context, kDdrControl, Image | kDdrControlLaneReset);
  MchBarWrite32(Context, kDdrControl, Image);
  return Status;
}

// Besides the command rate it rewrites the power-down exit time and shortens the cached round
// trips, so it belongs after both ProgramPowerDownTimings and the training that found those
// latencies.
VOID SetChannelCommandRate(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Adder) {
  UINT32 Rate = SelectedTiming(Context, Channel, TIMING_NMODE);
  UINT32 Register = Ch(kDimmAttributes, Channel);
  UINT32 Word = MchBarRead32(Context, Register);
  if (Rate <= 1) {
    UINT8 Option = Cfg8(Context, MEMCFG_ONE_N_OPTION) & 7;
    if (Option != 0) {
      // A nonzero option is paired with a command-rate field of all ones; with option 0 that field
      // is cleared instead.
      Word = (Word & ~(kOneNOptionMask | kCommandRateMask)) | (UINT32)Option << kOneNOptionShift | kCommandRateMask;
    } else {
      Word &= ~kCommandRateMask;
    }
  } else {
    // The field holds the rate less one: 2N is stored as 1 and 3N as 2.
    Word = (Word & ~kCommandRateMask) | ((Rate - 1) & 3) << kCommandRateShift;
  }
  MchBarWrite32(Context, Register, Word);

  UINT32 Exit;
  if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3) {
    Exit = CeilDiv(7500000u, SelectedTck(Context, Channel));
  } else {
    Exit = GetPowerDownExitClocks(Context->Outputs.MemoryType, Context->Outputs.DataRate, (UINT8)Rate);
  }
  // The same bounds of 5 and 15 as in ProgramPowerDownTimings, whose other fields the write below
  // preserves.
  Exit = Exit < 5 ? 5 : Cap(Exit, 15);
  Register = Ch(kPowerDown, Channel);
  MchBarWrite32(Context, Register, (MchBarRead32(Context, Register) & ~kPowerDownExitMask) | Exit << kPowerDownExitShift);

  // Earlier training kept room in the round trip for the command rate; 1N gives 4 clocks back, 2N 2.
  MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
  UINT8 Ranks = RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    // With a trained 52, an Adder of 0 gives 48 and an Adder of 2 gives 50. The result goes back
    // into the cache, so another call would take the clocks off again. IO latency and
    // RoundTripDelta are left alone.
    INT32 Value = (INT32)T->RoundTripLatency[Rank] + Adder - 4;
    T->RoundTripLatency[Rank] = (UINT8)(Value < 0 ? 0 : Value);
  }
  ProgramRoundTripLatency(Context, Channel);
}

UINT32 ApplyCommandRate(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    // Any mode other than 2 passes an Adder of 0 and gives up the full 4 clocks.
    SetChannelCommandRate(Context, Channel, SelectedTiming(Context, Channel, TIMING_NMODE) == 2 ? 2 : 0);
  }
  return MRC_SUCCESS;
}

UINT32 ResumeChannelControls(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    // Byte 0 supplies the base value that the broadcasts below give to all lanes of the channel.
    UINT32 Lane = MchBarRead32(Context, MchBarRegs::DataLane(Channel, 0, kLaneTrainControl)) | kLaneTrainControlKeep;
    UINT8 Ranks = Context->Outputs.Channel[Channel].RankPresent;
    for (UINT32 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      // One broadcast per present rank, with the rank number in the two-bit select field. After
      // the loop the field is left at the highest present rank.
      MchBarWrite32(Context, LaneBroadcast(Channel, kLaneTrainControl),
                    (Lane & ~(3u << kLaneTrainRankShift)) | Rank << kLaneTrainRankShift);
    }
    UINT32 Register = Ch(kRankControl, Channel);
    MchBarWrite32(Context, Register, MchBarRead32(Context, Register) | kRankControlResume);
    if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3) {
      MchBarWrite32(Context, Ch(kLpddrResumeControl, Channel), kLpddrResumeValue);
    } else if (Context->Outputs.MemoryType == MRC_TYPE_DDR4) {
      MchBarWrite32(Context, Ch(kDdr4ResumeControl, Channel), kDdr4ResumeValue);
    }
  }
  return MRC_SUCCESS;
}
