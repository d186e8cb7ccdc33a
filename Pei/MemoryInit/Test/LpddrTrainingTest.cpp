// LPDDR3 command/address training against the DRAM model's CA echo: the
// helpers, the training phases converging on the model's windows and wiring,
// the command-timing margin and the write-latency set step.
#include "MemoryInitFixture.h"

#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"
#include "Optimizer/Optimizer.h"

#include <Library/IoLib.h>
#include <Register/DdrIoRegs.h>
#include <Register/HpetRegs.h>
#include <Register/McCaTrainingRegs.h>
#include <Register/McTestRegs.h>

#include <cmath>

namespace {

using Host::DramCommand;

// The test board's wiring: the DQ-byte type of each lane (device 0 on lanes
// 0-3, device 1 on lanes 4-7) and a bit order of its own in every lane.
constexpr UINT8 kTypes[2][8] = {{1, 0, 3, 2, 5, 4, 7, 6}, {0, 1, 2, 3, 6, 7, 4, 5}};
constexpr UINT8 kBoard12[12] = {0x0F, 0xF0, 0, 0xF0, 0x0F, 0xF0, 0x0F};
UINT8 WiredPin(UINT8 Channel, UINT8 Lane, UINT8 Bit) { return UINT8((3 * Bit + Lane + Channel) % 8); }

class LpddrTrainingTest : public MemoryInitFixture {
protected:
  // Two channels of two x32 ranks at 1867 MT/s, the timings as the DDR I/O step leaves them.
  MEMORY_INIT_CONTEXT *Populated(UINT32 Rate = 1867) {
    BootWithDimms({{0x50, Host::MakeLpddr3Spd()}, {0x52, Host::MakeLpddr3Spd()}});
    MEMORY_INIT_CONTEXT *C = NewContext();
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
    UINT32 Tck = Rate == 1867 ? 1071000 : 1250000;
    C->Outputs.MemoryType = MRC_TYPE_LPDDR3;
    C->Outputs.ControllerStatus = 2;
    C->Outputs.ClockPeriod = Tck;
    C->Outputs.DataRate = Rate;
    C->Outputs.BytesPerChannel = 8;
    C->Inputs.BoardType = 1;
    C->Inputs.CpuFamilyModel = 0x806E0;
    SetCfg32(C, MEMCFG_TRAINING_OPTIONS, BIT6);
    Mem->Controller->Ddr4 = false;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      Out.Status = 2;
      Out.DimmCount = 1;
      Out.RankPresent = 3;
      Out.Training.RankEnableMask = 0xF;
      MRC_DIMM_OUT &Dimm = Out.Dimm[0];
      Dimm.Status = 2;
      Dimm.MemoryType = MRC_TYPE_LPDDR3;
      Dimm.Ranks = 2;
      Dimm.DeviceWidth = 32;
      Dimm.SizeMb = 4096;
      Dimm.Banks = 8;
      Dimm.BankGroups = 1;
      const std::pair<UINT32, UINT16> Words[] = {{TIMING_TCK_LOW, UINT16(Tck & 0xFFFF)}, {TIMING_TCK_HIGH, UINT16(Tck >> 16)},
                                                 {TIMING_TCL, 14}, {TIMING_TCWL, 11}, {TIMING_TWR, 14},
                                                 {TIMING_TRTP, 8}, {TIMING_TREFI, 3900}, {TIMING_TRFC, 196}};
      for (const auto &[Word, Value] : Words) Out.Timing[0][Word] = Value;
      MRC_CHANNEL_IN &In = C->Inputs.Channel[Ch];
      std::memcpy(In.Board12, kBoard12, 12);
      for (UINT8 L = 0; L < 8; L++) {
        In.Board8[L] = kTypes[Ch][L];
        Mem->Controller->ByteMap[Ch][L] = kTypes[Ch][L];
        for (UINT8 B = 0; B < 8; B++) {
          In.DqBitMap[L][B] = UINT8(8 * kTypes[Ch][L] + B);
          Mem->Controller->BitMap[Ch][L][B] = UINT8(8 * kTypes[Ch][L] + WiredPin(Ch, L, B));
        }
      }
      Out.Training.SubChannelClock[0] = Out.Training.SubChannelClock[1] = 64;
    }
    Run([&] {
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        MchBarWrite32(C, McTestRegs::kClockTiming + McTestRegs::kTimingChannelStride * Ch, DdrIoRegs::kRankTimingDefault);
        for (UINT8 Group = 1; Group <= 3; Group++) UpdateChannelTimingOffset(C, Ch, Group, 3, 3, 0x60, TRUE);
        UpdateChannelTimingOffset(C, Ch, 4, 0xF, 3, 64, TRUE);
      }
    });
    return C;
  }
  template <class F> auto Engine(F Body) {
    decltype(Body()) Result{};
    Run([&] { Result = Body(); });
    return Result;
  }
  Host::LpddrCaModel &Ca() { return Mem->Controller->Ca; }
  uint64_t Reg(uint32_t Offset) { return Mem->Controller->Get(Offset, 4); }
  // The setting as the model's window sees it, for a lane's clock sub-channel.
  double Effective(UINT8 Ch, UINT8 Lane, UINT32 Value) {
    UINT32 Sub = (Ca().SubChannel1Lanes[Ch] >> Lane) & 1;
    UINT32 Clock = UINT32(Reg(McTestRegs::kClockTiming + McTestRegs::kTimingChannelStride * Ch) >> (7 * Sub)) & 0x7F;
    // Against the clock, around its 128 steps.
    return double(((int(Value) - int(Clock) + 64) % 128 + 128) % 128);
  }
  UINT32 Field(uint32_t Register, UINT8 Ch, UINT32 Index) {
    return UINT32(Reg(Register + McTestRegs::kTimingChannelStride * Ch) >> (7 * Index)) & 0x7F;
  }
  // The map words the board's wiring gives (what the learnt map must program).
  static void WiredMapWords(UINT8 Ch, UINT32 Words[2]) {
    Words[0] = Words[1] = 0;
    for (UINT8 K = 0; K < 4; K++) {
      UINT8 Lane = 0;
      while (kTypes[Ch][Lane] != 2 * K) Lane++;
      Words[K / 2] |= UINT32(Lane) << (24 + 4 * (K % 2));
      for (UINT8 J = 0; J < 8; J++) {
        UINT8 Pin = WiredPin(Ch, Lane, J);
        if (Pin < 3) Words[K / 2] |= UINT32(J) << (4 * Pin + 12 * (K % 2));
      }
    }
    for (UINT8 I = 0; I < 2; I++) {
      UINT32 &W = Words[I];
      W &= ~(7u << 28 | 0x777u << 12);
      W |= ((W >> 24) & 7) << 28 | (W & 0x777) << 12;
    }
  }
  size_t CountCommands(uint8_t Register, size_t From = 0) {
    size_t N = 0;
    for (size_t I = From; I < Mem->Controller->DramLog.size(); I++) {
      const DramCommand &K = Mem->Controller->DramLog[I];
      if (K.What == DramCommand::Mrw && K.Register == Register) N++;
    }
    return N;
  }
};

