// Booting one option: policy, numbering, BootNext/BootCurrent, status codes,
// ReadyToBoot, LoadImage/StartImage under the watchdog, the memory-type
// information, the pointer-mode switch around BitLocker disks and the
// registered legacy boot.
#include "BootManagerLibInternal.h"

#include <Guid/EventGroup.h>
#include <Guid/FactoryData.h>
#include <Guid/MemoryTypeInformation.h>
#include <Library/HobLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiLib.h>
#include <Library/UiSupportLib.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/BootLogo.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/MessageBox.h>
#include <Protocol/ModalMessageGuard.h>
#include <Protocol/PreNetworkBoot.h>
#include <Protocol/SimpleTextOut.h>

namespace {


// Set by RegisterLegacyBootSupport. While it is NULL, a BBS option ends with EFI_UNSUPPORTED in
// BootLoadOption.
BM_LEGACY_BOOT mLegacyBoot = NULL;
BM_LEGACY_REFRESH mLegacyRefresh = NULL;
// Cached after the first successful lookup; while it is NULL, BeginModalMessage and
// EndModalMessage look again.
MODAL_MESSAGE_GUARD_PROTOCOL *mModalGuard = NULL;

// Writable arrays, because the line list passed to the message box holds non-const pointers.
CHAR16 mSecureBootTitle[] = u"Secure Boot";
CHAR16 mSecureBootLine1[] = u"Selected boot image did not authenticate.";
CHAR16 mSecureBootLine2[] = u"Please press enter to attempt boot to next device.";

// Bounds the scan of the configuration table, which comes without a size and might lack its
// terminator.
constexpr UINTN kMaxMemoryTypeEntries = 64;  // far more than there are memory types
constexpr UINT32 kMemoryTypeTerminator = 15;  // EfiMaxMemoryType
// Five minutes, armed just before StartImage and disarmed when the image returns.
constexpr UINTN kWatchdogSeconds = 300;

VOID Progress(EFI_STATUS_CODE_VALUE Value) { BmReportStatusCode(EFI_PROGRESS_CODE, Value, NULL, NULL, 0); }
VOID Error(EFI_STATUS_CODE_VALUE Value) { BmReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, Value, NULL, NULL, 0); }

// Does nothing, but CreateEventEx refuses a notify-signal event without a function.
VOID EFIAPI ReadyToBootNotify(EFI_EVENT Event, VOID *Context) {}

// Looks at the first node alone, which is where a BBS path carries its type.
BOOLEAN IsBbsPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != NULL && DevicePathType(Path) == BBS_DEVICE_PATH && DevicePathSubType(Path) == BBS_BBS_DP;
}

BOOLEAN IsBbsNetworkPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The device type is the 2 bytes after the 4-byte header, so the node must have 6 bytes before
  // it is read.
  return IsBbsPath(Path) && DevicePathNodeLength(Path) >= 6 &&
         BmRead16((CONST UINT8 *)Path + END_DEVICE_PATH_LENGTH) == BBS_TYPE_EMBEDDED_NETWORK;
}

// A firmware-volume application: its path names a volume file.
BOOLEAN IsFirmwareVolumePath(EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Volume = NULL;
  // A volume present on this system settles it. The walk below also recognises a path that names a
  // volume file while no matching volume is installed.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Volume))) return TRUE;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_PIWG_FW_FILE_DP) return TRUE;
  }
  return FALSE;
}

// A size of zero deletes the variable.
VOID DeleteBootCurrent() { gRT->SetVariable((CHAR16 *)u"BootCurrent", &gEfiGlobalVariableGuid, 0, 0, NULL); }

// The end of a boot attempt that came back: BootCurrent goes, and so does the
// Boot#### written for a temporary option (each attempt would otherwise
// leave one more behind, under a new number).
VOID EndBootAttempt(UINTN TemporaryNumber) {
  DeleteBootCurrent();
  // Options that already had a number pass the unassigned value, which protects their stored
  // Boot#### from the deletion below.
  if (TemporaryNumber == LOAD_OPTION_NUMBER_UNASSIGNED) return;
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, TemporaryNumber);
  gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, NULL);
}

