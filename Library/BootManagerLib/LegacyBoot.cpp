/** @file
  The legacy boot: the BBS priorities set before the legacy BIOS boots an
  option (the chosen entry first, the other legacy options in boot order,
  options of one device identity right after each other, entries the boot
  policy or a missing bootable disc exclude marked not bootable), and the
  call of the legacy boot itself.
**/
#include "LegacyBootInternal.h"

#include <Protocol/DiskInfo.h>

namespace {

// An entry the priority walk has not yet placed. Every entry the walk may
// place was set to 0xFFFE or 0xFFFC first, so a smaller value is a place
// already given: an entry is placed once, even when two options name it.
BOOLEAN Unplaced(CONST BBS_TABLE *Entry) { return Entry->BootPriority == BBS_UNPRIORITIZED_ENTRY; }

// The reserved priorities sit at the top of the range. From BBS_DO_NOT_BOOT_FROM (0xFFFC) upward,
// 0xFFFE alone still counts as bootable; a place already given, such as 0 or 5, counts too.
BOOLEAN Bootable(UINT16 Priority) { return Priority < BBS_DO_NOT_BOOT_FROM || Priority == BBS_UNPRIORITIZED_ENTRY; }

// Takes record Index out of the list without freeing it (the caller owns it).
BOOT_OPTION DetachAt(BOOT_OPTION *List, UINTN *Count, UINTN Index) {
  // The copy takes over the record's buffers along with their pointers, so whoever receives it has
  // to free them. Index must be below *Count.
  BOOT_OPTION Record = List[Index];
  CopyMem(&List[Index], &List[Index + 1], (*Count - Index - 1) * sizeof(BOOT_OPTION));
  *Count -= 1;
  // The freed slot still holds pointers that now belong to another record; zeroing it leaves each
  // buffer with one owner.
  ZeroMem(&List[*Count], sizeof(BOOT_OPTION));
  return Record;
}

BOOLEAN IsPciNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length is checked as well as the type, because the caller casts the node and reads its
  // device and function bytes.
  return DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_PCI_DP &&
         DevicePathNodeLength(Node) >= sizeof(PCI_DEVICE_PATH);
}

// The path has a PCI node of the entry's device and function followed by a
// USB node (Usb) or by a SATA node on the entry's port.
BOOLEAN PathNamesEntry(EFI_DEVICE_PATH_PROTOCOL *Path, CONST BBS_TABLE *Entry, BOOLEAN Usb) {
  // The walk relies on node lengths and on an end node, so the path must have been validated
  // first. A PCI node that does not fit, such as a bridge on the way, just moves the search on to
  // the next node.
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (!IsPciNode(Node)) continue;
    CONST PCI_DEVICE_PATH *Pci = (CONST PCI_DEVICE_PATH *)Node;
    if (Pci->Device != Entry->Device || Pci->Function != Entry->Function) continue;
    EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node);
    if (IsDevicePathEnd(Next) || DevicePathType(Next) != MESSAGING_DEVICE_PATH) continue;
    if (Usb) {
      if (DevicePathSubType(Next) == MSG_USB_DP) return TRUE;
      continue;
    }
    if (DevicePathSubType(Next) != MSG_SATA_DP || DevicePathNodeLength(Next) < sizeof(SATA_DEVICE_PATH)) continue;
    // Without the SATA flag IBV1 gives no port to compare, so a SATA node directly behind the
    // right PCI function is enough.
    if ((Entry->IBV1 & BBS_IBV1_SATA) == 0) return TRUE;
    // With the flag set, the remaining bits are the port: the flag plus 2 matches a SATA node
    // whose port field, at offset 4, holds 2.
    if (BmRead16((CONST UINT8 *)Next + 4) == (UINT16)(Entry->IBV1 & ~BBS_IBV1_SATA)) return TRUE;
  }
  return FALSE;
}

// The USB drive's INQUIRY says it is an optical drive.
BOOLEAN IsUsbOpticalDrive(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *DiskInfo = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDiskInfoProtocolGuid, (VOID **)&DiskInfo)) || DiskInfo == NULL ||
      !CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoUsbInterfaceGuid) || DiskInfo->Inquiry == NULL) {
    return FALSE;
  }
  UINT8 Inquiry[DISK_INFO_INQUIRY_SIZE];
  UINT32 Size = sizeof(Inquiry);
  ZeroMem(Inquiry, sizeof(Inquiry));
  if (EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Inquiry, &Size)) || Size == 0) return FALSE;
  // The low five bits of the first INQUIRY byte are the device type and the upper three a
  // qualifier: 0x25 gives type 0x05.
  UINT8 PeripheralType = Inquiry[0] & 0x1F;
  return PeripheralType == SCSI_PERIPHERAL_CDROM || PeripheralType == SCSI_PERIPHERAL_OPTICAL;
}

