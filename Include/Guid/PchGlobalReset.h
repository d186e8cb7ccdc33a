/** @file
  The reset data of a platform-specific reset that asks the controller hub for
  a global reset: a receiver finds the GUID in the last 16 bytes of the data.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gPchGlobalResetGuid = {
    0x9db31b4c, 0xf5ef, 0x48bb, {0x94, 0x2b, 0x18, 0x1f, 0x7e, 0x3a, 0x3e, 0x40}};

#define GLOBAL_RESET_TEXT_LENGTH 10

#pragma pack(push, 1)
typedef struct {
  CHAR16 Text[GLOBAL_RESET_TEXT_LENGTH];  // u"PCH_RESET" and its terminator
  EFI_GUID Guid;                          // gPchGlobalResetGuid
} GLOBAL_RESET_DATA;
#pragma pack(pop)
static_assert(sizeof(GLOBAL_RESET_DATA) == 36, "global reset data is 36 bytes");
