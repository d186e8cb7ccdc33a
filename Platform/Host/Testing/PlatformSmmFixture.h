// A fresh machine for the platform SMM drivers: the hub, the embedded
// controller and its Super-I/O, a DXE core and an SMM core, and the platform
// SMM stand-ins started afresh. The EC alert line reaches the drivers through
// the EC event registration stand-in.
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Services/PlatformSmmStandIns.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

class PlatformSmmTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    H = &Host::InstallHub(*M, Host::HubProfile::Named("default"));
    Dxe = std::make_unique<Host::DxeCore>();
    Host::SmmConfig Config;
    Config.NumberOfCpus = 4;
    Core = &Host::SmmCore::Create(Config);
    Board = Host::InstallEcSio(*M);
    Ec = Board.Ec;
    Sio = Board.Sio;
    Host::ResetPlatformSmmStandIns();
    Host::ConnectEcAlert(*Ec);
    gSmst = Core->Smst();
    gST = Dxe->SystemTable();
    gBS = Dxe->BootServices();
    gImageHandle = Dxe->ImageHandle();
  }
  void TearDown() override {
    gSmst = nullptr;
    gBS = nullptr;
    gST = nullptr;
    Host::SmmCore::Destroy();
    Dxe.reset();
    Host::ResetPlatformSmmStandIns();
  }

  // Runs a driver entry in SMM.
  EFI_STATUS Enter(EFI_STATUS(EFIAPI *Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE *)) {
    return Core->RunDriverEntry([&] { return Entry(gImageHandle, gST); });
  }
  template <class T> T *Smm(const EFI_GUID &Guid) { return static_cast<T *>(Core->FindProtocol(Guid)); }
  // Runs Body as part of the current boot; returns how the boot ended.
  Host::BootEndRecord Run(const std::function<void()> &Body) { return M->RunBoot(Body); }

  // Writes to one I/O port, in order, from the trace.
  std::vector<uint32_t> PortWrites(uint32_t Port) const {
    std::vector<uint32_t> Values;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Host::TraceKind::Io && E.Write && E.Address == Port) Values.push_back(uint32_t(E.Value));
    }
    return Values;
  }
  // EC RAM bytes written by the host (window, ACPI EC or mailbox), in order.
  std::vector<std::pair<uint16_t, uint8_t>> EcWrites() const {
    std::vector<std::pair<uint16_t, uint8_t>> Writes;
    for (const auto &W : Ec->RamWrites()) {
      if (W.From != Host::EmbeddedController::Via::Ec) Writes.emplace_back(W.Address, W.Value);
    }
    return Writes;
  }

  Host::Machine *M = nullptr;
  Host::Hub *H = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
  Host::EcSio Board;
  Host::EmbeddedController *Ec = nullptr;
  Host::SuperIo *Sio = nullptr;
};
