/** @file
  Legacy (CSM) boot options: the Boot#### options made from the legacy
  BIOS's BBS table, and the legacy refresh that keeps them in step with the
  table and with QX_LegacyBootOrder. The library constructor makes the
  legacy refresh the end of every refresh and the legacy boot the boot of
  BBS options.
**/
#include "LegacyBootInternal.h"

#include <Guid/SetupOptionsVariable.h>
#include <Library/PhysMemLib.h>
#include <Library/PrintLib.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>

namespace {

// "Boot%08X": the backup of a replaced option (the refresh's naming).
constexpr UINTN kBackupNameLength = 13;

// An empty IPv4 node: a network entry's path names no address yet.
constexpr UINT16 kIpv4NodeLength = 27;
// A USB node that names no particular port or interface.
constexpr UINT8 kAnyUsbPort = 0xFF;

// These texts can become part of stored descriptions, which later refreshes compare with freshly
// built names. After a change of wording, stored unmanaged options with the old text no longer
// match and are deleted and added anew.
CONST CHAR16 *TypeName(UINT16 DeviceType) {
  switch (DeviceType) {
    case BBS_FLOPPY: return u"Floppy";
    case BBS_HARDDISK: return u"Harddisk";
    case BBS_CDROM: return u"CDROM";
    case BBS_PCMCIA: return u"PCMCIAe";
    case BBS_USB: return u"USB";
    case BBS_EMBED_NETWORK: return u"Network";
    case BBS_BEV_DEVICE: return u"BEVe";
    default: return u"Unknown";
  }
}

// A real-mode far pointer as a physical address (0: no string).
UINT64 RealModeAddress(UINT16 Segment, UINT16 Offset) { return ((UINT64)Segment << 4) + Offset; }

// Appends Text to Buffer[*Length..), keeping room for the NUL of a buffer of
// Capacity characters; the rest is cut.
VOID Append(CHAR16 *Buffer, UINTN Capacity, UINTN *Length, CONST CHAR16 *Text) {
  // Capacity must be at least 1. A buffer of 4 characters takes 3 of text, and the NUL written
  // after the loop still fits.
  for (; *Text != 0 && *Length + 1 < Capacity; Text++) Buffer[(*Length)++] = *Text;
  Buffer[*Length] = 0;
}

// Appends the ASCII string at a real-mode address: up to its NUL or
// BBS_STRING_MAX bytes, read through the physical-memory routines.
VOID AppendRealModeString(CHAR16 *Buffer, UINTN Capacity, UINTN *Length, UINT64 Address) {
  UINT8 Bytes[BBS_STRING_MAX];
  // The full BBS_STRING_MAX bytes are copied before the NUL is looked for, so bytes behind the
  // string are read as well but not appended.
  PhysCopyFrom(Bytes, Address, sizeof(Bytes));
  for (UINTN Index = 0; Index < sizeof(Bytes) && Bytes[Index] != 0 && *Length + 1 < Capacity; Index++) {
    Buffer[(*Length)++] = Bytes[Index];
  }
  Buffer[*Length] = 0;
}

// The PCI I/O handle at bus/device/function (segment 0), NULL when none.
EFI_HANDLE FindPciHandle(UINTN Bus, UINTN Device, UINTN Function) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiPciIoProtocolGuid, &Count);
  EFI_HANDLE Found = NULL;
  for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) || PciIo == NULL)
      continue;
    UINTN S = 0, B = 0, D = 0, F = 0;
    // A handle whose location cannot be read is skipped rather than ending the search.
    if (EFI_ERROR(PciIo->GetLocation(PciIo, &S, &B, &D, &F))) continue;
    if (S == 0 && B == Bus && D == Device && F == Function) Found = Handles[Index];
  }
  if (Handles != NULL) FreePool(Handles);
  return Found;
}

// A device below the PCI function whose path is PciPath: the function's
// path (end node excluded) starts the device's path.
BOOLEAN IsSamePciDevice(CONST EFI_DEVICE_PATH_PROTOCOL *PciPath, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Prefix = GetDevicePathSize(PciPath);
  // A usable path holds at least its end node. Anything smaller would make the subtraction below
  // wrap around.
  if (Prefix < END_DEVICE_PATH_LENGTH) return FALSE;
  Prefix -= END_DEVICE_PATH_LENGTH;
  // With a 12-byte ACPI node, a 6-byte PCI node and the 4-byte end node, the function's path has
  // 22 bytes and the prefix 18. A disk matches when its path is longer than 18 bytes and starts
  // with the same 18.
  return GetDevicePathSize(DevicePath) > Prefix && CompareMem(PciPath, DevicePath, Prefix) == 0;
}

