// The PEG port and controller operations on the board's links: port records,
// link detection, width forcing, the capability walk, lane presets, hiding
// unused ports and the arbitration settings.
#include "PegFixture.h"

#include <Library/PciExpressLib.h>

namespace {

using namespace HostBridgeRegs;
using Host::TraceKind;

// MMIO writes of the trace from Mark on at Address.
std::vector<uint32_t> WritesAt(const std::vector<Host::TraceEvent> &Writes, uint64_t Address) {
  std::vector<uint32_t> Out;
  for (const auto &E : Writes) {
    if (E.Address == Address) Out.push_back(uint32_t(E.Value));
  }
  return Out;
}

TEST_F(PegFixture, PortRecordsFollowBifurcationAndReversal) {
  struct Case {
    uint8_t Bifurcation;
    bool Reversed;
    bool HidePort1;
    std::vector<std::vector<int>> Lanes;   // per record: its lanes
  } Cases[] = {
      {3, false, false, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}},
      {0, false, false, {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}}},
      {2, true, false, {{15, 14, 13, 12, 11, 10, 9, 8}, {7, 6, 5, 4, 3, 2, 1, 0}}},
      // x8/x8 with port 1 absent: one record, port 0 on lanes 0-7.
      {2, false, true, {{0, 1, 2, 3, 4, 5, 6, 7}}},
  };
  for (const Case &C : Cases) {
    BootBoard("default", [&](Host::BoardDescription &B) {
      B.Sa.PegLinks.Bifurcation = C.Bifurcation;
      B.Sa.PegLinks.LanesReversed = C.Reversed;
    });
    std::vector<std::vector<int>> Got;
    WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
      if (C.HidePort1) {
        PciExpressAnd8(HostBridgeRegs::kDeviceEnable, (UINT8)~kDevenPeg11);
        Ops.EnumeratePorts(&Ops, Ports, &Count);
      }
      for (UINT8 I = 0; I < Count; I++) {
        EXPECT_EQ(Ports[I].ConfigBase, 0xF8008000u + 0x1000u * Ports[I].Function);
        EXPECT_EQ(Ports[I].CapOffset, 0xA0);
        EXPECT_EQ(Ports[I].MaxSpeed, 3);
        Got.push_back(std::vector<int>(Ports[I].Lanes, Ports[I].Lanes + Ports[I].LaneCount));
      }
    });
    EXPECT_EQ(Got, C.Lanes) << "bifurcation " << int(C.Bifurcation) << (C.Reversed ? " reversed" : "");
  }
}

TEST_F(PegFixture, EndpointLimitsComeFromItsCapabilityOrElseFromTheLink) {
  for (bool Capability : {true, false}) {
    BootBoard("default", [&](Host::BoardDescription &B) {
      B.Sa.PegLinks.Endpoint[0].PcieCapability = Capability;
      B.Sa.PegLinks.Endpoint[0].MaxWidth = 8;
    });
    WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
      ASSERT_EQ(Count, 1);
      Ops.DetectLinks(&Ops, Ports, Count);
      EXPECT_EQ(Ports[0].LinkActive, 1);
      EXPECT_EQ(Ports[0].EndpointId, 0x1C8210DEu);
      EXPECT_EQ(Ports[0].NegotiatedWidth, 8);
      // Out of reset the link runs at the first speed: without a capability that is all the port knows.
      EXPECT_EQ(Ports[0].EndpointMaxSpeed, Capability ? 3 : 1) << Capability;
      EXPECT_EQ(Ports[0].TargetSpeed, Capability ? 3 : 1);
      EXPECT_EQ(Ports[0].TargetWidth, 8);
      EXPECT_EQ(std::vector<int>(Ports[0].ActiveLanes, Ports[0].ActiveLanes + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    });
    // The port's bus numbers are given back.
    EXPECT_EQ(PortReg(0, 0x18) & 0x00FFFF00u, 0u);
  }
}

TEST_F(PegFixture, PortWithoutCardHasNoEndpoint) {
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.Bifurcation = 2; });
  WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
    ASSERT_EQ(Count, 2);
    Ops.DetectLinks(&Ops, Ports, Count);
    EXPECT_EQ(Ports[1].LinkActive, 0);
    EXPECT_EQ(Ports[1].EndpointId, PEG_NO_ENDPOINT);
    EXPECT_EQ(Ports[1].TargetWidth, 0);
  });
}

