/** @file
  PLATFORM_BDS_TABLE_PROTOCOL: the platform boot table. The platform's
  boot-device selection takes its console device paths, device lists and
  board hook functions from it. The DXE instance is the platform's and is
  filled by the boot-flow integration; an SMM instance with harmless defaults
  and the reset lock is installed by PlatformBdsTableSmm.

  The layout is the X64 one the platform's readers expect: device paths are
  packed byte arrays inside the table, every other member has its natural
  alignment. The description list pointer sits at offset 0x168.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>
#include <Protocol/DevicePath.h>

#include <stddef.h>

#define PLATFORM_BDS_USB_KEYBOARD_PATH_SIZE 15u
#define PLATFORM_BDS_PS2_KEYBOARD_PATH_SIZE 34u
#define PLATFORM_BDS_GRAPHICS_CONSOLE_PATH_SIZE 30u
#define PLATFORM_BDS_SERIAL_CONSOLE_PATH_SIZE 73u

// ConnectType of a console list entry.
#define BDS_CONSOLE_OUTPUT 1u
#define BDS_CONSOLE_INPUT 4u

// One console the boot-device selection connects; the list ends with a NULL path.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINTN ConnectType;
} BDS_CONSOLE_ENTRY;

// One device the boot-device selection connects; the list ends with a NULL path.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINTN Flag;
} BDS_CONNECT_ENTRY;

// A node of the platform's drive-port label lists (circular, walked from the head).
typedef struct {
  LIST_ENTRY Link;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_HII_HANDLE HiiHandle;
  EFI_STRING_ID StringId;
} BDS_DRIVE_PORT_NODE;

// Boot-option descriptions the boot manager keeps (protected options).
typedef struct {
  CHAR16 **Strings;
  UINTN Count;
} BDS_DESCRIPTION_LIST;

typedef BOOLEAN(EFIAPI *PLATFORM_BDS_QUERY_HOOK)(VOID);
typedef VOID(EFIAPI *PLATFORM_BDS_HOOK)(VOID);
typedef VOID(EFIAPI *PLATFORM_BDS_DISPATCH_OPTION_ROMS)(BOOLEAN DispatchEmbedded);
typedef VOID(EFIAPI *PLATFORM_BDS_APPLY_OPTION_ROM_POLICY)(BOOLEAN LaunchStorage, BOOLEAN LaunchOther);
typedef EFI_STATUS(EFIAPI *PLATFORM_BDS_STATUS_HOOK)(VOID);
// While the lock is on the platform's reset path does not reset.
typedef EFI_STATUS(EFIAPI *PLATFORM_BDS_SET_RESET_LOCK)(BOOLEAN Enable);

typedef struct {
  UINT8 UsbKeyboardPath[PLATFORM_BDS_USB_KEYBOARD_PATH_SIZE];
  UINT8 Ps2KeyboardPath[PLATFORM_BDS_PS2_KEYBOARD_PATH_SIZE];
  UINT8 GraphicsConsolePath[PLATFORM_BDS_GRAPHICS_CONSOLE_PATH_SIZE];
  BDS_CONSOLE_ENTRY *ConsoleList;
  BDS_CONNECT_ENTRY *ConnectList;
  EFI_DEVICE_PATH_PROTOCOL *SataControllerPath;
  EFI_DEVICE_PATH_PROTOCOL *LanControllerPath;
  UINT8 SerialConsolePath[PLATFORM_BDS_SERIAL_CONSOLE_PATH_SIZE];
  PLATFORM_BDS_QUERY_HOOK CanProcessBootOptions;
  PLATFORM_BDS_HOOK RegisterRemoteConsoleNotify;
  PLATFORM_BDS_HOOK BeforeConnect;
  PLATFORM_BDS_HOOK RunRemoteBootRequests;
  EFI_GUID HookSetGuid;
  PLATFORM_BDS_HOOK RegisterHotkeys;
  PLATFORM_BDS_HOOK ConsoleReady;
  UINT8 HookFlag1;
  PLATFORM_BDS_DISPATCH_OPTION_ROMS DispatchOptionRoms;
  UINT8 HookFlag2;
  PLATFORM_BDS_APPLY_OPTION_ROM_POLICY ApplyOptionRomPolicy;
  UINT8 HookFlag3;
  PLATFORM_BDS_QUERY_HOOK AfterSetupEntryCheck;
  PLATFORM_BDS_STATUS_HOOK ShowMeFirmwareWarnings;
  PLATFORM_BDS_SET_RESET_LOCK SetResetLock;
  PLATFORM_BDS_HOOK PlatformHook1;
  PLATFORM_BDS_HOOK PlatformHook2;
  VOID *PlatformData;
  // Heads of the two circular lists of BDS_DRIVE_PORT_NODE (searched second list first).
  LIST_ENTRY *DrivePortList1;
  LIST_ENTRY *DrivePortList2;
  BDS_DESCRIPTION_LIST *DescriptionList;
} PLATFORM_BDS_TABLE_PROTOCOL;

// The offsets hold wherever pointers are 64-bit (the X64 firmware face and the host).
#if !defined(QX_IA32)
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, ConsoleList) == 0x50, "console list after the packed paths");
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, SerialConsolePath) == 0x70, "serial console path");
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, CanProcessBootOptions) == 0xC0, "first hook");
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, HookSetGuid) == 0xE0, "hook-set GUID");
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, ShowMeFirmwareWarnings) == 0x130, "last DXE hook");
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, SetResetLock) == 0x138, "reset lock");
static_assert(offsetof(PLATFORM_BDS_TABLE_PROTOCOL, DescriptionList) == 0x168, "description list pointer");
static_assert(sizeof(PLATFORM_BDS_TABLE_PROTOCOL) == 0x170, "table size");
#endif

inline EFI_GUID gPlatformBdsTableProtocolGuid = {
    0x1b1872a5, 0x8765, 0x4afa, {0xad, 0xcb, 0x8c, 0x9e, 0x64, 0x8a, 0x2a, 0x12}};
