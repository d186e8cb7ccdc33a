/** @file
  The Startup Menu application's entry: its items and the menu loop.
**/
#include "PrebootChooser.h"

#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiMenuSupport.h>
#include <Library/UiSupportLib.h>
#include <Protocol/LoadedImage.h>

// Runs the Startup Menu as a loop around one dispatcher. PrebootChooserEntry fills these globals,
// which the action routines read, and hands the dialog service and two parallel arrays, items and
// hotkeys, to RunMenu. The first pass acts on the code in the caller's load options, or continues
// the boot if there is none; each later pass asks ChooseFromMenu and sends the answer to
// DispatchStartupAction. The loop ends once an action sets ExitMenu, and the items are rebuilt
// when the language changed or the setup item is hidden.
STARTUP_MENU_ENTRY_PROTOCOL *mStartupEntries[STARTUP_ENTRY_SLOTS];
ADMIN_PASSWORD_GATE_PROTOCOL *mAdminGate;
// Borrowed from the loaded image and not freed here. RunMenu sets it to NULL after the first
// dispatch, so later passes no longer see the caller's code.
CONST VOID *mLoadOptions;
UINT32 mLoadOptionsSize;
EFI_HII_HANDLE mStartupMenuHii;

namespace {

// Indexed by slot: slot 0 is F4 and slot 4 is F8, the same order as the hotkeys and the
// STARTUP_ACTION_ENTRY_F4 + Slot codes.
EFI_GUID *const kEntryGuids[STARTUP_ENTRY_SLOTS] = {
    &gStartupMenuEntryF4ProtocolGuid, &gStartupMenuEntryF5ProtocolGuid, &gStartupMenuEntryF6ProtocolGuid,
    &gStartupMenuEntryF7ProtocolGuid, &gStartupMenuEntryF8ProtocolGuid};

BOOLEAN SetupItemHidden() {
  return LibPcdGetExBool(&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden);
}

// The caller's action: a block shorter than a UINT16 counts as none.
UINT16 LoadOptionsAction() {
  if (mLoadOptions == NULL || mLoadOptionsSize < sizeof(UINT16)) return STARTUP_ACTION_CONTINUE;
  UINT16 Action = 0;
  // CopyMem is used because the caller's block need not be aligned for a UINT16.
  CopyMem(&Action, mLoadOptions, sizeof(Action));
  return Action;
}

// Both paths return pool memory that ChooseFromMenu frees; the fallback copies 13 characters, 26
// bytes, terminator included.
CHAR16 *MenuTitle() {
  CHAR16 *Title = GetStringWithFallback(mStartupMenuHii, STR_STARTUP_MENU);
  return Title != NULL ? Title : (CHAR16 *)AllocateCopyPool(sizeof(u"Startup Menu"), u"Startup Menu");
}

// Shows the menu until the user takes an item (ESC shows it again). A
// dialog that fails otherwise leaves the previous choice in force, except
// one that cannot be shown at all: nobody could choose, asking again would
// fail again, and the previous choice would be started once more on every
// pass, so the boot goes on.
UINT16 ChooseFromMenu(DIALOG_SERVICE_PROTOCOL *Dialog, DIALOG_ITEM **Items, UINT16 *Hotkeys, UINT64 *Selected) {
  SetGopMode1024x768();
  CHAR16 *Title = MenuTitle();
  EFI_STATUS Status;
  do {
    // The dialog works on a copy, so a failure cannot disturb the previous choice.
    UINT64 Value = *Selected;
    Status = Dialog->ChooseWithHotkeys(Title, NULL, NULL, Items, Hotkeys, TRUE, TRUE, 0, &Value, FALSE, 0);
    if (!EFI_ERROR(Status)) *Selected = Value;
  } while (Status == EFI_ABORTED);
  if (Title != NULL) FreePool(Title);
  if (Status == EFI_OUT_OF_RESOURCES) return STARTUP_ACTION_CONTINUE;
  return (UINT16)*Selected;
}

VOID RunMenu(DIALOG_SERVICE_PROTOCOL *Dialog, DIALOG_ITEM **Items, UINT16 *Hotkeys) {
  UINTN Count = BuildStartupMenuItems(Items, Hotkeys);
  UINT16 Action = STARTUP_ACTION_CONTINUE;
  UINT64 Selected = MAX_UINT64;
  BOOLEAN ExitMenu = FALSE;
  BOOLEAN LanguageChanged = FALSE;
  for (;;) {
    if (mLoadOptions != NULL) Action = LoadOptionsAction();
    // A caller that passes STARTUP_ACTION_SHOW_MENU gets the menu at once; another code is carried
    // out first, and the menu follows unless that action set ExitMenu.
    if (Action == STARTUP_ACTION_SHOW_MENU) Action = ChooseFromMenu(Dialog, Items, Hotkeys, &Selected);
    DispatchStartupAction(Action, &ExitMenu, &LanguageChanged);
    mLoadOptions = NULL;
    Action = STARTUP_ACTION_SHOW_MENU;
    const BOOLEAN Hidden = SetupItemHidden();
    if (!LanguageChanged && !ExitMenu && !Hidden) continue;
    // The texts may be stale (another language) or the setup item may have
    // come or gone: the items are built afresh.
    FreeMenuItems(Items);
    if (LanguageChanged || Hidden) {
      Count = 0;
      // DispatchStartupAction writes this flag for the language action alone, so without the reset
      // every later pass would rebuild the items.
      LanguageChanged = FALSE;
    }
    if (ExitMenu) break;
    Count = BuildStartupMenuItems(Items, Hotkeys);
  }
  (void)Count;
}

}  // namespace

