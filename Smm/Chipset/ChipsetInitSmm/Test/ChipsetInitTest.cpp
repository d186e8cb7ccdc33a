// ChipsetInitSmm entered after the chipset SMI dispatcher on a hub with PCI
// Express root ports: link programming on hot plug and on the operating
// system's trap write, the LTR clean-up on removal, the BIOS write
// protection, and walks over hierarchies that are not well formed.
#include <DxeCore.h>
#include <HostMachine.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/Device23Model.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/LanModel.h>
#include <Devices/Hub/PcieRootPort.h>
#include <Devices/Hub/SmiModel.h>
#include <Devices/Hub/XhciModel.h>
#include <Guid/HobList.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ChipsetNvsArea.h>
#include <Protocol/PcieLinkTrapAddress.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/PmcRegs.h>
#include <Register/SataRegs.h>
#include <Register/XhciRegs.h>
#include <Services/ChipsetStandIns.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ChipsetInit.h"
#include "HubSmmFixture.h"

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ChipsetInitEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// The offsets of Bytes that no longer hold what Before kept.
std::vector<size_t> Changed(const uint8_t *Bytes, const std::vector<uint8_t> &Before) {
  std::vector<size_t> Offsets;
  for (size_t I = 0; I < Before.size(); I++) {
    if (Bytes[I] != Before[I]) Offsets.push_back(I);
  }
  return Offsets;
}


constexpr uint8_t kTempBus = 0x20;
constexpr uint16_t kDefaultLatency = 0x1003;   // 3 x 1024 ns
constexpr uint32_t kRootL1Caps = 0x1F | (0x28u << 8) | (1u << 16) | (5u << 19);
constexpr uint32_t kEndpointL1Caps = 0x1F | (0x32u << 8) | (2u << 16) | (3u << 19);

// The function numbers of the four ports of each root-port controller (0-3, then 4-7).
uint32_t Strap(uint32_t First) {
  uint32_t Value = 0;
  for (uint32_t N = 0; N < 4; N++) Value |= (First + N) << (4 * N);
  return Value;
}

Host::HubProfile WithStraps(Host::HubProfile P) {
  const uint8_t Controllers[] = {PchPid::kRootPortController0, PchPid::kRootPortController1,
                                 PchPid::kRootPortController2, PchPid::kRootPortController3,
                                 PchPid::kRootPortController4, PchPid::kRootPortController5};
  for (size_t I = 0; I < 6; I++) P.Sideband.push_back({Controllers[I], PchRootPortRegs::kControllerStrap, Strap(I % 2 ? 4 : 0)});
  return P;
}

Host::PcieCapabilities RootCaps() {
  Host::PcieCapabilities C;
  C.DeviceCaps = 0x8001;          // 256 bytes
  C.LinkCaps = 0x00040C03;        // L0s and L1, clock PM, 8 GT/s
  C.SlotCaps = PchRootPortRegs::kSlotHotPlugCapable;
  C.L1Caps = kRootL1Caps;
  C.Ltr = false;
  return C;
}
Host::PcieCapabilities EndpointCaps() {
  Host::PcieCapabilities C;
  C.DeviceCaps = 0x8FC0;          // 128 bytes, no latency limits
  C.L1Caps = kEndpointL1Caps;
  return C;
}

Host::PciFunctionSpec Endpoint(uint8_t Device, uint32_t ClassCode = 0x020000) {
  return Host::PciFunctionSpec{"ep" + std::to_string(Device), Device, 0, 0x8086, 0x1539, ClassCode};
}

