// The link PHY shared by DMI and PEG (presets, coefficients, the fixed PHY
// programming) and the DMI link: speed choice, presets, static coefficients,
// retrains and the virtual channels.
#include "SaFixture.h"

#include <Register/CpuMsr.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchSidebandPorts.h>

namespace {

using Host::TraceKind;

// Pins the rounding of the preset table. In each row the three coefficients add up to the full
// swing, so a rounding error in one of them has to show in another: P7 at 48 gives 5 + 33 + 10 =
// 48, and P0 at 2 gives 0 + 1 + 1 = 2.
TEST(SaPresets, CoefficientsFromPresets) {
  struct Case {
    UINT8 Preset, FullSwing, Pre, Cursor, Post;
  } Cases[] = {
      {0, 48, 0, 36, 12}, {1, 48, 0, 40, 8},  {2, 48, 0, 38, 10}, {3, 48, 0, 42, 6},  {4, 48, 0, 48, 0},
      {5, 48, 5, 43, 0},  {6, 48, 6, 42, 0},  {7, 48, 5, 33, 10}, {8, 48, 6, 36, 6},  {9, 48, 8, 40, 0},
      {12, 48, 5, 33, 10},  // out of range: as P7
      {7, 0, 0, 0, 0},      // no full swing, no coefficients
      {0, 2, 0, 1, 1},      // 2 x 250 = 500: the remainder rounds up
  };
  for (const Case &C : Cases) {
    // The 0xEE fill shows an output that was not written. The row with full swing 0 expects zeros,
    // so an early return that leaves the outputs alone would fail here.
    UINT8 Pre = 0xEE, Cursor = 0xEE, Post = 0xEE;
    PresetToCoefficients(C.Preset, C.FullSwing, &Pre, &Cursor, &Post);
    EXPECT_EQ((std::vector<int>{Pre, Cursor, Post}), (std::vector<int>{C.Pre, C.Cursor, C.Post}))
        << "P" << int(C.Preset) << " full swing " << int(C.FullSwing);
  }
}

class SaLinkTest : public SaFixture {
protected:
  // Replaces the fixture's low-power board with the default one, on which the link is trained to
  // speed 3. Cases that need another board or a fresh one call BootBoard again, which replaces
  // Board, Cpu and Sa together.
  void SetUp() override { BootBoard("default"); }
  uint32_t DmiBar() const { return Board.Sa.DmiBar; }
  // Places the windows, then runs Body.
  void WithBars(const Blocks &B, const std::function<void()> &Body) {
    // The body runs inside the boot with the policy installed, so it can look up its blocks with
    // FindPolicyBlock. The windows go first because the link functions reach the DMI registers
    // through the address that ProgramSaBars places.
    RunWith(B, [&] {
      ProgramSaBars(FindPolicyBlock(&gHostBridgePreMemConfigGuid));
      Body();
    });
  }
  std::vector<uint64_t> PhyMsrWrites() const { return Sa.Msrs->PhyWrites(); }
};

// Runs the same call on two boards. The default board gets three rounds of PHY writes through the
// MSR, and the low-power board gets none.
TEST_F(SaLinkTest, PhyMsrRoundsOnlyOnDesktopAndHaloParts) {
  UINT8 Bundles[2] = {5, 9};
  WithBars(DefaultBlocks(), [&] { ProgramLinkPhyBundles(DmiBar(), 0, AddressMap::kMchBarDefault, Bundles, 2, FALSE, TRUE); });
  std::vector<uint64_t> Expected;
  // An expected MSR value has the register offset in its upper half and the data in its lower
  // half. Bundles lie 32 bytes apart, so bundle 1 of the first round is offset 0xA20 with data
  // 0x02010000. The offset is the outer loop: a round covers both bundles before the next begins,
  // and 0xA10 comes before 0xA04.
  for (auto [Offset, Data] : {std::pair<uint64_t, uint32_t>{0xA00, 0x02010000u}, {0xA10, 0x01805576u}, {0xA04, 0x00040002u}}) {
    for (uint64_t B = 0; B < 2; B++) Expected.push_back(((Offset + 32 * B) << 32) | Data);
  }
  EXPECT_EQ(PhyMsrWrites(), Expected);
  // The bundle values land in bits 9:6 of each bundle's 0x910.
  EXPECT_EQ((Sa.Dmi->Get(0x910) >> 6) & 0xF, 5u);
  // The second bundle's copy of 0x910, one 32-byte stride further on.
  EXPECT_EQ((Sa.Dmi->Get(0x930) >> 6) & 0xF, 9u);

  // The new boot brings a new Sa with its own record, so the writes of the first half do not count
  // in the check for an empty list.
  BootBoard("lowpower");
  WithBars(DefaultBlocks(), [&] { ProgramLinkPhyBundles(DmiBar(), 0, AddressMap::kMchBarDefault, Bundles, 2, FALSE, TRUE); });
  EXPECT_TRUE(PhyMsrWrites().empty());
}

// The field in bits 9:6 holds 0 to 15, so 16 cannot be stored and acts as an end mark. Both orders
// are tried: with {16, 5} neither bundle gets a value, and with {5, 16} only the first does.
TEST_F(SaLinkTest, ABundleValueOfSixteenEndsTheBundleLoop) {
  for (auto Values : {std::vector<UINT8>{16, 5}, std::vector<UINT8>{5, 16}}) {
    BootBoard("default");
    WithBars(DefaultBlocks(), [&] {
      ProgramLinkPhyBundles(DmiBar(), 0, AddressMap::kMchBarDefault, Values.data(), 2, FALSE, TRUE);
    });
    // Step 2 leaves bits 9:6 of 0x910 clear; only a value before the first 16 is written.
    EXPECT_EQ((Sa.Dmi->Get(0x910) >> 6) & 0xF, Values[0] == 16 ? 0u : 5u);
    // Zero in both orders. With {16, 5} the loop has ended before it reaches the 5, which shows
    // that 16 stops the loop instead of skipping one bundle.
    EXPECT_EQ((Sa.Dmi->Get(0x930) >> 6) & 0xF, 0u);
  }
}

// The DMI speed choice and what each target writes.
TEST_F(SaLinkTest, TargetSpeedFollowsHubFusesAndPolicy) {
  struct Case {
    const char *Name;
    uint8_t HubSpeed;
    uint32_t CapA, CapB, Flags;
    uint8_t Target;
  } Cases[] = {
      {"hub capability 1", 1, 0, 0, 0, 1},
      {"host bridge 0xE4 bit 22", 3, HostBridgeRegs::kCapADmiGen1Only, 0, 0, 1},
      {"hub capability 2", 2, 0, 0, 0, 2},
      {"host bridge 0xE8 bit 15", 3, 0, HostBridgeRegs::kCapBDmiGen2Max, 0, 2},
      {"policy cap 2 with presets asked", 3, 0, 0, (2u << 2) | PCIECFG_DMI_PROGRAM_PRESETS, 2},
      {"no limit", 3, 0, 0, 0, 3},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The hub speed and the capability words have to be in the board description before the models
    // are built from it, so they are set in the Adjust callback, which BootBoard runs before
    // InstallSa.
    BootBoard("default", [&](Host::BoardDescription &D) {
      D.Sa.HubDmiSpeed = C.HubSpeed;
      D.Sa.CapabilityA = C.CapA;
      D.Sa.CapabilityB = C.CapB;
    });
    Blocks B = DefaultBlocks();
    Put32(B.PcieLink, PCIECFG_FLAGS, C.Flags);
    // Writes after this mark belong to the window setup and the link configuration, not to the
    // boot.
    size_t Mark = M->trace().Events().size();
    WithBars(B, [&] { ConfigureDmiLink(FindPolicyBlock(&gPcieLinkPreMemConfigGuid)); });
    bool SpeedWritten = false, HubSpeedStep = false, PresetsWritten = false;
    for (const auto &E : Writes(TraceKind::Mmio, Mark)) {
      // Only a target above 1 in the low four bits counts as a speed change. A write that leaves
      // the field at 1 is accepted for the rows with target 1.
      if (E.Address == DmiBar() + DmiBarRegs::kLinkControl2 && (E.Value & 0xF) > 1) SpeedWritten = true;
      if (E.Address == PchSidebandAddress(PchPid::kDmi, PchDmiRegs::kLinkSpeedControl)) HubSpeedStep = true;
      if (E.Address == DmiBar() + 0xDA0 || E.Address == DmiBar() + 0xDA4) PresetsWritten = true;
    }
    EXPECT_EQ(SpeedWritten, C.Target > 1);
    EXPECT_EQ(HubSpeedStep, C.Target > 1);
    // Holds in each row for one of two reasons: the policy did not ask for presets, or it did but
    // the target is only 2. Presets need both speed 3 and the request.
    EXPECT_FALSE(PresetsWritten);
    EXPECT_EQ(Sa.Dmi->Speed(), C.Target);
    // The kept bits are masked off so that only the part chosen by the target is compared: bit 28
    // for speed 1, bit 29 for speed 2 and bit 30 for speed 3.
    uint32_t Tuning = uint32_t(Sa.Dmi->Get(DmiBarRegs::kSpeedTuning)) & ~DmiBarRegs::kSpeedTuningKeep;
    EXPECT_EQ(Tuning, C.Target == 3 ? 0x40000000u : C.Target == 2 ? 0x20000000u : 0x10000000u);
  }
}

TEST_F(SaLinkTest, PhaseTwoOffAndMethodZeroBecomesMethodFour) {
  Blocks B = DefaultBlocks();
  Put32(B.PcieLink, PCIECFG_FLAGS, 0);
  WithBars(B, [&] { ConfigureDmiLink(FindPolicyBlock(&gPcieLinkPreMemConfigGuid)); });
  // ConfigureDmiLink writes the method it settles on back into the installed policy. The check
  // therefore reads the installed block, since B is only the copy the table was built from and
  // still holds 0.
  uint32_t Flags = PolicyRead32(InstalledBlock(&gPcieLinkPreMemConfigGuid), PCIECFG_FLAGS);
  EXPECT_EQ((Flags >> PCIECFG_DMI_PHASE3_SHIFT) & 7, 4u);
  EXPECT_EQ(Sa.Dmi->Get(LinkPhyRegs::kEqControlDD8) & (BIT14 | BIT15), uint64_t(BIT14 | BIT15));
}

// Follows presets from the policy into the lane registers and the static coefficients, once with
// the lanes in order and once reversed. Each of the three preset lists has a value at fault or at
// a limit, so the replacement of bad values is seen in the policy and in the registers.
TEST_F(SaLinkTest, GenThreeWithPresetsAndStaticCoefficients) {
  for (bool Reversed : {false, true}) {
    SCOPED_TRACE(Reversed ? "lanes reversed" : "lanes in order");
    BootBoard("default");
    // Set after the boot, which builds a new model, and before the link code reads the register.
    if (Reversed) Sa.Dmi->SetResetValue(DmiBarRegs::kLaneReversal, 4, DmiBarRegs::kLaneReversed);
    Blocks B = DefaultBlocks();
    // Phase 2 on, method 2 (taken as static coefficients), presets programmed.
    Put32(B.PcieLink, PCIECFG_FLAGS, (1u << 4) | (2u << 6) | PCIECFG_DMI_PROGRAM_PRESETS);
    uint8_t Down[4] = {3, 12, 5, 9}, Up[4] = {7, 8, 15, 0}, Hint[4] = {1, 9, 6, 0};
    std::memcpy(&B.PcieLink[PCIECFG_DMI_DOWNSTREAM_PRESETS], Down, 4);
    std::memcpy(&B.PcieLink[PCIECFG_DMI_UPSTREAM_PRESETS], Up, 4);
    std::memcpy(&B.PcieLink[PCIECFG_DMI_UPSTREAM_HINTS], Hint, 4);
    WithBars(B, [&] { ConfigureDmiLink(FindPolicyBlock(&gPcieLinkPreMemConfigGuid)); });

    // Invalid values replaced in the policy: downstream 12 -> 4, upstream 15 -> 7, hint 9 -> 2.
    const uint8_t *Link = InstalledBlock(&gPcieLinkPreMemConfigGuid);
    EXPECT_EQ(Link[PCIECFG_DMI_DOWNSTREAM_PRESETS + 1], 4);
    EXPECT_EQ(Link[PCIECFG_DMI_UPSTREAM_PRESETS + 2], 7);
    EXPECT_EQ(Link[PCIECFG_DMI_UPSTREAM_HINTS + 1], 2);
    // Each register carries two lanes of 16 bits: downstream preset in bits 3:0, upstream preset
    // in 11:8, hint in 14:12. The mask drops the other bits. Lane 0 is 3, 7, 1, or 0x1703, and
    // lane 1 after replacement is 4, 8, 2, or 0x2804, so the register reads 0x28041703.
    EXPECT_EQ(Sa.Dmi->Get(0xDA0) & ~0x80F080F0ull, uint64_t(3 | 7 << 8 | 1 << 12 | 4 << 16 | 8 << 24 | 2u << 28));
    EXPECT_EQ(Sa.Dmi->Get(0xDA4) & ~0x80F080F0ull, uint64_t(5 | 7 << 8 | 6 << 12 | 9 << 16 | 0 << 24 | 0u << 28));
    // Static coefficients from the upstream presets at full swing 48.
    const uint8_t Presets[4] = {7, 8, 7, 0};
    // With reversed lanes, lane 0 takes the preset of lane 3. That is P0 with coefficients 0, 36,
    // 12, where the normal order gives it P7 with 5, 33, 10. The preset registers above do not
    // change with the reversal.
    for (uint32_t Lane = 0; Lane < 4; Lane++) {
      UINT8 Pre, Cursor, Post;
      PresetToCoefficients(Presets[Reversed ? 3 - Lane : Lane], 48, &Pre, &Cursor, &Post);
      auto It = Sa.Dmi->Coefficients().find(Lane);
      ASSERT_NE(It, Sa.Dmi->Coefficients().end());
      EXPECT_EQ(It->second, (std::array<uint8_t, 3>{Pre, Cursor, Post})) << "lane " << Lane;
    }
    EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kEqualizationControl) & 1, 1u);
    EXPECT_EQ(Sa.Dmi->Speed(), 3);
  }
}