TEST_F(LpddrTrainingTest, SmallHelpers) {
  EXPECT_EQ(RotateLeft24(0x800000), 1u);
  EXPECT_EQ(RotateLeft24(0x400001), 0x800002u);
  MEMORY_INIT_CONTEXT *C = Populated();
  EXPECT_EQ(Engine([&] { return SetCaTrainingMode(C, 3, 1, 3); }), 1u) << "no fourth mode";
  // A byte that shows two bits stores its lowest and says so.
  UINT8 Masks[MRC_BYTES] = {0x04, 0, 0x30};
  EXPECT_TRUE(SetDqToCaBit(C, 0, Masks, 5));
  EXPECT_EQ(C->Inputs.Channel[0].DqBitMap[0][2], 5 + 8 * kTypes[0][0]);
  EXPECT_EQ(C->Inputs.Channel[0].DqBitMap[2][4], 5 + 8 * kTypes[0][2]);
  Masks[2] = 0x10;
  EXPECT_FALSE(SetDqToCaBit(C, 0, Masks, 5));
  // The pattern entries as the command buffer holds them: the flag selects the rank, active low.
  CA_PATTERN Pattern = {gCaPatternTable, 4, {0x300000, 0x400000, 0}};
  Run([&] { LoadCaPatterns(C, &Pattern, 1, 2); });
  const auto &Entries = Mem->Controller->CommandEntries(1);
  ASSERT_EQ(Entries.size(), 4u);
  EXPECT_EQ(Entries[0] >> 32 & 0xF, 0xFu);
  EXPECT_EQ(Entries[2] >> 32 & 0xF, 0xBu);
  for (UINT8 I = 0; I < 4; I++) {
    uint32_t Command, Address;
    Host::LpddrCaModel::DecodeEntry(Entries[I], Command, Address);
    EXPECT_EQ(Command, gCaPatternTable[I].Command);
    EXPECT_EQ(Address, gCaPatternTable[I].Address);
  }
  EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kCaPatternControl, 1)) & 0x333, 0x111u);
  EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kCaSelectA, 1)), 0x300000u);
  // A mode-register write that never completes ends the training with its status.
  Mem->Controller->CommandsNeverDone = true;
  EXPECT_EQ(Engine([&] { return TrainLpddrCommandBus(C); }), MRC_POLL_TIMEOUT);
  EXPECT_EQ(C->Outputs.State.LpddrCommandTrained, 0);
}

