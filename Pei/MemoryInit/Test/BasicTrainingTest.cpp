// The basic training steps on the DRAM model: the engine walks the real step
// table up to a step, a last row keeps what the outputs hold, and the trained
// values are compared with the model's truth (receive enable, MPR read
// centre, read and write timing and Vref); the sweeps' own cases on a
// prepared context; a closed read lane ending the cold boot.
#include "MemoryInitFixture.h"

#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Library/IoLib.h>
#include <Register/HpetRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>

#include <cmath>
#include <map>
#include <string>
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
  double ReceivePosition(UINT8 Ch, UINT8 R, UINT8 B, UINT16 Delay) {
    return Eye().ReceivePosition(*Mem->Controller, Ch, R, B, Delay);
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
        EXPECT_NEAR(ReceivePosition(Ch, R, B, T.RcvEnDelay[R][B]), Eye().Truth[Ch][R].RcvEnCentre[B], 1.5)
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
                   const std::function<double(UINT8, UINT8, UINT8, UINT16)> &Position) {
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
        EXPECT_NEAR(Position(Ch, R, B, T.RcvEnDelay[R][B]), E.RcvEnCentre[B], 1.5) << Name << int(Ch) << int(R) << int(B);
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
    ExpectTrained(Eye(), K.Name, 2,
                  [&](UINT8 Ch, UINT8 R, UINT8 B, UINT16 Delay) { return ReceivePosition(Ch, R, B, Delay); });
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

TEST_F(BasicTrainingTest, WidestEyeSweepKeepsTheVrefOfTheWidestTimingEye) {
  // Every lane's write eye centred 3 above the ranks' present write Vref and
  // 10 high: the write timing eye, re-centred at each point of -6..12, is
  // widest at +3 and narrower the further a point lies from it (some 5 %
  // narrower at 0 and +6). The sweep keeps +3 and sends it once more at the end.
  UINT32 Status = 99;
  int Base[2] = {0, 0};
  std::vector<int> Seen[2];
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      Base[Ch] = GetRankWriteVref(C, Ch, 0);
      for (UINT8 R = 0; R < 4; R++) {
        if (!Eye().Truth[Ch][R].Present) continue;
        double Centre = GetRankWriteVref(C, Ch, R) + 3;
        for (auto &Byte : Eye().Truth[Ch][R].Bit) {
          for (Host::BitEye &L : Byte) {
            L.WriteVrefCentre = Centre;
            L.WriteVrefHalf = 10;
          }
        }
      }
    }
    size_t From = Mem->Controller->DramLog.size();
    Status = SweepForWidestTimingEye(C, 3, 3, MARGIN_WRITE_TIMING, MARGIN_WRITE_VREF, -6, 12, 3, 0);
    for (UINT8 Ch = 0; Ch < 2; Ch++) Seen[Ch] = SweptWriteVrefs(Mem->Controller->DramLog, From, Ch);
  };
  TrainThrough(0xDD2F);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Status, MRC_SUCCESS);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    ASSERT_FALSE(Seen[Ch].empty()) << int(Ch);
    EXPECT_EQ(Seen[Ch].back() - Base[Ch], 3) << "channel " << int(Ch);
  }
}

// ---- Turnaround copies, failures --------------------------------------------------------

TEST_F(BasicTrainingTest, WriteStepsWidenTheReadTurnaroundOnlyInTheRegister) {
  // The model fails every test while the read-to-read gaps (same and other
  // bank group) sit below their image + 8: the write timing trains only with
  // the widening in place, and the image keeps the short gaps.
  UINT32 CopyBefore = 0, CopyAfter = 0, After = 0, Status = 99;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    CopyBefore = GetRegisterCopies(C)->Channel[0].SavedTurnaround[0];
    ASSERT_EQ(GetRegisterCopies(C)->Channel[1].SavedTurnaround[0], CopyBefore);   // the same DIMMs
    Eye().TurnaroundFloors = {{McTestRegs::kTurnaround, 0, 0x3F, (CopyBefore & 0x3F) + 8},
                              {McTestRegs::kTurnaround, 8, 0x3F, ((CopyBefore >> 8) & 0x3F) + 8}};
    // With the stop option a lane without a window fails the step.
    SetCfg32(C, MEMCFG_TRAINING_OPTIONS, Cfg32(C, MEMCFG_TRAINING_OPTIONS) | BIT3);
    Status = TrainWriteTiming(C);
    Eye().TurnaroundFloors.clear();
    CopyAfter = GetRegisterCopies(C)->Channel[0].SavedTurnaround[0];
    After = UINT32(Mem->Controller->Get(McTestRegs::kTurnaround, 4));
  };
  TrainThrough(0xDD2F);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Status, MRC_SUCCESS);
  EXPECT_EQ(CopyAfter, CopyBefore);
  EXPECT_EQ(After, CopyBefore);   // written back from the copy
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

