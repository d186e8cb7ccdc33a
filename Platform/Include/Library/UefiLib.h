/** @file
  Helpers over the boot services: protocol-notify events, named event groups,
  the ready-to-boot group, configuration tables and variables in pool.
**/
#pragma once
#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

// An event whose NotifyFunction runs for every new instance of ProtocolGuid
// (and once at once, for instances already installed). NULL on failure.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent(IN EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl,
                                              IN EFI_EVENT_NOTIFY NotifyFunction, IN VOID *NotifyContext OPTIONAL,
                                              OUT VOID **Registration);
// Listen on / signal a group named by a GUID (through a NULL-interface marker).
EFI_STATUS EFIAPI EfiNamedEventListen(IN CONST EFI_GUID *Name, IN EFI_TPL NotifyTpl,
                                      IN EFI_EVENT_NOTIFY NotifyFunction, IN CONST VOID *NotifyContext OPTIONAL,
                                      OUT VOID *Registration OPTIONAL);
EFI_STATUS EFIAPI EfiNamedEventSignal(IN CONST EFI_GUID *Name);
// Signals every event of an event group.
EFI_STATUS EFIAPI EfiEventGroupSignal(IN CONST EFI_GUID *EventGroup);
EFI_STATUS EFIAPI EfiCreateEventReadyToBootEx(IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                              IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *ReadyToBootEvent);
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(IN EFI_GUID *TableGuid, OUT VOID **Table);
// The variable in a new pool buffer the caller frees (*Value NULL on failure).
EFI_STATUS EFIAPI GetVariable2(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value,
                               OUT UINTN *Size OPTIONAL);
EFI_STATUS EFIAPI GetEfiGlobalVariable2(IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL);

#ifdef __cplusplus
}
#endif
