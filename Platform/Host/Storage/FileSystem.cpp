/** @file
  The file-system driver of the simulated storage: volumes whose boot sector
  names an in-memory tree, served through Simple File System and File.
**/
#include "StorageInternal.h"

#include "../Dxe/DxeCoreInternal.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace Host {

namespace {

// Serves files from in-memory trees, with a single boot sector on the disk as the link to them.
// FormatVolume writes that sector with a fresh serial and registers the tree under it; FsStart
// reads the serial back through Disk I/O, finds the tree and publishes a Volume. OpenVolume and
// FileOpen then hand out FileHandle objects that point straight at tree nodes. Operations that use
// a node go through CheckFile first, since the media, the volume or the node can vanish under an
// open handle. File writes change the tree and not the disk image.
constexpr char kOemName[8] = {'Q', 'X', 'S', 'I', 'M', 'F', 'A', 'T'};
constexpr size_t kSerialOffset = 0x27;  // where a FAT12/16 boot sector keeps its volume serial

// A function-local static, so the map exists by the time of its first use. The shared pointers
// keep a formatted tree alive even if its creator drops it.
std::map<uint32_t, std::shared_ptr<FileTree>> &Registry() {
  static std::map<uint32_t, std::shared_ptr<FileTree>> Trees;
  return Trees;
}

// Folds ASCII letters only; other characters have to match exactly.
char16_t Fold(char16_t C) { return (C >= u'a' && C <= u'z') ? char16_t(C - 32) : C; }
bool SameName(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t K = 0; K < A.size(); ++K)
    if (Fold(A[K]) != Fold(B[K])) return false;
  return true;
}
// Accepts both slash styles and drops empty parts, so "\\EFI\\\\BOOT\\" gives "EFI" and "BOOT",
// and a lone separator gives an empty list.
std::vector<std::u16string> SplitPath(const std::u16string &Path) {
  std::vector<std::u16string> Parts;
  std::u16string Part;
  for (char16_t C : Path) {
    if (C == u'\\' || C == u'/') {
      if (!Part.empty()) Parts.push_back(Part);
      Part.clear();
    } else {
      Part += C;
    }
  }
  if (!Part.empty()) Parts.push_back(Part);
  return Parts;
}
// The result is a borrowed pointer, valid until the node is deleted. Dir is expected to be a
// directory; null means no child has that name.
FileNode *Child(FileNode *Dir, const std::u16string &Name) {
  for (auto &C : Dir->Children)
    if (SameName(C->Name, Name)) return C.get();
  return nullptr;
}

