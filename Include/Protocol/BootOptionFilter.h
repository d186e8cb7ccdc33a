/** @file
  BOOT_OPTION_FILTER_PROTOCOL: the platform's say on which devices the boot
  manager offers as boot options. Member 0 gets the device's path and a
  BOOLEAN the caller presets to TRUE; a device is left out only when the call
  succeeds and leaves the BOOLEAN FALSE.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/DevicePath.h>

inline EFI_GUID gBootOptionFilterProtocolGuid = {
    0xd37aa5ca, 0x8040, 0x46cc, {0x83, 0xad, 0x57, 0x98, 0x89, 0x59, 0xca, 0x6e}};

typedef EFI_STATUS(EFIAPI *BOOT_OPTION_FILTER)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include);

typedef struct {
  BOOT_OPTION_FILTER Filter;
} BOOT_OPTION_FILTER_PROTOCOL;
