/** @file
  The firmware build record the build places in the flash image, and the
  dynamic PCDs the platform identity driver reads and writes.

  The record sits at a fixed address of the memory-mapped flash; code reads it
  with the physical-memory accessors, never through a pointer. Name need not
  be NUL terminated: readers bound it by its 16 bytes (erased flash reads 0xFF).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define FIRMWARE_BUILD_INFO_ADDRESS 0xFFDA9240ull

#pragma pack(push, 1)
typedef struct {
  CHAR8 Name[16];       // 0x00, e.g. "Q01"
  UINT32 Year;          // 0x10
  UINT16 Month;         // 0x14
  UINT16 Day;           // 0x16
  UINT16 MajorVersion;  // 0x18
  UINT16 MinorVersion;  // 0x1A
  UINT16 BuildNumber;   // 0x1C
} FIRMWARE_BUILD_INFO;
#pragma pack(pop)
static_assert(sizeof(FIRMWARE_BUILD_INFO) == 0x1E);
static_assert(__builtin_offsetof(FIRMWARE_BUILD_INFO, Year) == 0x10);
static_assert(__builtin_offsetof(FIRMWARE_BUILD_INFO, Month) == 0x14);
static_assert(__builtin_offsetof(FIRMWARE_BUILD_INFO, Day) == 0x16);
static_assert(__builtin_offsetof(FIRMWARE_BUILD_INFO, MajorVersion) == 0x18);
static_assert(__builtin_offsetof(FIRMWARE_BUILD_INFO, MinorVersion) == 0x1A);
static_assert(__builtin_offsetof(FIRMWARE_BUILD_INFO, BuildNumber) == 0x1C);

// Dynamic PCDs of the platform's database: PcdSmbiosBoardId, PcdFirmware*
// (token numbers in PcdTokens.h).
#include <PcdTokens.h>
#define FIRMWARE_BUILD_NUMBER_STRING_SIZE 10

// The size in bytes of the flash part that holds the firmware (UINT32), a
// token of the platform's own token space. 0 or absent: the family's 16 MB part.
inline EFI_GUID gQxPlatformPcdTokenSpaceGuid = {
    0x3a18b012, 0xeef6, 0x43ea, {0xbb, 0x27, 0xd5, 0x34, 0x6d, 0xb0, 0x01, 0xca}};
#define QX_DEFAULT_FLASH_AREA_SIZE 0x1000000u
