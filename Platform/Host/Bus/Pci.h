/** @file
  The simulated PCI bus driver: walks the configuration space the machine's
  device models present (bus 0 first, then every bridge's secondary bus,
  numbering bridges as it finds them), and publishes a PCI root bridge handle
  (ACPI PNP0A03 UID 0, PCI Root Bridge I/O) with one child handle per function
  (PCI I/O and its device path). Accesses go through the machine's router, so
  they are traced as module accesses are.

  EnumeratePci is idempotent for a core: the second call returns the first
  enumeration. The enumeration lives until the next core enumerates.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Host {

struct PciDeviceInfo {
  EFI_HANDLE Handle;
  uint8_t Bus, Device, Function;
  uint16_t VendorId, DeviceId;
  uint8_t BaseClass, SubClass, Interface;
  bool Bridge;
  uint8_t SecondaryBus;  // bridges: the bus number the enumerator gave it
  EFI_PCI_IO_PROTOCOL *PciIo;
};

class PciEnumeration {
 public:
  EFI_HANDLE RootBridge() const { return mRootHandle; }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo() const { return mRootIo; }
  const std::vector<PciDeviceInfo> &Devices() const { return mDevices; }
  // nullptr when the function was not found.
  const PciDeviceInfo *Find(uint8_t Bus, uint8_t Device, uint8_t Function) const;
  // The highest bus number handed out (0 without bridges).
  uint8_t LastBus() const { return mLastBus; }

  struct Impl;
  ~PciEnumeration();

 private:
  friend PciEnumeration &EnumeratePci(DxeCore &Core);
  PciEnumeration() = default;
  std::unique_ptr<Impl> mImpl;
  EFI_HANDLE mRootHandle = nullptr;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *mRootIo = nullptr;
  std::vector<PciDeviceInfo> mDevices;
  uint8_t mLastBus = 0;
};

PciEnumeration &EnumeratePci(DxeCore &Core);

// The device path of a function below the root bridge: ACPI(PNP0A03,0)/Pci(d,f)...
// (Path lists the device/function pairs from the root bridge down).
std::vector<uint8_t> PciRootBridgePath();
std::vector<uint8_t> PciDevicePath(const std::vector<std::pair<uint8_t, uint8_t>> &Path);

}  // namespace Host
