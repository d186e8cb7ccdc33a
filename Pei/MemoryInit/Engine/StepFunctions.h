/** @file
  The step functions of the training table. Each takes the engine context and
  returns an engine status (0 goes on, 28 restarts the walk).
**/
#pragma once
#include "Engine/MemoryInitContext.h"

/* Names the step functions once as an X-macro list, so that one list can be expanded into whatever
   a user of it needs; here it becomes their prototypes. The order of the names has no effect on
   training, since the order of the rows in gMemoryInitStepTable decides that. A function that has
   two rows there, such as TrainCommandVref or JedecResetAndInit, is still listed once. */
#define MEMORY_INIT_STEPS(X)                                                                       \
  X(VerifySavedConfiguration) X(RestoreSavedDimmData) X(SyncPowerMailboxConfig) X(SelectTraceBuffers)   \
  X(ApplyCapabilityLimits) X(InitDdrIo) X(ComputeMemoryMap) X(JedecResetAndInit) X(InitTxEqualization)  \
  X(TrainReceiverOffsets) X(TrainReadVrefMpr) X(TrainEarlyCommandTiming) X(ProgramLpddrModeRegisters)   \
  X(TrainReceiveEnable) X(TrainReadMpr) X(SelectLpddrWriteLatencySet) X(TrainWriteLeveling)             \
  X(TrainWriteVref) X(OptimizeWriteEqualizationEarly) X(TrainWriteTiming) X(CenterWriteVref)            \
  X(TrainReadVref) X(TrainReadTiming) X(TrainCommandVref) X(ApplyCommandRate) X(TrainCommandTiming)     \
  X(OptimizeCommandSlew) X(OptimizeCommandDrive) X(ReduceCommandLatency) X(ReportPowerSavings)          \
  X(OptimizeDimmDrive) X(TrainDimmTermination) X(OptimizeWriteEqualization) X(OptimizeWriteDriveUpDown) \
  X(OptimizeReadTermination) X(OptimizeWriteSlewRate) X(OptimizeReadEqualization)                      \
  X(OptimizeReceiverSettings) X(RecenterCompReferences) X(ApplyEarlyHynixWorkaround)                   \
  X(OptimizeRoundTripLatency) X(OptimizeTurnarounds) X(TrainWriteVref2D) X(TrainReadVref2D)             \
  X(TrainWriteTiming2D) X(TrainReadTiming2D) X(CenterReceiveEnableDelay) X(CheckFinalMargins)           \
  X(MeasureRankMargins) X(ProgramModeRegisterShadows) X(ConfigureRowHammerRefresh)                     \
  X(FinalizeControllerSettings) X(CollectSaveData) X(RestoreSavedRegisters) X(ResumeChannelControls)    \
  X(StartRestoredController) X(TestMemory) X(ScrubMemory) X(ReportDramPowerBudget)                      \
  X(SelfRefreshBetweenPasses) X(RunTxtAcmStep) X(EnterNormalOperation) X(PublishTrainingResults)

/* Expands one name into a prototype with the shared signature, so a definition with other
   parameters does not match what the table's row points to. ProcessSpd has a row but no entry in
   the list, so its prototype must come from elsewhere. */
#define MEMORY_INIT_DECLARE_STEP(Name) UINT32 Name(MEMORY_INIT_CONTEXT *Context);
MEMORY_INIT_STEPS(MEMORY_INIT_DECLARE_STEP)
#undef MEMORY_INIT_DECLARE_STEP
