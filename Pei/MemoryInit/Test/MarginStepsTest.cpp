// The margin steps after the basic training on the DRAM model: receiver
// offsets against the model's receiver thresholds, the Vref centrings against
// its eyes, the rank margins and their summary (also as the post-step check
// a test asks for), and the final margin check with its one restart.
#include "MemoryInitFixture.h"

#include "Engine/StepFunctions.h"
#include "Training/VrefCentering.h"

#include <Library/IoLib.h>
#include <Register/HpetRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace {

std::unique_ptr<MEMORY_INIT_OUTPUTS> gKept;
std::function<void(MEMORY_INIT_CONTEXT *)> gProbe;
UINT32 KeepOutputs(MEMORY_INIT_CONTEXT *C) {
  if (gProbe) gProbe(C);
  if (!gKept) gKept = std::make_unique<MEMORY_INIT_OUTPUTS>();
  std::memcpy(gKept.get(), &C->Outputs, sizeof C->Outputs);
  return MRC_POLL_TIMEOUT;   // ends the walk here
}

class MarginStepsTest : public MemoryInitFixture {
protected:
  void TearDown() override {
    SetTrainingStepTable(nullptr, 0);
    Host::SetMemoryContextHook(nullptr);
    gKept.reset();
    gProbe = nullptr;
    MemoryInitFixture::TearDown();
  }
  // Walks the step table through the row of PostCode (plus Extra rows), then keeps the outputs.
  EFI_STATUS TrainThrough(UINT16 PostCode, std::vector<MEMORY_INIT_STEP> Extra = {}) {
    Table.clear();
    for (UINTN Index = 0; Index < MEMORY_INIT_STEP_COUNT; Index++) {
      Table.push_back(gMemoryInitStepTable[Index]);
      if (gMemoryInitStepTable[Index].PostCode == PostCode) break;
    }
    for (const MEMORY_INIT_STEP &Row : Extra) Table.push_back(Row);
    Table.push_back({KeepOutputs, 0xDDF0, 76, 1, STEP_FLOW_COLD | STEP_PASS0 | STEP_PASS1, 255});
    SetTrainingStepTable(Table.data(), Table.size());
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
    return RunMemoryInit();
  }
  Host::DramEyeModel &Eye() { return Mem->Controller->Eye; }
  static double Mean(const std::array<Host::BitEye, 8> &Bits, double Host::BitEye::*Field) {
    double Sum = 0;
    for (const auto &B : Bits) Sum += B.*Field;
    return Sum / 8;
  }
  std::vector<MEMORY_INIT_STEP> Table;
};

// ---- Receiver offsets ---------------------------------------------------------------------

TEST_F(MarginStepsTest, ReceiverOffsetRules) {
  struct { INT8 Mid, Vref; } Mids[] = {{-5, -3}, {5, 3}, {0, 0}, {-1, -1}, {1, 1}, {-30, -15}};
  for (auto K : Mids) EXPECT_EQ(ReadVrefFromReceiverMid(K.Mid), K.Vref) << int(K.Mid);
  struct { UINT8 FirstZero, LastOne, Offset; } Sweeps[] = {
      {8, 7, 7}, {9, 7, 8}, {0, 15, 15} /* never 0 */, {1, 0, 0} /* never 1 */, {0, 0, 0} /* never 1 wins */};
  for (auto K : Sweeps) EXPECT_EQ(CenterReceiverOffset(K.FirstZero, K.LastOne), K.Offset) << int(K.FirstZero);
}