const EFI_TIME kFileTime = {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

// Works because the protocol is the first thing in FileHandle, so both share one address. Keep it
// first.
FileHandle *AsFile(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<FileHandle *>(This); }

// The checks every file operation makes: the handle is one of ours, the
// volume still exists and the media did not change under it.
EFI_STATUS CheckFile(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FileHandle *F = AsFile(This);
  Volume *V = F->Vol;
  // Tested before Block is touched: once a volume is stopped, the partition child that owned its
  // Block I/O may have been destroyed.
  if (V->Gone) return EFI_MEDIA_CHANGED;
  if (!V->Block->Media->MediaPresent) return EFI_NO_MEDIA;
  // The volume remembers the media ID from when it was created. Eject and Insert raise the ID, so
  // handles from before a swap fail here.
  if (V->Block->Media->MediaId != V->MediaId) return EFI_MEDIA_CHANGED;
  if (F->Node == nullptr) return EFI_DEVICE_ERROR;  // deleted through another handle
  return EFI_SUCCESS;
}

// Builds the variable-length record: a fixed head, the name and a null that comes from the zero
// fill. With an 80-byte head, "a.txt" takes 80 + 12 = 92 bytes. The root has an empty name and
// still gets its terminator.
std::vector<UINT8> FileInfoBytes(const FileNode &Node) {
  std::vector<UINT8> Out(SIZE_OF_EFI_FILE_INFO + (Node.Name.size() + 1) * 2, 0);
  EFI_FILE_INFO Head{};
  Head.Size = Out.size();
  Head.FileSize = Node.Directory ? 0 : Node.Data.size();
  // Rounds up to 512-byte units: a 513-byte file reports 1024, an empty one 0.
  Head.PhysicalSize = (Head.FileSize + 511) / 512 * 512;
  Head.CreateTime = Head.LastAccessTime = Head.ModificationTime = kFileTime;
  Head.Attribute = Node.Attribute | (Node.Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
  std::memcpy(Out.data(), &Head, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Out.data() + SIZE_OF_EFI_FILE_INFO, Node.Name.data(), Node.Name.size() * 2);
  return Out;
}

// Reports the needed size on failure too, so a caller can ask with a null buffer, allocate and
// call again. BufferSize must not be null; callers check it first.
EFI_STATUS GiveInfo(const std::vector<UINT8> &Bytes, UINTN *BufferSize, VOID *Buffer) {
  if (*BufferSize < Bytes.size() || Buffer == nullptr) {
    *BufferSize = Bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  *BufferSize = Bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                           UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);

// The asynchronous forms complete at once and signal the token's event.
EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  // The status is stored before the event is signalled, so a notified waiter finds the result in
  // place. The return value says only that the request was accepted; the outcome of the operation
  // is in the token.
  Token->Status = Status;
  if (Token->Event != nullptr) DxeCore::Current()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                             UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileOpen(This, NewHandle, FileName, Mode, Attributes));
}
EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  // The token's own BufferSize is passed by address, so the byte count read, or the size needed,
  // lands in the token.
  return Complete(Token, FileRead(This, &Token->BufferSize, Token->Buffer));
}
EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileWrite(This, &Token->BufferSize, Token->Buffer));
}
EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileFlush(This));
}

