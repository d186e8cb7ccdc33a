// The OS-recovery boot (F11, "System Restore"): finding the recovery loader
// on a GPT volume or the recovery partition of an MBR disk, remembering it
// for this start, the one cold reset that unlocks a self-encrypting drive,
// and booting the loaders or the disk's legacy option with the F-segment
// mailbox set.
#include "LegacyBootInternal.h"

#include <Guid/SetupOptionsVariable.h>
#include <IndustryStandard/TcgStorageDiscovery.h>
#include <Library/PcdLib.h>
#include <Library/PhysMemLib.h>
#include <Protocol/LegacyRegion2.h>
#include <Protocol/PciIo.h>
#include <Protocol/StorageSecurityCommand.h>
#include <Register/AddressMap.h>

namespace {

// Stands in the mailbox's start LBA while no partition is known. RECOVERY_MAILBOX_CLEAR writes it
// and RECOVERY_MAILBOX_REQUEST tests for it, so both must keep using the same value.
constexpr UINT32 kNoPartition = 0xFFFFFFFFu;
constexpr UINT8 kRequestRecoveryBoot = 1;

// MBR partition table.
constexpr UINTN kMbrSize = 512;
// Four entries of 16 bytes start here: entry 0 at 446, entry 3 at 494, ending at 510 and so inside
// the 512 bytes that are read.
constexpr UINTN kMbrPartitionTable = 446;
constexpr UINTN kMbrEntrySize = 16;
constexpr UINTN kMbrEntryType = 4;
constexpr UINTN kMbrEntryStartLba = 8;
constexpr UINT8 kMbrTypeNtfs = 0x07;
constexpr UINT8 kMbrTypeLinux = 0x83;

// NTFS boot sector fields.
constexpr UINTN kNtfsBytesPerSector = 11;     // UINT16
constexpr UINTN kNtfsSectorsPerCluster = 13;  // UINT8
constexpr UINTN kNtfsMftCluster = 48;         // UINT64
constexpr UINTN kNtfsClustersPerRecord = 64;  // INT8: negative = 2^-value bytes
constexpr UINT32 kNtfsMinRecordShift = 9;     // 512 bytes
constexpr UINT32 kNtfsMaxRecordShift = 22;    // NTFS_MAX_RECORD_SIZE
constexpr UINT64 kNtfsVolumeRecord = 3;       // MFT record of the volume (its label)

// BBS entries of a legacy recovery disk.
constexpr UINT32 kBbsSataPortValid = BIT4;    // IBV1: the low bits name the SATA port
constexpr UINT8 kPciClassMassStorage = 1;
constexpr UINT8 kPciSubclassNvm = 8;
constexpr UINT16 kFirstVendorDiskEntry = 21;  // the first of the entries 21-28 the CSM gives such disks

// 0x1000000 units of 100 ns are about 1.68 s for each drive asked.
constexpr UINT64 kDiscoveryTimeout = 0x1000000;  // 100 ns units

// Built from single bytes, so the field may lie at any address: the start LBA of MBR entry 0 is at
// offset 446 + 8 = 454, which is not a multiple of 4. The bytes 00 08 00 00 give 0x800 = 2048.
UINT32 Read32(CONST UINT8 *P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24); }
UINT64 Read64(CONST UINT8 *P) { return (UINT64)Read32(P) | ((UINT64)Read32(P + 4) << 32); }

EFI_STATUS SetRecoveryVariable(CONST CHAR16 *Name, UINT32 Attributes, UINTN Size, VOID *Data) {
  return gRT->SetVariable((CHAR16 *)Name, &gSetupOptionsVariableGuid, Attributes, Size, Data);
}

// A handle means something only during the start that created it, so the variable is written
// without the non-volatile attribute and does not survive a reset. The value is widened to 64
// bits, the exact size GetRecoveryHandleVariable insists on.
EFI_STATUS WriteHandleVariable(CONST CHAR16 *Name, EFI_HANDLE Handle) {
  UINT64 Value = (UINT64)(UINTN)Handle;
  return SetRecoveryVariable(Name, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Value), &Value);
}

