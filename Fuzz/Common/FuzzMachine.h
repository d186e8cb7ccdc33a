/** @file
  The simulated machine a target needs, built once per process: building a
  machine for every input would cost more than the input itself.
**/
#pragma once
#include <Machine.h>
#include <Devices/StandardDevices.h>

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

// Drops what the last input left in the machine's logs.
inline void ClearLogs(Host::Machine &M) {
  M.trace().Clear();
  M.port80().Clear();
}

}  // namespace Fuzz
