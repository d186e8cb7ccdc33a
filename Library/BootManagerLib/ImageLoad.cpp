// Finding and reading the image an option names: firmware-volume files,
// files on simple file systems, Load File devices, USB short forms and the
// default loader of removable media.
#include <Library/BootManagerLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/RemovableBootCandidate.h>

namespace {

constexpr UINT16 kDosMagic = 0x5A4D;           // "MZ"
constexpr UINT32 kPeSignature = 0x00004550;    // "PE\0\0"
constexpr UINT16 kPe32Magic = 0x10B;
constexpr UINT16 kPe32PlusMagic = 0x20B;
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINT16 kMachineEbc = 0x0EBC;
constexpr UINT16 kSubsystemApplication = 10;
constexpr UINTN kDosLfanewOffset = 0x3C;
constexpr UINTN kPeMachineOffset = 4;                 // after the signature
constexpr UINTN kPeOptionalMagicOffset = 24;          // signature + file header
// PE32+ widens ImageBase by 4 bytes but drops the 4-byte BaseOfData before it, so Subsystem stays
// 68 bytes into the optional header, 92 from the signature.
constexpr UINTN kPeSubsystemOffset = 24 + 68;         // same place in PE32 and PE32+
constexpr UINTN kFileInfoFirstTry = 280;

// Assembling the value byte by byte works at any alignment, which packed headers and device path
// nodes do not guarantee. The file bytes 4D 5A give 0x5A4D.
UINT16 Read16(CONST UINT8 *P) { return (UINT16)(P[0] | (P[1] << 8)); }
UINT32 Read32(CONST UINT8 *P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24); }

BOOLEAN IsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

// Reads exactly Size bytes at the file's current position.
EFI_STATUS ReadExactly(EFI_FILE_PROTOCOL *File, VOID *Buffer, UINTN Size) {
  // Read is in/out: a read that meets the end of the file still succeeds but lowers the count, so
  // the count has to be compared as well.
  UINTN Read = Size;
  EFI_STATUS Status = File->Read(File, &Read, Buffer);
  if (EFI_ERROR(Status)) return Status;
  return Read == Size ? EFI_SUCCESS : EFI_END_OF_FILE;
}

// The file's info record (grown when the first try is too small); pool.
EFI_FILE_INFO *GetFileInfo(EFI_FILE_PROTOCOL *File) {
  UINTN Size = kFileInfoFirstTry;
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)AllocatePool(Size);
  if (Info == NULL) return NULL;
  // When the buffer is too small, GetInfo stores the needed size in Size, and the second
  // allocation uses that value.
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePool(Info);
    Info = (EFI_FILE_INFO *)AllocatePool(Size);
    if (Info == NULL) return NULL;
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info);
  }
  // A record shorter than the fixed fields is refused, because callers read Attribute and FileSize
  // from it directly.
  if (EFI_ERROR(Status) || Size < SIZE_OF_EFI_FILE_INFO) {
    FreePool(Info);
    return NULL;
  }
  return Info;
}

// The file path that the file-path nodes starting at Node spell, joined with
// '\' where a node does not already end or start with one; pool.
CHAR16 *JoinFilePath(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Upper bound in characters: one for the terminator, then each node's text plus one possible
  // separator. Nodes "\EFI" and "a.efi", each stored with its terminator, give 1 + 6 + 7 = 14,
  // while the result "\EFI\a.efi" needs 11.
  UINTN Total = 1;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *N = Node; !IsDevicePathEnd(N); N = NextDevicePathNode(N)) {
    // A node of another type, an instance end included, makes the whole path unusable. A path that
    // is already at its end yields an empty string instead.
    if (!IsNode(N, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return NULL;
    Total += (DevicePathNodeLength(N) - END_DEVICE_PATH_LENGTH) / sizeof(CHAR16) + 1;
  }
  CHAR16 *Path = (CHAR16 *)AllocateZeroPool(Total * sizeof(CHAR16));
  if (Path == NULL) return NULL;
  UINTN Used = 0;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *N = Node; !IsDevicePathEnd(N); N = NextDevicePathNode(N)) {
    UINTN Chars = (DevicePathNodeLength(N) - END_DEVICE_PATH_LENGTH) / sizeof(CHAR16);
    CONST UINT8 *Text = (CONST UINT8 *)N + END_DEVICE_PATH_LENGTH;
    for (UINTN K = 0; K < Chars; K++) {
      CHAR16 C = Read16(Text + K * sizeof(CHAR16));
      if (C == 0) break;
      // Doubled backslashes collapse to one, within a node as well as where one node ends and the
      // next begins with a backslash.
      if (C == u'\\' && Used > 0 && Path[Used - 1] == u'\\') continue;
      if (K == 0 && C != u'\\' && Used > 0 && Path[Used - 1] != u'\\') Path[Used++] = u'\\';
      Path[Used++] = C;
    }
  }
  Path[Used] = 0;
  return Path;
}

