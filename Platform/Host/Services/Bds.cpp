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

}  // namespace

BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup, std::optional<UINT16> StartupMenu) {
  BdsResult Result;
  // The PCI functions get their handles first, so drivers can connect to them.
  EnumeratePci(Core);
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
  // The consoles are up: prompts may be shown now (the POST error screens run here).
  HostTraceNote("BDS: pre-boot prompts ready");
  // On the platform's own handle, as its boot manager would (once: a second
  // selection finds it there).
  EFI_HANDLE Ready = Core.ImageHandle();
  Core.InstallProtocolInterface(&Ready, &gPreBootPromptReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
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
