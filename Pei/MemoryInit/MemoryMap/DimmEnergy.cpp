/** @file
  The controller's power meter weights when the platform gives none: per DIMM
  a row of the built-in energy tables, looked up by the DIMM's organisation,
  supply voltage and data rate, all DIMMs brought to the finest common scale,
  and the channels' power floors.

  The 240-row DDR3 table is the cross product of the organisations it covers.
  Six of its rows are measured values; the others are tuning data derived here
  from the row's organisation, inside the ranges the measured rows span
  (class 3-5, read 72-218, write 117-255, activate 49-218, power-down 2-10,
  idle 3-17, floor 5-34).
**/
#include "MemoryMap/FinalSteps.h"

#include <Register/McPowerRegs.h>

using namespace McPowerRegs;

namespace {

// Key fields.
constexpr UINT32 kKeyEccShift = 4, kKeyModuleShift = 5, kKeyWidthShift = 9, kKeyRanksShift = 12;
constexpr UINT32 kKeyDimmCountShift = 15, kKeyRateShift = 17, kKeyDensityShift = 21;
constexpr UINT32 kKeyDimmCountMask = 3u << kKeyDimmCountShift;
// A mask of the low nine bits, so a key cut with it keeps voltage, ECC and module type and loses
// width, ranks, DIMM count, rate and density.
constexpr UINT32 kKeyDdr3ModuleOnly = 0x1FFu;              // set 1 of DDR3: voltage, ECC and module type
// The bits cleared before an LPDDR3 lookup: ECC and module type (0x1F0) and the DIMM count. The
// LPDDR3 rows hold 0 in these fields, so a set bit left in the key would stop it from matching.
constexpr UINT32 kKeyLpddr3Ignored = 0x1F0u | kKeyDimmCountMask;
constexpr UINT8 kVoltageClassOther = 4;
constexpr UINT8 kModuleSoDimm = 3, kModuleUnbuffered = 2;

// Packs the fields without masking them, so each argument must already fit its field or it spills
// into the next one. Example: 0x669262 is voltage class 2, no ECC, module 3, width code 1, one
// rank, one DIMM, rate code 3 and density code 3.
constexpr UINT32 Key(UINT32 Voltage, UINT32 Ecc, UINT32 Module, UINT32 Width, UINT32 Ranks, UINT32 Count,
                     UINT32 Rate, UINT32 Density) {
  return Voltage | Ecc << kKeyEccShift | Module << kKeyModuleShift | Width << kKeyWidthShift |
         Ranks << kKeyRanksShift | Count << kKeyDimmCountShift | Rate << kKeyRateShift | Density << kKeyDensityShift;
}

// Wraps the array because a function cannot return a bare array; the struct lets a constexpr
// function build the table and hand it back.
struct DDR3_TABLE {
  DIMM_ENERGY_ROW Rows[DDR3_DIMM_ENERGY_ROWS];
};

// The measured rows of the DDR3 table.
constexpr DIMM_ENERGY_ROW kMeasured[] = {
    {0x669262, 4, 86, 163, 105, 7, 13, 7, 0},  {0x66A262, 4, 84, 221, 103, 7, 11, 9, 0},
    {0x6A9462, 5, 141, 249, 201, 7, 15, 6, 0}, {0x769442, 5, 159, 253, 218, 5, 11, 10, 0},
    {0x772252, 3, 147, 163, 75, 3, 5, 30, 0},  {0x972452, 3, 149, 160, 69, 2, 3, 22, 0}};

// Rows run ranks fastest, then density, device width, DIMM count, data rate
// and module group (SO-DIMM, unbuffered, unbuffered with ECC).
constexpr DDR3_TABLE BuildDdr3Table() {
  // These are the codes RateCode gives for 1067 to 2133, so a rate added here needs its case there
  // too. The loops make 3 x 5 x 2 x 2 x 2 x 2 = 240 rows, which must stay equal to
  // DDR3_DIMM_ENERGY_ROWS.
  constexpr UINT8 kRates[] = {3, 5, 7, 9, 11};
  DDR3_TABLE T{};
  UINT32 Index = 0;
  for (UINT8 Group = 0; Group < 3; Group++) {
    for (UINT8 Rate = 0; Rate < 5; Rate++) {
      for (UINT8 Count = 0; Count < 2; Count++) {
        for (UINT8 Width = 0; Width < 2; Width++) {
          for (UINT8 Density = 0; Density < 2; Density++) {
            for (UINT8 Rank = 0; Rank < 2; Rank++) {
              DIMM_ENERGY_ROW &Row = T.Rows[Index++];
              Row.Key = Key(2, Group == 2 ? 1 : 0, Group == 0 ? kModuleSoDimm : kModuleUnbuffered, Width + 1u,
                            Rank + 1u, Count + 1u, kRates[Rate], Density + 3u);
              // Finer units for the lighter modules; ECC modules count in the coarsest.
              Row.ScaleClass = (UINT8)(Group == 2 ? 3 : Width == 1 ? 5 : 4);
              // The loop indexes, not the key codes, enter these sums. The largest result is the
              // write weight 117 + 56 + 10 + 8 + 4 + 24 = 219, so no cast to UINT8 loses bits.
              Row.ReadEnergy = (UINT8)(72 + 12 * Rate + 6 * Rank + 10 * Width + 4 * Density + 20 * Group);
              Row.WriteEnergy = (UINT8)(117 + 14 * Rate + 10 * Rank + 8 * Width + 4 * Density + 12 * Group);
              Row.ActivateEnergy = (UINT8)(49 + 16 * Rate + 4 * Rank + 20 * Width + 6 * Density + 10 * Group);
              Row.PowerDownEnergy = (UINT8)(2 + 2 * Rank + 2 * Density + Count + Group);
              Row.IdleEnergy = (UINT8)(3 + 2 * Rate + Rank + 2 * Density + Group);
              Row.PowerFloor = (UINT8)(5 + 3 * Rate + 2 * Rank + 3 * Count + 2 * Density + 2 * Group);
              for (CONST DIMM_ENERGY_ROW &M : kMeasured) {
                // A measured row replaces the derived one whole. The keys are equal, so the row
                // keeps its place and the table gains no duplicate key.
                if (M.Key == Row.Key) Row = M;
              }
            }
          }
        }
      }
    }
  }
  return T;
}

// Being constexpr, the table is built at compile time, and an index past the last row would stop
// the build instead of corrupting memory.
constexpr DDR3_TABLE kDdr3Table = BuildDdr3Table();

// A voltage without a class, including 0, gives kVoltageClassOther, which sends
// ProgramDimmEnergyValues straight to the default row.
UINT8 VoltageClass(UINT32 Millivolts) {
  switch (Millivolts) {
    case 1200: return 1;
    case 1350: return 2;
    case 1500: return 3;
    default: return kVoltageClassOther;
  }
}

// 0 means that no table row knows the rate; ProgramDimmEnergyValues tests for it and skips the
// sets whose keys contain a rate.
UINT8 RateCode(UINT32 Rate) {
  switch (Rate) {
    case 1067: return 3;
    case 1333: return 5;
    case 1600: return 7;
    case 1867: return 9;
    case 2133: return 11;
    default: return 0;
  }
}

// Code 3 takes in every width but 4, 8 and 16, and LPDDR3 rows such as 0x8A2601 carry it. The DDR3
// rows use only codes 1 and 2, so a DDR3 DIMM of another width falls through to the module set.
UINT8 WidthCode(UINT8 Bits) {
  switch (Bits) {
    case 4: return 0;
    case 8: return 1;
    case 16: return 2;
    default: return 3;
  }
}

// Set 0 is compared with the full key, set 1 with a reduced key, and set 2 is the single default
// row.
struct ENERGY_SETS {
  CONST DIMM_ENERGY_ROW *Table[3];
  UINT32 Rows[3];
};

// The sets searched per memory type, in order; an empty set has no rows.
ENERGY_SETS SetsFor(UINT32 MemoryType) {
  // Zeroing leaves an unused set with 0 rows, so the search loop never follows its null table
  // pointer.
  ENERGY_SETS S = {};
  if (MemoryType == MRC_TYPE_DDR3) {
    S.Table[0] = gDdr3DimmEnergyTable;
    S.Rows[0] = DDR3_DIMM_ENERGY_ROWS;
    S.Table[1] = gDdr3ModuleEnergyTable;
    S.Rows[1] = DDR3_MODULE_ENERGY_ROWS;
    S.Table[2] = &gDdr3DefaultEnergyRow;
  } else if (MemoryType == MRC_TYPE_LPDDR3) {
    S.Table[1] = gLpddr3DimmEnergyTable;
    S.Rows[1] = LPDDR3_DIMM_ENERGY_ROWS;
    S.Table[2] = &gLpddr3DefaultEnergyRow;
  } else {
    // Any type other than DDR3 and LPDDR3 ends up here and has only a default row.
    S.Table[2] = &gDdr4DefaultEnergyRow;
  }
  S.Rows[2] = 1;
  return S;
}

struct ENERGY_WORK {
  // The four bytes of a channel become one 32-bit register value, a byte per DIMM; bytes without a
  // DIMM stay 0.
  UINT8 Weights[5][MRC_CHANNELS][4];   // read, write, activate, power-down, idle
  UINT8 Class[MRC_CHANNELS][MRC_DIMMS];
  UINT8 Floor[MRC_CHANNELS][MRC_DIMMS];
  UINT8 Smallest;
};
// The order must match the Registers array in ProgramDimmEnergyValues, which is walked with the
// same index.
enum { kRead = 0, kWrite, kActivate, kPowerDown, kIdle };

}  // namespace

