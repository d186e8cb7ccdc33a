/** @file
  The question handlers: defaults and exit actions, the fast-boot and
  option-ROM bits of the extended CMOS bank, the editing of tags, machine
  data, feature byte and build id in the browser's copy, and the
  administrator-password check of the security defaults.
**/
#include "QuestionHandlers.h"

#include <ConfigPagesStrings.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/FactoryData.h>
#include <Guid/FvApplications.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiMenuSupport.h>
#include <Library/UiSetupSupport.h>
#include <Library/UiSupportLib.h>
#include <Protocol/PasswordStore.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupDefaults.h>
#include <Protocol/SetupExitPrompt.h>
#include <Protocol/SimpleTextOut.h>

BOOLEAN mPasswordChangedFlag;

// One module-wide entry, rewritten for every request.
static SETUP_DEFAULTS_ENTRY mDefaultsEntry;

SETUP_DEFAULTS_REQUEST FreshDefaultsRequest(VOID) {
  mDefaultsEntry = {SETUP_DEFAULTS_ENTRY_KIND, 0, 0};
  SETUP_DEFAULTS_REQUEST Request = {};
  Request.Count = 1;
  Request.Entries = &mDefaultsEntry;
  return Request;
}

namespace {

constexpr UINT8 kCmosFastBoot = 0x6B;
constexpr UINT8 kFastBootBit = 0x01;
constexpr UINT8 kCmosHotkeyShift = 0x6C;
constexpr UINT8 kCmosHotkeyScan = 0x6D;
constexpr UINT8 kCmosHotkeyChar = 0x6E;
constexpr UINT8 kScanF3 = 0x0D;
constexpr UINT16 kPasswordMaxChars = 32;

template <class T> T *Locate(EFI_GUID *Guid) {
  T *Protocol = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, reinterpret_cast<VOID **>(&Protocol)))) return nullptr;
  return Protocol;
}

[[noreturn]] VOID ResetCold() {
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  for (;;) {
  }
}

// The fast-boot bit follows Fast Boot and the launch policy at once, before
// the user saves. Changes the user does not keep must not leave the next
// start a fast (or a full) boot he never saved, so the bit as it stood before
// the first of these writes is remembered and put back on every exit that
// does not save them: a discard, or the security defaults. (Only the
// bit: a recovery boot clears it on purpose, so the stored Fast Boot setting
// is not the value to go back to.)
BOOLEAN mFastBootBitChanged;
UINT8 mFastBootBitBefore;
BOOLEAN mListeningForDiscard;

VOID EFIAPI RestoreFastBootBitOnDiscard(EFI_EVENT Event, VOID *Context);

VOID WriteFastBootByte(UINT8 Value) {
  if (!mFastBootBitChanged) {
    mFastBootBitBefore = UINT8(ReadExtendedCmos(kCmosFastBoot) & kFastBootBit);
    mFastBootBitChanged = TRUE;
    // The browser's discard is a named event: listen from now on.
    EFI_EVENT Event = nullptr;
    if (!mListeningForDiscard &&
        !EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RestoreFastBootBitOnDiscard, nullptr, &Event))) {
      VOID *Registration = nullptr;
      mListeningForDiscard =
          !EFI_ERROR(gBS->RegisterProtocolNotify(&gSetupChangesDiscardedEventGuid, Event, &Registration));
      if (!mListeningForDiscard) gBS->CloseEvent(Event);
    }
  }
  WriteExtendedCmos(kCmosFastBoot, &Value);
}

VOID RestoreFastBootBit() {
  if (!mFastBootBitChanged) return;
  UINT8 Value = UINT8((ReadExtendedCmos(kCmosFastBoot) & ~kFastBootBit) | mFastBootBitBefore);
  WriteExtendedCmos(kCmosFastBoot, &Value);
  mFastBootBitChanged = FALSE;
}

