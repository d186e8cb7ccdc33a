// AcpiPowerSmm entered after the chipset SMI dispatcher: the operating
// system's ACPI enable and disable requests, the power button before and
// after ACPI owns it, the PCI registers kept for S3, the S5 preparation, and
// the USB handoff over controllers whose BARs the operating system controls.
#include <DxeCore.h>
#include <HostMachine.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Devices/Sa/VideoRom.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AcpiNvsAreas.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Services/ChipsetStandIns.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "HubSmmFixture.h"

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI AcpiPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS PciCfgAccess(BOOLEAN Write, UINTN Width, UINT32 Address, VOID *Buffer);

namespace {

// The offsets of Bytes that no longer hold what Before kept.
std::vector<size_t> Changed(const uint8_t *Bytes, const std::vector<uint8_t> &Before) {
  std::vector<size_t> Offsets;
  for (size_t I = 0; I < Before.size(); I++) {
    if (Bytes[I] != Before[I]) Offsets.push_back(I);
  }
  return Offsets;
}


constexpr uint64_t kUsbBar = 0xD1000000;

class AcpiPowerTest : public HubSmmTest {
protected:
  void Boot(const Host::HubProfile &Profile = Host::HubProfile::Named("default")) {
    BootHub(Profile);
    Host::InstallChipsetNvsArea(*Dxe);
    Host::InstallPciRootBridge(*Dxe);
    Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
  }
  EFI_STATUS Enter(std::optional<uint8_t> Handoff = 0) {
    if (Handoff) Host::InstallPlatformInfo(*Dxe, *Handoff);
    Areas = Host::InstallAcpiNvsAreas(*Dxe);
    EXPECT_EQ(Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }), EFI_SUCCESS);
    return Core->RunDriverEntry([] { return AcpiPowerEntry(gImageHandle, gST); });
  }
  void TearDown() override { StopMachine(); }
  uint32_t Acpi(uint32_t Offset, uint32_t Width) { return M->router().IoRead(H->Profile().AcpiBase + Offset, Width); }
  void Acpi(uint32_t Offset, uint32_t Width, uint32_t Value) {
    M->router().IoWrite(H->Profile().AcpiBase + Offset, Width, Value);
  }
  void Sw(uint8_t Value) { M->router().IoWrite(AddressMap::kApmControlPort, 1, Value); }
  Host::BootEndRecord OsSleep(uint32_t SleepType) {
    return M->RunBoot([&] { H->RequestSleep(SleepType); });
  }
  Host::BootEndRecord PressPowerButton() {
    return M->RunBoot([&] { Smi->PressPowerButton(); });
  }
  bool HasStatusCode(uint32_t Value) {
    for (const auto &C : Core->StatusCodes()) {
      if (C.Value == Value) return true;
    }
    return false;
  }

  Host::AcpiNvsAreasStandIn Areas;
};

TEST_F(AcpiPowerTest, AcpiEnableHandsPowerManagementToTheOperatingSystem) {
  Boot();
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  Sw(0xF0);
  EXPECT_EQ(Acpi(AcpiIoRegs::kPm1Control, 4) & AcpiIoRegs::kSciEnable, AcpiIoRegs::kSciEnable);
  EXPECT_EQ(Acpi(AcpiIoRegs::kPm1Enable, 2), 0x100u);
  EXPECT_TRUE(HasStatusCode(0xF0F00000));
  EXPECT_EQ(Areas.Area[2][ACPI_NVS_AREA3_OS_HANDOFF], 0) << "no handoff asked for";
  // The power button is the operating system's now: no power-off.
  EXPECT_EQ(PressPowerButton().Kind, Host::BootEndKind::None);
}

TEST_F(AcpiPowerTest, AfterAcpiDisableThePowerButtonTurnsTheMachineOff) {
  Boot();
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  Sw(0xF0);
  Sw(0xF1);
  EXPECT_EQ(Acpi(AcpiIoRegs::kPm1Control, 4) & AcpiIoRegs::kSciEnable, 0u);
  EXPECT_EQ(PressPowerButton().Kind, Host::BootEndKind::Shutdown);
}

TEST_F(AcpiPowerTest, WithoutPlatformInfoNothingIsRegistered) {
  Boot();
  EXPECT_EQ(Enter(std::nullopt), EFI_NOT_FOUND);
  Sw(0xF0);
  EXPECT_EQ(Acpi(AcpiIoRegs::kPm1Control, 4) & AcpiIoRegs::kSciEnable, 0u);
}

