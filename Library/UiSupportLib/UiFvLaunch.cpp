/** @file
  Starting firmware-volume applications: the caller's own volume first,
  then whichever volume holds the file.
**/
#include <Library/UiMenuSupport.h>

#include <Guid/FvApplications.h>
#include <Guid/StartupMenu.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

namespace {

// FV-file node and end node of FileGuid, in one pool buffer.
EFI_DEVICE_PATH_PROTOCOL *FvFileNodePath(CONST EFI_GUID *FileGuid) {
  constexpr UINTN kSize = sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + END_DEVICE_PATH_LENGTH;
  // A 4-byte header and a 16-byte GUID make the 20-byte file node; the end node adds 4.
  static_assert(kSize == 24, "FV-file node and end node");
  auto *Node = (MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)AllocateZeroPool(kSize);
  if (Node == NULL) return NULL;
  EfiInitializeFwVolDevicepathNode(Node, FileGuid);
  // Node + 1 steps over the whole file node, so the end node lands directly behind it, where a
  // walk by node length looks for it.
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)(Node + 1);
  SetDevicePathEndNode(End);
  return &Node->Header;
}

// The volume the running image was loaded from (NULL when unknown).
EFI_HANDLE OwnVolumeHandle(VOID) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded == NULL) {
    return NULL;
  }
  // This may itself be NULL; VolumeHolds takes a NULL handle as a volume without the file.
  return Loaded->DeviceHandle;
}

// Reads the file's PE32 section from the volume on Handle; the section
// buffer is returned for the caller to free.
typedef EFI_STATUS (*VOLUME_TEST)(EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume, CONST EFI_GUID *FileGuid, VOID **Buffer,
                                  UINTN *Size);

// Asks for the first PE32 section (instance 0). *Buffer has to be NULL on the way in: that makes
// ReadSection allocate the buffer from pool, while any other value would be taken as a buffer of
// *Size bytes to fill.
EFI_STATUS ReadPe32Section(EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume, CONST EFI_GUID *FileGuid, VOID **Buffer,
                           UINTN *Size) {
  *Buffer = NULL;
  *Size = 0;
  UINT32 Authentication = 0;
  return (*Volume)->ReadSection(*Volume, FileGuid, EFI_SECTION_PE32, 0, Buffer, Size, &Authentication);
}

// Fits the chooser's reader to VOLUME_TEST. The GUID argument is ignored, because
// ReadPrebootChooserAppImage supplies its own.
EFI_STATUS ReadPrebootChooserSection(EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume, CONST EFI_GUID *, VOID **Buffer,
                                     UINTN *Size) {
  return ReadPrebootChooserAppImage(Buffer, Size, Volume);
}

// Tests for the file by really reading its section: only the status counts, and the content is
// freed at once. A NULL handle or one without the volume protocol gives FALSE, so callers need not
// check first.
BOOLEAN VolumeHolds(EFI_HANDLE Handle, CONST EFI_GUID *FileGuid, VOLUME_TEST Test) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
  if (Handle == NULL || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Volume)) ||
      Volume == NULL) {
    return FALSE;
  }
  VOID *Section = NULL;
  UINTN Size = 0;
  EFI_STATUS Status = Test(&Volume, FileGuid, &Section, &Size);
  if (Section != NULL) FreePool(Section);
  return !EFI_ERROR(Status);
}

// Builds the path of the volume that passes Test, followed by the file node. On success the caller
// owns *DevicePath and frees it; once the arguments are accepted, *DevicePath is NULL on every
// failure.
EFI_STATUS FindVolumeFilePath(CONST EFI_GUID *FileGuid, VOLUME_TEST Test, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (FileGuid == NULL || DevicePath == NULL) return EFI_INVALID_PARAMETER;
  *DevicePath = NULL;
  EFI_HANDLE Own = OwnVolumeHandle();
  EFI_HANDLE Found = VolumeHolds(Own, FileGuid, Test) ? Own : NULL;
  if (Found == NULL) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = NULL;
    EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Handles);
    if (EFI_ERROR(Status)) return Status;
    for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
      // The own volume has already failed the test, so reading it a second time is skipped.
      if (Handles[Index] != Own && VolumeHolds(Handles[Index], FileGuid, Test)) Found = Handles[Index];
    }
    FreePool(Handles);
    if (Found == NULL) return EFI_NOT_FOUND;
  }
  // VolumePath belongs to the handle and must not be freed. AppendDevicePath copies both parts
  // into a new buffer, which is why Node can be freed straight after it.
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(Found, &gEfiDevicePathProtocolGuid, (VOID **)&VolumePath);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Node = FvFileNodePath(FileGuid);
  if (Node == NULL) return EFI_OUT_OF_RESOURCES;
  *DevicePath = AppendDevicePath(VolumePath, Node);
  FreePool(Node);
  return *DevicePath != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// LoadImage that leaves nothing loaded when it fails: an image the security
