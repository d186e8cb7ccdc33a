// The integrated graphics device's keep/hide matrix and the PCI display scan
// over the routed topology: displays on PEG ports, behind switches and root
// ports, BAR sizing, everything restored afterwards, and option-ROM images.
#include "SaFixture.h"

#include <Library/PciExpressLib.h>
#include <Register/IgdRegs.h>

namespace {

using Host::PciBarSpec;
using Host::PciFunctionSpec;
using Host::RomImageSpec;

PciFunctionSpec Display(const std::string &Name, uint8_t Device = 0, std::vector<uint8_t> Rom = {}) {
  PciFunctionSpec F;
  F.Name = Name;
  F.Device = Device;
  F.DeviceId = 0x1234;
  F.ClassCode = 0x030000;
  F.Bars = {{0x10, 0x1000000, PciBarSpec::Kind::Mem32}};
  F.Rom = std::move(Rom);
  return F;
}

PciFunctionSpec Switch(const std::string &Name, std::vector<PciFunctionSpec> Below) {
  PciFunctionSpec Up;
  Up.Name = Name;
  Up.DeviceId = 0x8747;
  Up.ClassCode = 0x060400;
  PciFunctionSpec Down = Up;
  Down.Name = Name + "-down";
  Down.Below = std::move(Below);
  Up.Below = {Down};
  return Up;
}

// ---- Integrated graphics ----------------------------------------------------------------

class SaIgdTest : public SaFixture {
protected:
  struct Result {
    uint32_t Size;
    uint16_t Ggc;
    bool Enabled;
    uint32_t Flags;
    uint16_t Gtt;
  };
  Result RunIgd(uint32_t Flags, UINT32 DisplayFound, uint32_t MmioBase = 0xDF000000u) {
    Blocks B = DefaultBlocks();
    Put32(B.Graphics, GFXCFG_STOLEN, Flags);
    Put32(B.Graphics, GFXCFG_MMIO_BASE, MmioBase);
    Put16(B.Graphics, GFXCFG_GTT_SHIFT, 2);
    UINT32 Size = 0xDEAD;
    RunWith(B, [&] { IgdPreMemInit(FindPolicyBlock(&gGraphicsPreMemConfigGuid), &DisplayFound, &Size); });
    const uint8_t *G = InstalledBlock(&gGraphicsPreMemConfigGuid);
    return {Size, uint16_t(Sa.HostBridge->Get(HostBridgeRegs::kGraphicsControl, 2)),
            Sa.HostBridge->Enabled(HostBridgeRegs::kDevenIgd), PolicyRead32(G, GFXCFG_STOLEN),
            PolicyRead16(G, GFXCFG_GTT_SHIFT)};
  }
};

TEST_F(SaIgdTest, KeepOrHideMatrix) {
  struct Case {
    uint32_t Primary, Mode, DisplayFound;
    bool Kept;
    bool VgaDisabled;
  } Cases[] = {
      {0, 2, 0, true, false},  // no add-in display: kept, VGA decode stays on
      {1, 2, 1, false, true},  // add-in primary on automatic: hidden
      {0, 2, 1, true, false},  // add-in found, integrated primary: kept, VGA stays
      {1, 1, 2, true, true},   // forced on beside an add-in primary: kept, VGA off
      {0, 0, 0, false, true},  // disabled in every case
      {1, 0, 1, false, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "primary " << C.Primary << " mode " << C.Mode << " found " << C.DisplayFound);
    BootBoard("lowpower");
    uint32_t Flags = C.Primary | (C.Mode << 3) | (0x21u << 5) | (3u << 14);
    Result R = RunIgd(Flags, C.DisplayFound);
    EXPECT_EQ(R.Enabled, C.Kept);
    EXPECT_EQ((R.Ggc & HostBridgeRegs::kGgcVgaDisable) != 0, C.VgaDisabled);
    if (C.Kept) {
      EXPECT_EQ(R.Size, 0x1000000u + 0x10000000u);
      EXPECT_EQ(R.Ggc >> 8, 0x21);
      EXPECT_EQ((R.Ggc >> 6) & 3, 2);
      EXPECT_EQ(R.Flags, Flags);
      EXPECT_EQ(R.Gtt, 2);
    } else {
      EXPECT_EQ(R.Size, 0u);
      EXPECT_EQ(R.Flags, Flags & 0xFFFFE01Fu);   // selectors zeroed for later readers
      EXPECT_EQ(R.Gtt, 0);
    }
    // The temporary BARs are gone again either way.
    EXPECT_EQ(Sa.Igd->MmioPlaced(), 0u);
  }
}

TEST_F(SaIgdTest, KeptDeviceGetsItsTuningWrites) {
  Result R = RunIgd((2u << 3) | GFX_POWER_WELL_REQUEST, 0);
  EXPECT_TRUE(R.Enabled);
  auto &Regs = Sa.Igd->Registers();
  EXPECT_EQ(Regs[IgdRegs::kPowerWellControl], IgdRegs::kPowerWellRequest);
  EXPECT_EQ(Regs[IgdRegs::kTuning12482C], 0x00B40100u);
  EXPECT_EQ(Regs[IgdRegs::kTuning1300B4], 0x00B40001u);
  // Platform information 0x2400 << 3 = 0x12000, masked to bits 31:30, with bit 31 set.
  EXPECT_EQ(Regs[IgdRegs::kRatioControl], 0x80000000u);
}

TEST_F(SaIgdTest, ZeroMmioBaseWritesNothing) {
  size_t Mark = M->trace().Events().size();
  Result R = RunIgd(2u << 3, 0, 0);
  EXPECT_EQ(R.Size, 0u);
  EXPECT_TRUE(R.Enabled);
  for (const auto &E : Writes(Host::TraceKind::Pci, Mark)) {
    uint64_t Fn = E.Address >> 12;
    const uint64_t Igd = Host::PciFunction{0, 2, 0}.Key();
    EXPECT_TRUE(Fn != 0 && Fn != Igd) << E.ToText();
  }
}

TEST_F(SaIgdTest, AbsentDeviceIsHiddenAndItsSelectorsZeroed) {
  BootBoard("lowpower", [](Host::BoardDescription &D) { D.Sa.Igd = false; });
  Result R = RunIgd((2u << 3) | (0x21u << 5), 0);
  EXPECT_FALSE(R.Enabled);
  EXPECT_EQ(R.Flags, 2u << 3);
  EXPECT_EQ(R.Ggc & 0xFF02, 0x0002);
}

TEST_F(SaIgdTest, UlxPartTakesTheDisplayStrap) {
  BootBoard("lowpower", [](Host::BoardDescription &D) {
    D.Hub.HostBridgeDeviceId = 0x590C;      // an ULX part
    D.Hub.Flash.PchStrapLength = 0x100;     // the strap byte at 0xC4 exists
  });
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  Result R = RunIgd(2u << 3, 0);
  EXPECT_TRUE(R.Enabled);
  // The descriptor's strap bytes are 0xA0 + offset: 0xC4 holds 0x64; bits 2:1 give 2.
  EXPECT_EQ(Sa.Igd->Registers()[IgdRegs::kDisplayStrap] & 3, 2u);
}

// ---- Display scan -------------------------------------------------------------------------

class SaScanTest : public SaFixture {
protected:
  struct Result {
    UINT32 Mmio = 0, Found = 0;
    BOOLEAN Legacy = FALSE;
  };
  Result ScanRootPorts(BOOLEAN ProbeRom) {
    Result R;
    RunWith(DefaultBlocks(), [&] {
      ScanRootPortDevices(&R.Mmio, &R.Found, Board.Sa.RomWindowBase, Board.Sa.RomWindowLimit, ProbeRom, &R.Legacy);
    });
    return R;
  }
  Result ScanPeg(UINT8 Primary, BOOLEAN ProbeRom, UINT32 Found = 0) {
    Result R;
    R.Found = Found;
    RunWith(DefaultBlocks(), [&] {
      ScanPegDisplay(&R.Found, Primary, &R.Mmio, Board.Sa.RomWindowBase, Board.Sa.RomWindowLimit, ProbeRom, &R.Legacy);
    });
    return R;
  }
  // Every bridge's bus numbers and window closed, BARs and ROM BARs back.
  void ExpectRestored() {
    for (const auto *Trees : {&Sa.Cards, &Sa.RootPorts}) {
      for (const auto &Tree : *Trees) {
        for (Host::PciFunctionModel *F : Tree.Functions) {
          SCOPED_TRACE(F->Spec().Name);
          if (F->Spec().IsBridge()) {
            EXPECT_EQ(F->Get(0x18, 4), 0u);
            EXPECT_EQ(F->Get(0x20, 4), 0u);
          } else {
            EXPECT_EQ(F->Get(0x30, 4), 0u);
            for (const PciBarSpec &Bar : F->Spec().Bars) EXPECT_EQ(F->Get(Bar.Register, 4) & ~0xFull, 0u);
          }
        }
      }
    }
    for (auto *Port : Sa.PegPort) {
      if (Port != nullptr) EXPECT_EQ(Port->Get(0x18, 4) & 0x00FFFF00u, 0u);
    }
  }
};

TEST_F(SaScanTest, PegDisplaysDirectAndBehindASwitch) {
  struct Case {
    const char *Name;
    bool BehindSwitch, Igd;
    UINT8 Primary;
    UINT32 Found;
    bool Routed;
  } Cases[] = {
      {"direct, integrated primary", false, true, 0, 0, false},
      {"direct, add-in primary", false, true, 1, 1, true},
      {"direct, no integrated device", false, false, 0, 1, true},
      {"switch, integrated primary", true, true, 0, 1, true},
      {"switch, no integrated device", true, false, 1, 1, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BootBoard("default", [&](Host::BoardDescription &D) {
      D.Sa.Igd = C.Igd;
      D.Sa.Peg[0] = {C.BehindSwitch ? Switch("switch", {Display("card")}) : Display("card")};
    });
    Result R = ScanPeg(C.Primary, FALSE);
    EXPECT_EQ(R.Found, C.Found);
    EXPECT_EQ(R.Mmio, 0x1000000u);
    EXPECT_EQ((Sa.PegPort[0]->Get(0x3E, 2) & 0x18) == 0x18, C.Routed);
    // The other ports decode ISA only when a port was chosen.
    EXPECT_EQ((Sa.PegPort[1]->Get(0x3E, 2) & 0x4) != 0, C.Routed);
    ExpectRestored();
  }
}

TEST_F(SaScanTest, RootPortDevicesAreSizedAndTheFirstDisplayCounts) {
  PciFunctionSpec Multi;
  Multi.Name = "multi";
  Multi.ClassCode = 0x0C0330;
  Multi.MultiFunction = true;
  Multi.Bars = {{0x10, 0x10000, PciBarSpec::Kind::Mem64},   // 64-bit: the upper half is skipped
                {0x18, 0x100, PciBarSpec::Kind::Io},        // I/O: not counted
                {0x1C, 0x4000, PciBarSpec::Kind::Mem32}};   // 0x20, 0x24 unimplemented
  PciFunctionSpec Second = Multi;
  Second.Name = "multi-1";
  Second.Function = 1;
  Second.MultiFunction = false;
  Second.Bars = {{0x10, 0x2000, PciBarSpec::Kind::Mem32}};
  auto LegacyRom = Host::BuildOptionRom({{0, 0, 4}});
  auto UefiRom = Host::BuildOptionRom({{0, 0, 4}, {3, 0x8664, 4}});
  BootBoard("lowpower", [&](Host::BoardDescription &D) {
    D.Sa.RootPorts = {{28, 0, 0x9D10, {Display("first", 0, LegacyRom)}},
                      {28, 1, 0x9D11, {Display("second", 0, UefiRom)}},
                      {28, 2, 0x9D12, {Switch("switch", {Multi, Second})}}};
  });
  Result R = ScanRootPorts(TRUE);
  EXPECT_EQ(R.Found, DISPLAY_ON_ROOT_PORT);
  EXPECT_TRUE(R.Legacy);   // the first display's ROM, not the second's
  EXPECT_EQ(R.Mmio, 2 * 0x1000000u + 0x10000u + 0x4000u + 0x2000u);
  ExpectRestored();
  // The probe mapped the first card's ROM through its root port's window, then closed it.
  EXPECT_EQ(Sa.Find("first")->RomAddress(), 0u);
}

TEST_F(SaScanTest, OptionRomImagesJudgedThroughTheWindow) {
  struct Case {
    const char *Name;
    std::vector<RomImageSpec> Images;
    bool LegacyOnly;
  } Cases[] = {
      {"legacy", {{0, 0, 2}}, true},
      {"legacy then x64", {{0, 0, 2}, {3, 0x8664, 2}}, false},
      {"legacy then IA-32", {{0, 0, 2}, {3, 0x014C, 2}}, true},
      {"EBC", {{3, 0x0EBC, 2}}, false},
      {"legacy then EBC", {{0, 0, 2}, {3, 0x0EBC, 2}}, false},
      // ROMs of 64 KB and more are walked where they are mapped, to their end.
      {"64 KB legacy", {{0, 0, 128}}, true},
      {"64 KB legacy, x64 image past 64 KB", {{0, 0, 128}, {3, 0x8664, 2}}, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BootBoard("default", [&](Host::BoardDescription &D) {
      D.Sa.Igd = false;
      D.Sa.Peg[0] = {Display("card", 0, Host::BuildOptionRom(C.Images))};
    });
    Result R = ScanPeg(1, TRUE);
    EXPECT_EQ(R.Found, DISPLAY_ON_PEG);
    EXPECT_EQ(bool(R.Legacy), C.LegacyOnly);
    ExpectRestored();
  }
}

TEST_F(SaScanTest, BusNumbersStopAtTheLastBus) {
  // A chain of bridges deeper than the buses left: numbering stops at 0xFF
  // instead of wrapping to bus 0 and walking it again.
  PciFunctionSpec Leaf = Display("leaf");
  for (int I = 0; I < 6; I++) Leaf = Switch("s" + std::to_string(I), {Leaf});
  BootBoard("lowpower", [&](Host::BoardDescription &D) { D.Sa.RootPorts = {{28, 0, 0x9D10, {Leaf}}}; });
  // The configuration window decodes all 256 buses here.
  M->router().SetPciExpressWindow(AddressMap::kPciExpressBase, 256ull << 20);
  UINT8 Max = 0;
  RunWith(DefaultBlocks(), [&] {
    PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(0, 28, 0, 0x18), 0x00FFFA00u);   // secondary 0xFA
    Max = AssignBusNumbers(0xFA);
  });
  EXPECT_EQ(Max, 0xFF);
  // With room for the chain, the display at its end is found.
  BootBoard("lowpower", [&](Host::BoardDescription &D) { D.Sa.RootPorts = {{28, 0, 0x9D10, {Leaf}}}; });
  Result R = ScanRootPorts(FALSE);
  EXPECT_EQ(R.Found, DISPLAY_ON_ROOT_PORT);
  ExpectRestored();
}

TEST(SaOptionRom, WalkStopsOnBadImages) {
  auto Rom = [](std::vector<RomImageSpec> Images) { return Host::BuildOptionRom(Images); };
  std::vector<uint8_t> Legacy = Rom({{0, 0, 1}});
  EXPECT_TRUE(IsLegacyOnlyOptionRom(UINT32(Legacy.size()), Legacy.data()));
  // No signature in the first image: FALSE at once.
  std::vector<uint8_t> NoSignature = Legacy;
  NoSignature[0] = 0;
  EXPECT_FALSE(IsLegacyOnlyOptionRom(UINT32(NoSignature.size()), NoSignature.data()));
  // An image length of 0 without the last-image bit ends the walk (it would repeat the image forever).
  std::vector<uint8_t> ZeroLength = Rom({{0, 0, 0}, {3, 0x8664, 1}});
  ZeroLength[0x1C + 0x15] = 0;
  EXPECT_FALSE(IsLegacyOnlyOptionRom(UINT32(ZeroLength.size()), ZeroLength.data()));
  // A ROM size shorter than the header: nothing read past it.
  EXPECT_FALSE(IsLegacyOnlyOptionRom(0x10, Legacy.data()));
  EXPECT_FALSE(IsLegacyOnlyOptionRom(0, Legacy.data()));
  // A data structure pointer past the size, or not a multiple of 4.
  std::vector<uint8_t> FarPcir = Legacy;
  FarPcir[0x18] = 0xFC;
  FarPcir[0x19] = 0x7F;
  EXPECT_FALSE(IsLegacyOnlyOptionRom(UINT32(FarPcir.size()), FarPcir.data()));
  // A second image past the first's signature gap: skipped in 512-byte steps.
  std::vector<uint8_t> Gap = Rom({{0, 0, 1}});
  Gap[0x1C + 0x15] = 0;
  Gap.resize(0x1000, 0xFF);
  std::vector<uint8_t> Uefi = Rom({{3, 0x8664, 1}});
  std::copy(Uefi.begin(), Uefi.begin() + 512, Gap.begin() + 0x800);
  EXPECT_FALSE(IsLegacyOnlyOptionRom(UINT32(Gap.size()), Gap.data()));
}

}  // namespace
