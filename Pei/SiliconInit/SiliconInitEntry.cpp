/** @file
  SiliconInitPei's entry: the controller-hub set-up that must exist before the
  platform's policy (sideband window, watchdog check, reset services, SPI
  flash), the notification on the policy and the pre-memory sequence it runs.
**/
#include "SiliconInit.h"

#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/SpiRegs.h>

namespace {

EFI_STATUS EFIAPI OnBeforeReset(UINT32 ResetType) {
  // Whatever the kind, a reset that passes through here is planned.
  WatchdogPermitPlannedReset();
  return EFI_SUCCESS;
}

CONST PRE_RESET_NOTIFY_PPI mPreResetNotifyPpi = {OnBeforeReset};

CONST EFI_PEI_PPI_DESCRIPTOR mPreResetNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreResetNotifyPpiGuid,
    const_cast<PRE_RESET_NOTIFY_PPI *>(&mPreResetNotifyPpi)};

CONST EFI_PEI_PPI_DESCRIPTOR mWatchdogDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPchWatchdogPpiGuid,
    const_cast<PCH_WATCHDOG_PPI *>(&mPchWatchdogPpi)};

CONST EFI_PEI_NOTIFY_DESCRIPTOR mPolicyNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSiliconInitPolicyPpiGuid,
    OnSiliconPolicyReady};

// The block handed to the PEI core for the SPI service: its descriptor and the
// instance the descriptor points into. Never freed.
struct SPI_FLASH_PPI_BLOCK {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  SPI_FLASH_INSTANCE Instance;
};

using AcpiIoRegs::kWatchdogExpiredLastBoot;
using AcpiIoRegs::kWatchdogExpiryStatus;
using AcpiIoRegs::kWatchdogUnexpectedReset;

VOID ReportSidebandWindow() {
  BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x403, AddressMap::kPchSidebandBase,
                             AddressMap::kPchSidebandSize);
  BuildMemoryAllocationHob(AddressMap::kPchSidebandBase, AddressMap::kPchSidebandSize, EfiMemoryMappedIO);
}

// A watchdog that fired on the previous boot is recorded for later stages; a
// boot that ended unexpectedly while the watchdog ran gets a clean restart
// through the watchdog itself.
VOID CheckWatchdogAtStart() {
  UINT16 AcpiBase = 0;
  GetAcpiIoBase(&AcpiBase);
  UINT32 Port = (UINT32)AcpiBase + AcpiIoRegs::kWatchdog;
  UINT32 Value = IoRead32(Port);
  if (Value & kWatchdogExpiryStatus) {
    Value &= ~kWatchdogUnexpectedReset;
    Value |= kWatchdogExpiredLastBoot | kWatchdogExpiryStatus;
    IoWrite32(Port, Value);
  } else if ((Value & kWatchdogUnexpectedReset) && !IsWakeFromS3OrS4()) {
    WatchdogStartWithTimeout(1);
    CpuDeadLoop();
  } else {
    Value &= ~kWatchdogExpiredLastBoot;
    Value |= kWatchdogExpiryStatus;
    IoWrite32(Port, Value);
  }
  (VOID) IoRead32(Port);
}

VOID InstallSpiFlashService() {
  PciExpressWrite32(PchPci::kSpi + SpiRegs::kBar0, AddressMap::kPchSpiBar);
  PciExpressOr16(PchPci::kSpi + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);

  VOID *Memory = NULL;
  if (EFI_ERROR(PeiServicesAllocatePool(sizeof(SPI_FLASH_PPI_BLOCK), &Memory)) || Memory == NULL) return;
  auto *Block = static_cast<SPI_FLASH_PPI_BLOCK *>(Memory);
  UINT8 *Bytes = static_cast<UINT8 *>(Memory);
  for (UINTN Index = 0; Index < sizeof(SPI_FLASH_PPI_BLOCK); Index++) Bytes[Index] = 0;
  InitSpiInstance(&Block->Instance);
  Block->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Block->Descriptor.Guid = &gSpiFlashPpiGuid;
  Block->Descriptor.Ppi = &Block->Instance.SpiPpi;
  PeiServicesInstallPpi(&Block->Descriptor);
}

}  // namespace

VOID EFIAPI PostCode(UINT16 Code) {
  IoWrite8(AddressMap::kPostCodeHighPort, (UINT8)(Code >> 8));
  IoWrite8(AddressMap::kPostCodePort, (UINT8)Code);
}

EFI_STATUS PchEarlyInit(VOID) {
  ReportSidebandWindow();
  CheckWatchdogAtStart();
  PeiServicesInstallPpi(&mPreResetNotifyDescriptor);
  PeiServicesInstallPpi(&mWatchdogDescriptor);
  InstallResetPpis();
  InstallSpiFlashService();
  return PchPreMemInit();
}

EFI_STATUS EFIAPI SiliconInitEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices) {
  PchEarlyInit();
  PeiServicesNotifyPpi(&mPolicyNotifyDescriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSiliconPolicyReady(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                       IN VOID *Ppi) {
  VOID *Skip = NULL;
  if (!EFI_ERROR(PeiServicesLocatePpi(&gSiliconInitSkipPpiGuid, 0, NULL, &Skip))) return EFI_SUCCESS;

  VOID *PolicyTable = NULL;
  PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &PolicyTable);

  // Each step does what it can; no error stops the sequence.
  if (!EFI_ERROR(ConfigureMeDevices())) InstallMeHostInterfacePpi();
  PchPreMemPolicyInit(PolicyTable);
  CpuPreMemInit(PolicyTable);
  PresetSleepTypeS5();
  SaPreMemInit();
  RegisterMemoryInit();
  return EFI_SUCCESS;
}
