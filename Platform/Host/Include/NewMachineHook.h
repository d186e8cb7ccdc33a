/** @file
  A hook run each time Machine::Create makes a new machine, after the machine
  it replaces is gone (not when Machine::Get makes the first one on demand:
  that may happen in the middle of module code). A test program that links
  module code gives every machine a fresh load of that code through it
  (Platform/Host/Testing/FreshModuleData.h).
**/
#pragma once

namespace Host {

// One hook per process; nullptr removes it.
void SetNewMachineHook(void (*Hook)());

}  // namespace Host
