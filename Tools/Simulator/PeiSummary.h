/** @file
  What the simulator shows of a boot's PEI phase: the dispatch, the PPIs and
  the HOBs, and the SMRAM the memory code reserved for the SMM core.
**/
#pragma once
#include <PeiCore.h>
#include <SmmCore.h>

#include "Simulator.h"

#include <string>
#include <vector>

namespace Host {

// The PEI part of the boot's summary, read from the core at the end of PEI,
// with the sections the board's models report then (Reporters.h).
void SummarizePei(PeiCore &Core, BootSummary &Summary, size_t PostCodeStart);
// The SMRAM regions of the last smram-reserve HOB (the memory code builds a
// new one when it splits a region off and blanks the old one's name).
std::vector<SmramRegion> ReservedSmram(const void *HobList);

// What the memory engine shows of its own run (MemoryEngineCapture.cpp),
// taken afresh for every run from the engine's step hook and handed to the
// memory section (SetMemoryEngineReport).
void StartMemoryEngineCapture();

}  // namespace Host
