/** @file
  The menus' small routines: the console's graphics mode, the item and
  header-line lists of the dialog service, setup strings by index, the boot
  logo and the legacy network-option test.
**/
#include <Library/UiMenuSupport.h>
#include <Library/UiSupportLib.h>

#include <Guid/BootManagerVariables.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BootLogo.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/SetupFormsetHandle.h>

namespace {

// Supplies the menus with lists, strings and a screen mode. The list builders share AddToList,
// which allocates a zeroed record, calls back for its text and counts the entry only when both
// succeed; FreeMenuItems undoes this for item lists. Text comes from HII, either by package-list
// GUID or by a setup index that a protocol turns into a handle and string id. This pointer keeps
// that protocol after the first successful lookup. The mode setters walk the modes of the
// console's own graphics output.
SETUP_STRING_INDEX_PROTOCOL *mStringIndex = NULL;

// BBS device type of an embedded network controller.
constexpr UINT16 kBbsEmbeddedNetwork = 6;

// A NULL return comes with an error in *Status, so callers can pass that status on. Any other
// return has a non-NULL Mode, which the callers' loops read without checking.
EFI_GRAPHICS_OUTPUT_PROTOCOL *ConsoleGop(EFI_STATUS *Status) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = NULL;
  *Status = gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, (VOID **)&Gop);
  if (!EFI_ERROR(*Status) && (Gop == NULL || Gop->Mode == NULL)) *Status = EFI_UNSUPPORTED;
  return EFI_ERROR(*Status) ? NULL : Gop;
}

// The resolution of Mode; FALSE when the query fails.
BOOLEAN QueryResolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Mode, UINT32 *Width, UINT32 *Height) {
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = NULL;
  if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == NULL) return FALSE;
  *Width = Info->HorizontalResolution;
  *Height = Info->VerticalResolution;
  FreePool(Info);
  return TRUE;
}

// The string Id of the first HII handle of PackageList.
CHAR16 *PackageListString(CONST EFI_GUID *PackageList, EFI_STRING_ID Id) {
  // The array ends with a NULL handle. Only the array is freed below; the handles belong to the
  // HII database.
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(PackageList);
  if (Handles == NULL) return NULL;
  CHAR16 *Text = Handles[0] != NULL ? GetStringWithFallback(Handles[0], Id) : NULL;
  FreePool(Handles);
  return Text;
}

// The pattern of the three list builders: check, take the slot, get the
// text; on any failure the slot is freed and cleared and Count stays.
template <typename Record, typename TextSource>
EFI_STATUS AddToList(Record **List, UINTN *Count, UINTN Limit, TextSource GetText, UINT64 *Value) {
  if (List == NULL || Count == NULL) return EFI_INVALID_PARAMETER;
  // Checked before anything is allocated, so a full list is left untouched.
  if (*Count >= Limit) return EFI_OUT_OF_RESOURCES;
  Record *Slot = (Record *)AllocateZeroPool(sizeof(Record));
  if (Slot == NULL) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Text = GetText();
  if (Text == NULL) {
    FreePool(Slot);
    // Clearing the slot keeps FreeMenuItems, which looks at slots and not at a count, from meeting
    // a stale pointer.
    List[*Count] = NULL;
    return EFI_NOT_FOUND;
  }
  Slot->Text = Text;
  // Decided at compile time by record size. It keeps the header-line builder's NULL Value from
  // being read, so it relies on the two record types differing in size.
  if constexpr (sizeof(Record) == sizeof(DIALOG_ITEM)) Slot->Value = *Value;
  List[*Count] = Slot;
  (*Count)++;
  return EFI_SUCCESS;
}

}  // namespace

// Width decides and height only breaks ties: 1366x768 beats 1280x1024 although it has fewer
// pixels. Of equal modes the lowest number stays. If no query succeeds, Best is still 0 and mode 0
// is set.
EFI_STATUS EFIAPI SetLargestGopMode(VOID) {
  EFI_STATUS Status;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGop(&Status);
  if (Gop == NULL) return Status;
  UINT32 Best = 0, BestWidth = 0, BestHeight = 0;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
    UINT32 Width = 0, Height = 0;
    if (!QueryResolution(Gop, Mode, &Width, &Height)) continue;
    if (Width > BestWidth || (Width == BestWidth && Height > BestHeight)) {
      Best = Mode;
      BestWidth = Width;
      BestHeight = Height;
    }
  }
  return Gop->SetMode(Gop, Best);
}