// A 64-bit memory BAR gives two boot-script writes; functions that are not there none.
TEST_F(AcpiPowerTest, S3EntryKeepsThePciRegistersOfItsTable) {
  Boot();
  Host::PciFunctionSpec Thermal{"thermal", 31, 3, 0x8086, 0xA2B1, 0x118000};
  Thermal.Bars = {{0x10, 0x1000, Host::PciBarSpec::Kind::Mem64}};
  Host::InstallPciFunction(*M, Thermal);
  M->router().PciWrite({0, 31, 3}, 0x10, 4, 0xD2000004u);
  M->router().PciWrite({0, 31, 3}, 0x14, 4, 0x1u);
  M->router().PciWrite({0, 31, 3}, 0x3C, 4, 0x010Bu);
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  size_t Before = Core->BootScript().size();
  EXPECT_EQ(OsSleep(5).Kind, Host::BootEndKind::SleepS3);
  EXPECT_TRUE(HasStatusCode(0x03078000));
  std::vector<uint64_t> Thermals;
  for (size_t I = Before; I < Core->BootScript().size(); I++) {
    const auto &E = Core->BootScript()[I];
    if (E.Header.OpCode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) continue;
    if ((E.Header.Address >> 16) == ((31u << 0) | 0u) && ((E.Header.Address >> 8) & 0xFF) == 3) {
      Thermals.push_back(E.Header.Address & 0xFF);
    }
  }
  EXPECT_EQ(Thermals, (std::vector<uint64_t>{0x10, 0x14, 0x3C, 0x04}));
  // A resume puts the upper half back.
  M->router().PciWrite({0, 31, 3}, 0x14, 4, 0);
  Core->ReplayBootScript();
  EXPECT_EQ(M->router().PciRead({0, 31, 3}, 0x14, 4), 1u);
}

// ACPI enable with the handoff asked for and integrated graphics present: the
// graphics fields of area 3, and byte 0x05 from the shadowed video ROM's ids.
struct VideoRomCase {
  const char *Name;
  uint16_t Vendor, Device;
  uint8_t Flag;
};
class AcpiPowerGraphicsTest : public AcpiPowerTest, public ::testing::WithParamInterface<VideoRomCase> {};

TEST_P(AcpiPowerGraphicsTest, AcpiEnableFillsTheGraphicsFields) {
  Boot();
  Host::InstallPciFunction(*M, Host::PciFunctionSpec{"igd", 2, 0, 0x8086, 0x3E92, 0x030000});
  Host::InstallLegacyVideoRom(*M, GetParam().Vendor, GetParam().Device);
  ASSERT_EQ(Enter(1), EFI_SUCCESS);
  Sw(0xF0);
  const uint8_t *Area3 = Areas.Area[2];
  EXPECT_EQ(Area3[ACPI_NVS_AREA3_GFX_80], 100);
  EXPECT_EQ(Area3[ACPI_NVS_AREA3_GFX_15], 5);
  EXPECT_EQ(Area3[ACPI_NVS_AREA3_GFX_10], 0x0F);
  uint32_t First = 0;
  std::memcpy(&First, Area3 + ACPI_NVS_AREA3_GFX_DEVICE_IDS, 4);
  EXPECT_EQ(First, 0x80000100u);
  EXPECT_EQ(Area3[ACPI_NVS_AREA3_GFX_LEGACY_ROM], GetParam().Flag);
}
INSTANTIATE_TEST_SUITE_P(VideoRom, AcpiPowerGraphicsTest,
                         ::testing::Values(VideoRomCase{"Low04", 0x8086, 0x0104, 1}, VideoRomCase{"Low0C", 0x8086, 0x160C, 1},
                                           VideoRomCase{"Low24", 0x8086, 0x2224, 1},
                                           VideoRomCase{"OtherDevice", 0x8086, 0x3E92, 0},
                                           VideoRomCase{"OtherVendor", 0x1002, 0x0104, 0}),
                         [](const ::testing::TestParamInfo<VideoRomCase> &I) { return std::string(I.param.Name); });

struct S5Case {
  const char *Name;
  uint16_t LpcDeviceId;
  bool GpioCleared;
};
class AcpiPowerS5Test : public AcpiPowerTest, public ::testing::WithParamInterface<S5Case> {};

