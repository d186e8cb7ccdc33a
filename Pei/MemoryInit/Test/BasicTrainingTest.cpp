// The basic training steps on the DRAM model: the engine walks the real step
// table up to a step, a last row keeps what the outputs hold, and the trained
// values are compared with the model's truth (receive enable, MPR read
// centre, read and write timing and Vref); the sweeps' own cases on a
// prepared context; a closed read lane ending the cold boot.
#include "MemoryInitFixture.h"

#include "ChannelTiming.h"
#include "StepFunctions.h"
#include "Training.h"

#include <Library/IoLib.h>
#include <Register/HpetRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>

#include <cmath>
#include <functional>
#include <chrono>
#include <memory>

namespace {

using namespace McTestRegs;

std::unique_ptr<MEMORY_INIT_OUTPUTS> gKept;
UINT32 gKeptStatus = 0;
// What the last row runs on the trained context (nothing when empty).
std::function<void(MEMORY_INIT_CONTEXT *)> gProbe;
UINT32 KeepOutputs(MEMORY_INIT_CONTEXT *C) {
  if (gProbe) gProbe(C);
  if (!gKept) gKept = std::make_unique<MEMORY_INIT_OUTPUTS>();
  std::memcpy(gKept.get(), &C->Outputs, sizeof C->Outputs);
  gKeptStatus = 1;
  return MRC_POLL_TIMEOUT;   // ends the walk here
}

class BasicTrainingTest : public MemoryInitFixture {
protected:
  void TearDown() override {
    SetTrainingStepTable(nullptr, 0);
    gKept.reset();
    gProbe = nullptr;
    MemoryInitFixture::TearDown();
  }
  // Walks the step table up to and including the row of PostCode, then keeps the outputs.
  EFI_STATUS TrainThrough(UINT16 PostCode) {
    Table.clear();
    for (UINTN Index = 0; Index < MEMORY_INIT_STEP_COUNT; Index++) {
      Table.push_back(gMemoryInitStepTable[Index]);
      if (gMemoryInitStepTable[Index].PostCode == PostCode) break;
    }
    Table.push_back({KeepOutputs, 0xDDF0, 75, 1, gMemoryInitStepTable[0].FlowMask | STEP_FLOW_COLD | STEP_PASS0 | STEP_PASS1, 255});
    SetTrainingStepTable(Table.data(), Table.size());
    gKeptStatus = 0;
    Eye().WriteCycles = TRUE;
    StartEventTimer();
    return RunMemoryInit();
  }
  Host::DramEyeModel &Eye() { return Mem->Controller->Eye; }
  // The event timer runs, as the hub's pre-memory step leaves it on the boards.
  void StartEventTimer() {
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
  }
  static double Mean(const std::array<Host::BitEye, 8> &Bits, double Host::BitEye::*Field) {
    double Sum = 0;
    for (const auto &B : Bits) Sum += B.*Field;
    return Sum / 8;
  }
  // The model's position of a trained receive enable.
  double ReceivePosition(UINT8 Ch, UINT8 R, UINT16 Delay) {
    return Eye().ReceivePosition(*Mem->Controller, Ch, R, Delay);
  }
  std::vector<MEMORY_INIT_STEP> Table;
};


TEST_F(BasicTrainingTest, ReceiveEnableLandsInThePreambleWithBalancedLatencies) {
  TrainThrough(0xDD2B);
  ASSERT_EQ(gKeptStatus, 1u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
    for (UINT8 R = 0; R < 4; R++) {
      if ((gKept->Channel[Ch].RankPresent & (1u << R)) == 0) continue;
      for (UINT8 B = 0; B < 8; B++) {
        EXPECT_NEAR(ReceivePosition(Ch, R, T.RcvEnDelay[R][B]), Eye().Truth[Ch][R].RcvEnCentre[B], 1.5)
            << int(Ch) << int(R) << int(B);
        // The IO latency leaves every delay room on both sides.
        UINT16 Delay = T.RcvEnDelay[R][B];
        EXPECT_GE(Delay, 64);
        EXPECT_LE(Delay, 447);
      }
      EXPECT_LE(T.IoLatency[R], 15);
      UINT32 Compensation = T.IoCompensation;
      EXPECT_EQ(Compensation, 21u);
    }
  }
}

TEST_F(BasicTrainingTest, MprReadCentreMatchesTheReadEye) {
  TrainThrough(0xDD2A);
  ASSERT_EQ(gKeptStatus, 1u);
  UINT8 K = GetMarginResultIndex(MARGIN_READ_TIMING);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 B = 0; B < 8; B++) {
        double Centre = Mean(Eye().Truth[Ch][R].Bit[B], &Host::BitEye::ReadCentre);
        EXPECT_NEAR(T.ReadStrobeDelayA[R][B], Centre, 1.5) << int(Ch) << int(R) << int(B);
        EXPECT_EQ(T.ReadStrobeDelayA[R][B], T.ReadStrobeDelayB[R][B]);
        // Margins in tenths of a step on both sides of the centre.
        EXPECT_GE(gKept->Training.MarginResults[MarginIndex(K, R, Ch, B, 0)], 40u);
        EXPECT_GE(gKept->Training.MarginResults[MarginIndex(K, R, Ch, B, 1)], 40u);
      }
    }
  }
  // The MPR mode is off again: the ranks' MR3 as saved.
  for (UINT8 Ch = 0; Ch < 2; Ch++) EXPECT_EQ(Mem->Controller->Dram[Ch][0].Mr[3] & 4, 0u);
}