// The returned pool buffer belongs to the caller; FileSize is written only when the whole file was
// read.
VOID *ReadFromVolume(EFI_HANDLE Handle, CONST EFI_DEVICE_PATH_PROTOCOL *FileNodes, UINTN *FileSize) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs))) return NULL;
  CHAR16 *Name = JoinFilePath(FileNodes);
  if (Name == NULL) return NULL;
  VOID *Buffer = NULL;
  EFI_FILE_PROTOCOL *Root = NULL, *File = NULL;
  // An empty name means the path stopped at the volume itself. Returning NULL then lets
  // ExpandRemovableMediaPath go on to the default loader.
  if (Name[0] != 0 && !EFI_ERROR(Fs->OpenVolume(Fs, &Root))) {
    if (!EFI_ERROR(Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0))) {
      EFI_FILE_INFO *Info = GetFileInfo(File);
      // Directories and empty files are no image. FileSize is 64 bits wide, so it is checked
      // against MAX_UINTN before the cast could cut it on a 32-bit build.
      if (Info != NULL && (Info->Attribute & EFI_FILE_DIRECTORY) == 0 && Info->FileSize != 0 &&
          Info->FileSize <= MAX_UINTN) {
        UINTN Size = (UINTN)Info->FileSize;
        Buffer = AllocatePool(Size);
        if (Buffer != NULL && EFI_ERROR(ReadExactly(File, Buffer, Size))) {
          FreePool(Buffer);
          Buffer = NULL;
        }
        if (Buffer != NULL) *FileSize = Size;
      }
      if (Info != NULL) FreePool(Info);
      File->Close(File);
    }
    Root->Close(Root);
  }
  FreePool(Name);
  return Buffer;
}

VOID *ReadFromLoadFile(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining, BOOLEAN BootPolicy, UINTN *FileSize) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, (VOID **)&LoadFile))) return NULL;
  UINTN Size = 0;
  // The first call passes no buffer and only asks for the size, so EFI_BUFFER_TOO_SMALL is the one
  // useful answer; even a success means there is nothing to load.
  if (LoadFile->LoadFile(LoadFile, Remaining, BootPolicy, &Size, NULL) != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return NULL;
  }
  VOID *Buffer = AllocatePool(Size);
  if (Buffer == NULL) return NULL;
  // Size goes in as the capacity and comes back as the amount loaded, and that second value is
  // what the caller receives.
  if (EFI_ERROR(LoadFile->LoadFile(LoadFile, Remaining, BootPolicy, &Size, Buffer))) {
    FreePool(Buffer);
    return NULL;
  }
  *FileSize = Size;
  return Buffer;
}

// The FV file a volume can read, or FALSE.
BOOLEAN VolumeHasFile(EFI_HANDLE Volume, CONST EFI_GUID *Name) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv))) return FALSE;
  UINTN Size = 0;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32 Authentication;
  // With a NULL buffer pointer ReadFile reports only size, type and attributes, so the check
  // allocates nothing that would need freeing.
  return !EFI_ERROR(Fv->ReadFile(Fv, Name, NULL, &Size, &Type, &Attributes, &Authentication));
}

