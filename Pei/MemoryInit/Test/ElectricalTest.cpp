// The electrical layer: the memory supply, the Vrefs the bus impedances
// predict, the optimization parameters and comp controls against the
// controller's comp engine, and the interface power model with its report.
#include "MemoryInitFixture.h"

#include "Optimizer/Electrical.h"
#include "Engine/StepFunctions.h"

#include <Register/DdrIoRegs.h>
#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace McCompRegs;
using MchBarRegs::DataLane;

// Ranks per DIMM slot, channel-major (0 empty).
using Population = std::array<uint8_t, 4>;

class ElectricalTest : public MemoryInitFixture {
protected:
  MEMORY_INIT_CONTEXT *Populated(UINT32 Type, Population Ranks = {2, 0, 2, 0}, UINT32 FamilyModel = 0x506E0) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = Type;
    C->Outputs.ControllerStatus = 2;
    C->Outputs.ClockPeriod = 938000;   // UI 469 ps
    C->Outputs.DataRate = 2133;
    C->Outputs.BytesPerChannel = 8;
    C->Inputs.BoardType = 1;
    C->Inputs.Ddr3Termination = C->Inputs.Ddr4Termination = 1;
    C->Inputs.CpuFamilyModel = FamilyModel;
    C->Inputs.GroupA = FamilyModel == 0x406E0 || FamilyModel == 0x806E0;
    C->Inputs.GroupB = !C->Inputs.GroupA;
    C->Inputs.IoSupplyMv = 950;
    C->SaveData.Voltage[0] = Type == MRC_TYPE_DDR3 ? 1350 : 1200;
    // The board's comp resistors and targets, as the simulated board hands them over.
    const UINT16 Board[8] = {200, 120, 200, 120, 40, 40, 40, 40};
    std::memcpy(C->Inputs.Board16, Board, sizeof Board);
    Mem->Controller->Ddr4 = Type == MRC_TYPE_DDR4;
    Mem->Controller->MirroredDimm = {};   // as the context's DIMMs say
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      for (UINT8 D = 0; D < 2; D++) {
        uint8_t R = Ranks[2 * Ch + D];
        if (R == 0) continue;
        Out.Status = 2;
        Out.DimmCount++;
        Out.Dimm[D].Status = 2;
        Out.Dimm[D].MemoryType = Type;
        Out.Dimm[D].Ranks = R;
        Out.Dimm[D].DeviceWidth = 8;
        Out.Dimm[D].Rows = 65536;
        Out.Dimm[D].Columns = 1024;
        Out.RankPresent |= UINT8((R == 2 ? 3 : 1) << (2 * D));
      }
    }
    return C;
  }
  template <class F> auto Engine(F Body) {
    if constexpr (std::is_void_v<decltype(Body())>) {
      Run([&] { Body(); });
    } else {
      decltype(Body()) Result{};
      Run([&] { Result = Body(); });
      return Result;
    }
  }
  uint32_t Reg(uint32_t Offset) { return uint32_t(Mem->Controller->Get(Offset, 4)); }
  void SetReg(uint32_t Offset, uint32_t Value) { Mem->Controller->Set(Offset, 4, Value); }
  static void SetMr(MEMORY_INIT_CONTEXT *C, UINT8 Ch, UINT8 Rank, UINT8 Mr, UINT16 Value) {
    C->Outputs.Channel[Ch].ModeRegisters[Rank / 2][Rank & 1][Mr] = Value;
  }
  static UINT16 GetMr(MEMORY_INIT_CONTEXT *C, UINT8 Ch, UINT8 Rank, UINT8 Mr) {
    return C->Outputs.Channel[Ch].ModeRegisters[Rank / 2][Rank & 1][Mr];
  }
  static int32_t Field(uint32_t Word, uint32_t Shift, uint32_t Bits) {
    int32_t V = int32_t((Word >> Shift) & ((1u << Bits) - 1));
    return V >= int32_t(1u << (Bits - 1)) ? V - int32_t(1u << Bits) : V;
  }
  // The read Vref code the formula gives (halves away from zero).
  static int ReadVrefCode(uint32_t V, uint32_t T) {
    uint32_t E = (V * (T + 98) / (T + 49)) / 2;
    return int(std::lround((768.0 * E - 576.0 * V) / (4.0 * V)));
  }
  static uint16_t Par(uint16_t A, uint16_t B) {
    if (A == 0xFFFF) return B;
    if (B == 0xFFFF) return A;
    return uint16_t((uint32_t(A) * B + (A + B) / 2) / (A + B));
  }
};

// ---- Memory voltage ----------------------------------------------------------------------

TEST_F(ElectricalTest, MemoryVoltageIsSetOnlyWhenItDiffersAndAlwaysSettles) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  C->Inputs.VoltageSettleUs = 35;
  Host::MemoryVoltageRegulator &Vr = *Mem->Regulator;
  Vr.SettleUs = 35;
  UINT32 Settle = 200;
  EXPECT_EQ(Engine([&] { return ApplyMemoryVoltage(C, 1200, &Settle); }), 0);
  EXPECT_TRUE(Vr.Requests.empty());
  EXPECT_EQ(Settle, 235u);
  EXPECT_EQ(C->Outputs.State.VoltageApplied, 1);
  EXPECT_EQ(Engine([&] { return ApplyMemoryVoltage(C, 1350, &Settle); }), 1);
  ASSERT_EQ(Vr.Requests.size(), 1u);
  EXPECT_EQ(Vr.Requests[0].DefaultMv, 1200u);
  EXPECT_EQ(Vr.Requests[0].RequestedMv, 1350u);
  EXPECT_EQ(Settle, 270u);
  // The regulator now holds 1350: asking again changes nothing. DDR3 names 1350 as its default.
  C->Outputs.MemoryType = MRC_TYPE_DDR3;
  Vr.PresentMv = 0;
  EXPECT_EQ(Engine([&] { return ApplyMemoryVoltage(C, 1350, &Settle); }), 0);
  EXPECT_EQ(Vr.Requests.size(), 1u);
  EXPECT_FALSE(Vr.Settled(Vr.Requests[0].AtNs + 34'000));
  EXPECT_TRUE(Vr.Settled(Vr.Requests[0].AtNs + 35'000));
}

// ---- Termination-derived Vref ------------------------------------------------------------

TEST_F(ElectricalTest, ReadVrefFromTerminationWritesEveryPresentRankAndByte) {
  struct Case { uint16_t Termination; uint32_t Vdd; int Code; } Cases[] = {
      {49, 1200, 0},      // e = 900 = 0.75 V
      {30, 1200, 12},     // e = 972: 11.52 rounds up
      {120, 1200, -20},   // e = 773: -20.32
      {49, 1350, 0},
      {0xFFFF, 1200, -32},   // about V/2: -48 would leave the 6-bit field; held at its end
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {1, 0, 2, 0});
    C->SaveData.Voltage[0] = K.Vdd;
    if (K.Termination != 0xFFFF) ASSERT_EQ(ReadVrefCode(K.Vdd, K.Termination), K.Code);
    EXPECT_EQ(Engine([&] { return SetReadVrefFromTermination(C, 1, K.Termination); }), K.Code) << K.Termination;
    for (UINT8 Rank : {0, 1}) {
      for (UINT8 B = 0; B < 8; B++) {
        EXPECT_EQ(Field(Reg(DataLane(1, B, McTestRegs::RxRankTiming(Rank))), 26, 6), K.Code);
      }
    }
    EXPECT_EQ(Reg(DataLane(0, 0, McTestRegs::RxRankTiming(0))), 0u) << "channel 0 untouched";
  }
  // Group A processors keep the read Vref at the middle.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 0, 2, 0}, 0x806E0);
  EXPECT_EQ(Engine([&] { return SetReadVrefFromTermination(C, 0, 120); }), 0);
  EXPECT_EQ(Field(Reg(DataLane(0, 3, McTestRegs::RxRankTiming(1))), 26, 6), 0);
}

TEST_F(ElectricalTest, RankTerminationCombinesOwnAndOtherRanks) {
  // LPDDR3 has no DRAM termination to combine.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_LPDDR3);
  EXPECT_EQ(GetRankTermination(C, 0, 0, FALSE, FALSE), 0xFFFF);

  // DDR3, one DIMM: the write termination (120) or, without it, the nominal one (40); others open.
  C = Populated(MRC_TYPE_DDR3, {2, 0, 0, 0});
  SetMr(C, 0, 0, 2, 2u << 9);                   // RTT_WR 120
  SetMr(C, 0, 0, 1, BIT6 | BIT2);               // RTT_NOM 40
  EXPECT_EQ(GetRankTermination(C, 0, 0, FALSE, FALSE), 135);
  EXPECT_EQ(GetRankTermination(C, 0, 0, TRUE, FALSE), 0xFFFF);
  SetMr(C, 0, 0, 2, 0);
  EXPECT_EQ(GetRankTermination(C, 0, 0, FALSE, FALSE), 55);
  SetMr(C, 0, 0, 1, 0);
  EXPECT_EQ(GetRankTermination(C, 0, 0, FALSE, FALSE), 0xFFFF);

  // DDR4, two two-rank DIMMs: own RTT_WR, the own DIMM's park, the other DIMM's nominal and park.
  C = Populated(MRC_TYPE_DDR4, {2, 2, 0, 0});
  for (UINT8 Rank = 0; Rank < 4; Rank++) {
    SetMr(C, 0, Rank, 2, 1u << 9);              // RTT_WR 120
    SetMr(C, 0, Rank, 1, 3u << 8);              // RTT_NOM 40
    SetMr(C, 0, Rank, 5, (Rank < 2 ? 6u : 2u) << 6);   // RTT_PARK 80 on DIMM 0, 120 on DIMM 1
  }
  uint16_t Park = Par(80 + 15, 120 + 15), Others = Par(40 + 15, Park);
  EXPECT_EQ(GetRankTermination(C, 0, 1, TRUE, FALSE), Others);
  EXPECT_EQ(GetRankTermination(C, 0, 1, FALSE, FALSE), Par(135, Others));
  // A write termination of 0 leaves the rank open while written.
  SetMr(C, 0, 1, 2, 0);
  EXPECT_EQ(GetRankTermination(C, 0, 1, FALSE, FALSE), Others);
  // One single-rank DIMM: nothing else terminates.
  C = Populated(MRC_TYPE_DDR4, {1, 0, 0, 0});
  SetMr(C, 0, 0, 5, 6u << 6);
  EXPECT_EQ(GetRankTermination(C, 0, 0, TRUE, FALSE), 0xFFFF);

  // From the board's table the bytes are ohms, 0 meaning open.
  C = Populated(MRC_TYPE_DDR4, {2, 0, 0, 0});
  const UINT8 *Entry = GetOdtEntry(C, 0, 0);
  ASSERT_NE(Entry, nullptr);
  uint16_t Own = Entry[0] ? uint16_t(Entry[0] + 15) : 0xFFFF, OwnPark = Entry[2] ? uint16_t(Entry[2] + 15) : 0xFFFF;
  EXPECT_EQ(GetRankTermination(C, 0, 0, FALSE, TRUE), Par(Own, OwnPark));
}

TEST_F(ElectricalTest, InitialReadVrefAveragesTheRanksThePopulationSelects) {
  // (DIMM 0, DIMM 1) ranks of channel 0 and the ranks whose termination is averaged.
  struct Case { Population Ranks; std::vector<UINT8> Averaged; } Cases[] = {
      {{2, 0, 0, 0}, {0, 1}},
      {{1, 2, 0, 0}, {2, 3}},      // the two-rank DIMM 1 restarts the average
      {{2, 1, 0, 0}, {0, 1}},      // a one-rank DIMM after a two-rank one is left out
      {{1, 1, 0, 0}, {0, 2}},
      {{2, 2, 0, 0}, {0, 1, 2, 3}},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, K.Ranks);
    for (UINT8 Rank = 0; Rank < 4; Rank++) {
      SetMr(C, 0, Rank, 1, UINT16((Rank + 1) << 8));      // RTT_NOM 60, 120, 40, 240
      SetMr(C, 0, Rank, 5, UINT16((7 - Rank) << 6));      // RTT_PARK 34, 80, 48, 240
    }
    uint32_t Sum = 0;
    for (UINT8 Rank : K.Averaged) Sum += GetRankTermination(C, 0, Rank, TRUE, FALSE);
    uint32_t Average = Sum / uint32_t(K.Averaged.size()), R = GetCompTargetOhms(C, 0);
    int Expected = ReadVrefCode(1200, R * Average / (R + Average));
    Engine([&] { InitReadVrefFromTermination(C, FALSE); });
    EXPECT_EQ(Field(Reg(DataLane(0, 0, McTestRegs::RxRankTiming(K.Averaged[0]))), 26, 6), Expected)
        << int(K.Ranks[0]) << "+" << int(K.Ranks[1]);
  }
}

TEST_F(ElectricalTest, WriteVrefFromTerminationSetsEachRanksMr6) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 0, 0, 0});
  // V 1200, driver 40, termination 60: x = 840 mV, 2.56 steps above 820 mV.
  Engine([&] { SetWriteVrefFromTermination(C, 0, 0b11, 40, 0xFFFF, 60); });
  for (UINT8 Rank : {0, 1}) {
    EXPECT_EQ(GetMr(C, 0, Rank, 6) & 0x7F, VrefOffsetToMr6Code(3));
    EXPECT_EQ(Mem->Controller->Dram[0][Rank].Mr[6] & 0x7F, VrefOffsetToMr6Code(3)) << "training mode off at the end";
  }
  // A write termination of 120 pulls the level to 880 mV: 7.69 steps.
  Engine([&] { SetWriteVrefFromTermination(C, 0, 0b10, 40, 120, 60); });
  EXPECT_EQ(GetMr(C, 0, 0, 6) & 0x7F, VrefOffsetToMr6Code(3));
  EXPECT_EQ(GetMr(C, 0, 1, 6) & 0x7F, VrefOffsetToMr6Code(8));
  // The initial write Vref uses the controller's driver and each rank's own terminations.
  SetMr(C, 0, 0, 2, 1u << 9);   // RTT_WR 120
  uint16_t T = GetRankTermination(C, 0, 0, FALSE, FALSE);
  uint32_t X = (1200 * (T + 2 * 40) / (40 + T)) / 2, Y = (X * 120 + 15 * 1200) / 135;
  Engine([&] { InitWriteVrefFromTermination(C); });
  EXPECT_EQ(GetMr(C, 0, 0, 6) & 0x7F, VrefOffsetToMr6Code(INT8(std::lround((1000.0 * Y - 820000) / 7800))));
}

