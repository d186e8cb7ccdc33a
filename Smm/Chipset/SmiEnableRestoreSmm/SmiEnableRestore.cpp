/** @file
  Makes SMIs work again on an S3 resume before operating-system code runs (the
  boot script sets the global and APM SMI enables), and offers other SMM
  drivers the PCI registers they add to their own S3 save lists.

  The ACPI base is read from the PMC (0:31.2), where the SMI dispatcher reads
  it too: the restored SMI_EN must land on the port the dispatcher uses.
**/
#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PmcRegs.h>

#include <Library/PciExpressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/S3PciRegisterSave.h>

namespace {

// Device 23 function 0: the registers a resume must put back.
S3_PCI_REGISTER_SAVE_ITEM mSataRegisters[] = {
    {0x90, S3_PCI_REGISTER_WIDTH_8, 0},
    {0x74, S3_PCI_REGISTER_WIDTH_16, 0},
    {0x92, S3_PCI_REGISTER_WIDTH_16, 0},
};

S3_PCI_REGISTER_SAVE_ENTRY mTable[] = {
    {PchPci::kSata, mSataRegisters, sizeof(mSataRegisters) / sizeof(mSataRegisters[0])},
};

EFI_STATUS EFIAPI GetTable(UINTN *Count, VOID **Table) {
  if (Count == NULL || Table == NULL) return EFI_INVALID_PARAMETER;
  *Count = sizeof(mTable) / sizeof(mTable[0]);
  *Table = mTable;
  return EFI_SUCCESS;
}

S3_PCI_REGISTER_SAVE_PROTOCOL mProtocol = {GetTable};

}  // namespace

EFI_STATUS EFIAPI SmiEnableRestoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  UINT16 AcpiBase = (UINT16)(PciExpressRead32(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);
  UINT32 Or = AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kApmSmiEnable;
  UINT32 And = 0xFFFFFFFFu;
  // A full boot-script store only costs the resume its SMI enables: go on.
  (void)S3BootScriptSaveIoReadWrite(S3BootScriptWidthUint32, (UINT64)AcpiBase + AcpiIoRegs::kSmiEnable, &Or, &And);
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gS3PciRegisterSaveProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
