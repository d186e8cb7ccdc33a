/** @file
  Boot descriptions: the human-readable name of a device's boot option, from
  what the device reports (USB strings, the ATA or SCSI identity behind Disk
  Info, the NVMe controller's name, a provider's string) or, last, a generic
  name derived from its device path. Only read-only requests reach devices.
**/
#include "BootManagerLibInternal.h"

#include <Protocol/BootDescriptionProvider.h>
#include <Protocol/ComponentName.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/PciIo.h>
#include <Protocol/UsbIo.h>

namespace {

// USB language ID for US English. BmGetUsbDescription asks for strings in this language alone, so
// a device without it yields empty parts.
constexpr UINT16 kUsbEnglish = 0x0409;
// The parts of an NVMe controller name the description keeps: the model after
// the first '-', and the serial number in front of it.
constexpr UINTN kNvmeModelMax = 39;
// The local buffers in BmGetNvmeDescription hold one character more than these limits, which
// leaves room for the terminator.
constexpr UINTN kNvmeSerialMax = 19;

// StrSize counts bytes including the terminator. The result is pool memory that the caller frees,
// or NULL when the allocation fails.
CHAR16 *CopyString(CONST CHAR16 *Text) { return (CHAR16 *)AllocateCopyPool(StrSize(Text), Text); }

// Runs of ASCII bytes as UCS-2 into Out (Count characters; Out holds one more,
// zeroed by the caller).
VOID AsciiBytesToString(CONST UINT8 *Bytes, UINTN Count, CHAR16 *Out) {
  // Widening byte by byte copies NUL bytes too, so the resulting string can end before Count
  // characters.
  for (UINTN Index = 0; Index < Count; Index++) Out[Index] = Bytes[Index];
}

// The first language of a protocol's list: up to ';' for Component Name 2,
// three letters for Component Name. NULL when the list is empty.
CHAR8 *FirstLanguage(CONST CHAR8 *Supported, BOOLEAN Iso639) {
  if (Supported == NULL || Supported[0] == '\0') return NULL;
  UINTN Length = 0;
  if (Iso639) {
    // The three-letter form has no separator, so the length is capped at 3: "engfra" gives "eng",
    // while "en" stops at 2 and is refused.
    Length = AsciiStrnLenS(Supported, 3);
    if (Length != 3) return NULL;
  } else {
    while (Supported[Length] != '\0' && Supported[Length] != ';') Length++;
  }
  // The extra zeroed byte is the terminator: "en-US;fr" has Length 5, gets 6 bytes and becomes
  // "en-US".
  CHAR8 *Language = (CHAR8 *)AllocateZeroPool(Length + 1);
  if (Language != NULL) CopyMem(Language, Supported, Length);
  return Language;
}

// Asks Agent's Component Name 2 (else its Component Name) for the name of
// (Controller, Child) in the first language it supports; a pool copy.
CHAR16 *AskControllerName(EFI_HANDLE Agent, EFI_HANDLE Controller, EFI_HANDLE Child, BOOLEAN AllowOldForm) {
  // GetControllerName hands back a string that stays the driver's own, so it is not freed here;
  // the caller gets a copy.
  CHAR16 *Name = NULL;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = NULL;
  // The older protocol is tried when this one is absent, not when it is present and fails to give
  // a name.
  if (!EFI_ERROR(gBS->HandleProtocol(Agent, &gEfiComponentName2ProtocolGuid, (VOID **)&Name2)) && Name2 != NULL) {
    CHAR8 *Language = FirstLanguage(Name2->SupportedLanguages, FALSE);
    if (Language != NULL) {
      // A failed call may have touched Name; clearing it keeps the return below from copying a
      // meaningless pointer.
      if (EFI_ERROR(Name2->GetControllerName(Name2, Controller, Child, Language, &Name))) Name = NULL;
      FreePool(Language);
    }
  } else if (AllowOldForm) {
    EFI_COMPONENT_NAME_PROTOCOL *Name1 = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Agent, &gEfiComponentNameProtocolGuid, (VOID **)&Name1)) && Name1 != NULL) {
      // The older protocol lists ISO 639-2 codes of three letters, hence the other parsing mode.
      CHAR8 *Language = FirstLanguage(Name1->SupportedLanguages, TRUE);
      if (Language != NULL) {
        if (EFI_ERROR(Name1->GetControllerName(Name1, Controller, Child, Language, &Name))) Name = NULL;
        FreePool(Language);
      }
    }
  }
  return Name != NULL ? CopyString(Name) : NULL;
}

