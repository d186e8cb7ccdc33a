// The pre-boot authentication filter: before a local disk is booted, the
// disk-encryption vendor's authentication application runs when its software
// asked for it, with the stored credential data, and its answer decides
// whether the boot goes on, the OS recovery starts, the Boot Menu opens or an
// error is explained.
#include "BootManagerLibInternal.h"

#include <Guid/PrebootAuthVariable.h>
#include <Guid/UiSupportPcd.h>
#include <Library/HiiLib.h>
#include <Library/PcdLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/MessageBox.h>
#include <Protocol/PasswordStore.h>
#include <Protocol/PrebootAuthLaunch.h>

#include "PrebootAuthStrings.h"

namespace {

// The strings of the message being built (registered for each message).
EFI_HII_HANDLE mPrebootAuthStrings = NULL;
// Set while the filter acts on an answer: the recovery or Boot Menu boots it
// starts come back through BootLoadOption, and must not ask again (an
// application that answers the same way every time would recurse for ever).
BOOLEAN mFilterActive = FALSE;

constexpr UINT16 kBootMenuAction = 0x00F9;  // PrebootChooserApp's Boot Menu

// Plain stores through a volatile pointer: the wipe of a buffer about to be
// freed must not be dropped as a dead store.
VOID WipeBuffer(VOID *Buffer, UINTN Size) {
  volatile UINT8 *Bytes = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) Bytes[Index] = 0;
}

// The application is searched only on fixed disks: a stick or a removable
// drive that carries a file of that name gets no credential handed over.
BOOLEAN IsFixedVolume(EFI_HANDLE Volume) {
  EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Volume);
  if (Path == NULL || IsUsbDevicePath(Path)) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = NULL;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Device)) ||
      EFI_ERROR(gBS->HandleProtocol(Device, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) || BlockIo == NULL ||
      BlockIo->Media == NULL) {
    return FALSE;
  }
  return !BlockIo->Media->RemovableMedia;
}

BOOLEAN VariableExists(CONST CHAR16 *Name, EFI_GUID *Guid) {
  UINTN Size = 0;
  return gRT->GetVariable((CHAR16 *)Name, Guid, NULL, &Size, NULL) == EFI_BUFFER_TOO_SMALL;
}

// Runs the application at TPL_APPLICATION whatever the caller's TPL, and
// gives the caller's TPL back afterwards.
UINTN LaunchAtApplicationLevel(PREBOOT_AUTH_LAUNCH_PROTOCOL *Launch, VOID *Credential, UINT32 CredentialSize) {
  EFI_TPL Caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Caller);
  gBS->RestoreTPL(TPL_APPLICATION);
  UINTN Result = Launch->Launch((CHAR16 *)PREBOOT_AUTH_LOADER_PATH, Credential, CredentialSize);
  if (Caller > TPL_APPLICATION) gBS->RaiseTPL(Caller);
  return Result;
}

}  // namespace

VOID BmForgetPrebootAuthState(VOID) {
  mFilterActive = FALSE;
  mPrebootAuthStrings = NULL;
}

BOOLEAN FindPrebootAuthLoader(VOID) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiSimpleFileSystemProtocolGuid, &Count);
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    if (!IsFixedVolume(Handles[Index])) continue;
    EFI_FILE_PROTOCOL *Root = OpenVolumeOfHandle(Handles[Index]);
    if (Root == NULL) continue;
    EFI_FILE_PROTOCOL *File = NULL;
    if (!EFI_ERROR(Root->Open(Root, &File, (CHAR16 *)PREBOOT_AUTH_LOADER_PATH, EFI_FILE_MODE_READ, 0)) &&
        File != NULL) {
      File->Close(File);
      Found = TRUE;
    }
    Root->Close(Root);
  }
  if (Handles != NULL) FreePool(Handles);
  return Found;
}

EFI_STATUS AddPackageStringLine(CHAR16 **Lines, UINTN *Count, UINT16 Id) {
  if (Lines == NULL || Count == NULL) return EFI_INVALID_PARAMETER;
  if (*Count >= PREBOOT_AUTH_MAX_LINES) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Text = GetStringWithFallback(mPrebootAuthStrings, Id);
  if (Text == NULL) return EFI_NOT_FOUND;
  Lines[*Count] = Text;
  (*Count)++;
  Lines[*Count] = NULL;
  return EFI_SUCCESS;
}

