/** @file
  Lane margins of the PCIe graphics ports during the Gen3 preset search: how
  far each lane's receiver can be pushed through a table of PHY offsets before
  the link makes errors (one number per lane, larger is better), and a short
  check whether a lane survives a fixed offset of its two analog codes. The
  link is retrained after every probe so that the next starts from a healthy
  link.
**/
#include "PegInit.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

using namespace PegPortRegs;

namespace {

// Lane and bundle registers are addressed from port 0's configuration base, whichever port owns
// the lane.
constexpr UINT32 kPort10 = PegPortConfigBase(0);

// Offset step k = 1..24 -> PHY fields A, B, C; one UINT32 per row: B bits 7:0, A 15:8, k 23:16, C 31:24.
constexpr UINT32 Row(UINT32 K, UINT32 A, UINT32 B, UINT32 C) { return B | (A << 8) | (K << 16) | (C << 24); }
// Rows are packed so that one word carries a whole step. A does not rise throughout: it falls from
// 238 to 134 between steps 11 and 12, where C changes to 1, so the three fields only make sense
// together.
constexpr UINT32 kLaneOffsetTable[PEG_OFFSET_STEPS] = {
    Row(1, 40, 1, 0),    Row(2, 60, 2, 0),    Row(3, 68, 3, 0),    Row(4, 104, 4, 0),   Row(5, 123, 5, 0),
    Row(6, 144, 7, 0),   Row(7, 168, 8, 0),   Row(8, 187, 8, 0),   Row(9, 213, 11, 0),  Row(10, 221, 12, 0),
    Row(11, 238, 11, 0), Row(12, 134, 15, 1), Row(13, 147, 17, 1), Row(14, 153, 14, 1), Row(15, 168, 17, 1),
    Row(16, 177, 16, 1), Row(17, 191, 20, 1), Row(18, 198, 19, 1), Row(19, 205, 20, 1), Row(20, 216, 22, 1),
    Row(21, 227, 24, 1), Row(22, 243, 29, 1), Row(23, 246, 24, 1), Row(24, 248, 23, 1),
};

// Margin units per offset step; a margin of 550 lies between steps 5 and 6.
constexpr UINT32 kMarginStep = 100;
constexpr UINT32 kMaxRounds = 30;
// Number of successive rounds that must each agree with the one before to within kMarginStep.
constexpr UINT32 kStableRounds = 2;
constexpr UINT32 kTrainAttempts = 3;
constexpr UINT32 kRetrainPauseUs = 10000;
constexpr UINT32 kCheckAttempts = 3;
// Keeps LogScale within 32 bits: it gets 100 times the count and multiplies by 1000, and 40000 *
// 100 * 1000 = 4,000,000,000 still fits, whereas a count of 43000 would not.
constexpr UINT32 kCountClamp = 40000;

// Analog code fields and their limits.
constexpr UINT16 kCodeSign = BIT11;   // set: positive
// With these limits F0 + 2 * F1 + 3 * F2 runs from 0 to 44. That gives 45 codes of one sign, zero
// included, and 44 of the other, which is where the 89 ladder entries come from.
constexpr UINT8 kF0Max = 12, kF1Max = 4, kF2Max = 8;

// Two neighbouring lanes share one register; AnalogLaneBit tells which of the pair is meant.
UINT32 AnalogRegister(UINT8 Lane) { return kPort10 + kAnalogCodes + kBundleStride * (Lane / 2); }
UINT32 AnalogLaneBit(UINT8 Lane) { return (Lane & 1) ? kAnalogOddLane : kAnalogEvenLane; }

// Bits 3:0 hold F0, 6:4 F1, 10:7 F2 and bit 11 the sign.
UINT16 Fields(UINT16 Sign, UINT8 F0, UINT8 F1, UINT8 F2) {
  return (UINT16)(Sign | ((UINT16)F2 << 7) | ((UINT16)F1 << 4) | F0);
}

BOOLEAN AtTop(UINT8 F0, UINT8 F1, UINT8 F2) { return F0 >= kF0Max && F1 >= kF1Max && F2 >= kF2Max; }

// Each branch raises F0 + 2 * F1 + 3 * F2 by exactly one and the weight by 15, 25 or 40, so a walk
// never stalls or turns back. Not to be called at the top, where the last branch would push F2
// past its limit.
VOID StepUp(UINT8 *F0, UINT8 *F1, UINT8 *F2) {
  if (*F0 < kF0Max) {
    (*F0)++;
  } else if (*F1 < kF1Max) {
    (*F0)--;
    (*F1)++;
  } else {
    (*F1)--;
    (*F2)++;
  }
}

// Mirror of StepUp, lowering the same sum by one. The caller must stop at all zeros, or F2 would
// wrap below 0.
VOID StepDown(UINT8 *F0, UINT8 *F1, UINT8 *F2) {
  if (*F0 > 0) {
    (*F0)--;
  } else if (*F1 > 0) {
    (*F0)++;
    (*F1)--;
  } else {
    (*F1)++;
    (*F2)--;
  }
}

// Re-establishes the link after a probe: up to three trainings, the lane's offset cleared after each failure.
EFI_STATUS RestoreLink(PEG_PORT_OPS *Ops, PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port, UINT8 Speed, UINT8 Width,
                       UINT8 *RecoveryFlag, UINT8 Lane, INT8 *Step) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Attempt = 0; Attempt < kTrainAttempts; Attempt++) {
    Status = Ops->TrainPort(Ops, Config, Port, Speed, Width, RecoveryFlag);
    if (!EFI_ERROR(Status)) return Status;
    // The offset may be what keeps the link from training, so it is removed before the next
    // attempt. Setting the caller's step to 0 makes its next round start without an offset too.
    ApplyLaneOffset(&Lane, 1, 0);
    *Step = 0;
    MicroSecondDelay(kRetrainPauseUs);
  }
  return Status;
}