class ChipsetInitTest : public HubSmmTest {
protected:
  void Boot(const Host::HubProfile &Profile = WithStraps(Host::HubProfile::Named("default"))) {
    BootHub(Profile);
    Nvs = Host::InstallChipsetNvsArea(*Dxe);
    Host::InstallPciRootBridge(*Dxe);
    Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    Dxe->DxeServices()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xD0000000, 0x1000000, 0);
    for (auto &P : Policies) {
      P = {};
      P.Flags0 = ROOT_PORT_POLICY_FLAGS0_SMM_HOT_PLUG;
      P.Aspm = ROOT_PORT_ASPM_AUTO;
      P.LtrEnable = 1;
      P.DefaultSnoopLatency = P.DefaultNonSnoopLatency = kDefaultLatency;
    }
  }
  void TearDown() override {
    gSmst = nullptr;
    gBS = nullptr;
    gST = nullptr;
    Ports.clear();
    Host::SmmCore::Destroy();
    Dxe.reset();
  }

  Host::PcieRootPort &AddPort(uint8_t Function, std::vector<Host::PciFunctionSpec> Below,
                              Host::PcieCapabilities Caps = RootCaps()) {
    Host::PciFunctionSpec Spec{"rp" + std::to_string(Function), 28, Function, 0x8086, 0xA290, 0x060400};
    Spec.MultiFunction = true;
    Spec.Below = std::move(Below);
    Ports.push_back(std::make_unique<Host::PcieRootPort>(*M, *Smi, Spec, Caps));
    return *Ports.back();
  }

  // The HOBs, the dispatcher, then the driver.
  void Enter() {
    std::vector<uint8_t> Hobs;
    auto AddHob = [&](const EFI_GUID &Guid, const void *Data, size_t Size) {
      size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Size + 7) & ~size_t(7);
      size_t At = Hobs.size();
      Hobs.resize(At + Length, 0);
      auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(&Hobs[At]);
      Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
      Hob->Header.HobLength = uint16_t(Length);
      Hob->Name = Guid;
      std::memcpy(&Hobs[At + sizeof(EFI_HOB_GUID_TYPE)], Data, Size);
    };
    if (WithChipsetHob) {
      std::memcpy(&ChipsetConfig[CHIPSET_CONFIG_ROOT_PORT_POLICY_OFFSET], Policies, sizeof(Policies));
      AddHob(gChipsetConfigHobGuid, ChipsetConfig, sizeof(ChipsetConfig));
    }
    if (WithPcieHob) {
      uint8_t Pcie[32] = {};
      Pcie[CHIPSET_PCIE_CONFIG_TEMP_SECONDARY_BUS_OFFSET] = kTempBus;
      Pcie[CHIPSET_PCIE_CONFIG_TEMP_SUBORDINATE_BUS_OFFSET] = kTempBus + 2;
      AddHob(gChipsetPcieConfigHobGuid, Pcie, sizeof(Pcie));
    }
    if (!Overrides.empty()) AddHob(gPcieDeviceOverrideHobGuid, Overrides.data(), Overrides.size() * sizeof(Overrides[0]));
    Hobs.resize(Hobs.size() + 8, 0);
    auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(&Hobs[Hobs.size() - 8]);
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = 8;
    void *List = HostAllocatePool(Hobs.size());
    std::memcpy(List, Hobs.data(), Hobs.size());
    Dxe->InstallConfigurationTable(&gEfiHobListGuid, List);
    ASSERT_EQ(Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }), EFI_SUCCESS);
    ASSERT_EQ(Core->RunDriverEntry([] { return ChipsetInitEntry(gImageHandle, gST); }), EFI_SUCCESS);
  }

  uint32_t Pci(Host::PciFunction F, uint32_t Register, uint32_t Width) { return M->router().PciRead(F, Register, Width); }
  void Pci(Host::PciFunction F, uint32_t Register, uint32_t Width, uint32_t Value) {
    M->router().PciWrite(F, Register, Width, Value);
  }
  uint16_t TrapPort() {
    PCIE_LINK_TRAP_ADDRESS_PROTOCOL *Address = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gPcieLinkTrapAddressProtocolGuid, nullptr, (VOID **)&Address), EFI_SUCCESS);
    return Address != nullptr ? *Address : 0;
  }
  // The boot-script entries on the root ports' configuration space.
  std::vector<Host::BootScriptEntry> PortScript() {
    std::vector<Host::BootScriptEntry> Out;
    for (const auto &E : Core->BootScript()) {
      if (E.Header.Address >= PCI_EXPRESS_BASE_ADDRESS + 0xE0000 && E.Header.Address < PCI_EXPRESS_BASE_ADDRESS + 0xE8000)
        Out.push_back(E);
    }
    return Out;
  }
  void TrapWrite(uint32_t Value) { M->router().IoWrite(TrapPort(), 4, Value); }
  void OsSleep(uint32_t SleepType) {
    M->RunBoot([&] { H->RequestSleep(SleepType); });
  }

  Host::ChipsetNvsStandIn Nvs;
  std::vector<std::unique_ptr<Host::PcieRootPort>> Ports;
  ROOT_PORT_PM_POLICY Policies[CHIPSET_CONFIG_ROOT_PORT_POLICY_COUNT];
  uint8_t ChipsetConfig[1600] = {};
  std::vector<PCIE_DEVICE_OVERRIDE> Overrides;
  bool WithChipsetHob = true, WithPcieHob = true;
};

constexpr Host::PciFunction kPort0{0, 28, 0};
constexpr Host::PciFunction kBelow{kTempBus, 0, 0};