// Volume path + FvFile node, or NULL.
EFI_DEVICE_PATH_PROTOCOL *FvFilePathOn(EFI_HANDLE Volume, CONST EFI_DEVICE_PATH_PROTOCOL *FileNode) {
  // The volume's path still belongs to its handle and must not be freed. The appended copy is new
  // pool memory that the caller owns.
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevicePathFromHandle(Volume);
  return VolumePath != NULL ? AppendDevicePathNode(VolumePath, FileNode) : NULL;
}

// Both node kinds describe a device by its class or identity, not by its port, so such a path has
// to be matched against the devices present.
BOOLEAN IsUsbShortFormNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

// A firmware-volume file path: the volume node (memory-mapped, or the
// volume's name node) followed by the file node and the end.
BOOLEAN IsFvFilePath(EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!IsDevicePathValid(Path, 0) || IsDevicePathEnd(Path)) return FALSE;
  if (!IsNode(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && !IsNode(Path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
    return FALSE;
  }
  EFI_DEVICE_PATH_PROTOCOL *File = NextDevicePathNode(Path);
  // The length check ensures that BmAdjustFvFilePath can copy a whole GUID out of the file node.
  return IsNode(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
         DevicePathNodeLength(File) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) &&
         IsDevicePathEnd(NextDevicePathNode(File));
}

}  // namespace

// Tries a firmware volume, then a file system, then a Load File device. The first one that claims
// the path decides: if its read fails, the later kinds are not asked. A volume claims it only when
// a firmware file node follows. The caller owns the returned buffer, and FileSize stays 0 on
// failure.
VOID *BmGetFileBufferByFilePath(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN *FileSize) {
  if (FileSize == NULL) return NULL;
  *FileSize = 0;
  if (!IsDevicePathValid(FilePath, 0)) return NULL;

  EFI_HANDLE Handle = NULL;
  // LocateDevicePath moves Remaining past the nodes it matched, so each lookup below has to start
  // again from FilePath.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = FilePath;
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Handle)) &&
      IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
      DevicePathNodeLength(Remaining) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv))) return NULL;
    EFI_GUID Name;
    CopyMem(&Name, (UINT8 *)Remaining + END_DEVICE_PATH_LENGTH, sizeof(Name));
    VOID *Buffer = NULL;
    UINTN Size = 0;
    UINT32 Authentication;
    // The PE32 section is the image proper. A file without a readable one is returned whole by
    // ReadFile instead.
    EFI_STATUS Status = Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Authentication);
    if (EFI_ERROR(Status)) {
      EFI_FV_FILETYPE Type;
      EFI_FV_FILE_ATTRIBUTES Attributes;
      // The failed call may have changed both values, and a non-NULL Buffer would make ReadFile
      // write into it instead of allocating.
      Buffer = NULL;
      Size = 0;
      Status = Fv->ReadFile(Fv, &Name, &Buffer, &Size, &Type, &Attributes, &Authentication);
    }
    if (EFI_ERROR(Status)) return NULL;
    *FileSize = Size;
    return Buffer;
  }

  Remaining = FilePath;
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Handle))) {
    return ReadFromVolume(Handle, Remaining, FileSize);
  }
  Remaining = FilePath;
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiLoadFileProtocolGuid, &Remaining, &Handle))) {
    return ReadFromLoadFile(Handle, Remaining, BootPolicy, FileSize);
  }
  return NULL;
}

