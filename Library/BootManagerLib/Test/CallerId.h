// The image identity the boot manager library's tests hand it (its status
// codes' caller id and its string package list), shared by every area's fixture.
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gBootManagerTestCallerIdGuid = {
    0xd77c900d, 0xa1c7, 0x41c5, {0xb9, 0x89, 0x0c, 0x3d, 0x37, 0xfc, 0xa4, 0x32}};
