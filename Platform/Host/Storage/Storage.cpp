/** @file
  Block devices, Disk I/O, the partition driver, Load File devices and the
  file loader of the simulated storage stack.
**/
#include "StorageInternal.h"

#include <Protocol/FirmwareVolume2.h>

#include "../Dxe/DxeCoreInternal.h"

#include <cstring>
#include <stdexcept>

namespace Host {

// ---- device-path helpers -------------------------------------------------------------------------
std::vector<uint8_t> DevicePathEnd() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// Builds one file-path node: a 4-byte header, the UTF-16 name and its null. A two-character name
// gives 4 + 6 = 10 bytes. No end node is added; AppendPath does that.
std::vector<uint8_t> FilePathNode(const std::u16string &Path) {
  size_t Length = 4 + (Path.size() + 1) * 2;
  std::vector<uint8_t> Node(Length, 0);
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = uint8_t(Length);
  Node[3] = uint8_t(Length >> 8);
  std::memcpy(Node.data() + 4, Path.data(), Path.size() * 2);
  return Node;
}

// Joins two device paths under a single end node. The old end of Path is dropped, Node is added
// and a new end closes the result: a 24-byte path and a 42-byte node give 20 + 42 + 4 = 66 bytes.
// An empty Path yields just Node and the end.
std::vector<uint8_t> AppendPath(const std::vector<uint8_t> &Path, const std::vector<uint8_t> &Node) {
  std::vector<uint8_t> Out;
  if (!Path.empty()) {
    size_t Size = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
    Out.assign(Path.begin(), Path.begin() + (Size >= 4 ? Size - 4 : 0));
  }
  const auto *N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node.data());
  // A Node that begins with an end node is copied as it stands, so no second end is added.
  if (!Node.empty() && N->Type == END_DEVICE_PATH_TYPE) {
    Out.insert(Out.end(), Node.begin(), Node.end());
    return Out;
  }
  // Node may be a single node or a whole path (with its end node).
  size_t Size = Node.size();
  if (Size >= 4 && Node[Size - 4] == END_DEVICE_PATH_TYPE && Node[Size - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
    Size -= 4;
  Out.insert(Out.end(), Node.begin(), Node.begin() + Size);
  auto End = DevicePathEnd();
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

// Returns a private copy, end node included, so later changes to the handle's path do not affect
// it. A handle without a path gives an empty vector, which AppendPath accepts.
std::vector<uint8_t> HandlePath(DxeCore &Core, EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (EFI_ERROR(Core.HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr) return {};
  const auto *P = static_cast<const uint8_t *>(Path);
  return std::vector<uint8_t>(P, P + DevicePathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path)));
}

// ---- Disk I/O over Block I/O ----------------------------------------------------------------------
namespace {

// Gives byte-level access on top of whole-block transfers, using a one-block bounce buffer. An
// access of 4 bytes at offset 510 with 512-byte blocks becomes 2 bytes of block 0 and 2 bytes of
// block 1. An error part-way returns at once, and blocks already written stay written.
EFI_STATUS DiskAccess(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer,
                      bool Write) {
  if (This == nullptr || (Buffer == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  auto *Box = reinterpret_cast<DiskIoOver *>(This);
  EFI_BLOCK_IO_PROTOCOL *B = Box->Block;
  const EFI_BLOCK_IO_MEDIA *M = B->Media;
  if (!M->MediaPresent) return EFI_NO_MEDIA;
  if (M->MediaId != MediaId) return EFI_MEDIA_CHANGED;
  if (Write && M->ReadOnly) return EFI_WRITE_PROTECTED;
  const UINT64 Bs = M->BlockSize;
  const UINT64 Total = (M->LastBlock + 1) * Bs;
  // The second test subtracts instead of adding, so a large Size cannot wrap around. A zero-length
  // access exactly at the end is allowed.
  if (Offset > Total || Size > Total - Offset) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> Block(Bs);
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  while (Size > 0) {
    UINT64 Lba = Offset / Bs;
    UINTN In = UINTN(Offset % Bs);
    UINTN N = UINTN(std::min<UINT64>(Size, Bs - In));
    // Writes read the block first too, so that the bytes outside the requested range are put back
    // unchanged.
    EFI_STATUS S = B->ReadBlocks(B, MediaId, Lba, Bs, Block.data());
    if (EFI_ERROR(S)) return S;
    if (Write) {
      std::memcpy(Block.data() + In, Bytes, N);
      S = B->WriteBlocks(B, MediaId, Lba, Bs, Block.data());
      if (EFI_ERROR(S)) return S;
    } else {
      std::memcpy(Bytes, Block.data() + In, N);
    }
    Bytes += N;
    Offset += N;
    Size -= N;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  return DiskAccess(This, MediaId, Offset, Size, Buffer, false);
}
EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  return DiskAccess(This, MediaId, Offset, Size, Buffer, true);
}

// The checks every Block I/O makes before it touches the media.
EFI_STATUS CheckBlockAccess(const EFI_BLOCK_IO_MEDIA &M, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (!M.MediaPresent) return EFI_NO_MEDIA;
  // Comes before the buffer and range checks, so after a swap a stale caller learns about the new
  // media and not about a range that no longer applies.
  if (MediaId != M.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // An empty request succeeds without looking at Lba, but it still needs a buffer pointer and
  // current media.
  if (Size == 0) return EFI_SUCCESS;
  if (Size % M.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 Blocks = Size / M.BlockSize;
  // Lba is tested first so that the subtraction cannot wrap. With LastBlock 99 and Lba 98, two
  // blocks fit and three do not.
  if (Lba > M.LastBlock || Blocks > M.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// ---- block devices --------------------------------------------------------------------------------
BlockDevice *AsDevice(EFI_BLOCK_IO_PROTOCOL *This) { return reinterpret_cast<BlockDevice *>(This); }

EFI_STATUS EFIAPI DevReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
// Checks the request, asks the gate and then copies from the image. The range check matters
// because DiskImage::Read throws, and an exception must not leave through the protocol interface.
EFI_STATUS EFIAPI DevRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BlockDevice *D = AsDevice(This);
  EFI_STATUS S = CheckBlockAccess(*This->Media, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(S) || Size == 0) return S;
  // The optional gate can fail an otherwise valid transfer with a status of its own; it is not
  // asked about rejected or empty requests.
  if (D->AccessGate && EFI_ERROR(S = D->AccessGate())) return S;
  D->Image()->Read(Lba * This->Media->BlockSize, Buffer, Size);
  // Counts completed transfers, not attempts or blocks.
  ++D->Reads;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DevWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BlockDevice *D = AsDevice(This);
  EFI_STATUS S = CheckBlockAccess(*This->Media, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(S)) return S;
  // Tested before the size, so even an empty write to read-only media reports write protection.
  if (This->Media->ReadOnly) return EFI_WRITE_PROTECTED;
  if (Size == 0) return S;
  if (D->AccessGate && EFI_ERROR(S = D->AccessGate())) return S;
  D->Image()->Write(Lba * This->Media->BlockSize, Buffer, Size);
  ++D->Writes;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DevFlush(EFI_BLOCK_IO_PROTOCOL *This) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

// ---- partition children -----------------------------------------------------------------------------
PartitionChild *AsChild(EFI_BLOCK_IO_PROTOCOL *This) { return reinterpret_cast<PartitionChild *>(This); }

// A partition answers with its parent's media state, checked on every access.
void SyncChildMedia(PartitionChild *C) {
  // Only presence and media ID are refreshed. The block size and partition length stay as
  // PartitionStart set them, and a caller with the old ID is turned away before they matter.
  C->Media.MediaPresent = C->Parent->Media->MediaPresent;
  C->Media.MediaId = C->Parent->Media->MediaId;
}
EFI_STATUS EFIAPI PartReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN Ext) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Resets the parent device as a whole, not just this partition's blocks.
  return AsChild(This)->Parent->Reset(AsChild(This)->Parent, Ext);
}
EFI_STATUS EFIAPI PartRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PartitionChild *C = AsChild(This);
  SyncChildMedia(C);
  // Checks against the partition's own LastBlock, which keeps a request from running into a
  // neighbouring partition.
  EFI_STATUS S = CheckBlockAccess(C->Media, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(S) || Size == 0) return S;
  // Shifts the block number into the parent's range: with Start 2048, block 0 of the partition is
  // block 2048 of the disk. The parent then repeats the check with its own limits.
  return C->Parent->ReadBlocks(C->Parent, MediaId, C->Start + Lba, Size, Buffer);
}
EFI_STATUS EFIAPI PartWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PartitionChild *C = AsChild(This);
  SyncChildMedia(C);
  // Refreshing the media state first means that a write after a swap fails here and does not reach
  // the new disk.
  EFI_STATUS S = CheckBlockAccess(C->Media, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(S) || Size == 0) return S;
  return C->Parent->WriteBlocks(C->Parent, MediaId, C->Start + Lba, Size, Buffer);
}
EFI_STATUS EFIAPI PartFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return AsChild(This)->Parent->FlushBlocks(AsChild(This)->Parent);
}

// ---- partition tables -------------------------------------------------------------------------------
struct FoundPartition {
  uint64_t Start, Blocks;
  HARDDRIVE_DEVICE_PATH Node;
  EFI_PARTITION_INFO_PROTOCOL Info;
  bool System;
};

// Reads whole blocks with the media ID of this moment. On failure Out holds no usable data, so
// callers must stop on false.
bool ReadBlocks(EFI_BLOCK_IO_PROTOCOL *B, uint64_t Lba, uint64_t Count, std::vector<uint8_t> &Out) {
  Out.assign(Count * B->Media->BlockSize, 0);
  return !EFI_ERROR(B->ReadBlocks(B, B->Media->MediaId, Lba, Out.size(), Out.data()));
}

uint32_t Le32(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }

// Fills the hard-drive node for either table type. SigSize is 16 for a GPT partition GUID and 4
// for an MBR disk signature; the unused signature bytes stay zero. The node is 42 bytes long, so
// the high length byte can stay zero as well.
HARDDRIVE_DEVICE_PATH HdNode(uint32_t Number, uint64_t Start, uint64_t Size, const void *Signature, size_t SigSize,
                             uint8_t MbrType, uint8_t SigType) {
  HARDDRIVE_DEVICE_PATH N{};
  N.Header.Type = MEDIA_DEVICE_PATH;
  N.Header.SubType = MEDIA_HARDDRIVE_DP;
  N.Header.Length[0] = sizeof(N);
  N.PartitionNumber = Number;
  N.PartitionStart = Start;
  N.PartitionSize = Size;
  std::memcpy(N.Signature, Signature, SigSize);
  N.MBRType = MbrType;
  N.SignatureType = SigType;
  return N;
}

// Reads the primary GPT and adds its valid partitions to Out. Nothing is added until the header
// and the whole entry array have passed their checks, so after false Out is unchanged and ParseMbr
// can start fresh.
bool ParseGpt(EFI_BLOCK_IO_PROTOCOL *B, std::vector<FoundPartition> &Out) {
  const uint64_t Last = B->Media->LastBlock;
  std::vector<uint8_t> Block;
  if (Last < 3 || !ReadBlocks(B, 1, 1, Block)) return false;
  EFI_PARTITION_TABLE_HEADER H;
  std::memcpy(&H, Block.data(), sizeof(H));
  // HeaderSize comes from the disk and decides how many bytes are checksummed, so it must cover
  // the structure and fit in the one block that was read.
  if (H.Header.Signature != EFI_PTAB_HEADER_ID || H.Header.HeaderSize < sizeof(H) ||
      H.Header.HeaderSize > B->Media->BlockSize || H.MyLBA != 1)
    return false;
  EFI_PARTITION_TABLE_HEADER Check = H;
  // The stored checksum was computed with this field zero, so the copy has to match that before it
  // is compared.
  Check.Header.CRC32 = 0;
  // Starts from the raw block, so that header bytes beyond the known structure also count in the
  // checksum.
  std::vector<uint8_t> HeaderBytes(Block.begin(), Block.begin() + H.Header.HeaderSize);
  std::memcpy(HeaderBytes.data(), &Check, sizeof(Check));
  if (Crc32(HeaderBytes.data(), HeaderBytes.size()) != H.Header.CRC32) return false;
  // These limits bound the allocation and the stride used below; entries may be larger than the
  // structure but not smaller.
  if (H.SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY) || H.SizeOfPartitionEntry % 8 != 0 ||
      H.NumberOfPartitionEntries == 0 || H.NumberOfPartitionEntries > 1024 || H.PartitionEntryLBA > Last)
    return false;
  const uint64_t Bytes = uint64_t(H.NumberOfPartitionEntries) * H.SizeOfPartitionEntry;
  const uint64_t Blocks = (Bytes + B->Media->BlockSize - 1) / B->Media->BlockSize;
  // The array must end on the disk. The check above already ruled out a start beyond Last, so the
  // subtraction does not wrap.
  if (Blocks > Last - H.PartitionEntryLBA + 1) return false;
  std::vector<uint8_t> Array;
  if (!ReadBlocks(B, H.PartitionEntryLBA, Blocks, Array)) return false;
  // Covers the entries exactly and not the padding that fills up the last block read.
  if (Crc32(Array.data(), Bytes) != H.PartitionEntryArrayCRC32) return false;
  for (uint32_t K = 0; K < H.NumberOfPartitionEntries; ++K) {
    EFI_PARTITION_ENTRY E;
    // Steps by the size given in the header and copies only the known part of each entry.
    std::memcpy(&E, Array.data() + uint64_t(K) * H.SizeOfPartitionEntry, sizeof(E));
    if (GuidEq(E.PartitionTypeGUID, gEfiPartTypeUnusedGuid)) continue;
    // Entries that leave the usable area or run backwards are skipped, as a real driver does.
    if (E.StartingLBA < H.FirstUsableLBA || E.EndingLBA > H.LastUsableLBA || E.EndingLBA < E.StartingLBA) continue;
    FoundPartition P{};
    P.Start = E.StartingLBA;
    // Both ends are inclusive: blocks 34 to 34 make a partition of one block.
    P.Blocks = E.EndingLBA - E.StartingLBA + 1;
    // The number is the slot in the table plus one, so skipped slots leave gaps and do not
    // renumber the partitions after them.
    P.Node = HdNode(K + 1, P.Start, P.Blocks, &E.UniquePartitionGUID, 16, MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                    SIGNATURE_TYPE_GUID);
    P.Info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    P.Info.Type = PARTITION_TYPE_GPT;
    P.System = GuidEq(E.PartitionTypeGUID, gEfiPartTypeSystemPartGuid);
    P.Info.System = P.System;
    P.Info.Info.Gpt = E;
    Out.push_back(P);
  }
  return true;
}

// Reads the four primary MBR records. A bad record can end the parse after earlier ones were
// added, so Out means something only when this returns true.
bool ParseMbr(EFI_BLOCK_IO_PROTOCOL *B, std::vector<FoundPartition> &Out) {
  std::vector<uint8_t> Block;
  if (B->Media->BlockSize < 512 || !ReadBlocks(B, 0, 1, Block)) return false;
  MASTER_BOOT_RECORD Mbr;
  std::memcpy(&Mbr, Block.data(), sizeof(Mbr));
  if (Mbr.Signature != MBR_SIGNATURE) return false;
  const uint64_t Total = B->Media->LastBlock + 1;
  bool Any = false;
  for (uint32_t K = 0; K < MAX_MBR_PARTITIONS; ++K) {
    const MBR_PARTITION_RECORD &R = Mbr.Partition[K];
    // The fields are byte arrays in the packed record, so they are assembled byte by byte.
    uint64_t Start = Le32(R.StartingLBA), Size = Le32(R.SizeInLBA);
    if (R.OSIndicator == 0 || Size == 0) continue;
    if (R.OSIndicator == PMBR_GPT_PARTITION) return false;  // a protective MBR: the GPT decides
    // One impossible range discards the whole table: 55 AA also ends a plain boot sector, whose
    // bytes in the record area need not be partitions. On a 1000-block disk, start 900 with size
    // 101 is rejected.
    if (Start == 0 || Start >= Total || Size > Total - Start) return false;  // not a valid MBR
    Any = true;
    // An extended partition counts as proof of a valid table but gets no child, and the logical
    // drives inside it are not followed.
    if (R.OSIndicator == EXTENDED_DOS_PARTITION || R.OSIndicator == EXTENDED_WINDOWS_PARTITION) continue;
    FoundPartition P{};
    P.Start = Start;
    P.Blocks = Size;
    P.Node = HdNode(K + 1, Start, Size, Mbr.UniqueMbrSignature, 4, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
    P.Info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    P.Info.Type = PARTITION_TYPE_MBR;
    P.System = R.OSIndicator == EFI_PARTITION;
    P.Info.System = P.System;
    P.Info.Info.Mbr = R;
    Out.push_back(P);
  }
  // False when all four records are empty. That is the case for a disk that FormatVolume formatted
  // at block 0: its sector ends in 55 AA but has zeros where the records would be.
  return Any;
}

bool FindPartitions(EFI_BLOCK_IO_PROTOCOL *B, std::vector<FoundPartition> &Out) {
  // Partitions themselves are not searched, which keeps the driver from starting on its own
  // children and nesting without end.
  if (!B->Media->MediaPresent || B->Media->LogicalPartition) return false;
  // GPT goes first. ParseMbr is tried only when no valid GPT is found, and it gives up on a
  // protective record.
  return ParseGpt(B, Out) || ParseMbr(B, Out);
}

// ---- the partition driver ----------------------------------------------------------------------------
Storage &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<BindingBox *>(This)->Owner; }

EFI_STATUS EFIAPI PartitionSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore &Core = OwnerOf(This).Core();
  VOID *Path = nullptr;
  // A device path is required because PartitionStart extends it to name the children.
  if (EFI_ERROR(Core.HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, &Path))) return EFI_UNSUPPORTED;
  VOID *Interface = nullptr;
  EFI_STATUS S = Core.OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                   Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(S)) return S;
  std::vector<FoundPartition> Found;
  bool Any = FindPartitions(static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface), Found);
  // Closed again so that PartitionStart can make the same exclusive open. The partitions found are
  // thrown away and read anew there.
  Core.CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Any ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Claims the parent's Block I/O and creates a handle for each partition, with Block I/O, Disk I/O,
