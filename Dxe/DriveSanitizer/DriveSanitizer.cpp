/** @file
  The secure-erase page: the drive list built at each start of the setup
  browser and the dynamic questions of the Security form set's form 10.
**/
#include "DriveSanitizer.h"

#include <Guid/SecureErase.h>
#include <Guid/SetupFormsets.h>
#include <IndustryStandard/Ata.h>
#include <IndustryStandard/Nvme.h>
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupFormsetHandle.h>
#include <Register/PcieCapRegs.h>

#include <DriveSanitizerStrings.h>

// Lists the ATA and NVMe drives that can be erased and turns them into entries of a setup form.
// The browser-start event runs SecureEraseBuildForm, which empties this list, fills it from the
// ATA pass-thru handles and then the NVMe disk-info handles, and passes it to
// SecureEraseBuildQuestions. A drive's label must be in the page's string package before the form
// is built, because the opcodes refer to it by string id. Unlocked drives become links that call
// SecureEraseDrive, locked ones plain text. The list owns its nodes, so a drive pointer must not
// be kept past the next browser start.
LIST_ENTRY mSecureEraseDrives = INITIALIZE_LIST_HEAD_VARIABLE(mSecureEraseDrives);
EFI_HII_HANDLE mSecureEraseHiiHandle = NULL;

namespace {

EFI_HII_HANDLE mPageHandle = NULL;
// Set only once the formset protocol has been found. Until then each call tries again; afterwards
// the answer is final, even if it is NULL.
BOOLEAN mPageHandleAsked = FALSE;
// Located on first use and then kept. A failed lookup puts it back to NULL, so the next browser
// start tries again.
SETUP_CALLBACK_DISPATCH_PROTOCOL *mDispatch = NULL;

// PCI configuration offsets of a type-1 header that the slot search reads.
constexpr UINT32 kConfigDwords = 16;
constexpr UINT32 kFirstCapability = 0x40;  // capabilities live above the standard header
constexpr UINT32 kConfigSpaceBytes = 256;
constexpr UINT32 kMaxCapabilities = 48;    // (256 - 64) / 4: more means the list loops

// Each node is unlinked before it is freed, so the list is valid after every step and ends up
// empty and ready for refilling.
VOID EmptyDriveList() {
  while (!IsListEmpty(&mSecureEraseDrives)) {
    LIST_ENTRY *Link = GetFirstNode(&mSecureEraseDrives);
    RemoveEntryList(Link);
    FreePool(BASE_CR(Link, SECURE_ERASE_DRIVE, Link));
  }
}

// Adds Text to the page's package list; 0 when it cannot.
EFI_STRING_ID AddPageString(CONST CHAR16 *Text) {
  EFI_HII_HANDLE Page = GetSecureErasePageHandle();
  if (Page == NULL) return 0;
  return HiiSetString(Page, 0, (EFI_STRING)Text, NULL);
}

// Builds the visible name: "M.2: " and the model for NVMe, the board's port name and the model for
// ATA, or a form like "SATA2: " and the model when no port name is known. A locked drive gets the
// locked text appended. The temporary strings are freed on every path, since only the string id is
// kept.
EFI_STATUS BuildDriveLabel(SECURE_ERASE_DRIVE *Drive, EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru) {
  CHAR16 *PortName = NULL;
  if (Drive->Kind == SECURE_ERASE_KIND_ATA) {
    PortName = GetDrivePortName(AtaPassThru, Drive->ControllerHandle, Drive->Port, Drive->PortMultiplierPort);
  }
  CHAR16 *Locked = Drive->Locked ? SecureEraseString(STR_DRIVE_LOCKED) : NULL;
  // The 32 spare characters cover the fixed prefix and the terminator. The longest prefix,
  // "SATA65535: ", takes 11. Text added to the formats below must still fit.
  UINTN Chars = SECURE_ERASE_MODEL_CHARS + 32 + (PortName != NULL ? StrLen(PortName) : 0) +
                (Locked != NULL ? StrLen(Locked) : 0);
  CHAR16 *Text = (CHAR16 *)AllocateZeroPool(Chars * sizeof(CHAR16));
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Text != NULL) {
    if (Drive->Kind == SECURE_ERASE_KIND_NVME) {
      UnicodeSPrint(Text, Chars * sizeof(CHAR16), u"M.2: %s", Drive->Model);
    } else if (PortName != NULL) {
      UnicodeSPrint(Text, Chars * sizeof(CHAR16), u"%s%s", PortName, Drive->Model);
    } else {
      UnicodeSPrint(Text, Chars * sizeof(CHAR16), u"SATA%d: %s", (UINTN)Drive->Port, Drive->Model);
    }
    if (Locked != NULL) StrCatS(Text, Chars, Locked);
    Drive->PromptId = AddPageString(Text);
    Status = Drive->PromptId != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    FreePool(Text);
  }
  if (PortName != NULL) FreePool(PortName);
  if (Locked != NULL) FreePool(Locked);
  return Status;
}

