/** @file
  The boot-device-selection stand-in that ends the DXE phase: connects every
  controller, signals ReadyToBoot (in DXE and, when there is one, in SMM) and
  ends the boot with "no boot option". Later work adds boot options here.
**/
#pragma once
#include <DxeCore.h>

#include <optional>
#include <string>

namespace Host {

struct BdsResult {
  size_t Connected = 0;  // controllers on which a driver started
  std::string Outcome;   // "no boot option"
};

// With StartSetup the setup application is started with "2" after the
// controllers are connected (setup ends the boot in a cold reset). With a
// StartupMenu action the Startup Menu application is started with it (from
// whichever volume holds it), as the boot flow does on ESC.
BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup = false,
                                 std::optional<UINT16> StartupMenu = std::nullopt);

}  // namespace Host
