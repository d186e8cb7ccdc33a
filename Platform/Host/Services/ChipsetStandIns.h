/** @file
  Stand-ins for the platform pieces the chipset SMM drivers find in the DXE
  handle database: the chipset ACPI NVS area and the PCI root bridge handle
  with its ACPI device path (USB controllers' paths begin with it).
**/
#pragma once
#include <DxeCore.h>
#include <SmmCore.h>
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

// Installs PLATFORM_INFO_PROTOCOL with byte 7 (run the handoff at ACPI enable) on a new handle.
void InstallPlatformInfo(DxeCore &Core, uint8_t AcpiEnableHandoff);

// Installs the three ACPI NVS area protocols (ACPI_NVS_AREA_SIZE zeroed bytes each).
struct AcpiNvsAreasStandIn {
  uint8_t *Area[3] = {};
};
AcpiNvsAreasStandIn InstallAcpiNvsAreas(DxeCore &Core);

// Installs USB_HOST_CONTROLLER_LIST_PROTOCOL in the SMM database, its entries in SMRAM.
void InstallUsbHostControllerList(SmmCore &Core, const std::vector<PciFunction> &Controllers);

// Installs a PCI root bridge I/O interface (no working members) with the
// device path ACPI(PNP0A03, 0) on a new handle.
EFI_HANDLE InstallPciRootBridge(DxeCore &Core);

// ACPI(PNP0A03, UID)/PCI(Device, Function)/End, as bytes (the caller keeps them).
std::vector<uint8_t> PciDevicePath(uint8_t Device, uint8_t Function, uint32_t Uid = 0);

}  // namespace Host
