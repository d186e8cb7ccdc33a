/** @file
  PrebootChooserApp's shared state and routines: the Startup Menu's items
  and loop (PrebootChooserEntry.cpp) and the actions they dispatch
  (StartupActions.cpp).
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Guid/StartupMenu.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/DialogService.h>
#include <Protocol/StartupMenuEntry.h>

#include <PrebootChooserStrings.h>

// Extension slots F4 .. F8.
#define STARTUP_ENTRY_SLOTS 5

// EFI scan codes of the hotkeys F1 .. F12.
#define STARTUP_HOTKEY_F1 0x0Bu
#define STARTUP_HOTKEY(N) UINT16(STARTUP_HOTKEY_F1 + (N) - 1)

// Setup-string indexes of the language dialog: its title, then the 15
// language names in layout-index order (the last one out of sequence).
#define SETUP_INDEX_SELECT_LANGUAGE 0x54u
#define SETUP_INDEX_LANGUAGE_FIRST 0x55u
#define SETUP_INDEX_LANGUAGE_RUSSIAN 0x6Du

// Bytes of QX_SecurityOptions that make an action ask for the administrator password.
#define SECURITY_BYTE_BOOT_MENU 12
#define SECURITY_BYTE_SYSTEM_RESTORE 13
#define SECURITY_BYTE_NETWORK_BOOT 14

// The application's state (one copy per image).
extern STARTUP_MENU_ENTRY_PROTOCOL *mStartupEntries[STARTUP_ENTRY_SLOTS];
extern ADMIN_PASSWORD_GATE_PROTOCOL *mAdminGate;
extern CONST VOID *mLoadOptions;  // the caller's options, cleared after the first dispatch
extern UINT32 mLoadOptionsSize;
extern EFI_HII_HANDLE mStartupMenuHii;

EFI_STATUS EFIAPI PrebootChooserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs Action; sets *ExitMenu only to TRUE and *LanguageChanged only for
// the language action. Always EFI_SUCCESS.
EFI_STATUS DispatchStartupAction(UINT16 Action, BOOLEAN *ExitMenu, BOOLEAN *LanguageChanged);
// The language dialog; TRUE when the language and layout changed.
BOOLEAN SelectLanguageAndLayout(VOID);
// Network boot enabled and some boot option is a network one.
BOOLEAN IsNetworkBootAvailable(VOID);
// Announces the Boot Menu (gBootMenuLaunchEventGuid).
VOID SignalBootMenuLaunch(VOID);
// TRUE when byte Index of QX_SecurityOptions is non-zero (missing bytes count as 0).
BOOLEAN SecurityPolicyByteSet(UINTN Index);
// Builds the menu's items into Items/Hotkeys; returns the count.
UINTN BuildStartupMenuItems(DIALOG_ITEM **Items, UINT16 *Hotkeys);