TEST_F(BasicTrainingTest, PreambleSearchKeepsTheIoLatencyInItsField) {
  // A byte whose strobe always samples high keeps its rank's bytes partly
  // high in the preamble search, which raises the IO latency pass after pass.
  // It stops at the field's 15: beyond it the cached value (some 38 here)
  // would make the round-trip adjustment after the search (16 - IO latency)
  // negative and pull the round trip some 20 clocks back. Within the bound the
  // search's own moves take a clock or two off at most. Reaching the bound is
  // passed over without the stop option, like the delays' range checks.
  UINT32 Status = 99;
  UINT8 RoundTrip = 0, Start = 0, Io = 0;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    Eye().StuckHighStrobes = {{0, 0, 3, 8}};
    SetCfg32(C, MEMCFG_TRAINING_OPTIONS, Cfg32(C, MEMCFG_TRAINING_OPTIONS) & ~BIT3);
    Status = TrainReceiveEnable(C);
    Eye().StuckHighStrobes.clear();
    RoundTrip = C->Outputs.Channel[0].Training.RoundTripLatency[0];
    Io = C->Outputs.Channel[0].Training.IoLatency[0];
    Start = UINT8(4 + 2 * SelectedTiming(C, 0, TIMING_TCL) + 31);
  };
  TrainThrough(0xDD2B);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Status, MRC_SUCCESS);
  EXPECT_LE(Io, 15u);
  EXPECT_GE(RoundTrip + 4, Start);
}

// ---- Write leveling and cycles --------------------------------------------------------

// Where the model places a rank's trained launch: coarse field x 128 + DQS, less the clock's move.
double Launch(Host::MemoryControllerModel &Mc, const MEMORY_INIT_OUTPUTS &Out, UINT8 Ch, UINT8 R, UINT8 B) {
  UINT32 Coarse = UINT32(Mc.Get(McTimingRegs::kOdtPattern + 0x400 * Ch, 4));
  UINT32 Clock = UINT32(Mc.Get(McTestRegs::kClockTiming + 0x100 * Ch, 4));
  return 128.0 * ((Coarse >> (2 * R)) & 3) + Out.Channel[Ch].Training.TxStrobeDelay[R][B] - (double((Clock >> (7 * R)) & 0x7F) - 64);
}

TEST_F(BasicTrainingTest, WriteLevelingPutsEveryByteInItsClock) {
  // Per fixture: the model's launches, with the edge cases of the leveling
  // sweep forced on channel 0 rank 0: byte 0's clock edge at 252 (its high run
  // wraps from the end of the sweep to its start), byte 1 launching before
  // its leveled strobe (a negative cycle), byte 2 one clock later.
  struct Case {
    const char *Name;
    std::vector<std::pair<uint8_t, Host::SpdImage>> Dimms;
    bool Forced;
  } Cases[] = {
      {"default", {{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}}, true},
      {"ddr3l", {{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}}, false},
      {"two dimms", {{0x50, Host::MakeDdr4Spd()}, {0x51, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()},
                     {0x53, Host::MakeDdr4Spd()}}, false},
  };
  for (const Case &K : Cases) {
    BootWithDimms(K.Dimms);
    if (K.Forced) {
      Eye().Truth[0][0].WriteLaunch[0] = 316;   // phase 252: leveling run wraps
      Eye().Truth[0][0].WriteLaunch[1] = 150;   // leveled at 278: cycle -1
      Eye().Truth[0][0].WriteLaunch[2] = 420;
    }
    TrainThrough(0xDD2C);
    ASSERT_EQ(gKeptStatus, 1u) << K.Name;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 R = 0; R < 4; R++) {
        if ((gKept->Channel[Ch].RankPresent & (1u << R)) == 0) continue;
        for (UINT8 B = 0; B < 8; B++) {
          EXPECT_NEAR(Launch(*Mem->Controller, *gKept, Ch, R, B), Eye().Truth[Ch][R].WriteLaunch[B], 3)
              << K.Name << int(Ch) << int(R) << int(B);
          UINT16 Dq = gKept->Channel[Ch].Training.TxDataDelay[R][B], Dqs = gKept->Channel[Ch].Training.TxStrobeDelay[R][B];
          EXPECT_EQ(Dq, Dqs + 32) << K.Name;
          EXPECT_GE(Dqs, 32) << K.Name;
          EXPECT_LE(Dq, 479) << K.Name;
        }
      }
    }
    // Leveling and the DLL resets left the ranks' MR1 and MR0 as saved.
    EXPECT_EQ(Mem->Controller->Dram[0][0].Mr[1] & 0x1080, gKept->Channel[0].ModeRegisters[0][0][1] & 0x1080) << K.Name;
  }
}

