/** @file
  DXE images: LoadImage/StartImage/Exit/UnloadImage, the Firmware Volume 2
  protocol on simulated volumes, the dispatcher and the DXE phase of a boot.
**/
#include "DxeCoreInternal.h"

#include <Guid/EventGroup.h>
#include <Protocol/LoadFile.h>
#include <Protocol/SimpleFileSystem.h>

#include <algorithm>
#include <stdexcept>

namespace Host {

namespace {

// Builds a section as it lies in a firmware file: a four-byte header of 24-bit little-endian size
// and type, the data, then zeros up to a multiple of four. The size field counts header and data
// but not the padding, so 5 data bytes give a size of 9 in a 12-byte result.
std::vector<UINT8> SectionBytes(const FvSection &S) {
  UINTN Size = 4 + S.Data.size();
  std::vector<UINT8> Out{(UINT8)Size, (UINT8)(Size >> 8), (UINT8)(Size >> 16), S.Type};
  Out.insert(Out.end(), S.Data.begin(), S.Data.end());
  while (Out.size() % 4) Out.push_back(0);
  return Out;
}

// Returns the first file with this GUID, so an earlier duplicate hides a later one. The pointer
// leads into the volume's own file list and should not be kept while files are being added.
FvFile *FindFile(FvInstance *Fv, const EFI_GUID &Guid) {
  for (FvFile &F : Fv->Files)
    if (GuidEq(F.Guid, Guid)) return &F;
  return nullptr;
}

// Applies the firmware volume buffer convention. A null *Buffer asks for a pool allocation that
// the caller then owns; otherwise the caller's buffer receives as much as fits. With room for 10
// of 16 bytes, 10 are copied, *BufferSize becomes 16 and the result is a warning, which EFI_ERROR
// does not treat as a failure.
EFI_STATUS GiveBuffer(const std::vector<UINT8> &Bytes, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    VOID *P = nullptr;
    if (EFI_ERROR(DxeCore::Current()->AllocatePool(EfiBootServicesData, Bytes.size(), &P)))
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(P, Bytes.data(), Bytes.size());
    *Buffer = P;
    *BufferSize = Bytes.size();
    return EFI_SUCCESS;
  }
  UINTN Copy = std::min<UINTN>(*BufferSize, Bytes.size());
  std::memcpy(*Buffer, Bytes.data(), Copy);
  // The comparison has to come before *BufferSize is overwritten with the full size, or a short
  // buffer would go unnoticed.
  bool Short = *BufferSize < Bytes.size();
  *BufferSize = Bytes.size();
  return Short ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvGetAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = EFI_FV2_READ_STATUS;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvSetAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  return EFI_UNSUPPORTED;
}
// Produces the whole file as one run of bytes. A raw file is its section data alone, without
// headers; other types are a chain of encoded sections, each padded so that the next header starts
// on a four-byte boundary.
EFI_STATUS EFIAPI FvReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *Name, VOID **Buffer,
                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *Attributes,
                             UINT32 *AuthenticationStatus) {
  if (This == nullptr || Name == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      Attributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  // The protocol pointer is taken as the instance pointer, which holds only while Protocol is the
  // first member of FvInstance.
  auto *Fv = (FvInstance *)const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This);
  FvFile *F = FindFile(Fv, *Name);
  if (F == nullptr) return EFI_NOT_FOUND;
  std::vector<UINT8> Bytes;
  if (F->Type == EFI_FV_FILETYPE_RAW) {
    for (auto &S : F->Sections) Bytes.insert(Bytes.end(), S.Data.begin(), S.Data.end());
  } else {
    for (auto &S : F->Sections) {
      auto B = SectionBytes(S);
      Bytes.insert(Bytes.end(), B.begin(), B.end());
    }
  }
  *FoundType = F->Type;
  *Attributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  *AuthenticationStatus = 0;
  // A null Buffer is a query for size and type, unlike a null *Buffer, which asks for an
  // allocation. The type, attributes and authentication status are already filled in at this
  // point.
  if (Buffer == nullptr) {
    *BufferSize = Bytes.size();
    return EFI_SUCCESS;
  }
  return GiveBuffer(Bytes, Buffer, BufferSize);
}
// Picks a section by type and zero-based instance. A request for a particular type yields the bare
// content, while EFI_SECTION_ALL counts every section and yields the chosen one with its header
// and padding.
EFI_STATUS EFIAPI FvReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *Name,
                                EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *BufferSize,
                                UINT32 *AuthenticationStatus) {
  if (This == nullptr || Name == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *Fv = (FvInstance *)const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This);
  FvFile *F = FindFile(Fv, *Name);
  if (F == nullptr) return EFI_NOT_FOUND;
  UINTN Seen = 0;
  for (auto &S : F->Sections) {
    if (Type != EFI_SECTION_ALL && S.Type != Type) continue;
    // Seen counts matching sections, including those passed over: Instance 1 skips the first match
    // and takes the second.
    if (Seen++ != Instance) continue;
    *AuthenticationStatus = 0;
    return GiveBuffer(Type == EFI_SECTION_ALL ? SectionBytes(S) : S.Data, Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI FvWriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}
// Walks the volume one file per call. Key holds the index of the next file to look at, so the
// caller zeroes it before the first call. FileType is a filter on entry and the found type on
// return, so a caller scanning for all types must set it again before each call.
EFI_STATUS EFIAPI FvGetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                EFI_GUID *Name, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || Name == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *Fv = (FvInstance *)const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This);
  UINTN Index;
  // Key is an untyped caller buffer of KeySize bytes, which AddVolume sets to sizeof(UINTN);
  // copying avoids relying on its alignment.
  std::memcpy(&Index, Key, sizeof(Index));
  for (; Index < Fv->Files.size(); ++Index) {
    FvFile &F = Fv->Files[Index];
    if (*FileType != EFI_FV_FILETYPE_ALL && *FileType != F.Type) continue;
    *FileType = F.Type;
    *Name = F.Guid;
    *Attributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    UINTN Total = 0;
    for (auto &S : F.Sections) Total += SectionBytes(S).size();
    *Size = Total;
    // The stored index is one past the match, so the next call resumes there. When nothing
    // matches, Key keeps its old value.
    ++Index;
    std::memcpy(Key, &Index, sizeof(Index));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI FvGetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvSetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *, UINTN, CONST VOID *) {
  return EFI_UNSUPPORTED;
}

// Moves a path out of a temporary vector into core memory, because installed protocols need it
// after the vector is gone.
VOID *CopyPath(DxeCore::Impl &Impl, const std::vector<UINT8> &Bytes) {
  VOID *P = Impl.CoreAlloc(Bytes.size());
  std::memcpy(P, Bytes.data(), Bytes.size());
  return P;
}

std::vector<UINT8> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// Makes a media node of 20 bytes: a four-byte header, whose last two bytes are the little-endian
// length, and the 16-byte GUID at offset 4.
std::vector<UINT8> GuidNode(UINT8 SubType, const EFI_GUID &Guid) {
  std::vector<UINT8> N{MEDIA_DEVICE_PATH, SubType, 20, 0};
  N.resize(20);
  std::memcpy(N.data() + 4, &Guid, 16);
  return N;
}
}  // namespace

