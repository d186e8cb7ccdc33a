/** @file
  STARTUP_MENU_ENTRY_PROTOCOL: how a driver adds one item to the Startup
  Menu. One protocol GUID per hotkey slot (F4 to F8); the menu locates each
  slot once at its start, and a slot without the protocol has no item. The
  record must stay valid while the protocol is installed.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gStartupMenuEntryF4ProtocolGuid = {
    0x86873c31, 0xf144, 0x411d, {0xa0, 0x88, 0xf9, 0x24, 0xa5, 0xe7, 0x9e, 0xc8}};
inline EFI_GUID gStartupMenuEntryF5ProtocolGuid = {
    0x5a6c75cc, 0x8c60, 0x4dea, {0x98, 0xdd, 0x15, 0x47, 0x26, 0x70, 0x72, 0xc0}};
inline EFI_GUID gStartupMenuEntryF6ProtocolGuid = {
    0x0a1697a9, 0xd934, 0x48a9, {0x9c, 0x4d, 0xb5, 0xb4, 0xd6, 0xbf, 0x7e, 0x46}};
inline EFI_GUID gStartupMenuEntryF7ProtocolGuid = {
    0x6ee4c1e2, 0xb408, 0x453d, {0x9a, 0xff, 0x00, 0x2e, 0xa1, 0x2d, 0x94, 0x85}};
inline EFI_GUID gStartupMenuEntryF8ProtocolGuid = {
    0x4c1309bb, 0x6666, 0x4d23, {0x86, 0x8c, 0x20, 0x50, 0xe5, 0x9d, 0xec, 0xef}};

// Runs the item's action; the menu does not look at the result.
typedef EFI_STATUS(EFIAPI *STARTUP_MENU_ENTRY_INVOKE)(VOID);

typedef struct {
  UINT16 StringId;                   // the item's text ...
  EFI_GUID *PackageList;             // ... in this HII package list
  STARTUP_MENU_ENTRY_INVOKE Invoke;  // chosen, or its action code dispatched
  BOOLEAN ExitMenu;                  // read after Invoke: TRUE ends the Startup Menu
} STARTUP_MENU_ENTRY_PROTOCOL;
