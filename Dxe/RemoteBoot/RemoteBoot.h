/** @file
  RemoteBootDxe: the remote-management boot service, the remotely forced
  boot and the platform boot table's hooks. Private to the driver and its
  tests.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/AmtControlTable.h>
#include <Protocol/AmtState.h>
#include <Protocol/AsfBootOptions.h>
#include <Protocol/MeHostInterface.h>
#include <Protocol/RemoteBoot.h>
#include <Protocol/StartupMenuEntry.h>
#include <Library/BootManagerLib.h>

// ASF messages to the engine.
#define ASF_STOP_WATCHDOG_MESSAGE_SIZE 4u
#define ASF_START_WATCHDOG_MESSAGE_SIZE 20u
#define ASF_WATCHDOG_SOURCE_OS 0x48u
#define ASF_WATCHDOG_SOURCE_BIOS 0x00u
#define ASF_WATCHDOG_DATA_OS 0x04u
#define ASF_WATCHDOG_DATA_BIOS 0x02u

// ASF special commands.
#define ASF_SPECIAL_NETWORK 1u
#define ASF_SPECIAL_HARD_DRIVE 2u
#define ASF_SPECIAL_HARD_DRIVE_SAFE 3u
#define ASF_SPECIAL_DIAGNOSTICS 4u
#define ASF_SPECIAL_CD_DVD 5u

// Hotkeys.
#define REMOTE_BOOT_SCAN_F4 0x0Eu
#define REMOTE_BOOT_SCAN_F6 0x10u
#define REMOTE_BOOT_HOTKEY_COUNT 2u

// The storage-redirection port of each controller-hub series.
#define REMOTE_BOOT_REDIRECTION_PORT_DESKTOP 15u
#define REMOTE_BOOT_REDIRECTION_PORT_MOBILE 11u

// BBS device types the forced boot looks for.
#define BBS_DEVICE_TYPE_HARDDISK 2u
#define BBS_DEVICE_TYPE_CDROM 3u
#define BBS_DEVICE_TYPE_BEV 6u

// The InjectSpaceKey wait: 15 us polls, at most 0x20000 of them.
#define KBC_POLL_STALL_US 15u
#define KBC_POLL_LIMIT 0x20000u

// The management engine firmware status (FWSTS) warnings wait this long before the power-off.
#define ME_WARNING_POWER_OFF_STALL_US 5000000u

// The ReadyToBoot event is made only on UEFI 2.0 and later system tables.
#define REMOTE_BOOT_READY_TO_BOOT_REVISION ((2u << 16) | 0u)

// ---- the service (RemoteBootService.cpp) ----------------------------------------------
EFI_STATUS EFIAPI RemoteBootEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern REMOTE_BOOT_PROTOCOL mRemoteBootProtocol;
VOID EnsureRemoteState(VOID);
// The record fetched this boot (NULL when none) and the state protocol.
ASF_BOOT_OPTIONS_RECORD *RemoteBootAsfRecord(VOID);
AMT_STATE_PROTOCOL *RemoteBootAmtState(VOID);
// One AMT_STATE_PROTOCOL answer (FALSE when the protocol or the member is missing).
BOOLEAN AskAmtState(AMT_STATE_QUERY AMT_STATE_PROTOCOL::*Member);
BOOLEAN IsStorageRedirectionActive(VOID);
// The remote-boot control entry (NULL when absent).
UINT8 *FindRemoteBootControlEntry(VOID);
BOOLEAN EFIAPI AdmitRedirectedUsbDevice(VOID *Context1, CONST VOID *Interface, VOID *Context2, UINT8 Port);
EFI_STATUS EFIAPI StartupMenuCiraInvoke(VOID);
EFI_STATUS EFIAPI StartupMenuMeSetupInvoke(VOID);
// The fixed SOL console paths.
extern CONST UINT8 mSolVt100PlusPath[];
extern CONST UINT8 mSolPcAnsiPath[];
#define SOL_CONSOLE_PATH_SIZE 61u

// ---- the forced boot (ForcedBoot.cpp) ---------------------------------------------------
EFI_STATUS EFIAPI AmtBootForcedDevice(VOID);
INTN AmtFindForcedBootOption(BOOT_OPTION *Options, UINTN Count, BOOLEAN FirstSearch);
VOID BootForcedNetwork(VOID);
VOID BootForcedHardDrive(VOID);
VOID BootForcedCdDvd(VOID);
EFI_STATUS InjectSpaceKey(VOID);
BOOLEAN IsDevicePathPrefix(CONST EFI_DEVICE_PATH_PROTOCOL *Prefix, CONST EFI_DEVICE_PATH_PROTOCOL *Path);
VOID HandleRedirectionSecureBoot(VOID);
extern CONST UINT8 mStorageRedirectionUsbPath[];

// ---- the boot table and its hooks (the RemoteBootTableLib library) -----------------------
// Run by the entry glue before the driver's entry (library constructor).
extern "C" EFI_STATUS EFIAPI FillPlatformBdsTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN EFIAPI CanProcessBootOptions(VOID);
VOID EFIAPI RegisterRemoteConsoleNotify(VOID);
VOID EFIAPI BeforeConnect(VOID);
VOID EFIAPI RunRemoteBootRequests(VOID);
VOID EFIAPI RegisterHotkeys(VOID);
VOID EFIAPI ConsoleReady(VOID);
VOID EFIAPI DispatchOptionRoms(BOOLEAN DispatchEmbedded);
VOID EFIAPI ApplyOptionRomPolicy(BOOLEAN LaunchStorage, BOOLEAN LaunchOther);
BOOLEAN EFIAPI AfterSetupEntryCheck(VOID);
EFI_STATUS EFIAPI ShowMeFirmwareWarnings(VOID);
VOID EFIAPI SetupSolConsole(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RegisterRemoteHotkeys(EFI_EVENT Event, VOID *Context);
// An option-ROM image that fits the device: PC-AT code for VendorId and
// DeviceId, every offset inside Size.
BOOLEAN OptionRomMatches(CONST UINT8 *Image, UINTN Size, UINT16 VendorId, UINT16 DeviceId);

typedef struct {
  UINT8 Enabled;
  EFI_GUID *FileGuid;
} LEGACY_ROM_FILE_ENTRY;
#define LEGACY_ROM_FILE_COUNT 2u
extern LEGACY_ROM_FILE_ENTRY mLegacyRomFiles[LEGACY_ROM_FILE_COUNT];
