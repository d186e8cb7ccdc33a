/** @file
  Memory type information: the page counts per memory type the platform
  reserves so that the memory map stays the same from boot to boot.
  Published as a HOB, a configuration table and a variable.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiMemoryTypeInformationGuid = {
    0x4c19049f, 0x4137, 0x4dd3, {0x9c, 0x10, 0x8b, 0x97, 0xa8, 0x3f, 0xfd, 0xfa}};

#define EFI_MEMORY_TYPE_INFORMATION_VARIABLE_NAME u"MemoryTypeInformation"

typedef struct {
  UINT32 Type;
  UINT32 NumberOfPages;
} EFI_MEMORY_TYPE_INFORMATION;
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);
