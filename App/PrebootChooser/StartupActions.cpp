/** @file
  The Startup Menu's actions: the firmware-volume applications, the Boot
  Menu, the extension entries, the recovery and network boots, and the
  language dialog.
**/
#include "PrebootChooser.h"

#include <Guid/FvApplications.h>
#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupOptionsVariable.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UiMenuSupport.h>
#include <Protocol/KeyboardLayout.h>
#include <Protocol/SimpleTextOut.h>

namespace {

// Carries out the action codes of the Startup Menu. DispatchStartupAction maps a code to the
// launch of a firmware-volume application or to one of the helpers here, and reports back through
// two flags: *ExitMenu ends the caller's loop, *LanguageChanged makes it rebuild the items. Except
// for a recovery, a refused action leaves both flags alone, which brings the menu back. Protected
// actions ask mAdminGate first, through its access check or, when a byte of QX_SecurityOptions
// demands it, through its password prompt. mAdminGate must therefore be set before the first
// dispatch.
VOID ClearConsole() {
  if (gST->ConOut != NULL) gST->ConOut->ClearScreen(gST->ConOut);
}

BOOLEAN AdminAccessGranted() { return !EFI_ERROR(mAdminGate->CheckAccess()); }

// A NULL prompt member counts as a refusal.
BOOLEAN AdminPasswordAccepted() {
  return mAdminGate->PromptAdminPassword != NULL && !EFI_ERROR(mAdminGate->PromptAdminPassword());
}

EFI_STATUS Launch(EFI_GUID *App, CONST VOID *Options, UINT32 Size) {
  EFI_HANDLE Image = NULL;
  return LaunchFvApplication(App, Options, Size, &Image);
}

VOID LaunchSetupApp(UINT8 Option) { Launch(&gSetupAppFileGuid, &Option, sizeof(Option)); }

VOID RunExtensionEntry(UINT16 Action, BOOLEAN *ExitMenu) {
  // Only the codes for F4 to F8 get here, so the difference is a slot from 0 to 4;
  // STARTUP_ACTION_ENTRY_F4 + 2 gives slot 2, the F6 entry.
  STARTUP_MENU_ENTRY_PROTOCOL *Entry = mStartupEntries[Action - STARTUP_ACTION_ENTRY_F4];
  if (Entry == NULL || Entry->Invoke == NULL) return;
  Entry->Invoke();
  // Read after Invoke, so the entry can decide during the call whether the menu ends.
  if (!Entry->ExitMenu) return;
  *ExitMenu = TRUE;
  if (Action == STARTUP_ACTION_ENTRY_F4) SetLargestGopMode();
}

VOID RunRecovery(BOOLEAN *ExitMenu) {
  if (GetRecoveryHandleVariable(u"Gpt_OS_Recovery_Handle") != 0 ||
      GetRecoveryHandleVariable(u"Mbr_OS_Recovery_Handle") != 0) {
    // The password is asked for only when the policy byte is set. A refusal skips the recovery but
    // not the exit below, so the menu ends in either case.
    if (!SecurityPolicyByteSet(SECURITY_BYTE_SYSTEM_RESTORE) || AdminPasswordAccepted()) {
      SetLargestGopMode();
      BootOsRecovery();
    }
  }
  *ExitMenu = TRUE;
  SetLargestGopMode();
}

VOID RunNetworkBootMenu(BOOLEAN *ExitMenu) {
  // Checked again because a code from the caller's load options arrives here even if the menu left
  // the item out.
  if (!IsNetworkBootAvailable()) {
    *ExitMenu = TRUE;
    SetLargestGopMode();
    return;
  }
  // A refusal returns with *ExitMenu untouched, so the user is back in the menu.
  if (SecurityPolicyByteSet(SECURITY_BYTE_NETWORK_BOOT) && !AdminPasswordAccepted()) return;
  const UINT8 NetworkOnly = DEVICE_CHOOSER_NETWORK_ONLY;
  Launch(&gDeviceChooserAppFileGuid, &NetworkOnly, sizeof(NetworkOnly));
}

}  // namespace

