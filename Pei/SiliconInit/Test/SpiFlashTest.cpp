// SPI_FLASH_PPI against the SPI controller model and the flash image.
#include "SiliconInitFixture.h"
#include <Register/PmcRegs.h>

namespace {

// Starts each test with the entry already run on the default hub and its flash PPI located. A test
// that calls Boot again gets a new machine and core, so it must run the entry and locate Spi again
// before using it.
class SpiFlashTest : public SiliconInitFixture {
protected:
  void SetUp() override {
    SiliconInitFixture::SetUp();
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    Spi = Locate<SPI_FLASH_PPI>(&gSpiFlashPpiGuid);
    ASSERT_NE(Spi, nullptr);
    // Drops the cycles the entry itself caused, so that a test counts only its own.
    H->spi().ClearCycles();
  }
  std::vector<uint32_t> CycleSizes() {
    std::vector<uint32_t> Sizes;
    for (const auto &C : H->spi().Cycles()) Sizes.push_back(C.Count);
    return Sizes;
  }
  // The image is indexed by absolute flash address: BIOS region offset 0x1010 is byte 0x800000 +
  // 0x1010 = 0x801010.
  std::vector<uint8_t> &Flash() { return M->flash().Data(); }
  SPI_FLASH_PPI *Spi = nullptr;
};

TEST_F(SpiFlashTest, ReadWriteEraseInsideARegion) {
  UINT32 Base = 0, Size = 0;
  ASSERT_EQ(Spi->GetRegionInfo(Spi, SpiRegionBios, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Base, 0x800000u);
  EXPECT_EQ(Size, 0x800000u);

  // Erase comes first because programming NOR flash can only clear bits. The 4 KB at 0x1000 cover
  // the data written at 0x1010 to 0x1073.
  ASSERT_EQ(Spi->EraseFlash(Spi, SpiRegionBios, 0x1000, 0x1000), EFI_SUCCESS);
  std::vector<UINT8> Data(100);
  // The value wraps at 256 (37 * 7 = 259 is stored as 3), yet all 100 bytes differ, so a shifted
  // or repeated chunk would show up in the compare.
  for (size_t I = 0; I < Data.size(); I++) Data[I] = UINT8(I * 7);
  ASSERT_EQ(Spi->WriteFlash(Spi, SpiRegionBios, 0x1010, UINT32(Data.size()), Data.data()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Flash().begin() + 0x801010));
  std::vector<UINT8> Back(100);
  ASSERT_EQ(Spi->ReadFlash(Spi, SpiRegionBios, 0x1010, 100, Back.data()), EFI_SUCCESS);
  EXPECT_EQ(Back, Data);
  // BIOS control and SMI enable are back as they were.
  EXPECT_EQ(H->spi().BiosControl() & 0x0D, 0);
  EXPECT_EQ(Run([&] { Spi->EraseFlash(Spi, SpiRegionBios, 0x1000, 0x1000); }).Kind, Host::BootEndKind::None);
  // This byte held Data[0], which is 0, so 0xFF can only come from the second erase.
  EXPECT_EQ(Flash()[0x801010], 0xFF);
}

TEST_F(SpiFlashTest, ReadsAreCutAtPageBoundariesAndTheDataWindow) {
  std::vector<UINT8> Buffer(300);
  ASSERT_EQ(Spi->ReadFlash(Spi, SpiRegionAll, 0x1F0, 300, Buffer.data()), EFI_SUCCESS);
  // 16 bytes reach the page boundary at 0x200, four full 64-byte windows reach 0x300, and the 28
  // bytes left go as 24 and 4: 16 + 256 + 28 = 300.
  EXPECT_EQ(CycleSizes(), (std::vector<uint32_t>{16, 64, 64, 64, 64, 24, 4}));
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.end(), Flash().begin() + 0x1F0));
}

