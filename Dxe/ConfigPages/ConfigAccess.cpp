/** @file
  The config access of the four form sets: the browser reads and saves the
  forms' variable stores through ExtractConfig and RouteConfig, and question
  callbacks go to the platform's dispatcher.

  Only the stores the four form sets declare (name and GUID) are read or
  written here: a configuration naming any other variable is refused, so
  that a caller cannot read or rewrite arbitrary variables through setup.
**/
#include "ConfigPages.h"

#include <Guid/FactoryData.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Protocol/HiiConfigRouting.h>

namespace {

// "GUID=" 32 hex digits "&NAME=" then 4 hex digits per character.
constexpr UINTN kGuidDigitsAt = 5;
// 5 characters of "GUID=" and 32 digits put the '&' of "&NAME=" at index 37.
constexpr UINTN kGuidEnd = 37;
// Six more characters, "&NAME=", end at index 42, so the name's digits start at 43.
constexpr UINTN kNameDigitsAt = 43;
// A dispatcher that keeps answering "more follow" is not followed for ever.
constexpr UINTN kMaxHandlersPerQuestion = 1024;

BOOLEAN mHandlersRegistered;
// Located by the first callback that needs it and then kept. It goes back to null after a failed
// lookup, so the next callback tries again.
SETUP_CALLBACK_DISPATCH_PROTOCOL *mDispatch;

// Takes either letter case. Anything else gives -1, which callers must test before shifting the
// value into a result.
INTN HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// A Text shorter than Prefix differs at its terminator, so the comparison does not read past it.
BOOLEAN HasPrefix(CONST CHAR16 *Text, CONST CHAR16 *Prefix) { return StrnCmp(Text, Prefix, StrLen(Prefix)) == 0; }

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol)))) {
    return nullptr;
  }
  return Protocol;
}

// What IsDeclaredStore looks for and, in Found, what the walk answers. Both pointers are borrowed
// from the caller.
struct STORE_MATCH {
  CONST EFI_GUID *Guid;
  CONST CHAR16 *Name;
  BOOLEAN Found;
};

// Answers TRUE for a store that does not match and FALSE once one does. GUID and name must both
// agree: the same name under another GUID is a different variable.
BOOLEAN MatchStore(CONST EFI_GUID *Guid, UINT16, UINT16, CONST CHAR8 *Name, UINTN NameMax, VOID *Context) {
  auto *Match = static_cast<STORE_MATCH *>(Context);
  if (!CompareGuid(Guid, Match->Guid)) return TRUE;
  UINTN Index = 0;
  for (; Index < NameMax && Name[Index] != 0; Index++) {
    // The cast through UINT8 keeps bytes from 0x80 up from being sign-extended: 0xE9 compares as
    // 0x00E9, not 0xFFE9. A shorter Match->Name differs at its terminator, which ends the loop
    // before any read beyond it.
    if (CHAR16(UINT8(Name[Index])) != Match->Name[Index]) return TRUE;
  }
  if (Index == NameMax || Match->Name[Index] != 0) return TRUE;  // unterminated or a longer name
  Match->Found = TRUE;
  return FALSE;
}

// Copies a variable's CHAR16 text into a terminated pool string (a full
// field carries no terminator).
CHAR16 *TerminatedText(CONST UINT8 *Data, UINTN Size) {
  // Whole characters only: 7 bytes give 3 characters, in a zeroed buffer of 4 whose last one is
  // the terminator.
  UINTN Chars = Size / sizeof(CHAR16);
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16)));
  if (Text != nullptr) CopyMem(Text, Data, Chars * sizeof(CHAR16));
  return Text;
}

// The request points at a terminated copy of the store's text, which lives only until
// SendFactoryDataWrite returns.
EFI_STATUS WriteFactoryData(UINT8 Type, CONST UINT8 *Data, UINTN Size) {
  CHAR16 *Text = TerminatedText(Data, Size);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  FACTORY_DATA_REQUEST Request = {};
  Request.Type = Type;
  Request.Data = Text;
  Request.Status = EFI_INVALID_PARAMETER;
  EFI_STATUS Status = SendFactoryDataWrite(&Request);
  FreePool(Text);
  return Status;
}

// Copies the stored TPM options over the browser's own copy, which would otherwise keep showing
// the values from before a factory configuration write. If the variable cannot be read, the
// browser's data stays as it is.
VOID RefreshTpmOptionsInBrowser() {
  UINT8 Tpm[TPM_OPTIONS_SIZE] = {};
  UINTN Size = sizeof(Tpm);
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(TPM_OPTIONS_NAME), &gSetupOptionsVariableGuid, nullptr, &Size,
                                  Tpm))) {
    // The full size is sent even when the variable is shorter; the bytes it does not fill are zero
    // from the initializer.
    HiiSetBrowserData(&gSetupOptionsVariableGuid, TPM_OPTIONS_NAME, sizeof(Tpm), Tpm, nullptr);
  }
}

}  // namespace

