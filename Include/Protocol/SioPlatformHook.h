/** @file
  SIO_PLATFORM_HOOK_PROTOCOL (SMM): one fixed action for platform code that
  sets the Super-I/O and EC host-interface bits the platform needs.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef VOID(EFIAPI *SIO_PLATFORM_HOOK_APPLY)(VOID);

typedef struct {
  SIO_PLATFORM_HOOK_APPLY Apply;
} SIO_PLATFORM_HOOK_PROTOCOL;

inline EFI_GUID gSioPlatformHookProtocolGuid = {
    0xfc90502e, 0x858e, 0x4a0f, {0x9f, 0xe1, 0x71, 0xe1, 0x55, 0xc0, 0x92, 0x5c}};
