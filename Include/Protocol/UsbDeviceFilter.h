/** @file
  USB_DEVICE_FILTER_PROTOCOL: the platform USB stack's admission filter
  (outside the firmware's own modules). A registered callback is asked for
  each USB device the stack finds; FALSE keeps the device out.

  The GUID is not given by the interface description; this value is the
  platform's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <IndustryStandard/Usb.h>

inline EFI_GUID gUsbDeviceFilterProtocolGuid = {
    0x72e17c58, 0x7fac, 0x444d, {0x9f, 0x22, 0x09, 0x33, 0x36, 0x40, 0xde, 0x9a}};

// Context1 and Context2 are the stack's; Interface is the device's USB
// interface descriptor or NULL; Port the root port index.
typedef BOOLEAN(EFIAPI *USB_DEVICE_ADMIT)(VOID *Context1, CONST VOID *Interface, VOID *Context2, UINT8 Port);
typedef EFI_STATUS(EFIAPI *USB_DEVICE_FILTER_RESERVED)(VOID);
typedef EFI_STATUS(EFIAPI *USB_DEVICE_FILTER_REGISTER)(USB_DEVICE_ADMIT Admit);

typedef struct {
  USB_DEVICE_FILTER_RESERVED Reserved0;
  USB_DEVICE_FILTER_RESERVED Reserved1;
  USB_DEVICE_FILTER_REGISTER RegisterAdmission;  // 2
} USB_DEVICE_FILTER_PROTOCOL;

#define USB_INTERFACE_CLASS_OFFSET 5u  // bInterfaceClass in the interface descriptor
