/** @file
  The Legacy BIOS protocol of a compatibility support module (CSM) and its
  BIOS Boot Specification (BBS) table: the legacy devices the CSM can boot,
  one 69-byte entry each, whose BootPriority words the caller sets in place
  before it asks for a legacy boot.

  Strings of an entry (manufacturer, description) are real-mode far pointers
  (segment x 16 + offset) into legacy memory below 1 MB; read them through
  the physical-memory routines, never through the address.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/DevicePath.h>

// The protocol GUID every legacy-BIOS service and its callers share.
inline EFI_GUID gEfiLegacyBiosProtocolGuid = {
    0xdb9a1e3d, 0x45cb, 0x4abb, {0x85, 0x3b, 0xe5, 0x38, 0x7f, 0xdb, 0x2e, 0x2d}};

// BootPriority values with a meaning of their own; smaller values are the boot order.
#define BBS_IGNORE_ENTRY 0xFFFF
#define BBS_UNPRIORITIZED_ENTRY 0xFFFE
#define BBS_LOWEST_PRIORITY 0xFFFD
#define BBS_DO_NOT_BOOT_FROM 0xFFFC

// DeviceType of an entry.
#define BBS_FLOPPY 0x01
#define BBS_HARDDISK 0x02
#define BBS_CDROM 0x03
#define BBS_PCMCIA 0x04
#define BBS_USB 0x05
#define BBS_EMBED_NETWORK 0x06
#define BBS_BEV_DEVICE 0x80
#define BBS_UNKNOWN 0xFF

#pragma pack(push, 1)
typedef struct {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
} BBS_TABLE;
#pragma pack(pop)
static_assert(sizeof(BBS_TABLE) == 69, "BBS_TABLE size");
static_assert(OFFSET_OF(BBS_TABLE, BootPriority) == 0);
static_assert(OFFSET_OF(BBS_TABLE, Bus) == 2);
static_assert(OFFSET_OF(BBS_TABLE, Device) == 6);
static_assert(OFFSET_OF(BBS_TABLE, Function) == 10);
static_assert(OFFSET_OF(BBS_TABLE, Class) == 14);
static_assert(OFFSET_OF(BBS_TABLE, SubClass) == 15);
static_assert(OFFSET_OF(BBS_TABLE, MfgStringOffset) == 16);
static_assert(OFFSET_OF(BBS_TABLE, MfgStringSegment) == 18);
static_assert(OFFSET_OF(BBS_TABLE, DeviceType) == 20);
static_assert(OFFSET_OF(BBS_TABLE, StatusFlags) == 22);
static_assert(OFFSET_OF(BBS_TABLE, DescStringOffset) == 28);
static_assert(OFFSET_OF(BBS_TABLE, DescStringSegment) == 30);
static_assert(OFFSET_OF(BBS_TABLE, IBV1) == 61);
static_assert(OFFSET_OF(BBS_TABLE, IBV2) == 65);

// The CSM's register image and hard-disk records are opaque to this system.
typedef struct _EFI_IA32_REGISTER_SET EFI_IA32_REGISTER_SET;
typedef struct _HDD_INFO HDD_INFO;
typedef UINT8 UDC_ATTRIBUTES;

typedef struct _EFI_LEGACY_BIOS_PROTOCOL EFI_LEGACY_BIOS_PROTOCOL;

typedef BOOLEAN(EFIAPI *EFI_LEGACY_BIOS_INT86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt,
                                               EFI_IA32_REGISTER_SET *Regs);
typedef BOOLEAN(EFIAPI *EFI_LEGACY_BIOS_FARCALL86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset,
                                                   EFI_IA32_REGISTER_SET *Regs, VOID *Stack, UINTN StackSize);
// EFI_SUCCESS when the PCI device carries a legacy option ROM.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_CHECK_ROM)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                      VOID **RomImage, UINTN *RomSize, UINTN *Flags);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_INSTALL_ROM)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                        VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                                                        UINT8 *DiskEnd, VOID **RomShadowAddress,
                                                        UINT32 *ShadowedRomSize);
// Boots the BBS entry of highest priority; returns only on failure.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_BOOT)(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                                 UINT32 LoadOptionsSize, VOID *LoadOptions);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 Leds);
// The CSM's own BBS table (written in place by the caller).
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_GET_BBS_INFO)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount,
                                                         HDD_INFO **HddInfo, UINT16 *BbsCount, BBS_TABLE **BbsTable);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS)(EFI_LEGACY_BIOS_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *BbsCount,
                                                                BBS_TABLE **BbsTable);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_GET_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                              UINTN LegacyMemorySize, UINTN Region, UINTN Alignment,
                                                              VOID **LegacyMemoryAddress);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_COPY_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                               UINTN LegacyMemorySize, VOID *LegacyMemoryAddress,
                                                               VOID *LegacyMemorySourceAddress);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                                       UDC_ATTRIBUTES Attributes, UINTN BbsEntry,
                                                                       VOID *BeerData, VOID *ServiceAreaData);

struct _EFI_LEGACY_BIOS_PROTOCOL {
  EFI_LEGACY_BIOS_INT86 Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  EFI_LEGACY_BIOS_CHECK_ROM CheckPciRom;
  EFI_LEGACY_BIOS_INSTALL_ROM InstallPciRom;
  EFI_LEGACY_BIOS_BOOT LegacyBoot;
  EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS UpdateKeyboardLedStatus;
  EFI_LEGACY_BIOS_GET_BBS_INFO GetBbsInfo;
  EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS ShadowAllLegacyOproms;
  EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI PrepareToBootEfi;
  EFI_LEGACY_BIOS_GET_LEGACY_REGION GetLegacyRegion;
  EFI_LEGACY_BIOS_COPY_LEGACY_REGION CopyLegacyRegion;
  EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE BootUnconventionalDevice;
};
