/** @file
  Console variables (ConIn, ConOut, ErrOut and their *Dev lists) and the
  reversible modification of ConIn.

  The ConIn modification must always be undoable: the backup exists before
  the marker says "modified", and the restore removes the backup only after
  ConIn has been written back, the marker last of all.
**/
#include "BootManagerLibInternal.h"

namespace {

struct ConsoleVariable {
  CONST CHAR16 *Name;
  UINT32 Attributes;
};
constexpr ConsoleVariable kConsoleVariables[] = {
    {u"ConIn", BM_VARIABLE_NV_BS_RT},  {u"ConOut", BM_VARIABLE_NV_BS_RT}, {u"ErrOut", BM_VARIABLE_NV_BS_RT},
    {u"ConInDev", BM_VARIABLE_BS_RT}, {u"ConOutDev", BM_VARIABLE_BS_RT}, {u"ErrOutDev", BM_VARIABLE_BS_RT},
};

// The names of "%sBackup" and "%sModify" for "ConIn".
constexpr CONST CHAR16 *kConInBackupName = u"ConInBackup";
constexpr CONST CHAR16 *kConInModifyName = u"ConInModify";

// A console variable as a multi-instance path in *Path (NULL: missing, or not
// a well-formed path of exactly its stored size, which counts as empty). An
// error only when a variable that is there cannot be read now.
EFI_STATUS ReadConsolePath(CONST CHAR16 *Name, CONST EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = NULL;
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &Size, NULL);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL *Data = (EFI_DEVICE_PATH_PROTOCOL *)GetGlobalVariableAlloc(Name, Guid, &Size);
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  if (!IsDevicePathValid(Data, Size) || GetDevicePathSize(Data) != Size) {
    FreePool(Data);
    return EFI_SUCCESS;
  }
  *Path = Data;
  return EFI_SUCCESS;
}

// Multi's instances followed by Instance as one more.
EFI_DEVICE_PATH_PROTOCOL *AppendInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Multi,
                                         CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  UINTN InstanceSize = GetDevicePathSize(Instance);
  if (InstanceSize == 0) return NULL;
  if (Multi == NULL) return DuplicateDevicePath(Instance);
  UINTN MultiSize = GetDevicePathSize(Multi);
  if (MultiSize == 0) return NULL;
  UINT8 *Out = (UINT8 *)AllocatePool(MultiSize + InstanceSize);
  if (Out == NULL) return NULL;
  CopyMem(Out, Multi, MultiSize);
  ((EFI_DEVICE_PATH_PROTOCOL *)(Out + MultiSize - END_DEVICE_PATH_LENGTH))->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  CopyMem(Out + MultiSize, Instance, InstanceSize);
  return (EFI_DEVICE_PATH_PROTOCOL *)Out;
}

// TRUE when some instance of Multi is exactly Single (a longer or shorter path
// that merely shares a start is a different console).
BOOLEAN HasInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Multi, CONST EFI_DEVICE_PATH_PROTOCOL *Single) {
  UINTN SingleSize = GetDevicePathSize(Single);
  if (Multi == NULL || SingleSize == 0 || GetDevicePathSize(Multi) == 0) return FALSE;
  CONST UINT8 *Instance = (CONST UINT8 *)Multi;
  for (;;) {
    CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)Instance;
    while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
    UINTN Body = (UINTN)((CONST UINT8 *)Node - Instance);
    if (Body + END_DEVICE_PATH_LENGTH == SingleSize && CompareMem(Instance, Single, Body) == 0) return TRUE;
    if (IsDevicePathEnd(Node)) return FALSE;
    // An instance end may be longer than 4 bytes: the next instance starts after all of it.
    Instance = (CONST UINT8 *)NextDevicePathNode(Node);
  }
}

// The instances of Multi that do not begin with Prefix (Prefix's nodes followed
// by anything, or nothing) into *Kept, a new pool path (NULL when none remain).
// An instance shorter than Prefix never begins with it.
EFI_STATUS DropInstancesBeginningWith(CONST EFI_DEVICE_PATH_PROTOCOL *Multi, CONST EFI_DEVICE_PATH_PROTOCOL *Prefix,
                                      EFI_DEVICE_PATH_PROTOCOL **Kept) {
  *Kept = NULL;
  UINTN MultiSize = GetDevicePathSize(Multi);
  UINTN PrefixSize = GetDevicePathSize(Prefix);
  if (MultiSize == 0 || PrefixSize == 0) return EFI_INVALID_PARAMETER;
  UINTN PrefixBody = PrefixSize - END_DEVICE_PATH_LENGTH;
  UINT8 *Out = (UINT8 *)AllocatePool(MultiSize);
  if (Out == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN OutSize = 0;
  CONST UINT8 *Instance = (CONST UINT8 *)Multi;
  for (;;) {
    CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)Instance;
    while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
    UINTN Body = (UINTN)((CONST UINT8 *)Node - Instance);
    BOOLEAN Last = IsDevicePathEnd(Node);
    if (!(Body >= PrefixBody && CompareMem(Instance, Prefix, PrefixBody) == 0)) {
      CopyMem(Out + OutSize, Instance, Body);
      // A fresh 4-byte end: a copied instance end that is longer would claim bytes it does not have.
      SetDevicePathEndNode(Out + OutSize + Body);
      OutSize += Body + END_DEVICE_PATH_LENGTH;
      ((EFI_DEVICE_PATH_PROTOCOL *)(Out + OutSize - END_DEVICE_PATH_LENGTH))->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    }
    if (Last) break;
    Instance = (CONST UINT8 *)NextDevicePathNode(Node);
  }
  if (OutSize == 0) {
    FreePool(Out);
    return EFI_SUCCESS;
  }
  ((EFI_DEVICE_PATH_PROTOCOL *)(Out + OutSize - END_DEVICE_PATH_LENGTH))->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  *Kept = (EFI_DEVICE_PATH_PROTOCOL *)Out;
  return EFI_SUCCESS;
}