// Only the presence of the mark counts, not its value: a variable larger than one byte answers
// EFI_BUFFER_TOO_SMALL and is a mark as well. Any other status means not marked.
BOOLEAN ColdResetMarked() {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status =
      gRT->GetVariable((CHAR16 *)RECOVERY_COLD_RESET_VARIABLE_NAME, &gSetupOptionsVariableGuid, NULL, &Size, &Value);
  return Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL;
}

// The minimum block size makes block 0 hold the whole MBR partition table and keeps ReadCovering
// from dividing by zero.
EFI_BLOCK_IO_PROTOCOL *UsableBlockIo(EFI_HANDLE Handle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) || BlockIo == NULL ||
      BlockIo->Media == NULL || !BlockIo->Media->MediaPresent || BlockIo->Media->BlockSize < kMbrSize) {
    return NULL;
  }
  return BlockIo;
}

// Whole blocks from Lba covering at least Bytes; NULL when they cannot be read.
UINT8 *ReadCovering(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT64 Lba, UINTN Bytes, UINTN *Read) {
  UINT32 BlockSize = BlockIo->Media->BlockSize;
  // Rounded up, because ReadBlocks takes only whole blocks: 1024 bytes need 2 blocks of 512 but 1
  // block of 4096.
  UINTN Blocks = (Bytes + BlockSize - 1) / BlockSize;
  if (Blocks == 0) Blocks = 1;
  // Compared by subtraction, since Lba plus the block count could wrap. With LastBlock 99 and Lba
  // 98, two blocks pass (1 > 1 is false) and three fail (2 > 1).
  if (Lba > BlockIo->Media->LastBlock || Blocks - 1 > BlockIo->Media->LastBlock - Lba) return NULL;
  UINTN Size = Blocks * BlockSize;
  UINT8 *Buffer = (UINT8 *)AllocatePool(Size);
  if (Buffer == NULL) return NULL;
  if (EFI_ERROR(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, Size, Buffer))) {
    FreePool(Buffer);
    return NULL;
  }
  *Read = Size;
  // The caller owns the buffer and frees it. Read is set on success only and can be larger than
  // the size asked for.
  return Buffer;
}

// The partition of an MBR entry carries the recovery label in its volume record.
BOOLEAN PartitionHasRecoveryLabel(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 StartLba) {
  UINTN Read = 0;
  UINT8 *BootSector = ReadCovering(BlockIo, StartLba, BlockIo->Media->BlockSize, &Read);
  if (BootSector == NULL) return FALSE;
  UINT64 RecordLba = 0;
  UINT32 RecordSize = 0;
  EFI_STATUS Status = LocateNtfsVolumeRecord(BlockIo, BootSector, StartLba, &RecordLba, &RecordSize);
  FreePool(BootSector);
  if (EFI_ERROR(Status)) return FALSE;
  // A record smaller than a block is searched together with the rest of its block: with a
  // 1024-byte record on 4096-byte blocks, HasRecoveryLabel gets all 4096 bytes.
  UINTN Bytes = RecordSize > BlockIo->Media->BlockSize ? RecordSize : BlockIo->Media->BlockSize;
  UINT8 *Record = ReadCovering(BlockIo, RecordLba, Bytes, &Read);
  if (Record == NULL) return FALSE;
  BOOLEAN Found = HasRecoveryLabel(Record, Read);
  FreePool(Record);
  return Found;
}

