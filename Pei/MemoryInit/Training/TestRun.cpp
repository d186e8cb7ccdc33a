/** @file
  Running the programmed test on a set of channels (with the sub-tests that
  vary addressing, the aggressor pattern, the phase order or the turnaround),
  the controller-idle hand-shake, and the two steps that only delegate: the
  receive-enable centring and the TXT step.
**/
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Register/McTestRegs.h>

using namespace McTestRegs;

namespace {
// Programs, starts and waits for the controller's test engine on a mask of channels, once per
// sub-test of the chosen kind. Each round first changes the registers the sub-test varies, then
// brings the controller to rest, by the idle hand-shake or a lane reset, and only then starts the
// engine and polls its done bits. The channels' general test set-up has to be in the registers
// beforehand, because the helpers here replace single fields by read-modify-write. The turnaround
// is stepped from the pass record's copy and put back from it at the end. Time-stamp limits bound
// both polling loops.
constexpr UINT32 kIdlePollLimit = 10000;
constexpr UINT32 kIdleSettleTicks = 1440;

// Sub-tests of each kind.
UINT8 SubTestCount(UINT8 Kind) {
  // The counts also bound V in ApplySubTest, whose tables for kinds 1 and 11 have four entries, so
  // raising a count means extending its table. An unlisted kind runs once with no sub-test change.
  switch (Kind) {
    case 1: return 4;
    case 2: return 7;
    case 8: case 9: case 10: return 8;
    case 11: return 4;
    case 14: return 2;
    case 15: return 8;
    default: return 1;
  }
}

// Replaces the 4-bit field at bits 48-51 of a 64-bit test address register.
VOID SetPhaseField(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT32 Value) {
  UINT64 Word = MchBarRead64(Context, Offset);
  Word = (Word & ~(0xFull << 48)) | ((UINT64)(Value & 0xF) << 48);
  MchBarWrite64(Context, Offset, Word);
}

// The phase word of kinds 8-11 in the increments register.
VOID WritePhaseWord(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind, UINT8 V) {
  // The first and last of eight sub-tests get X = 0 and the others X = 1; kind 11 has four and
  // uses 0 and 2 instead.
  BOOLEAN First = Kind == 11 ? (V == 0 || V == 2) : (V == 0 || V == 7);
  UINT32 X = First ? 0 : 1;
  UINT32 Y = (Kind == 9 || Kind == 10) ? X + 5 : X;
  UINT32 Z = (Kind == 9 || Kind == 10) ? 0 : 1;
  UINT64 Word = MchBarRead64(Context, TestIncrements(Channel));
  // The masks keep the bits this function does not own; the fields written below must be cleared
  // here first, since they are ORed in.
  UINT32 Low = (UINT32)Word & (0xFFFu | BIT17 | BIT18);
  UINT32 High = (UINT32)(Word >> 32) & (BIT4 | (0x3FFFFu << 6) | BIT29 | BIT30);
  Low |= X << 12 | BIT19 | BIT20;
  // For kind 9 and V = 3, X = 1, Y = 6 and Z = 0, so 0x06000008 is ORed into the high half and
  // 0x181000 into the low half.
  High |= ((X + 7) & 0xF) | (((Y & 0x7F) << 24) | (High & (BIT29 | BIT30))) | (Z << 31);
  MchBarWrite64(Context, TestIncrements(Channel), ((UINT64)High << 32) | Low);
}

UINT32 TurnaroundStep(UINT32 Saved, UINT32 Step, BOOLEAN ThirdField) {
  UINT32 Value = Saved;
  UINT32 Shifts[3] = {0, 8, 16};
  for (UINT32 K = 0; K < (ThirdField ? 3u : 2u); K++) {
    // Each 6-bit field wraps on its own and cannot carry into its neighbour: 0x0A0C with step 1
    // gives 0x0B0D, and a field of 0x3F becomes 0.
    UINT32 Field = ((Saved >> Shifts[K]) + Step) & 0x3F;
    Value = (Value & ~(0x3Fu << Shifts[K])) | Field << Shifts[K];
  }
  return Value;
}

VOID ApplySubTest(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind, UINT8 V, CONST UINT8 LoopCounts[4],
                  UINT32 SavedTurnaround) {
  static CONST UINT8 kS1[4] = {0x19, 0x19, 0x13, 0x0A};
  static CONST UINT8 kS2[4] = {0, 0, 10, 10};
  static CONST UINT8 kS3[4] = {9, 9, 63, 63};
  switch (Kind) {
    case 1: {
      // All four table values are below 64, so bit 6 is set in each; V = 2 writes 0x3F0A53.
      UINT32 S1 = kS1[V] < 64 ? (kS1[V] | 0x40u) : FindHighestSetBit(kS1[V] - 1u);
      MchBarWrite32(Context, Ch(kAddressStep, Channel),
                    (UINT32)(kS3[V] & 0x3F) << 16 | (UINT32)(kS2[V] & 0x3F) << 8 | (S1 & 0x7F));
      // LoopCounts holds exponents and is read for kind 1 only; the mask keeps the shift below 32.
      MchBarWrite32(Context, TestLoopCount(Channel), 1u << (LoopCounts[V] & 31));
      break;
    }
    case 2:
      SetupCommandPattern(Context, Channel, 7, V);
      break;
    case 8: case 9: case 10: case 11:
      // Multiplying by 0x11 puts V in both nibbles of the top control byte, so V = 5 writes 0x55.
      MchBarWrite8(Context, TestControl(Channel) + 3, (UINT8)(V * 0x11));
      WritePhaseWord(Context, Channel, Kind, V);
      if (Kind == 10) {
        BOOLEAN Edge = V == 0 || V == 7;
        SetPhaseField(Context, TestStartAddress(Channel), Edge ? 1 : 5);
        SetPhaseField(Context, TestWrapAddress(Channel), Edge ? 4 : 12);
      } else if (Kind == 11 && Context->Outputs.MemoryType == MRC_TYPE_DDR4) {
        static CONST UINT8 kStart[4] = {0, 4, 1, 5}, kWrap[4] = {3, 11, 4, 12};
        SetPhaseField(Context, TestStartAddress(Channel), kStart[V]);
        SetPhaseField(Context, TestWrapAddress(Channel), kWrap[V]);
      }
      break;
    case 14:
      // The step is added to the saved value rather than the register, so sub-tests do not
      // accumulate and V = 0 runs the saved turnaround itself.
      MchBarWrite32(Context, Ch(kTurnaround, Channel), TurnaroundStep(SavedTurnaround, V, FALSE));
      break;
    case 15: {
      // Steps 0 to 3 run twice: V = 0 to 3 with the five bits from bit 56 of the increments set, V
      // = 4 to 7 with them clear.
      MchBarWrite32(Context, Ch(kTurnaround, Channel), TurnaroundStep(SavedTurnaround, V & 3u, TRUE));
      UINT64 Word = MchBarRead64(Context, TestIncrements(Channel));
      UINT32 High = (UINT32)(Word >> 32) & ~(0x1Fu << 24);
      High |= (V <= 3 ? 0x1Fu << 24 : 0) | BIT31;
      MchBarWrite64(Context, TestIncrements(Channel), ((UINT64)High << 32) | (UINT32)Word);
      break;
    }
    default:
      break;
  }
}
}  // namespace

