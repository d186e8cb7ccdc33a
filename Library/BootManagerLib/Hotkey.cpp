// The hotkey service: key sequences bound to Boot#### options, watched through
// key notifications. A completed sequence makes its option the pending hotkey
// boot, or, during a fast boot (which may skip what the target needs), is
// kept in the extended CMOS bank across a warm reset.
#include "BootManagerLibInternal.h"

#include <Guid/HotkeyPromptHii.h>
#include <Library/HiiLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/SimpleTextOut.h>

namespace {

LIST_ENTRY mHotkeyList = {&mHotkeyList, &mHotkeyList};
EFI_EVENT mHotkeyTriggered = NULL;
BOOT_OPTION mPendingHotkeyBoot = {LOAD_OPTION_NUMBER_UNASSIGNED};

struct PromptEntry {
  UINT16 ScanCode;
  UINT16 StringId;
};
constexpr PromptEntry kPromptTable[] = {
    {0x17, HOTKEY_PROMPT_STR_STARTUP_MENU},        // ESC
    {0x0B, HOTKEY_PROMPT_STR_SYSTEM_INFORMATION},  // F1
    {0x0C, HOTKEY_PROMPT_STR_DIAGNOSTICS},         // F2
    {0x0D, HOTKEY_PROMPT_STR_OPTION_ROM},          // F3
    {0x13, HOTKEY_PROMPT_STR_BOOT_MENU},           // F9
    {0x14, HOTKEY_PROMPT_STR_SETUP},               // F10
    {0x15, HOTKEY_PROMPT_STR_FACTORY_RECOVERY},    // F11
    {0x16, HOTKEY_PROMPT_STR_NETWORK_BOOT},        // F12
    {0x00, HOTKEY_PROMPT_STR_BLANK},               // a character key
};

constexpr UINTN kPromptClearWidth = 69;

// The list lock: the key notifications and the stop run at different TPLs.
EFI_TPL LockList() { return gBS->RaiseTPL(TPL_NOTIFY); }
VOID UnlockList(EFI_TPL Old) { gBS->RestoreTPL(Old); }

BOOT_HOTKEY *FromLink(LIST_ENTRY *Link) {
  return (BOOT_HOTKEY *)((UINT8 *)Link - __builtin_offsetof(BOOT_HOTKEY, Link));
}

UINT8 ShiftClass(UINT32 ShiftState) {
  if (ShiftState & (EFI_LEFT_ALT_PRESSED | EFI_RIGHT_ALT_PRESSED)) return 4;
  if (ShiftState & (EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED)) return 2;
  if (ShiftState & (EFI_LEFT_SHIFT_PRESSED | EFI_RIGHT_SHIFT_PRESSED)) return 1;
  return 0;
}

BOOLEAN KeyMatches(CONST EFI_KEY_DATA *Pressed, CONST EFI_KEY_DATA *Expected) {
  if (Pressed->Key.ScanCode != Expected->Key.ScanCode || Pressed->Key.UnicodeChar != Expected->Key.UnicodeChar) {
    return FALSE;
  }
  // A pressed key without a valid shift state matches any shift state.
  return (Pressed->KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) == 0 ||
         Pressed->KeyState.KeyShiftState == Expected->KeyState.KeyShiftState;
}

VOID ShowPrompt(CHAR16 *Prompt) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  if (ConOut == NULL || ConOut->Mode == NULL) return;
  UINTN Columns = 0, Rows = 0;
  if (EFI_ERROR(ConOut->QueryMode(ConOut, (UINTN)ConOut->Mode->Mode, &Columns, &Rows)) || Rows == 0) return;
  PcdSetBoolS(PcdHotkeyPromptShown, TRUE);
  CHAR16 Blanks[kPromptClearWidth + 1];
  for (UINTN Index = 0; Index < kPromptClearWidth; Index++) Blanks[Index] = u' ';
  Blanks[kPromptClearWidth] = 0;
  ConOut->SetAttribute(ConOut, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK));
  ConOut->SetCursorPosition(ConOut, 0, Rows - 1);
  ConOut->OutputString(ConOut, Blanks);
  ConOut->SetCursorPosition(ConOut, 0, Rows - 1);
  ConOut->OutputString(ConOut, Prompt);
  ConOut->SetCursorPosition(ConOut, 0, 0);
}