// Without a match the mode stays as it is, and the caller is not told. A match is set even when it
// is already the current mode.
VOID EFIAPI SetGopMode1024x768(VOID) {
  EFI_STATUS Status;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGop(&Status);
  if (Gop == NULL) return;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
    UINT32 Width = 0, Height = 0;
    if (QueryResolution(Gop, Mode, &Width, &Height) && Width == 1024 && Height == 768) {
      Gop->SetMode(Gop, Mode);
      return;
    }
  }
}

EFI_STATUS EFIAPI AddMenuItem(DIALOG_ITEM **Items, UINTN *Count, EFI_STRING_ID StringId, UINT64 Value,
                              CONST EFI_GUID *PackageList) {
  if (PackageList == NULL) return EFI_INVALID_PARAMETER;
  return AddToList(Items, Count, MENU_ITEM_LIMIT, [&] { return PackageListString(PackageList, StringId); }, &Value);
}

EFI_STATUS EFIAPI AddSetupStringItem(DIALOG_ITEM **Items, UINTN *Count, UINT32 SetupIndex, UINT64 Value) {
  return AddToList(Items, Count, MENU_ITEM_LIMIT, [&] { return GetSetupIndexedString(SetupIndex); }, &Value);
}

// Header lines carry no value, hence the NULL, and have a limit of their own.
EFI_STATUS EFIAPI AddMenuHeaderLine(DIALOG_LINE **Lines, UINTN *Count, EFI_STRING_ID StringId) {
  return AddToList(Lines, Count, MENU_HEADER_LINE_LIMIT,
                   [&] { return PackageListString(&gPrebootChooserAppFileGuid, StringId); }, (UINT64 *)NULL);
}

// Walks the full MENU_ITEM_LIMIT slots, so the array must be that long and its unused slots NULL.
// The array itself stays with the caller, whose count is not reset.
VOID EFIAPI FreeMenuItems(DIALOG_ITEM **Items) {
  if (Items == NULL) return;
  for (UINTN Index = 0; Index < MENU_ITEM_LIMIT; Index++) {
    if (Items[Index] == NULL) continue;
    if (Items[Index]->Text != NULL) FreePool(Items[Index]->Text);
    FreePool(Items[Index]);
    Items[Index] = NULL;
  }
}

CHAR16 *EFIAPI GetSetupIndexedString(UINT32 SetupIndex) {
  if (SetupIndex > MENU_SETUP_INDEX_LAST) return NULL;
  // A failed lookup is not remembered: the pointer goes back to NULL and the next call tries
  // again, so the protocol may be installed later.
  if (mStringIndex == NULL &&
      EFI_ERROR(gBS->LocateProtocol(&gSetupStringIndexProtocolGuid, NULL, (VOID **)&mStringIndex))) {
    mStringIndex = NULL;
  }
  if (mStringIndex == NULL) return NULL;
  EFI_HII_HANDLE Handle = NULL;
  EFI_STRING_ID Id = 0;
  if (EFI_ERROR(mStringIndex->GetSetupStringId(SetupIndex, &Handle, &Id))) return NULL;
  return GetStringWithFallback(Handle, Id);
}

VOID EFIAPI ClearBootLogo(VOID) {
  EFI_BOOT_LOGO_PROTOCOL *Logo = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiBootLogoProtocolGuid, NULL, (VOID **)&Logo)) || Logo == NULL) return;
  // A NULL bitmap tells the protocol that the logo is no longer on the screen.
  Logo->SetBootLogo(Logo, NULL, 0, 0, 0, 0);
}

// Judges by the first node of the path alone.
BOOLEAN EFIAPI IsLegacyNetworkBootOption(CONST BOOT_OPTION *Option) {
  if (Option == NULL || Option->FilePath == NULL) return FALSE;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Option->FilePath;
  if (DevicePathType(Node) != BBS_DEVICE_PATH || DevicePathSubType(Node) != BBS_BBS_DP) return FALSE;
  // The device type follows the 4-byte node header, so a node shorter than 4 + 2 = 6 bytes does
  // not hold one.
  if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16)) return FALSE;
  UINT16 DeviceType = 0;
  // Device-path nodes are packed and may sit at an odd address, so the word is copied out instead
  // of being read in place.
  CopyMem(&DeviceType, (CONST UINT8 *)Node + 4, sizeof(DeviceType));
  return DeviceType == kBbsEmbeddedNetwork;
}