// Every present rank and byte of the kept outputs lies within Tolerance of
// the model's truth: the receive enable where the model places it, the read
// strobe and the write data-to-strobe delay (the bit lanes' mean centres).
void ExpectTrained(Host::DramEyeModel &Eye, const char *Name, double Tolerance,
                   const std::function<double(UINT8, UINT8, UINT16)> &Position) {
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_CHANNEL_OUT &Out = gKept->Channel[Ch];
    for (UINT8 R = 0; R < 4; R++) {
      if ((Out.RankPresent & (1u << R)) == 0) continue;
      const Host::RankEye &E = Eye.Truth[Ch][R];
      for (UINT8 B = 0; B < 8; B++) {
        double Read = 0, Write = 0;
        for (const Host::BitEye &Bit : E.Bit[B]) {
          Read += Bit.ReadCentre / 8;
          Write += Bit.WriteCentre / 8;
        }
        const MRC_TRAINING_CACHE &T = Out.Training;
        EXPECT_NEAR(Position(Ch, R, T.RcvEnDelay[R][B]), E.RcvEnCentre[B], 1.5) << Name << int(Ch) << int(R) << int(B);
        EXPECT_NEAR((T.ReadStrobeDelayA[R][B] + T.ReadStrobeDelayB[R][B]) / 2.0, Read, Tolerance) << Name << int(Ch) << int(R) << int(B);
        EXPECT_NEAR(double(T.TxDataDelay[R][B]) - T.TxStrobeDelay[R][B], Write, Tolerance) << Name << int(Ch) << int(R) << int(B);
      }
    }
  }
}

TEST_F(BasicTrainingTest, BasicStepsConvergeOnTheModel) {
  struct Case {
    const char *Name;
    std::vector<std::pair<uint8_t, Host::SpdImage>> Dimms;
  } Cases[] = {
      {"default", {{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}}},
      {"ddr3l", {{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}}},
      {"two dimms", {{0x50, Host::MakeDdr4Spd()}, {0x51, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()},
                     {0x53, Host::MakeDdr4Spd()}}},
  };
  for (const Case &K : Cases) {
    BootWithDimms(K.Dimms);
    ASSERT_EQ(TrainThrough(0xDD39), EFI_DEVICE_ERROR) << K.Name;   // the keeping row ends the walk
    ASSERT_EQ(gKeptStatus, 1u) << K.Name;
    ExpectTrained(Eye(), K.Name, 1.5,
                  [&](UINT8 Ch, UINT8 R, UINT16 Delay) { return ReceivePosition(Ch, R, Delay); });
  }
}

