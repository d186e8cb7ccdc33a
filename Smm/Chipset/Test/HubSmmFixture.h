// The machine the chipset SMM drivers' tests start from: a fresh board with
// the hub and its SMI model, a DXE core and an SMM core, and the globals the
// drivers reach them through. Each test adds its own stand-ins after
// BootHub and keeps its own teardown.
#pragma once
#include <DxeCore.h>
#include <HostMachine.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <memory>

class HubSmmTest : public ::testing::Test {
protected:
  void BootHub(const Host::HubProfile &Profile) {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    H = &Host::InstallHub(*M, Profile);
    Dxe = std::make_unique<Host::DxeCore>();
    Core = &Host::SmmCore::Create();
    Smi = &Host::InstallHubSmi(*M, *H);
    gSmst = Core->Smst();
    gST = Dxe->SystemTable();
    gBS = Dxe->BootServices();
    gImageHandle = Dxe->ImageHandle();
  }

  Host::Machine *M = nullptr;
  Host::Hub *H = nullptr;
  Host::HubSmi *Smi = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
};