// A device inserted below a hot-plug port gets the smallest payload, common
// clock, ASPM, L1 substates and LTR; its removal drops the port's LTR override.
TEST_F(ChipsetInitTest, HotPlugProgramsTheLinkAndRemovalCleansUpLtr) {
  Boot();
  Host::PcieRootPort &Port = AddPort(0, {Endpoint(0)});
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], EndpointCaps());
  Port.SetPresent(false);
  Enter();
  // The boot script keeps the port's hot-plug SMI enabled over S3.
  ASSERT_EQ(PortScript().size(), 1u);
  EXPECT_EQ(PortScript()[0].Header.OpCode, uint32_t(EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE));
  Pci(kPort0, 0xD8, 4, 0);
  Core->ReplayBootScript();
  EXPECT_EQ(Pci(kPort0, 0xD8, 4), 2u);

  // Both sides start at 256 bytes.
  Pci(kPort0, 0x48, 2, 0x0020);
  Pci(kPort0, PchRootPortRegs::kMaxPayloadShadow, 1, 0x10);
  Port.SetPresent(true);
  EXPECT_EQ(Pci(kPort0, 0x19, 1), 0u) << "temporary bus numbers are removed";
  // Read the endpoint through temporary numbers again.
  Pci(kPort0, 0x18, 4, uint32_t(kTempBus) << 8 | uint32_t(kTempBus) << 16);
  EXPECT_EQ(Pci(kBelow, 0x48, 2) & 0xE0, 0u);
  EXPECT_EQ(Pci(kPort0, 0x48, 2) & 0xE0, 0u);
  EXPECT_EQ(Pci(kPort0, PchRootPortRegs::kMaxPayloadShadow, 1) & 0x70, 0u);
  EXPECT_EQ(Pci(kBelow, 0x50, 2) & 0x43, 0x43u) << "common clock and ASPM L0s+L1";
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 0x63, 0x63u) << "common clock, retrain, ASPM";
  EXPECT_EQ(Pci(kBelow, 0x108, 4), 0x40A0000Fu);
  EXPECT_EQ(Pci(kPort0, 0x108, 4), 0x40A0320Fu) << "root side: restore time 0x32";
  EXPECT_EQ(Pci(kBelow, 0x10C, 4), 2u | (3u << 3)) << "the longer T_POWER_ON (3 x 100 us)";
  EXPECT_EQ(Pci(kBelow, 0x68, 2) & 0x400, 0x400u);
  EXPECT_EQ(Pci(kBelow, 0x144, 2), kDefaultLatency);
  EXPECT_EQ(Pci(kPort0, PchRootPortRegs::kHotPlugDone, 1) & 1, 1u);

  // Removal with the override active.
  Pci(kPort0, PchRootPortRegs::kLtrOverrideControl, 4, 3);
  Pci(kPort0, PchRootPortRegs::kLtrOverrideValue, 4, 0x88038803u);
  Port.SetPresent(false);
  EXPECT_EQ(Pci(kPort0, PchRootPortRegs::kLtrOverrideValue, 4), 0x08030803u);
  EXPECT_EQ(Pci(kPort0, 0x68, 2) & 0x400, 0u);
}

struct AspmCase {
  const char *Name;
  uint8_t PolicyAspm;
  bool OverrideOff;
  uint32_t EndpointDeviceCaps;
  uint16_t Root, Device;
  friend void PrintTo(const AspmCase &C, std::ostream *Os) { *Os << C.Name; }
};

class ChipsetInitAspmTest : public ChipsetInitTest, public ::testing::WithParamInterface<AspmCase> {};

// The link trap: the common ASPM of the port and the device below it.
TEST_P(ChipsetInitAspmTest, LinkTrapSetsTheCommonAspm) {
  const AspmCase &C = GetParam();
  Boot();
  Policies[0].Aspm = C.PolicyAspm;
  if (C.OverrideOff) {
    PCIE_DEVICE_OVERRIDE Off{};
    Off.VendorId = Off.DeviceId = 0xFFFF;
    Off.RevisionId = Off.BaseClass = Off.SubClass = 0xFF;
    Off.OverrideFlags = PCIE_DEVICE_OVERRIDE_ASPM;
    Overrides.push_back(Off);
  }
  Host::PcieCapabilities Root = RootCaps();
  Root.LinkCaps |= 2u << 15;  // L1 exit latency 2
  Host::PcieRootPort &Port = AddPort(0, {Endpoint(0)}, Root);
  Host::PcieCapabilities Ep = EndpointCaps();
  Ep.DeviceCaps = C.EndpointDeviceCaps;
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], Ep);
  Enter();
  TrapWrite(0);
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, C.Root);
  Pci(kPort0, 0x18, 4, uint32_t(kTempBus) << 8 | uint32_t(kTempBus) << 16);
  EXPECT_EQ(Pci(kBelow, 0x50, 2) & 3, C.Device);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChipsetInitAspmTest,
    ::testing::Values(AspmCase{"Automatic", ROOT_PORT_ASPM_AUTO, false, 0x8FC0, 3, 3},
                      AspmCase{"PolicyL1Only", 2, false, 0x8FC0, 2, 2},
                      AspmCase{"OverrideEndpointAspm0", ROOT_PORT_ASPM_AUTO, true, 0x8FC0, 0, 0},
                      AspmCase{"L1LatencyTooShort", ROOT_PORT_ASPM_AUTO, false, 0x81C0, 1, 1}),
    [](const ::testing::TestParamInfo<AspmCase> &I) { return std::string(I.param.Name); });

// Zero writes program the links once per S3 cycle; other values never.
TEST_F(ChipsetInitTest, LinkTrapProgramsOncePerS3Cycle) {
  Boot();
  Policies[0].Aspm = 2;
  AddPort(0, {Endpoint(0)});
  Enter();
  TrapWrite(5);
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, 0u);
  TrapWrite(0);
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, 2u);
  Pci(kPort0, 0x50, 2, 0);
  TrapWrite(0);
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, 0u);
  OsSleep(5);
  TrapWrite(0);
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, 2u);
}

