/** @file
  The setup application (a firmware-volume application outside the system):
  it takes one ASCII byte of load options, "1" (system information) or "2"
  (setup), and for "2" hands over to the setup browser's Run, which ends in
  a cold reset. The stand-in records the load options it was started with.

  Beside it in the same volume, the other firmware-volume applications the
  menus and setup pages start (DiagnosticsApp, OptionRomManagerApp,
  FirmwareUpdateApp): each records the load-option bytes of every start,
  says so on the console and returns what its script says.
**/
#pragma once
#include <DxeCore.h>
#include <Guid/SetupApplication.h>

#include <string>
#include <vector>

namespace Host {

struct SetupAppRecord {
  std::vector<std::string> LoadOptions;  // one entry per start, as given
  EFI_STATUS RunStatus = EFI_NOT_STARTED;  // what Run returned (it does not when setup resets)
};

// Adds a volume holding the application to the core; the record lives as
// long as the process (one per process).
SetupAppRecord &AddSetupApp(DxeCore &Core);

// Loads the application from its volume and starts it with Options as its
// load options (the boot-device-selection stand-in's "--setup" start).
EFI_STATUS StartSetupApp(DxeCore &Core, const std::string &Options);

struct FvAppStart {
  std::string App;             // "DiagnosticsApp", "OptionRomManagerApp", "FirmwareUpdateApp"
  std::vector<UINT8> Options;  // the load-option bytes as given (empty: none)
};
struct FvAppRecord {
  std::vector<FvAppStart> Starts;
  EFI_STATUS Result = EFI_SUCCESS;  // what each application returns
};

// Adds a volume with the setup application and the three others; one record
// per process, cleared by each call.
FvAppRecord &AddFvApps(DxeCore &Core);

}  // namespace Host
