/** @file
  PLATFORM_NVS_MAILBOX_PROTOCOL: the platform's packed area shared with the
  operating system's ACPI code, located through the boot-services database.
  The interface pointer is the area itself; each user names its own fields
  by byte offset. The area's size is the platform's (PLATFORM_NVS_MAILBOX_SIZE).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define PLATFORM_NVS_MAILBOX_SIZE 0x200u

inline EFI_GUID gPlatformNvsMailboxProtocolGuid = {
    0x1c4c501a, 0x8cdc, 0x4d1f, {0x86, 0x39, 0x27, 0xe9, 0x04, 0x94, 0x94, 0xc1}};
