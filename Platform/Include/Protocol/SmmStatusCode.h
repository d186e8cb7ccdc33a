/** @file
  SMM Status Code: status-code reporting for SMM drivers.
**/
#pragma once
#include <Pi/PiStatusCode.h>

/* Gives SMM drivers a single reporting call, reached through a protocol instance. Its arguments
   match the DXE status-code service except for the leading This, so a pointer to one function
   cannot stand in for the other. */
typedef struct _EFI_SMM_STATUS_CODE_PROTOCOL EFI_SMM_STATUS_CODE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(CONST EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       EFI_STATUS_CODE_TYPE CodeType,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       CONST EFI_GUID *CallerId,
                                                       EFI_STATUS_CODE_DATA *Data);

struct _EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

inline EFI_GUID gEfiSmmStatusCodeProtocolGuid = {
    0x6afd2b77, 0x98c1, 0x4acd, {0xa6, 0xf9, 0x8a, 0x94, 0x39, 0xde, 0x0f, 0xb1}};
