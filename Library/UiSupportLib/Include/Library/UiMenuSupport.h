/** @file
  The menu applications' support routines, shared with the setup driver:
  starting an application stored as a firmware-volume file, finding the
  volume that holds a file, the console's graphics mode, the item and
  header-line lists the dialog service takes, setup strings by index, the
  boot logo, and the legacy network-option test.

  Each routine reports failure by its status (or NULL) and never shows a
  message. Boot services only, at TPL_APPLICATION or TPL_CALLBACK.
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DialogService.h>
#include <Protocol/FirmwareVolume2.h>
#include <Library/BootManagerLib/LoadOption.h>  // BOOT_OPTION

// Lists the routines below fill: 16 item pointers (at most 15 items, so the
// list stays NULL-terminated) and 3 header-line pointers (at most 2 lines),
// both allocated zeroed by the caller.
#define MENU_ITEM_SLOTS 16
#define MENU_ITEM_LIMIT 15
#define MENU_HEADER_LINE_SLOTS 3
#define MENU_HEADER_LINE_LIMIT 2

// Setup strings are looked up by index up to this one.
#define MENU_SETUP_INDEX_LAST 0x6Du

#ifdef __cplusplus
extern "C" {
#endif

// ---- firmware-volume applications ----

/// Loads the application FileGuid from the caller's own volume (the
/// DeviceHandle of gImageHandle's loaded image), else from the first volume
/// FindFvFileDevicePath names, gives it a pool copy of LoadOptions (only
/// when LoadOptions is set and LoadOptionsSize is not 0) and starts it.
/// *ImageHandle must be NULL on entry and receives the image (NULL when
/// nothing was loaded). EFI_INVALID_PARAMETER for a set handle or a NULL
/// FileGuid; else the status of the first failing step, or StartImage's.
EFI_STATUS EFIAPI LaunchFvApplication(IN CONST EFI_GUID *FileGuid, IN CONST VOID *LoadOptions OPTIONAL,
                                      IN UINT32 LoadOptionsSize, IN OUT EFI_HANDLE *ImageHandle);

/// The device path (pool, caller frees) of file FileGuid in the first
/// volume whose PE32 section of it reads: the caller's own volume first,
/// then the others in handle order. EFI_NOT_FOUND when no volume holds it.
EFI_STATUS EFIAPI FindFvFileDevicePath(IN CONST EFI_GUID *FileGuid, OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);

/// FindFvFileDevicePath of gPrebootChooserAppFileGuid, tested with
/// ReadPrebootChooserAppImage.
EFI_STATUS EFIAPI FindPrebootChooserAppDevicePath(OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);

/// The PE32 section of the Startup Menu application in *Volume (NULL and 0
/// stored first); the volume's ReadSection status.
EFI_STATUS EFIAPI ReadPrebootChooserAppImage(OUT VOID **Buffer, OUT UINTN *Size,
                                             IN EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume);

/// DiagnosticsApp started with no load options.
VOID EFIAPI LaunchDiagnosticsApp(VOID);

// ---- graphics mode of the console-out handle ----

/// Sets the mode of greatest width (then height; the lowest number among
/// equals). The GOP lookup's error when the handle has none, else SetMode's.
EFI_STATUS EFIAPI SetLargestGopMode(VOID);

/// Sets the first 1024x768 mode; without one the mode stays.
VOID EFIAPI SetGopMode1024x768(VOID);

// ---- lists for the dialog service ----

/// Items[*Count] := {string StringId of PackageList's first HII handle, Value}.
/// EFI_INVALID_PARAMETER for a NULL argument, EFI_OUT_OF_RESOURCES at the
/// limit or without memory, EFI_NOT_FOUND without the string (slot left NULL).
EFI_STATUS EFIAPI AddMenuItem(IN OUT DIALOG_ITEM **Items, IN OUT UINTN *Count, IN EFI_STRING_ID StringId,
                              IN UINT64 Value, IN CONST EFI_GUID *PackageList);
/// As AddMenuItem with the setup string of SetupIndex.
EFI_STATUS EFIAPI AddSetupStringItem(IN OUT DIALOG_ITEM **Items, IN OUT UINTN *Count, IN UINT32 SetupIndex,
                                     IN UINT64 Value);
/// Lines[*Count] := a plain line with string StringId of the Startup Menu's package list.
EFI_STATUS EFIAPI AddMenuHeaderLine(IN OUT DIALOG_LINE **Lines, IN OUT UINTN *Count, IN EFI_STRING_ID StringId);
/// Frees the texts and records of the first 15 entries and clears them.
VOID EFIAPI FreeMenuItems(IN OUT DIALOG_ITEM **Items);

// ---- strings, logo, options ----

/// The setup string of SetupIndex (pool, caller frees) through
/// SETUP_STRING_INDEX_PROTOCOL; NULL above MENU_SETUP_INDEX_LAST, without
/// the protocol or without the string.
CHAR16 *EFIAPI GetSetupIndexedString(IN UINT32 SetupIndex);

/// Tells the platform (Boot Logo protocol) that no logo is on the screen.
VOID EFIAPI ClearBootLogo(VOID);

/// TRUE when Option's path starts with a BBS node of device type 6 (embedded network).
BOOLEAN EFIAPI IsLegacyNetworkBootOption(IN CONST BOOT_OPTION *Option);

#ifdef __cplusplus
}
#endif