// The PCI I/O handle on the device's path.
EFI_HANDLE PciHandleOnPath(EFI_DEVICE_PATH_PROTOCOL *Path) {
  // LocateDevicePath moves the pointer it is given to the first unmatched node, so it works on a
  // local copy. For a path of root, PCI device and NVMe namespace it returns the PCI device's
  // handle and leaves Remaining at the namespace node.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE PciHandle = NULL;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &PciHandle))) return NULL;
  return PciHandle;
}

// The agent of the first BY_DRIVER open of any protocol on Handle.
EFI_HANDLE DriverAgentOf(EFI_HANDLE Handle) {
  EFI_GUID **Protocols = NULL;
  UINTN ProtocolCount = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &ProtocolCount))) return NULL;
  EFI_HANDLE Agent = NULL;
  // Testing Agent in the loop condition ends the search after the current protocol's entries have
  // been freed.
  for (UINTN P = 0; P < ProtocolCount && Agent == NULL; P++) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = NULL;
    UINTN EntryCount = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, Protocols[P], &Entries, &EntryCount))) continue;
    for (UINTN E = 0; E < EntryCount; E++) {
      // A bit test, because a driver may combine BY_DRIVER with EXCLUSIVE.
      if ((Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Agent = Entries[E].AgentHandle;
        break;
      }
    }
    // The break above leaves just the inner loop, so the entry list is released on the found path
    // as well.
    if (Entries != NULL) FreePool(Entries);
  }
  if (Protocols != NULL) FreePool(Protocols);
  return Agent;
}

// Drops trailing blanks in place.
VOID TrimTrailingBlanks(CHAR16 *Str) {
  // The Length test comes first so that an empty or all-blank string ends as "" without reading in
  // front of Str.
  UINTN Length = StrLen(Str);
  while (Length > 0 && Str[Length - 1] == u' ') Str[--Length] = 0;
}

// Both values are compared because subtype numbers repeat from one node type to another.
BOOLEAN IsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

// TRUE when Node is the last node of Path apart from Logical Unit nodes after it.
BOOLEAN IsLastBeforeUnits(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The walk starts after Node, so a final node passes at once. SATA followed by a Logical Unit
  // node passes; SATA followed by a partition node does not, because the partition is then what
  // the path names.
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node); !IsDevicePathEndType(Next);
       Next = NextDevicePathNode(Next)) {
    if (!IsNode(Next, MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP)) return FALSE;
  }
  return TRUE;
}

// "Removable" by the handle's Block I/O media; -1 when it has no Block I/O.
INTN RemovableMedia(EFI_HANDLE Handle) {
  // The result has three states, so callers must test for a negative value before using it as a
  // truth value: -1 would count as true.
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) || BlockIo == NULL ||
      BlockIo->Media == NULL)
    return -1;
  return BlockIo->Media->RemovableMedia ? 1 : 0;
}