BOOLEAN FactoryAsksPointerSwitch() {
  UINT8 Flags[FACTORY_CONFIG_FLAGS_SIZE];
  UINTN Size = sizeof(Flags);
  EFI_STATUS Status =
      gRT->GetVariable((CHAR16 *)FACTORY_CONFIG_FLAGS_VARIABLE_NAME, &gFactoryDataVariableGuid, NULL, &Size, Flags);
  // Size now holds the stored length, so a shorter variable that lacks the switch byte counts as
  // "no".
  return !EFI_ERROR(Status) && Size > FACTORY_CONFIG_FLAGS_POINTER_SWITCH && Flags[FACTORY_CONFIG_FLAGS_POINTER_SWITCH] != 0;
}

// The disk's own path: Path cut before its first hard-drive node; pool.
EFI_DEVICE_PATH_PROTOCOL *DiskPathOf(EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  // Without a hard-drive node the loop stops at the end node and the whole path is copied. PCI,
  // SATA, partition becomes PCI, SATA.
  while (!IsDevicePathEnd(Node) &&
         !(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_HARDDRIVE_DP)) {
    Node = NextDevicePathNode(Node);
  }
  // Byte count of the nodes kept; the new end node goes right behind them.
  UINTN Body = (UINTN)((UINT8 *)Node - (UINT8 *)Path);
  UINT8 *Disk = (UINT8 *)AllocatePool(Body + END_DEVICE_PATH_LENGTH);
  if (Disk == NULL) return NULL;
  CopyMem(Disk, Path, Body);
  SetDevicePathEndNode(Disk + Body);
  return (EFI_DEVICE_PATH_PROTOCOL *)Disk;
}

// Little-endian and byte by byte, because the disk fields read with it are not aligned. The bytes
// 00 08 00 00 give 2048.
UINT32 Read32(CONST UINT8 *P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24); }

}  // namespace

// A second call replaces both callbacks; NULL withdraws one.
VOID EFIAPI RegisterLegacyBootSupport(BM_LEGACY_REFRESH Refresh, BM_LEGACY_BOOT Boot) {
  mLegacyRefresh = Refresh;
  mLegacyBoot = Boot;
}

BM_LEGACY_REFRESH BmRegisteredLegacyRefresh(VOID) { return mLegacyRefresh; }

VOID BmForgetModalGuard(VOID) { mModalGuard = NULL; }

// Without the guard protocol this does nothing, and messages are shown all the same. Pair it with
// EndModalMessage.
VOID BeginModalMessage(VOID) {
  if (mModalGuard == NULL) gBS->LocateProtocol(&gModalMessageGuardProtocolGuid, NULL, (VOID **)&mModalGuard);
  if (mModalGuard != NULL && mModalGuard->Begin != NULL) mModalGuard->Begin((EFI_GUID *)BootManagerLibCallerId());
}

VOID EndModalMessage(VOID) {
  if (mModalGuard == NULL) gBS->LocateProtocol(&gModalMessageGuardProtocolGuid, NULL, (VOID **)&mModalGuard);
  if (mModalGuard != NULL && mModalGuard->End != NULL) mModalGuard->End((EFI_GUID *)BootManagerLibCallerId());
}

