// The system agent's step: post codes, the order of its windows and fixed
// writes, its three HOBs, the missing-block paths and the MMIO window size.
#include "SaFixture.h"

#include <Register/MchBarRegs.h>

namespace {

using Host::TraceKind;

// The codes of a run without PEG. The default board's list differs in three places: it has 0x0A10
// and 0x0A30 where this one lacks them, and it lacks 0x0A3F.
const std::vector<uint32_t> kLowPowerCodes = {0x0A00, 0x0A06, 0x0A08, 0x0A0A, 0x0A1F, 0x0A20, 0x0A3F,
                                              0x0A40, 0x0A42, 0x0A44, 0x0A50, 0x0A52, 0x0A7F};

class SaStepTest : public SaFixture {};

// Checks the order of the step on the board without PEG from the trace: the first six host-bridge
// writes by position, the fixed DMIBAR words by presence, and the two MCHBAR settings as the last
// MMIO writes.
TEST_F(SaStepTest, LowPowerBoardRunsTheStepInOrderWithoutPegAccess) {
  size_t Mark = M->trace().Events().size();
  ASSERT_EQ(RunStep(DefaultBlocks()), EFI_SUCCESS);
  EXPECT_EQ(PostCodes(), kLowPowerCodes);

  // The windows in their order, each with its enable bit and a zero upper half.
  std::vector<std::pair<uint32_t, uint32_t>> HostBridgeWrites;
  bool PegTouched = false;
  for (const auto &E : Writes(TraceKind::Pci, Mark)) {
    // A PCI trace address holds the function above bit 12 and the register offset below it. Key 0
    // is device 0, function 0, the host bridge.
    if ((E.Address >> 12) == 0) HostBridgeWrites.push_back({uint32_t(E.Address & 0xFFF), uint32_t(E.Value)});
  }
  // Walks the raw events because Writes returns only writes, and here a mere read of the functions
  // 0:1.0 to 0:1.2 counts as a touch.
  for (size_t I = Mark; I < M->trace().Events().size(); I++) {
    const auto &E = M->trace().Events()[I];
    if (E.Kind == TraceKind::Pci && (E.Address >> 12) >= Host::PciFunction{0, 1, 0}.Key() &&
        (E.Address >> 12) <= Host::PciFunction{0, 1, 2}.Key())
      PegTouched = true;
  }
  // Has to stop the test when it fails, since the next line takes an iterator six entries into the
  // vector.
  ASSERT_GE(HostBridgeWrites.size(), 6u);
  std::vector<std::pair<uint32_t, uint32_t>> Bars(HostBridgeWrites.begin(), HostBridgeWrites.begin() + 6);
  EXPECT_EQ(Bars, (std::vector<std::pair<uint32_t, uint32_t>>{{0x48, AddressMap::kMchBarDefault | 1},
                                                             {0x4C, 0},
                                                             {0x68, Board.Sa.DmiBar | 1},
                                                             {0x6C, 0},
                                                             {0x40, Board.Sa.EpBar | 1},
                                                             {0x44, 0}}));
  EXPECT_FALSE(PegTouched);

  // DMIBAR's two fixed words, then GGC's VGA-disable bit, and MCHBAR's two settings last.
  std::vector<std::pair<uint64_t, uint64_t>> Mmio;
  for (const auto &E : Writes(TraceKind::Mmio, Mark)) Mmio.push_back({E.Address, E.Value});
  // Looks for a write anywhere in the run and says nothing about its order.
  auto Has = [&](uint64_t Address, uint64_t Value) {
    return std::find(Mmio.begin(), Mmio.end(), std::make_pair(Address, Value)) != Mmio.end();
  };
  EXPECT_TRUE(Has(Board.Sa.DmiBar + 0xD64, 0x03010000u));
  EXPECT_TRUE(Has(Board.Sa.DmiBar + 0xD68, 0x03010000u));
  EXPECT_EQ(Mmio[Mmio.size() - 2].first, AddressMap::kMchBarDefault + MchBarRegs::kSaControlA);
  // Bits 31 and 7:3 must be set. The mask leaves the other bits of the register free, as does the
  // bit 22 check on the write after it.
  EXPECT_EQ(Mmio[Mmio.size() - 2].second & 0x800000F8u, 0x800000F8u);
  EXPECT_EQ(Mmio.back().first, AddressMap::kMchBarDefault + MchBarRegs::kSaControlB);
  EXPECT_EQ(Mmio.back().second & 0x00400000u, 0x00400000u);
  // Both optional channels off: VC0 carries TC0, TC1 and TC7.
  EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kVc0Control), 0x80000083u);
  EXPECT_EQ(Sa.Dmi->Get(DmiBarRegs::kUpstreamDecode, 1) & DmiBarRegs::kUpstreamDecodeNoPeg,
            DmiBarRegs::kUpstreamDecodeNoPeg);
  EXPECT_EQ(Sa.HostBridge->DmiBarPlaced(), Board.Sa.DmiBar);
  EXPECT_EQ(Sa.HostBridge->EpBarPlaced(), Board.Sa.EpBar);
}

