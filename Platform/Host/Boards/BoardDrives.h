/** @file
  The board's drives as the platform's storage drivers present them: the
  SATA drives (AtaDrive models) behind ATA Pass Thru on the SATA controller,
  the NVMe drive (an NvmeController model) behind its root port with NVM
  Express Pass Thru, a Block I/O device and Disk Info over each drive's
  medium, the name the NVMe driver gives its controller, and the labels of
  the SATA ports in the platform's boot table.

  The root port and the NVMe function are added to the machine's PCI bus
  here and the bus is enumerated on the core; the SATA controller is the
  hub's function 0:23.0.
**/
#pragma once
#include <Boards/Board.h>
#include <DxeCore.h>
#include <Devices/Storage/AtaDrive.h>
#include <Devices/Storage/NvmeController.h>
#include <Services/DrivePassThru.h>
#include <Storage/Storage.h>

#include <memory>
#include <string>
#include <vector>

namespace Host {

class PciEnumeration;

class BoardDrives {
 public:
  BoardDrives(DxeCore &Core, Storage &Disks, const BoardDevices &Devices);
  ~BoardDrives();
  BoardDrives(const BoardDrives &) = delete;
  BoardDrives &operator=(const BoardDrives &) = delete;

  // One line per drive (where, model, security state), then the commands
  // the drives were sent (never a password). While the drives are there, the
  // summary's "secure erase" section shows these and the secure-erase log.
  std::vector<std::string> SummaryLines() const;

 private:
  void AddNvmeRootPort(Machine &M, const BoardDevices::NvmeDrive &Nvme);
  void AddSataDrives(DxeCore &Core, Storage &Disks, PciEnumeration &Pci, const BoardDevices &Devices);
  // The board controller's drive on D's port, else a model of D kept here.
  AtaDrive &SataDriveOn(const BoardDevices::SataDrive &D);
  void AddNvmeDrive(DxeCore &Core, Storage &Disks, PciEnumeration &Pci, const BoardDevices::NvmeDrive &Nvme);

  std::vector<std::unique_ptr<AtaDrive>> mSata;
  std::unique_ptr<NvmeController> mNvme;
  uint16_t mNvmeSlot = 0;
  AtaPassThruStandIn *mAta = nullptr;
  NvmePassThruStandIn *mNvmePass = nullptr;
};

// The board's first boot makes the secure-erase log (88 zero bytes; the
// erase page only rewrites an existing record).
void WriteSecureEraseLogRecord(Machine &M, const BoardDevices &Devices);
// The log as the summary shows it: serial, model, date and outcome.
std::string SecureEraseLogLine(Machine &M);

}  // namespace Host