// Stays silent unless SecureBoot is exactly one byte of value 1. BootLoadOption calls it when
// LoadImage reports a security violation.
VOID ShowSecureBootViolation(VOID) {
  UINT8 SecureBoot = 0;
  UINTN Size = sizeof(SecureBoot);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)u"SecureBoot", &gEfiGlobalVariableGuid, NULL, &Size, &SecureBoot)) ||
      Size != sizeof(SecureBoot) || SecureBoot != 1) {
    return;
  }
  MESSAGE_BOX_PROTOCOL *MessageBox = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gMessageBoxProtocolGuid, NULL, (VOID **)&MessageBox)) || MessageBox == NULL) {
    return;
  }
  // The count passed to Show is 2: the closing NULL is not a line.
  CHAR16 *Lines[] = {mSecureBootLine1, mSecureBootLine2, NULL};
  UINT32 Key = MESSAGE_BOX_KEY_ENTER;
  UINT32 Result = 0;
  // No return lies between Begin and End, so the guard is released once the box closes.
  BeginModalMessage();
  MessageBox->Show(mSecureBootTitle, Lines, 2, &Key, 1, FALSE, 0, &Result, TRUE);
  EndModalMessage();
}

// Recognises the volume by the signature in the OEM field at byte 3 and by zeros where a FAT boot
// sector would have values. Reads up to byte 35, so the buffer must hold at least 36 bytes.
BOOLEAN IsBitLockerBootSector(CONST UINT8 *Sector) {
  if (Sector == NULL) return FALSE;
  static const UINT8 Signature[8] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'};
  if (CompareMem(Sector + 3, Signature, sizeof(Signature)) != 0) return FALSE;
  // Bytes 14 to 20 are the reserved sector count, FAT count, root entries and 16-bit sector total.
  // Byte 21, the media descriptor, is left out of the test.
  for (UINTN Index = 14; Index <= 20; Index++) {
    if (Sector[Index] != 0) return FALSE;
  }
  // Offset 22 is the 16-bit FAT size and offset 32 the 32-bit sector total; both must be zero too.
  return BmRead16(Sector + 22) == 0 && Read32(Sector + 32) == 0;
}

BOOLEAN DiskHasBitLockerVolume(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  // The partition table reads below reach byte 505, so a block smaller than 512 bytes is refused.
  if (BlockIo == NULL || BlockIo->Media == NULL || BlockIo->Media->BlockSize < 512) return FALSE;
  // Whole blocks: a disk with 4 KB sectors is read with 4 KB buffers.
  UINT32 BlockSize = BlockIo->Media->BlockSize;
  UINT8 *Mbr = (UINT8 *)AllocatePool(BlockSize);
  UINT8 *Sector = (UINT8 *)AllocatePool(BlockSize);
  BOOLEAN Found = FALSE;
  if (Mbr != NULL && Sector != NULL &&
      !EFI_ERROR(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockSize, Mbr))) {
    BOOLEAN SawStartZero = FALSE;
    for (UINTN Entry = 0; Entry < 4 && !Found; Entry++) {
      // Entries start at byte 446, 16 bytes each, with the start block 8 bytes in: 454, 470, 486
      // and 502.
      UINT32 Start = Read32(Mbr + 454 + 16 * Entry);
      // An unused entry has start 0, so the read below fetches block 0 itself and tests it as a
      // boot sector.
      if (Start == 0) SawStartZero = TRUE;
      // On a disk without a partition table these bytes can be arbitrary; values past the end are
      // skipped instead of being read.
      if (Start > BlockIo->Media->LastBlock) continue;
      if (!EFI_ERROR(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Start, BlockSize, Sector))) {
        Found = IsBitLockerBootSector(Sector);
      }
    }
    // Covers a volume that starts at block 0 without a partition table. When some entry had start
    // 0, the loop has already dealt with that block.
    if (!Found && !SawStartZero) Found = IsBitLockerBootSector(Mbr);
  }
  if (Mbr != NULL) FreePool(Mbr);
  if (Sector != NULL) FreePool(Sector);
  return Found;
}

