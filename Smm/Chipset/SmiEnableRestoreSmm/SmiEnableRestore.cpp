/** @file
  Makes SMIs work again on an S3 resume before operating-system code runs (the
  boot script sets the global and APM SMI enables), and offers other SMM
  drivers the PCI registers they add to their own S3 save lists.

  The ACPI base is read from the PMC (0:31.2), where the SMI dispatcher reads
  it too: the restored SMI_EN must land on the port the dispatcher uses.

  The two enables recorded at load are not all a resume needs: the sleep SMI,
  the TCO SMI that keeps the BIOS write-protected and every other enable set
  after this driver loaded would stay off, and the next sleep would raise no
  SMI at all. So at each S3 entry the enables as they stand (EOS aside) are
  recorded as well, whenever they differ from what the script restores.

  That record rides on the sleep SMI, which the operating system may have
  turned off before it sleeps. The enables the platform locks once SMM is
  ready to lock (GBL_SMI_EN and TCO_EN: the OS cannot clear them, but the
  resume's reset does) must not depend on it: they are recorded when SMM is
  ready to lock, so every resume sets them again whatever the OS wrote.
**/
#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PmcRegs.h>

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/S3PciRegisterSave.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmSxDispatch2.h>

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

UINT16 mAcpiBase = 0;
// The SMI enables the boot script leaves after its last SMI_EN entry.
UINT32 mRecordedEnables = 0;

UINT64 SmiEnablePort() { return (UINT64)mAcpiBase + AcpiIoRegs::kSmiEnable; }

}  // namespace

EFI_STATUS EFIAPI RecordSmiEnablesOnS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                            UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  // The sleep SMI is still enabled here: the dispatcher turns it off only
  // after the sleep handlers ran.
  UINT32 Enables = IoRead32((UINTN)SmiEnablePort()) & ~AcpiIoRegs::kEndOfSmi;
  if (Enables == mRecordedEnables) return EFI_SUCCESS;
  // Exactly these enables; EOS stays as the resume has it. Appended after the
  // entries of the boot, so it is the last SMI_EN write of the replay.
  UINT32 Or = Enables;
  UINT32 And = AcpiIoRegs::kEndOfSmi;
  if (!RETURN_ERROR(S3BootScriptSaveIoReadWrite(S3BootScriptWidthUint32, SmiEnablePort(), &Or, &And))) {
    mRecordedEnables = Enables;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordLockedSmiEnablesOnReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  UINT32 Or = AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kTcoSmiEnable;
  UINT32 And = 0xFFFFFFFFu;
  if (!RETURN_ERROR(S3BootScriptSaveIoReadWrite(S3BootScriptWidthUint32, SmiEnablePort(), &Or, &And))) {
    mRecordedEnables |= Or;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmiEnableRestoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  mAcpiBase = (UINT16)(PciExpressRead32(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);
  mRecordedEnables = 0;
  UINT32 Or = AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kApmSmiEnable;
  UINT32 And = 0xFFFFFFFFu;
  // A full boot-script store only costs the resume its SMI enables: go on.
  if (!RETURN_ERROR(S3BootScriptSaveIoReadWrite(S3BootScriptWidthUint32, SmiEnablePort(), &Or, &And))) {
    mRecordedEnables = Or;
  }
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx)) && Sx != NULL) {
    EFI_SMM_SX_REGISTER_CONTEXT S3Entry = {SxS3, SxEntry};
    EFI_HANDLE SxHandle = NULL;
    (void)Sx->Register(Sx, RecordSmiEnablesOnS3Entry, &S3Entry, &SxHandle);
  }
  VOID *Registration = NULL;
  (void)gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, RecordLockedSmiEnablesOnReadyToLock,
                                         &Registration);
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gS3PciRegisterSaveProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
