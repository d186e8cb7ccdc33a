/** @file
  Boot manager library: the OS-recovery boot (F11, "System Restore") and the
  pre-boot authentication filter run before a local disk is booted.

  Included by <Library/BootManagerLib.h> after the booting declarations.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

// ---- variables (vendor gSetupOptionsVariableGuid) --------------------------------------

// The file system that holds a recovery loader / the MBR recovery disk (or a
// self-encrypting drive): the handle as a UINT64, boot-service access only.
#define GPT_RECOVERY_HANDLE_VARIABLE_NAME u"Gpt_OS_Recovery_Handle"
#define MBR_RECOVERY_HANDLE_VARIABLE_NAME u"Mbr_OS_Recovery_Handle"
// Present (value 0, non-volatile): the cold reset that unlocks a
// self-encrypting drive before the recovery boot has been made.
#define RECOVERY_COLD_RESET_VARIABLE_NAME u"F11ColdReset"
// Value 0, written before the legacy recovery boot for the legacy BIOS's recovery code.
#define RECOVERY_REQUEST_VARIABLE_NAME u"F11RequestVar"

// ---- recovery loaders and label --------------------------------------------------------

#define RECOVERY_WINDOWS_LOADER_PATH u"EFI\\Microsoft\\Boot\\bootmgfw.efi"
#define RECOVERY_SYSTEM_LOADER_PATH u"EFI\\QX\\SystemRecovery\\bootmgfw.efi"
// The Windows loader's load option: the text with its NUL (28 bytes).
#define RECOVERY_BCD_LOAD_OPTION u" /RecoveryBCD"
// The volume label of an MBR recovery partition (24 bytes with its NUL).
#define RECOVERY_VOLUME_LABEL u"QX_RECOVERY"
#define PREBOOT_AUTH_LOADER_PATH u"EFI\\Winmagic\\wmsinit64.efi"

// Mailbox operations of SetLegacyRecoveryMailbox.
#define RECOVERY_MAILBOX_CLEAR 0      // no request, no partition
#define RECOVERY_MAILBOX_SET_LBA 1    // the recovery partition's start LBA
#define RECOVERY_MAILBOX_REQUEST 2    // ask for the recovery boot when a partition is set

// Largest volume record LocateNtfsVolumeRecord accepts (4 MB).
#define NTFS_MAX_RECORD_SIZE 0x400000u

// ---- OS recovery ------------------------------------------------------------------------

// Unlocks the mailbox range through Legacy Region 2, writes it and locks it
// again; the lock's status (or the locate/unlock failure).
EFI_STATUS SetLegacyRecoveryMailbox(UINT8 Type, UINT32 Value);
// The LBA and size of the NTFS volume record (MFT record 3) of the partition
// whose boot sector BootSector (at least 512 bytes) holds. EFI_NOT_FOUND when
// the sector describes no usable record or the record lies beyond the media.
EFI_STATUS LocateNtfsVolumeRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo, CONST UINT8 *BootSector, UINT64 PartitionStartLba,
                                  UINT64 *Lba, UINT32 *RecordSize);
// TRUE when Buffer[0..Size) holds the recovery label at any byte offset.
BOOLEAN HasRecoveryLabel(CONST UINT8 *Buffer, UINTN Size);
BOOLEAN FindMbrRecoveryPartition(VOID);
BOOLEAN FindGptRecoveryLoader(VOID);
// Searches the recovery location; when it is found and the locked-drive
// reset was made, boots it at once. TRUE when found.
BOOLEAN PrepareOsRecovery(VOID);
// The 8-byte value of the named recovery variable, 0 when unreadable.
UINT64 GetRecoveryHandleVariable(CONST CHAR16 *Name);
VOID BootOsRecovery(VOID);
EFI_STATUS BootSystemRecoveryLoader(EFI_HANDLE Volume);
EFI_STATUS BootRecoveryBcdLoader(EFI_HANDLE Volume);
VOID BootLegacyRecoveryDisk(EFI_HANDLE Disk);
BOOLEAN IsPciDeviceAt(EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Bus, UINT32 Device, UINT32 Function);
// TRUE when Answer (a Level 0 Discovery answer of Size bytes) reports a
// drive with locking supported and enabled.
BOOLEAN IsLockedDiscoveryAnswer(CONST UINT8 *Answer, UINTN Size);
VOID CheckLockedStorageForRecovery(VOID);
BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle);
// The root directory of the handle's file system (the caller closes it), NULL when none.
EFI_FILE_PROTOCOL *OpenVolumeOfHandle(EFI_HANDLE Handle);

// ---- pre-boot authentication --------------------------------------------------------

// Run by BootLoadOption before a local disk is booted.
VOID FilterBootOrderForPrebootAuth(VOID);
BOOLEAN FindPrebootAuthLoader(VOID);
VOID ShowPrebootAuthMessage(UINTN Code);
// Lines has room for 4 lines and the NULL that ends them.
#define PREBOOT_AUTH_MAX_LINES 4
EFI_STATUS AddPackageStringLine(CHAR16 **Lines, UINTN *Count, UINT16 Id);
