/** @file
  The files a run leaves in its out folder: the names it writes, the earlier
  run's files it removes first, and the writing of the trace, the SMBIOS
  dump, the summary and the list of unclaimed accesses.
**/
#pragma once
#include "Simulator.h"

#include <map>
#include <string>
#include <vector>

namespace Host {

// Every name the run may write in its out folder: the trace, summary,
// unclaimed list and SMBIOS dump, the final screen and each of the script's
// captures (a .png and a .txt each).
std::vector<std::string> OutputNames(const InputScript &Script);

// The names the run's own outputs give their files (trace, summary,
// unclaimed, smbios, screen), each with the outputs that hold it ("the
// run's screen.png and screen.txt"): no capture may take one.
std::map<std::string, std::string> OutputStems();

// Every output's name in the out folder is cleared before the boots: the
// screens and the SMBIOS dump are written only when a boot reaches them, and
// a run that stops early (an error during a boot, a crash, a kill) writes
// nothing more. None of an earlier run's files may stay where it would read
// as this run's. A file there goes; a symbolic link stays (the run writes
// through it), and a file it leads to is emptied.
void RemoveEarlierOutputs(const SimulatorOptions &Options, const InputScript &Script);

// Writes the trace (unless it went to its file as the boots ran), the last
// SMBIOS dump, the summary (after Result.Stopped, when a boot was stopped)
// and the unclaimed list: every one that can be written. Returns one line
// per file that could not be, naming it and why.
std::vector<std::string> WriteOutputs(const SimulatorOptions &Options, const SimulatorResult &Result,
                                      const std::string &Trace);

}  // namespace Host
