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

// Drops what the last input left in the machine's logs.
inline void ClearLogs(Host::Machine &M) {
  M.trace().Clear();
  M.port80().Clear();
}

}  // namespace Fuzz