// Hands the drive over to the list, and EmptyDriveList frees it later. A label that could not be
// made leaves PromptId at 0, but the drive is still listed.
VOID AppendDrive(SECURE_ERASE_DRIVE *Drive, EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru) {
  Drive->HelpId = 0;
  BuildDriveLabel(Drive, AtaPassThru);
  Drive->TextTwoId = AddPageString(u"");
  InsertTailList(&mSecureEraseDrives, &Drive->Link);
}

// Status gates each step, so a failure skips the rest and still reaches the one place that frees
// Identify. On an error no node was added.
EFI_STATUS AddAtaDrive(EFI_HANDLE Controller, EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, UINT16 Port,
                       UINT16 PortMultiplierPort) {
  UINT16 *Identify = (UINT16 *)AllocateZeroPool(Ata::kSectorBytes);
  if (Identify == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = AtaIdentify(AtaPassThru, Port, PortMultiplierPort, Identify);
  // A drive without the ATA security feature set cannot take the erase commands and is left out of
  // the list.
  if (!EFI_ERROR(Status) && (Identify[Ata::kCommandSetsWord] & Ata::kSecuritySupported) == 0) Status = EFI_UNSUPPORTED;
  SECURE_ERASE_DRIVE *Drive = NULL;
  if (!EFI_ERROR(Status)) {
    Drive = (SECURE_ERASE_DRIVE *)AllocateZeroPool(sizeof(SECURE_ERASE_DRIVE));
    if (Drive == NULL) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    AtaModelText(Identify, Drive->Model);
    Drive->ControllerHandle = Controller;
    Drive->Kind = SECURE_ERASE_KIND_ATA;
    Drive->Port = Port;
    Drive->PortMultiplierPort = PortMultiplierPort;
    // Frozen counts as locked too: a frozen drive rejects the security commands, so it is shown as
    // text instead of a link.
    Drive->Locked = (Identify[Ata::kSecurityStatusWord] & (Ata::kSecurityLocked | Ata::kSecurityFrozen)) != 0;
    AppendDrive(Drive, AtaPassThru);
  }
  FreePool(Identify);
  return Status;
}

// Lists an NVMe namespace only if its controller supports Format NVM and its PCIe slot number can
// be found; a failure of either leaves the drive out. The node is allocated last, so the earlier
// exits have no drive to release.
EFI_STATUS AddNvmeDrive(EFI_HANDLE DiskInfoHandle, EFI_HANDLE Controller,
                        EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru, UINT32 NamespaceId) {
  UINT8 *Identify = (UINT8 *)AllocateZeroPool(Nvme::kIdentifyBytes);
  if (Identify == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = NvmeIdentifyController(NvmePassThru, Identify);
  if (!EFI_ERROR(Status) && !NvmeFormatSupported(Identify))
    Status = EFI_UNSUPPORTED;
  // Freed before the status check so that both outcomes release it.
  FreePool(Identify);
  if (EFI_ERROR(Status)) return Status;

  EFI_PCI_IO_PROTOCOL *PciIo = NULL;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  UINT16 Slot = 0;
  Status = gBS->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo);
  if (!EFI_ERROR(Status)) Status = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  if (!EFI_ERROR(Status)) Status = GetNvmeSlotNumber(Bus, &Slot);
  if (EFI_ERROR(Status)) return Status;

  CHAR16 *Description = BmGetNvmeDescription(DiskInfoHandle);
  if (Description == NULL) return EFI_NOT_FOUND;
  SECURE_ERASE_DRIVE *Drive = (SECURE_ERASE_DRIVE *)AllocateZeroPool(sizeof(SECURE_ERASE_DRIVE));
  if (Drive == NULL) {
    FreePool(Description);
    return EFI_OUT_OF_RESOURCES;
  }
  // Longer descriptions are cut at SECURE_ERASE_NVME_MODEL_CHARS, which keeps the label within the
  // size that BuildDriveLabel reserves.
  StrnCpyS(Drive->Model, SECURE_ERASE_MODEL_CHARS, Description, SECURE_ERASE_NVME_MODEL_CHARS);
  FreePool(Description);
  Drive->ControllerHandle = Controller;
  Drive->Kind = SECURE_ERASE_KIND_NVME;
  Drive->PortMultiplierPort = SECURE_ERASE_NO_PORT_MULTIPLIER;
  Drive->SlotNumber = Slot;
  Drive->NamespaceId = NamespaceId;
  Drive->Locked = FALSE;
  AppendDrive(Drive, NULL);
  return EFI_SUCCESS;
}

VOID EnumerateAtaDrives() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiAtaPassThruProtocolGuid, NULL, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiAtaPassThruProtocolGuid, (VOID **)&AtaPassThru)) ||
        AtaPassThru == NULL)
      break;
    UINT16 Ports[SECURE_ERASE_MAX_ATA_DEVICES];
    UINT16 Multipliers[SECURE_ERASE_MAX_ATA_DEVICES];
    // Restarts at 0 for each controller, so the device limit applies per controller and not to the
    // whole list.
    UINTN Found = 0;
    // 0xFFFF asks GetNextPort for the first port; after that the call advances the value itself.
    // GetNextDevice works the same way with Multiplier.
    UINT16 Port = 0xFFFF;
    while (Found < SECURE_ERASE_MAX_ATA_DEVICES && !EFI_ERROR(AtaPassThru->GetNextPort(AtaPassThru, &Port))) {
      UINT16 Multiplier = 0xFFFF;
      while (Found < SECURE_ERASE_MAX_ATA_DEVICES &&
             !EFI_ERROR(AtaPassThru->GetNextDevice(AtaPassThru, Port, &Multiplier))) {
        Ports[Found] = Port;
        Multipliers[Found] = Multiplier;
        Found++;
        // A drive on the port itself is the port's only device; asking again
        // from 0xFFFF would find it once more.
        if (Multiplier == SECURE_ERASE_NO_PORT_MULTIPLIER) break;
      }
    }
    for (UINTN Device = 0; Device < Found; Device++) {
      // The status is dropped on purpose of the loop: a drive that fails to identify or has no
      // security support is left out and the others are still tried.
      AddAtaDrive(Handles[Index], AtaPassThru, Ports[Device], Multipliers[Device]);
    }
  }
  FreePool(Handles);
}

