/** @file
  The margin searches: how far a trained setting can move on each side before
  data errors appear, per byte lane, per rank (one value per channel) and per
  bit lane, with the edge estimated to a tenth of a step from the growth of
  the error count over the first two failing steps; and the small operations
  the steps run on the margin result array.
**/
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Register/McTestRegs.h>

using namespace McTestRegs;

namespace {
// A lane keeps stepping until both its sides are found; no valid start needs
// more than a walk over the whole range and back.
constexpr UINT32 kMaxIterations = 4 * 512;
// The log that ErrorCountLog gives for four errors. EstimateMarginEdge places the edge where the
// error log crosses this value.
constexpr UINT8 kLogAtEdge = 7;

// For these ids one value serves all byte lanes of a channel, so the searches move the lanes
// together and program lane 0's value once.
BOOLEAN IsPerRankId(UINT8 ParamId) { return ParamId == 5 || ParamId == 17 || ParamId == 33; }
BOOLEAN Selected(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Channel) {
  return (ChannelMask & (1u << Channel)) && IsChannelPopulated(&Context->Outputs, Channel);
}
// An empty mask gives 0, the same answer as a mask with bit 0 set, so a caller that must tell them
// apart has to test the mask first.
UINT8 LowestBit(UINT8 Mask) {
  for (UINT8 Bit = 0; Bit < 8; Bit++) {
    if (Mask & (1u << Bit)) return Bit;
  }
  return 0;
}
UINT32 Min32(UINT32 A, UINT32 B) { return A < B ? A : B; }

using LaneState = MARGIN_LANE_STATE;

// Log[2] and Log[3] hold the error logs of the first and second step beyond LastPass. When
// LastPass moves out by one step, the second becomes the first and its slot is cleared for the
// next test.
VOID ShiftLogDown(LaneState &L) {
  L.Log[0] = L.Log[1];
  L.Log[1] = 0;
  L.Log[2] = L.Log[3];
  L.Log[3] = 0;
}

// The edge checks every lane gets after the table: the room, the walk to 0.
VOID CheckLaneBounds(LaneState &L, UINT8 Limit, BOOLEAN Pass) {
  // A lane at the end of its room cannot step further out, so its outer side counts as found
  // whatever the test said.
  if (L.Cur >= Limit) L.FailFound = TRUE;
  // The same holds at 0 for the inner side, which also keeps MoveLane from stepping an unsigned
  // value below 0. A failure at 0 finishes both sides; the equal logs then make EstimateMarginEdge
  // return (0 + 1) * 10 = 10, while the search without interpolation stores 0.
  if (L.Cur == 0) {
    L.PassFound = TRUE;
    if (!Pass) {
      L.FailFound = TRUE;
      L.LastPass = 0;
      L.Log[2] = L.Log[3] = kLogAtEdge;
    }
  }
  // A lane that passes right up to its limit has no failing step to interpolate with. The logs
  // 0xFE and 0xFF lead EstimateMarginEdge to its last case, where 70 / 254 is 0, so a limit of 20
  // gives exactly 200 and not a value beyond the room.
  if (Pass && L.LastPass == Limit && L.PassFound) {
    L.Log[2] = 0xFE;
    L.Log[3] = 0xFF;
  }
}

// After a pass the lane goes outward unless the failing side is settled; after a failure it goes
// inward unless the passing side is settled. Starting at 20 with the edge just below it, the tests
// run 20 fail, 19 pass, 21 fail, 18 pass, and the lane ends with LastPass 19 and the logs of 20
// and 21.
VOID MoveLane(LaneState &L) {
  if (L.LastResultPass ? L.FailFound : !L.PassFound) {
    L.Inner = (UINT8)(L.Inner - 1);
    L.Cur = L.Inner;
  } else {
    L.Outer = (UINT8)(L.Outer + 1);
    L.Cur = L.Outer;
  }
}

// The steps a lane may take on this side before its setting runs out of range; ids without a
// computed room get the caller's ceiling. LimitMask is read in two ways: GetTimingRoom takes it as
// a rank index, with MRC_RANKS or more meaning all present ranks, while GetVrefRoom takes it as a
// rank mask.
UINT8 LaneRoom(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Channel, UINT8 LimitMask, UINT8 Byte, UINT8 Side,
               UINT8 MaxMargin) {
  if (ParamId == 1 || ParamId == 4 || ParamId == 11) {
    return GetTimingRoom(Context, ParamId, Channel, LimitMask, Byte, Side, MaxMargin);
  }
  if (ParamId == 13 || IsPerRankId(ParamId)) return GetVrefRoom(Context, Channel, LimitMask, ParamId, Side, MaxMargin);
  return MaxMargin;
}

// Moves the command Vref (id 13): the generator targets of the channel, then the DRAMs re-initialized.
VOID ApplyCommandVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, INT32 Offset) {
  // Channel 1 has a target of its own only on DDR4. On other types a call for channel 1 moves
  // nothing and only initializes the DRAMs again, which is why SearchRankMargins copies channel
  // 0's result to channel 1.
  if (Channel == 0) UpdateRankParameter(Context, 2, FALSE, Offset, 0xF, 0, FALSE, FALSE);
  if (Channel == 1 && Context->Outputs.MemoryType == MRC_TYPE_DDR4) {
    UpdateRankParameter(Context, 3, FALSE, Offset, 0xF, 0, FALSE, FALSE);
  }
  JedecResetAndInit(Context);
}

VOID LoopCountSet(MEMORY_INIT_CONTEXT *Context, UINT8 Loops[4]) {
  UINT8 V = Context->Outputs.Training.TestLoopExponent;
  BOOLEAN Kind1 = Context->Outputs.Training.TestKind == 1;
  Loops[0] = Kind1 ? V : 1;
  Loops[1] = Kind1 ? V : 1;
  Loops[2] = Kind1 ? (UINT8)(V + 4) : 1;
  Loops[3] = Kind1 ? (UINT8)(V + 2) : 1;
}

// What one byte or rank margin search works with: the caller's request and what follows from it.
struct MarginSearchFrame {
  MEMORY_INIT_CONTEXT *Context;
  UINT32 *Results;
  UINT8 ChannelMask;
  // A rank index for most ids, with 0xFF accepted, but a rank mask for the DDR4 write Vref;
  // SearchMargins derives ResultRank from it accordingly.
  UINT8 Rank;
  UINT8 LimitMask;
  UINT8 ParamId;
  // Entry N is the byte lane that error counter N watches, so a counter's value belongs to lane
  // CounterLane[N] and not to lane N. NULL means the identity order.
  CONST UINT8 *CounterLane;
  UINT8 MaxMargin;
  EDGE_ESTIMATE_STATS *Stats;
  BOOLEAN RankEngine;   // one value per channel (the rank engine) or one per byte lane (the byte engine)
  BOOLEAN Interpolate;
  // Worked out by SearchMargins.
  UINT8 Kind;
  UINT8 FanPoints;
  BOOLEAN PerRank;
  BOOLEAN DeviceVref;
  UINT8 ValidRanks;
  // The rank slot of the result array that this search reads its starts from and writes its
  // margins to.
  UINT8 ResultRank;
  UINT8 Bytes;
  // The number of lane states in use: one for the rank engine, otherwise the same as Bytes.
  UINT8 Lanes;
  UINT8 Loops[4];
  // One side's search.
  LaneState Lane[MRC_CHANNELS][MRC_BYTES];
  UINT8 Limit[MRC_CHANNELS][MRC_BYTES];
};

