// Stand-ins of the fast-boot query and the audio alert, and the UI PCD tokens.
#include "UiStandIns.h"

#include <Guid/UiSupportPcd.h>
#include <Protocol/BootFlowMarkers.h>
#include <PeiCore.h>

#include <new>
#include <stdexcept>

namespace Host {

namespace {

// The protocol members receive no interface pointer, so they find their script and counters in
// these globals. Changing Status or Answer through the returned reference affects the next call.
FastBootQueryScript gFastBootScript;
AudioAlertRecord gAudioAlert;

// A call with a null record still counts. The request is saved before Word is overwritten, and an
// error status leaves the caller's Word as it was.
EFI_STATUS EFIAPI FastBootQuery(FAST_BOOT_QUERY_RECORD *Record) {
  ++gFastBootScript.Calls;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  gFastBootScript.LastRequest = Record->Word;
  if (EFI_ERROR(gFastBootScript.Status)) return gFastBootScript.Status;
  Record->Word = gFastBootScript.Answer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AlertBeep() {
  ++gAudioAlert.AlertBeeps;
  return gAudioAlert.Status;
}

EFI_STATUS EFIAPI ConfirmationBeep() {
  ++gAudioAlert.ConfirmationBeeps;
  return gAudioAlert.Status;
}

// Status is shared by all three beeps, so setting an error fails them together; each call is
// counted even then.
EFI_STATUS EFIAPI ErrorBeep() {
  ++gAudioAlert.ErrorBeeps;
  return gAudioAlert.Status;
}

// The interface lives in the arena, as a platform driver's would.
template <typename T>
T *ArenaCopy(DxeCore &Core, const T &Value) {
  VOID *Buffer = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(T), &Buffer) != EFI_SUCCESS) throw std::bad_alloc();
  *static_cast<T *>(Buffer) = Value;
  return static_cast<T *>(Buffer);
}

// A null handle on entry asks the core for a new one. The caller's Handle is written only after
// success, since a failure throws first.
void Install(DxeCore &Core, EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle, const char *What) {
  EFI_HANDLE New = nullptr;
  if (Core.InstallProtocolInterface(&New, Guid, EFI_NATIVE_INTERFACE, Interface) != EFI_SUCCESS)
    throw std::runtime_error(std::string(What) + ": install failed");
  if (Handle != nullptr) *Handle = New;
}

}  // namespace

// Every install resets the same global, so a reference from an earlier install sees its counts and
// settings go back to the defaults. Set the script after installing, not before.
FastBootQueryScript &InstallFastBootQuery(DxeCore &Core, EFI_HANDLE *Handle) {
  gFastBootScript = {};
  Install(Core, &gFastBootQueryProtocolGuid, ArenaCopy(Core, FAST_BOOT_QUERY_PROTOCOL{FastBootQuery}), Handle,
          "fast-boot query");
  return gFastBootScript;
}

AudioAlertRecord &InstallAudioAlert(DxeCore &Core, EFI_HANDLE *Handle) {
  gAudioAlert = {};
  Install(Core, &gAudioAlertProtocolGuid,
          ArenaCopy(Core, AUDIO_ALERT_PROTOCOL{AlertBeep, ConfirmationBeep, ErrorBeep}), Handle,
          "audio alert");
  return gAudioAlert;
}

void InstallSolConsoleActive(DxeCore &Core, EFI_HANDLE *Handle) {
  Install(Core, &gSolConsoleActiveProtocolGuid, nullptr, Handle, "serial-over-LAN marker");
}

// Token numbers are unique only within their token space: the first two go in under a null GUID,
// while PcdFirmwareUiActive needs its own GUID.
void DefineUiPcdTokens() {
  PcdDatabase &Db = PcdDatabase::Instance();
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected, PcdDatabase::Kind::Bool, 0);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdPostErrorPointerModeSwitch, PcdDatabase::Kind::Bool, 0);
  Db.DefineValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, PcdDatabase::Kind::Bool, 0);
}

}  // namespace Host