// Reads the variable afresh on each call, so a changed policy takes effect at once. With a 14-byte
// variable, index 13 is the last one that can be set and index 14 yields FALSE.
BOOLEAN SecurityPolicyByteSet(UINTN Index) {
  UINT8 *Options = NULL;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariable2(QX_SECURITY_OPTIONS_NAME, &gSetupOptionsVariableGuid, (VOID **)&Options, &Size)) ||
      Options == NULL) {
    return FALSE;
  }
  // A shorter variable lacks the byte: it counts as 0, as a missing variable.
  const BOOLEAN Set = Index < Size && Options[Index] != 0;
  FreePool(Options);
  return Set;
}

VOID SignalBootMenuLaunch(VOID) {
  EFI_HANDLE Handle = NULL;
  // Installing the GUID fires the notifications registered for it with RegisterProtocolNotify; the
  // interface is NULL because only the event matters. It is removed at once, so each launch
  // announces itself on a new handle.
  if (!EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gBootMenuLaunchEventGuid, EFI_NATIVE_INTERFACE, NULL))) {
    gBS->UninstallProtocolInterface(Handle, &gBootMenuLaunchEventGuid, NULL);
  }
}

BOOLEAN IsNetworkBootAvailable(VOID) {
  // Tested first, so that the boot options are not loaded at all while network boot is off.
  if (!IsNetworkBootEnabled()) return FALSE;
  UINTN Count = 0;
  BOOT_OPTION *Options = GetBootOptionList(&Count);
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    Found = IsLegacyNetworkBootOption(&Options[Index]) || IsNetworkBootOption(&Options[Index]);
  }
  if (Options != NULL) EfiBootManagerFreeLoadOptions(Options, Count);
  return Found;
}

BOOLEAN SelectLanguageAndLayout(VOID) {
  DIALOG_SERVICE_PROTOCOL *Dialog = NULL;
  KEYBOARD_LAYOUT_PROTOCOL *Layout = NULL;
  DIALOG_LINE **Lines = NULL;
  DIALOG_ITEM **Items = NULL;
  BOOLEAN Changed = FALSE;
  if (EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, NULL, (VOID **)&Dialog)) || Dialog == NULL) {
    return FALSE;
  }
  Lines = (DIALOG_LINE **)AllocateZeroPool(MENU_HEADER_LINE_SLOTS * sizeof(DIALOG_LINE *));
  Items = (DIALOG_ITEM **)AllocateZeroPool(MENU_ITEM_SLOTS * sizeof(DIALOG_ITEM *));
  if (Lines != NULL && Items != NULL &&
      !EFI_ERROR(gBS->LocateProtocol(&gKeyboardLayoutProtocolGuid, NULL, (VOID **)&Layout)) && Layout != NULL) {
    UINTN LineCount = 0;
    AddMenuHeaderLine(Lines, &LineCount, STR_LAYOUT_NOTE);
    AddMenuHeaderLine(Lines, &LineCount, STR_EMPTY);
    UINTN Count = 0;
    for (UINT32 Index = 0; Index < KEYBOARD_LAYOUT_COUNT; Index++) {
      // The last language has an index of its own. With 15 layouts, Index 0 gives 0x55, Index 13
      // gives 0x62, and Index 14 gives 0x6D instead of 0x63.
      const UINT32 SetupIndex =
          Index + 1 < KEYBOARD_LAYOUT_COUNT ? SETUP_INDEX_LANGUAGE_FIRST + Index : SETUP_INDEX_LANGUAGE_RUSSIAN;
      AddSetupStringItem(Items, &Count, SetupIndex, Index);
    }
    CHAR16 *Title = GetSetupIndexedString(SETUP_INDEX_SELECT_LANGUAGE);
    UINT64 Value = 0;
    if (!EFI_ERROR(Dialog->Choose(Title, NULL, Lines, Items, TRUE, TRUE, 0, &Value, FALSE, 0))) {
      UINT8 Current = 0;
      Layout->GetLayout(&Current);
      // Picking the layout already in force sets nothing and returns FALSE, so the caller has no
      // new language to rebuild its items for.
      if (Current != (UINT8)Value) Changed = !EFI_ERROR(Layout->SetLayout((UINT8)Value, TRUE));
    }
    if (Title != NULL) FreePool(Title);
  }
  if (Lines != NULL) {
    for (UINTN Index = 0; Index < MENU_HEADER_LINE_LIMIT; Index++) {
      if (Lines[Index] == NULL) continue;
      if (Lines[Index]->Text != NULL) FreePool(Lines[Index]->Text);
      FreePool(Lines[Index]);
    }
    FreePool(Lines);
  }
  if (Items != NULL) {
    FreeMenuItems(Items);
    FreePool(Items);
  }
  return Changed;
}