// One block of the media into a new pool buffer; a media change is retried once.
UINT8 *ReadBlock(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Lba) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // LastBlock is the address of the last block, not a count, so an Lba equal to it can still be
  // read.
  if (Media == NULL || Media->BlockSize == 0 || Lba > Media->LastBlock) return NULL;
  UINT8 *Block = (UINT8 *)AllocateZeroPool(Media->BlockSize);
  if (Block == NULL) return NULL;
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, Lba, Media->BlockSize, Block);
  if (Status == EFI_MEDIA_CHANGED) {
    Media = BlockIo->Media;
    Status = Media != NULL && Media->BlockSize != 0 && Lba <= Media->LastBlock
                 ? BlockIo->ReadBlocks(BlockIo, Media->MediaId, Lba, Media->BlockSize, Block)
                 : EFI_NO_MEDIA;
  }
  // The caller gets either a filled buffer that it must free or NULL, so a failed read gives the
  // buffer back here.
  if (EFI_ERROR(Status)) {
    FreePool(Block);
    return NULL;
  }
  return Block;
}

}  // namespace

EFI_BLOCK_IO_PROTOCOL *EFIAPI FindBlockIoForBbsEntry(CONST BBS_TABLE *Entry, BOOLEAN Usb) {
  if (Entry == NULL) return NULL;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, NULL, &Count, &Handles))) return NULL;
  EFI_BLOCK_IO_PROTOCOL *Found = NULL;
  for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
    EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
    // Logical partitions are passed over because their paths begin with the disk's own path and
    // would match the entry as well. The path is validated before PathNamesEntry walks it.
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
        BlockIo == NULL || BlockIo->Media == NULL || BlockIo->Media->LogicalPartition ||
        EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&Path)) ||
        Path == NULL || !IsDevicePathValid(Path, 0) || !PathNamesEntry(Path, Entry, Usb)) {
      continue;
    }
    // USB sticks can report removable media too, so for USB the drive's INQUIRY decides; elsewhere
    // the removable flag of the media is enough.
    if (Usb ? IsUsbOpticalDrive(Handles[Index]) : BlockIo->Media->RemovableMedia != FALSE) Found = BlockIo;
  }
  if (Handles != NULL) FreePool(Handles);
  return Found;
}

BOOLEAN EFIAPI ReadElToritoCatalogLba(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *CatalogLba) {
  // The block has to reach past the catalog address, the last field read from the boot record
  // below.
  if (BlockIo == NULL || CatalogLba == NULL || BlockIo->Media == NULL ||
      BlockIo->Media->BlockSize < EL_TORITO_CATALOG_LBA_OFFSET + sizeof(UINT32)) {
    return FALSE;
  }
  UINT8 *Record = ReadBlock(BlockIo, EL_TORITO_BOOT_RECORD_LBA);
  if (Record == NULL) return FALSE;
  static CONST CHAR8 kCd001[] = "CD001";
  static CONST CHAR8 kElTorito[] = "EL TORITO SPECIFICATION";
  // Both signatures are compared without their terminating NUL. *CatalogLba is written only when
  // both match, so on FALSE the caller's value is unchanged.
  BOOLEAN Valid = CompareMem(Record + EL_TORITO_CD001_OFFSET, kCd001, sizeof(kCd001) - 1) == 0 &&
                  CompareMem(Record + EL_TORITO_SPEC_OFFSET, kElTorito, sizeof(kElTorito) - 1) == 0;
  if (Valid) *CatalogLba = ReadUnaligned32((CONST UINT32 *)(Record + EL_TORITO_CATALOG_LBA_OFFSET));
  FreePool(Record);
  return Valid;
}