// The recovery partition of the disk on Handle: its start LBA, 0 when none.
UINT32 FindRecoveryPartitionOnDisk(EFI_HANDLE Handle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = UsableBlockIo(Handle);
  if (BlockIo == NULL) return 0;
  UINTN Read = 0;
  UINT8 *Mbr = ReadCovering(BlockIo, 0, kMbrSize, &Read);
  if (Mbr == NULL) return 0;
  UINT32 Found = 0;
  // Only the four entries in the MBR itself are looked at, and the first partition with the label
  // wins. A start of 0 is passed over because 0 is this function's answer for "none"; the type
  // test spares reading partitions of other kinds.
  for (UINTN Entry = 0; Entry < 4 && Found == 0; Entry++) {
    CONST UINT8 *E = Mbr + kMbrPartitionTable + Entry * kMbrEntrySize;
    UINT32 Start = Read32(E + kMbrEntryStartLba);
    if (Start == 0 || (E[kMbrEntryType] != kMbrTypeNtfs && E[kMbrEntryType] != kMbrTypeLinux)) continue;
    if (PartitionHasRecoveryLabel(BlockIo, Start)) Found = Start;
  }
  FreePool(Mbr);
  return Found;
}

// The BBS entry of a legacy recovery disk, FALSE when none qualifies.
BOOLEAN FindRecoveryBbsEntry(EFI_DEVICE_PATH_PROTOCOL *Path, CONST BBS_TABLE *Table, UINT16 Count, UINT16 *Index) {
  // The kind of device path selects the rule: SATA first, then NVMe, then a vendor hardware node.
  // Once a full-size SATA node or an NVMe node is found, a failed match ends the search, so such a
  // disk never falls through to the fixed vendor entry.
  EFI_DEVICE_PATH_PROTOCOL *Node = NULL;
  if (FindSataNode(Path, &Node) && DevicePathNodeLength(Node) >= sizeof(SATA_DEVICE_PATH)) {
    SATA_DEVICE_PATH Sata;
    // Copied out because the nodes of a device path are packed and need not be aligned for the
    // structure.
    CopyMem(&Sata, Node, sizeof(Sata));
    for (UINT16 N = 0; N < Count; N++) {
      CONST BBS_TABLE &E = Table[N];
      // IBV1 = 0x12 has the valid bit 0x10 set and leaves 2, which must equal the HBA port number
      // of the node. The controller's PCI address is compared too, since two controllers can each
      // have a port 2.
      if ((E.IBV1 & kBbsSataPortValid) != 0 && IsPciDeviceAt(Path, E.Bus, E.Device, E.Function) &&
          (E.IBV1 & ~kBbsSataPortValid) == Sata.HBAPortNumber && E.IBV2 == Sata.PortMultiplierPortNumber) {
        *Index = N;
        return TRUE;
      }
    }
    return FALSE;
  }
  if (FindNvmeNode(Path, &Node)) {
    for (UINT16 N = 0; N < Count; N++) {
      CONST BBS_TABLE &E = Table[N];
      if (E.Class == kPciClassMassStorage && E.SubClass == kPciSubclassNvm &&
          IsPciDeviceAt(Path, E.Bus, E.Device, E.Function)) {
        *Index = N;
        return TRUE;
      }
    }
    return FALSE;
  }
  for (Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_VENDOR_DP) {
      // Entry 21 exists only when the table has at least 22 entries.
      if (kFirstVendorDiskEntry >= Count) return FALSE;
      *Index = kFirstVendorDiskEntry;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Each call unlocks the region, makes its one change and locks the region again. If the protocol
// is absent or the unlock fails, nothing is written and the error is returned; otherwise the
// result is that of the lock step, not of the change.
EFI_STATUS SetLegacyRecoveryMailbox(UINT8 Type, UINT32 Value) {
  EFI_LEGACY_REGION2_PROTOCOL *Region = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiLegacyRegion2ProtocolGuid, NULL, (VOID **)&Region);
  if (EFI_ERROR(Status)) return Status;
  if (Region == NULL) return EFI_NOT_FOUND;
  UINT32 Granularity = 0;
  Status = Region->UnLock(Region, AddressMap::kLegacyRecoveryRegionBase, AddressMap::kLegacyRecoveryRegionLength,
                          &Granularity);
  if (EFI_ERROR(Status)) return Status;
  switch (Type) {
    case RECOVERY_MAILBOX_CLEAR:
      // The start LBA is invalidated before the request byte is cleared, so both fields are back
      // in their idle state for the next search.
      PhysWrite32(AddressMap::kLegacyRecoveryStartLba, kNoPartition);
      PhysWrite8(AddressMap::kLegacyRecoveryRequest, 0);
      break;
    case RECOVERY_MAILBOX_SET_LBA:
      PhysWrite32(AddressMap::kLegacyRecoveryStartLba, Value);
      break;
    case RECOVERY_MAILBOX_REQUEST:
      // Without a stored partition the request byte stays as it is, yet the call can still return
      // success. That is the case for a self-encrypting drive remembered without a start LBA.
      if (PhysRead32(AddressMap::kLegacyRecoveryStartLba) != kNoPartition) {
        PhysWrite8(AddressMap::kLegacyRecoveryRequest, kRequestRecoveryBoot);
      }
      break;
    default:
      break;
  }
  return Region->Lock(Region, AddressMap::kLegacyRecoveryRegionBase, AddressMap::kLegacyRecoveryRegionLength,
                      &Granularity);
}

// Finds where MFT record 3 begins. With 512-byte sectors, 8 sectors per cluster, MFT cluster
// 786432 and record byte 0xF6 (-10), a record is 1024 bytes or 2 sectors; a partition starting at
// 2048 puts the MFT at 2048 + 6291456 = 6293504 and the record at 6293510. The outputs are written
// on success only.
EFI_STATUS LocateNtfsVolumeRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo, CONST UINT8 *BootSector, UINT64 PartitionStartLba,
                                  UINT64 *Lba, UINT32 *RecordSize) {
  if (BlockIo == NULL || BlockIo->Media == NULL || BootSector == NULL || Lba == NULL || RecordSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 BytesPerSector = BmRead16(BootSector + kNtfsBytesPerSector);
  UINT32 SectorsPerCluster = BootSector[kNtfsSectorsPerCluster];
  if (SectorsPerCluster == 0) return EFI_INVALID_PARAMETER;
  UINT64 MftCluster = Read64(BootSector + kNtfsMftCluster);

  // A signed byte: negative values give records of 2^-value bytes, positive
  // ones records of that many clusters.
  INT32 ClustersPerRecord = (INT8)BootSector[kNtfsClustersPerRecord];
  UINT64 Bytes;
  if (ClustersPerRecord < 0) {
    if (BytesPerSector == 0) return EFI_INVALID_PARAMETER;
    UINT32 Shift = (UINT32)(-ClustersPerRecord);
    // The range is checked before shifting: the byte can be as low as -128, and a shift of 64 or
    // more is undefined for a 64-bit value.
    if (Shift < kNtfsMinRecordShift || Shift > kNtfsMaxRecordShift) return EFI_NOT_FOUND;
    Bytes = 1ull << Shift;
  } else {
    Bytes = (UINT64)ClustersPerRecord * SectorsPerCluster * BytesPerSector;
  }
  // A sector larger than the record would make record 3 record 0.
  if (Bytes == 0 || Bytes > NTFS_MAX_RECORD_SIZE || BytesPerSector == 0 || BytesPerSector > Bytes) {
    return EFI_NOT_FOUND;
  }
  UINT64 SectorsPerRecord = Bytes / BytesPerSector;

  // Dividing the room left above the partition start keeps the multiplication and addition below
  // from wrapping on a damaged or foreign boot sector.
  if (MftCluster > (MAX_UINT64 - PartitionStartLba) / SectorsPerCluster) return EFI_NOT_FOUND;
  UINT64 MftStart = PartitionStartLba + MftCluster * SectorsPerCluster;
  UINT64 Offset = kNtfsVolumeRecord * SectorsPerRecord;
  // The first test guards the sum used by the second. Only the record's first block is checked
  // here; ReadCovering checks the rest of its length.
  if (MftStart > MAX_UINT64 - Offset || MftStart + Offset > BlockIo->Media->LastBlock) return EFI_NOT_FOUND;
  *Lba = MftStart + Offset;
  *RecordSize = (UINT32)Bytes;
  return EFI_SUCCESS;
}

BOOLEAN HasRecoveryLabel(CONST UINT8 *Buffer, UINTN Size) {
  static CONST CHAR16 Label[] = RECOVERY_VOLUME_LABEL;
  UINT8 Bytes[sizeof(Label)];
  // The label is spelled out as little-endian bytes, low byte first, so that it can be compared at
  // odd offsets: the character 0x0052 becomes 52 00.
  for (UINTN Index = 0; Index < sizeof(Label) / sizeof(CHAR16); Index++) {
    Bytes[2 * Index] = (UINT8)Label[Index];
    Bytes[2 * Index + 1] = (UINT8)(Label[Index] >> 8);
  }
  if (Buffer == NULL || Size < sizeof(Bytes)) return FALSE;
  // Every byte offset is tried, with no parsing of the record's attributes. The last offset tried
  // is Size minus the label size; the quick test of the first byte spares most of the full
  // comparisons.
  for (UINTN Offset = 0; Offset + sizeof(Bytes) <= Size; Offset++) {
    if (Buffer[Offset] == Bytes[0] && CompareMem(Buffer + Offset, Bytes, sizeof(Bytes)) == 0) return TRUE;
  }
  return FALSE;
}

// The first hard-drive node decides. A path without one, such as that of a whole disk, is not a
// GPT partition, and neither is a node too short to hold the signature type.
BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Handle);
  if (Path == NULL) return FALSE;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_HARDDRIVE_DP) continue;
    if (DevicePathNodeLength(Node) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
    return ((CONST HARDDRIVE_DEVICE_PATH *)Node)->SignatureType == SIGNATURE_TYPE_GUID;
  }
  return FALSE;
}