// policy refused is loaded all the same and must be taken away again.
EFI_STATUS LoadFrom(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  *Image = NULL;
  if (Path == NULL) return EFI_NOT_FOUND;
  // With no source buffer given, LoadImage fetches the file through Path itself; the running image
  // becomes the parent.
  EFI_STATUS Status = gBS->LoadImage(TRUE, gImageHandle, Path, NULL, 0, Image);
  if (EFI_ERROR(Status) && *Image != NULL) {
    gBS->UnloadImage(*Image);
    *Image = NULL;
  }
  return Status;
}

}  // namespace

// Loads the application from the running image's own volume, or from a searched one if that fails,
// hands it the options and starts it. *ImageHandle must be NULL on entry and stays NULL if
// anything fails before the start. Once started, the status is the one StartImage gives back after
// the application ends.
EFI_STATUS EFIAPI LaunchFvApplication(CONST EFI_GUID *FileGuid, CONST VOID *LoadOptions, UINT32 LoadOptionsSize,
                                      EFI_HANDLE *ImageHandle) {
  if (ImageHandle == NULL || *ImageHandle != NULL || FileGuid == NULL) return EFI_INVALID_PARAMETER;
  EFI_LOADED_IMAGE_PROTOCOL *Own = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Own);
  if (EFI_ERROR(Status)) return Status;

  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  EfiInitializeFwVolDevicepathNode(&Node, FileGuid);
  // The node is copied into a new pool buffer, so Node itself can live on the stack.
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(DevicePathFromHandle(Own->DeviceHandle), &Node.Header);
  EFI_HANDLE Image = NULL;
  VOID *OptionsCopy = NULL;
  Status = LoadFrom(Path, &Image);
  // No test for the file comes first: the failed load is itself the signal to search. The first
  // path is freed before Path is reused, or it would be lost.
  if (EFI_ERROR(Status)) {
    if (Path != NULL) FreePool(Path);
    Path = NULL;
    // A failed search leaves Path NULL, which the clean-up at the end relies on.
    Status = FindFvFileDevicePath(FileGuid, &Path);
    if (!EFI_ERROR(Status)) Status = LoadFrom(Path, &Image);
  }
  // Options can only be set between loading and starting: the child's loaded-image protocol does
  // not exist earlier, and the application reads it once it runs.
  if (!EFI_ERROR(Status) && LoadOptions != NULL && LoadOptionsSize != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *Child = NULL;
    Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Child);
    if (!EFI_ERROR(Status)) {
      // The child points at this copy while it runs, so it is freed only after StartImage has
      // returned.
      OptionsCopy = AllocateCopyPool(LoadOptionsSize, LoadOptions);
      if (OptionsCopy == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Child->LoadOptions = OptionsCopy;
        Child->LoadOptionsSize = LoadOptionsSize;
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->StartImage(Image, NULL, NULL);
  } else if (Image != NULL) {
    // Loaded but not started: take it away, it would only hold memory.
    gBS->UnloadImage(Image);
    Image = NULL;
  }
  if (Path != NULL) FreePool(Path);
  if (OptionsCopy != NULL) FreePool(OptionsCopy);
  *ImageHandle = Image;
  return Status;
}

EFI_STATUS EFIAPI FindFvFileDevicePath(CONST EFI_GUID *FileGuid, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  return FindVolumeFilePath(FileGuid, ReadPe32Section, DevicePath);
}

EFI_STATUS EFIAPI FindPrebootChooserAppDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  return FindVolumeFilePath(&gPrebootChooserAppFileGuid, ReadPrebootChooserSection, DevicePath);
}

// Both levels of Volume are checked because ReadPe32Section dereferences it twice. On success the
// caller frees *Buffer.
EFI_STATUS EFIAPI ReadPrebootChooserAppImage(VOID **Buffer, UINTN *Size, EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume) {
  if (Buffer == NULL || Size == NULL || Volume == NULL || *Volume == NULL) return EFI_INVALID_PARAMETER;
  return ReadPe32Section(Volume, &gPrebootChooserAppFileGuid, Buffer, Size);
}

// The status is dropped, so the caller cannot tell whether the application ran. Image has to start
// as NULL, or LaunchFvApplication rejects the call.
VOID EFIAPI LaunchDiagnosticsApp(VOID) {
  EFI_HANDLE Image = NULL;
  LaunchFvApplication(&gDiagnosticsAppFileGuid, NULL, 0, &Image);
}