// Every selected lane starts from its last result, within the room the trained value leaves.
VOID StartMarginSide(MarginSearchFrame &F, UINT8 Side) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Selected(Context, F.ChannelMask, Channel)) continue;
    UINT8 Smallest = 0xFF;
    UINT8 Start[MRC_BYTES];
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      F.Limit[Channel][Byte] = LaneRoom(Context, F.ParamId, Channel, F.LimitMask, Byte, Side, F.MaxMargin);
      UINT32 Entry = F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, F.RankEngine ? 0 : Byte, Side)];
      // Entries are in tenths of a step and lanes move in whole steps, so an entry of 237 starts
      // the lane at 23, or at the room if that is smaller.
      Start[Byte] = (UINT8)Min32(Entry / 10, F.Limit[Channel][Byte]);
      if (Start[Byte] < Smallest) Smallest = Start[Byte];
    }
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      // Lanes that move together need a common start, and the smallest is the one most likely to
      // pass on all of them.
      UINT8 S = (F.PerRank || F.RankEngine) ? Smallest : Start[Byte];
      // The lowered start is what the entry holds while the lane searches.
      if (!F.RankEngine) F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, Byte, Side)] = S;
      // The probes start together at S, and 127 fills the last-pass value before anything has
      // passed. A first pass at 20 is then at distance 20 - 127 = -107, which UpdateMarginLane
      // simply takes as the last pass.
      F.Lane[Channel][Byte] = LaneState{127, S, S, S, {0, 0, 0, 0}, FALSE, FALSE, FALSE};
    }
    // The rank engine needs a single counter with select value 0. The byte engine ties each
    // counter to one lane, which StepMarginLanes undoes through CounterLane when it reads the
    // counts.
    for (UINT8 N = 0; N < (F.RankEngine ? 1 : F.Bytes); N++) {
      MchBarWrite32(Context, ErrorCounterSelect(Channel, N),
                    F.RankEngine ? 0 : ((F.CounterLane[N] & 0x7Fu) | kErrorSelectLaneOnly));
    }
  }
}

// With no selected channel this is TRUE at once, so SearchMargins runs no test.
BOOLEAN AllMarginLanesDone(CONST MarginSearchFrame &F) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Selected(F.Context, F.ChannelMask, Channel)) continue;
    for (UINT8 Byte = 0; Byte < F.Lanes; Byte++) {
      if (!(F.Lane[Channel][Byte].PassFound && F.Lane[Channel][Byte].FailFound)) return FALSE;
    }
  }
  return TRUE;
}

// Every lane at its current value on every fan point; the channels that failed.
UINT8 TestMarginLanes(MarginSearchFrame &F, INT32 Direction) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  MchBarWrite32(Context, kTestStart, kTestMarker);
  UINT8 Failing = 0;
  for (UINT8 Fan = 0; Fan < F.FanPoints; Fan++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!Selected(Context, F.ChannelMask, Channel)) continue;
      // Lanes that move together hold the same Cur, so lane 0 stands for all of them and the
      // parameter is set once per channel.
      for (UINT8 Byte = 0; Byte < ((F.PerRank || F.RankEngine) ? 1 : F.Bytes); Byte++) {
        // Cur is an unsigned distance from the trained value; the side's direction gives it its
        // sign.
        INT32 Offset = Direction * F.Lane[Channel][Byte].Cur;
        if (F.ParamId == MARGIN_COMMAND_VREF) {
          ApplyCommandVref(Context, Channel, Offset);
        } else {
          GetSetMarginParameter(Context, F.ParamId, Offset, Fan, FALSE, Channel, F.Rank, Byte, 0, FALSE, 0, 0);
        }
      }
    }
    Failing |= RunTrainingTest(Context, F.ChannelMask, Context->Outputs.Training.TestKind, F.Loops, Fan == 0, 0);
    // Once both channels have failed, further fan points cannot change a plain pass or fail
    // verdict. With interpolation the loop goes on, because the error count over all fan points
    // feeds the edge estimate.
    if (F.RankEngine && !F.Interpolate && Failing == (F.ChannelMask & 3)) break;
  }
  return Failing;
}

// One channel's lanes take the test's result and move on.
VOID StepMarginLanes(MarginSearchFrame &F, UINT8 Side, UINT8 Channel, UINT8 Failing) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  BOOLEAN RankEngine = F.RankEngine;
  UINT8 Lanes = F.Lanes;
  LaneState *Lane = F.Lane[Channel];
  UINT32 Errors[MRC_BYTES] = {0};
  if (RankEngine) {
    Errors[0] = MchBarRead32(Context, ErrorCounter(Channel, 0)) & kErrorCountMask;
  } else {
    for (UINT8 N = 0; N < F.Bytes; N++) {
      UINT8 Target = F.CounterLane[N];
      // A CounterLane entry beyond the lane array is ignored, and a lane that no counter watches
      // keeps a count of 0 and so reads as passing.
      if (Target < MRC_BYTES) Errors[Target] = MchBarRead32(Context, ErrorCounter(Channel, N)) & kErrorCountMask;
    }
  }
  BOOLEAN AllPassFound = TRUE;
  for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
    LaneState &L = Lane[Byte];
    // A finished lane keeps its last pass and logs even when the rest of the rank moves on and is
    // tested again.
    if (L.PassFound && L.FailFound) continue;
    // The rank engine also takes the channel's failing bit from the test, so a failure counts even
    // when the error counter reads 0.
    BOOLEAN Pass = Errors[Byte] == 0 && !(RankEngine && (Failing & (1u << Channel)));
    UpdateMarginLane(&L, Pass, Errors[Byte]);
    L.LastResultPass = Pass;
    F.Limit[Channel][Byte] = LaneRoom(Context, F.ParamId, Channel, F.LimitMask, Byte, Side, F.MaxMargin);
    // This has to follow UpdateMarginLane: it overrides the flags and LastPass that the table sets
    // for a lane at 0 or at its limit.
    CheckLaneBounds(L, F.Limit[Channel][Byte], Pass);
  }
  for (UINT8 Byte = 0; Byte < Lanes; Byte++) AllPassFound = AllPassFound && Lane[Byte].PassFound;
  BOOLEAN ChannelDone = TRUE;
  for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
    if (!(Lane[Byte].PassFound && Lane[Byte].FailFound)) ChannelDone = FALSE;
  }
  if (F.PerRank && !RankEngine) {
    // The whole rank moves as one.
    if (!ChannelDone) {
      // The rank steps inward until every lane has settled its passing side, then outward until
      // every lane has settled its failing side. Lane 0 can supply the next value because all
      // lanes are given the same Inner and Outer on each move. With Inner 18, Outer 21 and one
      // lane still without a pass side, all lanes go to 17.
      UINT8 Next = AllPassFound ? (UINT8)(Lane[0].Outer + 1) : (UINT8)(Lane[0].Inner - 1);
      for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
        LaneState &L = Lane[Byte];
        if (AllPassFound) L.Outer = Next; else L.Inner = Next;
        L.Cur = Next;
        F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, Byte, Side)] = Next;
      }
    }
    return;
  }
  for (UINT8 Byte = 0; Byte < Lanes; Byte++) {
    LaneState &L = Lane[Byte];
    if (L.PassFound && L.FailFound) continue;
    MoveLane(L);
    if (!RankEngine) F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, Byte, Side)] = L.Cur;
  }
}

