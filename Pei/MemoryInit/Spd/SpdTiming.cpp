/** @file
  The SPD step: decode every DIMM, require one memory type, fix the highest
  data rate the controller and the configuration allow, and derive the DRAM
  timings of each timing profile as the worst case over the DIMMs.
**/
#include "Engine/MemoryInitContext.h"

#include <Library/BaseMemoryLib.h>
#include <Register/HostBridgeRegs.h>

namespace {
// ---- Speed table ---------------------------------------------------------------------------
// Rows from slowest to fastest: every data rate from 800 MT/s that is a whole
// (flag bits 0/1) or half-step (bits 2/3) multiple of the 133 MHz or 100 MHz
// reference; row 0 and the last row are the table's guards.
struct SPEED_ROW {
  // In femtoseconds, so that neighbouring rates stay distinct in integer arithmetic.
  UINT32 Tck;
  UINT32 Rate;
  // For reference index r, 1 << r tests for a whole step and 4 << r for a half step.
  UINT8 Flags;
};
// The 58 candidates of the 133 MHz loop and the 54 of the 100 MHz loop share 14 rates, which
// leaves 98 rows plus the two guards. Changing a loop range means changing this count.
constexpr UINTN kSpeedRows = 100;

struct SpeedTable {
  SPEED_ROW Rows[kSpeedRows];
};

constexpr SpeedTable BuildSpeedTable() {
  SpeedTable T{};
  // Candidate rates in units of 1/3 MT/s: 133 MHz steps are 400/3 MT/s, 100 MHz steps 100 MT/s.
  UINT32 Thirds[kSpeedRows] = {};
  UINT8 Flags[kSpeedRows] = {};
  UINTN Count = 0;
  // A rate that both references reach is kept once with its flags merged: 2400 thirds, 800 MT/s,
  // comes from N = 6 and M = 8 and ends up with flags 0x3.
  auto Add = [&](UINT32 Third, UINT8 Flag) {
    for (UINTN I = 0; I < Count; I++) {
      if (Thirds[I] == Third) { Flags[I] |= Flag; return; }
    }
    Thirds[Count] = Third;
    Flags[Count] = Flag;
    Count++;
  };
  // N counts half ratio steps, so an odd N is reachable only with a half step. N = 16 is ratio 8:
  // 6400 thirds, or 2133 MT/s.
  for (UINT32 N = 6; N <= 63; N++) Add(N * 400, (N & 1) ? 0x4 : 0x1);   // 133 MHz multiples, 800-8400
  for (UINT32 M = 8; M <= 61; M++) Add(M * 300, (M & 1) ? 0x8 : 0x2);   // 100 MHz multiples, 800-6100
  // Insertion sort by rate. The flags move together with their rate, and the searches below rely
  // on the rising order.
  for (UINTN I = 1; I < Count; I++) {
    for (UINTN J = I; J > 0 && Thirds[J - 1] > Thirds[J]; J--) {
      UINT32 A = Thirds[J]; Thirds[J] = Thirds[J - 1]; Thirds[J - 1] = A;
      UINT8 B = Flags[J]; Flags[J] = Flags[J - 1]; Flags[J - 1] = B;
    }
  }
  // SelectSupportedSpeed ends on this row when no reachable row is slow enough, so its caller then
  // gets the largest period.
  T.Rows[0] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0};
  for (UINTN I = 0; I < Count && I + 1 < kSpeedRows - 1; I++) {
    UINT32 Rate = (Thirds[I] + 1) / 3;  // MT/s, to the nearest (2133, 2667, ...)
    // tCK = 2e9 / exact rate fs; JEDEC's 2133 MT/s period is 0.938 ns.
    UINT32 Tck = (UINT32)(6000000000ull / Thirds[I]);
    if (Rate == 2133) Tck = 938000;
    T.Rows[I + 1] = {Tck, Rate, Flags[I]};
  }
  T.Rows[kSpeedRows - 1] = {0, 0, 0};
  return T;
}
constexpr SpeedTable gSpeedTable = BuildSpeedTable();
// This also proves that the candidates fill the table exactly: with fewer of them, the row before
// the last guard would hold rate 0.
static_assert(gSpeedTable.Rows[1].Rate == 800 && gSpeedTable.Rows[kSpeedRows - 2].Rate == 8400,
              "the speed table spans 800 to 8400 MT/s");

// Comparing in whole picoseconds makes 937500 fs, computed from a ratio, equal to the table's
// 938000 fs: both round to 938.
UINT32 RoundPs(UINT32 Fs) { return (Fs + 500) / 1000; }

// ---- SPD field access ------------------------------------------------------------------------
// Profiles 0 and 1 read the standard bytes. The extreme profiles (2 and 3)
// read their own block: in the DDR3 layout at 185 and 220 with the timebase
// pairs at 180/181 and 182/183 and no fine offsets; in the DDR4 layout at 393
// and 440 with the timebase bytes 388 and 389 and the fine offsets of tRRD_L,
// tRRD_S, tRC, tRP, tRCD, tAA and tCK at block bytes 32-38. Timings a block
// does not carry come from the standard bytes. The 512-byte LPDDR3 layout
// (key 0x0F) has its own positions for tRCD, tRPab, tRPpb and tRFCab.
struct TIMEBASE {
  // Both units are in femtoseconds; 0 means that the SPD gives no usable one.
  INT32 Medium;
  INT32 Fine;
};

// Names a timing independently of where a layout stores it. SpdTiming answers -1 for a kind that a
// layout does not carry.
enum SPD_TIME_KIND {
  SpdTck, SpdTaa, SpdTrcd, SpdTrp, SpdTrpab, SpdTras, SpdTrfc, SpdTrfc2, SpdTrfc4, SpdTfaw, SpdTrrd, SpdTrrdL,
  SpdTrrdS, SpdTrtp, SpdTwr, SpdTwtr, SpdTcwl, SpdTrefi, SpdTcmd,
  SpdNone   // a timing no SPD carries: always the fixed time
};

BOOLEAN IsXmpProfile(UINT32 Profile) { return Profile >= 2 && Profile < MRC_PROFILES; }
BOOLEAN IsLpddr3Layout512(CONST UINT8 *Spd) { return Spd[2] == 0x0F; }
UINTN XmpBlock(CONST UINT8 *Spd, UINT32 Profile) {
  return IsDdr3Layout(Spd) ? (Profile == 2 ? 185u : 220u) : (Profile == 2 ? 393u : 440u);
}

TIMEBASE Timebase(CONST UINT8 *Spd) {
  TIMEBASE Tb = {0, 0};
  if (IsDdr3Layout(Spd)) {
    // The bytes are dividend and divisor in nanoseconds: 1 and 8 give 1000000 / 8 = 125000 fs.
    if (Spd[11] != 0) Tb.Medium = (INT32)((UINT32)Spd[10] * 1000000u / Spd[11]);
    // One byte holds both parts in picoseconds, the dividend in the high half: 0x52 gives 5000 / 2
    // = 2500 fs.
    if ((Spd[9] & 0xF) != 0) Tb.Fine = (INT32)(((Spd[9] >> 4) * 1000u) / (Spd[9] & 0xF));
  } else {
    // Only code 0 is understood here, 125 ps for the medium unit and 1 ps for the fine one.
    Tb.Medium = (Spd[17] & 0x0C) == 0 ? 125000 : 0;
    Tb.Fine = (Spd[17] & 0x03) == 0 ? 1000 : 0;
  }
  return Tb;
}

