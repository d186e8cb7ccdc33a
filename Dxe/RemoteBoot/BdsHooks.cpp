/** @file
  The hooks the platform's boot-device selection calls: the remote console,
  the remote boot requests and hotkeys, the remote console's text mode, the
  legacy option ROMs and the management engine's firmware-state warnings.
**/
#include "RemoteBoot.h"

#include <Guid/AmtHobs.h>
#include <Guid/RemoteBootVariables.h>
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/LegacyBios.h>
#include <Protocol/PciIo.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/RemoteBootSignals.h>
#include <Protocol/SimpleTextOut.h>
#include <Register/HeciRegs.h>
#include <Register/PchPciDevices.h>

// DispatchOptionRoms tries the entries in this order for each device and skips those whose first
// field is 0.
LEGACY_ROM_FILE_ENTRY mLegacyRomFiles[LEGACY_ROM_FILE_COUNT] = {
    {1, &gLegacyRomFileEmbeddedGuid},
    {0, &gLegacyRomFileSpareGuid},
};

namespace {

// The Startup Menu action a remote setup-entry request opens.
constexpr UINT16 kRemoteSetupEntryAction = 0x00F0;
// The remote-IDE function of the engine: PciRoot(0x0)/Pci(0x16,0x2).
CONST UINT8 kRemoteIdePath[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                                0x01, 0x01, 0x06, 0x00, HeciRegs::kRemoteIdeFunction, HeciRegs::kDevice,
                                0x7F, 0xFF, 0x04, 0x00};
constexpr UINTN kSolColumns = 80, kSolRows = 24;
// Option-ROM header: the legacy code type and where a revision-3 data structure keeps its device list.
constexpr UINT8 kCodeTypePcAt = 0;
constexpr UINT8 kDeviceListRevision = 3;
constexpr UINTN kPcirDeviceListOffset = 8;  // UINT16, from the data structure's start
// The code type is the byte at 0x14, the last field read from the structure.
constexpr UINTN kPcirCodeTypeEnd = 0x15;    // the fields read end before here

EFI_EVENT mRemoteConsoleEvent;
VOID *mRemoteConsoleRegistration;
EFI_EVENT mHotkeyEvent;
VOID *mHotkeyRegistration;
// Keyboards that have the remote keys already: the first run takes the ones
// present at registration, later runs the new ones, and none twice.
constexpr UINTN kMaxHotkeyInputs = 16;
EFI_HANDLE mHotkeyInputs[kMaxHotkeyInputs];
UINTN mHotkeyInputCount;

// Looked up on every call, so a service installed late is still found. Callers must handle NULL,
// which means no remote boot support on this boot.
REMOTE_BOOT_PROTOCOL *RemoteBoot() {
  REMOTE_BOOT_PROTOCOL *Service = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gRemoteBootProtocolGuid, NULL, (VOID **)&Service))) return NULL;
  return Service;
}

EFI_LEGACY_BIOS_PROTOCOL *LegacyBios() {
  EFI_LEGACY_BIOS_PROTOCOL *Bios = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, NULL, (VOID **)&Bios))) return NULL;
  return Bios;
}

VOID Print(CONST CHAR16 *Text) {
  if (gST->ConOut != NULL) gST->ConOut->OutputString(gST->ConOut, (CHAR16 *)Text);
}

// Handed to BackupAndModifyConIn while the remote side locks the keyboard; it reports a console
// input path with nothing in it.
VOID EFIAPI EmptyConIn(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  *Path = NULL;
  *Size = 0;
}

// Runs when a registered key is pressed and finds the service anew then, so it needs no pointer
// kept from registration.
EFI_STATUS EFIAPI OnRemoteHotkey(EFI_KEY_DATA *Key) {
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  return Service != NULL ? Service->HandleHotkey(Key) : EFI_NOT_FOUND;
}

