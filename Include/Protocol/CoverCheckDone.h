/** @file
  Installed with a NULL interface on a new handle once the cover-removal
  driver has evaluated the hood sensor and set PcdHoodSensorMonitor; the SMM
  hardware monitor, which reads that PCD at entry, waits for it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gCoverCheckDoneProtocolGuid = {
    0x4e853a1e, 0xcad3, 0x437c, {0x9f, 0xe1, 0x5a, 0x05, 0x88, 0x88, 0xff, 0xb1}};
