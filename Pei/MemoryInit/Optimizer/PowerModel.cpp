/** @file
  The data interface's power model: the impedances of both sides of the bus
  (the processor's from the comp engine, the DRAM's from its mode registers),
  the read and write power a setting costs as polynomials over them, and the
  step that reports how much the optimization saved.

  Integer arithmetic only: the optimizer estimates once per grid point and
  byte, and the last coefficient record of each table is kept so that calls
  with the same key skip the table scan.
**/
#include "Optimizer/Electrical.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Register/McCompRegs.h>

using namespace McCompRegs;

namespace {
INT64 Clamp64(INT64 Value, INT64 Low, INT64 High) { return Value < Low ? Low : Value > High ? High : Value; }

// The whole CpuFamilyModel value is compared, so a new family member has to be added here before
// GetCpuImpedanceOhms uses its leg multipliers and equalization scaling for it.
BOOLEAN IsGroupAModel(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.CpuFamilyModel == 0x406E0 || Context->Inputs.CpuFamilyModel == 0x806E0;
}

// Rank 0..3 splits into DIMM and rank within the DIMM, so rank 3 reads entry [1][1]. Mr is a slot
// in the saved array rather than always a register number, and Channel is not checked here:
// callers must have range-checked it.
UINT16 GetRankMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  return Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Mr];
}

constexpr UINT16 kOff = MRC_IMPEDANCE_OFF;
// These tables are indexed by the raw mode register encoding, so the order of entries is fixed by
// the DRAM. A value of kOff means open, not a resistance.
constexpr UINT16 kDdr3RttNom[] = {kOff, 60, 120, 40, 20, 30};
// Entry 0 of the write termination tables is 0, not kOff: dynamic termination is disabled, and
// EstimateDramIoPower then falls back to the nominal one.
constexpr UINT16 kDdr3RttWr[] = {0, 60, 120};
constexpr UINT16 kDdr4RttNomPark[] = {kOff, 60, 120, 40, 240, 48, 80, 34};
constexpr UINT16 kDdr4RttWr[] = {0, 120, 240, kOff, 80};
constexpr UINT16 kLpddrOdt[] = {kOff, 60, 120, 240};
constexpr UINT16 kDdr3Driver[] = {40, 34};
constexpr UINT16 kDdr4Driver[] = {34, 48};
constexpr UINT16 kLpddrDriver[] = {34, 40, 48};
constexpr UINT8 kLpddrMr11Slot = 7;

// An index past the end takes the last entry, so a reserved encoding still gives a usable value:
// index 7 in the six-entry DDR3 nominal table yields 30 ohms.
template <UINTN N> UINT16 Lookup(CONST UINT16 (&Table)[N], UINT32 Index) { return Table[Index < N ? Index : N - 1]; }

// The static read power's coefficient pair by I/O supply and memory type.
VOID StaticPair(UINT32 Type, UINT32 Vin, UINT32 *A, UINT32 *B) {
  // The low supply is tested first and overrides the memory type, so DDR3 at 850 mV gets 1288 and
  // 900 too.
  if (Vin < 900) {
    *A = 1288;
    *B = 900;
  } else if (Type == MRC_TYPE_DDR3) {
    *A = 1800;
    *B = 1180;
  } else {
    *A = 1525;
    *B = 1105;
  }
}

// Estimates accumulate in the field, so the caller has to zero the record before the first byte.
// The sum saturates: 65000 plus 1000 stays at 65535.
VOID AddPower(UINT16 *Field, INT64 Estimate) {
  // A negative estimate would wrap, a large one overflow: the fields take 0..0xFFFF.
  // The estimate is a packed record, so the field may sit at an odd address.
  INT64 Sum = (INT64)ReadUnaligned16(Field) + Clamp64(Estimate, 0, 0xFFFF);
  WriteUnaligned16(Field, (UINT16)Clamp64(Sum, 0, 0xFFFF));
}