// Applying defaults changes the stored Fast Boot setting itself: the bit
// follows what the defaults service left there. Without the service nothing
// was applied, and without a readable setting nothing is known: the bit goes
// back as setup found it.
VOID FastBootBitFromStoredSetting(BOOLEAN DefaultsApplied) {
  UINT8 Options[QX_BOOT_OPTIONS_SIZE] = {};
  UINTN Size = sizeof(Options);
  if (!DefaultsApplied ||
      EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(QX_BOOT_OPTIONS_VARIABLE_NAME), &gSetupOptionsVariableGuid,
                                 nullptr, &Size, Options)) ||
      Size != sizeof(Options)) {
    RestoreFastBootBit();
    return;
  }
  UINT8 Value = ReadExtendedCmos(kCmosFastBoot);
  UINT8 Wanted = Options[QX_BOOT_OPTIONS_FAST_BOOT] == 1 ? UINT8(Value | kFastBootBit) : UINT8(Value & ~kFastBootBit);
  if (Wanted != Value) WriteExtendedCmos(kCmosFastBoot, &Wanted);
  mFastBootBitChanged = FALSE;
}

VOID EFIAPI RestoreFastBootBitOnDiscard(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  RestoreFastBootBit();
}

BOOLEAN Owns(SETUP_CALLBACK_ARGS *Args, UINT16 First, UINT16 Last = 0) {
  if (Args == nullptr) return FALSE;
  UINT16 Id = Args->QuestionId;
  return Last == 0 ? Id == First : (Id >= First && Id <= Last);
}

// Edits the CHAR16 field at FieldChar (Chars wide) of a variable in the
// browser's copy; Check, when given, must accept the edited field before it
// is written back.
EFI_STATUS EditBrowserField(EFI_GUID *Guid, CONST CHAR16 *Name, UINTN Size, UINTN FieldChar, UINT16 Chars,
                            CONST CHAR16 *Title, BOOLEAN ClearNote, EFI_STATUS (*Check)(CHAR16 *Field, UINT16 Chars)) {
  auto *Data = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!HiiGetBrowserData(Guid, Name, Size, Data)) {
    FreePool(Data);
    return EFI_NOT_FOUND;
  }
  CHAR16 *Field = reinterpret_cast<CHAR16 *>(Data) + FieldChar;
  EFI_STATUS Status = EditTextField(Field, Chars, Title, ClearNote);
  if (!EFI_ERROR(Status) && Check != nullptr) Status = Check(Field, Chars);
  if (!EFI_ERROR(Status) && !HiiSetBrowserData(Guid, Name, Size, Data, nullptr)) Status = EFI_NOT_FOUND;
  FreePool(Data);
  return Status;
}

EFI_STATUS EditWithTitleId(EFI_GUID *Guid, CONST CHAR16 *Name, UINTN Size, UINTN FieldChar, UINT16 Chars,
                           EFI_STRING_ID TitleId, BOOLEAN ClearNote,
                           EFI_STATUS (*Check)(CHAR16 *Field, UINT16 Chars) = nullptr) {
  CHAR16 *Title = GetSetupString(TitleId);
  EFI_STATUS Status = EditBrowserField(Guid, Name, Size, FieldChar, Chars, Title, ClearNote, Check);
  if (Title != nullptr) FreePool(Title);
  return Status;
}

EFI_STATUS CheckFeatureByte(CHAR16 *Field, UINT16 Chars) {
  CHAR16 Text[FACTORY_CONFIG_VARIABLE_SIZE / sizeof(CHAR16) + 1] = {};
  CopyMem(Text, Field, Chars * sizeof(CHAR16));
  FACTORY_DATA_REQUEST Request = {};
  Request.Type = FACTORY_DATA_CHECK_FEATURE_BYTE;
  Request.Data = Text;
  Request.Status = EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(SendFactoryDataWrite(&Request))) return EFI_SUCCESS;
  ShowSetupMessage(STR_FEATURE_BYTE, FALSE, 0, STR_OK, 1, UINTN(STR_FEATURE_BYTE_CRC));
  return EFI_CRC_ERROR;
}

BOOLEAN ManufacturingMode() {
  auto *Mode = Locate<MANUFACTURING_MODE_PROTOCOL>(&gManufacturingModeProtocolGuid);
  return Mode != nullptr && Mode->IsManufacturingMode();
}

}  // namespace