// The caller must close the returned root.
EFI_FILE_PROTOCOL *OpenVolumeOfHandle(EFI_HANDLE Handle) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem)) ||
      FileSystem == NULL) {
    return NULL;
  }
  EFI_FILE_PROTOCOL *Root = NULL;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) return NULL;
  return Root;
}

// Opening a file read-only serves just as a test that it exists. The first GPT volume holding
// either loader wins, and only its handle is stored, not which loader was there; this is why
// BootOsRecovery tries both.
BOOLEAN FindGptRecoveryLoader(VOID) {
  static CONST CHAR16 *CONST Loaders[] = {RECOVERY_WINDOWS_LOADER_PATH, RECOVERY_SYSTEM_LOADER_PATH};
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiSimpleFileSystemProtocolGuid, &Count);
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    if (!IsGptPartitionHandle(Handles[Index])) continue;
    EFI_FILE_PROTOCOL *Root = OpenVolumeOfHandle(Handles[Index]);
    if (Root == NULL) continue;
    for (UINTN Loader = 0; Loader < ARRAY_SIZE(Loaders) && !Found; Loader++) {
      EFI_FILE_PROTOCOL *File = NULL;
      if (!EFI_ERROR(Root->Open(Root, &File, (CHAR16 *)Loaders[Loader], EFI_FILE_MODE_READ, 0)) && File != NULL) {
        File->Close(File);
        Found = TRUE;
      }
    }
    Root->Close(Root);
    if (Found) WriteHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE_NAME, Handles[Index]);
  }
  if (Handles != NULL) FreePool(Handles);
  return Found;
}