// For each lane, a round probes a starting step, then walks up if it passed or down if it failed
// until the error count crosses the threshold, and interpolates the margin there. Rounds repeat
// until the result settles or kMaxRounds is reached, when the last value stands.
EFI_STATUS SearchLaneMargins(PEG_PORT_OPS *Ops, PEG_PORT *Port, PEG_EQ_SEARCH_CONFIG *Config, UINT32 CounterBase,
                             UINT8 Speed, UINT8 Width, INT32 *Margin, UINT8 *RecoveryFlag) {
  UINT8 Lanes = MIN(Port->NegotiatedWidth, (UINT8)PEG_MAX_LANES);
  for (UINT8 J = 0; J < Lanes; J++) {
    UINT8 Lane = Port->ActiveLanes[J];
    Margin[J] = 0;
    // Starts near the previous lane's result to save probes, one step below it: a margin of 1250
    // gives 12 - 1 = step 11. The first lane starts without an offset.
    INT32 StepValue = J == 0 ? 0 : MAX(Margin[J - 1] / (INT32)kMarginStep - 1, 0);
    INT8 Step = (INT8)MIN(StepValue, (INT32)PEG_OFFSET_STEPS);
    INT32 Last = -1;
    UINT32 Stable = 0;
    for (UINT32 Round = 0; Round < kMaxRounds;) {
      Round++;
      BOOLEAN Failed = FALSE, Resolved = FALSE;
      INT32 Dir = 1;
      // Read before the offset is applied, so errors caused by the switch itself are counted as
      // well.
      UINT32 Before = Ops->ReadErrorCounter(Ops, CounterBase, Port);
      ApplyLaneOffset(&Lane, 1, Step);
      UINT32 E = CountLaneErrors(Ops, Port, Config->DwellUs, CounterBase, Before);
      if (E < Config->ErrorThreshold) {
        Dir = 1;
      } else if (Step == 0) {
        // Too many errors with no offset at all: there is no lower step to try, so the margin is
        // 0.
        Margin[J] = 0;
        Failed = TRUE;
      } else {
        Dir = -1;
      }
      if (!Failed) {
        INT32 S = Step + Dir;
        while (S >= 0 && S <= PEG_OFFSET_STEPS && !Failed) {
          if (LinkChanged(Ops, Port, Speed, Width)) {
            Failed = TRUE;
            // A link change on the way down leaves Margin as the previous round set it. With Last
            // at -1 this round is not compared, and the count of stable rounds starts again.
            if (Dir < 0) {
              Last = -1;
              Stable = 0;
              Dir = 1;
            } else {
              // The link changed after step S - 1 was applied and before S was tried. With S at 6
              // the margin becomes 500.
              Margin[J] = S == 0 ? 0 : (S - 1) * (INT32)kMarginStep;
            }
            break;
          }
          UINT32 Prev = E;
          Before = Ops->ReadErrorCounter(Ops, CounterBase, Port);
          ApplyLaneOffset(&Lane, 1, (INT8)S);
          E = CountLaneErrors(Ops, Port, Config->DwellUs, CounterBase, Before);
          if (Dir < 0 && E < Config->ErrorThreshold) {
            // Walking down, the previous count is the failing one and the current count the
            // passing one; walking up it is the reverse. InterpolateMargin needs the failing count
            // first.
            Margin[J] = InterpolateMargin(Config->ErrorThreshold, Prev, E, (INT8)S);
            Resolved = TRUE;
            break;
          }
          if (Dir > 0 && E >= Config->ErrorThreshold) {
            Margin[J] = InterpolateMargin(Config->ErrorThreshold, E, Prev, (INT8)S);
            Resolved = TRUE;
            break;
          }
          S += Dir;
        }
        // The walk ran off the table without a crossing. Downwards, even step 0 failed; upwards,
        // all steps passed and the marker value stands above the results of interpolation.
        if (!Resolved && !Failed) Margin[J] = Dir < 0 ? 0 : PEG_MARGIN_NEVER_FAILS;
      }
      INT32 M = Margin[J];
      // The next round begins one step below the margin just found: 550 gives 5 - 1 = step 4.
      Step = (INT8)MIN(MAX(M / (INT32)kMarginStep - 1, 0), (INT32)PEG_OFFSET_STEPS);
      if (Last != -1) {
        INT32 Difference = Last > M ? Last - M : M - Last;
        // One result further off than kMarginStep resets the count, so the agreeing rounds must be
        // consecutive. Leaving early therefore takes at least three rounds.
        Stable = Difference <= (INT32)kMarginStep ? Stable + 1 : 0;
      }
      Last = M;
      // If the link held, training starts with the last offset still applied; RestoreLink removes
      // it only after a failure.
      if (LinkChanged(Ops, Port, Speed, Width)) ApplyLaneOffset(&Lane, 1, 0);
      EFI_STATUS Status = RestoreLink(Ops, Config, Port, Speed, Width, RecoveryFlag, Lane, &Step);
      if (EFI_ERROR(Status)) return Status;
      if (Stable >= kStableRounds) break;
    }
    // The next lane must be measured without an offset on this one, as the error counter is read
    // for the port.
    ApplyLaneOffset(&Lane, 1, 0);
  }
  return EFI_SUCCESS;
}