// a device path and partition information. The exclusive open stays in place while the children
// exist; PartitionStop releases it in a call without children.
EFI_STATUS EFIAPI PartitionStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
  Storage &Owner = OwnerOf(This);
  DxeCore &Core = Owner.Core();
  VOID *Interface = nullptr;
  EFI_STATUS S = Core.OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                   Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(S)) return S;
  auto *Parent = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  std::vector<FoundPartition> Found;
  if (!FindPartitions(Parent, Found)) {
    Core.CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t> ParentPath = HandlePath(Core, Controller);
  UINTN Made = 0;
  for (const FoundPartition &P : Found) {
    auto C = std::make_unique<PartitionChild>();
    std::memset(&C->BlockIo, 0, sizeof(C->BlockIo));
    C->Parent = Parent;
    C->ParentHandle = Controller;
    C->Start = P.Start;
    C->Blocks = P.Blocks;
    C->System = P.System;
    C->Info = P.Info;
    // Starts from the parent's media, which carries over the block size and read-only flag, and
    // then narrows it to the partition.
    C->Media = *Parent->Media;
    C->Media.LogicalPartition = TRUE;
    // Counted from the start of the partition, since callers of the child use block numbers
    // relative to it.
    C->Media.LastBlock = P.Blocks - 1;
    C->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &C->Media, PartReset, PartRead, PartWrite, PartFlush};
    // The child gets a Disk I/O of its own over its own Block I/O, so byte offset 0 is the start
    // of the partition. The file-system driver relies on this to find the boot sector.
    InitDiskIo(C->DiskIo, &C->BlockIo);
    std::vector<uint8_t> Node(sizeof(P.Node));
    std::memcpy(Node.data(), &P.Node, sizeof(P.Node));
    C->Path = AppendPath(ParentPath, Node);
    C->Handle = nullptr;
    // These pointers lead into the child object, so it must stay at its address and Path must not
    // be resized while they are installed.
    std::vector<std::pair<EFI_GUID *, VOID *>> Pairs{{&gEfiBlockIoProtocolGuid, &C->BlockIo},
                                                     {&gEfiDiskIoProtocolGuid, &C->DiskIo.Protocol},
                                                     {&gEfiDevicePathProtocolGuid, C->Path.data()},
                                                     {&gEfiPartitionInfoProtocolGuid, &C->Info}};
    // Has no interface; the GUID on the handle is itself the mark of a system partition.
    if (C->System) Pairs.push_back({&gEfiPartTypeSystemPartGuid, nullptr});
    // A child that cannot be installed is dropped with its object, and the remaining partitions
    // are still tried.
    if (EFI_ERROR(Core.InstallMultiple(&C->Handle, Pairs))) continue;
    VOID *Unused = nullptr;
    // Records the child as a user of the parent's Block I/O. This is how the core knows the
    // parent-child link and which children to pass to PartitionStop.
    Core.OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &Unused, This->DriverBindingHandle, C->Handle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    // Only ownership moves; the installed pointers stay valid until PartitionStop erases the
    // entry.
    Owner.impl().Children.push_back(std::move(C));
    ++Made;
  }
  return Made ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Runs in two stages, as the driver model prescribes: first with the child handles to destroy,
