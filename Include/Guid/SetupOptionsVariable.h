/** @file
  Vendor GUID of the setup option variables (QX_BootOptions, QX_TAGS, the
  audio-alert and power-loss settings, ...), defined once for every reader.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupOptionsVariableGuid = {
    0xfb3b9ece, 0x4aba, 0x4933, {0xb4, 0x9d, 0xb4, 0xd6, 0x7d, 0x89, 0x23, 0x51}};
