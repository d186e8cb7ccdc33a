// The machine the chipset SMM drivers' tests start from: a fresh board with
// the hub and its SMI model, a DXE core and an SMM core, and the globals the
// drivers reach them through. Each test adds its own stand-ins after
// BootHub and keeps its own teardown.
#pragma once
#include <HostMachine.h>
#include <Devices/Hub/SmiModel.h>
#include <Testing/SmmMachineFixture.h>

class HubSmmTest : public SmmMachineTest {
protected:
  void BootHub(const Host::HubProfile &Profile) {
    StartMachine(Profile);
    Smi = &Host::InstallHubSmi(*M, *H);
    PublishGlobals();
  }

  Host::HubSmi *Smi = nullptr;
};