// On FALSE, *Value is left untouched. Null arrays count as an empty grid, which makes the
// estimator work from the current register settings. The first match wins if an id appears twice.
BOOLEAN FindGridValue(CONST UINT8 *Params, CONST INT8 *Values, UINT8 Count, UINT8 Id, INT8 *Value) {
  for (UINT8 I = 0; Params != NULL && Values != NULL && I < Count; I++) {
    if (Params[I] == Id) {
      *Value = Values[I];
      return TRUE;
    }
  }
  return FALSE;
}

// A plain cast would turn -1 into 255, which Lookup would resolve to the last table entry instead
// of the first.
UINT8 IndexOf(INT8 Value) { return Value < 0 ? 0 : (UINT8)Value; }

// The DRAM impedance of Kind, from the grid when it sweeps the kind (or the
// combined parameter 8), else from the mode registers.
UINT16 DimmImpedanceAt(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Kind, CONST UINT8 *Params,
                       CONST INT8 *Values, UINT8 Count) {
  INT8 V;
  if (FindGridValue(Params, Values, Count, Kind, &V)) {
    return GetDimmImpedanceOhms(Context, Channel, Rank, Kind, TRUE, IndexOf(V));
  }
  // The combined parameter packs two table indices in one byte, write termination in the high
  // nibble and nominal in the low one. On DDR4, 0x21 means 240 ohms for writes and 60 nominal. A
  // separately swept kind has already taken precedence above.
  if ((Kind == OptDimmRttWr || Kind == OptDimmRttNom) && FindGridValue(Params, Values, Count, OptDimmOdtBoth, &V)) {
    UINT8 Both = (UINT8)V;
    return GetDimmImpedanceOhms(Context, Channel, Rank, Kind, TRUE, Kind == OptDimmRttWr ? Both >> 4 : Both & 0xF);
  }
  return GetDimmImpedanceOhms(Context, Channel, Rank, Kind, FALSE, 0);
}

UINT16 CpuImpedanceAt(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Kind,
                      CONST UINT8 *Params, CONST INT8 *Values, UINT8 Count, UINT8 CompCode) {
  INT8 V = 0;
  BOOLEAN Swept = FindGridValue(Params, Values, Count, Kind, &V);
  // A CompCode of 0 means the caller supplied none, and a kind outside the grid must not use a
  // code that belongs to another parameter. In both cases GetCpuImpedanceOhms reads the codes
  // itself.
  if (!Swept || CompCode == 0) return GetCpuImpedanceOhms(Context, Channel, Rank, Byte, Kind, Swept, V, FALSE, 0, 0);
  // The optimizer hands over the comp code of the swept parameter: no comp read per grid point.
  UINT32 Control = GetRegisterCopies(Context)->CompControl0;
  INT8 Reference = Kind == OptReadTermination ? (INT8)SignedField(Control, kCompFields[0].Shift, kCompFields[0].Bits)
                                              : (INT8)SignedField(Control, kCompFields[1].Shift, kCompFields[1].Bits);
  return GetCpuImpedanceOhms(Context, Channel, Rank, Byte, Kind, TRUE, V, TRUE, Reference, CompCode);
}

// Pass-record step data: the cached coefficient records, as table index + 1 (0 none).
constexpr UINTN kWriteCacheSlot = 0, kReadCacheSlot = 1;

// The kept index is a single byte with 0 reserved for none, so a table may hold at most 255
// records. Read and write use separate slots, otherwise alternating lookups would evict each
// other.
VOID FindCached(MEMORY_INIT_CONTEXT *Context, UINTN Slot, UINT32 Key, CONST POWER_COEFFICIENTS *Table, UINT32 Count,
                CONST POWER_COEFFICIENTS **Record) {
  UINT8 *Kept = &Context->PassRecord->StepData1[Slot];
  // The upper bound check keeps a stored index beyond this table from forming a pointer outside
  // it; such a value is treated as an empty cache.
  CONST POWER_COEFFICIENTS *Cache = (*Kept != 0 && *Kept <= Count) ? &Table[*Kept - 1] : NULL;
  FindPowerCoefficients(&Cache, &Key, Table, Count);
  *Kept = (UINT8)(Cache - Table + 1);
  *Record = Cache;
}
}  // namespace