// The checks run left to right and each guards the next, so a missing protocol, method or record
// gives FALSE without being dereferenced.
BOOLEAN AsfBootOptionsSent() {
  ASF_BOOT_OPTIONS_PROTOCOL *Asf = NULL;
  ASF_BOOT_OPTIONS_RECORD *Record = NULL;
  return !EFI_ERROR(gBS->LocateProtocol(&gAsfBootOptionsProtocolGuid, NULL, (VOID **)&Asf)) && Asf != NULL &&
         Asf->GetBootOptions != NULL && !EFI_ERROR(Asf->GetBootOptions(Asf, &Record)) && Record != NULL &&
         Record->SubCommand == ASF_BOOT_OPTIONS_PRESENT;
}

// A notify-signal event cannot be created without a notify function, so ConsoleReady passes this
// one.
VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}

BOOLEAN InProduction() {
  MANUFACTURING_MODE_PROTOCOL *Mode = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gManufacturingModeProtocolGuid, NULL, (VOID **)&Mode)) || Mode == NULL ||
      Mode->IsManufacturingMode == NULL) {
    // Without the protocol the machine counts as in production, the stricter answer:
    // ShowMeFirmwareWarnings then shuts down on an override strap.
    return TRUE;
  }
  return !Mode->IsManufacturingMode();
}

}  // namespace

// Walks from the ROM header to the PCI data structure, then compares the vendor, the main device
// ID and, from revision 3 on, the list of further device IDs. Only a PC-AT image can match.
BOOLEAN OptionRomMatches(CONST UINT8 *Image, UINTN Size, UINT16 VendorId, UINT16 DeviceId) {
  if (Image == NULL || Size < sizeof(PCI_EXPANSION_ROM_HEADER)) return FALSE;
  CONST PCI_EXPANSION_ROM_HEADER *Header = (CONST PCI_EXPANSION_ROM_HEADER *)Image;
  if (ReadUnaligned16(&Header->Signature) != PCI_EXPANSION_ROM_HEADER_SIGNATURE) return FALSE;
  // Every offset comes from the image: each is checked against its size before use.
  UINTN Pcir = ReadUnaligned16(&Header->PcirOffset);
  // Subtracting after the first test cannot wrap. With the structure at 0x1C the image needs at
  // least 0x1C + 0x16 = 0x32 bytes.
  if (Pcir > Size || Size - Pcir < kPcirCodeTypeEnd + 1) return FALSE;
  CONST UINT8 *Data = Image + Pcir;
  if (Data[OFFSET_OF(PCI_DATA_STRUCTURE, CodeType)] != kCodeTypePcAt) return FALSE;
  if (ReadUnaligned16((CONST UINT16 *)(Data + OFFSET_OF(PCI_DATA_STRUCTURE, VendorId))) != VendorId) return FALSE;
  if (ReadUnaligned16((CONST UINT16 *)(Data + OFFSET_OF(PCI_DATA_STRUCTURE, DeviceId))) == DeviceId) return TRUE;
  // Offset 8 lies inside the bytes checked above, so it can be read before the revision says
  // whether it is a list offset.
  UINTN ListOffset = ReadUnaligned16((CONST UINT16 *)(Data + kPcirDeviceListOffset));
  if (Data[OFFSET_OF(PCI_DATA_STRUCTURE, Revision)] < kDeviceListRevision || ListOffset == 0) return FALSE;
  // The list offset counts from the data structure, not from the image: 0x1C + 0x18 starts the
  // list at 0x34. The walk ends at a match, at a zero entry or at the end of the image.
  for (UINTN At = Pcir + ListOffset;; At += sizeof(UINT16)) {
    if (At > Size || Size - At < sizeof(UINT16)) return FALSE;  // no terminator inside the image
    UINT16 Listed = ReadUnaligned16((CONST UINT16 *)(Image + At));
    if (Listed == 0) return FALSE;
    if (Listed == DeviceId) return TRUE;
  }
}

// TRUE when the service is missing, so ordinary boot options are held back only by a service that
// reports ASF options.
BOOLEAN EFIAPI CanProcessBootOptions() {
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  return !(Service != NULL && Service->HasAsfBootOptions());
}

