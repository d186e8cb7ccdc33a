// The platform services around setup and the menus that have no state
// worth a file of their own: the question-callback dispatcher, the feature
// record, manufacturing mode, the setup defaults, the administrator gate,
// the keyboard layout, the file picker and a statement filter.
#include "OvmfPlatform.h"

#include <Guid/GlobalVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/FileBrowser.h>
#include <Protocol/KeyboardLayout.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/SetupCallbackDispatch.h>
#include <Protocol/SetupDefaults.h>
#include <Protocol/StatementFilter.h>

namespace {

// ---- question callbacks: the handlers of each question in registration order
constexpr UINTN kMaxHandlers = 256;
struct Registration {
  UINT16 Question;
  SETUP_QUESTION_HANDLER Handler;
};
Registration mHandlers[kMaxHandlers];
UINTN mHandlerCount = 0;
UINT16 mCursorQuestion = 0;
UINTN mCursor = 0;  // handlers of mCursorQuestion already handed out

EFI_STATUS EFIAPI RegisterHandler(UINT64 Question, SETUP_QUESTION_HANDLER Handler) {
  if (Handler == nullptr || Question > MAX_UINT16) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < mHandlerCount; I++) {
    if (mHandlers[I].Question == Question && mHandlers[I].Handler == Handler) return EFI_SUCCESS;
  }
  if (mHandlerCount == kMaxHandlers) return EFI_OUT_OF_RESOURCES;
  mHandlers[mHandlerCount++] = {(UINT16)Question, Handler};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DispatchMember1(VOID) { return EFI_UNSUPPORTED; }

// One handler per call; EFI_VOLUME_FULL while more of the question's follow.
EFI_STATUS EFIAPI GetHandler(UINT16 Question, SETUP_QUESTION_HANDLER *Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (mCursorQuestion != Question) {
    mCursorQuestion = Question;
    mCursor = 0;
  }
  UINTN Seen = 0;
  SETUP_QUESTION_HANDLER Found = nullptr;
  BOOLEAN More = FALSE;
  for (UINTN I = 0; I < mHandlerCount; I++) {
    if (mHandlers[I].Question != Question) continue;
    if (Found != nullptr) {
      More = TRUE;
      break;
    }
    if (Seen++ == mCursor) Found = mHandlers[I].Handler;
  }
  if (Found == nullptr) {
    mCursor = 0;
    return EFI_NOT_FOUND;
  }
  *Handler = Found;
  mCursor = More ? mCursor + 1 : 0;
  return More ? EFI_VOLUME_FULL : EFI_SUCCESS;
}

SETUP_CALLBACK_DISPATCH_PROTOCOL mDispatch = {RegisterHandler, DispatchMember1, GetHandler};

// ---- the feature record (no optional feature) and manufacturing mode (off)
constexpr UINTN kFeatureRecordSize = 32;
EFI_STATUS EFIAPI GetFeatureInfo(UINT8 *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(Record, kFeatureRecordSize);
  return EFI_SUCCESS;
}
PLATFORM_FEATURE_INFO_PROTOCOL mFeatureInfo = {GetFeatureInfo};
BOOLEAN EFIAPI IsManufacturingMode(VOID) { return FALSE; }
MANUFACTURING_MODE_PROTOCOL mManufacturingMode = {IsManufacturingMode};

// ---- setup defaults: this machine keeps none of its own beyond the forms'
EFI_STATUS EFIAPI DefaultsAction(SETUP_DEFAULTS_REQUEST *Request) {
  return Request == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
SETUP_DEFAULTS_PROTOCOL mDefaults = {DefaultsAction, DefaultsAction, DefaultsAction, DefaultsAction};

// ---- administrator gate: no administrator password on this machine
EFI_STATUS EFIAPI GateOpen(VOID) { return EFI_SUCCESS; }
ADMIN_PASSWORD_GATE_PROTOCOL mAdminGate = {GateOpen, nullptr, nullptr, nullptr, nullptr, GateOpen};

// ---- keyboard layout: the user-interface languages in the dialog's order
CONST CHAR8 *CONST kLayoutLanguages[KEYBOARD_LAYOUT_COUNT] = {
    "en-US", "de-DE", "es-ES", "it-IT", "fr-FR", "ja-JA", "pt-PT", "da-DA",
    "sv-SV", "nl-BE", "no-NO", "fi-FI", "zh-CN", "zh-TW", "ru-RU"};
UINT8 mLayout = 0;

EFI_STATUS EFIAPI GetLayout(UINT8 *Index) {
  if (Index == nullptr) return EFI_INVALID_PARAMETER;
  *Index = mLayout;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetLayout(UINT8 Index, BOOLEAN ChangeLanguage) {
  if (Index >= KEYBOARD_LAYOUT_COUNT) return EFI_INVALID_PARAMETER;
  if (ChangeLanguage) {
    CONST CHAR8 *Tag = kLayoutLanguages[Index];
    EFI_STATUS Status = gRT->SetVariable(
        const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        AsciiStrSize(Tag), (VOID *)Tag);
    if (EFI_ERROR(Status)) return Status;
  }
  mLayout = Index;
  return EFI_SUCCESS;
}
KEYBOARD_LAYOUT_PROTOCOL mKeyboardLayout = {GetLayout, SetLayout};

// ---- file picker: this machine has none to show, so nothing is picked
EFI_STATUS EFIAPI BrowseForFile(FILE_FILTER *, CHAR16 **FileName, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (FileName == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  *FileName = nullptr;
  *DevicePath = nullptr;
  return EFI_NOT_FOUND;
}
FILE_BROWSER_PROTOCOL mFileBrowser = {BrowseForFile};

// ---- statement filter: every statement as its form set has it
EFI_STATUS EFIAPI CheckStatement(UINT8, VOID *, STATEMENT_INFO_GETTER, STATEMENT_STATE *State) {
  return State == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
STATEMENT_FILTER_PROTOCOL mStatementFilter = {CheckStatement};

}  // namespace

EFI_STATUS InstallSetupServices(VOID) {
  struct {
    EFI_GUID *Guid;
    VOID *Interface;
  } CONST Services[] = {
      {&gSetupCallbackDispatchProtocolGuid, &mDispatch},  {&gPlatformFeatureInfoProtocolGuid, &mFeatureInfo},
      {&gManufacturingModeProtocolGuid, &mManufacturingMode}, {&gSetupDefaultsProtocolGuid, &mDefaults},
      {&gAdminPasswordGateProtocolGuid, &mAdminGate},     {&gKeyboardLayoutProtocolGuid, &mKeyboardLayout},
      {&gFileBrowserProtocolGuid, &mFileBrowser},         {&gStatementFilterProtocolGuid, &mStatementFilter},
  };
  for (CONST auto &S : Services) {
    EFI_STATUS Status = InstallService(S.Guid, S.Interface);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