// With UseValue set, Value is a table index in the DRAM's own encoding, not ohms; otherwise the
// index is decoded from the saved mode registers. Bad channels, ranks and kinds read as open.
UINT16 GetDimmImpedanceOhms(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Kind, BOOLEAN UseValue,
                            UINT8 Value) {
  if (Channel >= MRC_CHANNELS || Rank >= MRC_RANKS) return kOff;
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN Lpddr = Type == MRC_TYPE_LPDDR3, Ddr3 = Type == MRC_TYPE_DDR3;
  switch (Kind) {
    case OptDimmRttWr: {
      if (Lpddr) return Lookup(kLpddrOdt, UseValue ? Value : GetRankMr(Context, Channel, Rank, kLpddrMr11Slot) & 3);
      // The field starts at bit 9 of MR2 and is two bits wide on DDR3, three on DDR4. An MR2 of
      // 0x400 gives index 2: 120 ohms on DDR3, 240 on DDR4.
      UINT32 Index = UseValue ? Value : (GetRankMr(Context, Channel, Rank, 2) >> 9) & (Ddr3 ? 3 : 7);
      return Ddr3 ? Lookup(kDdr3RttWr, Index) : Lookup(kDdr4RttWr, Index);
    }
    case OptDimmRttNom: case OptDimmRttNomOther: {
      UINT16 Mr1 = GetRankMr(Context, Channel, Rank, 1);
      if (Ddr3) {
        // DDR3 scatters the three bits of this field over MR1 bits 9, 6 and 2. With bits 6 and 2
        // set the index is 3, which is 40 ohms.
        UINT32 Index = UseValue ? Value : ((Mr1 >> 9) & 1) * 4 + ((Mr1 >> 6) & 1) * 2 + ((Mr1 >> 2) & 1);
        return Lookup(kDdr3RttNom, Index);
      }
      return Lookup(kDdr4RttNomPark, UseValue ? Value : (Mr1 >> 8) & 7);
    }
    case OptDimmRttPark: case OptDimmRttParkOther:
      if (Type != MRC_TYPE_DDR4) return kOff;
      return Lookup(kDdr4RttNomPark, UseValue ? Value : (GetRankMr(Context, Channel, Rank, 5) >> 6) & 7);
    case OptDimmDrive: {
      UINT16 Mr1 = GetRankMr(Context, Channel, Rank, 1);
      if (Lpddr) {
        // LPDDR3 driver codes start at 1 while the table starts at 0. Code 2 becomes index 1, 40
        // ohms; code 0 is held at 34 ohms and codes above 3 at 48.
        INT32 Code = (INT32)(GetRankMr(Context, Channel, Rank, 3) & 0xF) - 1;
        return Lookup(kLpddrDriver, UseValue ? Value : (UINT32)(Code < 0 ? 0 : Code > 2 ? 2 : Code));
      }
      if (Ddr3) return Lookup(kDdr3Driver, UseValue ? Value : ((Mr1 >> 5) & 1) * 2 + ((Mr1 >> 1) & 1));
      return Lookup(kDdr4Driver, UseValue ? Value : (Mr1 >> 1) & 3);
    }
    default:
      return kOff;
  }
}

