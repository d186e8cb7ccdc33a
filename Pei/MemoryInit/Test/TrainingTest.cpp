// The training layer: test-engine programming and runs, the controller-idle
// wait, training-parameter access, and the margin searches and sweeps against
// the controller model's DRAM eye (a pass region that moves with the registers).
#include "MemoryInitFixture.h"

#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Register/McTestRegs.h>

#include <cmath>

namespace {

using namespace McTestRegs;

// Most tests go the same way: Placed fills a context and sets each lane to the centre of the
// model's eye, SetupBasicTest and SetTestRankMap program the engine, SetStart gives the search its
// starting margins, and the result is compared with an edge worked out from the eye's true shape.
// The cache in the context, the controller registers and the DRAM model hold the same settings, so
// a test that changes one has to update the others.
class TrainingTest : public MemoryInitFixture {
protected:
  // Both channels populated with DIMM 0 (two ranks) of Type.
  MEMORY_INIT_CONTEXT *Populated(UINT32 Type = MRC_TYPE_DDR4) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = Type;
    C->Outputs.ControllerStatus = 2;
    // Period and rate must agree: two transfers per 0.938 ns clock are 2133 MT/s.
    C->Outputs.ClockPeriod = 938000;
    C->Outputs.DataRate = 2133;
    C->Outputs.BytesPerChannel = 8;
    C->Inputs.BoardType = 1;
    C->Inputs.Ddr4Termination = 1;
    C->Inputs.CpuFamilyModel = 0x406E0;
    // The model has its own DDR4 flag, which has to follow the type in the context.
    Mem->Controller->Ddr4 = Type == MRC_TYPE_DDR4;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      Out.Status = 2;
      Out.DimmCount = 1;
      Out.RankPresent = 3;
      Out.Dimm[0].Status = 2;
      Out.Dimm[0].MemoryType = Type;
      Out.Dimm[0].Ranks = 2;
      Out.Dimm[0].DeviceWidth = 8;
      Out.Dimm[0].Rows = 65536;
      Out.Dimm[0].Columns = 1024;
    }
    return C;
  }
  template <class F> auto Engine(F Body) {
    // The result is declared before the run and assigned inside it, so the body must return a
    // value. Calls without a result go through Run directly.
    decltype(Body()) Result{};
    Run([&] { Result = Body(); });
    return Result;
  }
  Host::DramEyeModel &Eye() { return Mem->Controller->Eye; }
  uint64_t Reg(uint32_t Offset, uint32_t Width = 4) { return Mem->Controller->Get(Offset, Width); }
  static double Mean(const std::array<Host::BitEye, 8> &Bits, double Host::BitEye::*Field) {
    double Sum = 0;
    for (const auto &B : Bits) Sum += B.*Field;
    return Sum / 8;
  }
  static int Round(double V) { return int(std::lround(V)); }

  // Every lane at its true centre: cache and registers, DRAM Vref, generator fields.
  void PlaceAtTruth(MEMORY_INIT_CONTEXT *C) {
    BOOLEAN Ddr4 = C->Outputs.MemoryType == MRC_TYPE_DDR4;
    // The new value starts from the recorded copy, so the bits outside the fields replaced below
    // keep their setting.
    UINT32 Generator = C->PassRecord->RegisterCopies.GeneratorVrefOffsets;
    double CommandSum = 0;
    int CommandCount = 0;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
      double WriteVrefSum = 0;
      for (UINT8 R = 0; R < 2; R++) {
        const Host::RankEye &E = Eye().Truth[Ch][R];
        CommandSum += E.CommandVrefCentre;
        CommandCount++;
        int DeviceSum = 0;
        for (UINT8 B = 0; B < 9; B++) {
          UINT8 Strobe = UINT8(Round(Mean(E.Bit[B], &Host::BitEye::ReadCentre)));
          T.ReadStrobeDelayA[R][B] = T.ReadStrobeDelayB[R][B] = Strobe;
          // Stored in steps of two units as six bits of two's complement. The edge calculations
          // undo this with 2.0 * SignExtendBitField(..., 6, 8).
          T.ReadVref[B] = UINT8(Round(E.Bit[B][0].ReadVrefCentre / 2) & 0x3F);
          T.RcvEnDelay[R][B] = UINT16(Round(E.RcvEnCentre[B]));
          T.TxStrobeDelay[R][B] = 64;
          T.TxDataDelay[R][B] = UINT16(64 + Round(Mean(E.Bit[B], &Host::BitEye::WriteCentre)));
          // 8 is the middle setting of the 0 to 15 deskew range, and PER_BIT_CENTRE is written to
          // the matching registers below.
          for (UINT8 Bit = 0; Bit < 8; Bit++) T.RxPerBit[R][B][Bit] = T.TxPerBit[R][B][Bit] = T.PerBit3[R][B][Bit] = 8;
          int Vref = Round(E.Bit[B][0].WriteVrefCentre);
          WriteVrefSum += Vref;
          UINT8 Code = VrefOffsetToMr6Code(INT8(Vref));
          C->Outputs.Channel[Ch].DeviceVref[R][B] = Code;
          // The code goes straight into the DRAM model, each device with its own value, without a
          // mode-register write.
          Mem->Controller->Dram[Ch][R].VrefCode[B] = UINT8(Code & 0x7F);
          if (B < 8) DeviceSum += Vref;
        }
        // A rank has one MR6 value for its devices, so it gets the mean of the eight data lanes;
        // the ninth is left out. The integer division drops the fraction toward zero: a sum of -20
        // gives -2.
        C->Outputs.Channel[Ch].ModeRegisters[0][R][6] = VrefOffsetToMr6Code(INT8(DeviceSum / 8));
      }
      int ChannelVref = Round(WriteVrefSum / 18);
      // Only DDR3 and LPDDR3 take the write Vref from the generator. Its field is seven bits in
      // two's complement, so a mean of -3 is stored as 0x7D. The mean runs over 18 lanes, two
      // ranks of nine.
      if (!Ddr4) Generator = (Generator & ~(0x7Fu << VrefFieldShift(Ch))) | (UINT32(ChannelVref) & 0x7F) << VrefFieldShift(Ch);
      for (UINT8 B = 0; B < 9; B++) T.OffsetTrainCache[B] = 0;
    }
    // The lowest seven bits are the command Vref, one value for both channels, hence the mean over
    // the four ranks.
    Generator = (Generator & ~0x7Fu) | (UINT32(Round(CommandSum / CommandCount)) & 0x7F);
    C->PassRecord->RegisterCopies.GeneratorVrefOffsets = Generator;
    Run([&] {
      MchBarWrite32(C, kVrefGenerator, Generator);
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (UINT8 R = 0; R < 2; R++) {
          for (UINT8 B = 0; B < 9; B++) {
            WriteRxRankTiming(C, Ch, R, B, 255, 0);
            WriteTxRankTiming(C, Ch, R, B, 255, 0);
            MchBarWrite32(C, MchBarRegs::DataLane(Ch, B, RxRankPerBit(R)), PER_BIT_CENTRE);
            MchBarWrite32(C, MchBarRegs::DataLane(Ch, B, TxRankPerBit(R)), PER_BIT_CENTRE);
          }
        }
        for (UINT8 B = 0; B < 9; B++) MchBarWrite32(C, GetDataOffsetTrainReg(Ch, B), 0);
      }
    });
  }

  // Where a lane's errors reach about 4 a loop (the edge the searches estimate):
  // the smallest move, in steps, at which the summed errors of its bits get there.
  template <class F> static double EdgeWhere(F ErrorsAt) {
    // The scan starts inside the eye and moves outward in steps of 0.002, far finer than the
    // tolerances of the tests. It gives 0 if the start already has 4 errors, and about 80 if the
    // edge is not met.
    double Move = 0;
    while (Move < 80 && ErrorsAt(Move) < 4.0) Move += 0.002;
    return Move;
  }
  // Negative inside the eye, 0 on its edge and positive outside: a point 3 steps from the centre
  // of an eye with half-width 10 gives -7.
  static double Excess1D(double Point, double Centre, double Half) { return std::fabs(Point - Centre) - Half; }
  // The eye is an ellipse, so it gets narrower the further the other axis is from its centre. Half
  // 10, Other 3 and OtherHalf 5 give 10 * sqrt(1 - 0.36) = 8. Beyond the ellipse the max holds the
  // root at 0 instead of NaN.
  static double EllipseHalf(double Half, double Other, double OtherHalf) {
    double D = Other / OtherHalf;
    return Half * std::sqrt(std::max(0.0, 1 - D * D));
  }

  // Edge of a byte's read-timing eye on Side (steps from the placed strobe).
  double ReadTimingEdge(MEMORY_INIT_CONTEXT *C, UINT8 Ch, UINT8 R, UINT8 B, UINT8 Side) {
    const auto &T = C->Outputs.Channel[Ch].Training;
    double P = T.ReadStrobeDelayA[R][B];
    double Vref = 2.0 * INT8(SignExtendBitField(T.ReadVref[B], 6, 8));
    return EdgeWhere([&](double Move) {
      double Sum = 0;
      for (const auto &L : Eye().Truth[Ch][R].Bit[B]) {
        double Half = EllipseHalf(L.ReadHalfWidth, Vref - L.ReadVrefCentre, L.ReadVrefHalf);
        // Side 0 moves the strobe down and side 1 up. The errors of the eight bits are added
        // because the search sees one count per byte, so the edge can come before any single bit
        // reaches 4.
        Sum += Host::DramEyeModel::ErrorsPerLoop(Excess1D(P + (Side == 0 ? -Move : Move), L.ReadCentre, Half));
      }
      return Sum;
    });
  }

  MEMORY_INIT_CONTEXT *Placed(UINT32 Type = MRC_TYPE_DDR4) {
    MEMORY_INIT_CONTEXT *C = Populated(Type);
    PlaceAtTruth(C);
    return C;
  }
  UINT32 *Results(MEMORY_INIT_CONTEXT *C) { return C->Outputs.Training.MarginResults; }
  // Starts are in tenths of a step, the unit in which the searches also return their results: 50
  // is 5 steps.
  void SetStart(MEMORY_INIT_CONTEXT *C, UINT8 Kind, UINT8 Rank, UINT32 Tenths) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 B = 0; B < 9; B++) {
        for (UINT8 S = 0; S < 2; S++) Results(C)[MarginIndex(Kind, Rank, Ch, B, S)] = Tenths;
      }
    }
  }
};