// The first Disk Info device of Interface below the PCI function whose
// storage node satisfies Accept; its path (the handle's own).
template <typename Predicate>
EFI_DEVICE_PATH_PROTOCOL *FindDiskInfoPath(UINTN Bus, UINTN Device, UINTN Function, EFI_GUID *Interface,
                                           Predicate Accept) {
  // The PCI function is resolved first; when it has no handle or no usable path, no Disk Info
  // handle is looked at.
  EFI_HANDLE Pci = FindPciHandle(Bus, Device, Function);
  EFI_DEVICE_PATH_PROTOCOL *PciPath = Pci != NULL ? BmValidPathOf(Pci) : NULL;
  if (PciPath == NULL) return NULL;
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiDiskInfoProtocolGuid, &Count);
  EFI_DEVICE_PATH_PROTOCOL *Found = NULL;
  for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
    EFI_DISK_INFO_PROTOCOL *DiskInfo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDiskInfoProtocolGuid, (VOID **)&DiskInfo)) ||
        DiskInfo == NULL || !CompareGuid(&DiskInfo->Interface, Interface))
      continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Handles[Index]);
    // Accept runs last, on a path already known to lie below the function. Found points into the
    // handle's own path, so it outlives the handle array but must not be freed or changed.
    if (Path != NULL && IsSamePciDevice(PciPath, Path) && Accept(Path)) Found = Path;
  }
  if (Handles != NULL) FreePool(Handles);
  return Found;
}

// A missing text equals nothing, not even another missing one. The comparison is case-sensitive.
BOOLEAN SameText(CONST CHAR16 *A, CONST CHAR16 *B) { return A != NULL && B != NULL && StrCmp(A, B) == 0; }

BOOLEAN SameOptionalData(CONST BOOT_OPTION *A, CONST BOOT_OPTION *B) {
  return CompareSizedBuffers(A->OptionalData, A->OptionalDataSize, B->OptionalData, B->OptionalDataSize);
}

// A's path equals B's over A's size (B at least as long).
BOOLEAN PathMatchesOverFirst(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == NULL || B == NULL) return FALSE;
  // The size includes the end node, so a well-formed B that goes on where A ends differs at that
  // point and does not match.
  UINTN SizeA = GetDevicePathSize(A);
  return SizeA != 0 && GetDevicePathSize(B) >= SizeA && CompareMem(A, B, SizeA) == 0;
}

// The paths after their first node are equal.
BOOLEAN SameTail(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  // The first node of a legacy option holds the device type, the status flags and the name.
  // Leaving it out compares the device's location alone, so a renamed device is still recognised.
  if (A == NULL || B == NULL || IsDevicePathEnd(A) || IsDevicePathEnd(B)) return FALSE;
  CONST EFI_DEVICE_PATH_PROTOCOL *TailA = NextDevicePathNode(A), *TailB = NextDevicePathNode(B);
  UINTN Size = GetDevicePathSize(TailA);
  return Size != 0 && Size == GetDevicePathSize(TailB) && CompareMem(TailA, TailB, Size) == 0;
}

// Unlike SameTail this includes the first node, so a changed name, device type or status flag
// makes the paths differ.
BOOLEAN SameFullPath(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == NULL || B == NULL) return FALSE;
  UINTN Size = GetDevicePathSize(A);
  return Size != 0 && Size == GetDevicePathSize(B) && CompareMem(A, B, Size) == 0;
}

BOOLEAN IsManaged(CONST BOOT_OPTION *Option) { return (Option->Trailer.Flags & BOOT_TRAILER_MANAGED) != 0; }
BOOLEAN IsExcluded(CONST BOOT_OPTION *Option) { return (Option->Trailer.Flags & BOOT_TRAILER_EXCLUDED) != 0; }

BOOLEAN IsNetworkNode(CONST BBS_BBS_DEVICE_PATH *Node) {
  return Node != NULL && BmBbsNodeDeviceType(Node) == BBS_EMBED_NETWORK;
}

// Replaces the option's optional data by a copy of From's.
BOOLEAN TakeOptionalData(BOOT_OPTION *Option, CONST BOOT_OPTION *From) {
  UINT8 *Data = NULL;
  if (From->OptionalDataSize != 0) {
    // The copy is made before the old data is freed, so when memory runs out the option keeps what
    // it had.
    Data = (UINT8 *)AllocateCopyPool(From->OptionalDataSize, From->OptionalData);
    if (Data == NULL) return FALSE;
  }
  if (Option->OptionalData != NULL) FreePool(Option->OptionalData);
  Option->OptionalData = Data;
  Option->OptionalDataSize = From->OptionalDataSize;
  return TRUE;
}

VOID DeleteBootVariable(UINT16 Number) {
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
  // Writing zero bytes deletes the variable. The number stays in the order until the caller takes
  // it out.
  gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, NULL);
}

// Removes the first occurrence of Number from the order copy.
BOOLEAN RemoveFromOrder(UINT16 *Order, UINTN *OrderSize, UINT16 Number) {
  if (Order == NULL || OrderSize == NULL) return FALSE;
  UINTN Count = *OrderSize / sizeof(UINT16);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (ReadUnaligned16(&Order[Index]) != Number) continue;
    // The later numbers move down one place and the size shrinks by two bytes: {1, 3, 2} with size
    // 6 becomes {1, 2} with size 4 when 3 is removed. The BootOrder variable itself is not
    // written.
    CopyMem(&Order[Index], &Order[Index + 1], (Count - Index - 1) * sizeof(UINT16));
    *OrderSize -= sizeof(UINT16);
    return TRUE;
  }
  return FALSE;
}

UINT16 *ReadBootOrder(UINTN *Size) {
  UINT16 *Order = (UINT16 *)GetGlobalVariableAlloc(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, Size);
  // A stray odd byte is cut off, so a size of 7 becomes 6 and the callers can count whole numbers.
  // The buffer is theirs to free.
  if (Order != NULL) *Size &= ~(UINTN)1;
  return Order;
}