// The reference resistor and the Vref code set a target, which is scaled by the ratio of the legs
// on at compensation to the legs on now. Unsupported kinds and bad indices return 0, unlike the
// DRAM side, which returns kOff.
UINT16 GetCpuImpedanceOhms(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Kind,
                           BOOLEAN UseValue, INT8 Value, BOOLEAN UseCodes, INT8 VrefCode, UINT8 CompCode) {
  if (Kind != OptWriteDrive && Kind != OptWriteEqualization && Kind != OptReadTermination) return 0;
  if (Channel >= MRC_CHANNELS || Rank >= MRC_RANKS || Byte >= MRC_BYTES) return 0;
  BOOLEAN Termination = Kind == OptReadTermination;
  UINT32 Control0 = MchBarRead32(Context, kCompControl0);
  if (!UseCodes) {
    CompCode = ReadOptimizationCompCode(Context, Kind, 0);
    VrefCode = Termination ? (INT8)SignedField(Control0, kCompFields[0].Shift, kCompFields[0].Bits)
                           : (INT8)SignedField(Control0, kCompFields[1].Shift, kCompFields[1].Bits);
  }
  MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
  UINT32 Offsets = Cache->CompOffsets[Byte];
  BOOLEAN GroupA = IsGroupAModel(Context);
  INT64 L, M, S, H, Setting;
  UINT16 Resistor;
  if (Termination) {
    L = (Control0 & kTerminationRange) ? 0 : 1;
    M = GroupA ? 1 : 2;
    S = 5;
    H = 48;
    Resistor = GetCompReferenceOhms(Context, 0);
    Setting = UseValue ? Value : SignedField(Offsets, kTermUpShift, kTermBits);
  } else {
    UINT8 Tx = Cache->TxSetting6[Rank][Byte];
    L = 1;
    M = GroupA ? 2 : 3;
    // Bits 4 and 5 of the transmit setting select 2 to 5 static segments, scaled by the leg
    // multiplier: a field of 1 with M = 3 gives S = 9.
    S = (((Tx >> 4) & 3) + 2) * M;
    H = 32;
    Resistor = GetCompReferenceOhms(Context, 1);
    if (UseValue) {
      Setting = Value;
    } else if (Kind == OptWriteDrive) {
      Setting = SignedField(Offsets, kDriveUpShift, kDriveBits);
    } else {
      Setting = Tx & 0xF;
      if (GroupA) Setting = (2 * Setting + 2) / 3;
    }
  }
  // Guards the division below: with H = 32, a Vref code of -32 would make the divisor zero.
  if (VrefCode + H == 0) return 0;
  // Resistor 100, VrefCode 0, H 32, S 9, L 1 and CompCode 20 give T = 100 * (414 + 200) = 61400.
  // For drive with Setting 0 and M = 3, U is 614 * 3 = 1842 and the result 33 ohms. The resistor
  // term is truncated before the multiplication.
  INT64 T = ((INT64)Resistor * (H - VrefCode) / (VrefCode + H)) * (S * L * 46 + (INT64)CompCode * 10);
  INT64 U;
  if (Kind == OptWriteEqualization) {
    U = Setting * 46;
    // No equalization legs enabled means an open path, and returning here also avoids dividing by
    // zero. For comparison, Setting 4 with T = 61400 gives U = 184 and 334 ohms.
    if (U == 0) return kOff;
  } else {
    U = ((INT64)CompCode + Setting) * 10 + S * L * 46;
    // A strongly negative offset can cancel the comp code; the floor of 1 keeps the divisor
    // positive and lets the final clamp bound the result.
    if (U < 1) U = 1;
    U *= M;
  }
  INT64 Ohms = U > 0 ? (T + U / 2) / U : (T - U / 2) / U;
  return (UINT16)Clamp64(Ohms, 0, 0xFFFF);
}