// The counterpart with PEG and a graphics card: DMI is trained to speed 3, the PEG codes appear,
// and the choice of primary display reaches both the port and the device enables.
TEST_F(SaStepTest, DefaultBoardTrainsDmiAndReachesThePegStep) {
  BootBoard("default");
  ASSERT_EQ(RunStep(DefaultBlocks()), EFI_SUCCESS);
  EXPECT_EQ(PostCodes(), (std::vector<uint32_t>{0x0A00, 0x0A06, 0x0A08, 0x0A0A, 0x0A10, 0x0A1F, 0x0A20, 0x0A30,
                                                0x0A40, 0x0A42, 0x0A44, 0x0A50, 0x0A52, 0x0A7F}));
  EXPECT_EQ(Sa.Dmi->Speed(), 3);
  // The card on the PEG port is the primary display: VGA goes there, the integrated device is hidden.
  EXPECT_EQ(Sa.PegPort[0]->Get(0x3E, 2) & 0x18, 0x18u);
  // Offset 0x3E is the bridge control register, whose bits 3 and 4 route VGA and its 16-bit decode
  // through the port. Hiding the integrated device goes with it, so that only one device answers
  // to VGA.
  EXPECT_EQ(Sa.HostBridge->DeviceEnable() & HostBridgeRegs::kDevenIgd, 0u);
  // 16 MB + 256 MB of the card (its I/O BAR does not count).
  EXPECT_EQ(PolicyRead16(InstalledBlock(&gHostBridgePreMemConfigGuid), HBCFG_MMIO_SIZE), 0x580);
}

TEST_F(SaStepTest, SkippedScanSizesTheWindowFromTheIntegratedDeviceAlone) {
  Blocks B = DefaultBlocks();
  // Both flags are set on purpose. Skipping the scan wins, so the request to probe option ROMs
  // must not bring back the codes 0x0A42 and 0x0A44.
  Put32(B.HostBridge, HBCFG_FLAGS, HBCFG_FLAG_SKIP_DISPLAY_SCAN | HBCFG_FLAG_PROBE_OPTION_ROMS);
  ASSERT_EQ(RunStep(B), EFI_SUCCESS);
  auto Codes = PostCodes();
  EXPECT_EQ(std::count(Codes.begin(), Codes.end(), 0x0A42u), 0);
  EXPECT_EQ(std::count(Codes.begin(), Codes.end(), 0x0A44u), 0);
  EXPECT_EQ(Codes.back(), 0x0A7Fu);
  EXPECT_EQ(HobData(gSaDataHobGuid)[5], 0);
  // 16 MB + 256 MB of the integrated device: the window's second step.
  EXPECT_EQ(PolicyRead16(InstalledBlock(&gHostBridgePreMemConfigGuid), HBCFG_MMIO_SIZE), 0x580);
}

