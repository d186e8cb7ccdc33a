/** @file
  Helpers over the boot services: protocol-notify events, named event groups,
  configuration tables, variables in pool.
**/
#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Guid/GlobalVariable.h>
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

// Wraps boot and runtime services in helpers for events, configuration tables and variables.
// Protocol-notify events serve two purposes: following a real protocol, and named events, where
// installing an empty protocol under the name's GUID is itself the signal that listeners
// registered for. Event groups are signalled through a short-lived member event. The helpers work
// through gBS, gST and gRT, which must be set before the first call. The configuration table
// search relies on this byte-wise GUID comparison.
static BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) return FALSE;
  }
  return TRUE;
}

// The event is signalled once even if no instance exists yet, so the notify function must cope
// with finding none. NULL stands for bad arguments as well as for a failed service call; the
// caller cannot tell them apart.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent(EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                              VOID **Registration) {
  EFI_EVENT Event = NULL;
  if (ProtocolGuid == NULL || NotifyFunction == NULL || Registration == NULL) return NULL;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) return NULL;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration))) {
    // Without a registration the event would never be signalled by an install, and the caller gets
    // no handle to close it with.
    gBS->CloseEvent(Event);
    return NULL;
  }
  // Instances installed before the registration are handled at once.
  gBS->SignalEvent(Event);
  return Event;
}

// Unlike the protocol helper, this does not signal the event at the start, so signals sent before
// listening are missed. The event handle is not handed out either: after success the caller has no
// handle from here to close.
EFI_STATUS EFIAPI EfiNamedEventListen(CONST EFI_GUID *Name, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      CONST VOID *NotifyContext, VOID *Registration) {
  EFI_EVENT Event = NULL;
  VOID *RegistrationLocal = NULL;
  EFI_STATUS Status;
  if (Name == NULL || NotifyFunction == NULL) return EFI_INVALID_PARAMETER;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, (VOID *)NotifyContext, &Event);
  if (EFI_ERROR(Status)) return Status;
  // Registration may be NULL, but the service needs a place to store its key, so a local takes it.
  Status = gBS->RegisterProtocolNotify((EFI_GUID *)Name, Event,
                                       Registration != NULL ? (VOID **)Registration : &RegistrationLocal);
  if (EFI_ERROR(Status)) gBS->CloseEvent(Event);
  return Status;
}

// Installing the GUID as a protocol with a NULL interface makes the firmware signal the registered
// events. The null handle asks for a new one, and removing the only protocol on it at once lets
// that handle go, so repeated signals leave nothing behind.
EFI_STATUS EFIAPI EfiNamedEventSignal(CONST EFI_GUID *Name) {
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status;
  if (Name == NULL) return EFI_INVALID_PARAMETER;
  Status = gBS->InstallProtocolInterface(&Handle, (EFI_GUID *)Name, EFI_NATIVE_INTERFACE, NULL);
  if (EFI_ERROR(Status)) return Status;
  return gBS->UninstallProtocolInterface(Handle, (EFI_GUID *)Name, NULL);
}

// Stands in where EVT_NOTIFY_SIGNAL requires a notify function but there is nothing to do.
static VOID EFIAPI InternalEmptyNotify(EFI_EVENT Event, VOID *Context) {}

// A group has no signal call of its own: signalling one member signals every event in the group,
// so a temporary member is created for it.
EFI_STATUS EFIAPI EfiEventGroupSignal(CONST EFI_GUID *EventGroup) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status;
  if (EventGroup == NULL) return EFI_INVALID_PARAMETER;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InternalEmptyNotify, NULL, EventGroup, &Event);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->SignalEvent(Event);
  // Closed whether or not the signal worked; the status returned is that of the signal.
  gBS->CloseEvent(Event);
  return Status;
}

EFI_STATUS EFIAPI EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *ReadyToBootEvent) {
  if (ReadyToBootEvent == NULL) return EFI_INVALID_PARAMETER;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl,
                            NotifyFunction != NULL ? NotifyFunction : InternalEmptyNotify, NotifyContext,
                            &gEfiEventReadyToBootGuid, ReadyToBootEvent);
}

EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(EFI_GUID *TableGuid, VOID **Table) {
  if (TableGuid == NULL || Table == NULL) return EFI_INVALID_PARAMETER;
  *Table = NULL;
  // The first matching entry wins. Without a match the caller's pointer stays NULL.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// On success the caller owns the pool buffer in *Value and must free it. On failure *Value is NULL
// and *Size, if asked for, is 0.
EFI_STATUS EFIAPI GetVariable2(CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value, UINTN *Size) {
  UINTN DataSize = 0;
  EFI_STATUS Status;
  if (Name == NULL || Guid == NULL || Value == NULL) return EFI_INVALID_PARAMETER;
  *Value = NULL;
  if (Size != NULL) *Size = 0;
  // With a size of 0 this call only asks for the length, so EFI_BUFFER_TOO_SMALL is the answer
  // that lets the read go on.
  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  // One spare byte so a zero-length read never asks for a zero-size pool.
  Status = gBS->AllocatePool(EfiBootServicesData, DataSize + 1, Value);
  if (EFI_ERROR(Status)) return Status;
  // DataSize is still the length from the first call, without the spare byte. If the variable has
  // grown in between, this read fails and the buffer is released.
  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, *Value);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(*Value);
    *Value = NULL;
    return Status;
  }
  if (Size != NULL) *Size = DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetEfiGlobalVariable2(CONST CHAR16 *Name, VOID **Value, UINTN *Size) {
  return GetVariable2(Name, &gEfiGlobalVariableGuid, Value, Size);
}
