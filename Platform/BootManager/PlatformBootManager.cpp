/** @file
  The platform's boot manager: once the boot-device selection may process
  the boot options, it boots BootNext's option, then BootOrder's in turn,
  through the system's boot manager library, as the platform's own boot
  manager does. An option whose boot comes back (its image failed, or
  returned) lets the next one try; the first that succeeds ends the walk.
  A loaded operating system does not come back. BootNext is for one boot:
  like UEFI's boot manager, this one consumes a BootNext that names no option
  it could list (the library skips it and leaves it), which would otherwise
  be tried again on every boot.

  Returns EFI_SUCCESS when an option booted and returned success,
  EFI_NOT_FOUND when none did.
**/
#include <Uefi.h>
#include <Guid/GlobalVariable.h>
#include <Guid/PlatformBootManager.h>
#include <Library/BootManagerLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_STATUS EFIAPI PlatformBootManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// Deletes BootNext when it exists and no listed option came from it.
VOID ConsumeUnlistedBootNext(const BOOT_OPTION *Options, UINTN Count) {
  UINTN Size = 0;
  if (gRT->GetVariable((CHAR16 *)u"BootNext", &gEfiGlobalVariableGuid, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Options[Index].IsBootNext) return;
  }
  gRT->SetVariable((CHAR16 *)u"BootNext", &gEfiGlobalVariableGuid, 0, 0, NULL);
}

}  // namespace

EFI_STATUS EFIAPI PlatformBootManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  // Status codes and string lookups of the library name this image.
  BootManagerLibSetImageContext(ImageHandle, &gPlatformBootManagerFileGuid);
  UINTN Count = 0;
  BOOT_OPTION *Options = GetBootOptionList(&Count);
  ConsumeUnlistedBootNext(Options, Options == NULL ? 0 : Count);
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