// Reads the headers of the volume's default loader. Dos must hold BM_DOS_HEADER_SIZE bytes and Pe
// BM_PE_HEADER_SIZE; their contents count only when the result is EFI_SUCCESS.
EFI_STATUS BmGetImageHeader(EFI_HANDLE FileSystem, VOID *Dos, VOID *Pe) {
  if (Dos == NULL || Pe == NULL) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(FileSystem, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = NULL, *File = NULL;
  Status = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(Status)) return Status;
  Status = Root->Open(Root, &File, (CHAR16 *)BM_DEFAULT_REMOVABLE_LOADER, EFI_FILE_MODE_READ, 0);
  // The open file does not depend on the root handle, so closing the root here covers both
  // outcomes of Open.
  Root->Close(Root);
  if (EFI_ERROR(Status)) return Status;

  // Every check below that fails simply leaves this status in place; only a recognized optional
  // header replaces it.
  Status = EFI_LOAD_ERROR;
  EFI_FILE_INFO *Info = GetFileInfo(File);
  UINT8 *DosBytes = (UINT8 *)Dos, *PeBytes = (UINT8 *)Pe;
  // Every header is read whole before a field of it is used: a short file is
  // no image, whatever its first bytes say.
  if (Info != NULL && !EFI_ERROR(ReadExactly(File, DosBytes, BM_DOS_HEADER_SIZE)) &&
      Read16(DosBytes) == kDosMagic) {
    // The DOS header stores the file offset of the PE signature. With 0x80 there, the machine
    // field is at 0x84, the optional header magic at 0x98 and the subsystem at 0xDC. The offset is
    // compared with the file size first because a seek beyond the end can succeed.
    UINT32 Lfanew = Read32(DosBytes + kDosLfanewOffset);
    if (Lfanew < Info->FileSize && !EFI_ERROR(File->SetPosition(File, Lfanew)) &&
        !EFI_ERROR(ReadExactly(File, PeBytes, BM_PE_HEADER_SIZE)) && Read32(PeBytes) == kPeSignature) {
      UINT16 Magic = Read16(PeBytes + kPeOptionalMagicOffset);
      if (Magic == kPe32Magic || Magic == kPe32PlusMagic) Status = EFI_SUCCESS;
    }
  }
  if (Info != NULL) FreePool(Info);
  File->Close(File);
  return Status;
}

// Connects what the path names, then returns the first file system at or below it whose default
// loader is an application for a supported machine type, or NULL.
EFI_HANDLE BmGetBootableHandle(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return NULL;
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle))) {
    // The recursive connect lets partition and file system drivers start on the disk; without it
    // the search below could find no file system there.
    gBS->ConnectController(Handle, NULL, NULL, TRUE);
    // One read makes a drive with removable media notice a change of media.
    EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) && BlockIo != NULL &&
        BlockIo->Media != NULL && BlockIo->Media->BlockSize != 0) {
      VOID *Block = AllocatePool(BlockIo->Media->BlockSize);
      if (Block != NULL) {
        // The status is ignored and the block is freed unused, because only the access itself
        // matters.
        BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockIo->Media->BlockSize, Block);
        FreePool(Block);
      }
    }
  } else {
    Remaining = DevicePath;
    // A file system that is already there needs no connecting. Otherwise the handle nearest to the
    // end of the path is connected, so that its children can appear.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Handle))) {
      Remaining = DevicePath;
      if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle))) {
        gBS->ConnectController(Handle, NULL, NULL, TRUE);
      }
    }
  }

  // The end node is left out so that the path can match as a prefix: a 34-byte disk path compares
  // 30 bytes, which the longer paths of its partitions also begin with.
  UINTN PathBody = GetDevicePathSize(DevicePath) - END_DEVICE_PATH_LENGTH;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count, &Handles))) {
    return NULL;
  }
  EFI_HANDLE Found = NULL;
  UINT8 Dos[BM_DOS_HEADER_SIZE];
  UINT8 Pe[BM_PE_HEADER_SIZE];
  for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *FsPath = DevicePathFromHandle(Handles[Index]);
    if (FsPath == NULL) continue;
    VOID *Marker = NULL;
    // File systems carrying this protocol are passed over unless they are on USB; a USB file
    // system stays in the search either way.
    if (!IsUsbDevicePath(FsPath) &&
        !EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gRemovableBootCandidateProtocolGuid, &Marker))) {
      continue;
    }
    // The length test comes first so that the comparison never runs past the end of a shorter
    // path.
    if (GetDevicePathSize(FsPath) - END_DEVICE_PATH_LENGTH < PathBody || CompareMem(FsPath, DevicePath, PathBody) != 0) {
      continue;
    }
    if (EFI_ERROR(BmGetImageHeader(Handles[Index], Dos, Pe))) continue;
    UINT16 Machine = Read16(Pe + kPeMachineOffset);
    if ((Machine == kMachineX64 || Machine == kMachineEbc) && Read16(Pe + kPeSubsystemOffset) == kSubsystemApplication) {
      Found = Handles[Index];
    }
  }
  FreePool(Handles);
  return Found;
}

