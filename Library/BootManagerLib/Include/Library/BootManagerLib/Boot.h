/** @file
  Boot manager library: device connection along a path, short-form
  expansion (with the HDDP partition cache), reading the image to load,
  booting one option, the hotkey service and the extended CMOS bank.

  Included by <Library/BootManagerLib.h> after the load-option records.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/UsbIo.h>

#include <Library/BootManagerLib.h>
#include <Guid/BootManagerVariables.h>

// ---- variables and GUIDs ---------------------------------------------------------------

// The cache of partitions that expanded hard-drive short forms before
// (gHddpVariableGuid, Guid/BootManagerVariables.h).
#define HDDP_VARIABLE_NAME u"HDDP"
#define HDDP_MAX_INSTANCES 12
// Non-volatile, boot and runtime access: the reordering must persist and stay
// visible to whoever reads it after boot.
#define HDDP_VARIABLE_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// "FactoryConfigFlags" (vendor gFactoryDataVariableGuid): byte 19 asks for
// the pointer-mode switch around booting from a BitLocker disk.
#define FACTORY_CONFIG_FLAGS_VARIABLE_NAME u"FactoryConfigFlags"
#define FACTORY_CONFIG_FLAGS_SIZE 24
#define FACTORY_CONFIG_FLAGS_POINTER_SWITCH 19  // byte index

// Token 2 of gMemoryTypeResetPcdTokenSpaceGuid (Guid/BootManagerVariables.h):
// asks for a reset when the memory-type information changed.
#define PCD_TOKEN_RESET_ON_MEMORY_TYPE_CHANGE 2

// Dynamic PCD tokens read or set by this part of the library (BOOLEAN,
// addressed by number alone; some shared with the UI routines).
#include <PcdTokens.h>

// Status codes of a boot (caller id: the module's package-list GUID).
#define BM_STATUS_READY_TO_BOOT 0x03051001u      // progress, before ReadyToBoot
#define BM_STATUS_IMAGE_NOT_LOADED 0x03051002u   // error: no image or LoadImage failed
#define BM_STATUS_START_IMAGE_FAILED 0x03051003u // error: StartImage returned an error
#define BM_STATUS_LOAD_IMAGE 0x03058000u         // progress, before LoadImage
#define BM_STATUS_START_IMAGE 0x03058001u        // progress, before StartImage

// The default loader of removable media.
#define BM_DEFAULT_REMOVABLE_LOADER u"\\EFI\\BOOT\\BOOTX64.EFI"

#pragma pack(push, 1)
// USB WWID node (messaging 3/16): the serial number follows, UCS-2, not
// necessarily terminated.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
} USB_WWID_DEVICE_PATH;
#pragma pack(pop)
#ifndef MSG_USB_WWID_DP
#define MSG_USB_WWID_DP 0x10
#endif

// ---- connection (device paths) ----------------------------------------------------------

EFI_STATUS EfiBootManagerConnectAll(VOID);
EFI_STATUS EfiBootManagerConnectDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *MatchingHandle);
EFI_STATUS EfiBootManagerConnectUsbShortFormDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// ---- short forms ------------------------------------------------------------------------

// Replaces *DevicePath (a hard-drive short form) by the full path of the
// partition it names, or NULL when none matches; the old path is freed.
VOID ExpandHardDriveShortPath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// The expansion of a copy of DevicePath; NULL unless it starts with a hard-drive node.
EFI_DEVICE_PATH_PROTOCOL *ExpandShortFormHdPath(EFI_DEVICE_PATH_PROTOCOL *DevicePath);
VOID BmAdjustFvFilePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
EFI_HANDLE *BmFindUsbDevice(EFI_DEVICE_PATH_PROTOCOL *ParentPath, UINTN ParentSize, UINTN *Count);
BOOLEAN BmMatchUsbClass(EFI_USB_IO_PROTOCOL *UsbIo, USB_CLASS_DEVICE_PATH *UsbClass);
// Node must be a whole WWID node (its length covers the serial number).
BOOLEAN BmMatchUsbWwid(EFI_USB_IO_PROTOCOL *UsbIo, USB_WWID_DEVICE_PATH *UsbWwid);

// ---- image loading ----------------------------------------------------------------------

// Loads \EFI\BOOT\BOOTX64.EFI's DOS and PE headers from the volume on
// FileSystem: Dos receives 64 bytes, Pe 264 (signature, file header, 64-bit
// optional header). EFI_LOAD_ERROR for anything but a PE32/PE32+ image.
EFI_STATUS BmGetImageHeader(EFI_HANDLE FileSystem, VOID *Dos, VOID *Pe);
#define BM_DOS_HEADER_SIZE 64
#define BM_PE_HEADER_SIZE 264
EFI_HANDLE BmGetBootableHandle(EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The bytes of the file the path names (firmware volume, file system or
// Load File), in pool; NULL when none.
VOID *BmGetFileBufferByFilePath(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN *FileSize);
VOID *ExpandRemovableMediaPath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, UINTN *FileSize);
EFI_HANDLE FindBlockIoHandleForOption(BOOT_OPTION *Option);

// ---- comparisons ------------------------------------------------------------------------

BOOLEAN BmMatchPartitionDevicePathNode(EFI_DEVICE_PATH_PROTOCOL *BlockIoDevicePath,
                                       HARDDRIVE_DEVICE_PATH *HardDriveDevicePath);
EFI_DEVICE_PATH_PROTOCOL *BmDelPartMatchInstance(EFI_DEVICE_PATH_PROTOCOL *Multi, EFI_DEVICE_PATH_PROTOCOL *Single);
BOOLEAN BmMatchDevicePaths(EFI_DEVICE_PATH_PROTOCOL *Multi, EFI_DEVICE_PATH_PROTOCOL *Single);
BOOLEAN MatchDevicePathNodes(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Second);
BOOLEAN MatchDevicePathByPciNodes(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Second);
BOOLEAN IsSameDevicePath(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Second);
BOOLEAN IsUsbDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath);
BOOLEAN FindSataNode(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Found);
BOOLEAN FindNvmeNode(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Found);
BOOLEAN CompareSizedBuffers(CONST VOID *First, UINTN FirstSize, CONST VOID *Second, UINTN SecondSize);

// ---- booting ----------------------------------------------------------------------------

// Boots one option; the result is left in Option->Status.
VOID BootLoadOption(BOOT_OPTION *Option);
// The menus' and the remote-management code's boot: the pre-network hook for
// a network option, a cleared console before and after.
EFI_STATUS LaunchBootOption(BOOT_OPTION *Option);
VOID ShowSecureBootViolation(VOID);
VOID UpdateMemoryTypeInformation(VOID);
BOOLEAN IsBootOptionOnBitLockerDisk(BOOT_OPTION *Option);
BOOLEAN DiskHasBitLockerVolume(EFI_BLOCK_IO_PROTOCOL *BlockIo);
BOOLEAN IsBitLockerBootSector(CONST UINT8 *Sector);
VOID BeginModalMessage(VOID);
VOID EndModalMessage(VOID);
// The legacy boot a module registers with RegisterLegacyBootSupport (none:
// BBS options end EFI_UNSUPPORTED); it leaves its result in Option->Status too.
typedef EFI_STATUS(EFIAPI *BM_LEGACY_BOOT)(BOOT_OPTION *Option);

// ---- extended CMOS bank -----------------------------------------------------------------

#define EXTENDED_CMOS_CHECKSUM_FIRST 0x10
#define EXTENDED_CMOS_CHECKSUM_LAST 0x5D
#define EXTENDED_CMOS_CHECKSUM_HIGH 0x5E
#define EXTENDED_CMOS_CHECKSUM_LOW 0x5F
#ifndef EXTENDED_CMOS_FAST_BOOT
#define EXTENDED_CMOS_FAST_BOOT 0x6B  // bit 0
#endif
#define EXTENDED_CMOS_HOTKEY_SHIFT 0x6C       // 0 none, 1 Shift, 2 Ctrl, 4 Alt
#define EXTENDED_CMOS_HOTKEY_SCAN_CODE 0x6D
#define EXTENDED_CMOS_HOTKEY_CHAR 0x6E

UINT8 ReadExtendedCmos(UINT8 Index);
UINT8 WriteExtendedCmos(UINT8 Index, UINT8 *Value);
UINT8 UpdateExtendedCmosChecksum(VOID);
VOID ClearCmosHotkeyRequest(VOID);

// ---- hotkeys ----------------------------------------------------------------------------

#define BOOT_HOTKEY_SIGNATURE 0x4B544F48u  // "HOTK"
#define BOOT_HOTKEY_MAX_KEYS 4
typedef struct {
  UINT32 Signature;  // not checked
  LIST_ENTRY Link;
  BOOLEAN IsContinue;  // TRUE: the sequence only signals, it binds no option
  UINT16 BootOption;   // #### of the bound Boot####
  UINT8 CodeCount;     // keys in KeyData
  UINT8 WaitingKey;    // index of the next expected key
  EFI_KEY_DATA KeyData[BOOT_HOTKEY_MAX_KEYS];
} BOOT_HOTKEY;

// The service's list (empty until something arms it) and the event a
// completed sequence signals (NULL: none).
LIST_ENTRY *BmHotkeyList(VOID);
VOID BmSetHotkeyTriggeredEvent(EFI_EVENT Event);
// The option bound to the last completed hotkey; OptionNumber 0x10000 when none.
BOOT_OPTION *BmPendingHotkeyBoot(VOID);

CHAR16 *GetPackageListString(EFI_GUID *PackageListGuid, UINT16 Id);
CHAR16 *GetHotkeyPromptString(EFI_KEY_DATA *Key);
EFI_STATUS EFIAPI HotkeyKeyNotify(EFI_KEY_DATA *Key);
VOID EFIAPI BmStopHotkeyService(EFI_EVENT Event, VOID *Context);
