// A fresh simulated machine with the hub models and a PEI core, and helpers
// to run SiliconInitPei's entry and the platform's policy.
#pragma once
#include <Machine.h>
#include <PeiCore.h>
#include <Devices/Hub/HubBoard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "SiliconInit.h"

class SiliconInitFixture : public ::testing::Test {
protected:
  void SetUp() override { Boot(Host::HubProfile::Named("default")); }
  void TearDown() override { Core.reset(); }

  // A new machine built from this hub profile (the old one is gone).
  void Boot(const Host::HubProfile &Profile);
  // The next boot of the same machine after the last end of boot.
  void Reboot();

  // Runs the module's entry as a PEIM; returns how the boot ended (None when it returned).
  Host::BootEndRecord RunEntry();
  // Installs the platform's policy table as its stand-in PEIM would.
  Host::BootEndRecord InstallPolicy(std::vector<uint8_t> Table = Host::PolicyTableBuilder::DefaultTable());
  // Installs the skip PPI.
  void InstallSkip();
  // Runs Body as part of the current boot.
  Host::BootEndRecord Run(const std::function<void()> &Body) { return M->RunBoot(Body); }

  template <class T> T *Locate(EFI_GUID *Guid, UINTN Instance = 0) {
    VOID *Ppi = nullptr;
    return EFI_ERROR(Core->LocatePpi(Guid, Instance, nullptr, &Ppi)) ? nullptr : static_cast<T *>(Ppi);
  }
  std::vector<std::string> InstalledPpiNames() const;
  uint32_t Watchdog() { return H->acpi().Watchdog(); }

  Host::Machine *M = nullptr;
  Host::Hub *H = nullptr;
  std::unique_ptr<Host::PeiCore> Core;
  std::vector<uint8_t> Policy;
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