// then with a count of zero to release the parent's Block I/O.
EFI_STATUS EFIAPI PartitionStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE *Children) {
  Storage &Owner = OwnerOf(This);
  DxeCore &Core = Owner.Core();
  if (Count == 0) return Core.CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  bool AllGone = true;
  auto &List = Owner.impl().Children;
  for (UINTN K = 0; K < Count; ++K) {
    auto It = std::find_if(List.begin(), List.end(), [&](auto &C) { return C->Handle == Children[K]; });
    // Handles that are not in the list are passed over without an error.
    if (It == List.end()) continue;
    PartitionChild *C = It->get();
    // Drops the child's link to the parent before the uninstall; the failure path below has to
    // restore it.
    Core.CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, C->Handle);
    // Must list the same GUIDs and pointers that PartitionStart installed, with the same condition
    // for the system marker. Change both lists together.
    std::vector<std::pair<EFI_GUID *, VOID *>> Pairs{{&gEfiBlockIoProtocolGuid, &C->BlockIo},
                                                     {&gEfiDiskIoProtocolGuid, &C->DiskIo.Protocol},
                                                     {&gEfiDevicePathProtocolGuid, C->Path.data()},
                                                     {&gEfiPartitionInfoProtocolGuid, &C->Info}};
    if (C->System) Pairs.push_back({&gEfiPartTypeSystemPartGuid, nullptr});
    if (EFI_ERROR(Core.UninstallMultiple(C->Handle, Pairs))) {
      VOID *Unused = nullptr;
      // The child lives on, so its link to the parent is opened again to let a later stop find it.
      Core.OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &Unused, This->DriverBindingHandle, C->Handle,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      AllGone = false;
      continue;
    }
    // Destroys the child and the memory its protocols were in, which is allowed only after the
    // uninstall succeeded.
    List.erase(It);
  }
  return AllGone ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// ---- Load File ---------------------------------------------------------------------------------------
