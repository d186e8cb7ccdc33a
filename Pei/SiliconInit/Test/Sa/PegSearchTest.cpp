// The Gen3 preset search's decisions, with the margin measurement scripted
// through the operation table (the links and presets stay the board's), and
// its recoveries on the board's links.
#include "PegFixture.h"

#include <map>

namespace {

// What the scripted measurement answers: per preset, per lane, the mode-0 margin and whether the
// mode-2 check passes; a preset whose measurement loses link width.
struct Script {
  std::map<UINT8, std::vector<INT32>> Margin;
  std::map<UINT8, std::vector<bool>> CheckPasses;
  int LoseWidthAt = -1;
  // Observed.
  UINT8 Current = 0xFF;
  int ApplyCalls = 0, CounterStarts = 0;
  bool WidthLost = false;
  PEG_PORT_OPS Real;
} gScript;

VOID EFIAPI ScriptedUniform(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Preset) {
  gScript.Current = Preset;
  gScript.Real.ApplyUniformPreset(Ops, Port, Preset);
}
VOID EFIAPI CountedApply(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 *Presets) {
  gScript.ApplyCalls++;
  gScript.Real.ApplyLanePresets(Ops, Port, Presets);
}
UINT32 EFIAPI CountedStart(PEG_PORT_OPS *Ops) {
  gScript.CounterStarts++;
  return gScript.Real.StartErrorCounters(Ops);
}
UINT8 EFIAPI ScriptedWidth(PEG_PORT_OPS *Ops, PEG_PORT *Port) {
  return gScript.WidthLost ? 1 : gScript.Real.GetNegotiatedWidth(Ops, Port);
}
EFI_STATUS EFIAPI ScriptedMeasure(PEG_PORT_OPS *, PEG_PORT *, UINT8 Count, PEG_EQ_SEARCH_CONFIG *, UINT32, UINT32 Mode,
                                  PEG_EQ_PORT_STATE *States, UINT8 *) {
  if (gScript.Current == gScript.LoseWidthAt) {
    gScript.WidthLost = true;
    return EFI_DEVICE_ERROR;
  }
  for (UINT8 S = 0; S < Count; S++) {
    for (int J = 0; J < 16; J++) {
      States[S].Margin[J] = PEG_UNMEASURED;
      if (Mode == PEG_MARGIN_MODE_SEARCH && gScript.Margin.count(gScript.Current)) {
        States[S].Margin[J] = gScript.Margin[gScript.Current][J];
      }
      if (Mode == PEG_MARGIN_MODE_CHECK && gScript.CheckPasses.count(gScript.Current) &&
          gScript.CheckPasses[gScript.Current][J]) {
        States[S].Margin[J] = PEG_MARGIN_CHECK_PASSED;
      }
    }
  }
  return EFI_SUCCESS;
}

class PegSearchTest : public PegFixture {
protected:
  void SetUp() override {
    PegFixture::SetUp();
    gScript = Script();
  }
  // Port 0 searching at Gen3 x16 on the board's link, with the script's measurement.
  void Search(Blocks B) {
    SetPhase3(B, 0, PEG_PHASE3_SOFTWARE_SEARCH);
    WithOps(B, [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
      Ops.DetectLinks(&Ops, Ports, Count);
      Ops.SetTargetSpeed(&Ops, &Ports[0], 3);
      Ops.RetrainLink(&Ops, &Ports[0]);
      Ops.WaitLinkUp(&Ops, &Ports[0]);
      gScript.Real = Ops;
      Ops.ApplyUniformPreset = ScriptedUniform;
      Ops.ApplyLanePresets = CountedApply;
      Ops.StartErrorCounters = CountedStart;
      Ops.GetNegotiatedWidth = ScriptedWidth;
      Ops.MeasureMargins = ScriptedMeasure;
      RunGen3PresetSearch(&Ops, Ports, Count, FindPolicyBlock(&gPcieLinkPreMemConfigGuid), PegHob);
    });
  }
  std::vector<int> Chosen() const {
    std::vector<int> Out;
    for (int Lane = 0; Lane < 16; Lane++) Out.push_back(Sa.Peg->LanePreset(Lane));
    return Out;
  }
  static std::vector<INT32> Lanes(INT32 First, INT32 Rest) {
    std::vector<INT32> V(16, Rest);
    V[0] = First;
    return V;
  }
};

TEST_F(PegSearchTest, BestMarginWinsAndTiesKeepTheEarlierPreset) {
  gScript.Margin[7] = Lanes(500, 500);
  gScript.Margin[8] = Lanes(500, 600);   // lane 0 ties with 7, the others are better
  gScript.Margin[3] = Lanes(100, 100);
  gScript.Margin[5] = Lanes(100, 700);   // best on lanes 1-15
  Search(DefaultBlocks());
  std::vector<int> Expected(16, 5);
  Expected[0] = 7;
  EXPECT_EQ(Chosen(), Expected);
  EXPECT_EQ(std::vector<int>(PegHob->Data.LanePreset, PegHob->Data.LanePreset + 16), Expected);
  EXPECT_EQ(PegHob->Data.EndpointId[0], 0x1C8210DEu);
  EXPECT_EQ(gScript.CounterStarts, 1);
}

TEST_F(PegSearchTest, NinePresetsWhenThePolicyAsks) {
  for (UINT8 P : {7, 8, 3, 5, 0, 1, 2, 6}) gScript.Margin[P] = Lanes(100, 100);
  gScript.Margin[9] = Lanes(900, 900);
  Blocks B = DefaultBlocks();
  Put32(B.PcieLink, PCIECFG_PEG_EQ, Get32(B.PcieLink, PCIECFG_PEG_EQ) | (1u << 29));
  Search(B);
  EXPECT_EQ(Chosen(), std::vector<int>(16, 9));
  // The short list never reaches 9: every lane keeps the first of the four.
  BootBoard("default");
  gScript = Script();
  gScript.Margin[9] = Lanes(900, 900);
  Search(DefaultBlocks());
  EXPECT_EQ(Chosen(), std::vector<int>(16, 7));
}

TEST_F(PegSearchTest, SecondPassScoresOnlyLanesWithEnoughFirstPassMargin) {
  // Lane 0: preset 7 is below the floor though it passes the check; 8 is above it and fails the
  // check, keeping its first-pass margin. Lanes 1-15: 8 passes above the floor and wins.
  gScript.Margin[7] = Lanes(399, 500);
  gScript.Margin[8] = Lanes(420, 450);
  gScript.CheckPasses[7] = std::vector<bool>(16, true);
  gScript.CheckPasses[7][1] = false;
  gScript.CheckPasses[8] = std::vector<bool>(16, true);
  gScript.CheckPasses[8][0] = false;
  for (int Lane = 2; Lane < 16; Lane++) gScript.CheckPasses[7][Lane] = false;
  Blocks B = DefaultBlocks();
  Put32(B.PcieLink, PCIECFG_PEG_OPTIONS, 1);
  Search(B);
  std::vector<int> Expected(16, 8);
  EXPECT_EQ(Chosen(), Expected);
}

TEST_F(PegSearchTest, LostWidthAbortsToThePolicyPresets) {
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegPolicy.Upstream = 5; });
  gScript.Margin[7] = Lanes(900, 900);
  gScript.LoseWidthAt = 8;
  Search(DefaultBlocks());
  EXPECT_EQ(Chosen(), std::vector<int>(16, 5));
  EXPECT_EQ(std::vector<int>(PegHob->Data.LanePreset, PegHob->Data.LanePreset + 16), std::vector<int>(16, 5));
}

