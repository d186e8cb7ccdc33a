/** @file
  Steps and helpers whose work lands later. Each step returns success so that
  a flow walks exactly the rows its filters select, with their post codes.
**/
#include "ChannelTiming.h"
#include "StepFunctions.h"

#define MEMORY_INIT_STUB_STEP(Name) \
  UINT32 Name(MEMORY_INIT_CONTEXT *Context) { return MRC_SUCCESS; }
MEMORY_INIT_STUB_STEP(TrainReceiverOffsets)
MEMORY_INIT_STUB_STEP(TrainReadVrefMpr)
MEMORY_INIT_STUB_STEP(TrainEarlyCommandTiming)
MEMORY_INIT_STUB_STEP(TrainReceiveEnable)
MEMORY_INIT_STUB_STEP(TrainReadMpr)
MEMORY_INIT_STUB_STEP(SelectLpddrWriteLatencySet)
MEMORY_INIT_STUB_STEP(TrainWriteLeveling)
MEMORY_INIT_STUB_STEP(TrainWriteVref)
MEMORY_INIT_STUB_STEP(OptimizeWriteEqualizationEarly)
MEMORY_INIT_STUB_STEP(TrainWriteTiming)
MEMORY_INIT_STUB_STEP(CenterWriteVref)
MEMORY_INIT_STUB_STEP(TrainReadVref)
MEMORY_INIT_STUB_STEP(TrainReadTiming)
MEMORY_INIT_STUB_STEP(TrainCommandVref)
MEMORY_INIT_STUB_STEP(TrainCommandTiming)
MEMORY_INIT_STUB_STEP(OptimizeCommandSlew)
MEMORY_INIT_STUB_STEP(OptimizeCommandDrive)
MEMORY_INIT_STUB_STEP(ReduceCommandLatency)
MEMORY_INIT_STUB_STEP(ReportPowerSavings)
MEMORY_INIT_STUB_STEP(OptimizeDimmDrive)
MEMORY_INIT_STUB_STEP(TrainDimmTermination)
MEMORY_INIT_STUB_STEP(OptimizeWriteEqualization)
MEMORY_INIT_STUB_STEP(OptimizeWriteDriveUpDown)
MEMORY_INIT_STUB_STEP(OptimizeReadTermination)
MEMORY_INIT_STUB_STEP(OptimizeWriteSlewRate)
MEMORY_INIT_STUB_STEP(OptimizeReadEqualization)
MEMORY_INIT_STUB_STEP(OptimizeReceiverSettings)
MEMORY_INIT_STUB_STEP(RecenterCompReferences)
MEMORY_INIT_STUB_STEP(ApplyEarlyHynixWorkaround)
MEMORY_INIT_STUB_STEP(OptimizeRoundTripLatency)
MEMORY_INIT_STUB_STEP(OptimizeTurnarounds)
MEMORY_INIT_STUB_STEP(TrainWriteVref2D)
MEMORY_INIT_STUB_STEP(TrainReadVref2D)
MEMORY_INIT_STUB_STEP(TrainWriteTiming2D)
MEMORY_INIT_STUB_STEP(TrainReadTiming2D)
MEMORY_INIT_STUB_STEP(CheckFinalMargins)
MEMORY_INIT_STUB_STEP(MeasureRankMargins)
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

UINT32 RunPostStepCheck(MEMORY_INIT_CONTEXT *Context) { return MRC_SUCCESS; }
// The comp engine lands with the electrical steps: no write, the value stands for its code.
UINT8 SetCompControl(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, INT32 Value, BOOLEAN CheckRange, BOOLEAN UpdateImage) {
  return (UINT8)(Value & 0x3F);
}
UINT8 ReadOptimizationCompCode(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Mode) { return 0; }
// The supply and write-Vref model lands with the electrical steps: the supply
// stays where the platform has it and the devices keep their default VrefDQ.
UINT8 ApplyMemoryVoltage(MEMORY_INIT_CONTEXT *Context, UINT32 RequestedMillivolts, UINT32 *SettleTime) { return 0; }
VOID InitWriteVrefFromTermination(MEMORY_INIT_CONTEXT *Context) {}
VOID InitReadVrefFromTermination(MEMORY_INIT_CONTEXT *Context, BOOLEAN FromTable) {}
UINT32 SetCompVrefForTarget(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT16 TargetOhms) { return Kind > 4 ? 1 : 0; }
// Until the power model lands: a processor termination of 0 ohms (the caller counts it as absent).
UINT16 GetCpuImpedanceOhms(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Kind,
                           BOOLEAN UseValue, INT8 Value, BOOLEAN UseCodes, INT8 VrefCode, UINT8 CompCode) {
  return 0;
}