// An array cannot be initialised from another array, so the macros spell out each element: six
// groups of 40 rows give the 240.
CONST DIMM_ENERGY_ROW gDdr3DimmEnergyTable[DDR3_DIMM_ENERGY_ROWS] = {
#define ROW(I) kDdr3Table.Rows[I]
#define ROWS8(I) ROW(I), ROW(I + 1), ROW(I + 2), ROW(I + 3), ROW(I + 4), ROW(I + 5), ROW(I + 6), ROW(I + 7)
#define ROWS40(I) ROWS8(I), ROWS8(I + 8), ROWS8(I + 16), ROWS8(I + 24), ROWS8(I + 32)
    ROWS40(0), ROWS40(40), ROWS40(80), ROWS40(120), ROWS40(160), ROWS40(200)
#undef ROWS40
#undef ROWS8
#undef ROW
};

// These keys use only the nine bits that kKeyDdr3ModuleOnly keeps: 0x62 is a SO-DIMM, 0x42 an
// unbuffered module and 0x52 an unbuffered module with ECC, all in voltage class 2.
CONST DIMM_ENERGY_ROW gDdr3ModuleEnergyTable[DDR3_MODULE_ENERGY_ROWS] = {
    {0x62, 3, 135, 171, 68, 5, 8, 34, 0}, {0x42, 3, 159, 193, 68, 5, 8, 32, 0}, {0x52, 3, 218, 242, 77, 5, 9, 30, 0}};

