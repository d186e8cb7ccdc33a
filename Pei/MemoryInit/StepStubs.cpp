/** @file
  Steps and helpers whose work lands later. Each step returns success so that
  a flow walks exactly the rows its filters select, with their post codes.
**/
#include "ChannelTiming.h"
#include "HandOver.h"
#include "LpddrTraining.h"
#include "StepFunctions.h"
#include "Training.h"

#define MEMORY_INIT_STUB_STEP(Name) \
  UINT32 Name(MEMORY_INIT_CONTEXT *Context) { return MRC_SUCCESS; }
MEMORY_INIT_STUB_STEP(OptimizeWriteEqualizationEarly)
MEMORY_INIT_STUB_STEP(TrainCommandVref)
MEMORY_INIT_STUB_STEP(TrainCommandTiming)
MEMORY_INIT_STUB_STEP(OptimizeCommandSlew)
MEMORY_INIT_STUB_STEP(OptimizeCommandDrive)
MEMORY_INIT_STUB_STEP(ReduceCommandLatency)
MEMORY_INIT_STUB_STEP(OptimizeDimmDrive)
MEMORY_INIT_STUB_STEP(TrainDimmTermination)
MEMORY_INIT_STUB_STEP(OptimizeWriteEqualization)
MEMORY_INIT_STUB_STEP(OptimizeWriteDriveUpDown)
MEMORY_INIT_STUB_STEP(OptimizeReadTermination)
MEMORY_INIT_STUB_STEP(OptimizeWriteSlewRate)
MEMORY_INIT_STUB_STEP(OptimizeReadEqualization)
MEMORY_INIT_STUB_STEP(OptimizeReceiverSettings)
MEMORY_INIT_STUB_STEP(RecenterCompReferences)
#undef MEMORY_INIT_STUB_STEP

// The command-timing margin search lands with the command training; until
// then it measures nothing and leaves the margin array as it is.
UINT32 MeasureCommandMargins(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 Flags,
                             CONST UINT8 Start[2], CONST UINT8 End[2], UINT8 Step, CONST UINT8 Patterns[2],
                             BOOLEAN SingleTest, BOOLEAN ApplyCentre) {
  return MRC_SUCCESS;
}