// A link that reaches speed 3 is trained once. With the model capped at 2, the first training ends
// below the target, one more follows, and the link is then left at 2. A count above 2 would mean
// that the code keeps trying.
TEST_F(SaLinkTest, ALinkBelowTargetIsRetrainedOnce) {
  WithBars(DefaultBlocks(), [&] { ConfigureDmiLink(FindPolicyBlock(&gPcieLinkPreMemConfigGuid)); });
  EXPECT_EQ(Sa.Dmi->Retrains(), 1u);
  BootBoard("default");
  Sa.Dmi->CapSpeed(2);
  WithBars(DefaultBlocks(), [&] { ConfigureDmiLink(FindPolicyBlock(&gPcieLinkPreMemConfigGuid)); });
  EXPECT_EQ(Sa.Dmi->Retrains(), 2u);
  EXPECT_EQ(Sa.Dmi->Speed(), 2);
}

TEST_F(SaLinkTest, ALinkThatNeverLeavesTrainingIsLeftAfterTheBound) {
  Sa.Dmi->StickInTraining(true);
  InstallPolicy(Table(DefaultBlocks()));
  uint64_t Start = M->clock().Now();
  // Run is called directly because WithBars drops the end record, which is needed to show that the
  // boot did not end early while the link was stuck.
  Host::BootEndRecord End = Run([&] {
    ProgramSaBars(FindPolicyBlock(&gHostBridgePreMemConfigGuid));
    RetrainDmiLink(DmiBar());
  });
  EXPECT_EQ(End.Kind, Host::BootEndKind::None);
  uint64_t Elapsed = M->clock().Now() - Start;
  // The simulated clock has to advance by at least the lower figure, so the wait is a real one,
  // and by less than the upper, so it is bounded. The limits are wide because the time also covers
  // the window setup.
  EXPECT_GE(Elapsed, 100ull * 1'000'000);
  EXPECT_LT(Elapsed, 1000ull * 1'000'000);
}