// Walks the path from the root and returns at the first node that settles the kind; other nodes
// just move the walk on. The results are string literals, so BmGetMiscDescription has to copy them
// before a caller may free them.
CONST CHAR16 *MiscName(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  // The path is validated before the walk because each step relies on the node's stored length.
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path)) || Path == NULL ||
      !IsDevicePathValid(Path, 0))
    return u"Misc Device";
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node)) {
    switch (DevicePathType(Node)) {
      case HARDWARE_DEVICE_PATH:
        if (DevicePathSubType(Node) == HW_CONTROLLER_DP) {
          INTN Removable = RemovableMedia(Handle);
          return Removable < 0 ? u"Misc Device" : Removable ? u"Removable Disk" : u"Hard Drive";
        }
        break;
      // The node header takes 4 bytes and the HID the next 4, so offset 6 is the HID's upper half,
      // where the EISA form keeps the product number. The length test of 8 guarantees that those
      // bytes belong to the node.
      case ACPI_DEVICE_PATH:
        // The HID follows the header in both ACPI node forms.
        if (DevicePathNodeLength(Node) >= 8 && (BmRead16((CONST UINT8 *)Node + 6)) == 0x0604) return u"Floppy";
        break;
      case MESSAGING_DEVICE_PATH:
        // A messaging node in the middle of the path says how the device is reached, not what it
        // is, so it is passed over.
        if (!IsLastBeforeUnits(Node)) break;
        switch (DevicePathSubType(Node)) {
          case MSG_ATAPI_DP:
          case MSG_SATA_DP: {
            INTN Removable = RemovableMedia(Handle);
            // Here removable media means an optical drive, whereas under a hardware controller
            // node the same flag gives "Removable Disk".
            return Removable < 0 ? u"Misc Device" : Removable ? u"DVD/CDROM" : u"Hard Drive";
          }
          case MSG_SCSI_DP:
            return u"SCSI Device";
          case MSG_USB_DP:
            return u"USB Device";
          case MSG_MAC_ADDR_DP:
          case MSG_VLAN_DP:
          case MSG_NVME_NAMESPACE_DP:
            return u"Misc Device";
          case MSG_IPv4_DP:
            return u"IPV4 Network";
          case MSG_IPv6_DP:
            return u"IPV6 Network";
          case MSG_URI_DP:
            return u"Http";
          default:
            break;
        }
        break;
      default:
        break;
    }
  }
  return u"Misc Device";
}

// The order is the priority, since BmGetBootDescription takes the first non-NULL answer. The
// generic handler must stay last: it has a name for any handle, so handlers placed after it would
// be reached only when its allocation failed.
constexpr BOOT_DESCRIPTION_HANDLER kHandlers[BM_BOOT_DESCRIPTION_HANDLERS] = {
    BmGetUsbDescription, BmGetDescriptionFromDiskInfo, BmGetNvmeDescription, BmGetDescriptionFromProvider,
    BmGetMiscDescription};

}  // namespace

// Drops leading blanks and shrinks each run of blanks to one, in place. Kept never passes Index,
// so no character is overwritten before it is read. One blank can remain at the end: "  Disk   One
// " becomes "Disk One ".
VOID EFIAPI BmEliminateExtraSpaces(CHAR16 *Str) {
  if (Str == NULL) return;
  UINTN Kept = 0;
  for (UINTN Index = 0; Str[Index] != 0; Index++) {
    // The comparison is with the last character kept, not the last one read; that is what
    // collapses a run of any length.
    if (Str[Index] == u' ' && (Kept == 0 || Str[Kept - 1] == u' ')) continue;
    Str[Kept++] = Str[Index];
  }
  Str[Kept] = 0;
}

// Finds the USB I/O handle on the device's path and joins manufacturer, product and serial number
// in that order. Returns pool text for the caller to free, or NULL so that the next handler gets
// its turn.
CHAR16 *EFIAPI BmGetUsbDescription(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path)) || Path == NULL) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE UsbHandle = NULL;
  EFI_USB_IO_PROTOCOL *UsbIo = NULL;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiUsbIoProtocolGuid, &Remaining, &UsbHandle)) ||
      EFI_ERROR(gBS->HandleProtocol(UsbHandle, &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo)) || UsbIo == NULL)
    return NULL;
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return NULL;

  CONST UINT8 Indexes[3] = {Device.StrManufacturer, Device.StrProduct, Device.StrSerialNumber};
  CHAR16 *Parts[3] = {NULL, NULL, NULL};
  // Counts characters without blanks or terminator; zero means that no string was readable.
  UINTN Length = 0;
  for (UINTN K = 0; K < 3; K++) {
    // Index 0 names no string; a string that cannot be read counts as empty.
    if (Indexes[K] != 0 && EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, kUsbEnglish, Indexes[K], &Parts[K]))) {
      Parts[K] = NULL;
    }
    if (Parts[K] != NULL) Length += StrLen(Parts[K]);
  }
  CHAR16 *Description = NULL;
  // With no text at all the result stays NULL rather than becoming a string of blanks, which would
  // stop the search for a better name.
  if (Length != 0) {
    // The three parts with a blank between each two, and the terminator.
    UINTN Max = Length + 3;
    Description = (CHAR16 *)AllocateZeroPool(Max * sizeof(CHAR16));
    if (Description != NULL) {
      for (UINTN K = 0; K < 3; K++) {
        if (Parts[K] != NULL) StrCatS(Description, Max, Parts[K]);
        if (K < 2) StrCatS(Description, Max, u" ");
      }
      // A missing part leaves its separators behind: an absent product gives two blanks in a row,
      // which are merged here.
      BmEliminateExtraSpaces(Description);
    }
  }
  // The USB driver allocates these strings and the caller must free them, also when the
  // description could not be allocated.
  for (UINTN K = 0; K < 3; K++) {
    if (Parts[K] != NULL) FreePool(Parts[K]);
  }
  return Description;
}

