/** @file
  POST_ERROR_LIST_PROTOCOL: the platform's list of the POST errors reported
  during DXE. The interface is a pointer to the LIST_ENTRY head; every node
  is a POST_ERROR_LIST_NODE, first reported first.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/PostError.h>

inline EFI_GUID gPostErrorListProtocolGuid = {
    0xf447d1dd, 0x1205, 0x4ac2, {0xba, 0x53, 0xb7, 0xd6, 0x5a, 0x31, 0xd3, 0x12}};

typedef struct {
  LIST_ENTRY Link;
  POST_ERROR_RECORD Record;
} POST_ERROR_LIST_NODE;
