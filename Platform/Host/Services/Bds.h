/** @file
  The boot-device-selection stand-in that ends the DXE phase: connects every
  controller, signals ReadyToBoot (in DXE and, when there is one, in SMM) and
  ends the boot with "no boot option". Later work adds boot options here.
**/
#pragma once
#include <DxeCore.h>

#include <string>

namespace Host {

struct BdsResult {
  size_t Connected = 0;  // controllers on which a driver started
  std::string Outcome;   // "no boot option"
};

// With StartSetup the setup application is started with "2" after the
// controllers are connected (setup ends the boot in a cold reset).
BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup = false);

}  // namespace Host