constexpr UINT8 kLanes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// ---- Pure helpers ---------------------------------------------------------------------
TEST(TrainingHelpers, ErrorLogAndEdgeEstimate) {
  // The expected logs are ten times the base-8 logarithm, rounded: 2 errors give 3, 4 give 7, 64
  // give 20. One error would come out as 0 and is given 1, to tell it from no error.
  const std::pair<UINT32, UINT32> Logs[] = {{0, 0}, {1, 1}, {2, 3}, {4, 7}, {8, 10}, {64, 20}, {512, 30}};
  for (auto [Count, Log] : Logs) EXPECT_EQ(ErrorCountLog(Count), Log) << Count;
  EDGE_ESTIMATE_STATS S{};
  // The results place log 7, which is 4 errors, on the line through the two logs. For 3 and 11
  // that is (7 - 3) / 8, half a step past 60, so 65. For 1 and 4 it is (7 - 1) / 3, two steps
  // past, so 80. Equal logs have no slope and give 60; a first log already far above 7 gives 50.
  // Each call raises a different counter.
  EXPECT_EQ(EstimateMarginEdge(5, 3, 3, &S), 60u);
  EXPECT_EQ(EstimateMarginEdge(5, 3, 11, &S), 65u);
  EXPECT_EQ(EstimateMarginEdge(5, 1, 4, &S), 80u);
  EXPECT_EQ(EstimateMarginEdge(5, 0xFE, 0xFF, &S), 50u);
  EXPECT_EQ(S.FlatCount, 1u);
  EXPECT_EQ(S.InterpolatedCount, 1u);
  EXPECT_EQ(S.ExtrapolatedCount, 1u);
  EXPECT_EQ(S.SteepCount, 1u);
}

TEST(TrainingHelpers, SearchLaneTransitions) {
  // The rows of the lane table that move the log counts (64 errors log to 20).
  struct Case {
    const char *Name;
    MARGIN_LANE_STATE Before;
    BOOLEAN Pass;
    std::array<UINT8, 4> Log;
    UINT8 LastPass;
    BOOLEAN PassFound, FailFound;
  } Cases[] = {
      {"outer pass, one beyond", {4, 5, 5, 5, {1, 2, 3, 4}, FALSE, FALSE, FALSE}, TRUE, {2, 0, 4, 0}, 5, TRUE, FALSE},
      {"outer fail, two beyond", {4, 6, 4, 6, {1, 2, 3, 4}, TRUE, FALSE, FALSE}, FALSE, {1, 2, 3, 20}, 4, TRUE, TRUE},
      {"inner fail at the last pass", {3, 6, 3, 3, {9, 8, 7, 6}, FALSE, FALSE, FALSE}, FALSE, {0, 9, 20, 7}, 2, FALSE, TRUE},
      {"inner fail one below", {4, 6, 3, 3, {9, 8, 7, 6}, FALSE, FALSE, FALSE}, FALSE, {0, 0, 20, 8}, 2, FALSE, TRUE},
      // Log3 takes the count and the three-byte shift puts the old Log0 over it.
      {"inner fail two below", {5, 6, 3, 3, {9, 8, 7, 6}, FALSE, FALSE, FALSE}, FALSE, {0, 0, 0, 9}, 2, FALSE, TRUE},
      {"inner fail three below", {6, 7, 3, 3, {9, 8, 7, 6}, FALSE, FALSE, FALSE}, FALSE, {0, 0, 0, 0}, 2, FALSE, TRUE},
  };
  // The four logs shift as the known range moves. An outer pass turns 1, 2, 3, 4 into 2, 0, 4, 0:
  // the second and fourth entries each move one place down. An inner fail moves them the other
  // way: 9, 8, 7, 6 become 0, 9, 20, 7, with 20 for the new count. The further in the failure
  // lies, the fewer old entries survive, down to none at three steps.
  for (const Case &K : Cases) {
    MARGIN_LANE_STATE L = K.Before;
    UpdateMarginLane(&L, K.Pass, K.Pass ? 0 : 64);
    // The outer parentheses keep the preprocessor from splitting the array expression at its
    // commas.
    EXPECT_EQ((std::array<UINT8, 4>{L.Log[0], L.Log[1], L.Log[2], L.Log[3]}), K.Log) << K.Name;
    EXPECT_EQ(L.LastPass, K.LastPass) << K.Name;
    EXPECT_EQ(L.PassFound, K.PassFound) << K.Name;
    EXPECT_EQ(L.FailFound, K.FailFound) << K.Name;
  }
}

TEST(TrainingHelpers, BitsListsAndWords) {
  // Bit 6 is the sign of a seven-bit field, so 0x41 gets bit 7 set as well, while 0x3F is positive
  // and stays as it is.
  EXPECT_EQ(SignExtendBitField(0x41, 7, 8), 0xC1);
  EXPECT_EQ(SignExtendBitField(0x3F, 7, 8), 0x3F);
  // Positions count from 1, so that 0 can mean no bit. The all-ones word also gives 0, where the
  // counting would suggest 32.
  EXPECT_EQ(FindHighestSetBit(0), 0);
  EXPECT_EQ(FindHighestSetBit(0xFFFFFFFFu), 0);
  EXPECT_EQ(FindHighestSetBit(127), 7);
  EXPECT_EQ(FindHighestSetBit(128), 8);
  EXPECT_EQ(CountSetBits(0xF0F0), 8);
  const UINT8 List[] = {4, 7, 7};
  EXPECT_EQ(FindByteInList(7, List, 3), 2);
  EXPECT_EQ(FindByteInList(9, List, 3), 0);
  UINT32 Values[] = {3, 9, 1, 9, 0xFFFFFFFFu};
  SortDescending32(Values, 5);
  EXPECT_EQ(std::vector<UINT32>(Values, Values + 5), (std::vector<UINT32>{0xFFFFFFFFu, 9, 9, 3, 1}));
  UINT32 Word, Bank, Select;
  SplitCommandWord(0x03F9, 0x7FF, &Word, &Bank, &Select);   // flags: select 1, bits 3-5 7, bit 6 1, bank 7
  EXPECT_EQ(Word, (7u << 11) | BIT10 | 0x3FFu);
  EXPECT_EQ(Bank, 7u);
  EXPECT_EQ(Select, 4u);   // bits 0 and 2 exchanged
  EXPECT_EQ(ShiftLeftSigned(1, 31), 0x80000000u);
  // A negative count shifts right. A count of 32 gives 0, a case the plain C++ shift leaves
  // undefined for 32-bit values.
  EXPECT_EQ(ShiftLeftSigned(0x80, -4), 8u);
  EXPECT_EQ(ShiftLeftSigned(1, 32), 0u);
  // Several parameters share one result kind: 5, 17 and 33 use kind 2. The search tests depend on
  // this: a search of parameter 2 is read back under kind 3, and one of parameter 5 under kind 2.
  const UINT8 Kinds[][2] = {{0, 4}, {1, 1}, {2, 3}, {3, 0}, {5, 2}, {6, 5}, {11, 4}, {12, 6}, {13, 7}, {17, 2}, {33, 2}, {40, 0}};
  for (const auto &K : Kinds) EXPECT_EQ(GetMarginResultIndex(K[0]), K[1]) << int(K[0]);
}