VOID EnumerateNvmeDrives() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDiskInfoProtocolGuid, NULL, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
    if (EFI_ERROR(GetNvmeDevicePathFromDiskInfo(Handles[Index], &Path)) || Path == NULL) continue;
    EFI_HANDLE Controller = NULL;
    // LocateDevicePath finds the controller and also moves Path on to the part below it.
    // GetNamespace needs just that remaining namespace node, so it has to run after this call and
    // with the same variable.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiNvmExpressPassThruProtocolGuid, &Path, &Controller))) continue;
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiNvmExpressPassThruProtocolGuid, (VOID **)&NvmePassThru)))
      continue;
    UINT32 NamespaceId = 0;
    if (EFI_ERROR(NvmePassThru->GetNamespace(NvmePassThru, Path, &NamespaceId))) continue;
    AddNvmeDrive(Handles[Index], Controller, NvmePassThru, NamespaceId);
  }
  FreePool(Handles);
}

// Carries the device behind the untyped Context, so that FindPcieSlotNumber depends only on a read
// function and not on PCI I/O.
struct PCI_IO_READER {
  EFI_PCI_IO_PROTOCOL *PciIo;
};

UINT32 ReadPciIo(VOID *Context, UINT32 Offset, UINT32 Width) {
  EFI_PCI_IO_PROTOCOL *PciIo = ((PCI_IO_READER *)Context)->PciIo;
  // Starts at zero because a read of 1 or 2 bytes fills only the low part of the value.
  UINT32 Value = 0;
  EFI_PCI_IO_PROTOCOL_WIDTH W = Width == 1 ? EfiPciIoWidthUint8 : Width == 2 ? EfiPciIoWidthUint16 : EfiPciIoWidthUint32;
  // All ones is also what a read from an absent PCI device gives. FindPcieSlotNumber copes with
  // it: the pointer becomes 0xFC, leads back to itself, and the hop limit ends the walk.
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, W, Offset, 1, &Value))) return 0xFFFFFFFFu;
  return Value;
}

}  // namespace