// The whole command-bus training on the model: the echo works at the middle
// settings, the learnt map is the board's wiring, control and CA end inside
// the windows of every lane, and the next initialization writes the mode registers.
TEST_F(LpddrTrainingTest, CommandBusTrainingConvergesOnTheModel) {
  MEMORY_INIT_CONTEXT *C = Populated();
  ASSERT_EQ(Engine([&] { return TrainLpddrCommandBus(C); }), MRC_SUCCESS);
  EXPECT_EQ(C->Outputs.State.LpddrCommandTrained, 1);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 L = 0; L < 8; L++) {
      if (kTypes[Ch][L] & 2) {
        for (UINT8 B = 0; B < 8; B++) EXPECT_EQ(C->Inputs.Channel[Ch].DqBitMap[L][B], 0xFF) << "silent lane keeps no map";
        continue;
      }
      for (UINT8 B = 0; B < 8; B++) EXPECT_EQ(C->Inputs.Channel[Ch].DqBitMap[L][B], Mem->Controller->BitMap[Ch][L][B]);
    }
    UINT32 Words[2];
    WiredMapWords(Ch, Words);
    EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kDqToCaMapA, Ch)), Words[0]) << int(Ch);
    EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kDqToCaMapB, Ch)), Words[1]) << int(Ch);
    const MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 L = 0; L < 8; L++) {
        if (kTypes[Ch][L] & 2) continue;
        UINT32 Sub = L / 4;
        // Well inside: the windows are about 28 steps either side.
        const Host::CaWindow &Control = Ca().Control[Ch][R][L], &Cmd = Ca().Ca[Ch][R][L];
        EXPECT_LT(std::fabs(Effective(Ch, L, Field(McTestRegs::kControlTiming, Ch, R)) - Control.Centre), Control.Half - 8)
            << int(Ch) << "/" << int(R) << "/" << int(L);
        EXPECT_LT(std::fabs(Effective(Ch, L, Field(McTestRegs::kCommandTiming2Pair, Ch, Sub)) - Cmd.Centre), Cmd.Half - 8);
      }
      EXPECT_EQ(T.ControlValue[0][R], Field(McTestRegs::kControlTiming, Ch, R));
    }
    // The sub-channel clocks as their images hold them.
    EXPECT_EQ(T.SubChannelClock[0], Field(McTestRegs::kClockTiming, Ch, 0));
    EXPECT_EQ(T.SubChannelClock[1], Field(McTestRegs::kClockTiming, Ch, 1));
    EXPECT_EQ(T.CommandGroup2Pair[0], Field(McTestRegs::kCommandTiming2Pair, Ch, 0));
    EXPECT_EQ(T.CommandGroup3[0], T.CommandGroup2Pair[0]);
    EXPECT_EQ(T.CommandGroup1[0], T.CommandGroup2Pair[1]);
  }
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 4; R++) EXPECT_EQ(Ca().Mode[Ch][R], 0) << "every rank out of the mode";
  }
  // Trained: the next initialization sends MR27 before MR63 and then the mode registers.
  size_t Before = Mem->Controller->DramLog.size();
  ASSERT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
  const auto &Log = Mem->Controller->DramLog;
  ASSERT_GT(Log.size(), Before + 2);
  EXPECT_EQ(Log[Before].What, DramCommand::Mrs);
  EXPECT_EQ(Log[Before + 1].What, DramCommand::Mrw);
  EXPECT_EQ(Log[Before + 1].Register, 63);
  EXPECT_EQ(Mem->Controller->Dram[0][0].LpddrMr[2], 0x1C);
  // The mode-register reads now come back in the devices' bit order.
  UINT8 Mr0[4];
  ASSERT_EQ(Engine([&] { return LpddrReadModeRegister(C, 1, 1, 0, Mr0); }), MRC_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Mr0, Mr0 + 4), (std::vector<UINT8>{0x40, 0x40, 0x40, 0x40}));
}

