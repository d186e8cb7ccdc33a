/** @file
  The Boot Menu application.
**/
#include "DeviceChooser.h"

#include <Guid/GlobalVariable.h>
#include <Guid/StartupMenu.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UiMenuSupport.h>
#include <Protocol/DialogService.h>
#include <Protocol/FileBrowser.h>
#include <Protocol/LegacyBios.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>

namespace {

// Offers boot options in a dialog and boots the one taken. DeviceChooserEntry reads BootOrder into
// a private copy, MoveUefiOptionsFirst sorts that copy, and IsListed and ItemLabel turn options
// into dialog items whose value is the option number. Everything gathered for the dialog is freed
// before BootListedOption or BootFromFile runs, so only the chosen value crosses over and a listed
// option is loaded afresh. An option counts as legacy when the first node of its path is a BBS
// node; sorting, filtering and labels all rest on that test.
BOOLEAN StartsWithBbsNode(CONST BOOT_OPTION *Option) {
  return Option->FilePath != NULL && DevicePathType(Option->FilePath) == BBS_DEVICE_PATH &&
         DevicePathSubType(Option->FilePath) == BBS_BBS_DP;
}

// A network option: a BBS entry of an embedded network device, or a path
// that ends in an IPv4 or IPv6 node.
BOOLEAN IsAnyNetworkOption(CONST BOOT_OPTION *Option) {
  return IsLegacyNetworkBootOption(Option) || IsNetworkBootOption(Option);
}

// TRUE when Number loads and is not a legacy (BBS) option.
BOOLEAN IsLoadableUefiOption(UINT16 Number) {
  BOOT_OPTION Option;
  if (EFI_ERROR(LoadBootOptionByNumber(Number, &Option))) return FALSE;
  // The path is inspected before EfiBootManagerFreeLoadOption releases it.
  const BOOLEAN Uefi = !StartsWithBbsNode(&Option);
  EfiBootManagerFreeLoadOption(&Option);
  return Uefi;
}

// A stable partition of the copy: UEFI options ahead of the others (options
// that do not load count with the legacy ones).
VOID MoveUefiOptionsFirst(UINT16 *Order, UINTN Count) {
  for (UINTN I = 0; I < Count; I++) {
    UINTN J = I;
    while (J < Count && !IsLoadableUefiOption(Order[J])) J++;
    if (J == Count) return;
    const UINT16 Moved = Order[J];
    // Runs downwards so that each entry is copied before it is overwritten.
    for (UINTN K = J; K > I; K--) Order[K] = Order[K - 1];
    Order[I] = Moved;
  }
}

// Whether the option is offered, tested in this order.
BOOLEAN IsListed(CONST BOOT_OPTION *Option, BOOLEAN NetworkOnly, BOOLEAN HaveLegacyBios) {
  if (NetworkOnly && !IsAnyNetworkOption(Option)) return FALSE;
  if ((Option->Trailer.Flags & BOOT_TRAILER_HIDDEN) != 0) return FALSE;
  // An inactive option still passes when it is managed and not excluded: MANAGED alone is let
  // through, MANAGED with EXCLUDED is not.
  if ((Option->Attributes & LOAD_OPTION_ACTIVE) == 0 &&
      !((Option->Trailer.Flags & BOOT_TRAILER_MANAGED) != 0 && (Option->Trailer.Flags & BOOT_TRAILER_EXCLUDED) == 0)) {
    return FALSE;
  }
  if ((Option->Attributes & LOAD_OPTION_HIDDEN) != 0) return FALSE;
  if (!IsBootOptionAllowed(Option)) return FALSE;
  if (StartsWithBbsNode(Option) && !HaveLegacyBios) return FALSE;
  return TRUE;
}

// The caller owns the returned text; NULL means the allocation failed. For a UEFI disk described
// as "B" the prefix has 7 characters and Length is 8, so 9 are allocated, and the second copy
// takes 8 - 7 + 1 = 2: the letter and its terminator.
CHAR16 *ItemLabel(CONST BOOT_OPTION *Option) {
  const BOOLEAN Legacy = StartsWithBbsNode(Option);
  const BOOLEAN Network = IsAnyNetworkOption(Option);
  CONST CHAR16 *Prefix = Legacy ? (Network ? u"Legacy N/W - " : u"Legacy - ") : (Network ? u"UEFI N/W - " : u"UEFI - ");
  CONST CHAR16 *Description = Option->Description != NULL ? Option->Description : u"";
  const UINTN PrefixLength = StrLen(Prefix);
  const UINTN Length = PrefixLength + StrLen(Description);
  CHAR16 *Label = (CHAR16 *)AllocatePool((Length + 1) * sizeof(CHAR16));
  if (Label == NULL) return NULL;
  CopyMem(Label, Prefix, PrefixLength * sizeof(CHAR16));
  CopyMem(Label + PrefixLength, Description, (Length - PrefixLength + 1) * sizeof(CHAR16));
  return Label;
}

VOID BootFromFile() {
  FILE_BROWSER_PROTOCOL *Browser = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gFileBrowserProtocolGuid, NULL, (VOID **)&Browser)) || Browser == NULL) return;
  CHAR16 *Extensions[] = {(CHAR16 *)u"efi", (CHAR16 *)u"EFI"};
  FILE_FILTER Filter = {Extensions, 2};
  CHAR16 *Name = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  EFI_STATUS Status = Browser->BrowseForFile(&Filter, &Name, &Path);
  // Success alone is not enough: both results are needed, and whichever one did arrive is freed
  // here.
  if (EFI_ERROR(Status) || Name == NULL || Path == NULL) {
    if (Name != NULL) FreePool(Name);
    if (Path != NULL) FreePool(Path);
    return;
  }
  // The transient option of the chosen file: never written as a variable of
  // its own (the boot gives it a temporary Boot#### for BootCurrent).
  BOOT_OPTION Option;
  Status = EfiBootManagerInitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                              LOAD_OPTION_ACTIVE, Name, Path, NULL, 0, NULL);
  // The option holds its own copies of the description and the path, so both buffers can go
  // whether or not the call succeeded.
  FreePool(Name);
  FreePool(Path);
  if (EFI_ERROR(Status)) return;
  SetLargestGopMode();
  if (gST->ConOut != NULL) gST->ConOut->ClearScreen(gST->ConOut);
  LaunchBootOption(&Option);
  EfiBootManagerFreeLoadOption(&Option);
}

