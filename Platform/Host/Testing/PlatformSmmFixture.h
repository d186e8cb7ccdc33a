// A fresh machine for the platform SMM drivers: the hub, the embedded
// controller and its Super-I/O, a DXE core and an SMM core, and the platform
// SMM stand-ins started afresh. The EC alert line reaches the drivers through
// the EC event registration stand-in.
#pragma once
#include <Devices/Ec/EcSioBoard.h>
#include <Services/PlatformSmmStandIns.h>
#include <Testing/SmmMachineFixture.h>

#include <functional>
#include <memory>
#include <vector>

class PlatformSmmTest : public SmmMachineTest {
protected:
  void SetUp() override {
    StartMachine(Host::HubProfile::Named("default"), 4);
    Board = Host::InstallEcSio(*M);
    Ec = Board.Ec;
    Sio = Board.Sio;
    Host::ResetPlatformSmmStandIns();
    Host::ConnectEcAlert(*Ec);
    PublishGlobals();
  }
  void TearDown() override {
    StopMachine();
    Host::ResetPlatformSmmStandIns();
  }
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

  Host::EcSio Board;
  Host::EmbeddedController *Ec = nullptr;
  Host::SuperIo *Sio = nullptr;
};
