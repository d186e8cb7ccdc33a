/** @file
  Progress, error and debug status codes, with or without extended data.
  The PEI instance reports through the PEI services.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Pi/PiStatusCode.h>

// Largest extended data a status code carries (bytes, after its header).
#define EFI_STATUS_CODE_DATA_MAX_SIZE 200

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
// Instance 0, the data typed gEfiStatusCodeSpecificDataGuid.
// EFI_INVALID_PARAMETER for NULL data or size 0; EFI_UNSUPPORTED above EFI_STATUS_CODE_DATA_MAX_SIZE.
EFI_STATUS EFIAPI ReportStatusCodeWithExtendedData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   CONST VOID *ExtendedData, UINTN ExtendedDataSize);
// ExtendedDataGuid NULL means gEfiStatusCodeSpecificDataGuid; ExtendedData NULL with a
// non-zero size is EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     CONST EFI_GUID *CallerId OPTIONAL, CONST EFI_GUID *ExtendedDataGuid OPTIONAL,
                                     CONST VOID *ExtendedData OPTIONAL, UINTN ExtendedDataSize);
BOOLEAN EFIAPI ReportProgressCodeEnabled(VOID);
BOOLEAN EFIAPI ReportErrorCodeEnabled(VOID);
BOOLEAN EFIAPI ReportDebugCodeEnabled(VOID);

#ifdef __cplusplus
}
#endif

#define REPORT_STATUS_CODE(Type, Value) ReportStatusCode((Type), (Value))
#define REPORT_STATUS_CODE_WITH_EXTENDED_DATA(Type, Value, ExtendedData, ExtendedDataSize) \
  ReportStatusCodeWithExtendedData((Type), (Value), (ExtendedData), (ExtendedDataSize))
#define REPORT_STATUS_CODE_EX(Type, Value, Instance, CallerId, ExtendedDataGuid, ExtendedData, ExtendedDataSize) \
  ReportStatusCodeEx((Type), (Value), (Instance), (CallerId), (ExtendedDataGuid), (ExtendedData),            \
                     (ExtendedDataSize))
