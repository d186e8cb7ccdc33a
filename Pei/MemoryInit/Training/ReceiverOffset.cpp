/** @file
  Receiver offset training: with the data receivers in sampling mode, find
  per byte the read Vref at which the receivers respond most to their offset
  setting, then sweep every receiver's offset (8 data bits and the strobe)
  and centre it between the last setting that reads 1 and the first that
  reads 0. Runs before any DRAM traffic is trained.
**/
#include "Optimizer/Electrical.h"
#include "Engine/StepFunctions.h"
#include "Training/VrefCentering.h"

#include <Register/DdrIoRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

namespace {

namespace Tr = McTrainingRegs;

// Finds the working point of the data receivers before any traffic runs, by writing settings and
// counting which receivers answer with 1. TrainReceiverOffsets drives it: it puts the lanes in
// sampling mode, SearchReceiverVref picks a read Vref per byte, SweepReceiverOffsets then tries
// each offset setting at that Vref, and ApplyReceiverOffsets stores the centres. The helpers share
// one SWEEP_STATE, which must be initialised before the search. Temporary settings go to the
// registers while the saved copies stay as they were, so the lanes can be put back from the copies
// at the end.
constexpr INT8 kVrefSearchFirst = -31, kVrefSearchLast = 31;
// Scores lie between -8 and 8, so this start value loses to the first Vref step, which then
// becomes the first best.
constexpr INT8 kInitialBestScore = -31;
constexpr UINT8 kOffsetSettings = 15;
constexpr UINT8 kReceivers = 9;               // data bits 0-7, the strobe
constexpr UINT32 kSampleSettleTicks = 24;     // 1 us
constexpr UINT16 kRttParkMask = 7u << 6;      // MR5 A8:A6

// FirstBest and LastBest hold the outermost Vref steps that share the best score. The two tables
// after them record the offset sweep, where settings begin at 1 so that 0 is free to mean that the
// level was never seen.
struct SWEEP_STATE {
  UINT8 FirstRank[MRC_CHANNELS];
  INT8 BestScore[MRC_CHANNELS][MRC_BYTES];
  INT8 FirstBest[MRC_CHANNELS][MRC_BYTES];
  INT8 LastBest[MRC_CHANNELS][MRC_BYTES];
  UINT8 FirstZero[MRC_CHANNELS][MRC_BYTES][kReceivers];   // 0: never read 0
  UINT8 LastOne[MRC_CHANNELS][MRC_BYTES][kReceivers];     // 0: never read 1
};

// The cache is indexed by DIMM and then by rank within the DIMM, so rank 3 reads entry [1][1].
UINT16 RankMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  return Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Mr];
}

// Value & (Value - 1) clears the lowest set bit, so the loop runs once per set bit: 0x2C takes
// three turns.
UINT8 CountOnes(UINT32 Value) {
  UINT8 Count = 0;
  for (; Value != 0; Value &= Value - 1) Count++;
  return Count;
}

// The channels whose lanes the step switches: the populated ones, every one on group A.
BOOLEAN LanesSwitched(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  // On group A the unpopulated channels are switched too, so entering and leaving sampling mode
  // must both ask this function or a channel would be left in the wrong mode.
  return Context->Inputs.GroupA || IsChannelPopulated(&Context->Outputs, Channel);
}

// One sample of every receiver of the channel into its lanes' feedback registers.
VOID TakeSample(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 FirstRank) {
  UINT32 Image = GetRegisterCopies(Context)->Channel[Channel].LaneTrainControl;
  // The pulse is built from the saved copy, which is not changed, so writing the copy back at the
  // end of the training undoes it.
  UINT32 Pulse = (Image & Tr::kSampleKeep) | (UINT32)(FirstRank & 3) << Tr::kSampleRankShift | Tr::kSampleEnable |
                 Tr::kSampleRead | Tr::kSampleTrigger;
  MchBarWrite32(Context, GetDataLaneReg80(Channel, 0xFF), Pulse);
  DelayTicks(Context, kSampleSettleTicks);
  // Dropping read and trigger leaves the enable bit and the rank in place, ready for the next
  // sample.
  MchBarWrite32(Context, GetDataLaneReg80(Channel, 0xFF), Pulse & ~(Tr::kSampleRead | Tr::kSampleTrigger));
}

