/** @file
  PLATFORM_CONFIG_TABLE_PROTOCOL (SMM, data only): a 20-entry platform
  configuration table whose first entries depend on the board's variant and
  option flags.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define PLATFORM_CONFIG_TABLE_CAPACITY 20u

#pragma pack(push, 1)
typedef struct {
  UINT32 Value0;        // +0
  UINT16 Value4;        // +4
  UINT8 Value6;         // +6
  UINT8 Reserved7[5];   // +7
  UINT32 Value12;       // +12
  UINT32 Value16;       // +16 (byte 17 is the entry's default mark)
} PLATFORM_CONFIG_ENTRY;

typedef struct {
  UINT8 Count;
  UINT8 Capacity;
  PLATFORM_CONFIG_ENTRY Entries[PLATFORM_CONFIG_TABLE_CAPACITY];
} PLATFORM_CONFIG_TABLE;
#pragma pack(pop)

static_assert(sizeof(PLATFORM_CONFIG_ENTRY) == 20, "20-byte entries");
static_assert(sizeof(PLATFORM_CONFIG_TABLE) == 2 + 20 * 20, "count, capacity and 20 entries");

typedef struct {
  PLATFORM_CONFIG_TABLE *Table;
} PLATFORM_CONFIG_TABLE_PROTOCOL;

inline EFI_GUID gPlatformConfigTableProtocolGuid = {
    0xe93e623b, 0x41ca, 0xf1df, {0x64, 0x20, 0x18, 0x86, 0xc3, 0x4f, 0x88, 0x82}};
