// A machine for the USB-C port and sleep policies: the power-delivery
// fixture's controllers and table, the EC's USB-C side with the desktop
// board's data, the settings service, the platform power limit MSR, and the
// chipset SMI dispatcher so that sleep entries run as the OS makes them.
#pragma once
#include "UsbcSmmFixture.h"

#include <Boards/Board.h>
#include <Devices/Ec/UsbcEc.h>
#include <Devices/Hub/SmiModel.h>
#include <Guid/UsbcPortVariables.h>
#include <Register/AcpiIoRegs.h>
#include <Register/CpuMsr.h>
#include <Register/UsbcPortRegs.h>
#include <Services/ChipsetStandIns.h>
#include <Services/SettingsStandIns.h>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The port policy, which the sleep policy's tests also run before it.
EFI_STATUS EFIAPI UsbcPortEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

class UsbcPolicyTest : public UsbcSmmTest {
protected:
  using Commands = std::vector<std::pair<uint8_t, uint8_t>>;

  void SetUp() override {
    UsbcSmmTest::SetUp();
    // The default board's data: EC board 0 with a mid-class adapter; PCDs
    // low 45, mid 90, high 135, regular 65, alert masks 0x0E/0x06/0x06, power
    // limits 0x0208 and 0x0118; both USB-C ports implemented and kept powered.
    Usbc = Host::FindBoard("default")->Devices.Usbc;
    const Host::BoardSetupSettings &Setup = Host::FindBoard("default")->Setup;
    PortImplementation = Setup.Image(EX_USB_PORT_IMPLEMENTATION2_NAME, EX_USB_PORT_IMPLEMENTATION2_SIZE);
    PortConfig = Setup.Image(EX_USB_PORT_CONFIG2_NAME, EX_USB_PORT_CONFIG2_SIZE);
    MaxPowerSavings = Setup.Image(S5_MAX_POWER_SAVINGS_NAME, S5_MAX_POWER_SAVINGS_SIZE);
    Firmware = &Host::InstallUsbcEc(*M, Board, Usbc);
    // Bits above the limit belong to the processor and must survive.
    M->cpu().SetMsr(CpuMsr::kPlatformPowerLimit, 0x0000000100008123ull);
    Host::InstallHubSmi(*M, *H);
    Host::InstallChipsetNvsArea(*Dxe);
    Host::InstallPciRootBridge(*Dxe);
    Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    ASSERT_EQ(Enter(ChipsetSmiDispatchEntry), EFI_SUCCESS);
    Host::ResetSettingsStandIns();
    Host::InstallSettingsService(*Core);
    Host::InstallEcEventRegistration(*Core);
    // What the power-delivery alert handler does with the events the port
    // policy raises, registered before the policy as that driver is: take the
    // EC's event slot and acknowledge the latch (EC side, so the host writes
    // the tests count are the policy's own).
    gTaker = this;
    Host::PlatformSmm().EcCallbacks.emplace_back(TakeRaisedEvent, 0x80);
    if (WithOsEventSignal()) Host::InstallOsEventSignal(*Core);
  }
  void TearDown() override {
    gTaker = nullptr;
    UsbcSmmTest::TearDown();
  }
  virtual bool WithOsEventSignal() const { return true; }

  // The EC-raised events taken from the slot, as {kind, controller address}.
  std::vector<std::pair<uint8_t, uint8_t>> TakenEvents;
  static inline UsbcPolicyTest *gTaker = nullptr;
  static VOID EFIAPI TakeRaisedEvent(UINT8) {
    if (gTaker == nullptr) return;
    Host::EmbeddedController &E = *gTaker->Ec;
    const uint8_t Kind = E.Ram(PdEcRegs::kEventKind);
    if (Kind != 2 && Kind != 3) return;
    gTaker->TakenEvents.emplace_back(Kind, Kind == 3 ? E.Ram(PdEcRegs::kEventAddress) : 0);
    E.SetRam(PdEcRegs::kEventKind, 0);
    gTaker->Sio->SetRegister(Host::SuperIo::kLdnEvents, Host::SuperIo::kEventLatch,
                             uint8_t(gTaker->Sio->Latch() & ~Host::SuperIo::kEventEc));
  }