BOOLEAN EFIAPI IsElToritoBootCatalogValid(CONST BBS_TABLE *Entry, BOOLEAN Usb) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = FindBlockIoForBbsEntry(Entry, Usb);
  // For USB the lookup judged the drive by its INQUIRY and did not look at the removable flag, so
  // it is tested here. Media itself was already checked by the lookup.
  if (BlockIo == NULL || !BlockIo->Media->RemovableMedia) return FALSE;
  UINT32 CatalogLba = 0;
  if (!ReadElToritoCatalogLba(BlockIo, &CatalogLba)) return FALSE;
  if (BlockIo->Media->BlockSize <= EL_TORITO_BOOT_INDICATOR_OFFSET) return FALSE;
  UINT8 *Catalog = ReadBlock(BlockIo, CatalogLba);
  if (Catalog == NULL) return FALSE;
  // The first three tests cover the catalog's validation entry, its ID and the two key bytes; the
  // last one asks whether the default entry behind it is marked bootable.
  BOOLEAN Valid = Catalog[EL_TORITO_HEADER_ID_OFFSET] == 1 && Catalog[EL_TORITO_KEY_55_OFFSET] == 0x55 &&
                  Catalog[EL_TORITO_KEY_AA_OFFSET] == 0xAA &&
                  Catalog[EL_TORITO_BOOT_INDICATOR_OFFSET] == EL_TORITO_BOOTABLE;
  FreePool(Catalog);
  return Valid;
}

