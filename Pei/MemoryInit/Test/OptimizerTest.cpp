// The margin-driven optimizer: its pure grid routines as tables (the figure
// of merit, smoothing, gap filling, the power score), the margin
// requirements' adjustments, and the optimizer, its steps, the comp
// re-centring, the termination sweep and the command training on the DRAM
// model's trained fixtures.
#include "MemoryInitFixture.h"

#include "Optimizer/Optimizer.h"
#include "Engine/StepFunctions.h"

#include <HostMachine.h>
#include <Library/IoLib.h>
#include <Register/HpetRegs.h>
#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// ---- Pure routines ------------------------------------------------------------------------

// A grid of rows (test rows, then the power row) with the optimizer's stride.
struct Grid {
  UINT16 Cells[OPT_MAX_ROWS][OPT_MAX_POINTS] = {};
  Grid(std::initializer_list<std::vector<UINT16>> Rows) {
    size_t R = 0;
    for (const auto &Row : Rows) {
      for (size_t P = 0; P < Row.size(); P++) Cells[R][P] = Row[P];
      R++;
    }
  }
  std::vector<UINT16> Row(size_t R, size_t Count) const { return {Cells[R], Cells[R] + Count}; }
};

struct ChoiceCase {
  const char *Name;
  Grid Margins;
  UINT8 Points;
  std::array<UINT8, 5> Scales;
  std::array<UINT16, 5> Targets;
  UINT8 Window;
  UINT8 PowerSelect;
  INT8 GuardBand;
  UINT16 Best;
  INT8 GuardOffset;
  const UINT8 *Caps = nullptr;
};

TEST(OptimizerGridTest, ChooseBestGridPointTable) {
  static const UINT8 kCapRow1[5] = {0, 1, 0, 0, 0};
  std::vector<ChoiceCase> Cases = {
      // The first of equal figures wins.
      {"first of equals", {{10, 20, 20, 5}}, 4, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 100, 0, 1, 0},
      // A scale-0 row neither adds nor multiplies: row 1's zeros do not matter.
      {"scale 0 out", {{10, 30, 20}, {0, 0, 0}}, 3, {1, 0, 0, 0, 0}, {5, 500, 0, 0, 0}, 1, 0, 0, 0, 0},
      // Two rows: the product favours the balanced point.
      {"balanced", {{40, 25, 10}, {5, 24, 40}}, 3, {1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 100, 0, 1, 0},
      // PowerSelect 0: the first passing point, not the best.
      {"first passing", {{10, 30, 50, 40}}, 4, {1, 0, 0, 0, 0}, {25, 0, 0, 0, 0}, 1, 0, 0, 1, 0},
      // PowerSelect 1: among the passing points the one whose row 1 is largest.
      {"row select", {{10, 30, 50, 40}, {9, 1, 2, 8}}, 4, {1, 1, 0, 0, 0}, {25, 0, 0, 0, 0}, 1, 1, 0, 3, 0},
      // PowerSelect 90: from the first passing point up to 90 % of the best figure.
      {"percent", {{10, 30, 46, 50}}, 4, {1, 0, 0, 0, 0}, {25, 0, 0, 0, 0}, 1, 90, 0, 2, 0},
      // No passing point: the best figure whatever PowerSelect says.
      {"none passing", {{10, 30, 50, 40}}, 4, {1, 0, 0, 0, 0}, {99, 0, 0, 0, 0}, 1, 0, 0, 2, 0},
      // The window averages neighbours (edge points repeat the end values).
      {"window", {{50, 0, 0, 40, 40, 40, 0}}, 7, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 3, 100, 0, 4, 0},
      // Guard band +1: one step up when it keeps more than 90 % of the figure.
      {"guard up", {{10, 50, 48, 10}}, 4, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 100, 1, 1, 1},
      {"guard stays", {{10, 50, 40, 10}}, 4, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 100, 1, 1, 0},
      // At the top of the range the guard band has nowhere to go.
      {"guard at top", {{10, 20, 50}}, 3, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 100, 1, 2, 0},
      // A capped row earns nothing beyond its target: uncapped the balanced point 1 wins, capped point 0.
      {"uncapped", {{100, 60, 10}, {10, 50, 60}}, 3, {1, 1, 0, 0, 0}, {0, 20, 0, 0, 0}, 1, 100, 0, 1, 0},
      {"cap", {{100, 60, 10}, {10, 50, 60}}, 3, {1, 1, 0, 0, 0}, {0, 20, 0, 0, 0}, 1, 100, 0, 0, 0, kCapRow1},
  };
  for (const ChoiceCase &K : Cases) {
    auto Out = std::make_unique<TRADEOFF_RESULT>();
    ChooseBestGridPoint(nullptr, Out.get(), &K.Margins.Cells[0][0], OPT_MAX_POINTS, K.Points, K.Scales.data(), K.Caps,
                        K.Window, TRUE, K.Targets.data(), K.PowerSelect, K.GuardBand);
    EXPECT_EQ(Out->Best, K.Best) << K.Name;
    EXPECT_EQ(Out->GuardOffset, K.GuardOffset) << K.Name;
  }
}

TEST(OptimizerGridTest, ChooseBestGridPointKeepsFiguresIn64Bits) {
  // Four rows of large margins: without the shift the products overflow and
  // the order of the points would scramble.
  Grid G = {{60000, 65000, 64000}, {60000, 65000, 64000}, {60000, 65000, 64000}, {60000, 65000, 64000},
            {60000, 65000, 64000}};
  const UINT8 Scales[5] = {255, 255, 255, 255, 255};
  const UINT16 Targets[5] = {0, 0, 0, 0, 0};
  auto Out = std::make_unique<TRADEOFF_RESULT>();
  ChooseBestGridPoint(nullptr, Out.get(), &G.Cells[0][0], OPT_MAX_POINTS, 3, Scales, nullptr, 1, TRUE, Targets, 100, 0);
  EXPECT_EQ(Out->Best, 1);
  EXPECT_GT(Out->Figure[1], Out->Figure[2]);
  EXPECT_GT(Out->Figure[2], Out->Figure[0]);
  EXPECT_EQ(Out->Average[0][1], 65000);
  // KeepEdges off drops the first and last point when the window is wider than one.
  G = {{90, 10, 10, 10, 90}};
  const UINT8 One[5] = {1, 0, 0, 0, 0};
  ChooseBestGridPoint(nullptr, Out.get(), &G.Cells[0][0], OPT_MAX_POINTS, 5, One, nullptr, 3, FALSE, Targets, 100, 0);
  EXPECT_EQ(Out->Figure[0], 0u);
  EXPECT_EQ(Out->Figure[4], 0u);
  EXPECT_NE(Out->Best, 0);
  EXPECT_NE(Out->Best, 4);
}

TEST(OptimizerGridTest, SmoothMarginGridTable) {
  struct Case {
    const char *Name;
    std::vector<UINT16> In;
    UINT8 Size0, Weight;
    std::vector<UINT16> Out;
  } Cases[] = {
      {"one point", {77}, 1, 1, {77}},
      // 3 x 3 of ones with a centre 10: the centre keeps (8 + 10) / 9 = 2; edges repeat their own row/column.
      {"centre", {0, 0, 0, 0, 90, 0, 0, 0, 0}, 3, 1, {10, 10, 10, 10, 10, 10, 10, 10, 10}},
      // Weight 0 takes the centre out once: divisor 8.
      {"weight 0", {8, 8, 8, 8, 16, 8, 8, 8, 8}, 3, 0, {9, 9, 9, 9, 8, 9, 9, 9, 9}},
      // A short last row: the missing cells come from the row above.
      {"short row", {9, 9, 9, 9, 0}, 3, 1, {8, 8, 8, 7, 7}},
  };
  for (const Case &K : Cases) {
    std::vector<UINT16> G = K.In;
    SmoothMarginGrid(G.data(), UINT8(G.size()), K.Size0, K.Weight);
    EXPECT_EQ(G, K.Out) << K.Name;
  }
}

TEST(OptimizerGridTest, FillSkippedGridPointsAndPowerScore) {
  // A checkerboard half of a 3 x 3 grid: the gaps take their neighbours' mean, then every cell the smallest around it.
  Grid G = {{}, {40, 0, 40, 0, 80, 0, 40, 0, 40}};
  FillSkippedGridPoints(&G.Cells[0][0], 1, 9, 3);
  EXPECT_EQ(G.Row(1, 9), (std::vector<UINT16>{40, 40, 40, 40, 53, 40, 40, 40, 40}));
  EXPECT_EQ(G.Row(0, 3), (std::vector<UINT16>{0, 0, 0}));   // other rows untouched
  // Power 100..200 over three points; the tests' largest margins are 300 and 100: M = 200.
  Grid P = {{300, 10, 20}, {100, 50, 0}, {100, 150, 200}};
  ScorePowerAsMargin(&P.Cells[0][0], 3, 2);
  EXPECT_EQ(P.Row(2, 3), (std::vector<UINT16>{200, 150, 100}));
  // Equal power everywhere scores 0.
  Grid Flat = {{30, 40}, {70, 70}};
  ScorePowerAsMargin(&Flat.Cells[0][0], 2, 1);
  EXPECT_EQ(Flat.Row(1, 2), (std::vector<UINT16>{0, 0}));
}

// ---- Requirements on a context --------------------------------------------------------------

class OptimizerTest : public MemoryInitFixture {
protected:
  MEMORY_INIT_CONTEXT *Context(UINT32 Type, UINT32 Rate, UINT32 FamilyModel) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = Type;
    C->Outputs.DataRate = Rate;
    C->Inputs.CpuFamilyModel = FamilyModel;
    C->Outputs.Channel[0].Status = 2;
    C->Outputs.Channel[0].Dimm[0].Status = 2;
    return C;
  }
};