EFI_STATUS WriteBootOrder(CONST UINT16 *Order, UINTN Size) {
  // An order that has become empty is passed with size 0, which deletes BootOrder.
  return gRT->SetVariable((CHAR16 *)EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT, Size,
                          (VOID *)Order);
}

// Writes the backup "Boot%08X" of Number back as its Boot#### and deletes it;
// FALSE when there is no backup.
BOOLEAN RestoreBackup(UINT16 Number) {
  CHAR16 Backup[kBackupNameLength];
  // Eight digits set the backup's name apart from the option's: number 0x0012 gives
  // "Boot00000012", 12 characters and the NUL, which fills the buffer exactly.
  UnicodeSPrint(Backup, sizeof(Backup), u"Boot%08X", (UINT32)Number);
  UINTN Size = 0;
  VOID *Bytes = GetGlobalVariableAlloc(Backup, &gSetupOptionsVariableGuid, &Size);
  if (Bytes == NULL) return FALSE;
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
  // The backup is deleted only after the option has been written, so a failed write leaves it for
  // another try. The result is TRUE in both cases, as it reports that a backup existed.
  if (!EFI_ERROR(BmSetVariableAndReportStatusCodeOnError(Name, &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT, Size,
                                                         Bytes))) {
    gRT->SetVariable(Backup, &gSetupOptionsVariableGuid, 0, 0, NULL);
  }
  FreePool(Bytes);
  return TRUE;
}

BOOLEAN HasIdentical(CONST BOOT_OPTION *Option, CONST BOOT_OPTION *Candidates, UINTN Count, UINT32 Mode,
                     UINTN *Which) {
  // The first match wins. With LEGACY_MATCH_OTHER_INDEX this finds a candidate that differs in its
  // index, despite the function's name. *Which is left alone when nothing matches.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (MatchLegacyBootOption(Option, &Candidates[Index], Mode)) {
      if (Which != NULL) *Which = Index;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------------------

EFI_LEGACY_BIOS_PROTOCOL *BmLocateLegacyBios(EFI_STATUS *Status) {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = NULL;
  EFI_STATUS S = gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, NULL, (VOID **)&LegacyBios);
  // A success that delivers no interface is turned into EFI_NOT_FOUND, so callers that return
  // *Status after a NULL result do not report success.
  if (!EFI_ERROR(S) && LegacyBios == NULL) S = EFI_NOT_FOUND;
  if (Status != NULL) *Status = S;
  return EFI_ERROR(S) ? NULL : LegacyBios;
}

BOOLEAN BmGetBbsTable(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios, BBS_TABLE **Table, UINT16 *Count) {
  *Table = NULL;
  *Count = 0;
  if (LegacyBios == NULL || LegacyBios->GetBbsInfo == NULL) return FALSE;
  UINT16 HddCount = 0;
  HDD_INFO *HddInfo = NULL;
  // The table is used in place: RefreshBbsTableForBoot writes its priorities straight into what is
  // returned here. On failure both outputs are cleared again, as the call may have set one of
  // them.
  if (EFI_ERROR(LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, Count, Table)) || *Table == NULL) {
    *Table = NULL;
    *Count = 0;
    return FALSE;
  }
  return TRUE;
}

BBS_BBS_DEVICE_PATH *BmBbsNodeOf(CONST BOOT_OPTION *Option) {
  // The length test ensures that the type and status fields, read at fixed offsets by the helpers
  // below, lie inside the node.
  if (!IsBbsBootOption(Option) || DevicePathNodeLength(Option->FilePath) < BBS_NODE_HEADER_SIZE) return NULL;
  return (BBS_BBS_DEVICE_PATH *)Option->FilePath;
}

// The node's 4-byte header comes first, then the device type at offset 4 and the status flags at
// offset 6. Nodes in a path need not be aligned, hence the byte-wise access.
UINT16 BmBbsNodeDeviceType(CONST BBS_BBS_DEVICE_PATH *Node) { return BmRead16((CONST UINT8 *)Node + 4); }
UINT16 BmBbsNodeStatusFlag(CONST BBS_BBS_DEVICE_PATH *Node) { return BmRead16((CONST UINT8 *)Node + 6); }
VOID BmSetBbsNodeStatusFlag(BBS_BBS_DEVICE_PATH *Node, UINT16 StatusFlag) {
  WriteUnaligned16((UINT16 *)((UINT8 *)Node + 6), StatusFlag);
}

BOOLEAN BmBbsEntryIndexOf(CONST BOOT_OPTION *Option, UINT16 Count, UINT16 *Index) {
  UINT16 Value = 0;
  // The stored index may come from an earlier boot with a longer table: with 16 entries, 15 is
  // accepted and 16 refused. Callers use the result to index the table, and *Index is not written
  // on FALSE.
  if (!GetBbsIndexOfOption(Option, &Value) || Value >= Count) return FALSE;
  *Index = Value;
  return TRUE;
}

// ---- names and options ----------------------------------------------------------------------