// The side's margins from each lane's edge estimate.
VOID StoreMarginSide(MarginSearchFrame &F, UINT8 Side) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Selected(F.Context, F.ChannelMask, Channel)) continue;
    UINT32 ChannelMin = 0xFFFFFFFFu;
    UINT32 Value[MRC_BYTES];
    for (UINT8 Byte = 0; Byte < F.Lanes; Byte++) {
      LaneState &L = F.Lane[Channel][Byte];
      // Both forms are in tenths of a step: a last pass of 21 is stored as 210 without
      // interpolation, or as somewhere from 210 to 240 with it.
      Value[Byte] = (F.RankEngine && !F.Interpolate) ? (UINT32)L.LastPass * 10
                                                     : EstimateMarginEdge(L.LastPass, L.Log[2], L.Log[3], F.Stats);
      ChannelMin = Min32(ChannelMin, Value[Byte]);
    }
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      // A per-rank parameter gives the channel one value, except the DDR4
      // write Vref: each byte lane is a DRAM device with a code of its own,
      // and its own window is what the per-device centring works from.
      BOOLEAN OneValue = F.RankEngine || (F.PerRank && !F.DeviceVref);
      // The rank engine has only lane 0, so ChannelMin is that lane's value and is copied to every
      // byte entry. A per-rank id in the byte engine takes the weakest lane's margin.
      UINT32 V = OneValue ? ChannelMin : Value[Byte];
      F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, Byte, Side)] = V;
    }
  }
}

// Back to the trained values, lane by lane from the cache.
UINT32 RestoreMarginLanes(CONST MarginSearchFrame &F) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  UINT8 ParamId = F.ParamId, Rank = F.Rank;
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // This covers all populated channels, not just those in ChannelMask; only the command Vref is
    // limited to the channels that were searched.
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    if (ParamId == MARGIN_COMMAND_VREF) {
      if (F.ChannelMask & (1u << Channel)) ApplyCommandVref(Context, Channel, 0);
      continue;
    }
    if (F.PerRank) {
      UINT16 Devices = F.DeviceVref ? (UINT16)MRC_ALL_DEVICES : 0;
      Status = GetSetMarginParameter(Context, ParamId, 0, 0, FALSE, Channel, Rank, Devices, 0, FALSE, 0, 0);
      continue;
    }
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      Status = GetSetMarginParameter(Context, ParamId, 0, 0, FALSE, Channel, Rank, Byte, 0, FALSE, 0, 0);
    }
  }
  if (!F.RankEngine && F.DeviceVref) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!Selected(Context, F.ChannelMask, Channel)) continue;
      for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
        // Entries are in tenths, so this passes over a device with less than four steps of margin
        // on either side.
        if (F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, Byte, 0)] < 40 ||
            F.Results[MarginIndex(F.Kind, F.ResultRank, Channel, Byte, 1)] < 40) {
          continue;
        }
        // A device with room on both sides takes its own trained code again
        // (offset 0 from its cached value): the search moved the whole rank,
        // and the per-device codes are training results, not search state.
        for (UINT8 R = 0; R < MRC_RANKS; R++) {
          if ((Rank & F.ValidRanks & (1u << R)) == 0) continue;
          GetSetMarginParameter(Context, ParamId, 0, 0, FALSE, Channel, (UINT8)(1u << R), (UINT16)(1u << Byte), 0,
                                TRUE, 0, 0);
        }
      }
    }
    // The search measured from the rank's common code. This shifts each window so that it is
    // measured from the device's own code. It updates the slots of every rank in the mask, while
    // the search filled only the lowest one, so the two agree when Rank holds a single bit.
    ApplyDeviceVrefOffsets(Context, F.Results, ParamId, (UINT8)(Rank & F.ValidRanks));
  }
  return Status;
}

// The frame the byte engine (RankEngine FALSE) and the rank engine share; F holds the request.
UINT32 SearchMargins(MarginSearchFrame &F) {
  static CONST UINT8 kIdentityLanes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  MEMORY_INIT_CONTEXT *Context = F.Context;
  if (F.CounterLane == NULL) F.CounterLane = kIdentityLanes;
  F.Kind = GetMarginResultIndex(F.ParamId);
  // The high digit of the id gives the number of fan points: id 5 has one, 17 (0x11) two and 33
  // (0x21) three.
  F.FanPoints = (UINT8)((F.ParamId >> 4) + 1);
  F.PerRank = IsPerRankId(F.ParamId);
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  F.DeviceVref = Ddr4 && F.ParamId == 5;
  F.ValidRanks = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) F.ValidRanks |= RankPresentMask(Context, Channel);
  // The DDR4 write Vref passes a rank mask, so 0x4 with rank 2 present selects slot 2. Other ids
  // pass an index, and 0xFF uses slot 0.
  F.ResultRank = F.DeviceVref ? LowestBit((UINT8)(F.ValidRanks & F.Rank)) : (F.Rank == 0xFF ? 0 : F.Rank & 3);
  F.Bytes = LaneBytes(Context);
  F.Lanes = F.RankEngine ? 1 : F.Bytes;
  LoopCountSet(Context, F.Loops);
  EDGE_ESTIMATE_STATS Unused = {0, 0, 0, 0};
  if (F.Stats == NULL) F.Stats = &Unused;

  for (UINT8 Side = 0; Side < 2; Side++) {
    // Side 0 searches negative offsets and side 1 positive ones, while the lane states hold the
    // distance alone.
    INT32 Direction = Side == 0 ? -1 : 1;
    StartMarginSide(F, Side);
    for (UINT32 Iteration = 0; Iteration < kMaxIterations; Iteration++) {
      if (AllMarginLanesDone(F)) break;
      UINT8 Failing = TestMarginLanes(F, Direction);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (!Selected(Context, F.ChannelMask, Channel)) continue;
        StepMarginLanes(F, Side, Channel, Failing);
      }
    }
    StoreMarginSide(F, Side);
  }

  UINT32 Status = RestoreMarginLanes(F);
  for (UINT8 N = 0; N < (F.RankEngine ? 1 : F.Bytes); N++) MchBarWrite32(Context, ErrorClear(N), 0);
  return Status;
}
}  // namespace

// ---- The lane of the byte and rank searches --------------------------------------------