TIMEBASE ProfileTimebase(CONST UINT8 *Spd, UINT32 Profile) {
  TIMEBASE Tb = Timebase(Spd);
  if (!IsXmpProfile(Profile)) return Tb;
  if (IsDdr3Layout(Spd)) {
    UINTN Pair = Profile == 2 ? 180 : 182;
    // A zero divisor yields 0 rather than a division fault; CalcTimebases then drops the extreme
    // profiles.
    Tb.Medium = Spd[Pair + 1] != 0 ? (INT32)((UINT32)Spd[Pair] * 1000000u / Spd[Pair + 1]) : 0;
    Tb.Fine = 0;
  } else {
    UINT8 Bases = Spd[Profile == 2 ? 388 : 389];
    Tb.Medium = (Bases & 0x0C) == 0 ? 125000 : 0;
    Tb.Fine = (Bases & 0x03) == 0 ? 1000 : 0;
  }
  return Tb;
}

// Time in fs from a medium-timebase count and a signed fine offset of a profile.
INT64 ProfileTime(CONST UINT8 *Spd, UINT32 Profile, UINT32 Medium, INT8 Fine) {
  TIMEBASE Tb = ProfileTimebase(Spd, Profile);
  // The fine part may be negative: SPDs round the count up and correct it downwards. A count of 9
  // at 125000 fs with offset -54 at 1000 fs gives 1125000 - 54000 = 1071000 fs.
  return (INT64)Tb.Medium * Medium + (INT64)Tb.Fine * Fine;
}
INT64 SpdTime(CONST UINT8 *Spd, UINT32 Medium, INT8 Fine) { return ProfileTime(Spd, 0, Medium, Fine); }

// Joins four high bits from one byte with eight low bits from another: 1 and 0x18 give 0x118, 280
// units, which is 35 ns at 125 ps.
UINT32 Nibble12(CONST UINT8 *Spd, UINTN High, UINTN Low, UINT32 Shift) {
  return (((UINT32)(Spd[High] >> Shift) & 0xF) << 8) | Spd[Low];
}
UINT32 Word16(CONST UINT8 *Spd, UINTN Low) { return (UINT32)Spd[Low] | ((UINT32)Spd[Low + 1] << 8); }

// The time a DIMM gives for a timing in a profile, in fs; -1 when its SPD gives none.
INT64 SpdTiming(CONST UINT8 *S, UINT32 P, SPD_TIME_KIND Kind) {
  // A kind that the block does not list leaves the switch and is read further down from the
  // standard bytes, with the standard timebase.
  if (IsXmpProfile(P)) {
    UINTN X = XmpBlock(S, P);
    if (IsDdr3Layout(S)) {
      switch (Kind) {
        case SpdTck: return ProfileTime(S, P, S[X + 1], 0);
        case SpdTaa: return ProfileTime(S, P, S[X + 2], 0);
        case SpdTcwl: return ProfileTime(S, P, S[X + 5], 0);
        case SpdTrp: return ProfileTime(S, P, S[X + 6], 0);
        case SpdTrcd: return ProfileTime(S, P, S[X + 7], 0);
        case SpdTwr: return ProfileTime(S, P, S[X + 8], 0);
        case SpdTras: return ProfileTime(S, P, Nibble12(S, X + 9, X + 10, 0), 0);
        case SpdTrefi: return ProfileTime(S, P, Word16(S, X + 12), 0);
        case SpdTrfc: return ProfileTime(S, P, Word16(S, X + 14), 0);
        case SpdTrtp: return ProfileTime(S, P, S[X + 16], 0);
        case SpdTrrd: return ProfileTime(S, P, S[X + 17], 0);
        case SpdTfaw: return ProfileTime(S, P, Nibble12(S, X + 18, X + 19, 0), 0);
        case SpdTwtr: return ProfileTime(S, P, S[X + 20], 0);
        case SpdTcmd: return ProfileTime(S, P, S[X + 24], 0);
        default: break;
      }
    } else {
      switch (Kind) {
        case SpdTck: return ProfileTime(S, P, S[X + 3], (INT8)S[X + 38]);
        case SpdTaa: return ProfileTime(S, P, S[X + 8], (INT8)S[X + 37]);
        case SpdTrcd: return ProfileTime(S, P, S[X + 9], (INT8)S[X + 36]);
        case SpdTrp: return ProfileTime(S, P, S[X + 10], (INT8)S[X + 35]);
        case SpdTras: return ProfileTime(S, P, Nibble12(S, X + 11, X + 12, 0), 0);
        case SpdTrfc: return ProfileTime(S, P, Word16(S, X + 14), 0);
        case SpdTrfc2: return ProfileTime(S, P, Word16(S, X + 16), 0);
        case SpdTrfc4: return ProfileTime(S, P, Word16(S, X + 18), 0);
        case SpdTfaw: return ProfileTime(S, P, Nibble12(S, X + 20, X + 21, 0), 0);
        // Plain tRRD reads the same bytes as tRRD_S, so both words get the same time on DDR4.
        case SpdTrrd:
        case SpdTrrdS: return ProfileTime(S, P, S[X + 22], (INT8)S[X + 33]);
        case SpdTrrdL: return ProfileTime(S, P, S[X + 23], (INT8)S[X + 32]);
        default: break;
      }
    }
  }
  if (IsDdr3Layout(S)) {
    switch (Kind) {
      case SpdTck: return SpdTime(S, S[12], (INT8)S[34]);
      case SpdTaa: return SpdTime(S, S[16], (INT8)S[35]);
      case SpdTrcd: return SpdTime(S, S[18], (INT8)S[36]);
      case SpdTrp: return SpdTime(S, S[20], (INT8)S[37]);
      case SpdTras: return SpdTime(S, Nibble12(S, 21, 22, 0), 0);
      case SpdTrfc: return SpdTime(S, Word16(S, 24), 0);
      case SpdTfaw: return SpdTime(S, Nibble12(S, 28, 29, 0), 0);
      case SpdTrrd: return SpdTime(S, S[19], 0);
      // For this timing and the next two a zero count means not given; -1 makes CalcWorst use its
      // fixed time instead of zero clocks.
      case SpdTrtp: return S[27] != 0 ? SpdTime(S, S[27], 0) : -1;
      case SpdTwr: return S[17] != 0 ? SpdTime(S, S[17], 0) : -1;
      case SpdTwtr: return S[26] != 0 ? SpdTime(S, S[26], 0) : -1;
      default: return -1;
    }
  }
  if (IsLpddr3Layout512(S)) {
    // tRAS, tFAW, tRRD, tRTP, tWR and tWTR are absent from this layout, so they come back as -1
    // and the calculators supply fixed times.
    switch (Kind) {
      case SpdTck: return SpdTime(S, S[18], (INT8)S[125]);
      case SpdTaa: return SpdTime(S, S[24], (INT8)S[123]);
      case SpdTrcd: return SpdTime(S, S[26], (INT8)S[122]);
      case SpdTrpab: return SpdTime(S, S[27], (INT8)S[121]);
      case SpdTrp: return SpdTime(S, S[28], (INT8)S[120]);
      case SpdTrfc: return SpdTime(S, Word16(S, 29), 0);
      default: return -1;
    }
  }
  switch (Kind) {
    case SpdTck: return SpdTime(S, S[18], (INT8)S[125]);
    case SpdTaa: return SpdTime(S, S[24], (INT8)S[123]);
    case SpdTrcd: return SpdTime(S, S[25], (INT8)S[122]);
    case SpdTrp: return SpdTime(S, S[26], (INT8)S[121]);
    case SpdTras: return SpdTime(S, Nibble12(S, 27, 28, 0), 0);
    case SpdTrfc: return SpdTime(S, Word16(S, 30), 0);
    case SpdTrfc2: return SpdTime(S, Word16(S, 32), 0);
    case SpdTrfc4: return SpdTime(S, Word16(S, 34), 0);
    case SpdTfaw: return SpdTime(S, Nibble12(S, 36, 37, 0), 0);
    case SpdTrrd:
    case SpdTrrdS: return SpdTime(S, S[38], (INT8)S[119]);
    case SpdTrrdL: return SpdTime(S, S[39], (INT8)S[118]);
    case SpdTwr: {
      UINT32 Mtb = Nibble12(S, 41, 42, 0);
      return Mtb != 0 ? SpdTime(S, Mtb, 0) : -1;
    }
    default: return -1;
  }
}