TEST_F(OptimizerTest, MarginRequirementAdjustments) {
  struct Case {
    const char *Name;
    UINT32 Type, Rate, FamilyModel, ModuleType;
    UINT8 Param, Column;
    UINT16 Value;
  } Cases[] = {
      {"plain", MRC_TYPE_DDR3, 1600, 0x406E0, 2, 1, 0, 240},
      {"absent id", MRC_TYPE_DDR3, 1600, 0x406E0, 2, 3, 0, 0},
      {"other processor, column 1", MRC_TYPE_DDR3, 1600, 0x506E0, 2, 1, 1, 440},
      {"other processor, column 0", MRC_TYPE_DDR3, 1600, 0x506E0, 2, 1, 0, 240},
      {"stepping masked", MRC_TYPE_DDR3, 1600, 0x406E3, 2, 1, 1, 320},
      {"DDR3 class-5 module", MRC_TYPE_DDR3, 1600, 0x406E0, 5, 5, 0, 500},
      {"fast write Vref", MRC_TYPE_DDR3, 2133, 0x406E0, 2, 5, 0, 560},
      {"all three", MRC_TYPE_DDR3, 2133, 0x906E0, 5, 5, 1, 520 + 100 + 160 + 120},
      {"column 2 skips the additions", MRC_TYPE_DDR3, 2133, 0x906E0, 5, 5, 2, 170},
      {"DDR4 write Vref scaled", MRC_TYPE_DDR4, 2133, 0x406E0, 2, 5, 0, (400 + 160) * 10 / 25},
      {"DDR4 column 2 scaled", MRC_TYPE_DDR4, 2133, 0x406E0, 2, 5, 2, 170 * 10 / 25},
  };
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Context(K.Type, K.Rate, K.FamilyModel);
    C->Outputs.Channel[0].Dimm[0].ModuleType = K.ModuleType;
    EXPECT_EQ(GetMarginRequirement(C, K.Param, K.Column), K.Value) << K.Name;
  }
  // The pass's working copy is read (and a raised value holds).
  MEMORY_INIT_CONTEXT *C = Context(MRC_TYPE_DDR3, 1600, 0x406E0);
  MARGIN_REQUIREMENT Copy[MARGIN_REQUIREMENT_COUNT];
  std::memcpy(Copy, gMarginRequirementTable, sizeof Copy);
  Copy[0].Requirement[0] = 320;
  TRAINING_PASS_RECORD Record{};
  Record.RequirementsPointer = Copy;
  C->PassRecord = &Record;
  EXPECT_EQ(GetMarginRequirement(C, 1, 0), 320);
}

TEST_F(OptimizerTest, OdtSubStepSlots) {
  const std::pair<UINT8, UINT8> Slots[] = {{0, 1}, {3, 3}, {4, 4}, {5, 2}, {25, 1}, {6, 0}, {24, 0}, {99, 0}};
  for (auto [SubStep, Slot] : Slots) EXPECT_EQ(GetOdtSubStepSlot(SubStep), Slot) << int(SubStep);
}

TEST_F(OptimizerTest, PlatformVetoesOnlyWhatATestVetoes) {
  // The simulated platform's own answer runs every step the policy enables,
  // the sweeps too (without the fixture's veto of the sweeps).
  Host::SetMemoryStepVeto(nullptr);
  MEMORY_INIT_CONTEXT *C = NewContext();
  auto Skipped = [&](UINT32 Id) { return C->Inputs.HostServices->IsStepSkippedByPlatform(C, Id, 0); };
  for (UINT32 Id : {STEP_ID_OPTIMIZE_DIMM_DRIVE, STEP_ID_TRAIN_DIMM_TERMINATION, STEP_ID_OPTIMIZE_COMMAND_SLEW,
                    STEP_ID_TRAIN_COMMAND_TIMING, STEP_ID_OPTIMIZE_TURNAROUNDS}) EXPECT_EQ(Skipped(Id), 0u) << Id;
  Host::SetMemoryStepVeto([](uint32_t Id) { return Id == STEP_ID_OPTIMIZE_COMMAND_SLEW; });
  EXPECT_EQ(Skipped(STEP_ID_OPTIMIZE_COMMAND_SLEW), 1u);
  EXPECT_EQ(Skipped(STEP_ID_TRAIN_DIMM_TERMINATION), 0u);
  Host::ResetMemoryHostServices();
  EXPECT_EQ(Skipped(STEP_ID_OPTIMIZE_COMMAND_SLEW), 0u);
}

// ---- Steps on the DRAM model's trained fixtures ---------------------------------------------

