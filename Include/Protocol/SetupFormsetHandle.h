/** @file
  SETUP_FORMSET_HANDLE_PROTOCOL and SETUP_STRING_INDEX_PROTOCOL: the setup
  driver's two lookups, installed together on one handle. Neither member
  takes an interface pointer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gSetupFormsetHandleProtocolGuid = {
    0x456d3ac5, 0xcaf0, 0x4e4a, {0xa0, 0x6c, 0x9e, 0xbe, 0x60, 0xd3, 0xc5, 0xf1}};
inline EFI_GUID gSetupStringIndexProtocolGuid = {
    0xbd5c43f3, 0x7beb, 0x4764, {0x85, 0x5c, 0x22, 0xa1, 0xd7, 0x93, 0xad, 0xec}};

// The HII handle of one of the four setup form sets; NULL for any other GUID.
typedef EFI_HII_HANDLE(EFIAPI *SETUP_GET_FORMSET_HII_HANDLE)(IN EFI_GUID *FormsetGuid);
typedef struct {
  SETUP_GET_FORMSET_HII_HANDLE GetFormsetHiiHandle;  // member 0
} SETUP_FORMSET_HANDLE_PROTOCOL;

// The package list and string id behind a setup-string index.
// EFI_INVALID_PARAMETER for a NULL output or an index above
// SETUP_STRING_INDEX_LIMIT; EFI_NOT_FOUND without a row or a package list.
typedef EFI_STATUS(EFIAPI *SETUP_GET_STRING_ID)(IN UINT32 Index, OUT EFI_HII_HANDLE *HiiHandle,
                                                OUT EFI_STRING_ID *StringId);
typedef struct {
  SETUP_GET_STRING_ID GetSetupStringId;  // member 0
} SETUP_STRING_INDEX_PROTOCOL;

// The highest index GetSetupStringId takes (rows exist up to 0x6D).
#define SETUP_STRING_INDEX_LIMIT 0x73u