// A lane passes if it survives both +170 and -170 in the same attempt, of which it gets three. A
// lane that never passes keeps the margin the caller put there, PEG_UNMEASURED when called from
// MeasureMargins.
EFI_STATUS CheckLaneOffsets(PEG_PORT_OPS *Ops, PEG_PORT *Port, PEG_EQ_SEARCH_CONFIG *Config, UINT32 CounterBase,
                            UINT8 Speed, UINT8 Width, INT32 *Margin, UINT8 *RecoveryFlag) {
  UINT8 Lanes = MIN(Port->NegotiatedWidth, (UINT8)PEG_MAX_LANES);
  LANE_OFFSET_LADDERS Ladders;
  for (UINT8 J = 0; J < Lanes; J++) {
    UINT8 Lane = Port->ActiveLanes[J];
    EFI_STATUS Status = BuildOffsetLadders(Lane, &Ladders);
    if (EFI_ERROR(Status)) return Status;
    BOOLEAN Passed = FALSE;
    for (UINT32 Attempt = 0; Attempt < kCheckAttempts && !Passed; Attempt++) {
      BOOLEAN Rebuild = FALSE;
      BOOLEAN Survived = TRUE;
      for (UINT8 Side = 0; Side < 2; Side++) {
        INT32 Offset = Side == 0 ? PEG_CHECK_OFFSET : -PEG_CHECK_OFFSET;
        UINT32 Before = Ops->ReadErrorCounter(Ops, CounterBase, Port);
        // The ladder ends before the offset is reached. No code has been written then, and the
        // attempt counts as failed.
        if (ApplyLadderOffset(Offset, &Ladders) == EFI_ABORTED) {
          Survived = FALSE;
          break;
        }
        UINT32 E = CountLaneErrors(Ops, Port, Config->Dwell2Us, CounterBase, Before);
        if (E >= Config->ErrorThreshold2 || LinkChanged(Ops, Port, Speed, Width)) {
          Survived = FALSE;
          break;
        }
      }
      if (Survived) {
        Passed = TRUE;
        Margin[J] = PEG_MARGIN_CHECK_PASSED;
      }
      // The starting codes go back after every attempt, passed or not, so that training does not
      // run on shifted codes.
      WriteLanePhyCodes(Lane, Ladders.CodeA, Ladders.CodeB);
      EFI_STATUS Train = EFI_SUCCESS;
      for (UINT32 T = 0; T < kTrainAttempts; T++) {
        Train = Ops->TrainPort(Ops, Config, Port, Speed, Width, RecoveryFlag);
        if (!EFI_ERROR(Train)) break;
        WriteLanePhyCodes(Lane, Ladders.CodeA, Ladders.CodeB);
        // After a failed training the starting codes are read from the PHY again, so the next
        // attempt measures its offsets from the codes now in force.
        Rebuild = TRUE;
        MicroSecondDelay(kRetrainPauseUs);
      }
      if (EFI_ERROR(Train)) return Train;
      if (Rebuild) {
        Status = BuildOffsetLadders(Lane, &Ladders);
        if (EFI_ERROR(Status)) return Status;
      }
    }
  }
  return EFI_SUCCESS;
}

