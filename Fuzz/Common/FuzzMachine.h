/** @file
  The simulated machine a target needs, built once per process: building a
  machine for every input would cost more than the input itself.
**/
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <Devices/StandardDevices.h>
#include <Library/UefiBootServicesTableLib.h>

namespace Fuzz {

// Machine::Get() after building the default board the first time; the trace
// is off (millions of inputs would fill it).
inline Host::Machine &OnceMachine() {
  static Host::Machine *M = [] {
    Host::Machine *Made = &Host::Machine::Create(Host::BoardProfile::Default());
    Made->trace().EnableAll(false);
    return Made;
  }();
  return *M;
}

// A DXE core on that machine, built the first time, with the boot-services
// globals bound to it (a target that swaps gBS for a copy does so after).
inline Host::DxeCore &OnceDxeCore() {
  static Host::DxeCore *Core = [] {
    OnceMachine();
    auto *Made = new Host::DxeCore();
    gBS = Made->BootServices();
    gST = Made->SystemTable();
    gImageHandle = Made->ImageHandle();
    return Made;
  }();
  return *Core;
}

// Register files log every write for tests to read; millions of inputs
// would only pile the logs up. Stops the log of every PCI function the
// machine decodes now (a target that adds functions later stops theirs).
inline void StopPciWriteLogs(Host::Machine &M) {
  for (uint32_t Bus = 0; Bus < 256; Bus++) {
    for (uint8_t Device = 0; Device < 32; Device++) {
      for (uint8_t Function = 0; Function < 8; Function++) {
        Host::Device *Owner = M.router().PciOwner({uint8_t(Bus), Device, Function});
        if (auto *File = dynamic_cast<Host::RegisterFile *>(Owner)) File->KeepWriteLog(false);
      }
    }
  }
}

// Drops what the last input left in the machine's logs.
inline void ClearLogs(Host::Machine &M) {
  M.trace().Clear();
  M.port80().Clear();
}

}  // namespace Fuzz
