/** @file
  Lock boxes through the platform's SMM lock-box store.
**/
#include <Library/LockBoxLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/QxSmmLockBox.h>

// Looked up on every call: the store belongs to the SMM core of this boot.
static QX_SMM_LOCK_BOX_PROTOCOL *LockBoxStore(VOID) {
  VOID *Interface = NULL;
  // The table pointer is tested first because the lookup goes through it. A missing table and a
  // failed lookup both end as NULL, so callers have one case to handle.
  if (gSmst == NULL || EFI_ERROR(gSmst->SmmLocateProtocol(&gQxSmmLockBoxProtocolGuid, NULL, &Interface))) return NULL;
  return (QX_SMM_LOCK_BOX_PROTOCOL *)Interface;
}

RETURN_STATUS EFIAPI SaveLockBox(GUID *Guid, VOID *Buffer, UINTN Length) {
  QX_SMM_LOCK_BOX_PROTOCOL *Store = LockBoxStore();
  // Without a store the call ends in RETURN_NOT_STARTED and the buffer is left alone; otherwise
  // the store's own status is passed on unchanged. The other entry points follow the same pattern.
  return Store ? Store->Save(Store, Guid, Buffer, Length) : RETURN_NOT_STARTED;
}

RETURN_STATUS EFIAPI SetLockBoxAttributes(GUID *Guid, UINT64 Attributes) {
  QX_SMM_LOCK_BOX_PROTOCOL *Store = LockBoxStore();
  return Store ? Store->SetAttributes(Store, Guid, Attributes) : RETURN_NOT_STARTED;
}

RETURN_STATUS EFIAPI UpdateLockBox(GUID *Guid, UINTN Offset, VOID *Buffer, UINTN Length) {
  QX_SMM_LOCK_BOX_PROTOCOL *Store = LockBoxStore();
  return Store ? Store->Update(Store, Guid, Offset, Buffer, Length) : RETURN_NOT_STARTED;
}

RETURN_STATUS EFIAPI RestoreLockBox(GUID *Guid, VOID *Buffer, UINTN *Length) {
  QX_SMM_LOCK_BOX_PROTOCOL *Store = LockBoxStore();
  // Length is handed on as a pointer, so the store can both read and change the caller's value;
  // without a store it keeps its old value.
  return Store ? Store->Restore(Store, Guid, Buffer, Length) : RETURN_NOT_STARTED;
}

RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace(VOID) {
  QX_SMM_LOCK_BOX_PROTOCOL *Store = LockBoxStore();
  return Store ? Store->RestoreAllInPlace(Store) : RETURN_NOT_STARTED;
}