CONST LANE_LADDER_ENTRY *LadderOf(CONST LANE_OFFSET_LADDERS *Ladders, UINT8 Which) {
  return Which == 0 ? Ladders->LadderA : Ladders->LadderB;
}

UINT16 CodeAt(CONST LANE_LADDER_ENTRY *Ladder, INT16 Position) {
  for (UINT32 I = 0; I < LANE_LADDER_ENTRIES; I++) {
    if (Ladder[I].Position == Position) return Ladder[I].Code;
  }
  // An unknown position yields entry 0, the code the ladder was built from, which means no shift.
  return Ladder[0].Code;
}

}  // namespace

UINT32 LaneOffsetRow(UINT8 Step) {
  for (UINT32 Row : kLaneOffsetTable) {
    if (((Row >> 16) & 0xFF) == Step) return Row;
  }
  // Also the result for step 0, which has no row.
  return 0;
}

EFI_STATUS EFIAPI MeasureMargins(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_EQ_SEARCH_CONFIG *Config,
                                 UINT32 CounterBase, UINT32 Mode, PEG_EQ_PORT_STATE *States, UINT8 *RecoveryFlag) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    PEG_EQ_PORT_STATE *State = NULL;
    // Matches by bus, device and function, so States may be in another order than Ports but must
    // hold Count entries.
    for (UINT8 S = 0; S < Count; S++) {
      PEG_PORT *Other = States[S].Port;
      if (Other != NULL && Other->Bus == Port->Bus && Other->Device == Port->Device && Other->Function == Port->Function) {
        State = &States[S];
        break;
      }
    }
    if (State == NULL) continue;
    // Done before the checks below, so a skipped port reads as unmeasured instead of showing
    // margins from an earlier preset.
    for (UINT8 J = 0; J < Port->LaneCount && J < PEG_MAX_LANES; J++) State->Margin[J] = PEG_UNMEASURED;
    // Ends the run for the remaining ports too, unlike the skips around it.
    if (Port->NegotiatedWidth > PEG_MAX_LANES) return EFI_INVALID_PARAMETER;
    if (!Port->SearchEnabled || Port->SearchFailed == 1) continue;
    // Speed and width are the reference for the whole measurement: LinkChanged compares with them
    // and TrainPort is asked to restore them.
    UINT8 Speed = Port->TargetSpeed >= 3 ? 3 : Ops->GetCurrentSpeed(Ops, Port);
    UINT8 Width = Ops->GetNegotiatedWidth(Ops, Port);
    EFI_STATUS Result = EFI_SUCCESS;
    if (Mode == PEG_MARGIN_MODE_SEARCH) {
      Result = SearchLaneMargins(Ops, Port, Config, CounterBase, Speed, Width, State->Margin, RecoveryFlag);
    } else if (Mode == PEG_MARGIN_MODE_CHECK) {
      Result = CheckLaneOffsets(Ops, Port, Config, CounterBase, Speed, Width, State->Margin, RecoveryFlag);
    }
    // A later port's success must not hide an earlier port's failed measurement.
    if (!EFI_ERROR(Status)) Status = Result;
  }
  return Status;
}