TEST_F(SpiFlashTest, EraseUses64KBlocksOnlyWhenAlignedAndSupported) {
  // Offset 0x10000 is flash address 0x810000, which is 64 KB aligned, so 0x20000 bytes take two
  // cycles of type 4, the second at 0x820000.
  ASSERT_EQ(Spi->EraseFlash(Spi, SpiRegionBios, 0x10000, 0x20000), EFI_SUCCESS);
  ASSERT_EQ(H->spi().Cycles().size(), 2u);
  EXPECT_EQ(H->spi().Cycles()[0].Type, 4);
  EXPECT_EQ(H->spi().Cycles()[1].Address, 0x820000u);
  H->spi().ClearCycles();
  // From 0x811000 the same length takes 32 cycles of 4 KB (type 3). The range does contain an
  // aligned 64 KB block at 0x820000, but block size is chosen for the whole request, not piece by
  // piece.
  ASSERT_EQ(Spi->EraseFlash(Spi, SpiRegionBios, 0x11000, 0x20000), EFI_SUCCESS);
  EXPECT_EQ(H->spi().Cycles().size(), 32u);
  EXPECT_EQ(H->spi().Cycles()[0].Type, 3);
  // Half a 4 KB sector cannot be erased, so the length is refused rather than rounded.
  EXPECT_EQ(Spi->EraseFlash(Spi, SpiRegionBios, 0x11000, 0x800), EFI_INVALID_PARAMETER);
}

TEST_F(SpiFlashTest, OneComponentUsesComponentZeroCapabilitiesEverywhere) {
  // Component 1's capabilities say no 64 KB erase; with one part they don't apply.
  Host::HubProfile Profile = Host::HubProfile::Named("default");
  Profile.Spi.Component1Caps = 0;
  Boot(Profile);
  RunEntry();
  Spi = Locate<SPI_FLASH_PPI>(&gSpiFlashPpiGuid);
  H->spi().ClearCycles();
  ASSERT_EQ(Spi->EraseFlash(Spi, SpiRegionBios, 0x10000, 0x10000), EFI_SUCCESS);
  ASSERT_EQ(H->spi().Cycles().size(), 1u);
  EXPECT_EQ(H->spi().Cycles()[0].Type, 4);
}

TEST_F(SpiFlashTest, BadRangesAndCountsAreRefused) {
  UINT8 Buffer[128] = {};
  struct Case { const char *Name; EFI_STATUS Expected; std::function<EFI_STATUS()> Call; };
  // The limits are crossed narrowly. 0xFFFFFFF0 + 0x20 wraps to 0x10 and 0xFFFFFFFF + 2 wraps to
  // 1, so a check of the 32-bit end alone would accept them; 65 is one more than the 64-byte data
  // window. The absent region is a device error, unlike the bad arguments.
  std::vector<Case> Cases = {
      {"wrapping address", EFI_INVALID_PARAMETER, [&] { return Spi->ReadFlash(Spi, SpiRegionBios, 0xFFFFFFF0u, 0x20, Buffer); }},
      {"past region end", EFI_INVALID_PARAMETER, [&] { return Spi->ReadFlash(Spi, SpiRegionGbe, 0x1FF0, 0x20, Buffer); }},
      {"absent region", EFI_DEVICE_ERROR, [&] { return Spi->ReadFlash(Spi, SpiRegionPlatformData, 0, 4, Buffer); }},
      {"region 7", EFI_INVALID_PARAMETER, [&] { return Spi->ReadFlash(Spi, SPI_REGION_TYPE(7), 0, 4, Buffer); }},
      {"jedec 65 bytes", EFI_INVALID_PARAMETER, [&] { return Spi->ReadJedecId(Spi, 0, 65, Buffer); }},
      {"status 0 bytes", EFI_INVALID_PARAMETER, [&] { return Spi->ReadStatus(Spi, 0, Buffer); }},
      {"write status 100", EFI_INVALID_PARAMETER, [&] { return Spi->WriteStatus(Spi, 100, Buffer); }},
      {"sfdp component 1", EFI_INVALID_PARAMETER, [&] { return Spi->ReadSfdp(Spi, 1, 0, 8, Buffer); }},
      {"strap wrap", EFI_INVALID_PARAMETER, [&] { return Spi->ReadPchSoftStrap(Spi, 0xFFFFFFFFu, 2, Buffer); }},
      {"strap too long", EFI_INVALID_PARAMETER, [&] { return Spi->ReadCpuSoftStrap(Spi, 2, 3, Buffer); }},
  };
  for (auto &C : Cases) EXPECT_EQ(C.Call(), C.Expected) << C.Name;
  // Refusal has to happen before the controller is started, so no case may leave a cycle behind.
  EXPECT_TRUE(H->spi().Cycles().empty());
}