VOID EFIAPI BuildLegacyDeviceName(CONST BBS_TABLE *Entry, UINTN BufferSize, CHAR16 *Buffer) {
  // BufferSize is in bytes, while the append helpers count characters. A buffer without room for
  // the NUL is left untouched.
  UINTN Capacity = BufferSize / sizeof(CHAR16);
  if (Entry == NULL || Buffer == NULL || Capacity == 0) return;
  UINTN Length = 0;
  Buffer[0] = 0;
  // Segment and offset combine as in real mode: F000:1234 gives 0xF0000 + 0x1234 = 0xF1234. A
  // result of 0 means that there is no string.
  UINT64 Manufacturer = RealModeAddress(Entry->MfgStringSegment, Entry->MfgStringOffset);
  UINT64 Description = RealModeAddress(Entry->DescStringSegment, Entry->DescStringOffset);
  if (Manufacturer != 0) {
    AppendRealModeString(Buffer, Capacity, &Length, Manufacturer);
  } else {
    Append(Buffer, Capacity, &Length, TypeName(Entry->DeviceType));
  }
  // An entry may use one string for both fields; comparing the addresses keeps it from appearing
  // twice. A CD-ROM entry without a manufacturer becomes "CDROM: " followed by its description.
  if (Description != 0 && Description != Manufacturer) {
    Append(Buffer, Capacity, &Length, u": ");
    AppendRealModeString(Buffer, Capacity, &Length, Description);
  }
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FindPciDevicePath(UINTN Bus, UINTN Device, UINTN Function) {
  EFI_HANDLE Pci = FindPciHandle(Bus, Device, Function);
  // The path belongs to the handle. Callers copy it and do not free it.
  return Pci != NULL ? BmValidPathOf(Pci) : NULL;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FindSataDevicePath(UINTN Bus, UINTN Device, UINTN Function, UINT16 Port,
                                                   UINT16 MultiplierPort) {
  return FindDiskInfoPath(Bus, Device, Function, &gEfiDiskInfoAhciInterfaceGuid,
                          [Port, MultiplierPort](EFI_DEVICE_PATH_PROTOCOL *Path) {
                            EFI_DEVICE_PATH_PROTOCOL *Node = NULL;
                            // The node must be long enough for both port fields before they are
                            // read at offsets 4 and 6.
                            if (!FindSataNode(Path, &Node) || DevicePathNodeLength(Node) < sizeof(SATA_DEVICE_PATH))
                              return FALSE;
                            CONST UINT8 *N = (CONST UINT8 *)Node;
                            return (BOOLEAN)(BmRead16(N + 4) == Port && BmRead16(N + 6) == MultiplierPort);
                          });
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FindNvmeDevicePath(UINTN Bus, UINTN Device, UINTN Function, UINT32 NamespaceId) {
  return FindDiskInfoPath(Bus, Device, Function, &gEfiDiskInfoNvmeInterfaceGuid,
                          [NamespaceId](EFI_DEVICE_PATH_PROTOCOL *Path) {
                            EFI_DEVICE_PATH_PROTOCOL *Node = NULL;
                            // Eight bytes are the 4-byte header and the 4-byte namespace ID
                            // compared below.
                            if (!FindNvmeNode(Path, &Node) || DevicePathNodeLength(Node) < 8) return FALSE;
                            return (BOOLEAN)(ReadUnaligned32((CONST UINT32 *)((CONST UINT8 *)Node + 4)) ==
                                             NamespaceId);
                          });
}

EFI_STATUS EFIAPI LegacyBmCreateLegacyBootOption(BOOT_OPTION *Option, CONST BBS_TABLE *Entry, UINT16 BbsIndex) {
  if (Option == NULL || Entry == NULL) return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
  BOOLEAN Sata = (Entry->IBV1 & BBS_IBV1_SATA) != 0;
  // What IBV1 and IBV2 mean depends on the kind of entry: for a SATA disk they hold port and
  // multiplier port, for NVMe IBV2 holds the namespace ID. Entries of other kinds, or with an
  // index past the disks, get the path of their PCI function.
  if (Sata && BbsIndex < BBS_FIRST_NON_DISK_INDEX) {
    DevicePath = FindSataDevicePath(Entry->Bus, Entry->Device, Entry->Function,
                                    (UINT16)(Entry->IBV1 & ~BBS_IBV1_SATA), (UINT16)Entry->IBV2);
  } else if (Entry->Class == BBS_CLASS_MASS_STORAGE && Entry->SubClass == BBS_SUBCLASS_NVM &&
             BbsIndex < BBS_FIRST_NON_DISK_INDEX) {
    DevicePath = FindNvmeDevicePath(Entry->Bus, Entry->Device, Entry->Function, Entry->IBV2);
  } else {
    DevicePath = FindPciDevicePath(Entry->Bus, Entry->Device, Entry->Function);
  }
  // An entry whose device has no matching path yields no option; the refresh then goes on with the
  // next entry.
  if (DevicePath == NULL) return EFI_INVALID_PARAMETER;

  CHAR16 Name[BBS_DEVICE_NAME_LENGTH];
  BuildLegacyDeviceName(Entry, sizeof(Name), Name);
  UINTN NameLength = StrLen(Name);
  // The node holds the fixed fields, the name as one byte per character, and a NUL: "USB" adds 4
  // bytes to the header size.
  UINTN NodeLength = BBS_NODE_HEADER_SIZE + NameLength + 1;
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(BBS_DEVICE_PATH, BBS_BBS_DP, (UINT16)NodeLength);
  if (Node == NULL) return EFI_OUT_OF_RESOURCES;
  UINT8 *N = (UINT8 *)Node;
  WriteUnaligned16((UINT16 *)(N + 4), Entry->DeviceType);
  WriteUnaligned16((UINT16 *)(N + 6), Entry->StatusFlags);
  // The name was built from single bytes and plain ASCII text, so narrowing the characters loses
  // nothing.
  for (UINTN Index = 0; Index < NameLength; Index++) N[BBS_NODE_HEADER_SIZE + Index] = (UINT8)Name[Index];
  N[BBS_NODE_HEADER_SIZE + NameLength] = 0;

  // Appending to NULL gives a path of this node and an end node. The device's path is then
  // appended, so the option starts with the BBS node that BmBbsNodeOf looks for, followed by the
  // location that SameTail compares.
  EFI_DEVICE_PATH_PROTOCOL *Start = AppendDevicePathNode(NULL, Node);
  FreePool(Node);
  if (Start == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePath(Start, DevicePath);
  FreePool(Start);
  if (Path == NULL) return EFI_OUT_OF_RESOURCES;

  EFI_DEVICE_PATH_PROTOCOL *Extra = NULL;
  // Entries in the USB and network ranges get one more node behind the controller's path, which
  // shows the kind of device.
  if (BbsIndex >= BBS_USB_RANGE_FIRST && BbsIndex <= BBS_USB_RANGE_LAST) {
    Extra = CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH));
    if (Extra != NULL) {
      ((USB_DEVICE_PATH *)Extra)->ParentPortNumber = kAnyUsbPort;
      ((USB_DEVICE_PATH *)Extra)->InterfaceNumber = kAnyUsbPort;
    }
  } else if (BbsIndex >= BBS_NETWORK_INDEX_FIRST && BbsIndex <= BBS_NETWORK_INDEX_LAST &&
             Entry->DeviceType == BBS_EMBED_NETWORK) {
    Extra = CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, kIpv4NodeLength);
  }
  if (Extra != NULL) {
    // The append returns a new path, so the node and the shorter path are freed before the result
    // is checked; that way the failure return has nothing left to release.
    EFI_DEVICE_PATH_PROTOCOL *Longer = AppendDevicePathNode(Path, Extra);
    FreePool(Extra);
    FreePool(Path);
    if (Longer == NULL) return EFI_OUT_OF_RESOURCES;
    Path = Longer;
  }

  // The table index is the option's whole optional data, low byte first: 0x0103 is stored as 03
  // 01. It links the option to its entry and is what changes when a device moves within the table.
  UINT8 Index[sizeof(UINT16)] = {(UINT8)BbsIndex, (UINT8)(BbsIndex >> 8)};
  // CD-ROM entries are the ones put in the removable category; the rest, USB entries included, are
  // fixed.
  UINT32 Category = Entry->DeviceType == BBS_CDROM ? BOOT_CATEGORY_REMOVABLE : BOOT_CATEGORY_FIXED;
  BOOT_OPTION_TRAILER Trailer = {Category << BOOT_TRAILER_CATEGORY_SHIFT, BOOT_OPTION_TRAILER_SIGNATURE};
  EFI_STATUS Status = EfiBootManagerInitializeLoadOption(Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                                         LOAD_OPTION_ACTIVE, Name, Path, Index, sizeof(Index),
                                                         &Trailer);
  // The option holds its own copy of the path, so this one is freed whether or not the call
  // succeeded.
  FreePool(Path);
  return Status;
}

EFI_STATUS EFIAPI DeleteLegacyBootOption(UINT16 Number, UINT16 *BootOrder, UINTN *BootOrderSize) {
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
  EFI_STATUS Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, NULL);
  // The number leaves the caller's copy even when deleting the variable failed; the status
  // returned is that of the variable. The caller still has to write BootOrder from the copy.
  RemoveFromOrder(BootOrder, BootOrderSize, Number);
  QxBootOrderDeleteOption(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, Number);
  return Status;
}