// Port 0x61 behind its read trap: each processor's reads see bit 4 toggle from
// its own mask bit (the handler reads the real port while the trap is paused
// and answers through the reading processor's saved RAX); writes pass to the
// port; with NVS byte 0x261 set the trap stays paused after the next read.
TEST_F(ChipsetInitTest, Port61ReadsToggleBitFourPerProcessor) {
  Boot();
  ChipsetConfig[CHIPSET_CONFIG_PORT61_FLAGS_OFFSET] = CHIPSET_CONFIG_PORT61_EMULATION;
  auto &R = M->router();
  auto &EcData = M->AddDevice<Host::RegisterFile>("ec-data", 1);  // the EC's port in the same dword
  EcData.Set(0, 1, 0x5A);
  R.ClaimIo(0x62, 1, &EcData);
  Enter();
  R.IoWrite(AddressMap::kNmiStatusControlPort, 1, 0x03);  // speaker gate and data: not trapped, kept by the port
  EXPECT_EQ(Smi->Port61(), 0x03);
  auto Read = [&](uint32_t Cpu) {
    Core->SetRunningCpu(Cpu);
    return R.IoRead(AddressMap::kNmiStatusControlPort, 1);
  };
  const uint64_t Smis = Core->SmiCount();
  EXPECT_EQ(Read(0), 0x13u);
  EXPECT_EQ(Read(0), 0x03u);
  EXPECT_EQ(Read(1), 0x13u) << "another processor toggles its own bit";
  EXPECT_EQ(Read(0), 0x13u);
  EXPECT_EQ(Core->SmiCount(), Smis + 4);
  // The EC's port beside it is not taken by the trap.
  EXPECT_EQ(R.IoRead(0x62, 1), 0x5Au);
  EXPECT_EQ(Core->SmiCount(), Smis + 4);
  Nvs.Area[0x261] = 1;
  Read(0);
  const uint64_t Paused = Core->SmiCount();
  EXPECT_EQ(Read(0), 0x03u) << "the paused trap lets the read reach the port";
  EXPECT_EQ(Core->SmiCount(), Paused);
}

// S3 entry on a desktop part: the USB3 ports with a device get a warm reset and
// their change bits cleared through the driver's own 64 KB range; the
// controller ends in D3 with its BARs and command byte as they were.
TEST_F(ChipsetInitTest, S3EntryWarmResetsConnectedUsb3Ports) {
  Boot();
  Host::XhciController Xhci(*M, 16, 4);
  constexpr Host::PciFunction kXhci = Host::XhciController::kFunction;
  Xhci.SetUsb3Status(1, XhciRegs::kPortConnected);
  Xhci.SetUsb3Status(3, XhciRegs::kPortConnected | BIT19);
  Xhci.SetSleepFlags(1);
  Pci(kXhci, 0x10, 4, 0xD1230004u);
  Pci(kXhci, 0x14, 4, 0);
  Enter();
  OsSleep(5);
  EXPECT_EQ(Xhci.WarmResets(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Xhci.Usb3Status(1) & XhciRegs::kPortChangesClear, 0u);
  EXPECT_EQ(Xhci.Usb3Status(3) & XhciRegs::kPortChangesClear, 0u);
  EXPECT_EQ(Xhci.Usb3Status(0), 0u) << "an empty port is left alone";
  EXPECT_EQ(Pci(kXhci, XhciRegs::kSleepPowerGate, 1) & BIT2, BIT2);
  EXPECT_EQ(Pci(kXhci, XhciRegs::kD3EntryControl, 1) & BIT2, BIT2);
  EXPECT_EQ(Pci(kXhci, XhciRegs::kPowerControl, 1) & 3, 3u);
  EXPECT_EQ(Xhci.SleepControl(), 0u) << "the mobile step is not taken on a desktop part";
  EXPECT_EQ(Pci(kXhci, 0x10, 4) & 0xFFFF0000u, 0xD1230000u);
  EXPECT_EQ(Pci(kXhci, 0x04, 1) & 0x6, 0u);
  EXPECT_EQ(Xhci.PlacedAt(), 0u) << "no decode left on";
}

// The link programming's last step: for each port of device 0:23.0 that the
// NVS enables, its value plus 0x10, and bits 0-1 of its link source ORed into its link target.
TEST_F(ChipsetInitTest, LinkTrapProgramsTheEnabledPortsOfDevice23) {
  Boot();
  Host::Device23Model Device23(*M);
  Device23.SetBanked(0, SataRegs::kLinkSource, 0x7);
  Device23.SetBanked(1, SataRegs::kLinkSource, 0x3);
  Device23.SetBanked(2, SataRegs::kLinkSource, 0x2);
  Device23.SetBanked(2, SataRegs::kLinkTarget, 0x100);
  Enter();
  const uint8_t Enables[3] = {1, 0, 1}, Values[3] = {5, 6, 7};
  std::memcpy(Nvs.Area + 0x1DD, Enables, 3);
  std::memcpy(Nvs.Area + 0x1E3, Values, 3);
  TrapWrite(0);
  EXPECT_EQ(Device23.Banked(0, SataRegs::kLinkValue), 0x15u);
  EXPECT_EQ(Device23.Banked(0, SataRegs::kLinkTarget), 0x3u);
  EXPECT_EQ(Device23.Banked(1, SataRegs::kLinkValue), 0u) << "a port the NVS leaves off is not touched";
  EXPECT_EQ(Device23.Banked(1, SataRegs::kLinkTarget), 0u);
  EXPECT_EQ(Device23.Banked(2, SataRegs::kLinkValue), 0x17u);
  EXPECT_EQ(Device23.Banked(2, SataRegs::kLinkTarget), 0x102u);
}

// The chipset NVS area handed over reaching into SMRAM is not used: the entry
// writes no range words there, and after the lock the link trap takes no port
// values from it and the port-0x61 trap does not stay paused on its byte.
TEST_F(ChipsetInitTest, AnNvsAreaReachingIntoSmramIsNotUsed) {
  Boot();
  ChipsetConfig[CHIPSET_CONFIG_PORT61_FLAGS_OFFSET] = CHIPSET_CONFIG_PORT61_EMULATION;
  Host::Device23Model Device23(*M);
  auto *Inside = static_cast<uint8_t *>(Core->Smram().AllocatePool(CHIPSET_NVS_AREA_SIZE));
  ASSERT_NE(Inside, nullptr);
  std::memset(Inside, 0x5A, CHIPSET_NVS_AREA_SIZE);  // port enables, values and the pause byte all set
  const std::vector<uint8_t> Before(Inside, Inside + CHIPSET_NVS_AREA_SIZE);
  CHIPSET_NVS_AREA_PROTOCOL *Area = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gChipsetNvsAreaProtocolGuid, nullptr, (VOID **)&Area), EFI_SUCCESS);
  Area->Area = Inside;
  Enter();
  Core->SignalReadyToLock();
  TrapWrite(0);
  EXPECT_EQ(Device23.Banked(0, SataRegs::kLinkValue), 0u);
  const uint64_t Smis = Core->SmiCount();
  M->router().IoRead(AddressMap::kNmiStatusControlPort, 1);
  M->router().IoRead(AddressMap::kNmiStatusControlPort, 1);
  EXPECT_EQ(Core->SmiCount(), Smis + 2) << "the trap resumed after the first read";
  Core->WithSmramOpenForTest([&] { EXPECT_EQ(Changed(Inside, Before), std::vector<size_t>{}); });
  size_t Said = 0;
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Note}))
    Said += E.Text == "debug console: ChipsetInitSmm: the chipset NVS area overlaps SMRAM; left unused";
  EXPECT_EQ(Said, 1u) << "the debug console is told once";
}