TEST_F(ElectricalTest, OtherDimmIsTheOneWithoutTheSelectedRanks) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 1, 2, 0});
  EXPECT_EQ(GetOtherDimm(C, 0, 0b0001), 1);
  EXPECT_EQ(GetOtherDimm(C, 0, 0b0100), 0);
  EXPECT_EQ(GetOtherDimm(C, 1, 0b0011), 0) << "the other slot is empty: the same DIMM";
}

// ---- Optimization parameters ---------------------------------------------------------------

TEST_F(ElectricalTest, CompOffsetIdsWriteTheirFieldsOfLane68) {
  struct Case { UINT8 Id; INT16 Value; int DriveUp, DriveDown, TermUp, TermDown, Tco, Slew; } Cases[] = {
      {OptWriteDrive, -40, -32, -32, 0, 0, 0, 0},   {OptWriteDrive, 5, 5, 5, 0, 0, 0, 0},
      {OptWriteTco, 20, 0, 0, 0, 0, 15, 0},         {OptReadTermination, -20, 0, 0, -16, -16, 0, 0},
      {OptWriteDriveUp, 7, 7, 0, 0, 0, 0, 0},       {OptWriteDriveDown, -3, 0, -3, 0, 0, 0, 0},
      {OptWriteDriveUpCoarse, -8, -32, 0, 0, 0, 0, 0}, {OptWriteDriveUpCoarse, 7, 28, 0, 0, 0, 0, 0},
      {OptWriteDriveDownCoarse, 9, 0, 28, 0, 0, 0, 0}, {OptReadTerminationUp, 3, 0, 0, 3, 0, 0, 0},
      {OptReadTerminationDown, -2, 0, 0, 0, -2, 0, 0}, {OptWriteSlewRate, 40, 0, 0, 0, 0, 0, 15},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
    C->PassRecord->RegisterCopies.DdrControl = 0x100;
    Engine([&] { SetOptimizationParameter(C, 1, 0xF, 4, K.Id, K.Value, TRUE); });
    uint32_t W = Reg(DataLane(1, 4, 0x68));
    EXPECT_EQ(W, +C->Outputs.Channel[1].Training.CompOffsets[4]) << int(K.Id);
    EXPECT_EQ(Field(W, 0, 6), K.DriveUp) << int(K.Id) << " " << K.Value;
    EXPECT_EQ(Field(W, 6, 6), K.DriveDown) << int(K.Id);
    EXPECT_EQ(Field(W, 12, 5), K.TermUp) << int(K.Id);
    EXPECT_EQ(Field(W, 17, 5), K.TermDown) << int(K.Id);
    EXPECT_EQ(Field(W, 22, 5), K.Tco) << int(K.Id);
    EXPECT_EQ(Field(W, 27, 5), K.Slew) << int(K.Id);
    EXPECT_EQ(Reg(kDataControl), 0x100u | BIT5 | BIT23);
    EXPECT_EQ(Reg(DataLane(1, 3, 0x68)), 0u) << "other bytes untouched";
  }
  // Without UpdateImage the register moves and the image stays.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  Engine([&] { SetOptimizationParameter(C, 0, 0xF, 0, OptWriteTco, 3, FALSE); });
  EXPECT_EQ(Field(Reg(DataLane(0, 0, 0x68)), 22, 5), 3);
  EXPECT_EQ(+C->Outputs.Channel[0].Training.CompOffsets[0], 0u);
}

TEST_F(ElectricalTest, SlewRateOffTogglesLane70AndKeepsTheOffset) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  Engine([&] { SetOptimizationParameter(C, 0, 0xF, 2, OptWriteSlewRate, 5, TRUE); });
  Engine([&] { SetOptimizationParameter(C, 0, 0xF, 2, OptWriteSlewRate, -17, TRUE); });
  EXPECT_NE(Reg(DataLane(0, 2, 0x70)) & kSlewRateOff, 0u);
  EXPECT_EQ(Field(Reg(DataLane(0, 2, 0x68)), 27, 5), 5);
  Engine([&] { SetOptimizationParameter(C, 0, 0xF, 2, OptWriteSlewRate, -16, TRUE); });
  EXPECT_EQ(Reg(DataLane(0, 2, 0x70)) & kSlewRateOff, 0u);
  EXPECT_EQ(Field(Reg(DataLane(0, 2, 0x68)), 27, 5), -16);
  EXPECT_EQ(C->PassRecord->RegisterCopies.Channel[0].SavedLaneControl[2] & kSlewRateOff, 0u);
}

TEST_F(ElectricalTest, PerRankEqualizationVisitsPresentSelectedRanks) {
  struct Case { UINT32 Family; UINT8 Id; INT16 Value; UINT32 Written; } Cases[] = {
      {0x506E0, OptWriteEqualization, 6, 6 | 0x30},   {0x806E0, OptWriteEqualization, 6, 8 | 0x30},
      {0x406E0, OptWriteEqualization, 15, 15 | 0x30}, {0x506E0, OptWriteEqualization, -3, 0x30},
      {0x506E0, OptReadEqualization, 0, 0},           {0x506E0, OptReadEqualization, -3, 0},
      {0x506E0, OptReadEqualization, 1, 1},           {0x506E0, OptReadEqualization, 16, 31},
      {0x506E0, OptReadEqualization, 40, 31},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {1, 0, 1, 0}, K.Family);
    Engine([&] { SetOptimizationParameter(C, 0, 0b0011, 5, K.Id, K.Value, TRUE); });
    bool Tx = K.Id == OptWriteEqualization;
    uint32_t Word = Reg(DataLane(0, 5, Tx ? McTestRegs::TxRankTiming(0) : McTestRegs::RxRankTiming(0)));
    EXPECT_EQ(Tx ? (Word >> 20) & 0x3F : (Word >> 15) & 0x1F, K.Written) << int(K.Id) << " " << K.Value;
    const auto &T = C->Outputs.Channel[0].Training;
    EXPECT_EQ(Tx ? T.TxSetting6[0][5] : T.RxSetting5[0][5], K.Written);
    EXPECT_EQ(Reg(DataLane(0, 5, Tx ? McTestRegs::TxRankTiming(1) : McTestRegs::RxRankTiming(1))), 0u)
        << "rank 1 is not present";
  }
}

