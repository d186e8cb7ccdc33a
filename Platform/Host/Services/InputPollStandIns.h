/** @file
  Stand-ins of the platform's input-pump protocols (INPUT_DEVICE_POLL and
  INPUT_DEVICE_POLL2): each instance counts the calls of its member 0, so a
  test sees how often the browser pumped the input drivers. The member does
  nothing else (the simulated devices need no pumping).
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/InputDevicePoll.h>

namespace Host {

struct InputPollRecord {
  UINT32 Calls = 0;
  EFI_HANDLE Handle = nullptr;
};

// Installs one instance on a new handle; the record lives as long as the
// process (one per install).
InputPollRecord &InstallInputDevicePoll(DxeCore &Core);
InputPollRecord &InstallInputDevicePoll2(DxeCore &Core);

}  // namespace Host
