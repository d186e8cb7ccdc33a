/** @file
  PLATFORM_TABLE2_PROTOCOL (SMM, data only): a constant table of
  {Group, Item, Sub} rows and a short list of values for platform code.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef struct {
  UINT16 Group;
  UINT16 Item;
  UINT16 Sub;
  UINT16 Reserved;
} PLATFORM_TABLE2_ENTRY;
static_assert(sizeof(PLATFORM_TABLE2_ENTRY) == 8, "four 16-bit fields");

typedef struct {
  PLATFORM_TABLE2_ENTRY *Entries;
  UINT64 EntryCount;
  UINT64 *Values;
  UINT64 ValueCount;
} PLATFORM_TABLE2_PROTOCOL;

inline EFI_GUID gPlatformTable2ProtocolGuid = {
    0x7ea39a4c, 0x1780, 0x43f4, {0xbd, 0xe4, 0x79, 0xba, 0x36, 0x36, 0xa4, 0x8f}};