TEST_F(BasicTrainingTest, WriteLevelingPairsTheBytesOfX16Devices) {
  // Bytes 0 and 1 share a x16 device: their launches differ by 10 units, but
  // the clock edge of byte 1 falls past the sweep's end and is found at its start.
  Eye().Truth[0][0].WriteLaunch[0] = 316;
  Eye().Truth[0][0].WriteLaunch[1] = 326;
  std::map<std::string, UINT32> Leveled;
  UINT32 Status = 1;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].Dimm[0].DeviceWidth = 16;
    Mem->Controller->ClearWrites();
    Status = TrainWriteLeveling(C);
    // The strobes the leveling wrote for rank 0, before the cycle search starts.
    for (const auto &W : Mem->Controller->Writes()) {
      if (W.Offset == McTestRegs::kCommandControl) break;
      for (UINT8 B = 0; B < 2; B++) {
        if (W.Offset == MchBarRegs::DataLane(0, B, TxRankTiming(0))) Leveled[std::to_string(B)] = UINT32(W.Value >> 9) & 0x1FF;
      }
    }
  };
  TrainThrough(0xDD2A);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Status, MRC_SUCCESS);
  INT32 Apart = INT32(Leveled["1"]) - INT32(Leveled["0"]);
  EXPECT_LE(std::abs(Apart), 64) << Leveled["0"] << " " << Leveled["1"];
}

TEST_F(BasicTrainingTest, WriteLevelingFailures) {
  // A byte whose devices never answer: its window is empty (8 with the check
  // asked for); and no consistent cycle when its writes never land (8, after
  // the retry with the two-clock field given up).
  struct Case {
    const char *Name;
    bool Check;
    Host::DramEyeModel::Closed Lane;
    UINT32 Expected;
  } Cases[] = {
      {"window checked", true, {1, 1, 4, 8}, 8},
      {"no cycle", false, {1, 1, 4, 8}, 8},
  };
  for (const Case &K : Cases) {
    UINT32 Status = 0;
    gProbe = [&](MEMORY_INIT_CONTEXT *C) {
      UINT32 Options = Cfg32(C, MEMCFG_TRAINING_OPTIONS);
      SetCfg32(C, MEMCFG_TRAINING_OPTIONS, K.Check ? (Options | BIT3) : (Options & ~BIT3));
      Eye().ClosedLanes = {K.Lane};
      Status = TrainWriteLeveling(C);
      Eye().ClosedLanes.clear();
    };
    TrainThrough(0xDD2A);
    ASSERT_EQ(gKeptStatus, 1u) << K.Name;
    EXPECT_EQ(Status, K.Expected) << K.Name;
    TearDown();
    SetUp();
  }
}

// ---- Early command timing (DDR3) --------------------------------------------------------

TEST_F(BasicTrainingTest, EarlyCommandTimingCentresEachRanksWindow) {
  struct Case {
    const char *Name;
    double Centre, Half;
    int Expected;   // -1: the window's centre
    EFI_STATUS Status;
  } Cases[] = {
      {"inside", 74, 28, -1, EFI_DEVICE_ERROR},   // the keeping row ends the walk
      {"wrapping", 4, 24, -1, EFI_DEVICE_ERROR},
      {"narrow", 40, 7, 64, EFI_DEVICE_ERROR},
  };
  for (const Case &K : Cases) {
    BootWithDimms({{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}});
    Eye().Truth[1][1].CommandCodeCentre = K.Centre;
    Eye().Truth[1][1].CommandCodeHalf = K.Half;
    EXPECT_EQ(TrainThrough(0xDD28), K.Status) << K.Name;
    ASSERT_EQ(gKeptStatus, 1u) << K.Name;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      UINT32 Word = UINT32(Mem->Controller->Get(McTrainingRegs::kCommandCodeResult + 0x100 * Ch, 4));
      for (UINT8 R = 0; R < 2; R++) {
        int Code = int((Word >> (7 * R)) & 0x7F);
        double Want = (Ch == 1 && R == 1 && K.Expected >= 0) ? K.Expected : Eye().Truth[Ch][R].CommandCodeCentre;
        double Distance = std::fabs(std::fmod(Code - Want + 192.0, 128.0) - 64);
        EXPECT_LE(Distance, 3) << K.Name << int(Ch) << int(R) << " code " << Code;
        EXPECT_EQ(gKept->Channel[Ch].Training.ClockValue[R], Code) << K.Name;
      }
    }
  }
  // A rank that takes no command at any code ends the boot at the step.
  BootWithDimms({{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}});
  Eye().Truth[0][1].CommandCodeHalf = -1;
  TrainThrough(0xDD28);
  EXPECT_EQ(gKeptStatus, 0u);
  EXPECT_EQ(EngineCodes().back(), 0xDD28);
}

