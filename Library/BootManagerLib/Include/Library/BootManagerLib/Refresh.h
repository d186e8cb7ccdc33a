/** @file
  Boot descriptions and the refresh of boot options: the names the library
  gives devices (USB strings, ATA/SCSI identity behind Disk Info, the NVMe
  controller name, a provider's string, a generic name from the path), the
  enumeration of bootable devices as candidate options, and the refresh that
  keeps the stored Boot#### options in step with the devices present.

  Included by <Library/BootManagerLib.h> after the booting declarations.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>

#include <Library/BootManagerLib/LoadOption.h>

// ---- descriptions -----------------------------------------------------------------------

// A description handler: a new pool string for the device, or NULL.
typedef CHAR16 *(EFIAPI *BOOT_DESCRIPTION_HANDLER)(EFI_HANDLE Handle);
// The handlers in the order they are tried (the last never gives NULL).
#define BM_BOOT_DESCRIPTION_HANDLERS 5

// Generic names and the name of a file system without a block device.
#define BM_NON_BLOCK_BOOT_DEVICE_DESCRIPTION u"UEFI Non-Block Boot Device"

// In place: drops leading blanks and folds every run of blanks into one (a
// single trailing blank stays).
VOID EFIAPI BmEliminateExtraSpaces(CHAR16 *Str);
CHAR16 *EFIAPI BmGetUsbDescription(EFI_HANDLE Handle);
CHAR16 *EFIAPI BmGetDescriptionFromDiskInfo(EFI_HANDLE Handle);
// "model-serial" from the NVMe controller's name "serial<blanks>-model".
CHAR16 *EFIAPI BmGetNvmeDescription(EFI_HANDLE Handle);
CHAR16 *EFIAPI BmGetDescriptionFromProvider(EFI_HANDLE Handle);
// Never NULL but when the pool is exhausted.
CHAR16 *EFIAPI BmGetMiscDescription(EFI_HANDLE Handle);
// The first description the handler table gives, NULL when none does.
CHAR16 *EFIAPI BmGetBootDescription(EFI_HANDLE Handle);
// The handler at Index of the table (NULL past its end).
BOOT_DESCRIPTION_HANDLER EFIAPI BmBootDescriptionHandler(UINTN Index);

// The handle's device path (the handle's own, not a copy) when its Disk Info
// speaks NVMe. EFI_INVALID_PARAMETER for a NULL handle or Path; the Disk Info
// status when the handle has none; EFI_NOT_FOUND for another interface kind.
EFI_STATUS EFIAPI GetNvmeDevicePathFromDiskInfo(EFI_HANDLE DiskInfoHandle, EFI_DEVICE_PATH_PROTOCOL **Path);
// The name the NVMe controller's driver gives this namespace (Component Name 2
// of the agent holding the controller's PCI I/O BY_DRIVER), in pool; NULL
// when there is none.
CHAR16 *EFIAPI GetNvmeControllerName(EFI_HANDLE Handle);
// The name of the controller below which a Load File device sits (the driver
// holding its PCI I/O BY_DRIVER, asked for the parent that the device's
// protocol was opened from BY_CHILD_CONTROLLER), in pool; NULL when none.
CHAR16 *EFIAPI GetControllerNameOfDevice(EFI_HANDLE Handle);

// ---- enumeration and refresh ------------------------------------------------------------

// Marks an option as one the enumeration created (its whole optional data).
#define BM_AUTO_CREATED_OPTIONAL_DATA_SIZE sizeof(EFI_GUID)

// The candidate options of the devices present: removable Block I/O devices,
// then fixed ones, then file systems without Block I/O, then (network boot
// enabled) Load File devices. Pool array the caller frees with
// EfiBootManagerFreeLoadOptions; NULL and 0 when there is none.
BOOT_OPTION *EFIAPI BmEnumerateBootOptions(UINTN *Count);

// TRUE when the option's description is on the platform's protected list.
BOOLEAN EFIAPI IsDescriptionProtected(CONST BOOT_OPTION *Option);
// Copies Boot#### of From byte for byte into the backup "Boot%08X" of To.
EFI_STATUS EFIAPI BackupBootOption(UINT16 From, UINT16 To);
// Removes (and frees) the first candidate with Key's description and path;
// TRUE when one was removed.
BOOLEAN EFIAPI TakeMatchingEnumeratedOption(CONST BOOT_OPTION *Key, BOOT_OPTION *Candidates, UINTN *Count);

// TRUE when a device of that kind is present whose path (end node excluded)
// starts the option's path. The Block I/O variant returns the device's Block
// I/O in *BlockIo (may be NULL); the file-system variant considers only file
// systems without Block I/O.
BOOLEAN EFIAPI FindBlockIoHandleByPath(CONST BOOT_OPTION *Option, EFI_BLOCK_IO_PROTOCOL **BlockIo);
BOOLEAN EFIAPI FindFileSystemHandleByPath(CONST BOOT_OPTION *Option);
BOOLEAN EFIAPI FindLoadFileHandleByPath(CONST BOOT_OPTION *Option);

VOID EFIAPI RestoreMissingManagedOptions(CONST BOOT_OPTION *Candidates, UINTN Count);
BOOLEAN EFIAPI ReconcileManagedBootOption(BOOT_OPTION *Existing, UINTN ExistCount, UINTN Index,
                                          BOOT_OPTION *Candidates, UINTN *CandidateCount);

// The refresh; only while gFullBootRequiredProtocolGuid is installed (else
// the locate status). The status of the registered legacy refresh, or
// EFI_SUCCESS when none is registered.
EFI_STATUS EFIAPI EfiBootManagerRefreshAllBootOption(VOID);

// ---- the legacy part's hooks --------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *BM_LEGACY_REFRESH)(VOID);
// Makes Refresh the end of every refresh and Boot the boot of BBS options
// (either may be NULL: none).
VOID EFIAPI RegisterLegacyBootSupport(BM_LEGACY_REFRESH Refresh, BM_LEGACY_BOOT Boot);