EFI_STATUS ApplyLaneOffset(UINT8 *Lanes, UINT8 Count, INT8 Step) {
  // Step 0 is no table row; it clears the enables and zeroes the fields.
  if (Step == 0) return SetLaneOffsetFields(Lanes, Count, 0, 0, 0, FALSE);
  if (Step < 1 || Step > PEG_OFFSET_STEPS) return EFI_INVALID_PARAMETER;
  UINT32 R = LaneOffsetRow((UINT8)Step);
  // Unpacks the row: step 12 is 0x010C860F, giving B = 15, A = 134 and C = 1.
  return SetLaneOffsetFields(Lanes, Count, (UINT8)(R >> 8), (UINT8)R, (UINT8)(R >> 24), TRUE);
}

// Clears the enables of the given lanes, writes the fields, and only then enables, so those lanes
// do not run on half-written values.
EFI_STATUS SetLaneOffsetFields(UINT8 *Lanes, UINT8 Count, UINT8 A, UINT8 B, UINT8 C, BOOLEAN Enable) {
  UINT8 N = MIN(Count, (UINT8)PEG_MAX_LANES);
  for (UINT8 I = 0; I < N; I++) {
    MmioAnd32(kPort10 + kLaneOffsetControl + kLaneStride * (Lanes[I] & 0xF), ~kLaneOffsetEnable);
  }
  UINT8 Done = 0;
  for (UINT8 I = 0; I < N; I++) {
    UINT8 Bundle = (UINT8)((Lanes[I] & 0xF) / 2);
    // The fields are shared by two lanes, so lanes 6 and 7 cause one write to bundle 3. Sixteen
    // lanes make eight bundles, which fit the bits of Done.
    if (Done & (1u << Bundle)) continue;
    Done |= (UINT8)(1u << Bundle);
    MmioAndThenOr32(kPort10 + kLaneOffsetAC + kBundleStride * Bundle, kLaneOffsetACKeep,
                    ((UINT32)(C & 1) << kLaneOffsetCShift) | ((UINT32)A << kLaneOffsetAShift));
    MmioAndThenOr32(kPort10 + kLaneOffsetB + kBundleStride * Bundle, kLaneOffsetBKeep,
                    ((UINT32)B & 0x3F) << kLaneOffsetBShift);
  }
  if (Enable) {
    for (UINT8 I = 0; I < N; I++) MmioOr32(kPort10 + kLaneOffsetControl + kLaneStride * (Lanes[I] & 0xF), kLaneOffsetEnable);
  }
  return EFI_SUCCESS;
}

