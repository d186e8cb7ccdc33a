/*
 * Builds the simulated platform that a test runs on, takes it down again, and offers short ways to
 * drive it. Boot creates the machine, hub, DXE core and SMM core, then points the global UEFI
 * tables at them; Enter relies on those globals when it runs the driver entry. The remaining
 * helpers go through the machine's I/O router or read its port 0x80 log. Handlers add to gCalls,
 * which is emptied at each Boot.
 */
#include "ChipsetSmiFixture.h"

#include <Devices/StandardDevices.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

std::vector<HandlerCall> gCalls;

void ChipsetSmiTest::Boot(const Host::HubProfile &Profile) {
  gCalls.clear();
  Dxe.reset();
  // SetUp has already booted once when a test calls Boot itself, so the earlier SMM core has to go
  // before Create.
  if (Host::SmmCore::Exists()) Host::SmmCore::Destroy();
  M = &Host::Machine::Create(Host::BoardProfile::Default());
  H = &Host::InstallHub(*M, Profile);
  Dxe = std::make_unique<Host::DxeCore>();
  Host::SmmConfig Config;
  Config.NumberOfCpus = 4;
  Core = &Host::SmmCore::Create(Config);
  Smi = &Host::InstallHubSmi(*M, *H);
  gSmst = Core->Smst();
  gST = Dxe->SystemTable();
  gBS = Dxe->BootServices();
  gImageHandle = Dxe->ImageHandle();
  Nvs = Host::InstallChipsetNvsArea(*Dxe);
  Host::InstallPciRootBridge(*Dxe);
  Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
}

void ChipsetSmiTest::TearDown() {
  gSmst = nullptr;
  gBS = nullptr;
  gST = nullptr;
  Host::SmmCore::Destroy();
  Dxe.reset();
}

EFI_STATUS ChipsetSmiTest::Enter() {
  return Core->RunDriverEntry([&] { return ChipsetSmiDispatchEntry(gImageHandle, gST); });
}

void ChipsetSmiTest::SoftwareSmi(uint8_t Value, uint32_t Cpu) {
  // The CPU has to be chosen before the port write, because that write raises the SMI.
  Core->SetRunningCpu(Cpu);
  M->router().IoWrite(0xB2, 1, Value);
  Core->SetRunningCpu(0);
}

uint32_t ChipsetSmiTest::AcpiRead(uint32_t Offset, uint32_t Width) {
  return M->router().IoRead(AcpiBase() + Offset, Width);
}
void ChipsetSmiTest::AcpiWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  M->router().IoWrite(AcpiBase() + Offset, Width, Value);
}

std::vector<uint8_t> ChipsetSmiTest::Port80() const {
  std::vector<uint8_t> Codes;
  for (const auto &W : M->port80().Writes()) Codes.push_back(uint8_t(W.Value));
  return Codes;
}
