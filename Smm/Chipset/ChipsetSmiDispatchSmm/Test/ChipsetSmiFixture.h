// A fresh machine with the hub and its SMI model, a DXE core (for the NVS
// area, the root bridge and I/O space) and an SMM core, with ChipsetSmiDispatchSmm
// entered as an SMM driver.
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Services/ChipsetStandIns.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChipsetSmiDispatch.h"

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

class ChipsetSmiTest : public ::testing::Test {
protected:
  void SetUp() override { Boot("default"); }
  void TearDown() override;
  void Boot(const std::string &Profile) { Boot(Host::HubProfile::Named(Profile)); }
  void Boot(const Host::HubProfile &Profile);

  // Runs the driver entry in SMM; returns its status.
  EFI_STATUS Enter();
  template <class T> T *Smm(const EFI_GUID &Guid) { return static_cast<T *>(Core->FindProtocol(Guid)); }

  // Software SMI through port 0xB2 from the given CPU.
  void SoftwareSmi(uint8_t Value, uint32_t Cpu = 0);
  // I/O from outside SMM.
  uint32_t AcpiRead(uint32_t Offset, uint32_t Width);
  void AcpiWrite(uint32_t Offset, uint32_t Width, uint32_t Value);
  uint16_t AcpiBase() const { return H->Profile().AcpiBase; }
  // Runs Body as part of the current boot; returns how the boot ended.
  Host::BootEndRecord Run(const std::function<void()> &Body) { return M->RunBoot(Body); }
  std::vector<uint8_t> Port80() const;

  Host::Machine *M = nullptr;
  Host::Hub *H = nullptr;
  Host::HubSmi *Smi = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
  Host::ChipsetNvsStandIn Nvs;
};

// Records handler calls (dispatch handle, context copy, comm buffer copy) in order.
struct HandlerCall {
  std::string Name;
  EFI_HANDLE Handle;
  std::vector<uint8_t> Context;
  std::vector<uint8_t> Comm;
};
extern std::vector<HandlerCall> gCalls;