// ---- Test engine programming ----------------------------------------------------------
TEST_F(TrainingTest, RankMapLoopCountsAndPresets) {
  MEMORY_INIT_CONTEXT *C = Populated();
  C->Outputs.Channel[1].RankPresent = 0xA;   // ranks 1 and 3
  EXPECT_EQ(Engine([&] { return SetTestRankMap(C, 1, 0xF); }), 2);
  // The map has one nibble per tested rank, lowest first: logical rank 0 is physical rank 1 and
  // logical rank 1 is physical rank 3. The wrap address holds the last logical rank, 1.
  EXPECT_EQ(Reg(TestRankMap(1)), 0x31u);
  EXPECT_EQ((Reg(TestWrapAddress(1), 8) >> 56) & 7, 1u);
  EXPECT_TRUE(Reg(TestControl(1)) & kTestControlEnable);
  // Mask 0x5 asks for ranks 0 and 2, while only 1 and 3 are present. With nothing left to test,
  // the channel's engine is switched off.
  EXPECT_EQ(Engine([&] { return SetTestRankMap(C, 1, 0x5); }), 0);   // none of them present
  EXPECT_EQ(Reg(TestRankMap(1)), 0u);
  EXPECT_FALSE(Reg(TestControl(1)) & kTestControlEnable);

  struct Row { UINT8 Exponent; UINT32 Loops; };
  const UINT32 Lane[4] = {4, 0, 7, 0};
  TEST_RECORD Record{};
  // The count is 2 to the power of (exponent - 7), but at least 1: 10 gives 8, 17 gives 1024, and
  // both 7 and 5 give 1.
  for (Row R : {Row{10, 8}, Row{5, 1}, Row{7, 1}, Row{17, 1u << 10}}) {
    Engine([&] { return SetupTrainingTest(C, 1, 0, 128, R.Exponent, &Record, 0, Lane, 0, 0); });
    EXPECT_EQ(Reg(TestLoopCount(0)), R.Loops) << int(R.Exponent);
    EXPECT_EQ(Reg(TestControl(1)) & 0xFFFFFFFFu, 0u);   // a channel outside the mask gets 0
  }
  // Presets leave the test kind and the loop exponent (at least 1).
  Engine([&] { return SetupBasicTest(C, 3, 7, 1); });
  EXPECT_EQ(C->Outputs.Training.TestKind, 0);
  EXPECT_EQ(C->Outputs.Training.TestLoopExponent, 1);
  EXPECT_EQ(Reg(Ch(kStopControl, 1)), 0xFFFF1001u);
  Engine([&] { return SetupDefaultTest(C, 3, 12, 0); });
  EXPECT_EQ(C->Outputs.Training.TestKind, 2);
  EXPECT_EQ(C->Outputs.Training.TestLoopExponent, 8);
  EXPECT_EQ(Reg(Ch(kCommandPatternEnable, 0)), 1u);
  EXPECT_EQ(Reg(Ch(kCommandControl, 0)), 0x8690u);   // lane record's fourth value 2: no bit 1
  Engine([&] { return SetupCommandTest(C, 3); });
  EXPECT_EQ(C->Outputs.Training.TestLoopExponent, 1);
  EXPECT_EQ(Reg(TestControl(0)) & 0xFFFFFFFFu, 0x11001800u);   // command kind 2
}

TEST_F(TrainingTest, PatternBufferAddressesAreClampedTo4095) {
  MEMORY_INIT_CONTEXT *C = Populated();
  Mem->Controller->ClearWrites();
  Run([&] { LoadPatternBufferEntries(C, 0, 0x01010101u, 2, 4094); });
  std::vector<uint64_t> Addresses;
  // A register read shows only the last value, so the sequence of addresses is taken from the
  // model's log of writes. That is also why the log is cleared just before the load.
  for (const auto &W : Mem->Controller->Writes()) {
    if (W.Offset == kPatternBufferAddress) Addresses.push_back(W.Value);
  }
  ASSERT_EQ(Addresses.size(), 16u);   // eight chunks of two entries
  EXPECT_EQ(Addresses.front(), 4094u + kPatternBufferWrite);
  EXPECT_EQ(Addresses.back(), 4095u + kPatternBufferWrite);
  EXPECT_EQ(Reg(Ch(kPatternBufferChunk, 1)), 0u);   // loading ended
}

// ---- Test run --------------------------------------------------------------------------
TEST_F(TrainingTest, SubTestsStartsAndStops) {
  MEMORY_INIT_CONTEXT *C = Placed();
  const UINT8 Loops[4] = {1, 1, 1, 1};
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  // The write log is filtered to the start register, so each entry is one start of the engine, and
  // its value shows how that start was made.
  auto Starts = [&] {
    std::vector<uint64_t> Out;
    for (const auto &W : Mem->Controller->Writes()) {
      if (W.Offset == kTestStart) Out.push_back(W.Value);
    }
    return Out;
  };
  struct Row { UINT8 Kind; std::vector<uint64_t> Expected; };
  // Kind 0 starts the engine once, kind 1 four times, kind 2 seven times and kind 14 twice. Only
  // the first start of a call writes 5; the others write 1, so bit 2 goes out once per call and
  // later sub-tests do not repeat it.
  for (const Row &R : {Row{0, {5}}, Row{1, {5, 1, 1, 1}}, Row{2, {5, 1, 1, 1, 1, 1, 1}}, Row{14, {5, 1}}}) {
    Mem->Controller->ClearWrites();
    EXPECT_EQ(Engine([&] { return RunTrainingTest(C, 3, R.Kind, Loops, TRUE, 0); }), 0) << int(R.Kind);
    EXPECT_EQ(Starts(), R.Expected) << int(R.Kind);
  }
  // Errors on channel 1 only; the result stays inside the mask.
  Eye().InjectedErrors = {0, 9};
  // Channel 1 has 9 errors, but mask 1 tests only channel 0, so the result is 0. With mask 3 the
  // result is 2, the bit of channel 1.
  EXPECT_EQ(Engine([&] { return RunTrainingTest(C, 1, 0, Loops, TRUE, 0); }), 0);
  EXPECT_EQ(Engine([&] { return RunTrainingTest(C, 3, 0, Loops, TRUE, 0); }), 2);
  // A stopping mode ends the call after the failing sub-test, and the trial
  // turnaround does not stay behind.
  C->PassRecord->RegisterCopies.Channel[1].SavedTurnaround[0] = 0x0505;
  Run([&] { MchBarWrite32(C, Ch(kStopControl, 1), kStopControlBase + 0x1000); });
  Mem->Controller->ClearWrites();
  EXPECT_EQ(Engine([&] { return RunTrainingTest(C, 3, 14, Loops, TRUE, 0); }), 2);
  // Kind 14 made two starts above. Here the first one already fails, so the second is not made.
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Reg(Ch(kTurnaround, 1)), 0x0505u);
  // An engine that never reports done: bounded, and every channel fails.
  Eye().InjectedErrors = {0, 0};
  Eye().DoneNeverSet = true;
  EXPECT_EQ(Engine([&] { return RunTrainingTest(C, 3, 0, Loops, TRUE, 0); }), 3);
}