// A size the platform has set is final: it is neither computed again nor raised by the addend.
// 0x700 was a value no step can give, with or without this addend, and adding the 0x100 would make
// it 0x800, so either mistake shows.
TEST_F(SaStepTest, PlatformWindowSizeIsKeptEvenWithAnAddend) {
  Blocks B = DefaultBlocks();
  Put16(B.HostBridge, HBCFG_MMIO_SIZE, 0x700);
  Put16(B.HostBridge, HBCFG_MMIO_ADDEND, 0x100);
  ASSERT_EQ(RunStep(B), EFI_SUCCESS);
  EXPECT_EQ(PolicyRead16(InstalledBlock(&gHostBridgePreMemConfigGuid), HBCFG_MMIO_SIZE), 0x700);
}

// The host-bridge block is the one the step cannot do without. It returns EFI_NOT_FOUND before it
// places a window or builds a HOB.
TEST_F(SaStepTest, WithoutTheHostBridgeBlockTheStepEndsAfterItsFirstCode) {
  Blocks B = DefaultBlocks();
  B.WithHostBridge = false;
  size_t Mark = M->trace().Events().size();
  EXPECT_EQ(RunStep(B), EFI_NOT_FOUND);
  EXPECT_EQ(PostCodes(), (std::vector<uint32_t>{0x0A00}));
  // Writes to other functions are allowed. Only the host bridge, key 0, has to stay untouched.
  for (const auto &E : Writes(TraceKind::Pci, Mark)) EXPECT_NE(E.Address >> 12, 0u) << E.ToText();
  EXPECT_EQ(HobData(gSaDataHobGuid), nullptr);
}