EFI_STATUS EFIAPI LoadFileEntry(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  auto *Box = reinterpret_cast<LoadFileBox *>(This);
  std::vector<UINT8> Bytes;
  EFI_STATUS S = Box->Loader(FilePath, BootPolicy, Bytes);
  if (EFI_ERROR(S)) return S;
  // A null buffer is a size query even when the file is empty.
  if (Buffer == nullptr || *BufferSize < Bytes.size()) {
    *BufferSize = Bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  *BufferSize = Bytes.size();
  return EFI_SUCCESS;
}

}  // namespace

// Ties a Disk I/O interface to a Block I/O. Box stores just the pointer, so Block must live as
// long as Box, and Box must not move once its protocol is installed.
void InitDiskIo(DiskIoOver &Box, EFI_BLOCK_IO_PROTOCOL *Block) {
  Box.Protocol = {EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite};
  Box.Block = Block;
}

// ---- BlockDevice ----------------------------------------------------------------------------------
void BlockDevice::Reinstall() {
  // Both interfaces: the partition driver holds Block I/O and the file-system
  // driver Disk I/O; each reinstall disconnects its holder and reconnects.
  mOwner->Core().ReinstallProtocolInterface(mHandle, &gEfiBlockIoProtocolGuid, &mBlockIo, &mBlockIo);
  mOwner->Core().ReinstallProtocolInterface(mHandle, &gEfiDiskIoProtocolGuid, mDiskIo, mDiskIo);
}