// Whole clocks of a time; within 1 % of a whole number of clocks rounds down.
// Absurd SPD times saturate instead of wrapping to a small count.
UINT16 Clocks(INT64 Time, UINT32 Tck) {
  if (Tck == 0) return 0;
  // Without the 1 % allowance, rounding in the SPD would cost a clock. 13760000 fs at 1250000 fs
  // is 11.008 clocks: 13747500 remains after the allowance, which rounds up to 11, not 12.
  INT64 Adjusted = Time - Tck / 100;
  // A time of -1 or 0 ends here as zero clocks.
  if (Adjusted <= 0) return 0;
  INT64 Count = (Adjusted + Tck - 1) / Tck;
  return (UINT16)(Count > 0xFFFF ? 0xFFFF : Count);
}

UINT32 SpdTckMin(CONST UINT8 *Spd, UINT32 Profile = 0) {
  INT64 T = SpdTiming(Spd, Profile, SpdTck);
  // A missing time, or one that does not fit 32 bits, becomes 0, which CalcTck then raises to the
  // limit's period.
  return T > 0 && T < 0xFFFFFFFFll ? (UINT32)T : 0;
}

// Supported CAS latencies as a mask over CL 0..63 (bit n = CL n).
UINT64 SpdCasMask(CONST MRC_DIMM_OUT *Dimm, CONST UINT8 *Spd, UINT32 Profile = 0) {
  UINT64 Mask = 0;
  BOOLEAN Xmp = IsXmpProfile(Profile);
  if (IsDdr3Layout(Spd)) {
    UINTN At = Xmp ? XmpBlock(Spd, Profile) + 3 : 14;
    UINT32 Bits = (Spd[At] | (Spd[At + 1] << 8)) & 0x7FFF;
    // Bit 0 stands for CL 4, so the 15 bits cover CL 4 to 18.
    for (UINT32 N = 0; N < 15; N++) if (Bits & (1u << N) && 4 + N <= 18) Mask |= 1ull << (4 + N);
  } else if (Dimm->MemoryType == MRC_TYPE_DDR4) {
    UINTN At = Xmp ? XmpBlock(Spd, Profile) + 4 : 20;
    UINT32 Bits = Spd[At] | (Spd[At + 1] << 8) | ((UINT32)Spd[At + 2] << 16);
    // Bit 0 stands for CL 7, so the 18 bits cover CL 7 to 24.
    for (UINT32 N = 0; N < 18; N++) if (Bits & (1u << N)) Mask |= 1ull << (7 + N);
  } else {
    UINT32 Bits = (Spd[20] | (Spd[21] << 8) | ((UINT32)Spd[22] << 16) | ((UINT32)Spd[23] << 24)) & 0x155DFF;
    // CL 10 and CL 12 count as supported whatever the SPD says; CL 13 joins them because it shares
    // bit 6 with CL 12.
    Bits |= BIT4 | BIT6;
    for (UINT32 Cl = 3; Cl <= 40; Cl++) {
      // Bits 0 and 1 are CL 3 and 6, bits 2 to 5 are CL 8 to 11, and from CL 12 on one bit serves
      // two latencies: CL 20 and 21 both test bit 10. The remaining values map to no bit.
      INT32 Bit = Cl == 3 ? 0 : Cl == 6 ? 1 : (Cl >= 8 && Cl <= 11) ? (INT32)(Cl - 6) : Cl >= 12 ? (INT32)(Cl / 2) : -1;
      if (Bit >= 0 && (Bits & (1u << Bit)) && Cl < 64) Mask |= 1ull << Cl;
    }
  }
  return Mask;
}

UINT32 MaxCl(UINT32 Type) { return Type == MRC_TYPE_DDR3 ? 18 : Type == MRC_TYPE_DDR4 ? 24 : 40; }

// Status 2 is the filter, so a DIMM that was refused or taken out of use influences no timing.
// Body gets the output record, which it may change, and the input SPD.
template <class F> VOID ForEachDimm(MEMORY_INIT_CONTEXT *Context, F Body) {
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      MRC_DIMM_OUT *Dimm = &Context->Outputs.Channel[C].Dimm[D];
      if (Dimm->Status == 2) Body(C, D, Dimm, Context->Inputs.Channel[C].Dimm[D].Spd);
    }
  }
}

// Stores one timing word of a profile into every populated DIMM and both channels.
VOID StoreTiming(MEMORY_INIT_CONTEXT *Context, UINT32 Profile, UINT32 Word, UINT16 Value) {
  // The DIMMs and channels are given identical values, which is why later readers can take channel
  // 0 as the value of the whole system.
  ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *Dimm, CONST UINT8 *) { Dimm->Timing[Profile][Word] = Value; });
  for (UINTN C = 0; C < MRC_CHANNELS; C++) Context->Outputs.Channel[C].Timing[Profile][Word] = Value;
}

// The period is kept as two 16-bit words of the timing set. Reading channel 0 is enough because
// StoreTiming writes the same value to each channel.
UINT32 ProfileTck(MEMORY_INIT_CONTEXT *Context, UINT32 Profile) {
  CONST MRC_CHANNEL_OUT *Channel = &Context->Outputs.Channel[0];
  return (UINT32)Channel->Timing[Profile][TIMING_TCK_LOW] | ((UINT32)Channel->Timing[Profile][TIMING_TCK_HIGH] << 16);
}

VOID StoreTck(MEMORY_INIT_CONTEXT *Context, UINT32 Profile, UINT32 Tck) {
  StoreTiming(Context, Profile, TIMING_TCK_LOW, (UINT16)Tck);
  StoreTiming(Context, Profile, TIMING_TCK_HIGH, (UINT16)(Tck >> 16));
}

BOOLEAN ProfileActive(MEMORY_INIT_CONTEXT *Context, UINT32 Profile) {
  // The extreme profiles are computed only while every DIMM carries them alike.
  return Profile <= 1 || (Profile < MRC_PROFILES && IsProfileSupported(Context, Profile));
}

// The profile the configuration selects; an extreme profile that not every
// DIMM carries alike falls back to the SPD's standard timings.
UINT32 SelectedProfile(MEMORY_INIT_CONTEXT *Context) {
  UINT32 P = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // A number beyond the last profile counts as profile 0.
  if (P >= MRC_PROFILES) return 0;
  return ProfileActive(Context, P) ? P : 0;
}

// A profile whose values differ between the DIMMs is not common to them.
VOID DropCommonProfiles(MEMORY_INIT_CONTEXT *Context) { Context->Outputs.CommonProfileBits = 0; }

// ---- Calculators -----------------------------------------------------------------------------
UINT8 CalcTimebases(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Ok = 1;
  ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *Dimm, CONST UINT8 *Spd) {
    for (UINT32 P = 0; P < MRC_PROFILES; P++) {
      BOOLEAN Own = IsXmpProfile(P) && IsDimmProfileSupported(Dimm, P);
      // A DIMM without the extreme profile records its standard units in that slot.
      TIMEBASE Tb = Own ? ProfileTimebase(Spd, P) : Timebase(Spd);
      Dimm->MediumTimebase[P] = (UINT32)Tb.Medium;
      Dimm->FineTimebase[P] = (UINT32)Tb.Fine;
      // An extreme profile without a timebase cannot be used; the DIMM still can.
      if (Own && Tb.Medium == 0) DropCommonProfiles(Context);
    }
    // A missing standard timebase is fatal for the whole step, unlike a missing one in an extreme
    // profile.
    if (Timebase(Spd).Medium == 0) Ok = 0;
  });
  return Ok;
}

