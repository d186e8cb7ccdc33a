/** @file
  The boot the remote console forces: the redirected USB device (UEFI first,
  then legacy) with a key press for a loader that waits for one, or the
  first option of the setup's orders that fits the ASF special command; and
  the secure-boot switch around a storage-redirection boot.
**/
#include "RemoteBoot.h"

#include <Guid/BootManagerVariables.h>
#include <Guid/RemoteBootVariables.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LegacyBios.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextOut.h>
#include <Register/Kbc8042Regs.h>

// PciRoot(0x0)/Pci(0x14,0x0)/USB(0xB,0x0), end: where the engine presents the redirected drive.
CONST UINT8 mStorageRedirectionUsbPath[] = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0x0)
    0x01, 0x01, 0x06, 0x00, 0x00, 0x14,                                      // Pci(0x14,0x0)
    0x03, 0x05, 0x06, 0x00, 0x0B, 0x00,                                      // USB(0xB,0x0)
    0x7F, 0xFF, 0x04, 0x00};

namespace {

constexpr CHAR16 kRedirectionDescription[] = u"Intel USBr";
// Counts the characters of the text above without its terminator, so a description with anything
// after those ten characters still matches.
constexpr UINTN kRedirectionDescriptionLength = 10;
// Optional-data device indexes the legacy hard-drive boot takes.
constexpr UINT16 kHardDriveIndexFirst = 1, kHardDriveIndexLast = 8;
// A second index range, 21 to 28, which BootForcedHardDrive accepts on looser terms than 1 to 8.
constexpr UINT16 kExtraDiskIndexFirst = 21, kExtraDiskIndexLast = 28;

// Six bytes are the four-byte node header plus the two-byte device type, so a node that passes
// here can be given to BbsDeviceType.
BOOLEAN IsBbsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == BBS_DEVICE_PATH && DevicePathSubType(Node) == BBS_BBS_DP &&
         DevicePathNodeLength(Node) >= 6;
}
// Call only after IsBbsNode has accepted the node. The read is unaligned because nodes are packed
// end to end with no padding.
UINT16 BbsDeviceType(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return ReadUnaligned16((CONST UINT16 *)((CONST UINT8 *)Node + 4));
}
// The option's path starts with a BBS node of this device type.
BOOLEAN IsBbsOptionOfType(CONST BOOT_OPTION *Option, UINT16 Type) {
  return Option->FilePath != NULL && IsBbsNode(Option->FilePath) && BbsDeviceType(Option->FilePath) == Type;
}
BOOLEAN HasBbsNodeOfType(CONST EFI_DEVICE_PATH_PROTOCOL *Path, UINT16 Type) {
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != NULL && !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    // The step to the next node adds this length, so a length of zero would keep the loop on the
    // same node for ever.
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    if (IsBbsNode(Node) && BbsDeviceType(Node) == Type) return TRUE;
  }
  return FALSE;
}

BOOLEAN LegacyBiosPresent() {
  VOID *LegacyBios = NULL;
  return !EFI_ERROR(gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, NULL, &LegacyBios));
}

VOID ClearScreen() {
  if (gST->ConOut != NULL) gST->ConOut->ClearScreen(gST->ConOut);
}

// The path of the first file system the option's path leads to (NULL when none).
EFI_DEVICE_PATH_PROTOCOL *FileSystemPathOf(CONST BOOT_OPTION *Option) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count, &Handles))) {
    return NULL;
  }
  EFI_DEVICE_PATH_PROTOCOL *Found = NULL;
  // The option's path usually ends at the device and the file system's path goes further, hence
  // the prefix test. The first match in handle order wins.
  for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&Path))) continue;
    if (IsDevicePathPrefix(Option->FilePath, Path)) Found = Path;
  }
  // Only the handle array is freed. The path returned belongs to the protocol on its handle, so
  // callers must not free it.
  FreePool(Handles);
  return Found;
}

// FALSE means the media is unknown, and Removable is then left as it was. Callers must test the
// result before they use the flag.
BOOLEAN BlockIoMediaRemovable(BOOT_OPTION *Option, BOOLEAN *Removable) {
  EFI_HANDLE Handle = FindBlockIoHandleForOption(Option);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  if (Handle == NULL || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
      BlockIo == NULL || BlockIo->Media == NULL) {
    return FALSE;
  }
  *Removable = BlockIo->Media->RemovableMedia;
  return TRUE;
}

