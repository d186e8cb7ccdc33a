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

namespace {
constexpr EFI_STATUS_CODE_VALUE kS3EntryProgressCode = 0x03078001;
constexpr UINT32 kWakeStatus = BIT15;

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
    if (PciExpressRead16(CHIPSET_PCIE_ADDRESS(0, Device, Function, 0x00)) == 0xFFFF) continue;
    PciExpressAnd8(CHIPSET_PCIE_ADDRESS(0, Device, Function, 0xDB), (UINT8)~BIT7);
    PciExpressWrite32(CHIPSET_PCIE_ADDRESS(0, Device, Function, 0xDC), 0x80000000u);
  }
  AcpiWrite16(R_ACPI_PM1_STS, 0x4000);
  AsmWbinvd();
  ClearSourceStatus(&mSxSource);
  DisableSmiSource(&mSxSource);

  UINT32 Control = AcpiRead32(R_ACPI_PM1_CNT);
  UINT32 SleepType = (Control >> 10) & 7;
  if (SleepType == 5) {
    ReportS3Entry();
    AsmWbinvd();
  }
  AcpiWrite32(R_ACPI_PM1_CNT, Control | B_PM1_CNT_SLP_EN);

  if (SleepType == 1) {
    // Waking from S1 sets WAK_STS; the processor resumes right here.
    while ((AcpiRead16(R_ACPI_PM1_STS) & kWakeStatus) == 0) {
      CpuPause();
    }
    if ((AcpiRead32(R_ACPI_PM1_CNT) & B_PM1_CNT_SCI_EN) == 0) {
      AcpiWrite32(R_ACPI_PM1_CNT, AcpiRead32(R_ACPI_PM1_CNT) & ~(7u << 10));
    }
    ClearSourceStatus(&mSxSource);
    EnableSmiSource(&mSxSource);
    return;
  }
  switch (SleepType) {
    case 5: IoWrite8(0x80, 0xE3); break;
    case 6: IoWrite8(0x80, 0xE4); break;
    case 7: IoWrite8(0x80, 0xE5); break;
    default: break;
  }
  // The power goes while the processor waits here.
  CpuDeadLoop();
}
