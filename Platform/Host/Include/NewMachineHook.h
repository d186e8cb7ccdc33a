/** @file
  Hooks run when the machine starts over: each time Machine::Create makes a
  new machine, after the machine it replaces is gone (not when Machine::Get
  makes the first one on demand: that may happen in the middle of module
  code), and at the end of each Machine::Reset, with its kind. A test program
  that links module code gives every machine and every boot a fresh load of
  that code through them (Platform/Host/Testing/FreshModuleData.h).
**/
#pragma once

#include <cstdint>

namespace Host {

enum class ResetKind : uint32_t;

// One hook of each per process; nullptr removes it.
void SetNewMachineHook(void (*Hook)());
void SetMachineResetHook(void (*Hook)(ResetKind Kind));

}  // namespace Host
