/** @file
  The communication-region configuration table: memory outside SMRAM that code
  outside SMM may use for SMM communication buffers. Descriptors follow the
  header, DescriptorSize bytes apart.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#if __has_include(<Uefi/UefiSpec.h>)
#include <Uefi/UefiSpec.h>
#else
typedef struct {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
#endif
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "memory descriptors are 40 bytes apart");

#define EDKII_PI_SMM_COMMUNICATION_REGION_TABLE_VERSION 1

typedef struct {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Reserved;
  // EFI_MEMORY_DESCRIPTOR Entry[NumberOfEntries];
} EDKII_PI_SMM_COMMUNICATION_REGION_TABLE;
static_assert(sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) == 16, "table header is 16 bytes");

inline EFI_GUID gEdkiiPiSmmCommunicationRegionTableGuid = {
    0x4e28ca50, 0xd582, 0x44ac, {0xa1, 0x1f, 0xe3, 0xd5, 0x65, 0x26, 0xdb, 0x34}};
