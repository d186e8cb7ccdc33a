/** @file
  Reading a raw section out of a firmware-volume file: the running image's
  own volume first, then every volume.
**/
#include "BootManagerLibInternal.h"

#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

namespace {

// Buffer and Size are written only on success, so after a failure the caller can try another
// volume with the same pointers.
EFI_STATUS ReadRawFrom(EFI_HANDLE Volume, CONST EFI_GUID *FileGuid, VOID **Buffer, UINTN *Size) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = NULL;
  if (Volume == NULL || EFI_ERROR(gBS->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv)) ||
      Fv == NULL) {
    return EFI_NOT_FOUND;
  }
  VOID *Data = NULL;  // the volume allocates the buffer
  UINTN DataSize = 0;
  UINT32 Authentication = 0;
  // Instance 0 asks for the first raw section of the file. Data has to be NULL here, since a
  // non-NULL pointer would be taken as storage the caller supplies.
  EFI_STATUS Status = Fv->ReadSection(Fv, FileGuid, EFI_SECTION_RAW, 0, &Data, &DataSize, &Authentication);
  if (EFI_ERROR(Status)) {
    if (Data != NULL) FreePool(Data);
    return Status;
  }
  *Buffer = Data;
  *Size = DataSize;
  return EFI_SUCCESS;
}

}  // namespace

// On success the caller owns the pool buffer and frees it; on failure past the argument check it
// gets NULL and 0.
EFI_STATUS EFIAPI ReadFvRawSection(CONST EFI_GUID *FileGuid, VOID **Buffer, UINTN *Size) {
  if (FileGuid == NULL || Buffer == NULL || Size == NULL) return EFI_INVALID_PARAMETER;
  *Buffer = NULL;
  *Size = 0;
  EFI_HANDLE Own = NULL;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(BootManagerLibImageHandle(), &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
      Loaded != NULL) {
    Own = Loaded->DeviceHandle;
    if (!EFI_ERROR(ReadRawFrom(Own, FileGuid, Buffer, Size))) return EFI_SUCCESS;
  }
  UINTN Count = 0;
  EFI_HANDLE *Volumes = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Volumes))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The running image's volume has already been tried. Own stays NULL when the loaded-image
    // lookup failed, and then no volume is skipped.
    if (Volumes[Index] == Own) continue;
    if (!EFI_ERROR(ReadRawFrom(Volumes[Index], FileGuid, Buffer, Size))) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  FreePool(Volumes);
  return Status;
}
