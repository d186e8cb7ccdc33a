/** @file
  The SMM core's protocol database, SMI handler registration and SmmStartupThisAp.
**/
#include "SmmCoreImpl.h"

#include <algorithm>

namespace Host {
namespace SmmCoreDetail {

// Manages the SMM core's protocol, notification and SMI handler records, all held in the state
// that Core() returns. The handles and registration tokens callers receive are the addresses of
// those records, and they are looked up by comparing addresses with the lists. A notification
// record carries a queue of pending handle and interface pairs, which the two locate functions
// consume from the front and uninstalling prunes. Installation and SMI dispatch are passed on to
// the core, while SmmStartupThisAp switches the current processor around a procedure call.
EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                              VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Core().Install(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Core();
  SmmHandleRecord *Record = I.FindHandle(Handle);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // The GUID and the interface pointer must both match, so a wrong interface removes nothing and
  // gives EFI_NOT_FOUND.
  auto It = std::find_if(Record->Protocols.begin(), Record->Protocols.end(), [&](const SmmProtocolEntry &E) {
    return SameGuid(E.Guid, *Protocol) && E.Interface == Interface;
  });
  if (It == Record->Protocols.end()) return EFI_NOT_FOUND;
  Record->Protocols.erase(It);
  // Pairs still queued for this interface are dropped too; otherwise a later locate by
  // registration would hand out an interface that is no longer installed.
  for (auto &N : I.Notifies) {
    if (SameGuid(N->Guid, *Protocol))
      std::erase_if(N->Pending, [&](const auto &P) { return P.first == Handle && P.second == Interface; });
  }
  // A handle goes with its last protocol. Record must not be used after this.
  if (Record->Protocols.empty()) {
    std::erase_if(I.Handles, [&](const auto &H) { return H.get() == Record; });
  }
  return EFI_SUCCESS;
}

// The output is cleared before the other checks, so a failed call leaves a null interface. An
// unknown handle gives EFI_INVALID_PARAMETER, a known one without the protocol EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  SmmHandleRecord *Record = Core().FindHandle(Handle);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &E : Record->Protocols) {
    if (SameGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Core();
  if (Function == nullptr) {
    // A NULL function cancels the registration in *Registration.
    for (auto &N : I.Notifies) {
      if (N.get() == *Registration && !N->Removed && SameGuid(N->Guid, *Protocol)) {
        // The record is marked and stays in the list; FindNotify skips it from now on, and
        // cancelling it a second time gives EFI_NOT_FOUND.
        N->Removed = true;
        N->Pending.clear();
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  auto Record = std::make_unique<SmmNotifyRecord>();
  Record->Guid = *Protocol;
  Record->Function = Function;
  *Registration = Record.get();
  // The move empties Record, so the caller's token had to be taken from it first.
  I.Notifies.push_back(std::move(Record));
  return EFI_SUCCESS;
}

// Compares the token with the live records and never dereferences it, so a cancelled or foreign
// token simply yields null.
SmmNotifyRecord *FindNotify(void *Registration) {
  for (auto &N : Core().Notifies) {
    if (N.get() == Registration && !N->Removed) return N.get();
  }
  return nullptr;
}

// Callers can pass a size of zero to learn the size they need. With three 8-byte handles found and
// room for two, the call writes 24 to *BufferSize, copies nothing and returns
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                  UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Core();
  std::vector<EFI_HANDLE> Found;
  SmmNotifyRecord *Notify = nullptr;
  switch (SearchType) {
  case AllHandles:
    for (auto &H : I.Handles) Found.push_back(H.get());
    break;
  case ByRegisterNotify:
    Notify = FindNotify(SearchKey);
    if (Notify == nullptr) return EFI_INVALID_PARAMETER;
    // Only the oldest pending handle is reported, so a caller repeats the call until EFI_NOT_FOUND
    // to drain the queue.
    if (!Notify->Pending.empty()) Found.push_back(Notify->Pending.front().first);
    break;
  case ByProtocol:
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &H : I.Handles) {
      for (auto &E : H->Protocols) {
        if (SameGuid(E.Guid, *Protocol)) {
          Found.push_back(H.get());
          // Lists a handle once even if it carries the same GUID more than once.
          break;
        }
      }
    }
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Needed;
  std::copy(Found.begin(), Found.end(), Buffer);
  // Taken off the queue only after the copy, so a call that failed for lack of room can be retried
  // without losing the entry.
  if (Notify) Notify->Pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // With a registration the answer comes from its queue alone and uses up one entry, shared with
  // SmmLocateHandle. Protocol must still be non-null but is not compared with the registration's
  // GUID.
  if (Registration != nullptr) {
    SmmNotifyRecord *Notify = FindNotify(Registration);
    if (Notify == nullptr || Notify->Pending.empty()) return EFI_NOT_FOUND;
    *Interface = Notify->Pending.front().second;
    Notify->Pending.pop_front();
    return EFI_SUCCESS;
  }
  for (auto &H : Core().Handles) {
    for (auto &E : H->Protocols) {
      if (SameGuid(E.Guid, *Protocol)) {
        *Interface = E.Interface;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                            UINTN *CommBufferSize) {
  return Core().Manage(HandlerType, Context, CommBuffer, CommBufferSize);
}

EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                     EFI_HANDLE *DispatchHandle) {
  if (Handler == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto Record = std::make_unique<SmiHandlerRecord>();
  // A null type registers a root handler. Root records that, since Type is then just a zeroed
  // GUID.
  Record->Root = HandlerType == nullptr;
  Record->Type = HandlerType ? *HandlerType : EFI_GUID{};
  Record->Handler = Handler;
  *DispatchHandle = Record.get();
  Core().SmiHandlers.push_back(std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  if (DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &R : Core().SmiHandlers) {
    if (R.get() == DispatchHandle && !R->Removed) {
      // Marked, not erased, so the record stays in the list; unregistering the same handle again
      // fails.
      R->Removed = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = gCore->Smst();
  if (Procedure == nullptr || CpuNumber >= Smst->NumberOfCpus || CpuNumber == Smst->CurrentlyExecutingCpu)
    return EFI_INVALID_PARAMETER;
  // The procedure runs to its end before the call returns: a blocking startup.
  std::optional<uint32_t> Saved = gCore->ApCpu();
  gCore->mApCpu = uint32_t(CpuNumber);
  if (gCore->mHooks.SelectCpu) gCore->mHooks.SelectCpu(CpuNumber);
  Procedure(ProcArguments);
  // The earlier value is restored, not cleared, so that startups can nest. If processor 0 starts 2
  // and that procedure starts 3, the inner call returns to 2; the outer one finds Saved empty and
  // selects the executing processor, 0.
  gCore->mApCpu = Saved;
  if (gCore->mHooks.SelectCpu) gCore->mHooks.SelectCpu(Saved ? *Saved : Smst->CurrentlyExecutingCpu);
  return EFI_SUCCESS;
}

}  // namespace SmmCoreDetail
}  // namespace Host