// The Interface GUID tells which command set the data follows. Any other interface, NVMe included,
// gives NULL and is left to the later handlers.
CHAR16 *EFIAPI BmGetDescriptionFromDiskInfo(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *DiskInfo = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDiskInfoProtocolGuid, (VOID **)&DiskInfo)) || DiskInfo == NULL)
    return NULL;
  CHAR16 *Description = NULL;
  if (CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoIdeInterfaceGuid) ||
      CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoAhciInterfaceGuid)) {
    UINT8 *Identify = (UINT8 *)AllocateZeroPool(DISK_INFO_IDENTIFY_SIZE);
    if (Identify == NULL) return NULL;
    // Size goes in as the buffer's capacity and comes back as the length of the answer, so it is
    // set right before the call.
    UINT32 Size = DISK_INFO_IDENTIFY_SIZE;
    // Only what the drive answered is used: an answer that stops short of
    // the model number is a failed command.
    if (!EFI_ERROR(DiskInfo->Identify(DiskInfo, Identify, &Size)) &&
        Size >= ATA_IDENTIFY_MODEL_OFFSET + ATA_IDENTIFY_MODEL_LENGTH && Size <= DISK_INFO_IDENTIFY_SIZE) {
      Description = (CHAR16 *)AllocateZeroPool((ATA_IDENTIFY_MODEL_LENGTH + 2) * sizeof(CHAR16));
      if (Description != NULL) {
        // ATA strings keep two characters per word, the first in the high byte.
        CONST UINT8 *Model = Identify + ATA_IDENTIFY_MODEL_OFFSET;
        // A model starting "AB" is stored as 'B', 'A'; reading Index + 1 first restores the order.
        // Stepping by two needs an even field length.
        for (UINTN Index = 0; Index < ATA_IDENTIFY_MODEL_LENGTH; Index += 2) {
          Description[Index] = Model[Index + 1];
          Description[Index + 1] = Model[Index];
        }
        BmEliminateExtraSpaces(Description);
      }
    }
    FreePool(Identify);
  } else if (CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoScsiInterfaceGuid)) {
    UINT8 *Inquiry = (UINT8 *)AllocateZeroPool(DISK_INFO_INQUIRY_SIZE);
    if (Inquiry == NULL) return NULL;
    UINT32 Size = DISK_INFO_INQUIRY_SIZE;
    // In standard inquiry data the vendor field lies before the product field, so an answer that
    // covers the product covers both.
    if (!EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Inquiry, &Size)) &&
        Size >= SCSI_INQUIRY_PRODUCT_OFFSET + SCSI_INQUIRY_PRODUCT_LENGTH && Size <= DISK_INFO_INQUIRY_SIZE) {
      constexpr UINTN Length = SCSI_INQUIRY_VENDOR_LENGTH + 1 + SCSI_INQUIRY_PRODUCT_LENGTH;
      Description = (CHAR16 *)AllocateZeroPool((Length + 1) * sizeof(CHAR16));
      if (Description != NULL) {
        AsciiBytesToString(Inquiry + SCSI_INQUIRY_VENDOR_OFFSET, SCSI_INQUIRY_VENDOR_LENGTH, Description);
        // The vendor field is padded with blanks, so this one may be surplus: "ATA" plus padding
        // and "DISK" still end up as "ATA DISK". It matters when the vendor fills its field.
        Description[SCSI_INQUIRY_VENDOR_LENGTH] = u' ';
        AsciiBytesToString(Inquiry + SCSI_INQUIRY_PRODUCT_OFFSET, SCSI_INQUIRY_PRODUCT_LENGTH,
                           Description + SCSI_INQUIRY_VENDOR_LENGTH + 1);
        // A NUL inside the vendor field ends the text there, as a C string would.
        BmEliminateExtraSpaces(Description);
      }
    }
    FreePool(Inquiry);
  }
  return Description;
}

