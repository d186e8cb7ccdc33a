/** @file
  The boot-device-selection stand-in that ends the DXE phase: connects every
  controller, runs the platform boot table's hooks in the platform's order,
  opens the start-up key window, and, when the options may be processed,
  starts the platform's boot manager image, which boots BootNext and
  BootOrder through the system's boot manager library. A loader that exits
  boot services hands the machine to the operating system (OsHandOff) and
  the selection ends there; when nothing boots it signals ReadyToBoot (in
  DXE and SMM) and ends with "no boot option".
**/
#pragma once
#include <DxeCore.h>

#include <optional>
#include <string>
#include <vector>

namespace Host {

// Thrown by a loader (host image) once it has exited boot services: the
// operating system has the machine. The boot-device selection catches it.
struct OsHandOff {
  std::string Loader;           // the loader's name ("sata", "nvme", ...)
  EFI_STATUS ExitBootServices;  // what ExitBootServices answered
  std::optional<UINT32> PointerMode;  // the pointer/touch mode word the loader found (none: no protocol)
};

struct BdsResult {
  size_t Connected = 0;  // controllers on which a driver started
  // "no boot option", or "Boot0001 booted: loader sata, OS hand-off"
  std::string Outcome;
  bool HandedOff = false;  // a loader exited boot services
  std::optional<UINT16> KeyAction;  // the start-up key's Startup Menu action, when one was pressed
  // For the summary: the start-up key, the remote-boot control flags.
  std::vector<std::string> Lines;
};

// How long the start-up keys are watched for after the prompt (virtual time).
inline constexpr UINT64 kBdsKeyWindowMicroseconds = 2'000'000;

// With StartSetup the setup application is started with "2" after the
// controllers are connected (setup ends the boot in a cold reset). With a
// StartupMenu action the Startup Menu application is started with it (from
// whichever volume holds it), as the boot flow does on ESC. Without either,
// the key window decides. Stage (when given) always names the step the
// selection is in ("the start-up key window"), so a caller whose boot ends
// inside it (a reset, a hang) can say how far it came.
BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup = false,
                                 std::optional<UINT16> StartupMenu = std::nullopt, std::string *Stage = nullptr);

// The Startup Menu action a start-up key asks for (ESC, F1-F3, F9-F12), or nullopt.
std::optional<UINT16> StartupKeyAction(UINT16 ScanCode);

}  // namespace Host