TEST_F(MarginStepsTest, ReceiverOffsetsRecoverTheModelThresholds) {
  // DDR3L on group B keeps the read Vref the step finds. Channel 0 byte 2:
  // bit 0 reads 1 at every setting, bit 1 never; byte 5's receivers never
  // change with their setting, so its score stays flat.
  BootWithDimms({{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}});
  Eye().ReceiverThreshold[0][2][0] = 100;
  Eye().ReceiverThreshold[0][2][1] = -100;
  for (double &T : Eye().ReceiverThreshold[0][5]) T = 100;
  ASSERT_EQ(TrainThrough(0xDD29), EFI_DEVICE_ERROR);
  ASSERT_TRUE(gKept);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
    for (UINT8 B = 0; B < 8; B++) {
      INT8 Field = INT8(UINT8(T.ReadVref[B] << 2)) >> 2;
      if (Ch == 0 && B == 5) {
        EXPECT_EQ(Field, 0);   // flat score: -31 and +31 are the first and last maximum
        continue;
      }
      // The plateau's middle lies where the thresholds of the byte are best spread.
      EXPECT_NEAR(2.0 * Field, Eye().ReceiverVrefCentre[Ch][B], 10.0) << int(Ch) << int(B);
      uint32_t Control = uint32_t(Mem->Controller->Get(MchBarRegs::DataLane(Ch, B, McTimingRegs::kLaneControl), 4));
      for (UINT8 Bit = 0; Bit < 9; Bit++) {
        UINT8 Offset = Bit < 8 ? T.PerBit3[0][B][Bit] : UINT8((Control >> McTrainingRegs::kLaneStrobeOffsetShift) & 0xF);
        if (Ch == 0 && B == 2 && Bit < 2) {
          EXPECT_EQ(Offset, Bit == 0 ? 15 : 0);
          continue;
        }
        double Threshold = Eye().ReceiverThresholdAt(Ch, B, Bit, 2.0 * Field);
        EXPECT_NEAR(Offset, Threshold, 1.0) << int(Ch) << int(B) << int(Bit);
        // Every rank keeps the offsets, in the registers too.
        if (Bit < 8) EXPECT_EQ(T.PerBit3[1][B][Bit], Offset);
      }
      uint32_t Bits = uint32_t(Mem->Controller->Get(MchBarRegs::DataLane(Ch, B, MchBarRegs::DataLaneRxPerBit(1)), 4));
      EXPECT_EQ(Bits & 0xF, T.PerBit3[1][B][0]);
    }
  }
}

TEST_F(MarginStepsTest, LpddrStrobeOffsetClampsAtFifteen) {
  // The step once more on the trained DDR3L lanes, as LPDDR3 takes it: the
  // strobe offset + 8, at most 15. Byte 0's strobe threshold puts its offset
  // at 8 or more wherever the read Vref lands; byte 1 keeps its own.
  BootWithDimms({{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}});
  Eye().ReceiverThreshold[0][0][8] = 12.5;
  UINT32 Status = 1;
  double Vref[2] = {0, 0};
  UINT32 Lane6C = 0;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    C->Outputs.MemoryType = MRC_TYPE_LPDDR3;
    Status = TrainReceiverOffsets(C);
    C->Outputs.MemoryType = MRC_TYPE_DDR3;
    for (UINT8 B = 0; B < 2; B++) Vref[B] = 2.0 * (INT8(UINT8(C->Outputs.Channel[0].Training.ReadVref[B] << 2)) >> 2);
    Lane6C = GetRegisterCopies(C)->Channel[0].LaneRxControl[0];
  };
  TrainThrough(0xDD29);
  ASSERT_TRUE(gKept);
  EXPECT_EQ(Status, MRC_SUCCESS);
  auto Strobe = [&](UINT8 Byte) {
    return (uint32_t(Mem->Controller->Get(MchBarRegs::DataLane(0, Byte, McTimingRegs::kLaneControl), 4)) >>
            McTrainingRegs::kLaneStrobeOffsetShift) & 0xF;
  };
  ASSERT_GE(Eye().ReceiverThresholdAt(0, 0, 8, Vref[0]), 8.5);
  EXPECT_EQ(Strobe(0), 15u);
  EXPECT_NEAR(double(Strobe(1)), std::min(Eye().ReceiverThresholdAt(0, 1, 8, Vref[1]) + 8, 15.0), 1.0);
  // Lane 0x6C is back at its image after the sweep.
  EXPECT_EQ(uint32_t(Mem->Controller->Get(MchBarRegs::DataLane(0, 0, MchBarRegs::kDataLaneRxControl), 4)), Lane6C);
}

// ---- Vref centring ------------------------------------------------------------------------

