/** @file
  Partition Info: the partition-table entry a partition handle was made from
  (MBR or GPT), and whether it is the EFI system partition.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <IndustryStandard/Partition.h>

inline EFI_GUID gEfiPartitionInfoProtocolGuid = {
    0x8cf2f62c, 0xbc9b, 0x4821, {0x80, 0x8d, 0xec, 0x9e, 0xc4, 0x21, 0xa1, 0xa0}};

#define EFI_PARTITION_INFO_PROTOCOL_REVISION 0x0001000
#define PARTITION_TYPE_OTHER 0x00
#define PARTITION_TYPE_MBR 0x01
#define PARTITION_TYPE_GPT 0x02

#pragma pack(push, 1)
typedef struct {
  UINT32 Revision;
  UINT32 Type;
  UINT8 System;
  UINT8 Reserved[7];
  union {
    MBR_PARTITION_RECORD Mbr;
    EFI_PARTITION_ENTRY Gpt;
  } Info;
} EFI_PARTITION_INFO_PROTOCOL;
#pragma pack(pop)
static_assert(sizeof(EFI_PARTITION_INFO_PROTOCOL) == 144, "partition info is 144 bytes");