// Decodes only the header; what follows the name is left to the routing protocol. On success the
// caller owns *Name and must free it. On failure *Name is not set, but *Guid may already be partly
// written.
EFI_STATUS ParseConfigHdr(CONST CHAR16 *Config, EFI_GUID *Guid, CHAR16 **Name) {
  UINTN Length = StrLen(Config);
  // The length test comes first because the fixed indexes below rely on it. A header that stops
  // right after "&NAME=" is exactly 43 characters long and is refused here.
  if (Length <= kNameDigitsAt || Config[kGuidEnd] != u'&' || !HasPrefix(Config, u"GUID=") ||
      !HasPrefix(Config + kGuidEnd, u"&NAME=")) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Bytes = reinterpret_cast<UINT8 *>(Guid);
  // The digits are the GUID's bytes in memory order, not its printed form: "78563412" at the start
  // gives a first field of 0x12345678 on a little-endian machine.
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    INTN High = HexValue(Config[kGuidDigitsAt + 2 * Index]), Low = HexValue(Config[kGuidDigitsAt + 2 * Index + 1]);
    if (High < 0 || Low < 0) return EFI_INVALID_PARAMETER;
    Bytes[Index] = UINT8(High << 4 | Low);
  }
  UINTN End = kNameDigitsAt;
  while (Config[End] != 0 && Config[End] != u'&') End++;
  UINTN Digits = End - kNameDigitsAt;
  // Each character takes four digits, so "00530065" is the two characters "Se"; a count such as 6
  // is malformed.
  if (Digits == 0 || Digits % 4 != 0) return EFI_INVALID_PARAMETER;
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((Digits / 4 + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Char = 0; Char < Digits / 4; Char++) {
    UINTN Value = 0;
    for (UINTN Digit = 0; Digit < 4; Digit++) {
      INTN D = HexValue(Config[kNameDigitsAt + 4 * Char + Digit]);
      if (D < 0) {
        FreePool(Text);
        return EFI_INVALID_PARAMETER;
      }
      Value = Value << 4 | UINTN(D);
    }
    Text[Char] = CHAR16(Value);
  }
  *Name = Text;
  return EFI_SUCCESS;
}

// Searches the form sets in table order and stops at the first one that declares the store. Both
// ExtractConfig and RouteConfig depend on this answer before they touch a variable.
BOOLEAN IsDeclaredStore(CONST EFI_GUID *Guid, CONST CHAR16 *Name) {
  STORE_MATCH Match = {Guid, Name, FALSE};
  for (UINTN Index = 0; Index < SETUP_FORMSET_COUNT && !Match.Found; Index++) {
    CONST UINT8 *Vfr = mSetupFormsetTable[Index].Vfr;
    // The package starts with its length, little-endian and counting these four bytes: 10 02 00 00
    // is 528, which leaves 524 bytes for the search.
    UINT32 Total = UINT32(Vfr[0]) | UINT32(Vfr[1]) << 8 | UINT32(Vfr[2]) << 16 | UINT32(Vfr[3]) << 24;
    UINTN Size = 0;
    CONST UINT8 *Opcodes = FindFormSetOpcodes(Vfr + 4, Total - 4, &Size);
    WalkVarStores(Opcodes, Size, MatchStore, &Match);
  }
  return Match.Found;
}

EFI_STATUS EFIAPI SetupExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                     EFI_STRING *Progress, EFI_STRING *Results) {
  (void)This;
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  if (Request == nullptr) return EFI_NOT_FOUND;  // never all of this driver's storage at once
  *Progress = Request;
  EFI_GUID Guid;
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = ParseConfigHdr(Request, &Guid, &Name);
  if (EFI_ERROR(Status)) return Status;
  // This must stay ahead of the read, since name and GUID come straight from the caller's text.
  if (!IsDeclaredStore(&Guid, Name)) {
    FreePool(Name);
    return EFI_NOT_FOUND;
  }
  VOID *Data = nullptr;
  UINTN Size = 0;
  Status = ReadVariablePool(Name, &Guid, &Data, &Size, nullptr);
  FreePool(Name);
  if (EFI_ERROR(Status)) return Status;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
  Status = Route != nullptr ? Route->BlockToConfig(Route, Request, static_cast<UINT8 *>(Data), Size, Results, Progress)
                            : EFI_NOT_FOUND;
  FreePool(Data);
  // A request without any OFFSET element names no block to stop at, so on success all of it is
  // reported as processed.
  if (!EFI_ERROR(Status) && StrStr(Request, u"OFFSET") == nullptr) *Progress = Request + StrLen(Request);
  return Status;
}