EFI_STATUS EFIAPI AssignBbsPriorityFromOptions(CONST BOOT_OPTION *Reference, BOOT_OPTION *List, UINTN *Count,
                                               UINT16 *NextPriority, BBS_TABLE *BbsTable, UINT16 EntryCount) {
  if (Reference == NULL || Count == NULL || NextPriority == NULL || BbsTable == NULL) return EFI_INVALID_PARAMETER;
  // An excluded option pulls no others along with it. The caller's counter and list stay as they
  // are.
  if ((Reference->Trailer.Flags & BOOT_TRAILER_EXCLUDED) != 0) return EFI_NOT_FOUND;
  UINT32 Identity = Reference->Trailer.Flags & BOOT_TRAILER_IDENTITY_MASK;
  UINT16 ReferenceIndex = 0;
  BOOLEAN ReferenceHasIndex = GetBbsIndexOfOption(Reference, &ReferenceIndex);
  for (UINTN Index = 0; List != NULL && Index < *Count;) {
    BOOT_OPTION *Option = &List[Index];
    UINT32 Flags = Option->Trailer.Flags;
    UINT16 BbsIndex = 0;
    // An option qualifies when it is managed, not excluded, of the same identity, and names an
    // entry of the table that is still unplaced and is not the reference's own entry.
    if (IsBbsBootOption(Option) && (Flags & BOOT_TRAILER_MANAGED) != 0 && (Flags & BOOT_TRAILER_EXCLUDED) == 0 &&
        (Flags & BOOT_TRAILER_IDENTITY_MASK) == Identity && BmBbsEntryIndexOf(Option, EntryCount, &BbsIndex) &&
        (!ReferenceHasIndex || BbsIndex != ReferenceIndex) && Unplaced(&BbsTable[BbsIndex])) {
      // Places are given in list order: with *NextPriority at 1, two matches get 1 and 2 and the
      // caller goes on with 3. Removing the record moves the next one into this index, hence no
      // increment.
      BbsTable[BbsIndex].BootPriority = (*NextPriority)++;
      RemoveLoadOptionAt(List, Count, Index);
      continue;
    }
    Index++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RefreshBbsTableForBoot(BOOT_OPTION *Option) {
  EFI_STATUS Status;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = BmLocateLegacyBios(&Status);
  if (LegacyBios == NULL) return Status;
  BBS_TABLE *Table = NULL;
  UINT16 EntryCount = 0;
  if (!BmGetBbsTable(LegacyBios, &Table, &EntryCount)) return EFI_NOT_FOUND;

  // The user's switches and a bootable disc decide which entries may boot.
  CONST UINT8 *Switches = LoadQxBootVariables(FALSE) ? GetCachedQxBootOptions() : NULL;
  // When the switches cannot be loaded both permissions are FALSE, so the USB range and the CD-ROM
  // entries are marked not bootable.
  BOOLEAN UsbAllowed = Switches != NULL && Switches[QX_BOOT_OPTIONS_USB] != 0;
  BOOLEAN CdromAllowed = Switches != NULL && Switches[QX_BOOT_OPTIONS_CDROM] != 0;
  for (UINT16 Index = 0; Index < EntryCount; Index++) {
    BBS_TABLE *Entry = &Table[Index];
    // Entries already marked not bootable keep their mark. CD-ROM entries are judged again,
    // because an earlier pass may have marked them while the drive held no bootable disc.
    if (!Bootable(Entry->BootPriority) && Entry->DeviceType != BBS_CDROM) continue;
    BOOLEAN MayBoot = TRUE;
    if (Index >= BBS_USB_INDEX_FIRST && Index <= BBS_USB_INDEX_LAST) {
      // The first index of the USB range also needs a valid boot catalog; the others in the range
      // depend on the switch.
      MayBoot = UsbAllowed && (Index != BBS_USB_INDEX_FIRST || IsElToritoBootCatalogValid(Entry, TRUE));
    } else if (Entry->DeviceType == BBS_CDROM) {
      MayBoot = CdromAllowed && IsElToritoBootCatalogValid(Entry, FALSE);
    }
    // Places left from an earlier attempt are wiped here: an entry that held 3 goes back to
    // 0xFFFE. Without this, Unplaced would take it for one already placed in this walk.
    Entry->BootPriority = MayBoot && IsLegacyEntryEnabled(Index) ? BBS_UNPRIORITIZED_ENTRY : BBS_DO_NOT_BOOT_FROM;
  }

  // The chosen option's entry boots first.
  BBS_BBS_DEVICE_PATH *Node = BmBbsNodeOf(Option);
  UINT16 Chosen = 0;
  // This runs after the loop above, so an option whose entry was just marked not bootable is
  // refused here, before the legacy BIOS is called.
  if (Node == NULL || !BmBbsEntryIndexOf(Option, EntryCount, &Chosen) || !Bootable(Table[Chosen].BootPriority) ||
      Table[Chosen].DeviceType != BmBbsNodeDeviceType(Node)) {
    return EFI_NOT_FOUND;
  }
  Table[Chosen].BootPriority = 0;
  UINT16 Next = 1;

  UINTN Count = 0;
  BOOT_OPTION *List = GetBootOptionList(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    BBS_BBS_DEVICE_PATH *ListNode = BmBbsNodeOf(&List[Index]);
    UINT16 BbsIndex = 0;
    if (ListNode != NULL && GetBbsIndexOfOption(&List[Index], &BbsIndex) && BbsIndex == Chosen &&
        BmBbsNodeDeviceType(ListNode) == BmBbsNodeDeviceType(Node)) {
      RemoveLoadOptionAt(List, &Count, Index);
      break;
    }
  }
  if ((Option->Trailer.Flags & BOOT_TRAILER_MANAGED) != 0) {
    AssignBbsPriorityFromOptions(Option, List, &Count, &Next, Table, EntryCount);
  }

  // Then the other legacy options in boot order, each followed by the
  // options of its device identity.
  for (UINTN Index = 0; List != NULL && Index < Count;) {
    // Records skipped here fail the tests of AssignBbsPriorityFromOptions too, so that call
    // removes nothing in front of Index and the index stays valid. For example, with the chosen
    // entry at 0 and one option of its identity at 1, the next unplaced option gets 2.
    UINT16 BbsIndex = 0;
    if (!IsBbsBootOption(&List[Index]) || !BmBbsEntryIndexOf(&List[Index], EntryCount, &BbsIndex) ||
        !Unplaced(&Table[BbsIndex])) {
      Index++;
      continue;
    }
    Table[BbsIndex].BootPriority = Next++;
    // The record is detached rather than removed, because its flags and index are still needed as
    // the reference for the options of its identity. It is freed after that call.
    BOOT_OPTION Placed = DetachAt(List, &Count, Index);
    if ((Placed.Trailer.Flags & BOOT_TRAILER_MANAGED) != 0) {
      AssignBbsPriorityFromOptions(&Placed, List, &Count, &Next, Table, EntryCount);
    }
    EfiBootManagerFreeLoadOption(&Placed);
  }
  if (List != NULL) EfiBootManagerFreeLoadOptions(List, Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBmBoot(BOOT_OPTION *Option) {
  if (Option == NULL) return EFI_INVALID_PARAMETER;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = BmLocateLegacyBios(NULL);
  if (LegacyBios == NULL) {
    Option->Status = EFI_UNSUPPORTED;
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = RefreshBbsTableForBoot(Option);
  if (!EFI_ERROR(Status)) {
    // A successful refresh has shown that FilePath starts with a whole BBS node, which the cast
    // depends on.
    Status = LegacyBios->LegacyBoot != NULL
                 ? LegacyBios->LegacyBoot(LegacyBios, (BBS_BBS_DEVICE_PATH *)Option->FilePath, Option->OptionalDataSize,
                                          Option->OptionalData)
                 : EFI_UNSUPPORTED;
  }
  Option->Status = Status;
  return Status;
}