EFI_STATUS DispatchStartupAction(UINT16 Action, BOOLEAN *ExitMenu, BOOLEAN *LanguageChanged) {
  switch (Action) {
    case STARTUP_ACTION_SYSTEM_INFO:
      LaunchSetupApp(SETUP_APP_OPTION_SYSTEM_INFO);
      break;
    case STARTUP_ACTION_DIAGNOSTICS:
    case STARTUP_ACTION_DIAGNOSTICS_FIRST:
    case STARTUP_ACTION_DIAGNOSTICS_FIRST + 1:
    case STARTUP_ACTION_DIAGNOSTICS_LAST:
      SetLargestGopMode();
      ClearConsole();
      // The code this application was started with goes on to the first
      // dispatch only (the kept pointer is cleared after it).
      Launch(&gDiagnosticsAppFileGuid, mLoadOptions, mLoadOptionsSize);
      SetGopMode1024x768();
      ClearConsole();
      break;
    case STARTUP_ACTION_OPTION_ROMS:
      if (!AdminAccessGranted()) break;
      SetLargestGopMode();
      ClearConsole();
      Launch(&gOptionRomManagerAppFileGuid, NULL, 0);
      break;
    case STARTUP_ACTION_ENTRY_F4:
    case STARTUP_ACTION_ENTRY_F4 + 1:
    case STARTUP_ACTION_ENTRY_F4 + 2:
    case STARTUP_ACTION_ENTRY_F4 + 3:
    case STARTUP_ACTION_ENTRY_F8:
      RunExtensionEntry(Action, ExitMenu);
      break;
    case STARTUP_ACTION_BOOT_MENU:
      // Announced before the password check, so also when access is then refused.
      SignalBootMenuLaunch();
      if (SecurityPolicyByteSet(SECURITY_BYTE_BOOT_MENU) && !AdminPasswordAccepted()) break;
      // Without load options DeviceChooserEntry shows the full menu rather than network options
      // only.
      Launch(&gDeviceChooserAppFileGuid, NULL, 0);
      break;
    case STARTUP_ACTION_SETUP:
      if (!AdminAccessGranted()) break;
      SetGopMode1024x768();
      LaunchSetupApp(SETUP_APP_OPTION_SETUP);
      break;
    case STARTUP_ACTION_RECOVERY:
      RunRecovery(ExitMenu);
      break;
    case STARTUP_ACTION_NETWORK_BOOT:
      RunNetworkBootMenu(ExitMenu);
      break;
    case STARTUP_ACTION_FIRMWARE_UPDATE: {
      if (!AdminAccessGranted()) break;
      FIRMWARE_UPDATE_LOAD_OPTIONS Options;
      // Clears the whole block, so that everything but Request reaches the application as 0.
      ZeroMem(&Options, sizeof(Options));
      Options.Request = FIRMWARE_UPDATE_REQUEST_LOCAL_MEDIA;
      Launch(&gFirmwareUpdateAppFileGuid, &Options, sizeof(Options));
      break;
    }
    case STARTUP_ACTION_LANGUAGE:
      if (!AdminAccessGranted()) break;
      *LanguageChanged = SelectLanguageAndLayout();
      break;
    default:
      // Continue Boot, and any code the menu does not know.
      *ExitMenu = TRUE;
      SetLargestGopMode();
      break;
  }
  return EFI_SUCCESS;
}