// Walks one QX order (when its list is enabled) and launches every option Pick accepts.
template <typename PICK>
VOID BootFromOrder(CONST QX_BOOT_ORDER *Order, PICK Pick) {
  // A disabled list counts as empty even when it holds option numbers.
  if (Order == NULL || Order->ListEnabled == 0) return;
  // The count comes from a stored variable, so it is capped to keep the index inside OptionNumber.
  UINTN Count = Order->Count > QX_BOOT_ORDER_MAX_ENTRIES ? QX_BOOT_ORDER_MAX_ENTRIES : Order->Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    BOOT_OPTION Option;
    ZeroMem(&Option, sizeof(Option));
    // A number with no loadable option is skipped and the walk goes on. Option is zeroed on each
    // pass, so nothing carries over from the one before.
    if (LoadBootOptionByNumber(Order->OptionNumber[Index], &Option) != EFI_SUCCESS) continue;
    Pick(&Option);
    // Reached also when Pick launched the option and the launch came back; the walk then tries the
    // next entry.
    EfiBootManagerFreeLoadOption(&Option);
  }
}

// The variable must have exactly the structure's size. A larger one fails in GetVariable, and a
// shorter one fails the size test, which keeps a partly filled order from being used.
BOOLEAN ReadQxOrder(CONST CHAR16 *Name, QX_BOOT_ORDER *Order) {
  UINTN Size = sizeof(*Order);
  return gRT->GetVariable((CHAR16 *)Name, &gSetupOptionsVariableGuid, NULL, &Size, Order) == EFI_SUCCESS &&
         Size == sizeof(*Order);
}

// A bounded wait for a status bit of the keyboard controller to clear.
BOOLEAN WaitKbcClear(UINT8 Bit) {
  // 0x20000 polls of 15 us come to 131072 * 15 = 1966080 us, so one wait gives up after about two
  // seconds.
  for (UINT32 Poll = 0; Poll < KBC_POLL_LIMIT; Poll++) {
    if ((IoRead8(Kbc8042Regs::kStatusPort) & Bit) == 0) return TRUE;
    gBS->Stall(KBC_POLL_STALL_US);
  }
  // One last read, since the bit may have cleared during the final stall.
  return (IoRead8(Kbc8042Regs::kStatusPort) & Bit) == 0;
}

// Attributes may be NULL. When given, it receives the stored attributes, which
// HandleRedirectionSecureBoot passes back when it rewrites the variable.
BOOLEAN ReadByteVariable(CONST CHAR16 *Name, EFI_GUID *Guid, UINT8 *Value, UINT32 *Attributes) {
  UINTN Size = sizeof(*Value);
  return gRT->GetVariable((CHAR16 *)Name, Guid, Attributes, &Size, Value) == EFI_SUCCESS && Size == sizeof(*Value);
}

[[noreturn]] VOID ResetCold() {
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, NULL);
  // Keeps the noreturn promise even if ResetSystem should come back.
  for (;;) {
  }
}

}  // namespace

BOOLEAN IsDevicePathPrefix(CONST EFI_DEVICE_PATH_PROTOCOL *Prefix, CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Prefix == NULL || Path == NULL) return FALSE;
  UINTN PrefixSize = GetDevicePathSize(Prefix);
  UINTN PathSize = GetDevicePathSize(Path);
  // A size below one end node means that the path could not be measured; without this test the
  // subtraction below would wrap.
  if (PrefixSize < sizeof(EFI_DEVICE_PATH_PROTOCOL) || PathSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  // The prefix's end node is left out of the comparison, since the longer path has another node
  // there. For mStorageRedirectionUsbPath, 28 bytes less 4 leaves 24 to compare. A prefix that is
  // only an end node matches every path.
  PrefixSize -= sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return PrefixSize <= PathSize && CompareMem(Prefix, Path, PrefixSize) == 0;
}

// Returns the index of the first match or -1. With FirstSearch the option must lie under the fixed
// USB path; without it the path must hold a BBS CD-ROM node. Both searches also ask for a USB
// option with the redirection description.
INTN AmtFindForcedBootOption(BOOT_OPTION *Options, UINTN Count, BOOLEAN FirstSearch) {
  for (UINTN Index = 0; Index < Count; Index++) {
    BOOT_OPTION *Option = &Options[Index];
    if (Option->FilePath == NULL) continue;
    // A BBS path names a device class and leads to no file system, so it is searched as it stands.
    // Other options are judged by the full path of a file system beneath them.
    CONST EFI_DEVICE_PATH_PROTOCOL *SearchPath =
        IsBbsNode(Option->FilePath) ? Option->FilePath : FileSystemPathOf(Option);
    if (SearchPath == NULL) continue;
    if (!IsUsbBootOption(Option) || Option->Description == NULL ||
        StrnCmp(Option->Description, kRedirectionDescription, kRedirectionDescriptionLength) != 0) {
      continue;
    }
    BOOLEAN Qualifies = FirstSearch
                            ? IsDevicePathPrefix((CONST EFI_DEVICE_PATH_PROTOCOL *)mStorageRedirectionUsbPath, SearchPath)
                            : HasBbsNodeOfType(SearchPath, BBS_DEVICE_TYPE_CDROM);
    if (Qualifies) return (INTN)Index;
  }
  return -1;
}