std::unique_ptr<MEMORY_INIT_OUTPUTS> gKept;
UINT32 gKeptStatus = 0;
std::function<void(MEMORY_INIT_CONTEXT *)> gProbe;
UINT32 KeepOutputs(MEMORY_INIT_CONTEXT *C) {
  if (gProbe) gProbe(C);
  if (!gKept) gKept = std::make_unique<MEMORY_INIT_OUTPUTS>();
  std::memcpy(gKept.get(), &C->Outputs, sizeof C->Outputs);
  gKeptStatus = 1;
  return MRC_POLL_TIMEOUT;   // ends the walk here
}

class OptimizerStepTest : public MemoryInitFixture {
protected:
  void TearDown() override {
    SetTrainingStepTable(nullptr, 0);
    gKept.reset();
    gProbe = nullptr;
    MemoryInitFixture::TearDown();
  }
  // Walks the step table through the basic read timing (0xDD2F), then runs the probe.
  void TrainAndProbe(std::function<void(MEMORY_INIT_CONTEXT *)> Probe) {
    gProbe = std::move(Probe);
    Table.clear();
    for (UINTN Index = 0; Index < MEMORY_INIT_STEP_COUNT; Index++) {
      Table.push_back(gMemoryInitStepTable[Index]);
      if (gMemoryInitStepTable[Index].PostCode == 0xDD2F) break;
    }
    Table.push_back({KeepOutputs, 0xDDF0, 75, 1, STEP_FLOW_COLD | STEP_PASS0 | STEP_PASS1, 255});
    SetTrainingStepTable(Table.data(), Table.size());
    gKeptStatus = 0;
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
    RunMemoryInit();
    ASSERT_EQ(gKeptStatus, 1u);
  }
  Host::DramEyeModel &Eye() { return Mem->Controller->Eye; }
  uint32_t Reg(uint32_t Offset) { return uint32_t(Mem->Controller->Get(Offset, 4)); }
  std::vector<MEMORY_INIT_STEP> Table;
};

TEST_F(OptimizerStepTest, EarlyWriteEqualizationLeavesTheTurnaroundAsItsImage) {
  UINT32 Image[2] = {0, 0}, After[2] = {1, 1};
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) Image[Ch] = GetRegisterCopies(C)->Channel[Ch].SavedTurnaround[0];
    OptimizeWriteEqualizationEarly(C);
    for (UINT8 Ch = 0; Ch < 2; Ch++) After[Ch] = Reg(McTestRegs::Ch(McTestRegs::kTurnaround, Ch));
  });
  for (UINT8 Ch = 0; Ch < 2; Ch++) EXPECT_EQ(After[Ch], Image[Ch]) << int(Ch);
}

TEST_F(OptimizerStepTest, ReadTerminationRangeFollowsTheCompCodes) {
  struct Case {
    UINT32 Up, Down;
    INT8 Start, Stop, WantStart, WantStop;
  } Cases[] = {
      {60, 20, -15, 10, -15, 3},   // up code 60: +3 is the last offset inside 63
      {2, 30, -15, 15, -2, 15},    // down the smaller: the start keeps the code at 0 or more
      {30, 30, -5, 10, -5, 10},
  };
  MEMORY_INIT_CONTEXT *C = NewContext();
  for (const Case &K : Cases) {
    Mem->Controller->Set(McCompRegs::kDataTerminationResult, 4, K.Up | (K.Down << 26));
    INT8 Start = K.Start, Stop = K.Stop;
    Run([&] { NarrowReadTerminationRange(C, &Start, &Stop); });
    EXPECT_EQ(Start, K.WantStart) << K.Up;
    EXPECT_EQ(Stop, K.WantStop) << K.Up;
  }
}

TEST_F(OptimizerStepTest, ReadSideRecipesMeasureWithTheTurnaroundPattern) {
  // The read termination step and the termination sub-steps 4, 5 and 24 hand
  // the optimizer the turnaround pattern (14): each of its test runs steps the
  // channel's turnaround word away from its image, which the basic pattern
  // never does. The write-side sub-step 25 keeps the basic pattern.
  struct Case {
    const char *Name;
    std::function<void(MEMORY_INIT_CONTEXT *)> Run;
    bool Turnaround;
  };
  auto SubStep = [](UINT8 Id) {
    return [Id](MEMORY_INIT_CONTEXT *C) {
      static ODT_CANDIDATE_RECORD Record;
      std::memset(&Record, 0, sizeof Record);
      MeasureOdtCandidate(C, &Record, 3, 0xF, &Id, 1, FALSE, TRUE);
    };
  };
  const Case Cases[] = {
      {"0xDD35 read termination", [](MEMORY_INIT_CONTEXT *C) { OptimizeReadTermination(C); }, true},
      {"sub-step 4", SubStep(4), true},
      {"sub-step 5", SubStep(5), true},
      {"sub-step 24", SubStep(24), true},
      {"sub-step 25", SubStep(25), false},
  };
  std::vector<size_t> Stepped;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    for (const Case &K : Cases) {
      UINT32 Image = GetRegisterCopies(C)->Channel[0].SavedTurnaround[0];
      M->trace().Clear();
      K.Run(C);
      size_t Count = 0;
      for (const auto &E : M->trace().Select({Host::TraceKind::Mmio})) {
        if (E.Write && E.Address == AddressMap::kMchBarDefault + McTestRegs::Ch(McTestRegs::kTurnaround, 0) &&
            uint32_t(E.Value) != Image) {
          Count++;
        }
      }
      Stepped.push_back(Count);
    }
  });
  ASSERT_EQ(Stepped.size(), std::size(Cases));
  for (size_t I = 0; I < std::size(Cases); I++) {
    if (Cases[I].Turnaround) {
      EXPECT_GT(Stepped[I], 0u) << Cases[I].Name;
    } else {
      EXPECT_EQ(Stepped[I], 0u) << Cases[I].Name;
    }
  }
}

TEST_F(OptimizerStepTest, CompReferenceRecentring) {
  struct Result {
    UINT32 Offsets[2][9];
    UINT32 Control;
    UINT8 Code, CodeBefore;
    // What the eye reads of channel 0, byte 0's termination (code + offset):
    // before, after the re-centring, and after a further reference step that
    // no offset compensates.
    double Before, After, Uncompensated;
  };
  // Every byte's termination up offset at Lean on the populated channels.
  auto Recentre = [&](INT32 Lean, UINT8 Channels) {
    Result R{};
    TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        if ((Channels & (1u << Ch)) == 0) C->Outputs.Channel[Ch].Status = 0;
        for (UINT8 B = 0; B < LaneBytes(C); B++) {
          if (C->Outputs.Channel[Ch].Status == 2) SetOptimizationParameter(C, Ch, 0xF, B, OptReadTermination, (INT16)Lean, TRUE);
        }
      }
      auto TermSeen = [&] { return Host::LaneSettings(*Mem->Controller, 0, 0, 0, 0).At.TermUp; };
      R.Before = TermSeen();
      R.CodeBefore = ReadOptimizationCompCode(C, OptReadTermination, 0);
      R.Code = RecenterCompReference(C, OptReadTermination);
      R.Control = GetRegisterCopies(C)->CompControl0;
      R.After = TermSeen();
      INT32 Reference = SignedField(R.Control, McCompRegs::kCompFields[0].Shift, McCompRegs::kCompFields[0].Bits);
      SetCompControl(C, 0, Reference + 1, FALSE, FALSE);
      R.Uncompensated = TermSeen();
      SetCompControl(C, 0, Reference, FALSE, FALSE);
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (UINT8 B = 0; B < 9; B++) R.Offsets[Ch][B] = C->Outputs.Channel[Ch].Training.CompOffsets[B];
      }
    });
    return R;
  };
  // No lean: nothing moves.
  Result Zero = Recentre(0, 3);
  EXPECT_EQ(Zero.Code, Zero.CodeBefore);
  // A lean of +4 on both channels: the reference moves the code up and every byte keeps code + offset.
  Result Both = Recentre(4, 3);
  EXPECT_GT(Both.Code, Both.CodeBefore);
  for (UINT8 B = 0; B < 8; B++) {
    INT32 Offset = SignedField(Both.Offsets[0][B], McCompRegs::kTermUpShift, McCompRegs::kTermBits);
    EXPECT_NEAR(Offset + Both.Code, 4 + Both.CodeBefore, 0) << int(B);
  }
  EXPECT_NE(Both.Control, Zero.Control);
  // The eye reads code + offset: the re-centring leaves it, a reference moved
  // without compensating the offsets moves it by the code's change.
  EXPECT_EQ(Both.After, Both.Before);
  EXPECT_NE(Both.Uncompensated, Both.After);
  TearDown();
  SetUp();
  // One channel: the divisor counts two, so the reference moves half as far.
  Result One = Recentre(4, 1);
  EXPECT_LT(One.Code - One.CodeBefore, Both.Code - Both.CodeBefore);
  EXPECT_GT(One.Code, One.CodeBefore);
}

