/** @file
  Steps and helpers whose work lands later. Each step returns success so that
  a flow walks exactly the rows its filters select, with their post codes.
**/
#include "ChannelTiming.h"
#include "LpddrTraining.h"
#include "StepFunctions.h"

#define MEMORY_INIT_STUB_STEP(Name) \
  UINT32 Name(MEMORY_INIT_CONTEXT *Context) { return MRC_SUCCESS; }
MEMORY_INIT_STUB_STEP(ApplyEarlyHynixWorkaround)
MEMORY_INIT_STUB_STEP(OptimizeRoundTripLatency)
MEMORY_INIT_STUB_STEP(ProgramModeRegisterShadows)
MEMORY_INIT_STUB_STEP(ConfigureRowHammerRefresh)
MEMORY_INIT_STUB_STEP(FinalizeControllerSettings)
MEMORY_INIT_STUB_STEP(RestoreSavedRegisters)
MEMORY_INIT_STUB_STEP(StartRestoredController)
MEMORY_INIT_STUB_STEP(TestMemory)
MEMORY_INIT_STUB_STEP(ScrubMemory)
MEMORY_INIT_STUB_STEP(ReportDramPowerBudget)
MEMORY_INIT_STUB_STEP(SelfRefreshBetweenPasses)
MEMORY_INIT_STUB_STEP(EnterNormalOperation)
MEMORY_INIT_STUB_STEP(PublishTrainingResults)
#undef MEMORY_INIT_STUB_STEP

