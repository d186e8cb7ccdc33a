/** @file
  Legacy (CSM) boot options: Boot#### options made from the legacy BIOS's
  BBS table and kept in step with it and with QX_LegacyBootOrder, the BBS
  priorities set before a legacy boot, and the legacy boot itself.

  A legacy option's path is a BBS node {5, 1, length 9 + description bytes,
  DeviceType, StatusFlag, ASCII description} followed by the device's own
  path; its optional data is the UINT16 BBS table index.

  Included by <Library/BootManagerLib.h> after the refresh declarations.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/LegacyBios.h>

#include <Library/BootManagerLib/LoadOption.h>

// BBS table indexes the platform's CSM gives to kinds of devices.
#define BBS_DISK_INDEX_FIRST 1
#define BBS_DISK_INDEX_LAST 8
#define BBS_USB_RANGE_FIRST 17    // USB devices: 17-20 (18-20 count as USB options)
#define BBS_USB_RANGE_LAST 20
#define BBS_NETWORK_INDEX_FIRST 21
#define BBS_NETWORK_INDEX_LAST 28
// Legacy options' paths stop naming the disk's port below this index.
#define BBS_FIRST_NON_DISK_INDEX 17
// IBV1 bit 4 marks a SATA device; the rest of IBV1 is its port.
#define BBS_IBV1_SATA 0x10u
// PCI class of an NVM Express controller (mass storage / non-volatile memory).
#define BBS_CLASS_MASS_STORAGE 0x01
#define BBS_SUBCLASS_NVM 0x08
// A real-mode string is read up to its NUL or this many bytes.
#define BBS_STRING_MAX 60
// Characters of the longest legacy device name the library builds.
#define BBS_DEVICE_NAME_LENGTH 128
// Size of the BBS node before its description.
#define BBS_NODE_HEADER_SIZE 8

// Matching modes of MatchLegacyBootOption.
#define LEGACY_MATCH_OTHER_INDEX 0  // the same device under another BBS index
#define LEGACY_MATCH_IDENTICAL 1    // the same option

// El Torito boot record and catalog.
#define EL_TORITO_BOOT_RECORD_LBA 17
#define EL_TORITO_CD001_OFFSET 1
#define EL_TORITO_SPEC_OFFSET 7
#define EL_TORITO_CATALOG_LBA_OFFSET 71
#define EL_TORITO_HEADER_ID_OFFSET 0
#define EL_TORITO_KEY_55_OFFSET 30
#define EL_TORITO_KEY_AA_OFFSET 31
#define EL_TORITO_BOOT_INDICATOR_OFFSET 32
#define EL_TORITO_BOOTABLE 0x88
// SCSI peripheral device types of an optical drive (CD/DVD, optical memory).
#define SCSI_PERIPHERAL_CDROM 5
#define SCSI_PERIPHERAL_OPTICAL 7

#ifdef __cplusplus
extern "C" {
#endif

// ---- options (the legacy refresh) ---------------------------------------------------------

// The entry's name into Buffer (BufferSize in bytes): "manufacturer: description",
// the manufacturer alone, ": description" without a manufacturer, or the
// type name ("Harddisk", "CDROM", ...) without strings; cut to the buffer.
VOID EFIAPI BuildLegacyDeviceName(CONST BBS_TABLE *Entry, UINTN BufferSize, CHAR16 *Buffer);
// The option for the entry at BbsIndex; EFI_INVALID_PARAMETER (no option)
// when the device's path cannot be found.
EFI_STATUS EFIAPI LegacyBmCreateLegacyBootOption(BOOT_OPTION *Option, CONST BBS_TABLE *Entry, UINT16 BbsIndex);
// Device paths (the handle's own) of the drive on a SATA port, of an NVMe
// namespace, and of the PCI device at bus/device/function; NULL when none.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FindSataDevicePath(UINTN Bus, UINTN Device, UINTN Function, UINT16 Port,
                                                   UINT16 MultiplierPort);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FindNvmeDevicePath(UINTN Bus, UINTN Device, UINTN Function, UINT32 NamespaceId);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FindPciDevicePath(UINTN Bus, UINTN Device, UINTN Function);
// Deletes Boot#### of Number, its first entry of the caller's BootOrder copy
// (size reduced) and its QX_LegacyBootOrder entry. The delete status.
EFI_STATUS EFIAPI DeleteLegacyBootOption(UINT16 Number, UINT16 *BootOrder, UINTN *BootOrderSize);
BOOLEAN EFIAPI MatchLegacyBootOption(CONST BOOT_OPTION *A, CONST BOOT_OPTION *B, UINT32 Mode);
// Existing takes New's description and path when only the description
// differs (rewritten when it has a number); TRUE when it changed.
BOOLEAN EFIAPI UpdateLegacyOptionDescription(BOOT_OPTION *Existing, CONST BOOT_OPTION *New);
// The index of Key's option among Array's BBS options, -1 when none.
INTN EFIAPI FindLegacyBootOption(BOOT_OPTION *Key, BOOT_OPTION *Array, UINTN Count);
EFI_STATUS EFIAPI ReconcileLegacyBootOptions(CONST BOOT_OPTION *Candidates, UINTN Count);
EFI_STATUS EFIAPI SyncLegacyDiskOptions(CONST BOOT_OPTION *Candidates, UINTN Count, UINT16 *BootOrder,
                                        UINTN *BootOrderSize);
EFI_STATUS EFIAPI DeleteInvalidLegacyBootOptions(CONST BOOT_OPTION *Candidates, UINTN Count);
// Without Legacy BIOS its locate status.
EFI_STATUS EFIAPI LegacyBmRefreshAllBootOption(VOID);

// ---- the legacy boot ------------------------------------------------------------------------

// The Block I/O of the drive that the BBS entry names (behind a USB node, or
// on the entry's SATA port), NULL when none.
EFI_BLOCK_IO_PROTOCOL *EFIAPI FindBlockIoForBbsEntry(CONST BBS_TABLE *Entry, BOOLEAN Usb);
// The boot catalog's LBA from the El Torito boot record; FALSE when the
// media holds none.
BOOLEAN EFIAPI ReadElToritoCatalogLba(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *CatalogLba);
// TRUE when the entry's drive holds a bootable El Torito disc.
BOOLEAN EFIAPI IsElToritoBootCatalogValid(CONST BBS_TABLE *Entry, BOOLEAN Usb);
EFI_STATUS EFIAPI AssignBbsPriorityFromOptions(CONST BOOT_OPTION *Reference, BOOT_OPTION *List, UINTN *Count,
                                               UINT16 *NextPriority, BBS_TABLE *BbsTable, UINT16 EntryCount);
// Sets the BBS priorities for booting Option; EFI_NOT_FOUND when its entry
// cannot be booted.
EFI_STATUS EFIAPI RefreshBbsTableForBoot(BOOT_OPTION *Option);
// The library's legacy boot: the result is also left in Option->Status.
EFI_STATUS EFIAPI LegacyBmBoot(BOOT_OPTION *Option);

// The legacy part's library constructor: registers the legacy refresh and boot.
EFI_STATUS EFIAPI LegacyBootManagerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#ifdef __cplusplus
}
#endif