EFI_STATUS InjectSpaceKey() {
  // Waits until the last byte in the output buffer has been read, so the injected one does not
  // overwrite it.
  if (!WaitKbcClear(Kbc8042Regs::kStatusOutputFull)) return EFI_TIMEOUT;
  IoWrite8(Kbc8042Regs::kCommandPort, Kbc8042Regs::kCommandWriteKeyboardOutput);
  // The controller must take the command before the data port is written, or the scan code would
  // not be treated as the command's argument.
  if (!WaitKbcClear(Kbc8042Regs::kStatusInputFull)) return EFI_TIMEOUT;
  IoWrite8(Kbc8042Regs::kDataPort, Kbc8042Regs::kScanCodeSpaceMake);
  return EFI_SUCCESS;
}

VOID BootForcedNetwork() {
  if (!LoadQxBootVariables(TRUE)) return;
  // First pass: options that count as network boots in the order cached under FALSE. If the
  // launches return, the second pass takes BEV entries from the order cached under TRUE.
  BootFromOrder(GetCachedQxBootOrder(FALSE), [](BOOT_OPTION *Option) {
    if (!IsNetworkBootOption(Option)) return;
    ClearScreen();
    LaunchBootOption(Option);
  });
  BootFromOrder(GetCachedQxBootOrder(TRUE), [](BOOT_OPTION *Option) {
    if (!IsBbsOptionOfType(Option, BBS_DEVICE_TYPE_BEV)) return;
    ClearScreen();
    LaunchBootOption(Option);
  });
}

VOID BootForcedHardDrive() {
  if (!LoadQxBootVariables(TRUE)) return;
  BootFromOrder(GetCachedQxBootOrder(FALSE), [](BOOT_OPTION *Option) {
    BOOLEAN Removable = TRUE;
    // An option whose media cannot be found is passed over, so only disks known to be fixed are
    // started.
    if (IsUsbBootOption(Option) || !BlockIoMediaRemovable(Option, &Removable) || Removable) return;
    LaunchBootOption(Option);
  });
  BootFromOrder(GetCachedQxBootOrder(TRUE), [](BOOT_OPTION *Option) {
    if (IsUsbBootOption(Option) || Option->FilePath == NULL || Option->OptionalDataSize < sizeof(UINT16)) return;
    UINT16 DeviceIndex = ReadUnaligned16((CONST UINT16 *)Option->OptionalData);
    // The first two bytes of the optional data hold the index. Index 3 boots only with a hard-disk
    // BBS path. Index 22 boots with any path that does not start with a BEV node. Index 10 lies in
    // neither range and is skipped.
    BOOLEAN Boot = (DeviceIndex >= kHardDriveIndexFirst && DeviceIndex <= kHardDriveIndexLast &&
                    IsBbsOptionOfType(Option, BBS_DEVICE_TYPE_HARDDISK)) ||
                   (DeviceIndex >= kExtraDiskIndexFirst && DeviceIndex <= kExtraDiskIndexLast &&
                    !IsBbsOptionOfType(Option, BBS_DEVICE_TYPE_BEV));
    if (Boot) LaunchBootOption(Option);
  });
}

VOID BootForcedCdDvd() {
  QX_BOOT_ORDER Order;
  // Reads both orders straight from their variables instead of the cache the other two boots use.
  // An unreadable order skips its own pass only.
  if (ReadQxOrder(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, &Order)) {
    BootFromOrder(&Order, [](BOOT_OPTION *Option) {
      BOOLEAN Removable = FALSE;
      if (!BlockIoMediaRemovable(Option, &Removable) || !Removable) return;
      // Sent before each launch, because an earlier attempt may have used up the key. A timeout
      // does not stop the boot.
      InjectSpaceKey();
      LaunchBootOption(Option);
    });
  }
  if (ReadQxOrder(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, &Order)) {
    BootFromOrder(&Order, [](BOOT_OPTION *Option) {
      if (!IsBbsOptionOfType(Option, BBS_DEVICE_TYPE_CDROM)) return;
      InjectSpaceKey();
      LaunchBootOption(Option);
    });
  }
}