// ---- Convergence on the electrical eye -------------------------------------------------------

// The eyes narrow to what the present electrical settings leave: Vrefs and timings centre on them.
UINT32 CentreOnTheElectricalEye(MEMORY_INIT_CONTEXT *C, Host::DramEyeModel &Eye) {
  Eye.ElectricalSettings = true;
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Kind : {MARGIN_WRITE_TIMING, MARGIN_READ_TIMING}) {
    Status |= SweepCenterParameter(C, 3, Kind == MARGIN_READ_TIMING ? MARGIN_READ_VREF : MARGIN_WRITE_VREF, FALSE, 10,
                                   FALSE);
    Status |= CenterTimingWithVrefFan(C, C->Outputs.Training.MarginResults, 3, Kind, FALSE, FALSE, FALSE, 15, FALSE);
  }
  return Status;
}

// What a step left where the model keeps its optimum, in the same units: a
// lane register field of channel Ch, byte B (rank 0's where the setting is
// per rank), or the impedance rank 0's mode registers select.
using ChosenValue = std::function<double(Host::MemoryControllerModel &, UINT8 Ch, UINT8 B)>;
ChosenValue LaneField(UINT32 Register, UINT32 Shift, UINT32 Bits, bool Signed) {
  return [=](Host::MemoryControllerModel &Mc, UINT8 Ch, UINT8 B) {
    UINT32 Word = UINT32(Mc.Get(MchBarRegs::DataLane(Ch, B, Register), 4));
    return double(Signed ? SignedField(Word, Shift, Bits) : INT32((Word >> Shift) & ((1u << Bits) - 1)));
  };
}
double DdrDriverOhms(Host::MemoryControllerModel &Mc, UINT8 Ch, UINT8) {
  return ((Mc.Dram[Ch][0].Mr[1] >> 1) & 3) == 0 ? 34 : 48;
}

TEST_F(OptimizerStepTest, EachOptimizationStepEndsAtTheModelsOptimum) {
  // On group B (the board's processor: no power term), every step in the order
  // the step table runs them, each on the eye the earlier ones left.
  // Tolerances, in register units, are the tie rules: the checkerboard's gap
  // filling (the smallest of the neighbours) and its smoothing leave a plateau
  // a step wide whose first point wins; a fine drive unit is half a step of
  // the model, so that plateau spans three of them; the coarse drive may land
  // one coarse step (4 units) off on a plateau; the two-row smoothing of read
  // equalization mixes settings four apart and pulls the choice down by up to
  // two settings (four codes); the guard band may take the next step up.
  using O = Host::ElectricalOptimum;
  struct Case {
    const char *Name;
    UINT32 (*Step)(MEMORY_INIT_CONTEXT *);
    ChosenValue Chosen;
    double O::*Optimum;
    double Tolerance;
  } Cases[] = {
      {"0xDD11 write equalization", OptimizeWriteEqualizationEarly,
       LaneField(McTestRegs::TxRankTiming(0), McTestRegs::kTxSetting6Shift, 4, false), &O::TxEqualization, 1},
      {"0xDD11 write drive", nullptr, LaneField(MchBarRegs::kDataLaneCompOffsets, McCompRegs::kDriveUpShift, 6, true),
       &O::DriveUp, 3},
      {"0xDD46 DRAM driver", OptimizeDimmDrive, DdrDriverOhms, &O::DramDriver, 0},
      {"0xDD32 write equalization", OptimizeWriteEqualization,
       LaneField(McTestRegs::TxRankTiming(0), McTestRegs::kTxSetting6Shift, 4, false), &O::TxEqualization, 1},
      {"0xDD32 coarse drive up", OptimizeWriteDriveUpDown,
       LaneField(MchBarRegs::kDataLaneCompOffsets, McCompRegs::kDriveUpShift, 6, true), &O::DriveUp, 4},
      {"0xDD32 coarse drive down", nullptr,
       LaneField(MchBarRegs::kDataLaneCompOffsets, McCompRegs::kDriveDownShift, 6, true), &O::DriveDown, 4},
      {"0xDD35 read termination", OptimizeReadTermination,
       LaneField(MchBarRegs::kDataLaneCompOffsets, McCompRegs::kTermUpShift, 5, true), &O::TermUp, 1},
      {"0xDD45 write slew rate", OptimizeWriteSlewRate,
       LaneField(MchBarRegs::kDataLaneCompOffsets, McCompRegs::kSlewShift, 5, true), &O::Slew, 1},
      {"0xDD36 read equalization", OptimizeReadEqualization,
       LaneField(McTestRegs::RxRankTiming(0), McTestRegs::kRxSetting5Shift, 5, false), &O::RxEqualization, 4},
      {"0xDD37 receiver setting 6", OptimizeReceiverSettings,
       LaneField(MchBarRegs::kDataLaneRxControl, McCompRegs::kRxSetting6Shift, 4, false), &O::Receiver6, 1},
      {"0xDD37 receiver setting 7", nullptr,
       LaneField(MchBarRegs::kDataLaneControl, McCompRegs::kRxSetting7Shift, 3, false), &O::Receiver7, 1},
  };
  struct Seen { double Chosen, Optimum; };
  std::vector<std::vector<Seen>> Seens(std::size(Cases));
  std::vector<UINT32> Statuses;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    ASSERT_FALSE(IsPowerTunedProcessor(C));
    Statuses.push_back(CentreOnTheElectricalEye(C, Eye()));
    for (size_t I = 0; I < std::size(Cases); I++) {
      if (Cases[I].Step != nullptr) Statuses.push_back(Cases[I].Step(C));
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (UINT8 B = 0; B < LaneBytes(C); B++) {
          const Host::ElectricalOptimum &Truth = Eye().Truth[Ch][0].Electrical[B];
          Seens[I].push_back({Cases[I].Chosen(*Mem->Controller, Ch, B), Truth.*Cases[I].Optimum});
        }
      }
    }
  });
  for (UINT32 Status : Statuses) EXPECT_EQ(Status, MRC_SUCCESS);
  for (size_t I = 0; I < std::size(Cases); I++) {
    ASSERT_FALSE(Seens[I].empty()) << Cases[I].Name;
    for (size_t K = 0; K < Seens[I].size(); K++) {
      EXPECT_LE(std::fabs(Seens[I][K].Chosen - Seens[I][K].Optimum), Cases[I].Tolerance)
          << Cases[I].Name << ", channel " << K / (Seens[I].size() / 2) << " byte " << K % (Seens[I].size() / 2)
          << ": chose " << Seens[I][K].Chosen << ", optimum " << Seens[I][K].Optimum;
    }
  }
}