// In profile 1 a configured ratio replaces the SPD's clock period, so the same value results for
// each DIMM.
UINT32 DimmTck(MEMORY_INIT_CONTEXT *Context, UINT32 Profile, CONST UINT8 *Spd) {
  if (Profile == 1 && Cfg8(Context, MEMCFG_USER_RATIO) != 0) {
    return GetTckForRatio(Context, Cfg8(Context, MEMCFG_USER_RATIO), Cfg8(Context, MEMCFG_REFERENCE_SELECTOR),
                          Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ));
  }
  return SpdTckMin(Spd, Profile);
}

// Works out one clock period per active profile: each DIMM's minimum is held to the rate limit,
// moved to a reachable table row, and the slowest result is stored. CalcTcl may still slow it
// down.
UINT8 CalcTck(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  // The extreme profiles' own clock periods, which every DIMM must share.
  for (UINT32 P = 2; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    UINT32 First = 0;
    BOOLEAN Differs = FALSE;
    ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *, CONST UINT8 *Spd) {
      UINT32 Tck = SpdTckMin(Spd, P);
      // 0 doubles as the mark for no value yet, so leading DIMMs without a period do not count as
      // a difference.
      if (First == 0) First = Tck;
      else if (Tck != First) Differs = TRUE;
    });
    Out->ProfileTck[P - 2] = First;
    if (Differs) DropCommonProfiles(Context);
  }
  // Taken after the comparison above, which may have just dropped the extreme profile that the
  // configuration asks for.
  UINT32 Selected = SelectedProfile(Context);
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    UINT32 Ref = Out->ReferenceSelector;
    UINT32 Slowest = 0;
    UINT8 Half = Out->HalfStep;
    ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *Dimm, CONST UINT8 *Spd) {
      UINT32 Tck = DimmTck(Context, P, Spd);
      if (P == 0) Dimm->TckMin = Tck;
      // A shorter period means a faster clock, so the limit acts as a lower bound on the period.
      if (Tck < Out->MinTck) Tck = Out->MinTck;
      UINT32 Row = 0, RowTck = 0;
      SelectSupportedSpeed(Context, Ref, Tck, &Row, &RowTck, &Half);
      if (IsXmpProfile(P) && Ref == 0 && Out->FrequencyFlag) {
        // The 100 MHz reference may reach an extreme profile's clock more closely.
        UINT32 Row100 = 0, RowTck100 = 0;
        UINT8 Half100 = Half;
        SelectSupportedSpeed(Context, 1, Tck, &Row100, &RowTck100, &Half100);
        // Both rows are no faster than the wanted clock, so the shorter period is the closer one.
        // A 666667 fs profile gets 681818 fs (2933 MT/s) from whole 133 MHz steps but 666666 fs
        // (3000 MT/s) from 100 MHz.
        if (RowTck100 != 0 && RowTck100 < RowTck) {
          RowTck = RowTck100;
          // The reference is shared by the whole system, so only the profile that will run may
          // switch it. Ref was copied before the DIMM loop and stays as it was for this profile's
          // other DIMMs.
          if (P == Selected) Out->ReferenceSelector = 1;
        }
      }
      // The DIMMs run on one clock, so the slowest of them decides.
      if (RowTck > Slowest) Slowest = RowTck;
    });
    StoreTck(Context, P, Slowest);
    // Profile 1 leaves HalfStep as ProcessSpd took it from the configuration.
    if (P == Selected && P != 1) Out->HalfStep = Half;
  }
  return 1;
}

// The next slower reachable row than Tck, or 0 when none is left.
UINT32 SlowerTck(MEMORY_INIT_CONTEXT *Context, UINT32 Tck) {
  UINT32 Ref = Context->Outputs.ReferenceSelector;
  // Scans from the fastest row, so the first reachable row with a longer period is the nearest
  // slower one. With the 133 MHz reference and no half steps, 833333 fs (2400) leads to 938000 fs
  // (2133).
  for (UINTN Row = kSpeedRows - 2; Row >= 1; Row--) {
    CONST SPEED_ROW *R = &gSpeedTable.Rows[Row];
    if (R->Tck <= Tck) continue;
    if ((R->Flags & (1u << Ref)) || (Context->Outputs.HalfStep && (R->Flags & (4u << Ref)))) return R->Tck;
  }
  return 0;
}

// Searches for a latency and clock that fit together: if no common CAS latency covers the DIMMs'
// tAA at the present clock, the clock goes one row slower and the search repeats. Later
// calculators count in the period stored here, so they have to run after it.
UINT8 CalcTcl(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Type = Context->Outputs.MemoryType;
  UINT32 Selected = SelectedProfile(Context);
  BOOLEAN SelectedGotCl = FALSE;
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    // The supported latencies common to the DIMMs (an extreme profile lists its own).
    UINT64 Mask = ~0ull;
    ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *Dimm, CONST UINT8 *Spd) {
      UINT64 DimmMask = SpdCasMask(Dimm, Spd, P);
      // Bit 0 of the stored mask is CL 4, so its 32 bits reach up to CL 35.
      if (P == 0) Dimm->CasMask = (UINT32)(DimmMask >> 4);
      Mask &= DimmMask;
    });
    UINT32 Tck = ProfileTck(Context, P);
    UINT16 UserCl = (P == 1) ? Cfg16(Context, MEMCFG_USER_TCL) : 0;
    BOOLEAN UserFixed = P == 1 && Cfg8(Context, MEMCFG_TIMING_PROFILE) == 1;
    UINT32 Cl = 0;
    while (Tck != 0) {
      UINT32 Need = 0;
      ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *, CONST UINT8 *Spd) {
        UINT32 Clk = Clocks(SpdTiming(Spd, P, SpdTaa), Tck);
        // The clock count shrinks as the period grows, so a slower clock can bring the need down
        // to a supported latency.
        if (Clk > Need) Need = Clk;
      });
      if (UserCl != 0) Need = UserCl;
      // DDR4 skips CL 23 here and takes the next even value.
      if (Type == MRC_TYPE_DDR4 && Need == 23) Need = 24;
      // With profile 1 configured, a user latency is taken as it stands, without the support and
      // 20 ns tests.
      if (UserFixed && UserCl != 0) {
        Cl = Need;
        break;
      }
      for (UINT32 Try = Need; Try <= MaxCl(Type); Try++) {
        BOOLEAN Supported = UserCl != 0 || (Try < 64 && (Mask & (1ull << Try)));
        // The latency may not exceed 20 ns. At 833333 fs CL 24 is 19999992 fs and passes; at
        // 938000 fs CL 22 is 20636000 fs and does not.
        if (Supported && (UINT64)Try * Tck <= 20000000ull) {
          Cl = Try;
          break;
        }
      }
      if (Cl != 0) break;
      // A ratio fixed by the user must not be slowed down, so the search gives up instead.
      if (UserFixed && Cfg8(Context, MEMCFG_USER_RATIO) != 0) break;
      Tck = SlowerTck(Context, Tck);
    }
    // A profile without a latency keeps its old words; the step fails only if it is the selected
    // one.
    if (Cl == 0) continue;
    // Stored again because the search may have ended on a slower clock than CalcTck chose.
    StoreTck(Context, P, Tck);
    StoreTiming(Context, P, TIMING_TCL, (UINT16)Cl);
    if (P == Selected) SelectedGotCl = TRUE;
  }
  if (!SelectedGotCl) return 0;
  UINT32 SystemTck = ProfileTck(Context, Selected);
  UINT32 Row = 0, RowTck = 0;
  UINT8 Half = Context->Outputs.HalfStep;
  Context->Outputs.ClockPeriod = SystemTck;
  // DataRate becomes the rate of the chosen row; on a cold boot ChangeMemoryFrequency derives the
  // ratio from it unless the user set one.
  Context->Outputs.DataRate = SelectSupportedSpeed(Context, Context->Outputs.ReferenceSelector, SystemTck, &Row,
                                                   &RowTck, &Half);
  return 1;
}