BOOLEAN EFIAPI MatchLegacyBootOption(CONST BOOT_OPTION *A, CONST BOOT_OPTION *B, UINT32 Mode) {
  // The compared path includes the BBS node, so a different status flag is enough to prevent a
  // match. FindLegacyBootOption evens out the flags first for that reason.
  if (A == NULL || B == NULL || !SameText(A->Description, B->Description) ||
      !PathMatchesOverFirst(A->FilePath, B->FilePath) || A->OptionalDataSize != B->OptionalDataSize) {
    return FALSE;
  }
  BOOLEAN SameData = A->OptionalDataSize == 0 || SameOptionalData(A, B);
  if (Mode == LEGACY_MATCH_IDENTICAL) return SameData;
  // A mode other than LEGACY_MATCH_IDENTICAL asks for the same device under another index. With
  // equal name and path, data for index 3 against index 5 is TRUE here and FALSE in identical
  // mode; options without data do not match here.
  return A->OptionalDataSize != 0 && !SameData;
}

BOOLEAN EFIAPI UpdateLegacyOptionDescription(BOOT_OPTION *Existing, CONST BOOT_OPTION *New) {
  if (Existing == NULL || New == NULL || New->Description == NULL || New->FilePath == NULL) return FALSE;
  if (SameText(Existing->Description, New->Description)) return FALSE;
  // The location behind the first node and the table index must both agree; only then is the
  // different text taken as a new name for the same device.
  if (!SameTail(Existing->FilePath, New->FilePath) || !SameOptionalData(Existing, New)) return FALSE;
  // Both copies are made before anything is freed, so Existing is either changed completely or
  // left as it was.
  CHAR16 *Description = (CHAR16 *)AllocateCopyPool(StrSize(New->Description), New->Description);
  EFI_DEVICE_PATH_PROTOCOL *Path = DuplicateDevicePath(New->FilePath);
  if (Description == NULL || Path == NULL) {
    if (Description != NULL) FreePool(Description);
    if (Path != NULL) FreePool(Path);
    return FALSE;
  }
  if (Existing->Description != NULL) FreePool(Existing->Description);
  if (Existing->FilePath != NULL) FreePool(Existing->FilePath);
  Existing->Description = Description;
  Existing->FilePath = Path;
  // A record that has a number is also stored in its variable, while one without a number changes
  // in memory only.
  if (Existing->OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) EfiBootManagerLoadOptionToVariable(Existing);
  return TRUE;
}

