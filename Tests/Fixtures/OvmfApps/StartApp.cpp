// Starts, from the UEFI shell, what the platform's boot flow starts on its
// own firmware: the Startup Menu with an action code in its load options
// (`QxTestOvmfStartApp.efi startup-menu [CODE]`, CODE in hexadecimal, the
// menu itself by default, as ESC gives it) or the setup application with
// "2" (`QxTestOvmfStartApp.efi setup`). The shell hands an application its
// command line as text; these take binary load options, so they are started
// here from the volume that holds them, by file GUID. Returns what the
// started application returned.
#include <Uefi.h>

#include <Guid/SetupApplication.h>
#include <Guid/StartupMenu.h>
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

namespace {

// The words of the command line after the program's name.
constexpr UINTN kMaxWords = 3;
constexpr UINTN kMaxWordLength = 24;

UINTN SplitWords(CONST CHAR16 *Line, UINTN Chars, CHAR16 Words[kMaxWords][kMaxWordLength]) {
  UINTN Count = 0, Length = 0;
  BOOLEAN Skipping = TRUE;  // the first word is the program
  for (UINTN I = 0; I <= Chars; I++) {
    const CHAR16 C = I < Chars ? Line[I] : 0;
    if (C == u' ' || C == 0) {
      if (Length != 0 && !Skipping) Words[Count++][Length] = 0;
      if (Length != 0) Skipping = FALSE;
      Length = 0;
      if (C == 0 || Count == kMaxWords) break;
      continue;
    }
    if (Skipping) {
      Length++;
      continue;
    }
    if (Length + 1 >= kMaxWordLength) return 0;
    Words[Count][Length++] = C;
  }
  return Count;
}

// Loads File from the first firmware volume that holds it and starts it
// with Options as its load options.
EFI_STATUS StartFromVolume(CONST EFI_GUID *File, VOID *Options, UINT32 OptionsSize) {
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Volumes);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Image = nullptr;
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count && Image == nullptr; I++) {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
    EfiInitializeFwVolDevicepathNode(&Node, File);
    EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(DevicePathFromHandle(Volumes[I]), &Node.Header);
    if (Path == nullptr) continue;
    Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, &Image);
    FreePool(Path);
    if (EFI_ERROR(Status) && Image != nullptr) {
      gBS->UnloadImage(Image);
      Image = nullptr;
    }
  }
  FreePool(Volumes);
  if (Image == nullptr) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Image);
    return Status;
  }
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = OptionsSize;
  return gBS->StartImage(Image, nullptr, nullptr);
}

}  // namespace

EFI_STATUS EFIAPI OvmfStartAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Own = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Own);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 Words[kMaxWords][kMaxWordLength];
  const UINTN Count = Own->LoadOptions != nullptr
                          ? SplitWords((CONST CHAR16 *)Own->LoadOptions, Own->LoadOptionsSize / sizeof(CHAR16), Words)
                          : 0;
  if (Count == 1 && StrCmp(Words[0], u"setup") == 0) {
    static CHAR8 SetupOption = '2';
    return StartFromVolume(&gSetupAppFileGuid, &SetupOption, sizeof(SetupOption));
  }
  if ((Count == 1 || Count == 2) && StrCmp(Words[0], u"startup-menu") == 0) {
    static UINT16 Action = STARTUP_ACTION_SHOW_MENU;
    if (Count == 2) {
      const UINTN Code = StrHexToUintn(Words[1]);
      if (Code > MAX_UINT16) return EFI_INVALID_PARAMETER;
      Action = (UINT16)Code;
    }
    return StartFromVolume(&gPrebootChooserAppFileGuid, &Action, sizeof(Action));
  }
  return EFI_INVALID_PARAMETER;
}