TEST_F(LpddrTrainingTest, TrainedCommandBusDecidesTheDataTestsAndMovesWithItsClock) {
  // Outside CA training the devices take commands only while the control and
  // CA timings lie inside their windows: the test engine's runs fail where
  // they do not. Moving every group of a channel with its clocks keeps them.
  MEMORY_INIT_CONTEXT *C = Populated();
  Mem->Controller->Eye.ClockControlWindows = true;
  Mem->Controller->Eye.EyeScale = 100;   // the data lanes untrained: their eyes out of the way
  ASSERT_EQ(Engine([&] { return TrainLpddrCommandBus(C); }), MRC_SUCCESS);
  auto Failing = [&] {
    return Engine([&] {
      SetupBasicTest(C, 3, 7, 0);
      SetTestRankMap(C, 0, 1);
      SetTestRankMap(C, 1, 1);
      UINT8 Loops[4] = {1, 1, 1, 1};
      return UINT32(RunTrainingTest(C, 3, C->Outputs.Training.TestKind, Loops, TRUE, 0));
    });
  };
  EXPECT_EQ(Failing(), 0u) << "trained: both channels take the test's commands";
  Engine([&] { return UpdateChannelTimingOffset(C, 0, 4, 1, 3, C->Outputs.Channel[0].Training.ControlValue[0][0] + 40, FALSE); });
  EXPECT_EQ(Failing(), 1u) << "channel 0's control 40 steps late";
  Engine([&] { return UpdateChannelTimingOffset(C, 0, 4, 1, 3, C->Outputs.Channel[0].Training.ControlValue[0][0], FALSE); });
  for (UINT8 Ch = 0; Ch < 2; Ch++) Engine([&] { ShiftChannelTimings(C, Ch, -30); return 0; });
  EXPECT_EQ(Failing(), 0u) << "every group moved 30 steps earlier with the clocks";
}

