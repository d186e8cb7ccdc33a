/** @file
  The platform's hook run before a network boot option is started. Produced
  outside the system; its result is not read.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef EFI_STATUS(EFIAPI *PRE_NETWORK_BOOT_HOOK)(VOID);

typedef struct {
  PRE_NETWORK_BOOT_HOOK Prepare;  // member 0
} PRE_NETWORK_BOOT_PROTOCOL;

inline EFI_GUID gPreNetworkBootProtocolGuid = {
    0xd712fb9d, 0x82cc, 0x446a, {0x82, 0xa7, 0x0d, 0x88, 0x78, 0x4f, 0x5d, 0x42}};
