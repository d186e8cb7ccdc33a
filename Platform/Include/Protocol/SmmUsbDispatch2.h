/** @file
  SMM USB Dispatch 2: handlers for USB legacy and wake events of a controller.
**/
#pragma once
#include <Pi/PiSmmCis.h>
#include <Protocol/DevicePath.h>

// A fixed underlying type: callers may pass any 32-bit value, which Register refuses.
typedef enum : UINT32 { UsbLegacy, UsbWake } EFI_USB_SMI_TYPE;

typedef struct {
  EFI_USB_SMI_TYPE Type;
  EFI_DEVICE_PATH_PROTOCOL *Device;
} EFI_SMM_USB_REGISTER_CONTEXT;

typedef struct _EFI_SMM_USB_DISPATCH2_PROTOCOL EFI_SMM_USB_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_USB_REGISTER2)(CONST EFI_SMM_USB_DISPATCH2_PROTOCOL *This,
                                                  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                  CONST EFI_SMM_USB_REGISTER_CONTEXT *RegisterContext,
                                                  EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_USB_UNREGISTER2)(CONST EFI_SMM_USB_DISPATCH2_PROTOCOL *This,
                                                    EFI_HANDLE DispatchHandle);

struct _EFI_SMM_USB_DISPATCH2_PROTOCOL {
  EFI_SMM_USB_REGISTER2 Register;
  EFI_SMM_USB_UNREGISTER2 UnRegister;
};

inline EFI_GUID gEfiSmmUsbDispatch2ProtocolGuid = {
    0xee9b8d90, 0xc5a6, 0x40a2, {0xbd, 0xe2, 0x52, 0x55, 0x8d, 0x33, 0xcc, 0xa1}};
