/** @file
  Support routines of the library: starting the Startup Menu application
  with its action code, and the module's own strings.
**/
#include "BootManagerLibInternal.h"

#include <Library/HiiLib.h>
#include <Library/UiMenuSupport.h>
#include <Library/UiSupportLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

namespace {

// Path of an FV file on the volume of VolumeHandle.
EFI_DEVICE_PATH_PROTOCOL *FvFileOnVolume(EFI_HANDLE VolumeHandle, CONST EFI_GUID *FileGuid) {
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevicePathFromHandle(VolumeHandle);
  if (VolumePath == NULL) return NULL;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  EfiInitializeFwVolDevicepathNode(&Node, FileGuid);
  return AppendDevicePathNode(VolumePath, (EFI_DEVICE_PATH_PROTOCOL *)&Node);
}

EFI_STATUS LoadPath(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  *Image = NULL;
  EFI_STATUS Status = gBS->LoadImage(TRUE, BootManagerLibImageHandle(), Path, NULL, 0, Image);
  // An image refused by the security policy is loaded all the same: unload it.
  if (EFI_ERROR(Status) && *Image != NULL) {
    gBS->UnloadImage(*Image);
    *Image = NULL;
  }
  return Status;
}

EFI_STATUS LoadFromVolume(EFI_HANDLE VolumeHandle, CONST EFI_GUID *FileGuid, EFI_HANDLE *Image) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FvFileOnVolume(VolumeHandle, FileGuid);
  if (Path == NULL) return EFI_NOT_FOUND;
  EFI_STATUS Status = LoadPath(Path, Image);
  FreePool(Path);
  return Status;
}

// The running image's own volume, NULL when unknown.
EFI_HANDLE OwnVolume(VOID) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(BootManagerLibImageHandle(), &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded == NULL) {
    return NULL;
  }
  return Loaded->DeviceHandle;
}

}  // namespace

EFI_STATUS EFIAPI LaunchPrebootChooserApp(CONST UINT16 *LoadOptions, EFI_HANDLE *ImageHandle) {
  if (ImageHandle == NULL || *ImageHandle != NULL) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Image = NULL;
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_HANDLE Own = OwnVolume();
  if (Own != NULL) Status = LoadFromVolume(Own, &gPrebootChooserAppFileGuid, &Image);
  if (EFI_ERROR(Status)) {
    // Not on the own volume: whichever volume holds the application's image.
    EFI_DEVICE_PATH_PROTOCOL *Found = NULL;
    Status = FindPrebootChooserAppDevicePath(&Found);
    if (!EFI_ERROR(Status)) {
      Status = LoadPath(Found, &Image);
      FreePool(Found);
    }
  }
  if (EFI_ERROR(Status)) return Status;

  VOID *OptionsCopy = NULL;
  if (LoadOptions != NULL) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) && Loaded != NULL) {
      OptionsCopy = AllocateCopyPool(sizeof(UINT16), LoadOptions);
      if (OptionsCopy != NULL) {
        Loaded->LoadOptions = OptionsCopy;
        Loaded->LoadOptionsSize = sizeof(UINT16);
      }
    }
  }
  *ImageHandle = Image;
  Status = gBS->StartImage(Image, NULL, NULL);
  // The application has returned and been unloaded: its load options are ours again.
  if (OptionsCopy != NULL) FreePool(OptionsCopy);
  return Status;
}

EFI_STATUS EFIAPI LaunchStartupMenu(CONST UINT16 *LoadOptions) {
  EFI_HANDLE Image = NULL;
  return LaunchPrebootChooserApp(LoadOptions, &Image);
}

CHAR16 *EFIAPI GetModuleString(EFI_STRING_ID Id) {
  CONST EFI_GUID *PackageList = BootManagerLibCallerId();
  if (PackageList == NULL) return NULL;
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(PackageList);
  if (Handles == NULL) return NULL;
  CHAR16 *String = Handles[0] != NULL ? GetStringWithFallback(Handles[0], Id) : NULL;
  FreePool(Handles);
  return String;
}
