/** @file
  The files a run leaves in its out folder: the names it writes, the earlier
  run's files it removes first, and the writing of the trace, the SMBIOS
  dump, the summary and the list of unclaimed accesses.
**/
#pragma once
#include "Simulator.h"

#include <string>
#include <vector>

namespace Host {

// Every name the run may write in its out folder: the trace, summary,
// unclaimed list and SMBIOS dump, the final screen and each of the script's
// captures (a .png and a .txt each).
std::vector<std::string> OutputNames(const InputScript &Script);

// The screens and the SMBIOS dump are written only when a boot reaches
// them: a run that ends earlier (a reset, a hang) must not leave an earlier
// run's files in their place, where they would read as this run's.
void RemoveEarlierOutputs(const SimulatorOptions &Options, const InputScript &Script);

// Writes the trace (unless it went to its file as the boots ran), the last
// SMBIOS dump, the summary and the unclaimed list: every one that can be
// written. Returns one line per file that could not be, naming it and why.
std::vector<std::string> WriteOutputs(const SimulatorOptions &Options, const SimulatorResult &Result,
                                      const std::string &Trace);

}  // namespace Host
