/** @file
  The memory supply and the Vref starting points the bus impedances predict.

  Before the Vrefs are trained they are put where the electrical model puts
  the middle of the data eye: the controller's read Vref from the DRAM's
  driver against the termination the other ranks present, and each DRAM
  rank's write Vref from the controller's driver against the DIMM
  terminations. Every DRAM termination carries 15 ohms of series path.
**/
#include "Optimizer/Electrical.h"

namespace {
BOOLEAN IsOpen(UINT16 Ohms) { return Ohms == MRC_IMPEDANCE_OFF; }
UINT16 WithSeries(UINT16 Ohms) { return IsOpen(Ohms) ? Ohms : (UINT16)(Ohms + MRC_SERIES_OHMS); }
// A zero byte of the board's termination table and a zero write termination both mean open.
UINT16 OpenIfZero(UINT16 Ohms) { return Ohms == 0 ? (UINT16)MRC_IMPEDANCE_OFF : Ohms; }

UINT8 DimmRanks(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm) {
  return CountSetBits((RankPresentMask(Context, Channel) >> (2 * Dimm)) & 3);
}

// Rounded to nearest with halves away from zero.
INT32 DivideRounded(INT64 Numerator, INT64 Denominator) {
  if (Denominator < 0) {
    Numerator = -Numerator;
    Denominator = -Denominator;
  }
  INT64 Half = Denominator / 2;
  return (INT32)(Numerator >= 0 ? (Numerator + Half) / Denominator : -((-Numerator + Half) / Denominator));
}

UINT16 Board16(CONST MEMORY_INIT_CONTEXT *Context, UINTN Offset) {
  return (UINT16)(Context->Inputs.Board16[Offset] | (Context->Inputs.Board16[Offset + 1] << 8));
}
}  // namespace

UINT16 GetCompReferenceOhms(CONST MEMORY_INIT_CONTEXT *Context, UINT8 Index) {
  return Index < 3 ? Board16(Context, 2u * Index) : 0;
}

UINT16 GetCompTargetOhms(CONST MEMORY_INIT_CONTEXT *Context, UINT8 Index) {
  return Index < 5 ? Board16(Context, 6u + 2u * Index) : 0;
}

UINT32 GetProfileVdd(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  UINT32 Vdd = Profile < MRC_PROFILES ? Context->SaveData.Voltage[Profile] : 0;
  // The Vref formulas divide by the voltage: a profile without one runs at the type's nominal supply.
  if (Vdd == 0) Vdd = Context->Outputs.MemoryType == MRC_TYPE_DDR3 ? 1350 : 1200;
  return Vdd;
}

UINT16 ParallelOhms(UINT16 A, UINT16 B) {
  if (IsOpen(A)) return B;
  if (IsOpen(B)) return A;
  UINT32 Sum = (UINT32)A + B;
  if (Sum == 0) return 0;
  return (UINT16)(((UINT32)A * B + Sum / 2) / Sum);
}

UINT8 ApplyMemoryVoltage(MEMORY_INIT_CONTEXT *Context, UINT32 RequestedMillivolts, UINT32 *SettleTime) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  UINT32 Default = Context->Outputs.MemoryType == MRC_TYPE_DDR3 ? 1350 : 1200;
  UINT32 Current = Host->GetMemoryVoltage != NULL ? Host->GetMemoryVoltage(Context, Default) : Default;
  UINT8 Changed = 0;
  if (Current != RequestedMillivolts && Host->SetMemoryVoltage != NULL) {
    Host->SetMemoryVoltage(Context, Default, RequestedMillivolts);
    Changed = 1;
  }
  if (SettleTime != NULL) *SettleTime += Context->Inputs.VoltageSettleUs;
  Context->Outputs.State.VoltageApplied = 1;
  return Changed;
}

UINT8 GetOtherDimm(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask) {
  UINT8 Own = (RankMask & 3) != 0 ? 0 : 1;
  UINT8 Other = (UINT8)(1 - Own);
  return DimmRanks(Context, Channel, Other) != 0 ? Other : Own;
}