// The linear term uses the raw input, the quadratic and cross terms its distance from the mean.
// For the first write record with inputs at their means (55, 50, 400, 250), only linear terms
// remain: (115462438 - 44556525) / 100000 = 709.
INT32 EvaluatePowerPolynomial(CONST UINT16 *Inputs, CONST POWER_COEFFICIENTS *Record, UINT8 Count) {
  if (Inputs == NULL || Record == NULL) return 0;
  if (Count > 6) Count = 6;
  // Products of impedances up to 700 ohms leave 32 bits: the sum is kept in 64.
  INT64 P = Record->Constant;
  INT64 Centred[6];
  for (UINT8 I = 0; I < Count; I++) {
    CONST POWER_INPUT_COEFFICIENTS *C = &Record->Input[I];
    Centred[I] = (INT64)Inputs[I] - C->Mean;
    P += (INT64)C->Linear * Inputs[I] + (INT64)C->Quadratic * Centred[I] * Centred[I];
    // Only earlier inputs are paired, so each pair counts once and Centred[J] is already filled
    // in.
    for (UINT8 J = 0; J < I; J++) P += (INT64)C->Cross[J] * Centred[J] * Centred[I];
  }
  return (INT32)Clamp64(P / 100000, -0x7FFFFFFF - 1, 0x7FFFFFFF);
}

VOID FindPowerCoefficients(CONST POWER_COEFFICIENTS **Cache, CONST UINT32 *Key, CONST POWER_COEFFICIENTS *Table,
                           UINT32 Count) {
  if (Cache == NULL || Key == NULL || Table == NULL || Count == 0) return;
  if (*Cache == NULL) *Cache = &Table[0];
  // Only an exact key skips the scan. A key that resolved to a nearest record differs from that
  // record's key, so it is searched again on each call.
  if ((*Cache)->Key == *Key) return;
  UINT32 Rate = *Key & 0xFFFF, Type = (*Key >> 16) & 3, Ohms = (*Key >> 18) & 0xFF;
  CONST POWER_COEFFICIENTS *Nearest = NULL;
  for (UINT32 I = 0; I < Count; I++) {
    UINT32 K = Table[I].Key;
    if (K == *Key) {
      *Cache = &Table[I];
      return;
    }
    // Rate, type and ohms must each be no higher than the key's, and later matches replace earlier
    // ones, so table order decides. A 40 ohm driver at 1333 resolves to the 34 ohm record. With no
    // match, the first record is used.
    if ((K & 0xFFFF) <= Rate && ((K >> 16) & 3) <= Type && ((K >> 18) & 0xFF) <= Ohms) Nearest = &Table[I];
  }
  *Cache = Nearest != NULL ? Nearest : &Table[0];
}

// Steps compound and truncate each time: an offset of 2 gives 105 then 110 percent, -2 gives 95
// then 90. A base of 50 with offset 2 becomes 55.
UINT32 ScaleSlewTime(UINT32 Base, INT32 Offset) {
  UINT32 Percent = 100;
  for (INT32 Step = 0; Step < Offset; Step++) Percent = Percent * 105 / 100;
  for (INT32 Step = 0; Step > Offset; Step--) Percent = Percent * 95 / 100;
  return Base * Percent / 100;
}