VOID BootListedOption(UINT16 Number) {
  BOOT_OPTION Option;
  // An option that no longer loads ends here, before the screen mode is touched.
  if (EFI_ERROR(LoadBootOptionByNumber(Number, &Option))) return;
  SetLargestGopMode();
  if (gST->ConOut != NULL) gST->ConOut->ClearScreen(gST->ConOut);
  LaunchBootOption(&Option);
  // The boot came back: the menus continue at their own resolution.
  SetGopMode1024x768();
  EfiBootManagerFreeLoadOption(&Option);
}

}  // namespace

EFI_STATUS EFIAPI DeviceChooserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootManagerLibSetImageContext(ImageHandle, &gDeviceChooserAppFileGuid);
  VOID *LegacyBios = NULL;
  const BOOLEAN HaveLegacyBios =
      !EFI_ERROR(gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, NULL, &LegacyBios)) && LegacyBios != NULL;
  BOOLEAN NetworkOnly = FALSE;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  // Only the first byte of the load options is looked at; without options, or with another value
  // there, the full menu is shown.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
      Loaded != NULL && Loaded->LoadOptions != NULL && Loaded->LoadOptionsSize >= 1) {
    NetworkOnly = *(CONST UINT8 *)Loaded->LoadOptions == DEVICE_CHOOSER_NETWORK_ONLY;
  }
  EFI_HII_HANDLE Hii = HiiAddPackages(&gDeviceChooserAppFileGuid, NULL, DeviceChooserStrings, NULL);

  UINT16 *Order = NULL;
  UINTN OrderSize = 0;
  DIALOG_ITEM *Records = NULL;
  DIALOG_ITEM **Items = NULL;
  UINTN ItemCount = 0;
  BOOLEAN Chosen = FALSE;
  UINT64 Choice = 0;
  DIALOG_SERVICE_PROTOCOL *Dialog = NULL;

  if (!EFI_ERROR(GetEfiGlobalVariable2(u"BootOrder", (VOID **)&Order, &OrderSize)) && Order != NULL) {
    const UINTN Count = OrderSize / sizeof(UINT16);
    MoveUefiOptionsFirst(Order, Count);
    if (!EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, NULL, (VOID **)&Dialog)) && Dialog != NULL) {
      // One record beyond Count leaves room for "Boot from file", and the pointer array has one
      // more slot so that a NULL follows the last item even when every option is listed.
      Records = (DIALOG_ITEM *)AllocateZeroPool((Count + 1) * sizeof(DIALOG_ITEM));
      Items = (DIALOG_ITEM **)AllocateZeroPool((Count + 2) * sizeof(DIALOG_ITEM *));
    }
    if (Records != NULL && Items != NULL) {
      for (UINTN Index = 0; Index < Count; Index++) {
        BOOT_OPTION Option;
        if (EFI_ERROR(LoadBootOptionByNumber(Order[Index], &Option))) continue;
        if (IsListed(&Option, NetworkOnly, HaveLegacyBios)) {
          Records[ItemCount].Text = ItemLabel(&Option);
          Records[ItemCount].Value = Option.OptionNumber;
          // ItemCount advances only with a label, so after a failed allocation the next option
          // reuses the same record.
          if (Records[ItemCount].Text != NULL) {
            Items[ItemCount] = &Records[ItemCount];
            ItemCount++;
          }
        }
        EfiBootManagerFreeLoadOption(&Option);
      }
      if (NetworkOnly && ItemCount == 1) {
        Choice = Records[0].Value;
        Chosen = TRUE;
      } else {
        CHAR16 *Title = HiiGetString(Hii, NetworkOnly ? STR_NETWORK_BOOT_MENU : STR_BOOT_MENU, NULL);
        if (!NetworkOnly && LoadQxBootVariables(TRUE)) {
          CONST QX_BOOT_ORDER *Uefi = GetCachedQxBootOrder(FALSE);
          if (Uefi != NULL && Uefi->ListEnabled != 0) {
            Records[ItemCount].Text = GetPackageListString(&gDeviceChooserAppFileGuid, STR_BOOT_FROM_FILE);
            Records[ItemCount].Value = BOOT_FROM_FILE_VALUE;
            if (Records[ItemCount].Text != NULL) {
              Items[ItemCount] = &Records[ItemCount];
              ItemCount++;
            }
          }
        }
        // An error, a cancelled dialog included, leaves Chosen FALSE and nothing is booted.
        Chosen = !EFI_ERROR(Dialog->Choose(Title, NULL, NULL, Items, TRUE, TRUE, 0, &Choice, FALSE, 0));
        if (Title != NULL) FreePool(Title);
      }
    }
  }

  // Just the texts are separate allocations; the records themselves are slots of one array. The
  // cleanup comes before the boot because a started system may never return here.
  for (UINTN Index = 0; Records != NULL && Index < ItemCount; Index++) FreePool(Records[Index].Text);
  if (Order != NULL) FreePool(Order);
  if (Records != NULL) FreePool(Records);
  if (Items != NULL) FreePool(Items);
  if (Hii != NULL) HiiRemovePackages(Hii);

  if (!Chosen) return EFI_SUCCESS;
  // Tested before the cast: 0x10000 does not fit a UINT16 and would turn into option number 0.
  if (Choice == BOOT_FROM_FILE_VALUE) {
    BootFromFile();
  } else {
    BootListedOption((UINT16)Choice);
  }
  return EFI_SUCCESS;
}