// ---- Turnarounds ----------------------------------------------------------------------

TEST_F(BasicTrainingTest, TurnaroundSweepsShortenWhileMarginsHold) {
  // On the trained default board (one two-rank DIMM per channel, DDR4): the
  // same-rank, bank-group and different-rank kinds sweep, the different-DIMM
  // kinds do not; a floor in the model keeps its field where margins drop.
  UINT32 Status = 1;
  UINT32 Before[2][4], After[2][4];
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 W = 0; W < 4; W++) Before[Ch][W] = GetRegisterCopies(C)->Channel[Ch].SavedTurnaround[W];
    }
    // Write-to-read same bank group below its current value loses the margins.
    UINT32 Wr = (Before[0][2] & 0x7F);
    Eye().TurnaroundFloors = {{McTestRegs::kTurnaround + 8, 0, 0x7F, Wr}};
    Status = OptimizeTurnarounds(C);
    Eye().TurnaroundFloors.clear();
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 W = 0; W < 4; W++) After[Ch][W] = GetRegisterCopies(C)->Channel[Ch].SavedTurnaround[W];
    }
  };
  TrainThrough(0xDD2F);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Status, MRC_SUCCESS);
  auto Field = [](UINT32 Word, UINT32 Shift, UINT32 Mask) { return INT32((Word >> Shift) & Mask); };
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    // Kind 14 (write to read, same group) never goes below the floor. The
    // others sweep from one above their value down to one below; a byte whose
    // margins lose a tenth at the next shorter value stops the sweep, and the
    // receive-enable and write-launch margins of test list A carry the model's
    // noise (and the read margins the receivers' residual offsets), so each
    // ends within one of where it started, either way, and kind 14 at the
    // floor or one above it.
    EXPECT_GE(Field(After[Ch][2], 0, 0x7F), Field(Before[0][2], 0, 0x7F)) << int(Ch);
    EXPECT_LE(Field(After[Ch][2], 0, 0x7F), Field(Before[0][2], 0, 0x7F) + 1) << int(Ch);
    for (auto [Word, Shift] : {std::pair<UINT8, UINT32>{1, 0}, {2, 8}, {1, 8}, {0, 16}, {1, 16}, {2, 16}, {3, 16}}) {
      EXPECT_LE(std::abs(Field(After[Ch][Word], Shift, 0x3F) - Field(Before[Ch][Word], Shift, 0x3F)), 1)
          << int(Ch) << " " << int(Word) << " " << Shift;
    }
    // Different DIMM: nothing to sweep with one DIMM.
    for (UINT8 W = 0; W < 4; W++) EXPECT_EQ(Field(After[Ch][W], 24, 0x3F), Field(Before[Ch][W], 24, 0x3F)) << int(Ch);
    // The registers hold the copies.
    for (UINT8 W = 0; W < 4; W++) EXPECT_EQ(UINT32(Mem->Controller->Get(McTestRegs::kTurnaround + 4 * W + 0x400 * Ch, 4)), After[Ch][W]);
  }
}

