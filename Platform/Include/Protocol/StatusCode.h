/** @file
  The status-code protocol of DXE: the one ReportStatusCode service.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Pi/PiStatusCode.h>

/* Publishes the DXE status-code service as a protocol holding one function pointer. The function
   has no This argument, so a caller needs the protocol just to find the pointer. */
inline EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {
    0xd2b2b828, 0x0826, 0x48a7, {0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0}};

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                                   IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                                   IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;