VOID EFIAPI SetupSolConsole(EFI_EVENT, VOID *) {
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  if (Service == NULL) return;
  Service->Initialize(gImageHandle, gST);
  // With the keyboard unlocked NULL is passed in place of a callback.
  BackupAndModifyConIn(&gRemoteConInBackupVariableGuid, Service->IsKeyboardLocked() ? EmptyConIn : NULL);
  UINT64 PathAddress = 0;
  // The service returns the path as a 64-bit address, not a copy. Without one there is nothing to
  // add or remove, so the console variables stay as they are.
  if (!Service->Query(REMOTE_BOOT_QUERY_SOL_DEVICE_PATH, &PathAddress)) return;
  CONST EFI_DEVICE_PATH_PROTOCOL *SolPath = (CONST EFI_DEVICE_PATH_PROTOCOL *)(UINTN)PathAddress;
  CONST UINTN Consoles[] = {BM_CONSOLE_CON_IN, BM_CONSOLE_CON_OUT, BM_CONSOLE_ERR_OUT};
  if (Service->IsSerialOverLanEnabled()) {
    Service->Action(REMOTE_BOOT_ACTION_MARK_SOL_ACTIVE);
    // The second argument adds a path and the third removes one. The branch below uses the third,
    // so a serial console stored on an earlier boot does not stay in the variables once the
    // feature is off.
    for (UINTN Console : Consoles) EfiBootManagerUpdateConsoleVariable(Console, SolPath, NULL);
  } else {
    for (UINTN Console : Consoles) EfiBootManagerUpdateConsoleVariable(Console, NULL, SolPath);
  }
}

VOID EFIAPI RegisterRemoteConsoleNotify() {
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetupSolConsole, NULL, &mRemoteConsoleEvent))) return;
  // The event fires for installs of the ready protocol from here on; SetupSolConsole does not run
  // at registration, unlike the hotkey callback.
  gBS->RegisterProtocolNotify(&gRemoteConsoleReadyProtocolGuid, mRemoteConsoleEvent, &mRemoteConsoleRegistration);
}

VOID EFIAPI BeforeConnect() {}

// Handles at most one request, in the order pause, setup entry, ASF boot options. Each of the
// first two returns, so a later one is ignored even when it is also set.
VOID EFIAPI RunRemoteBootRequests() {
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  if (Service == NULL) return;
  if (Service->IsPauseBootRequested()) {
    if (gST->ConIn != NULL) {
      UINTN Index = 0;
      // Blocks until a key is pressed. The key is not read here, so it stays in the input queue.
      gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    }
    return;
  }
  if (Service->IsSetupEntryRequested()) {
    ADMIN_PASSWORD_GATE_PROTOCOL *Gate = NULL;
    // The menu opens only when the gate exists and grants access. A refusal drops the request, and
    // the return below still keeps the ASF options from running.
    if (!EFI_ERROR(gBS->LocateProtocol(&gAdminPasswordGateProtocolGuid, NULL, (VOID **)&Gate)) && Gate != NULL &&
        Gate->CheckAccess != NULL && Gate->CheckAccess() == EFI_SUCCESS) {
      LaunchStartupMenu(&kRemoteSetupEntryAction);
    }
    return;
  }
  if (Service->HasAsfBootOptions()) {
    EFI_HANDLE RemoteIde = NULL;
    if (!EFI_ERROR(EfiBootManagerConnectDevicePath((EFI_DEVICE_PATH_PROTOCOL *)kRemoteIdePath, &RemoteIde)) &&
        RemoteIde != NULL) {
      // Connected recursively before the refresh below, so that drives behind the remote IDE
      // function have handles when the boot options are enumerated.
      gBS->ConnectController(RemoteIde, NULL, NULL, TRUE);
    }
    EfiBootManagerRefreshAllBootOption();
    Service->BootRemoteRequestedDevice();
  }
}

