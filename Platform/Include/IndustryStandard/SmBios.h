/** @file
  SMBIOS structures: the common header, the 64-bit (version 3) entry point,
  and the record types the system writes (BIOS information, system,
  baseboard, enclosure, OEM strings, BIOS language). Every record is its
  formatted area followed by its strings, each NUL terminated, and a final
  NUL (two NULs when a record has no strings).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiSmbiosTableGuid = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline EFI_GUID gEfiSmbios3TableGuid = {
    0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};

typedef UINT8 SMBIOS_TABLE_STRING;  // string number, 1-based; 0 = none
typedef UINT8 SMBIOS_TYPE;
typedef UINT16 SMBIOS_HANDLE;

#define SMBIOS_TYPE_BIOS_INFORMATION 0
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_TYPE_BASEBOARD_INFORMATION 2
#define SMBIOS_TYPE_SYSTEM_ENCLOSURE 3
#define SMBIOS_TYPE_OEM_STRINGS 11
#define SMBIOS_TYPE_BIOS_LANGUAGE_INFORMATION 13
#define SMBIOS_TYPE_END_OF_TABLE 127

#define SMBIOS_3_0_ANCHOR "_SM3_"

#pragma pack(push, 1)
typedef struct {
  SMBIOS_TYPE Type;
  UINT8 Length;  // formatted area only, header included
  SMBIOS_HANDLE Handle;
} SMBIOS_STRUCTURE;
static_assert(sizeof(SMBIOS_STRUCTURE) == 4);

typedef struct {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
} SMBIOS_TABLE_3_0_ENTRY_POINT;
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 24);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Vendor;
  SMBIOS_TABLE_STRING BiosVersion;
  UINT16 BiosSegment;
  SMBIOS_TABLE_STRING BiosReleaseDate;
  UINT8 BiosSize;
  UINT64 BiosCharacteristics;
  UINT8 BIOSCharacteristicsExtensionBytes[2];
  UINT8 SystemBiosMajorRelease;
  UINT8 SystemBiosMinorRelease;
  UINT8 EmbeddedControllerFirmwareMajorRelease;
  UINT8 EmbeddedControllerFirmwareMinorRelease;
  UINT16 ExtendedBiosSize;
} SMBIOS_TABLE_TYPE0;
static_assert(sizeof(SMBIOS_TABLE_TYPE0) == 0x1A);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING ProductName;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  EFI_GUID Uuid;
  UINT8 WakeUpType;
  SMBIOS_TABLE_STRING SKUNumber;
  SMBIOS_TABLE_STRING Family;
} SMBIOS_TABLE_TYPE1;
static_assert(sizeof(SMBIOS_TABLE_TYPE1) == 0x1B);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING ProductName;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  UINT8 FeatureFlag;
  SMBIOS_TABLE_STRING LocationInChassis;
  UINT16 ChassisHandle;
  UINT8 BoardType;
  UINT8 NumberOfContainedObjectHandles;
  // NumberOfContainedObjectHandles UINT16 handles follow.
} SMBIOS_TABLE_TYPE2;
static_assert(sizeof(SMBIOS_TABLE_TYPE2) == 0x0F);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  UINT8 Type;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  UINT8 BootupState;
  UINT8 PowerSupplyState;
  UINT8 ThermalState;
  UINT8 SecurityStatus;
  UINT8 OemDefined[4];
  UINT8 Height;
  UINT8 NumberofPowerCords;
  UINT8 ContainedElementCount;
  UINT8 ContainedElementRecordLength;
  // ContainedElementCount * ContainedElementRecordLength bytes follow, then
  // the SKU number string (one byte).
} SMBIOS_TABLE_TYPE3;
static_assert(sizeof(SMBIOS_TABLE_TYPE3) == 0x15);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
  UINT8 StringCount;
} SMBIOS_TABLE_TYPE11;
static_assert(sizeof(SMBIOS_TABLE_TYPE11) == 5);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
  UINT8 InstallableLanguages;
  UINT8 Flags;
  UINT8 Reserved[15];
  SMBIOS_TABLE_STRING CurrentLanguages;
} SMBIOS_TABLE_TYPE13;
static_assert(sizeof(SMBIOS_TABLE_TYPE13) == 0x16);

typedef struct {
  SMBIOS_STRUCTURE Hdr;
} SMBIOS_TABLE_TYPE127;
#pragma pack(pop)
