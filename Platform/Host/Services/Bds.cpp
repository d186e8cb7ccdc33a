/** @file
  The boot-device-selection stand-in.
**/
#include "Bds.h"
#include "SetupAppStandIn.h"

#include <Bus/Pci.h>
#include <Guid/EventGroup.h>
#include <HostMachine.h>
#include <SmmCore.h>

namespace Host {

BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup) {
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
  if (StartSetup) {
    HostTraceNote("BDS: setup");
    AddSetupApp(Core);
    StartSetupApp(Core, "2");
  }
  HostTraceNote("BDS: ReadyToBoot");
  Core.SignalGroup(gEfiEventReadyToBootGuid);
  if (SmmCore::Exists()) SmmCore::Get().SignalReadyToBoot();
  Result.Outcome = "no boot option";
  HostTraceNote("BDS: no boot option");
  return Result;
}

}  // namespace Host