// The bound option becomes the pending hotkey boot (none when it cannot be read).
VOID SetPendingHotkeyBoot(UINT16 OptionNumber) {
  if (mPendingHotkeyBoot.OptionNumber != LOAD_OPTION_NUMBER_UNASSIGNED) EfiBootManagerFreeLoadOption(&mPendingHotkeyBoot);
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, OptionNumber);
  if (EFI_ERROR(EfiBootManagerVariableToLoadOption(Name, &mPendingHotkeyBoot, &gEfiGlobalVariableGuid))) {
    ZeroMem(&mPendingHotkeyBoot, sizeof(mPendingHotkeyBoot));
    mPendingHotkeyBoot.OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
  }
}

}  // namespace

LIST_ENTRY *BmHotkeyList(VOID) { return &mHotkeyList; }

VOID BmSetHotkeyTriggeredEvent(EFI_EVENT Event) { mHotkeyTriggered = Event; }

BOOT_OPTION *BmPendingHotkeyBoot(VOID) { return &mPendingHotkeyBoot; }

CHAR16 *GetPackageListString(EFI_GUID *PackageListGuid, UINT16 Id) {
  if (PackageListGuid == NULL) return NULL;
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(PackageListGuid);
  if (Handles == NULL) return NULL;
  EFI_HII_HANDLE Handle = Handles[0];
  FreePool(Handles);
  if (Handle == NULL) return NULL;
  CHAR8 *Supported = HiiGetSupportedLanguages(Handle);
  if (Supported == NULL) return NULL;

  // The platform language when the package has it (or a prefix of it), else
  // the package's first language.
  CHAR8 *First = (CHAR8 *)AllocateCopyPool(AsciiStrLen(Supported) + 1, Supported);
  if (First != NULL) {
    for (UINTN Index = 0; First[Index] != 0; Index++) {
      if (First[Index] == ';') {
        First[Index] = 0;
        break;
      }
    }
  }
  CHAR8 *PlatformLang = NULL;
  GetEfiGlobalVariable2(u"PlatformLang", (VOID **)&PlatformLang, NULL);
  CHAR8 *Best = GetBestLanguage(Supported, FALSE, PlatformLang != NULL ? PlatformLang : "", First, NULL);
  CHAR16 *String = Best != NULL ? HiiGetString(Handle, Id, Best) : NULL;
  if (Best != NULL) FreePool(Best);
  if (PlatformLang != NULL) FreePool(PlatformLang);
  if (First != NULL) FreePool(First);
  FreePool(Supported);
  return String;
}

CHAR16 *GetHotkeyPromptString(EFI_KEY_DATA *Key) {
  if (Key == NULL) return NULL;
  for (const PromptEntry &Entry : kPromptTable) {
    if (Entry.ScanCode == Key->Key.ScanCode) return GetPackageListString(&gHotkeyPromptHiiGuid, Entry.StringId);
  }
  return NULL;
}

namespace {

// What one matching entry of a walk asks for, done once the lock is released:
// reading variables (the prompt's language, the bound Boot####) is not
// allowed at the lock's TPL.
struct HOTKEY_MATCH {
  BOOLEAN Completed;     // the sequence ended with this key and the entry boots
  UINT16 BootOption;
  EFI_KEY_DATA Expected;
};

UINTN HotkeyCount() {
  UINTN Count = 0;
  for (LIST_ENTRY *Link = GetFirstNode(&mHotkeyList); !IsNull(&mHotkeyList, Link); Link = GetNextNode(&mHotkeyList, Link)) {
    Count++;
  }
  return Count;
}

}  // namespace