// The worst case over the DIMMs of a time in clocks; an extreme profile whose
// DIMMs disagree stops being common. Time gives -1 where the SPD has none.
template <class F> UINT16 WorstClocks(MEMORY_INIT_CONTEXT *Context, UINT32 Profile, UINT32 Tck, F Time) {
  UINT16 Worst = 0;
  BOOLEAN First = TRUE, Differs = FALSE;
  UINT16 FirstClk = 0;
  ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *, CONST UINT8 *Spd) {
    UINT16 Clk = Clocks(Time(Spd), Tck);
    if (First) FirstClk = Clk;
    else if (Clk != FirstClk) Differs = TRUE;
    First = FALSE;
    if (Clk > Worst) Worst = Clk;
  });
  // Only extreme profiles have to agree between the DIMMs; the standard ones simply take the
  // slowest DIMM.
  if (Differs && IsXmpProfile(Profile)) DropCommonProfiles(Context);
  return Worst;
}

// Only a DDR3 extreme profile carries this latency in its SPD block. Otherwise it follows from the
// clock and, for two DDR4 speed ranges, also from tCL, so CalcTcl has to come first.
UINT8 CalcTcwl(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Type = Context->Outputs.MemoryType;
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    UINT32 Tck = ProfileTck(Context, P);
    UINT16 Tcl = Context->Outputs.Channel[0].Timing[P][TIMING_TCL];
    UINT16 Cwl;
    if (Type == MRC_TYPE_DDR3 && IsXmpProfile(P)) {
      Cwl = WorstClocks(Context, P, Tck, [P](CONST UINT8 *S) { return SpdTiming(S, P, SpdTcwl); });
    } else if (Type == MRC_TYPE_DDR4) {
      // At 833333 fs, tCL 15 gives 14 and tCL 17 gives 16.
      Cwl = Tck <= 769231 ? 18 : Tck <= 833333 ? (Tcl < 16 ? 14 : 16) : Tck <= 938000 ? 14 : Tck <= 1071429 ? 12
          : Tck <= 1250000 ? (Tcl < 11 ? 9 : 11) : 9;
    } else if (Type == MRC_TYPE_DDR3) {
      Cwl = Tck <= 938000 ? 10 : Tck <= 1071429 ? 9 : Tck <= 1250000 ? 8 : Tck <= 1500000 ? 7 : Tck <= 1875000 ? 6 : 5;
    } else {
      Cwl = Tck <= 1071429 ? 9 : Tck <= 1500000 ? 7 : Tck <= 1666667 ? 6 : 7;
    }
    UINT16 User = P == 1 ? Cfg16(Context, MEMCFG_USER_TCWL) : 0;
    // A configured value of 0 means not set; any other value replaces the computed one, in profile
    // 1 only.
    StoreTiming(Context, P, TIMING_TCWL, User != 0 ? User : Cwl);
  }
  return 1;
}

// A timing every DIMM gives in its SPD for the profile, or Fixed fs where it gives none.
VOID CalcWorst(MEMORY_INIT_CONTEXT *Context, UINT32 Word, UINTN UserOffset, SPD_TIME_KIND Kind, INT64 Fixed) {
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    UINT16 Worst = WorstClocks(Context, P, ProfileTck(Context, P), [&](CONST UINT8 *S) {
      INT64 T = SpdTiming(S, P, Kind);
      // Only a negative time counts as missing; a time of 0 given by the SPD stays 0.
      return T >= 0 ? T : Fixed;
    });
    // UserOffset 0 marks a timing that has no configuration setting.
    UINT16 User = (P == 1 && UserOffset != 0) ? Cfg16(Context, UserOffset) : 0;
    StoreTiming(Context, P, Word, User != 0 ? User : Worst);
  }
}

BOOLEAN IsLpddr3(MEMORY_INIT_CONTEXT *C) { return C->Outputs.MemoryType == MRC_TYPE_LPDDR3; }