TEST_F(SaStepTest, MissingOtherBlocksReadAsZeroAndAreNotWritten) {
  // Only the host-bridge block: graphics, PCIe link, memory and TXT blocks are absent.
  Blocks B = DefaultBlocks();
  // Built by hand because Table can leave out only the host-bridge block. AddWithData takes the
  // fields alone, so the 28 header bytes, which the block offsets include, are cut off.
  Host::PolicyTableBuilder T;
  T.AddWithData(gHostBridgePreMemConfigGuid, std::vector<uint8_t>(B.HostBridge.begin() + 28, B.HostBridge.end()));
  InstallPolicy(T.Build());
  M->port80().Clear();
  // Starts as an error so that a boot that ends before the step returns cannot pass for success.
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  Run([&] { Status = SaPreMemInit(); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(PostCodes(), kLowPowerCodes);
  // A zero graphics MMIO base leaves the integrated device untouched and sizes nothing.
  EXPECT_EQ(Sa.Igd->Get(0x10, 4) & ~0xFull, 0u);
  const uint8_t *Regions = HobData(gSaReservedRegionsHobGuid);
  ASSERT_NE(Regions, nullptr);
  EXPECT_EQ(Regions[0], 1);
  EXPECT_EQ(Regions[1], 0);
}

TEST_F(SaStepTest, HobsCarryTheDebugSizeAndTheReservedRegions) {
  // The flags gate the two regions. Bit 0 is needed for the second one and bit 3 turns it off
  // again, while bit 2 lets the TXT size into the first. The second sizes fit K plus 1 MB, rounded
  // up to an even number of MB: 1536 KB gives 2.5 and so 4, and 4096 KB gives 5 and so 6.
  struct Case {
    uint16_t K;
    uint32_t Flags;
    uint8_t SecondMb;
  } Cases[] = {{0, 1, 2}, {1024, 1, 2}, {1536, 1, 4}, {1536, 1 | 8, 0}, {1536, 0, 0}, {4096, 5, 6}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "K " << C.K << " flags " << C.Flags);
    // HobData returns the first match in the list, so each case needs a fresh boot to keep from
    // reading the HOB of the case before.
    BootBoard("lowpower");
    Blocks B = DefaultBlocks();
    Put32(B.HostBridge, HBCFG_SMRAM_DEBUG_SIZE, 0x00200000u);
    Put16(B.MemoryInit, 32, C.K);
    Put32(B.MemoryInit, 36, C.Flags);
    Put32(B.Txt, 36, 3u << 20);
    ASSERT_EQ(RunStep(B), EFI_SUCCESS);
    const uint8_t *SaData = HobData(gSaDataHobGuid);
    const uint8_t *Regions = HobData(gSaReservedRegionsHobGuid);
    const uint8_t *Peg = HobData(gPegDataHobGuid);
    ASSERT_NE(SaData, nullptr);
    ASSERT_NE(Regions, nullptr);
    ASSERT_NE(Peg, nullptr);
    uint32_t Debug = 0;
    std::memcpy(&Debug, SaData, 4);
    EXPECT_EQ(Debug, 0x00200000u);
    EXPECT_EQ(Regions[0], 1);
    // The TXT block gives the size in bytes, 3 << 20, and the HOB carries it in MB. An entry takes
    // eight bytes, with its number first and the size next, so the second entry starts at index 8.
    EXPECT_EQ(Regions[1], (C.Flags & 4) ? 3 : 0);
    EXPECT_EQ(Regions[8], 2);
    EXPECT_EQ(Regions[9], C.SecondMb);
    EXPECT_TRUE(std::all_of(Peg, Peg + 32, [](uint8_t V) { return V == 0; }));
  }
}

TEST_F(SaStepTest, FailedHobCreationIsNotWrittenThrough) {
  InstallPolicy(Table(DefaultBlocks()));
  M->port80().Clear();
  // Set after the policy is installed, so the failure is aimed at the HOBs the step creates. The
  // step must carry on to its last code and still succeed.
  Core->CreateHobFailure.FailAll();
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  Run([&] { Status = SaPreMemInit(); });
  Core->CreateHobFailure.Clear();
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(PostCodes().back(), 0x0A7Fu);
  EXPECT_EQ(HobData(gSaDataHobGuid), nullptr);
}

TEST(SaMmioWindow, SizesFollowTheSteps) {
  // The window starts at 0x480 MB and grows by 0x100 for each full 256 MB of devices, up to 0x880.
  // The addend comes on top. 0x880 + 0x680 = 0xF00 is still accepted, while 0xF01 falls back to
  // 0x400. 0x480 + 0xFB80 is 0x10000, which is 0 in 16 bits, and falls back as well.
  struct Case {
    uint32_t Total;
    uint16_t Addend;
    uint16_t Mb;
  } Cases[] = {{0, 0, 0x480},          {0x0FFFFFFF, 0, 0x480}, {0x10000000, 0, 0x580}, {0x20000000, 0, 0x680},
               {0x30000000, 0, 0x780}, {0x40000000, 0, 0x880}, {0xFFFFFFFF, 0, 0x880}, {0x10000000, 0x100, 0x680},
               {0x0, 0xFB80, 0x400},   {0x40000000, 0x681, 0x400}, {0x40000000, 0x680, 0xF00}};
  for (const Case &C : Cases) {
    EXPECT_EQ(ComputeMmioWindowMb(C.Total, C.Addend), C.Mb) << std::hex << C.Total << " + " << C.Addend;
  }
  // Four gigabytes or more of devices saturate instead of wrapping to a small window.
  UINT32 Sum = 0xC0000000u;
  // The true sum is 0x140000000, which would leave 0x40000000 in 32 bits.
  AddMmioSize(&Sum, 0x80000000u);
  EXPECT_EQ(Sum, 0xFFFFFFFFu);
  EXPECT_EQ(ComputeMmioWindowMb(Sum, 0), 0x880);
}

}  // namespace