VOID UpdateMarginLane(MARGIN_LANE_STATE *Lane, BOOLEAN Pass, UINT32 Errors) {
  MARGIN_LANE_STATE &L = *Lane;
  // The distance of the tested value from the last pass, kept in signed 8 bits. Together with
  // whether the outer probe was tested it picks the row: 1 and 2 are the two steps beyond the last
  // pass, 0 and below lie at or inside it.
  INT8 D = (INT8)(UINT8)(L.Cur - L.LastPass);
  UINT8 Log = (UINT8)ErrorCountLog(Errors);
  BOOLEAN AtOuter = L.Cur == L.Outer;   // the first test is at both probes: the outer rows apply
  if (Pass) {
    if (AtOuter) {
      if (D < 0) {
        L.LastPass = L.Cur;
      } else if (D == 1) {
        // Two passes in a row settle the inner side. The walk goes on outward, and the logs move
        // along with LastPass.
        ShiftLogDown(L);
        L.PassFound = TRUE;
        L.LastPass = L.Cur;
      } else if (D == 2) {
        // A pass two steps out, after the step between failed, still ends the walk. With LastPass
        // 21, a failure at 22 and a pass at 23, the second log is 0 and the edge estimate becomes
        // 220.
        L.Log[3] = 0;
        L.FailFound = TRUE;
      }
    } else if (!L.PassFound) {
      if (D == -1) {
        // A pass one step inside the last pass confirms it. Any other inner pass only becomes the
        // new last pass, and one more step inward has to confirm that one.
        L.Log[0] = 0;
        L.PassFound = TRUE;
      } else {
        L.LastPass = L.Cur;
        L.PassFound = FALSE;
      }
    }
    return;
  }
  if (AtOuter) {
    // The first failing step is logged but does not finish the side: the estimate needs the count
    // of a second step, so the lane is sent one further out.
    if (D < 2) {
      L.Log[2] = Log;
      L.FailFound = FALSE;
    } else if (D == 2) {
      L.Log[3] = Log;
      L.FailFound = TRUE;
    }
    return;
  }
  if (L.LastPass != 255 && D <= 0) {
    // On a walk inward LastPass is set to the untested step below each failure, so the next
    // failure lands here and the two logs roll along. Failures at 20, 19, 18 and 17 followed by
    // passes at 16 and 15 end with LastPass 16, the log of 17 in Log[2] and that of 18 in Log[3].
    if (D == 0) {
      L.Log[1] = Log;
      L.Log[3] = L.Log[2];
      L.Log[2] = Log;
      L.Log[1] = L.Log[0];
      L.Log[0] = 0;
    } else if (D == -1) {
      L.Log[0] = Log;
      L.Log[3] = L.Log[1];
      L.Log[2] = Log;
      L.Log[1] = L.Log[0] = 0;
    } else if (D == -2) {
      // Log3 takes the count, and the shift by three bytes then moves the
      // old Log0 into it: only that survives.
      L.Log[3] = L.Log[0];
      L.Log[0] = L.Log[1] = L.Log[2] = 0;
    } else {
      L.Log[0] = L.Log[1] = L.Log[2] = L.Log[3] = 0;
    }
    // The next step inward is assumed to pass until it is tested. For a failure at 0 this wraps to
    // 255, and CheckLaneBounds puts it back to 0 in the same step.
    L.LastPass = (UINT8)(L.Cur - 1);
  } else {
    L.Log[2] = Log;
    L.Log[3] = 0;
  }
  // A failure inside the outer probe already bounds the outer side, so only the inner side is left
  // to search.
  if (L.Inner < L.Outer) L.FailFound = TRUE;
  if (D <= 0) L.PassFound = FALSE;
}

// Ten times the base-8 logarithm of the count, in integers: 1 error gives 1, 2 give 3, 4 give 7, 8
// give 10 and 64 give 20. Counts of 0 and 1 differ by only one unit. Even the largest 32-bit count
// stays near 100, so callers can keep the result in a byte.
UINT32 ErrorCountLog(UINT32 Count) {
  static CONST UINT8 T[18] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};
  if (Count <= 8) return T[2 * Count];
  UINT32 Sum = 0, Index = 0;
  // Each pass divides by 8 and adds 10. Index keeps one more bit than Count, which gives half
  // steps into the table; the last pass starts at 71 or less, so Index stays at 17 or below. For
  // 100 the indexes are 25 and then 3, giving 20 + T[3] = 22.
  while (Count > 8) {
    Index = Count >> 2;
    Count >>= 3;
    Sum += 10;
  }
  return Sum + T[Index];
}

// LogFirst and LogSecond belong to the steps LastPass + 1 and LastPass + 2; the result is in
// tenths of a step. The estimate draws a line through the two logs and finds where it reaches
// kLogAtEdge.
UINT32 EstimateMarginEdge(UINT8 LastPass, UINT8 LogFirst, UINT8 LogSecond, EDGE_ESTIMATE_STATS *Stats) {
  UINT32 P = LastPass, A = LogFirst, B = LogSecond;
  // Without growth there is no slope to follow, and D would be 0 or wrap, so the edge is put on
  // the first failing step.
  if (B <= A) {
    if (Stats != NULL) Stats->FlatCount++;
    return (P + 1) * 10;
  }
  UINT32 D = B - A;
  // Both steps lie below the edge level, so the line is extended past the second, by one step at
  // most. For LastPass 20 and logs 1 and 5 the result is 220 + 2 * 10 / 4 = 225.
  if (B < kLogAtEdge) {
    if (Stats != NULL) Stats->ExtrapolatedCount++;
    return (P + 2) * 10 + Min32((kLogAtEdge - B) * 10 / D, 10);
  }
  // The edge level lies between the two steps. For LastPass 20 and logs 3 and 8 the result is 210
  // + 4 * 10 / 5 = 218.
  if (A <= kLogAtEdge) {
    if (Stats != NULL) Stats->InterpolatedCount++;
    return (P + 1) * 10 + (kLogAtEdge - A) * 10 / D;
  }
  if (Stats != NULL) Stats->SteepCount++;
  // The first failing step is already past the edge level, so the edge lies between it and the
  // last pass. The steeper of the two rises is used: LastPass 20 with logs 20 and 23 gives 200 +
  // 70 / 20 = 203.
  UINT32 M = D > A ? D : A;
  return P * 10 + 70 / M;
}

// Several ids share a slot: the fan ids 17 and 33 use that of id 5, and 4, 16, 32 and unlisted ids
// fall into slot 0. A search therefore starts from, and overwrites, what another id of its slot
// left there.
UINT8 GetMarginResultIndex(UINT8 ParamId) {
  switch (ParamId) {
    case 0: case 11: return 4;
    case 1: return 1;
    case 2: return 3;
    case 5: case 17: case 33: return 2;
    case 6: return 5;
    case 12: return 6;
    case 13: return 7;
    default: return 0;
  }
}

// A negative count shifts right, so 0x40 with -3 gives 8. Counts beyond 31 return 0 because the
// language does not define such a shift of a 32-bit value.
UINT32 ShiftLeftSigned(UINT32 Value, INT8 Count) {
  if (Count < -31 || Count > 31) return 0;
  return Count >= 0 ? Value << Count : Value >> (-Count);
}

// The tightest room over the chosen ranks, in search steps. With no matching rank present the
// result is just the ceiling Max.
UINT8 GetTimingRoom(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Channel, UINT8 Rank, UINT8 Byte,
                    UINT8 Direction, UINT8 Max) {
  if (Channel >= MRC_CHANNELS || Byte >= MRC_BYTES) return 0;
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  UINT32 Range = ParamId == MARGIN_RCVEN_DELAY ? 511 : 63;
  UINT32 Room = Max;
  // The cached read Vref moves one unit for two search steps, and a receive-enable step is four
  // delay units. Max is converted to register units here and the room is converted back at the
  // end.
  if (ParamId == MARGIN_READ_VREF) Room = Max / 2;
  if (ParamId == MARGIN_RCVEN_DELAY) Room = (UINT32)Max * 4;
  UINT8 Present = RankPresentMask(Context, Channel);
  UINT8 Ranks = Rank >= MRC_RANKS ? Present : (UINT8)(Present & (1u << Rank));
  for (UINT8 R = 0; R < MRC_RANKS; R++) {
    if ((Ranks & (1u << R)) == 0) continue;
    UINT32 Values[2];
    UINT32 Count = 1;
    // A read-timing offset moves both strobe delays, so the one nearer its end sets the room.
    if (ParamId == MARGIN_READ_TIMING) {
      Values[0] = C->ReadStrobeDelayA[R][Byte] & 0x3F;
      Values[1] = C->ReadStrobeDelayB[R][Byte] & 0x3F;
      Count = 2;
    } else if (ParamId == MARGIN_READ_VREF) {
      UINT32 V = C->ReadVref[Byte] & 0x3F;
      // Turns the 6-bit two's complement field into a position from 0 to 63: field 0 becomes 32,
      // 63 (-1) becomes 31 and 32 (-32) becomes 0.
      Values[0] = V > 31 ? V - 32 : V + 32;
    } else {
      Values[0] = C->RcvEnDelay[R][Byte] & 0x1FF;
    }
    for (UINT32 K = 0; K < Count; K++) {
      // Downward the room is the value itself, upward what is left to Range. The test for a value
      // above Range keeps the unsigned subtraction from wrapping.
      UINT32 Space = Direction == 0 ? Values[K] : (Values[K] > Range ? 0 : Range - Values[K]);
      Room = Min32(Room, Space);
    }
    // The read Vref is cached per byte and not per rank, so one round is enough.
    if (ParamId == MARGIN_READ_VREF) break;
  }
  // The receive-enable room is counted in delay units and turned into steps once.
  if (ParamId == MARGIN_RCVEN_DELAY) Room /= 4;
  // For a field of 10 the position is 42 and 21 units remain upward, which gives 42 steps.
  if (ParamId == MARGIN_READ_VREF) Room *= 2;
  return (UINT8)Min32(Room, 255);
}