CONST DIMM_ENERGY_ROW gLpddr3DimmEnergyTable[LPDDR3_DIMM_ENERGY_ROWS] = {
    {0x8A2601, 5, 169, 132, 238, 2, 4, 6, 3}, {0x8A1601, 5, 145, 76, 238, 2, 4, 5, 3},
    {0x8E2601, 5, 163, 121, 233, 2, 3, 7, 4}, {0x8E1601, 5, 139, 74, 233, 2, 3, 6, 3},
    {0x8A2401, 4, 107, 86, 224, 2, 3, 9, 5},  {0x8A1401, 4, 95, 61, 224, 2, 3, 8, 4},
    {0x8E2401, 4, 103, 79, 219, 2, 3, 10, 6}, {0x8E1401, 4, 91, 56, 219, 2, 3, 9, 5}};

// The default rows have key 0 because the search compares set 2 with 0, which makes them match
// whatever the DIMM is.
CONST DIMM_ENERGY_ROW gDdr3DefaultEnergyRow = {0, 2, 152, 163, 115, 5, 9, 52, 0};
CONST DIMM_ENERGY_ROW gLpddr3DefaultEnergyRow = {0, 4, 107, 86, 224, 2, 3, 10, 6};
CONST DIMM_ENERGY_ROW gDdr4DefaultEnergyRow = {0, 5, 200, 150, 143, 7, 11, 0, 0};

