// GraphicsSettingSmm on a machine with the hub, the system agent (host
// bridge and graphics device), the EC and the chipset SMI dispatcher; the
// settings service, the graphics services and the EC mailbox stand in for
// the platform.
#pragma once
#include <Testing/SettingsFixture.h>

#include <Devices/Hub/SmiModel.h>
#include <Devices/Sa/SaModels.h>
#include <Guid/HobList.h>
#include <Services/ChipsetStandIns.h>
#include <Services/EcMailboxStandIn.h>
#include <Services/Smbios.h>
#include <HiiDatabase.h>
#include <Register/AddressMap.h>

#include <cstring>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI GraphicsSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

class GraphicsSmmTest : public SettingsTest {
protected:
  static constexpr Host::PciFunction kHostBridge{0, 0, 0};
  static constexpr Host::PciFunction kIgd{0, 2, 0};
  // The graphics service's configuration address: the device's memory BAR.
  static constexpr uint64_t kIgdConfig = 0xF8010010ull;

  void SetUp() override {
    SettingsTest::SetUp();
    Sa = Host::InstallSa(*M, *H, Host::SaBoardSettings{});
    Host::InstallHubSmi(*M, *H);
    Host::InstallChipsetNvsArea(*Dxe);
    Host::InstallPciRootBridge(*Dxe);
    Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    Hii = std::make_unique<Host::HiiDatabase>(*Dxe);
    Smbios = std::make_unique<Host::SmbiosService>(*Dxe);
    Mailbox = std::make_unique<Host::EcMailboxStandIn>(*Core, *Board.Ec);
    ASSERT_EQ(Enter(ChipsetSmiDispatchEntry), EFI_SUCCESS);
  }
  void TearDown() override {
    Mailbox.reset();
    Smbios.reset();
    Hii.reset();
    SettingsTest::TearDown();
  }

  // The HOBs, the platform's services, then the driver.
  void Load(std::optional<Bytes> GraphicsPolicy = std::nullopt, std::optional<Bytes> VideoDefault = std::nullopt,
            bool Service = true) {
    Dxe->InstallConfigurationTable(&gEfiHobListGuid, Host::BuildSettingHobs(GraphicsPolicy, VideoDefault));
    if (Service) Host::InstallSettingsService(*Core);
    Host::InstallGraphicsSmmService(*Core, kIgdConfig);
    Host::InstallSmmMailboxCommand(*Core);
    ASSERT_EQ(Enter(GraphicsSettingEntry), EFI_SUCCESS);
  }
  // The graphics driver's records, then its start signal.
  void Start(const Host::BrightnessTable &Table = {}) {
    Nvs = Host::InstallPlatformNvsMailbox(*Dxe);
    Record = Host::InstallGraphicsBootRecord(*Dxe, Table, false);
    SoftwareSmi(0x63);
  }
  void SoftwareSmi(uint8_t Value, uint32_t Cpu = 0) {
    Core->SetRunningCpu(Cpu);
    M->router().IoWrite(AddressMap::kApmControlPort, 1, Value);
    Core->SetRunningCpu(0);
  }
  bool Started() { return Core->ProtocolInstalled(gGraphicsMailboxReadyEventGuid); }

  // ACPI code: fill the mailbox and issue command 0xEA74.
  void MailboxCommand(uint32_t Function, uint32_t Argument, uint32_t Result = 0xA5A5A5A5) {
    std::memcpy(Nvs + 5, &Result, 4);
    std::memcpy(Nvs + 9, &Function, 4);
    std::memcpy(Nvs + 13, &Argument, 4);
    ASSERT_TRUE(Host::IssueMailboxCommand(*Core, GRAPHICS_MAILBOX_COMMAND_KEY));
  }
  uint32_t Nvs32(size_t Offset) const {
    uint32_t V;
    std::memcpy(&V, Nvs + Offset, 4);
    return V;
  }
  uint16_t Record16(size_t Offset) const {
    uint16_t V;
    std::memcpy(&V, Record + Offset, 2);
    return V;
  }
  uint8_t Cmos(uint8_t Index) const { return M->cmos().Byte(0x80 | Index); }
  void SetCmos(uint8_t Index, uint8_t Value) { M->cmos().SetByte(0x80 | Index, Value); }
  uint16_t CmosSum() const {
    uint16_t Sum = 0;
    for (uint8_t I = 0x10; I <= 0x5D; I++) Sum = uint16_t(Sum + Cmos(I));
    return Sum;
  }
  // The graphics device decodes memory and I/O, so the backlight can be set.
  void IgdUsable() { M->router().PciWrite(kIgd, 4, 2, 0x0007); }
  std::vector<Host::GraphicsServiceCall> &Calls() { return Host::Settings().GraphicsCalls; }
  GRAPHICS_SMM_SERVICE_PROTOCOL &Service() { return *Host::Settings().GraphicsService; }

  Host::SaModels Sa;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::SmbiosService> Smbios;
  std::unique_ptr<Host::EcMailboxStandIn> Mailbox;
  uint8_t *Nvs = nullptr;
  uint8_t *Record = nullptr;
};

namespace Host {
inline bool operator==(const GraphicsServiceCall &A, const GraphicsServiceCall &B) {
  return A.Slot == B.Slot && A.Value == B.Value;
}
inline void PrintTo(const GraphicsServiceCall &C, std::ostream *Os) { *Os << "slot" << C.Slot << "(" << C.Value << ")"; }
}  // namespace Host