// Takes the image out and tells the drivers. The media fields are final before Reinstall, because
// drivers that reconnect during that call probe the device again and must find it empty.
void BlockDevice::Eject() {
  if (!mMedia.RemovableMedia) throw std::logic_error("Eject: media is not removable");
  mImage.reset();
  mMedia.MediaPresent = FALSE;
  mMedia.LastBlock = 0;
  // A new ID invalidates what was opened on the old media: file handles and block requests that
  // carry the previous ID get a media-changed error.
  ++mMedia.MediaId;
  HostTraceNote("storage: media ejected");
  Reinstall();
}

// Puts in an image and announces it, with the same order as Eject. Both argument checks come
// before any change, so a throw leaves the device as it was. The image may have a different block
// size from the last one.
void BlockDevice::Insert(std::shared_ptr<DiskImage> Image) {
  if (!mMedia.RemovableMedia) throw std::logic_error("Insert: media is not removable");
  if (!Image) throw std::invalid_argument("Insert: no image");
  mImage = std::move(Image);
  mMedia.MediaPresent = TRUE;
  mMedia.BlockSize = mImage->BlockSize();
  mMedia.LastBlock = mImage->Blocks() - 1;
  // Raised even if the same image comes back, so handles from before the removal stay invalid.
  ++mMedia.MediaId;
  HostTraceNote("storage: media inserted");
  Reinstall();
}

// ---- Storage ----------------------------------------------------------------------------------------
Storage::Storage(DxeCore &Core) : mCore(Core), mImpl(std::make_unique<Impl>()) {
  Impl &I = *mImpl;
  // The handles are null for now; the loop below sets them once the core has created one.
  I.Partition.Binding = {PartitionSupported, PartitionStart, PartitionStop, 0x10, nullptr, nullptr};
  I.Partition.Owner = this;
  InitFileSystemBinding(I.FileSystem);
  I.FileSystem.Owner = this;
  // Each driver's binding lives on its own handle, which is also its agent.
  for (BindingBox *Box : {&I.Partition, &I.FileSystem}) {
    EFI_HANDLE H = nullptr;
    if (EFI_ERROR(Core.InstallProtocolInterface(&H, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Box->Binding)))
      throw std::runtime_error("Storage: cannot install a driver binding");
    Box->Binding.ImageHandle = H;
    Box->Binding.DriverBindingHandle = H;
  }
  mPartitionDriver = I.Partition.Binding.DriverBindingHandle;
  mFsDriver = I.FileSystem.Binding.DriverBindingHandle;
  // The callback captures this object, so the destructor has to remove it from the core.
  Core.FileLoader = [this](const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN BootPolicy, std::vector<UINT8> &Bytes) {
    return GetFileBufferByFilePath(mCore, BootPolicy, Path, Bytes);
  };
}