BOOLEAN FindMbrRecoveryPartition(VOID) {
  // Clearing first keeps a start LBA from an earlier search from being booted when this one finds
  // no partition.
  SetLegacyRecoveryMailbox(RECOVERY_MAILBOX_CLEAR, 0);
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiBlockIoProtocolGuid, &Count);
  EFI_HANDLE Fallback = NULL;
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    VOID *Security = NULL;
    // Only the first non-GPT handle that offers storage security commands is kept. It is used
    // after the loop if no disk showed a labelled partition, so a real match on a later disk still
    // takes precedence.
    if (Fallback == NULL && !IsGptPartitionHandle(Handles[Index]) &&
        !EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiStorageSecurityCommandProtocolGuid, &Security))) {
      Fallback = Handles[Index];
    }
    UINT32 Start = FindRecoveryPartitionOnDisk(Handles[Index]);
    if (Start == 0) continue;
    SetLegacyRecoveryMailbox(RECOVERY_MAILBOX_SET_LBA, Start);
    WriteHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE_NAME, Handles[Index]);
    Found = TRUE;
  }
  if (Handles != NULL) FreePool(Handles);
  if (!Found && Fallback != NULL) {
    // A self-encrypting drive hides its partitions until it is unlocked:
    // remember it, the recovery boot unlocks it first.
    WriteHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE_NAME, Fallback);
    Found = TRUE;
  }
  return Found;
}