UINT8 CalcTras(MEMORY_INIT_CONTEXT *C) {
  CalcWorst(C, TIMING_TRAS, MEMCFG_USER_TRAS, SpdTras, 42000000);   // LPDDR3 SPDs give none
  return 1;
}
// The larger of tRCD and tRP is taken within each DIMM first, and then the worst over the DIMMs.
// With tRCD 13.5 ns and tRP 13.75 ns, the shared word covers 13.75 ns.
UINT8 CalcTrcd(MEMORY_INIT_CONTEXT *C) {
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(C, P)) continue;
    // One value serves both the row-to-column and the precharge delay.
    UINT16 Worst = WorstClocks(C, P, ProfileTck(C, P), [P](CONST UINT8 *S) {
      INT64 Rcd = SpdTiming(S, P, SpdTrcd), Rp = SpdTiming(S, P, SpdTrp);
      return Rcd > Rp ? Rcd : Rp;
    });
    UINT16 User = P == 1 ? Cfg16(C, MEMCFG_USER_TRCD_TRP) : 0;
    StoreTiming(C, P, TIMING_TRCD_TRP, User != 0 ? User : Worst);
  }
  return 1;
}
UINT8 CalcTrc(MEMORY_INIT_CONTEXT *C) { return 1; }  // kept by the controller from tRAS + tRP
UINT8 CalcTrefi(MEMORY_INIT_CONTEXT *Context) {
  // The average refresh interval is 7.8 us, and half of that for LPDDR3.
  UINT64 Refi = IsLpddr3(Context) ? 3900000000ull : 7800000000ull;   // fs
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    UINT32 Tck = ProfileTck(Context, P);
    UINT32 Clk;
    if (IsXmpProfile(P) && Context->Outputs.MemoryType == MRC_TYPE_DDR3) {
      Clk = WorstClocks(Context, P, Tck, [P](CONST UINT8 *S) { return SpdTiming(S, P, SpdTrefi); });
    } else {
      // Rounded up without the 1 % allowance of Clocks: 7800000000 / 1250000 gives 6240 clocks.
      Clk = Tck != 0 ? (UINT32)(((UINT64)Refi + Tck - 1) / Tck) : 0;
    }
    UINT16 User = P == 1 ? Cfg16(Context, MEMCFG_USER_TREFI) : 0;
    // A timing word has 16 bits, so a larger count is capped instead of wrapping to a short
    // interval.
    StoreTiming(Context, P, TIMING_TREFI, User != 0 ? User : (UINT16)(Clk > 0xFFFF ? 0xFFFF : Clk));
  }
  return 1;
}
UINT8 CalcTrfc(MEMORY_INIT_CONTEXT *C) {
  CalcWorst(C, TIMING_TRFC, MEMCFG_USER_TRFC, SpdTrfc, 0);
  return 1;
}
UINT8 CalcTrp(MEMORY_INIT_CONTEXT *C) { return 1; }  // folded into tRCD's word
UINT8 CalcTrpab(MEMORY_INIT_CONTEXT *C) {
  // Other memory types leave this word untouched.
  if (!IsLpddr3(C)) return 1;
  CalcWorst(C, TIMING_TRPAB, 0, SpdTrpab, 21000000);
  return 1;
}
UINT8 CalcTfaw(MEMORY_INIT_CONTEXT *C) {
  CalcWorst(C, TIMING_TFAW, MEMCFG_USER_TFAW, SpdTfaw, 50000000);   // LPDDR3 SPDs give none
  return 1;
}
UINT8 CalcTrrd(MEMORY_INIT_CONTEXT *C) {
  // LPDDR3 SPDs give none: the fixed 10 ns.
  CalcWorst(C, TIMING_TRRD, MEMCFG_USER_TRRD, IsLpddr3(C) ? SpdNone : SpdTrrd, 10000000);
  return 1;
}
UINT8 CalcTrtp(MEMORY_INIT_CONTEXT *C) {
  CalcWorst(C, TIMING_TRTP, MEMCFG_USER_TRTP, SpdTrtp, 7500000);
  // The word is read back after CalcWorst, so a user value goes through the same adjustment.
  // Values are held to 5 to 12, and 11 is raised to 12.
  if (C->Outputs.MemoryType == MRC_TYPE_DDR4) {
    for (UINT32 P = 0; P < MRC_PROFILES; P++) {
      UINT16 V = C->Outputs.Channel[0].Timing[P][TIMING_TRTP];
      V = V < 5 ? 5 : V > 12 ? 12 : V == 11 ? 12 : V;
      StoreTiming(C, P, TIMING_TRTP, V);
    }
  }
  return 1;
}
UINT8 CalcTwr(MEMORY_INIT_CONTEXT *C) {
  CalcWorst(C, TIMING_TWR, MEMCFG_USER_TWR, SpdTwr, 15000000);
  if (C->Outputs.MemoryType == MRC_TYPE_DDR4) {
    for (UINT32 P = 0; P < MRC_PROFILES; P++) {
      UINT16 V = C->Outputs.Channel[0].Timing[P][TIMING_TWR];
      // Odd counts are rounded up to the next even one, then held to 10 to 24, with 22 raised to
      // 24. A count of 17 becomes 18.
      V = (UINT16)((V + 1) & ~1);
      V = V < 10 ? 10 : V > 24 ? 24 : V == 22 ? 24 : V;
      StoreTiming(C, P, TIMING_TWR, V);
    }
  }
  return 1;
}
UINT8 CalcTwtr(MEMORY_INIT_CONTEXT *C) {
  CalcWorst(C, TIMING_TWTR, MEMCFG_USER_TWTR, SpdTwtr, 7500000);
  return 1;
}
// Leaves the word alone for other memory types. The 0 passed as the user offset means that these
// timings cannot be configured.
UINT8 CalcDdr4Only(MEMORY_INIT_CONTEXT *C, UINT32 Word, SPD_TIME_KIND Kind, INT64 Fixed) {
  if (C->Outputs.MemoryType == MRC_TYPE_DDR4) CalcWorst(C, Word, 0, Kind, Fixed);
  return 1;
}
UINT8 CalcTrfc2(MEMORY_INIT_CONTEXT *C) { return CalcDdr4Only(C, TIMING_TRFC2, SpdTrfc2, 0); }
UINT8 CalcTrfc4(MEMORY_INIT_CONTEXT *C) { return CalcDdr4Only(C, TIMING_TRFC4, SpdTrfc4, 0); }
UINT8 CalcTrrdL(MEMORY_INIT_CONTEXT *C) { return CalcDdr4Only(C, TIMING_TRRD_L, SpdTrrdL, 0); }
UINT8 CalcTrrdS(MEMORY_INIT_CONTEXT *C) { return CalcDdr4Only(C, TIMING_TRRD_S, SpdTrrdS, 0); }
// SpdNone makes SpdTiming return -1 for each DIMM, so the fixed 7.5 ns applies here and the fixed
// 2.5 ns in CalcTwtrS.
UINT8 CalcTwtrL(MEMORY_INIT_CONTEXT *C) { return CalcDdr4Only(C, TIMING_TWTR_L, SpdNone, 7500000); }
UINT8 CalcTwtrS(MEMORY_INIT_CONTEXT *C) { return CalcDdr4Only(C, TIMING_TWTR_S, SpdNone, 2500000); }
// The command rate is 1 unless a DDR3 extreme profile gives its own, in which case a missing value
// counts as 2. In profile 1 a configured rate replaces it.
UINT8 CalcCommandRate(MEMORY_INIT_CONTEXT *C) {
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(C, P)) continue;
    UINT16 Rate = 1;
    if (IsXmpProfile(P) && C->Outputs.MemoryType == MRC_TYPE_DDR3) {
      Rate = WorstClocks(C, P, ProfileTck(C, P), [P](CONST UINT8 *S) { return SpdTiming(S, P, SpdTcmd); });
      if (Rate == 0) Rate = 2;
    }
    UINT16 User = P == 1 ? Cfg8(C, MEMCFG_USER_COMMAND_RATE) : 0;
    StoreTiming(C, P, TIMING_NMODE, User != 0 ? User : Rate);
  }
  return 1;
}

// An extreme profile's supply voltage in mV, kept within 1000..2000; 0 without the profile.
UINT32 XmpVoltage(CONST MRC_DIMM_OUT *Dimm, CONST UINT8 *Spd, UINT32 Profile) {
  if (!IsDimmProfileSupported(Dimm, Profile)) return 0;
  UINT8 B = Spd[XmpBlock(Spd, Profile)];
  UINT32 Fraction, Units;
  if (IsDdr3Layout(Spd)) {
    // Bits 0 to 4 count 50 mV and bits 5 to 6 whole volts: 0x2D gives 13 * 50 + 1000 = 1650 mV.
    Fraction = (B & 0x1Fu) * 50;
    Units = (B >> 5) & 3;
  } else {
    // Bits 0 to 6 count 10 mV and bit 7 is a whole volt: 0xA3 gives 35 * 10 + 1000 = 1350 mV.
    Fraction = (B & 0x7Fu) * 10;
    Units = B >> 7;
  }
  // The fraction is capped so that it cannot carry into the volts.
  UINT32 Mv = (Fraction > 999 ? 999 : Fraction) + Units * 1000;
  return Mv < 1000 ? 1000 : Mv > 2000 ? 2000 : Mv;
}

// The DIMMs share one supply, so the highest need among them is used. For a standard profile each
// DIMM contributes the lowest voltage it declares; a DDR3 DIMM that lists 1.35 V but not 1.2 V
// gives 1350 mV.
UINT8 CalcVoltage(MEMORY_INIT_CONTEXT *Context) {
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!ProfileActive(Context, P)) continue;
    UINT32 Worst = 0;
    ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *Dimm, CONST UINT8 *Spd) {
      UINT32 Mv;
      if (IsXmpProfile(P)) Mv = XmpVoltage(Dimm, Spd, P);
      else if (Dimm->MemoryType == MRC_TYPE_DDR4) Mv = 1200;
      else if (IsDdr3Layout(Spd)) Mv = (Spd[6] & BIT2) ? 1200 : (Spd[6] & BIT1) ? 1350 : 1500;
      else Mv = (Spd[11] & BIT0) ? 1200 : 1500;
      if (Mv > Worst) Worst = Mv;
    });
    // Applied before the user setting, so a configured voltage may lie below this floor.
    if (P <= 1 && Worst < 1100) Worst = 1100;
    UINT16 User = P == 1 ? Cfg16(Context, MEMCFG_USER_VOLTAGE) : 0;
    if (User != 0) Worst = User;
    ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *Dimm, CONST UINT8 *) { Dimm->Voltage[P] = Worst; });
    // Kept in SaveData as well as in the DIMM records.
    Context->SaveData.Voltage[P] = Worst;
  }
  return 1;
}

