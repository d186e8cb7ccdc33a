// The firmware volume the menus and setup are started from. On their own
// firmware the Startup Menu, the Boot Menu and the setup application are
// files of a firmware volume, started by file GUID; on OVMF they are files
// beside this fixture, which a volume of its own serves by those GUIDs.
#include "OvmfPlatform.h"

#include <Guid/SetupApplication.h>
#include <Guid/StartupMenu.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <QxTestDxeFixtures.h>

namespace {

struct AppFile {
  EFI_GUID *File;
  CONST CHAR16 *Name;
};
CONST AppFile kApps[] = {
    {&gPrebootChooserAppFileGuid, u"PrebootChooserApp.efi"},
    {&gDeviceChooserAppFileGuid, u"DeviceChooserApp.efi"},
    {&gSetupAppFileGuid, u"QxTestOvmfSetupApp.efi"},
};

CONST CHAR16 *AppName(CONST EFI_GUID *File) {
  if (File == nullptr) return nullptr;
  for (CONST AppFile &A : kApps) {
    if (CompareGuid(A.File, File)) return A.Name;
  }
  return nullptr;
}

EFI_STATUS EFIAPI GetAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = EFI_FV2_READ_STATUS;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  return EFI_WRITE_PROTECTED;
}

// The file's image as its PE32 section; a file this volume does not serve,
// or any other section, is not found.
EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *File, EFI_SECTION_TYPE Type,
                              UINTN Instance, VOID **Buffer, UINTN *BufferSize, UINT32 *Authentication) {
  if (File == nullptr || Buffer == nullptr || BufferSize == nullptr || Authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Name = AppName(File);
  if (Name == nullptr || Type != EFI_SECTION_PE32 || Instance != 0) return EFI_NOT_FOUND;
  VOID *Image = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVolumeFile(Name, &Image, &Size);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  *Authentication = 0;
  if (*Buffer == nullptr) {
    *Buffer = Image;
    *BufferSize = Size;
    return EFI_SUCCESS;
  }
  // The caller's buffer: as much as fits.
  const UINTN Fits = *BufferSize < Size ? *BufferSize : Size;
  CopyMem(*Buffer, Image, Fits);
  FreePool(Image);
  const BOOLEAN Short = *BufferSize < Size;
  *BufferSize = Size;
  return Short ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *File, VOID **, UINTN *,
                           EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  // Only sections are served: the images are not packed as volume files.
  return AppName(File) != nullptr ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI WriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI GetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *, EFI_FV_FILETYPE *, EFI_GUID *,
                              EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *, UINTN, CONST VOID *) {
  return EFI_WRITE_PROTECTED;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL mVolume = {GetAttributes, SetAttributes, ReadFile, ReadSection, WriteFile,
                                         GetNextFile,   0,             nullptr,  GetInfo,     SetInfo};

#pragma pack(push, 1)
struct VolumePath {
  MEDIA_FW_VOL_DEVICE_PATH Volume;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
VolumePath mPath;

}  // namespace

EFI_STATUS InstallAppVolume(VOID) {
  mPath.Volume.Header.Type = MEDIA_DEVICE_PATH;
  mPath.Volume.Header.SubType = MEDIA_PIWG_FW_VOL_DP;
  mPath.Volume.Header.Length[0] = (UINT8)sizeof(mPath.Volume);
  mPath.Volume.Header.Length[1] = 0;
  CopyGuid(&mPath.Volume.FvName, &gQxTestOvmfAppVolumeGuid);
  mPath.End.Type = END_DEVICE_PATH_TYPE;
  mPath.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  mPath.End.Length[0] = (UINT8)sizeof(mPath.End);
  mPath.End.Length[1] = 0;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = InstallServiceOn(&Handle, &gEfiDevicePathProtocolGuid, &mPath);
  if (EFI_ERROR(Status)) return Status;
  return InstallServiceOn(&Handle, &gEfiFirmwareVolume2ProtocolGuid, &mVolume);
}
