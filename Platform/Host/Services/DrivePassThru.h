/** @file
  The platform's pass-thru drivers over the drive models: ATA Pass Thru on
  the SATA controller's handle (ports and port-multiplier ports of AtaDrive
  models) and NVM Express Pass Thru on an NVMe controller's handle (one
  NvmeController model).

  A command that keeps the drive busy lets virtual time pass in steps (so
  timers fire while it runs) until the drive is done or the command's
  time-out (100 ns units; 0 waits for ever) runs out: EFI_TIMEOUT then.
  A refused command answers EFI_DEVICE_ERROR with the drive's registers in
  the status block (ATA) or completion (NVMe).

  Each stand-in keeps a readable line per command for the simulator's
  summary and the tests: the command, word 0 of its data (ATA), the
  time-out and the result; never a password. Password data the stand-in
  sees is marked secret in the DXE core wherever it lies in pool (the
  command's data buffer and any other pool copy of the password), so a
  caller that frees such a buffer without wiping it is caught.
**/
#pragma once
#include <DxeCore.h>
#include <Devices/Storage/AtaDrive.h>
#include <Devices/Storage/NvmeController.h>
#include <Protocol/AtaPassThru.h>
#include <Protocol/NvmExpressPassThru.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Host {

struct AtaPassThruStandIn {
  EFI_ATA_PASS_THRU_PROTOCOL Protocol{};  // first: the interface pointer is the stand-in
  EFI_ATA_PASS_THRU_MODE Mode{};
  DxeCore *Core = nullptr;
  EFI_HANDLE Controller = nullptr;
  std::vector<uint8_t> ControllerPath;  // end node included
  struct Device {
    uint16_t Port = 0;
    uint16_t PortMultiplierPort = 0xFFFF;
    AtaDrive *Drive = nullptr;
  };
  std::vector<Device> Devices;  // in port, then port-multiplier order
  std::vector<std::string> Trace;
  uint64_t StepNs = 100000000;  // virtual time per wait step (100 ms)
  // Called at each wait step of a busy command (a test may end the boot there).
  std::function<void(uint64_t ElapsedNs)> WhileBusy;

  void AddDrive(uint16_t Port, uint16_t PortMultiplierPort, AtaDrive &Drive);
  AtaDrive *Find(uint16_t Port, uint16_t PortMultiplierPort) const;
};

// Installs ATA Pass Thru on Controller (the SATA controller's PCI I/O
// handle) whose device path is ControllerPath. The stand-in lives as long as
// the process (one per controller).
AtaPassThruStandIn &InstallAtaPassThru(DxeCore &Core, EFI_HANDLE Controller, std::vector<uint8_t> ControllerPath);

struct NvmePassThruStandIn {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL Protocol{};  // first
  EFI_NVM_EXPRESS_PASS_THRU_MODE Mode{};
  DxeCore *Core = nullptr;
  EFI_HANDLE Controller = nullptr;
  NvmeController *Model = nullptr;
  std::vector<std::string> Trace;
  uint64_t StepNs = 100000000;
  std::function<void(uint64_t ElapsedNs)> WhileBusy;
};

// Installs NVM Express Pass Thru on Controller (the NVMe function's PCI I/O handle).
NvmePassThruStandIn &InstallNvmePassThru(DxeCore &Core, EFI_HANDLE Controller, NvmeController &Model);

// The device-path nodes of a drive (no end node): Sata(Port, Pmp, 0), NVMe(Nsid, 0).
std::vector<uint8_t> SataNode(uint16_t Port, uint16_t PortMultiplierPort);
std::vector<uint8_t> NvmeNamespaceNode(uint32_t NamespaceId);

// Forgets every stand-in (a fresh machine in the same process).
void ResetDrivePassThruStandIns();

}  // namespace Host