// DevicePath must point to a pool path, which may be freed here. It is kept when its volume still
// has the file, and set to NULL when the volume exists without the file. If the volume is gone, it
// is replaced by a path on another volume that has the file, or kept when none does.
VOID BmAdjustFvFilePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == NULL || !IsFvFilePath(*DevicePath)) return;
  EFI_DEVICE_PATH_PROTOCOL *FileNode = NextDevicePathNode(*DevicePath);
  EFI_GUID Name;
  CopyMem(&Name, (UINT8 *)FileNode + END_DEVICE_PATH_LENGTH, sizeof(Name));

  EFI_HANDLE Volume = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = *DevicePath;
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Volume))) {
    if (!VolumeHasFile(Volume, &Name)) {
      FreePool(*DevicePath);
      *DevicePath = NULL;
    }
    return;
  }

  // The volume is gone (another build, another address): look for the file
  // in the running image's own volume, then in every other one.
  EFI_HANDLE Own = NULL;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(BootManagerLibImageHandle(), &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
      Loaded != NULL) {
    Own = Loaded->DeviceHandle;
  }
  EFI_DEVICE_PATH_PROTOCOL *Replacement = NULL;
  if (Own != NULL && VolumeHasFile(Own, &Name)) Replacement = FvFilePathOn(Own, FileNode);
  if (Replacement == NULL) {
    UINTN Count = 0;
    EFI_HANDLE *Volumes = NULL;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Volumes))) {
      for (UINTN Index = 0; Index < Count && Replacement == NULL; Index++) {
        if (Volumes[Index] != Own && VolumeHasFile(Volumes[Index], &Name)) {
          Replacement = FvFilePathOn(Volumes[Index], FileNode);
        }
      }
      FreePool(Volumes);
    }
  }
  // FileNode points into the old path, so that path is freed only once the replacement has been
  // built from it.
  if (Replacement != NULL) {
    FreePool(*DevicePath);
    *DevicePath = Replacement;
  }
}