TEST_F(TrainingTest, ControllerIdleWaitAndTxtStep) {
  MEMORY_INIT_CONTEXT *C = Populated();
  EXPECT_EQ(Engine([&] { return WaitControllerIdle(C); }), 0u);
  // A successful wait takes its request back. After the timeout below the request bit is still
  // set, so the two endings can be told apart in the register.
  EXPECT_FALSE(Reg(kIdleRequest) & kIdleRequestBit);
  Eye().IdleStuck = true;
  uint64_t Start = M->clock().Now();
  EXPECT_EQ(Engine([&] { return WaitControllerIdle(C); }), MRC_POLL_TIMEOUT);
  // The limit (10000 time-stamp units of 1 ms) plus 1440 ticks (60 us).
  EXPECT_GE(M->clock().Now() - Start, 10'000'000'000ull + 60'000ull);
  EXPECT_TRUE(Reg(kIdleRequest) & kIdleRequestBit);
  // The TXT step goes on whatever the launch reports.
  C->Inputs.HostServices->RunTxtAcmFunction7 = []() EFIAPI -> EFI_STATUS { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(Engine([&] { return RunTxtAcmStep(C); }), 0u);
}

// ---- Training parameters -----------------------------------------------------------------
TEST_F(TrainingTest, OffsetsAreClampedAndFanSplit) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3);
  auto Lane = [&](UINT8 Ch, UINT8 B) { return uint32_t(Reg(GetDataOffsetTrainReg(Ch, B))); };
  // Cuts a field out of the register and extends its sign, so negative offsets compare as plain
  // integers.
  auto Field = [](uint32_t Word, uint32_t Shift, uint32_t Bits) { return int(INT8(SignExtendBitField(UINT8((Word >> Shift) & ((1u << Bits) - 1)), UINT8(Bits), 8))); };
  struct Row { UINT8 Id; INT32 Offset; UINT8 Fan; uint32_t Shift, Bits; int Expected; };
  // The limits are those of the signed fields: six bits clamp 40 to 31 and -40 to -32, and the
  // seven-bit field clamps 100 to 63. Id 16 moves two fields at once: Vref takes the full 12 and
  // timing a third of it, -4 at fan point 0 and 4 at fan point 1.
  const Row Rows[] = {{1, 40, 0, 6, 6, 31}, {1, -40, 0, 6, 6, -32}, {4, 100, 0, 24, 7, 63},
                      {16, 12, 0, 24, 7, 12}, {16, 12, 0, 6, 6, -4}, {16, 12, 1, 6, 6, 4}};
  for (const Row &R : Rows) {
    EXPECT_EQ(Engine([&] { return GetSetMarginParameter(C, R.Id, R.Offset, R.Fan, FALSE, 0, 0, 2, 0, FALSE, 0, 0); }), 0u);
    EXPECT_EQ(Field(Lane(0, 2), R.Shift, R.Bits), R.Expected) << int(R.Id) << " " << R.Offset;
  }
  // Nothing cached without UpdateCache; a single lane never touches another's cache.
  for (UINT8 B = 0; B < 9; B++) EXPECT_EQ(UINT32(C->Outputs.Channel[0].Training.OffsetTrainCache[B]), 0u);
  // The TRUE argument asks for the cache to be updated, which the calls above left off. Offset 5
  // goes into the field at bit 12 of channel 1, byte 3, and the loop checks that the other 17
  // entries are still 0.
  Engine([&] { return GetSetMarginParameter(C, 2, 5, 0, FALSE, 1, 0, 3, 0, TRUE, 0, 0); });
  for (UINT8 B = 0; B < 9; B++) {
    EXPECT_EQ(UINT32(C->Outputs.Channel[1].Training.OffsetTrainCache[B]), B == 3 ? 5u << 12 : 0u) << int(B);
    EXPECT_EQ(UINT32(C->Outputs.Channel[0].Training.OffsetTrainCache[B]), 0u);
  }
  // The write offsets apply to the selected rank's writes.
  EXPECT_EQ((Reg(GetDataLaneReg80(1, 3)) >> 20) & 0xF, 2u);
  // Id 33 at fan point 0: the generator moves by 5/4 of the offset, the timing not at all.
  EXPECT_EQ(Engine([&] { return GetSetMarginParameter(C, 33, 8, 0, FALSE, 0, 0, 0, 0, FALSE, 0, 0); }), 0u);
  // 8 x 5 / 4 = 10, read from channel 0's field at bit 14.
  EXPECT_EQ(Field(uint32_t(Reg(kVrefGenerator)), 14, 7), 10);
  EXPECT_EQ(Field(Lane(0, 0), 12, 6), 0);
  EXPECT_EQ(Engine([&] { return GetSetMarginParameter(C, 7, 1, 0, FALSE, 0, 0, 0, 0, FALSE, 0, 0); }), MRC_UNSUPPORTED);
  EXPECT_EQ(Engine([&] { return GetSetMarginParameter(C, 34, 1, 0, FALSE, 0, 0, 0, 0, FALSE, 0, 0); }), MRC_UNSUPPORTED);
}

TEST_F(TrainingTest, Ddr4WriteVrefGoesThroughMr6WithItsClamp) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  C->Outputs.Channel[0].ModeRegisters[0][0][6] = VrefOffsetToMr6Code(0);
  for (auto [Offset, Expected] : {std::pair<INT32, int>{50, 36}, {-50, -35}}) {
    Engine([&, Offset = Offset] { return GetSetMarginParameter(C, 5, Offset, 0, FALSE, 0, 1, 0, 0, FALSE, 0, 0); });
    // The DRAM took the clamped offset (-37 reaches the code's own floor of -35).
    uint32_t Code = Mem->Controller->Dram[0][0].VrefCode[0];
    // Bit 6 of the code selects one of two ranges with different zero points: code 49 is 49 - 13 =
    // 36, and 0x41 is 1 - 36 = -35. This turns the code back into the offset that
    // VrefOffsetToMr6Code started from.
    double Offset6 = (Code & 0x40) ? double(Code & 0x3F) - 36 : double(Code) - 13;
    EXPECT_EQ(int(Offset6), Expected) << Offset;
  }
  // Training mode bit 7 was set for the first two writes and clear for the last.
  EXPECT_EQ(Mem->Controller->Dram[0][0].Mr[6] & BIT7, 0u);
  // The search moves the DRAM but not the cached mode register, so the trained value is still
  // there to go back to.
  EXPECT_EQ(UINT16(C->Outputs.Channel[0].ModeRegisters[0][0][6]), VrefOffsetToMr6Code(0));   // cache kept
}

TEST_F(TrainingTest, ChannelTimingGroups) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  // Both fields of the command register are seven bits wide, so 200 is held at 127 in each.
  EXPECT_EQ(Engine([&] { return UpdateChannelTimingOffset(C, 1, 1, 0, 0, 200, TRUE); }), 0u);
  EXPECT_EQ(Reg(kCommandTiming1 + 0x100), 127u | 127u << 7);
  // Rank mask 0x2 touches only rank 1's field, which starts at bit 7.
  EXPECT_EQ(Engine([&] { return UpdateChannelTimingOffset(C, 0, 4, 0x2, 0, 9, TRUE); }), 0u);
  EXPECT_EQ(Reg(kControlTiming), 9u << 7);
  UINT16 Max = 0;
  GetMaxCommandTiming(C, 1, 0xF, &Max);
  EXPECT_EQ(Max, 127);
  // The clock of a rank moves its data timings with it.
  C->Outputs.Channel[0].Training.TxDataDelay[0][2] = 100;
  // Moving a rank's clock by 3 shifts its write data from 100 to 103, in the cache as well as in
  // the register. Otherwise the data would lose its place relative to the clock.
  EXPECT_EQ(Engine([&] { return UpdateChannelTimingOffset(C, 0, 0, 0x1, 0, 3, TRUE); }), 0u);
  EXPECT_EQ(C->Outputs.Channel[0].Training.ClockValue[0], 3);
  EXPECT_EQ(UINT16(C->Outputs.Channel[0].Training.TxDataDelay[0][2]), 103);
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 2, TxRankTiming(0))) & 0x1FF, 103u);
  // Group 7 is not one the function handles, and it answers with 3.
  EXPECT_EQ(Engine([&] { return UpdateChannelTimingOffset(C, 0, 7, 0, 0, 0, TRUE); }), 3u);
}