INTN EFIAPI FindLegacyBootOption(BOOT_OPTION *Key, BOOT_OPTION *Array, UINTN Count) {
  BBS_BBS_DEVICE_PATH *KeyNode = BmBbsNodeOf(Key);
  // -1 tells the refresh to add the key as a new option. It is also the answer for a key without a
  // whole BBS node and for a missing list, so an empty BootOrder leads to every candidate being
  // added.
  if (KeyNode == NULL || Array == NULL) return -1;
  for (UINTN Index = 0; Index < Count; Index++) {
    BOOT_OPTION *Option = &Array[Index];
    BBS_BBS_DEVICE_PATH *Node = BmBbsNodeOf(Option);
    if (Node == NULL) continue;
    // An option that has just taken the key's name and path is the key's
    // option: answering -1 here would add the device a second time.
    if (UpdateLegacyOptionDescription(Option, Key)) return (INTN)Index;
    Node = BmBbsNodeOf(Option);
    UINT16 KeyFlag = BmBbsNodeStatusFlag(KeyNode);
    UINT16 OptionFlag = BmBbsNodeStatusFlag(Node);
    // The key borrows the option's status flag, so a device whose flag alone has changed still
    // matches. The key's own flag is put back before the result is used, which leaves the key
    // unchanged on every path.
    BmSetBbsNodeStatusFlag(KeyNode, OptionFlag);
    BOOLEAN Equal = MatchLegacyBootOption(Key, Option, LEGACY_MATCH_IDENTICAL);
    BmSetBbsNodeStatusFlag(KeyNode, KeyFlag);
    if (!Equal) continue;
    // The key comes from the current table, so its flag replaces the stored one, and the variable
    // is rewritten when the option has a number.
    if (KeyFlag != OptionFlag) {
      BmSetBbsNodeStatusFlag(Node, KeyFlag);
      if (Option->OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) EfiBootManagerLoadOptionToVariable(Option);
    }
    return (INTN)Index;
  }
  return -1;
}

// ---- the legacy refresh ---------------------------------------------------------------------

EFI_STATUS EFIAPI ReconcileLegacyBootOptions(CONST BOOT_OPTION *Candidates, UINTN Count) {
  UINTN OrderSize = 0;
  UINT16 *Order = ReadBootOrder(&OrderSize);
  if (Order == NULL) return EFI_NOT_FOUND;
  BOOLEAN Deleted = FALSE;
  for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16);) {
    UINT16 Number = ReadUnaligned16(&Order[Index]);
    BOOT_OPTION Option;
    // Numbers whose variable cannot be read are left alone here; DeleteInvalidLegacyBootOptions
    // drops them later in the refresh.
    if (EFI_ERROR(LoadBootOptionByNumber(Number, &Option))) {
      Index++;
      continue;
    }
    BOOLEAN Removed = FALSE;
    if (IsBbsBootOption(&Option)) {
      // A network device that the CSM lists under another index now keeps its option.
      UINT16 BbsIndex = 0;
      UINTN Which = 0;
      // The index is brought up to date before the test below. In the other order, a managed
      // network option that had merely moved would count as gone.
      if (GetBbsIndexOfOption(&Option, &BbsIndex) && BbsIndex >= BBS_NETWORK_INDEX_FIRST &&
          BbsIndex <= BBS_NETWORK_INDEX_LAST &&
          HasIdentical(&Option, Candidates, Count, LEGACY_MATCH_OTHER_INDEX, &Which) &&
          TakeOptionalData(&Option, &Candidates[Which])) {
        EfiBootManagerLoadOptionToVariable(&Option);
      }
      if (IsManaged(&Option) && !IsExcluded(&Option) &&
          !HasIdentical(&Option, Candidates, Count, LEGACY_MATCH_IDENTICAL, NULL)) {
        // A managed option without a matching candidate is handled according to its active flag.
        // When active, it gets its backup written back under the same number and stays in the
        // order; when inactive, it is deleted.
        if ((Option.Attributes & LOAD_OPTION_ACTIVE) != 0) {
          RestoreBackup(Number);
        } else {
          DeleteLegacyBootOption(Number, Order, &OrderSize);
          Removed = Deleted = TRUE;
        }
      }
    }
    EfiBootManagerFreeLoadOption(&Option);
    // After a removal the next number has moved into this place, so the index advances only when
    // nothing was removed.
    if (!Removed) Index++;
  }
  // BootOrder is written only after a deletion. The other changes above touch the options' own
  // variables and leave the order as it is.
  EFI_STATUS Status = Deleted ? WriteBootOrder(Order, OrderSize) : EFI_SUCCESS;
  FreePool(Order);
  return Status;
}