// Before must be read ahead of the change under test. The unsigned difference stays right if the
// 32-bit value wraps once: from 0xFFFFFFF0 to 0x10 is 32 errors.
UINT32 CountLaneErrors(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT32 DwellUs, UINT32 CounterBase, UINT32 Before) {
  MicroSecondDelay(DwellUs);
  return Ops->ReadErrorCounter(Ops, CounterBase, Port) - Before;
}

// Integer approximation of 100 * ln(X / 100). For 1000, two divisions by 2.718 leave 135 with K =
// 200 and the polynomial adds 29, giving 229 against an exact 230. X must be 0 or at least 98, as
// the subtraction would wrap below that; callers pass multiples of 100.
UINT32 LogScale(UINT32 X) {
  if (X == 0 || X == 100) return 0;
  UINT32 K = 0;
  while (X > 271) {
    X = X * 1000u / 2718u;
    K += 100;
  }
  return K + ((11578u - 16u * X) * X - 978860u) / 10000u;
}

// Places the threshold between the two counts on a logarithmic scale. Threshold 10, 100 failing
// errors, 1 passing error and step 6 give logs of 229, 459 and 0, so the fraction is 49 and the
// margin 549.
INT32 InterpolateMargin(UINT32 Threshold, UINT32 FailErrors, UINT32 PassErrors, INT8 Step) {
  Threshold = MIN(Threshold, kCountClamp);
  FailErrors = MIN(FailErrors, kCountClamp);
  PassErrors = MIN(PassErrors, kCountClamp);
  UINT32 La = LogScale(100 * Threshold), Lf = LogScale(100 * FailErrors), Lp = LogScale(100 * PassErrors);
  // Equal logs would divide by zero. This happens with 0 and 1 errors, which both scale to 0, or
  // when both counts reach the clamp.
  INT32 Fraction = Lf != Lp ? (INT32)((La - Lp) * 100u / (Lf - Lp)) : 0;
  if (Step >= 0) {
    INT32 R = (Step - 1) * (INT32)kMarginStep + Fraction;
    return R < 0 ? 0 : R;
  }
  // Negative steps mirror the positive side and are capped at 0 from above.
  INT32 R = (Step + 1) * (INT32)kMarginStep - Fraction;
  return R > 0 ? 0 : R;
}

// Signed size of a code: F0 counts 15, F1 40 and F2 80. The largest code, 12, 4 and 8, weighs 180
// + 160 + 640 = 980.
INT32 AnalogCodeWeight(UINT16 Code) {
  INT32 F0 = Code & 0xF, F1 = (Code >> 4) & 0x7, F2 = (Code >> 7) & 0xF;
  INT32 W = (F1 + 2 * F2) * 40 + F0 * 15;
  return (Code & kCodeSign) ? W : -W;
}

UINT16 ReadLanePhy(UINT8 Lane, UINT8 Select) {
  UINT32 Register = AnalogRegister(Lane);
  UINT32 Old = MmioRead32(Register);
  // The write selects lane and code, and the read that follows returns it, so the two accesses
  // must stay together and in this order.
  MmioWrite32(Register, kAnalogRead | ((UINT32)(Select & kAnalogSelectMask) << kAnalogSelectShift) |
                            AnalogLaneBit(Lane) | (Old & kAnalogKeep));
  return (UINT16)((MmioRead32(Register) >> 1) & 0x3FFF);
}