TEST_F(TrainingTest, LpddrChannelTimingsFollowTheBoard) {
  // A board whose clock sub-channels serve lanes 0, 1, 4, 5 and 2, 3, 6, 7,
  // and whose control pins go to ranks 1, 0, 1, 0 on channel 0 (nibble 0x5)
  // and 0, 1, 0, 1 on channel 1 (0xA).
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_LPDDR3);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    // One bit per lane: 0x33 is lanes 0, 1, 4 and 5, and 0xCC the other four. The two masks share
    // no lane, so each lane follows one clock only.
    C->Inputs.Channel[Ch].Board12[0] = 0x33;
    C->Inputs.Channel[Ch].Board12[1] = 0xCC;
  }
  // The low nibble belongs to channel 0 and the high one to channel 1.
  C->MemoryConfig[MEMCFG_LPDDR_DQ_BYTE_MAP] = 0xA5;
  MRC_TRAINING_CACHE &T = C->Outputs.Channel[0].Training;
  for (UINT8 B = 0; B < 8; B++) T.TxDataDelay[0][B] = 100;
  // The clock of sub-channel 0 moves its own lanes' data timings only.
  EXPECT_EQ(Engine([&] { return UpdateChannelTimingOffset(C, 0, 0, 0x3, 1, 3, TRUE); }), 0u);
  for (UINT8 B = 0; B < 8; B++) EXPECT_EQ(T.TxDataDelay[0][B], (0x33 >> B) & 1 ? 103 : 100) << int(B);
  // Control: each pin's field holds the value of the rank the board routes to it,
  // the third the mean of pins 2 and 3.
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    Engine([&] { return UpdateChannelTimingOffset(C, Ch, 4, 0x1, 3, 20, TRUE); });
    Engine([&] { return UpdateChannelTimingOffset(C, Ch, 4, 0x2, 3, 40, TRUE); });
  }
  // Rank 0 was given 20 and rank 1 40. Channel 0 routes its first two pins to ranks 1 and 0, so
  // the fields read 40 and 20; channel 1 routes them the other way round. The third field is (20 +
  // 40) / 2 = 30 on both.
  EXPECT_EQ(Reg(kControlTimingB), 40u | 20u << 7 | 30u << 14);
  EXPECT_EQ(Reg(kControlTimingB + 0x100), 20u | 40u << 7 | 30u << 14);
  EXPECT_EQ((Reg(kControlTiming) >> 14) & 0x7F, 0u) << "rank 2's field";
  // With the high-rate termination flag the third field of 0x1C18 takes rank 0's value.
  C->Outputs.State.LpddrOdtActive = 1;
  Engine([&] { return UpdateChannelTimingOffset(C, 0, 4, 0x2, 3, 50, TRUE); });
  // Rank 1 now has 50 in the second field, while rank 0's 20 appears in the first and again in the
  // third.
  EXPECT_EQ(Reg(kControlTiming), 20u | 50u << 7 | 20u << 14);
}

// ---- Searches against the DRAM eye ------------------------------------------------------
TEST_F(TrainingTest, ByteSearchFindsEveryLanesEdgesAndRestores) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  SetStart(C, 1, 0, 50);
  EDGE_ESTIMATE_STATS Stats{};
  EXPECT_EQ(Engine([&] { return SearchByteMargins(C, Results(C), 3, 0, 0, 1, kLanes, 31, &Stats); }), 0u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 B = 0; B < 8; B++) {
      for (UINT8 S = 0; S < 2; S++) {
        // The expected edge uses the cache that PlaceAtTruth filled, so it also shows that the
        // search leaves the cached strobe alone. Both sides are in tenths, and the tolerance of 5
        // is half a step.
        double Expected = 10 * ReadTimingEdge(C, Ch, 0, B, S);
        EXPECT_NEAR(double(Results(C)[MarginIndex(1, 0, Ch, B, S)]), Expected, 5.0)
            << "channel " << int(Ch) << " byte " << int(B) << " side " << int(S);
      }
      EXPECT_EQ(Reg(GetDataOffsetTrainReg(Ch, B)), 0u);   // back at offset 0
    }
  }
  EXPECT_GT(Stats.InterpolatedCount + Stats.ExtrapolatedCount + Stats.SteepCount, 0u);
}

TEST_F(TrainingTest, ByteSearchLowersStartsToTheRoomAndEndsClosedLanesAtOneStep) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  // Byte 5 of channel 0 sits 3 steps above 0: its room downward is 3.
  auto &T = C->Outputs.Channel[0].Training;
  // Both strobe delays are lowered together and then written to the lane, since the search takes
  // its room from the cache while the model reads the registers.
  T.ReadStrobeDelayA[0][5] = T.ReadStrobeDelayB[0][5] = 3;
  Run([&] { WriteRxRankTiming(C, 0, 0, 5, 255, 0); });
  // The numbers are channel, rank, byte and bit. Bits run from 0 to 7, and 8 closes the whole
  // byte.
  Eye().ClosedLanes.push_back({1, 0, 4, 8});
  SetStart(C, 1, 0, 90);
  UINT32 *Entry = &Results(C)[MarginIndex(1, 0, 0, 5, 0)];
  UINT32 SeenAtFirstRun = 0;
  bool First = true;
  // The table entry is sampled at the first engine run, because later runs change it. During the
  // search it holds whole steps and not tenths: the start of 90 becomes 9 and is then lowered to
  // the room of 3. The finished entry is in tenths again, so 10 below means one step.
  Mem->Controller->OnWrite(kTestStart, [&](uint64_t, uint32_t, uint64_t Value) {
    if (First && (Value & kTestRun)) SeenAtFirstRun = *Entry;
    if (Value & kTestRun) First = false;
  });
  Engine([&] { return SearchByteMargins(C, Results(C), 3, 0, 0, 1, kLanes, 31, nullptr); });
  EXPECT_EQ(SeenAtFirstRun, 3u);
  // Three steps below the eye the lane fails all the way in to 0: one step.
  EXPECT_EQ(*Entry, 10u);
  EXPECT_EQ(Results(C)[MarginIndex(1, 0, 1, 4, 0)], 10u);
  EXPECT_EQ(Results(C)[MarginIndex(1, 0, 1, 4, 1)], 10u);
}

TEST_F(TrainingTest, RankSearchGivesOneValuePerChannel) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  SetStart(C, 2, 0, 50);
  Engine([&] { return SearchRankMargins(C, Results(C), 3, 1, 1, 5, TRUE, 36, nullptr); });
  SetStart(C, 2, 1, 50);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    // Expected: where the channel's summed errors reach the edge, every device at the rank's Vref.
    double Rank = Mr6CodeToVrefOffset(UINT8(C->Outputs.Channel[Ch].ModeRegisters[0][0][6] & 0x7F));
    const auto &T = C->Outputs.Channel[Ch].Training;
    auto Edge = [&](int Direction) {
      return EdgeWhere([&](double Move) {
        double Sum = 0;
        // One result per channel means one error count, so the errors of 8 bytes x 8 bits are
        // added before looking for the edge. It comes earlier than the edge of an average byte.
        for (UINT8 B = 0; B < 8; B++) {
          for (const auto &L : Eye().Truth[Ch][0].Bit[B]) {
            // Distance of the write timing from the bit's own centre. It narrows the Vref range
            // through EllipseHalf even when the Vref is centred.
            double Dx = double(T.TxDataDelay[0][B]) - T.TxStrobeDelay[0][B] - L.WriteCentre;
            double Half = EllipseHalf(L.WriteVrefHalf, Dx, L.WriteHalfWidth);
            Sum += Host::DramEyeModel::ErrorsPerLoop(Excess1D(Rank + Direction * Move, L.WriteVrefCentre, Half));
          }
        }
        return Sum;
      });
    };
    double Low = Edge(-1), High = Edge(1);
    for (UINT8 B = 0; B < 8; B++) {
      // The channel's value is stored under each of its bytes, so code that reads the table by
      // byte needs no special case.
      EXPECT_EQ(Results(C)[MarginIndex(2, 0, Ch, B, 0)], Results(C)[MarginIndex(2, 0, Ch, 0, 0)]);
    }
    EXPECT_NEAR(double(Results(C)[MarginIndex(2, 0, Ch, 0, 0)]), 10 * Low, 5.0) << int(Ch);
    EXPECT_NEAR(double(Results(C)[MarginIndex(2, 0, Ch, 0, 1)]), 10 * High, 5.0) << int(Ch);
    // Every device back at its own value.
    for (UINT8 B = 0; B < 8; B++) {
      // The devices had different codes before the search put the rank's value on them, so each
      // one has to be given back its own.
      EXPECT_EQ(Mem->Controller->Dram[Ch][0].VrefCode[B], C->Outputs.Channel[Ch].DeviceVref[0][B] & 0x7F);
    }
  }
}

