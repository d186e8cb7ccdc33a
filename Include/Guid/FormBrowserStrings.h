/** @file
  The form browser's own string package list (string 2: "Esc"), added by
  FormPanelDxe at its entry.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gFormBrowserStringsPackageListGuid = {
    0x6f3c1a52, 0x9d47, 0x4b0e, {0x8a, 0x15, 0x3e, 0x72, 0xc4, 0x0d, 0x91, 0x6b}};