VOID WriteLanePhyCodes(UINT8 Lane, UINT16 CodeA, UINT16 CodeB) {
  UINT32 Register = AnalogRegister(Lane);
  MmioWrite32(Register, ((kAnalogWriteA | (CodeA & kAnalogCodeMask)) << 1) | AnalogLaneBit(Lane));
  MmioWrite32(Register, ((kAnalogWriteB | (CodeB & kAnalogCodeMask)) << 1) | AnalogLaneBit(Lane));
}

// Lists all codes by position, with 0 for the given code and positions rising with signed weight.
// A positive code with only F0 = 2 gets positions 1 to 42 upwards, -1 and -2 down to zero, and -3
// to -46 with the opposite sign: 89 entries with the start.
EFI_STATUS BuildLadder(UINT16 Code, LANE_LADDER_ENTRY *Ladder) {
  // On a negative code a larger magnitude means a lower signed weight, so the direction of the
  // positions is reversed.
  INT16 D = (Code & kCodeSign) ? 1 : -1;
  UINT16 Sign = Code & kCodeSign;
  UINT16 Opposite = Sign ^ kCodeSign;
  UINT8 C0 = Code & 0xF, C1 = (Code >> 4) & 0x7, C2 = (Code >> 7) & 0xF;
  // The step functions rely on fields within their limits; a code read from the PHY outside them
  // is refused.
  if (C0 > kF0Max || C1 > kF1Max || C2 > kF2Max) return EFI_DEVICE_ERROR;
  UINT32 N = 0;
  INT16 Position = 0;
  Ladder[N++] = {0, Code};
  UINT8 F0 = C0, F1 = C1, F2 = C2;
  while (!AtTop(F0, F1, F2)) {
    if (N >= LANE_LADDER_ENTRIES) return EFI_INVALID_PARAMETER;
    Position = (INT16)(Position + D);
    StepUp(&F0, &F1, &F2);
    Ladder[N++] = {Position, Fields(Sign, F0, F1, F2)};
  }
  F0 = C0, F1 = C1, F2 = C2;
  Position = 0;
  while (F0 != 0 || F1 != 0 || F2 != 0) {
    if (N >= LANE_LADDER_ENTRIES) return EFI_INVALID_PARAMETER;
    Position = (INT16)(Position - D);
    StepDown(&F0, &F1, &F2);
    Ladder[N++] = {Position, Fields(Sign, F0, F1, F2)};
  }
  if (N >= LANE_LADDER_ENTRIES) return EFI_INVALID_PARAMETER;
  Position = (INT16)(Position - D);
  // Zero was already listed with the original sign, so the other sign starts at F0 = 1 and zero
  // does not appear twice.
  Ladder[N++] = {Position, Fields(Opposite, 1, 0, 0)};
  F0 = 1, F1 = 0, F2 = 0;
  while (!AtTop(F0, F1, F2)) {
    if (N >= LANE_LADDER_ENTRIES) return EFI_INVALID_PARAMETER;
    Position = (INT16)(Position - D);
    StepUp(&F0, &F1, &F2);
    Ladder[N++] = {Position, Fields(Opposite, F0, F1, F2)};
  }
  return EFI_SUCCESS;
}

