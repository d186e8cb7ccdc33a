// The machine an SMM driver's test starts from: a fresh default board with
// the hub, a DXE core and an SMM core, and the globals module code reaches
// them through. Fixtures add their devices and stand-ins between
// StartMachine and PublishGlobals; StopMachine undoes both, in the order a
// driver's unload would.
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Register/SmmCpuMsr.h>

#include <gtest/gtest.h>

#include <memory>

class SmmMachineTest : public ::testing::Test {
protected:
  // Cpus 0: the SMM core's default processor count.
  void StartMachine(const Host::HubProfile &Profile, uint32_t Cpus = 0) {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    // No SMM CPU driver relocates the processors here: they have no SMRR
    // either, so the hand-off's SMRR check has nothing to ask of them.
    M->cpu().SetMsr(SmmCpuMsr::kMtrrCap, M->cpu().Msr(SmmCpuMsr::kMtrrCap) & ~SmmCpuMsr::kMtrrCapSmrr);
    H = &Host::InstallHub(*M, Profile);
    Dxe = std::make_unique<Host::DxeCore>();
    if (Cpus == 0) {
      Core = &Host::SmmCore::Create();
    } else {
      Host::SmmConfig Config;
      Config.NumberOfCpus = Cpus;
      Core = &Host::SmmCore::Create(Config);
    }
  }
  void PublishGlobals() {
    gSmst = Core->Smst();
    gST = Dxe->SystemTable();
    gBS = Dxe->BootServices();
    gImageHandle = Dxe->ImageHandle();
  }
  void StopMachine() {
    gSmst = nullptr;
    gBS = nullptr;
    gST = nullptr;
    Host::SmmCore::Destroy();
    Dxe.reset();
  }

  // Runs a driver entry in SMM.
  EFI_STATUS Enter(EFI_STATUS(EFIAPI *Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE *)) {
    return Core->RunDriverEntry([&] { return Entry(gImageHandle, gST); });
  }
  template <class T> T *Smm(const EFI_GUID &Guid) { return static_cast<T *>(Core->FindProtocol(Guid)); }

  Host::Machine *M = nullptr;
  Host::Hub *H = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
};