UINT8 GetVrefRoom(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 ParamId, UINT8 Direction,
                  UINT8 Max) {
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  INT32 Room = Max;
  if (Ddr4 && ParamId == MARGIN_WRITE_VREF) {
    // The room keeps the rank's code offset within -36 to 37: from 10 there are 46 steps down and
    // 27 up. Only the lowest rank in the mask is looked at.
    INT32 V = GetRankWriteVref(Context, Channel, LowestBit(RankMask));
    INT32 Space = Direction == 0 ? V + 36 : 37 - V;
    if (Space < Room) Room = Space;
  } else {
    UINT32 Shift;
    if (ParamId == MARGIN_COMMAND_VREF) {
      Shift = (Channel == 1 && Ddr4) ? 7 : 0;
    } else {
      // Each generator target has a signed 7-bit field in the one offsets word. These shifts must
      // agree with the targets that the parameter's setter moves.
      Shift = Channel == 0 ? 14 : 7;
    }
    UINT32 Offsets = GetRegisterCopies(Context)->GeneratorVrefOffsets;
    INT32 V = (INT8)SignExtendBitField((UINT8)((Offsets >> Shift) & 0x7F), 7, 8);
    // The trained offset plus the search offset must stay within -63 to 63. From -20 with Max 63
    // the downward room is 43, while the upward room stays 63.
    if (Direction == 0 && V - (INT32)Max < -63) Room = V + 63;
    if (Direction != 0 && V + (INT32)Max > 63) Room = 63 - V;
  }
  return (UINT8)(Room < 0 ? 0 : Room > 255 ? 255 : Room);
}

// Results is input and output: the entries of the searched slot give the starting points and are
// replaced by the margins found, in tenths of a step.
UINT32 SearchByteMargins(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 Rank,
                         UINT8 LimitMask, UINT8 ParamId, CONST UINT8 CounterLane[9], UINT8 MaxMargin,
                         EDGE_ESTIMATE_STATS *Stats) {
  MarginSearchFrame F{.Context = Context, .Results = Results, .ChannelMask = ChannelMask, .Rank = Rank,
                      .LimitMask = LimitMask, .ParamId = ParamId, .CounterLane = CounterLane,
                      .MaxMargin = MaxMargin, .Stats = Stats, .RankEngine = FALSE, .Interpolate = TRUE};
  return SearchMargins(F);
}

// LimitMask comes before Rank here, the reverse of SearchByteMargins. Both are 8-bit values, so
// the compiler does not notice a swap.
UINT32 SearchRankMargins(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 LimitMask,
                         UINT8 Rank, UINT8 ParamId, BOOLEAN Interpolate, UINT8 MaxMargin, EDGE_ESTIMATE_STATS *Stats) {
  MarginSearchFrame F{.Context = Context, .Results = Results, .ChannelMask = ChannelMask, .Rank = Rank,
                      .LimitMask = LimitMask, .ParamId = ParamId, .CounterLane = NULL,
                      .MaxMargin = MaxMargin, .Stats = Stats, .RankEngine = TRUE, .Interpolate = Interpolate};
  UINT32 Status = SearchMargins(F);
  // Without a DDR4 channel pair of its own, the command Vref moves both channels together.
  if (ParamId == MARGIN_COMMAND_VREF && Context->Outputs.MemoryType != MRC_TYPE_DDR4 && (ChannelMask & 3) == 3) {
    UINT8 Kind = GetMarginResultIndex(ParamId);
    UINT8 R = Rank == 0xFF ? 0 : (UINT8)(Rank & 3);
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      for (UINT8 Side = 0; Side < 2; Side++) Results[MarginIndex(Kind, R, 1, Byte, Side)] = Results[MarginIndex(Kind, R, 0, Byte, Side)];
    }
  }
  return Status;
}

namespace {
// What one bit-lane search works with; the side's flags and values are set up again for each side.
struct BitSearchFrame {
  MEMORY_INIT_CONTEXT *Context;
  UINT8 ChannelMask;
  UINT8 Rank;
  UINT32 *BitResults;
  UINT32 *ByteResults;
  UINT8 ParamId;
  BOOLEAN PerBit;
  // The byte-wide timing that is held off its centre while a per-bit id is searched.
  UINT8 Paired;
  UINT8 FanPoints;
  UINT8 Bytes;
  BOOLEAN PerRank;
  UINT32 StartLimit;
  UINT8 Loops[4];
  UINT8 Centre[MRC_CHANNELS][MRC_BYTES];
  // One side's search.
  INT32 Direction;
  BOOLEAN Mirror;
  // One flag bit per bit lane; a byte is finished when both of its masks are 0xFF.
  UINT8 FailFound[MRC_CHANNELS][MRC_BYTES];
  UINT8 PassFound[MRC_CHANNELS][MRC_BYTES];
  // The value each bit lane is tested at and where its inward walk stands.
  // For the ids that move a byte or a channel as one, every bit of a byte
  // (every byte of a channel) holds the same value.
  UINT8 Value[MRC_CHANNELS][MRC_BYTES][8];
  UINT8 Last[MRC_CHANNELS][MRC_BYTES][8];
};

// Each selected lane starts from its last result; the per-bit ids first move the paired timing off the centre.
VOID StartBitSide(BitSearchFrame &F, UINT8 Side) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Selected(Context, F.ChannelMask, Channel)) continue;
    UINT8 ChannelStart = 0xFF;
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      if (F.PerBit) {
        // Centre is half the byte's eye width in steps, so this puts the paired timing near the
        // edge, where a small per-bit change shows up as failures. A centre of 20 moves it by 18
        // steps, or by 22 for MARGIN_PER_BIT3, in the side's direction.
        INT32 Move = F.ParamId == MARGIN_PER_BIT3 ? F.Centre[Channel][Byte] + 2 : F.Centre[Channel][Byte] - 2;
        GetSetMarginParameter(Context, F.Paired, F.Direction * Move, 0, FALSE, Channel, F.Rank, Byte, 0, FALSE, 0, 0);
      }
      UINT8 ByteStart = 0xFF;
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        // Bit results are in whole steps, unlike the byte results, which are in tenths.
        UINT8 V = (UINT8)Min32(F.BitResults[BitResultIndex(Channel, Byte, Bit, Side)], F.StartLimit);
        F.Value[Channel][Byte][Bit] = V;
        if (V < ByteStart) ByteStart = V;
      }
      if (!F.PerBit) {
        for (UINT8 Bit = 0; Bit < 8; Bit++) F.Value[Channel][Byte][Bit] = ByteStart;
      }
      if (ByteStart < ChannelStart) ChannelStart = ByteStart;
    }
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        if (F.PerRank) F.Value[Channel][Byte][Bit] = ChannelStart;
        F.Last[Channel][Byte][Bit] = F.Value[Channel][Byte][Bit];
        F.BitResults[BitResultIndex(Channel, Byte, Bit, Side)] = F.Value[Channel][Byte][Bit];
      }
    }
  }
}

