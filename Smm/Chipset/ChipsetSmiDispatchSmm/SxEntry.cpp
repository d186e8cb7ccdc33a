/** @file
  The sleep entry path, run by the root handler after a sleep-state SMI was
  dispatched: quiesce the root ports, report S3, enter the state.
**/
#include "ChipsetSmiDispatch.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmStatusCode.h>
#include <IndustryStandard/Pci.h>
#include <Register/PchRootPortRegs.h>

namespace {
constexpr EFI_STATUS_CODE_VALUE kS3EntryProgressCode = 0x03078001;
constexpr UINT32 kWakeStatus = AcpiIoRegs::kPm1Wake;

// Reporting is optional: without the status code protocol the sleep goes on silently.
VOID ReportS3Entry() {
  EFI_SMM_STATUS_CODE_PROTOCOL *StatusCode = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, NULL, (VOID **)&StatusCode)) ||
      StatusCode == NULL) {
    return;
  }
  StatusCode->ReportStatusCode(StatusCode, EFI_PROGRESS_CODE, kS3EntryProgressCode, 0, NULL, NULL);
}
}  // namespace

VOID SxEntryPath(VOID) {
  UINT32 Ports = GetRootPortCount();
  for (UINTN Index = 0; Index < Ports; Index++) {
    UINTN Device = 0, Function = 0;
    if (EFI_ERROR(GetRootPortDevFn(Index, &Device, &Function))) continue;
    UINT32 Cfg = PchPci::Cfg(0, (UINT32)Device, (UINT32)Function);
    // Reads as 0xFFFF when the port's function is absent or hidden, so there is nothing to
    // quiesce.
    if (PciExpressRead16(Cfg + PCI_VENDOR_ID_OFFSET) == 0xFFFF) continue;
    PciExpressAnd8(Cfg + PchRootPortRegs::kSmiStatus, (UINT8)~PchRootPortRegs::kSmiStatusPme);
    PciExpressWrite32(Cfg + PchRootPortRegs::kSmiStatusDword, PchRootPortRegs::kSmiStatusClear);
  }
  AcpiWrite16(AcpiIoRegs::kPm1Status, AcpiIoRegs::kPm1PciExpressWake);
  // Writes the caches back to memory while there is still power, since their contents are lost in
  // the deeper sleep states.
  AsmWbinvd();
  // The sleep SMI has to be off before SLP_EN is written below; otherwise that write would be
  // trapped again instead of starting the sleep.
  ClearSourceStatus(&mSxSource);
  DisableSmiSource(&mSxSource);

  UINT32 Control = AcpiRead32(AcpiIoRegs::kPm1Control);
  UINT32 SleepType = (Control >> AcpiIoRegs::kSleepTypeShift) & AcpiIoRegs::kSleepTypeMask;
  if (SleepType == AcpiIoRegs::kSleepS3) {
    ReportS3Entry();
    // Reporting may have dirtied the caches again after the first flush.
    AsmWbinvd();
  }
  // The sleep type chosen by the interrupted code is still in Control, so adding SLP_EN repeats
  // its request, this time for real.
  AcpiWrite32(AcpiIoRegs::kPm1Control, Control | AcpiIoRegs::kSleepEnable);

  if (SleepType == AcpiIoRegs::kSleepS1) {
    // Waking from S1 sets WAK_STS; the processor resumes right here.
    while ((AcpiRead16(AcpiIoRegs::kPm1Status) & kWakeStatus) == 0) {
      CpuPause();
    }
    // Skipped with SCI_EN set, where the register is left as the operating system wrote it.
    if ((AcpiRead32(AcpiIoRegs::kPm1Control) & AcpiIoRegs::kSciEnable) == 0) {
      AcpiWrite32(AcpiIoRegs::kPm1Control,
                  AcpiRead32(AcpiIoRegs::kPm1Control) & ~AcpiIoRegs::SleepType(AcpiIoRegs::kSleepTypeMask));
    }
    // Re-arms the trap, so that the next sleep request raises an SMI again; the handler then
    // returns normally.
    ClearSourceStatus(&mSxSource);
    EnableSmiSource(&mSxSource);
    return;
  }
  switch (SleepType) {
    case AcpiIoRegs::kSleepS3: IoWrite8(AddressMap::kPostCodePort, 0xE3); break;
    case AcpiIoRegs::kSleepS4: IoWrite8(AddressMap::kPostCodePort, 0xE4); break;
    case AcpiIoRegs::kSleepS5: IoWrite8(AddressMap::kPostCodePort, 0xE5); break;
    default: break;
  }
  // The power goes while the processor waits here.
  CpuDeadLoop();
}