Storage::~Storage() {
  // The core is touched only while it is still the current one, as it may be gone by now.
  if (DxeCore::Current() == &mCore) mCore.FileLoader = nullptr;
  for (auto &V : mImpl->Volumes)
    for (FileHandle *F : V->Open) delete F;
}

// Includes root handles and handles on deleted files or stopped volumes, as an entry leaves the
// set only when it is closed.
size_t Storage::OpenFiles() const {
  size_t N = 0;
  for (auto &V : mImpl->Volumes) N += V->Open.size();
  return N;
}

// Creates the device and installs Block I/O, Disk I/O and a device path on a new handle. Without
// an image a removable drive starts empty and Insert can fill it later. The returned reference
// stays valid as more disks are added, because each device has its own allocation.
BlockDevice &Storage::AddDisk(std::shared_ptr<DiskImage> Image, const BlockDeviceOptions &Options) {
  if (!Image && !Options.Removable) throw std::invalid_argument("AddDisk: a fixed disk needs an image");
  auto Dev = std::make_unique<BlockDevice>();
  BlockDevice &D = *Dev;
  D.mOwner = this;
  D.mImage = Image;
  D.mMedia.MediaId = 1;
  D.mMedia.RemovableMedia = Options.Removable;
  D.mMedia.MediaPresent = Image != nullptr;
  D.mMedia.ReadOnly = Options.ReadOnly;
  // An empty drive reports 512 bytes until Insert takes the size from the image.
  D.mMedia.BlockSize = Image ? Image->BlockSize() : 512;
  D.mMedia.LastBlock = Image ? Image->Blocks() - 1 : 0;
  D.mMedia.LogicalBlocksPerPhysicalBlock = 1;
  D.mBlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &D.mMedia, DevReset, DevRead, DevWrite, DevFlush};
  auto Disk = std::make_unique<DiskIoOver>();
  InitDiskIo(*Disk, &D.mBlockIo);
  // The interface stays at this address when the owning pointer moves into the list.
  D.mDiskIo = &Disk->Protocol;
  mImpl->DiskIos.push_back(std::move(Disk));

  std::vector<uint8_t> Path = Options.DevicePath;
  if (Path.empty()) {
    // VenHw(<storage GUID with the disk's index>)
    EFI_GUID Vendor = {0x7a1c53e2, 0x4b0d, 0x4e6f, {0x8d, 0x21, 0x5c, 0x93, 0x0e, 0x7b, 0x00,
                                                    uint8_t(mImpl->NextDiskIndex)}};
    // A vendor node is a 4-byte header plus a 16-byte GUID; with the end node the default path is
    // 24 bytes.
    Path.assign(20, 0);
    Path[0] = HARDWARE_DEVICE_PATH;
    Path[1] = HW_VENDOR_DP;
    Path[2] = 20;
    std::memcpy(Path.data() + 4, &Vendor, sizeof(Vendor));
    auto End = DevicePathEnd();
    Path.insert(Path.end(), End.begin(), End.end());
  }
  // Advances also for disks with a path of their own, so a default path reflects the position
  // among all disks added.
  ++mImpl->NextDiskIndex;
  // The path lives in arena memory: module code may keep the pointer.
  VOID *PathCopy = mCore.impl().CoreAlloc(Path.size());
  std::memcpy(PathCopy, Path.data(), Path.size());
  EFI_HANDLE H = nullptr;
  if (EFI_ERROR(mCore.InstallMultiple(&H, {{&gEfiBlockIoProtocolGuid, &D.mBlockIo},
                                           {&gEfiDiskIoProtocolGuid, D.mDiskIo},
                                           {&gEfiDevicePathProtocolGuid, PathCopy}})))
    throw std::runtime_error("AddDisk: install failed");
  D.mHandle = H;
  mDevices.push_back(std::move(Dev));
  return D;
}

// Publishes a device whose contents come from a callback. The path is stored in the box before the
// install because the handle keeps a pointer into it, and the box then stays in a list so that
// this pointer remains valid.
EFI_HANDLE Storage::AddLoadFile(const std::vector<uint8_t> &DevicePath, LoadFileFunction Loader) {
  auto Box = std::make_unique<LoadFileBox>();
  Box->Protocol.LoadFile = LoadFileEntry;
  Box->Loader = std::move(Loader);
  Box->Path = DevicePath;
  EFI_HANDLE H = nullptr;
  if (EFI_ERROR(mCore.InstallMultiple(&H, {{&gEfiLoadFileProtocolGuid, &Box->Protocol},
                                           {&gEfiDevicePathProtocolGuid, Box->Path.data()}})))
    throw std::runtime_error("AddLoadFile: install failed");
  mImpl->LoadFiles.push_back(std::move(Box));
  return H;
}