TEST_F(ElectricalTest, ReceiverSettingsPadControlAndTheReceiverAverage) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  Engine([&] { SetOptimizationParameter(C, 1, 0xF, 6, OptReceiverSetting6, 22, TRUE); });
  EXPECT_EQ((Reg(DataLane(1, 6, 0x6C)) >> 10) & 0xF, 15u);
  // Setting 7 averages the bytes' values into 0x3A28 bits 17-19: (7 + 3 + 0 x 6) / 8 = 1.
  C->PassRecord->RegisterCopies.CompTermination = 0x860000;
  Engine([&] { SetOptimizationParameter(C, 1, 0xF, 0, OptReceiverSetting7, 9, TRUE); });
  Engine([&] { SetOptimizationParameter(C, 1, 0xF, 1, OptReceiverSetting7, 3, TRUE); });
  EXPECT_EQ((Reg(DataLane(1, 0, 0x70)) >> 26) & 7, 7u);
  EXPECT_EQ(Reg(DdrIoRegs::kCompTermination), (0x860000u & ~(7u << 17)) | 1u << 17);
  // Pad control: bits 13-14 of both command pads of the channel, the rest kept.
  SetReg(CommandPadA(1), 0xFFFFFFFF);
  Engine([&] { SetOptimizationParameter(C, 1, 0xF, 0, OptCmdPadControl, 1, TRUE); });
  EXPECT_EQ(Reg(CommandPadA(1)), ~(2u << 13));
  EXPECT_EQ(Reg(CommandPadB(1)), 1u << 13);
  EXPECT_EQ(Reg(CommandPadA(0)), 0u);
}

TEST_F(ElectricalTest, DramIdsWriteTheModeRegistersOfTheirType) {
  struct Case { UINT32 Type; UINT8 Id; INT16 Value; UINT8 Mr; UINT16 Mask, Expected; } Cases[] = {
      {MRC_TYPE_DDR4, OptDimmRttWr, 2, 2, 7u << 9, 2u << 9},
      {MRC_TYPE_DDR4, OptDimmRttWr, 9, 2, 7u << 9, 4u << 9},         // clamped to the last entry
      {MRC_TYPE_DDR4, OptDimmRttNom, 5, 1, 7u << 8, 5u << 8},
      {MRC_TYPE_DDR4, OptDimmRttPark, 7, 5, 7u << 6, 7u << 6},
      {MRC_TYPE_DDR4, OptDimmDrive, 1, 1, 3u << 1, 1u << 1},
      {MRC_TYPE_DDR4, OptDimmOdtBoth, 0x23, 2, 7u << 9, 2u << 9},
      {MRC_TYPE_DDR4, OptDimmOdtBoth, 0x23, 1, 7u << 8, 3u << 8},
      {MRC_TYPE_DDR3, OptDimmRttNom, 3, 1, BIT2 | BIT6 | BIT9, BIT2 | BIT6},
      {MRC_TYPE_DDR3, OptDimmRttNom, 5, 1, BIT2 | BIT6 | BIT9, BIT2 | BIT9},
      {MRC_TYPE_DDR3, OptDimmRttWr, 7, 2, 3u << 9, 2u << 9},
      {MRC_TYPE_DDR3, OptDimmDrive, 1, 1, BIT1, BIT1},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type, {2, 0, 2, 0});
    Engine([&] { SetOptimizationParameter(C, 1, 0b10, 0, K.Id, K.Value, TRUE); });
    EXPECT_EQ(Mem->Controller->Dram[1][1].Mr[K.Mr] & K.Mask, K.Expected) << int(K.Id) << " " << K.Value;
    EXPECT_EQ(GetMr(C, 1, 1, K.Mr) & K.Mask, K.Expected);
    EXPECT_EQ(Mem->Controller->Dram[1][0].Mr[K.Mr], 0u) << "rank 0 not selected";
  }
  // DDR3 has no park termination; LPDDR3 answers only to its ODT (MR11) and drive (MR3).
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3);
  size_t Before = Mem->Controller->DramLog.size();
  Engine([&] { SetOptimizationParameter(C, 0, 1, 0, OptDimmRttPark, 3, TRUE); });
  EXPECT_EQ(Mem->Controller->DramLog.size(), Before);
  C = Populated(MRC_TYPE_LPDDR3);
  Engine([&] { SetOptimizationParameter(C, 0, 1, 0, OptDimmRttNom, 3, TRUE); });
  Engine([&] { SetOptimizationParameter(C, 0, 1, 0, OptDimmRttWr, 2, TRUE); });
  Engine([&] { SetOptimizationParameter(C, 0, 1, 0, OptDimmDrive, 1, TRUE); });
  std::vector<std::pair<uint8_t, uint32_t>> Writes;
  for (const auto &Cmd : Mem->Controller->DramLog) {
    if (Cmd.What == Host::DramCommand::Mrw) Writes.push_back({Cmd.Register, Cmd.Value});
  }
  EXPECT_EQ(Writes, (std::vector<std::pair<uint8_t, uint32_t>>{{11, 2}, {3, 2}}));
  // The other DIMM's ranks: ids 11 and 13 on a two-DIMM channel.
  C = Populated(MRC_TYPE_DDR4, {1, 2, 0, 0});
  Engine([&] { SetOptimizationParameter(C, 0, 0b0001, 0, OptDimmRttParkOther, 4, TRUE); });
  EXPECT_EQ(GetMr(C, 0, 2, 5), 4u << 6);
  EXPECT_EQ(GetMr(C, 0, 3, 5), 4u << 6);
  EXPECT_EQ(GetMr(C, 0, 0, 5), 0u);
}

TEST_F(ElectricalTest, RewriteFromImageRestoresTheLaneRegisters) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  Engine([&] {
    SetOptimizationParameter(C, 0, 0b11, 1, OptWriteDrive, 9, TRUE);
    SetOptimizationParameter(C, 0, 0b11, 1, OptReceiverSetting6, 4, TRUE);
    SetOptimizationParameter(C, 0, 0b11, 1, OptWriteEqualization, 7, TRUE);
    for (uint32_t R : {0x68u, 0x6Cu, 0x20u, 0x24u}) MchBarWrite32(C, DataLane(0, 1, R), 0);
    SetOptimizationParameter(C, 0, 0b11, 1, OptRewriteFromImage, 0, TRUE);
  });
  EXPECT_EQ(Field(Reg(DataLane(0, 1, 0x68)), 0, 6), 9);
  EXPECT_EQ((Reg(DataLane(0, 1, 0x6C)) >> 10) & 0xF, 4u);
  EXPECT_EQ((Reg(DataLane(0, 1, McTestRegs::TxRankTiming(1))) >> 20) & 0x3F, 7u | 0x30);
}

TEST_F(ElectricalTest, RangeTableByRateProcessorAndType) {
  struct Case { UINT32 Type, Rate, Family; UINT8 Id; INT8 Start, Stop; } Cases[] = {
      {MRC_TYPE_DDR4, 2133, 0x406E0, OptReadTermination, -15, 15},
      {MRC_TYPE_DDR4, 1333, 0x406E0, OptReceiverSetting6, 8, 15},
      {MRC_TYPE_DDR4, 1333, 0x506E0, OptWriteEqualization, 4, 8},    // the rate case comes first
      {MRC_TYPE_DDR4, 2133, 0x506E0, OptWriteEqualization, 6, 15},
      {MRC_TYPE_DDR4, 2133, 0x806E0, OptWriteDrive, -13, 2},
      {MRC_TYPE_LPDDR3, 2133, 0x806E0, OptWriteDrive, -9, 9},
      {MRC_TYPE_LPDDR3, 1867, 0x806E0, OptWriteDrive, -13, 2},
      {MRC_TYPE_LPDDR3, 2133, 0x906E0, OptWriteDrive, -9, 10},
      {MRC_TYPE_DDR4, 1600, 0x906E0, OptCmdDriveControl, -8, 7},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type, {2, 0, 2, 0}, K.Family);
    C->Outputs.DataRate = K.Rate;
    EXPECT_EQ(GetOptimizationRange(C, K.Id, 0), K.Start) << int(K.Id) << " " << K.Rate;
    EXPECT_EQ(GetOptimizationRange(C, K.Id, 1), K.Stop) << int(K.Id) << " " << K.Rate;
  }
}

TEST_F(ElectricalTest, CompCodesByParameterAndMode) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  SetReg(kDataDriveResult, 20 | 40u << 9 | 17u << 20 | 33u << 26);
  SetReg(kDataTerminationResult, 36 | 30u << 26);
  SetReg(kCommandResult, 9 | 12u << 12 | 14u << 18);
  struct Case { UINT8 Id, Mode, Code; } Cases[] = {
      {OptWriteDrive, 0, 20}, {OptWriteDrive, 1, 40}, {OptWriteDrive, 2, 20},
      {OptWriteEqualization, 1, 40}, {OptWriteDriveUpCoarse, 0, 5}, {OptWriteDriveDownCoarse, 1, 10},
      {OptWriteSlewRate, 1, 17}, {OptWriteTco, 0, 33},
      {OptReadTermination, 2, 36},    // up code above 32: the larger
      {OptCmdSlewControl, 1, 9}, {OptCmdDriveControl, 1, 14}, {OptDimmDrive, 0, 0},
  };
  for (const auto &K : Cases) {
    EXPECT_EQ(Engine([&] { return ReadOptimizationCompCode(C, K.Id, K.Mode); }), K.Code) << int(K.Id) << "/" << int(K.Mode);
  }
  C->Inputs.CpuFamilyModel = 0x406E0;
  EXPECT_EQ(Engine([&] { return ReadOptimizationCompCode(C, OptReadTermination, 1); }), 36) << "group A: the up code";
}

