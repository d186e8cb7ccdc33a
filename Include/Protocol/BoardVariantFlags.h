/** @file
  BOARD_VARIANT_FLAGS_PROTOCOL (SMM): the platform's answers about the board
  variant. Each member returns a small value; the system's drivers test it for
  1. What a member means depends on the reader (a second power-delivery
  controller, a switchable USB-C port, a platform configuration kind).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef UINT32(EFIAPI *BOARD_FLAG_QUERY)(VOID);

typedef struct {
  BOARD_FLAG_QUERY Flag0;  // member 0
  BOARD_FLAG_QUERY Flag1;  // member 1
} BOARD_VARIANT_FLAGS_PROTOCOL;

inline EFI_GUID gBoardVariantFlagsProtocolGuid = {
    0x78489e77, 0x276d, 0x42a9, {0xbe, 0xe7, 0x98, 0xa8, 0x92, 0x68, 0xb8, 0x01}};