TEST_F(MarginStepsTest, WeightedShiftRoundsAwayFromZero) {
  struct { INT32 Sum, Weights, Shift; } Cases[] = {{0, 3, 0}, {29, 1, 1}, {-29, 1, -1}, {9, 1, 0}, {60, 3, 1}, {-89, 3, -1}, {5, 0, 0}};
  for (auto K : Cases) EXPECT_EQ(WeightedCentreShift(K.Sum, K.Weights), K.Shift) << K.Sum << "/" << K.Weights;
}

TEST_F(MarginStepsTest, TwoDimensionalVrefStepsLandOnTheModel) {
  ASSERT_EQ(TrainThrough(0xDD3C), EFI_DEVICE_ERROR);
  ASSERT_TRUE(gKept);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 2; R++) {
      const Host::RankEye &E = Eye().Truth[Ch][R];
      for (UINT8 B = 0; B < 8; B++) {
        // Each DDR4 device's write Vref where the model centres it, in the DRAM and the outputs.
        double Write = Mean(E.Bit[B], &Host::BitEye::WriteVrefCentre);
        EXPECT_NEAR(Mr6CodeToVrefOffset(Mem->Controller->Dram[Ch][R].VrefCode[B]), Write, 2.5) << int(Ch) << int(R) << int(B);
        EXPECT_EQ(gKept->Channel[Ch].DeviceVref[R][B] & 0x7F, Mem->Controller->Dram[Ch][R].VrefCode[B]);
      }
    }
    for (UINT8 B = 0; B < 8; B++) {
      // The read Vref field counts two steps of the eye; the ranks share it.
      double Read = (Mean(Eye().Truth[Ch][0].Bit[B], &Host::BitEye::ReadVrefCentre) +
                     Mean(Eye().Truth[Ch][1].Bit[B], &Host::BitEye::ReadVrefCentre)) / 2;
      INT8 Field = INT8(UINT8(gKept->Channel[Ch].Training.ReadVref[B] << 2)) >> 2;
      EXPECT_NEAR(2.0 * Field, Read, 3.0) << int(Ch) << int(B);
    }
  }
  EXPECT_EQ(gKept->Training.DeviceVrefTrained, 1);
  EXPECT_EQ(gKept->PerBitSearch, 1);
}

// The per-device write Vref centring programs a rank's devices' own codes
// with the per-device writes and, unless a point's window was narrower than
// the minimum, the rank's common MR6 first. (The step's two calls carry each
// other's argument lists under their descriptions; the descriptions are
// followed: a narrow channel keeps its common Vref and still gets the device
// codes.)
TEST_F(MarginStepsTest, NarrowDeviceWriteVrefWindowKeepsTheRanksCommonVref) {
  // What the last per-device block of (channel, rank 0) was preceded by, in the log from From.
  struct Ending { bool PerDevice = false, CommonBefore = false; };
  auto LastBlock = [&](size_t From, UINT8 Ch) {
    std::vector<Host::DramCommand> L;
    for (size_t I = From; I < Mem->Controller->DramLog.size(); I++) {
      const Host::DramCommand &D = Mem->Controller->DramLog[I];
      if (D.Channel == Ch && D.Rank == 0) L.push_back(D);
    }
    Ending E;
    size_t P = L.size();
    while (P > 0 && L[P - 1].What != Host::DramCommand::PerDeviceMr6) P--;
    if (P == 0) return E;
    E.PerDevice = true;
    while (P > 0 && L[P - 1].What == Host::DramCommand::PerDeviceMr6) P--;
    // P - 1: the mode register 5 write that turns per-device addressing on.
    E.CommonBefore = P >= 2 && L[P - 2].What == Host::DramCommand::Mrs && L[P - 2].Register == 6;
    return E;
  };
  Ending Seen[2];
  UINT32 Status = 99;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    // Channel 0's write-Vref eye: two steps high, below the minimum window.
    for (auto &Byte : Eye().Truth[0][0].Bit) {
      for (Host::BitEye &L : Byte) L.WriteVrefHalf = 1;
    }
    size_t From = Mem->Controller->DramLog.size();
    Status = CenterWriteVrefPerDevice(C, C->Outputs.Training.MarginResults, 3, BIT0);
    for (UINT8 Ch = 0; Ch < 2; Ch++) Seen[Ch] = LastBlock(From, Ch);
  };
  ASSERT_EQ(TrainThrough(0xDD2F), EFI_DEVICE_ERROR);
  ASSERT_TRUE(gKept);
  EXPECT_EQ(Status, MRC_SUCCESS);
  EXPECT_TRUE(Seen[0].PerDevice) << "the narrow channel's devices get their codes";
  EXPECT_FALSE(Seen[0].CommonBefore) << "the narrow channel keeps its common Vref";
  EXPECT_TRUE(Seen[1].PerDevice);
  EXPECT_TRUE(Seen[1].CommonBefore);
}