// Accepts just handles whose Disk Info speaks NVMe, which keeps the NVMe handler away from other
// disks. The returned path is the one installed on the handle, not a copy, so callers must not
// free or change it.
EFI_STATUS EFIAPI GetNvmeDevicePathFromDiskInfo(EFI_HANDLE DiskInfoHandle, EFI_DEVICE_PATH_PROTOCOL **Path) {
  if (DiskInfoHandle == NULL || Path == NULL) return EFI_INVALID_PARAMETER;
  EFI_DISK_INFO_PROTOCOL *DiskInfo = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(DiskInfoHandle, &gEfiDiskInfoProtocolGuid, (VOID **)&DiskInfo);
  if (EFI_ERROR(Status)) return Status;
  if (DiskInfo == NULL || !CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoNvmeInterfaceGuid)) return EFI_NOT_FOUND;
  return gBS->HandleProtocol(DiskInfoHandle, &gEfiDevicePathProtocolGuid, (VOID **)Path);
}

// Goes from the disk to its PCI controller, then to the driver that manages it, and asks that
// driver for the name it gives this disk as a child. A gap at any step gives NULL.
CHAR16 *EFIAPI GetNvmeControllerName(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  if (EFI_ERROR(GetNvmeDevicePathFromDiskInfo(Handle, &Path)) || Path == NULL) return NULL;
  EFI_HANDLE PciHandle = PciHandleOnPath(Path);
  if (PciHandle == NULL) return NULL;
  EFI_HANDLE Agent = DriverAgentOf(PciHandle);
  if (Agent == NULL) return NULL;
  // FALSE rules out the older Component Name protocol for NVMe drivers.
  return AskControllerName(Agent, PciHandle, Handle, FALSE);
}

// Turns the driver's "serial-model" into "model-serial": "ABC123  -Disk One" becomes "Disk
// One-ABC123". A name without a dash gives NULL, and the next handler is tried.
CHAR16 *EFIAPI BmGetNvmeDescription(EFI_HANDLE Handle) {
  CHAR16 *Name = GetNvmeControllerName(Handle);
  if (Name == NULL) return NULL;
  CHAR16 *Dash = StrStr(Name, u"-");
  if (Dash == NULL) {
    FreePool(Name);
    return NULL;
  }
  // Serial in front of the dash (never past it), model after it.
  UINTN SerialLength = (UINTN)(Dash - Name);
  // Clipping before the copy keeps the last element of the zeroed array as terminator; a
  // 25-character serial keeps its first 19.
  if (SerialLength > kNvmeSerialMax) SerialLength = kNvmeSerialMax;
  UINTN ModelLength = StrLen(Dash + 1);
  if (ModelLength > kNvmeModelMax) ModelLength = kNvmeModelMax;
  CHAR16 Serial[kNvmeSerialMax + 1] = {0};
  CHAR16 Model[kNvmeModelMax + 1] = {0};
  CopyMem(Serial, Name, SerialLength * sizeof(CHAR16));
  CopyMem(Model, Dash + 1, ModelLength * sizeof(CHAR16));
  // Dash points into Name, so both halves must be copied before this.
  FreePool(Name);
  TrimTrailingBlanks(Serial);
  TrimTrailingBlanks(Model);
  // The two added characters are the dash and the terminator.
  UINTN Max = StrLen(Model) + 1 + StrLen(Serial) + 1;
  CHAR16 *Description = (CHAR16 *)AllocateZeroPool(Max * sizeof(CHAR16));
  if (Description == NULL) return NULL;
  StrCatS(Description, Max, Model);
  StrCatS(Description, Max, u"-");
  StrCatS(Description, Max, Serial);
  return Description;
}

