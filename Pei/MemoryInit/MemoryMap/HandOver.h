/** @file
  Routines of the final configuration and hand-over steps that other engine
  files and the unit tests reach.
**/
#pragma once
#include "Engine/MemoryInitContext.h"

// Waits in host time-stamp units before a hand-over wait gives up.
#define MRC_HANDOVER_WAIT_LIMIT 10000u

// Fills the outputs' test-address range list from the configuration (+143,
// +144) or with random addresses inside DRAM.
VOID LoadRangeList(MEMORY_INIT_CONTEXT *Context);
// Writes the range list to the controller's range registers.
VOID ProgramRangeRegisters(MEMORY_INIT_CONTEXT *Context);
// The register offsets of list A (List 0) or B (List 1) in list order; returns
// how many there are (only as many as Capacity are written).
UINT32 GetSavedRegisterList(UINT32 List, UINT32 *Offsets, UINT32 Capacity);