TEST_F(ElectricalTest, CompEngineCodesFollowTheirReferences) {
  Host::CompEngineModel &Comp = Mem->Controller->Comp;
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  auto TermCode = [&](INT32 Level) { return Engine([&] { return SetCompControl(C, 0, Level, FALSE, TRUE); }); };
  UINT8 Previous = 0;
  for (INT32 Level = -16; Level <= 15; Level++) {
    UINT8 Code = TermCode(Level);
    EXPECT_GE(Code, Previous) << Level;
    Previous = Code;
  }
  Comp.ReferenceOhms[0] = 300;
  EXPECT_LT(TermCode(0), 32);
  Comp.ReferenceOhms[0] = 150;
  EXPECT_GT(TermCode(0), 32);
  // Drive kinds read their own result fields.
  Comp.ReferenceOhms = {200, 120, 200};
  UINT8 Low = Engine([&] { return SetCompControl(C, 2, -8, FALSE, TRUE); });
  UINT8 High = Engine([&] { return SetCompControl(C, 2, 7, FALSE, TRUE); });
  EXPECT_LT(Low, High);
  EXPECT_EQ(High, (Reg(kCommandResult) >> 12) & 0x3F);
  // The slew cells of kind 5 land in the data drive result; a target of more
  // cells (a longer edge) takes fewer legs, as the command slew's bounds and
  // the slew's re-centring (its direction reversed) count on.
  Engine([&] { return SetCompControl(C, 5, 0x13, FALSE, TRUE); });
  UINT32 FourCells = (Reg(kDataDriveResult) >> 20) & 0x1F;
  EXPECT_EQ((C->PassRecord->RegisterCopies.CompControl1) & 0x1F, 0x13u);
  Engine([&] { return SetCompControl(C, 5, 0x16, FALSE, TRUE); });
  EXPECT_LT((Reg(kDataDriveResult) >> 20) & 0x1F, FourCells);
  UINT8 Fast = Engine([&] { return SetCompControl(C, 6, 0x10, FALSE, TRUE); });
  UINT8 Slow = Engine([&] { return SetCompControl(C, 6, 0x1F, FALSE, TRUE); });
  EXPECT_GT(Fast, 61);
  EXPECT_LE(Slow, 2);
}

TEST_F(ElectricalTest, TerminationRangeCheckMovesTheRangeBit) {
  // Level 0: code = 32 x 200 / resistor. The range bit adds 16.
  struct Case { uint16_t Resistor; bool BitBefore, BitAfter; } Cases[] = {
      {400, false, false},   // exactly 16
      {133, false, false},   // 48
      {500, false, true},    // 13: below 16
      {180, true, false},    // 36 + 16 = 52: above 48
      {200, true, true},     // 32 + 16 = 48
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
    Mem->Controller->Comp.ReferenceOhms[0] = K.Resistor;
    TRAINING_REGISTER_COPIES &Copies = C->PassRecord->RegisterCopies;
    if (K.BitBefore) {
      Copies.CompControl0 = kTerminationRange;
      Copies.Channel[0].LaneTrainControl = Copies.Channel[1].LaneTrainControl = kLaneTerminationRange;
    }
    UINT8 Code = Engine([&] { return SetCompControl(C, 0, 0, TRUE, TRUE); });
    uint32_t Control = Reg(kCompControl0);
    EXPECT_EQ((Control & kTerminationRange) != 0, K.BitAfter) << K.Resistor;
    EXPECT_EQ((Copies.CompControl0 & kTerminationRange) != 0, K.BitAfter);
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      EXPECT_EQ((Reg(DataLane(Ch, 0, 0x80)) & kLaneTerminationRange) != 0, K.BitAfter && (K.BitAfter != K.BitBefore))
          << "lane 0x80 is written only when the bit moves";
      EXPECT_EQ((Copies.Channel[Ch].LaneTrainControl & kLaneTerminationRange) != 0, K.BitAfter);
    }
    // The code returned is the one in force; bits 4-9 carry the down-up spread, bit 10 marks it.
    EXPECT_EQ(Code, Reg(kDataTerminationResult) & 0x3F);
    EXPECT_EQ((Control >> 4) & 0x3F, 3u);
    EXPECT_NE(Control & kTerminationSpreadValid, 0u);
  }
}

TEST_F(ElectricalTest, CompVrefForTargetByKindAndProcessor) {
  // Board: resistors 200 (termination), 120 (drive), 200 (command and control).
  struct Case { UINT32 Family; UINT8 Kind; UINT16 Target; INT32 Code; } Cases[] = {
      {0x506E0, 0, 120, -4},   // 2 legs: R 100; 96 x -20 / 440 = -4.36
      {0x806E0, 0, 120, 12},   // 1 leg: R 200; 96 x 80 / 640
      {0x406E0, 1, 40, 6},     // 2 legs: R 60; 64 x 20 / 200 = 6.4
      {0x906E0, 1, 40, 0},     // 3 legs: R 40
      {0x506E0, 2, 20, 7},     // 5 legs: R 40; 10.67 clamped to 7
      {0x506E0, 3, 100, -8},   // -27.4 clamped to -8
      {0x506E0, 4, 60, -6},    // 3 legs on the drive resistor: R 40; -6.4
      {0x506E0, 0, 25, 15},    // 96 x 75 / 250 = 28.8 clamped to 15
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 0, 2, 0}, K.Family);
    EXPECT_EQ(Engine([&] { return SetCompVrefForTarget(C, K.Kind, K.Target); }), 0);
    const CompField &F = kCompFields[K.Kind];
    uint32_t Word = F.Word == 0 ? +C->PassRecord->RegisterCopies.CompControl0 : +C->PassRecord->RegisterCopies.CompControl1;
    EXPECT_EQ(Field(Word, F.Shift, F.Bits), K.Code) << std::hex << K.Family << " kind " << int(K.Kind);
  }
  // Unknown kinds and a zero resistor with a zero target write nothing.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  UINT32 Writes = C->Outputs.RegisterWriteCount;
  EXPECT_EQ(Engine([&] { return SetCompVrefForTarget(C, 5, 40); }), 1);
  std::memset(C->Inputs.Board16, 0, 6);
  EXPECT_EQ(Engine([&] { return SetCompVrefForTarget(C, 1, 0); }), 1);
  EXPECT_EQ(+C->Outputs.RegisterWriteCount, Writes);
}

// ---- Power model ---------------------------------------------------------------------------

TEST_F(ElectricalTest, DimmImpedanceTablesByType) {
  struct Case { UINT32 Type; UINT8 Kind, Index; UINT16 Ohms; } Cases[] = {
      {MRC_TYPE_DDR3, OptDimmRttNom, 0, 0xFFFF}, {MRC_TYPE_DDR3, OptDimmRttNom, 4, 20},
      {MRC_TYPE_DDR3, OptDimmRttNom, 9, 30},     {MRC_TYPE_DDR3, OptDimmRttWr, 2, 120},
      {MRC_TYPE_DDR3, OptDimmRttPark, 1, 0xFFFF}, {MRC_TYPE_DDR3, OptDimmDrive, 1, 34},
      {MRC_TYPE_DDR4, OptDimmRttNomOther, 7, 34}, {MRC_TYPE_DDR4, OptDimmRttParkOther, 4, 240},
      {MRC_TYPE_DDR4, OptDimmRttWr, 3, 0xFFFF},  {MRC_TYPE_DDR4, OptDimmRttWr, 6, 80},
      {MRC_TYPE_DDR4, OptDimmDrive, 1, 48},      {MRC_TYPE_LPDDR3, OptDimmRttWr, 3, 240},
      {MRC_TYPE_LPDDR3, OptDimmRttNom, 5, 48},   {MRC_TYPE_LPDDR3, OptDimmDrive, 2, 48},
      {MRC_TYPE_DDR4, OptWriteDrive, 0, 0xFFFF},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type);
    EXPECT_EQ(GetDimmImpedanceOhms(C, 0, 0, K.Kind, TRUE, K.Index), K.Ohms) << K.Type << "/" << int(K.Kind);
  }
  // From the mode-register images.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3);
  SetMr(C, 0, 1, 1, BIT9 | BIT2 | BIT5);   // RTT_NOM index 5: 30; driver A5: 40
  EXPECT_EQ(GetDimmImpedanceOhms(C, 0, 1, OptDimmRttNom, FALSE, 0), 30);
  EXPECT_EQ(GetDimmImpedanceOhms(C, 0, 1, OptDimmDrive, FALSE, 0), 34);
  C = Populated(MRC_TYPE_LPDDR3);
  SetMr(C, 0, 0, 3, 3);                    // MR3 code 3: 48 ohms
  SetMr(C, 0, 0, 7, 1);                    // MR11 ODT 60
  EXPECT_EQ(GetDimmImpedanceOhms(C, 0, 0, OptDimmDrive, FALSE, 0), 48);
  EXPECT_EQ(GetDimmImpedanceOhms(C, 0, 0, OptDimmRttWr, FALSE, 0), 60);
}

TEST_F(ElectricalTest, CpuImpedanceFromCompCodes) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);   // group B: drive M 3, termination M 2
  C->Outputs.Channel[0].Training.TxSetting6[0][0] = 0x35;   // bits 4-5: 3 -> S = (3 + 2) x 3 = 15; low bits 5
  // Drive: T = 120 x 32/32 x (15 x 46 + 20 x 10) = 106800; U = ((20 + 2) x 10 + 690) x 3 = 2730 -> 39.
  EXPECT_EQ(GetCpuImpedanceOhms(C, 0, 0, 0, OptWriteDrive, TRUE, 2, TRUE, 0, 20), 39);
  // Equalization: U = 5 x 46 from the image's low bits; 0 means none.
  EXPECT_EQ(GetCpuImpedanceOhms(C, 0, 0, 0, OptWriteEqualization, FALSE, 0, TRUE, 0, 20), (106800 + 115) / 230);
  EXPECT_EQ(GetCpuImpedanceOhms(C, 0, 0, 0, OptWriteEqualization, TRUE, 0, TRUE, 0, 20), 0xFFFF);
  // Termination: R 200, H 48, S 5, L 1: T = 200 x 40/56 x (230 + 300) = 142 x 530; U = (30 + 1) x 10 + 230 = 540, x 2.
  EXPECT_EQ(GetCpuImpedanceOhms(C, 0, 0, 0, OptReadTermination, TRUE, 1, TRUE, 8, 30), (142 * 530 + 540) / 1080);
  EXPECT_EQ(GetCpuImpedanceOhms(C, 0, 0, 0, OptReadTermination, TRUE, 1, TRUE, -48, 30), 0) << "zero denominator";
  EXPECT_EQ(GetCpuImpedanceOhms(C, 0, 0, 0, 1, TRUE, 1, TRUE, 0, 30), 0) << "not an impedance kind";
}