// Returns one error bit per channel, taken from the last sub-test that ran, as each round replaces
// Result.
UINT8 RunTrainingTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 TestKind, CONST UINT8 LoopCounts[4],
                      BOOLEAN ClearErrors, UINT16 Recovery) {
  ChannelMask &= 3;
  UINT8 SubTests = SubTestCount(TestKind);
  BOOLEAN Turnaround = TestKind == 14 || TestKind == 15;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT32 Saved[MRC_CHANNELS] = {0, 0};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    // The pass record's copy must hold the trained turnaround before kinds 14 and 15 are run.
    if (Turnaround) Saved[Channel] = Copies->Channel[Channel].SavedTurnaround[0];
    if (TestKind == 6 || TestKind == 7) {
      SetPhaseField(Context, TestStartAddress(Channel), 5);
      SetPhaseField(Context, TestWrapAddress(Channel), 12);
    }
  }
  UINT32 DoneMask = (UINT32)ChannelMask << kTestDoneShift;
  UINT32 Status = 0;
  UINT8 Result = 0;
  BOOLEAN Ended = FALSE;
  for (UINT8 V = 0; V < SubTests && !Ended; V++) {
    UINT8 Stopping = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0) continue;
      // In stop modes 1 and 3 an error on the channel ends the remaining sub-tests; in the other
      // modes they all run.
      UINT32 Mode = (MchBarRead32(Context, Ch(kStopControl, Channel)) >> kStopModeShift) & 3;
      if (Mode == 1 || Mode == 3) Stopping |= (UINT8)(1u << Channel);
      ApplySubTest(Context, Channel, TestKind, V, LoopCounts, Saved[Channel]);
    }
    if (Recovery == 0) {
      WaitControllerIdle(Context);
    } else {
      RunDataLaneReset(Context, Recovery);
    }
    // Errors are cleared at the first start at most, so a later sub-test does not wipe what an
    // earlier one recorded.
    MchBarWrite32(Context, kTestStart, (ClearErrors && V == 0) ? kTestClearAndRun : kTestRun);
    // A test engine that never reports done must not hold the boot: after the
    // bound every channel of the mask counts as failing.
    UINT64 Limit = GetTimeStamp(Context) + MRC_TEST_DONE_LIMIT;
    for (;;) {
      Status = MchBarRead32(Context, kTestStatus);
      // Every selected channel must be done: with mask 3 a single done bit keeps the loop waiting.
      if ((Status & DoneMask) == DoneMask) break;
      if (GetTimeStamp(Context) >= Limit) {
        // The channel mask takes the place of the status, so the masking below yields a failure
        // for each selected channel.
        Status = ChannelMask;
        Ended = TRUE;
        break;
      }
    }
    Result = (UINT8)(Status & ChannelMask);
    if (Result & Stopping) Ended = TRUE;
  }
  // A trial turnaround must not stay behind, whichever way the call ends.
  if (Turnaround) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (ChannelMask & (1u << Channel)) MchBarWrite32(Context, Ch(kTurnaround, Channel), Saved[Channel]);
    }
  }
  return Result;
}