namespace {
DiskInfoBox *AsDiskInfo(EFI_DISK_INFO_PROTOCOL *This) { return reinterpret_cast<DiskInfoBox *>(This); }
// Hands out stored reply data with the usual size negotiation. Empty data means that the drive has
// no such reply and gives a device error, so a disk can offer one of the two replies and not the
// other.
EFI_STATUS Answer(const std::vector<uint8_t> &Data, VOID *Buffer, UINT32 *Size) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Data.empty()) return EFI_DEVICE_ERROR;
  if (*Size < Data.size() || Buffer == nullptr) {
    *Size = UINT32(Data.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Data.data(), Data.size());
  *Size = UINT32(Data.size());
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DiskInfoInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Answer(AsDiskInfo(This)->Spec.Inquiry, Data, Size);
}
EFI_STATUS EFIAPI DiskInfoIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Answer(AsDiskInfo(This)->Spec.Identify, Data, Size);
}
EFI_STATUS EFIAPI DiskInfoSense(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DiskInfoWhichIde(EFI_DISK_INFO_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

// Writes exactly Width characters, cutting long text and padding short text with spaces. Out must
// already reach to Offset + Width.
void PutAscii(std::vector<uint8_t> &Out, size_t Offset, const std::string &Text, size_t Width) {
  for (size_t K = 0; K < Width; K++) Out[Offset + K] = K < Text.size() ? uint8_t(Text[K]) : uint8_t(' ');
}
// A standalone file system has no sectors behind it, so reading blocks fails.
EFI_STATUS EFIAPI StandaloneRead(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) { return EFI_DEVICE_ERROR; }
}  // namespace

// Builds an ATA identify block with nothing but the model name filled in. The model occupies words
// 27 to 46, which are bytes 54 to 93.
std::vector<uint8_t> AtaIdentifyWithModel(const std::string &Model) {
  std::vector<uint8_t> Out(512, 0);
  std::vector<uint8_t> Text(40, ' ');
  PutAscii(Text, 0, Model, 40);
  for (size_t K = 0; K < 40; K += 2) {
    // ATA strings swap the two characters of each word, so "DISK" is stored as "IDKS".
    Out[54 + K] = Text[K + 1];
    Out[54 + K + 1] = Text[K];
  }
  return Out;
}

// Builds standard SCSI inquiry data: vendor at byte 8, product at 16 and revision at 32, each
// padded with spaces.
std::vector<uint8_t> ScsiInquiry(const std::string &Vendor, const std::string &Product, uint8_t PeripheralType) {
  std::vector<uint8_t> Out(96, 0);
  Out[0] = PeripheralType;
  // Counts the bytes that follow byte 4, which is 91 for this 96-byte reply.
  Out[4] = 96 - 5;  // additional length
  PutAscii(Out, 8, Vendor, 8);
  PutAscii(Out, 16, Product, 16);
  PutAscii(Out, 32, "0001", 4);
  return Out;
}

// Adds Disk Info to an existing drive handle. The returned reference is the live copy, so later
// edits to its Inquiry or Identify data show up in the next query. The interface GUID was copied
// into the protocol and does not follow such edits.
DiskInfoSpec &Storage::AttachDiskInfo(EFI_HANDLE Drive, DiskInfoSpec Spec) {
  auto Box = std::make_unique<DiskInfoBox>();
  // Reads Spec.Interface before the next line moves Spec away.
  Box->Protocol = {Spec.Interface, DiskInfoInquiry, DiskInfoIdentify, DiskInfoSense, DiskInfoWhichIde};
  Box->Spec = std::move(Spec);
  if (EFI_ERROR(mCore.InstallProtocolInterface(&Drive, &gEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &Box->Protocol)))
    throw std::runtime_error("AttachDiskInfo: install failed");
  DiskInfoSpec &Out = Box->Spec;
  mImpl->DiskInfos.push_back(std::move(Box));
  return Out;
}

// Publishes a tree directly as a file system, without a disk image or a boot sector. The file code
// wants a block device to check the media state, so a minimal one is made up here; it is not
// installed on the handle.
EFI_HANDLE Storage::AddFileSystem(const std::vector<uint8_t> &DevicePath, std::shared_ptr<FileTree> Tree) {
  auto Medium = std::make_unique<StandaloneMedia>();
  Medium->Media.MediaId = 1;
  Medium->Media.MediaPresent = TRUE;
  Medium->Media.BlockSize = 512;
  // The null entries are never called by the file functions, which use only the Media pointer of a
  // volume's block device.
  Medium->Block = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &Medium->Media, nullptr, StandaloneRead, nullptr, nullptr};
  Medium->Path = DevicePath;
  EFI_HANDLE H = nullptr;
  // The media must be filled in by now, as the volume copies its ID. The null controller keeps
  // FsStop from matching this volume.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NewStandaloneVolume(*this, std::move(Tree), &Medium->Block, nullptr);
  if (EFI_ERROR(mCore.InstallMultiple(&H, {{&gEfiSimpleFileSystemProtocolGuid, Fs},
                                           {&gEfiDevicePathProtocolGuid, Medium->Path.data()}})))
    throw std::runtime_error("AddFileSystem: install failed");
  mImpl->Standalone.push_back(std::move(Medium));
  return H;
}

