// The user interface's dynamic PCDs on a firmware whose own database holds
// none of them: the platform's PCD database, as PCD_PROTOCOL (the tokens
// addressed by number alone) and EFI_PCD_PROTOCOL (those of a token space)
// on one handle, marked as the database built with the system's token
// numbers. The modules' PCD library sends every local token here and never
// to the firmware's own database, whose token numbers are its own (it has a
// token 18 too); a token of a space goes to the database whose walk of that
// space lists it.
#include "OvmfPlatform.h"

#include <Guid/StartupMenu.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PcdTokens.h>
#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>

namespace {

struct Token {
  CONST EFI_GUID *Space;  // NULL: a token addressed by number alone
  UINTN Number;
  UINT64 Value;  // every token here is a BOOLEAN, FALSE at first
};

// In walk order: the local tokens ascending, then each space's tokens.
Token mTokens[] = {
    {nullptr, _PCD_TOKEN_PcdMemoryTypeInfoUpdate, 0},
    {nullptr, _PCD_TOKEN_PcdPostErrorPointerModeSwitch, 0},
    {nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected, 0},
    {nullptr, _PCD_TOKEN_PcdPrebootAuthExpected, 0},
    {nullptr, _PCD_TOKEN_PcdHotkeyPromptShown, 0},
    {nullptr, _PCD_TOKEN_PcdRemoteKeyboardLocked, 0},
    {nullptr, _PCD_TOKEN_PcdStorageRedirectionDeviceActive, 0},
    {&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, 0},
    {&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden, 0},
};
constexpr UINTN kTokenCount = sizeof(mTokens) / sizeof(mTokens[0]);

constexpr UINTN kCallbackSlots = 8;
struct Callback {
  Token *For;
  PCD_PPI_CALLBACK Function;
};
Callback mCallbacks[kCallbackSlots];

BOOLEAN SameSpace(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  if (A == nullptr || B == nullptr) return A == B;
  return CompareGuid(A, B);
}

Token *Find(CONST EFI_GUID *Space, UINTN Number) {
  for (UINTN I = 0; I < kTokenCount; I++) {
    if (mTokens[I].Number == Number && SameSpace(mTokens[I].Space, Space)) return &mTokens[I];
  }
  return nullptr;
}

UINT64 Read(CONST EFI_GUID *Space, UINTN Number) {
  Token *T = Find(Space, Number);
  return T != nullptr ? T->Value : 0;
}

// Every token is one byte wide: wider writes do not fit it.
EFI_STATUS Write(CONST EFI_GUID *Space, UINTN Number, UINT64 Value, UINTN Size) {
  Token *T = Find(Space, Number);
  if (T == nullptr) return EFI_NOT_FOUND;
  if (Size != sizeof(BOOLEAN)) return EFI_INVALID_PARAMETER;
  T->Value = Value != 0;
  UINT8 Data = (UINT8)T->Value;
  for (UINTN I = 0; I < kCallbackSlots; I++) {
    if (mCallbacks[I].For == T && mCallbacks[I].Function != nullptr) {
      mCallbacks[I].Function(Space, Number, &Data, sizeof(Data));
    }
  }
  return EFI_SUCCESS;
}

VOID EFIAPI SetSku(UINTN) {}
UINT8 EFIAPI Get8(UINTN T) { return (UINT8)Read(nullptr, T); }
UINT16 EFIAPI Get16(UINTN T) { return (UINT16)Read(nullptr, T); }
UINT32 EFIAPI Get32(UINTN T) { return (UINT32)Read(nullptr, T); }
UINT64 EFIAPI Get64(UINTN T) { return Read(nullptr, T); }
VOID *EFIAPI GetPtr(UINTN) { return nullptr; }
BOOLEAN EFIAPI GetBool(UINTN T) { return Read(nullptr, T) != 0; }
UINTN EFIAPI GetSize(UINTN T) { return Find(nullptr, T) != nullptr ? sizeof(BOOLEAN) : 0; }
UINT8 EFIAPI Get8Ex(CONST EFI_GUID *G, UINTN T) { return (UINT8)Read(G, T); }
UINT16 EFIAPI Get16Ex(CONST EFI_GUID *G, UINTN T) { return (UINT16)Read(G, T); }
UINT32 EFIAPI Get32Ex(CONST EFI_GUID *G, UINTN T) { return (UINT32)Read(G, T); }
UINT64 EFIAPI Get64Ex(CONST EFI_GUID *G, UINTN T) { return Read(G, T); }
VOID *EFIAPI GetPtrEx(CONST EFI_GUID *, UINTN) { return nullptr; }
BOOLEAN EFIAPI GetBoolEx(CONST EFI_GUID *G, UINTN T) { return Read(G, T) != 0; }
UINTN EFIAPI GetSizeEx(CONST EFI_GUID *G, UINTN T) { return Find(G, T) != nullptr ? sizeof(BOOLEAN) : 0; }
EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { return Write(nullptr, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) { return Write(nullptr, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { return Write(nullptr, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) { return Write(nullptr, T, V, sizeof(V)); }
EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN *, VOID *) { return Find(nullptr, T) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND; }
EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) { return Write(nullptr, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set8Ex(CONST EFI_GUID *G, UINTN T, UINT8 V) { return Write(G, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set16Ex(CONST EFI_GUID *G, UINTN T, UINT16 V) { return Write(G, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set32Ex(CONST EFI_GUID *G, UINTN T, UINT32 V) { return Write(G, T, V, sizeof(V)); }
EFI_STATUS EFIAPI Set64Ex(CONST EFI_GUID *G, UINTN T, UINT64 V) { return Write(G, T, V, sizeof(V)); }
EFI_STATUS EFIAPI SetPtrEx(CONST EFI_GUID *G, UINTN T, UINTN *, VOID *) {
  return Find(G, T) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetBoolEx(CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return Write(G, T, V, sizeof(V)); }

EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK F) {
  Token *For = Find(G, T);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (For == nullptr) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < kCallbackSlots; I++) {
    if (mCallbacks[I].Function == nullptr) {
      mCallbacks[I] = {For, F};
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI CancelCallback(CONST EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK F) {
  Token *For = Find(G, T);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (For == nullptr) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < kCallbackSlots; I++) {
    if (mCallbacks[I].For == For && mCallbacks[I].Function == F) {
      mCallbacks[I] = {nullptr, nullptr};
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// The tokens of one space in table order; a token this database does not
// hold ends the walk with EFI_NOT_FOUND.
EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *G, UINTN *T) {
  if (T == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Take = *T == PCD_INVALID_TOKEN_NUMBER;
  BOOLEAN SpaceKnown = FALSE;
  for (UINTN I = 0; I < kTokenCount; I++) {
    if (!SameSpace(mTokens[I].Space, G)) continue;
    SpaceKnown = TRUE;
    if (Take) {
      *T = mTokens[I].Number;
      return EFI_SUCCESS;
    }
    if (mTokens[I].Number == *T) Take = TRUE;
  }
  if (!SpaceKnown || !Take) return EFI_NOT_FOUND;
  *T = PCD_INVALID_TOKEN_NUMBER;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetNextTokenSpace(CONST EFI_GUID **G) {
  if (G == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Take = *G == nullptr;
  for (UINTN I = 0; I < kTokenCount; I++) {
    if (mTokens[I].Space == nullptr) continue;
    if (Take) {
      *G = mTokens[I].Space;
      return EFI_SUCCESS;
    }
    if (CompareGuid(mTokens[I].Space, *G)) Take = TRUE;
  }
  if (!Take) return EFI_NOT_FOUND;
  *G = nullptr;
  return EFI_SUCCESS;
}

PCD_PROTOCOL mPcd = {SetSku,    Get8,      Get16,        Get32,         Get64,          GetPtr,       GetBool,
                     GetSize,   Get8Ex,    Get16Ex,      Get32Ex,       Get64Ex,        GetPtrEx,     GetBoolEx,
                     GetSizeEx, Set8,      Set16,        Set32,         Set64,          SetPtr,       SetBool,
                     Set8Ex,    Set16Ex,   Set32Ex,      Set64Ex,       SetPtrEx,       SetBoolEx,    CallbackOnSet,
                     CancelCallback,       GetNextToken, GetNextTokenSpace};

EFI_PCD_PROTOCOL mSpacePcd = {SetSku,    Get8Ex,    Get16Ex,  Get32Ex,       Get64Ex,      GetPtrEx,
                              GetBoolEx, GetSizeEx, Set8Ex,   Set16Ex,       Set32Ex,      Set64Ex,
                              SetPtrEx,  SetBoolEx, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace};

}  // namespace

EFI_STATUS InstallUiPcdDatabase(VOID) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = InstallServiceOn(&Handle, &gPcdProtocolGuid, &mPcd);
  if (!EFI_ERROR(Status)) Status = InstallServiceOn(&Handle, &gEfiPcdProtocolGuid, &mSpacePcd);
  if (!EFI_ERROR(Status)) Status = InstallServiceOn(&Handle, &gSystemPcdDatabaseProtocolGuid, nullptr);
  return Status;
}
