/** @file
  The boot-device-selection stand-in.
**/
#include "Bds.h"
#include "SetupAppStandIn.h"

#include <cstring>

#include <Bus/Pci.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/EventGroup.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/RemoteBootSignals.h>
#include <HostMachine.h>
#include <SmmCore.h>

namespace Host {

namespace {

// Loads the Startup Menu from the first volume that has it and starts it with Action.
void StartStartupMenu(DxeCore &Core, UINT16 Action) {
  for (EFI_HANDLE Handle : Core.Handles()) {
    VOID *Volume = nullptr;
    if (Core.HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Volume) != EFI_SUCCESS) continue;
    std::vector<UINT8> Path = Core.FvFilePath(Handle, gPrebootChooserAppFileGuid);
    EFI_HANDLE Image = nullptr;
    if (Core.BootServices()->LoadImage(TRUE, Core.ImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                       nullptr, 0, &Image) != EFI_SUCCESS) {
      continue;
    }
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    Core.HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
    VOID *Options = nullptr;
    if (Loaded != nullptr && Core.AllocatePool(EfiBootServicesData, sizeof(Action), &Options) == EFI_SUCCESS) {
      std::memcpy(Options, &Action, sizeof(Action));
      Loaded->LoadOptions = Options;
      Loaded->LoadOptionsSize = sizeof(Action);
    }
    Core.BootServices()->StartImage(Image, nullptr, nullptr);
    if (Options != nullptr) Core.FreePool(Options);
    return;
  }
  HostTraceNote("BDS: no Startup Menu application");
}

PLATFORM_BDS_TABLE_PROTOCOL *BootTable(DxeCore &Core) {
  PLATFORM_BDS_TABLE_PROTOCOL *Table = nullptr;
  if (Core.LocateProtocol(&gPlatformBdsTableProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Table)) != EFI_SUCCESS)
    return nullptr;
  return Table;
}

// Connects the devices of the table's console and connect lists (each list ends with a NULL path).
void ConnectTableLists(DxeCore &Core, const PLATFORM_BDS_TABLE_PROTOCOL &Table) {
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
  for (const BDS_CONNECT_ENTRY *E = Table.ConnectList; E != nullptr && E->DevicePath != nullptr; ++E)
    Paths.push_back(E->DevicePath);
  for (const BDS_CONSOLE_ENTRY *E = Table.ConsoleList; E != nullptr && E->DevicePath != nullptr; ++E)
    Paths.push_back(E->DevicePath);
  for (EFI_DEVICE_PATH_PROTOCOL *Path : Paths) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Device = nullptr;
    if (Core.LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device) == EFI_SUCCESS)
      Core.ConnectController(Device, nullptr, Remaining, TRUE);
  }
}

// Calls one hook of the board's table (when it has one), with a trace note naming it.
template <typename HOOK, typename... ARGS>
void CallHook(HOOK Hook, const char *Name, ARGS... Args) {
  if (Hook == nullptr) return;
  HostTraceNote((std::string("BDS: ") + Name).c_str());
  Hook(Args...);
}

}  // namespace

BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup, std::optional<UINT16> StartupMenu) {
  BdsResult Result;
  // The PCI functions get their handles first, so drivers can connect to them.
  EnumeratePci(Core);
  // The board's hooks from the platform boot table, in the platform's order.
  PLATFORM_BDS_TABLE_PROTOCOL *Table = BootTable(Core);
  const bool Hooks = Table != nullptr && Table->BeforeConnect != nullptr;
  if (Hooks) {
    CallHook(Table->BeforeConnect, "BeforeConnect");
    HostTraceNote("BDS: connect the table's lists");
    ConnectTableLists(Core, *Table);
  }
  // Connect until nothing new appears: a connect may make handles that need one.
  std::set<EFI_HANDLE> Tried;
  for (bool Again = true; Again;) {
    Again = false;
    for (EFI_HANDLE Handle : Core.Handles()) {
      if (!Tried.insert(Handle).second || !Core.IsHandle(Handle)) continue;
      if (Core.ConnectController(Handle, nullptr, nullptr, TRUE) == EFI_SUCCESS) ++Result.Connected;
      Again = true;
    }
  }
  if (Hooks) {
    CallHook(Table->RegisterRemoteConsoleNotify, "RegisterRemoteConsoleNotify");
    HostTraceNote("BDS: remote console ready");
    EFI_HANDLE Remote = nullptr;
    Core.InstallProtocolInterface(&Remote, &gRemoteConsoleReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    CallHook(Table->RegisterHotkeys, "RegisterHotkeys");
    CallHook(Table->ConsoleReady, "ConsoleReady");
    CallHook(Table->DispatchOptionRoms, "DispatchOptionRoms", BOOLEAN(TRUE));
    CallHook(Table->ApplyOptionRomPolicy, "ApplyOptionRomPolicy", BOOLEAN(TRUE), BOOLEAN(TRUE));
    CallHook(Table->ShowMeFirmwareWarnings, "ShowMeFirmwareWarnings");
  }
  // The consoles are up: prompts may be shown now (the POST error screens run here).
  HostTraceNote("BDS: pre-boot prompts ready");
  // On the platform's own handle, as its boot manager would (once: a second
  // selection finds it there).
  EFI_HANDLE Ready = Core.ImageHandle();
  Core.InstallProtocolInterface(&Ready, &gPreBootPromptReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (Hooks) {
    CallHook(Table->AfterSetupEntryCheck, "AfterSetupEntryCheck");
    CallHook(Table->RunRemoteBootRequests, "RunRemoteBootRequests");
    if (Table->CanProcessBootOptions != nullptr)
      HostTraceNote(Table->CanProcessBootOptions() ? "BDS: boot options may be processed"
                                                   : "BDS: remote boot options hold the boot order");
  }
  if (StartSetup) {
    HostTraceNote("BDS: setup");
    AddSetupApp(Core);
    StartSetupApp(Core, "2");
  }
  if (StartupMenu) {
    HostTraceNote("BDS: Startup Menu");
    StartStartupMenu(Core, *StartupMenu);
  }
  HostTraceNote("BDS: ReadyToBoot");
  Core.SignalGroup(gEfiEventReadyToBootGuid);
  if (SmmCore::Exists()) SmmCore::Get().SignalReadyToBoot();
  Result.Outcome = "no boot option";
  HostTraceNote("BDS: no boot option");
  return Result;
}

}  // namespace Host