UINT16 GetRankTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, BOOLEAN OthersOnly,
                          BOOLEAN FromTable) {
  UINT32 Type = Context->Outputs.MemoryType;
  if (Type == MRC_TYPE_LPDDR3) return MRC_IMPEDANCE_OFF;
  BOOLEAN Ddr4 = Type == MRC_TYPE_DDR4;
  UINT8 Dimm = (UINT8)((Rank / 2) & 1), OtherDimm = (UINT8)(1 - Dimm);
  BOOLEAN TwoDimms = DimmRanks(Context, Channel, 0) != 0 && DimmRanks(Context, Channel, 1) != 0;
  UINT8 OtherRank = (UINT8)(2 * OtherDimm);
  UINT16 W, N, P = MRC_IMPEDANCE_OFF, NOther = MRC_IMPEDANCE_OFF, POther = MRC_IMPEDANCE_OFF;
  if (FromTable) {
    CONST UINT8 *Own = GetOdtEntry(Context, Channel, Dimm);
    CONST UINT8 *Other = TwoDimms ? GetOdtEntry(Context, Channel, OtherDimm) : NULL;
    W = Own != NULL ? Own[0] : 0;
    N = OpenIfZero(Own != NULL ? Own[1] : 0);
    if (Ddr4) P = OpenIfZero(Own != NULL ? Own[2] : 0);
    if (Other != NULL) {
      NOther = OpenIfZero(Other[1]);
      if (Ddr4) POther = OpenIfZero(Other[2]);
    }
  } else {
    W = GetDimmImpedanceOhms(Context, Channel, Rank, OptDimmRttWr, FALSE, 0);
    N = GetDimmImpedanceOhms(Context, Channel, Rank, OptDimmRttNom, FALSE, 0);
    if (Ddr4) P = GetDimmImpedanceOhms(Context, Channel, Rank, OptDimmRttPark, FALSE, 0);
    if (TwoDimms) {
      NOther = GetDimmImpedanceOhms(Context, Channel, OtherRank, OptDimmRttNom, FALSE, 0);
      if (Ddr4) POther = GetDimmImpedanceOhms(Context, Channel, OtherRank, OptDimmRttPark, FALSE, 0);
    }
  }
  W = OpenIfZero(W);
  // The rank's own termination while it is written.
  UINT16 Own = Ddr4 ? WithSeries(W) : (!IsOpen(W) ? WithSeries(W) : WithSeries(N));
  // What the other ranks present: the own DIMM's second rank parks (DDR4), the
  // other DIMM terminates nominally and, with two ranks, parks its second rank.
  UINT16 Park = MRC_IMPEDANCE_OFF;
  if (Ddr4) {
    if (DimmRanks(Context, Channel, Dimm) >= 2) Park = WithSeries(P);
    if (TwoDimms && DimmRanks(Context, Channel, OtherDimm) >= 2) Park = ParallelOhms(Park, WithSeries(POther));
  }
  UINT16 Others;
  if (!TwoDimms) {
    Others = Ddr4 ? Park : (UINT16)MRC_IMPEDANCE_OFF;
  } else {
    Others = WithSeries(NOther);
    if (Ddr4) Others = ParallelOhms(Others, Park);
  }
  return OthersOnly ? Others : ParallelOhms(Own, Others);
}

INT8 SetReadVrefFromTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT16 Termination) {
  UINT32 V = GetProfileVdd(Context);
  // The eye midpoint of a driver into this termination, relative to 0.75 x V in steps of V / 192.
  UINT32 E = (V * ((UINT32)Termination + 98) / ((UINT32)Termination + 49)) / 2;
  INT32 Code = DivideRounded(768 * (INT64)E - 576 * (INT64)V, 4 * (INT64)V);
  if (Context->Inputs.GroupA) Code = 0;
  // The register field holds -32..31; a wider result would change its sign.
  if (Code < -32) Code = -32;
  if (Code > 31) Code = 31;
  MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
  UINT8 Present = RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Present & (1u << Rank)) == 0) continue;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      Cache->ReadVref[Byte] = (UINT8)(Code & 0x3F);
      WriteRxRankTiming(Context, Channel, Rank, Byte, 255, 0);
    }
    SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
  }
  return (INT8)Code;
}

VOID InitReadVrefFromTermination(MEMORY_INIT_CONTEXT *Context, BOOLEAN FromTable) {
  UINT32 R = GetCompTargetOhms(Context, 0);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    if (Present == 0) continue;
    UINT32 Sum = 0, Count = 0;
    BOOLEAN SeenTwoRank = FALSE;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      UINT8 Dimm = Rank / 2;
      BOOLEAN TwoRank = DimmRanks(Context, Channel, Dimm) >= 2;
      // A two-rank second DIMM after one-rank ranks sets the average alone;
      // after a two-rank DIMM a one-rank DIMM is left out.
      if (TwoRank && !SeenTwoRank && Dimm == 1) {
        Sum = 0;
        Count = 0;
      }
      if (!TwoRank && SeenTwoRank) break;
      if (TwoRank) SeenTwoRank = TRUE;
      Sum += GetRankTermination(Context, Channel, Rank, TRUE, FromTable);
      Count++;
    }
    UINT32 Average = Count != 0 ? Sum / Count : MRC_IMPEDANCE_OFF;
    UINT32 Combined = R + Average != 0 ? R * Average / (R + Average) : 0;
    SetReadVrefFromTermination(Context, Channel, (UINT16)Combined);
  }
}

VOID SetWriteVrefFromTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT16 DriverOhms,
                                 UINT16 RttWrite, UINT16 Termination) {
  UINT32 V = GetProfileVdd(Context);
  UINT32 Divider = (UINT32)DriverOhms + Termination;
  // The high level at the DRAM pin: the controller's driver against the bus termination.
  UINT32 X = (V * ((UINT32)Termination + 2u * DriverOhms) / (Divider != 0 ? Divider : 1)) / 2;
  // The DRAM's own write termination pulls it towards V through the series path; open leaves it.
  UINT32 Y = (RttWrite == 0 || IsOpen(RttWrite))
                 ? X
                 : (X * RttWrite + MRC_SERIES_OHMS * V) / ((UINT32)RttWrite + MRC_SERIES_OHMS);
  INT32 Offset = DivideRounded(1000 * (INT64)Y - 820000, 7800);
  if (Offset < -128) Offset = -128;
  if (Offset > 127) Offset = 127;
  UINT8 Ranks = RankMask & RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (Ranks & (1u << Rank)) SetRankDramVref(Context, Channel, Rank, (INT8)Offset, TRUE);
  }
}

VOID InitWriteVrefFromTermination(MEMORY_INIT_CONTEXT *Context) {
  UINT16 Driver = GetCompTargetOhms(Context, 1);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      UINT16 W = GetDimmImpedanceOhms(Context, Channel, Rank, OptDimmRttWr, FALSE, 0);
      UINT16 T = GetRankTermination(Context, Channel, Rank, FALSE, FALSE);
      SetWriteVrefFromTermination(Context, Channel, (UINT8)(1u << Rank), Driver, OpenIfZero(W), T);
    }
  }
}
