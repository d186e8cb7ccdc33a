/** @file
  Stand-ins for the platform pieces the chipset SMM drivers find in the DXE
  handle database: the chipset ACPI NVS area and the PCI root bridge handle
  with its ACPI device path (USB controllers' paths begin with it); and the
  platform's lock-down of the chipset before the operating system runs
  (PlatformLockDown).
**/
#pragma once
#include <DxeCore.h>
#include <PeiCore.h>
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

// The chipset configuration HOBs the platform's PEI code leaves for the
// chipset SMM drivers: every root port's power-management policy (ASPM
// automatic, LTR on, hot plug handled in SMM, default latencies 3 x 1024 ns),
// the PCI Express HOB's temporary bus numbers (0x20-0x22) and no device
// overrides. The values are the platform's and our choice.
struct ChipsetHobSettings {
  uint8_t TempSecondaryBus = 0x20, TempSubordinateBus = 0x22;
  bool BiosWriteProtect = true;
  bool Port61Emulation = false;
};
// A platform PEIM ("ChipsetConfigHobs", after memory) that builds the three HOBs.
DispatchItem ChipsetHobStandIn(const ChipsetHobSettings &Settings = ChipsetHobSettings());

// MMIO space in the DXE core's GCD map for drivers that allocate their own
// register windows (the chipset SMM drivers' LAN and USB ranges): 16 MB at
// 0xF7000000, just below the PCI Express window; and I/O space for the
// dispatcher's dynamic I/O traps, 0x2000-0x2FFF (both our choice).
void AddChipsetMmioSpace(DxeCore &Core);

// Installs a PCI root bridge I/O interface (no working members) with the
// device path ACPI(PNP0A03, 0) on a new handle.
EFI_HANDLE InstallPciRootBridge(DxeCore &Core);

// ACPI(PNP0A03, UID)/PCI(Device, Function)/End, as bytes (the caller keeps them).
std::vector<uint8_t> PciDevicePath(uint8_t Device, uint8_t Function, uint32_t Uid = 0);

// The platform's lock-down: what a platform's firmware locks before the
// operating system may run, at SmmReadyToLock and again on every S3 resume
// once the boot script is replayed (the resume's reset cleared every lock).
// Read-modify-writes through the machine's router, in this order; a test
// withholds parts by leaving their bits out of Parts.
enum PlatformLockDownPart : uint32_t {
  // GBL_SMI_EN and TCO_EN (SMI_EN bits 0 and 13) set, whatever the operating
  // system wrote before a sleep, then locked: the TCO lock (TCO1_CNT bit 12,
  // at the TCO base the hub reports on its DMI side) keeps TCO_EN, and with
  // it the BIOS-write SMI, on; the PMC's global SMI lock (0:31.2 0xA0 bit 4)
  // keeps GBL_SMI_EN on.
  kLockSmiEnables = 1u << 0,
  // SMM-only writes (bit 5) of both BIOS controls (0:31.5 and 0:31.0 0xDC):
  // the flash then takes write and erase cycles from SMM only, whatever the
  // write enable reads, so no SMI the operating system could hold back
  // stands between it and the BIOS region.
  kLockBiosSmmWrites = 1u << 1,
  // The hub's decode lock (sideband DMI 0x2234 bit 31): the ACPI base, the
  // decodes and the PWRM base (0:31.2 0x40, 0x44, 0x48) stay where the SMI
  // code found them.
  kLockDecodes = 1u << 2,
  // SMRAM closed and locked through the platform's SMM Access (LockSmram:
  // 0:0.0 0x88 D_OPEN clear, D_LCK set).
  kLockSmram = 1u << 3,
};
constexpr uint32_t kPlatformLockDownAll = kLockSmiEnables | kLockBiosSmmWrites | kLockDecodes | kLockSmram;
void PlatformLockDown(uint32_t Parts = kPlatformLockDownAll);

}  // namespace Host