BOOLEAN VariableExists(CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &Size, NULL);
  return Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS;
}

EFI_STATUS DeleteVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, 0, 0, NULL);
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

}  // namespace

EFI_STATUS EFIAPI EfiBootManagerUpdateConsoleVariable(UINTN Index, CONST EFI_DEVICE_PATH_PROTOCOL *Add,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL *Remove) {
  if (Index >= sizeof(kConsoleVariables) / sizeof(kConsoleVariables[0])) return EFI_INVALID_PARAMETER;
  if (Add == Remove) return EFI_UNSUPPORTED;
  if ((Add != NULL && GetDevicePathSize(Add) == 0) || (Remove != NULL && GetDevicePathSize(Remove) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST ConsoleVariable &Variable = kConsoleVariables[Index];
  // Nothing is written unless every step worked: a half-done edit would drop consoles.
  EFI_DEVICE_PATH_PROTOCOL *Current = NULL;
  EFI_STATUS Status = ReadConsolePath(Variable.Name, &gEfiGlobalVariableGuid, &Current);
  if (EFI_ERROR(Status)) return Status;

  if (Remove != NULL && Current != NULL) {
    EFI_DEVICE_PATH_PROTOCOL *Kept = NULL;
    Status = DropInstancesBeginningWith(Current, Remove, &Kept);
    FreePool(Current);
    if (EFI_ERROR(Status)) return Status;
    Current = Kept;
  }
  if (Add != NULL && !HasInstance(Current, Add)) {
    // Instances beginning with Add (its children) make way for Add itself, last.
    EFI_DEVICE_PATH_PROTOCOL *Kept = NULL;
    if (Current != NULL) {
      Status = DropInstancesBeginningWith(Current, Add, &Kept);
      FreePool(Current);
      if (EFI_ERROR(Status)) return Status;
    }
    Current = AppendInstance(Kept, Add);
    if (Kept != NULL) FreePool(Kept);
    if (Current == NULL) return EFI_OUT_OF_RESOURCES;
  }
  // Written even when nothing changed; an empty result deletes the variable.
  UINTN Size = Current != NULL ? GetDevicePathSize(Current) : 0;
  Status = gRT->SetVariable((CHAR16 *)Variable.Name, &gEfiGlobalVariableGuid, Variable.Attributes, Size, Current);
  if (Current != NULL) FreePool(Current);
  return Status;
}

VOID EFIAPI BackupAndModifyConIn(CONST EFI_GUID *VendorGuid, CON_IN_MODIFIER Modifier) {
  if (VendorGuid == NULL) return;

  if (Modifier != NULL) {
    // Modify once: a second modification would overwrite the only way back.
    if (VariableExists(kConInModifyName, VendorGuid)) return;
    UINTN Size = 0;
    EFI_DEVICE_PATH_PROTOCOL *ConIn =
        (EFI_DEVICE_PATH_PROTOCOL *)GetGlobalVariableAlloc(u"ConIn", &gEfiGlobalVariableGuid, &Size);
    // Without a ConIn there is nothing that a backup could bring back.
    if (ConIn == NULL) return;
    if (EFI_ERROR(gRT->SetVariable((CHAR16 *)kConInBackupName, (EFI_GUID *)VendorGuid, BM_VARIABLE_NV_BS_RT, Size,
                                   ConIn))) {
      FreePool(ConIn);
      return;
    }
    UINT8 Marker = 1;
    if (EFI_ERROR(gRT->SetVariable((CHAR16 *)kConInModifyName, (EFI_GUID *)VendorGuid, BM_VARIABLE_NV_BS_RT,
                                   sizeof(Marker), &Marker))) {
      DeleteVariable(kConInBackupName, VendorGuid);
      FreePool(ConIn);
      return;
    }
    EFI_DEVICE_PATH_PROTOCOL *Modified = ConIn;
    UINTN ModifiedSize = Size;
    Modifier(&Modified, &ModifiedSize);
    if (Modified != NULL || ModifiedSize == 0) {
      gRT->SetVariable((CHAR16 *)u"ConIn", &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT, ModifiedSize, Modified);
    }
    if (Modified != NULL && Modified != ConIn) FreePool(Modified);
    FreePool(ConIn);
    return;
  }

  if (!VariableExists(kConInModifyName, VendorGuid)) return;
  if (VariableExists(kConInBackupName, VendorGuid)) {
    UINTN Size = 0;
    VOID *Backup = GetGlobalVariableAlloc(kConInBackupName, VendorGuid, &Size);
    if (Backup == NULL) return;  // there but unreadable now: keep the way back
    EFI_STATUS Status =
        gRT->SetVariable((CHAR16 *)u"ConIn", &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT, Size, Backup);
    FreePool(Backup);
    // Keep backup and marker until ConIn is back: a later restore tries again.
    if (EFI_ERROR(Status)) return;
    if (EFI_ERROR(DeleteVariable(kConInBackupName, VendorGuid))) return;
  }
  // The marker goes last (and alone when an earlier restore already put ConIn back).
  DeleteVariable(kConInModifyName, VendorGuid);
}
