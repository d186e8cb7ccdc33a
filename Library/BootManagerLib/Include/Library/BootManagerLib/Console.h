/** @file
  Console variables, the reversible ConIn modification, the Startup Menu
  launch, the module's strings, firmware-volume raw sections, and the
  per-image context of the library.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Uefi/UefiHii.h>

// Indexes of EfiBootManagerUpdateConsoleVariable.
#define BM_CONSOLE_CON_IN 0
#define BM_CONSOLE_CON_OUT 1
#define BM_CONSOLE_ERR_OUT 2
#define BM_CONSOLE_CON_IN_DEV 3
#define BM_CONSOLE_CON_OUT_DEV 4
#define BM_CONSOLE_ERR_OUT_DEV 5

// Changes the ConIn path: may replace *Path by a new pool buffer (the old one
// stays the caller's) and must then set *Size to its size.
typedef VOID(EFIAPI *CON_IN_MODIFIER)(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size);

#ifdef __cplusplus
extern "C" {
#endif

// Every module that links the library calls this first in its entry: its own
// image handle (the parent of the images it loads) and its package-list GUID
// (the caller id of its status codes, the strings of GetModuleString).
// Without a call the library uses gImageHandle and no caller id.
VOID EFIAPI BootManagerLibSetImageContext(EFI_HANDLE ImageHandle, CONST EFI_GUID *PackageListGuid);
EFI_HANDLE EFIAPI BootManagerLibImageHandle(VOID);
// NULL when no package-list GUID was given.
CONST EFI_GUID *EFIAPI BootManagerLibCallerId(VOID);

// Adds and removes one instance of console variable Index (0 ConIn, 1 ConOut,
// 2 ErrOut: attributes 7; 3-5 their *Dev lists: attributes 6). Invalid above
// 5; EFI_UNSUPPORTED when Add and Remove are the same pointer.
EFI_STATUS EFIAPI EfiBootManagerUpdateConsoleVariable(UINTN Index, CONST EFI_DEVICE_PATH_PROTOCOL *Add,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL *Remove);

// With a modifier: saves ConIn as ConInBackup, marks ConInModify and writes
// the modified ConIn (once; a second call changes nothing). Without one:
// restores ConIn from ConInBackup, then deletes ConInBackup, then ConInModify.
// Both variables live under VendorGuid.
VOID EFIAPI BackupAndModifyConIn(CONST EFI_GUID *VendorGuid, CON_IN_MODIFIER Modifier);

// Loads PrebootChooserApp (own volume first, then every volume), gives it the
// 2-byte load option when LoadOptions is given, starts it. *ImageHandle must
// be NULL on entry and receives the image handle.
EFI_STATUS EFIAPI LaunchPrebootChooserApp(CONST UINT16 *LoadOptions OPTIONAL, EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI LaunchStartupMenu(CONST UINT16 *LoadOptions OPTIONAL);

// The string Id of the module's own package list in the platform language,
// else "en-US"; pool the caller frees; NULL when missing.
CHAR16 *EFIAPI GetModuleString(EFI_STRING_ID Id);

// The raw section (type 0x19) of a firmware-volume file: from the running
// image's own volume first, then from every volume. Pool the caller frees.
// Invalid for NULL arguments; EFI_NOT_FOUND when no volume has it.
EFI_STATUS EFIAPI ReadFvRawSection(CONST EFI_GUID *FileGuid, VOID **Buffer, UINTN *Size);

#ifdef __cplusplus
}
#endif
