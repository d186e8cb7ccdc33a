/** @file
  What the engine shows a platform of a run in progress (MemoryInit.h).
**/
#include "Engine/MemoryInitContext.h"

#include <Library/BaseMemoryLib.h>

// Copies a snapshot of the engine's outputs into the caller's record and changes nothing in the
// context. A null pointer or a context without the engine's signature gives FALSE and leaves
// Progress untouched. Margin summaries are copied for every channel, populated or not, so
// RankPresent tells a reader which of them count.
BOOLEAN MemoryInitReadProgress(CONST VOID *Context, MEMORY_INIT_PROGRESS *Progress) {
  CONST MEMORY_INIT_CONTEXT *Engine = static_cast<CONST MEMORY_INIT_CONTEXT *>(Context);
  if (Engine == nullptr || Progress == nullptr || Engine->Signature != MEMORY_INIT_CONTEXT_SIGNATURE) {
    return FALSE;
  }
  Progress->BootFlow = Engine->Inputs.BootFlow;
  Progress->DataRate = Engine->Outputs.DataRate;
  Progress->TotalMemoryMb = Engine->Outputs.State.Map.TotalMemory;
  Progress->MemoryTestFailed = Engine->Outputs.MemoryTestFailed;
  for (UINT32 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    CONST MRC_CHANNEL_OUT *Out = &Engine->Outputs.Channel[Channel];
    // A rank mask held by a channel whose Status is not 2 is reported as 0.
    Progress->RankPresent[Channel] = Out->Status == 2 ? Out->RankPresent : 0;
    CopyMem(Progress->RankMargins[Channel], Out->Training.RankMarginSummary, sizeof Progress->RankMargins[Channel]);
    for (UINT32 Rank = 0; Rank < MRC_RANKS; Rank++) {
      CopyMem(Progress->Byte0Margins[Channel][Rank], Out->Training.ByteMarginSummary[Rank][0],
              sizeof Progress->Byte0Margins[Channel][Rank]);
    }
  }
  return TRUE;
}