TEST_F(BasicTrainingTest, TurnaroundSweepSearchesTheDdr4WriteVrefOfItsRanks) {
  // The DDR4 write Vref sits in the ranks' mode registers: the sweep's write
  // Vref search moves the ranks of its mask, so the width it measures is the
  // write-Vref eye's height, not the search's whole room.
  UINT32 Status = 99;
  UINT32 Sum[2][9] = {};
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    static UINT8 Tests[] = {MARGIN_WRITE_VREF};
    static INT8 None[] = {0};
    UINT32 *M = C->Outputs.Training.MarginResults;
    INT8 Now = GetTimingField(C, 0, TIMING_FIELD_RW_SAME);
    Status = SweepTimingField(C, TIMING_FIELD_RW_SAME, Tests, 1, INT8(Now - 1), Now, 12, M, None, 1, 0, 0xF, 0);
    UINT8 Kind = GetMarginResultIndex(MARGIN_WRITE_VREF);
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 B = 0; B < LaneBytes(C); B++) Sum[Ch][B] = (M[MarginIndex(Kind, 0, Ch, B, 0)] + M[MarginIndex(Kind, 0, Ch, B, 1)]) / 10;
    }
  };
  TrainThrough(0xDD2F);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Status, MRC_SUCCESS);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 B = 0; B < 8; B++) {
      double Height = 0;
      for (UINT8 R = 0; R < 4; R++) {
        if (!Eye().Truth[Ch][R].Present) continue;
        for (const Host::BitEye &L : Eye().Truth[Ch][R].Bit[B]) Height = std::max(Height, 2 * L.WriteVrefHalf);
      }
      EXPECT_LE(Sum[Ch][B], Height + 4) << int(Ch) << " " << int(B);
      EXPECT_GE(Sum[Ch][B], 8u) << int(Ch) << " " << int(B);
    }
  }
}

TEST_F(BasicTrainingTest, TurnaroundSweepEdgeCases) {
  UINT32 Results[6] = {};
  UINT64 Touched = 0;
  INT32 RxStart = 0, KeptStart = 0;
  gProbe = [&](MEMORY_INIT_CONTEXT *C) {
    static UINT8 Tests[] = {MARGIN_READ_TIMING};
    static INT8 None[] = {0};
    UINT32 *M = C->Outputs.Training.MarginResults;
    UINT64 Accesses = Mem->Controller->WindowReads + Mem->Controller->WindowWrites;
    Results[0] = SweepTimingField(C, TIMING_FIELD_WR_SAME, Tests, 1, 20, 20, 12, M, None, 1, 0, 0xF, 0);
    Results[1] = SweepTimingField(C, TIMING_FIELD_RR_DIMM, Tests, 1, 6, 8, 12, M, None, 1, 0, 0xF, 0);
    Touched = Mem->Controller->WindowReads + Mem->Controller->WindowWrites - Accesses;
    // A first shorter value that loses its margins keeps the starting one.
    INT8 Start = GetTimingField(C, 0, TIMING_FIELD_RW_SAME);
    Eye().TurnaroundFloors = {{McTestRegs::kTurnaround + 4, 0, 0x3F, UINT32(Start + 1)}};
    Results[2] = SweepTimingField(C, TIMING_FIELD_RW_SAME, Tests, 1, INT8(Start - 1), INT8(Start + 1), 12, M, None, 1, 0, 0xF, 0);
    Eye().TurnaroundFloors.clear();
    Results[3] = GetTimingField(C, 0, TIMING_FIELD_RW_SAME) == Start + 1;
    // A window already starting at 6 stays there.
    TRAINING_CHANNEL_COPIES *Copy = &GetRegisterCopies(C)->Channel[0];
    Copy->LaneRxControl[2] = (Copy->LaneRxControl[2] & ~(0xFu << McTimingRegs::kRxWindowStartShift)) | 6u << McTimingRegs::kRxWindowStartShift;
    Results[4] = SweepTimingField(C, TIMING_FIELD_RX_START, Tests, 1, 0, 3, 12, M, None, 1, 0, 0xF, 1);
    RxStart = INT32((Copy->LaneRxControl[2] >> McTimingRegs::kRxWindowStartShift) & 0xF);
    KeptStart = INT32((UINT32(Mem->Controller->Get(MchBarRegs::DataLane(0, 2, McTimingRegs::kLaneRxControl), 4)) >>
                       McTimingRegs::kRxWindowStartShift) & 0xF);
    // No window at the starting value: the sweep fails, and the step with 35.
    Eye().ClosedLanes = {{0, 0, 3, 8}};
    Results[5] = OptimizeTurnarounds(C);
    Eye().ClosedLanes.clear();
  };
  TrainThrough(0xDD2F);
  ASSERT_EQ(gKeptStatus, 1u);
  EXPECT_EQ(Results[0], 1u);   // empty range
  EXPECT_EQ(Results[1], 1u);   // no channel with two DIMMs
  EXPECT_EQ(Touched, 0u);
  EXPECT_EQ(Results[2], MRC_SUCCESS);
  EXPECT_EQ(Results[3], 1u);
  EXPECT_EQ(Results[4], MRC_SUCCESS);
  EXPECT_EQ(RxStart, 6);
  EXPECT_EQ(KeptStart, 6);
  EXPECT_EQ(Results[5], 35u);
}

}  // namespace

