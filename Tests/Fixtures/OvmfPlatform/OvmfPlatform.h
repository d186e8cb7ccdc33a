/** @file
  The OVMF platform fixture: the platform services the user interface finds
  on the firmware it was made for and that OVMF does not have, installed
  from the UEFI shell before the UI's images are loaded. Not part of any
  deliverable.
**/
#pragma once
#include <Uefi.h>

// The font file Tools/qx ovmf puts beside the fixture.
#define QX_TEST_OVMF_GLYPH_FONT_FILE u"QxTestGlyphFont.bin"

// Installs an interface on a new handle (or on *Handle) and keeps it, so
// that UninstallServices can take every one away again.
EFI_STATUS InstallService(EFI_GUID *Guid, VOID *Interface);
EFI_STATUS InstallServiceOn(EFI_HANDLE *Handle, EFI_GUID *Guid, VOID *Interface);
VOID UninstallServices(VOID);

// Where the fixture's files are: the volume it was loaded from.
EFI_STATUS RememberOwnVolume(EFI_HANDLE ImageHandle);
// Reads a file of that volume into a pool buffer the caller frees.
EFI_STATUS ReadVolumeFile(CONST CHAR16 *Name, VOID **Buffer, UINTN *Size);

// Graphics Output on the console-out handle of the system table.
EFI_STATUS ProvideConsoleGraphics(VOID);
// The platform's PCD database with the UI's dynamic PCDs: PCD_PROTOCOL and
// EFI_PCD_PROTOCOL on one handle, marked as the system's database.
EFI_STATUS InstallUiPcdDatabase(VOID);
// GLYPH_FONT_PROTOCOL over the font file beside the fixture.
EFI_STATUS InstallGlyphFont(VOID);
// SETUP_UI_STRINGS_PROTOCOL with its package list.
EFI_STATUS InstallUiStrings(VOID);
// The callback dispatcher, feature record, manufacturing mode, setup
// defaults, administrator gate, keyboard layout, file picker and statement filter.
EFI_STATUS InstallSetupServices(VOID);
// The password store, its dialog and the change notification.
EFI_STATUS InstallPasswordServices(VOID);
// PLATFORM_BDS_TABLE_PROTOCOL, empty.
EFI_STATUS InstallBdsTable(VOID);
// The boot lists and switches setup would have written, where absent.
EFI_STATUS WriteSetupSettings(VOID);
// The volume that serves the menus and the setup application by file GUID.
EFI_STATUS InstallAppVolume(VOID);