struct PwrmCase {
  const char *Name;
  bool OverSmram;
  friend void PrintTo(const PwrmCase &C, std::ostream *Os) { *Os << C.Name; }
};
class ChipsetInitPwrmTest : public ChipsetInitTest, public ::testing::WithParamInterface<PwrmCase> {};

// PWRM's base register is the operating system's to write. Where the firmware
// put it, the link trap and a hot plug update its LTR control and the sleep
// preparation reads its LAN wake bit; moved over SMRAM, the same SMIs leave
// the registers there alone (the wake bit counts as 0: no GPE0 enable) and the
// debug console names each access skipped.
TEST_P(ChipsetInitPwrmTest, PwrmOverSmramIsLeftAlone) {
  const bool OverSmram = GetParam().OverSmram;
  Boot();
  Host::LanController Lan(*M);
  Host::PcieRootPort &Port = AddPort(0, {Endpoint(0)});
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], EndpointCaps());
  Port.SetPresent(false);
  constexpr Host::PciFunction kPmc{0, 31, 2};
  uint64_t Pwrm = AddressMap::kPchPwrmBase;
  Host::RegisterFile *Ltr = nullptr, *Policy = nullptr;
  if (OverSmram) {
    Pwrm = (Core->SmramBase() + 0xFFFF) & ~0xFFFFull;
    ASSERT_TRUE(Core->OverlapsSmram(Pwrm, 0x10000));
    Pci(kPmc, PmcRegs::kPwrmBase, 4, uint32_t(Pwrm) | (Pci(kPmc, PmcRegs::kPwrmBase, 4) & PmcRegs::kPwrmBaseKeep));
    Ltr = &M->AddDevice<Host::RegisterFile>("ltr-control-in-smram", 4);
    M->router().ClaimMmio(Pwrm + PwrmRegs::kLtrControl, 4, Ltr);
    Policy = &M->AddDevice<Host::RegisterFile>("power-policy-in-smram", PwrmRegs::kPowerFailurePolicySize);
    M->router().ClaimMmio(Pwrm + PwrmRegs::kPowerFailurePolicy, PwrmRegs::kPowerFailurePolicySize, Policy);
  } else {
    Ltr = dynamic_cast<Host::RegisterFile *>(M->router().MmioOwner(Pwrm + PwrmRegs::kLtrControl));
    Policy = dynamic_cast<Host::RegisterFile *>(M->router().MmioOwner(Pwrm + PwrmRegs::kPowerFailurePolicy));
    ASSERT_TRUE(Ltr != nullptr && Policy != nullptr);
  }
  Ltr->Set(0, 4, 0xA5A5A5A5u);
  Ltr->ClearWrites();
  Policy->Set(PwrmRegs::kLanWake - PwrmRegs::kPowerFailurePolicy, 4, PwrmRegs::kLanWakeEnabled);
  Enter();

  TrapWrite(0);
  EXPECT_EQ(Ltr->Writes().size(), OverSmram ? 0u : 2u);
  EXPECT_EQ(Ltr->Get(0, 4), OverSmram ? 0xA5A5A5A5u : 0xA4A4A5A5u);
  Port.SetPresent(true);
  EXPECT_EQ(Ltr->Writes().size(), OverSmram ? 0u : 3u) << "the hot plug";
  OsSleep(7);
  const uint32_t AcpiBase = Pci(kPmc, PmcRegs::kAcpiBase, 4) & PmcRegs::kAcpiBaseMask;
  EXPECT_EQ(M->router().IoRead(AcpiBase + AcpiIoRegs::kGpe0Enable, 4) & BIT16, OverSmram ? 0u : BIT16);

  size_t LtrSkipped = 0, WakeSkipped = 0;
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Note})) {
    LtrSkipped += E.Text == "debug console: ChipsetInitSmm: the PWRM base overlaps SMRAM; the LTR control (PWRM + "
                            "0x3EC) not written";
    WakeSkipped += E.Text == "debug console: ChipsetInitSmm: the PWRM base overlaps SMRAM; the LAN wake bit (PWRM + "
                             "0x34) not read";
  }
  EXPECT_EQ(LtrSkipped, OverSmram ? 3u : 0u) << "twice for the link trap, once for the hot plug";
  EXPECT_EQ(WakeSkipped, OverSmram ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Places, ChipsetInitPwrmTest,
                         ::testing::Values(PwrmCase{"WhereTheFirmwarePutIt", false}, PwrmCase{"OverSmram", true}),
                         [](const ::testing::TestParamInfo<PwrmCase> &I) { return std::string(I.param.Name); });