VOID CompletePasswordChanges(BOOLEAN Commit) {
  auto *Store = Locate<PASSWORD_STORE_PROTOCOL>(&gPasswordStoreProtocolGuid);
  if (Store == nullptr) return;
  BOOLEAN WasManufacturing = ManufacturingMode();
  Store->CompleteChanges(Commit);
  if (WasManufacturing && !ManufacturingMode()) {
    // Ending manufacturing mode changes the security options: show them.
    UINT8 Options[sizeof(QX_SECURITY_OPTIONS)] = {};
    UINTN Size = sizeof(Options);
    if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(QX_SECURITY_OPTIONS_NAME), &gSetupOptionsVariableGuid,
                                    nullptr, &Size, Options))) {
      HiiSetBrowserData(&gSetupOptionsVariableGuid, QX_SECURITY_OPTIONS_NAME, sizeof(Options), Options, nullptr);
    }
  }
}

BOOLEAN CheckAdminPassword(VOID) {
  UINT8 Smc = 0;
  ReadSmcInProgress(&Smc);
  if (Smc != 0) return TRUE;
  auto *Store = Locate<PASSWORD_STORE_PROTOCOL>(&gPasswordStoreProtocolGuid);
  auto *Dialog = Locate<PASSWORD_DIALOG_PROTOCOL>(&gPasswordDialogProtocolGuid);
  UINT8 Record[PASSWORD_RECORD_SIZE] = {};
  UINT8 IsSet = 0;
  if (Store != nullptr) {
    UINTN Size = sizeof(Record);
    if (EFI_ERROR(Store->GetPasswordRecord(ADMIN_PASSWORD_NAME, u"", &Size, Record, &IsSet))) IsSet = 0;
  }
  if (IsSet != 1) return TRUE;  // no administrator password
  // A password exists but nobody can be asked for it: the action is refused.
  if (Dialog == nullptr) return FALSE;
  CHAR16 *Title = GetSetupStringNoFallback(STR_ADMIN_PASSWORD);
  CHAR16 *Prompt = GetSetupStringNoFallback(STR_ENTER_ADMIN_PASSWORD);
  CHAR16 *Lines[1] = {Prompt};
  UINT16 Length = 0;
  CHAR16 *Typed = nullptr;
  EFI_STATUS Status = Dialog->ReadPassword(Title, 1, Lines, 1, kPasswordMaxChars, &Length, &Typed);
  BOOLEAN Accepted = FALSE;
  if (Status == EFI_ABORTED) {
    Accepted = FALSE;
  } else if (EFI_ERROR(Status)) {
    ShowSetupMessage(STR_ADMIN_PASSWORD, FALSE, 0, STR_OK, 1, UINTN(STR_INVALID_PASSWORD));
  } else {
    Accepted = Typed != nullptr && Store->VerifyPassword(Record, 1, 0, Typed, UINTN(Length) * sizeof(CHAR16));
    if (IsAudioAlertEnabled()) SoundAudioAlert(Accepted);
    if (!Accepted) ShowSetupMessage(STR_ADMIN_PASSWORD, FALSE, 0, STR_OK, 1, UINTN(STR_INVALID_PASSWORD));
  }
  if (Typed != nullptr) {
    ZeroMem(Typed, UINTN(Length) * sizeof(CHAR16));
    FreePool(Typed);
  }
  ZeroMem(Record, sizeof(Record));
  if (Title != nullptr) FreePool(Title);
  if (Prompt != nullptr) FreePool(Prompt);
  return Accepted;
}

