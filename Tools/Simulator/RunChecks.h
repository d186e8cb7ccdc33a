/** @file
  What the simulator judges before a run deletes, writes or boots anything:
  the options, the images folder and its images, the input script, and the
  out folder with every name the run would write there.
**/
#pragma once
#include "OsPhase.h"
#include "Simulator.h"

#include <string>
#include <vector>

namespace Host {

// The options' own refusals: an empty --out or --state (refused runs), an
// unknown fault or language, a language without the platform stand-ins
// (UsageError).
void CheckOptions(const SimulatorOptions &Options);

// The volume a run boots: the images folder's descriptors, the test fixtures
// left out unless asked for. A folder that is missing or holds no image, a
// descriptor that cannot be used, an image to boot that cannot be loaded
// (missing, empty, cut short), and a fixture name no image in it has are
// errors that name them: a boot without them would look like one that found
// nothing to do, and a cut image would crash it.
FirmwareVolume VolumeToBoot(const SimulatorOptions &Options);

// The input script's keys and captures, and its operating-system lines. A
// keyboard the consoles do not have, and a capture that would write over one
// of the run's other outputs or an earlier capture, are refused with the line.
void ReadInputScript(const SimulatorOptions &Options, const ConsoleConfig &Consoles, InputScript &Script, OsScript &Os);

// The out folder can hold every output (Names, in it): the folder can be
// written in, and no name is taken by a folder or a file the run may not
// write. The input script is none of them (the same file by its identity,
// whatever path names it): the run would delete or overwrite it.
void CheckOutFolder(const SimulatorOptions &Options, const std::vector<std::string> &Names);

}  // namespace Host
