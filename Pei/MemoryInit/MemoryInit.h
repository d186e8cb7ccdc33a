/** @file
  The DRAM engine's public face: its entry, the boot flows it runs and what
  it shows the platform of a run in progress.

  The engine hands its context to the platform's host services as an opaque
  pointer. A platform that wants to know how far the engine has got (which
  flow, what it found, the margins training left) reads it through
  MemoryInitReadProgress, never through the context's layout.
**/
#pragma once
#include <PiPei.h>

// Boot flows.
#define MRC_FLOW_COLD 0u
#define MRC_FLOW_WARM 1u
#define MRC_FLOW_S3 2u
#define MRC_FLOW_FAST 3u

#define MRC_CHANNELS 2
#define MRC_RANKS 4

// Runs the engine: the flow the boot calls for, the memory installed and its
// results published (called by SiliconInitPei once memory init may start).
EFI_STATUS MemoryInitMain(CONST EFI_PEI_SERVICES **PeiServices);

// What the engine has produced so far in a run.
typedef struct {
  UINT32 BootFlow;            // MRC_FLOW_*
  UINT32 DataRate;            // MT/s
  UINT32 TotalMemoryMb;
  UINT32 MemoryTestFailed;    // the whole-rank memory test failed or could not run
  // Per channel, the ranks in use (0 for a channel that is not populated);
  // per rank, its margin summary and byte 0's, in left/right pairs, as the
  // margin steps left them (zero before they run).
  UINT8 RankPresent[MRC_CHANNELS];
  UINT8 RankMargins[MRC_CHANNELS][MRC_RANKS][8];
  UINT8 Byte0Margins[MRC_CHANNELS][MRC_RANKS][8];
} MEMORY_INIT_PROGRESS;

// Fills Progress from the context the engine handed a host service; FALSE
// (Progress untouched) when Context is not the engine's.
BOOLEAN MemoryInitReadProgress(CONST VOID *Context, MEMORY_INIT_PROGRESS *Progress);