namespace {
// Lets a caller of PrepareOsRecovery tell that the boot was already tried and has come back, so
// that it does not start the recovery a second time. FilterBootOrderForPrebootAuth depends on
// this.
BOOLEAN mRecoveryBootedByPrepare = FALSE;
}  // namespace

BOOLEAN PrepareOsRecovery(VOID) {
  mRecoveryBootedByPrepare = FALSE;
  // The GPT search comes first and, when it succeeds, the MBR search is skipped, so the mailbox is
  // then neither cleared nor set.
  BOOLEAN Found = FindGptRecoveryLoader() || FindMbrRecoveryPartition();
  if (Found && ColdResetMarked()) {
    // The start after the reset that unlocked the drive: boot at once.
    mRecoveryBootedByPrepare = TRUE;
    BootOsRecovery();
  }
  return Found;
}

BOOLEAN BmRecoveryBootedByPrepare(VOID) { return mRecoveryBootedByPrepare; }

// Returns 0 for a null name, a missing variable or one that is not exactly 8 bytes, so callers
// need only test for 0.
UINT64 GetRecoveryHandleVariable(CONST CHAR16 *Name) {
  if (Name == NULL) return 0;
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)Name, &gSetupOptionsVariableGuid, NULL, &Size, &Value)) ||
      Size != sizeof(Value)) {
    return 0;
  }
  return Value;
}

// A return of EFI_LOAD_ERROR follows every launch: getting there means the loader came back, and
// the caller may try the next one. EFI_NOT_STARTED and EFI_INVALID_PARAMETER mean that nothing was
// launched.
EFI_STATUS BootSystemRecoveryLoader(EFI_HANDLE Volume) {
  if (Volume == NULL) return EFI_NOT_STARTED;
  // A handle without a device path gives no path to the file.
  EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Volume) != NULL ? FileDevicePath(Volume, RECOVERY_SYSTEM_LOADER_PATH) : NULL;
  if (Path == NULL) return EFI_INVALID_PARAMETER;
  BOOT_OPTION Option;
  EFI_STATUS Status = EfiBootManagerInitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                                         LOAD_OPTION_ACTIVE, RECOVERY_SYSTEM_LOADER_PATH, Path, NULL,
                                                         0, NULL);
  // The load option holds its own copy of the path, so this one can go before the launch.
  FreePool(Path);
  if (EFI_ERROR(Status)) return EFI_INVALID_PARAMETER;
  LaunchBootOption(&Option);
  EfiBootManagerFreeLoadOption(&Option);
  return EFI_LOAD_ERROR;
}