// A null result also serves as the check that a handle really is a volume.
FvInstance *DxeCore::Impl::FindVolume(EFI_HANDLE Handle) const {
  for (auto &V : Volumes)
    if (V->Handle == Handle) return V.get();
  return nullptr;
}

// The image services validate handles through this lookup; once FreeImage has erased the entry,
// the same handle is refused.
ImageRec *DxeCore::Impl::AsImage(EFI_HANDLE Handle) const {
  auto It = Images.find(Handle);
  return It == Images.end() ? nullptr : It->second.get();
}

// Turns a list of modules into a browsable volume: it copies the volume, encodes a file for each
// module, builds the device path and publishes both protocols on a new handle.
EFI_HANDLE DxeCore::AddVolume(const FirmwareVolume &Volume, const EFI_GUID *FvName) {
  Impl &Im = *mImpl;
  auto Fv = std::make_unique<FvInstance>();
  FvInstance *P = Fv.get();
  P->Protocol = {FvGetAttributes, FvSetAttributes, FvReadFile, FvReadSection, FvWriteFile,
                 FvGetNextFile,   sizeof(UINTN),   nullptr,    FvGetInfo,     FvSetInfo};
  P->Volume = Volume;
  // An unnamed volume takes the number of volumes so far as the last byte of its GUID. The first
  // gets 0 and the second 1, which keeps their device paths apart.
  P->Name = FvName ? *FvName
                   : EFI_GUID{0x51a0f7c0, 0x2b3e, 0x4c1a, {0x9e, 0x44, 0x6f, 0x21, 0x0d, 0x3a, 0x00,
                                                           (UINT8)Im.Volumes.size()}};
  for (const ModuleDescriptor &M : P->Volume.Modules()) {
    FvFile F;
    F.Name = M.Name;
    F.Guid = M.FileGuid;
    F.ImgType = M.Type;
    F.Dependencies = M.Dependencies;
    switch (M.Type) {
      case ImageType::Peim: F.Type = EFI_FV_FILETYPE_PEIM; break;
      case ImageType::DxeDriver: F.Type = EFI_FV_FILETYPE_DRIVER; break;
      case ImageType::DxeSmmDriver: F.Type = EFI_FV_FILETYPE_SMM; break;
      case ImageType::UefiApplication: F.Type = EFI_FV_FILETYPE_APPLICATION; break;
    }
    F.Sections.push_back({EFI_SECTION_PE32, MakeHostPeImage(M.FileGuid, M.Type)});
    // The interface name is UTF-16, made by widening each char with a zero byte and adding a
    // two-byte terminator: "Ab" becomes 41 00 62 00 00 00.
    std::vector<UINT8> Ui;
    for (char Ch : M.Name) {
      Ui.push_back((UINT8)Ch);
      Ui.push_back(0);
    }
    Ui.push_back(0);
    Ui.push_back(0);
    F.Sections.push_back({EFI_SECTION_USER_INTERFACE, Ui});
    P->Files.push_back(std::move(F));
  }
  // Modules point into the volume copy owned by the instance.
  for (size_t K = 0; K < P->Files.size(); ++K) P->Files[K].Module = &P->Volume.Modules()[K];
  auto Path = GuidNode(MEDIA_PIWG_FW_VOL_DP, P->Name);
  auto End = EndNode();
  Path.insert(Path.end(), End.begin(), End.end());
  P->DevicePath = CopyPath(Im, Path);
  // Only the owning pointer moves. The instance stays where it is, so P and the protocol address
  // inside it remain valid.
  Im.Volumes.push_back(std::move(Fv));
  EFI_HANDLE H = nullptr;
  InstallMultiple(&H, {{&gEfiFirmwareVolume2ProtocolGuid, &P->Protocol}, {&gEfiDevicePathProtocolGuid, P->DevicePath}});
  // FindVolume compares against this field, so the volume can be looked up by handle only from
  // here on.
  P->Handle = H;
  return H;
}

