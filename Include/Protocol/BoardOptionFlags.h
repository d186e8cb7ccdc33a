/** @file
  BOARD_OPTION_FLAGS_PROTOCOL (SMM): the platform's answers about optional
  board parts. Each member returns a small value; the system's drivers test it
  for 1 (member 1: the extra controller or option is fitted; member 0: it is
  replaced by another part).
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/BoardVariantFlags.h>

typedef struct {
  BOARD_FLAG_QUERY Flag0;  // member 0
  BOARD_FLAG_QUERY Flag1;  // member 1
} BOARD_OPTION_FLAGS_PROTOCOL;

inline EFI_GUID gBoardOptionFlagsProtocolGuid = {
    0xd63d3fcc, 0x8c66, 0x4526, {0xa5, 0x6b, 0xe6, 0x87, 0x5a, 0xba, 0x34, 0x0d}};