// Where the operating system may move PWRM below the top of low DRAM, and
// whether it then lowers that top too (the host bridge's register takes the
// write): the bound that counts is the one the driver took at its entry.
struct PwrmDramCase {
  const char *Name;
  uint64_t (*Place)(const Host::SmmCore &Core);
  bool OsLowersTheTop;
  friend void PrintTo(const PwrmDramCase &C, std::ostream *Os) { *Os << C.Name; }
};
class ChipsetInitPwrmDramTest : public ChipsetInitTest, public ::testing::WithParamInterface<PwrmDramCase> {};

constexpr uint32_t kLowDramTop = 0x80000000u;   // the memory code's top of low DRAM here
constexpr uint32_t kOsLowDramTop = 0x00100001u; // 1 MB, with the lock bit, as an OS may write it

// Below the top of low DRAM PWRM decodes no power-manager register, only
// DRAM (the OS's pages, graphics stolen memory, the pages under SMRAM): the
// link trap, a hot plug and the sleep preparation write none of it and read
// no wake bit from it (no GPE0 enable), and the debug console names each
// access skipped. At the top itself the registers are used.
TEST_P(ChipsetInitPwrmDramTest, PwrmBelowTheTopOfLowDramIsLeftAlone) {
  const PwrmDramCase &C = GetParam();
  Boot();
  Host::LanController Lan(*M);
  Host::PcieRootPort &Port = AddPort(0, {Endpoint(0)});
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], EndpointCaps());
  Port.SetPresent(false);
  constexpr Host::PciFunction kPmc{0, 31, 2}, kHostBridge{0, 0, 0};
  Pci(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4, kLowDramTop);
  const uint64_t Pwrm = C.Place(*Core);
  ASSERT_FALSE(Core->OverlapsSmram(Pwrm, 0x10000));
  const bool InDram = Pwrm < kLowDramTop;
  Host::RegisterFile *Ltr = nullptr;
  if (InDram) {
    M->dram().Write(Pwrm + PwrmRegs::kLtrControl, "\xA5\xA5\xA5\xA5", 4);
    const uint32_t Wake = PwrmRegs::kLanWakeEnabled;
    M->dram().Write(Pwrm + PwrmRegs::kLanWake, &Wake, 4);
  } else {
    Ltr = &M->AddDevice<Host::RegisterFile>("ltr-control-above-dram", 4);
    M->router().ClaimMmio(Pwrm + PwrmRegs::kLtrControl, 4, Ltr);
    Ltr->Set(0, 4, 0xA5A5A5A5u);
    auto &Wake = M->AddDevice<Host::RegisterFile>("lan-wake-above-dram", 4);
    M->router().ClaimMmio(Pwrm + PwrmRegs::kLanWake, 4, &Wake);
    Wake.Set(0, 4, PwrmRegs::kLanWakeEnabled);
  }
  Enter();
  if (C.OsLowersTheTop) {
    Pci(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4, kOsLowDramTop);
    ASSERT_EQ(Pci(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4), kOsLowDramTop);
  }
  Pci(kPmc, PmcRegs::kPwrmBase, 4, uint32_t(Pwrm) | (Pci(kPmc, PmcRegs::kPwrmBase, 4) & PmcRegs::kPwrmBaseKeep));

  TrapWrite(0);
  Port.SetPresent(true);
  OsSleep(7);
  uint32_t Dram = 0;
  if (InDram) {
    M->dram().Read(Pwrm + PwrmRegs::kLtrControl, &Dram, 4);
    EXPECT_EQ(Dram, 0xA5A5A5A5u) << "DRAM at PWRM + 0x3EC written";
  } else {
    EXPECT_EQ(Ltr->Writes().size(), 3u) << "twice for the link trap, once for the hot plug";
  }
  const uint32_t AcpiBase = Pci(kPmc, PmcRegs::kAcpiBase, 4) & PmcRegs::kAcpiBaseMask;
  EXPECT_EQ(M->router().IoRead(AcpiBase + AcpiIoRegs::kGpe0Enable, 4) & BIT16, InDram ? 0u : BIT16);

  size_t LtrSkipped = 0, WakeSkipped = 0;
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Note})) {
    LtrSkipped += E.Text == "debug console: ChipsetInitSmm: the PWRM base lies in DRAM below the top of low memory; "
                            "the LTR control (PWRM + 0x3EC) not written";
    WakeSkipped += E.Text == "debug console: ChipsetInitSmm: the PWRM base lies in DRAM below the top of low memory; "
                             "the LAN wake bit (PWRM + 0x34) not read";
  }
  EXPECT_EQ(LtrSkipped, InDram ? 3u : 0u) << "twice for the link trap, once for the hot plug";
  EXPECT_EQ(WakeSkipped, InDram ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Places, ChipsetInitPwrmDramTest,
    ::testing::Values(
        PwrmDramCase{"JustBelowSmram", [](const Host::SmmCore &C) { return uint64_t((C.SmramBase() & ~0xFFFFull) - 0x10000); }, false},
        PwrmDramCase{"SecondPage", [](const Host::SmmCore &) { return uint64_t(0x10000); }, false},
        PwrmDramCase{"JustBelowTheTop", [](const Host::SmmCore &) { return uint64_t(kLowDramTop - 0x10000); }, false},
        PwrmDramCase{"AtTheTop", [](const Host::SmmCore &) { return uint64_t(kLowDramTop); }, false},
        PwrmDramCase{"OneMegabyteOsLoweredTheTop", [](const Host::SmmCore &) { return uint64_t(0x100000); }, true},
        PwrmDramCase{"MiddleOsLoweredTheTop", [](const Host::SmmCore &) { return uint64_t(0x10000000); }, true},
        PwrmDramCase{"JustBelowTheTopOsLoweredIt", [](const Host::SmmCore &) { return uint64_t(kLowDramTop - 0x10000); }, true}),
    [](const ::testing::TestParamInfo<PwrmDramCase> &I) { return std::string(I.param.Name); });

