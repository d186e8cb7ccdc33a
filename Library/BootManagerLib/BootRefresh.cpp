/** @file
  Enumeration and refresh of boot options: candidate options for the devices
  present, and the refresh that adds options for new devices, renames managed
  options whose device shows a new name, drops stale ones from BootOrder and
  merges an operating-system loader option with the auto-created option of
  its disk, keeping backup copies ("Boot%08X") of what it replaces.
**/
#include "BootManagerLibInternal.h"

#include <Guid/SetupOptionsVariable.h>
#include <Library/PrintLib.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/BootOptionFilter.h>
#include <Protocol/LoadFile.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/SimpleFileSystem.h>

namespace {

// Looked up on first use by IsDescriptionProtected and kept until BmForgetBdsTable.
PLATFORM_BDS_TABLE_PROTOCOL *mBdsTable = NULL;

// "Boot%08X": the backup of an option replaced by the refresh.
constexpr UINTN kBackupNameLength = 13;
// Eight digits keep a backup name distinct from the option's own four-digit name: number 3 gives
// "Boot00000003", 12 characters plus the terminator.
VOID MakeBackupName(CHAR16 (&Name)[kBackupNameLength], UINT16 Number) {
  UnicodeSPrint(Name, sizeof(Name), u"Boot%08X", (UINT32)Number);
}

UINT32 CategoryFlags(UINT32 Category) { return Category << BOOT_TRAILER_CATEGORY_SHIFT; }

BOOLEAN Admitted(BOOT_OPTION_FILTER_PROTOCOL *Filter, EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Filter == NULL || Filter->Filter == NULL) return TRUE;
  // Preset for every device: a filter that succeeds without answering admits it.
  BOOLEAN Include = TRUE;
  EFI_STATUS Status = Filter->Filter(Path, &Include);
  // A filter that fails admits the device as well; only a successful call that clears Include
  // keeps it out.
  return EFI_ERROR(Status) || Include;
}

// Appends one candidate (copies of Description and Path); FALSE when out of memory.
BOOLEAN AppendCandidate(BOOT_OPTION **Array, UINTN *Count, CONST CHAR16 *Description, EFI_DEVICE_PATH_PROTOCOL *Path,
                        UINT32 Category) {
  // If this fails, ReallocatePool leaves the old array allocated, so the caller's candidates stay
  // usable.
  BOOT_OPTION *Grown = (BOOT_OPTION *)ReallocatePool(*Count * sizeof(BOOT_OPTION), (*Count + 1) * sizeof(BOOT_OPTION),
                                                     *Array);
  if (Grown == NULL) return FALSE;
  *Array = Grown;
  BOOT_OPTION_TRAILER Trailer = {CategoryFlags(Category), BOOT_OPTION_TRAILER_SIGNATURE};
  if (EFI_ERROR(EfiBootManagerInitializeLoadOption(&Grown[*Count], LOAD_OPTION_NUMBER_UNASSIGNED,
                                                   LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, Description, Path, NULL,
                                                   0, &Trailer))) {
    // The array has already grown, but Count has not: the zeroed slot is outside the list and the
    // next append reuses it.
    ZeroMem(&Grown[*Count], sizeof(BOOT_OPTION));
    return FALSE;
  }
  *Count += 1;
  return TRUE;
}


BOOLEAN HasProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  VOID *Interface = NULL;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}


BOOLEAN IsAutoCreated(CONST BOOT_OPTION *Option) {
  // The size is compared first, so the GUID is not read from shorter data.
  return Option->OptionalDataSize == BM_AUTO_CREATED_OPTIONAL_DATA_SIZE && Option->OptionalData != NULL &&
         CompareGuid((CONST EFI_GUID *)Option->OptionalData, &gAutoCreatedBootOptionGuid);
}

BOOLEAN StartsWithHardDrive(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != NULL && DevicePathType(Path) == MEDIA_DEVICE_PATH && DevicePathSubType(Path) == MEDIA_HARDDRIVE_DP;
}

BOOLEAN IsManaged(CONST BOOT_OPTION *Option) { return (Option->Trailer.Flags & BOOT_TRAILER_MANAGED) != 0; }
BOOLEAN IsExcluded(CONST BOOT_OPTION *Option) { return (Option->Trailer.Flags & BOOT_TRAILER_EXCLUDED) != 0; }