EFI_STATUS EFIAPI SyncLegacyDiskOptions(CONST BOOT_OPTION *Candidates, UINTN Count, UINT16 *BootOrder,
                                        UINTN *BootOrderSize) {
  if (BootOrder == NULL || BootOrderSize == NULL) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < *BootOrderSize / sizeof(UINT16);) {
    UINT16 Number = ReadUnaligned16(&BootOrder[Index]);
    BOOT_OPTION Option;
    if (EFI_ERROR(LoadBootOptionByNumber(Number, &Option))) {
      Index++;
      continue;
    }
    UINT16 BbsIndex = 0;
    BOOLEAN Removed = FALSE;
    // This covers unmanaged options in the disk range that no candidate matches exactly; managed
    // ones are dealt with in ReconcileLegacyBootOptions.
    if (IsBbsBootOption(&Option) && !IsManaged(&Option) && GetBbsIndexOfOption(&Option, &BbsIndex) &&
        BbsIndex >= BBS_DISK_INDEX_FIRST && BbsIndex <= BBS_DISK_INDEX_LAST &&
        !HasIdentical(&Option, Candidates, Count, LEGACY_MATCH_IDENTICAL, NULL)) {
      UINTN Which = 0;
      if (HasIdentical(&Option, Candidates, Count, LEGACY_MATCH_OTHER_INDEX, &Which)) {
        // The disk moved to another index: the option follows it.
        if (TakeOptionalData(&Option, &Candidates[Which])) EfiBootManagerLoadOptionToVariable(&Option);
      } else {
        // No candidate has this name and path under another index either, so the disk is gone. The
        // change reaches the caller's copy of the order, and the caller writes it back.
        RemoveFromOrder(BootOrder, BootOrderSize, Number);
        DeleteBootVariable(Number);
        Removed = TRUE;
      }
    }
    EfiBootManagerFreeLoadOption(&Option);
    if (!Removed) Index++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeleteInvalidLegacyBootOptions(CONST BOOT_OPTION *Candidates, UINTN Count) {
  EFI_STATUS Status;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = BmLocateLegacyBios(&Status);
  if (LegacyBios == NULL) return Status;
  BBS_TABLE *Table = NULL;
  UINT16 EntryCount = 0;
  // Without the table no option can be judged, so the function leaves before anything is deleted.
  if (!BmGetBbsTable(LegacyBios, &Table, &EntryCount)) return EFI_DEVICE_ERROR;
  UINTN OrderSize = 0;
  UINT16 *Order = ReadBootOrder(&OrderSize);
  if (Order == NULL) return EFI_SUCCESS;
  // Disks that moved must get their new index first. The loop below looks up the entry by the
  // stored index and would otherwise compare the option with whatever device now has that place,
  // and delete it.
  SyncLegacyDiskOptions(Candidates, Count, Order, &OrderSize);

  for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16);) {
    UINT16 Number = ReadUnaligned16(&Order[Index]);
    BOOT_OPTION Option;
    if (EFI_ERROR(LoadBootOptionByNumber(Number, &Option))) {
      // The variable is missing or unreadable, so the number is dropped. The index stays, as the
      // next number has moved up.
      DeleteLegacyBootOption(Number, Order, &OrderSize);
      continue;
    }
    BOOLEAN Keep = TRUE;
    BBS_BBS_DEVICE_PATH *Node = BmBbsNodeOf(&Option);
    UINT16 BbsIndex = 0;
    // Managed options and those that are not BBS options pass through with Keep still TRUE.
    if (!IsManaged(&Option) && IsBbsBootOption(&Option)) {
      if (Node == NULL || !BmBbsEntryIndexOf(&Option, EntryCount, &BbsIndex)) {
        Keep = FALSE;  // names no entry of the table
      } else {
        CONST BBS_TABLE *Entry = &Table[BbsIndex];
        BOOLEAN Network = IsNetworkNode(Node) && Entry->DeviceType == BBS_EMBED_NETWORK;
        CHAR16 Name[BBS_DEVICE_NAME_LENGTH];
        BuildLegacyDeviceName(Entry, sizeof(Name), Name);
        // The entry must be open for booting and of the option's device type, and its current name
        // must equal the description. Network options are excused from the name test.
        if (Entry->BootPriority == BBS_IGNORE_ENTRY || Entry->BootPriority == BBS_DO_NOT_BOOT_FROM ||
            Entry->DeviceType != BmBbsNodeDeviceType(Node) || (!Network && !SameText(Option.Description, Name))) {
          Keep = FALSE;
        } else {
          BOOT_OPTION Fresh;
          ZeroMem(&Fresh, sizeof(Fresh));
          // Building the option anew from the entry shows what it would look like today; when that
          // fails, the device behind the stored option cannot be found any more.
          if (EFI_ERROR(LegacyBmCreateLegacyBootOption(&Fresh, Entry, BbsIndex))) {
            Keep = FALSE;
          } else {
            // For a network option the first node, which holds the name, is left out, in line with
            // the name test above. Others must match in full, status flags included.
            Keep = Network ? SameTail(Option.FilePath, Fresh.FilePath) : SameFullPath(Option.FilePath, Fresh.FilePath);
            EfiBootManagerFreeLoadOption(&Fresh);
          }
        }
      }
    }
    EfiBootManagerFreeLoadOption(&Option);
    if (Keep) {
      Index++;
    } else {
      DeleteLegacyBootOption(Number, Order, &OrderSize);
    }
  }
  // The order is written even when this loop removed nothing, because SyncLegacyDiskOptions may
  // have shortened the same copy.
  Status = WriteBootOrder(Order, OrderSize);
  FreePool(Order);
  return Status;
}