TEST_F(TrainingTest, RankSearchWithoutInterpolationGivesTheLastPassingValue) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  SetStart(C, 2, 0, 50);
  Engine([&] { return SearchRankMargins(C, Results(C), 3, 1, 1, 5, FALSE, 36, nullptr); });
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    double Rank = Mr6CodeToVrefOffset(UINT8(C->Outputs.Channel[Ch].ModeRegisters[0][0][6] & 0x7F));
    const auto &T = C->Outputs.Channel[Ch].Training;
    // The last whole step with no error on any lane of the channel.
    auto LastPass = [&](int Direction) {
      double Edge = EdgeWhere([&](double Move) {
        double Worst = -1e9;
        for (UINT8 B = 0; B < 8; B++) {
          for (const auto &L : Eye().Truth[Ch][0].Bit[B]) {
            double Dx = double(T.TxDataDelay[0][B]) - T.TxStrobeDelay[0][B] - L.WriteCentre;
            double Half = EllipseHalf(L.WriteVrefHalf, Dx, L.WriteHalfWidth);
            Worst = std::max(Worst, Excess1D(Rank + Direction * Move, L.WriteVrefCentre, Half));
          }
        }
        // Here a single error counts as a failure, which begins about 2/3 of a step inside the
        // eye's edge. Returning 4 or 0 turns that into the threshold EdgeWhere looks for, and the
        // floor gives the last whole step that still passes.
        return Worst > -2.0 / 3 ? 4.0 : 0.0;
      });
      return std::floor(Edge);
    };
    EXPECT_NEAR(double(Results(C)[MarginIndex(2, 0, Ch, 0, 0)]), 10 * LastPass(-1), 10.0) << int(Ch);
    EXPECT_NEAR(double(Results(C)[MarginIndex(2, 0, Ch, 0, 1)]), 10 * LastPass(1), 10.0) << int(Ch);
    // Without interpolation the result is a whole number of steps, so in tenths it divides by 10.
    EXPECT_EQ(Results(C)[MarginIndex(2, 0, Ch, 0, 0)] % 10, 0u);
  }
}

TEST_F(TrainingTest, BitSearchGivesTheLastPassingDeskewAndRestoresTheCentre) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  SetStart(C, 1, 0, 50);
  Engine([&] { return SearchByteMargins(C, Results(C), 3, 0, 0, 1, kLanes, 31, nullptr); });
  // 36 byte entries are 2 channels x 9 bytes x 2 sides, addressed as (Ch * 9 + B) * 2 + side. The
  // bit results start at 8, the middle of the deskew range.
  std::vector<UINT32> Bytes(36), Bits(MRC_BIT_RESULT_COUNT, 8);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 B = 0; B < 9; B++) {
      for (UINT8 S = 0; S < 2; S++) Bytes[(Ch * 9 + B) * 2 + S] = Results(C)[MarginIndex(1, 0, Ch, B, S)];
    }
  }
  Run([&] { SearchBitMargins(C, 3, 0, Bits.data(), Bytes.data(), 9); });
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 B = 0; B < 8; B++) {
      const auto &T = C->Outputs.Channel[Ch].Training;
      double P = T.ReadStrobeDelayA[0][B];
      // The mean of the two sides turned into whole steps: the sum of two values in tenths,
      // divided by 20. Sides of 62 and 58 give 6.
      INT32 Centre = INT32((Bytes[(Ch * 9 + B) * 2] + Bytes[(Ch * 9 + B) * 2 + 1]) / 20);
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        const auto &L = Eye().Truth[Ch][0].Bit[B][Bit];
        // Side 0: the strobe at P - (Centre - 2) moved further down by each nibble step above 8.
        double Vref = 2.0 * INT8(SignExtendBitField(T.ReadVref[B], 6, 8));
        double Half = EllipseHalf(L.ReadHalfWidth, Vref - L.ReadVrefCentre, L.ReadVrefHalf);
        double Room0 = (P - (Centre - 2)) - (L.ReadCentre - Half);
        // Side 1 counts mirrored: the nibble is 15 - v, and v moves the strobe up from P + Centre - 9.
        double Room1 = (L.ReadCentre + Half) - (P + (Centre - 2));
        // With 3 steps of room, side 0 passes up to floor(8 + 3 - 0.67) = 10. Side 1 counts from 7
        // and is mirrored: floor(7 + 3 - 0.67) = 9, stored as 15 - 9 = 6. More room therefore
        // means a higher nibble on side 0 and a lower one on side 1. The clamp keeps both in the
        // four-bit range.
        double Last0 = std::clamp(std::floor(8 + Room0 - 2.0 / 3), 0.0, 15.0);
        double Last1 = 15 - std::clamp(std::floor(7 + Room1 - 2.0 / 3), 0.0, 15.0);
        EXPECT_NEAR(double(Bits[BitResultIndex(Ch, B, Bit, 0)]), Last0, 1.0) << int(Ch) << "/" << int(B) << "/" << int(Bit);
        EXPECT_NEAR(double(Bits[BitResultIndex(Ch, B, Bit, 1)]), Last1, 1.0) << int(Ch) << "/" << int(B) << "/" << int(Bit);
      }
      EXPECT_EQ(Reg(MchBarRegs::DataLane(Ch, B, RxRankPerBit(0))), PER_BIT_CENTRE);
      EXPECT_EQ(Reg(GetDataOffsetTrainReg(Ch, B)), 0u);
    }
  }
}

TEST_F(TrainingTest, BitSearchOfAByteOrChannelValueGivesEachBitItsLastPass) {
  // Read timing (1) moves one offset per byte, the DDR3 write Vref (5, the
  // channel's generator field) one value per channel; every bit lane keeps its
  // own result, the last value it passed at, and the byte result is the
  // smallest of its bits'. The eyes are narrowed to keep the edges inside the
  // search's 15 steps.
  struct Case {
    const char *Name;
    UINT32 Type;
    UINT8 ParamId;
  } Cases[] = {{"read timing", MRC_TYPE_DDR4, MARGIN_READ_TIMING}, {"DDR3 write Vref", MRC_TYPE_DDR3, MARGIN_WRITE_VREF}};
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // The default machine has DDR4 modules, so the DDR3 case has to boot again before a context is
    // built on it.
    if (K.Type == MRC_TYPE_DDR3) BootWithDimms({{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr3lSpd()}});
    MEMORY_INIT_CONTEXT *C = Placed(K.Type);
    // The scale acts inside the model, so the half-widths used for the expected values below are
    // multiplied by the same 0.6.
    Eye().EyeScale = 0.6;
    Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
    Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
    std::vector<UINT32> Bytes(36, 0), Bits(MRC_BIT_RESULT_COUNT, 0);
    Run([&] { SearchBitMargins(C, 3, 0, Bits.data(), Bytes.data(), K.ParamId); });
    UINT32 Generator = UINT32(Reg(kVrefGenerator));
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      const auto &T = C->Outputs.Channel[Ch].Training;
      for (UINT8 B = 0; B < 8; B++) {
        for (UINT8 Side = 0; Side < 2; Side++) {
          double Dir = Side == 0 ? -1 : 1;
          UINT32 Smallest = 15;
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            const Host::BitEye &L = Eye().Truth[Ch][0].Bit[B][Bit];
            auto Excess = [&](double V) {
              if (K.ParamId == MARGIN_READ_TIMING) {
                double Vref = 2.0 * INT8(SignExtendBitField(T.ReadVref[B], 6, 8));
                double Half = EllipseHalf(L.ReadHalfWidth * 0.6, Vref - L.ReadVrefCentre, L.ReadVrefHalf * 0.6);
                return Excess1D(T.ReadStrobeDelayA[0][B] + Dir * V, L.ReadCentre, Half);
              }
              // Channel 0's field is at bit 14 and channel 1's at bit 7. Values from 64 up are
              // negative: 125 is 125 - 128 = -3.
              INT32 Field = INT32((Generator >> (Ch == 0 ? 14 : 7)) & 0x7F);
              double Vref = Field >= 64 ? Field - 128 : Field;
              double Dx = double(T.TxDataDelay[0][B]) - T.TxStrobeDelay[0][B] - L.WriteCentre;
              double Half = EllipseHalf(L.WriteVrefHalf * 0.6, Dx, L.WriteHalfWidth * 0.6);
              return Excess1D(Vref + Dir * V, L.WriteVrefCentre, Half);
            };
            // Counts the steps that pass, one at a time from 0. A step passes while the point is
            // at least 2/3 of a step inside the eye, and 15 is the search's own limit.
            UINT32 Last = 0;
            while (Last < 15 && Excess(Last + 1) <= -2.0 / 3) Last++;
            EXPECT_NEAR(double(Bits[BitResultIndex(Ch, B, Bit, Side)]), double(Last), 1.0)
                << int(Ch) << "/" << int(B) << "/" << int(Bit) << " side " << int(Side);
            // The smallest is taken over the measured bits and not the calculated ones, so the
            // byte result can be compared exactly, in tenths.
            Smallest = std::min(Smallest, Bits[BitResultIndex(Ch, B, Bit, Side)]);
          }
          EXPECT_EQ(Bytes[(Ch * 9 + B) * 2 + Side], 10 * Smallest) << int(Ch) << "/" << int(B);
        }
      }
      for (UINT8 B = 0; B < 8; B++) EXPECT_EQ(Reg(GetDataOffsetTrainReg(Ch, B)), 0u);
    }
    EXPECT_EQ(Reg(kVrefGenerator) & 0x1FFFFF, Generator & 0x1FFFFF) << "the searched parameter is back";
    // Each case needs a fresh machine and model, so the fixture is taken down and set up by hand.
    // The SetUp after the last case leaves something for the framework's own TearDown to take
    // down.
    TearDown();
    SetUp();
  }
}

