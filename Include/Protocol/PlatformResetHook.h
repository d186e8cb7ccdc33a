/** @file
  PLATFORM_RESET_HOOK_PROTOCOL (SMM): the platform's table of reset and
  power hooks. The system calls only member 20, the hook run before a
  platform reset; the other members are the platform's own.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define PLATFORM_RESET_HOOK_COUNT 21u
#define PLATFORM_RESET_HOOK_BEFORE_RESET 20u

typedef VOID(EFIAPI *PLATFORM_RESET_HOOK_FUNCTION)(VOID);

typedef struct {
  // A NULL member is a hook the platform does not offer.
  PLATFORM_RESET_HOOK_FUNCTION Hook[PLATFORM_RESET_HOOK_COUNT];
} PLATFORM_RESET_HOOK_PROTOCOL;

inline EFI_GUID gPlatformResetHookProtocolGuid = {
    0xe24e7bb2, 0x4ca5, 0x4b50, {0x9f, 0xbd, 0x49, 0x09, 0x0c, 0x8f, 0xa7, 0xc6}};
