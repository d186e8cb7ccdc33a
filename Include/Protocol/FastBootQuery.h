/** @file
  The platform's fast-boot query (outside the firmware's own modules). Member
  0 takes a query record whose first word the caller presets to
  FAST_BOOT_QUERY_REQUEST; the service answers by leaving
  FAST_BOOT_QUERY_ANSWER_FAST there when this boot may take the fast path.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gFastBootQueryProtocolGuid = {
    0xeaf1359e, 0x6c1e, 0x4d1d, {0xaa, 0x77, 0x79, 0x6d, 0xdc, 0x88, 0x27, 0xd9}};

#define FAST_BOOT_QUERY_REQUEST 5u
#define FAST_BOOT_QUERY_ANSWER_FAST 1u

typedef struct {
  UINT32 Word;         // in: FAST_BOOT_QUERY_REQUEST; out: FAST_BOOT_QUERY_ANSWER_FAST or another value
  UINT32 Reserved[3];  // zero
} FAST_BOOT_QUERY_RECORD;

typedef EFI_STATUS(EFIAPI *FAST_BOOT_QUERY)(FAST_BOOT_QUERY_RECORD *Record);

typedef struct {
  FAST_BOOT_QUERY Query;
} FAST_BOOT_QUERY_PROTOCOL;