TEST_F(ElectricalTest, PolynomialSumsInSixtyFourBits) {
  POWER_COEFFICIENTS R{};
  R.Constant = 1000000;
  R.Input[0] = {10, 200000, 3000, {0}};
  R.Input[1] = {100, -100000, 0, {50000}};
  const UINT16 In[2] = {20, 700};
  // 10 + 2 x 20 + 0.03 x 100 - 700 + 0.5 x 10 x 600 = 2353.
  EXPECT_EQ(EvaluatePowerPolynomial(In, &R, 2), 2353);
  EXPECT_EQ(EvaluatePowerPolynomial(In, &R, 1), 53);
  // A cross term whose products leave 32 bits.
  R.Input[1].Cross[0] = 2000000000;
  EXPECT_EQ(EvaluatePowerPolynomial(In, &R, 2), INT32((1000000LL + 4000000 + 300000 - 70000000 + 2000000000LL * 10 * 600) / 100000));
}

TEST_F(ElectricalTest, CoefficientLookupExactNearestLowerAndCached) {
  auto Find = [](CONST POWER_COEFFICIENTS *Cache, UINT32 Key) {
    FindPowerCoefficients(&Cache, &Key, gPowerWriteCoefficients, POWER_WRITE_RECORDS);
    return Cache;
  };
  EXPECT_EQ(Find(nullptr, POWER_KEY(1600, MRC_TYPE_DDR4, 120))->Key, POWER_KEY(1600, MRC_TYPE_DDR4, 120));
  EXPECT_EQ(Find(nullptr, POWER_KEY(2133, MRC_TYPE_DDR4, 120))->Key, POWER_KEY(1867, MRC_TYPE_DDR4, 120));
  EXPECT_EQ(Find(nullptr, POWER_KEY(2133, MRC_TYPE_DDR4, 80))->Key, POWER_KEY(1867, MRC_TYPE_DDR4, 0));
  EXPECT_EQ(Find(nullptr, POWER_KEY(1333, MRC_TYPE_DDR3, 60))->Key, POWER_KEY(1333, MRC_TYPE_DDR3, 0));
  EXPECT_EQ(Find(nullptr, POWER_KEY(1600, MRC_TYPE_LPDDR3, 240))->Key, POWER_KEY(1600, MRC_TYPE_LPDDR3, 0));
  EXPECT_EQ(Find(nullptr, POWER_KEY(800, MRC_TYPE_DDR4, 0)), &gPowerWriteCoefficients[0]) << "nothing lower: the first";
  // A cached record with the key stays without a scan, even one outside the table.
  POWER_COEFFICIENTS Kept{};
  Kept.Key = POWER_KEY(1600, MRC_TYPE_DDR4, 120);
  EXPECT_EQ(Find(&Kept, Kept.Key), &Kept);
  EXPECT_EQ(gPowerWriteCoefficients[0].Key, POWER_KEY(1333, MRC_TYPE_DDR4, 0));
  EXPECT_EQ(gPowerWriteCoefficients[0].Constant, 115462438);
  // Every polynomial stays positive and inside 16 bits over the inputs' clamps.
  for (const auto &Rec : gPowerWriteCoefficients) {
    bool Ddr4 = ((Rec.Key >> 16) & 3) == MRC_TYPE_DDR4;
    for (UINT16 Slew : {10, 100}) for (UINT16 Drive : {35, 65}) for (UINT16 Eq : {100, 700}) for (UINT16 T : {100, 500}) {
      const UINT16 In[6] = {Slew, Drive, Eq, Ddr4 ? T : UINT16(1000), 1000, 200};
      INT32 P = EvaluatePowerPolynomial(In, &Rec, Ddr4 ? 6 : 4);
      EXPECT_GT(P, 200);
      EXPECT_LT(P, 3000);
    }
  }
  for (const auto &Rec : gPowerReadCoefficients) {
    for (UINT16 Cpu : {60, 500}) for (UINT16 Dram : {60, 500}) {
      const UINT16 In[4] = {Cpu, Dram, 1000, 200};
      INT32 P = EvaluatePowerPolynomial(In, &Rec, 4);
      EXPECT_GT(P, 200);
      EXPECT_LT(P, 3000);
    }
  }
}

TEST_F(ElectricalTest, SlewTimeStepsFivePercentTruncated) {
  EXPECT_EQ(ScaleSlewTime(40, 0), 40u);
  EXPECT_EQ(ScaleSlewTime(100, 3), 115u);
  EXPECT_EQ(ScaleSlewTime(40, 3), 40u * 115 / 100);
  EXPECT_EQ(ScaleSlewTime(40, -2), 40u * 90 / 100);
}

TEST_F(ElectricalTest, EstimateFallsBackToNominalAndFallsWithImpedance) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 0, 2, 0});
  Engine([&] { for (UINT8 K = 0; K < 5; K++) SetCompVrefForTarget(C, K, GetCompTargetOhms(C, K)); });
  SetMr(C, 0, 0, 2, 3u << 9);   // RTT_WR Hi-Z
  SetMr(C, 0, 0, 1, 2u << 8);   // RTT_NOM 120
  POWER_ESTIMATE E{};
  Engine([&] { EstimateDramIoPower(C, &E, 0, 0, 0, nullptr, nullptr, 0, 0); });
  // The write record of RTT_NOM's 120 ohms at the nearest lower rate.
  EXPECT_EQ(gPowerWriteCoefficients[C->PassRecord->StepData1[0] - 1].Key, POWER_KEY(1867, MRC_TYPE_DDR4, 120));
  EXPECT_EQ(gPowerReadCoefficients[C->PassRecord->StepData1[1] - 1].Key, POWER_KEY(1333, MRC_TYPE_DDR4, 34));
  EXPECT_EQ(E.TotalPower, (40 * E.WritePower + 60 * E.ReadPower) / 100);
  EXPECT_GT(E.ReadPower, 0);
  // Sweeping the processor's drive offset: a weaker drive (more ohms) costs less.
  const UINT8 Params[1] = {OptWriteDrive};
  UINT16 Last = 0xFFFF;
  for (INT8 V : {INT8(10), INT8(0), INT8(-10), INT8(-20)}) {
    POWER_ESTIMATE P{};
    const INT8 Values[1] = {V};
    Engine([&] { EstimateDramIoPower(C, &P, 0, 0, 0, Params, Values, 1, 0); });
    EXPECT_LE(P.WritePower, Last) << int(V);
    Last = P.WritePower;
  }
  // The receiver setting raises the static read power.
  const UINT8 Rx[1] = {OptReceiverSetting6};
  POWER_ESTIMATE Low{}, High{};
  const INT8 Zero[1] = {0}, Fifteen[1] = {15};
  Engine([&] { EstimateDramIoPower(C, &Low, 0, 0, 0, Rx, Zero, 1, 0); });
  Engine([&] { EstimateDramIoPower(C, &High, 0, 0, 0, Rx, Fifteen, 1, 0); });
  EXPECT_GT(High.ReadPower, Low.ReadPower);
}

TEST_F(ElectricalTest, PowerReportTakesABaselineThenWritesTheSavings) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 0, 2, 0});
  Engine([&] { for (UINT8 K = 0; K < 5; K++) SetCompVrefForTarget(C, K, GetCompTargetOhms(C, K)); });
  SetReg(kPowerSavings, 0xDEADBEEF);
  EXPECT_EQ(Engine([&] { return ReportPowerSavings(C); }), MRC_SUCCESS);
  EXPECT_EQ(C->Outputs.AveragePower.BaselineTaken, 1);
  EXPECT_EQ(Reg(kPowerSavings), 0xDEADBEEFu) << "the first run only measures";
  // Nothing changed: no saving.
  Engine([&] { return ReportPowerSavings(C); });
  EXPECT_EQ(Reg(kPowerSavings), 0u);
  // Weaker processor drive and termination everywhere: less power.
  Engine([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      SetOptimizationParameter(C, Ch, 0xF, 0xFF, OptWriteDrive, -20, TRUE);
      SetOptimizationParameter(C, Ch, 0xF, 0xFF, OptReadTermination, -16, TRUE);
    }
    return ReportPowerSavings(C);
  });
  const MRC_AVERAGE_POWER &A = C->Outputs.AveragePower;
  ASSERT_LT(A.Latest[1], A.Baseline[1]);
  uint32_t Read = A.Latest[0] < A.Baseline[0] ? (A.Baseline[0] - A.Latest[0]) * 256u / A.Baseline[0] : 0;
  uint32_t Write = (A.Baseline[1] - A.Latest[1]) * 256u / A.Baseline[1];
  EXPECT_EQ(Reg(kPowerSavings), Read | Write << 8 | Write << 24);
  // More power than the baseline saves nothing.
  Engine([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) SetOptimizationParameter(C, Ch, 0xF, 0xFF, OptWriteDrive, 31, TRUE);
    return ReportPowerSavings(C);
  });
  EXPECT_EQ((Reg(kPowerSavings) >> 8) & 0xFF, 0u);
  EXPECT_EQ(Reg(kPowerSavings) >> 24, 0u);
}

}  // namespace

// ---- The eye follows the electrical settings -------------------------------------------------

class ElectricalEyeTest : public ElectricalTest {
protected:
  Host::DramEyeModel &Eye() { return Mem->Controller->Eye; }
  // DDR4, both channels with one two-rank DIMM, every lane at its true centre.
  MEMORY_INIT_CONTEXT *Placed() {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {2, 0, 2, 0});
    Eye().ElectricalSettings = true;
    double CommandSum = 0;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
      for (UINT8 R = 0; R < 2; R++) {
        const Host::RankEye &E = Eye().Truth[Ch][R];
        CommandSum += E.CommandVrefCentre;
        for (UINT8 B = 0; B < 9; B++) {
          double Read = 0, Write = 0;
          for (const auto &L : E.Bit[B]) Read += L.ReadCentre / 8, Write += L.WriteCentre / 8;
          T.ReadStrobeDelayA[R][B] = T.ReadStrobeDelayB[R][B] = UINT8(std::lround(Read));
          T.ReadVref[B] = UINT8(std::lround(E.Bit[B][0].ReadVrefCentre / 2) & 0x3F);
          T.RcvEnDelay[R][B] = UINT16(std::lround(E.RcvEnCentre[B]));
          T.TxStrobeDelay[R][B] = 64;
          T.TxDataDelay[R][B] = UINT16(64 + std::lround(Write));
          Mem->Controller->Dram[Ch][R].VrefCode[B] = VrefOffsetToMr6Code(INT8(std::lround(E.Bit[B][0].WriteVrefCentre))) & 0x7F;
        }
      }
    }
    UINT32 Generator = UINT32(std::lround(CommandSum / 4)) & 0x7F;
    Run([&] {
      MchBarWrite32(C, McTestRegs::kVrefGenerator, Generator);
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (UINT8 R = 0; R < 2; R++) {
          for (UINT8 B = 0; B < 9; B++) {
            WriteRxRankTiming(C, Ch, R, B, 255, 0);
            WriteTxRankTiming(C, Ch, R, B, 255, 0);
            MchBarWrite32(C, DataLane(Ch, B, McTestRegs::RxRankPerBit(R)), PER_BIT_CENTRE);
            MchBarWrite32(C, DataLane(Ch, B, McTestRegs::TxRankPerBit(R)), PER_BIT_CENTRE);
          }
        }
      }
      SetupBasicTest(C, 3, 7, 0);
      SetTestRankMap(C, 0, 1);
      SetTestRankMap(C, 1, 1);
    });
    return C;
  }
  // The eye width (both sides, tenths) of every byte of channel 0, rank 0.
  std::array<UINT32, 8> Widths(MEMORY_INIT_CONTEXT *C, UINT8 MarginParam) {
    UINT32 *Results = C->Outputs.Training.MarginResults;
    UINT8 K = GetMarginResultIndex(MarginParam);
    for (UINT8 B = 0; B < 9; B++) {
      for (UINT8 S = 0; S < 2; S++) Results[MarginIndex(K, 0, 0, B, S)] = 50;
    }
    static constexpr UINT8 kLanes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    Engine([&] { return SearchByteMargins(C, Results, 1, 0, 0, MarginParam, kLanes, 31, nullptr); });
    std::array<UINT32, 8> W{};
    for (UINT8 B = 0; B < 8; B++) W[B] = Results[MarginIndex(K, 0, 0, B, 0)] + Results[MarginIndex(K, 0, 0, B, 1)];
    return W;
  }
};