TEST_P(AcpiPowerS5Test, S5SetsTheWakeEnableAndClearsGpioSmiStatus) {
  Host::HubProfile P = Host::HubProfile::Named("default");
  P.LpcDeviceId = GetParam().LpcDeviceId;
  Boot(P);
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  H->sideband().Set(0xAF, 0x180, 0x5);  // community 0, first group's GPI SMI status
  EXPECT_EQ(OsSleep(7).Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(Acpi(AcpiIoRegs::kGpe0Enable, 4) & (1u << 13), 1u << 13);
  EXPECT_EQ(H->sideband().Get(0xAF, 0x180) == 0, GetParam().GpioCleared);
}
INSTANTIATE_TEST_SUITE_P(Series, AcpiPowerS5Test,
                         ::testing::Values(S5Case{"Desktop", 0xA2C8, true}, S5Case{"Unknown", 0x1234, false}),
                         [](const ::testing::TestParamInfo<S5Case> &I) { return std::string(I.param.Name); });

// The USB handoff at ACPI enable: a controller behind a root port stopped and
// released; one whose BAR the operating system put over SMRAM or DRAM left
// alone. Its registers answer at its BAR unless told they do not (SMRAM or
// DRAM decodes there).
class AcpiPowerUsbTest : public AcpiPowerTest {
protected:
  void AddController(uint64_t Bar, bool Decoded = true) {
    Host::PciFunctionSpec Xhci{"usb", 0, 0, 0x8086, 0x15B5, 0x0C0330};
    Xhci.Bars = {{0x10, 0x10000, Host::PciBarSpec::Kind::Mem64}};
    Host::PciFunctionSpec Port{"rp", 28, 0, 0x8086, 0xA290, 0x060400};
    Port.Below = {Xhci};
    Usb = Host::InstallPciFunction(*M, Port).Find("usb");
    M->router().PciWrite({0, 28, 0}, 0x18, 4, 0x00010100);
    M->router().PciWrite({1, 0, 0}, 0x10, 4, uint32_t(Bar) | 4);
    M->router().PciWrite({1, 0, 0}, 0x14, 4, uint32_t(Bar >> 32));
    M->router().PciWrite({1, 0, 0}, 0x04, 1, 0x00);
    Mmio = &M->AddDevice<Host::RegisterFile>("usb-mmio", 0x10000);
    Mmio->Set(0x00, 1, 0x80);            // capability length
    Mmio->Set(0x10, 4, 0x0100u << 16);    // first extended capability at 0x400
    Mmio->Set(0x400, 4, 0x00010401u);     // legacy support, BIOS owned, next + 0x10
    Mmio->Set(0x410, 4, 0x00000002u);
    Mmio->OnWrite(0x80, [this](uint64_t, uint32_t, uint64_t Value) {
      if ((Value & 1) == 0) Mmio->Set(0x84, 4, Mmio->Get(0x84, 4) | 1);
    });
    if (Decoded) M->router().ClaimMmio(Bar, 0x10000, Mmio);
    Mmio->Set(0x80, 4, 1);                // running
    Host::InstallUsbHostControllerList(*Core, {{1, 0, 0}, {0, 20, 0}});
  }
  // Writes to the controller's command register since Mark.
  size_t CommandWrites() {
    size_t N = 0;
    for (const auto &W : Usb->Writes()) N += W.Offset == 0x04;
    return N;
  }
  // How often the debug console said Line.
  size_t Said(const std::string &Line) {
    size_t N = 0;
    for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Note})) N += E.Text == "debug console: " + Line;
    return N;
  }
  Host::RegisterFile *Mmio = nullptr;
  Host::PciFunctionModel *Usb = nullptr;
};

TEST_F(AcpiPowerUsbTest, HandoffStopsTheControllerAndSetsTheNvsFlags) {
  Boot();
  AddController(kUsbBar);
  ASSERT_EQ(Enter(1), EFI_SUCCESS);
  Sw(0xF0);
  EXPECT_EQ(Mmio->Get(0x400, 4), 0x00000401u) << "BIOS-owned semaphore released";
  EXPECT_EQ(Mmio->Get(0x80, 4) & 1, 0u);
  EXPECT_EQ(Mmio->Get(0x84, 4) & 1, 1u);
  EXPECT_EQ(M->router().PciRead({1, 0, 0}, 0x04, 1), 0u) << "command byte restored";
  EXPECT_GT(CommandWrites(), 0u);
  EXPECT_EQ(Areas.Area[0][ACPI_NVS_AREA1_OS_HANDOFF], 1);
  EXPECT_EQ(Areas.Area[1][ACPI_NVS_AREA2_OS_HANDOFF], 1);
  EXPECT_EQ(Areas.Area[2][ACPI_NVS_AREA3_OS_HANDOFF], 1);
}

