// Shows, from the UEFI shell, which PCD database answers each of the
// system's tokens that the user interface reads, through the PCD library
// the system's modules link. For each token it reads the value, sets the
// opposite through the library and reads it back, then puts the value back:
// the write must land in the platform's database (the one marked as built
// with the system's token numbers) and leave the firmware's own database as
// it was, also where that database numbers a token of its own the same
// (OVMF's token 18). Without a platform database every token must read its
// default and refuse the set. One line per token, then a verdict:
//   PCD probe: token 18 (the firmware's database lists it too): answered by the platform layer's database
//   PCD probe: every token answered by the platform layer's database
// or "PCD probe: FAILED ..." and a status other than EFI_SUCCESS.
#include <Uefi.h>

#include <Guid/StartupMenu.h>
#include <Guid/UiSupportPcd.h>
#include <Library/PcdLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PcdTokens.h>
#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SimpleTextOut.h>

namespace {

struct ProbeToken {
  CONST EFI_GUID *Space;  // NULL: addressed by number alone
  UINTN Number;
  CONST CHAR16 *Name;
};

// Every BOOLEAN token the user interface's images (the browser and dialogs,
// the setup pages, the menus, the remote-boot service and the boot manager
// library they link) read or set.
CONST ProbeToken kTokens[] = {
    {nullptr, _PCD_TOKEN_PcdMemoryTypeInfoUpdate, u"PcdMemoryTypeInfoUpdate"},
    {nullptr, _PCD_TOKEN_PcdPostErrorPointerModeSwitch, u"PcdPostErrorPointerModeSwitch"},
    {nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected, u"PcdUsbHostControllersConnected"},
    {nullptr, _PCD_TOKEN_PcdPrebootAuthExpected, u"PcdPrebootAuthExpected"},
    {nullptr, _PCD_TOKEN_PcdHotkeyPromptShown, u"PcdHotkeyPromptShown"},
    {nullptr, _PCD_TOKEN_PcdRemoteKeyboardLocked, u"PcdRemoteKeyboardLocked"},
    {nullptr, _PCD_TOKEN_PcdStorageRedirectionDeviceActive, u"PcdStorageRedirectionDeviceActive"},
    {&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, u"PcdFirmwareUiActive"},
    {&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden, u"PcdStartupMenuSetupHidden"},
};

// The databases on the machine: the platform's (on the marked handle) and
// the first other instance of each protocol (the firmware's own).
struct Databases {
  PCD_PROTOCOL *PlatformLocal = nullptr;
  EFI_PCD_PROTOCOL *PlatformSpaces = nullptr;
  PCD_PROTOCOL *FirmwareLocal = nullptr;
  EFI_PCD_PROTOCOL *FirmwareSpaces = nullptr;
};

BOOLEAN Marked(EFI_HANDLE Handle) {
  VOID *Mark = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gSystemPcdDatabaseProtocolGuid, &Mark));
}

template <typename T>
VOID Find(EFI_GUID *Protocol, T **Platform, T **Firmware) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count; I++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], Protocol, &Interface))) continue;
    T **Slot = Marked(Handles[I]) ? Platform : Firmware;
    if (*Slot == nullptr) *Slot = (T *)Interface;
  }
  gBS->FreePool(Handles);
}

// Whether a database's walk of a space (the local tokens for NULL) lists Token.
template <typename T>
BOOLEAN Lists(T *Database, CONST EFI_GUID *Space, UINTN Token) {
  if (Database == nullptr || Database->GetNextToken == nullptr) return FALSE;
  UINTN Walk = 0;
  for (UINTN Step = 0; Step < 0x10000; Step++) {
    if (EFI_ERROR(Database->GetNextToken(Space, &Walk)) || Walk == 0) return FALSE;
    if (Walk == Token) return TRUE;
  }
  return FALSE;
}

// The firmware's own value of a token it lists, read at its own size.
UINT64 FirmwareValue(CONST Databases &D, CONST ProbeToken &T) {
  if (T.Space == nullptr) {
    switch (D.FirmwareLocal->GetSize(T.Number)) {
      case 1: return D.FirmwareLocal->Get8(T.Number);
      case 2: return D.FirmwareLocal->Get16(T.Number);
      case 4: return D.FirmwareLocal->Get32(T.Number);
      case 8: return D.FirmwareLocal->Get64(T.Number);
      default: return 0;
    }
  }
  switch (D.FirmwareSpaces->GetSize(T.Space, T.Number)) {
    case 1: return D.FirmwareSpaces->Get8(T.Space, T.Number);
    case 2: return D.FirmwareSpaces->Get16(T.Space, T.Number);
    case 4: return D.FirmwareSpaces->Get32(T.Space, T.Number);
    case 8: return D.FirmwareSpaces->Get64(T.Space, T.Number);
    default: return 0;
  }
}