// ---- The widest-eye sweep on trained lanes ---------------------------------------------

// The write-Vref codes each sweep point sends (MR6 with training on, first of the three writes).
std::vector<int> SweptWriteVrefs(const std::vector<Host::DramCommand> &Log, size_t From, UINT8 Channel) {
  std::vector<int> Points;
  for (size_t I = From; I < Log.size(); I++) {
    const Host::DramCommand &C = Log[I];
    if (C.What != Host::DramCommand::Mrs || C.Register != 6 || C.Channel != Channel || C.Rank != 0) continue;
    if ((C.Value & 0x80) == 0) continue;
    int Offset = Mr6CodeToVrefOffset(UINT8(C.Value & 0x7F));
    if (Points.empty() || Points.back() != Offset) Points.push_back(Offset);
  }
  return Points;
}

TEST_F(BasicTrainingTest, WidestEyeSweepGridAndItsCallerErrors) {
  struct Case {
    INT8 Start, Stop;
    UINT8 Step;
    std::vector<int> Points;   // then the kept value, sent again
  } Cases[] = {
      {-12, 12, 6, {-12, -6, 0, 6, 12, -12}},
      {-12, 12, 5, {-12, -7, -2, 3, 8, -12}},
  };
  for (const Case &K : Cases) {
    UINT32 Status = 0;
    std::vector<int> Seen;
    int Base = 0;
    gProbe = [&](MEMORY_INIT_CONTEXT *C) {
      size_t From = Mem->Controller->DramLog.size();
      Base = GetRankWriteVref(C, 0, 0);
      // Mode 2 does not re-centre: every point sees the same eye, so the first one stays.
      Status = SweepForWidestTimingEye(C, 3, 3, MARGIN_WRITE_TIMING, MARGIN_WRITE_VREF, K.Start, K.Stop, K.Step, 2);
      Seen = SweptWriteVrefs(Mem->Controller->DramLog, From, 0);
    };
    TrainThrough(0xDD2A);
    ASSERT_EQ(gKeptStatus, 1u);
    EXPECT_EQ(Status, MRC_SUCCESS);
    for (int &Point : Seen) Point -= Base;
    EXPECT_EQ(Seen, K.Points) << int(K.Step);
    TearDown();
    SetUp();
  }
  // A range that does not run upwards returns 1 without a register access;
  // ranks the mask leaves out are not touched.
  UINT64 Before = 0, After = 0;
  UINT32 Bad[2] = {0, 0};
  size_t Log = 0, LogAfter = 0;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    Before = Mem->Controller->WindowReads + Mem->Controller->WindowWrites;
    Bad[0] = SweepForWidestTimingEye(C, 3, 3, MARGIN_WRITE_TIMING, MARGIN_WRITE_VREF, 12, 12, 6, 0);
    Bad[1] = SweepForWidestTimingEye(C, 3, 3, MARGIN_WRITE_TIMING, MARGIN_WRITE_VREF, 12, -12, 6, 0);
    After = Mem->Controller->WindowReads + Mem->Controller->WindowWrites;
    Log = Mem->Controller->DramLog.size();
    SweepForWidestTimingEye(C, 3, 0xC, MARGIN_WRITE_TIMING, MARGIN_WRITE_VREF, -6, 6, 6, 2);
    LogAfter = Mem->Controller->DramLog.size();
  };
  TrainThrough(0xDD2A);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Bad[0], 1u);
  EXPECT_EQ(Bad[1], 1u);
  EXPECT_EQ(After, Before);
  EXPECT_EQ(LogAfter, Log);
}

// ---- Turnaround copies, failures --------------------------------------------------------