// A save is read, modify, write: the current variable is loaded, the configuration's blocks are
// laid over it, and the result is stored only if it differs.
EFI_STATUS EFIAPI SetupRouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                   EFI_STRING *Progress) {
  (void)This;
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  EFI_GUID Guid;
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = ParseConfigHdr(Configuration, &Guid, &Name);
  if (EFI_ERROR(Status)) return Status;
  // The name alone decides here, whatever the GUID, and the save is reported as done without
  // writing.
  if (StrCmp(Name, FACTORY_CONFIG_FLAGS_NAME) == 0) {
    FreePool(Name);
    return EFI_SUCCESS;  // kept by the factory process, never from setup
  }
  if (!IsDeclaredStore(&Guid, Name)) {
    FreePool(Name);
    return EFI_NOT_FOUND;
  }
  VOID *Data = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  // The whole variable is needed because a configuration may carry only some of its bytes. Its
  // attributes are kept so that the write below uses the same ones.
  Status = ReadVariablePool(Name, &Guid, &Data, &Size, &Attributes);
  if (EFI_ERROR(Status)) {
    FreePool(Name);
    return Status;
  }
  VOID *Old = AllocateCopyPool(Size, Data);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
  if (Old == nullptr || Route == nullptr) {
    Status = Old == nullptr ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  } else {
    // ConfigToBlock changes the size it is given, so it gets a copy; Size must remain the
    // variable's full length for the compare and the write.
    UINTN BlockSize = Size;
    Status = Route->ConfigToBlock(Route, Configuration, static_cast<UINT8 *>(Data), &BlockSize, Progress);
  }
  if (!EFI_ERROR(Status) && CompareMem(Old, Data, Size) != 0) {
    // The two factory variables are written through a factory data request instead of SetVariable.
    if (StrCmp(Name, FACTORY_CONFIG_VARIABLE_NAME) == 0 && CompareGuid(&Guid, &gFactoryDataVariableGuid)) {
      Status = WriteFactoryData(FACTORY_DATA_WRITE_FACTORY_CONFIG, static_cast<UINT8 *>(Data), Size);
      RefreshTpmOptionsInBrowser();
    } else if (StrCmp(Name, BUILD_ID_VARIABLE_NAME) == 0 && CompareGuid(&Guid, &gFactoryDataVariableGuid)) {
      Status = WriteFactoryData(FACTORY_DATA_WRITE_BUILD_ID, static_cast<UINT8 *>(Data), Size);
    } else {
      Status = gRT->SetVariable(Name, &Guid, Attributes, Size, Data);
    }
  }
  // Also reached when no byte of the store changed, so a password change on its own is still
  // completed. After an error the flag stays set for a later save.
  if (!EFI_ERROR(Status) && mPasswordChangedFlag) {
    CompletePasswordChanges(TRUE);
    mPasswordChangedFlag = FALSE;
  }
  if (Old != nullptr) FreePool(Old);
  FreePool(Data);
  FreePool(Name);
  return Status;
}

// Runs the handlers the dispatcher holds for one question. With none found the answer is
// EFI_SUCCESS; with several, it is the last one's result.
EFI_STATUS EFIAPI SetupCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (!mHandlersRegistered) {
    mHandlersRegistered = TRUE;
    SETUP_CALLBACK_DISPATCH_PROTOCOL *Dispatch = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gSetupCallbackDispatchProtocolGuid, nullptr,
                                       reinterpret_cast<VOID **>(&Dispatch)))) {
      for (UINTN Row = 0; Row < mQuestionHandlerCount; Row++) {
        Dispatch->RegisterHandler(mQuestionHandlerTable[Row].QuestionId, mQuestionHandlerTable[Row].Handler);
      }
    }
  }
  UINT8 TextMode = 0;
  UINTN TextModeSize = sizeof(TextMode);
  // An absent variable, or one longer than a byte, makes the read fail and counts as not set.
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(TEXT_MODE_UEFI_DRIVER_NAME), &gSetupOptionsVariableGuid,
                                  nullptr, &TextModeSize, &TextMode)) &&
      TextMode != 0) {
    return EFI_UNSUPPORTED;
  }
  SETUP_CALLBACK_ARGS Args = {This, Action, QuestionId, Type, Value, ActionRequest};
  if (mDispatch == nullptr) {
    EFI_STATUS Status =
        gBS->LocateProtocol(&gSetupCallbackDispatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mDispatch));
    if (EFI_ERROR(Status)) {
      mDispatch = nullptr;
      return Status;
    }
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Count = 0; Count < kMaxHandlersPerQuestion; Count++) {
    SETUP_QUESTION_HANDLER Handler = nullptr;
    EFI_STATUS Answer = mDispatch->GetHandler(QuestionId, &Handler);
    // EFI_VOLUME_FULL is a good answer here: this handler is valid and another follows. Answers of
    // VOLUME_FULL, VOLUME_FULL, SUCCESS run three handlers, all sharing the same Args.
    if (Answer != EFI_SUCCESS && Answer != EFI_VOLUME_FULL) break;
    if (Handler != nullptr) Result = Handler(&Args);
    if (Answer != EFI_VOLUME_FULL) break;
  }
  return Result;
}