// Bits 0 to 7 carry the data receivers and bit 8 the strobe. The Vref search masks the strobe off,
// the offset sweep uses all nine.
UINT32 Feedback(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte) {
  return MchBarRead32(Context, GetDataLaneReg60(Channel, Byte)) & Tr::kLaneFeedbackLevelMask;
}

// The cache keeps one read Vref per byte while the register is written per rank, so a new value
// has to go to each present rank. The caller updates the cache first.
VOID RewriteReadVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte) {
  UINT8 Present = RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (Present & (1u << Rank)) WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 0xFF, 0);
  }
}

VOID SelectPresentRanks(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  UINT8 Present = RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (Present & (1u << Rank)) SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
  }
}

// The mode bits are cleared in the register only, so a later call with During FALSE restores them
// from the copy. On group A the comp Vref is set for twice the target while sampling, so a target
// of 50 ohms is passed as 100, and the second call passes the plain target again.
VOID SetCompTermination(MEMORY_INIT_CONTEXT *Context, BOOLEAN During) {
  UINT32 Image = GetRegisterCopies(Context)->CompTermination;
  MchBarWrite32(Context, DdrIoRegs::kCompTermination, During ? (Image & ~DdrIoRegs::kCompTerminationMode) : Image);
  UINT16 Target = GetCompTargetOhms(Context, 0);
  SetCompVrefForTarget(Context, 0, (UINT16)(During && Context->Inputs.GroupA ? 2 * Target : Target));
}

// Step 5: the read Vref offset per byte at which the receivers respond most.
VOID SearchReceiverVref(MEMORY_INIT_CONTEXT *Context, SWEEP_STATE &S) {
  UINT8 Bytes = LaneBytes(Context);
  for (INT8 D = kVrefSearchFirst; D <= kVrefSearchLast; D++) {
    GetSetMarginParameter(Context, MARGIN_READ_VREF, D, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 0);
    INT8 Score[MRC_CHANNELS][MRC_BYTES] = {};
    static CONST UINT32 kProbe[2] = {0xFFFFFFFFu, 0x11111111u};
    for (UINT8 Probe = 0; Probe < 2; Probe++) {
      // Each data bit has a four-bit field in this word, so the first probe puts all eight
      // receivers at setting 15 and the second at setting 1.
      BroadcastRankPerBitReg3(Context, 0xFF, kProbe[Probe]);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
        TakeSample(Context, Channel, S.FirstRank[Channel]);
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          INT8 Ones = (INT8)CountOnes(Feedback(Context, Channel, Byte) & 0xFF);
          // The score is the ones seen at setting 1 minus the ones seen at setting 15. With 7 ones
          // at setting 1 and 2 at setting 15 it is 5. A receiver that reads the same at both ends
          // adds nothing, so a high score means many receivers follow their setting.
          Score[Channel][Byte] = (INT8)(Score[Channel][Byte] + (Probe == 0 ? -Ones : Ones));
        }
      }
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        if (Score[Channel][Byte] > S.BestScore[Channel][Byte]) {
          S.BestScore[Channel][Byte] = Score[Channel][Byte];
          S.FirstBest[Channel][Byte] = S.LastBest[Channel][Byte] = D;
        } else if (Score[Channel][Byte] == S.BestScore[Channel][Byte]) {
          // A tie only moves the far end, even across worse steps between: best scores at -4 and 6
          // give the range -4 to 6.
          S.LastBest[Channel][Byte] = D;
        }
      }
    }
  }
  // The search offset goes back to 0 so that the Vref stored next is not shifted by the last step
  // tried.
  GetSetMarginParameter(Context, MARGIN_READ_VREF, 0, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 0);
}

