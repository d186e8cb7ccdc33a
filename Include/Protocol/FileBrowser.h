/** @file
  FILE_BROWSER_PROTOCOL: the platform's file picker (outside the system),
  which the Boot Menu's "Boot from file" asks for an application to boot.
  Its member takes no interface pointer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/DevicePath.h>

inline EFI_GUID gFileBrowserProtocolGuid = {
    0x13ce2db5, 0x7821, 0x43db, {0xa6, 0x1c, 0x7c, 0xa9, 0x30, 0xdd, 0x1d, 0x63}};

// The file name extensions (without the dot) the picker offers.
typedef struct {
  CHAR16 **Extensions;
  UINTN Count;
} FILE_FILTER;

// EFI_SUCCESS with both outputs set: a file was chosen. FileName and
// DevicePath are pool buffers the caller frees.
typedef EFI_STATUS(EFIAPI *FILE_BROWSER_BROWSE)(IN FILE_FILTER *Filter, OUT CHAR16 **FileName,
                                                OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);

typedef struct {
  FILE_BROWSER_BROWSE BrowseForFile;  // member 0
} FILE_BROWSER_PROTOCOL;