// Gives each keyboard the service's remote keys. Called first through the signal in
// RegisterHotkeys and again whenever another extended text input is installed.
VOID EFIAPI RegisterRemoteHotkeys(EFI_EVENT, VOID *) {
  if (AsfBootOptionsSent()) return;
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  if (Service == NULL) return;
  UINTN Count = 0;
  EFI_KEY_DATA *List = NULL;
  if (EFI_ERROR(Service->GetHotkeyList(&Count, &List)) || List == NULL) return;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextInputExProtocolGuid, NULL, &HandleCount,
                                        &Handles))) {
    // The scan goes on with no handles, so the notification queue below is still read.
    HandleCount = 0;
  }
  // One counter covers two sources: with two handles present, Next 0 and 1 take them from the
  // buffer, and from 2 on LocateHandle yields one newly installed handle per call until it fails.
  // That failure is the only way out of the loop.
  for (UINTN Next = 0;; Next++) {
    EFI_HANDLE Handle = NULL;
    if (Next < HandleCount) {
      Handle = Handles[Next];
    } else {
      UINTN Size = sizeof(EFI_HANDLE);
      if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, NULL, mHotkeyRegistration, &Size, &Handle))) break;
    }
    BOOLEAN Known = FALSE;
    // A keyboard can appear both in the buffer and in the notification queue, so this comparison
    // keeps its keys from being registered twice.
    for (UINTN Index = 0; Index < mHotkeyInputCount; Index++) Known = Known || mHotkeyInputs[Index] == Handle;
    // A full table skips the handle rather than leaving the loop, so the queue is still drained.
    if (Known || mHotkeyInputCount == kMaxHotkeyInputs) continue;
    // Recorded before the protocol is opened, so a handle that fails there is not tried again on
    // later runs.
    mHotkeyInputs[mHotkeyInputCount++] = Handle;
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleTextInputExProtocolGuid, (VOID **)&Input)) || Input == NULL) {
      continue;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      // A zeroed entry stands for a key that is not offered.
      if (List[Index].Key.ScanCode == 0 && List[Index].Key.UnicodeChar == 0) continue;
      VOID *NotifyHandle = NULL;
      Input->RegisterKeyNotify(Input, &List[Index], OnRemoteHotkey, &NotifyHandle);
    }
  }
  if (Handles != NULL) FreePool(Handles);
  // The service allocated the list for this call, so it is freed here, after the last registration
  // has read it.
  FreePool(List);
}

VOID EFIAPI RegisterHotkeys() {
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RegisterRemoteHotkeys, NULL, &mHotkeyEvent))) return;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiSimpleTextInputExProtocolGuid, mHotkeyEvent, &mHotkeyRegistration))) {
    return;
  }
  // The notification covers installs after registration, so the event is signalled once by hand
  // for keyboards already present. It comes last because the callback reads mHotkeyRegistration.
  gBS->SignalEvent(mHotkeyEvent);
}

VOID EFIAPI ConsoleReady() {
  EFI_EVENT Group = NULL;
  // Signalling one member of an event group signals all of them, so a short-lived event is enough
  // to tell every listener that the console is ready.
  if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, EmptyNotify, NULL, &gConsoleReadyEventGroupGuid,
                                    &Group))) {
    gBS->SignalEvent(Group);
    gBS->CloseEvent(Group);
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (Out == NULL || Out->Mode == NULL) return;
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  if (Service == NULL) return;
  Service->Initialize(gImageHandle, gST);
  if (!Service->IsSerialOverLanEnabled()) return;
  INT32 Found = -1;
  // Takes 80 by 24 if offered, else the last mode with 80 columns. With 80x25 and 80x50 only,
  // 80x50 is chosen; with no such mode Found stays -1 and the screen is left alone.
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
    UINTN Columns = 0, Rows = 0;
    if (EFI_ERROR(Out->QueryMode(Out, (UINTN)Mode, &Columns, &Rows)) || Columns != kSolColumns) continue;
    Found = Mode;
    if (Rows == kSolRows) break;
  }
  // SetMode clears the screen, so it is skipped when the mode is already right.
  if (Found >= 0 && Found != Out->Mode->Mode) Out->SetMode(Out, (UINTN)Found);
}