TEST_F(PegFixture, ForceLinkWidthNarrowsOnlyWhenTheLinkIsNarrower) {
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.Knobs[0].NarrowTo = 4; });
  WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
    Ops.DetectLinks(&Ops, Ports, Count);
    Ops.SetTargetSpeed(&Ops, &Ports[0], 3);
    Ops.RetrainLink(&Ops, &Ports[0]);
    ASSERT_EQ(Ops.WaitLinkUp(&Ops, &Ports[0]), EFI_SUCCESS);
    // Already x4: asking for x2 writes nothing.
    Sa.PegPort[0]->ClearWrites();
    EXPECT_EQ(Ops.ForceLinkWidth(&Ops, &Ports[0], 2), EFI_SUCCESS);
    EXPECT_TRUE(Sa.PegPort[0]->Writes().empty());
    // Asking for x8 toggles the link with the x8 mask, then opens every group again; the card stays x4.
    EXPECT_EQ(Ops.ForceLinkWidth(&Ops, &Ports[0], 8), EFI_DEVICE_ERROR);
    EXPECT_EQ(PortReg(0, PegPortRegs::kLaneEnableMask) & 0x1F, 0x1Fu);
  });
}

TEST_F(PegFixture, CapabilityWalkEndsOnLoopsAndMissingLists) {
  struct Case {
    const char *Name;
    std::vector<std::pair<uint32_t, uint8_t>> Bytes;   // configuration bytes of the card
    uint8_t Expected;
  } Cases[] = {
      {"list looping on itself", {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x40}}, 0},
      {"two entries looping", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x50}, {0x50, 0x05}, {0x51, 0x40}}, 0},
      {"found second", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x52}, {0x50, 0x10}, {0x51, 0x00}}, 0x50},
      {"no list", {{0x34, 0xFF}}, 0},
  };
  for (const Case &C : Cases) {
    BootBoard("default");
    uint8_t Found = 0xEE;
    WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &, PEG_PORT *, UINT8) {
      PciExpressWrite32(PegPortRegs::kBusNumbers + 0x8000, 0x00010100u);
      Host::PciFunctionModel *Card = Sa.Find("peg-display");
      for (auto [Offset, Value] : C.Bytes) Card->Set(Offset, 1, Value);
      Found = FindCapability(1, 0, 0);
    });
    EXPECT_EQ(Found, C.Expected) << C.Name;
  }
}

TEST_F(PegFixture, LanePresetFieldsOfPortsOneAndTwo) {
  BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.Bifurcation = 0; });
  WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
    ASSERT_EQ(Count, 3);
    uint32_t Before2 = PortReg(2, 0xDA0);
    // Port 2 starts at lane 12: lane 9 is not its own.
    Ops.Controller->SetLanePreset(&Ops, &Ports[2], TRUE, 5, 9);
    EXPECT_EQ(PortReg(2, 0xDA0), Before2);
    // Port 1 starts at lane 8: lane 9 is its lane 1, the odd half of its first register.
    Ops.Controller->SetLanePreset(&Ops, &Ports[1], TRUE, 5, 9);
    Ops.Controller->SetLanePreset(&Ops, &Ports[1], FALSE, 6, 9);
    EXPECT_EQ((PortReg(1, 0xDA0) >> 24) & 0xF, 5u);
    EXPECT_EQ((PortReg(1, 0xDA0) >> 16) & 0xF, 6u);
  });
}

TEST_F(PegFixture, LimitLinkWidthMasks) {
  for (auto [Width, Mask] : {std::pair<UINT8, uint32_t>{1, 0x01}, {2, 0x03}, {4, 0x07}, {8, 0x0F}, {16, 0x1F}, {3, 0x1F}}) {
    BootBoard("default");
    WithOps(DefaultBlocks(), [&, Width = Width](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
      Ops.DetectLinks(&Ops, Ports, Count);
      Sa.PegPort[0]->Set(PegPortRegs::kLaneEnableMask, 4, 0);
      Ops.Controller->LimitLinkWidth(&Ops, &Ports[0], Width);
    });
    EXPECT_EQ(PortReg(0, PegPortRegs::kLaneEnableMask) & 0x1F, Mask) << int(Width);
    EXPECT_EQ(Sa.Peg->Width(0), Width == 3 ? 16 : Width);
  }
}