// Adds one byte's power to Out, so totals over bytes build up across calls. Swept parameters come
// from the grid and the rest from current settings; TotalPower is recomputed from the running
// sums, 40 percent write and 60 percent read.
VOID EstimateDramIoPower(MEMORY_INIT_CONTEXT *Context, POWER_ESTIMATE *Out, UINT8 Channel, UINT8 Rank, UINT8 Byte,
                         CONST UINT8 *Params, CONST INT8 *Values, UINT8 ParamCount, UINT8 CompCode) {
  if (Out == NULL || Channel >= MRC_CHANNELS || Rank >= MRC_RANKS || Byte >= MRC_BYTES) return;
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN Ddr4 = Type == MRC_TYPE_DDR4;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
  INT8 V;
  // 1. The processor's drive.
  UINT16 Drive = (UINT16)Clamp64(CpuImpedanceAt(Context, Channel, Rank, Byte, OptWriteDrive, Params, Values,
                                                ParamCount, CompCode), 35, 65);
  // 2. The slew time: the unit interval over the slew cells, moved by the slew offset.
  INT32 SlewOffset = FindGridValue(Params, Values, ParamCount, OptWriteSlewRate, &V)
                         ? V : SignedField(Cache->CompOffsets[Byte], kSlewShift, kSlewBits);
  UINT32 Cells = (Copies->CompControl1 & kDataSlewCellsMask) + 1;
  // Without the fast bit the cell count doubles, which halves the base slew time.
  if ((Copies->CompControl1 & kDataSlewFast) == 0) Cells *= 2;
  UINT32 Base = (GetUnitInterval(Context) + Cells / 2) / Cells;
  UINT16 Slew = (UINT16)Clamp64(ScaleSlewTime(Base, SlewOffset), 10, 100);
  // 3. Equalization.
  UINT16 Equalization = (UINT16)Clamp64(2 * (INT64)CpuImpedanceAt(Context, Channel, Rank, Byte, OptWriteEqualization,
                                                                    Params, Values, ParamCount, CompCode), 100, 700);
  // 4. What the DRAMs terminate the processor's writes with (DDR4).
  UINT16 DramWriteTermination = Ddr4 ? (UINT16)Clamp64(GetRankTermination(Context, Channel, Rank, FALSE, FALSE), 100, 500)
                                     : 1000;
  // 5. The rank's own write termination; without one its nominal termination serves.
  UINT16 RttWrite = DimmImpedanceAt(Context, Channel, Rank, OptDimmRttWr, Params, Values, ParamCount);
  // The record keys use 0 for no write termination, so open has to be mapped to 0 before the key
  // is built.
  if (RttWrite == kOff) RttWrite = 0;
  if (RttWrite == 0) {
    RttWrite = DimmImpedanceAt(Context, Channel, Rank, OptDimmRttNom, Params, Values, ParamCount);
    if (RttWrite == kOff) RttWrite = 0;
  }
  // 6. Read side: the processor's termination and what the other ranks present.
  UINT16 CpuTermination = (UINT16)Clamp64(CpuImpedanceAt(Context, Channel, Rank, Byte, OptReadTermination, Params,
                                                         Values, ParamCount, CompCode), 60, 500);
  // This reads the saved mode registers, so values swept in the grid do not move it.
  UINT16 DramReadTermination = (UINT16)Clamp64(GetRankTermination(Context, Channel, Rank, TRUE, FALSE), 60, 500);
  // 7. The DRAM's driver.
  UINT16 Driver = DimmImpedanceAt(Context, Channel, Rank, OptDimmDrive, Params, Values, ParamCount);
  // 8. Static read power of the receivers.
  UINT32 Vin = Context->Inputs.IoSupplyMv, A, B;
  StaticPair(Type, Vin, &A, &B);
  UINT32 Setting = FindGridValue(Params, Values, ParamCount, OptReceiverSetting6, &V)
                       ? (UINT32)Clamp64(V, 0, 15)
                       : (Copies->Channel[Channel].LaneRxControl[Byte] >> kRxSetting6Shift) & kRxSetting6Mask;
  UINT32 Reference = (Type == MRC_TYPE_DDR3 && Vin >= 900) ? 7 : 8;
  UINT64 Supply = (UINT64)A * GetProfileVdd(Context) / 100 + (UINT64)B * Vin / 100;
  // Power scales with Setting + 1 and equals the supply term at the reference setting. A supply
  // term of 28797 with setting and reference both 8 gives 280; setting 15 gives 510. Dividing by
  // 1000 first makes the result a multiple of ten.
  UINT64 Static = ((125 * (Setting + 1) * Supply) / (125 * (Reference + 1))) / 1000 * 10;
  AddPower(&Out->ReadPower, (INT64)Static);
  // 9. Write power.
  UINT16 WriteInputs[6] = {Slew, Drive, Equalization, DramWriteTermination, 1000, 200};
  CONST POWER_COEFFICIENTS *Record;
  FindCached(Context, kWriteCacheSlot, POWER_KEY(Context->Outputs.DataRate & 0xFFFF, Type & 3, RttWrite & 0xFF),
             gPowerWriteCoefficients, POWER_WRITE_RECORDS, &Record);
  // The trailing inputs 1000 and 200 equal their means and have zero coefficients in the write
  // table, so they leave the sum unchanged.
  AddPower(&Out->WritePower, EvaluatePowerPolynomial(WriteInputs, Record, Ddr4 ? 6 : 4));
  // 10. Read power: the read table serves every rate with its 1333 MT/s records.
  UINT16 ReadInputs[4] = {CpuTermination, DramReadTermination, 1000, 200};
  FindCached(Context, kReadCacheSlot, POWER_KEY(1333, 0, Driver & 0xFF), gPowerReadCoefficients, POWER_READ_RECORDS,
             &Record);
  AddPower(&Out->ReadPower, EvaluatePowerPolynomial(ReadInputs, Record, 4));
  // 11.
  Out->TotalPower = (UINT16)((40u * Out->WritePower + 60u * Out->ReadPower) / 100);
}

