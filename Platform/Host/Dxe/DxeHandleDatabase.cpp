/** @file
  The DXE core's handle database: protocol interfaces, notifies, open-protocol records and locate.
**/
#include "DxeCoreInternal.h"

namespace Host {

// Keeps the handles, the protocol interfaces on them and the records of who has opened each
// interface. An install links a new InterfaceRec into its handle and into the global install
// order, then queues it on matching notify registrations and signals their events; the locate
// calls read those lists. An uninstall or reinstall first has drivers release the interface, and a
// handle is destroyed with its last interface. Handles and registration keys from callers are
// looked up among the live ones before use. Changes run at TPL_NOTIFY, so notifications at that
// level or below wait until the lists are consistent.
HandleRec *DxeCore::Impl::AsHandle(EFI_HANDLE Handle) const {
  auto *H = (HandleRec *)Handle;
  return (H != nullptr && HandleSet.count(H) != 0) ? H : nullptr;
}

bool DxeCore::IsHandle(EFI_HANDLE Handle) const { return mImpl->AsHandle(Handle) != nullptr; }

std::vector<EFI_HANDLE> DxeCore::Handles() const {
  return std::vector<EFI_HANDLE>(mImpl->HandleList.begin(), mImpl->HandleList.end());
}

std::string DxeCore::DevicePathText(EFI_HANDLE Handle) const {
  HandleRec *H = mImpl->AsHandle(Handle);
  InterfaceRec *R = H ? mImpl->FindInterface(H, gEfiDevicePathProtocolGuid) : nullptr;
  return R ? DevicePathToText((const EFI_DEVICE_PATH_PROTOCOL *)R->Interface) : std::string();
}

// Compares GUIDs by content. InstallProtocolInterface refuses a second interface with the same
// GUID on a handle, so the first match is the only one.
InterfaceRec *DxeCore::Impl::FindInterface(HandleRec *Handle, const EFI_GUID &Guid) const {
  for (InterfaceRec *R : Handle->Interfaces)
    if (GuidEq(*R->Guid, Guid)) return R;
  return nullptr;
}

// The key is only compared with live registrations and never dereferenced, so a stale or foreign
// key gives null.
NotifyRegistration *DxeCore::Impl::AsRegistration(VOID *Key) const {
  for (auto &R : Registrations)
    if (R.get() == Key) return R.get();
  return nullptr;
}

void DxeCore::Impl::NotifyInstalled(InterfaceRec *Rec) {
  for (auto &R : Registrations)
    if (GuidEq(*R->Guid, *Rec->Guid)) {
      // Queued before the event is signaled, so the notify function can already find the interface
      // through its registration key.
      R->Pending.push_back(Rec);
      SignalOne(R->Event);
    }
}

// Removes the record from the pending queues and the install order. It must run before the record
// is deleted, or those lists would keep a dangling pointer.
void DxeCore::Impl::ForgetInterface(InterfaceRec *Rec) {
  for (auto &R : Registrations) std::erase(R->Pending, Rec);
  std::erase(InterfaceOrder, Rec);
}

// The caller must have removed the handle's interfaces already; this deletes the handle without
// freeing them.
void DxeCore::Impl::DestroyHandle(HandleRec *H) {
  HandleSet.erase(H);
  std::erase(HandleList, H);
  // Open records naming the handle as agent or controller go with it.
  for (InterfaceRec *R : InterfaceOrder)
    std::erase_if(R->Opens, [H](const OpenRecord &O) { return O.Agent == H || O.Controller == H; });
  delete H;
}

EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                             VOID *Interface) {
  Impl &I = *mImpl;
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRec *H = nullptr;
  if (*Handle != nullptr) {
    H = I.AsHandle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    // A handle holds at most one interface for each GUID.
    if (I.FindInterface(H, *Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  if (H == nullptr) {
    H = new HandleRec;
    H->Order = I.NextHandleOrder++;
    I.HandleList.push_back(H);
    I.HandleSet.insert(H);
  }
  // The interned GUID outlives the caller's copy, which may be on its stack.
  auto *R = new InterfaceRec{I.Intern(*Protocol), Interface, H, {}, I.InstallCaller};
  H->Interfaces.push_back(R);
  I.InterfaceOrder.push_back(R);
  *Handle = H;
  // Comes last, when the record is in both lists and the caller's handle is set, so whoever is
  // notified sees a finished install.
  I.NotifyInstalled(R);
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

// Installs all the pairs or none. The handle is written back only on success.
EFI_STATUS DxeCore::InstallMultiple(EFI_HANDLE *Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  // A device path already published on another handle may not be installed twice.
  for (auto &[G, Iface] : Pairs) {
    if (G != nullptr && GuidEq(*G, gEfiDevicePathProtocolGuid) && Iface != nullptr) {
      auto *Path = (EFI_DEVICE_PATH_PROTOCOL *)Iface;
      EFI_HANDLE Found = nullptr;
      // LocateDevicePath moves Path past the part that matched. If only the end node is left,
      // another handle already carries the whole path; a remainder means just a parent matched,
      // which is allowed.
      if (LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Found) == EFI_SUCCESS && Found != nullptr &&
          Path->Type == END_DEVICE_PATH_TYPE && Path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        RestoreTpl(Old);
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // Working on a copy keeps a handle created here from reaching the caller if a later pair fails.
  EFI_HANDLE Target = *Handle;
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = InstallProtocolInterface(&Target, Pairs[Done].first, EFI_NATIVE_INTERFACE, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Undoes the installs in reverse, from Done - 1 down to 0; the failed pair itself was never
    // installed. If the handle was created here, removing its last interface destroys it again.
    for (size_t K = Done; K-- > 0;) UninstallProtocolInterface(Target, Pairs[K].first, Pairs[K].second);
  } else {
    *Handle = Target;
  }
  RestoreTpl(Old);
  return Status;
}

// Removes all the pairs, or puts back those already removed when one fails.
EFI_STATUS DxeCore::UninstallMultiple(EFI_HANDLE Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = UninstallProtocolInterface(Handle, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Put back what was removed; the caller sees EFI_INVALID_PARAMETER as a real core answers.
    EFI_HANDLE Target = Handle;
    for (size_t K = Done; K-- > 0;) {
      // Removing the last interface destroys the handle. A null target then makes the first
      // reinstall create a new handle, which the remaining pairs join.
      if (!IsHandle(Target)) Target = nullptr;
      InstallProtocolInterface(&Target, Pairs[K].first, EFI_NATIVE_INTERFACE, Pairs[K].second);
    }
    Status = EFI_INVALID_PARAMETER;
  }
  RestoreTpl(Old);
  return Status;
}

// Succeeds only when no open record is left on the interface, so the caller may then remove or
// replace it.
EFI_STATUS DxeCore::Impl::DisconnectUsers(HandleRec *H, InterfaceRec *R) {
  // Drivers managing the controller through this interface are stopped first.
  std::vector<EFI_HANDLE> Agents;
  // The agents are copied first because disconnecting them can change Opens during the walk.
  for (const OpenRecord &O : R->Opens)
    if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) Agents.push_back(O.Agent);
  for (EFI_HANDLE A : Agents) Core.DisconnectController(H, A, nullptr);
  // A driver that would not stop, or an exclusive opener, still blocks the change.
  for (const OpenRecord &O : R->Opens)
    if (O.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  // These opens hold no lasting claim and are dropped. A child-controller record is not among
  // them, so it remains and denies the request.
  std::erase_if(R->Opens, [](const OpenRecord &O) {
    return (O.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
  });
  return R->Opens.empty() ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS DxeCore::UninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  // The caller must name the interface pointer that is installed, not just its GUID.
  if (R == nullptr || R->Interface != Interface) return EFI_NOT_FOUND;
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  EFI_STATUS Status = I.DisconnectUsers(H, R);
  if (EFI_ERROR(Status)) {
    // Some drivers may have been stopped before the refusal, so the controller is connected again.
    ConnectController(H, nullptr, nullptr, TRUE);
    RestoreTpl(Old);
    return EFI_ACCESS_DENIED;
  }
  // Unlinked from the handle and the shared lists before the delete, so none of them points to
  // freed memory.
  std::erase(H->Interfaces, R);
  I.ForgetInterface(R);
  delete R;
  // A handle exists only while it carries an interface.
  if (H->Interfaces.empty()) I.DestroyHandle(H);
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ReinstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr || R->Interface != OldInterface) return EFI_NOT_FOUND;
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  EFI_STATUS Status = I.DisconnectUsers(H, R);
  if (EFI_ERROR(Status)) {
    ConnectController(H, nullptr, nullptr, TRUE);
    RestoreTpl(Old);
    return EFI_ACCESS_DENIED;
  }
  // The record is changed in place, so the interface keeps its position in the install order.
  R->Interface = NewInterface;
  // Dropping older pending entries first leaves the interface queued once per registration, not
  // twice.
  for (auto &Reg : I.Registrations) std::erase(Reg->Pending, R);
  I.NotifyInstalled(R);
  RestoreTpl(Old);
  // Connecting waits until the TPL is restored, so drivers are offered the new interface after the
  // held notifications could run.
  ConnectController(H, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// Opens in the core image's name with no controller. Repeated calls raise the count on one record.
EFI_STATUS DxeCore::HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface) {
  return OpenProtocol(Handle, Protocol, Interface, mCoreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes must equal one of the listed combinations; other mixes of bits are refused. The
  // cases differ in which handles must be live: a plain exclusive open needs only the agent.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must be a different handle from the one being opened.
      if (!IsHandle(Agent) || !IsHandle(Controller) || Controller == Handle) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(Agent) || !IsHandle(Controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(Agent)) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = R->Interface;
  // A test only asks whether the protocol is there, so it leaves no open record.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  if (Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    const bool WantExclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    const bool WantDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    std::vector<EFI_HANDLE> ToDisconnect;
    for (const OpenRecord &O : R->Opens) {
      const bool SameAgent = O.Agent == Agent;
      if (O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
        // The same agent repeating the identical exclusive open is told it already has it; any
        // other request meeting an exclusive open is denied.
        if (SameAgent && (O.Attributes == Attributes)) return EFI_ALREADY_STARTED;
        return EFI_ACCESS_DENIED;
      }
      if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        // Without the exclusive bit an existing driver keeps the interface. With it, that driver
        // is put on the list to be disconnected.
        if (!WantExclusive) {
          if (WantDriver && SameAgent) return EFI_ALREADY_STARTED;
          return EFI_ACCESS_DENIED;
        }
        ToDisconnect.push_back(O.Agent);
      }
    }
    // Done after the walk, since disconnecting can change the Opens list being read.
    for (EFI_HANDLE A : ToDisconnect) {
      if (EFI_ERROR(DisconnectController(Handle, A, nullptr))) return EFI_ACCESS_DENIED;
    }
    // A stopping driver may have uninstalled the interface, so the old pointer cannot be relied on
    // and the lookup is repeated.
    R = I.FindInterface(H, *Protocol);
    if (R == nullptr) return EFI_UNSUPPORTED;
    for (const OpenRecord &O : R->Opens)
      if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
  }
  // An identical open is counted on its existing record, so opening twice leaves one record with
  // OpenCount 2.
  for (OpenRecord &O : R->Opens)
    if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
      ++O.OpenCount;
      return EFI_SUCCESS;
    }
  R->Opens.push_back({Agent, Controller, Attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr || !IsHandle(Agent)) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && !IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr) return EFI_NOT_FOUND;
  size_t Before = R->Opens.size();
  // One close removes all records of this agent and controller, whatever their attributes or
  // OpenCount.
  std::erase_if(R->Opens, [&](const OpenRecord &O) { return O.Agent == Agent && O.Controller == Controller; });
  return R->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocolInformation(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count) {
  Impl &I = *mImpl;
  if (Protocol == nullptr || Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  InterfaceRec *R = H ? I.FindInterface(H, *Protocol) : nullptr;
  if (R == nullptr) return EFI_NOT_FOUND;
  VOID *Buffer = nullptr;
  UINTN N = R->Opens.size();
  // With no records, room for one entry is still allocated, so the caller gets a buffer to free
  // and a count of 0.
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, (N == 0 ? 1 : N) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                             &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto *Out = (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *)Buffer;
  for (UINTN K = 0; K < N; ++K)
    Out[K] = {R->Opens[K].Agent, R->Opens[K].Controller, R->Opens[K].Attributes, R->Opens[K].OpenCount};
  *Entries = Out;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Protocols, UINTN *Count) {
  HandleRec *H = mImpl->AsHandle(Handle);
  if (H == nullptr || Protocols == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Buffer = nullptr;
  UINTN N = H->Interfaces.size();
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, N * sizeof(EFI_GUID *), &Buffer))) return EFI_OUT_OF_RESOURCES;
  auto **Out = (EFI_GUID **)Buffer;
  // The array is the caller's to free, but the GUIDs it points to belong to the core.
  for (UINTN K = 0; K < N; ++K) Out[K] = const_cast<EFI_GUID *>(H->Interfaces[K]->Guid);
  *Protocols = Out;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::RegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRec *E = mImpl->AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  auto R = std::make_unique<NotifyRegistration>();
  R->Guid = mImpl->Intern(*Protocol);
  R->Event = E;
  *Registration = R.get();
  // The key given out is the record's address. Holding it by unique_ptr keeps that address
  // unchanged when the vector grows.
  mImpl->Registrations.push_back(std::move(R));
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Impl &I = *mImpl;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Reg = nullptr;
  switch (SearchType) {
    case AllHandles:
      Found.assign(I.HandleList.begin(), I.HandleList.end());
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      // Handles come in the order their interfaces were installed, which may differ from the order
      // the handles were created.
      for (InterfaceRec *R : I.InterfaceOrder)
        if (GuidEq(*R->Guid, *Protocol)) Found.push_back(R->Owner);
      break;
    case ByRegisterNotify:
      Reg = SearchKey ? I.AsRegistration(SearchKey) : nullptr;
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      // One new handle per call, as a real core hands them out.
      if (!Reg->Pending.empty()) Found.push_back(Reg->Pending.front()->Owner);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  // Returning here leaves the pending entry queued, so a retry with a larger buffer finds the same
  // handle.
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Need);
  *BufferSize = Need;
  // The notification is used up only once its handle has been delivered.
  if (Reg != nullptr) Reg->Pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol,
                                       VOID *SearchKey, UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  UINTN Size = 0;
  // A zero size with a null buffer is accepted and makes LocateHandle report the space needed.
  // Finding nothing gives EFI_NOT_FOUND, never an empty success.
  EFI_STATUS Status = LocateHandle(SearchType, Protocol, SearchKey, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  VOID *Out = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &Out))) return EFI_OUT_OF_RESOURCES;
  Status = LocateHandle(SearchType, Protocol, SearchKey, &Size, (EFI_HANDLE *)Out);
  if (EFI_ERROR(Status)) {
    FreePool(Out);
    return Status;
  }
  *Count = Size / sizeof(EFI_HANDLE);
  *Buffer = (EFI_HANDLE *)Out;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Impl &I = *mImpl;
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // With a registration key, the result comes from that key's pending queue, one interface per
  // call. Without one, the earliest installed match is returned each time.
  if (Registration != nullptr) {
    NotifyRegistration *Reg = I.AsRegistration(Registration);
    if (Reg == nullptr || Reg->Pending.empty()) return EFI_NOT_FOUND;
    *Interface = Reg->Pending.front()->Interface;
    Reg->Pending.pop_front();
    return EFI_SUCCESS;
  }
  for (InterfaceRec *R : I.InterfaceOrder)
    if (GuidEq(*R->Guid, *Protocol)) {
      *Interface = R->Interface;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Finds the handle with the protocol whose device path is the longest leading part of the given
// path, and moves the path past it. If PciRoot/Pci and PciRoot both match PciRoot/Pci/Sata, the
// first wins and Sata remains.
EFI_STATUS DxeCore::LocateDevicePath(CONST EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                     EFI_HANDLE *Device) {
  Impl &I = *mImpl;
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *Source = *DevicePath;
  UINTN SourceSize = DevicePathSize(Source);
  if (SourceSize == 0) return EFI_INVALID_PARAMETER;
  // End nodes are left out of the comparison, since a parent's path ends where the longer path
  // goes on.
  SourceSize -= END_DEVICE_PATH_LENGTH;
  // Starting below zero lets a path of just an end node, with size 0, still count as a match.
  INTN Best = -1;
  HandleRec *BestHandle = nullptr;
  for (InterfaceRec *R : I.InterfaceOrder) {
    if (!GuidEq(*R->Guid, *Protocol)) continue;
    InterfaceRec *Dp = I.FindInterface(R->Owner, gEfiDevicePathProtocolGuid);
    if (Dp == nullptr || Dp->Interface == nullptr) continue;
    UINTN Size = DevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)Dp->Interface);
    if (Size == 0) continue;
    Size -= END_DEVICE_PATH_LENGTH;
    // The size test comes first, so the comparison never reads past the source path.
    if (Size > SourceSize || std::memcmp(Source, Dp->Interface, Size) != 0) continue;
    // The match must end on a node boundary of the source path.
    const UINT8 *Walk = (const UINT8 *)Source;
    // Source passed DevicePathSize, so its nodes are at least four bytes long and the walk
    // advances. Equal bytes that stop inside a source node are rejected: with source nodes of 12
    // and 6 bytes, 12 is accepted and 16 is not.
    UINTN Offset = 0;
    while (Offset < Size) Offset += NodeLength((const EFI_DEVICE_PATH_PROTOCOL *)(Walk + Offset));
    if (Offset != Size) continue;
    // The strict comparison lets the earliest installed handle win among equal lengths.
    if ((INTN)Size > Best) {
      Best = (INTN)Size;
      BestHandle = R->Owner;
    }
  }
  if (BestHandle == nullptr) return EFI_NOT_FOUND;
  *Device = BestHandle;
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)*DevicePath + Best);
  return EFI_SUCCESS;
}

}  // namespace Host