// A traffic class whose channel is off falls back to VC0. The low byte of a control value is its
// class map: with both channels on, VC0 has only TC0 (0x01), VC1 has TC1 (0x02) and VCM has TC7
// (0x80). Without VC1 the VC0 map becomes 0x03, and without both it is 0x83. Bit 31 is the enable.
TEST_F(SaLinkTest, VirtualChannelsFollowTheirEnables) {
  struct Case {
    uint32_t Flags;
    uint32_t Vc0, Vc1, Vcm;   // resource-control values (0: not written)
  } Cases[] = {
      {PCIECFG_DMI_VC1 | PCIECFG_DMI_VCM, 0x80000001u, 0x81000002u, 0x87000080u},
      {PCIECFG_DMI_VCM, 0x80000003u, 0, 0x87000080u},
      {0, 0x80000083u, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "flags " << C.Flags);
    BootBoard("default");
    Blocks B = DefaultBlocks();
    Put32(B.PcieLink, PCIECFG_FLAGS, C.Flags);
    WithBars(B, [&] { ConfigureDmiVirtualChannels(FindPolicyBlock(&gPcieLinkPreMemConfigGuid)); });
    // The exact comparison also covers channels that are off: their control registers must still
    // read 0.
    EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kVc0Control), C.Vc0);
    EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kVc1Control), C.Vc1);
    EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kVcmControl), C.Vcm);
    // The hub gets the same map.
    EXPECT_EQ(H->sideband().Get(PchPid::kDmi, PchDmiRegs::kVc0Control) & 0xFF, C.Vc0 & 0xFF);
    // A PEG-capable part leaves the upstream decode bit alone.
    EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kUpstreamDecode, 1), 0u);
  }
}

TEST_F(SaLinkTest, StatusOfKindOneAdjustsTheErrorControl) {
  Sa.Dmi->SetResetValue(DmiBarRegs::kErrorStatus, 4, 0x11);
  Sa.Dmi->SetResetValue(DmiBarRegs::kErrorControl, 4, 0xC3);
  WithBars(DefaultBlocks(), [&] { ClearDmiStatus(); });
  // Bits 7:5 go from 110 to 001 while bits 4:0 stay as they were: 0xC3 becomes 0x23.
  EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kErrorControl), 0x23u);
}

}  // namespace