EFI_STATUS BootRecoveryBcdLoader(EFI_HANDLE Volume) {
  static CONST CHAR16 LoadOption[] = RECOVERY_BCD_LOAD_OPTION;
  // 28 bytes are 14 CHAR16 units. The array goes to the loader as the option's optional data, and
  // a change of its length stops the build here.
  static_assert(sizeof(LoadOption) == 28, "the Windows loader's recovery option");
  if (Volume == NULL) return EFI_NOT_STARTED;
  // A handle without a device path gives no path to the file.
  EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Volume) != NULL ? FileDevicePath(Volume, RECOVERY_WINDOWS_LOADER_PATH) : NULL;
  if (Path == NULL) return EFI_INVALID_PARAMETER;
  BOOT_OPTION Option;
  EFI_STATUS Status = EfiBootManagerInitializeLoadOption(
      &Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, RECOVERY_WINDOWS_LOADER_PATH,
      Path, (CONST UINT8 *)LoadOption, sizeof(LoadOption), NULL);
  FreePool(Path);
  if (EFI_ERROR(Status)) return EFI_INVALID_PARAMETER;
  LaunchBootOption(&Option);
  EfiBootManagerFreeLoadOption(&Option);
  return EFI_LOAD_ERROR;
}

// LocateDevicePath finds the closest handle along the path that carries PCI I/O, so the path of a
// disk leads to its controller. It advances the pointer it is given, hence the copy. The segment
// is not compared, as a BBS entry has only bus, device and function.
BOOLEAN IsPciDeviceAt(EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Bus, UINT32 Device, UINT32 Function) {
  if (Path == NULL) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Handle = NULL;
  EFI_PCI_IO_PROTOCOL *PciIo = NULL;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Handle)) ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) || PciIo == NULL) {
    return FALSE;
  }
  UINTN Segment = 0, B = 0, D = 0, F = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &B, &D, &F))) return FALSE;
  return B == Bus && D == Device && F == Function;
}

// Goes from the disk to its BBS entry and from there to the boot options that refer to the same
// entry. With no table, path or matching entry it returns without launching.
VOID BootLegacyRecoveryDisk(EFI_HANDLE Disk) {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = BmLocateLegacyBios(NULL);
  BBS_TABLE *Table = NULL;
  UINT16 Count = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Disk);
  if (!BmGetBbsTable(LegacyBios, &Table, &Count) || Path == NULL) return;
  UINT16 Entry = 0;
  if (!FindRecoveryBbsEntry(Path, Table, Count, &Entry)) return;

  UINTN OptionCount = 0;
  BOOT_OPTION *Options = GetBootOptionList(&OptionCount);
  for (UINTN Index = 0; Index < OptionCount; Index++) {
    UINT16 BbsIndex = 0;
    if (BmBbsNodeOf(&Options[Index]) == NULL || !BmBbsEntryIndexOf(&Options[Index], Count, &BbsIndex) ||
        BbsIndex != Entry) {
      continue;
    }
    // If the launch comes back, the loop goes on and tries a further option with the same BBS
    // index.
    LaunchBootOption(&Options[Index]);
  }
  if (Options != NULL) EfiBootManagerFreeLoadOptions(Options, OptionCount);
}

// The high nibble of the version byte must be 1, so 0x10 passes and 0x20 does not, and both the
// supported and the enabled bit must be set; one alone is not enough.
BOOLEAN IsLockedDiscoveryAnswer(CONST UINT8 *Answer, UINTN Size) {
  if (Answer == NULL || Size <= TcgDiscovery::kLockingFlags) return FALSE;
  CONST UINT8 Needed = TcgDiscovery::kLockingSupported | TcgDiscovery::kLockingEnabled;
  return (Answer[TcgDiscovery::kLockingVersion] >> 4) == 1 && (Answer[TcgDiscovery::kLockingFlags] & Needed) == Needed;
}

