// A DXE driver of two tab form sets for the setup browser: "Main" and
// "Advanced", which share the store QxTestFormsSetup. Its config access
// extracts the store from that variable and routes what the browser saves
// back into it; its callbacks are recorded in QxTestFormsCallbacks, and the
// "Français" action switches the platform language.
#include "FormsDriverForms.h"

#include <Guid/GlobalVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>

#include <FormsDriverStrings.h>
#include <QxFormsAdvanced.h>
#include <QxFormsMain.h>

namespace {

// Shared by the settings store and PlatformLang. UEFI refuses to rewrite an existing variable
// under different attributes, so changing this set makes saves over already stored values fail.
constexpr UINT32 kNvAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kMaxCallbacks = 32;

// The empty u"" prefix makes the joined literal UTF-16, so the same macro can also serve the form
// set's VarStore. The name does double duty: NAME in the configuration header and name of the
// variable.
CHAR16 mStoreName[] = u"" QX_FORMS_STORE_NAME;
EFI_GUID mStoreGuid = kQxFormsStoreGuid;
UINT16 mCallbacks[kMaxCallbacks];
UINTN mCallbackCount;

// Two nodes back to back, as a device path is walked by node length. The lengths are stored low
// byte first: 20, 0 for the vendor node (4 header bytes plus a 16-byte GUID), then 4, 0 for the
// end node.
struct {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
} mDevicePath = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kQxFormsStoreGuid},
                 {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};

EFI_HANDLE mHandle;

// Whether a request or a configuration names this driver's store.
BOOLEAN Matches(CONST CHAR16 *Config) {
  CHAR16 *Header = HiiConstructConfigHdr(&mStoreGuid, mStoreName, mHandle);
  if (Header == nullptr) {
    return FALSE;
  }
  // Compares only the header's length, so the elements that follow it (OFFSET, WIDTH, VALUE) do
  // not affect the match.
  BOOLEAN Match = StrnCmp(Config, Header, StrLen(Header)) == 0;
  FreePool(Header);
  return Match;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol = nullptr;
  gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol));
  return Protocol;
}

// The stored settings (before the first save: zeros, and the boot order 1, 2, 3).
VOID ReadStore(UINT8 *Buffer) {
  ZeroMem(Buffer, QX_FORMS_STORE_SIZE);
  UINTN Size = QX_FORMS_STORE_SIZE;
  // A missing variable and one larger than the store both fail here and give the defaults. A
  // shorter one succeeds, its tail left zero by the first ZeroMem.
  if (EFI_ERROR(gRT->GetVariable(mStoreName, &mStoreGuid, nullptr, &Size, Buffer))) {
    ZeroMem(Buffer, QX_FORMS_STORE_SIZE);
    for (UINT8 K = 0; K < QX_FORMS_ORDER_COUNT; ++K) {
      Buffer[QX_FORMS_ORDER_OFFSET + K] = K + 1;
    }
  }
}

EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  (void)This;
  if (Progress == nullptr || Results == nullptr || Request == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  // Progress already points at the start of the request, which tells the caller that none of it
  // was processed.
  if (!Matches(Request)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
  if (Route == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT8 Buffer[QX_FORMS_STORE_SIZE];
  ReadStore(Buffer);
  // Results is a string allocated by the routing protocol and freed by the caller, so the block
  // itself can live on the stack.
  return Route->BlockToConfig(Route, Request, Buffer, sizeof(Buffer), Results, Progress);
}

EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  (void)This;
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!Matches(Configuration)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
  if (Route == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT8 Buffer[QX_FORMS_STORE_SIZE];
  // ConfigToBlock changes only the elements named in the string. Starting from the stored block
  // keeps the other settings: saving the level alone leaves the boot order as it was.
  ReadStore(Buffer);
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Status = Route->ConfigToBlock(Route, Configuration, Buffer, &Size, Progress);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Writes sizeof(Buffer), not Size, because ConfigToBlock overwrites Size with the offset of the
  // last byte it changed.
  return gRT->SetVariable(mStoreName, &mStoreGuid, kNvAttributes, sizeof(Buffer), Buffer);
}

EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  (void)This, (void)Action, (void)Type, (void)Value, (void)ActionRequest;
  // Action is ignored, so one question can be recorded several times. Once 32 entries are held,
  // later ones are dropped.
  if (mCallbackCount < kMaxCallbacks) {
    mCallbacks[mCallbackCount++] = QuestionId;
    // Rewrites the whole list each time: the third callback stores 6 bytes. Without the
    // non-volatile attribute the record is lost at reset.
    gRT->SetVariable(const_cast<CHAR16 *>(QX_FORMS_CALLBACKS_NAME), &mStoreGuid,
                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, mCallbackCount * sizeof(UINT16),
                     mCallbacks);
  }
  // Stands outside the limit check, so the language still switches when the record is full.
  if (QuestionId == QX_FORMS_FRENCH_QUESTION) {
    // sizeof counts the terminating zero, so 6 bytes are stored; PlatformLang is a null-terminated
    // ASCII string.
    CHAR8 French[] = "fr-FR";
    gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, kNvAttributes, sizeof(French),
                     French);
  }
  return EFI_SUCCESS;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL mConfigAccess = {ExtractConfig, RouteConfig, Callback};

}  // namespace

EFI_STATUS EFIAPI FormsDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle, (void)SystemTable;
  // mHandle is null here, so this call creates the handle. It must come before the packages are
  // added: they are registered under it, and Matches builds the header's PATH from its device
  // path.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&mHandle, &gEfiDevicePathProtocolGuid, &mDevicePath,
                                                            &gEfiHiiConfigAccessProtocolGuid, &mConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The browser lists the form set added last first: "Main" is the first tab.
  if (HiiAddPackages(&gQxFormsAdvancedListGuid, mHandle, QxFormsAdvanced, FormsDriverStrings, nullptr) == nullptr ||
      HiiAddPackages(&gQxFormsMainListGuid, mHandle, QxFormsMain, FormsDriverStrings, nullptr) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}
