/** @file
  Small SMM routines shared by the setting providers and the USB-C drivers:
  reading a variable into SMRAM pool, calling a function now or when an SMM
  protocol appears, the name of a variable's pending-change copy, and reads
  that accept a variable only when it holds every byte the caller uses.
**/
#pragma once
#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SettingsService.h>

// Reads a whole variable through the SMM variable service into SMRAM pool
// (the caller frees *Buffer). EFI_INVALID_PARAMETER for NULL Name, Guid or
// Buffer; on any error *Buffer is NULL and *Size (when given) 0.
EFI_STATUS EFIAPI SmmGetVariableAlloc(CHAR16 *Name, EFI_GUID *Guid, VOID **Buffer, UINTN *Size);

// Calls Function(Guid, NULL, NULL) at once when the SMM protocol Guid is
// installed; otherwise registers an SMM protocol notification for Function
// when *Registration is still empty. EFI_INVALID_PARAMETER otherwise.
EFI_STATUS EFIAPI CallOrNotifyOnProtocol(EFI_GUID *Guid, EFI_SMM_NOTIFY_FN Function, VOID **Registration);

// VariableName followed by "F10Repset", in SMRAM pool (the caller frees it);
// NULL when VariableName is NULL or the pool is exhausted.
CHAR16 *EFIAPI BuildRepsetVariableName(CONST CHAR16 *VariableName);

// Reads Size bytes of a variable through the SMM variable service
// (Attributes may be NULL). A variable that holds fewer bytes, or with Exact
// any other number of bytes, counts as unreadable (EFI_BAD_BUFFER_SIZE); the
// caller's buffer is written only on success.
EFI_STATUS EFIAPI SmmGetVariableBytes(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, VOID *Buffer, UINTN Size,
                                      BOOLEAN Exact);

// The same through the settings service's variable protocol with Context.
EFI_STATUS EFIAPI SettingsGetVariableBytes(SETTINGS_VARIABLE_PROTOCOL *Variables, VOID *Context, CHAR16 *Name,
                                           EFI_GUID *Guid, VOID *Buffer, UINTN Size, BOOLEAN Exact);

// SetVariable of the SMM variable service (EFI_NOT_FOUND without it).
EFI_STATUS EFIAPI SmmSetVariableData(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data);

// How a provider reads (Value is the caller's output) or changes (Value is
// the new value) one setting in the named copy of its variable.
typedef EFI_STATUS (*SETTING_ACCESS_FN)(CHAR16 *VariableName, UINT64 SettingId, VOID *Context, VOID *Value);

// Runs Access on VariableName's pending-change copy; EFI_OUT_OF_RESOURCES
// when its name cannot be built.
EFI_STATUS EFIAPI AccessPendingCopy(CONST CHAR16 *VariableName, SETTING_ACCESS_FN Access, UINT64 SettingId,
                                    VOID *Context, VOID *Value);

// The setting handler of a provider whose settings live in the variable
// VariableName: the live slots run Get and Set on it, the pending-change slots
// on its pending copy, the reserved slot is unsupported. The protocol has no
// This pointer, so each provider gets its own functions from the template.
template <CHAR16 *VariableName, SETTING_ACCESS_FN Get, SETTING_ACCESS_FN Set>
struct SETTING_HANDLER_FOR_VARIABLE {
  static EFI_STATUS EFIAPI GetLive(UINT64 Id, VOID *Context, VOID *Out) { return Get(VariableName, Id, Context, Out); }
  static EFI_STATUS EFIAPI SetLive(UINT64 Id, VOID *Context, VOID *In) { return Set(VariableName, Id, Context, In); }
  static EFI_STATUS EFIAPI Reserved(UINT64 Id, VOID *Context, VOID *Value) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI GetPending(UINT64 Id, VOID *Context, VOID *Out) {
    return AccessPendingCopy(VariableName, Get, Id, Context, Out);
  }
  static EFI_STATUS EFIAPI SetPending(UINT64 Id, VOID *Context, VOID *In) {
    return AccessPendingCopy(VariableName, Set, Id, Context, In);
  }
  static constexpr SETTING_HANDLER_PROTOCOL kProtocol = {GetLive, SetLive, Reserved, GetPending, SetPending};
};