TEST_F(LpddrTrainingTest, SecondControlWordTimesThePinsOfTheRanksTheBoardGivesThem) {
  // The board routes control pins 0 and 2 to rank 1 on channel 0 and to rank 0
  // on channel 1 (pins 1 and 3 to the other rank); the engine builds the
  // second control word (0x1218) from that map. A field of it moved alone
  // fails the tests of the ranks whose pins it times: field 2 times pins 2
  // and 3, so both ranks.
  MEMORY_INIT_CONTEXT *C = Populated();
  C->MemoryConfig[MEMCFG_LPDDR_DQ_BYTE_MAP] = 0xA5;
  Ca().ControlPinRanks = 0xA5;
  Mem->Controller->Eye.ClockControlWindows = true;
  Mem->Controller->Eye.EyeScale = 100;   // the data lanes untrained: their eyes out of the way
  ASSERT_EQ(Engine([&] { return TrainLpddrCommandBus(C); }), MRC_SUCCESS);
  auto Failing = [&](UINT8 Rank) {
    return Engine([&] {
      SetupBasicTest(C, 3, 7, 0);
      SetTestRankMap(C, 0, UINT8(1u << Rank));
      SetTestRankMap(C, 1, UINT8(1u << Rank));
      UINT8 Loops[4] = {1, 1, 1, 1};
      return UINT32(RunTrainingTest(C, 3, C->Outputs.Training.TestKind, Loops, TRUE, 0));
    });
  };
  EXPECT_EQ(Failing(0), 0u);
  EXPECT_EQ(Failing(1), 0u);
  // Per field: the channels whose tests of rank 0 and of rank 1 fail.
  struct Case { UINT32 Field, Rank0, Rank1; } Cases[] = {{0, 2, 1}, {1, 1, 2}, {2, 3, 3}};
  for (const Case &Row : Cases) {
    SCOPED_TRACE(::testing::Message() << "field " << Row.Field);
    UINT32 Saved[2];
    Run([&] {
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        UINT32 Register = McTestRegs::kControlTimingB + McTestRegs::kTimingChannelStride * Ch;
        Saved[Ch] = MchBarRead32(C, Register);
        UINT32 Value = (Saved[Ch] >> (7 * Row.Field)) & 0x7F;
        MchBarWrite32(C, Register, (Saved[Ch] & ~(0x7Fu << (7 * Row.Field))) | ((Value + 40) & 0x7F) << (7 * Row.Field));
      }
    });
    EXPECT_EQ(Failing(0), Row.Rank0);
    EXPECT_EQ(Failing(1), Row.Rank1);
    Run([&] {
      for (UINT8 Ch = 0; Ch < 2; Ch++) MchBarWrite32(C, McTestRegs::kControlTimingB + McTestRegs::kTimingChannelStride * Ch, Saved[Ch]);
    });
    EXPECT_EQ(Failing(0) | Failing(1), 0u);
  }
}

// The check rounds: two echoes of four bits that differ pass a rank; an echo
// held from round 0 fails it; the silent lanes of x32 devices never count.
TEST_F(LpddrTrainingTest, CheckRoundsAndTheClockAndControlChoice) {
  MEMORY_INIT_CONTEXT *C = Populated();
  UINT32 Status = 1;
  Run([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 G = 1; G <= 3; G++) UpdateChannelTimingOffset(C, Ch, G, 3, 3, 64, FALSE);
    }
  });
  EXPECT_EQ(Engine([&] { return CheckCaRanks(C, &Status); }), 3);
  EXPECT_EQ(Status, MRC_SUCCESS);
  Ca().HeldEcho.push_back({1, 0});
  EXPECT_EQ(Engine([&] { return CheckCaRanks(C, &Status); }), 0) << "channel 1's failure fails the rank for both";
  Ca().HeldEcho = {{1, 2}};   // lane 2 of channel 1 is silent (type 2)
  Mem->Controller->Set(MchBarRegs::DataLane(1, 2, 0x60), 4, 0x0F);
  EXPECT_EQ(Engine([&] { return CheckCaRanks(C, &Status); }), 3);
  Ca().HeldEcho.clear();

  // Windows chosen so that CA passes 80, 64, 48 and control 64, 48, 32 of the lists.
  for (auto &Channel : Ca().Ca)
    for (auto &Rank : Channel)
      for (auto &W : Rank) W = {64, 20};
  for (auto &Channel : Ca().Control)
    for (auto &Rank : Channel)
      for (auto &W : Rank) W = {50, 20};
  ASSERT_EQ(Engine([&] { return TrainCaClockAndControl(C); }), MRC_SUCCESS);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    EXPECT_EQ(Field(McTestRegs::kCommandTiming2Pair, Ch, 0), 64u);
    EXPECT_EQ(Field(McTestRegs::kCommandTiming1, Ch, 0), 64u);
    EXPECT_EQ(Field(McTestRegs::kControlTiming, Ch, 1), 48u);
    EXPECT_EQ(C->Outputs.Channel[Ch].Training.ControlValue[0][0], 48);
  }
  // Fewer than three good CA settings.
  for (auto &Channel : Ca().Ca)
    for (auto &Rank : Channel)
      for (auto &W : Rank) W = {64, 10};
  EXPECT_EQ(Engine([&] { return TrainCaClockAndControl(C); }), 1u);

  // An edge sweep ends once every echoing byte failed: the silent lanes never hold it up.
  for (auto &Channel : Ca().Control)
    for (auto &Rank : Channel)
      for (auto &W : Rank) W = {0, 1};
  CA_PATTERN Pattern = {gCaPatternTable, 4, {0x300000, 0x400000, 0}};
  CA_EDGES Edge;
  std::memset(Edge, 127, sizeof Edge);
  Run([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      SetCaTrainingMode(C, UINT8(1u << Ch), 1, 0);
      LoadCaPatterns(C, &Pattern, Ch, 0);
    }
  });
  uint64_t Echoes = Ca().Echoes;
  EXPECT_EQ(Engine([&] { return SweepCaControlEdge(C, 0, 64, 127, 2, Edge); }), 3);
  EXPECT_EQ(Ca().Echoes - Echoes, 2u * 2u) << "one position: two phases on two channels";
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 L = 0; L < 8; L++) EXPECT_EQ(Edge[Ch][0][L], (kTypes[Ch][L] & 2) ? 127 : 64) << int(Ch) << "/" << int(L);
  }
}

