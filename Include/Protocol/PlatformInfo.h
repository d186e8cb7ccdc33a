/** @file
  PLATFORM_INFO_PROTOCOL (boot services): the platform's facts for the
  chipset SMM drivers. Only byte 7 is read here; the rest is the platform's.
  The GUID and the other bytes' layout are our choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef struct {
  UINT8 Reserved[7];
  UINT8 AcpiEnableHandoff;  // 1: run the handoff steps at ACPI enable
  UINT8 Reserved2[8];
} PLATFORM_INFO_PROTOCOL;
static_assert(sizeof(PLATFORM_INFO_PROTOCOL) == 16, "PLATFORM_INFO_PROTOCOL is 16 bytes");

inline EFI_GUID gPlatformInfoProtocolGuid = {
    0x8b3e5d21, 0x6f04, 0x4a7c, {0xb2, 0x95, 0x1c, 0xe8, 0x47, 0x3a, 0x60, 0xd5}};
