/** @file
  On-disk partition tables: the legacy MBR with its four primary records and
  the GUID partition table (header at LBA 1, entry array after it).
**/
#pragma once
#include <Uefi/UefiSpec.h>

// Maps the on-disk bytes of both partition schemes, so a sector buffer can be read directly
// through these structures. Block 0 is viewed as the MBR, where a record with OSIndicator 0xEE
// marks a disk whose real layout is in the GUID table. The GPT header then gives the start, count
// and entry size of the array, and a walk steps by that stored size.
#define MBR_SIGNATURE 0xAA55
#define MAX_MBR_PARTITIONS 4
#define PMBR_GPT_PARTITION 0xEE
#define EFI_PARTITION 0xEF
#define EXTENDED_DOS_PARTITION 0x05
#define EXTENDED_WINDOWS_PARTITION 0x0F

#define PRIMARY_PART_HEADER_LBA 1
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"
#define EFI_GPT_HEADER_REVISION 0x00010000

inline EFI_GUID gEfiPartTypeUnusedGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline EFI_GUID gEfiPartTypeSystemPartGuid = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
inline EFI_GUID gEfiPartTypeLegacyMbrGuid = {
    0x024dee41, 0x33e7, 0x11d3, {0x9d, 0x69, 0x00, 0x08, 0xc7, 0x81, 0xf3, 0x9f}};

#pragma pack(push, 1)
typedef struct {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  // Bytes in little-endian order: 00 08 00 00 is LBA 0x800, or 2048.
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
} MBR_PARTITION_RECORD;
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);

typedef struct {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[MAX_MBR_PARTITIONS];
  UINT16 Signature;
} MASTER_BOOT_RECORD;
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);

typedef struct {
  EFI_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
} EFI_PARTITION_TABLE_HEADER;
// Holds only while packed: the 8-byte fields would otherwise round the size up to 96.
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);

typedef struct {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive, so 2048 to 4095 is 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
} EFI_PARTITION_ENTRY;
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);
#pragma pack(pop)