EFI_STATUS EFIAPI AmtBootForcedDevice() {
  BOOLEAN HasLegacyBios = LegacyBiosPresent();
  ASF_BOOT_OPTIONS_RECORD *Record = RemoteBootAsfRecord();
  if (Record == NULL || Record->SubCommand != ASF_BOOT_OPTIONS_PRESENT) return EFI_NOT_FOUND;
  BOOT_OPTION *Options = NULL;
  UINTN Count = 0;
  INTN First = -1, Second = -1;
  BOOLEAN Redirection = IsStorageRedirectionActive();
  // Redirection takes precedence: while it is active, the special command is not looked at, even
  // if no redirected option is found.
  if (Redirection) {
    Options = GetBootOptionList(&Count);
    if (Options == NULL) return EFI_UNSUPPORTED;
    First = AmtFindForcedBootOption(Options, Count, TRUE);
    // The CD-ROM search matches BBS paths, which need the legacy BIOS to start, so it is left out
    // when that protocol is absent.
    Second = HasLegacyBios ? AmtFindForcedBootOption(Options, Count, FALSE) : -1;
    if (First < 0 && Second < 0) {
      EfiBootManagerFreeLoadOptions(Options, Count);
      return EFI_UNSUPPORTED;
    }
  }
  // Comes after the searches, so a request that finds no redirected option returns with the screen
  // untouched.
  ClearScreen();
  if (Redirection) {
    InjectSpaceKey();
    if (First >= 0) LaunchBootOption(&Options[First]);
    // Reached when the first launch was skipped or came back. EFI_SUCCESS below says that boots
    // were tried, not that one worked.
    if (Second >= 0) LaunchBootOption(&Options[Second]);
    EfiBootManagerFreeLoadOptions(Options, Count);
    return EFI_SUCCESS;
  }
  switch (Record->SpecialCommand) {
    case ASF_SPECIAL_NETWORK:
      BootForcedNetwork();
      return EFI_SUCCESS;
    case ASF_SPECIAL_HARD_DRIVE:
    case ASF_SPECIAL_HARD_DRIVE_SAFE:
      BootForcedHardDrive();
      return EFI_SUCCESS;
    case ASF_SPECIAL_CD_DVD:
      BootForcedCdDvd();
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

// Works across restarts. With secure boot on and redirection active, it stores the marker, turns
// secure boot off and resets. On the next start, with redirection still active, neither branch
// applies and the boot goes on. Once redirection has ended, secure boot is turned on, the marker
// is deleted and the machine resets again. If KeepSecureBoot is set, the switch-off is skipped and
// a pending restore runs at once.
VOID HandleRedirectionSecureBoot() {
  BOOLEAN KeepSecureBoot = AskAmtState(&AMT_STATE_PROTOCOL::KeepSecureBootOnRedirection);
  BOOLEAN Redirection = IsStorageRedirectionActive();
  UINT8 SecureBoot = 0;
  UINT32 Attributes = 0;
  // Without a readable one-byte setting there is nothing to switch, and no attributes to write it
  // back with.
  if (!ReadByteVariable(SECURE_BOOT_ENABLE_NAME, &gSecureBootEnableVariableGuid, &SecureBoot, &Attributes)) return;
  UINT8 Restore = 0;
  BOOLEAN RestorePending =
      ReadByteVariable(RESTORE_BOOT_SETTINGS_NAME, &gRestoreBootSettingsVariableGuid, &Restore, NULL) && Restore == 1;
  if (RestorePending && SecureBoot == 0 && (!Redirection || KeepSecureBoot)) {
    // The marker goes only once secure boot is back on; a failed write keeps it for the next start.
    UINT8 On = 1;
    if (EFI_ERROR(gRT->SetVariable((CHAR16 *)SECURE_BOOT_ENABLE_NAME, &gSecureBootEnableVariableGuid, Attributes,
                                   sizeof(On), &On))) {
      return;
    }
    // Size 0 deletes the variable. Left in place, the marker would later turn secure boot on again
    // after someone had switched it off.
    gRT->SetVariable((CHAR16 *)RESTORE_BOOT_SETTINGS_NAME, &gRestoreBootSettingsVariableGuid, 0, 0, NULL);
    ResetCold();
  }
  if (Redirection && SecureBoot == 1 && !KeepSecureBoot) {
    // The pending restore is written first, so secure boot is never left off without it.
    UINT8 Pending = 1;
    if (EFI_ERROR(gRT->SetVariable((CHAR16 *)RESTORE_BOOT_SETTINGS_NAME, &gRestoreBootSettingsVariableGuid,
                                   RESTORE_BOOT_SETTINGS_ATTRIBUTES, sizeof(Pending), &Pending))) {
      return;
    }
    UINT8 Off = 0;
    if (EFI_ERROR(gRT->SetVariable((CHAR16 *)SECURE_BOOT_ENABLE_NAME, &gSecureBootEnableVariableGuid, Attributes,
                                   sizeof(Off), &Off))) {
      // Secure boot is still on, so the marker just written is taken back and the boot continues
      // without a reset.
      gRT->SetVariable((CHAR16 *)RESTORE_BOOT_SETTINGS_NAME, &gRestoreBootSettingsVariableGuid, 0, 0, NULL);
      return;
    }
    ResetCold();
  }
}