// A calculator returns 0 to fail the whole SPD step.
typedef UINT8 (*SPD_TIMING_CALCULATOR)(MEMORY_INIT_CONTEXT *Context);
// The first three entries must stay in this order: the period has to exist before CalcTcl can
// adjust it, and the entries after that count clocks in the adjusted period.
CONST SPD_TIMING_CALCULATOR gSpdTimingTable[24] = {
    CalcTimebases, CalcTck,   CalcTcl,   CalcTcwl,  CalcTras,  CalcTrcd,  CalcTrc,   CalcTrefi,
    CalcTrfc,      CalcTrp,   CalcTrpab, CalcTfaw,  CalcTrrd,  CalcTrtp,  CalcTwr,   CalcTwtr,
    CalcTrfc2,     CalcTrfc4, CalcTrrdL, CalcTrrdS, CalcTwtrL, CalcTwtrS, CalcCommandRate, CalcVoltage};

// Uses the nominal 100 MHz reference whatever the configuration says. GetRateForRatio still
// applies HalfStep.
UINT32 RatioRate(MEMORY_INIT_CONTEXT *Context, UINT32 Ratio, UINT32 Selector) {
  return GetRateForRatio(Context, Ratio, Selector, 100000000u);
}
}  // namespace

// The rate has to match a row exactly. Any other value returns 2500000 fs, the period of 800 MT/s,
// so an unlisted limit leads to the slowest clock.
UINT32 GetTckForRate(MEMORY_INIT_CONTEXT *Context, UINT32 Rate) {
  for (UINTN Row = 1; Row < kSpeedRows - 1; Row++) {
    if (gSpeedTable.Rows[Row].Rate == Rate) return gSpeedTable.Rows[Row].Tck;
  }
  return 2500000;
}

BOOLEAN IsSpeedTableRate(UINT32 Rate) {
  for (UINTN Row = 1; Row < kSpeedRows - 1; Row++) {
    if (gSpeedTable.Rows[Row].Rate == Rate) return TRUE;
  }
  return FALSE;
}

// Compares exact femtoseconds: 938000 is found but 937500 is not.
BOOLEAN IsSpeedTableTck(UINT32 Tck) {
  for (UINTN Row = 1; Row < kSpeedRows - 1; Row++) {
    if (gSpeedTable.Rows[Row].Tck == Tck) return TRUE;
  }
  return FALSE;
}

// Finds the fastest row that is no faster than Tck, then walks to slower rows until one fits the
// reference. For 714285 fs (2800 MT/s) with reference 0, whole steps lead down to 2667 MT/s, while
// with HalfStep the 2800 row itself is taken.
UINT32 SelectSupportedSpeed(MEMORY_INIT_CONTEXT *Context, UINT32 ReferenceIndex, UINT32 Tck, UINT32 *Row,
                            UINT32 *RowTck, UINT8 *HalfStep) {
  UINT32 Want = RoundPs(Tck);
  UINTN Index = 0;
  // Runs from the fastest row down. If even 800 MT/s is too fast, Index stays 0 and the guard row
  // is returned.
  for (UINTN R = kSpeedRows - 2; R >= 1; R--) {
    if (RoundPs(gSpeedTable.Rows[R].Tck) >= Want) {
      Index = R;
      break;
    }
  }
  // Starts from the setting in force, so landing on a whole-step row does not clear it.
  UINT8 Half = Context->Outputs.HalfStep;
  for (; Index > 0; Index--) {
    UINT8 Flags = gSpeedTable.Rows[Index].Flags;
    if (Flags & (1u << ReferenceIndex)) break;
    if (Context->Outputs.HalfStep && (Flags & (4u << ReferenceIndex))) {
      Half = 1;
      break;
    }
  }
  *Row = (UINT32)Index;
  *RowTck = gSpeedTable.Rows[Index].Tck;
  *HalfStep = Half;
  return gSpeedTable.Rows[Index].Rate;
}

// Combines what the controller reports, the configured limit and the training mode into RateLimit,
// and from that MinTck, which bounds the period in CalcTck. It needs the memory type, DIMM status
// and common profile bits, so the DIMMs have to be decoded first.
VOID SelectFrequencyLimit(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  HostBridgeRegs::Capabilities Caps = {PcieRead32(Context, 0, 0, HostBridgeRegs::kCapabilityA),
                                       PcieRead32(Context, 0, 0, HostBridgeRegs::kCapabilityB),
                                       PcieRead32(Context, 0, 0, HostBridgeRegs::kCapabilityC)};
  UINT32 Code = Out->MemoryType == MRC_TYPE_DDR4 ? Caps.MaxRateCodeDdr4()
              : Out->MemoryType == MRC_TYPE_LPDDR3 ? Caps.MaxRateCodeLpddr3() : Caps.MaxRateCodeDdr3();
  UINT32 Cap100 = Caps.Reference100MHz();
  BOOLEAN Unlimited = Caps.UnlimitedRates();
  BOOLEAN Late906 = Context->Inputs.FamilyModelClass == 0x906E0 && Context->Inputs.SteppingClass >= 10;
  if (Unlimited && Late906) Out->RatioExtension = 1;
  UINT32 Selector = Cfg8(Context, MEMCFG_REFERENCE_SELECTOR) ? 1 : 0;
  // Without support for the 100 MHz reference, a configured choice of it is ignored.
  if (Cap100 == 0) Selector = 0;
  UINT32 Limit = Cfg16(Context, MEMCFG_RATE_LIMIT);
  UINT32 Top = (Unlimited && Out->RatioExtension) ? 8400 : 4133;
  if (Limit == 0) Limit = Top;
  Out->FrequencyFlag = 0;
  if (Unlimited) {
    Code = 0;
    if (Cap100 != 0) {
      Code = 7;
      Out->FrequencyFlag = 1;
    }
  }
  BOOLEAN TwoDimms = FALSE;
  for (UINTN C = 0; C < MRC_CHANNELS; C++) {
    if (Context->Outputs.Channel[C].Dimm[0].Status == 2 && Context->Outputs.Channel[C].Dimm[1].Status == 2) TwoDimms = TRUE;
  }
  // Each code step lowers the ratio by one: code 1 gives ratio 10 (2667 MT/s) and code 3 gives
  // ratio 8 (2133 MT/s). Code 0 also gives 10.
  UINT32 Ratio133 = Code == 0 ? 10 : 11 - Code;
  // In this case two DIMMs on one channel lower the top ratio from 10 to 9, 2400 MT/s.
  if (Context->Inputs.FamilyModelClass == 0x906E0 && Context->Inputs.SteppingClass < 10 && Code == 1 && TwoDimms) Ratio133 = 9;
  UINT32 Max133 = RatioRate(Context, Ratio133, 0);
  UINT32 Max100 = Cap100 != 0 ? RatioRate(Context, Cap100 + 6, 1) : 0;
  UINT32 Max;
  UINT32 Profile = SelectedProfile(Context);
  if (Profile == 0) {
    Max = Unlimited ? Top : Max133;
  } else if (Unlimited) {
    Max = Selector == 0 ? (Out->RatioExtension ? 8400 : 4133) : (Out->RatioExtension ? 6300 : 3100);
  } else if (Max100 > Max133) {
    Max = Max100;
    Selector = 1;
  } else {
    Max = Max133;
    Selector = Cap100 != 0 && Max100 == Max133 ? Selector : 0;
  }
  Out->ReferenceSelector = Selector;
  Out->RateLimit = Max < Limit ? Max : Limit;
  UINT8 Mode = TrainingMode(Context);
  // Mode 1, and the first pass of mode 3, replace the limit computed above with a low rate.
  // ChangeMemoryFrequency then raises the clock in the second pass of mode 3.
  if (Mode == 1 || (Mode == 3 && Context->PassRecord->Pass == 0)) {
    UINT32 Safe = Cfg16(Context, MEMCFG_SAFE_RATE);
    Out->RateLimit = Safe != 0 ? Safe : (Out->MemoryType == MRC_TYPE_DDR4 ? 1333 : 1067);
  }
  Out->MinTck = GetTckForRate(Context, Out->RateLimit);
}