// Path A equals B over A's size (B at least as long).
BOOLEAN PathStartsWith(CONST EFI_DEVICE_PATH_PROTOCOL *B, CONST EFI_DEVICE_PATH_PROTOCOL *A) {
  if (A == NULL || B == NULL) return FALSE;
  UINTN SizeA = GetDevicePathSize(A), SizeB = GetDevicePathSize(B);
  // Both sizes include the end node, so A's end node must match as well. A longer B that has
  // another node where A ends does not match.
  return SizeA != 0 && SizeB >= SizeA && CompareMem(A, B, SizeA) == 0;
}

BOOLEAN SameFullPath(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == NULL || B == NULL) return FALSE;
  UINTN Size = GetDevicePathSize(A);
  return Size != 0 && Size == GetDevicePathSize(B) && CompareMem(A, B, Size) == 0;
}

// Two missing texts are not the same: NULL on either side gives FALSE.
BOOLEAN SameText(CONST CHAR16 *A, CONST CHAR16 *B) { return A != NULL && B != NULL && StrCmp(A, B) == 0; }

// TRUE when some handle of Protocol has a path that (end node excluded)
// starts Path; Handle receives the first.
BOOLEAN FindHandleByPathPrefix(EFI_GUID *Protocol, CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN SkipBlockIo,
                               EFI_HANDLE *Found) {
  if (Path == NULL || !IsDevicePathValid(Path, 0)) return FALSE;
  UINTN PathSize = GetDevicePathSize(Path);
  UINTN Count = 0;
  EFI_HANDLE *Handles = BmHandlesOf(Protocol, &Count);
  BOOLEAN Match = FALSE;
  for (UINTN Index = 0; Index < Count && !Match; Index++) {
    if (SkipBlockIo && HasProtocol(Handles[Index], &gEfiBlockIoProtocolGuid)) continue;
    EFI_DEVICE_PATH_PROTOCOL *HandlePath = BmValidPathOf(Handles[Index]);
    if (HandlePath == NULL) continue;
    // Dropping the end node is what lets a device match paths that continue below it. A disk's
    // handle path is thus a prefix of a path naming a file on one of its partitions, so the disk
    // alone is enough for a match here.
    UINTN Prefix = GetDevicePathSize(HandlePath) - END_DEVICE_PATH_LENGTH;
    if (Prefix <= PathSize && CompareMem(HandlePath, Path, Prefix) == 0) {
      Match = TRUE;
      if (Found != NULL) *Found = Handles[Index];
    }
  }
  if (Handles != NULL) FreePool(Handles);
  return Match;
}

// Reads a whole variable into pool (NULL when it cannot be read).
VOID *ReadVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN *Size) {
  return GetGlobalVariableAlloc(Name, Guid, Size);
}

VOID DeleteVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  // Under UEFI, SetVariable with size zero deletes the variable.
  gRT->SetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, 0, 0, NULL);
}

VOID DeleteBootVariable(UINT16 Number) {
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
  DeleteVariable(Name, &gEfiGlobalVariableGuid);
}

VOID DeleteBackup(UINT16 Number) {
  CHAR16 Name[kBackupNameLength];
  MakeBackupName(Name, Number);
  DeleteVariable(Name, &gSetupOptionsVariableGuid);
}

BOOLEAN BootVariableExists(UINT16 Number) {
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
  UINTN Size = 0;
  // A probe with an empty buffer: EFI_BUFFER_TOO_SMALL proves that the variable exists without
  // reading it.
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiGlobalVariableGuid, NULL, &Size, NULL);
  return Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS;
}