// May return NULL, and the callers check for it: AddPageString then gives id 0 and
// SecureEraseBuildQuestions reports EFI_NOT_FOUND.
EFI_HII_HANDLE GetSecureErasePageHandle(VOID) {
  if (!mPageHandleAsked) {
    SETUP_FORMSET_HANDLE_PROTOCOL *Formsets = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gSetupFormsetHandleProtocolGuid, NULL, (VOID **)&Formsets)) &&
        Formsets != NULL) {
      mPageHandle = Formsets->GetFormsetHiiHandle(&gSetupSecurityFormsetGuid);
      mPageHandleAsked = TRUE;
    }
  }
  return mPageHandle;
}

// ATA text holds the first character of each pair in the high byte, so the word 0x5341 gives "SA".
// Model needs two characters per word plus the terminator. Trailing spaces and zeros are trimmed.
VOID AtaModelText(CONST UINT16 *Identify, CHAR16 *Model) {
  UINTN Chars = 0;
  for (UINTN Word = 0; Word < Ata::kModelWords; Word++) {
    UINT16 Value = Identify[Ata::kModelFirstWord + Word];
    Model[Chars++] = (CHAR16)(Value >> 8);
    Model[Chars++] = (CHAR16)(Value & 0xFF);
  }
  Model[Chars] = 0;
  while (Chars > 1 && (Model[Chars - 1] == u' ' || Model[Chars - 1] == 0)) Model[--Chars] = 0;
}

// Unpacks with the same byte order as AtaModelText, but into 8-bit characters. Serial needs two
// bytes per word plus one for the terminator, and a serial of nothing but padding becomes empty.
VOID AtaSerialAscii(CONST UINT16 *Identify, CHAR8 *Serial) {
  UINTN Bytes = 0;
  for (UINTN Word = 0; Word < Ata::kSerialWords; Word++) {
    UINT16 Value = Identify[Ata::kSerialFirstWord + Word];
    Serial[Bytes++] = (CHAR8)(Value >> 8);
    Serial[Bytes++] = (CHAR8)(Value & 0xFF);
  }
  while (Bytes > 0 && (Serial[Bytes - 1] == ' ' || Serial[Bytes - 1] == 0)) Serial[--Bytes] = 0;
}

// Reads the time word of the erase mode that AtaSecurityErase will choose. The extended flag in
// the word decides whether the wide or the narrow mask applies. A drive that reports 0 gives no
// time, so ATA_ERASE_TIME_UNKNOWN stands in and the caller's product does not rest on 0.
UINT32 AtaEraseTimeUnits(CONST UINT16 *Identify) {
  const BOOLEAN Enhanced = (Identify[Ata::kSecurityStatusWord] & Ata::kEnhancedEraseSupported) != 0;
  UINT16 Value = Identify[Enhanced ? Ata::kEnhancedEraseTimeWord : Ata::kEraseTimeWord];
  UINT32 Units = (Value & Ata::kEraseTimeExtended) != 0 ? (Value & Ata::kEraseTimeExtendedMask)
                                                        : (Value & Ata::kEraseTimeMask);
  return Units != 0 ? Units : ATA_ERASE_TIME_UNKNOWN;
}