// Makes a handle with its position at the start. The function table is filled by position and must
// follow the member order of EFI_FILE_PROTOCOL. The caller owns the handle until FileClose.
FileHandle *NewHandle(Volume *V, FileNode *Node, bool Writable) {
  auto *F = new FileHandle{};
  F->Protocol = {EFI_FILE_PROTOCOL_REVISION2, FileOpen,    FileClose,   FileDelete, FileRead,
                 FileWrite,                   FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo,
                 FileFlush,                   FileOpenEx,  FileReadEx,  FileWriteEx, FileFlushEx};
  F->Vol = V;
  F->Node = Node;
  F->Writable = Writable;
  // Registration lets Forget find handles on a deleted node, OpenFiles count them and the Storage
  // destructor free those left open.
  V->Open.insert(F);
  return F;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandleOut, CHAR16 *FileName, UINT64 Mode,
                           UINT64 Attributes) {
  if (NewHandleOut == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  // Just three mode combinations are legal: read, read with write, and read with write and create.
  // Create without write is refused.
  if (Mode != EFI_FILE_MODE_READ && Mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      Mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if ((Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  FileHandle *From = AsFile(This);
  Volume *V = From->Vol;
  const bool Write = (Mode & EFI_FILE_MODE_WRITE) != 0;
  // Checked before the path walk, so a read-only tree cannot gain a node through create mode.
  if (Write && V->Tree->ReadOnly) return EFI_WRITE_PROTECTED;
  std::u16string Path(FileName);
  // A leading separator restarts at the root; otherwise the walk begins at the handle's own node.
  // An empty name therefore opens a second handle on the same node.
  FileNode *Node = (!Path.empty() && (Path[0] == u'\\' || Path[0] == u'/')) ? &V->Tree->Root() : From->Node;
  // A file cannot be the base of a relative path, but an empty name may still reopen it.
  if (!Node->Directory && !Path.empty()) return EFI_NOT_FOUND;
  std::vector<std::u16string> Parts = SplitPath(Path);
  for (size_t K = 0; K < Parts.size(); ++K) {
    const std::u16string &Part = Parts[K];
    if (Part == u".") continue;
    if (Part == u"..") {
      // The root has no parent, so climbing above it fails instead of staying there.
      if (Node->Parent == nullptr) return EFI_NOT_FOUND;
      Node = Node->Parent;
      continue;
    }
    if (!Node->Directory) return EFI_NOT_FOUND;
    FileNode *Next = Child(Node, Part);
    if (Next == nullptr) {
      // Only the last part may be created. Opening "a\\b\\c" in create mode fails if "b" is
      // missing, and a name that exists is simply opened.
      if (K + 1 != Parts.size() || !(Mode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
      auto Made = std::make_unique<FileNode>();
      Made->Name = Part;
      Made->Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
      // The two masked bits are not stored: Directory is a separate flag, and FileInfoBytes adds
      // either bit back when it reports the node.
      Made->Attribute = Attributes & ~(EFI_FILE_DIRECTORY | EFI_FILE_ARCHIVE);
      Made->Parent = Node;
      // The raw pointer is taken before ownership moves into Children; the node itself stays at
      // the same address.
      Next = Made.get();
      Node->Children.push_back(std::move(Made));
    }
    Node = Next;
  }
  if (Write && (Node->Attribute & EFI_FILE_READ_ONLY)) return EFI_ACCESS_DENIED;
  *NewHandleOut = &NewHandle(V, Node, Write)->Protocol;
  return EFI_SUCCESS;
}

// Skips CheckFile so that a handle can be released after its file was deleted or its volume
// stopped. The pointer is dead after this call.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FileHandle *F = AsFile(This);
  F->Vol->Open.erase(F);
  delete F;
  return EFI_SUCCESS;
}

// Detaches this volume's handles from Node or anything below it by walking up each handle's parent
// chain. It has to run while the nodes still exist, since the walk reads Parent; afterwards
// CheckFile answers EFI_DEVICE_ERROR for those handles.
void Forget(Volume *V, FileNode *Node) {
  for (FileHandle *Other : V->Open) {
    for (FileNode *N = Other->Node; N != nullptr; N = N->Parent)
      if (N == Node) {
        Other->Node = nullptr;
        break;
      }
  }
}

// Consumes the handle whether or not the delete works, and reports a refusal as a warning. The
// root, a directory with children, a read-only tree and a handle opened without write access are
// refused.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  EFI_STATUS S = CheckFile(This);
  FileHandle *F = This ? AsFile(This) : nullptr;
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  FileNode *Node = F->Node;
  bool Deleted = false;
  // The status test comes first because Node is null when another handle already deleted the file;
  // short-circuiting keeps the later tests from reading it.
  if (!EFI_ERROR(S) && F->Writable && Node->Parent != nullptr && !F->Vol->Tree->ReadOnly &&
      !(Node->Directory && !Node->Children.empty())) {
    FileNode *Parent = Node->Parent;
    Forget(F->Vol, Node);
    // Erasing the owning pointer destroys the node. Parent was saved beforehand because
    // Node->Parent is gone after this.
    std::erase_if(Parent->Children, [Node](const std::unique_ptr<FileNode> &C) { return C.get() == Node; });
    Deleted = true;
  }
  FileClose(This);
  return Deleted ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  FileHandle *F = AsFile(This);
  FileNode *N = F->Node;
  if (N->Directory) {
    // One File Info per read, in directory order; an empty read at the end.
    if (F->Position >= N->Children.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    // For a directory, Position is an index into Children and not a byte offset.
    S = GiveInfo(FileInfoBytes(*N->Children[F->Position]), BufferSize, Buffer);
    // A buffer that was too small leaves the index alone, so the retry gets the same entry.
    if (!EFI_ERROR(S)) ++F->Position;
    return S;
  }
  // Position may equal the size, which reads zero bytes successfully; going beyond it, after a
  // seek or a truncation, is an error.
  if (F->Position > N->Data.size()) return EFI_DEVICE_ERROR;
  UINTN Count = std::min<UINTN>(*BufferSize, N->Data.size() - F->Position);
  if (Count) std::memcpy(Buffer, N->Data.data() + F->Position, Count);
  F->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  FileHandle *F = AsFile(This);
  FileNode *N = F->Node;
  if (N->Directory) return EFI_UNSUPPORTED;
  if (F->Vol->Tree->ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  // Grows the file with zeros to hold the write. A 4-byte write at position 10 of a 6-byte file
  // makes it 14 bytes long, with bytes 6 to 9 zero.
  if (F->Position + *BufferSize > N->Data.size()) N->Data.resize(F->Position + *BufferSize, 0);
  if (*BufferSize) std::memcpy(N->Data.data() + F->Position, Buffer, *BufferSize);
  F->Position += *BufferSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  // A directory's position is an entry index, which has no meaning to callers as an offset.
  if (AsFile(This)->Node->Directory) return EFI_UNSUPPORTED;
  *Position = AsFile(This)->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  FileHandle *F = AsFile(This);
  if (F->Node->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;  // only a rewind
    F->Position = 0;
    return EFI_SUCCESS;
  }
  // All bits set means the end of the file. Other values are stored unchecked: past the end,
  // FileRead fails, while FileWrite fills the gap with zeros.
  F->Position = Position == ~0ull ? F->Node->Data.size() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  if (Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  FileHandle *F = AsFile(This);
  // Works for directories too, including the root.
  if (GuidEq(*Type, gEfiFileInfoGuid)) return GiveInfo(FileInfoBytes(*F->Node), BufferSize, Buffer);
  if (GuidEq(*Type, gEfiFileSystemInfoGuid)) {
    const std::u16string &Label = F->Vol->Tree->Label;
    std::vector<UINT8> Out(SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * 2, 0);
    EFI_FILE_SYSTEM_INFO Head{};
    Head.Size = Out.size();
    Head.ReadOnly = F->Vol->Tree->ReadOnly;
    Head.BlockSize = F->Vol->Block->Media->BlockSize;
    // LastBlock is the index of the final block, hence the plus one.
    Head.VolumeSize = (F->Vol->Block->Media->LastBlock + 1) * Head.BlockSize;
    UINT64 Used = 0;
    // A recursive lambda has to have a name it can capture, which is why it is held in a
    // std::function. It adds up file data rounded to 512 bytes; directories hold no data and add
    // nothing themselves.
    std::function<void(const FileNode &)> Sum = [&](const FileNode &N) {
      Used += (N.Data.size() + 511) / 512 * 512;
      for (auto &C : N.Children) Sum(*C);
    };
    Sum(F->Vol->Tree->Root());
    // The tree is not limited by the size of the block device, so its use can exceed the volume;
    // free space then stops at zero instead of wrapping.
    Head.FreeSpace = Head.VolumeSize > Used ? Head.VolumeSize - Used : 0;
    std::memcpy(Out.data(), &Head, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    std::memcpy(Out.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.data(), Label.size() * 2);
    return GiveInfo(Out, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  if (Type == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  FileHandle *F = AsFile(This);
  // Volume information is recognised but cannot be changed, so it gets a different error from an
  // unknown type.
  if (!GuidEq(*Type, gEfiFileInfoGuid)) return GuidEq(*Type, gEfiFileSystemInfoGuid) ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED;
  // The minimum is the fixed head plus one character, the name's terminator.
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + 2) return EFI_BAD_BUFFER_SIZE;
  if (F->Vol->Tree->ReadOnly) return EFI_WRITE_PROTECTED;
  EFI_FILE_INFO Head;
  std::memcpy(&Head, Buffer, SIZE_OF_EFI_FILE_INFO);
  // Head.Size comes from the caller and sets how much name is copied below. It has to lie within
  // the real buffer, and the lower bound keeps the subtraction from wrapping.
  if (Head.Size > BufferSize || Head.Size < SIZE_OF_EFI_FILE_INFO + 2) return EFI_BAD_BUFFER_SIZE;
  if ((Head.Attribute & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  FileNode *N = F->Node;
  // A node cannot turn from a file into a directory or back.
  if (bool(Head.Attribute & EFI_FILE_DIRECTORY) != N->Directory) return EFI_ACCESS_DENIED;
  // Only the size and the attributes change here; a rename is refused.
  std::u16string Name((Head.Size - SIZE_OF_EFI_FILE_INFO) / 2, u'\0');
  std::memcpy(Name.data(), static_cast<UINT8 *>(Buffer) + SIZE_OF_EFI_FILE_INFO, Name.size() * 2);
  // Cuts the name at its first null; c_str() guarantees one even if the caller's name lacks it.
  Name.resize(std::char_traits<char16_t>::length(Name.c_str()));
  // The comparison ignores ASCII case, so a name differing only in case is accepted, but the
  // stored name stays as it was. The root has no name to compare.
  if (N->Parent != nullptr && !SameName(Name, N->Name)) return EFI_ACCESS_DENIED;
  if (!N->Directory && Head.FileSize != N->Data.size()) {
    if (!F->Writable) return EFI_ACCESS_DENIED;
    // Shrinking drops the tail and growing appends zeros. Positions of open handles are not
    // adjusted.
    N->Data.resize(Head.FileSize, 0);
  }
  N->Attribute = Head.Attribute & ~(EFI_FILE_DIRECTORY | EFI_FILE_ARCHIVE);
  return EFI_SUCCESS;
}

// Nothing is buffered, since writes go straight into the tree; only the state of handle and volume
// decides the answer.
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  EFI_STATUS S = CheckFile(This);
  if (EFI_ERROR(S)) return S;
  return AsFile(This)->Vol->Tree->ReadOnly ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}

// Repeats the volume checks of CheckFile, because there is no file handle yet to pass to it. The
// root handle is not writable, which does not limit files opened through it: FileOpen decides that
// from its own mode.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  auto *V = reinterpret_cast<Volume *>(This);
  if (V->Gone) return EFI_MEDIA_CHANGED;
  if (!V->Block->Media->MediaPresent) return EFI_NO_MEDIA;
  if (V->Block->Media->MediaId != V->MediaId) return EFI_MEDIA_CHANGED;
  *Root = &NewHandle(V, &V->Tree->Root(), false)->Protocol;
  return EFI_SUCCESS;
}

// ---- the driver --------------------------------------------------------------------------------------
Storage &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<BindingBox *>(This)->Owner; }

// The tree a volume's boot sector names, read through Disk I/O.
std::shared_ptr<FileTree> ProbeVolume(EFI_DISK_IO_PROTOCOL *Disk, EFI_BLOCK_IO_PROTOCOL *Block) {
  if (!Block->Media->MediaPresent) return nullptr;
  uint8_t Sector[512];
  // Disk I/O works in bytes, so 512 bytes can be read whatever the block size of the device.
  if (EFI_ERROR(Disk->ReadDisk(Disk, Block->Media->MediaId, 0, sizeof(Sector), Sector))) return nullptr;
  uint32_t Serial = VolumeSerial(Sector, sizeof(Sector));
  return Serial ? FindFormattedTree(Serial) : nullptr;
}

EFI_STATUS EFIAPI FsSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore &Core = OwnerOf(This).Core();
  VOID *Block = nullptr, *Disk = nullptr;
  if (EFI_ERROR(Core.HandleProtocol(Controller, &gEfiBlockIoProtocolGuid, &Block))) return EFI_UNSUPPORTED;
  // Opening BY_DRIVER fails if a driver already manages Disk I/O on this controller, and that
  // status is passed on. Block I/O is merely looked up, so it does not compete with the partition
  // driver's claim.
  EFI_STATUS S = Core.OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Disk, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(S)) return S;
  bool Known = ProbeVolume(static_cast<EFI_DISK_IO_PROTOCOL *>(Disk), static_cast<EFI_BLOCK_IO_PROTOCOL *>(Block)) != nullptr;
  // The probe must leave nothing open, or FsStart could not claim Disk I/O afterwards.
  Core.CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Known ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Claims Disk I/O, finds the tree again and installs Simple File System on the same handle. On
// success the claim stays open until FsStop; both failure paths after the claim give it back.
EFI_STATUS EFIAPI FsStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Storage &Owner = OwnerOf(This);
  DxeCore &Core = Owner.Core();
  VOID *Block = nullptr, *Disk = nullptr;
  if (EFI_ERROR(Core.HandleProtocol(Controller, &gEfiBlockIoProtocolGuid, &Block))) return EFI_UNSUPPORTED;
  EFI_STATUS S = Core.OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Disk, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(S)) return S;
  auto *B = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Block);
  std::shared_ptr<FileTree> Tree = ProbeVolume(static_cast<EFI_DISK_IO_PROTOCOL *>(Disk), B);
  if (!Tree) {
    Core.CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_UNSUPPORTED;
  }
  auto V = std::make_unique<Volume>();
  V->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  V->Owner = &Owner;
  V->Tree = Tree;
  V->Controller = Controller;
  V->Block = B;
  // This snapshot is what CheckFile and OpenVolume compare with the device's current ID.
  V->MediaId = B->Media->MediaId;
  EFI_HANDLE H = Controller;
  S = Core.InstallProtocolInterface(&H, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, &V->Protocol);
  if (EFI_ERROR(S)) {
    Core.CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return S;
  }
  // Moving the unique_ptr leaves the Volume where it is, so the installed protocol pointer stays
  // valid.
  Owner.impl().Volumes.push_back(std::move(V));
  return EFI_SUCCESS;
}

// Uninstalls first and changes state only if that works, so a refusal leaves the volume fully
// running. The Volume object stays in the list because open handles still point at it.
EFI_STATUS EFIAPI FsStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  Storage &Owner = OwnerOf(This);
  DxeCore &Core = Owner.Core();
  for (auto &V : Owner.impl().Volumes) {
    if (V->Gone || V->Controller != Controller) continue;
    EFI_STATUS S = Core.UninstallProtocolInterface(Controller, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol);
    if (EFI_ERROR(S)) return S;
    V->Gone = true;  // open files now answer "media changed"
    Core.CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }
  return EFI_NOT_STARTED;
}

}  // namespace

// The two null handles are filled in by the Storage constructor once the binding has a handle of
// its own.
void InitFileSystemBinding(BindingBox &Box) {
  Box.Binding = {FsSupported, FsStart, FsStop, 0x10, nullptr, nullptr};
}

// Creates a volume without probing a disk or installing anything; the caller installs the returned
// protocol. Block must outlive the volume, and its media ID must already be set, since it is
// copied here.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *NewStandaloneVolume(Storage &Owner, std::shared_ptr<FileTree> Tree,
                                                     EFI_BLOCK_IO_PROTOCOL *Block, EFI_HANDLE Controller) {
  auto V = std::make_unique<Volume>();
  V->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  V->Owner = &Owner;
  V->Tree = std::move(Tree);
  V->Controller = Controller;
  V->Block = Block;
  V->MediaId = Block->Media->MediaId;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol = &V->Protocol;
  Owner.impl().Volumes.push_back(std::move(V));
  return Protocol;
}

std::shared_ptr<FileTree> FindFormattedTree(uint32_t Serial) {
  auto It = Registry().find(Serial);
  return It == Registry().end() ? nullptr : It->second;
}

// Reads the serial from a boot sector written by FormatVolume. Zero means "not ours": too short,
// no 55 AA ending or another OEM name. The bytes are little-endian, so 01 00 58 51 gives
// 0x51580001.
uint32_t VolumeSerial(const uint8_t *Sector, size_t Size) {
  if (Size < 512 || Sector[510] != 0x55 || Sector[511] != 0xAA) return 0;
  if (std::memcmp(Sector + 3, kOemName, sizeof(kOemName)) != 0) return 0;
  return uint32_t(Sector[kSerialOffset]) | uint32_t(Sector[kSerialOffset + 1]) << 8 |
         uint32_t(Sector[kSerialOffset + 2]) << 16 | uint32_t(Sector[kSerialOffset + 3]) << 24;
}

// Writes one boot sector and no FAT or directory data; the contents stay in the tree. Serials come
// from a process-wide counter, so each volume formatted gets its own registry key until the
// counter wraps.
uint32_t FormatVolume(DiskImage &Disk, uint64_t StartLba, std::shared_ptr<FileTree> Tree) {
  if (!Tree) throw std::invalid_argument("FormatVolume: no tree");
  if (StartLba >= Disk.Blocks()) throw std::invalid_argument("FormatVolume: start beyond the disk");
  static uint32_t NextSerial = 0x51580001;
  uint32_t Serial = NextSerial++;
  uint8_t Sector[512] = {0xEB, 0x3C, 0x90};
  std::memcpy(Sector + 3, kOemName, sizeof(kOemName));
  // The sector size is stored low byte first: 512 becomes 00 02.
  Sector[11] = uint8_t(Disk.BlockSize());
  Sector[12] = uint8_t(Disk.BlockSize() >> 8);
  Sector[0x26] = 0x29;  // extended boot signature: serial and label follow
  for (int K = 0; K < 4; ++K) Sector[kSerialOffset + K] = uint8_t(Serial >> (8 * K));
  // The label field is 11 bytes padded with spaces; longer labels are cut and each character keeps
  // just its low byte.
  std::memset(Sector + 0x2B, ' ', 11);
  for (size_t K = 0; K < Tree->Label.size() && K < 11; ++K) Sector[0x2B + K] = uint8_t(Tree->Label[K]);
  std::memcpy(Sector + 0x36, "FAT16   ", 8);
  Sector[510] = 0x55;
  Sector[511] = 0xAA;
  Disk.Write(StartLba * Disk.BlockSize(), Sector, sizeof(Sector));
  // Registered after the write, so a write that throws leaves no entry behind.
  Registry()[Serial] = std::move(Tree);
  return Serial;
}

// ---- FileTree ------------------------------------------------------------------------------------------
FileTree::FileTree() : mRoot(std::make_unique<FileNode>()) { mRoot->Directory = true; }

// Walks the path and makes what is missing, reusing directories that match without regard to ASCII
// case. An empty path returns the root. "." and ".." are plain names here, unlike in FileOpen.
FileNode &FileTree::AddDirectory(const std::u16string &Path) {
  FileNode *Node = mRoot.get();
  for (const std::u16string &Part : SplitPath(Path)) {
    FileNode *Next = Child(Node, Part);
    if (Next == nullptr) {
      auto Made = std::make_unique<FileNode>();
      Made->Name = Part;
      Made->Directory = true;
      Made->Parent = Node;
      Next = Made.get();
      Node->Children.push_back(std::move(Made));
    }
    // Only an existing node can be a file, and then its parents existed too, so this throw leaves
    // the tree as it was.
    if (!Next->Directory) throw std::invalid_argument("FileTree: a file is in the way");
    Node = Next;
  }
  return *Node;
}

// Creates the file and its missing directories, or replaces the data and attributes of an existing
// file while keeping its node. Node addresses therefore survive a second call with the same path.
FileNode &FileTree::AddFile(const std::u16string &Path, std::vector<uint8_t> Data, uint64_t Attribute) {
  std::vector<std::u16string> Parts = SplitPath(Path);
  if (Parts.empty()) throw std::invalid_argument("FileTree: empty file name");
  std::u16string Name = Parts.back();
  Parts.pop_back();
  std::u16string DirPath;
  // Joins the leading parts again for AddDirectory; with no directory part the string stays empty
  // and the root is used.
  for (auto &P : Parts) DirPath += u"\\" + P;
  FileNode &Dir = AddDirectory(DirPath);
  FileNode *Node = Child(&Dir, Name);
  if (Node == nullptr) {
    auto Made = std::make_unique<FileNode>();
    Made->Name = Name;
    Made->Parent = &Dir;
    Node = Made.get();
    Dir.Children.push_back(std::move(Made));
  }
  if (Node->Directory) throw std::invalid_argument("FileTree: a directory is in the way");
  Node->Data = std::move(Data);
  Node->Attribute = Attribute;
  return *Node;
}

FileNode *FileTree::Find(const std::u16string &Path) {
  FileNode *Node = mRoot.get();
  for (const std::u16string &Part : SplitPath(Path)) {
    // A file in the middle of the path ends the search with null, as a missing name does.
    Node = Node->Directory ? Child(Node, Part) : nullptr;
    if (Node == nullptr) return nullptr;
  }
  return Node;
}

}  // namespace Host