VOID EFIAPI DispatchOptionRoms(BOOLEAN DispatchEmbedded) {
  EFI_LEGACY_BIOS_PROTOCOL *Bios = LegacyBios();
  if (Bios == NULL) return;
  if (!DispatchEmbedded) {
    // Changes the global table, so the entries stay off for later calls in this boot as well.
    for (LEGACY_ROM_FILE_ENTRY &Entry : mLegacyRomFiles) Entry.Enabled = 0;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) || PciIo == NULL) {
      continue;
    }
    UINT16 Ids[2] = {0, 0};
    // Two 16-bit reads from the vendor offset fetch the vendor ID into Ids[0] and the device ID
    // into Ids[1].
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 2, Ids))) continue;
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
    gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath);
    for (LEGACY_ROM_FILE_ENTRY &Entry : mLegacyRomFiles) {
      if (!Entry.Enabled) continue;
      VOID *Image = NULL;
      UINTN Size = 0;
      // Yields a pool copy, which is freed on both the mismatch and the install path.
      if (EFI_ERROR(ReadFvRawSection(Entry.FileGuid, &Image, &Size)) || Image == NULL) continue;
      if (!OptionRomMatches((CONST UINT8 *)Image, Size, Ids[0], Ids[1])) {
        FreePool(Image);
        continue;
      }
      UINTN Flags = 0;
      Bios->InstallPciRom(Bios, Handles[Index], &Image, &Flags, NULL, NULL, NULL, NULL);
      FreePool(Image);
      // One ROM per device: the first match ends the search.
      break;
    }
  }
  FreePool(Handles);
}

// Launches the ROMs that devices carry themselves. Display devices are left out whatever the flags
// say, storage follows LaunchStorage and everything else LaunchOther, with a further setup option
// for Ethernet.
VOID EFIAPI ApplyOptionRomPolicy(BOOLEAN LaunchStorage, BOOLEAN LaunchOther) {
  EFI_LEGACY_BIOS_PROTOCOL *Bios = LegacyBios();
  if (Bios == NULL) return;
  UINT8 DeviceOptions[QX_DEVICE_OPTIONS_SIZE];
  UINTN OptionsSize = sizeof(DeviceOptions);
  // Fewer bytes than the policy byte needs count as no variable.
  BOOLEAN HaveOptions = gRT->GetVariable((CHAR16 *)QX_DEVICE_OPTIONS_NAME, &gSetupOptionsVariableGuid, NULL,
                                         &OptionsSize, DeviceOptions) == EFI_SUCCESS &&
                        OptionsSize > QX_DEVICE_OPTIONS_ROM_POLICY;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) || PciIo == NULL ||
        PciIo->RomImage == NULL || PciIo->RomSize == 0) {
      continue;
    }
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    // Functions on bus 0 are skipped, as are those whose location cannot be read.
    if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)) || Bus == 0) continue;
    UINT8 ClassCode[3] = {0, 0, 0};
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, ClassCode))) continue;
    // The three bytes run from the lowest up: programming interface, subclass, base class. An AHCI
    // controller reads 01, 06, 01 and so counts as storage.
    UINT8 SubClass = ClassCode[1], BaseClass = ClassCode[2];
    if (BaseClass == PCI_CLASS_DISPLAY &&
        (SubClass == PCI_CLASS_DISPLAY_VGA || SubClass == 0x02 || SubClass == PCI_CLASS_DISPLAY_OTHER)) {
      continue;
    }
    if (BaseClass == 0x00 && SubClass == 0x01) continue;  // a VGA device from before class codes
    BOOLEAN Launch = (BaseClass == PCI_CLASS_MASS_STORAGE || (BaseClass == 0x0E && SubClass == 0x00)) ? LaunchStorage
                                                                                                       : LaunchOther;
    if (!Launch) continue;
    BOOLEAN Ethernet = BaseClass == PCI_CLASS_NETWORK && SubClass == PCI_CLASS_NETWORK_ETHERNET;
    // A zero policy byte blocks Ethernet ROMs even when LaunchOther is set. Without the variable,
    // LaunchOther alone decides.
    if (Ethernet && HaveOptions && DeviceOptions[QX_DEVICE_OPTIONS_ROM_POLICY] == 0) continue;
    PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, NULL);
    UINTN Flags = 0;
    Bios->CheckPciRom(Bios, Handles[Index], NULL, NULL, &Flags);
    // A null image makes the legacy BIOS use the device's own ROM, unlike DispatchOptionRoms,
    // which passes a file from the firmware volume.
    Bios->InstallPciRom(Bios, Handles[Index], NULL, &Flags, NULL, NULL, NULL, NULL);
  }
  FreePool(Handles);
}