UINT32 WaitControllerIdle(MEMORY_INIT_CONTEXT *Context) {
  UINT64 Limit = GetTimeStamp(Context) + kIdlePollLimit;
  // The request bit is set here and polled until it reads back clear, which is taken as the
  // controller being idle.
  MchBarWrite32(Context, kIdleRequest, MchBarRead32(Context, kIdleRequest) | kIdleRequestBit);
  UINT32 Value;
  for (;;) {
    Value = MchBarRead32(Context, kIdleRequest);
    if ((Value & kIdleRequestBit) == 0 || GetTimeStamp(Context) >= Limit) break;
  }
  // The settling delay is spent after a timeout too; the result then rests on the last value read.
  DelayTicks(Context, kIdleSettleTicks);
  return (Value & kIdleRequestBit) ? MRC_POLL_TIMEOUT : MRC_SUCCESS;
}

UINT32 CenterReceiveEnableDelay(MEMORY_INIT_CONTEXT *Context) {
  // Only populated channels are swept, with loop exponent 17 and without resetting the per-bit
  // settings.
  return SweepCenterParameter(Context, ValidChannelMask(Context), MARGIN_RCVEN_DELAY, FALSE, 17, FALSE);
}

UINT32 RunTxtAcmStep(MEMORY_INIT_CONTEXT *Context) {
  // The launch does not return when TXT is on and its checks pass; whatever it
  // reports otherwise, the boot goes on.
  if (Context->Inputs.HostServices->RunTxtAcmFunction7 != NULL) Context->Inputs.HostServices->RunTxtAcmFunction7();
  return MRC_SUCCESS;
}