// The "device missing" step: restore E from its backup when the backup still
// has its device (or is managed), else forget E.
BOOLEAN ReconcileMissingDevice(BOOT_OPTION *E, BOOT_OPTION *Candidates, UINTN *CandidateCount) {
  // Each path returns TRUE, which tells the refresh that E is dealt with and must not go through
  // its stale check.
  UINT16 Number = (UINT16)E->OptionNumber;
  CHAR16 Name[kBackupNameLength];
  MakeBackupName(Name, Number);
  BOOT_OPTION Backup;
  ZeroMem(&Backup, sizeof(Backup));
  if (!EFI_ERROR(EfiBootManagerVariableToLoadOption(Name, &Backup, &gSetupOptionsVariableGuid))) {
    // Taking the match also removes it from the candidates, so the device that gets its old option
    // back is not added again as a new one.
    if (IsManaged(&Backup) || TakeMatchingEnumeratedOption(&Backup, Candidates, CandidateCount)) {
      // The backup's name holds eight digits; its number is E's.
      Backup.OptionNumber = Number;
      Backup.OptionType = LOAD_OPTION_TYPE_BOOT;
      EFI_STATUS Status = EfiBootManagerLoadOptionToVariable(&Backup);
      EfiBootManagerFreeLoadOption(&Backup);
      if (EFI_ERROR(Status)) return TRUE;  // the backup stays for another try
      // The backup goes only after the option has been written, so a failed write leaves something
      // to restore from.
      DeleteBackup(Number);
      EfiBootManagerFreeLoadOption(E);
      BOOT_OPTION Reread;
      // The in-memory entry has to follow the store, since later passes work on the list. The
      // plain copy hands Reread's buffers to E. If the reread fails, E keeps only its number, and
      // its NULL FilePath makes those passes skip it.
      if (!EFI_ERROR(LoadBootOptionByNumber(Number, &Reread))) {
        *E = Reread;
      } else {
        ZeroMem(E, sizeof(*E));
        E->OptionNumber = Number;
      }
      return TRUE;
    }
    EfiBootManagerFreeLoadOption(&Backup);
  }
  EfiBootManagerDeleteLoadOptionVariable(Number, LOAD_OPTION_TYPE_BOOT);
  // The call above only takes the number out of the boot order lists; the option variable needs
  // its own delete.
  DeleteBootVariable(Number);
  DeleteBackup(Number);
  return TRUE;
}

}  // namespace

// The returned path belongs to the handle and must not be freed. A malformed path is reported as
// NULL, so callers can measure and compare the result without checking it again.
EFI_DEVICE_PATH_PROTOCOL *BmValidPathOf(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) return NULL;
  return Path != NULL && IsDevicePathValid(Path, 0) ? Path : NULL;
}

// The caller frees the returned buffer. On failure Count is set back to 0, so a loop over the
// result simply does not run.
EFI_HANDLE *BmHandlesOf(EFI_GUID *Protocol, UINTN *Count) {
  EFI_HANDLE *Handles = NULL;
  *Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, NULL, Count, &Handles))) {
    *Count = 0;
    return NULL;
  }
  return Handles;
}

VOID BmForgetBdsTable(VOID) { mBdsTable = NULL; }