// Mask bit p: port p unused.
TEST_F(PegFixture, UnusedPortsAreDisabledAndHiddenOnlyAsAGroup) {
  struct Case {
    const char *Name;
    uint16_t HostBridgeId;
    uint8_t Mask;
    uint8_t Hidden;          // deven bits cleared
    uint8_t LinkDisabled;    // ports whose link was disabled
    bool Locked;             // MCHBAR + 0x5DA8 bit 3
  } Cases[] = {
      {"port 0 only, desktop", 0, 0b001, 0, 0b001, false},
      {"all three, desktop", 0, 0b111, 0b111, 0b111, true},
      {"all three, halo", 0x5900, 0b111, 0b111, 0b111, true},
      {"all three, unknown part", 0x1902, 0b111, 0b111, 0b111, false},
      {"ports 1 and 2", 0, 0b110, 0b110, 0b110, false},
  };
  for (const Case &C : Cases) {
    BootBoard("default", [&](Host::BoardDescription &B) {
      B.Sa.PegLinks.Bifurcation = 0;
      if (C.HostBridgeId != 0) B.Hub.HostBridgeDeviceId = C.HostBridgeId;
    });
    size_t Mark = 0;
    WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *, UINT8) {
      Mark = M->trace().Events().size();
      Ops.Controller->DisableUnusedPorts(&Ops, C.Mask);
    });
    uint8_t Hidden = 0, Disabled = 0;
    static constexpr uint32_t kDeven[3] = {kDevenPeg10, kDevenPeg11, kDevenPeg12};
    for (int P = 0; P < 3; P++) {
      if (!(Deven() & kDeven[P])) Hidden |= uint8_t(1u << P);
      if (PortReg(P, PegPortRegs::kLinkControl, 2) & PegPortRegs::kLinkDisable) Disabled |= uint8_t(1u << P);
    }
    EXPECT_EQ(Hidden, C.Hidden) << C.Name;
    EXPECT_EQ(Disabled, C.LinkDisabled) << C.Name;
    EXPECT_EQ(!WritesAt(Writes(TraceKind::Mmio, Mark), AddressMap::kMchBarDefault + 0x5DA8).empty(), C.Locked) << C.Name;
    // A disabled port's lanes are powered down.
    if (C.LinkDisabled & 1) EXPECT_TRUE(PortReg(0, 0x91C) & BIT31) << C.Name;
  }
}

TEST_F(PegFixture, ArbitrationFollowsThePortsInUse) {
  struct Case {
    uint8_t Mask;
    uint32_t First, Last;   // 0x7400 and 0x746C; 0: nothing written
    size_t Count;
  } Cases[] = {{0b000, 0x08241251u, 0x48A, 13}, {0b010, 0x08241251u, 0x48A, 13}, {0b100, 0x08241051u, 0x48A, 13},
               {0b110, 0, 0, 0}, {0b111, 0, 0, 0}};
  for (const Case &C : Cases) {
    BootBoard("default");
    size_t Mark = 0;
    WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *, UINT8) {
      Mark = M->trace().Events().size();
      Ops.Controller->ProgramPortArbitration(&Ops, C.Mask);
    });
    auto W = Writes(TraceKind::Mmio, Mark);
    EXPECT_EQ(W.size(), C.Count) << int(C.Mask);
    if (C.Count == 0) continue;
    EXPECT_EQ(WritesAt(W, AddressMap::kMchBarDefault + 0x7400), std::vector<uint32_t>{C.First});
    EXPECT_EQ(WritesAt(W, AddressMap::kMchBarDefault + 0x746C), std::vector<uint32_t>{C.Last});
  }
}

}  // namespace

namespace {

// The width field of the link status has six bits: a record claiming more than 16 lanes must not
// walk past its 16 lanes and the 16 presets into other registers' preset fields.
TEST_F(PegFixture, LanePresetsWalkAtMostSixteenLanes) {
  WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
    Ops.DetectLinks(&Ops, Ports, Count);
    PEG_PORT Wide = Ports[0];
    Wide.NegotiatedWidth = 40;
    UINT8 Presets[16];
    std::fill(std::begin(Presets), std::end(Presets), 5);
    Sa.PegPort[0]->ClearWrites();
    Ops.ApplyLanePresets(&Ops, &Wide, Presets);
    size_t Coefficients = 0, PresetFields = 0;
    for (const auto &W : Sa.PegPort[0]->Writes()) {
      if (W.Offset == LinkPhyRegs::kCoefficientWindow && (W.Value & LinkPhyRegs::kCoefWrite) &&
          (W.Value & ~LinkPhyRegs::kCoefLaneMask) != LinkPhyRegs::kCoefReadFullSwing) {
        Coefficients++;
      }
      if (W.Offset >= 0xDA0 && W.Offset < 0xDC0) PresetFields++;
      EXPECT_FALSE(W.Offset >= 0xDC0 && W.Offset < 0xDE0 && W.Offset != 0xDD8) << std::hex << W.Offset;
    }
    EXPECT_EQ(Coefficients, 16u);
    EXPECT_EQ(PresetFields, 16u);
    // The uniform preset refuses such a record outright.
    Sa.PegPort[0]->ClearWrites();
    Ops.ApplyUniformPreset(&Ops, &Wide, 5);
    EXPECT_TRUE(Sa.PegPort[0]->Writes().empty());
  });
  for (int Lane = 0; Lane < 16; Lane++) EXPECT_EQ(Sa.Peg->LanePreset(Lane), 5) << Lane;
}

}  // namespace