BOOLEAN AllBitLanesDone(CONST BitSearchFrame &F) {
  BOOLEAN AllDone = TRUE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Selected(F.Context, F.ChannelMask, Channel)) continue;
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      if ((F.FailFound[Channel][Byte] & F.PassFound[Channel][Byte]) != 0xFF) AllDone = FALSE;
    }
  }
  return AllDone;
}

// Every lane at its current value on every fan point, until a fan point fails every lane.
VOID TestBitLanes(BitSearchFrame &F) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  MchBarWrite8(Context, kTestStart, (UINT8)kTestMarker);
  for (UINT8 Fan = 0; Fan < F.FanPoints; Fan++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!Selected(Context, F.ChannelMask, Channel)) continue;
      for (UINT8 Byte = 0; Byte < (F.PerRank ? 1 : F.Bytes); Byte++) {
        if (F.PerBit) {
          UINT32 Word = 0;
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            UINT32 V = F.Value[Channel][Byte][Bit];
            V = V > 15 ? 15 : V;
            // The mirrored side counts down from the top of the 4-bit range: a search value of 3
            // is programmed as 12. The eight values are then packed with bit lane 0 in the lowest
            // nibble.
            if (F.Mirror) V = 15 - V;
            Word |= V << (4 * Bit);
          }
          GetSetMarginParameter(Context, F.ParamId, (INT32)Word, Fan, FALSE, Channel, F.Rank, Byte, 0, FALSE, 0, 0);
        } else {
          GetSetMarginParameter(Context, F.ParamId, F.Direction * F.Value[Channel][Byte][0], Fan, FALSE, Channel,
                                F.Rank, Byte, 0, FALSE, 0, 0);
        }
      }
    }
    RunTrainingTest(Context, F.ChannelMask, Context->Outputs.Training.TestKind, F.Loops, Fan == 0, 0);
    // After the last fan point there is nothing left to skip. Before that, the loop may stop only
    // when all bit lanes of each selected channel have failed, the ECC lanes included when ECC is
    // on.
    if (Fan + 1 < F.FanPoints) {
      BOOLEAN EveryLaneFails = TRUE;
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS && EveryLaneFails; Channel++) {
        if (!Selected(Context, F.ChannelMask, Channel)) continue;
        if (MchBarRead32(Context, Ch(kLaneFailLow, Channel)) != 0xFFFFFFFFu ||
            MchBarRead32(Context, Ch(kLaneFailHigh, Channel)) != 0xFFFFFFFFu ||
            (Context->Outputs.EccEnabled && (MchBarRead32(Context, Ch(kLaneFailEcc, Channel)) & 0xFF) != 0xFF)) {
          EveryLaneFails = FALSE;
        }
      }
      if (EveryLaneFails) break;
    }
  }
}

// One channel's bit lanes take the test's pass or fail.
VOID RecordBitResults(BitSearchFrame &F, UINT8 Side, UINT8 Channel) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  UINT32 Fail[3] = {MchBarRead32(Context, Ch(kLaneFailLow, Channel)), MchBarRead32(Context, Ch(kLaneFailHigh, Channel)),
                    MchBarRead32(Context, Ch(kLaneFailEcc, Channel))};
  for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
    // The search value has 4 bits, so 15 is the outer end; read timing may have less room than
    // that.
    UINT8 Limit = 15;
    if (F.ParamId == MARGIN_READ_TIMING) Limit = GetTimingRoom(Context, 1, Channel, F.Rank, Byte, Side, 15);
    UINT8 &FailFound = F.FailFound[Channel][Byte], &PassFound = F.PassFound[Channel][Byte];
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      UINT8 Mask = (UINT8)(1u << Bit);
      if (FailFound & PassFound & Mask) continue;
      UINT32 &Result = F.BitResults[BitResultIndex(Channel, Byte, Bit, Side)];
      UINT8 V = F.Value[Channel][Byte][Bit];
      // Four byte lanes share a fail word: byte 5, bit 2 is bit 10 of Fail[1], and byte 8 falls
      // into the ECC word.
      BOOLEAN Failed = (Fail[Byte / 4] >> (8 * (Byte % 4) + Bit)) & 1;
      if (!Failed) {
        PassFound |= Mask;
        if (V > Result) Result = V;
      } else {
        FailFound |= Mask;
        // A failure at or below the recorded value disproves it. The result drops to one step
        // below, and the pass flag is cleared so that the lower value has to pass a test of its
        // own.
        if (V <= Result) {
          Result = V == 0 ? 0 : V - 1u;
          PassFound &= (UINT8)~Mask;
        }
      }
      if (V >= Limit) FailFound |= Mask;
      // This comes after the failure handling on purpose: a failure at 0 clears the pass flag, and
      // it has to be set again because there is no lower value to try.
      if (V == 0) PassFound |= Mask;
    }
  }
}

// Per-bit ids: lanes not done move on their own, outward until they fail, then inward from where they started.
VOID MoveBitLanes(BitSearchFrame &F, UINT8 Channel) {
  for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      UINT8 Mask = (UINT8)(1u << Bit);
      if (F.FailFound[Channel][Byte] & F.PassFound[Channel][Byte] & Mask) continue;
      if ((F.FailFound[Channel][Byte] & Mask) == 0) {
        F.Value[Channel][Byte][Bit]++;
      } else if (F.Last[Channel][Byte][Bit] > 0) {
        // The inward walk goes from the side's start, not from the value that just failed. A lane
        // that started at 8 and failed there is tried at 7, then 6.
        F.Value[Channel][Byte][Bit] = F.Last[Channel][Byte][Bit] = (UINT8)(F.Last[Channel][Byte][Bit] - 1);
      } else {
        F.PassFound[Channel][Byte] |= Mask;
      }
    }
  }
}

// One value per byte (per channel for the per-rank ids): outward
// until every bit lane of it has failed, then inward from the start.
VOID MoveByteValues(BitSearchFrame &F, UINT8 Channel) {
  // Bit lanes that pass or fail at different values share one setting, so the value moves on until
  // the last of them is done. From a start of 10 it may climb to 14 for the strongest bit and then
  // jump to 9 for a bit that already failed at 10.
  BOOLEAN ChannelFailed = TRUE, ChannelDone = TRUE;
  for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
    if (F.FailFound[Channel][Byte] != 0xFF) ChannelFailed = FALSE;
    if ((F.FailFound[Channel][Byte] & F.PassFound[Channel][Byte]) != 0xFF) ChannelDone = FALSE;
  }
  for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
    BOOLEAN Done = F.PerRank ? ChannelDone : (F.FailFound[Channel][Byte] & F.PassFound[Channel][Byte]) == 0xFF;
    if (Done) continue;
    BOOLEAN Outward = F.PerRank ? !ChannelFailed : F.FailFound[Channel][Byte] != 0xFF;
    UINT8 V = F.Value[Channel][Byte][0], From = F.Last[Channel][Byte][0];
    if (Outward) {
      V++;
    } else if (From > 0) {
      V = From = (UINT8)(From - 1);
    } else {
      F.PassFound[Channel][Byte] = 0xFF;
    }
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      F.Value[Channel][Byte][Bit] = V;
      F.Last[Channel][Byte][Bit] = From;
    }
  }
}

