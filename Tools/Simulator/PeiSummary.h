/** @file
  What the simulator shows of a boot's PEI phase: the dispatch, the PPIs, the
  HOBs, the system agent's results and the memory map the memory code left,
  and the SMRAM it reserved for the SMM core.
**/
#pragma once
#include <PeiCore.h>
#include <SmmCore.h>

#include "Simulator.h"

#include <string>
#include <vector>

namespace Host {

// The PEI part of the boot's summary, read from the core at the end of PEI.
void SummarizePei(PeiCore &Core, BootSummary &Summary);
// The SMRAM regions of the last smram-reserve HOB (the memory code builds a
// new one when it splits a region off and blanks the old one's name).
std::vector<SmramRegion> ReservedSmram(const void *HobList);

// What the memory engine shows of its own run (MemoryEngineCapture.cpp):
// taken afresh for every run from the engine's step hook.
void StartMemoryEngineCapture();
// "<flow> flow, <rate> MT/s, <size> MB; " of the last boot the engine ran
// (then forgotten), or "" when it ran none since.
std::string TakeMemoryEngineText();
// "; rank margins ch0r0 rt ..." of the ranks the engine trained, or "".
std::string RankMarginText();
// The memory-test-failed flag of the engine's outputs.
uint32_t MemoryTestFlag();

}  // namespace Host