// Initializes the service before asking, so the answer does not depend on SetupSolConsole or
// ConsoleReady having run.
BOOLEAN EFIAPI AfterSetupEntryCheck() {
  REMOTE_BOOT_PROTOCOL *Service = RemoteBoot();
  if (Service == NULL) return FALSE;
  Service->Initialize(gImageHandle, gST);
  return Service->IsSetupEntryRequested();
}

// Every path returns EFI_NOT_FOUND, so the status tells a caller nothing about whether a warning
// was printed.
EFI_STATUS EFIAPI ShowMeFirmwareWarnings() {
  UINT32 Fwsts = 0;
  // A device ID of 0xFFFF means the function does not answer, so its status register would read as
  // all ones. The status saved in the HOB is used instead, if it holds at least 32 bits.
  if (PciExpressRead16(PchPci::Heci(0) + PCI_DEVICE_ID_OFFSET) == 0xFFFF) {
    VOID *Hob = GetFirstGuidHob(&gMeFirmwareStatusHobGuid);
    if (Hob == NULL || GET_GUID_HOB_DATA_SIZE(Hob) < sizeof(UINT32)) return EFI_NOT_FOUND;
    Fwsts = ReadUnaligned32((CONST UINT32 *)GET_GUID_HOB_DATA(Hob));
  } else {
    Fwsts = PciExpressRead32(PchPci::Heci(0) + HeciRegs::kFwsts1);
  }
  if (Fwsts == 0) return EFI_NOT_FOUND;
  UINT32 State = Fwsts & HeciRegs::kStateMask;
  UINT32 Error = (Fwsts >> HeciRegs::kErrorShift) & HeciRegs::kFieldMask;
  UINT32 Mode = (Fwsts >> HeciRegs::kModeShift) & HeciRegs::kFieldMask;
  BOOLEAN Manufacturing = (Fwsts & HeciRegs::kFwsts1Manufacturing) != 0;
  // The override strap is left out because its case below prints its own text. Also exempt is a
  // debug-mode engine still initializing with error code 2.
  if (Manufacturing && Mode != HeciRegs::kModeOverrideStrap &&
      !(State == HeciRegs::kStateInitializing && Error == 2 && Mode == HeciRegs::kModeDebug)) {
    Print(u"WARNING!! - Machine is not in committed state!\r");
  }
  switch (Mode) {
    case HeciRegs::kModeSoftTemporaryDisable:
      Print(u"Soft Temporary Disable. To enable ME, check Active Management (AMT) option in F10 Setup\r");
      break;
    case HeciRegs::kModeOverrideStrap:
      if (InProduction()) {
        Print(u"ME Unlock is forbidden in production mode.\r");
        // The stall keeps the message on the screen before the power goes off. ResetSystem does
        // not return, so the text below appears only outside production.
        gBS->Stall(ME_WARNING_POWER_OFF_STALL_US);
        gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
      }
      Print(Manufacturing ? u"Asserted HDA_SDO.\r"
                          : u"HDA_SDO. To lock SPI, do global reset or remove AC & DC then boot after updating SPI.\r");
      break;
    case HeciRegs::kModeOverrideHmrfpo:
      Print(u"HMRFPO Enable MEI. To lock ME, do global reset or remove AC & DC then boot after updating ME.\r");
      break;
    default:
      break;
  }
  return EFI_NOT_FOUND;
}