TEST_F(AcpiPowerUsbTest, ControllerOverSmramIsLeftAlone) {
  Boot();
  AddController(Core->Smram().Base(), false);
  ASSERT_EQ(Enter(1), EFI_SUCCESS);
  size_t Writes = CommandWrites();
  Sw(0xF0);
  EXPECT_EQ(CommandWrites(), Writes) << "never enabled";
  EXPECT_EQ(Areas.Area[2][ACPI_NVS_AREA3_OS_HANDOFF], 1);
  EXPECT_EQ(Said("AcpiPowerSmm: a USB controller's BAR overlaps SMRAM; its hand-off skipped"), 1u);
}

// The memory code's map here: low DRAM up to 2 GB, upper DRAM from 4 GB to 6 GB.
constexpr uint32_t kLowDramTop = 0x80000000u;
constexpr uint64_t kHighDramTop = 0x180000000ull;

struct UsbBarCase {
  const char *Name;
  uint64_t Bar;
  bool InDram;
  bool OsLowersTheTops;  // after the entry, to 1 MB and 4 GB (lock bits set)
  friend void PrintTo(const UsbBarCase &C, std::ostream *Os) { *Os << C.Name; }
};
class AcpiPowerUsbBarTest : public AcpiPowerUsbTest, public ::testing::WithParamInterface<UsbBarCase> {};

// A BAR the operating system put over DRAM, below the top of low DRAM or
// from 4 GB up to the top of upper DRAM, reaches no controller: the handoff
// never enables it, writes no DRAM through it and the debug console names
// it. At either top, and beyond upper DRAM, the controller is handed off.
// The tops are the ones the driver took at its entry: the operating system
// lowering them afterwards moves nothing.
TEST_P(AcpiPowerUsbBarTest, BarOverDramIsLeftAlone) {
  const UsbBarCase &C = GetParam();
  Boot();
  constexpr Host::PciFunction kHostBridge{0, 0, 0};
  M->router().PciWrite(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4, kLowDramTop);
  M->router().PciWrite(kHostBridge, HostBridgeRegs::kTouud, 4, uint32_t(kHighDramTop));
  M->router().PciWrite(kHostBridge, HostBridgeRegs::kTouud + 4, 4, uint32_t(kHighDramTop >> 32));
  AddController(C.Bar, !C.InDram);
  ASSERT_EQ(Enter(1), EFI_SUCCESS);
  if (C.OsLowersTheTops) {
    M->router().PciWrite(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4, 0x00100001u);
    M->router().PciWrite(kHostBridge, HostBridgeRegs::kTouud, 4, 0x00000001u);
    M->router().PciWrite(kHostBridge, HostBridgeRegs::kTouud + 4, 4, 1);
  }
  const size_t Writes = CommandWrites();
  Sw(0xF0);
  EXPECT_EQ(CommandWrites() == Writes, C.InDram) << "enabled only outside DRAM";
  if (!C.InDram) EXPECT_EQ(Mmio->Get(0x400, 4), 0x00000401u) << "BIOS-owned semaphore released";
  EXPECT_EQ(Said("AcpiPowerSmm: a USB controller's BAR lies in DRAM; its hand-off skipped"), C.InDram ? 1u : 0u);
  EXPECT_EQ(Areas.Area[2][ACPI_NVS_AREA3_OS_HANDOFF], 1);
}
INSTANTIATE_TEST_SUITE_P(
    Places, AcpiPowerUsbBarTest,
    ::testing::Values(UsbBarCase{"LowDram", 0x10000000ull, true, false},
                      UsbBarCase{"JustBelowTheLowTop", kLowDramTop - 0x10000ull, true, false},
                      UsbBarCase{"AtTheLowTop", kLowDramTop, false, false},
                      UsbBarCase{"AtFourGigabytes", 0x100000000ull, true, false},
                      UsbBarCase{"JustBelowTheHighTop", kHighDramTop - 0x10000ull, true, false},
                      UsbBarCase{"AtTheHighTop", kHighDramTop, false, false},
                      UsbBarCase{"FarAboveUpperDram", 0x3F000000000ull, false, false},
                      UsbBarCase{"LowDramOsLoweredTheTops", 0x10000000ull, true, true},
                      UsbBarCase{"UpperDramOsLoweredTheTops", 0x140000000ull, true, true}),
    [](const ::testing::TestParamInfo<UsbBarCase> &I) { return std::string(I.param.Name); });