// The RTT_WR codes (MR2 bits 9-11) sent to channel 0 rank 0 from log position From.
std::vector<int> SentRttWrite(const std::vector<Host::DramCommand> &Log, size_t From) {
  std::vector<int> Codes;
  for (size_t I = From; I < Log.size(); I++) {
    const Host::DramCommand &C = Log[I];
    if (C.What != Host::DramCommand::Mrs || C.Register != 2 || C.Channel != 0 || C.Rank != 0) continue;
    int Code = int((C.Value >> 9) & 7);
    if (Codes.empty() || Codes.back() != Code) Codes.push_back(Code);
  }
  return Codes;
}

// The DDR4 terminations rank 0 of channel Ch holds (ohms; 0 open): RTT_WR, RTT_PARK.
std::pair<double, double> Ddr4Terminations(Host::MemoryControllerModel &Mc, UINT8 Ch) {
  static constexpr double kWrite[8] = {0, 120, 240, 0, 80, 0, 0, 0}, kPark[8] = {0, 60, 120, 40, 240, 48, 80, 34};
  const Host::DramRankModel &D = Mc.Dram[Ch][0];
  return {kWrite[(D.Mr[2] >> 9) & 7], kPark[(D.Mr[5] >> 6) & 7]};
}

TEST_F(OptimizerStepTest, SingleDimmTerminationSweepsWriteTermination) {
  // Processor group A, one DIMM per channel: RTT_WR alone, 240, 120, 80 ohms
  // (codes 2, 1, 4), cheapest first, until a channel's margins meet their
  // requirements; never met, the best of the three by the margins.
  struct Case {
    const char *Name;
    UINT16 Requirement;       // every working-copy target (the search limits stay)
    std::vector<int> Sent;
    bool AtOptimum;
    bool Workaround = false;   // the SPD step's second DIMM-workaround flag
  } Cases[] = {
      {"never met", 0xFFFF, {2, 1, 4}, true},
      // The eyes at their full truth: candidate 0 meets the lowest requirements at once.
      {"met at once", 0, {2}, false},
      // The flagged modules start at 120 ohms.
      {"workaround flag", 0xFFFF, {1, 4}, false, true},
  };
  for (const Case &K : Cases) {
    std::vector<int> Sent;
    UINT32 Status = 99;
    double Chosen[2] = {0, 0}, Optimum[2] = {0, 0};
    // Group A's read receivers follow the termination: the read Vref stays where it was trained.
    Eye().ReferencedToSupply = false;
    TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
      C->Inputs.CpuFamilyModel = 0x406E0;
      C->Inputs.GroupA = TRUE;
      C->Outputs.DimmWorkaround[1] = K.Workaround ? 1 : 0;
      if (K.AtOptimum) ASSERT_EQ(CentreOnTheElectricalEye(C, Eye()), MRC_SUCCESS);
      auto *Copy = static_cast<MARGIN_REQUIREMENT *>(C->PassRecord->RequirementsPointer);
      for (UINTN I = 0; I < MARGIN_REQUIREMENT_COUNT; I++) Copy[I].Requirement[0] = K.Requirement;
      size_t From = Mem->Controller->DramLog.size();
      Status = TrainDimmTermination(C);
      Sent = SentRttWrite(Mem->Controller->DramLog, From);
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        Chosen[Ch] = Ddr4Terminations(*Mem->Controller, Ch).first;
        Optimum[Ch] = Eye().Truth[Ch][0].Electrical[0].RttWrite;
      }
    });
    EXPECT_EQ(Status, MRC_SUCCESS) << K.Name;
    ASSERT_GE(Sent.size(), K.Sent.size()) << K.Name;
    EXPECT_EQ(std::vector<int>(Sent.begin(), Sent.begin() + K.Sent.size()), K.Sent) << K.Name;
    if (K.Sent.size() == 1) EXPECT_EQ(Sent, K.Sent) << K.Name;   // candidate 0 tried and kept
    if (K.Workaround) EXPECT_EQ(std::count(Sent.begin(), Sent.end(), 2), 0) << "240 ohms never tried";
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      if (K.AtOptimum) EXPECT_EQ(Chosen[Ch], Optimum[Ch]) << K.Name << ", channel " << int(Ch);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(OptimizerStepTest, CombinedTerminationSweepEndsAtTheModelsOptimum) {
  // Group B (the board's processor), one two-rank DIMM per channel: RTT_WR by
  // RTT_PARK, 24 combinations, each after the read Vref is set again from the
  // terminations it brings. The read eye's middle moves with the park
  // termination as that setting predicts, so every candidate's read margins
  // are measured inside the eye; no requirement is ever met, so every
  // candidate is tried and the best of them kept.
  UINT32 Status = 99, Centred = 99;
  UINT32 ReadVrefBefore = 0, ReadVrefAfterReset = 0;
  std::pair<double, double> Chosen[2], Optimum[2];
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    ASSERT_FALSE(IsPowerTunedProcessor(C));
    ASSERT_TRUE(Eye().ReferencedToSupply);
    // The controller's read termination the board data gives (comp target 0).
    C->Inputs.Board16[6] = 120;
    Eye().ReadTerminationOhms = 120;
    Eye().ReadVrefFollowsTermination = true;
    InitReadVrefFromTermination(C, FALSE);
    Centred = CentreOnTheElectricalEye(C, Eye());
    UINT32 *Results = C->Outputs.Training.MarginResults;
    UINT8 Kind = GetMarginResultIndex(MARGIN_READ_VREF);
    // The smallest read-Vref eye (both sides, tenths) over channel 0's bytes at rank 0.
    auto ReadVrefEye = [&] {
      SetupBasicTest(C, 3, 10, 0);
      SetTestRankMap(C, 0, 1);
      SetTestRankMap(C, 1, 1);
      SearchByteMargins(C, Results, 1, 0, 0, MARGIN_READ_VREF, NULL, 63, NULL);
      UINT32 Smallest = 0xFFFF;
      for (UINT8 B = 0; B < LaneBytes(C); B++) {
        Smallest = std::min(Smallest, Results[MarginIndex(Kind, 0, 0, B, 0)] + Results[MarginIndex(Kind, 0, 0, B, 1)]);
      }
      return Smallest;
    };
    ReadVrefBefore = ReadVrefEye();
    InitReadVrefFromTermination(C, FALSE);
    ReadVrefAfterReset = ReadVrefEye();
    auto *Copy = static_cast<MARGIN_REQUIREMENT *>(C->PassRecord->RequirementsPointer);
    for (UINTN I = 0; I < MARGIN_REQUIREMENT_COUNT; I++) Copy[I].Requirement[0] = 0xFFFF;
    Status = TrainDimmTermination(C);
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      Chosen[Ch] = Ddr4Terminations(*Mem->Controller, Ch);
      const Host::ElectricalOptimum &O = Eye().Truth[Ch][0].Electrical[0];
      Optimum[Ch] = {O.RttWrite, O.RttPark};
    }
  });
  EXPECT_EQ(Centred, MRC_SUCCESS);
  EXPECT_EQ(Status, MRC_SUCCESS);
  // Reset from the terminations, the read Vref lands inside the eye: within a few steps of its centred height.
  EXPECT_GE(ReadVrefBefore, 100u);
  EXPECT_GE(ReadVrefAfterReset + 100, ReadVrefBefore);
  for (UINT8 Ch = 0; Ch < 2; Ch++) EXPECT_EQ(Chosen[Ch], Optimum[Ch]) << "channel " << int(Ch);
}