// Walks the capability list of one bridge to its PCI Express capability and takes the physical
// slot number from the slot capabilities register. Slot is written only on success.
EFI_STATUS FindPcieSlotNumber(SECURE_ERASE_CONFIG_READ Read, VOID *Context, UINT16 *Slot) {
  if ((Read(Context, PCI_PRIMARY_STATUS_OFFSET, 2) & EFI_PCI_STATUS_CAPABILITY) == 0) return EFI_NOT_FOUND;
  // The two low bits of a capability pointer are reserved and must be masked off: 0x43 means
  // offset 0x40.
  UINT32 Pointer = Read(Context, PCI_CAPBILITY_POINTER_OFFSET, 1) & 0xFC;
  // A pointer of 0 ends the list, as does any other value below 0x40. The hop limit stops a list
  // that points back into itself.
  for (UINT32 Hops = 0; Hops < kMaxCapabilities && Pointer >= kFirstCapability; Hops++) {
    // The low byte is the capability id and the high byte the next pointer: 0x5005 is id 0x05,
    // followed by the capability at 0x50.
    UINT32 Header = Read(Context, Pointer, 2);
    if ((Header & 0xFF) == PcieCapRegs::kCapabilityId) {
      // A capability must lie wholly in the 256-byte header space; one that runs past it is malformed.
      if (Pointer + PcieCapRegs::kSlotCapabilities + 4 > kConfigSpaceBytes) return EFI_NOT_FOUND;
      // The slot number means something only if the port says that it has a slot.
      if ((Read(Context, Pointer + PcieCapRegs::kCapabilityRegister, 2) & PcieCapRegs::kSlotImplemented) == 0)
        return EFI_NOT_FOUND;
      *Slot = (UINT16)(Read(Context, Pointer + PcieCapRegs::kSlotCapabilities, 4) >> PcieCapRegs::kPhysicalSlotShift);
      return EFI_SUCCESS;
    }
    Pointer = (Header >> 8) & 0xFC;
  }
  return EFI_NOT_FOUND;
}

// Finds the bridge above Bus that has a slot number. Several bridges can span the same bus; one
// without a slot leaves Status at an error, so the search goes on, and the first with a slot ends
// it.
EFI_STATUS GetNvmeSlotNumber(UINTN Bus, UINT16 *Slot) {
  if (Slot == NULL) return EFI_INVALID_PARAMETER;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo))) continue;
    UINT32 Config[kConfigDwords];
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, kConfigDwords, Config))) continue;
    const UINT8 *Bytes = (const UINT8 *)Config;
    // The mask removes the multi-function bit, so both 0x01 and 0x81 count as a PCI-to-PCI bridge.
    if ((Bytes[PCI_HEADER_TYPE_OFFSET] & HEADER_LAYOUT_CODE) != HEADER_TYPE_PCI_TO_PCI_BRIDGE) continue;
    // A bridge leads to the buses from secondary to subordinate, both included: with 2 and 4, bus
    // 3 is behind it and bus 5 is not.
    if (Bus < Bytes[PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET] || Bus > Bytes[PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET])
      continue;
    PCI_IO_READER Reader = {PciIo};
    Status = FindPcieSlotNumber(ReadPciIo, &Reader, Slot);
  }
  FreePool(Handles);
  return Status;
}

// Builds the drive's full device path and looks it up in the platform's port tables. The caller
// frees the returned string; NULL means no name, and BuildDriveLabel then falls back to the port
// number.
CHAR16 *GetDrivePortName(EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, EFI_HANDLE ControllerHandle, UINT16 Port,
                         UINT16 PortMultiplierPort) {
  if (AtaPassThru == NULL) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath = DevicePathFromHandle(ControllerHandle);
  EFI_DEVICE_PATH_PROTOCOL *Node = NULL;
  if (ControllerPath == NULL || EFI_ERROR(AtaPassThru->BuildDevicePath(AtaPassThru, Port, PortMultiplierPort, &Node)))
    return NULL;
  EFI_DEVICE_PATH_PROTOCOL *DrivePath = AppendDevicePathNode(ControllerPath, Node);
  // AppendDevicePathNode returns a new path with its own copy of the node, so the node can go at
  // once, even if the append failed.
  FreePool(Node);
  if (DrivePath == NULL) return NULL;

  CHAR16 *Label = NULL;
  PLATFORM_BDS_TABLE_PROTOCOL *Table = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformBdsTableProtocolGuid, NULL, (VOID **)&Table)) && Table != NULL) {
    // DrivePortList2 comes first, so its name wins if both lists hold the drive.
    LIST_ENTRY *Lists[2] = {Table->DrivePortList2, Table->DrivePortList1};
    for (UINTN List = 0; List < 2 && Label == NULL; List++) {
      LIST_ENTRY *Head = Lists[List];
      if (Head == NULL) continue;
      // The list is circular and ends when it is back at Head. The NULL test also ends the walk on
      // a list whose links were not set up.
      for (LIST_ENTRY *Link = Head->ForwardLink; Link != NULL && Link != Head; Link = Link->ForwardLink) {
        BDS_DRIVE_PORT_NODE *Entry = BASE_CR(Link, BDS_DRIVE_PORT_NODE, Link);
        if (Entry->DevicePath != NULL && MatchDevicePathByPciNodes(Entry->DevicePath, DrivePath)) {
          // If this string cannot be read, Label stays NULL and the next list is still searched.
          Label = GetStringWithFallback(Entry->HiiHandle, Entry->StringId);
          break;
        }
      }
    }
  }
  FreePool(DrivePath);
  return Label;
}