EFI_STATUS EFIAPI HotkeyKeyNotify(EFI_KEY_DATA *Key) {
  if (Key == NULL) return EFI_SUCCESS;
  EFI_TPL Old = LockList();
  UINTN Entries = HotkeyCount();
  HOTKEY_MATCH *Matches = Entries == 0 ? NULL : (HOTKEY_MATCH *)AllocatePool(Entries * sizeof(HOTKEY_MATCH));
  if (Matches == NULL) {
    // Without room to note the outcome the key is not taken: every sequence
    // stays where it was, and the next key is matched as if this one never came.
    UnlockList(Old);
    return EFI_SUCCESS;
  }
  UINTN MatchCount = 0;
  for (LIST_ENTRY *Link = GetFirstNode(&mHotkeyList); !IsNull(&mHotkeyList, Link); Link = GetNextNode(&mHotkeyList, Link)) {
    BOOT_HOTKEY *Hotkey = FromLink(Link);
    UINT8 Count = Hotkey->CodeCount <= BOOT_HOTKEY_MAX_KEYS ? Hotkey->CodeCount : BOOT_HOTKEY_MAX_KEYS;
    if (Count == 0) continue;
    if (Hotkey->WaitingKey >= Count) Hotkey->WaitingKey = 0;
    EFI_KEY_DATA *Expected = &Hotkey->KeyData[Hotkey->WaitingKey];
    if (!KeyMatches(Key, Expected)) {
      Hotkey->WaitingKey = 0;
      continue;
    }
    HOTKEY_MATCH *Match = &Matches[MatchCount++];
    Match->Completed = FALSE;
    Match->BootOption = Hotkey->BootOption;
    Match->Expected = *Expected;
    Hotkey->WaitingKey++;
    if (Hotkey->WaitingKey == Count) {
      Hotkey->WaitingKey = 0;
      if (mHotkeyTriggered != NULL) gBS->SignalEvent(mHotkeyTriggered);
      Match->Completed = !Hotkey->IsContinue;
    }
  }
  UnlockList(Old);

  for (UINTN Index = 0; Index < MatchCount; Index++) {
    HOTKEY_MATCH *Match = &Matches[Index];
    if (Match->Completed) {
      if (IsFastBootActive()) {
        // Kept for the full start that follows the warm reset.
        UINT8 ScanCode = (UINT8)Match->Expected.Key.ScanCode;
        UINT8 Shift = ShiftClass(Match->Expected.KeyState.KeyShiftState);
        UINT8 Char = (UINT8)Match->Expected.Key.UnicodeChar;
        WriteExtendedCmos(EXTENDED_CMOS_HOTKEY_SCAN_CODE, &ScanCode);
        WriteExtendedCmos(EXTENDED_CMOS_HOTKEY_SHIFT, &Shift);
        WriteExtendedCmos(EXTENDED_CMOS_HOTKEY_CHAR, &Char);
        FreePool(Matches);
        gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
        return EFI_SUCCESS;
      }
      ClearCmosHotkeyRequest();
      SetPendingHotkeyBoot(Match->BootOption);
    }
    CHAR16 *Prompt = GetHotkeyPromptString(Key);
    if (Prompt != NULL) {
      ShowPrompt(Prompt);
      FreePool(Prompt);
    }
  }
  FreePool(Matches);
  return EFI_SUCCESS;
}

VOID EFIAPI BmStopHotkeyService(EFI_EVENT Event, VOID *Context) {
  if (Event != NULL) gBS->CloseEvent(Event);
  EFI_TPL Old = LockList();
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextInputExProtocolGuid, NULL, &Count, &Handles))) {
    Handles = NULL;
    Count = 0;
  }
  while (!IsListEmpty(&mHotkeyList)) {
    LIST_ENTRY *Link = GetFirstNode(&mHotkeyList);
    BOOT_HOTKEY *Hotkey = FromLink(Link);
    UINT8 Keys = Hotkey->CodeCount <= BOOT_HOTKEY_MAX_KEYS ? Hotkey->CodeCount : BOOT_HOTKEY_MAX_KEYS;
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *TextInEx = NULL;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleTextInputExProtocolGuid, (VOID **)&TextInEx)) ||
          TextInEx == NULL) {
        continue;
      }
      for (UINTN Key = 0; Key < Keys; Key++) {
        // Registering the same key and function again hands back the
        // notification that arming made; unregistering it removes that one.
        VOID *Notify = NULL;
        if (!EFI_ERROR(TextInEx->RegisterKeyNotify(TextInEx, &Hotkey->KeyData[Key], HotkeyKeyNotify, &Notify))) {
          TextInEx->UnregisterKeyNotify(TextInEx, Notify);
        }
      }
    }
    RemoveEntryList(Link);
    FreePool(Hotkey);
  }
  if (Handles != NULL) FreePool(Handles);
  UnlockList(Old);
}