TEST_F(BasicTrainingTest, WriteStepsWidenTheReadTurnaroundOnlyInTheRegister) {
  UINT32 CopyBefore = 0, CopyAfter = 0, During = 0;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    CopyBefore = GetRegisterCopies(C)->Channel[0].SavedTurnaround[0];
    TrainWriteTiming(C);
    CopyAfter = GetRegisterCopies(C)->Channel[0].SavedTurnaround[0];
    During = UINT32(Mem->Controller->Get(McTestRegs::kTurnaround, 4));
  };
  TrainThrough(0xDD2A);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(CopyAfter, CopyBefore);
  EXPECT_EQ(During, CopyBefore);   // written back from the copy
}

TEST_F(BasicTrainingTest, ClosedReadLaneStopsTheColdBootAtTheFirstReadStep) {
  // Byte 3 of channel 0 rank 0 never returns data: the MPR-read Vref step (0xDD4C) finds no window.
  Eye().ClosedLanes.push_back({0, 0, 3, 8});
  StartEventTimer();
  EXPECT_EQ(RunMemoryInit(), EFI_DEVICE_ERROR);
  std::vector<uint16_t> Codes = EngineCodes();
  ASSERT_FALSE(Codes.empty());
  EXPECT_EQ(Codes.back(), 0xDD4C);
  EXPECT_EQ(M->port80().Writes().back().Value & 0xFF, 0xCCu);   // the step's code with the failure mark
}

TEST_F(BasicTrainingTest, ReceiveEnableChecksStopTheStepOnlyWhenAsked) {
  // A byte that never samples high: its window is empty.
  UINT32 Status[2] = {0, 0};
  for (int Stop = 0; Stop < 2; Stop++) {
    gProbe = [&](MEMORY_INIT_CONTEXT *C) {
      Eye().ClosedLanes = {{1, 0, 5, 8}};
      UINT32 Options = Cfg32(C, MEMCFG_TRAINING_OPTIONS);
      SetCfg32(C, MEMCFG_TRAINING_OPTIONS, Stop ? (Options | BIT3) : (Options & ~BIT3));
      Status[Stop] = TrainReceiveEnable(C);
      Eye().ClosedLanes.clear();
    };
    TrainThrough(0xDD2B);
    ASSERT_EQ(gKeptStatus, 1u);
    TearDown();
    SetUp();
  }
  EXPECT_EQ(Status[0], MRC_SUCCESS);
  EXPECT_EQ(Status[1], 7u);
}

// ---- Write leveling and cycles --------------------------------------------------------

// Where the model places a rank's trained launch: coarse field x 128 + DQS, less the clock's move.
double Launch(Host::MemoryControllerModel &Mc, const MEMORY_INIT_OUTPUTS &Out, UINT8 Ch, UINT8 R, UINT8 B) {
  UINT32 Coarse = UINT32(Mc.Get(McTimingRegs::kOdtPattern + 0x400 * Ch, 4));
  UINT32 Clock = UINT32(Mc.Get(McTestRegs::kClockTiming + 0x100 * Ch, 4));
  return 128.0 * ((Coarse >> (2 * R)) & 3) + Out.Channel[Ch].Training.TxStrobeDelay[R][B] - (double((Clock >> (7 * R)) & 0x7F) - 64);
}

TEST_F(BasicTrainingTest, WriteLevelingFindsEachBytesLaunch) {
  TrainThrough(0xDD2C);
  ASSERT_EQ(gKeptStatus, 1u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 4; R++) {
      if ((gKept->Channel[Ch].RankPresent & (1u << R)) == 0) continue;
      for (UINT8 B = 0; B < 8; B++) {
        EXPECT_NEAR(Launch(*Mem->Controller, *gKept, Ch, R, B), Eye().Truth[Ch][R].WriteLaunch[B], 3) << int(Ch) << int(R) << int(B);
        UINT16 Dq = gKept->Channel[Ch].Training.TxDataDelay[R][B], Dqs = gKept->Channel[Ch].Training.TxStrobeDelay[R][B];
        EXPECT_EQ(Dq, Dqs + 32);
      }
    }
  }
}

}  // namespace