// An I/O APIC below root port 5 of a desktop first-generation part.
TEST_F(ChipsetInitTest, IoApicBelowPortFiveTakesItsRoutingEntry) {
  Host::HubProfile P = WithStraps(Host::HubProfile::Named("default"));
  P.LpcDeviceId = 0xA2C0;
  P.LpcRevision = 0x30;
  Boot(P);
  Host::PcieRootPort &Port = AddPort(5, {Endpoint(0, 0x080010)});
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], EndpointCaps());
  Port.SetPresent(false);
  Enter();
  H->sideband().Set(PchPid::kPsf1, 0x4048, 6);
  Port.SetPresent(true);
  EXPECT_EQ(H->sideband().Get(PchPid::kPsf1, 0x4048), 8u);
  EXPECT_EQ(H->sideband().Get(PchPid::kPsf1, 0x4058 + 4 * 3), 0x18101u);
  EXPECT_EQ(Pci({0, 28, 5}, PchRootPortRegs::kIoApicAndAspmOptions, 1) & 2, 0u);
}

// A function without a PCI Express capability ends both walks there; the
// port itself is still programmed with what was collected before it.
TEST_F(ChipsetInitTest, FunctionWithoutCapabilityEndsTheWalks) {
  Boot();
  Host::PcieRootPort &Port = AddPort(0, {Endpoint(0), Endpoint(1)});
  Host::PcieCapabilities Ep = EndpointCaps();
  Ep.LinkCaps = 0x00040800;  // L1 only
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], Ep);
  Enter();
  Core->RunInsideSmi([&] { EXPECT_EQ(ProgramRootPortLinkPm(28, 0, &Policies[0], nullptr), EFI_NOT_FOUND); });
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, 2u);
  Pci(kPort0, 0x18, 4, uint32_t(kTempBus) << 8 | uint32_t(kTempBus) << 16);
  EXPECT_EQ(Pci(kBelow, 0x50, 2) & 3, 2u);
  EXPECT_EQ(Pci(kPort0, 0x18, 4), uint32_t(kTempBus) << 8 | uint32_t(kTempBus) << 16);
}

// A bridge below a port whose bus range is used up keeps its bus registers.
TEST_F(ChipsetInitTest, BusExhaustionLeavesNoTemporaryNumbers) {
  Boot();
  Host::PciFunctionSpec Bridge{"switch", 0, 0, 0x8086, 0x1234, 0x060400};
  Host::PcieRootPort &Port = AddPort(0, {Bridge});
  Host::PcieCapabilities Down = EndpointCaps();
  Down.PortType = 6;
  Host::AddPcieCapabilities(*Port.Tree().Functions[1], Down);
  Port.Port().SetResetRegister(0x18, 4, 0x00020200);  // secondary = subordinate = 2
  Enter();
  Core->RunInsideSmi([&] { EXPECT_EQ(ProgramRootPortLinkPm(28, 0, &Policies[0], nullptr), EFI_OUT_OF_RESOURCES); });
  EXPECT_EQ(Pci({2, 0, 0}, 0x18, 4), 0u);
}

