/** @file
  The processor step of the pre-memory sequence, the self-test record and the
  guard that keeps setting-applying resets from looping.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/TpmInitialized.h>
#include <Register/RtcRegs.h>

namespace {

constexpr UINT32 kFlagBiosMailbox36 = BIT12;
constexpr UINT32 kFlagBiosMailbox24 = BIT13;
constexpr UINT32 kSelfTestErrorType = 0x80000002u;   // error code, major
constexpr UINT32 kSelfTestErrorValue = 0x00011004u;  // host processor, self-test error
constexpr UINT32 kErrorMinor = 0x40000002u;          // error code, minor
constexpr UINT16 kCmosIndex = RtcRegs::kExtendedIndexPort, kCmosData = RtcRegs::kExtendedDataPort;

// Adapts the clear function to the notify signature; reaching this signal is the proof that the
// boot got through PEI.
EFI_STATUS EFIAPI ClearAttemptsAtEndOfPei(IN EFI_PEI_SERVICES **, IN EFI_PEI_NOTIFY_DESCRIPTOR *, IN VOID *) {
  ClearSettingResetAttempts();
  return EFI_SUCCESS;
}

// The PEI core keeps a pointer to a registered descriptor, so these three must have static
// storage. Each is a list of one, and the terminate flag stops the core from reading past it.
CONST EFI_PEI_NOTIFY_DESCRIPTOR mSelfTestNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMasterBootModePpiGuid,
    RecordCpuSelfTest};
CONST EFI_PEI_NOTIFY_DESCRIPTOR mTxtNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gPeiTpmInitializationDonePpiGuid, TxtPreMemNotify};
CONST EFI_PEI_NOTIFY_DESCRIPTOR mAttemptsNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid,
    ClearAttemptsAtEndOfPei};

// Returns 0 when the block is absent or ends before byte 32, which turns the optional mailbox
// commands off. The flags are put together byte by byte, lowest first, so the block needs no
// alignment.
UINT32 PolicyFlags(VOID *PolicyTable) {
  VOID *Block = NULL;
  if (PolicyTable == NULL || EFI_ERROR(LookupPolicyBlock(PolicyTable, &gCpuStrapPreMemConfigGuid, &Block)) ||
      Block == NULL || static_cast<const POLICY_BLOCK_HEADER *>(Block)->BlockSize < CPU_STRAP_CONFIG_FLAGS + 4) {
    return 0;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Block);
  return (UINT32)Bytes[CPU_STRAP_CONFIG_FLAGS] | ((UINT32)Bytes[CPU_STRAP_CONFIG_FLAGS + 1] << 8) |
         ((UINT32)Bytes[CPU_STRAP_CONFIG_FLAGS + 2] << 16) | ((UINT32)Bytes[CPU_STRAP_CONFIG_FLAGS + 3] << 24);
}

}  // namespace

// ---- Self-test record ------------------------------------------------------------------------
EFI_STATUS ReportCpuSelfTestError(VOID) {
  EFI_STATUS Status = ReportStatusCodeEx(kSelfTestErrorType, kSelfTestErrorValue, 0, &gCpuInitCallerIdGuid, NULL,
                                         NULL, 0);
  // Not available yet means that no status code service is installed at this stage; that is not
  // treated as a failure of the self-test path.
  return Status == EFI_NOT_AVAILABLE_YET ? EFI_SUCCESS : Status;
}

EFI_STATUS EFIAPI RecordCpuSelfTest(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                    IN VOID *Ppi) {
  // Preset so that a failed boot mode query is handled as a normal boot and the record is still
  // made.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;

  EFI_SEC_PLATFORM_INFORMATION_PPI *Info = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gEfiSecPlatformInformationPpiGuid, 0, NULL, (VOID **)&Info);
  // A platform without this PPI has no result to record, which is success; other lookup errors are
  // passed on.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (Info == NULL || Info->PlatformInformation == NULL) return EFI_SUCCESS;

  CPU_BIST_RECORD Record = {0, 0};
  // Only the size of the SelfTest field is offered, so the PPI writes there and not over ApicId,
  // which is filled in afterwards.
  UINT64 Size = sizeof(Record.SelfTest);
  Status = Info->PlatformInformation(GetPeiServicesTablePointer(), &Size,
                                     reinterpret_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD *>(&Record.SelfTest));
  if (EFI_ERROR(Status)) return Status;
  // A failed self-test is reported but not fatal: the record is still built for later stages.
  if (Record.SelfTest != 0) ReportCpuSelfTestError();
  Record.ApicId = GetApicId();
  if (BuildGuidDataHob(&gCpuBistHobGuid, &Record, sizeof(Record)) == NULL) return EFI_OUT_OF_RESOURCES;
  return Status;
}

// ---- Resets that apply a setting -------------------------------------------------------------
UINT8 SettingResetAttempts(VOID) {
  // The index port selects the byte that the data port then reaches, so every access must write
  // the index first.
  IoWrite8(kCmosIndex, CPU_SETTING_RESET_CMOS_INDEX);
  return IoRead8(kCmosData);
}

VOID ClearSettingResetAttempts(VOID) {
  // A counter already at 0 is left alone, which spares a CMOS write on ordinary boots.
  if (SettingResetAttempts() == 0) return;
  IoWrite8(kCmosIndex, CPU_SETTING_RESET_CMOS_INDEX);
  IoWrite8(kCmosData, 0);
}

EFI_STATUS RequestSettingReset(UINT8 Kind) {
  // An unknown kind is turned away before the counter is touched, so it uses up no attempt.
  if (Kind != 1 && Kind != 3) return EFI_UNSUPPORTED;
  UINT8 Attempts = SettingResetAttempts();
  // Counts 0, 1 and 2 let a reset through and leave 1, 2 and 3; the next request finds 3 and is
  // refused. A leftover such as 0xFF is refused as well, until the end of PEI clears it.
  if (Attempts >= CPU_SETTING_RESET_LIMIT) {
    // The hardware did not take the setting after the resets the normal chain
    // needs: go on with what it has rather than reset for ever.
    ReportStatusCodeEx(kErrorMinor, CPU_SETTING_RESET_LOOP_CODE, Kind, &gCpuInitCallerIdGuid, NULL, NULL, 0);
    return EFI_ABORTED;
  }
  IoWrite8(kCmosIndex, CPU_SETTING_RESET_CMOS_INDEX);
  // Stored before the reset because code after it does not run when the reset succeeds. The limit
  // test above keeps the increment from wrapping.
  IoWrite8(kCmosData, (UINT8)(Attempts + 1));
  return RequestCpuReset(Kind);
}

// ---- The step --------------------------------------------------------------------------------
EFI_STATUS CpuPreMemInit(VOID *PolicyTable) {
  PostCode(0x0C20);
  UINT32 Flags = PolicyFlags(PolicyTable);
  // The callbacks are registered before the strap and overclocking steps, since either may end
  // this boot in a reset.
  PeiServicesNotifyPpi(&mSelfTestNotify);
  PeiServicesNotifyPpi(&mAttemptsNotify);
  PostCode(0x0C2F);
  EnableSse();
  PostCode(0x0C3F);
  PeiServicesNotifyPpi(&mTxtNotify);
  PostCode(0x0C4F);
  // With no status pointer and the result ignored, a busy or refusing BIOS mailbox does not hold
  // up the sequence beyond its polling time.
  if (Flags & kFlagBiosMailbox36) MailboxWrite(MAILBOX_TYPE_BIOS, CpuMailboxRegs::kBiosCommand36, 0, NULL);
  if (Flags & kFlagBiosMailbox24) MailboxWrite(MAILBOX_TYPE_BIOS, CpuMailboxRegs::kBiosCommand24, 1, NULL);
  PostCode(0x0C5F);
  CpuStrapPreMemInit(PolicyTable);
  PostCode(0x0C6F);
  // Runs after the strap step. Failures of both steps are dropped, so this function returns
  // success whenever it returns and an overclocking problem cannot stop the boot here.
  CpuOverclockInit(PolicyTable);
  PostCode(0x0C7F);
  return EFI_SUCCESS;
}