// PerRank must arrive zeroed, because the estimates add to it. Each rank's sum covers its lanes,
// and the averages are per present rank, not per byte.
VOID MeasureAveragePower(MEMORY_INIT_CONTEXT *Context, POWER_ESTIMATE PerRank[MRC_CHANNELS][MRC_RANKS]) {
  UINT32 Read = 0, Write = 0, Count = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        EstimateDramIoPower(Context, &PerRank[Channel][Rank], Channel, Rank, Byte, NULL, NULL, 0, 0);
      }
      Read += PerRank[Channel][Rank].ReadPower;
      Write += PerRank[Channel][Rank].WritePower;
      Count++;
    }
  }
  // With no rank present the sums are 0 too, so this stores zero averages instead of dividing by
  // zero.
  if (Count == 0) Count = 1;
  MRC_AVERAGE_POWER *Average = &Context->Outputs.AveragePower;
  // The flag is still clear during the first measurement, so ReportPowerSavings may set it only
  // after this function has run.
  UINT16 *Triple = Average->BaselineTaken ? Average->Latest : Average->Baseline;
  Triple[0] = (UINT16)(Read / Count);
  Triple[1] = (UINT16)(Write / Count);
  Triple[2] = 0;
}

// The first call only records the baseline and leaves the savings register alone; later calls
// measure again and report against that baseline.
UINT32 ReportPowerSavings(MEMORY_INIT_CONTEXT *Context) {
  POWER_ESTIMATE PerRank[MRC_CHANNELS][MRC_RANKS];
  ZeroMem(PerRank, sizeof PerRank);
  MeasureAveragePower(Context, PerRank);
  MRC_AVERAGE_POWER *Average = &Context->Outputs.AveragePower;
  if (!Average->BaselineTaken) {
    Average->BaselineTaken = 1;
    return MRC_SUCCESS;
  }
  UINT32 Saving[3];
  for (UINTN I = 0; I < 3; I++) {
    // A baseline of 1024 and a latest of 768 give 256 * 256 / 1024 = 64, a quarter saved. A zero
    // baseline cannot reach the division, and an increase reports 0.
    UINT32 Baseline = Average->Baseline[I], Latest = Average->Latest[I];
    // In 256ths of the baseline; a latest of 0 would give 256, which the byte keeps as 255.
    UINT32 S = Latest < Baseline ? (Baseline - Latest) * 256 / Baseline : 0;
    Saving[I] = S > 255 ? 255 : S;
  }
  // From the low byte up: read saving, write saving, the unused third value, which is 0, and the
  // write saving again.
  MchBarWrite32(Context, kPowerSavings, Saving[0] | Saving[1] << 8 | Saving[2] << 16 | Saving[1] << 24);
  return MRC_SUCCESS;
}