TEST_F(SpiFlashTest, IdentityStatusAndStraps) {
  UINT8 Id[3] = {};
  ASSERT_EQ(Spi->ReadJedecId(Spi, 0, 3, Id), EFI_SUCCESS);
  EXPECT_EQ(Id[0], 0xEF);
  UINT8 Sfdp[8] = {};
  ASSERT_EQ(Spi->ReadSfdp(Spi, 0, 0, 8, Sfdp), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Sfdp, "SFDP", 4), 0);
  UINT8 Status[2] = {0x9C, 0x02};
  ASSERT_EQ(Spi->WriteStatus(Spi, 2, Status), EFI_SUCCESS);
  UINT8 Read[2] = {};
  ASSERT_EQ(Spi->ReadStatus(Spi, 2, Read), EFI_SUCCESS);
  EXPECT_EQ(Read[0], 0x9C);

  UINT8 Length[2] = {};
  // A length of 0 asks for the size of the strap area, returned as two bytes, low byte first, so
  // the buffer needs room for both.
  ASSERT_EQ(Spi->ReadPchSoftStrap(Spi, 0, 0, Length), EFI_SUCCESS);
  EXPECT_EQ(Length[0] | (Length[1] << 8), 0x80);
  UINT8 Strap[4] = {};
  ASSERT_EQ(Spi->ReadCpuSoftStrap(Spi, 0, 4, Strap), EFI_SUCCESS);
  EXPECT_EQ(Strap[0], 0xC0);
  EXPECT_EQ(Strap[3], 0xC3);

  // Base starts at 1 so that the expected 0 shows the call really wrote it.
  UINT32 Base = 1, Size = 0;
  ASSERT_EQ(Spi->GetRegionInfo(Spi, SpiRegionAll, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Base, 0u);
  EXPECT_EQ(Size, 0x1000000u);
}

