/** @file
  gSystemInfoReadyProtocolGuid: a marker the platform installs once the
  SMBIOS tables and the variables behind setup's system information are in
  place (at the start of boot-device selection).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSystemInfoReadyProtocolGuid = {
    0x769ecfd6, 0xaa42, 0x4de4, {0x84, 0x1c, 0xe7, 0x74, 0xb7, 0x9d, 0x55, 0xbd}};
