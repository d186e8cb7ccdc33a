/** @file
  The DXE core's ConnectController and DisconnectController over driver bindings.
**/
#include "DxeCoreInternal.h"

#include <Protocol/DriverBinding.h>

namespace Host {

// Binds drivers to a controller and releases them again through the driver binding protocols found
// in the handle database. Connecting builds an ordered list of bindings, asks each whether it
// supports the controller, starts those that do, and can then go down into the child controllers.
// Disconnecting works back from the open records the drivers left on the controller: they show
// which agents manage it and which children they made. Driver calls can change the database, so
// handles and children are collected into local lists and checked again before use.
EFI_STATUS DxeCore::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining, BOOLEAN Recursive) {
  Impl &I = *mImpl;
  HandleRec *H = I.AsHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // A remaining path that is only the end node reaches Supported and Start as
  // given: it asks the driver to start without creating any child.
  // Drivers to try: the caller's list first, then every binding, highest version first.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Bindings;
  auto AddBinding = [&](EFI_DRIVER_BINDING_PROTOCOL *B) {
    if (B != nullptr && std::find(Bindings.begin(), Bindings.end(), B) == Bindings.end()) Bindings.push_back(B);
  };
  if (DriverImages != nullptr)
    for (UINTN K = 0; DriverImages[K] != nullptr; ++K) {
      HandleRec *D = I.AsHandle(DriverImages[K]);
      InterfaceRec *R = D ? I.FindInterface(D, gEfiDriverBindingProtocolGuid) : nullptr;
      if (R) AddBinding((EFI_DRIVER_BINDING_PROTOCOL *)R->Interface);
    }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> All;
  for (InterfaceRec *R : I.InterfaceOrder)
    if (GuidEq(*R->Guid, gEfiDriverBindingProtocolGuid) && R->Interface) All.push_back((EFI_DRIVER_BINDING_PROTOCOL *)R->Interface);
  // A stable sort keeps bindings of equal version in install order. With versions 10, 16 and 10,
  // the 16 is asked first, then the two 10s as installed. AddBinding skips those the caller has
  // already put in front.
  std::stable_sort(All.begin(), All.end(), [](auto *A, auto *B) { return A->Version > B->Version; });
  for (auto *B : All) AddBinding(B);
  if (Bindings.empty()) return EFI_NOT_FOUND;

  bool AnyStarted = false;
  // Holds the bindings whose Start has been called, whether it succeeded or not. Each restart of
  // the loop follows a new entry here, so the search must end.
  std::set<EFI_DRIVER_BINDING_PROTOCOL *> Tried;
  for (bool Again = true; Again;) {
    Again = false;
    for (auto *B : Bindings) {
      // An earlier Supported or Start may have removed the controller, so its handle is checked
      // before each driver is asked.
      if (Tried.count(B) || !IsHandle(Controller)) continue;
      // A binding that declines is not marked as tried, so it is asked again after another driver
      // has started.
      if (B->Supported(B, Controller, Remaining) != EFI_SUCCESS) continue;
      Tried.insert(B);
      EFI_STATUS S = B->Start(B, Controller, Remaining);
      char Text[160];
      std::snprintf(Text, sizeof(Text), "connect %s: driver v%u -> %s", DevicePathText(Controller).c_str(),
                    B->Version, StatusToString(S).c_str());
      HostTraceNote(Text);
      if (!EFI_ERROR(S)) {
        AnyStarted = true;
        Again = true;  // a started driver may make others supported
        break;
      }
    }
  }
  // H points at the controller's record, which is only valid while the handle still exists.
  if (Recursive && IsHandle(Controller)) {
    // Collected before any child is connected, because connecting adds open records to the lists
    // being walked. A child opened through several protocols is entered once.
    std::vector<EFI_HANDLE> Children;
    for (InterfaceRec *R : H->Interfaces)
      for (const OpenRecord &O : R->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
            std::find(Children.begin(), Children.end(), O.Controller) == Children.end())
          Children.push_back(O.Controller);
    for (EFI_HANDLE Child : Children)
      if (IsHandle(Child)) ConnectController(Child, nullptr, nullptr, TRUE);
  }
  // Speaks only for this controller: a failed Start and the results of the children do not show in
  // it.
  return AnyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  Impl &I = *mImpl;
  HandleRec *H = I.AsHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (DriverImage != nullptr && !IsHandle(DriverImage)) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && !IsHandle(Child)) return EFI_INVALID_PARAMETER;
  // Agents that hold the controller BY_DRIVER, each listed once. The list is complete before the
  // first Stop, since Stop closes protocols and so removes the records read here. If it stays
  // empty, the call succeeds with nothing to do.
  std::vector<EFI_HANDLE> Drivers;
  for (InterfaceRec *R : H->Interfaces)
    for (const OpenRecord &O : R->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (DriverImage == nullptr || O.Agent == DriverImage) &&
          std::find(Drivers.begin(), Drivers.end(), O.Agent) == Drivers.end())
        Drivers.push_back(O.Agent);
  EFI_STATUS Result = EFI_SUCCESS;
  for (EFI_HANDLE D : Drivers) {
    HandleRec *DH = I.AsHandle(D);
    InterfaceRec *BR = DH ? I.FindInterface(DH, gEfiDriverBindingProtocolGuid) : nullptr;
    // An agent without a driver binding has no Stop to call; it is passed over and the result is
    // unchanged.
    if (BR == nullptr || BR->Interface == nullptr) continue;
    auto *B = (EFI_DRIVER_BINDING_PROTOCOL *)BR->Interface;
    std::vector<EFI_HANDLE> Children;
    for (InterfaceRec *R : H->Interfaces)
      for (const OpenRecord &O : R->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && O.Agent == D &&
            (Child == nullptr || O.Controller == Child) &&
            std::find(Children.begin(), Children.end(), O.Controller) == Children.end())
          Children.push_back(O.Controller);
    UINTN Total = Children.size();
    EFI_STATUS S = EFI_SUCCESS;
    // Children go first, then the controller itself: a driver with two children gets Stop with a
    // count of 2 and, if that succeeds, Stop with a count of 0.
    if (!Children.empty()) S = B->Stop(B, Controller, Children.size(), Children.data());
    if (!EFI_ERROR(S) && (Child == nullptr || Total <= 1)) S = B->Stop(B, Controller, 0, nullptr);
    HostTraceNote(("disconnect " + DevicePathText(Controller) + " -> " + StatusToString(S)).c_str());
    // A failure does not keep the other drivers from being stopped; the last error is the one
    // returned.
    if (EFI_ERROR(S)) Result = S;
  }
  return Result;
}

}  // namespace Host
