/** @file
  Fatal SMM errors as a status code, and the platform's feature flag.
**/
#include "SmmProcessorSmm.h"

#include <Guid/StatusCodeDataTypeId.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmCpuFeatureFlag.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/StatusCodePolicy.h>

namespace {

// Reports a fatal SMM processor error as a status code when the platform's policy asks for it, and
// answers a platform feature flag. Both look their protocols up in the SMM database at the time of
// the call. The flag is asked for once and then served from a cache until ResetSmmCpuFeatureFlag
// clears it.
constexpr EFI_STATUS_CODE_TYPE kSmmCpuErrorType = 0x40000001;
constexpr EFI_STATUS_CODE_VALUE kSmmCpuErrorValue = 0xF0870000;
constexpr UINT16 kErrorDataSize = 16;

struct SmmCpuErrorRecord {
  EFI_STATUS_CODE_DATA Header;
  UINT8 Data[kErrorDataSize];
};
static_assert(sizeof(SmmCpuErrorRecord) == 36, "the reported record is 36 bytes");

// Folds a missing SMM system table and a failed lookup into one null result. A non-null result
// therefore also proves that gSmst can be used for the pool calls that follow.
VOID *LocateSmm(EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (gSmst == nullptr || EFI_ERROR(gSmst->SmmLocateProtocol(Guid, nullptr, &Interface))) return nullptr;
  return Interface;
}

struct FlagCache {
  BOOLEAN Known;
  BOOLEAN Value;
};
FlagCache mFlag = {FALSE, FALSE};

}  // namespace

EFI_STATUS EFIAPI ReportSmmCpuError(CONST VOID *ErrorData) {
  auto *Policy = static_cast<STATUS_CODE_POLICY_PROTOCOL *>(LocateSmm(&gStatusCodePolicyProtocolGuid));
  if (Policy == nullptr || Policy->ShouldReport == nullptr) return EFI_UNSUPPORTED;
  // The policy is asked before ErrorData is checked, so a null pointer still returns success when
  // reporting is off.
  if (!Policy->ShouldReport(kStatusCodePolicySmmCpuError, 0, 0)) return EFI_SUCCESS;
  if (ErrorData == nullptr) return EFI_INVALID_PARAMETER;
  auto *StatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(LocateSmm(&gEfiSmmStatusCodeProtocolGuid));
  if (StatusCode == nullptr) return EFI_UNSUPPORTED;
  VOID *Memory = nullptr;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SmmCpuErrorRecord), &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Record = static_cast<SmmCpuErrorRecord *>(Memory);
  Record->Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Record->Header.Size = kErrorDataSize;
  CopyMem(&Record->Header.Type, &gEfiStatusCodeSpecificDataGuid, sizeof(EFI_GUID));
  // ErrorData carries no length: the caller must provide at least 16 readable bytes.
  CopyMem(Record->Data, ErrorData, kErrorDataSize);
  EFI_STATUS Status =
      StatusCode->ReportStatusCode(StatusCode, kSmmCpuErrorType, kSmmCpuErrorValue, 0, nullptr, &Record->Header);
  gSmst->SmmFreePool(Memory);
  return Status;
}

BOOLEAN EFIAPI SmmCpuFeatureFlag(VOID) {
  if (!mFlag.Known) {
    // Set before the lookup, so an absent protocol or a failing GetFlag is cached as FALSE too. A
    // protocol installed later is not noticed until the cache is reset.
    mFlag.Known = TRUE;
    mFlag.Value = FALSE;
    auto *Flags = static_cast<SMM_CPU_FEATURE_FLAG_PROTOCOL *>(LocateSmm(&gSmmCpuFeatureFlagProtocolGuid));
    BOOLEAN Value = FALSE;
    if (Flags != nullptr && Flags->GetFlag != nullptr && !EFI_ERROR(Flags->GetFlag(&Value))) {
      mFlag.Value = Value ? TRUE : FALSE;
    }
  }
  return mFlag.Value;
}

VOID EFIAPI ResetSmmCpuFeatureFlag(VOID) { mFlag = {FALSE, FALSE}; }