TEST_F(PegSearchTest, NoGen3PortLeavesThePresetsAlone) {
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.Endpoint[0].MaxSpeed = 2; });
  gScript.Margin[7] = Lanes(900, 900);
  Search(DefaultBlocks());
  EXPECT_EQ(gScript.ApplyCalls, 0);
  EXPECT_EQ(gScript.CounterStarts, 0);
}

// On the board's links: a preset whose Gen3 training sticks at Gen2 until a slot reset.
TEST_F(PegFixture, RecoveryDuringTheSearchIsRecordedUnlessForced) {
  for (bool Forced : {false, true}) {
    BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.Knobs[0].StuckGen3Training = 2; });
    Blocks B = DefaultBlocks();
    SetPhase3(B, 0, PEG_PHASE3_SOFTWARE_SEARCH);
    if (Forced) Put32(B.PcieLink, PCIECFG_PEG_EQ, Get32(B.PcieLink, PCIECFG_PEG_EQ) | PCIECFG_PEG_FORCE_SEARCH);
    RunPegInit(B);
    EXPECT_GE(Sa.Peg->SlotResets(), 1u) << Forced;
    EXPECT_EQ(HobData(gSaDataHobGuid)[4], Forced ? 0 : 1) << Forced;
    EXPECT_EQ(Sa.Peg->Speed(0), 3) << Forced;
  }
}

}  // namespace