BOOT_OPTION *EFIAPI BmEnumerateBootOptions(UINTN *Count) {
  if (Count == NULL) return NULL;
  *Count = 0;
  BOOT_OPTION *Options = NULL;
  BOOT_OPTION_FILTER_PROTOCOL *Filter = NULL;
  // The filter is optional: without it Admitted lets each device through.
  if (EFI_ERROR(gBS->LocateProtocol(&gBootOptionFilterProtocolGuid, NULL, (VOID **)&Filter))) Filter = NULL;

  // Block devices: removable media first, then fixed disks; partitions are
  // reached through their disk.
  UINTN BlockCount = 0;
  EFI_HANDLE *Blocks = BmHandlesOf(&gEfiBlockIoProtocolGuid, &BlockCount);
  for (UINTN Pass = 0; Pass < 2; Pass++) {
    BOOLEAN WantRemovable = Pass == 0;
    for (UINTN Index = 0; Index < BlockCount; Index++) {
      EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
      if (EFI_ERROR(gBS->HandleProtocol(Blocks[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
          BlockIo == NULL || BlockIo->Media == NULL)
        continue;
      // RemovableMedia is reduced to a strict TRUE or FALSE before it is compared with the pass.
      // Each whole device therefore lands in exactly one pass, and the candidate order, which is
      // also the order in which new options are added, puts removable ones first.
      if (BlockIo->Media->LogicalPartition || (BlockIo->Media->RemovableMedia != FALSE) != WantRemovable) continue;
      EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(Blocks[Index]);
      if (Path == NULL) continue;
      CHAR16 *Description = BmGetBootDescription(Blocks[Index]);
      if (Description == NULL) continue;
      if (Admitted(Filter, Path)) {
        // A failed append loses only this device; those already collected remain and the loop goes
        // on.
        AppendCandidate(&Options, Count, Description, Path,
                        WantRemovable ? BOOT_CATEGORY_REMOVABLE : BOOT_CATEGORY_FIXED);
      }
      FreePool(Description);
    }
  }
  if (Blocks != NULL) FreePool(Blocks);

  // File systems that no block device carries.
  UINTN FsCount = 0;
  EFI_HANDLE *FileSystems = BmHandlesOf(&gEfiSimpleFileSystemProtocolGuid, &FsCount);
  for (UINTN Index = 0; Index < FsCount; Index++) {
    // A file system on a block device is already covered by its disk above.
    if (HasProtocol(FileSystems[Index], &gEfiBlockIoProtocolGuid)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(FileSystems[Index]);
    if (Path == NULL || !Admitted(Filter, Path)) continue;
    AppendCandidate(&Options, Count, BM_NON_BLOCK_BOOT_DEVICE_DESCRIPTION, Path, BOOT_CATEGORY_OTHER);
  }
  if (FileSystems != NULL) FreePool(FileSystems);

  // Network boot devices, only while network boot is on.
  if (IsNetworkBootEnabled()) {
    UINTN LoadFileCount = 0;
    EFI_HANDLE *LoadFiles = BmHandlesOf(&gEfiLoadFileProtocolGuid, &LoadFileCount);
    for (UINTN Index = 0; Index < LoadFileCount; Index++) {
      EFI_DEVICE_PATH_PROTOCOL *Path = BmValidPathOf(LoadFiles[Index]);
      if (Path == NULL || !Admitted(Filter, Path)) continue;
      CHAR16 *Generic = BmGetMiscDescription(LoadFiles[Index]);
      if (Generic == NULL) continue;
      CHAR16 *Controller = GetControllerNameOfDevice(LoadFiles[Index]);
      CHAR16 *Description = Generic;
      if (Controller != NULL) {
        // Room for both names, the three characters " - " and the terminator: names of 4 and 6
        // characters need 4 + 3 + 6 + 1 = 14.
        UINTN Max = StrLen(Generic) + 3 + StrLen(Controller) + 1;
        Description = (CHAR16 *)AllocateZeroPool(Max * sizeof(CHAR16));
        if (Description != NULL) UnicodeSPrint(Description, Max * sizeof(CHAR16), u"%s - %s", Generic, Controller);
        FreePool(Controller);
      }
      if (Description != NULL) AppendCandidate(&Options, Count, Description, Path, BOOT_CATEGORY_OTHER);
      // Generic doubles as the description when there is no controller name, so the joined text is
      // freed only when it is a separate buffer. The candidate holds its own copy.
      if (Description != Generic && Description != NULL) FreePool(Description);
      FreePool(Generic);
    }
    if (LoadFiles != NULL) FreePool(LoadFiles);
  }

  // An array can exist with nothing in it, when the first append allocated but could not fill its
  // slot. Callers get NULL in that case.
  if (*Count == 0 && Options != NULL) {
    FreePool(Options);
    Options = NULL;
  }
  return Options;
}

// Protected options are left out of both the merge and the renaming in the refresh. The comparison
// is exact, including case, and BBS options are never protected.
BOOLEAN EFIAPI IsDescriptionProtected(CONST BOOT_OPTION *Option) {
  if (Option == NULL || Option->Description == NULL || IsBbsBootOption(Option)) return FALSE;
  if (mBdsTable == NULL &&
      EFI_ERROR(gBS->LocateProtocol(&gPlatformBdsTableProtocolGuid, NULL, (VOID **)&mBdsTable))) {
    mBdsTable = NULL;
  }
  if (mBdsTable == NULL || mBdsTable->DescriptionList == NULL) return FALSE;
  CONST BDS_DESCRIPTION_LIST *List = mBdsTable->DescriptionList;
  if (List->Strings == NULL || List->Count == 0) return FALSE;
  for (UINTN Index = 0; Index < List->Count; Index++) {
    if (List->Strings[Index] != NULL && StrCmp(List->Strings[Index], Option->Description) == 0) return TRUE;
  }
  return FALSE;
}

// Copies the variable's raw bytes, so attributes, optional data and trailer survive unchanged. To
// chooses the backup's name and may differ from From; an earlier backup under that name is
// overwritten.
EFI_STATUS EFIAPI BackupBootOption(UINT16 From, UINT16 To) {
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, From);
  UINTN Size = 0;
  VOID *Bytes = ReadVariable(Name, &gEfiGlobalVariableGuid, &Size);
  if (Bytes == NULL) return EFI_NOT_FOUND;
  CHAR16 Backup[kBackupNameLength];
  MakeBackupName(Backup, To);
  EFI_STATUS Status = BmSetVariableAndReportStatusCodeOnError(Backup, &gSetupOptionsVariableGuid,
                                                             BM_VARIABLE_NV_BS_RT, Size, Bytes);
  FreePool(Bytes);
  return Status;
}

// Description and path must both match. The match is removed from Candidates, which shortens the
// list and moves later entries, so indexes held by the caller may no longer be valid.
BOOLEAN EFIAPI TakeMatchingEnumeratedOption(CONST BOOT_OPTION *Key, BOOT_OPTION *Candidates, UINTN *Count) {
  if (Key == NULL || Candidates == NULL || Count == NULL) return FALSE;
  for (UINTN Index = 0; Index < *Count; Index++) {
    if (SameText(Candidates[Index].Description, Key->Description) &&
        PathStartsWith(Key->FilePath, Candidates[Index].FilePath)) {
      RemoveLoadOptionAt(Candidates, Count, Index);
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN EFIAPI FindBlockIoHandleByPath(CONST BOOT_OPTION *Option, EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  if (Option == NULL) return FALSE;
  EFI_HANDLE Found = NULL;
  // On this return the caller's BlockIo is not written, so it must not be read after FALSE.
  if (!FindHandleByPathPrefix(&gEfiBlockIoProtocolGuid, Option->FilePath, FALSE, &Found)) return FALSE;
  if (BlockIo != NULL) {
    *BlockIo = NULL;
    gBS->HandleProtocol(Found, &gEfiBlockIoProtocolGuid, (VOID **)BlockIo);
  }
  return TRUE;
}

BOOLEAN EFIAPI FindFileSystemHandleByPath(CONST BOOT_OPTION *Option) {
  return Option != NULL &&
         FindHandleByPathPrefix(&gEfiSimpleFileSystemProtocolGuid, Option->FilePath, TRUE, NULL);
}

BOOLEAN EFIAPI FindLoadFileHandleByPath(CONST BOOT_OPTION *Option) {
  return Option != NULL && FindHandleByPathPrefix(&gEfiLoadFileProtocolGuid, Option->FilePath, FALSE, NULL);
}

// Deals with managed options that no candidate matches: an active one is put back from its backup
// if there is one, an inactive one leaves BootOrder. It walks a private copy of BootOrder, so
// deletions made on the way do not shift the loop.
VOID EFIAPI RestoreMissingManagedOptions(CONST BOOT_OPTION *Candidates, UINTN Count) {
  UINTN OrderSize = 0;
  UINT16 *Order = (UINT16 *)ReadVariable(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &OrderSize);
  if (Order == NULL) return;
  for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16); Index++) {
    UINT16 Number = ReadUnaligned16(&Order[Index]);
    BOOT_OPTION Option;
    if (EFI_ERROR(LoadBootOptionByNumber(Number, &Option))) continue;
    BOOLEAN Present = FALSE;
    if (IsBbsBootOption(&Option) || !IsManaged(&Option) || IsExcluded(&Option)) {
      Present = TRUE;  // not the refresh's to restore
    }
    for (UINTN K = 0; K < Count && !Present && Candidates != NULL; K++) {
      Present = Candidates[K].OptionType == Option.OptionType &&
                SameText(Candidates[K].Description, Option.Description) &&
                PathStartsWith(Candidates[K].FilePath, Option.FilePath);
    }
    if (!Present) {
      // An active option without a backup is left as it is, still listed.
      if ((Option.Attributes & LOAD_OPTION_ACTIVE) != 0) {
        CHAR16 Backup[kBackupNameLength];
        MakeBackupName(Backup, Number);
        UINTN Size = 0;
        VOID *Bytes = ReadVariable(Backup, &gSetupOptionsVariableGuid, &Size);
        if (Bytes != NULL) {
          CHAR16 Name[BM_OPTION_NAME_LENGTH];
          BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
          // Written back as raw bytes under the same number, so its place in BootOrder does not
          // change. The backup is deleted only if this write succeeds.
          if (!EFI_ERROR(BmSetVariableAndReportStatusCodeOnError(Name, &gEfiGlobalVariableGuid,
                                                                 BM_VARIABLE_NV_BS_RT, Size, Bytes))) {
            DeleteVariable(Backup, &gSetupOptionsVariableGuid);
          }
          FreePool(Bytes);
        }
      } else {
        DeleteFromOrderVariable(EFI_BOOT_ORDER_VARIABLE_NAME, Number);
      }
    }
    EfiBootManagerFreeLoadOption(&Option);
  }
  FreePool(Order);
}

// Returns TRUE when the option has been dealt with, and FALSE when the caller should still test it
// for being stale. It may shorten Candidates and rewrite or delete boot variables, while the
// Existing array keeps entries whose variable is gone.
BOOLEAN EFIAPI ReconcileManagedBootOption(BOOT_OPTION *Existing, UINTN ExistCount, UINTN Index,
                                          BOOT_OPTION *Candidates, UINTN *CandidateCount) {
  if (Existing == NULL || Candidates == NULL || CandidateCount == NULL || Index >= ExistCount) return FALSE;
  BOOT_OPTION *E = &Existing[Index];
  // An earlier merge in the same refresh may have deleted this option's variable although Existing
  // still lists it; merging it again would act on an option that no longer exists.
  if (E->OptionNumber > 0xFFFF || E->FilePath == NULL || !BootVariableExists((UINT16)E->OptionNumber)) return FALSE;
  UINT16 Number = (UINT16)E->OptionNumber;

  // The option's full path: a hard-drive short form names a partition that
  // must still be there with the file on it.
  EFI_DEVICE_PATH_PROTOCOL *Path = DuplicateDevicePath(E->FilePath);
  if (Path == NULL) return FALSE;
  if (StartsWithHardDrive(Path)) {
    ExpandHardDriveShortPath(&Path);
    UINTN FileSize = 0;
    // The file is read only to prove that it is there; its content is not used.
    VOID *File = Path != NULL ? BmGetFileBufferByFilePath(TRUE, Path, &FileSize) : NULL;
    if (File == NULL) {
      if (Path != NULL) FreePool(Path);
      return ReconcileMissingDevice(E, Candidates, CandidateCount);
    }
    FreePool(File);
  }

  // Does the option (on its full path) lead to a device present now?
  EFI_DEVICE_PATH_PROTOCOL *Saved = E->FilePath;
  E->FilePath = Path;
  BOOLEAN Present = FindBlockIoHandleByPath(E, NULL) || FindFileSystemHandleByPath(E) || FindLoadFileHandleByPath(E);
  E->FilePath = Saved;
  // The count itself means "no candidate"; it stays that way when the device is absent.
  UINTN K = *CandidateCount;
  if (Present) {
    for (UINTN C = 0; C < *CandidateCount; C++) {
      // A candidate with exactly this path stands for the option itself, so there is nothing to
      // merge it with.
      if (Candidates[C].FilePath == NULL || SameFullPath(Candidates[C].FilePath, Path)) continue;
      if (MatchDevicePathNodes(Candidates[C].FilePath, Path)) {
        K = C;
        break;
      }
    }
  }
  FreePool(Path);
  if (K == *CandidateCount) return FALSE;

  // f: the auto-created option the refresh made earlier for the same device.
  INTN F = EfiBootManagerFindLoadOption(&Candidates[K], Existing, ExistCount, FALSE);
  BOOT_OPTION O;
  ZeroMem(&O, sizeof(O));
  BOOLEAN HaveO = !EFI_ERROR(LoadBootOptionByNumber(Number, &O));
  if (F < 0) {
    // The option already absorbed this device's auto-created one in an earlier refresh. Without
    // removing the candidate, the refresh would see a new device and add the auto-created option
    // again. If the option is not marked as absorbed, the candidate stays and may still be added.
    if (HaveO && (O.Trailer.Flags & BOOT_TRAILER_ABSORBED) != 0) RemoveLoadOptionAt(Candidates, CandidateCount, K);
    if (HaveO) EfiBootManagerFreeLoadOption(&O);
    return TRUE;
  }
  BOOT_OPTION *AutoOption = &Existing[F];
  UINT16 AutoNumber = (UINT16)AutoOption->OptionNumber;
  // The device already has an option, so its candidate must not produce another. From here on K no
  // longer refers to it.
  RemoveLoadOptionAt(Candidates, CandidateCount, K);
  if (!HaveO || AutoOption->OptionNumber > 0xFFFF) {
    if (HaveO) EfiBootManagerFreeLoadOption(&O);
    return TRUE;
  }
  if (IsManaged(AutoOption)) {
    // The loader option takes over the auto-created option's number, place and
    // trailer. Its own variable and BootOrder entry go only once it is
    // written there: a failed write must not lose it.
    O.Trailer = AutoOption->Trailer;
    O.Trailer.Flags |= BOOT_TRAILER_ABSORBED;
    // The copy must be made before the write below replaces the variable. With auto-created option
    // 2 and loader option 5, Boot0002 is saved as Boot00000002, the loader is written as Boot0002,
    // and then number 5 is removed.
    BackupBootOption(AutoNumber, AutoNumber);
    O.OptionNumber = AutoNumber;
    if (!EFI_ERROR(EfiBootManagerLoadOptionToVariable(&O)) && Number != AutoNumber) {
      EfiBootManagerDeleteLoadOptionVariable(Number, LOAD_OPTION_TYPE_BOOT);
      DeleteBootVariable(Number);
    }
  } else {
    // Here the loader keeps its own number, so the backup is filed under that number. With
    // auto-created option 2 and loader option 5, Boot0002 is saved as Boot00000005 and removed;
    // ReconcileMissingDevice can later restore it as Boot0005 if the loader's file disappears.
    BackupBootOption(AutoNumber, Number);
    EfiBootManagerDeleteLoadOptionVariable(AutoNumber, LOAD_OPTION_TYPE_BOOT);
    DeleteBootVariable(AutoNumber);
    O.Trailer.Flags |= BOOT_TRAILER_ABSORBED;
    O.OptionNumber = Number;
    EfiBootManagerLoadOptionToVariable(&O);
  }
  EfiBootManagerFreeLoadOption(&O);
  return TRUE;
}

// Runs only when the marker protocol is installed; otherwise the lookup error is returned and no
// option is touched. The order of the steps matters: backups are restored before the existing
// options are read, and merging consumes candidates before the remaining ones are added as new.
EFI_STATUS EFIAPI EfiBootManagerRefreshAllBootOption(VOID) {
  VOID *Marker = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gFullBootRequiredProtocolGuid, NULL, &Marker);
  if (EFI_ERROR(Status)) return Status;

  UINTN CandidateCount = 0;
  BOOT_OPTION *Candidates = BmEnumerateBootOptions(&CandidateCount);
  RestoreMissingManagedOptions(Candidates, CandidateCount);
  UINTN ExistCount = 0;
  BOOT_OPTION *Existing = GetBootOptionList(&ExistCount);

  // Every candidate is an auto-created option; one that cannot carry the mark
  // is not offered.
  for (UINTN Index = 0; Index < CandidateCount;) {
    VOID *Mark = AllocateCopyPool(sizeof(EFI_GUID), &gAutoCreatedBootOptionGuid);
    if (Mark == NULL) {
      // Removal brings the next candidate to this index, so Index is not advanced.
      RemoveLoadOptionAt(Candidates, &CandidateCount, Index);
      continue;
    }
    Candidates[Index].OptionalData = (UINT8 *)Mark;
    Candidates[Index].OptionalDataSize = sizeof(EFI_GUID);
    Index++;
  }

  // Options on disks and auto-created options: merge, restore or drop.
  for (UINTN Index = 0; Index < ExistCount; Index++) {
    BOOT_OPTION *E = &Existing[Index];
    if (E->FilePath == NULL || IsDescriptionProtected(E) || IsBbsBootOption(E)) continue;
    // Other options, such as one with a full path and no auto-created mark, are not merged or
    // dropped by this loop.
    if (!StartsWithHardDrive(E->FilePath) && !IsAutoCreated(E)) continue;
    if (ReconcileManagedBootOption(Existing, ExistCount, Index, Candidates, &CandidateCount)) continue;
    // The stale option loses its place in the boot order, but its Boot variable is not deleted.
    // Managed options are exempt and stay listed while their device is away.
    if (EfiBootManagerFindLoadOption(E, Candidates, CandidateCount, TRUE) < 0 && !IsManaged(E) &&
        E->OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) {
      EfiBootManagerDeleteLoadOptionVariable(E->OptionNumber, LOAD_OPTION_TYPE_BOOT);
    }
  }

  for (UINTN Index = 0; Index < ExistCount; Index++) {
    // Changes the in-memory copy only. Candidates carry exactly LOAD_OPTION_ACTIVE, so without
    // this a managed option with other attributes would fail the comparison below and miss its new
    // name.
    if (IsManaged(&Existing[Index])) Existing[Index].Attributes = LOAD_OPTION_ACTIVE;
  }

  // A managed option whose device now reports another name takes the name.
  for (UINTN C = 0; C < CandidateCount; C++) {
    BOOT_OPTION *Candidate = &Candidates[C];
    for (UINTN Index = 0; Index < ExistCount; Index++) {
      BOOT_OPTION *E = &Existing[Index];
      if (E->FilePath == NULL || E->Description == NULL || !IsManaged(E) || IsExcluded(E)) continue;
      if (IsDescriptionProtected(E)) continue;
      if ((E->Trailer.Flags & BOOT_TRAILER_CATEGORY_MASK) != (Candidate->Trailer.Flags & BOOT_TRAILER_CATEGORY_MASK))
        continue;
      if (E->OptionType != Candidate->OptionType || SameText(E->Description, Candidate->Description)) continue;
      // Apart from the description everything compared must be equal, so that a different name is
      // the sole difference and the option surely stands for the same device.
      if (!SameFullPath(E->FilePath, Candidate->FilePath) || E->Attributes != Candidate->Attributes) continue;
      if (E->OptionalDataSize != Candidate->OptionalDataSize ||
          (E->OptionalDataSize != 0 &&
           (E->OptionalData == NULL || CompareMem(E->OptionalData, Candidate->OptionalData, E->OptionalDataSize) != 0)))
        continue;
      CHAR16 *Name = (CHAR16 *)AllocateCopyPool(StrSize(Candidate->Description), Candidate->Description);
      if (Name == NULL) break;
      FreePool(E->Description);
      // The list entry takes the name as well as the variable, because the loop that adds new
      // devices compares against this list.
      E->Description = Name;
      if (E->OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) EfiBootManagerLoadOptionToVariable(E);
      break;
    }
  }

  // New devices get new options.
  for (UINTN C = 0; C < CandidateCount; C++) {
    if (EfiBootManagerFindLoadOption(&Candidates[C], Existing, ExistCount, TRUE) < 0) {
      // The candidate has no number yet: the call picks a free one, appends it to the end of
      // BootOrder and writes the option.
      EfiBootManagerAddLoadOptionVariable(&Candidates[C]);
    }
  }

  if (Candidates != NULL) EfiBootManagerFreeLoadOptions(Candidates, CandidateCount);
  if (Existing != NULL) EfiBootManagerFreeLoadOptions(Existing, ExistCount);
  // The registered legacy refresh runs last, after both lists are freed, and its status becomes
  // the result. Failures of single options above are not reported.
  BM_LEGACY_REFRESH LegacyRefresh = BmRegisteredLegacyRefresh();
  return LegacyRefresh != NULL ? LegacyRefresh() : EFI_SUCCESS;
}
