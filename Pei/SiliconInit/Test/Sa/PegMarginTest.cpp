// Lane margins: the offset walk and its interpolation, the analog-code
// ladders and the pass/fail check, on the board's lane margin model.
#include "PegFixture.h"

#include <climits>
#include <map>

namespace {

TEST(PegMarginMath, LogScaleAndInterpolation) {
  struct {
    UINT32 X, Log;
  } Logs[] = {{0, 0}, {100, 0}, {200, 69}, {272, 101}, {1000, 229}, {4000, 369}};
  for (auto C : Logs) EXPECT_EQ(LogScale(C.X), C.Log) << C.X;
  // Threshold 10 between 2 errors (passing) and 40 (failing) at step 5: 400 plus 160/300 of a step.
  EXPECT_EQ(InterpolateMargin(10, 40, 2, 5), 453);
  // Counts above 40000 count as 40000; the same counts give no fraction.
  EXPECT_EQ(InterpolateMargin(10, 50000, 40000, 3), 200);
  // A fraction that cannot lift step 0's -100 past 0 gives 0.
  EXPECT_EQ(InterpolateMargin(10, 40, 2, 0), 0);
}

TEST(PegMarginMath, EveryValidCodeBuildsAFullMonotonicLadder) {
  LANE_LADDER_ENTRY Ladder[LANE_LADDER_ENTRIES];
  int Codes = 0;
  for (UINT16 Sign : {(UINT16)0, (UINT16)0x800}) {
    for (UINT16 F2 = 0; F2 <= 8; F2++) {
      for (UINT16 F1 = 0; F1 <= 4; F1++) {
        for (UINT16 F0 = 0; F0 <= 12; F0++) {
          UINT16 Code = (UINT16)(Sign | (F2 << 7) | (F1 << 4) | F0);
          ASSERT_EQ(BuildLadder(Code, Ladder), EFI_SUCCESS) << std::hex << Code;
          std::map<INT16, INT32> ByPosition;
          for (const auto &E : Ladder) ByPosition[E.Position] = AnalogCodeWeight(E.Code);
          ASSERT_EQ(ByPosition.size(), size_t(LANE_LADDER_ENTRIES)) << std::hex << Code;
          EXPECT_EQ(ByPosition.rbegin()->first - ByPosition.begin()->first, LANE_LADDER_ENTRIES - 1);
          EXPECT_EQ(ByPosition[0], AnalogCodeWeight(Code));
          // Positions are contiguous and the signed weight rises with them (a negative code walks
          // its ladder downwards from its own magnitude, a positive one upwards).
          INT32 Previous = INT32_MIN;
          for (INT16 P = ByPosition.begin()->first; ByPosition.count(P) != 0; P = INT16(P + 1)) {
            EXPECT_GT(ByPosition[P], Previous) << std::hex << Code << " at " << std::dec << P;
            Previous = ByPosition[P];
          }
          Codes++;
        }
      }
    }
  }
  EXPECT_EQ(Codes, 2 * 9 * 5 * 13);
  EXPECT_EQ(BuildLadder(0x80D, Ladder), EFI_DEVICE_ERROR);   // F0 13
  EXPECT_EQ(BuildLadder(0x850, Ladder), EFI_DEVICE_ERROR);   // F1 5
  EXPECT_EQ(BuildLadder(0xC80, Ladder), EFI_DEVICE_ERROR);   // F2 9
}

TEST(PegMarginMath, OffsetStepsOutsideTheTableAreRefused) {
  UINT8 Lane = 0;
  EXPECT_EQ(ApplyLaneOffset(&Lane, 1, 25), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ApplyLaneOffset(&Lane, 1, -1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LaneOffsetRow(12), 0x010C860Fu);
}

class PegMarginTest : public PegFixture {
protected:
  // Brings port 0 to Gen3 and measures its lanes in Mode; returns the status and the margins.
  EFI_STATUS Measure(UINT32 Mode, std::vector<INT32> *Margins, UINT8 *Recovery = nullptr) {
    EFI_STATUS Status = EFI_NOT_STARTED;
    Blocks B = DefaultBlocks();
    WithOps(B, [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
      Ops.DetectLinks(&Ops, Ports, Count);
      Ops.SetTargetSpeed(&Ops, &Ports[0], 3);
      Ops.RetrainLink(&Ops, &Ports[0]);
      Ops.WaitLinkUp(&Ops, &Ports[0]);
      PEG_EQ_PORT_INPUT Input = {};
      Input.Port = &Ports[0];
      PEG_EQ_SEARCH_CONFIG Config = {};
      Config.Inputs = &Input;
      Config.InputCount = 1;
      Config.DwellUs = 1000;
      Config.ErrorThreshold = 10;
      Config.Dwell2Us = 1000;
      Config.ErrorThreshold2 = 10;
      PEG_EQ_PORT_STATE State = {};
      State.Port = &Ports[0];
      UINT32 Base = Ops.StartErrorCounters(&Ops);
      UINT8 Flag = 0;
      Status = Ops.MeasureMargins(&Ops, Ports, Count, &Config, Base, Mode, &State, &Flag);
      Ops.StopErrorCounters(&Ops, Base);
      Margins->assign(State.Margin, State.Margin + 16);
      if (Recovery) *Recovery = Flag;
    });
    return Status;
  }
  // Writes of lane 0's control register (0:1.0 0xA00) that applied an offset.
  size_t OffsetProbesOfLane0() const {
    size_t N = 0;
    for (const auto &W : Sa.PegPort[0]->Writes()) {
      if (W.Offset == PegPortRegs::kLaneOffsetControl && (W.Value & PegPortRegs::kLaneOffsetEnable)) N++;
    }
    return N;
  }
};

TEST_F(PegMarginTest, WalkFindsEachLanesMargin) {
  BootBoard("default", [](Host::BoardDescription &B) {
    B.Sa.PegLinks.LaneMargin[0][7] = 3000;   // never fails
    B.Sa.PegLinks.LaneMargin[2][7] = 450;
  });
  std::vector<INT32> Margins;
  ASSERT_EQ(Measure(PEG_MARGIN_MODE_SEARCH, &Margins), EFI_SUCCESS);
  EXPECT_EQ(Margins[0], PEG_MARGIN_NEVER_FAILS);
  // A lane's margin lies within a step and a half of the board's (errors climb steeply past it).
  EXPECT_GE(Margins[2], 450);
  EXPECT_LT(Margins[2], 600);
  for (int Lane = 3; Lane < 16; Lane++) {
    int Board = 900 + 20 * (Lane % 3);
    EXPECT_GE(Margins[Lane], Board) << Lane;
    EXPECT_LT(Margins[Lane], Board + 150) << Lane;
  }
  // Every lane's offset is taken off again and the link is back at Gen3 x16.
  EXPECT_EQ(Sa.PegPort[0]->Get(PegPortRegs::kLaneOffsetControl + 16) & PegPortRegs::kLaneOffsetEnable, 0u);
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
  EXPECT_EQ(Sa.Peg->Width(0), 16);
}

TEST_F(PegMarginTest, LanesFailingUnshiftedScoreZeroAndTheLinkIsKept) {
  // The counters count a port's errors: one lane erring unshifted fails every lane's first probe.
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.LaneStress[1] = 1200; });
  std::vector<INT32> Margins;
  ASSERT_EQ(Measure(PEG_MARGIN_MODE_SEARCH, &Margins), EFI_SUCCESS);
  for (int Lane = 0; Lane < 16; Lane++) EXPECT_EQ(Margins[Lane], 0) << Lane;
  // Each lane ran its rounds (three agreeing zeros) with the link restored after each.
  EXPECT_EQ(OffsetProbesOfLane0(), 0u);
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
  EXPECT_EQ(Sa.Peg->Width(0), 16);
}

