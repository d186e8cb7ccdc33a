// The scriptable statement filters.
#include "StatementFilterStandIn.h"

#include <new>
#include <stdexcept>

namespace Host {

namespace {

// Runs up to four statement filters, each with its own script. Check receives no instance pointer,
// so the template makes one function per slot, and the slot number N picks the script and the
// core. InstallStatementFilter takes the next slot, publishes its function and returns the script,
// which the caller can fill in afterwards because Check looks it up on each call.
constexpr size_t kInstances = 4;
StatementFilterScript gScripts[kInstances];
DxeCore *gCores[kInstances];
size_t gInstalled;

template <size_t N>
EFI_STATUS EFIAPI Check(UINT8 Opcode, VOID *Statement, STATEMENT_INFO_GETTER GetInfo, STATEMENT_STATE *State) {
  (void)Opcode;
  StatementFilterScript &Script = gScripts[N];
  if (GetInfo == nullptr || State == nullptr) return EFI_INVALID_PARAMETER;
  STATEMENT_INFO Info = {};
  EFI_STATUS Status = GetInfo(Statement, &Info);
  // The name is a pool buffer this function must free. Doing so before the status is looked at
  // covers a failed getter as well; Info starts zeroed, so an unset name is skipped.
  if (Info.VarStoreName != nullptr) gCores[N]->FreePool(Info.VarStoreName);
  Script.Asked.push_back(EFI_ERROR(Status) ? 0 : Info.PromptId);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  auto It = Script.ByPrompt.find(Info.PromptId);
  if (It == Script.ByPrompt.end()) return EFI_SUCCESS;
  switch (It->second) {
    case FilterVerdict::Hide:
      State->Hidden = TRUE;
      break;
    case FilterVerdict::Gray:
      State->Grayed = TRUE;
      break;
    case FilterVerdict::Lock:
      State->Selectable = FALSE;
      break;
    case FilterVerdict::Fail:
      State->Hidden = TRUE;  // written, but the failure means it is not taken
      return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Must list one Check per slot: raising kInstances alone would leave null entries here.
constexpr STATEMENT_FILTER_CHECK kChecks[kInstances] = {Check<0>, Check<1>, Check<2>, Check<3>};

}  // namespace

StatementFilterScript &InstallStatementFilter(DxeCore &Core, EFI_HANDLE *Handle) {
  // Slots are not given back, so the fifth install in a process throws.
  if (gInstalled == kInstances) throw std::runtime_error("statement filter stand-in: too many instances");
  size_t N = gInstalled++;
  gScripts[N] = {};
  gCores[N] = &Core;
  VOID *Buffer = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(STATEMENT_FILTER_PROTOCOL), &Buffer) != EFI_SUCCESS)
    throw std::bad_alloc();
  static_cast<STATEMENT_FILTER_PROTOCOL *>(Buffer)->Check = kChecks[N];
  EFI_HANDLE New = nullptr;
  if (Core.InstallProtocolInterface(&New, &gStatementFilterProtocolGuid, EFI_NATIVE_INTERFACE, Buffer) != EFI_SUCCESS)
    throw std::runtime_error("statement filter stand-in: install failed");
  if (Handle != nullptr) *Handle = New;
  return gScripts[N];
}

}  // namespace Host
