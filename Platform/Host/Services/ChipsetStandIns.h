/** @file
  Stand-ins for the platform pieces the chipset SMM drivers find in the DXE
  handle database: the chipset ACPI NVS area and the PCI root bridge handle
  with its ACPI device path (USB controllers' paths begin with it).
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/DevicePath.h>

#include <cstdint>
#include <vector>

namespace Host {

struct ChipsetNvsStandIn {
  EFI_HANDLE Handle = nullptr;
  uint8_t *Area = nullptr;  // CHIPSET_NVS_AREA_SIZE bytes of arena memory, zeroed
};
// Installs CHIPSET_NVS_AREA_PROTOCOL on a new handle.
ChipsetNvsStandIn InstallChipsetNvsArea(DxeCore &Core);

// Installs a PCI root bridge I/O interface (no working members) with the
// device path ACPI(PNP0A03, 0) on a new handle.
EFI_HANDLE InstallPciRootBridge(DxeCore &Core);

// ACPI(PNP0A03, UID)/PCI(Device, Function)/End, as bytes (the caller keeps them).
std::vector<uint8_t> PciDevicePath(uint8_t Device, uint8_t Function, uint32_t Uid = 0);

}  // namespace Host