TEST_F(SpiFlashTest, LockedDownAndSmmOnlyWritesAreDenied) {
  Host::HubProfile Profile = Host::HubProfile::Named("default");
  Profile.Spi.LockedDown = true;
  Boot(Profile);
  // This has to follow Boot, which replaces the machine, and precede the entry, so that the module
  // meets the bit already set.
  M->router().PciWrite({0, 31, 5}, SpiRegs::kBiosControl, 1, SpiRegs::kSmmWriteOnly);
  RunEntry();
  Spi = Locate<SPI_FLASH_PPI>(&gSpiFlashPpiGuid);
  UINT8 Byte = 0;
  EXPECT_EQ(Spi->WriteStatus(Spi, 1, &Byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(Spi->WriteFlash(Spi, SpiRegionBios, 0, 1, &Byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(Spi->EraseFlash(Spi, SpiRegionBios, 0, 0x1000), EFI_ACCESS_DENIED);
  // The locks stop changes only; a read still succeeds.
  EXPECT_EQ(Spi->ReadFlash(Spi, SpiRegionBios, 0, 1, &Byte), EFI_SUCCESS);
}

TEST_F(SpiFlashTest, CycleErrorsAndAHungControllerAreDeviceErrors) {
  UINT8 Buffer[16];
  // Fails a single cycle, so the second error below comes from the busy controller alone.
  H->spi().FailNextCycles(1);
  EXPECT_EQ(Spi->ReadFlash(Spi, SpiRegionBios, 0, 16, Buffer), EFI_DEVICE_ERROR);
  // A nonzero value makes the last check meaningful: the timeout path must put SMI enable back
  // too.
  H->acpi().SetReg32(Host::AcpiIoBlock::kSmiEnable, 0x2001);
  H->spi().SetBusyForever(true);
  // Time is the machine's simulated clock, so the long poll is measured without a real wait.
  uint64_t Start = M->clock().Now();
  EXPECT_EQ(Spi->ReadFlash(Spi, SpiRegionBios, 0, 16, Buffer), EFI_DEVICE_ERROR);
  EXPECT_GE(M->clock().Now() - Start, 5'000'000'000ull);  // about six seconds of polling
  EXPECT_EQ(H->acpi().Reg32(Host::AcpiIoBlock::kSmiEnable), 0x2001u);  // restored
}

TEST_F(SpiFlashTest, AcpiBaseIsReadAtEveryUse) {
  // The base moves after the entry; the SMI enable save and restore follow it.
  H->pmc().Set(PmcRegs::kAcpiBase, 2, 0x1C01);
  // Moves the model's register block to the base just set; the SMI enable value below must be
  // written after this to land in the moved block.
  H->pmc().PlaceAcpi();
  H->acpi().SetReg32(Host::AcpiIoBlock::kSmiEnable, 0x21);
  M->trace().Clear();
  UINT8 Buffer[8];
  ASSERT_EQ(Spi->ReadFlash(Spi, SpiRegionBios, 0, 8, Buffer), EFI_SUCCESS);
  bool Old = false;
  for (const auto &E : M->trace().Events()) {
    // 0x1800 to 0x18FF is where the block was during the entry, so an access there would mean a
    // remembered base.
    if (E.Kind == Host::TraceKind::Io && E.Address >= 0x1800 && E.Address < 0x1900) Old = true;
  }
  EXPECT_FALSE(Old);
  EXPECT_EQ(H->acpi().Reg32(Host::AcpiIoBlock::kSmiEnable), 0x21u);
}

TEST_F(SpiFlashTest, StrapOverrideSurvivesAResetButItsLockDoesNot) {
  UINT16 Value = 0;
  ASSERT_EQ(AccessCpuStrapOverride(CPU_STRAP_GET, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xC1C0);  // from the descriptor
  Value = 0x1234;
  ASSERT_EQ(AccessCpuStrapOverride(CPU_STRAP_SET, &Value), EFI_SUCCESS);
  EXPECT_TRUE(H->spi().StrapLocked());
  Value = 0x5678;
  AccessCpuStrapOverride(CPU_STRAP_SET, &Value);  // locked: ignored
  EXPECT_EQ(H->spi().StrapOverride(), 0x1234);

  // The reset ends the boot, so it runs inside Run, which returns the kind of ending to check.
  ASSERT_EQ(Run([&] { Locate<CHIPSET_RESET_PPI>(&gChipsetResetPpiGuid)->ResetByType(nullptr, 0); }).Kind,
            Host::BootEndKind::ColdReset);
  // The same hub lives on with a new core, so the PPIs are gone and the entry must run again.
  Reboot();
  EXPECT_FALSE(H->spi().StrapLocked());
  RunEntry();
  Value = 0;
  ASSERT_EQ(AccessCpuStrapOverride(CPU_STRAP_GET, &Value), EFI_SUCCESS);
  // The value set before the reset wins over the descriptor's 0xC1C0; the ignored 0x5678 left no
  // trace.
  EXPECT_EQ(Value, 0x1234);
  // Locking carries no value, so the pointer may be null here.
  EXPECT_EQ(AccessCpuStrapOverride(CPU_STRAP_LOCK, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(H->spi().StrapLocked());
}

}  // namespace
