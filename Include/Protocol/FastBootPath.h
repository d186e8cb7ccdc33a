/** @file
  FAST_BOOT_PATH_INFO: why this boot cannot take the fast path. Each record is
  the interface of gFastBootPathProtocolGuid on a handle of its own and stays
  installed for the rest of the boot.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gFastBootPathProtocolGuid = {
    0x3da3f62e, 0x291e, 0x4224, {0x80, 0x5f, 0x2d, 0x5e, 0xb6, 0xb2, 0x9c, 0xe2}};

#define FAST_BOOT_PATH_REASON_ME_FULL_BOOT 1u      // the management engine asked for a full boot
#define FAST_BOOT_PATH_REASON_ASF_BOOT_OPTIONS 2u  // the remote-management agent returned boot options
#define FAST_BOOT_PATH_VALUE 14u                   // Value of every record

typedef struct {
  UINT32 Reason;
  UINT32 Value;
} FAST_BOOT_PATH_INFO;
static_assert(sizeof(FAST_BOOT_PATH_INFO) == 8, "FAST_BOOT_PATH_INFO is 8 bytes");
