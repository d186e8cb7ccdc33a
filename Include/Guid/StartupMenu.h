/** @file
  The pre-boot menus' contract with their callers: the Startup Menu
  application's action codes (its whole load-option block), the Boot Menu
  application's file and its network-only option, the event signalled
  before the Boot Menu starts, and the PCD that hides the setup item.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/BootManagerVariables.h>  // gPrebootChooserAppFileGuid
#include <PcdTokens.h>

// The Boot Menu application's file (also the GUID of its HII package list).
inline EFI_GUID gDeviceChooserAppFileGuid = {
    0xeb6b71c3, 0x0659, 0x4a8a, {0x8a, 0xe1, 0xda, 0xd2, 0xf5, 0x19, 0x2c, 0x62}};

// Named event (a protocol installed with a NULL interface and taken away at
// once) announced before the Boot Menu starts.
inline EFI_GUID gBootMenuLaunchEventGuid = {
    0xe54fa45c, 0x3fe8, 0x49c9, {0x86, 0xc5, 0xa8, 0x6e, 0x68, 0x9b, 0xc4, 0x37}};

// Token space of PcdStartupMenuSetupHidden (token in PcdTokens.h).
inline EFI_GUID gStartupMenuPcdTokenSpaceGuid = {
    0x26d5f293, 0x057a, 0x4994, {0x91, 0x81, 0xc2, 0x17, 0xc8, 0x26, 0xd3, 0x59}};

// STARTUP_MENU_ACTION: a little-endian UINT16, the Startup Menu's whole
// load-option block. Menu items carry the same codes as their values.
typedef UINT16 STARTUP_MENU_ACTION;
#define STARTUP_ACTION_SHOW_MENU 0x00F0u
#define STARTUP_ACTION_CONTINUE 0xFFFFu        // also: no load options, any unlisted code
#define STARTUP_ACTION_SYSTEM_INFO 0x00F1u
#define STARTUP_ACTION_DIAGNOSTICS 0x00F2u     // also 0xF201-0xF203
#define STARTUP_ACTION_DIAGNOSTICS_FIRST 0xF201u
#define STARTUP_ACTION_DIAGNOSTICS_LAST 0xF203u
#define STARTUP_ACTION_OPTION_ROMS 0x00F3u
#define STARTUP_ACTION_ENTRY_F4 0x00F4u        // .. 0x00F8: the STARTUP_MENU_ENTRY_PROTOCOL slots
#define STARTUP_ACTION_ENTRY_F8 0x00F8u
#define STARTUP_ACTION_BOOT_MENU 0x00F9u
#define STARTUP_ACTION_SETUP 0x0F10u
#define STARTUP_ACTION_RECOVERY 0x0F11u
#define STARTUP_ACTION_NETWORK_BOOT 0x0F12u
#define STARTUP_ACTION_FIRMWARE_UPDATE 0x0F13u
#define STARTUP_ACTION_LANGUAGE 0x0F14u

// The Boot Menu's one-byte load option that makes it the Network (PXE) Boot Menu.
#define DEVICE_CHOOSER_NETWORK_ONLY 0x01u