// ---- the file loader --------------------------------------------------------------------------------
EFI_STATUS GetFileBufferByFilePath(DxeCore &Core, BOOLEAN BootPolicy, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                   std::vector<UINT8> &Bytes) {
  if (FilePath == nullptr) return EFI_INVALID_PARAMETER;
  // Emptied first, so a failure does not leave old contents that could be taken for the file.
  Bytes.clear();
  EFI_HANDLE Device = nullptr;

  // A file of a firmware volume: its PE32 section, else the whole file.
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  // LocateDevicePath moves Remaining to the part after the matched device. If that part is not a
  // firmware file node, the search goes on with the other device kinds, starting again from the
  // full path.
  if (Core.LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Device) == EFI_SUCCESS &&
      Remaining->Type == MEDIA_DEVICE_PATH && Remaining->SubType == MEDIA_PIWG_FW_FILE_DP) {
    VOID *Interface = nullptr;
    Core.HandleProtocol(Device, &gEfiFirmwareVolume2ProtocolGuid, &Interface);
    auto *Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);
    EFI_GUID Name;
    // The file's GUID follows the 4-byte node header; copying it avoids a misaligned read.
    std::memcpy(&Name, reinterpret_cast<UINT8 *>(Remaining) + 4, sizeof(Name));
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    UINT32 Auth = 0;
    // With a null Buffer the call allocates the memory, which is why it is freed after the copy.
    EFI_STATUS S = Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Auth);
    if (EFI_ERROR(S)) {
      EFI_FV_FILETYPE Type;
      EFI_FV_FILE_ATTRIBUTES Attributes;
      // Cleared so that ReadFile allocates a buffer of its own as well.
      Buffer = nullptr;
      S = Fv->ReadFile(Fv, &Name, &Buffer, &Size, &Type, &Attributes, &Auth);
    }
    if (EFI_ERROR(S)) return S;
    Bytes.assign(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Size);
    Core.FreePool(Buffer);
    return EFI_SUCCESS;
  }

  // A file on a simple file system.
  Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  // Once a file system matches, its answer is final: a missing file is reported and Load File is
  // not tried.
  if (Core.LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device) == EFI_SUCCESS) {
    std::u16string Name;
    const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining;
    // A path may spread the name over several file nodes. The limit of 64 bounds the walk over a
    // path that does not end properly.
    for (size_t Guard = 0; Guard < 64 && Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP;
         ++Guard) {
      size_t Length = size_t(Node->Length[0]) | size_t(Node->Length[1]) << 8;
      // A node shorter than its header would wrap the length calculation below, and a length of
      // zero would keep the walk in place.
      if (Length < 4) return EFI_INVALID_PARAMETER;
      std::u16string Part((Length - 4) / 2, u'\0');
      std::memcpy(Part.data(), reinterpret_cast<const UINT8 *>(Node) + 4, Part.size() * 2);
      Part.resize(std::char_traits<char16_t>::length(Part.c_str()));
      // Puts one separator between parts that lack it: "\\EFI" and "a.efi" become "\\EFI\\a.efi".
      if (!Name.empty() && Name.back() != u'\\' && !Part.empty() && Part.front() != u'\\') Name += u'\\';
      Name += Part;
      Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
    }
    // The file nodes must run up to the end node; any other node after them means that the path
    // does not name a file here.
    if (Node->Type != END_DEVICE_PATH_TYPE) return EFI_NOT_FOUND;
    if (Name.empty()) {
      // A path that names just the device is valid only for a boot request, which then falls back
      // to the default file.
      if (!BootPolicy) return EFI_NOT_FOUND;
      Name = u"\\EFI\\BOOT\\BOOTX64.EFI";  // the removable-media default
    }
    VOID *Interface = nullptr;
    Core.HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, &Interface);
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
    EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
    EFI_STATUS S = Fs->OpenVolume(Fs, &Root);
    if (EFI_ERROR(S)) return S;
    S = Root->Open(Root, &File, Name.data(), EFI_FILE_MODE_READ, 0);
    // The file handle does not depend on the root handle, so the root can be closed at once,
    // before the result is even checked.
    Root->Close(Root);
    if (EFI_ERROR(S)) return S;
    std::vector<UINT8> Info(SIZE_OF_EFI_FILE_INFO + 2 * 260);
    UINTN InfoSize = Info.size();
    S = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
    // The first buffer holds names of up to 259 characters; for a longer one the call reports the
    // size needed and is repeated.
    if (S == EFI_BUFFER_TOO_SMALL) {
      Info.resize(InfoSize);
      S = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
    }
    if (!EFI_ERROR(S)) {
      EFI_FILE_INFO Head;
      std::memcpy(&Head, Info.data(), SIZE_OF_EFI_FILE_INFO);
      if (Head.Attribute & EFI_FILE_DIRECTORY) {
        // Directories open like files, so they have to be sorted out by attribute.
        S = EFI_NOT_FOUND;
      } else {
        Bytes.resize(Head.FileSize);
        UINTN Size = Bytes.size();
        S = File->Read(File, &Size, Bytes.data());
        // Trims the buffer to what was read, in case that is less than the reported size.
        if (!EFI_ERROR(S)) Bytes.resize(Size);
      }
    }
    // Reached by the error cases above as well, so the handle is released on each path.
    File->Close(File);
    if (EFI_ERROR(S)) Bytes.clear();
    return S;
  }

  // A Load File device.
  Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  if (Core.LocateDevicePath(&gEfiLoadFileProtocolGuid, &Remaining, &Device) == EFI_SUCCESS) {
    VOID *Interface = nullptr;
    Core.HandleProtocol(Device, &gEfiLoadFileProtocolGuid, &Interface);
    auto *Lf = static_cast<EFI_LOAD_FILE_PROTOCOL *>(Interface);
    UINTN Size = 0;
    // Asks for the size with a null buffer. Remaining is passed on so that the device sees just
    // the part of the path behind it.
    EFI_STATUS S = Lf->LoadFile(Lf, Remaining, BootPolicy, &Size, nullptr);
    // Too-small is the expected answer here. Plain success would mean that there is nothing to
    // load, so it is turned into not found.
    if (S != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(S) ? S : EFI_NOT_FOUND;
    Bytes.resize(Size);
    S = Lf->LoadFile(Lf, Remaining, BootPolicy, &Size, Bytes.data());
    if (EFI_ERROR(S)) {
      Bytes.clear();
      return S;
    }
    // The second call may report a smaller size than the first, so the vector is cut to match.
    Bytes.resize(Size);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace Host