TEST_F(PegMarginTest, StableRoundsEndALaneEarly) {
  std::vector<INT32> Margins;
  ASSERT_EQ(Measure(PEG_MARGIN_MODE_SEARCH, &Margins), EFI_SUCCESS);
  // The first round walks up from step 0 to about step 10; the next two start a step below the
  // result and agree, which ends the lane (thirty rounds would probe it some seventy times).
  size_t Probes = OffsetProbesOfLane0();
  EXPECT_GE(Probes, 12u);
  EXPECT_LE(Probes, 16u);
}

TEST_F(PegMarginTest, CheckScoresLanesThatSurviveTheFixedOffset) {
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.AnalogMargin = 250; });
  std::vector<INT32> Margins;
  ASSERT_EQ(Measure(PEG_MARGIN_MODE_CHECK, &Margins), EFI_SUCCESS);
  for (int Lane = 0; Lane < 16; Lane++) EXPECT_EQ(Margins[Lane], PEG_MARGIN_CHECK_PASSED) << Lane;

  // Less analog room than the check's offset: the lanes fail and keep -1.
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.AnalogMargin = 100; });
  ASSERT_EQ(Measure(PEG_MARGIN_MODE_CHECK, &Margins), EFI_SUCCESS);
  EXPECT_EQ(Margins[0], PEG_UNMEASURED);
}

TEST_F(PegMarginTest, CodesAtTheEndOfTheirRangeLeaveTheLadder) {
  // The largest positive code: +170 has nowhere to go.
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.CodeA = 0xC4C; });
  std::vector<INT32> Margins;
  ASSERT_EQ(Measure(PEG_MARGIN_MODE_CHECK, &Margins), EFI_SUCCESS);
  for (int Lane = 0; Lane < 16; Lane++) EXPECT_EQ(Margins[Lane], PEG_UNMEASURED) << Lane;
}

}  // namespace