// The interface installed under this GUID is the text itself, not a structure with functions. It
// belongs to the provider, hence the copy.
CHAR16 *EFIAPI BmGetDescriptionFromProvider(EFI_HANDLE Handle) {
  CHAR16 *Text = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gBootDescriptionProviderProtocolGuid, (VOID **)&Text)) || Text == NULL)
    return NULL;
  return CopyString(Text);
}

CHAR16 *EFIAPI BmGetMiscDescription(EFI_HANDLE Handle) { return CopyString(MiscName(Handle)); }

// One sweep over the handle database looks for two things: the parent, a handle that Handle has
// opened as a child controller, and the driver that holds something open on behalf of the PCI
// controller. Both are needed for a name.
CHAR16 *EFIAPI GetControllerNameOfDevice(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path)) || Path == NULL) return NULL;
  EFI_HANDLE PciHandle = PciHandleOnPath(Path);
  EFI_HANDLE *Handles = NULL;
  UINTN HandleCount = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &HandleCount, &Handles))) return NULL;
  EFI_HANDLE Parent = NULL, Controller = NULL, Agent = NULL;
  // The sweep ends early once both are found, but the current handle is finished first so that its
  // buffers are freed.
  for (UINTN H = 0; H < HandleCount && (Parent == NULL || Agent == NULL); H++) {
    EFI_GUID **Protocols = NULL;
    UINTN ProtocolCount = 0;
    if (EFI_ERROR(gBS->ProtocolsPerHandle(Handles[H], &Protocols, &ProtocolCount))) continue;
    for (UINTN P = 0; P < ProtocolCount; P++) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = NULL;
      UINTN EntryCount = 0;
      if (EFI_ERROR(gBS->OpenProtocolInformation(Handles[H], Protocols[P], &Entries, &EntryCount))) continue;
      for (UINTN E = 0; E < EntryCount; E++) {
        // In a BY_CHILD_CONTROLLER entry, ControllerHandle is the child. The NULL test keeps the
        // first parent found.
        if (Parent == NULL && (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
            Entries[E].ControllerHandle == Handle) {
          Parent = Handles[H];
        }
        // Without a PCI controller on the path no agent can match, and the function returns NULL
        // after the sweep.
        if (Agent == NULL && PciHandle != NULL && (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
            Entries[E].ControllerHandle == PciHandle) {
          Controller = PciHandle;
          Agent = Entries[E].AgentHandle;
        }
      }
      if (Entries != NULL) FreePool(Entries);
    }
    if (Protocols != NULL) FreePool(Protocols);
  }
  FreePool(Handles);
  if (Parent == NULL || Agent == NULL) return NULL;
  // The driver is asked about the PCI controller with Parent in the child's place, and the older
  // name protocol is accepted here.
  return AskControllerName(Agent, Controller, Parent, TRUE);
}

// An index past the table gives NULL, so a caller can walk the handlers until it gets NULL.
BOOT_DESCRIPTION_HANDLER EFIAPI BmBootDescriptionHandler(UINTN Index) {
  return Index < BM_BOOT_DESCRIPTION_HANDLERS ? kHandlers[Index] : NULL;
}

// The caller frees the result. NULL means that even the generic name could not be copied.
CHAR16 *EFIAPI BmGetBootDescription(EFI_HANDLE Handle) {
  for (UINTN Index = 0; Index < BM_BOOT_DESCRIPTION_HANDLERS; Index++) {
    CHAR16 *Description = kHandlers[Index](Handle);
    if (Description != NULL) return Description;
  }
  return NULL;
}