// Learning the map: the pattern-select words, a channel without rank 0 left
// out, and a byte that echoes two bits failing after all eight patterns.
TEST_F(LpddrTrainingTest, LearningTheMap) {
  MEMORY_INIT_CONTEXT *C = Populated();
  C->Outputs.Channel[1].RankPresent = 2;
  UINT8 Before[8][8];
  std::memcpy(Before, C->Inputs.Channel[1].DqBitMap, 64);
  Run([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 G = 1; G <= 3; G++) UpdateChannelTimingOffset(C, Ch, G, 3, 3, 64, TRUE);
    }
  });
  uint64_t Echoes = Ca().Echoes;
  ASSERT_EQ(Engine([&] { return LearnDqToCaMap(C); }), MRC_SUCCESS);
  EXPECT_EQ(Ca().Echoes - Echoes, 8u);
  EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kCaSelectA, 0)), 0x800000u);
  EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kCaSelectB, 0)), 0u);
  EXPECT_EQ(Reg(McCaTrainingRegs::Ch(McCaTrainingRegs::kCaSelectC, 0)), 0u);
  EXPECT_EQ(std::memcmp(Before, C->Inputs.Channel[1].DqBitMap, 64), 0) << "channel 1 has no rank 0";
  EXPECT_EQ(CountCommands(41, 0), 1u);
  for (const auto &K : Mem->Controller->DramLog) EXPECT_EQ(K.Channel, 0);
  EXPECT_EQ(C->Inputs.Channel[0].DqBitMap[1][0], Mem->Controller->BitMap[0][1][0]);

  Ca().DoubleEcho.push_back({0, 4});
  Echoes = Ca().Echoes;
  EXPECT_EQ(Engine([&] { return LearnDqToCaMap(C); }), 1u);
  EXPECT_EQ(Ca().Echoes - Echoes, 8u) << "all eight patterns run";
  EXPECT_EQ(Ca().Mode[0][0], 0);
}