TEST_F(TrainingTest, SweepCentresEveryLaneOnItsPassingRun) {
  MEMORY_INIT_CONTEXT *C = Placed();
  Eye().ClosedLanes.push_back({0, 1, 6, 8});
  EXPECT_EQ(Engine([&] { return SweepCenterParameter(C, 3, 1, TRUE, 7, FALSE); }), 0u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 B = 0; B < 8; B++) {
        const auto &T = C->Outputs.Channel[Ch].Training;
        if (Ch == 0 && R == 1 && B == 6) {
          EXPECT_EQ(T.ReadStrobeDelayA[R][B], 32);   // a closed lane does not move
          EXPECT_EQ(Results(C)[MarginIndex(1, R, Ch, B, 0)], 0u);
          continue;
        }
        // A byte passes only where its eight bits do, so the window runs from the highest of the
        // lower edges to the lowest of the upper ones.
        double Lowest = -1e9, Highest = 1e9;
        double Vref = 2.0 * INT8(SignExtendBitField(T.ReadVref[B], 6, 8));
        for (const auto &L : Eye().Truth[Ch][R].Bit[B]) {
          double Dy = (Vref - L.ReadVrefCentre) / L.ReadVrefHalf;
          double Half = L.ReadHalfWidth * std::sqrt(std::max(0.0, 1 - Dy * Dy));
          Lowest = std::max(Lowest, L.ReadCentre - Half);
          Highest = std::min(Highest, L.ReadCentre + Half);
        }
        EXPECT_NEAR(T.ReadStrobeDelayA[R][B], (Lowest + Highest) / 2, 1.0) << int(Ch) << "/" << int(R) << "/" << int(B);
        // The run holds the whole values with no errors: about 2/3 step in from each edge.
        double Passing = Highest - Lowest - 4.0 / 3;
        // The two sides together reach from the first to the last passing whole value, which can
        // be up to one step less than the length of the window. That is the 10 taken off, and the
        // tolerance of 14 covers where the whole values happen to fall.
        EXPECT_NEAR(double(Results(C)[MarginIndex(1, R, Ch, B, 0)] + Results(C)[MarginIndex(1, R, Ch, B, 1)]),
                    10 * Passing - 10, 14.0);
      }
    }
  }
  // With the narrow-eye check on, the closed lane is reported.
  C = Placed();
  // The context is new but the eye model is not, so the lane closed at the top is still closed.
  // Without this option bit the first sweep returned 0 and merely left the lane where it was.
  SetCfg32(C, MEMCFG_TRAINING_OPTIONS, BIT3);
  EXPECT_EQ(Engine([&] { return SweepCenterParameter(C, 3, 1, TRUE, 7, FALSE); }), MRC_EYE_TOO_NARROW);
  // Parameter 3 has no sweep; the call returns an error instead of moving anything.
  EXPECT_EQ(Engine([&] { return SweepCenterParameter(C, 3, 3, TRUE, 7, FALSE); }), MRC_UNSUPPORTED);
}

TEST_F(TrainingTest, ReceiveEnableCentringStep) {
  MEMORY_INIT_CONTEXT *C = Placed();
  // Every lane starts 14 delay units (three and a half steps) late.
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 B = 0; B < 9; B++) C->Outputs.Channel[Ch].Training.RcvEnDelay[R][B] += 14;
    }
  }
  Run([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 R = 0; R < 2; R++) {
        for (UINT8 B = 0; B < 9; B++) WriteRxRankTiming(C, Ch, R, B, 255, 0);
      }
    }
  });
  // The late values are in the cache and, through the loop above, in the registers as well, so the
  // step starts from the state a poor earlier training would leave. One step is 4 delay units, so
  // the tolerance of 6 is a step and a half.
  EXPECT_EQ(Engine([&] { return CenterReceiveEnableDelay(C); }), 0u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 B = 0; B < 8; B++) {
        EXPECT_NEAR(double(C->Outputs.Channel[Ch].Training.RcvEnDelay[R][B]), Eye().Truth[Ch][R].RcvEnCentre[B], 6.0)
            << int(Ch) << "/" << int(R) << "/" << int(B);
      }
    }
  }
  EXPECT_FALSE(Reg(kIdleRequest) & kIdleRequestBit);
}

TEST_F(TrainingTest, FanCentringDeskewsEveryBit) {
  MEMORY_INIT_CONTEXT *C = Placed();
  EXPECT_EQ(Engine([&] { return CenterTimingWithVrefFan(C, Results(C), 3, 1, TRUE, FALSE, TRUE, 8, FALSE); }), 0u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 B = 0; B < 8; B++) {
      const auto &T = C->Outputs.Channel[Ch].Training;
      // Each bit's effective strobe (strobe + 8 - nibble) sits at the same place in its own eye.
      double Lowest = 1e9, Highest = -1e9;
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        // A higher nibble moves the bit's strobe earlier, hence 8 - nibble. The byte's own strobe
        // is left out because it adds the same amount to all eight bits and cancels in the spread.
        double Residual = (8.0 - T.RxPerBit[0][B][Bit]) - Eye().Truth[Ch][0].Bit[B][Bit].ReadCentre;
        Lowest = std::min(Lowest, Residual);
        Highest = std::max(Highest, Residual);
      }
      EXPECT_LE(Highest - Lowest, 2.0) << int(Ch) << "/" << int(B);
      double Centre = 0;
      for (const auto &L : Eye().Truth[Ch][0].Bit[B]) Centre += L.ReadCentre / 8;
      EXPECT_NEAR(T.ReadStrobeDelayA[0][B], Centre, 2.0);
    }
  }
  EXPECT_EQ(Engine([&] { return CenterTimingWithVrefFan(C, Results(C), 3, 3, TRUE, FALSE, TRUE, 8, FALSE); }),
            MRC_UNSUPPORTED);
}