  // The board's PCDs and variables as Usbc and the three setup images hold
  // them (a variable the test wrote itself stays), the variant flags and the
  // controller table (both 16-bit controllers and the 8-bit one).
  void StartBoard(uint32_t Variant0 = 1, uint32_t Variant1 = 1, bool With8Bit = true) {
    Firmware->Configure(Usbc);
    Host::DefineUsbcPcds(Usbc);
    Host::WriteUsbcVariables(M->variables(), Usbc);
    for (auto [Name, Image] : {std::pair{EX_USB_PORT_IMPLEMENTATION2_NAME, &PortImplementation},
                               std::pair{EX_USB_PORT_CONFIG2_NAME, &PortConfig},
                               std::pair{S5_MAX_POWER_SAVINGS_NAME, &MaxPowerSavings}})
      if (M->variables().Find(Name, gSetupOptionsVariableGuid) == nullptr)
        SetVariable(Name, gSetupOptionsVariableGuid, *Image);
    Host::InstallBoardVariantFlags(*Core, Variant0, Variant1);
    Host::InstallBoardOptionFlags(*Core, 0, With8Bit ? 1 : 0);
    ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
  }
  void SetVariable(const char16_t *Name, const EFI_GUID &Guid, std::vector<uint8_t> Data) {
    M->variables().Put(Name, Guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       std::move(Data));
  }

  // What the operating system does to enter a sleep state: SLP_TYP, then SLP_EN.
  Host::BootEndRecord OsSleep(uint32_t SleepType) {
    return Run([&] { H->RequestSleep(SleepType); });
  }

  uint64_t PowerLimitMsr() const { return M->cpu().Msr(CpuMsr::kPlatformPowerLimit); }
  uint8_t Gpio(uint16_t Port) { return Sio->BlockRead(Host::SuperIo::Block::Gpio, Port - 0xA20); }
  // Every controller's control byte 0x002C.
  std::vector<uint8_t> ControlBytes() { return {Controller(0).Reg(0x002C), Controller(1).Reg(0x002C)}; }
  // Writes of one register of one controller since Forget(), as data bytes.
  std::vector<std::vector<uint8_t>> WritesTo(size_t Index, uint16_t Register) {
    std::vector<std::vector<uint8_t>> Out;
    const auto &All = Controller(Index).Writes();
    for (size_t I = mWriteMark[Index]; I < All.size(); I++) {
      if (All[I].Register == Register) Out.push_back(All[I].Data);
    }
    return Out;
  }
  Commands CommandsOf(size_t Index) {
    const auto &All = Controller(Index).Commands();
    return Commands(All.begin() + std::min(mCommandMark[Index], All.size()), All.end());
  }
  // Forgets what the controllers saw so far.
  void Forget() {
    for (size_t I = 0; I < 3; I++) {
      mWriteMark[I] = Controller(I).Writes().size();
      mCommandMark[I] = Controller(I).Commands().size();
    }
    Ec->ClearRamWrites();
  }
  // EC RAM writes to one address since Forget().
  std::vector<uint8_t> EcWritesTo(uint16_t Address) const {
    std::vector<uint8_t> Values;
    for (const auto &[At, Value] : EcWrites()) {
      if (At == Address) Values.push_back(Value);
    }
    return Values;
  }

  Host::UsbcBoardSettings Usbc;
  // ExUsbPortImplementation2, ExUsbPortConfig2 and S5MaxPowerSavings.
  std::vector<uint8_t> PortImplementation, PortConfig, MaxPowerSavings;
  Host::UsbcEcFirmware *Firmware = nullptr;
  size_t mWriteMark[3] = {}, mCommandMark[3] = {};
};