// Step 7: every receiver's offset setting swept from 1 to 15.
VOID SweepReceiverOffsets(MEMORY_INIT_CONTEXT *Context, SWEEP_STATE &S) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  BOOLEAN Lpddr3 = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  UINT8 Bytes = LaneBytes(Context);
  for (UINT8 Setting = 1; Setting <= kOffsetSettings; Setting++) {
    // The multiplication copies the setting into all eight four-bit fields without a carry, as 15
    // is the largest: 5 becomes 0x55555555.
    BroadcastRankPerBitReg3(Context, 0xFF, Setting * 0x11111111u);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        // The per-bit word has no field for the strobe, so its setting travels in the lane control
        // register. The saved copy is only read here.
        UINT32 Lane = (Copies->Channel[Channel].SavedLaneControl[Byte] & Tr::kLaneSamplingKeep &
                       ~(Tr::kLaneStrobeOffsetMask | BIT7 | BIT8)) |
                      (UINT32)Setting << Tr::kLaneStrobeOffsetShift | Tr::kLaneSamplingMode;
        MchBarWrite32(Context, GetDataLaneReg70(Channel, Byte), Lane);
        if (Lpddr3) {
          MchBarWrite32(Context, GetDataLaneReg6C(Channel, Byte),
                        Copies->Channel[Channel].LaneRxControl[Byte] & Tr::kLaneRxControlSampleKeep);
        }
      }
      TakeSample(Context, Channel, S.FirstRank[Channel]);
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        UINT32 Value = Feedback(Context, Channel, Byte);
        for (UINT8 Bit = 0; Bit < kReceivers; Bit++) {
          if ((Value & (1u << Bit)) == 0) {
            // The first 0 is kept and the last 1 is overwritten, so a noisy crossing leaves both
            // its edges. If a receiver reads 1 up to 6, 0 at 7, 1 at 8 and 0 from 9 on, the pair
            // is 7 and 8.
            if (S.FirstZero[Channel][Byte][Bit] == 0) S.FirstZero[Channel][Byte][Bit] = Setting;
          } else {
            S.LastOne[Channel][Byte][Bit] = Setting;
          }
        }
      }
    }
  }
}

// Step 8: the centred offsets into the per-bit registers and the strobe field of the lane image.
VOID ApplyReceiverOffsets(MEMORY_INIT_CONTEXT *Context, CONST SWEEP_STATE &S) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  BOOLEAN Lpddr3 = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  UINT8 Bytes = LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT8 Offset[kReceivers];
      for (UINT8 Bit = 0; Bit < kReceivers; Bit++) {
        Offset[Bit] = CenterReceiverOffset(S.FirstZero[Channel][Byte][Bit], S.LastOne[Channel][Byte][Bit]);
      }
      UINT32 Word = 0;
      for (UINT8 Bit = 0; Bit < 8; Bit++) Word |= (UINT32)Offset[Bit] << (4 * Bit);
      // The sweep sampled through one rank per channel, so its result is written for all ranks
      // alike, and the cache is kept in step with the registers.
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        WriteRankPerBitReg3(Context, Channel, Rank, Byte, Word);
        for (UINT8 Bit = 0; Bit < 8; Bit++) Cache->PerBit3[Rank][Byte][Bit] = Offset[Bit];
      }
      // On LPDDR3 the strobe is moved up by 8 and held at the top setting: 5 becomes 13, while 10
      // would be 18 and becomes 15.
      UINT32 Strobe = Offset[8] + (Lpddr3 ? 8u : 0u);
      if (Strobe > kOffsetSettings) Strobe = kOffsetSettings;
      UINT32 Image = Copies->Channel[Channel].SavedLaneControl[Byte];
      // Only the copy changes here. The register receives the strobe offset when
      // TrainReceiverOffsets writes the lanes back.
      Copies->Channel[Channel].SavedLaneControl[Byte] = (Image & ~Tr::kLaneStrobeOffsetMask) | Strobe << Tr::kLaneStrobeOffsetShift;
    }
    SelectPresentRanks(Context, Channel);
  }
}

}  // namespace

// Halves the middle of the search range, rounding away from zero so that both signs behave alike:
// 5 gives 3, -5 gives -3 and 4 gives 2.
INT8 ReadVrefFromReceiverMid(INT8 Mid) { return (INT8)(Mid >= 0 ? (Mid + 1) / 2 : (Mid - 1) / 2); }

// With the first 0 at 8 and the last 1 at 7 the result is 7. A receiver that reads 0 throughout
// has the pair 1 and 0 and gets 0, one that reads 1 throughout has 0 and 15 and gets 15.
UINT8 CenterReceiverOffset(UINT8 FirstZero, UINT8 LastOne) {
  if (LastOne == 0) return 0;                  // never read 1 (this rule wins)
  if (FirstZero == 0) return kOffsetSettings;  // never read 0
  return (UINT8)((FirstZero + LastOne) / 2);
}