// Adds a file whose entry point is a host callable instead of a module. A handle that is not a
// volume throws, since this is a setup call and not a firmware service.
void DxeCore::AddHostImage(EFI_HANDLE Volume, const std::string &Name, const EFI_GUID &FileGuid, ImageType Type,
                           DxeImageEntry Entry, Depex Dependencies) {
  FvInstance *Fv = mImpl->FindVolume(Volume);
  if (Fv == nullptr) throw std::invalid_argument("AddHostImage: not a volume handle");
  FvFile F;
  F.Name = Name;
  F.Guid = FileGuid;
  F.ImgType = Type;
  F.Type = Type == ImageType::UefiApplication ? EFI_FV_FILETYPE_APPLICATION : EFI_FV_FILETYPE_DRIVER;
  // A host image gets a PE32 section too, so that it passes the header checks in LoadImage and can
  // be recognised by GUID from a buffer.
  F.Sections.push_back({EFI_SECTION_PE32, MakeHostPeImage(FileGuid, Type)});
  F.HostEntry = std::move(Entry);
  F.Dependencies = std::move(Dependencies);
  Fv->Files.push_back(std::move(F));
}

// Adds a file with sections but no module or entry. It can be read through the volume protocol,
// while LoadImage refuses to make an image of it. Having no given name, it uses its GUID as text.
void DxeCore::AddDataFile(EFI_HANDLE Volume, const EFI_GUID &FileGuid, std::vector<FvSection> Sections,
                          EFI_FV_FILETYPE Type) {
  FvInstance *Fv = mImpl->FindVolume(Volume);
  if (Fv == nullptr) throw std::invalid_argument("AddDataFile: not a volume handle");
  FvFile F;
  F.Name = FormatGuid(FileGuid);
  F.Guid = FileGuid;
  F.Type = Type;
  F.Sections = std::move(Sections);
  Fv->Files.push_back(std::move(F));
}

