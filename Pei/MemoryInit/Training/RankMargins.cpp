/** @file
  Rank margins: how far each trained parameter of every rank can move before
  the memory fails, kept in the margin result array and, in whole steps, in
  the channel's rank margin summary. The same measurement serves as the
  check a test may ask for after each training step.
**/
#include "Optimizer/Electrical.h"
#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"
#include "Training/VrefCentering.h"

#include <Library/BaseMemoryLib.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>

namespace {

constexpr UINT8 kLoopCount = 17;
constexpr UINT8 kPatternReadTiming = 14;
constexpr UINT32 kFastFlowTestControlDuring = 0x1000, kFastFlowTestControlAfter = 0x3000;
constexpr UINT32 kDimmAttributesMarginBit = BIT23;
constexpr UINT32 kMemoryFlagKeepAttributes = BIT11;

struct MARGIN_SEARCH_ROW {
  UINT8 ParamId;
  UINT8 Limit;
};
constexpr MARGIN_SEARCH_ROW kRankSearches[] = {
    {MARGIN_RCVEN_OFFSET, 31}, {MARGIN_READ_TIMING, 31}, {MARGIN_WRITE_TIMING, 31},
    {MARGIN_READ_VREF, 63},    {MARGIN_WRITE_VREF, 63},  {MARGIN_WRITE_BOTH, 31},
};

UINT8 ToSteps(UINT32 Tenths) {
  UINT32 Steps = Tenths / 10;
  return (UINT8)(Steps > 0xFF ? 0xFF : Steps);
}

VOID SetFastFlowTestControl(MEMORY_INIT_CONTEXT *Context, UINT32 Value) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) MchBarWrite32(Context, McTestRegs::TestControl(Channel), Value);
}

VOID SetMarginAttribute(MEMORY_INIT_CONTEXT *Context, BOOLEAN Set) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT32 Register = McTimingRegs::kDimmAttributes + McTimingRegs::kChannelStride * Channel;
    UINT32 Value = MchBarRead32(Context, Register);
    MchBarWrite32(Context, Register, Set ? (Value | kDimmAttributesMarginBit) : (Value & ~kDimmAttributesMarginBit));
  }
}

// The summary bytes of one rank of a channel, from the margin array (tenths to steps).
VOID StoreRankSummary(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  CONST UINT32 *Results = Context->Outputs.Training.MarginResults;
  MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
  auto Entry = [&](UINT8 ParamId, UINT8 Byte, UINT8 Side) {
    return ToSteps(Results[MarginIndex(GetMarginResultIndex(ParamId), Rank, Channel, Byte, Side)]);
  };
  UINT8 *Summary = Cache->RankMarginSummary[Rank];
  Summary[0] = Entry(MARGIN_COMMAND_TIMING, 0, 0);
  Summary[1] = Entry(MARGIN_COMMAND_TIMING, 0, 1);
  Summary[2] = Entry(MARGIN_COMMAND_VREF, 0, 1);
  Summary[3] = Entry(MARGIN_COMMAND_VREF, 0, 0);
  Summary[4] = Entry(MARGIN_RCVEN_OFFSET, 0, 0);
  Summary[5] = Entry(MARGIN_RCVEN_OFFSET, 0, 1);
  Summary[6] = Entry(MARGIN_WRITE_BOTH, 0, 0);
  Summary[7] = Entry(MARGIN_WRITE_BOTH, 0, 1);
  // The byte and bit records of the rank all carry byte 0's margins: the
  // published results record is built from them as such. Each byte's own
  // margins stay in the margin array.
  static CONST UINT8 kByteParams[4] = {MARGIN_READ_TIMING, MARGIN_WRITE_TIMING, MARGIN_READ_VREF, MARGIN_WRITE_VREF};
  for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
    for (UINT8 K = 0; K < 4; K++) {
      Cache->ByteMarginSummary[Rank][Byte][2 * K] = Entry(kByteParams[K], 0, 0);
      Cache->ByteMarginSummary[Rank][Byte][2 * K + 1] = Entry(kByteParams[K], 0, 1);
    }
  }
}

}  // namespace

UINT32 MeasureRankMargins(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN Fast = Context->Inputs.BootFlow == MRC_FLOW_FAST;
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  BOOLEAN Lpddr3 = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  if (Fast) SetFastFlowTestControl(Context, kFastFlowTestControlDuring);
  if ((Cfg32(Context, MEMCFG_MEMORY_FLAGS) & kMemoryFlagKeepAttributes) == 0) SetMarginAttribute(Context, FALSE);
  POWER_ESTIMATE Power[MRC_CHANNELS][MRC_RANKS];
  ZeroMem(Power, sizeof Power);
  MeasureAveragePower(Context, Power);

  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    UINT8 RankBit = (UINT8)(1u << Rank), Channels = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      Channels |= SetTestRankMap(Context, Channel, RankBit);
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) {
        ZeroMem(Context->Outputs.Channel[Channel].Training.OffsetTrainCache,
                sizeof Context->Outputs.Channel[Channel].Training.OffsetTrainCache);
      }
    }
    if (Channels == 0) continue;

    SetupBasicTest(Context, Channels, kLoopCount, 0);
    for (CONST MARGIN_SEARCH_ROW &Row : kRankSearches) {
      if (Row.ParamId == MARGIN_READ_TIMING) Context->Outputs.Training.TestKind = kPatternReadTiming;
      if (Row.ParamId == MARGIN_READ_VREF) Context->Outputs.Training.TestKind = 0;
      if (Ddr4 && Row.ParamId == MARGIN_WRITE_VREF) {
        SearchRankMargins(Context, Results, Channels, RankBit, RankBit, MARGIN_WRITE_VREF, TRUE, 36, NULL);
        ReduceMarginOverRanks(Context, Results, MARGIN_WRITE_VREF, RankBit, Rank);
      } else {
        SearchByteMargins(Context, Results, Channels, Rank, Rank, Row.ParamId, NULL, Row.Limit, NULL);
      }
    }
    SetupDefaultTest(Context, Channels, kLoopCount, 0);

    if (Lpddr3) {
      MeasureLpddrCommandMargin(Context, Channels, RankBit);
    } else {
      static CONST UINT8 kStart[2] = {0xC0, 0xC0}, kEnd[2] = {0x40, 0x40}, kPatterns[2] = {0, 0};
      MeasureCommandMargins(Context, Channels, RankBit, 3, kStart, kEnd, 6, kPatterns, TRUE, FALSE);
    }
    // The command timing of the rank back to its trained value (offset 0 from the cache, not stored).
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) UpdateChannelTimingOffset(Context, Channel, 0, RankBit, 3, 0, FALSE);
    }

    // The command Vref is one voltage per channel: searched with the rank
    // engine, one value per channel (each move re-initializes the DRAM). The
    // byte engine cannot move it: there is no per-lane form of it.
    JedecResetAndInit(Context);
    SearchRankMargins(Context, Results, Channels, 0xF, Rank, MARGIN_COMMAND_VREF, TRUE, 63, NULL);
    Status = JedecResetAndInit(Context);

    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) StoreRankSummary(Context, Channel, Rank);
    }
  }

  DisableCommandPattern(Context);
  SetMarginAttribute(Context, TRUE);
  if (Fast) SetFastFlowTestControl(Context, kFastFlowTestControlAfter);
  return Status;
}

UINT32 RunPostStepCheck(MEMORY_INIT_CONTEXT *Context) { return MeasureRankMargins(Context); }