// Runs at most one reset per recovery request. A first pass with a matching drive stores the mark
// and resets; the next start finds the mark, PrepareOsRecovery boots at once, and this function
// then deletes the mark and lets the boot go on.
VOID CheckLockedStorageForRecovery(VOID) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiStorageSecurityCommandProtocolGuid, &Count);
  UINT8 *Answer = (UINT8 *)AllocatePool(TcgDiscovery::kAnswerSize);
  BOOLEAN Locked = FALSE;
  // If the answer buffer cannot be allocated, no drive is asked and the boot continues as if none
  // were locked.
  for (UINTN Index = 0; Answer != NULL && Index < Count && !Locked; Index++) {
    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiStorageSecurityCommandProtocolGuid, (VOID **)&Security)) ||
        Security == NULL) {
      continue;
    }
    // The whole buffer is evaluated, not just the transferred part, so bytes left from the
    // previous drive must not show through a short answer.
    ZeroMem(Answer, TcgDiscovery::kAnswerSize);
    UINTN Transferred = 0;
    if (EFI_ERROR(Security->ReceiveData(Security, 0, kDiscoveryTimeout, TcgDiscovery::kSecurityProtocol,
                                        TcgDiscovery::kLevel0DiscoveryComId, TcgDiscovery::kAnswerSize, Answer,
                                        &Transferred))) {
      continue;
    }
    // One locked drive is enough, whatever the others answer.
    Locked = IsLockedDiscoveryAnswer(Answer, TcgDiscovery::kAnswerSize);
  }
  if (Answer != NULL) FreePool(Answer);
  if (Handles != NULL) FreePool(Handles);
  if (!Locked) return;

  if (ColdResetMarked()) {
    // Size 0 deletes the variable. If it stayed, every later PrepareOsRecovery that finds a
    // recovery would boot it at once.
    SetRecoveryVariable(RECOVERY_COLD_RESET_VARIABLE_NAME, 0, 0, NULL);
    return;
  }
  if (PcdGetBool(PcdPrebootAuthExpected)) return;
  // The value carries no meaning, as ColdResetMarked tests only that the variable exists. It must
  // be non-volatile to outlive the reset.
  UINT8 Marker = 0;
  // Without the mark the next start would not know the reset was made and
  // would reset again: only a stored mark allows the reset.
  if (EFI_ERROR(SetRecoveryVariable(RECOVERY_COLD_RESET_VARIABLE_NAME, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                    sizeof(Marker), &Marker))) {
    return;
  }
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, NULL);
}

// Returns when no recovery was remembered or when what it launched came back, so callers must be
// ready to continue. The handle variables must have been written by PrepareOsRecovery during this
// same start.
VOID BootOsRecovery(VOID) {
  // A recovery start is never a fast boot.
  UINT8 FastBoot = ReadExtendedCmos(EXTENDED_CMOS_FAST_BOOT);
  FastBoot = (UINT8)(FastBoot & ~BIT0);
  WriteExtendedCmos(EXTENDED_CMOS_FAST_BOOT, &FastBoot);

  // Has to come before any launch, because it may reset the machine instead of returning.
  CheckLockedStorageForRecovery();

  UINT64 Volume = GetRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE_NAME);
  if (Volume != 0) {
    // Both calls are made in turn: if the system loader is absent or returns, the Windows loader
    // gets its chance. With a GPT volume stored, the legacy disk is not tried even if both fail.
    BootSystemRecoveryLoader((EFI_HANDLE)(UINTN)Volume);
    BootRecoveryBcdLoader((EFI_HANDLE)(UINTN)Volume);
    return;
  }
  UINT64 Disk = GetRecoveryHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE_NAME);
  if (Disk == 0) return;
  // The request must be in the mailbox before the legacy disk is launched; if the region cannot be
  // unlocked or locked, the legacy boot is given up.
  if (EFI_ERROR(SetLegacyRecoveryMailbox(RECOVERY_MAILBOX_REQUEST, 0))) return;
  UINT8 Request = 0;
  SetRecoveryVariable(RECOVERY_REQUEST_VARIABLE_NAME, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                      sizeof(Request), &Request);
  BootLegacyRecoveryDisk((EFI_HANDLE)(UINTN)Disk);
}