EFI_STATUS EFIAPI LegacyBmRefreshAllBootOption(VOID) {
  EFI_STATUS Status;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = BmLocateLegacyBios(&Status);
  if (LegacyBios == NULL) return Status;

  // The CSM learns of legacy devices through their option ROMs: bring up the
  // root bridges and every function that carries one.
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(&gEfiPciRootBridgeIoProtocolGuid, &Count);
  // FALSE asks for the controller itself without its children. The result is ignored, so a bridge
  // that fails to connect does not stop the refresh.
  for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], NULL, NULL, FALSE);
  if (Handles != NULL) FreePool(Handles);
  Handles = BmHandlesOf(&gEfiPciIoProtocolGuid, &Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN Flags = 0;
    // Functions for which the ROM check fails are not connected, and without a CheckPciRom service
    // this step does nothing.
    if (LegacyBios->CheckPciRom != NULL &&
        !EFI_ERROR(LegacyBios->CheckPciRom(LegacyBios, Handles[Index], NULL, NULL, &Flags))) {
      gBS->ConnectController(Handles[Index], NULL, NULL, FALSE);
    }
  }
  if (Handles != NULL) FreePool(Handles);

  // Without the table nothing can be told about the legacy options: they stay.
  BBS_TABLE *Table = NULL;
  UINT16 EntryCount = 0;
  if (!BmGetBbsTable(LegacyBios, &Table, &EntryCount)) return EFI_DEVICE_ERROR;
  BOOT_OPTION *Candidates = NULL;
  UINTN CandidateCount = 0;
  if (EntryCount != 0) {
    // There is one slot per table entry, the most the loop below can fill. An empty table needs no
    // array, and Candidates stays NULL with a count of 0.
    Candidates = (BOOT_OPTION *)AllocateZeroPool(EntryCount * sizeof(BOOT_OPTION));
    if (Candidates == NULL) return EFI_OUT_OF_RESOURCES;
  }
  for (UINT16 Index = 0; Index < EntryCount; Index++) {
    UINT16 Priority = Table[Index].BootPriority;
    // Priorities from BBS_DO_NOT_BOOT_FROM upward are skipped, except for BBS_UNPRIORITIZED_ENTRY,
    // which marks an entry that has no place yet but may boot.
    if (Priority >= BBS_DO_NOT_BOOT_FROM && Priority != BBS_UNPRIORITIZED_ENTRY) continue;
    if (!EFI_ERROR(LegacyBmCreateLegacyBootOption(&Candidates[CandidateCount], &Table[Index], Index))) {
      // The count grows only on success, so the slot of a failed entry is used again and the
      // candidates have no gaps.
      CandidateCount++;
    }
  }

  // Managed options are settled first, then outdated ones are deleted. The list of existing
  // options is read after both, so a candidate whose old option was just deleted is found missing
  // and added again.
  ReconcileLegacyBootOptions(Candidates, CandidateCount);
  DeleteInvalidLegacyBootOptions(Candidates, CandidateCount);

  UINTN ExistCount = 0;
  BOOT_OPTION *Existing = GetBootOptionList(&ExistCount);
  for (UINTN Index = 0; Index < CandidateCount; Index++) {
    // The search can also update a stored option's name or status flag, so it does work even when
    // the candidate already exists.
    if (FindLegacyBootOption(&Candidates[Index], Existing, ExistCount) < 0) {
      EfiBootManagerAddLoadOptionVariable(&Candidates[Index]);
    }
  }
  if (Existing != NULL) EfiBootManagerFreeLoadOptions(Existing, ExistCount);
  if (Candidates != NULL) {
    // The records own their buffers, which go first; the array itself is freed after them.
    for (UINTN Index = 0; Index < CandidateCount; Index++) EfiBootManagerFreeLoadOption(&Candidates[Index]);
    FreePool(Candidates);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBootManagerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // This stores two callbacks and touches no device. Both look up the legacy BIOS when they are
  // called, so it need not be present yet at this point.
  RegisterLegacyBootSupport(LegacyBmRefreshAllBootOption, LegacyBmBoot);
  return EFI_SUCCESS;
}