UINT32 BuildDimmEnergyKey(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm) {
  CONST MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
  CONST MRC_DIMM_OUT *D = &Out->Dimm[Dimm];
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // The profile comes from the configuration, so it is checked before it indexes the saved
  // voltages. A profile out of range gives 0 and thus the class for other voltages.
  UINT32 Voltage = Profile < MRC_PROFILES ? Context->SaveData.Voltage[Profile] : 0;
  UINT8 Module = Context->Inputs.Channel[Channel].Dimm[Dimm].Spd[3] & 0xF;
  // The 72-bit small-outline modules are weighed as SO-DIMMs.
  if (Module == 8 || Module == 9) Module = kModuleSoDimm;
  // The masks hold each value inside its key field, so an odd device value cannot disturb its
  // neighbours.
  return Key(VoltageClass(Voltage), D->Ecc & 1u, Module, WidthCode(D->DeviceWidth) & 7u, D->Ranks & 7u,
             Out->DimmCount & 3u, RateCode(Context->Outputs.DataRate), D->DensityCode & 7u);
}

// With fewer than two DIMMs the empty slot's floor is 0, so the larger value is the fitted DIMM's.
// Two equal floors pass unrounded. Otherwise the mean is rounded up to a multiple of 8: 13 and 30
// give 22, then 24. The cap at 248 is needed because the next multiple, 256, does not fit in a
// UINT8.
UINT8 ComputeChannelPowerFloor(UINT8 DimmCount, UINT8 Floor0, UINT8 Floor1) {
  if (DimmCount < 2) return Floor0 > Floor1 ? Floor0 : Floor1;
  if (Floor0 == Floor1) return Floor0;
  UINT32 Mean = ((UINT32)Floor0 + Floor1 + 1) / 2;
  if (Mean >= 248) return 248;
  return (UINT8)((Mean + 7) & ~7u);
}