VOID ShowPrebootAuthMessage(UINTN Code) {
  CONST EFI_GUID *PackageList = BootManagerLibCallerId();
  if (PackageList == NULL) return;
  mPrebootAuthStrings = HiiAddPackages(PackageList, NULL, PrebootAuthStrings, NULL);
  if (mPrebootAuthStrings == NULL) return;
  MESSAGE_BOX_PROTOCOL *MessageBox = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gMessageBoxProtocolGuid, NULL, (VOID **)&MessageBox)) && MessageBox != NULL) {
    CHAR16 **Lines = (CHAR16 **)AllocateZeroPool((PREBOOT_AUTH_MAX_LINES + 1) * sizeof(CHAR16 *));
    if (Lines != NULL) {
      UINTN Count = 0;
      if (Code == PREBOOT_AUTH_RESULT_ERROR) {
        AddPackageStringLine(Lines, &Count, STR_PREBOOT_AUTH_ERROR_REPORTED);
        AddPackageStringLine(Lines, &Count, STR_PREBOOT_AUTH_CONTACT_SUPPORT);
      } else {
        AddPackageStringLine(Lines, &Count, STR_PREBOOT_AUTH_NOT_FOUND);
      }
      AddPackageStringLine(Lines, &Count, STR_PREBOOT_AUTH_EMPTY_LINE);
      AddPackageStringLine(Lines, &Count, STR_PREBOOT_AUTH_PRESS_ENTER);
      UINT32 Key = MESSAGE_BOX_KEY_ENTER;
      UINT32 Result = 0;
      MessageBox->Show((CHAR16 *)u"", Lines, Count, &Key, 1, FALSE, 0, &Result, TRUE);
      for (UINTN Index = 0; Index < Count; Index++) FreePool(Lines[Index]);
      FreePool(Lines);
    }
  }
  // Registered again for every message: give this copy back.
  HiiRemovePackages(mPrebootAuthStrings);
  mPrebootAuthStrings = NULL;
}

VOID FilterBootOrderForPrebootAuth(VOID) {
  UINT8 Supported = 1;
  gRT->SetVariable((CHAR16 *)PREBOOT_AUTH_SUPPORT_VARIABLE_NAME, &gPrebootAuthVariableGuid, BM_VARIABLE_BS_RT,
                   sizeof(Supported), &Supported);
  if (mFilterActive || !VariableExists(PREBOOT_AUTH_REQUEST_VARIABLE_NAME, &gPrebootAuthVariableGuid) ||
      !FindPrebootAuthLoader()) {
    return;
  }
  PREBOOT_AUTH_LAUNCH_PROTOCOL *Launch = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gPrebootAuthLaunchProtocolGuid, NULL, (VOID **)&Launch)) || Launch == NULL ||
      Launch->Launch == NULL) {
    return;
  }
  VOID *Credential = NULL;
  UINTN CredentialSize = 0;
  PASSWORD_STORE_PROTOCOL *Store = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPasswordStoreProtocolGuid, NULL, (VOID **)&Store)) && Store != NULL &&
      Store->GetCredentialData != NULL &&
      (EFI_ERROR(Store->GetCredentialData(&Credential, &CredentialSize)) || Credential == NULL)) {
    Credential = NULL;
    CredentialSize = 0;
  }
  // The size goes to the application as a UINT32: a larger buffer is none.
  UINT32 PassedSize = CredentialSize <= MAX_UINT32 ? (UINT32)CredentialSize : 0;

  BOOLEAN UiActive = LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive);
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE);
  BeginModalMessage();
  mFilterActive = TRUE;
  UINTN Result = LaunchAtApplicationLevel(Launch, PassedSize != 0 ? Credential : NULL, PassedSize);
  EndModalMessage();

  switch (Result) {
    case PREBOOT_AUTH_RESULT_OS_RECOVERY:
      // After the locked-drive reset PrepareOsRecovery has booted already.
      if (PrepareOsRecovery() && !BmRecoveryBootedByPrepare()) BootOsRecovery();
      break;
    case PREBOOT_AUTH_RESULT_BOOT_MENU: {
      UINT16 Action = kBootMenuAction;
      LaunchStartupMenu(&Action);
      break;
    }
    case PREBOOT_AUTH_RESULT_ERROR:
      ShowPrebootAuthMessage(PREBOOT_AUTH_RESULT_ERROR);
      break;
    case EFI_NOT_FOUND:
      if (PcdGetBool(PcdPrebootAuthExpected)) ShowPrebootAuthMessage(EFI_NOT_FOUND);
      break;
    default:
      break;
  }

  mFilterActive = FALSE;
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, UiActive);
  if (Credential != NULL) {
    WipeBuffer(Credential, CredentialSize);
    FreePool(Credential);
  }
}
