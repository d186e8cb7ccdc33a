/** @file
  Names of the memory-allocation HOBs that describe the boot stack and a
  loaded module, and the two HOB layouts that carry them.
**/
#pragma once
#include <Pi/PiHob.h>

inline EFI_GUID gEfiHobMemoryAllocStackGuid = {
    0x4ed4bf27, 0x4092, 0x42e9, {0x80, 0x7d, 0x52, 0x7b, 0x1d, 0x00, 0xc9, 0xbd}};

inline EFI_GUID gEfiHobMemoryAllocBspStoreGuid = {
    0x564b33cd, 0xc92a, 0x4593, {0x90, 0xbf, 0x24, 0x73, 0xe4, 0x3c, 0x63, 0x22}};

inline EFI_GUID gEfiHobMemoryAllocModuleGuid = {
    0xf8e21975, 0x0899, 0x4f58, {0xa4, 0xbe, 0x55, 0x25, 0xa9, 0xc6, 0xd7, 0x7a}};

// Memory-allocation HOB named gEfiHobMemoryAllocStackGuid.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_STACK;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_STACK) == 48, "stack HOB is 48 bytes");

// Memory-allocation HOB named gEfiHobMemoryAllocModuleGuid: where a module was loaded.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;
  EFI_PHYSICAL_ADDRESS EntryPoint;
} EFI_HOB_MEMORY_ALLOCATION_MODULE;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72, "module HOB is 72 bytes");