// The side's results: per-bit ids back in register units with the paired timing restored, the others per byte.
VOID StoreBitSide(BitSearchFrame &F, UINT8 Side) {
  MEMORY_INIT_CONTEXT *Context = F.Context;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Selected(Context, F.ChannelMask, Channel)) continue;
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      if (F.PerBit) {
        // Back to register units: the mirrored side counted its values from 15 down.
        for (UINT8 Bit = 0; Bit < 8 && F.Mirror; Bit++) {
          UINT32 &Result = F.BitResults[BitResultIndex(Channel, Byte, Bit, Side)];
          Result = 15 - Min32(Result, 15);
        }
        GetSetMarginParameter(Context, F.Paired, 0, 0, FALSE, Channel, F.Rank, Byte, 0, FALSE, 0, 0);
      } else {
        UINT32 Smallest = 0xFFFFFFFFu;
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          Smallest = Min32(Smallest, F.BitResults[BitResultIndex(Channel, Byte, Bit, Side)]);
        }
        // The weakest bit lane limits the byte. The factor 10 brings whole steps to the tenths
        // that the byte results use.
        F.ByteResults[(Channel * 9 + Byte) * 2 + Side] = 10 * Smallest;
      }
    }
  }
}
}  // namespace

// For per-bit ids ByteResults is input only, the source of the centres. For the other ids it also
// receives each byte's margins.
VOID SearchBitMargins(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Rank, UINT32 *BitResults,
                      UINT32 *ByteResults, UINT8 ParamId) {
  BitSearchFrame F;
  F.Context = Context;
  F.ChannelMask = ChannelMask;
  F.Rank = Rank;
  F.BitResults = BitResults;
  F.ByteResults = ByteResults;
  F.ParamId = ParamId;
  F.PerBit = ParamId == MARGIN_TX_PER_BIT || ParamId == MARGIN_RX_PER_BIT || ParamId == MARGIN_PER_BIT3;
  F.Paired = ParamId == MARGIN_RX_PER_BIT ? 1 : ParamId == MARGIN_TX_PER_BIT ? 2 : 4;
  F.FanPoints = (UINT8)((ParamId >> 4) + 1);
  F.Bytes = LaneBytes(Context);
  F.PerRank = IsPerRankId(ParamId);
  // Per-bit ids move every bit lane on its own (the 4-bit deskews); the other
  // ids move one value per byte, and the per-rank ids one value per channel,
  // while each bit lane keeps its own pass and fail flags and result.
  F.StartLimit = F.PerRank ? 127 : 15;
  LoopCountSet(Context, F.Loops);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      CONST UINT32 *B = &ByteResults[(Channel * 9 + Byte) * 2];
      // The two sides are in tenths, so their sum over 20 is half the width in steps: 180 and 220
      // give 20.
      F.Centre[Channel][Byte] = (UINT8)Min32((B[0] + B[1]) / 20, 255);
    }
  }
  for (UINT8 Side = 0; Side < 2; Side++) {
    F.Direction = Side == 0 ? -1 : 1;
    F.Mirror = (ParamId == MARGIN_RX_PER_BIT && Side == 1) ||
               ((ParamId == MARGIN_TX_PER_BIT || ParamId == MARGIN_PER_BIT3) && Side == 0);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) F.FailFound[Channel][Byte] = F.PassFound[Channel][Byte] = 0;
    }
    StartBitSide(F, Side);
    for (UINT32 Iteration = 0; Iteration < kMaxIterations; Iteration++) {
      if (AllBitLanesDone(F)) break;
      TestBitLanes(F);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (!Selected(Context, ChannelMask, Channel)) continue;
        RecordBitResults(F, Side, Channel);
        if (F.PerBit) {
          MoveBitLanes(F, Channel);
        } else {
          MoveByteValues(F, Channel);
        }
      }
    }
    StoreBitSide(F, Side);
  }
  if (F.PerBit) {
    // The search leaves the per-bit settings at their common centre and does not program what it
    // found; the caller has to do that from BitResults.
    GetSetMarginParameter(Context, ParamId, (INT32)PER_BIT_CENTRE, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 0);
    return;
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < (F.PerRank ? 1 : F.Bytes); Byte++) {
      GetSetMarginParameter(Context, ParamId, 0, 0, FALSE, Channel, Rank, Byte, 0, FALSE, 0, 0);
    }
  }
}

// ---- Operations on the result array -------------------------------------------------------
namespace {
// A factor in tenths that the two reduce functions apply: 10 keeps a margin, 7 shrinks a fan id's
// margin from 180 to 126, and 0 marks an id they reject.
UINT32 ScaleOf(UINT8 ParamId, BOOLEAN ByteWise) {
  switch (ParamId) {
    case 1: case 2: case 4: case 5: return 10;
    case 0: case 6: case 11: case 12: case 13: return ByteWise ? 10 : 0;
    case 16: case 17: case 32: case 33: return 7;
    default: return 0;
  }
}
}  // namespace

// The smallest margin over ranks and bytes goes into byte 0 of TargetRank only. If TargetRank is
// one of the reduced ranks, its own byte 0 entries are lost.
UINT32 ReduceMarginOverRanks(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 RankMask,
                             UINT8 TargetRank) {
  UINT32 Scale = ScaleOf(ParamId, FALSE);
  if (Scale == 0) return MRC_UNSUPPORTED;
  UINT8 Kind = GetMarginResultIndex(ParamId);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = (UINT8)(RankMask & RankPresentMask(Context, Channel));
    if (Ranks == 0) continue;
    UINT32 Low = 0xFFFFFFFFu, High = 0xFFFFFFFFu;
    for (UINT8 R = 0; R < MRC_RANKS; R++) {
      if ((Ranks & (1u << R)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        Low = Min32(Low, Results[MarginIndex(Kind, R, Channel, Byte, 0)]);
        High = Min32(High, Results[MarginIndex(Kind, R, Channel, Byte, 1)]);
      }
    }
    Results[MarginIndex(Kind, TargetRank, Channel, 0, 0)] = Low * Scale / 10;
    Results[MarginIndex(Kind, TargetRank, Channel, 0, 1)] = High * Scale / 10;
  }
  return MRC_SUCCESS;
}

// TargetRank and RankMask stand in the opposite order to ReduceMarginOverRanks. TargetRank may be
// in the mask, since an entry is written only after all ranks have been read for it.
UINT32 ReduceByteMarginOverRanks(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 TargetRank,
                                 UINT8 RankMask) {
  UINT32 Scale = ScaleOf(ParamId, TRUE);
  if (Scale == 0) return MRC_UNSUPPORTED;
  UINT8 Kind = GetMarginResultIndex(ParamId);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = (UINT8)(RankMask & RankPresentMask(Context, Channel));
    if (Ranks == 0) continue;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      for (UINT8 Side = 0; Side < 2; Side++) {
        UINT32 Smallest = 0xFFFFFFFFu;
        for (UINT8 R = 0; R < MRC_RANKS; R++) {
          if (Ranks & (1u << R)) Smallest = Min32(Smallest, Results[MarginIndex(Kind, R, Channel, Byte, Side)]);
        }
        Results[MarginIndex(Kind, TargetRank, Channel, Byte, Side)] = Smallest * Scale / 10;
      }
    }
  }
  return MRC_SUCCESS;
}

UINT32 ExpandFanMargins(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 Rank) {
  if (ParamId != 16 && ParamId != 17 && ParamId != 32 && ParamId != 33) return MRC_UNSUPPORTED;
  UINT8 Kind = GetMarginResultIndex(ParamId);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      for (UINT8 Side = 0; Side < 2; Side++) {
        UINT32 &Entry = Results[MarginIndex(Kind, Rank & 3, Channel, Byte, Side)];
        // Entries grow by half, from 126 to 189, on every call, so this must run once for each
        // search.
        Entry = Entry * 15 / 10;
      }
    }
  }
  return MRC_SUCCESS;
}