EFI_STATUS CheckClearPasswordJumper(VOID) {
  QX_SECURITY_OPTIONS Options = {};
  BOOLEAN Read = HiiGetBrowserData(&gSetupOptionsVariableGuid, QX_SECURITY_OPTIONS_NAME, sizeof(Options),
                                   reinterpret_cast<UINT8 *>(&Options));
  PLATFORM_QUERY_MESSAGE Query = {PLATFORM_QUERY_JUMPER_STATE, 0};
  BOOLEAN Answered = SendPlatformQuery(&Query);
  BOOLEAN NeedsJumper = Read && Options.ClearPasswordJumperPolicy == 1;
  // With the policy on, an unanswered query must not read as "jumper present".
  if (NeedsJumper && (!Answered || Query.Value != 0)) {
    ShowSetupMessage(STR_JUMPER_TITLE, FALSE, 0, STR_CONFIRM, 3, UINTN(STR_JUMPER_LINE1), UINTN(STR_JUMPER_LINE2),
                     UINTN(STR_EMPTY));
    return EFI_INVALID_PARAMETER;
  }
  return Read ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Diagnostics run in the console's largest mode; setup comes back at 1024x768.
EFI_STATUS EFIAPI LaunchDiagnosticsHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1001)) return EFI_INVALID_PARAMETER;
  SetLargestGopMode();
  if (gST->ConOut != nullptr) gST->ConOut->ClearScreen(gST->ConOut);
  LaunchDiagnosticsApp();
  SetGopMode1024x768();
  if (gST->ConOut != nullptr) gST->ConOut->ClearScreen(gST->ConOut);
  return EFI_SUCCESS;
}
// The BIOS update from local media; what the launch did does not matter to the page.
EFI_STATUS EFIAPI LaunchFirmwareUpdateHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1002)) return EFI_INVALID_PARAMETER;
  FIRMWARE_UPDATE_LOAD_OPTIONS Options;
  ZeroMem(&Options, sizeof(Options));
  Options.Request = FIRMWARE_UPDATE_REQUEST_LOCAL_MEDIA;
  EFI_HANDLE Image = nullptr;
  LaunchFvApplication(&gFirmwareUpdateAppFileGuid, &Options, sizeof(Options), &Image);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ApplyCustomDefaultsHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1004)) return EFI_INVALID_PARAMETER;
  auto *Defaults = Locate<SETUP_DEFAULTS_PROTOCOL>(&gSetupDefaultsProtocolGuid);
  if (Defaults != nullptr) {
    SETUP_DEFAULTS_REQUEST Request = FreshDefaultsRequest();
    Defaults->ApplyCustomDefaults(&Request);
  }
  FastBootBitFromStoredSetting(Defaults != nullptr);
  ResetCold();
}

EFI_STATUS EFIAPI ApplyFactoryDefaultsHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1005)) return EFI_INVALID_PARAMETER;
  auto *Defaults = Locate<SETUP_DEFAULTS_PROTOCOL>(&gSetupDefaultsProtocolGuid);
  if (Defaults != nullptr) {
    SETUP_DEFAULTS_REQUEST Request = FreshDefaultsRequest();
    Defaults->ApplyFactoryDefaults(&Request);
  }
  FastBootBitFromStoredSetting(Defaults != nullptr);
  ResetCold();
}

EFI_STATUS EFIAPI RestoreSecurityDefaultsHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x201C, 0x201D)) return EFI_INVALID_PARAMETER;
  if (!CheckAdminPassword()) return EFI_SUCCESS;
  CompletePasswordChanges(FALSE);
  if (auto *Defaults = Locate<SETUP_DEFAULTS_PROTOCOL>(&gSetupDefaultsProtocolGuid)) {
    SETUP_DEFAULTS_REQUEST Request = FreshDefaultsRequest();
    if (Defaults->RestoreSecurityDefaults(&Request) == EFI_SUCCESS) {
      // Only the security settings were restored: every other change is
      // left unsaved, Fast Boot's included.
      RestoreFastBootBit();
      ResetCold();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IgnoreChangesAndExitHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1006)) return EFI_INVALID_PARAMETER;
  CompletePasswordChanges(FALSE);
  RestoreFastBootBit();
  ResetCold();
}

EFI_STATUS EFIAPI SaveChangesAndExitHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1007)) return EFI_INVALID_PARAMETER;
  auto *Prompt = Locate<SETUP_EXIT_PROMPT_PROTOCOL>(&gSetupExitPromptProtocolGuid);
  if (Prompt != nullptr && Prompt->ConfirmSaveAndExit()) ResetCold();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OptionRomManagementHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0xF001)) return EFI_INVALID_PARAMETER;
  auto *Prompt = Locate<SETUP_EXIT_PROMPT_PROTOCOL>(&gSetupExitPromptProtocolGuid);
  if (Prompt == nullptr || !Prompt->ConfirmExitWithChoice()) return EFI_SUCCESS;
  // The next start enters option-ROM management as if F3 had been pressed.
  UINT8 Scan = kScanF3, Zero = 0;
  WriteExtendedCmos(kCmosHotkeyScan, &Scan);
  WriteExtendedCmos(kCmosHotkeyShift, &Zero);
  WriteExtendedCmos(kCmosHotkeyChar, &Zero);
  ResetCold();
}