TEST_F(ElectricalEyeTest, EachSettingPeaksAtItsOptimum) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  const Host::ElectricalOptimum &O = Eye().Truth[0][0].Electrical[3];
  auto Factors = [&] { return Host::LaneFactors(*Mem->Controller, O, 0, 0, 3); };
  // Each setting alone: at its optimum it takes nothing, away from it a bounded share.
  struct Walk { UINT8 Id; INT16 Low, High; double Host::ElectricalOptimum::*Opt; bool Read; } Walks[] = {
      {OptWriteDriveUp, -32, 31, &Host::ElectricalOptimum::DriveUp, false},
      {OptWriteDriveDown, -32, 31, &Host::ElectricalOptimum::DriveDown, false},
      {OptWriteTco, -16, 15, &Host::ElectricalOptimum::Tco, false},
      {OptReadTerminationUp, -16, 15, &Host::ElectricalOptimum::TermUp, true},
      {OptReadTerminationDown, -16, 15, &Host::ElectricalOptimum::TermDown, true},
      {OptReceiverSetting6, 0, 15, &Host::ElectricalOptimum::Receiver6, true},
      {OptReceiverSetting7, 0, 7, &Host::ElectricalOptimum::Receiver7, true},
  };
  for (const auto &W : Walks) {
    double Best = 0;
    INT16 BestAt = 0;
    for (INT16 V = W.Low; V <= W.High; V++) {
      Engine([&] { SetOptimizationParameter(C, 0, 1, 3, W.Id, V, TRUE); });
      Host::ElectricalFactors F = Factors();
      double Side = W.Read ? F.Read : F.Write;
      if (Side > Best) Best = Side, BestAt = V;
    }
    EXPECT_EQ(BestAt, INT16(O.*W.Opt)) << int(W.Id);
    Engine([&] { SetOptimizationParameter(C, 0, 1, 3, W.Id, INT16(O.*W.Opt), TRUE); });
  }
  // The slew control off costs the write eye what an offset kSlewOffSteps from its optimum would.
  Engine([&] { SetOptimizationParameter(C, 0, 1, 3, OptWriteSlewRate, INT16(O.Slew), TRUE); });
  double Write = Factors().Write;
  Engine([&] { SetOptimizationParameter(C, 0, 1, 3, OptWriteSlewRate, -17, TRUE); });
  EXPECT_NEAR(Factors().Write, Write * (1 - Host::SettingPenalty(Host::kSlewOffSteps, 0, 1)), 1e-9);
  EXPECT_DOUBLE_EQ(Host::SettingPenalty(5, 5, 2), 0.0);
  EXPECT_DOUBLE_EQ(Host::SettingPenalty(100, 5, 2), Host::kSettingShare);
}

TEST_F(ElectricalEyeTest, MarginSearchFindsTheWidestEyeAtTheOptimum) {
  MEMORY_INIT_CONTEXT *C = Placed();
  const auto &Truth = Eye().Truth[0][0];
  // A processor-side setting per byte (write eye) and a DRAM-side one per DIMM (read eye).
  // The sweep reaches as far past the optima (-4 or 0) on either side. Near
  // the optimum one step moves the eye by less than the search's whole tick,
  // so the widest width holds over a run of steps: its middle is the peak
  // (its first step would lean towards where the sweep starts).
  constexpr INT16 kFrom = -12, kTo = 8;
  std::array<std::array<UINT32, 8>, kTo - kFrom + 1> Seen{};
  for (INT16 V = kFrom; V <= kTo; V++) {
    Engine([&] { SetOptimizationParameter(C, 0, 1, 0xFF, OptWriteDriveUp, V, TRUE); });
    Seen[V - kFrom] = Widths(C, MARGIN_WRITE_TIMING);
  }
  double Off = 0;
  for (UINT8 B = 0; B < 8; B++) {
    UINT32 Widest = 0;
    for (const auto &At : Seen) Widest = std::max(Widest, At[B]);
    int First = -1, Last = -1;
    for (int I = 0; I < int(Seen.size()); I++) {
      if (Seen[I][B] != Widest) continue;
      if (First < 0) First = I;
      Last = I;
    }
    double Peak = kFrom + (First + Last) / 2.0;
    double Distance = std::fabs(Peak - Truth.Electrical[B].DriveUp);
    EXPECT_LE(Distance, 2) << "byte " << int(B);
    Off += Distance;
  }
  EXPECT_LE(Off, 8) << "on average within a step";
  Engine([&] { SetOptimizationParameter(C, 0, 1, 0xFF, OptWriteDriveUp, 0, TRUE); });
  // The DRAM driver: 34 or 48 ohms, the DIMM's optimum reads wider on every byte.
  std::array<UINT32, 8> Driver[2];
  for (UINT8 Index = 0; Index < 2; Index++) {
    Engine([&] { SetOptimizationParameter(C, 0, 1, 0, OptDimmDrive, Index, TRUE); });
    Driver[Index] = Widths(C, MARGIN_READ_TIMING);
  }
  UINT8 Best = Truth.Electrical[0].DramDriver == 34 ? 0 : 1;
  UINT32 BestSum = 0, OtherSum = 0;
  for (UINT8 B = 0; B < 8; B++) BestSum += Driver[Best][B], OtherSum += Driver[1 - Best][B];
  EXPECT_GT(BestSum, OtherSum + 8 * 5) << "half a step a byte at least";
}

TEST(ElectricalSeedTest, LpddrWriteTerminationIsSeededOnlyWhereItsOdtRuns) {
  // The engine offers LPDDR3 write termination only on a processor that
  // drives the ODT and at 2133 MT/s or faster; elsewhere it can choose off
  // alone, so off must be the devices' optimum.
  const Host::SpdImage Slow = Host::MakeLpddr3Spd();   // 1867 MT/s
  Host::SpdImage Fast = Slow;
  Fast[18] = 0x08;
  Fast[125] = uint8_t(int8_t(-62));   // tCKmin 0.938 ns: 2133 MT/s
  struct Case { bool Processor; const Host::SpdImage *Image; bool AnyOn; } Cases[] = {
      {true, &Slow, false}, {false, &Fast, false}, {true, &Fast, true}};
  for (const Case &K : Cases) {
    bool On = false;
    for (int Seed = 0; Seed < 32; Seed++) {
      Host::DramEyeModel Eye;
      Eye.LpddrOdtProcessor = K.Processor;
      Eye.Seed("board" + std::to_string(Seed), {{0x50, *K.Image}, {0x52, *K.Image}});
      for (const auto &Channel : Eye.Truth) {
        for (const Host::RankEye &E : Channel) {
          if (!E.Present) continue;
          for (const Host::ElectricalOptimum &O : E.Electrical) On |= O.RttWrite < 400;
        }
      }
    }
    EXPECT_EQ(On, K.AnyOn) << "processor " << K.Processor << ", fast " << (K.Image == &Fast);
  }
}

TEST_F(ElectricalEyeTest, CommandPinsNarrowTheCommandWindowsAwayFromTheirOptimum) {
  MEMORY_INIT_CONTEXT *C = Placed();
  UINT32 *Results = C->Outputs.Training.MarginResults;
  UINT8 K = GetMarginResultIndex(MARGIN_COMMAND_VREF);
  // Channel 0's command-Vref window (both sides, tenths).
  auto Window = [&] {
    Engine([&] { return SearchRankMargins(C, Results, 1, 1, 0, MARGIN_COMMAND_VREF, FALSE, 63, nullptr); });
    return Results[MarginIndex(K, 0, 0, 0, 0)] + Results[MarginIndex(K, 0, 0, 0, 1)];
  };
  // Its drive wants the code two reference steps (four codes) above where
  // training began; the first test run after the comp cycle anchors the codes.
  Eye().Command[0] = {4, 0, 0};
  Engine([&] { return RequestMcUpdateAndWait(C); });
  UINT32 Away = Window();
  EXPECT_LT(Eye().CommandFactorOf(*Mem->Controller, 0), 0.9);
  Engine([&] { return SetCompControl(C, 2, 2, FALSE, TRUE); });
  EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, 0), 1.0);
  EXPECT_GT(Window(), Away + 20) << "two steps wider at least";
  // The channel's offset on the shared code counts the same: back by four.
  Engine([&] {
    for (UINT32 Register : {McCompRegs::CommandCompOffsetsA(0), McCompRegs::CommandCompOffsetsB(0)}) {
      MchBarWrite32(C, Register, (0xCu << McCompRegs::kCommandDriveUpOffsetShift) | (0xCu << McCompRegs::kCommandDriveDownOffsetShift));
    }
    return RequestMcUpdateAndWait(C);
  });
  EXPECT_LT(Eye().CommandFactorOf(*Mem->Controller, 0), 0.9);
}

