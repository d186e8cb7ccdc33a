/** @file
  FAN_CONFIG_PROTOCOL: the platform's fan slots. The interface is an array of
  FAN_KIND bytes, one per slot; slots 0-3 are used.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gFanConfigProtocolGuid = {
    0xf1bffeb5, 0xfee1, 0x4d1d, {0xac, 0x58, 0x9e, 0x19, 0xfb, 0xa4, 0xc3, 0x03}};

typedef UINT8 FAN_KIND;
#define FAN_KIND_CPU 0u
#define FAN_KIND_FRONT_CHASSIS 1u
#define FAN_KIND_REAR_CHASSIS 2u
#define FAN_KIND_POWER_SUPPLY 3u
#define FAN_KIND_CHASSIS 4u
#define FAN_KIND_NONE 0xFFu  // no fan in this slot; any other value: a fan of unknown place

#define FAN_CONFIG_SLOTS 4u

typedef struct {
  FAN_KIND Kind[FAN_CONFIG_SLOTS];
} FAN_CONFIG_PROTOCOL;
static_assert(sizeof(FAN_CONFIG_PROTOCOL) == 4);