// The centres: signed divisions truncate toward zero.
TEST_F(LpddrTrainingTest, CentresAndSubChannelPairs) {
  MEMORY_INIT_CONTEXT *C = Populated();
  struct Case { UINT8 Ranks; INT32 Sub0[2], Sub1[2]; UINT8 Pair[2]; UINT8 Centre[2]; };
  // Each sub-channel's edges 20 steps either side of its centre.
  const Case Cases[] = {
      {1, {60, 0}, {67, 0}, {61, 68}, {63, 0}},
      {1, {67, 0}, {60, 0}, {67, 60}, {63, 0}},
      {3, {60, 61}, {63, 65}, {63, 66}, {61, 63}},
      {3, {63, 65}, {60, 61}, {65, 62}, {61, 63}},
      {2, {20, 40}, {20, 45}, {62, 67}, {0, 42}},
  };
  for (const Case &K : Cases) {
    C->Outputs.Channel[0].RankPresent = K.Ranks;
    CA_EDGES Lower = {}, Upper;
    std::memset(Upper, 127, sizeof Upper);
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 B = 0; B < 8; B++) {
        INT32 Centre = B < 4 ? K.Sub0[R] : K.Sub1[R];
        Upper[0][R][B] = UINT8(Centre + 20);
        Lower[0][R][B] = UINT8(Centre < 20 ? 0 : Centre - 20);
      }
    }
    UINT8 Centers[2][4] = {}, Pair[2][2] = {};
    ComputeCaCenters(C, Lower, Upper, Centers, Pair);
    EXPECT_EQ(Pair[0][0], K.Pair[0]) << int(K.Sub0[0]) << "/" << int(K.Sub1[0]);
    EXPECT_EQ(Pair[0][1], K.Pair[1]);
    for (UINT8 R = 0; R < 2; R++) {
      if (K.Ranks & (1u << R)) EXPECT_EQ(Centers[0][R], K.Centre[R]);
    }
  }
  // A group centres on the window its bytes share, not on their union.
  C->Outputs.Channel[0].RankPresent = 1;
  C->Outputs.Channel[1].RankPresent = 1;
  CA_EDGES Lower = {}, Upper;
  std::memset(Upper, 127, sizeof Upper);
  for (UINT8 B = 0; B < 8; B++) {
    Lower[0][0][B] = UINT8(30 + B);
    Upper[0][0][B] = UINT8(90 + 2 * B);
  }
  UINT8 Centre[4] = {};
  CenterCaGroups(C, &Lower[0][0][0], &Upper[0][0][0], Centre);
  EXPECT_EQ(Centre[0], (90 + 33) / 2) << "bytes 0-3: smallest upper 90, largest lower 33";
  EXPECT_EQ(Centre[1], (98 + 37) / 2);
}

// The command-timing margin: a channel failing at offset 0 has margin 0; both
// failing end each sweep at once; one channel alone in the mask sweeps to 32.
TEST_F(LpddrTrainingTest, CommandTimingMargin) {
  MEMORY_INIT_CONTEXT *C = Populated();
  Mem->Controller->Eye.EyeScale = 100;
  Engine([&] { return SetupBasicTest(C, 3, 0, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  struct Case { UINT8 Mask; std::array<uint32_t, 2> Injected; size_t Resets; UINT32 Margin[2]; };
  const Case Cases[] = {
      {3, {0, 1000}, 2 * 33 + 1, {320, 0}},
      {3, {1000, 1000}, 2 + 1, {0, 0}},
      {2, {0, 1000}, 2 * 33 + 1, {0xAAAA, 0}},
  };
  for (const Case &K : Cases) {
    Mem->Controller->Eye.InjectedErrors = K.Injected;
    UINT32 *Results = C->Outputs.Training.MarginResults;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      Results[MarginIndex(6, 0, Ch, 0, 0)] = Results[MarginIndex(6, 0, Ch, 0, 1)] = 0xAAAA;
    }
    size_t Before = CountCommands(63);
    Run([&] { MeasureLpddrCommandMargin(C, K.Mask, 1); });
    EXPECT_EQ(CountCommands(63) - Before, K.Resets * 2 * 2) << "two ranks of two channels a reset";
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      EXPECT_EQ(Results[MarginIndex(6, 0, Ch, 0, 0)], K.Margin[Ch]) << int(K.Mask) << "/" << int(Ch);
      EXPECT_EQ(Results[MarginIndex(6, 0, Ch, 0, 1)], K.Margin[Ch]);
    }
    for (UINT8 Ch = 0; Ch < 2; Ch++) EXPECT_EQ(Field(McTestRegs::kClockTiming, Ch, 0), 64u) << "the clock back";
  }
}

// The write-latency set: one AND over every device, the set-B latency by
// rate, a second run doing nothing, channels already at it left alone.
TEST_F(LpddrTrainingTest, WriteLatencySet) {
  struct Case { UINT32 Rate; UINT16 Tcwl; bool NoSetB; UINT32 Options; UINT8 SetB; UINT16 NewTcwl; bool Reinit; };
  const Case Cases[] = {
      {1867, 11, false, BIT6, 1, 12, true}, {1600, 11, false, BIT6, 1, 10, true}, {1867, 11, true, BIT6, 0, 11, false},
      {1867, 12, false, BIT6, 1, 12, false}, {1867, 11, false, 0, 0, 11, false},
  };
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Rate);
    SetCfg32(C, MEMCFG_TRAINING_OPTIONS, K.Options);
    Ca().NoSetB[1][1] = K.NoSetB;
    C->Outputs.State.LpddrCommandTrained = 1;
    C->Outputs.State.ModeRegistersValid = 1;
    // The map as the command training learnt it: the reads unscramble through it.
    for (UINT8 Ch = 0; Ch < 2; Ch++) std::memcpy(C->Inputs.Channel[Ch].DqBitMap, Mem->Controller->BitMap[Ch].data(), 64);
    for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].Timing[0][TIMING_TCWL] = K.Tcwl;
    size_t Before = CountCommands(2);
    ASSERT_EQ(Engine([&] { return SelectLpddrWriteLatencySet(C); }), MRC_SUCCESS) << K.Rate;
    EXPECT_EQ(C->Outputs.State.LpddrWriteLatencySetB, K.SetB) << K.Rate << " " << K.NoSetB;
    EXPECT_EQ(C->Outputs.Channel[1].Timing[0][TIMING_TCWL], K.NewTcwl);
    EXPECT_EQ(CountCommands(2) - Before, K.Reinit ? 4u : 0u) << "MR2 to every rank on a re-initialization";
    if (K.Reinit) EXPECT_EQ(Mem->Controller->Dram[1][1].LpddrMr[2] & 0x40, 0x40) << "MR2 selects set B";
    EXPECT_EQ(C->Outputs.State.ModeRegistersValid, 1);
    Before = Mem->Controller->DramLog.size();
    ASSERT_EQ(Engine([&] { return SelectLpddrWriteLatencySet(C); }), MRC_SUCCESS);
    EXPECT_EQ(Mem->Controller->DramLog.size(), Before) << "a second run does nothing";
  }
}