TEST_F(OptimizerStepTest, CommandGroupsCentreOnTheClockAndControlWindows) {
  UINT8 Trained[2] = {0, 0}, Own[2][4] = {};
  UINT32 Status = 99;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    Eye().ClockControlWindows = true;
    Status = TrainCommandGroups(C, 3, 10, TRUE, TRUE);
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      Trained[Ch] = C->Outputs.Channel[Ch].Training.CommandGroup1[0];
      for (UINT8 R = 0; R < 4; R++) Own[Ch][R] = C->Outputs.Channel[Ch].Training.ClockValue[R];
    }
  });
  EXPECT_EQ(Status, MRC_SUCCESS);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    // The clock group's window is the ranks' windows in common.
    double Low = -1e9, High = 1e9;
    for (UINT8 R = 0; R < 4; R++) {
      const Host::RankEye &E = Eye().Truth[Ch][R];
      if (!E.Present) continue;
      Low = std::max(Low, Own[Ch][R] + E.ClockControlCentre[0] - E.ClockControlHalf[0]);
      High = std::min(High, Own[Ch][R] + E.ClockControlCentre[0] + E.ClockControlHalf[0]);
    }
    EXPECT_NEAR(Trained[Ch], (Low + High) / 2, 1.5) << int(Ch);
  }
}

TEST_F(OptimizerStepTest, CommandGroupEdgeCases) {
  // Every test fails: no edge is ever found, the group keeps its start.
  UINT32 Status = 99;
  UINT8 Kept = 0;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    Eye().InjectedErrors = {1000, 1000};
    SetupDefaultTest(C, 3, 10, 0);
    const UINT8 Start[2] = {70, 70};
    Status = TrainCommandGroup(C, 1, 0xF, 1, Start, TRUE);
    Kept = C->Outputs.Channel[0].Training.CommandGroup1[0];
  });
  EXPECT_EQ(Status, MRC_SUCCESS);
  EXPECT_EQ(Kept, 70);
}

TEST_F(OptimizerStepTest, NarrowCommandWindowEndsWithStatus12UnderTheStopOption) {
  // Channel 0's ranks take commands over Half codes either side of the centre;
  // the sweep runs +-64 around the trained codes in steps of 6 (narrow: < 18 wide).
  struct Case {
    const char *Name;
    double Half;
    BOOLEAN Stop;
    UINT32 Status;
    bool ZeroWindow;
  } Cases[] = {
      {"wide", 28, TRUE, MRC_SUCCESS, false},
      {"narrow, no stop option", 4, FALSE, MRC_SUCCESS, false},
      {"narrow, stop option", 4, TRUE, MRC_WINDOW_TOO_NARROW, false},
      {"never takes commands", -1, FALSE, MRC_SUCCESS, true},
      {"never takes commands, stop option", -1, TRUE, MRC_WINDOW_TOO_NARROW, true},
  };
  std::vector<UINT32> Statuses;
  std::vector<std::pair<UINT32, UINT32>> Recorded;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    UINT8 Kind = GetMarginResultIndex(MARGIN_COMMAND_TIMING);
    UINT32 Options = Cfg32(C, MEMCFG_TRAINING_OPTIONS);
    for (const Case &K : Cases) {
      for (UINT8 R = 0; R < 4; R++) Eye().Truth[0][R].CommandCodeHalf = K.Half;
      SetCfg32(C, MEMCFG_TRAINING_OPTIONS, K.Stop ? (Options | BIT3) : (Options & ~BIT3));
      SetupDefaultTest(C, 1, 10, 0);
      const UINT8 Start[2] = {0xC0, 0xC0}, End[2] = {0x40, 0x40};
      Statuses.push_back(MeasureCommandMargins(C, 1, 0xF, 3, Start, End, 6, NULL, TRUE, FALSE));
      UINT32 *Results = C->Outputs.Training.MarginResults;
      Recorded.push_back({Results[MarginIndex(Kind, 0, 0, 0, 0)], Results[MarginIndex(Kind, 0, 0, 0, 1)]});
    }
    SetCfg32(C, MEMCFG_TRAINING_OPTIONS, Options);
  });
  ASSERT_EQ(Statuses.size(), std::size(Cases));
  for (size_t I = 0; I < std::size(Cases); I++) {
    EXPECT_EQ(Statuses[I], Cases[I].Status) << Cases[I].Name;
    if (Cases[I].ZeroWindow) EXPECT_EQ(Recorded[I], (std::pair<UINT32, UINT32>{0, 0})) << Cases[I].Name;
  }
  // The wide window's edges lie some 24-32 codes either side of the trained
  // code, less the tenth the default test's command-bus pattern takes (tenths, unsigned).
  EXPECT_GE(Recorded[0].first, 100u);
  EXPECT_GE(Recorded[0].second, 100u);
}

// The generator's signed 7-bit field at Shift.
int GeneratorField(UINT32 Word, UINT32 Shift) {
  int V = int((Word >> Shift) & 0x7F);
  return V >= 64 ? V - 128 : V;
}

