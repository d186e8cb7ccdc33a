/** @file
  PLATFORM_POWER_HOOK_PROTOCOL (SMM): platform hooks around power events.
  Member 0 runs before the system powers the machine off; member 1 when a
  vendor power message arrives from a USB-C power-delivery controller.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef VOID(EFIAPI *PLATFORM_POWER_HOOK_FUNCTION)(VOID);

typedef struct {
  PLATFORM_POWER_HOOK_FUNCTION BeforePowerOff;      // member 0
  PLATFORM_POWER_HOOK_FUNCTION VendorPowerMessage;  // member 1
} PLATFORM_POWER_HOOK_PROTOCOL;

inline EFI_GUID gPlatformPowerHookProtocolGuid = {
    0xe165ba35, 0x23e0, 0x4280, {0xb7, 0x00, 0x8c, 0x62, 0x08, 0x8e, 0x83, 0x48}};