UINT32 ApplyDeviceVrefOffsets(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 RankMask) {
  UINT8 Kind = GetMarginResultIndex(ParamId);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = (UINT8)(RankMask & RankPresentMask(Context, Channel));
    for (UINT8 R = 0; R < MRC_RANKS; R++) {
      if ((Ranks & (1u << R)) == 0) continue;
      INT32 RankVref = GetRankWriteVref(Context, Channel, R);
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        // A device code three steps above the rank's gives D = 30: a window of 200 and 200 around
        // the rank code becomes 230 and 170 around the device code. Its width stays the same
        // unless a side is cut at 0.
        INT32 D = (GetDeviceWriteVref(Context, Channel, R, Byte) - RankVref) * 10;
        UINT32 &Low = Results[MarginIndex(Kind, R, Channel, Byte, 0)];
        UINT32 &High = Results[MarginIndex(Kind, R, Channel, Byte, 1)];
        INT32 NewLow = (INT32)Low + D, NewHigh = (INT32)High - D;
        Low = NewLow < 0 ? 0 : (UINT32)NewLow;
        High = NewHigh < 0 ? 0 : (UINT32)NewHigh;
      }
    }
  }
  return MRC_SUCCESS;
}

VOID AverageDeviceVref(MEMORY_INIT_CONTEXT *Context, UINT8 RankMask) {
  UINT8 Devices = LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = (UINT8)(RankMask & RankPresentMask(Context, Channel));
    for (UINT8 R = 0; R < MRC_RANKS; R++) {
      if ((Ranks & (1u << R)) == 0) continue;
      INT32 Sum = 0;
      for (UINT8 Device = 0; Device < Devices; Device++) Sum += GetDeviceWriteVref(Context, Channel, R, Device);
      UINT16 Mr6 = Context->Outputs.Channel[Channel].ModeRegisters[R / 2][R & 1][6];
      // Only the cached MR6 changes here. Its low seven bits take the code of the mean offset,
      // which the division rounds toward zero, and the higher bits are kept.
      Context->Outputs.Channel[Channel].ModeRegisters[R / 2][R & 1][6] =
          (UINT16)((Mr6 & 0xFF80) | VrefOffsetToMr6Code((INT8)(Sum / Devices)));
    }
  }
}

UINT32 MeasureByteEyeWidths(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Rank, UINT8 ParamId,
                            CONST UINT8 CounterLane[9], UINT32 *Width, UINT32 *HalfWidth, EDGE_ESTIMATE_STATS *Stats) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  // Rank is an index here. Reducing a single rank onto itself only applies the scale, so a fan id
  // starts its search from 0.7 of the earlier margin; the other supported ids keep their entries.
  ReduceByteMarginOverRanks(Context, Results, ParamId, Rank, (UINT8)(1u << Rank));
  BOOLEAN DeviceVref = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && ParamId == MARGIN_WRITE_VREF;
  // The DDR4 write Vref search expects a rank mask, the others an index. The single-bit mask makes
  // the search store into this same rank's slot.
  UINT8 SearchRank = DeviceVref ? (UINT8)(1u << Rank) : Rank;
  UINT32 Status = SearchByteMargins(Context, Results, ChannelMask, SearchRank, SearchRank, ParamId, CounterLane,
                                    DeviceVref ? 36 : 63, Stats);
  ExpandFanMargins(Context, Results, ParamId, Rank);
  UINT8 Kind = GetMarginResultIndex(ParamId);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT32 Smallest = 24;
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      UINT32 Sum = Results[MarginIndex(Kind, Rank, Channel, Byte, 0)] + Results[MarginIndex(Kind, Rank, Channel, Byte, 1)];
      Width[Channel * 9 + Byte] = Sum / 10;
      // Margins of 180 and 220 tenths give a width of 40 steps and a half width of 20, which is
      // capped at 24.
      HalfWidth[Channel * 9 + Byte] = Min32(Sum / 20, 24);
      if (Byte < LaneBytes(Context)) Smallest = Min32(Smallest, HalfWidth[Channel * 9 + Byte]);
    }
    if (ParamId == MARGIN_WRITE_VREF) {
      // The whole channel takes the smallest half width among the lanes in use, since this Vref is
      // moved for the rank as a whole.
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) HalfWidth[Channel * 9 + Byte] = Smallest;
    }
  }
  return Status;
}

BOOLEAN ApplyWideEyeLaneMode(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId) {
  if (ParamId != MARGIN_READ_TIMING && ParamId != MARGIN_WRITE_TIMING) return FALSE;
  // The bar is the mean of the two requirements. A lane qualifies only if its narrowest present
  // rank is strictly wider, because the mode set below belongs to the lane and affects all its
  // ranks.
  UINT32 Threshold = ((UINT32)GetMarginRequirement(Context, ParamId, 1) + GetMarginRequirement(Context, ParamId, 0)) / 2;
  UINT8 Kind = GetMarginResultIndex(ParamId);
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  BOOLEAN Changed = FALSE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    if (Present == 0) continue;
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      UINT32 W = 0xFFFFFFFFu;
      for (UINT8 R = 0; R < MRC_RANKS; R++) {
        if (Present & (1u << R)) {
          W = Min32(W, Results[MarginIndex(Kind, R, Channel, Byte, 0)] + Results[MarginIndex(Kind, R, Channel, Byte, 1)]);
        }
      }
      if (W <= Threshold) continue;
      for (UINT8 R = 0; R < MRC_RANKS; R++) {
        if ((Present & (1u << R)) == 0) continue;
        // The lane's per-bit settings go to 0 on every present rank. The timing shift of 8 steps
        // below goes with that, so the two must stay together.
        GetSetMarginParameter(Context, ParamId == MARGIN_READ_TIMING ? MARGIN_RX_PER_BIT : MARGIN_TX_PER_BIT, 0, 0,
                              FALSE, Channel, R, Byte, 0, TRUE, 0, 0);
      }
      for (UINT8 R = 0; R < MRC_RANKS; R++) {
        if ((Present & (1u << R)) == 0) continue;
        if (ParamId == MARGIN_READ_TIMING) {
          // The subtraction stops at 0 so that the unsigned delay cannot wrap: 8 or less becomes
          // 0, and 20 becomes 12.
          C->ReadStrobeDelayA[R][Byte] = (UINT8)(C->ReadStrobeDelayA[R][Byte] <= 8 ? 0 : C->ReadStrobeDelayA[R][Byte] - 8);
          C->ReadStrobeDelayB[R][Byte] = (UINT8)(C->ReadStrobeDelayB[R][Byte] <= 8 ? 0 : C->ReadStrobeDelayB[R][Byte] - 8);
          WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
        } else {
          // The data delay moves the other way and stops at 511, the top of its range; 503 is the
          // last value that can take the full 8.
          C->TxDataDelay[R][Byte] = (UINT16)(C->TxDataDelay[R][Byte] >= 503 ? 511 : C->TxDataDelay[R][Byte] + 8);
          WriteTxRankTiming(Context, Channel, R, Byte, 255, 0);
        }
      }
      // The mode bit is collected in the saved copy first. The registers are written from the
      // copies in one go at the end, for all lanes, and not at all if no lane changed.
      Copies->Channel[Channel].SavedLaneControl[Byte] |= ParamId == MARGIN_READ_TIMING ? BIT30 : BIT29;
      Changed = TRUE;
    }
  }
  if (!Changed) return FALSE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (RankPresentMask(Context, Channel) == 0) continue;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      MchBarWrite32(Context, GetDataLaneReg70(Channel, Byte), Copies->Channel[Channel].SavedLaneControl[Byte]);
    }
  }
  return TRUE;
}