TEST_F(MarginStepsTest, DeviceWriteVrefCodesSurviveLaterWriteVrefSearches) {
  // The DDR4 devices' own codes, centred by the 2D step, through later
  // write-Vref searches: the write slew rate's optimizer runs before the 2D
  // step (which must still centre every device), the fan of the 2D write
  // timing after it (which must leave them where they are).
  struct Case { UINT16 Through; bool SlewRate; } Cases[] = {{0xDD3C, true}, {0xDD38, false}};
  for (const Case &K : Cases) {
    TearDown();
    SetUp();
    Host::SetMemoryStepVeto([K](uint32_t Id) { return IsSweepStep(Id) && !(K.SlewRate && Id == STEP_ID_OPTIMIZE_WRITE_SLEW_RATE); });
    ASSERT_EQ(TrainThrough(K.Through), EFI_DEVICE_ERROR);
    ASSERT_TRUE(gKept);
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 R = 0; R < 2; R++) {
        for (UINT8 B = 0; B < 8; B++) {
          double Write = Mean(Eye().Truth[Ch][R].Bit[B], &Host::BitEye::WriteVrefCentre);
          UINT8 Code = Mem->Controller->Dram[Ch][R].VrefCode[B];
          EXPECT_NEAR(Mr6CodeToVrefOffset(Code), Write, 2.5) << std::hex << K.Through << " " << int(Ch) << int(R) << int(B);
          EXPECT_EQ(gKept->Channel[Ch].DeviceVref[R][B] & 0x7F, Code);
        }
      }
    }
  }
}

TEST_F(MarginStepsTest, CommandLatencyReductionLeavesWorkingChannels) {
  // The reduction runs without the command timing step before it: the
  // command groups sit at their reset value 64, the data a clock later (writes
  // land only in the clock write leveling finds, as on the boards), and the
  // step pulls every code of the channel to 0. The rank margins after it must
  // still see the command window on both sides, and working data.
  Eye().WriteCycles = true;
  Host::SetMemoryStepVeto([](uint32_t Id) { return Id != STEP_ID_REDUCE_COMMAND_LATENCY && IsSweepStep(Id); });
  UINT8 Group[2] = {0xFF, 0xFF};
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) Group[Ch] = C->Outputs.Channel[Ch].Training.CommandGroup1[0];
  };
  ASSERT_EQ(TrainThrough(0xDD44), EFI_DEVICE_ERROR);
  ASSERT_TRUE(gKept);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    EXPECT_EQ(Group[Ch], 0) << "channel " << int(Ch) << " pulled all the way";
    for (UINT8 R = 0; R < 2; R++) {
      const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
      for (UINT8 Side = 0; Side < 2; Side++) {
        EXPECT_GE(T.RankMarginSummary[R][Side], 10) << "command " << int(Ch) << int(R) << " side " << int(Side);
        EXPECT_GE(T.ByteMarginSummary[R][0][Side], 4) << "read timing " << int(Ch) << int(R) << " side " << int(Side);
      }
    }
  }
}

// ---- Rank margins and the post-step check -------------------------------------------------