// Capability lists that loop or run off the end end the walks.
TEST_F(ChipsetInitTest, LoopingCapabilityListsEnd) {
  Boot();
  Host::PcieRootPort &Port = AddPort(0, {});
  Enter();
  Host::PciFunctionModel &F = Port.Port();
  F.Set(0x40, 1, 0x01);
  F.Set(0x41, 1, 0x40);  // points at itself
  F.Set(0x100, 4, 0x1001u << 16 | 0x0001);  // next = 0x100
  Core->RunInsideSmi([&] {
    EXPECT_EQ(FindPcieCapability(0, 28, 0), 0u);
    EXPECT_EQ(FindPcieExtendedCapability(0, 28, 0, 0x1E), 0u);
  });
  F.Set(0x100, 4, 0xFFFFFFFFu);
  Core->RunInsideSmi([&] { EXPECT_EQ(FindPcieExtendedCapability(0, 28, 0, 0x1E), 0u); });
}

// Setting BIOS write enable under the lock raises the SMI that clears it again.
TEST_F(ChipsetInitTest, BiosWriteEnableIsUndone) {
  Boot();
  ChipsetConfig[CHIPSET_CONFIG_SMM_FLAGS_OFFSET] = CHIPSET_CONFIG_BIOS_WRITE_PROTECT;
  Enter();
  for (Host::PciFunction F : {Host::PciFunction{0, 31, 5}, Host::PciFunction{0, 31, 0}}) {
    Pci(F, 0xDC, 1, 0x02);
    uint64_t Before = Smi->RaisedSmis();
    Pci(F, 0xDC, 1, 0x03);
    EXPECT_GT(Smi->RaisedSmis(), Before);
    EXPECT_EQ(Pci(F, 0xDC, 1) & 1, 0u) << int(F.Function);
  }
}

// Without the configuration HOBs nothing is registered for the ports and the
// link trap programs nothing; the driver still loads.
TEST_F(ChipsetInitTest, MissingHobsSkipTheirSteps) {
  Boot();
  WithChipsetHob = WithPcieHob = false;
  AddPort(0, {Endpoint(0)});
  Enter();
  EXPECT_TRUE(PortScript().empty());
  TrapWrite(0);
  EXPECT_EQ(Pci(kPort0, 0x50, 2) & 3, 0u);
}

struct LanCase {
  const char *Name;
  uint8_t PowerState;
  bool SemaphoreStuck;
  bool Programmed;
  friend void PrintTo(const LanCase &C, std::ostream *Os) { *Os << C.Name; }
};
class ChipsetInitLanTest : public ChipsetInitTest, public ::testing::WithParamInterface<LanCase> {};

// S5 entry wakes the LAN's PHY for wake-on-LAN: only a LAN in D0 whose
// semaphore the firmware gets; the range is unmapped again afterwards.
TEST_P(ChipsetInitLanTest, S5EntryWakesThePhy) {
  const LanCase &C = GetParam();
  Boot();
  Host::LanController Lan(*M);
  Lan.Config().SetResetRegister(0xCC, 1, C.PowerState);
  Lan.SetSemaphoreStuck(C.SemaphoreStuck);
  Enter();
  uint32_t Range = 0;
  std::memcpy(&Range, Nvs.Area + 0x262, 4);
  EXPECT_NE(Range, 0u);
  EXPECT_EQ(Nvs.Area[0x266 + 2], 0x02) << "a 128 KB range";
  OsSleep(7);
  using W = Host::LanController::PhyWrite;
  std::vector<std::pair<int, int>> Got;
  for (const W &P : Lan.PhyWrites()) Got.push_back({P.Register, P.Value});
  std::vector<std::pair<int, int>> Want = {{0x1F, 0x6400}, {0x11, 0x10},   {0x12, 0x5678}, {0x11, 0x11},
                                           {0x12, 0x1234}, {0x11, 0x12},   {0x12, 0x9ABC}, {0x11, 0x13},
                                           {0x12, 0x8000}, {0x11, 0x01},   {0x12, 0x8001}, {0x1F, 0x6460},
                                           {0x11, 0x42},   {0x1F, 0x6020}, {0x11, 0x52}};
  EXPECT_EQ(Got, C.Programmed ? Want : decltype(Want)());
  EXPECT_EQ(Lan.Semaphore() & 0x20, 0u);
  EXPECT_EQ(Pci({0, 31, 6}, 0x10, 4), 0u);
  EXPECT_EQ(Pci({0, 31, 6}, 0x04, 2) & 2, 0u);
}
INSTANTIATE_TEST_SUITE_P(States, ChipsetInitLanTest,
                         ::testing::Values(LanCase{"D0", 0, false, true}, LanCase{"D3", 3, false, false},
                                           LanCase{"SemaphoreNeverSet", 0, true, false}),
                         [](const ::testing::TestParamInfo<LanCase> &I) { return std::string(I.param.Name); });

}  // namespace