TEST_F(OptimizerStepTest, CommandVrefCentresTheSharedOrEachChannelsWindow) {
  // The command voltage: one for both channels (target 2) unless DDR4 with the
  // per-channel mode, where channel 1 has its own (target 3). Each lands in the
  // middle of the window its ranks have in common; a window narrower than half
  // the requirement ends the step with 12 under the stop option only.
  struct Case {
    const char *Name;
    UINT8 PerChannel;           // the memory configuration's +181
    double Centre[2], Half;     // the ranks' command-Vref windows per channel
    BOOLEAN Stop;
    UINT32 Status;
  } Cases[] = {
      {"shared", 0, {-6, 6}, 20, FALSE, MRC_SUCCESS},
      {"per channel", 1, {-10, 10}, 20, FALSE, MRC_SUCCESS},
      {"narrow", 0, {0, 0}, 3, FALSE, MRC_SUCCESS},
      {"narrow, stop option", 0, {0, 0}, 3, TRUE, MRC_WINDOW_TOO_NARROW},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    UINT32 Status = 99, Generator = 0;
    TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (Host::RankEye &E : Eye().Truth[Ch]) {
          E.CommandVrefCentre = K.Centre[Ch];
          E.CommandVrefHalf = K.Half;
        }
      }
      Eye().CommandVrefPerChannel = K.PerChannel != 0;
      C->MemoryConfig[MEMCFG_DDR4_ONLY] = K.PerChannel;
      UINT32 Options = Cfg32(C, MEMCFG_TRAINING_OPTIONS);
      SetCfg32(C, MEMCFG_TRAINING_OPTIONS, K.Stop ? (Options | BIT3) : (Options & ~BIT3));
      Status = TrainCommandVref(C);
      Generator = Reg(McTestRegs::kVrefGenerator);
    });
    EXPECT_EQ(Status, K.Status);
    if (K.Half < 10) {
      TearDown();
      SetUp();
      continue;
    }
    if (K.PerChannel) {
      EXPECT_NEAR(GeneratorField(Generator, 0), K.Centre[0], 2);
      EXPECT_NEAR(GeneratorField(Generator, 7), K.Centre[1], 2);
    } else {
      // The windows in common: [max(c) - h, min(c) + h].
      EXPECT_NEAR(GeneratorField(Generator, 0), (K.Centre[0] + K.Centre[1]) / 2, 2);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(OptimizerStepTest, ClockAndControlGoToTheMiddleOfThePlateau) {
  // Ranks that take commands at every code. The command sweep runs from the
  // ranks' codes to 127: placements 32 and 48 of the clock group put the
  // higher codes a clock away from it (the data timings that follow the clock
  // then miss), 64, 80 and 96 measure the same widest window. The groups go to
  // the middle of that plateau (80), not to its first point (64).
  UINT32 Status = 99;
  UINT8 Groups[2][3] = {};
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    Eye().ClockControlWindows = false;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      // Every code, even with the default test's command-bus pattern narrowing the window by a tenth.
      for (Host::RankEye &E : Eye().Truth[Ch]) E.CommandCodeHalf = 64 / Host::DramEyeModel::kCommandPatternStress;
    }
    SetupDefaultTest(C, 3, 10, 0);
    Status = CenterClockAndControl(C);
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      const MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
      Groups[Ch][0] = T.CommandGroup1[0];
      Groups[Ch][1] = T.CommandGroup2[0];
      Groups[Ch][2] = T.ControlValue[0][0];
    }
  });
  EXPECT_EQ(Status, MRC_SUCCESS);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (UINT8 G = 0; G < 3; G++) EXPECT_EQ(Groups[Ch][G], 80) << int(Ch) << " " << int(G);
  }
}

TEST_F(OptimizerStepTest, CommandTimingStepCentresEveryGroupInItsWindow) {
  // The command bus with its windows on, the ranks' command windows off the
  // reset codes: after the step the channel's ranks take commands in the
  // middle of the window they have in common (their codes move together), and
  // the clock, rank-group control and rank control sit inside the windows the
  // model keeps for them.
  UINT32 Status = 99;
  std::vector<std::string> Outside;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    Eye().ClockControlWindows = true;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (Host::RankEye &E : Eye().Truth[Ch]) E.CommandCodeCentre += Ch == 0 ? 10 : -10;
    }
    Status = TrainCommandTiming(C);
    auto Circular = [](int D) { return ((D + 64) % 128 + 128) % 128 - 64; };
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      uint32_t Base = McTestRegs::kTimingChannelStride * Ch;
      int Group = int(Reg(McTestRegs::kCommandTiming1 + Base) & 0x7F);
      int Values[3] = {Group, int(Reg(McTestRegs::kCommandTiming2 + Base) & 0x7F), 0};
      // The common move d of the ranks' codes at which every rank takes commands: [Low, High].
      double Low = -1e9, High = 1e9;
      for (UINT8 R = 0; R < 4; R++) {
        const Host::RankEye &E = Eye().Truth[Ch][R];
        if (!E.Present) continue;
        int Code = int((Reg(McTestRegs::kClockTiming + Base) >> (7 * R)) & 0x7F);
        double Command = Code - (Group - 64);
        // The default test's command-bus pattern narrows both windows the codes
        // answer to: the command window and the clock group's against the rank.
        const double Stress = Host::DramEyeModel::kCommandPatternStress;
        Low = std::max(Low, E.CommandCodeCentre - E.CommandCodeHalf * Stress - Command);
        High = std::min(High, E.CommandCodeCentre + E.CommandCodeHalf * Stress - Command);
        int Own = Group + Circular(Code - Group);
        Low = std::max(Low, Circular(Group - Own) - E.ClockControlCentre[0] - E.ClockControlHalf[0] * Stress);
        High = std::min(High, Circular(Group - Own) - E.ClockControlCentre[0] + E.ClockControlHalf[0] * Stress);
        Values[2] = int((Reg(McTestRegs::kControlTiming + Base) >> (7 * R)) & 0x7F);
        for (UINT8 K = 0; K < 3; K++) {
          double Distance = std::fabs(Circular(Values[K] - Own) - E.ClockControlCentre[K]);
          if (Distance > E.ClockControlHalf[K] - 2) {
            Outside.push_back("group " + std::to_string(K) + " of " + std::to_string(Ch) + "/" + std::to_string(R));
          }
        }
      }
      if (Low > 0 || High < 0 || std::fabs((Low + High) / 2) > 4) {
        Outside.push_back("commands of channel " + std::to_string(Ch) + ": " + std::to_string(Low) + ".." +
                          std::to_string(High));
      }
    }
  });
  EXPECT_EQ(Status, MRC_SUCCESS);
  std::string All;
  for (const std::string &Line : Outside) All += Line + "\n";
  EXPECT_TRUE(Outside.empty()) << All;
}

TEST_F(OptimizerStepTest, EveryRegisterThatTimesTheCommandBusCounts) {
  // After the command timing step, each register that times channel 0's
  // command bus moved alone a quarter clock makes the channel's tests fail,
  // and put back lets them pass: the clock group, the rank-group control's
  // two registers, the ranks' control and the second control word.
  struct Case { const char *Name; uint32_t Register, Fields; } Cases[] = {
      {"clock group", McTestRegs::kCommandTiming1, 2},
      {"rank-group control", McTestRegs::kCommandTiming2, 2},
      {"rank-group control, second register", McTestRegs::kCommandTiming2Pair, 2},
      {"ranks' control", McTestRegs::kControlTiming, 4},
      {"second control word", McTestRegs::kControlTimingB, 3},
  };
  std::vector<std::string> Wrong;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    Eye().ClockControlWindows = true;
    ASSERT_EQ(TrainCommandTiming(C), MRC_SUCCESS);
    const UINT8 Loops[4] = {1, 1, 1, 1};
    auto Failing = [&] {
      SetupBasicTest(C, 3, 10, 0);
      SetTestRankMap(C, 0, 3);
      SetTestRankMap(C, 1, 3);
      return RunTrainingTest(C, 3, C->Outputs.Training.TestKind, Loops, TRUE, 0);
    };
    if (Failing() != 0) Wrong.push_back("trained: a channel fails");
    for (const Case &Row : Cases) {
      const uint32_t Saved = Reg(Row.Register);
      uint32_t Moved = Saved;
      for (uint32_t Field = 0; Field < Row.Fields; Field++) {
        Moved = (Moved & ~(0x7Fu << (7 * Field))) | ((((Saved >> (7 * Field)) + 32) & 0x7F) << (7 * Field));
      }
      MchBarWrite32(C, Row.Register, Moved);
      if (Failing() != 1) Wrong.push_back(std::string(Row.Name) + " a quarter clock late: channel 0 alone should fail");
      MchBarWrite32(C, Row.Register, Saved);
      if (Failing() != 0) Wrong.push_back(std::string(Row.Name) + " put back: a channel fails");
    }
  });
  std::string All;
  for (const std::string &Line : Wrong) All += Line + "\n";
  EXPECT_TRUE(Wrong.empty()) << All;
}

