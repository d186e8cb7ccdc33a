/** @file
  DeviceChooserApp: the Boot Menu. One item per bootable boot option, UEFI
  options first, optionally "Boot from file"; the chosen option is booted
  at once. Started with DEVICE_CHOOSER_NETWORK_ONLY it lists network
  options only and boots a single one without asking.
**/
#pragma once
#include <Uefi.h>

#include <DeviceChooserStrings.h>

// The value of the "Boot from file" item (above every option number).
#define BOOT_FROM_FILE_VALUE 0x10000u

EFI_STATUS EFIAPI DeviceChooserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