// Replaces the part of the form between the start and end labels with one entry per listed drive.
// Both opcode buffers are freed on every path once allocated.
EFI_STATUS SecureEraseBuildQuestions(VOID) {
  if (mDispatch == NULL &&
      EFI_ERROR(gBS->LocateProtocol(&gSetupCallbackDispatchProtocolGuid, NULL, (VOID **)&mDispatch))) {
    mDispatch = NULL;
    return EFI_NOT_FOUND;
  }
  VOID *Start = HiiAllocateOpCodeHandle();
  VOID *End = HiiAllocateOpCodeHandle();
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Start != NULL && End != NULL && HiiCreateLabelOpCode(Start, SECURE_ERASE_LABEL_START) != NULL &&
      HiiCreateLabelOpCode(End, SECURE_ERASE_LABEL_END) != NULL) {
    UINT16 QuestionId = SECURE_ERASE_FIRST_QUESTION;
    for (LIST_ENTRY *Link = GetFirstNode(&mSecureEraseDrives); !IsNull(&mSecureEraseDrives, Link);
         Link = GetNextNode(&mSecureEraseDrives, Link)) {
      SECURE_ERASE_DRIVE *Drive = BASE_CR(Link, SECURE_ERASE_DRIVE, Link);
      // Ids follow the list order and locked drives use one up too: with the second of three
      // drives locked, the third still gets the first id plus 2. They are assigned anew at each
      // browser start, so an id does not identify a drive for good.
      Drive->QuestionId = QuestionId++;
      if (!Drive->Locked) {
        HiiCreateGotoOpCode(Start, SECURE_ERASE_FORM_ID, Drive->PromptId, Drive->HelpId, EFI_IFR_FLAG_CALLBACK,
                            Drive->QuestionId);
        mDispatch->RegisterHandler(Drive->QuestionId, SecureEraseDrive);
      } else {
        HiiCreateTextOpCode(Start, Drive->PromptId, Drive->HelpId, Drive->TextTwoId);
      }
    }
    EFI_HII_HANDLE Page = GetSecureErasePageHandle();
    Status = Page != NULL ? HiiUpdateForm(Page, NULL, SECURE_ERASE_FORM_ID, Start, End) : EFI_NOT_FOUND;
  }
  if (Start != NULL) HiiFreeOpCodeHandle(Start);
  if (End != NULL) HiiFreeOpCodeHandle(End);
  return Status;
}

// Rebuilds everything on each browser start, so drives that came or went since then are noticed.
// The old list must be emptied first, or each start would list the drives again.
VOID EFIAPI SecureEraseBuildForm(EFI_EVENT Event, VOID *Context) {
  // The string package is added once and kept, as this function runs again at every browser start.
  if (mSecureEraseHiiHandle == NULL) {
    mSecureEraseHiiHandle = HiiAddPackages(&gSecureEraseHiiGuid, NULL, DriveSanitizerStrings, NULL);
  }
  EmptyDriveList();
  EnumerateAtaDrives();
  EnumerateNvmeDrives();
  if (!IsListEmpty(&mSecureEraseDrives)) SecureEraseBuildQuestions();
}

// Only registers the listener. No drive is touched until the setup browser signals its start.
EFI_STATUS EFIAPI DriveSanitizerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EfiNamedEventListen(&gSetupBrowserStartEventGuid, TPL_CALLBACK, SecureEraseBuildForm, NULL, NULL);
}
