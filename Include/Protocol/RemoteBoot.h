/** @file
  REMOTE_BOOT_PROTOCOL: the remote-management boot service of RemoteBootDxe.
  The platform boot hooks and the forced boot ask through it about remote
  requests: the ASF boot options, the remote-management state, the
  serial-over-LAN console, the ASF watchdog and the F4/F6 hotkeys. No member
  takes an interface pointer.

  gRemoteBootProtocolGuid is not given by the interface description; this
  value is the platform's choice. gRemoteBootHiiGuid names the driver's
  string package (the Startup Menu entries' texts).
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/SimpleTextInEx.h>

inline EFI_GUID gRemoteBootProtocolGuid = {
    0x3097548f, 0x9ce5, 0x473a, {0x81, 0xbd, 0x49, 0x39, 0xae, 0xd3, 0xee, 0xd9}};
inline EFI_GUID gRemoteBootHiiGuid = {
    0xd77c900d, 0xa1c7, 0x41c5, {0xb9, 0x89, 0x0c, 0x3d, 0x37, 0xfc, 0xa4, 0x32}};

// Query types.
#define REMOTE_BOOT_QUERY_SOL_DEVICE_PATH 1u  // *InOut := the SOL console's device path
#define REMOTE_BOOT_QUERY_BOOT_OPTIONS 2u     // *InOut := the ASF boot-options word
#define REMOTE_BOOT_QUERY_IS_SOL_DEVICE 3u    // *InOut is a handle: is it the SOL function (0:16.3)?
// Action types.
#define REMOTE_BOOT_ACTION_START_BIOS_WATCHDOG 1u
#define REMOTE_BOOT_ACTION_STOP_WATCHDOG 2u
#define REMOTE_BOOT_ACTION_MARK_SOL_ACTIVE 3u
#define REMOTE_BOOT_ACTION_START_OS_WATCHDOG 4u

typedef EFI_STATUS(EFIAPI *REMOTE_BOOT_INITIALIZE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef BOOLEAN(EFIAPI *REMOTE_BOOT_QUERY)(UINTN Type, UINT64 *InOut);
typedef BOOLEAN(EFIAPI *REMOTE_BOOT_ACTION)(UINTN Type);
typedef BOOLEAN(EFIAPI *REMOTE_BOOT_STATE)(VOID);
typedef EFI_STATUS(EFIAPI *REMOTE_BOOT_BOOT_DEVICE)(VOID);
typedef EFI_STATUS(EFIAPI *REMOTE_BOOT_GET_HOTKEY_PROMPT)(UINTN *Index, CHAR16 **Text);
typedef EFI_STATUS(EFIAPI *REMOTE_BOOT_HANDLE_HOTKEY)(EFI_KEY_DATA *Key);
typedef EFI_STATUS(EFIAPI *REMOTE_BOOT_GET_HOTKEY_LIST)(UINTN *Count, EFI_KEY_DATA **List);

typedef struct {
  REMOTE_BOOT_INITIALIZE Initialize;               // 0
  REMOTE_BOOT_QUERY Query;                         // 1
  REMOTE_BOOT_ACTION Action;                       // 2
  REMOTE_BOOT_STATE HasAsfBootOptions;             // 3
  REMOTE_BOOT_STATE IsStorageRedirectionBoot;      // 4
  REMOTE_BOOT_STATE IsSetupEntryRequested;         // 5
  REMOTE_BOOT_STATE IsPauseBootRequested;          // 6
  REMOTE_BOOT_STATE IsRemoteSessionPending;        // 7
  REMOTE_BOOT_STATE GetRemoteStateFlag;            // 8
  REMOTE_BOOT_STATE IsKeyboardLocked;              // 9
  REMOTE_BOOT_STATE IsSerialOverLanEnabled;        // 10
  REMOTE_BOOT_BOOT_DEVICE BootRemoteRequestedDevice;  // 11
  REMOTE_BOOT_GET_HOTKEY_PROMPT GetHotkeyPrompt;   // 12
  REMOTE_BOOT_HANDLE_HOTKEY HandleHotkey;          // 13
  REMOTE_BOOT_GET_HOTKEY_LIST GetHotkeyList;       // 14
} REMOTE_BOOT_PROTOCOL;
static_assert(sizeof(REMOTE_BOOT_PROTOCOL) == 15 * sizeof(VOID *), "fifteen members");

// The hook-set GUID the boot-flow integration writes into the platform boot table.
inline EFI_GUID gRemoteBootHookSetGuid = {
    0xc358b1f8, 0x8a88, 0x40b6, {0x89, 0xbb, 0x28, 0xec, 0xd6, 0xed, 0xdb, 0x24}};
