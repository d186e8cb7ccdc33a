/** @file
  Report Status Code Handler: listeners that see every status code reported
  through the status-code protocol.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Pi/PiStatusCode.h>

inline EFI_GUID gEfiRscHandlerProtocolGuid = {
    0x86212936, 0x0e76, 0x41c8, {0xa0, 0x3a, 0x2a, 0xf2, 0xfc, 0x1c, 0x39, 0xe2}};

typedef EFI_STATUS(EFIAPI *EFI_RSC_HANDLER_CALLBACK)(IN EFI_STATUS_CODE_TYPE CodeType,
                                                     IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                     IN EFI_GUID *CallerId, IN EFI_STATUS_CODE_DATA *Data);
// EFI_ALREADY_STARTED when Callback is registered already.
typedef EFI_STATUS(EFIAPI *EFI_RSC_HANDLER_REGISTER)(IN EFI_RSC_HANDLER_CALLBACK Callback, IN EFI_TPL Tpl);
// EFI_NOT_FOUND when Callback was never registered.
typedef EFI_STATUS(EFIAPI *EFI_RSC_HANDLER_UNREGISTER)(IN EFI_RSC_HANDLER_CALLBACK Callback);

typedef struct {
  EFI_RSC_HANDLER_REGISTER Register;
  EFI_RSC_HANDLER_UNREGISTER Unregister;
} EFI_RSC_HANDLER_PROTOCOL;