// The firmware sets its slew targets for the clock (in cells of the unit
// interval) and compensates again after a clock change; the settings count
// from the codes of the first test after the comp cycle at the clock the bus
// runs at, so the two-pass mode's second pass (a faster clock) starts from its
// own codes. A slew moved at the same clock still counts, and so does a
// test run before the new clock's comp cycle: it keeps no anchor.
TEST_F(ElectricalEyeTest, CompCodesCountFromTheClockTheBusRunsAt) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Eye().Command[0] = {0, 0, 0};
  auto Test = [&] { Run([&] { MchBarWrite32(C, McTestRegs::kTestStart, McTestRegs::kTestRun); }); };
  auto Clock = [&](UINT32 Ratio) {
    Run([&] { MchBarWrite32(C, MchBarRegs::kClockRequest, Ratio | MchBarRegs::kClockRun); });
  };
  auto Slew = [&](UINT8 Cells) { Engine([&] { SetCompControl(C, 6, Cells, FALSE, TRUE); return RequestMcUpdateAndWait(C); }); };
  Clock(4);
  Slew(0x1F);   // the slower clock's long edge
  Test();
  ASSERT_TRUE(Eye().CompAnchor.has_value());
  EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, 0), 1.0);
  Slew(0x18);   // the faster clock's shorter edge, at the same clock: a move
  Test();
  const double Moved = Eye().CommandFactorOf(*Mem->Controller, 0);
  EXPECT_LT(Moved, 0.9);
  Clock(4);     // the clock asked for again: nothing changes
  Test();
  EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, 0), Moved);
  Slew(0x1F);
  Clock(7);     // the second pass: a new clock, then its own comp
  Test();
  EXPECT_FALSE(Eye().CompAnchor.has_value()) << "no anchor before the new clock's comp cycle";
  Slew(0x18);
  Test();
  ASSERT_TRUE(Eye().CompAnchor.has_value());
  EXPECT_EQ(*Eye().CompAnchor, Host::ReadCompCodes(*Mem->Controller));
  EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, 0), 1.0);
}

TEST_F(ElectricalEyeTest, EachCommandRegisterSetCountsForItsPins) {
  // The firmware writes a channel's command offsets and pad into two register
  // sets alike; either set left alone away from the optimum narrows that
  // channel's command windows (channel 0's command-Vref window is measured;
  // the fixture's channel 1 shares its voltage), and the other channel keeps its own.
  MEMORY_INIT_CONTEXT *C = Placed();
  UINT32 *Results = C->Outputs.Training.MarginResults;
  const UINT8 K = GetMarginResultIndex(MARGIN_COMMAND_VREF);
  auto Window = [&] {
    Engine([&] { return SearchRankMargins(C, Results, 1, 1, 0, MARGIN_COMMAND_VREF, FALSE, 63, nullptr); });
    return Results[MarginIndex(K, 0, 0, 0, 0)] + Results[MarginIndex(K, 0, 0, 0, 1)];
  };
  Engine([&] { return RequestMcUpdateAndWait(C); });
  const UINT32 Trained = Window();
  const double Base[2] = {Eye().CommandFactorOf(*Mem->Controller, 0), Eye().CommandFactorOf(*Mem->Controller, 1)};
  struct Case { UINT8 Channel; UINT32 Register, Value; } Cases[] = {
      {0, CommandCompOffsetsB(0), 15u << kCommandSlewOffsetShift},   // slew offset +15
      {1, CommandCompOffsetsB(1), 15u << kCommandSlewOffsetShift},
      {0, CommandPadB(0), kCommandPadMask << kCommandPadShift},       // pad control 3
      {1, CommandPadB(1), kCommandPadMask << kCommandPadShift},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << Row.Register);
    const UINT32 Saved = MchBarRead32(C, Row.Register);
    Run([&] { MchBarWrite32(C, Row.Register, Row.Value); });
    EXPECT_LT(Eye().CommandFactorOf(*Mem->Controller, Row.Channel), Base[Row.Channel] - 0.1);
    EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, 1 - Row.Channel), Base[1 - Row.Channel]);
    if (Row.Channel == 0) EXPECT_LT(Window() + 60, Trained);
    Run([&] { MchBarWrite32(C, Row.Register, Saved); });
    EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, Row.Channel), Base[Row.Channel]);
    if (Row.Channel == 0) EXPECT_NEAR(double(Window()), double(Trained), 20.0);
  }
}

TEST_F(ElectricalEyeTest, ReceiveEnableAndWriteLaunchWindowsEndInsideTheSearch) {
  // Receive enable and write DQ+DQS together: each byte's window closes on
  // both sides within the rank searches' 31 steps.
  MEMORY_INIT_CONTEXT *C = Placed();
  Eye().WriteCycles = true;
  Run([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
      uint32_t Coarse = 0;
      for (UINT8 R = 0; R < 2; R++) {
        const Host::RankEye &E = Eye().Truth[Ch][R];
        uint32_t Clocks = uint32_t(E.WriteLaunch[0] / 128);
        Coarse |= Clocks << (2 * R);
        for (UINT8 B = 0; B < 9; B++) {
          UINT16 Strobe = UINT16(std::lround(E.WriteLaunch[B] - 128.0 * Clocks));
          T.TxDataDelay[R][B] = UINT16(T.TxDataDelay[R][B] - T.TxStrobeDelay[R][B] + Strobe);
          T.TxStrobeDelay[R][B] = Strobe;
          WriteTxRankTiming(C, Ch, R, B, 255, 0);
        }
      }
      MchBarWrite32(C, McTimingRegs::kOdtPattern + 0x400 * Ch, Coarse);
    }
  });
  for (UINT8 Param : {MARGIN_RCVEN_DELAY, MARGIN_WRITE_BOTH}) {
    std::array<UINT32, 8> W = Widths(C, Param);
    for (UINT8 B = 0; B < 8; B++) {
      EXPECT_GT(W[B], 40u) << int(Param) << " byte " << int(B);
      EXPECT_LT(W[B], 600u) << int(Param) << " byte " << int(B);
    }
  }
}

TEST_F(ElectricalEyeTest, TurnaroundsBelowTheDramsSpacingCollide) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Host::MemoryControllerModel &Mc = *Mem->Controller;
  Eye().TurnaroundsFromTimings = true;
  auto Floors = Eye().TurnaroundFloorsOf(Mc, 0);
  // Channel 0's four words with every field at its floor plus Extra, one field less by Short.
  auto Program = [&](UINT32 Extra, UINT32 Kind, UINT32 Short) {
    Run([&] {
      for (UINT32 K = 0; K < 4; K++) {
        UINT32 Word = 0;
        for (UINT32 F = 0; F < 4; F++) Word |= (Floors[K][F] + Extra - (K == Kind && F == 0 ? Short : 0)) << (8 * F);
        MchBarWrite32(C, McTimingRegs::Turnaround(K), Word);
      }
    });
  };
  auto Fails = [&] {
    UINT8 Loops[4] = {1, 1, 1, 1};
    return Engine([&] { return RunTrainingTest(C, 1, 0, Loops, TRUE, 0); }) != 0;
  };
  Program(0, 0, 0);
  EXPECT_FALSE(Fails()) << "every field at its floor";
  Program(6, 0, 0);
  EXPECT_FALSE(Fails()) << "longer spacing costs nothing";
  for (UINT32 Kind = 0; Kind < 4; Kind++) {
    Program(0, Kind, 1);
    EXPECT_TRUE(Fails()) << "same-group field of kind " << Kind << " a clock short";
  }
  // A different-rank field counts only where the run maps two ranks of the DIMM.
  Program(0, 0, 0);
  Run([&] { MchBarWrite32(C, McTimingRegs::Turnaround(0), Floors[0][0] | Floors[0][1] << 8 | (Floors[0][2] - 1) << 16 | Floors[0][3] << 24); });
  EXPECT_FALSE(Fails());
  Run([&] { SetTestRankMap(C, 0, 3); });
  EXPECT_TRUE(Fails());
}

TEST_F(ElectricalEyeTest, SettingsWrittenThroughAnyCopyReachTheNextRuns) {
  // The engine keeps each lane's settings between runs: a write through a
  // channel's copy or every lane's, or a comp cycle's codes, reaches the runs after it.
  MEMORY_INIT_CONTEXT *C = Placed();
  Run([&] { MchBarWrite32(C, MchBarRegs::kMcUpdate, MchBarRegs::kMcUpdatePending); });
  auto Sum = [&] {
    std::array<UINT32, 8> W = Widths(C, MARGIN_WRITE_TIMING);
    UINT32 Total = 0;
    for (UINT32 Width : W) Total += Width;
    return Total;
  };
  const UINT32 Trained = Sum();
  std::array<UINT32, 9> Saved{};
  for (UINT8 B = 0; B < 9; B++) Saved[B] = MchBarRead32(C, DataLane(0, B, MchBarRegs::kDataLaneCompOffsets));
  auto Restore = [&] {
    Run([&] {
      for (UINT8 B = 0; B < 9; B++) MchBarWrite32(C, DataLane(0, B, MchBarRegs::kDataLaneCompOffsets), Saved[B]);
    });
  };
  // The drive's legs far off the optimum, through the channel's copy, then every lane's.
  const UINT32 FarOff = 31u << kDriveUpShift | 31u << kDriveDownShift;
  for (UINT32 Copy : {DataLane(0, 9, MchBarRegs::kDataLaneCompOffsets), MchBarRegs::kDataLaneBroadcast + MchBarRegs::kDataLaneCompOffsets}) {
    Run([&] { MchBarWrite32(C, Copy, FarOff); });
    EXPECT_LT(Sum() + 8 * 10, Trained) << std::hex << Copy;
    Restore();
    EXPECT_NEAR(double(Sum()), double(Trained), 16.0) << std::hex << Copy;
  }
  // The comp engine's drive codes moved away from where the first run after its cycle found them.
  const UINT32 Drive = MchBarRead32(C, kDataDriveResult);
  Run([&] { MchBarWrite32(C, kDataDriveResult, (Drive & ~0x3Fu) | ((Drive + 24) & 0x3F)); });
  EXPECT_LT(Sum() + 8 * 10, Trained);
  Run([&] { MchBarWrite32(C, kDataDriveResult, Drive); });
  EXPECT_NEAR(double(Sum()), double(Trained), 16.0);
}

