/** @file
  USB_HOST_CONTROLLER_LIST_PROTOCOL (SMM): the USB host controllers the
  platform found, by PCI location. GUID: our choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef struct {
  UINT64 Reserved;
  UINT64 Bus;
  UINT64 Device;
  UINT64 Function;
} USB_HOST_CONTROLLER_ENTRY;

typedef struct {
  USB_HOST_CONTROLLER_ENTRY *Entries;
  UINTN Count;
} USB_HOST_CONTROLLER_LIST_PROTOCOL;

inline EFI_GUID gUsbHostControllerListProtocolGuid = {
    0xc4a71e83, 0x0b5f, 0x4d26, {0x9e, 0x38, 0x71, 0xd2, 0x0a, 0xf6, 0x15, 0xbe}};