// Takes over the pool path in *DevicePath. On success it holds the path the image was really
// loaded from, and the caller owns both path and image. When no image is found, the path has been
// freed and *DevicePath is NULL.
VOID *ExpandRemovableMediaPath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, UINTN *FileSize) {
  if (DevicePath == NULL || FileSize == NULL) return NULL;
  *FileSize = 0;
  if (*DevicePath == NULL) return NULL;
  if (!IsDevicePathValid(*DevicePath, 0)) {
    FreePool(*DevicePath);
    *DevicePath = NULL;
    return NULL;
  }
  // Handles for the device may not exist until its drivers are connected, and the lookups below
  // find only existing handles.
  EfiBootManagerConnectDevicePath(*DevicePath, NULL);

  EFI_DEVICE_PATH_PROTOCOL *Path = *DevicePath;
  if (IsNode(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    ExpandHardDriveShortPath(DevicePath);
    if (*DevicePath == NULL) return NULL;
  } else {
    EFI_DEVICE_PATH_PROTOCOL *UsbNode = Path;
    while (!IsDevicePathEnd(UsbNode) && !IsUsbShortFormNode(UsbNode)) UsbNode = NextDevicePathNode(UsbNode);
    if (!IsDevicePathEnd(UsbNode)) {
      // Counts the bytes in front of the short-form node, which limit the search to devices below
      // that parent. It is 0 when the path starts with the node, and 18 after a 12-byte ACPI node
      // and a 6-byte PCI node.
      UINTN ParentSize = (UINTN)((UINT8 *)UsbNode - (UINT8 *)Path);
      EFI_DEVICE_PATH_PROTOCOL *Tail = NextDevicePathNode(UsbNode);
      EFI_DEVICE_PATH_PROTOCOL *LastTried = NULL;
      VOID *Image = NULL;
      for (UINTN Attempt = 0; Attempt < 2 && Image == NULL; Attempt++) {
        if (Attempt == 1) {
          // Only a path that starts with the short form may need its host
          // controllers connected first.
          if (UsbNode != Path) break;
          EfiBootManagerConnectUsbShortFormDevicePath(Path);
        }
        UINTN Count = 0;
        EFI_HANDLE *Devices = BmFindUsbDevice(Path, ParentSize, &Count);
        for (UINTN Index = 0; Index < Count && Image == NULL; Index++) {
          EFI_DEVICE_PATH_PROTOCOL *DevicePathOfUsb = DevicePathFromHandle(Devices[Index]);
          if (DevicePathOfUsb == NULL) continue;
          if (LastTried != NULL) FreePool(LastTried);
          LastTried = AppendDevicePath(DevicePathOfUsb, Tail);
          // The path now names a real device, so the recursive call goes on to load from it, or
          // resolves a further short form in Tail. It takes over LastTried and leaves NULL there
          // on failure, ready for the next device.
          Image = ExpandRemovableMediaPath(&LastTried, FileSize);
        }
        if (Devices != NULL) FreePool(Devices);
      }
      // Tail and UsbNode point into Path, so it has to outlive both attempts.
      FreePool(Path);
      *DevicePath = LastTried;
      return Image;
    }
  }

  if (IsFvFilePath(*DevicePath)) {
    BmAdjustFvFilePath(DevicePath);
    if (*DevicePath == NULL) return NULL;
  }
  // This succeeds when the path itself leads to an image. A path that ends at a disk or partition
  // falls through to the default loader search.
  VOID *Image = BmGetFileBufferByFilePath(TRUE, *DevicePath, FileSize);
  if (Image != NULL) return Image;

  EFI_HANDLE Bootable = BmGetBootableHandle(*DevicePath);
  if (Bootable != NULL) {
    EFI_DEVICE_PATH_PROTOCOL *Loader = FileDevicePath(Bootable, BM_DEFAULT_REMOVABLE_LOADER);
    if (Loader != NULL) {
      // Bootable is a handle and Loader a separate copy, so nothing refers to the old path any
      // more. If the load then fails, the cleanup at the end frees Loader in its place.
      FreePool(*DevicePath);
      *DevicePath = Loader;
      Image = BmGetFileBufferByFilePath(TRUE, *DevicePath, FileSize);
      if (Image != NULL) return Image;
    }
  }
  FreePool(*DevicePath);
  *DevicePath = NULL;
  return NULL;
}

EFI_HANDLE FindBlockIoHandleForOption(BOOT_OPTION *Option) {
  if (Option == NULL || !IsDevicePathValid(Option->FilePath, 0)) return NULL;
  // A BBS node describes a legacy boot device by type, so there is no block device to locate from
  // it.
  if (IsNode(Option->FilePath, BBS_DEVICE_PATH, BBS_BBS_DP)) return NULL;
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Option->FilePath;
  // The closest match wins, so a path that goes on to a file still gives the handle of its
  // partition.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle))) return Handle;
  // A short-form path starts at the partition node and matches no handle until the nodes in front
  // of it are filled in. The expanded copy is only used for the lookup; the option keeps its own
  // path.
  EFI_DEVICE_PATH_PROTOCOL *Expanded = ExpandShortFormHdPath(Option->FilePath);
  if (Expanded == NULL) return NULL;
  Remaining = Expanded;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle))) Handle = NULL;
  FreePool(Expanded);
  return Handle;
}
