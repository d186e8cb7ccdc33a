/** @file
  PLATFORM_FEATURE_INFO_PROTOCOL: the platform's 32-byte feature record, from
  which the setup driver builds PlatformSupport. MANUFACTURING_MODE_PROTOCOL:
  whether the machine is in manufacturing mode. Neither member takes an
  interface pointer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPlatformFeatureInfoProtocolGuid = {
    0xa1b8cf93, 0xf8c0, 0x440f, {0xaf, 0x50, 0x52, 0xec, 0x4c, 0xf2, 0xa4, 0x2e}};
inline EFI_GUID gManufacturingModeProtocolGuid = {
    0x7ec26682, 0x7fbc, 0x4e1b, {0xa2, 0xfd, 0x8f, 0x91, 0x31, 0xaf, 0xe4, 0x2e}};

// Fills the 32-byte Record.
typedef EFI_STATUS(EFIAPI *PLATFORM_GET_FEATURE_INFO)(OUT UINT8 *Record);
typedef struct {
  PLATFORM_GET_FEATURE_INFO GetFeatureInfo;  // member 0
} PLATFORM_FEATURE_INFO_PROTOCOL;

typedef BOOLEAN(EFIAPI *IS_MANUFACTURING_MODE)(VOID);
typedef struct {
  IS_MANUFACTURING_MODE IsManufacturingMode;  // member 0
} MANUFACTURING_MODE_PROTOCOL;
