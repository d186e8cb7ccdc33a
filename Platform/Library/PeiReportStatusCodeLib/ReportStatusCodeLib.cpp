/** @file
  Status codes of PEI modules, through the PEI services. Extended data is
  copied behind its header into a bounded buffer on the stack.
**/
#include <PiPei.h>
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/BaseMemoryLib.h>

// The short form: instance 0, no caller id and no extended data, so no buffer is needed.
EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  return PeiServicesReportStatusCode(Type, Value, 0, NULL, NULL);
}

EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     CONST EFI_GUID *CallerId, CONST EFI_GUID *ExtendedDataGuid,
                                     CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  // Zero bytes of extended data are allowed, with or without a pointer; the receiver then gets a
  // header with Size 0.
  if (ExtendedData == NULL && ExtendedDataSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // This bound protects both the copy into Buffer and the narrowing of the size to UINT16 below.
  if (ExtendedDataSize > EFI_STATUS_CODE_DATA_MAX_SIZE) {
    return EFI_UNSUPPORTED;
  }
  // UINT64 elements keep the header and data aligned for the receiver.
  UINT64 Buffer[(sizeof(EFI_STATUS_CODE_DATA) + EFI_STATUS_CODE_DATA_MAX_SIZE + sizeof(UINT64) - 1) /
                sizeof(UINT64)];
  EFI_STATUS_CODE_DATA *Data = (EFI_STATUS_CODE_DATA *)Buffer;
  Data->HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  // Counts the payload only; the header's own length is in HeaderSize.
  Data->Size = (UINT16)ExtendedDataSize;
  // Without a GUID from the caller the data is labelled as status code specific data.
  CopyGuid(&Data->Type, ExtendedDataGuid != NULL ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid);
  CopyMem(Data + 1, ExtendedData, ExtendedDataSize);
  // Data points into this stack frame, so it is valid only until the call returns; a receiver that
  // needs it later has to copy it.
  return PeiServicesReportStatusCode(Type, Value, Instance, CallerId, Data);
}

// Stricter than ReportStatusCodeEx: here missing or empty data is an error.
EFI_STATUS EFIAPI ReportStatusCodeWithExtendedData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  if (ExtendedData == NULL || ExtendedDataSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  return ReportStatusCodeEx(Type, Value, 0, NULL, NULL, ExtendedData, ExtendedDataSize);
}

// These three queries filter nothing: code that asks before reporting is told yes for each kind.
BOOLEAN EFIAPI ReportProgressCodeEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI ReportErrorCodeEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI ReportDebugCodeEnabled(VOID) { return TRUE; }