TEST_F(MarginStepsTest, RankMarginSummaryAndThePostStepCheck) {
  UINT64 RunsWithoutRanks = 1;
  UINT32 EmptyStatus = 1;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    // No rank on either channel: nothing is tested.
    UINT8 Present[2] = {C->Outputs.Channel[0].RankPresent, C->Outputs.Channel[1].RankPresent};
    C->Outputs.Channel[0].RankPresent = C->Outputs.Channel[1].RankPresent = 0;
    UINT64 Before = Eye().Runs;
    EmptyStatus = MeasureRankMargins(C);
    RunsWithoutRanks = Eye().Runs - Before;
    C->Outputs.Channel[0].RankPresent = Present[0];
    C->Outputs.Channel[1].RankPresent = Present[1];
  };
  ASSERT_EQ(TrainThrough(0xDD44), EFI_DEVICE_ERROR);
  ASSERT_TRUE(gKept);
  EXPECT_EQ(RunsWithoutRanks, 0u);
  EXPECT_EQ(EmptyStatus, MRC_SUCCESS);
  const UINT32 *M = gKept->Training.MarginResults;
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
    for (UINT8 R = 0; R < 4; R++) {
      bool Present = R < 2;
      for (UINT8 Side = 0; Side < 2; Side++) {
        UINT8 Rcv = UINT8(M[MarginIndex(GetMarginResultIndex(MARGIN_RCVEN_OFFSET), R, Ch, 0, Side)] / 10);
        UINT8 Both = UINT8(M[MarginIndex(GetMarginResultIndex(MARGIN_WRITE_BOTH), R, Ch, 0, Side)] / 10);
        EXPECT_EQ(T.RankMarginSummary[R][4 + Side], Present ? Rcv : 0) << int(Ch) << int(R);
        EXPECT_EQ(T.RankMarginSummary[R][6 + Side], Present ? Both : 0) << int(Ch) << int(R);
        // Every byte and bit record of the rank carries byte 0's margins, as
        // the results record publishes them; the array keeps each byte's own.
        for (UINT8 B = 0; B < 9; B++) {
          for (UINT8 K = 0; K < 4; K++) {
            static const UINT8 kParams[4] = {MARGIN_READ_TIMING, MARGIN_WRITE_TIMING, MARGIN_READ_VREF, MARGIN_WRITE_VREF};
            UINT8 Byte0 = UINT8(M[MarginIndex(GetMarginResultIndex(kParams[K]), R, Ch, 0, Side)] / 10);
            EXPECT_EQ(T.ByteMarginSummary[R][B][2 * K + Side], Present ? Byte0 : 0) << int(Ch) << int(R) << int(B) << int(K);
          }
        }
      }
      // Trained lanes have room on both sides.
      if (Present) EXPECT_GE(T.ByteMarginSummary[R][3][0], 4) << int(Ch) << int(R);
    }
  }

  // The sequencer runs the measurement after a checked row only when the context asks.
  for (bool Ask : {false, true}) {
    TearDown();
    SetUp();
    if (Ask) Host::SetMemoryContextHook([](void *C) { static_cast<MEMORY_INIT_CONTEXT *>(C)->Inputs.PostStepCheck = 1; });
    TrainThrough(0xDD2E);
    ASSERT_TRUE(gKept);
    EXPECT_EQ(gKept->Channel[0].Training.ByteMarginSummary[0][0][0] != 0, Ask);
  }
}

// ---- Final margin check -------------------------------------------------------------------