// The DRAM model takes writes only when the controller's write latency is the
// one the devices' MR2 selects: after the step both sides hold set B; the
// controller put back to set A (the devices keep B) misses on every rank.
TEST_F(LpddrTrainingTest, DevicesTakeWritesOnlyAtTheControllersWriteLatency) {
  struct Case { UINT32 Rate; UINT16 SetA; UINT8 Mr2; };
  for (const Case &K : {Case{1867, 9, 0x1C}, Case{1600, 7, 0x1A}}) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Rate);
    Host::MemoryControllerModel &Mc = *Mem->Controller;
    Mc.Eye.WriteLatencyChecked = true;
    C->Outputs.State.LpddrCommandTrained = 1;
    for (UINT8 Ch = 0; Ch < 2; Ch++) std::memcpy(C->Inputs.Channel[Ch].DqBitMap, Mc.BitMap[Ch].data(), 64);
    for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].Timing[0][TIMING_TCWL] = K.SetA;
    Run([&] { ProgramChannelTimings(C); });
    ASSERT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
    ASSERT_EQ(Mc.Dram[1][1].LpddrMr[2], K.Mr2);
    auto Missed = [&](UINT8 Ch, UINT8 R) { return Mc.Eye.WriteLatencyMissed(Mc, Ch, R); };
    for (UINT8 Ch = 0; Ch < 2; Ch++)
      for (UINT8 R = 0; R < 2; R++) EXPECT_FALSE(Missed(Ch, R)) << K.Rate << " set A, rank " << int(R);
    ASSERT_EQ(Engine([&] { return SelectLpddrWriteLatencySet(C); }), MRC_SUCCESS);
    ASSERT_EQ(C->Outputs.State.LpddrWriteLatencySetB, 1);
    for (UINT8 Ch = 0; Ch < 2; Ch++)
      for (UINT8 R = 0; R < 2; R++) EXPECT_FALSE(Missed(Ch, R)) << K.Rate << " set B, rank " << int(R);
    for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].Timing[0][TIMING_TCWL] = K.SetA;
    Run([&] { ProgramChannelTimings(C); });
    for (UINT8 Ch = 0; Ch < 2; Ch++)
      for (UINT8 R = 0; R < 2; R++) EXPECT_TRUE(Missed(Ch, R)) << K.Rate << " controller at set A, rank " << int(R);
  }
}

}  // namespace