EFI_STATUS EFIAPI OptionRomPolicyHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x3001)) return EFI_INVALID_PARAMETER;
  WriteFastBootByte(UINT8(ReadExtendedCmos(kCmosFastBoot) & ~kFastBootBit));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FastBootHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x3002)) return EFI_INVALID_PARAMETER;
  UINT8 Options[QX_BOOT_OPTIONS_SIZE] = {};
  if (!HiiGetBrowserData(&gSetupOptionsVariableGuid, QX_BOOT_OPTIONS_VARIABLE_NAME, sizeof(Options), Options)) {
    return EFI_NOT_FOUND;
  }
  UINT8 Value = ReadExtendedCmos(kCmosFastBoot);
  WriteFastBootByte(Options[QX_BOOT_OPTIONS_FAST_BOOT] == 1 ? UINT8(Value | kFastBootBit)
                                                             : UINT8(Value & ~kFastBootBit));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EditTagHandler(SETUP_CALLBACK_ARGS *Args) {
  if (Owns(Args, 0x2000)) {
    return EditWithTitleId(&gSetupOptionsVariableGuid, QX_TAGS_VARIABLE_NAME, sizeof(QX_TAGS), 0,
                           QX_TAGS_ASSET_TAG_CHARS, STR_ASSET_TRACKING_NUMBER, TRUE);
  }
  if (Owns(Args, 0x2005)) {
    return EditWithTitleId(&gSetupOptionsVariableGuid, QX_TAGS_VARIABLE_NAME, sizeof(QX_TAGS),
                           QX_TAGS_ASSET_TAG_CHARS, QX_TAGS_OWNERSHIP_TAG_CHARS, STR_OWNERSHIP_TAG, TRUE);
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI EditMachineUniqueDataHandler(SETUP_CALLBACK_ARGS *Args) {
  struct FIELD {
    UINTN FirstChar;
    UINT16 Chars;
    EFI_STRING_ID Title;
  };
  static CONST FIELD kFields[] = {
      {0, QX_MUD_SERIAL_NUMBER_CHARS, STR_SERIAL_NUMBER},
      {33, QX_MUD_SKU_NUMBER_CHARS, STR_SKU_NUMBER},
      {82, QX_MUD_FAMILY_CHARS, STR_PRODUCT_FAMILY},
      {131, QX_MUD_BOARD_SERIAL_NUMBER_CHARS, STR_BOARD_CT_NUMBER},
      {146, QX_MUD_PRODUCT_NAME_CHARS, STR_PRODUCT_NAME},
  };
  if (!Owns(Args, 0x100A, 0x100E)) return EFI_INVALID_PARAMETER;
  CONST FIELD &Field = kFields[Args->QuestionId - 0x100A];
  return EditWithTitleId(&gFactoryDataVariableGuid, QX_MUD_VARIABLE_NAME, sizeof(QX_MUD), Field.FirstChar,
                         Field.Chars, Field.Title, TRUE);
}

EFI_STATUS EFIAPI EditBuildIdHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1009)) return EFI_INVALID_PARAMETER;
  return EditWithTitleId(&gFactoryDataVariableGuid, BUILD_ID_VARIABLE_NAME, BUILD_ID_VARIABLE_SIZE, 0, 55,
                         STR_BUILD_ID, TRUE);
}

EFI_STATUS EFIAPI EditFeatureByteHandler(SETUP_CALLBACK_ARGS *Args) {
  if (!Owns(Args, 0x1008)) return EFI_INVALID_PARAMETER;
  return EditWithTitleId(&gFactoryDataVariableGuid, FACTORY_CONFIG_VARIABLE_NAME, FACTORY_CONFIG_VARIABLE_SIZE, 0,
                         250, STR_FEATURE_BYTE, FALSE, CheckFeatureByte);
}