TEST_F(TrainingTest, FanCentringOfWritesWithPerDeviceVref) {
  MEMORY_INIT_CONTEXT *C = Placed();
  // Every write starts 3 steps late.
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 2; R++) {
      // Only the data moves and the strobe stays at 64, so the write timing itself is 3 steps off.
      // The loop below carries it to the registers.
      for (UINT8 B = 0; B < 9; B++) C->Outputs.Channel[Ch].Training.TxDataDelay[R][B] += 3;
    }
  }
  Run([&] {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 R = 0; R < 2; R++) {
        for (UINT8 B = 0; B < 9; B++) WriteTxRankTiming(C, Ch, R, B, 255, 0);
      }
    }
  });
  EXPECT_EQ(Engine([&] { return CenterTimingWithVrefFan(C, Results(C), 3, 2, FALSE, FALSE, FALSE, 8, TRUE); }), 0u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 R = 0; R < 2; R++) {
      for (UINT8 B = 0; B < 8; B++) {
        const auto &T = C->Outputs.Channel[Ch].Training;
        double Centre = 0;
        for (const auto &L : Eye().Truth[Ch][R].Bit[B]) Centre += L.WriteCentre / 8;
        // The distance of data from strobe is compared, since that is what the eye's write centre
        // measures.
        EXPECT_NEAR(double(T.TxDataDelay[R][B]) - T.TxStrobeDelay[R][B], Centre, 2.0)
            << int(Ch) << "/" << int(R) << "/" << int(B);
        // The devices are back at their own Vref.
        EXPECT_EQ(Mem->Controller->Dram[Ch][R].VrefCode[B], C->Outputs.Channel[Ch].DeviceVref[R][B] & 0x7F);
      }
    }
  }
}

TEST_F(TrainingTest, LpddrWriteVrefCentringTakesTheMiddleOfTheChannelsWindow) {
  // LPDDR3: one write Vref per channel (the generator), moved to the middle of
  // what the ranks and bytes saw: from inside the window by half the
  // difference of the sides, from below or above it by half their sum (the
  // sides are then the distances to the window's two edges). Each start ends
  // at the same middle.
  struct Case {
    const char *Name;
    int Start;   // the generator field's distance from the lanes' mean centre
  } Cases[] = {{"inside", 0}, {"window wholly above", -30}, {"window wholly below", 30}};
  int Final[3][2] = {};
  for (size_t I = 0; I < std::size(Cases); I++) {
    const Case &K = Cases[I];
    SCOPED_TRACE(K.Name);
    BootWithDimms({{0x50, Host::MakeLpddr3Spd()}, {0x52, Host::MakeLpddr3Spd()}});
    MEMORY_INIT_CONTEXT *C = Placed(MRC_TYPE_LPDDR3);
    UINT32 Generator = C->PassRecord->RegisterCopies.GeneratorVrefOffsets;
    int Centre[2];
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      Centre[Ch] = INT8(SignExtendBitField(UINT8((Generator >> VrefFieldShift(Ch)) & 0x7F), 7, 8));
      // The sum is cut to seven bits, so a negative value wraps into the field's two's complement:
      // 5 - 30 = -25 is stored as 0x67.
      UINT32 Moved = UINT32(Centre[Ch] + K.Start) & 0x7F;
      Generator = (Generator & ~(0x7Fu << VrefFieldShift(Ch))) | Moved << VrefFieldShift(Ch);
    }
    // The recorded copy and the register are both moved. If only one were, the centring would
    // start from a different Vref than the one the model applies.
    C->PassRecord->RegisterCopies.GeneratorVrefOffsets = Generator;
    Run([&] { MchBarWrite32(C, kVrefGenerator, Generator); });
    UINT32 Status = Engine([&] { return CenterWriteVref(C); });
    EXPECT_EQ(Status, MRC_SUCCESS);
    UINT32 After = C->PassRecord->RegisterCopies.GeneratorVrefOffsets;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      int Field = INT8(SignExtendBitField(UINT8((After >> VrefFieldShift(Ch)) & 0x7F), 7, 8));
      EXPECT_NEAR(Field, Centre[Ch], 3) << int(Ch);
      // The shift binds tighter than the mask, so this reads the channel's field. Register and
      // recorded copy have to agree after the centring.
      EXPECT_EQ(Reg(kVrefGenerator) >> VrefFieldShift(Ch) & 0x7F, UINT32(Field) & 0x7F) << int(Ch);
      Final[I][Ch] = Field;
    }
    TearDown();
    SetUp();
  }
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    // The starts are compared with each other more tightly, within 1, than with the true centre,
    // within 3: what is checked here is that the result does not depend on the side the search
    // came from.
    EXPECT_NEAR(Final[1][Ch], Final[0][Ch], 1) << int(Ch);
    EXPECT_NEAR(Final[2][Ch], Final[0][Ch], 1) << int(Ch);
  }
}

// The other memory types: the write Vref comes from the controller's generator.
class TrainingTypesTest : public TrainingTest, public ::testing::WithParamInterface<int> {};

TEST_P(TrainingTypesTest, ByteSearchOnWriteTimingAndGeneratorVref) {
  UINT32 Type = UINT32(GetParam());
  Host::SpdImage Image = Type == MRC_TYPE_DDR3 ? Host::MakeDdr3lSpd() : Host::MakeLpddr3Spd();
  BootWithDimms({{0x50, Image}, {0x52, Image}});
  MEMORY_INIT_CONTEXT *C = Placed(Type);
  Engine([&] { return SetupBasicTest(C, 3, 7, 0); });
  Run([&] { SetTestRankMap(C, 0, 1); SetTestRankMap(C, 1, 1); });
  // Write timing is parameter 2, but its results are of kind 3, so the starts go there.
  SetStart(C, 3, 0, 50);
  Engine([&] { return SearchByteMargins(C, Results(C), 3, 0, 0, 2, kLanes, 31, nullptr); });
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const auto &T = C->Outputs.Channel[Ch].Training;
    UINT32 Generator = C->PassRecord->RegisterCopies.GeneratorVrefOffsets;
    // Without per-device codes the write Vref comes from the channel's generator field, the same
    // for its eight bytes, so it is read once per channel.
    double Vref = INT8(SignExtendBitField(UINT8((Generator >> VrefFieldShift(Ch)) & 0x7F), 7, 8));
    for (UINT8 B = 0; B < 8; B++) {
      double P = double(T.TxDataDelay[0][B]) - T.TxStrobeDelay[0][B];
      auto Edge = [&](int Direction) {
        return EdgeWhere([&](double Move) {
          double Sum = 0;
          for (const auto &L : Eye().Truth[Ch][0].Bit[B]) {
            double Half = EllipseHalf(L.WriteHalfWidth, Vref - L.WriteVrefCentre, L.WriteVrefHalf);
            Sum += Host::DramEyeModel::ErrorsPerLoop(Excess1D(P + Direction * Move, L.WriteCentre, Half));
          }
          return Sum;
        });
      };
      double Low = Edge(-1), High = Edge(1);
      EXPECT_NEAR(double(Results(C)[MarginIndex(3, 0, Ch, B, 0)]), 10 * Low, 5.0) << int(Ch) << "/" << int(B);
      EXPECT_NEAR(double(Results(C)[MarginIndex(3, 0, Ch, B, 1)]), 10 * High, 5.0) << int(Ch) << "/" << int(B);
    }
  }
  // The generator's channel Vref searched per rank: one value per channel.
  SetStart(C, 2, 0, 50);
  // The limit is 63 here instead of 31, in line with the seven-bit signed Vref field. As one field
  // serves the whole channel, its bytes must share one result although the byte search is used.
  Engine([&] { return SearchByteMargins(C, Results(C), 3, 0, 0, 5, kLanes, 63, nullptr); });
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 B = 1; B < 8; B++) {
      EXPECT_EQ(Results(C)[MarginIndex(2, 0, Ch, B, 0)], Results(C)[MarginIndex(2, 0, Ch, 0, 0)]);
    }
  }
  // The mask covers the three seven-bit fields: the command Vref and the two channels' write
  // Vrefs. The search has to leave them as they are in the recorded copy.
  EXPECT_EQ(Reg(kVrefGenerator) & 0x1FFFFF, C->PassRecord->RegisterCopies.GeneratorVrefOffsets & 0x1FFFFF);
}

// DDR4 is left out because its write Vref is set in the DRAM through MR6 and not by the generator.
INSTANTIATE_TEST_SUITE_P(Types, TrainingTypesTest, ::testing::Values(int(MRC_TYPE_DDR3), int(MRC_TYPE_LPDDR3)));

}  // namespace