BOOLEAN LibGet(CONST ProbeToken &T) {
  return T.Space == nullptr ? LibPcdGetBool(T.Number) : LibPcdGetExBool(T.Space, T.Number);
}
EFI_STATUS LibSet(CONST ProbeToken &T, BOOLEAN Value) {
  return T.Space == nullptr ? LibPcdSetBoolS(T.Number, Value) : LibPcdSetExBoolS(T.Space, T.Number, Value);
}
BOOLEAN PlatformGet(CONST Databases &D, CONST ProbeToken &T) {
  return T.Space == nullptr ? D.PlatformLocal->GetBool(T.Number) : D.PlatformSpaces->GetBool(T.Space, T.Number);
}

VOID Say(CONST CHAR16 *Format, ...) {
  CHAR16 Line[200];
  VA_LIST Args;
  VA_START(Args, Format);
  UnicodeVSPrint(Line, sizeof(Line), Format, Args);
  VA_END(Args);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

// Probes one token; TRUE when it was answered as it should be.
BOOLEAN Probe(CONST Databases &D, CONST ProbeToken &T, BOOLEAN *ByPlatform) {
  const BOOLEAN FirmwareLists =
      T.Space == nullptr ? Lists(D.FirmwareLocal, nullptr, T.Number) : Lists(D.FirmwareSpaces, T.Space, T.Number);
  const BOOLEAN PlatformLists =
      T.Space == nullptr ? Lists(D.PlatformLocal, nullptr, T.Number) : Lists(D.PlatformSpaces, T.Space, T.Number);
  const UINT64 FirmwareBefore = FirmwareLists ? FirmwareValue(D, T) : 0;
  const BOOLEAN Before = LibGet(T);
  const EFI_STATUS Set = LibSet(T, !Before);
  const BOOLEAN After = LibGet(T);
  const BOOLEAN InPlatform = PlatformLists && PlatformGet(D, T) == !Before;
  if (Set == EFI_SUCCESS) LibSet(T, Before);
  const BOOLEAN FirmwareKept = !FirmwareLists || FirmwareValue(D, T) == FirmwareBefore;
  *ByPlatform = Set == EFI_SUCCESS;

  CONST CHAR16 *Verdict = nullptr;
  if (!FirmwareKept) {
    Verdict = u"FAILED: the firmware's database was written";
  } else if (PlatformLists) {
    Verdict = Set == EFI_SUCCESS && After == !Before && InPlatform ? u"answered by the platform layer's database"
                                                                    : u"FAILED: not answered by the platform layer's database";
  } else if (D.PlatformLocal == nullptr && D.PlatformSpaces == nullptr) {
    Verdict = !Before && !After && Set == EFI_NOT_FOUND ? u"read as its default (no platform database; a set is refused)"
                                                        : u"FAILED: answered without a platform database";
  } else {
    Verdict = u"FAILED: the platform layer's database does not list it";
  }
  Say(u"PCD probe: %s, token 0x%x%s: %s\r\n", T.Name, T.Number,
      FirmwareLists ? u" (the firmware's database lists it too)" : u"", Verdict);
  return Verdict[0] != u'F';
}

}  // namespace

EFI_STATUS EFIAPI OvmfPcdProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Databases D;
  Find(&gPcdProtocolGuid, &D.PlatformLocal, &D.FirmwareLocal);
  Find(&gEfiPcdProtocolGuid, &D.PlatformSpaces, &D.FirmwareSpaces);
  BOOLEAN AllGood = TRUE, AllByPlatform = TRUE;
  for (CONST ProbeToken &T : kTokens) {
    BOOLEAN ByPlatform = FALSE;
    AllGood = Probe(D, T, &ByPlatform) && AllGood;
    AllByPlatform = AllByPlatform && ByPlatform;
  }
  if (!AllGood) {
    Say(u"PCD probe: FAILED\r\n");
    return EFI_ABORTED;
  }
  Say(AllByPlatform ? u"PCD probe: every token answered by the platform layer's database\r\n"
                    : u"PCD probe: every token read as its default\r\n");
  return EFI_SUCCESS;
}