// Joins volume node, file node and end node, 20 + 20 + 4 = 44 bytes. LoadImage recognises this
// shape as a file in a volume. An unknown volume gives an empty path.
std::vector<UINT8> DxeCore::FvFilePath(EFI_HANDLE Volume, const EFI_GUID &FileGuid) const {
  FvInstance *Fv = mImpl->FindVolume(Volume);
  if (Fv == nullptr) return {};
  auto Path = GuidNode(MEDIA_PIWG_FW_VOL_DP, Fv->Name);
  auto File = GuidNode(MEDIA_PIWG_FW_FILE_DP, FileGuid);
  auto End = EndNode();
  Path.insert(Path.end(), File.begin(), File.end());
  Path.insert(Path.end(), End.begin(), End.end());
  return Path;
}

// ---- LoadImage ---------------------------------------------------------------------------------------
EFI_STATUS DxeCore::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Buffer,
                              UINTN Size, EFI_HANDLE *ImageHandle) {
  // Loading has three stages: find the FvFile that stands for the image, check its headers and the
  // security policy, then create the record and publish its protocols. The file is found through a
  // volume path, through the file loader, or through the GUID inside a given buffer.
  Impl &Im = *mImpl;
  if (ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (Im.AsImage(Parent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Path == nullptr && Buffer == nullptr) return EFI_NOT_FOUND;

  // Buffer may later point into this vector, so it has to live until the checks and the security
  // policy are done.
  std::vector<UINT8> Loaded;
  FvInstance *Fv = nullptr;
  const FvFile *File = nullptr;
  EFI_HANDLE Device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FilePart = Path;
  // A supplied buffer takes precedence. Path is then not used to find the file, but still goes to
  // the policy and the image's protocols.
  if (Buffer == nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    // LocateDevicePath moves Remaining past the part that belongs to the volume, so a file node
    // must be what is left over.
    if (LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Device) == EFI_SUCCESS &&
        Remaining->Type == MEDIA_DEVICE_PATH && Remaining->SubType == MEDIA_PIWG_FW_FILE_DP) {
      Fv = Im.FindVolume(Device);
      EFI_GUID Name;
      std::memcpy(&Name, (UINT8 *)Remaining + 4, sizeof(Name));
      File = Fv ? FindFile(Fv, Name) : nullptr;
      if (File == nullptr) return EFI_NOT_FOUND;
      FilePart = Remaining;
    } else {
      Device = nullptr;
      if (!FileLoader) return EFI_NOT_FOUND;
      EFI_STATUS S = FileLoader(Path, BootPolicy, Loaded);
      if (EFI_ERROR(S)) return S;
      Buffer = Loaded.data();
      Size = Loaded.size();
      // The image's device is the file system (or Load File device) it came
      // from; its file path is what follows that device's path.
      for (const EFI_GUID *Via : {&gEfiSimpleFileSystemProtocolGuid, &gEfiLoadFileProtocolGuid}) {
        // The lookup changes its path argument, so each protocol is tried from the start of the
        // full path.
        EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
        EFI_HANDLE Found = nullptr;
        if (LocateDevicePath(Via, &Rest, &Found) == EFI_SUCCESS) {
          Device = Found;
          FilePart = Rest;
          break;
        }
      }
    }
  }
  if (File == nullptr) {
    // A buffer: its headers are checked as a firmware loader checks them,
    // and its file-GUID section names the image it stands for.
    PeImageFacts Facts{};
    EFI_STATUS Checked = CheckPeImage(Buffer, Size, &Facts);
    if (EFI_ERROR(Checked)) {
      HostTraceNote(("LoadImage of a buffer refused: " + StatusToString(Checked)).c_str());
      return Checked;
    }
    // The buffer identifies a file but does not supply the code that runs; the entry comes from
    // that file's Module or HostEntry. Volumes are searched in the order they were added and the
    // first match wins.
    if (Facts.HasFileGuid)
      for (auto &V : Im.Volumes)
        if ((File = FindFile(V.get(), Facts.FileGuid)) != nullptr) {
          Fv = V.get();
          break;
        }
    if (File == nullptr || (File->Module == nullptr && !File->HostEntry)) return EFI_LOAD_ERROR;
  } else {
    // A volume file: its PE32 section passes the same checks.
    for (const FvSection &S : File->Sections)
      if (S.Type == EFI_SECTION_PE32) {
        EFI_STATUS Checked = CheckPeImage(S.Data.data(), S.Data.size(), nullptr);
        if (EFI_ERROR(Checked)) return Checked;
      }
  }
  if (File->Module == nullptr && !File->HostEntry) return EFI_LOAD_ERROR;  // a data file
  // These types have a different entry convention or environment, so they can be listed and read
  // in a volume but not started as DXE images.
  if (File->ImgType == ImageType::Peim || File->ImgType == ImageType::DxeSmmDriver) return EFI_UNSUPPORTED;

  EFI_STATUS Security = EFI_SUCCESS;
  if (SecurityPolicy) {
    // For a file found in a volume Buffer is still null here, so the policy has only the path to
    // judge by.
    Security = SecurityPolicy(Path, Buffer, Size);
    if (Security == EFI_ACCESS_DENIED) return EFI_ACCESS_DENIED;
    // Denial has already ended the load. A security violation is remembered and blocks StartImage
    // later, and every other result counts as success.
    if (Security != EFI_SECURITY_VIOLATION) Security = EFI_SUCCESS;
  }

  auto Img = std::make_unique<ImageRec>();
  Img->Name = File->Name;
  Img->FileGuid = File->Guid;
  Img->Type = File->ImgType;
  Img->Parent = Parent;
  Img->SecurityStatus = Security;
  if (File->HostEntry) {
    Img->HostEntry = File->HostEntry;
  } else {
    std::string Error;
    // The qualifier is required: inside this class a plain LoadImage would name the member
    // function.
    if (EFI_ERROR(Host::LoadImage(*File->Module, Img->Loaded, &Error))) {
      HostTraceNote(("LoadImage " + File->Name + " failed: " + Error).c_str());
      mLoadFailures.push_back(Error);
      return EFI_LOAD_ERROR;
    }
  }
  auto *Li = (EFI_LOADED_IMAGE_PROTOCOL *)Im.CoreAlloc(sizeof(EFI_LOADED_IMAGE_PROTOCOL));
  Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Li->ParentHandle = Parent;
  Li->SystemTable = mSystemTable;
  Li->DeviceHandle = Device;
  if (FilePart != nullptr && DevicePathSize(FilePart) != 0) {
    UINTN N = DevicePathSize(FilePart);
    Li->FilePath = (EFI_DEVICE_PATH_PROTOCOL *)Im.CoreAlloc(N);
    std::memcpy(Li->FilePath, FilePart, N);
  }
  // For a module the base reported is its entry point address; a host image has no loaded module
  // and reports null.
  Li->ImageBase = Img->Loaded ? Img->Loaded->EntryPoint() : nullptr;
  Li->ImageSize = 0;
  // Applications are described with loader memory types and drivers with boot services types,
  // following the UEFI split.
  bool App = Img->Type == ImageType::UefiApplication;
  Li->ImageCodeType = App ? EfiLoaderCode : EfiBootServicesCode;
  Li->ImageDataType = App ? EfiLoaderData : EfiBootServicesData;
  Img->Protocol = Li;
  std::vector<std::pair<EFI_GUID *, VOID *>> Pairs{{&gEfiLoadedImageProtocolGuid, Li}};
  if (Path != nullptr && DevicePathSize(Path) != 0) {
    UINTN N = DevicePathSize(Path);
    Img->DevicePath = Im.CoreAlloc(N);
    std::memcpy(Img->DevicePath, Path, N);
    Pairs.push_back({&gEfiLoadedImageDevicePathProtocolGuid, Img->DevicePath});
  }
  EFI_HANDLE H = nullptr;
  // The record enters Images only after the protocols are installed, so on failure it is enough to
  // free the core allocations and let the unique_ptr drop the rest.
  EFI_STATUS S = InstallMultiple(&H, Pairs);
  if (EFI_ERROR(S)) {
    Im.CoreFree(Li->FilePath);
    Im.CoreFree(Li);
    Im.CoreFree(Img->DevicePath);
    return S;
  }
  Img->Handle = H;
  HostTraceNote(("LoadImage " + Img->Name).c_str());
  Im.Images[H] = std::move(Img);
  *ImageHandle = H;
  // *ImageHandle is valid even with EFI_SECURITY_VIOLATION. The caller can still unload the image,
  // but StartImage will refuse it.
  return Security == EFI_SECURITY_VIOLATION ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// Takes an image out of the handle database and out of Images. The protocols are uninstalled
// before their memory is freed, since uninstalling needs the interface pointers. The record itself
// moves to Graveyard, so Img stays a valid pointer while its Protocol and DevicePath no longer
// are.
void DxeCore::Impl::FreeImage(ImageRec *Img) {
  EFI_HANDLE H = Img->Handle;
  // Open records the image holds as an agent go with it.
  for (InterfaceRec *R : InterfaceOrder) std::erase_if(R->Opens, [H](const OpenRecord &O) { return O.Agent == H; });
  Core.UninstallProtocolInterface(H, &gEfiLoadedImageProtocolGuid, Img->Protocol);
  if (Img->DevicePath) Core.UninstallProtocolInterface(H, &gEfiLoadedImageDevicePathProtocolGuid, Img->DevicePath);
  CoreFree(Img->Protocol->FilePath);
  CoreFree(Img->Protocol);
  CoreFree(Img->DevicePath);
  auto It = Images.find(H);
  // The code stays mapped: protocols or events of the image may still point into it.
  Graveyard.push_back(std::move(It->second));
  Images.erase(It);
}

// Runs an image to its end, whether the entry returns or calls Exit, and hands back the exit data.
// An image can be started once.
EFI_STATUS DxeCore::StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  Impl &Im = *mImpl;
  ImageRec *Img = Im.AsImage(ImageHandle);
  if (Img == nullptr || Img->Started || ImageHandle == mCoreImage) return EFI_INVALID_PARAMETER;
  if (Img->SecurityStatus == EFI_SECURITY_VIOLATION) return EFI_SECURITY_VIOLATION;
  // Set before the entry runs, so an image that tries to start itself again is refused.
  Img->Started = true;
  Img->StartOrder = ++Im.StartCount;
  // Running is a stack: an image that starts another stays below it, and Exit accepts only the top
  // entry.
  Im.Running.push_back(Img);
  HostTraceNote(("StartImage " + Img->Name).c_str());
  EFI_STATUS Status;
  try {
    if (Img->HostEntry) {
      Status = Img->HostEntry(ImageHandle, mSystemTable);
    } else {
      Status = Img->Loaded->EntryAs<EFI_IMAGE_ENTRY_POINT>()(ImageHandle, mSystemTable);
    }
  } catch (const ImageExitSignal &Signal) {
    // The signal belongs to an image further out, so this frame removes its own entry and passes
    // the signal on.
    if (Signal.Image != Img) {
      Im.Running.pop_back();
      throw;
    }
    Status = Signal.Status;
  } catch (...) {
    // Other exceptions also have to leave the stack balanced, or Exit would compare against an
    // image that is no longer running.
    Im.Running.pop_back();
    throw;
  }
  Im.Running.pop_back();
  Img->Finished = true;
  char Text[160];
  std::snprintf(Text, sizeof(Text), "image %s returned %s", Img->Name.c_str(), StatusToString(Status).c_str());
  HostTraceNote(Text);
  if (ExitDataSize != nullptr) *ExitDataSize = Img->ExitDataSize;
  if (ExitData != nullptr) {
    *ExitData = Img->ExitData;
  } else if (Img->ExitData != nullptr) {
    // Nobody asked for the exit data, so it is freed here. It must therefore come from pool.
    FreePool(Img->ExitData);
  }
  Img->ExitData = nullptr;
  // Applications and failed drivers are unloaded when they return.
  if (Img->Type == ImageType::UefiApplication || EFI_ERROR(Status)) Im.FreeImage(Img);
  // Status is a local copy, so it is still good after the image has been freed.
  return Status;
}

// For a running image success does not return: the call throws, and StartImage catches the signal
// and takes its status as the entry's result. A return means the arguments were refused or the
// image had not been started.
EFI_STATUS DxeCore::Exit(EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN ExitDataSize, CHAR16 *ExitData) {
  Impl &Im = *mImpl;
  ImageRec *Img = Im.AsImage(ImageHandle);
  if (Img == nullptr || ImageHandle == mCoreImage) return EFI_INVALID_PARAMETER;
  // Exiting an image that was loaded but not started simply unloads it.
  if (!Img->Started) {
    Im.FreeImage(Img);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit. If A started B, A cannot exit until B has finished.
  if (Im.Running.empty() || Im.Running.back() != Img) return EFI_INVALID_PARAMETER;
  if (ExitData != nullptr && ExitDataSize != 0) {
    Img->ExitData = ExitData;
    Img->ExitDataSize = ExitDataSize;
  }
  throw ImageExitSignal{Img, Status};
}

// An image that has not been started is dropped at once. A finished driver must supply an Unload
// function and agree to go; its error leaves the image in place.
EFI_STATUS DxeCore::UnloadImage(EFI_HANDLE ImageHandle) {
  Impl &Im = *mImpl;
  ImageRec *Img = Im.AsImage(ImageHandle);
  if (Img == nullptr || ImageHandle == mCoreImage) return EFI_INVALID_PARAMETER;
  if (Img->Started && !Img->Finished) return EFI_INVALID_PARAMETER;  // still running
  if (Img->Started) {
    if (Img->Protocol->Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS S = Img->Protocol->Unload(ImageHandle);
    if (EFI_ERROR(S)) return S;
  }
  Im.FreeImage(Img);
  return EFI_SUCCESS;
}

// ---- dispatcher -----------------------------------------------------------------------------------
std::vector<DxeCore::PendingDriver> DxeCore::PendingDrivers() const {
  // Candidates are recorded by volume and file index, not by pointer, so they can be resolved
  // again while Dispatch is running drivers.
  std::vector<PendingDriver> Pending;
  for (size_t V = 0; V < mImpl->Volumes.size(); ++V) {
    const FvInstance &Fv = *mImpl->Volumes[V];
    for (size_t K = 0; K < Fv.Files.size(); ++K) {
      const FvFile &F = Fv.Files[K];
      // Only plain drivers are taken. PEIMs, SMM drivers, applications and data files of other
      // types are left out.
      if (F.Dispatched || F.Type != EFI_FV_FILETYPE_DRIVER) continue;
      Pending.push_back({V, K, {F.Name, F.Guid, F.Dependencies}});
    }
  }
  return Pending;
}

bool DxeCore::ProtocolInstalled(const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(LocateProtocol(&Protocol, nullptr, &Interface));
}

EFI_STATUS DxeCore::Dispatch() {
  Impl &Im = *mImpl;
  // Drivers of every volume not yet started, in volume and file order; the
  // rounds schedule whatever holds, start it, and look again.
  std::vector<PendingDriver> Pending = PendingDrivers();
  // These pointers lead into Pending, which must not grow or be reordered after this.
  std::vector<DepexCandidate *> Candidates;
  for (PendingDriver &Driver : Pending) Candidates.push_back(&Driver.Candidate);
  size_t Ran = DispatchInRounds(
      Candidates, RoundStyle::ScheduleThenRun, [this](const EFI_GUID &Guid) { return ProtocolInstalled(Guid); },
      [&](DepexCandidate &Candidate) {
        // The round scheduler returns only the candidate, so its volume and file are recovered by
        // comparing addresses.
        auto It = std::find_if(Pending.begin(), Pending.end(),
                               [&](const PendingDriver &D) { return &D.Candidate == &Candidate; });
        FvInstance *Fv = Im.Volumes[It->Volume].get();
        // Marked before loading, so a driver that fails is not tried again, and a nested Dispatch
        // from its entry point does not pick it a second time.
        Fv->Files[It->File].Dispatched = true;
        auto Path = FvFilePath(Fv->Handle, Candidate.FileGuid);
        EFI_HANDLE H = nullptr;
        EFI_STATUS S = LoadImage(FALSE, mCoreImage, (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr, 0, &H);
        // A security violation is an error as well, so such a driver stays loaded but is not
        // started, and the violation is what gets logged.
        if (!EFI_ERROR(S)) S = StartImage(H, nullptr, nullptr);
        mDispatchLog.push_back({Candidate.Name, S});
      });
  // Success means that at least one driver was tried, whatever its own status. Callers can thus
  // loop until nothing more is ready.
  return Ran != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Judges the remaining drivers against the protocols present now, so the answer is meaningful once
// dispatching has settled.
std::vector<NotDispatched> DxeCore::NeverDispatched() {
  std::vector<PendingDriver> Pending = PendingDrivers();
  std::vector<DepexCandidate *> Candidates;
  for (PendingDriver &Driver : Pending) Candidates.push_back(&Driver.Candidate);
  return Host::NeverDispatched(Candidates, [this](const EFI_GUID &Guid) { return ProtocolInstalled(Guid); });
}

// Runs the phase in its fixed order: dispatch until nothing moves, signal EndOfDxe, lock SMM,
// dispatch once more, then select a boot device.
void RunDxePhase(DxeCore &Core, const FirmwareVolume &Volume, const DxePhaseHooks &Hooks) {
  Core.AddVolume(Volume);
  // Ordinary and SMM drivers can satisfy each other's dependencies, so the two dispatchers
  // alternate until the SMM hook reports no progress. Without that hook the body runs once.
  do {
    while (Core.Dispatch() == EFI_SUCCESS) {
    }
  } while (Hooks.DispatchSmm && Hooks.DispatchSmm(Core, Volume));
  HostTraceNote("EndOfDxe");
  Core.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  if (Hooks.SmmReadyToLock) Hooks.SmmReadyToLock(Core);
  // Protocols that appeared during EndOfDxe or the SMM lock may have made further drivers ready.
  while (Core.Dispatch() == EFI_SUCCESS) {
  }
  if (Hooks.BootDeviceSelection) Hooks.BootDeviceSelection(Core);
}

}  // namespace Host