// Works in two passes: the first finds a row for each DIMM and the smallest scale class of all,
// the second rescales and writes the registers. The passes cannot be merged, since the common
// scale is known only after the last DIMM.
UINT32 ProgramDimmEnergyValues(MEMORY_INIT_CONTEXT *Context) {
  ENERGY_WORK W;
  Context->Inputs.HostServices->SetMem(&W, sizeof W, 0);
  Context->Inputs.HostServices->SetMem(W.Class, sizeof W.Class, 0xFF);
  W.Smallest = 0xFF;
  UINT32 Type = Context->Outputs.MemoryType;
  ENERGY_SETS Sets = SetsFor(Type);
  UINT8 FirstSet = Type == MRC_TYPE_DDR3 ? 0 : Type == MRC_TYPE_LPDDR3 ? 1 : 2;
  // The user's own timings come with no weights the tables could know.
  if (Cfg8(Context, MEMCFG_TIMING_PROFILE) == 1) return MRC_SUCCESS;

  UINT8 Populated = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(&Context->Outputs, Channel)) Populated++;
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if (Context->Outputs.Channel[Channel].Dimm[Dimm].Status != 2) continue;
      UINT32 DimmKey = BuildDimmEnergyKey(Context, Channel, Dimm);
      // FirstSet is kept from one DIMM to the next. That is harmless because voltage and data rate
      // are the same for every DIMM.
      if ((DimmKey & 0xF) == kVoltageClassOther && FirstSet < 2) FirstSet = 2;
      if (((DimmKey >> kKeyRateShift) & 0xF) == 0) {
        // The DDR3 module rows hold no rate, so they still serve a DIMM with an unknown rate. The
        // LPDDR3 rows do hold one, so there only the default row is left.
        UINT8 Least = Type == MRC_TYPE_DDR3 ? 1 : 2;
        if (FirstSet < Least) FirstSet = Least;
      }
      CONST DIMM_ENERGY_ROW *Found = NULL;
      // Goes from the most exact set to the default and stops at the first match.
      for (UINT8 Set = FirstSet; Set < 3 && Found == NULL; Set++) {
        UINT32 Compared = DimmKey;
        if (Set == 1) {
          Compared &= ~kKeyDimmCountMask;
          if (Type == MRC_TYPE_DDR3) Compared &= kKeyDdr3ModuleOnly;
          if (Type == MRC_TYPE_LPDDR3) Compared &= ~kKeyLpddr3Ignored;
        } else if (Set == 2) {
          Compared = 0;
        }
        for (UINT32 Row = 0; Row < Sets.Rows[Set] && Found == NULL; Row++) {
          if (Sets.Table[Set][Row].Key == Compared) Found = &Sets.Table[Set][Row];
        }
      }
      if (Found == NULL) continue;   // every type has its default row; kept for safety
      W.Weights[kRead][Channel][Dimm] = Found->ReadEnergy;
      W.Weights[kWrite][Channel][Dimm] = Found->WriteEnergy;
      W.Weights[kActivate][Channel][Dimm] = Found->ActivateEnergy;
      W.Weights[kPowerDown][Channel][Dimm] = Found->PowerDownEnergy;
      W.Weights[kIdle][Channel][Dimm] = Found->IdleEnergy;
      W.Class[Channel][Dimm] = Found->ScaleClass;
      W.Floor[Channel][Dimm] = Type == MRC_TYPE_LPDDR3 && Populated != 1 ? Found->PowerFloorTwoChannels
                                                                          : Found->PowerFloor;
      // The minimum runs over both channels, because one kEnergyScale value is written for all of
      // them.
      if (Found->ScaleClass < W.Smallest) W.Smallest = Found->ScaleClass;
    }
  }

  UINT8 Floor[MRC_CHANNELS] = {0, 0};
  CONST UINT32 Registers[5] = {kReadEnergy, kWriteEnergy, kActivateEnergy, kPowerDownEnergy, kIdleEnergy};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    CONST MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if (Out->Dimm[Dimm].Status != 2 || W.Class[Channel][Dimm] == W.Smallest) continue;
      // Each class step halves the weight. The 1 added before the shift rounds a one-step change
      // to the nearest unit: 141 in class 5 becomes 71 in class 4, and (141 + 1) >> 2 = 35 in
      // class 3. The power floors are not rescaled.
      UINT8 Shift = (UINT8)(W.Class[Channel][Dimm] - W.Smallest);
      for (UINT8 Kind = 0; Kind < 5; Kind++) {
        W.Weights[Kind][Channel][Dimm] = (UINT8)(((UINT32)W.Weights[Kind][Channel][Dimm] + 1) >> Shift);
      }
    }
    Floor[Channel] = ComputeChannelPowerFloor(Out->DimmCount, W.Floor[Channel][0], W.Floor[Channel][1]);
    for (UINT8 Kind = 0; Kind < 5; Kind++) {
      CONST UINT8 *B = W.Weights[Kind][Channel];
      MchBarWrite32(Context, Ch(Registers[Kind], Channel),
                    (UINT32)B[0] | (UINT32)B[1] << 8 | (UINT32)B[2] << 16 | (UINT32)B[3] << 24);
    }
  }
  // An unpopulated channel contributes a floor of 0.
  MchBarWrite32(Context, kPowerFloor, (UINT32)Floor[1] << 8 | Floor[0]);
  MchBarWrite32(Context, kEnergyScale, W.Smallest);
  return MRC_SUCCESS;
}