namespace {
// Eight values of at most 7 set all eight bits only when none repeats; a duplicate leaves a bit
// clear.
BOOLEAN IsPermutationOf0To7(CONST UINT8 *Bytes) {
  UINT8 Seen = 0;
  for (UINTN I = 0; I < 8; I++) {
    if (Bytes[I] > 7) return FALSE;
    Seen |= (UINT8)(1u << Bytes[I]);
  }
  return Seen == 0xFF;
}

// Applies to LPDDR3 only, and only to channels with status 2, so ProcessSpd must have set the
// channel status before calling it.
UINT32 CheckLpddrBoardMapping(MEMORY_INIT_CONTEXT *Context) {
  if (Context->Outputs.MemoryType != MRC_TYPE_LPDDR3) return MRC_SUCCESS;
  for (UINTN C = 0; C < MRC_CHANNELS; C++) {
    if (Context->Outputs.Channel[C].Status != 2) continue;
    CONST UINT8 *B12 = Context->Inputs.Channel[C].Board12;
    if (!IsPermutationOf0To7(Context->Inputs.Channel[C].Board8)) return MRC_UNSUPPORTED;
    // Bytes 0 and 1 must cover all eight bits between them, and so must bytes 4 and 5; byte 6 must
    // repeat byte 4, and byte 3 must repeat byte 5.
    if ((B12[0] | B12[1]) != 0xFF || (B12[4] | B12[5]) != 0xFF || B12[4] != B12[6] || B12[3] != B12[5]) {
      return MRC_UNSUPPORTED;
    }
  }
  return MRC_SUCCESS;
}
}  // namespace

// Decodes the DIMMs, sets the frequency limit, runs the timing calculators and then sums up ranks,
// ECC and status per channel. It succeeds only when at least one channel ends up active.
UINT32 ProcessSpd(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  Out->MemoryType = MRC_TYPE_NONE;
  Out->MaxActivateCode = 8;
  // Set before any clock is computed, because the ratio conversions and the table search both read
  // it.
  Out->HalfStep = (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & BIT4) ? 1 : 0;
  UINT32 Decoded = 0;
  BOOLEAN FirstDimm = TRUE;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      if (Context->Inputs.Channel[C].Dimm[D].State > 1) continue;
      UINT32 Status = DecodeDimmSpd(Context, 0, C, D);
      if (Status == MRC_UNSUPPORTED_DIMM) return Status;
      // An unusable DIMM is left out and the others continue.
      if (Status != MRC_SUCCESS) continue;
      MRC_DIMM_OUT *Dimm = &Out->Channel[C].Dimm[D];
      if (FirstDimm) {
        Out->MemoryType = Dimm->MemoryType;
        Out->CommonProfileBits = Dimm->ProfileBits;
        FirstDimm = FALSE;
      } else {
        if (Dimm->MemoryType != Out->MemoryType) return MRC_MIXED_TYPES;
        // Any difference in the bits drops both extreme profiles, even one that the DIMMs have in
        // common.
        if (Dimm->ProfileBits != Out->CommonProfileBits) Out->CommonProfileBits = 0;
      }
      Out->Channel[C].DimmCount++;
      Decoded++;
    }
  }
  SelectFrequencyLimit(Context);
  UINT32 Result = MRC_SPD_UNUSABLE;
  // Only DIMMs that are in use count for the timings.
  BOOLEAN Any = FALSE;
  ForEachDimm(Context, [&](UINT8, UINT8, MRC_DIMM_OUT *, CONST UINT8 *) { Any = TRUE; });
  // Decoded also counts DIMMs whose State is 1, so a second test is needed for one that is really
  // in use.
  if (Decoded != 0 && Any) {
    Out->DimmWorkaround[0] = Out->DimmWorkaround[1] = 0;
    Out->RatioExtension = 0;
    for (UINTN I = 0; I < sizeof gSpdTimingTable / sizeof gSpdTimingTable[0]; I++) {
      // A failing calculator ends the step before any channel is marked active.
      if (gSpdTimingTable[I](Context) == 0) return MRC_SPD_UNUSABLE;
    }
    UINT8 Ecc = 1;
    UINT8 Active = 0;
    for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
      MRC_CHANNEL_OUT *Ch = &Out->Channel[C];
      for (UINT8 D = 0; D < MRC_DIMMS; D++) {
        MRC_DIMM_OUT *Dimm = &Ch->Dimm[D];
        CONST UINT8 *Spd = Context->Inputs.Channel[C].Dimm[D].Spd;
        // Also looks at decoded DIMMs that are not in use. Once one workaround is set the test is
        // skipped, so at most one of the two is ever set.
        if ((Dimm->Status == 2 || Dimm->Status == 1) && Out->MemoryType == MRC_TYPE_DDR4 && Dimm->MemoryType == MRC_TYPE_DDR4 &&
            !Out->DimmWorkaround[0] && !Out->DimmWorkaround[1]) {
          BOOLEAN MakerAd = (Spd[350] == 0x80 && Spd[351] == 0xAD) || (Spd[320] == 0x80 && Spd[321] == 0xAD);
          // The two bytes are compared as one ordered pair: 0x15 with 0x11 counts as early, 0x15
          // with 0x12 does not.
          BOOLEAN Early = Spd[323] < 0x15 || (Spd[323] == 0x15 && Spd[324] < 0x12);
          BOOLEAN Maker2c = (Spd[350] == 0x80 && Spd[351] == 0x2C) || (Spd[320] == 0x80 && Spd[321] == 0x2C);
          if (MakerAd && Early) Out->DimmWorkaround[0] = 1;
          else if (Maker2c && (Spd[4] & 0xF) == 4 && (Spd[12] & 7) == 1 && Spd[344] == 'A') Out->DimmWorkaround[1] = 1;
        }
        if (Dimm->Status != 2) continue;
        // Each DIMM owns two bits, one per rank: a dual-rank DIMM in slot 1 adds 3 << 2 = 0x0C.
        Ch->RankPresent |= (UINT8)(((Dimm->Ranks >= 2) ? 3 : 1) << (2 * D));
        // One DIMM in use without ECC turns it off for the whole system.
        Ecc &= Dimm->Ecc;
        if (Dimm->MaxActivateCode < Out->MaxActivateCode) Out->MaxActivateCode = Dimm->MaxActivateCode;
      }
      // DimmCount includes DIMMs with State 1, so the rank bits decide whether the channel has
      // anything to run.
      if (Ch->DimmCount != 0 && Ch->RankPresent != 0) {
        Ch->Status = 2;
        Active++;
      }
    }
    Out->EccEnabled = Ecc;
    if (Active != 0) {
      Out->ControllerStatus = 2;
      Result = MRC_SUCCESS;
    }
  }
  if (Result != MRC_SUCCESS) return Result;
  // The copy names the timing set that runs, so later steps read that set.
  Context->MemoryConfig[MEMCFG_TIMING_PROFILE] = (UINT8)SelectedProfile(Context);
  UINT32 Status = CheckLpddrBoardMapping(Context);
  if (Status != MRC_SUCCESS) return Status;
  if (Out->MemoryType != MRC_TYPE_DDR4 && Cfg8(Context, MEMCFG_DDR4_ONLY) != 0) return MRC_UNSUPPORTED;
  return MRC_SUCCESS;
}