UINT32 TrainReceiverOffsets(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  BOOLEAN Lpddr3 = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  BOOLEAN GroupA = Context->Inputs.GroupA;
  UINT8 Bytes = LaneBytes(Context);
  SWEEP_STATE S;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      S.BestScore[Channel][Byte] = kInitialBestScore;
      S.FirstBest[Channel][Byte] = S.LastBest[Channel][Byte] = 0;
      for (UINT8 Bit = 0; Bit < kReceivers; Bit++) S.FirstZero[Channel][Byte][Bit] = S.LastOne[Channel][Byte][Bit] = 0;
    }
  }

  // DDR4: park termination off while the receivers are sampled; read Vref from 0.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS && Ddr4; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      // The other MR5 bits keep their cached values. The end of the step sends the cached MR5
      // again, which brings the park termination back.
      WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 5, (UINT16)(RankMr(Context, Channel, Rank, 5) & ~kRttParkMask));
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        Context->Outputs.Channel[Channel].Training.ReadVref[Byte] = 0;
        WriteRxRankTiming(Context, Channel, Rank, Byte, 0xFF, 0);
      }
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    S.FirstRank[Channel] = 0;
    // Counting down leaves the lowest present rank in FirstRank: with ranks 2 and 3 present it
    // ends at 2.
    for (UINT8 Rank = MRC_RANKS; Rank-- > 0;) {
      if (Present & (1u << Rank)) S.FirstRank[Channel] = Rank;
    }
    if (!LanesSwitched(Context, Channel)) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      MchBarWrite32(Context, GetDataLaneReg70(Channel, Byte),
                    (Copies->Channel[Channel].SavedLaneControl[Byte] & Tr::kLaneSamplingKeep) | Tr::kLaneSamplingMode);
    }
  }
  if (GroupA || Ddr4) SetCompTermination(Context, TRUE);

  SearchReceiverVref(Context, S);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // The difference is never negative, so an odd width rounds toward the first best step: -4
      // and 7 give 1.
      INT8 Mid = (INT8)(S.FirstBest[Channel][Byte] + (S.LastBest[Channel][Byte] - S.FirstBest[Channel][Byte]) / 2);
      Context->Outputs.Channel[Channel].Training.ReadVref[Byte] =
          (UINT8)((UINT8)ReadVrefFromReceiverMid(Mid) & McTestRegs::kRxVrefMask);
      // The new Vref must be in the registers before the offset sweep, because the crossing points
      // it finds hold for the Vref they were measured at.
      RewriteReadVref(Context, Channel, Byte);
    }
  }

  SweepReceiverOffsets(Context, S);
  ApplyReceiverOffsets(Context, S);

  // Sampling mode off; the lanes from their images (now with the strobe offsets).
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!LanesSwitched(Context, Channel)) continue;
    MchBarWrite32(Context, GetDataLaneReg80(Channel, 0xFF), Copies->Channel[Channel].LaneTrainControl);
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      MchBarWrite32(Context, GetDataLaneReg70(Channel, Byte), Copies->Channel[Channel].SavedLaneControl[Byte]);
      if (Lpddr3) MchBarWrite32(Context, GetDataLaneReg6C(Channel, Byte), Copies->Channel[Channel].LaneRxControl[Byte]);
      // On group A the Vref found above serves the offset sweep only; the cache and the registers
      // return to 0 here.
      if (GroupA) {
        Context->Outputs.Channel[Channel].Training.ReadVref[Byte] = 0;
        RewriteReadVref(Context, Channel, Byte);
      }
    }
  }
  if (GroupA || Ddr4) SetCompTermination(Context, FALSE);
  if (Ddr4) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      UINT8 Present = RankPresentMask(Context, Channel);
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if (Present & (1u << Rank)) WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 5, RankMr(Context, Channel, Rank, 5));
      }
    }
    InitReadVrefFromTermination(Context, FALSE);
  }
  // The search and the sweep report no failure of their own, so the status is that of the idle
  // wait alone.
  return WaitControllerIdle(Context);
}