TEST_F(MarginStepsTest, FinalCheckThresholdsAndRaisedRequirements) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  MARGIN_REQUIREMENT Rows[MARGIN_REQUIREMENT_COUNT];
  std::memcpy(Rows, gMarginRequirementTable, sizeof Rows);
  Pass.RequirementsPointer = Rows;
  C->Outputs.Channel[0].Status = 2;
  C->Outputs.Channel[0].RankPresent = 1;
  // DDR3: the write-Vref threshold as the table gives it (DDR4 scales it by 10/25, below).
  C->Outputs.MemoryType = MRC_TYPE_DDR3;
  UINT32 *M = C->Outputs.Training.MarginResults;
  auto Set = [&](UINT8 Param, UINT32 Tenths) {
    for (UINT8 Side = 0; Side < 2; Side++) M[MarginIndex(GetMarginResultIndex(Param), 0, 0, 0, Side)] = Tenths;
  };
  // Read timing's threshold is 90 tenths: both values count in whole steps.
  struct { UINT32 ReadTiming, WriteVref; UINT8 Failed; } Cases[] = {
      {100, 300, 0}, {99, 300, 1}, {90, 300, 1}, {100, 170, 2}, {99, 179, 3}};
  for (auto K : Cases) {
    Set(MARGIN_READ_TIMING, K.ReadTiming);
    Set(MARGIN_WRITE_TIMING, 200);
    Set(MARGIN_READ_VREF, 300);
    Set(MARGIN_WRITE_VREF, K.WriteVref);
    EXPECT_EQ(FindFailingMarginGroups(C), K.Failed) << K.ReadTiming << " " << K.WriteVref;
  }
  // DDR4: 170 x 10 / 25 = 68 tenths, 6 whole steps.
  C->Outputs.MemoryType = MRC_TYPE_DDR4;
  Set(MARGIN_READ_TIMING, 100);
  Set(MARGIN_WRITE_VREF, 70);
  EXPECT_EQ(FindFailingMarginGroups(C), 0);
  Set(MARGIN_WRITE_VREF, 69);
  EXPECT_EQ(FindFailingMarginGroups(C), 2);
  C->Outputs.MemoryType = MRC_TYPE_DDR3;
  // Rows of one side rise by 80 in both optimizer columns, saturating; column 2 stays.
  Rows[2].Requirement[1] = 0xFFC0;
  auto Req = [&](int Row, int Column) { return UINT32(Rows[Row].Requirement[Column]); };
  for (UINT8 Param : {MARGIN_READ_TIMING, MARGIN_READ_VREF}) RaiseMarginRequirement(C, Param, 80);
  EXPECT_EQ(Req(0, 0), 320u);
  EXPECT_EQ(Req(0, 1), 400u);
  EXPECT_EQ(Req(0, 2), 90u);
  EXPECT_EQ(Req(2, 0), 480u);
  EXPECT_EQ(Req(2, 1), 0xFFFFu);
  EXPECT_EQ(Req(1, 0), 240u);   // write timing untouched
  EXPECT_EQ(Req(3, 0), 400u);
}

UINT32 gChecks = 0;
UINT32 gRaisedRead = 0, gRaisedWrite = 0;
UINT32 CountedFinalCheck(MEMORY_INIT_CONTEXT *C) {
  gChecks++;
  // The write side checked against nothing: only the read side can miss.
  auto *Rows = static_cast<MARGIN_REQUIREMENT *>(C->PassRecord->RequirementsPointer);
  for (UINTN Row = 0; Row < MARGIN_REQUIREMENT_COUNT; Row++) {
    if (Rows[Row].ParameterId == MARGIN_WRITE_TIMING || Rows[Row].ParameterId == MARGIN_WRITE_VREF) Rows[Row].Requirement[2] = 0;
  }
  UINT32 Status = CheckFinalMargins(C);
  gRaisedRead = GetMarginRequirement(C, MARGIN_READ_TIMING, 0);
  gRaisedWrite = GetMarginRequirement(C, MARGIN_WRITE_TIMING, 0);
  return Status;
}

TEST_F(MarginStepsTest, NarrowReadEyeRestartsTheWalkOnce) {
  // Every read eye a third narrower than its truth: the read side misses the final check.
  for (auto &Channel : Eye().Truth) {
    for (auto &Rank : Channel) {
      for (auto &Byte : Rank.Bit) {
        for (Host::BitEye &Bit : Byte) Bit.ReadHalfWidth = 8;
      }
    }
  }
  gChecks = 0;
  // Its own step id past the policy's rules, with the row's retry limit of 1.
  ASSERT_EQ(TrainThrough(0xDD39, {{CountedFinalCheck, 0xDD58, 77, 1, STEP_FLOW_COLD | STEP_PASS0 | STEP_PASS1, 1}}),
            EFI_DEVICE_ERROR);
  ASSERT_TRUE(gKept);
  EXPECT_EQ(gChecks, 1u);   // the second walk skips the row
  EXPECT_EQ(gKept->Restarted, 1);
  EXPECT_EQ(gRaisedRead, 240u + 80u);
  EXPECT_EQ(gRaisedWrite, 240u);
}

}  // namespace
