/** @file
  PLATFORM_NVS_MAILBOX_PROTOCOL (boot services): the platform's packed area
  shared with the operating system's ACPI code. The interface pointer is the
  area itself; each driver writes its own fields at fixed byte offsets and
  then notifies the operating system through OS_EVENT_SIGNAL_PROTOCOL.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
inline EFI_GUID gPlatformNvsMailboxProtocolGuid = {
    0x1c4c501a, 0x8cdc, 0x4d1f, {0x86, 0x39, 0x27, 0xe9, 0x04, 0x94, 0x94, 0xc1}};
