// Files beside the fixture on the volume it was loaded from.
#include "OvmfPlatform.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

namespace {

// Files larger than this are not the fixture's (the font is the largest).
constexpr UINT64 kMaxFileSize = 64ull * 1024 * 1024;

// Null until RememberOwnVolume succeeds; until then ReadVolumeFile answers EFI_NOT_FOUND.
EFI_HANDLE mVolume = nullptr;

}  // namespace

EFI_STATUS RememberOwnVolume(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  // An image loaded from a memory buffer may have no device behind it; mVolume then keeps its
  // earlier value.
  if (Loaded == nullptr || Loaded->DeviceHandle == nullptr) return EFI_NOT_FOUND;
  mVolume = Loaded->DeviceHandle;
  return EFI_SUCCESS;
}

// On success the caller owns *Buffer and releases it with FreePool. Any failure after the argument
// check leaves *Buffer null and *Size 0.
EFI_STATUS ReadVolumeFile(CONST CHAR16 *Name, VOID **Buffer, UINTN *Size) {
  if (Name == nullptr || Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  if (mVolume == nullptr) return EFI_NOT_FOUND;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(mVolume, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, (CHAR16 *)Name, EFI_FILE_MODE_READ, 0);
  // Closed before the status check so both outcomes release it; an opened file stays usable
  // without its root.
  Root->Close(Root);
  if (EFI_ERROR(Status)) return Status;

  // Room for a name of 255 characters and its terminator; with a longer one GetInfo fails and that
  // error is returned.
  UINT8 InfoBytes[SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16)];
  UINTN InfoSize = sizeof(InfoBytes);
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, InfoBytes);
  if (!EFI_ERROR(Status)) {
    CONST UINT64 FileSize = ((EFI_FILE_INFO *)InfoBytes)->FileSize;
    // Exactly 64 MiB (67108864 bytes) passes, one byte more does not; the cap also keeps the cast
    // to UINTN lossless on 32-bit builds.
    if (FileSize == 0 || FileSize > kMaxFileSize) Status = EFI_BAD_BUFFER_SIZE;
    if (!EFI_ERROR(Status)) {
      UINTN Want = (UINTN)FileSize;
      VOID *Data = AllocatePool(Want);
      if (Data == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        UINTN Got = Want;
        Status = File->Read(File, &Got, Data);
        // Read can succeed with fewer bytes than asked, so a short count is turned into an error
        // and the partial data freed.
        if (!EFI_ERROR(Status) && Got != Want) Status = EFI_END_OF_FILE;
        if (EFI_ERROR(Status)) {
          FreePool(Data);
        } else {
          *Buffer = Data;
          *Size = Want;
        }
      }
    }
  }
  File->Close(File);
  return Status;
}