EFI_STATUS BuildOffsetLadders(UINT8 Lane, LANE_OFFSET_LADDERS *Ladders) {
  SetMem(Ladders, sizeof(*Ladders), 0);
  Ladders->Lane = Lane;
  Ladders->CodeA = ReadLanePhy(Lane, kAnalogSelectA) & kAnalogCodeMask;
  Ladders->CodeB = ReadLanePhy(Lane, kAnalogSelectB) & kAnalogCodeMask;
  EFI_STATUS Status = BuildLadder(Ladders->CodeA, Ladders->LadderA);
  if (EFI_ERROR(Status)) return Status;
  Status = BuildLadder(Ladders->CodeB, Ladders->LadderB);
  if (EFI_ERROR(Status)) return Status;
  Ladders->MaxA = Ladders->MinA = Ladders->LadderA[0].Position;
  Ladders->MaxB = Ladders->MinB = Ladders->LadderB[0].Position;
  // Scanning the full array is valid because a successful BuildLadder fills every entry; leftover
  // zeroed ones would pass for position 0.
  for (UINT32 I = 0; I < LANE_LADDER_ENTRIES; I++) {
    Ladders->MaxA = MAX(Ladders->MaxA, Ladders->LadderA[I].Position);
    Ladders->MinA = MIN(Ladders->MinA, Ladders->LadderA[I].Position);
    Ladders->MaxB = MAX(Ladders->MaxB, Ladders->LadderB[I].Position);
    Ladders->MinB = MIN(Ladders->MinB, Ladders->LadderB[I].Position);
  }
  Ladders->MaxCommon = MIN(Ladders->MaxA, Ladders->MaxB);
  Ladders->MinCommon = MAX(Ladders->MinA, Ladders->MinB);
  return EFI_SUCCESS;
}

EFI_STATUS LadderWeight(INT16 Position, CONST LANE_LADDER_ENTRY *Ladder, INT32 *Weight) {
  for (UINT32 I = 0; I < LANE_LADDER_ENTRIES; I++) {
    if (Ladder[I].Position == Position) {
      *Weight = AnalogCodeWeight(Ladder[I].Code);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Walks from position 0 until the weight has moved by at least Offset. From a weight of 30 (F0 =
// 2, positive), +170 takes ten steps of 15 and one of 25, so position 11 at a change of 175. Going
// down, -170 is met at position -12 with a change of 180.
EFI_STATUS FindLadderPosition(INT32 Offset, UINT8 Which, LANE_OFFSET_LADDERS *Ladders, INT16 *Position) {
  if (Which > 1) return EFI_INVALID_PARAMETER;
  CONST LANE_LADDER_ENTRY *Ladder = LadderOf(Ladders, Which);
  INT16 Max = Which == 0 ? Ladders->MaxA : Ladders->MaxB;
  INT16 Min = Which == 0 ? Ladders->MinA : Ladders->MinB;
  INT32 W0 = 0, W = 0;
  EFI_STATUS Status = LadderWeight(0, Ladder, &W0);
  if (EFI_ERROR(Status)) return Status;
  INT32 Goal = Offset < 0 ? -Offset : Offset;
  INT16 Step = Offset < 0 ? -1 : 1;
  INT16 P = 0;
  W = W0;
  while ((W > W0 ? W - W0 : W0 - W) < Goal) {
    P = (INT16)(P + Step);
    // The ladder ran out before the goal was met. CheckLaneOffsets looks for exactly this status.
    if (P > Max || P < Min) return EFI_ABORTED;
    Status = LadderWeight(P, Ladder, &W);
    if (EFI_ERROR(Status)) return Status;
  }
  *Position = P;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyLadderOffset(INT32 Offset, LANE_OFFSET_LADDERS *Ladders) {
  INT16 PositionA = 0, PositionB = 0;
  // Both positions are found before anything is written, so a failure on either code leaves the
  // PHY as it was.
  EFI_STATUS Status = FindLadderPosition(Offset, 0, Ladders, &PositionA);
  if (EFI_ERROR(Status)) return Status;
  Status = FindLadderPosition(Offset, 1, Ladders, &PositionB);
  if (EFI_ERROR(Status)) return Status;
  WriteLanePhyCodes(Ladders->Lane, CodeAt(Ladders->LadderA, PositionA), CodeAt(Ladders->LadderB, PositionB));
  return EFI_SUCCESS;
}