TEST_F(OptimizerStepTest, CommandDriveAndSlewStepsBoundTheirGridsByTheCompCodes) {
  // The comp-control words each step writes from the moment it puts its
  // register back from the image (a lone write of that word) to its end: the
  // optimizer's grid points and the averaged choice.
  struct Write { uint32_t Register, Value; };
  auto Writes = [&] {
    std::vector<Write> W;
    for (const auto &E : M->trace().Select({Host::TraceKind::Mmio})) {
      uint64_t Offset = E.Address - AddressMap::kMchBarDefault;
      if (E.Write && (Offset == McCompRegs::kCompControl0 || Offset == McCompRegs::kCompControl1)) {
        W.push_back({uint32_t(Offset), uint32_t(E.Value)});
      }
    }
    return W;
  };
  auto Field = [](uint32_t Word, UINT8 Kind) {
    const McCompRegs::CompField &F = McCompRegs::kCompFields[Kind];
    return (Word >> F.Shift) & ((1u << F.Bits) - 1);
  };
  std::vector<uint32_t> SlewFields, DriveLevels;
  UINT32 Status[2] = {99, 99};
  std::vector<uint32_t> PointFields;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    // Command drive (parameter 26, the command slew cells, 1-10): the code
    // falls as the cells grow, from full scale at one cell; the first point
    // with a code of 61 or less is the second, so the grid starts one before
    // it, and with no point at 2 or less it runs to the range's end.
    for (UINT8 Cells = 1; Cells <= 10; Cells++) PointFields.push_back(ConvertCommandSlew(C, Cells));
    M->trace().Clear();
    Status[0] = OptimizeCommandDrive(C);
    std::vector<Write> W = Writes();
    for (size_t I = 1; I < W.size(); I++) {
      if (W[I].Register != McCompRegs::kCompControl1 || W[I - 1].Register != McCompRegs::kCompControl1) continue;
      for (size_t K = I + 1; K < W.size(); K++) {
        if (W[K].Register == McCompRegs::kCompControl1) SlewFields.push_back(Field(W[K].Value, 6));
      }
      break;
    }
    // Command slew (parameters 29 and 30): with a 100-ohm reference the
    // command drive's code passes 60 above level -1: the grid stops there.
    Mem->Controller->Comp.ReferenceOhms[2] = 100;
    M->trace().Clear();
    Status[1] = OptimizeCommandSlew(C);
    W = Writes();
    for (size_t I = 0; I + 1 < W.size(); I++) {
      if (W[I].Register != McCompRegs::kCompControl0 || W[I + 1].Register != McCompRegs::kCompControl0) continue;
      for (size_t K = I + 1; K < W.size(); K++) {
        if (W[K].Register == McCompRegs::kCompControl0) DriveLevels.push_back(Field(W[K].Value, 2));
      }
      break;
    }
    Mem->Controller->Comp.ReferenceOhms[2] = 200;
  });
  EXPECT_EQ(Status[0], MRC_SUCCESS);
  EXPECT_EQ(Status[1], MRC_SUCCESS);
  ASSERT_FALSE(SlewFields.empty());
  for (uint32_t F : SlewFields) EXPECT_NE(std::count(PointFields.begin(), PointFields.end(), F), 0) << F;
  EXPECT_NE(std::count(SlewFields.begin(), SlewFields.end(), PointFields.front()), 0);
  EXPECT_NE(std::count(SlewFields.begin(), SlewFields.end(), PointFields.back()), 0);
  ASSERT_FALSE(DriveLevels.empty());
  for (uint32_t F : DriveLevels) {
    int Level = F >= 8 ? int(F) - 16 : int(F);
    EXPECT_GE(Level, -8);
    EXPECT_LE(Level, -1);
  }
}

TEST_F(OptimizerStepTest, ReduceCommandLatencyMovesOnlyChannelsWithLateData) {
  UINT8 Before[2] = {0, 0}, After[2] = {0, 0};
  UINT16 DataBefore = 0, DataAfter = 0;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    // Channel 1's data leave 100 steps of room above 128.
    MRC_TRAINING_CACHE &T = C->Outputs.Channel[1].Training;
    for (UINT8 R = 0; R < 4; R++) {
      for (UINT8 B = 0; B < 9; B++) {
        T.TxDataDelay[R][B] = UINT16(T.TxDataDelay[R][B] + 228);
        T.TxStrobeDelay[R][B] = UINT16(T.TxStrobeDelay[R][B] + 228);
        T.RcvEnDelay[R][B] = UINT16(T.RcvEnDelay[R][B] + 228);
      }
    }
    for (UINT8 Ch = 0; Ch < 2; Ch++) Before[Ch] = C->Outputs.Channel[Ch].Training.CommandGroup1[0];
    DataBefore = T.TxDataDelay[0][0];
    ReduceCommandLatency(C);
    for (UINT8 Ch = 0; Ch < 2; Ch++) After[Ch] = C->Outputs.Channel[Ch].Training.CommandGroup1[0];
    DataAfter = T.TxDataDelay[0][0];
  });
  EXPECT_EQ(After[0], Before[0]);   // the trained write data sit below 128
  EXPECT_LT(After[1], Before[1]);
  EXPECT_EQ(Before[1] - After[1], DataBefore - DataAfter);   // everything moved together
}

TEST_F(OptimizerStepTest, ReduceCommandLatencyCountsLpddrSubChannelTimings) {
  // LPDDR3 keeps its command timing per sub-channel: sub-channel 0 at 10 bounds
  // the shift, which would otherwise wrap it a whole clock away.
  UINT8 Sub[2] = {0, 0};
  INT32 Moved = 0;
  TrainAndProbe([&](MEMORY_INIT_CONTEXT *C) {
    C->Outputs.MemoryType = MRC_TYPE_LPDDR3;
    // The clock sub-channels' byte lanes, as an LPDDR3 board gives them.
    C->Inputs.Channel[0].Board12[0] = 0x0F;
    C->Inputs.Channel[0].Board12[1] = 0xF0;
    MRC_TRAINING_CACHE &T = C->Outputs.Channel[0].Training;
    for (UINT8 R = 0; R < 4; R++) {
      for (UINT8 B = 0; B < 9; B++) {
        T.TxDataDelay[R][B] = UINT16(T.TxDataDelay[R][B] + 228);
        T.TxStrobeDelay[R][B] = UINT16(T.TxStrobeDelay[R][B] + 228);
        T.RcvEnDelay[R][B] = UINT16(T.RcvEnDelay[R][B] + 228);
      }
    }
    T.SubChannelClock[0] = 10;
    T.SubChannelClock[1] = 70;
    UINT16 Before = T.TxDataDelay[0][0];
    ReduceCommandLatency(C);
    Sub[0] = T.SubChannelClock[0];
    Sub[1] = T.SubChannelClock[1];
    Moved = INT32(Before) - T.TxDataDelay[0][0];
    C->Outputs.MemoryType = MRC_TYPE_DDR4;
  });
  EXPECT_EQ(Moved, 10);
  EXPECT_EQ(Sub[0], 0);
  EXPECT_EQ(Sub[1], 60);
}

}  // namespace