TEST_F(AcpiPowerUsbTest, AllOnesCapabilitiesEndTheWalk) {
  Boot();
  AddController(kUsbBar);
  Mmio->Set(0x10, 4, 0xFFFFFFFFu);
  Mmio->Set(0x400, 4, 0xFFFFFFFFu);
  ASSERT_EQ(Enter(1), EFI_SUCCESS);
  Sw(0xF0);
  EXPECT_EQ(Mmio->Get(0x84, 4) & 1, 1u);
}

// The NVS areas come from outside SMM: areas the platform's protocols point
// into SMRAM are left unused, so the ACPI enable the operating system raises
// after the lock writes neither the handoff flags nor the graphics fields
// there.
TEST_F(AcpiPowerTest, NvsAreasReachingIntoSmramAreNotWritten) {
  Boot();
  Host::InstallPciFunction(*M, Host::PciFunctionSpec{"igd", 2, 0, 0x8086, 0x3E92, 0x030000});
  Host::InstallPlatformInfo(*Dxe, 1);
  Areas = Host::InstallAcpiNvsAreas(*Dxe);
  const EFI_GUID *Guids[3] = {&gAcpiNvsArea1ProtocolGuid, &gAcpiNvsArea2ProtocolGuid, &gAcpiNvsArea3ProtocolGuid};
  auto *Inside = static_cast<uint8_t *>(Core->Smram().AllocatePool(3 * ACPI_NVS_AREA_SIZE));
  ASSERT_NE(Inside, nullptr);
  std::memset(Inside, 0x5A, 3 * ACPI_NVS_AREA_SIZE);
  const std::vector<uint8_t> Before(Inside, Inside + 3 * ACPI_NVS_AREA_SIZE);
  for (int I = 0; I < 3; I++) {
    ACPI_NVS_AREA_PROTOCOL *Area = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(const_cast<EFI_GUID *>(Guids[I]), nullptr, (VOID **)&Area), EFI_SUCCESS);
    Area->Area = Inside + I * ACPI_NVS_AREA_SIZE;
  }
  ASSERT_EQ(Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }), EFI_SUCCESS);
  ASSERT_EQ(Core->RunDriverEntry([] { return AcpiPowerEntry(gImageHandle, gST); }), EFI_SUCCESS);
  Core->SignalReadyToLock();
  Sw(0xF0);
  EXPECT_EQ(Acpi(AcpiIoRegs::kPm1Control, 4) & AcpiIoRegs::kSciEnable, AcpiIoRegs::kSciEnable) << "ACPI still enabled";
  Core->WithSmramOpenForTest(
      [&] { EXPECT_EQ(Changed(Inside, Before), std::vector<size_t>{}); });
  size_t Said = 0;
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Note}))
    Said += E.Text == "debug console: AcpiPowerSmm: an ACPI NVS area overlaps SMRAM; left unused";
  EXPECT_EQ(Said, 3u) << "one line for each of the three areas";
}

// The legacy configuration access puts 0xCF8 back.
TEST_F(AcpiPowerTest, LegacyConfigurationAccessRestoresTheAddressPort) {
  Boot();
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  M->router().IoWrite(0xCF8, 4, 0x8000F840u);
  uint16_t Vendor = 0;
  Core->RunInsideSmi([&] { EXPECT_EQ(PciCfgAccess(FALSE, 2, (31u << 16) | (2u << 8), &Vendor), EFI_SUCCESS); });
  EXPECT_EQ(Vendor, 0x8086);
  EXPECT_EQ(M->router().IoRead(0xCF8, 4), 0x8000F840u);
  uint32_t Wide = 0;
  EXPECT_EQ(PciCfgAccess(FALSE, 4, 0, &Wide), EFI_INVALID_PARAMETER);
}

}  // namespace
