// The image identity the boot manager library's tests hand it (its status
// codes' caller id and its string package list), shared by every area's fixture.
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gBootManagerTestCallerIdGuid = {
    0xb97e46a4, 0x84db, 0x4222, {0x90, 0x88, 0x95, 0x6f, 0x85, 0x56, 0x30, 0xf1}};