TEST_F(ElectricalEyeTest, ReceiversKeepTheOffsetTheirSettingsLeave) {
  // A data receiver whose offset setting stands above its balance reads as if
  // the read Vref stood four units higher per setting: a byte's settings
  // moved together move its read-Vref eye, moved apart narrow it; with the
  // offsets not modelled the settings do nothing outside sampling.
  MEMORY_INIT_CONTEXT *C = Placed();
  Eye().ElectricalSettings = false;
  Eye().ReceiverOffsetsMatter = true;
  UINT32 *Results = C->Outputs.Training.MarginResults;
  const UINT8 K = GetMarginResultIndex(MARGIN_READ_VREF);
  // Channel 0 rank 0's receiver settings, each byte's bits at their balance plus Moves[byte][bit].
  auto Settle = [&](const std::array<std::array<INT32, 8>, 8> &Moves) {
    Run([&] {
      for (UINT8 B = 0; B < 8; B++) {
        UINT32 Word = 0;
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          INT32 Balance = INT32(std::lround(Eye().ReceiverThreshold[0][B][Bit]));
          Word |= UINT32(std::clamp(Balance + Moves[B][Bit], 0, 15)) << (4 * Bit);
        }
        MchBarWrite32(C, DataLane(0, B, MchBarRegs::DataLaneRxPerBit(0)), Word);
      }
    });
  };
  struct Sides { std::array<INT32, 8> Low, High; };
  auto Measure = [&] {
    Widths(C, MARGIN_READ_VREF);
    Sides S{};
    for (UINT8 B = 0; B < 8; B++) {
      S.Low[B] = INT32(Results[MarginIndex(K, 0, 0, B, 0)]);
      S.High[B] = INT32(Results[MarginIndex(K, 0, 0, B, 1)]);
    }
    return S;
  };
  std::array<std::array<INT32, 8>, 8> Moves{};
  Settle(Moves);
  const Sides Balanced = Measure();
  // Byte 2 a setting up everywhere (its eye four units lower); byte 5's bits
  // a setting apart either way (eight units of spread).
  Moves[2].fill(1);
  for (UINT8 Bit = 0; Bit < 8; Bit++) Moves[5][Bit] = Bit % 2 ? 1 : -1;
  Settle(Moves);
  const Sides Moved = Measure();
  EXPECT_NEAR(Moved.Low[2] - Balanced.Low[2], 40, 15);
  EXPECT_NEAR(Balanced.High[2] - Moved.High[2], 40, 15);
  EXPECT_GT(Balanced.Low[5] + Balanced.High[5] - Moved.Low[5] - Moved.High[5], 50) << "narrower by most of the spread";
  for (UINT8 B : {0, 1, 3, 4, 6, 7}) {
    EXPECT_NEAR(Moved.Low[B], Balanced.Low[B], 15) << int(B);
    EXPECT_NEAR(Moved.High[B], Balanced.High[B], 15) << int(B);
  }
  // Not modelled: every setting at 0, far off balance, leaves the eyes as
  // they were (to within the balance's rounding, half a setting).
  Eye().ReceiverOffsetsMatter = false;
  for (auto &Byte : Moves) Byte.fill(-15);
  Settle(Moves);
  const Sides Ignored = Measure();
  for (UINT8 B = 0; B < 8; B++) {
    EXPECT_NEAR(Ignored.Low[B], Balanced.Low[B], 25) << int(B);
    EXPECT_NEAR(Ignored.High[B], Balanced.High[B], 25) << int(B);
  }
}

TEST_F(ElectricalEyeTest, TheTestsPatternNarrowsTheEyes) {
  MEMORY_INIT_CONTEXT *C = Placed();
  std::array<UINT32, 8> Plain = Widths(C, MARGIN_READ_TIMING);
  // The pattern generators mixing random data into the victim and aggressor patterns.
  Run([&] { MchBarWrite32(C, McTestRegs::Ch(McTestRegs::kAddressStep, 0), MchBarRead32(C, McTestRegs::Ch(McTestRegs::kAddressStep, 0)) | 2u << 16); });
  std::array<UINT32, 8> Random = Widths(C, MARGIN_READ_TIMING);
  UINT32 PlainSum = 0, RandomSum = 0;
  for (UINT8 B = 0; B < 8; B++) PlainSum += Plain[B], RandomSum += Random[B];
  EXPECT_LT(RandomSum + 8 * 5, PlainSum) << "half a step a byte at least";
  // The command-bus pattern narrows the command windows too.
  EXPECT_DOUBLE_EQ(Eye().CommandFactorOf(*Mem->Controller, 0), 1.0);
  UINT32 *Results = C->Outputs.Training.MarginResults;
  UINT8 K = GetMarginResultIndex(MARGIN_COMMAND_VREF);
  auto CommandWindow = [&] {
    Engine([&] { return SearchRankMargins(C, Results, 1, 1, 0, MARGIN_COMMAND_VREF, FALSE, 63, nullptr); });
    return Results[MarginIndex(K, 0, 0, 0, 0)] + Results[MarginIndex(K, 0, 0, 0, 1)];
  };
  UINT32 Quiet = CommandWindow();
  Run([&] { MchBarWrite32(C, McTestRegs::Ch(McTestRegs::kCommandPatternEnable, 0), 1); });
  EXPECT_LT(CommandWindow() + 20, Quiet);
}

TEST_F(ElectricalEyeTest, ReadsComeAtTheCasLatencyTheDramsWereGiven) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Host::MemoryControllerModel &Mc = *Mem->Controller;
  Eye().LatencyReference[0][0] = 40;   // the rank's strobe has been sampled: reads count from when data come
  Mc.Dram[0][0].Mr[0] = 0x0004;        // CAS latency 10
  double At = Eye().ReceivePosition(Mc, 0, 0, 0, 100);
  Mc.Dram[0][0].Mr[0] = 0x0010;        // 11: the data a clock later, the receiver a clock early
  EXPECT_DOUBLE_EQ(Eye().ReceivePosition(Mc, 0, 0, 0, 100), At - 128);
  // A round trip two units (a clock) longer puts it back.
  UINT32 RoundTrip = UINT32(Mc.Get(McTimingRegs::kRoundTripLatency, 4));
  Mc.Set(McTimingRegs::kRoundTripLatency, 4, (RoundTrip & ~0x7Fu) | ((RoundTrip + 2) & 0x7F));
  EXPECT_DOUBLE_EQ(Eye().ReceivePosition(Mc, 0, 0, 0, 100), At);
}

TEST_F(ElectricalEyeTest, TheMemoryTestErrsOnALaneLeftAtItsEdge) {
  // The whole-rank sweep reads every cell through the lanes as training left
  // them: trained lanes pass; one byte's read strobe left at the edge of its
  // eye (the training patterns still pass a step inside it) fails the test.
  MEMORY_INIT_CONTEXT *C = Placed();
  Eye().ElectricalSettings = false;   // the settings at their optima: the eyes are their truth
  Mem->Controller->SweepsSeeTheEyes = true;
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    MRC_DIMM_OUT &D = C->Outputs.Channel[Ch].Dimm[0];
    D.Rows = 65536, D.Columns = 1024, D.DeviceWidth = 8, D.BankGroups = 4, D.Banks = 4, D.DensityCode = 5;
  }
  Run([&] { TestMemory(C); });
  EXPECT_EQ(C->Outputs.MemoryTestFailed, 0u);
  MRC_TRAINING_CACHE &T = C->Outputs.Channel[1].Training;
  double Half = Eye().Truth[1][0].Bit[3][0].ReadHalfWidth;
  T.ReadStrobeDelayA[0][3] = T.ReadStrobeDelayB[0][3] = UINT8(T.ReadStrobeDelayA[0][3] + std::lround(Half) - 1);
  Run([&] {
    WriteRxRankTiming(C, 1, 0, 3, 255, 0);
    TestMemory(C);
  });
  EXPECT_EQ(C->Outputs.MemoryTestFailed, 1u);
}

TEST_F(ElectricalEyeTest, EyesMovedBetweenRunsShowAndEveryLaneKeepsItsNoise) {
  // Channel 0, rank 0, byte 3's write eyes on the write Vref's own level (MR6
  // offset 0), so each bit's excess is its timing distance less its half width.
  MEMORY_INIT_CONTEXT *C = Placed();
  Host::MemoryControllerModel &Mc = *Mem->Controller;
  Eye().ElectricalSettings = false;
  Mc.Dram[0][0].VrefCode[3] = VrefOffsetToMr6Code(0);
  const MRC_TRAINING_CACHE &T = C->Outputs.Channel[0].Training;
  const double Delay = double(T.TxDataDelay[0][3]) - double(T.TxStrobeDelay[0][3]);
  std::array<Host::BitEye, 8> &Bits = Eye().Truth[0][0].Bit[3];
  // Bit B's write eye with its excess at Excess (steps beyond the edge).
  auto Place = [&](UINT8 B, double Excess) {
    Bits[B].WriteVrefCentre = 0;
    Bits[B].WriteCentre = Delay - (Bits[B].WriteHalfWidth + Excess);
  };
  auto Deep = [&](UINT8 B) {
    Bits[B].WriteVrefCentre = 0;
    Bits[B].WriteCentre = Delay;
  };
  auto ChannelErrors = [&] {
    Eye().Run(Mc, true);
    return Reg(McTestRegs::ErrorCounter(0, 0));
  };
  for (UINT8 B = 0; B < 8; B++) Deep(B);
  ASSERT_EQ(ChannelErrors(), 0u) << "every lane inside its eye";

  // A move of the truth under the same registers shows in the very next run, either way.
  Place(7, 1);
  EXPECT_GT(ChannelErrors(), 0u) << "bit 7 moved a step beyond its edge";
  Deep(7);
  EXPECT_EQ(ChannelErrors(), 0u) << "bit 7 back inside";
  Place(2, 1);
  EXPECT_GT(ChannelErrors(), 0u) << "bit 2 moved out";
  Deep(2);

  // A lane at its edge counts by its own noise draw, whether the bits drawn
  // before it lie deep inside their eyes or just short of their first error.
  Place(7, 1);
  const Host::DramEyeModel Start = Eye();
  auto Counts = [&] {
    std::array<UINT32, 4> N{};
    for (UINT32 &Count : N) Count = ChannelErrors();
    return N;
  };
  const std::array<UINT32, 4> WithDeepNeighbours = Counts();
  Eye() = Start;
  for (UINT8 B = 0; B < 7; B++) Place(B, -0.88);
  EXPECT_EQ(Counts(), WithDeepNeighbours);
  EXPECT_NE(WithDeepNeighbours[0], WithDeepNeighbours[1]) << "the count follows the noise";
}