UINTN BuildStartupMenuItems(DIALOG_ITEM **Items, UINT16 *Hotkeys) {
  UINTN Count = 0;
  SetMem16(Hotkeys, MENU_ITEM_SLOTS * sizeof(UINT16), 0);
  auto Add = [&](EFI_STRING_ID Id, UINT64 Value, UINT16 Hotkey) {
    Hotkeys[Count] = Hotkey;
    AddMenuItem(Items, &Count, Id, Value, &gPrebootChooserAppFileGuid);
  };
  Add(STR_CONTINUE_BOOT, STARTUP_ACTION_CONTINUE, 0);
  Add(STR_SYSTEM_INFORMATION, STARTUP_ACTION_SYSTEM_INFO, STARTUP_HOTKEY(1));
  Add(STR_SYSTEM_DIAGNOSTICS, STARTUP_ACTION_DIAGNOSTICS, STARTUP_HOTKEY(2));
  Add(STR_OPTION_ROM_MANAGEMENT, STARTUP_ACTION_OPTION_ROMS, STARTUP_HOTKEY(3));
  for (UINTN Slot = 0; Slot < STARTUP_ENTRY_SLOTS; Slot++) {
    STARTUP_MENU_ENTRY_PROTOCOL *Entry = mStartupEntries[Slot];
    if (Entry == NULL || Entry->PackageList == NULL) continue;
    // The key belongs to the slot, not to the position in the menu: slot 1 gives 0x0B + 5 - 1 =
    // 0x0F, which is F5, even when slot 0 is absent.
    Hotkeys[Count] = STARTUP_HOTKEY(4 + Slot);
    AddMenuItem(Items, &Count, Entry->StringId, STARTUP_ACTION_ENTRY_F4 + Slot, Entry->PackageList);
  }
  Add(STR_BOOT_MENU, STARTUP_ACTION_BOOT_MENU, STARTUP_HOTKEY(9));
  if (!SetupItemHidden()) Add(STR_BIOS_SETUP, STARTUP_ACTION_SETUP, STARTUP_HOTKEY(10));
  Add(STR_SYSTEM_RESTORE, STARTUP_ACTION_RECOVERY, STARTUP_HOTKEY(11));
  if (IsNetworkBootAvailable()) Add(STR_NETWORK_BOOT, STARTUP_ACTION_NETWORK_BOOT, STARTUP_HOTKEY(12));
  // AddSetupStringItem is given no hotkey. If the item before it was not added, Count has not
  // moved and that item's key would still stand in this slot.
  Hotkeys[Count] = 0;
  AddSetupStringItem(Items, &Count, SETUP_INDEX_SELECT_LANGUAGE, STARTUP_ACTION_LANGUAGE);
  Add(STR_UPDATE_SYSTEM_BIOS, STARTUP_ACTION_FIRMWARE_UPDATE, 0);
  return Count;
}

EFI_STATUS EFIAPI PrebootChooserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootManagerLibSetImageContext(ImageHandle, &gPrebootChooserAppFileGuid);
  for (UINTN Slot = 0; Slot < STARTUP_ENTRY_SLOTS; Slot++) {
    if (EFI_ERROR(gBS->LocateProtocol(kEntryGuids[Slot], NULL, (VOID **)&mStartupEntries[Slot]))) {
      mStartupEntries[Slot] = NULL;
    }
  }
  ClearBootLogo();
  // A zero timeout turns the watchdog off, since the menu may wait for the user indefinitely.
  gBS->SetWatchdogTimer(0, 0, 0, NULL);
  mStartupMenuHii = HiiAddPackages(&gPrebootChooserAppFileGuid, NULL, PrebootChooserStrings, NULL);

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
      Loaded != NULL) {
    mLoadOptions = Loaded->LoadOptions;
    mLoadOptionsSize = Loaded->LoadOptionsSize;
  }

  DIALOG_SERVICE_PROTOCOL *Dialog = NULL;
  DIALOG_ITEM **Items = NULL;
  UINT16 *Hotkeys = NULL;
  // The actions call through mAdminGate without a NULL check, so the menu runs only when the gate
  // is present.
  if (!EFI_ERROR(gBS->LocateProtocol(&gAdminPasswordGateProtocolGuid, NULL, (VOID **)&mAdminGate)) &&
      mAdminGate != NULL &&
      !EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, NULL, (VOID **)&Dialog)) && Dialog != NULL) {
    Items = (DIALOG_ITEM **)AllocateZeroPool(MENU_ITEM_SLOTS * sizeof(DIALOG_ITEM *));
    Hotkeys = (UINT16 *)AllocateZeroPool(MENU_ITEM_SLOTS * sizeof(UINT16));
    if (Items != NULL && Hotkeys != NULL) RunMenu(Dialog, Items, Hotkeys);
  }
  if (Items != NULL) {
    FreeMenuItems(Items);
    FreePool(Items);
  }
  if (Hotkeys != NULL) FreePool(Hotkeys);
  if (mStartupMenuHii != NULL) HiiRemovePackages(mStartupMenuHii);
  mStartupMenuHii = NULL;
  return EFI_SUCCESS;
}
