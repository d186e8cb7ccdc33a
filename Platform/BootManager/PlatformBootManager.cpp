/** @file
  The platform's boot manager: once the boot-device selection may process
  the boot options, it boots BootNext's option, then BootOrder's in turn,
  through the system's boot manager library, as the platform's own boot
  manager does. An option whose boot comes back (its image failed, or
  returned) lets the next one try; the first that succeeds ends the walk.
  A loaded operating system does not come back.

  Returns EFI_SUCCESS when an option booted and returned success,
  EFI_NOT_FOUND when none did.
**/
#include <Uefi.h>
#include <Guid/PlatformBootManager.h>
#include <Library/BootManagerLib.h>

EFI_STATUS EFIAPI PlatformBootManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI PlatformBootManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  // Status codes and string lookups of the library name this image.
  BootManagerLibSetImageContext(ImageHandle, &gPlatformBootManagerFileGuid);
  UINTN Count = 0;
  BOOT_OPTION *Options = GetBootOptionList(&Count);
  if (Options == NULL) return EFI_NOT_FOUND;
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    BOOT_OPTION *Option = &Options[Index];
    // Inactive options and applications are not booted on their own; BootNext is, whatever it names.
    if (!Option->IsBootNext && ((Option->Attributes & LOAD_OPTION_ACTIVE) == 0 ||
                                (Option->Attributes & LOAD_OPTION_CATEGORY) != LOAD_OPTION_CATEGORY_BOOT)) {
      continue;
    }
    if (!EFI_ERROR(LaunchBootOption(Option))) {
      Result = EFI_SUCCESS;
      break;
    }
  }
  EfiBootManagerFreeLoadOptions(Options, Count);
  return Result;
}
