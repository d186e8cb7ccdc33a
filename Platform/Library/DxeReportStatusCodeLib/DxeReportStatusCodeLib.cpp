/** @file
  Status codes in DXE through the status-code protocol. Before the protocol is
  published the codes are dropped with EFI_UNSUPPORTED.
**/
#include <Uefi.h>
#include <Guid/StatusCodeDataTypeId.h>
#include <Protocol/StatusCode.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Forwards reports to the status-code runtime protocol found through the boot services. The three
// report functions share one lookup helper, which keeps the pointer in this static once it is
// found, and the extended-data variant goes through ReportStatusCodeEx. That function packs the
// caller's data behind an EFI_STATUS_CODE_DATA header on the stack, so no pool is needed. The
// enable queries answer TRUE without looking at whether the protocol is there.
static EFI_STATUS_CODE_PROTOCOL *mStatusCode = NULL;

// A failed lookup is not remembered, so later calls try again until the protocol appears.
static EFI_STATUS_CODE_PROTOCOL *StatusCode(VOID) {
  if (mStatusCode == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, &Interface))) {
      mStatusCode = (EFI_STATUS_CODE_PROTOCOL *)Interface;
    }
  }
  return mStatusCode;
}

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (StatusCode() == NULL) return EFI_UNSUPPORTED;
  return StatusCode()->ReportStatusCode(Type, Value, 0, NULL, NULL);
}

EFI_STATUS EFIAPI ReportStatusCodeWithExtendedData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  if (ExtendedData == NULL || ExtendedDataSize == 0) return EFI_INVALID_PARAMETER;
  return ReportStatusCodeEx(Type, Value, 0, NULL, NULL, ExtendedData, ExtendedDataSize);
}

EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     CONST EFI_GUID *CallerId, CONST EFI_GUID *ExtendedDataGuid,
                                     CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  // Header and data in one 8-byte aligned buffer on the stack.
  UINT64 Buffer[(sizeof(EFI_STATUS_CODE_DATA) + EFI_STATUS_CODE_DATA_MAX_SIZE + 7) / 8];
  EFI_STATUS_CODE_DATA *Data = (EFI_STATUS_CODE_DATA *)Buffer;
  if (ExtendedData == NULL && ExtendedDataSize != 0) return EFI_INVALID_PARAMETER;
  // This limit is the data room reserved in Buffer, so the copy below cannot run past it.
  if (ExtendedDataSize > EFI_STATUS_CODE_DATA_MAX_SIZE) return EFI_UNSUPPORTED;
  if (StatusCode() == NULL) return EFI_UNSUPPORTED;
  Data->HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Data->Size = (UINT16)ExtendedDataSize;
  // Data without a GUID of its own is tagged as status-code specific data. The header goes out
  // even when ExtendedDataSize is 0.
  Data->Type = ExtendedDataGuid != NULL ? *ExtendedDataGuid : gEfiStatusCodeSpecificDataGuid;
  if (ExtendedDataSize != 0) {
    gBS->CopyMem(Data + 1, (VOID *)ExtendedData, ExtendedDataSize);
  }
  return StatusCode()->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

BOOLEAN EFIAPI ReportProgressCodeEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI ReportErrorCodeEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI ReportDebugCodeEnabled(VOID) { return TRUE; }
