/** @file
  The setting providers' shared SMM routines.
**/
#include <Library/SmmSettingLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmVariable.h>

namespace {

// Gives setting providers variable access, protocol callbacks and pending-copy names inside SMM.
// The variable routines share this cached protocol pointer, except the settings-service read,
// which uses the protocol its caller passes. Reads go in two steps: a call with size 0 learns the
// length, then a second call fills a pool buffer of that length. The byte reads copy from that
// buffer to the caller only after the checks pass, while the allocating read hands the buffer
// over.
EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable = NULL;

// A failed lookup is not remembered: the pointer goes back to NULL, so the next call tries again
// and finds a service installed later.
EFI_SMM_VARIABLE_PROTOCOL *SmmVariable() {
  if (mSmmVariable == NULL && gSmst != NULL) {
    if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&mSmmVariable))) {
      mSmmVariable = NULL;
    }
  }
  return mSmmVariable;
}

// Counts CHAR16 units without the terminator; Name must be non-NULL and terminated.
UINTN NameLength(CONST CHAR16 *Name) {
  UINTN Length = 0;
  while (Name[Length] != 0) Length++;
  return Length;
}

}  // namespace

EFI_STATUS EFIAPI SmmGetVariableAlloc(CHAR16 *Name, EFI_GUID *Guid, VOID **Buffer, UINTN *Size) {
  if (Name == NULL || Guid == NULL || Buffer == NULL) return EFI_INVALID_PARAMETER;
  *Buffer = NULL;
  if (Size != NULL) *Size = 0;
  EFI_SMM_VARIABLE_PROTOCOL *Variable = SmmVariable();
  if (Variable == NULL) return EFI_NOT_FOUND;
  UINTN Needed = 0;
  EFI_STATUS Status = Variable->SmmGetVariable(Name, Guid, NULL, &Needed, NULL);
  // Only EFI_BUFFER_TOO_SMALL means there is data to fetch. Success with a size of 0 would mean an
  // empty variable, which is reported as EFI_NOT_FOUND.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  VOID *Data = AllocatePool(Needed);
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Read = Needed;
  Status = Variable->SmmGetVariable(Name, Guid, NULL, &Read, Data);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  *Buffer = Data;
  if (Size != NULL) *Size = Read;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CallOrNotifyOnProtocol(EFI_GUID *Guid, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  if (Guid == NULL || Function == NULL || gSmst == NULL) return EFI_INVALID_PARAMETER;
  VOID *Interface = NULL;
  // When the protocol is already there, Function runs within this call, its status becomes the
  // result, and Registration is neither needed nor changed.
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(Guid, NULL, &Interface))) {
    return Function(Guid, NULL, NULL);
  }
  if (Registration != NULL && *Registration == NULL) {
    return gSmst->SmmRegisterProtocolNotify(Guid, Function, Registration);
  }
  return EFI_INVALID_PARAMETER;
}

CHAR16 *EFIAPI BuildRepsetVariableName(CONST CHAR16 *VariableName) {
  if (VariableName == NULL) return NULL;
  CONST CHAR16 *Suffix = SETTING_REPSET_SUFFIX;
  UINTN First = NameLength(VariableName);
  UINTN Second = NameLength(Suffix);
  // For "UmaVideoMemory" and "F10Repset" this is 14 + 9 + 1 = 24 characters, or 48 bytes.
  auto *Name = static_cast<CHAR16 *>(AllocatePool((First + Second + 1) * sizeof(CHAR16)));
  if (Name == NULL) return NULL;
  CopyMem(Name, VariableName, First * sizeof(CHAR16));
  // The extra character copied is the suffix's terminator, which ends the joined name.
  CopyMem(Name + First, Suffix, (Second + 1) * sizeof(CHAR16));
  return Name;
}

EFI_STATUS EFIAPI AccessPendingCopy(CONST CHAR16 *VariableName, SETTING_ACCESS_FN Access, UINT64 SettingId,
                                    VOID *Context, VOID *Value) {
  CHAR16 *Name = BuildRepsetVariableName(VariableName);
  if (Name == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Access(Name, SettingId, Context, Value);
  // The name lives only for the duration of Access, so an accessor must not keep the pointer.
  FreePool(Name);
  return Status;
}

EFI_STATUS EFIAPI SmmGetVariableBytes(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, VOID *Buffer, UINTN Size,
                                      BOOLEAN Exact) {
  if (Name == NULL || Guid == NULL || Buffer == NULL || Size == 0) return EFI_INVALID_PARAMETER;
  EFI_SMM_VARIABLE_PROTOCOL *Variable = SmmVariable();
  if (Variable == NULL) return EFI_NOT_FOUND;
  UINTN Held = 0;
  EFI_STATUS Status = Variable->SmmGetVariable(Name, Guid, NULL, &Held, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE;
  // With 3 bytes held, a request for 2 passes when Exact is FALSE and fails when it is TRUE; a
  // request for 4 fails either way.
  if (Held < Size || (Exact && Held != Size)) return EFI_BAD_BUFFER_SIZE;
  // Sized for the whole variable, not for Size, because the service refuses a buffer shorter than
  // the data.
  auto *Data = static_cast<UINT8 *>(AllocatePool(Held));
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Read = Held;
  Status = Variable->SmmGetVariable(Name, Guid, Attributes, &Read, Data);
  // The second read reports its own length, so it is checked again before Size bytes are copied
  // out.
  if (!EFI_ERROR(Status) && Read < Size) Status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(Status)) CopyMem(Buffer, Data, Size);
  FreePool(Data);
  return Status;
}

EFI_STATUS EFIAPI SettingsGetVariableBytes(SETTINGS_VARIABLE_PROTOCOL *Variables, VOID *Context, CHAR16 *Name,
                                           EFI_GUID *Guid, VOID *Buffer, UINTN Size, BOOLEAN Exact) {
  // Checked before the other arguments, so an absent service gives EFI_NOT_FOUND even when those
  // are invalid too.
  if (Variables == NULL || Variables->GetVariable == NULL) return EFI_NOT_FOUND;
  if (Name == NULL || Guid == NULL || Buffer == NULL || Size == 0) return EFI_INVALID_PARAMETER;
  UINTN Held = 0;
  EFI_STATUS Status = Variables->GetVariable(Context, Name, Guid, NULL, &Held, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE;
  if (Held < Size || (Exact && Held != Size)) return EFI_BAD_BUFFER_SIZE;
  auto *Data = static_cast<UINT8 *>(AllocatePool(Held));
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Read = Held;
  Status = Variables->GetVariable(Context, Name, Guid, NULL, &Read, Data);
  if (!EFI_ERROR(Status) && Read < Size) Status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(Status)) CopyMem(Buffer, Data, Size);
  FreePool(Data);
  return Status;
}

EFI_STATUS EFIAPI SmmSetVariableData(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data) {
  EFI_SMM_VARIABLE_PROTOCOL *Variable = SmmVariable();
  if (Variable == NULL) return EFI_NOT_FOUND;
  return Variable->SmmSetVariable(Name, Guid, Attributes, Size, Data);
}