// Compares the option's path with the block devices present and inspects those that match until a
// BitLocker volume turns up.
BOOLEAN IsBootOptionOnBitLockerDisk(BOOT_OPTION *Option) {
  if (Option == NULL || !IsDevicePathValid(Option->FilePath, 0)) return FALSE;
  BOOLEAN Bbs = IsBbsPath(Option->FilePath);
  // A short-form path starts at the partition and has no PCI nodes to compare, so its full form is
  // looked up as well. A BBS path has no such form.
  EFI_DEVICE_PATH_PROTOCOL *Expanded = Bbs ? NULL : ExpandShortFormHdPath(Option->FilePath);
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  BOOLEAN Found = FALSE;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, NULL, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count && !Found; Index++) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
      if (Path == NULL) continue;
      BOOLEAN Match;
      if (Bbs) {
        // The nodes that locate the device follow the BBS node, so the comparison starts after it.
        Match = MatchDevicePathByPciNodes(Path, NextDevicePathNode(Option->FilePath));
      } else {
        // Cutting at the partition node lets a disk and its partitions match the same option. A
        // matching partition handle is then tested on its own blocks.
        EFI_DEVICE_PATH_PROTOCOL *Disk = DiskPathOf(Path);
        Match = Disk != NULL && (MatchDevicePathByPciNodes(Disk, Option->FilePath) ||
                                 (Expanded != NULL && MatchDevicePathByPciNodes(Disk, Expanded)));
        if (Disk != NULL) FreePool(Disk);
      }
      if (!Match) continue;
      EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
      // Removable media are passed over, and the search continues with the next handle.
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
          BlockIo == NULL || BlockIo->Media == NULL || BlockIo->Media->RemovableMedia) {
        continue;
      }
      Found = DiskHasBitLockerVolume(BlockIo);
    }
    FreePool(Handles);
  }
  if (Expanded != NULL) FreePool(Expanded);
  return Found;
}

VOID UpdateMemoryTypeInformation(VOID) {
  EFI_BOOT_MODE BootMode = GetBootModeHob();
  // A recovery start leaves the stored sizes as they are.
  if (BootMode == BOOT_IN_RECOVERY_MODE) return;
  BOOLEAN Exists = FALSE;
  // With default settings Exists stays FALSE, so the table is written again below and the reset is
  // not taken.
  if (BootMode != BOOT_WITH_DEFAULT_SETTINGS) {
    UINTN Size = 0;
    // Asking with size 0 reads nothing: "buffer too small" is the answer for a variable that
    // exists.
    Exists = gRT->GetVariable((CHAR16 *)EFI_MEMORY_TYPE_INFORMATION_VARIABLE_NAME, &gEfiMemoryTypeInformationGuid,
                              NULL, &Size, NULL) == EFI_BUFFER_TOO_SMALL;
  }
  EFI_MEMORY_TYPE_INFORMATION *Current = NULL;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiMemoryTypeInformationGuid, (VOID **)&Current)) ||
      Current == NULL) {
    return;
  }
  // The HOB holds the page counts this start was set up with; the configuration table holds the
  // current ones.
  VOID *Hob = GetFirstGuidHob(&gEfiMemoryTypeInformationGuid);
  if (Hob == NULL) return;
  UINTN DataSize = GET_GUID_HOB_DATA_SIZE(Hob);
  UINTN Entries = DataSize / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  if (Entries == 0) return;
  // Works on a copy, which is adjusted and then written as the new variable, so the HOB itself
  // stays unchanged.
  EFI_MEMORY_TYPE_INFORMATION *Previous =
      (EFI_MEMORY_TYPE_INFORMATION *)AllocateCopyPool(DataSize, GET_GUID_HOB_DATA(Hob));
  if (Previous == NULL) return;

  BOOLEAN Modified = FALSE;
  for (UINTN Index = 0; Index < Entries && Previous[Index].Type != kMemoryTypeTerminator; Index++) {
    for (UINTN Cur = 0; Cur < kMaxMemoryTypeEntries && Current[Cur].Type != kMemoryTypeTerminator; Cur++) {
      if (Current[Cur].Type != Previous[Index].Type) continue;
      UINT32 C = Current[Cur].NumberOfPages;
      UINT32 P = Previous[Index].NumberOfPages;
      // Computed in 64 bits so that one and a half times a large page count cannot wrap.
      UINT64 Grown = (UINT64)C + C / 2;
      UINT32 Next = P;
      // With P = 100, a use of 120 grows the entry to 150. A use of 80 leaves it alone. A use of
      // 60 gives Grown = 90, below P, and shrinks the entry to 75, but just on a start with
      // default settings.
      if ((Grown < P && BootMode == BOOT_WITH_DEFAULT_SETTINGS) || (Grown >= P && C > P)) Next = C + C / 4;
      // A nonzero count is raised to at least 4 pages; zero stays zero.
      if (Next > 0 && Next < 4) Next = 4;
      if (Next != P) {
        Previous[Index].NumberOfPages = Next;
        Modified = TRUE;
      }
      break;
    }
  }

  // A table that starts with its terminator has nothing to update and is written just to create
  // the variable.
  BOOLEAN Write = Previous[0].Type == kMemoryTypeTerminator ? !Exists : (Modified || !Exists);
  if (Write) {
    EFI_STATUS Status = BmSetVariableAndReportStatusCodeOnError(
        EFI_MEMORY_TYPE_INFORMATION_VARIABLE_NAME, &gEfiMemoryTypeInformationGuid, BM_VARIABLE_NV_BS, DataSize, Previous);
    // Resets only when an earlier variable was replaced; the write that creates it lets the boot
    // go on.
    if (!EFI_ERROR(Status) && Exists &&
        LibPcdGetExBool(&gMemoryTypeResetPcdTokenSpaceGuid, PCD_TOKEN_RESET_ON_MEMORY_TYPE_CHANGE)) {
      FreePool(Previous);
      // The new sizes only take effect on the next start.
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, NULL);
      return;
    }
  }
  FreePool(Previous);
}

VOID BootLoadOption(BOOT_OPTION *Option) {
  if (Option == NULL) return;
  // These early refusals come before any variable is written, so they need no EndBootAttempt.
  if (Option->FilePath == NULL || !IsDevicePathValid(Option->FilePath, 0)) {
    Option->Status = EFI_INVALID_PARAMETER;
    return;
  }
  if (!IsBootOptionAllowed(Option)) {
    Option->Status = EFI_UNSUPPORTED;
    return;
  }

  // A stored option keeps its number, and Temporary then stays unassigned.
  UINTN Number = FindBootOptionNumber(Option);
  UINTN Temporary = LOAD_OPTION_NUMBER_UNASSIGNED;
  if (Number == LOAD_OPTION_NUMBER_UNASSIGNED) {
    // A temporary option boots under a number of its own, outside BootOrder.
    EFI_STATUS Status = GetFreeOptionNumber(u"BootOrder", &Number);
    if (!EFI_ERROR(Status)) {
      UINTN Own = Option->OptionNumber;
      // The option borrows the free number while it is saved and gets its own back whether or not
      // the save worked.
      Option->OptionNumber = Number;
      Status = EfiBootManagerLoadOptionToVariable(Option);
      Option->OptionNumber = Own;
    }
    if (EFI_ERROR(Status)) {
      Option->Status = Status;
      return;
    }
    Temporary = Number;
  }
  // Deleted before the image is loaded, so a BootNext entry that fails or hangs is not tried again
  // on the next start.
  if (Option->IsBootNext) gRT->SetVariable((CHAR16 *)u"BootNext", &gEfiGlobalVariableGuid, 0, 0, NULL);
  // BootCurrent is defined as a 16-bit number, hence the narrower copy.
  UINT16 Current = (UINT16)Number;
  BmSetVariableAndReportStatusCodeOnError(u"BootCurrent", &gEfiGlobalVariableGuid, BM_VARIABLE_BS_RT, sizeof(Current),
                                          &Current);

  BOOLEAN Bbs = IsBbsPath(Option->FilePath);
  // Applications from a firmware volume do not count as an operating system start: they skip
  // ReadyToBoot and have the hotkey service stopped instead.
  if (!IsFirmwareVolumePath(Option->FilePath)) {
    Progress(BM_STATUS_READY_TO_BOOT);
    if (!IsBbsNetworkPath(Option->FilePath) && !IsNetworkBootOption(Option) && !IsUsbBootOption(Option) &&
        !IsOpticalBootOption(Option)) {
      FilterBootOrderForPrebootAuth();
      // A recovery or Boot Menu boot the filter started ends by deleting
      // BootCurrent: this boot goes on and names itself again.
      BmSetVariableAndReportStatusCodeOnError(u"BootCurrent", &gEfiGlobalVariableGuid, BM_VARIABLE_BS_RT,
                                              sizeof(Current), &Current);
    }
    // The major version is in the upper 16 bits, so this means 2.0 or later, where CreateEventEx
    // exists.
    if (gST->Hdr.Revision > 0x1FFFF) {
      EFI_EVENT ReadyToBoot = NULL;
      if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, NULL,
                                        &gEfiEventReadyToBootGuid, &ReadyToBoot))) {
        // Signalling one member of an event group signals the whole group, so a short-lived event
        // is enough to announce ReadyToBoot.
        gBS->SignalEvent(ReadyToBoot);
        gBS->CloseEvent(ReadyToBoot);
      }
    }
  } else {
    BmStopHotkeyService(NULL, NULL);
  }

  EFI_HANDLE Image = NULL;
  if (!Bbs) {
    // The expansion may replace the path through its pointer, so it gets a copy and the option
    // keeps its own.
    EFI_DEVICE_PATH_PROTOCOL *FilePath = DuplicateDevicePath(Option->FilePath);
    UINTN FileSize = 0;
    VOID *FileBuffer = ExpandRemovableMediaPath(&FilePath, &FileSize);
    if (FileBuffer == NULL) {
      if (FilePath != NULL) FreePool(FilePath);
      Error(BM_STATUS_IMAGE_NOT_LOADED);
      Option->Status = EFI_NOT_FOUND;
      // The boot did not happen: no BootCurrent may stay behind.
      EndBootAttempt(Temporary);
      return;
    }
    Progress(BM_STATUS_LOAD_IMAGE);
    EFI_STATUS Status =
        gBS->LoadImage(TRUE, BootManagerLibImageHandle(), FilePath, FileBuffer, FileSize, &Image);
    // LoadImage has made its own copy of the file, so both buffers can go whether it succeeded or
    // not.
    FreePool(FileBuffer);
    FreePool(FilePath);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_SECURITY_VIOLATION) {
        ShowSecureBootViolation();
        // A refused image is loaded but may never start: give its handle back.
        if (Image != NULL) gBS->UnloadImage(Image);
      }
      Error(BM_STATUS_IMAGE_NOT_LOADED);
      Option->Status = Status;
      EndBootAttempt(Temporary);
      return;
    }
  }

  // Runs after the image is loaded, so an option that cannot load causes no update. It may reset
  // the machine and not return. Options of another category, such as applications, are skipped.
  if ((Option->Attributes & LOAD_OPTION_CATEGORY) == LOAD_OPTION_CATEGORY_BOOT && PcdGetBool(PcdMemoryTypeInfoUpdate)) {
    UpdateMemoryTypeInformation();
  }

  BOOLEAN OnBitLocker = IsBootOptionOnBitLockerDisk(Option);
  POINTER_MODE_PROTOCOL *PointerMode = NULL;
  UINT32 SavedMode = 0;
  BOOLEAN Switched = FALSE;
  // The order of the tests matters: the mode is changed only after the current one was saved, and
  // Switched records that it must be put back.
  if (OnBitLocker && FactoryAsksPointerSwitch() && PcdGetBool(PcdPostErrorPointerModeSwitch) &&
      !EFI_ERROR(LocatePointerModeProtocol(&PointerMode)) && PointerMode != NULL &&
      !EFI_ERROR(PointerMode->GetMode(&SavedMode))) {
    UINT32 Off = POINTER_MODE_TOUCH_OFF;
    Switched = !EFI_ERROR(PointerMode->SetMode(&Off));
  }
  // A fast boot may have left the USB host controllers unconnected. The PCD is set after success,
  // so they are connected once and a failure can be retried.
  if (OnBitLocker && IsFastBootActive() && !PcdGetBool(PcdUsbHostControllersConnected) &&
      !EFI_ERROR(ConnectUsbHostControllers())) {
    PcdSetBoolS(PcdUsbHostControllersConnected, TRUE);
  }

  if (!Bbs) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) && Loaded != NULL) {
      // The image gets the option's own buffer, not a copy, so OptionalData must stay allocated
      // while the image runs.
      Loaded->LoadOptionsSize = Option->OptionalDataSize;
      Loaded->LoadOptions = Option->OptionalData;
      Loaded->ParentHandle = NULL;
    }
    gBS->SetWatchdogTimer(kWatchdogSeconds, 0, 0, NULL);
    Progress(BM_STATUS_START_IMAGE);
    if (Option->ExitData != NULL) {
      // The record may be booted more than once: the last attempt's data goes.
      FreePool(Option->ExitData);
      Option->ExitData = NULL;
      Option->ExitDataSize = 0;
    }
    // Comes back only when the image exits or fails to start; an operating system that takes over
    // does not return here.
    EFI_STATUS Status = gBS->StartImage(Image, &Option->ExitDataSize, &Option->ExitData);
    // The pointer mode is restored before the status is handled, so the setup or menu that follows
    // has the saved mode again.
    if (Switched) PointerMode->SetMode(&SavedMode);
    Option->Status = Status;
    if (EFI_ERROR(Status)) Error(BM_STATUS_START_IMAGE_FAILED);
    gBS->SetWatchdogTimer(0, 0, 0, NULL);
    EFI_BOOT_LOGO_PROTOCOL *BootLogo = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiBootLogoProtocolGuid, NULL, (VOID **)&BootLogo)) && BootLogo != NULL) {
      // A NULL image tells the logo protocol that the boot logo is no longer on the screen.
      BootLogo->SetBootLogo(BootLogo, NULL, 0, 0, 0, 0);
    }
    EndBootAttempt(Temporary);
    return;
  }

  // The callback gets the whole option. No status is set here, so LaunchBootOption returns what
  // Option->Status holds afterwards.
  if (mLegacyBoot != NULL) {
    // A legacy boot that returns did not happen: no BootCurrent may stay behind.
    mLegacyBoot(Option);
    if (Switched) PointerMode->SetMode(&SavedMode);
    EndBootAttempt(Temporary);
    return;
  }
  // A BBS option without a registered legacy boot: the same clean-up runs, then the option is
  // reported as unsupported.
  if (Switched) PointerMode->SetMode(&SavedMode);
  Option->Status = EFI_UNSUPPORTED;
  EndBootAttempt(Temporary);
}

// Wraps BootLoadOption with the network preparation and the screen clearing, and hands back the
// status left in the option.
EFI_STATUS LaunchBootOption(BOOT_OPTION *Option) {
  if (Option == NULL) return EFI_INVALID_PARAMETER;
  if (IsNetworkBootOption(Option)) {
    PRE_NETWORK_BOOT_PROTOCOL *PreNetwork = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gPreNetworkBootProtocolGuid, NULL, (VOID **)&PreNetwork)) &&
        PreNetwork != NULL && PreNetwork->Prepare != NULL) {
      // Must run before BootLoadOption, which loads the boot file over the network.
      PreNetwork->Prepare();
    }
    if (gST->ConOut != NULL) gST->ConOut->ClearScreen(gST->ConOut);
  }
  BootLoadOption(Option);
  // Clears what the returned image or a message left on the console; ConOut can be NULL when there
  // is no console.
  if (gST->ConOut != NULL) gST->ConOut->ClearScreen(gST->ConOut);
  return Option->Status;
}
