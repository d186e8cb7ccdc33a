/** @file
  The training step table and its sequencer: flow and pass filters, the
  policy's skip rules, restarts of the walk and the optional second pass.
**/
#include "StepFunctions.h"

#include <Guid/PeiModuleStateHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {
// One mask word per row holds three kinds of bits: C, F, W and S choose the boot flows, P01 and P1
// the passes, and K asks for the check after the step.
constexpr UINT32 C = STEP_FLOW_COLD, F = STEP_FLOW_FAST, W = STEP_FLOW_WARM, S = STEP_FLOW_S3;
constexpr UINT32 P01 = STEP_PASS0 | STEP_PASS1, P1 = STEP_PASS1, K = STEP_CHECK;
}  // namespace

// Ordinary rows leave Outputs.Link in place during the step and carry a retry limit of 255, which
// the one restart allowed per pass never reaches.
#define ROW(Fn, Code, Id, Mask) {Fn, Code, Id, 1, Mask, 255}

// Rows run in array order, not in order of id or post code, so moving a row changes the training
// sequence. A function may appear more than once: JedecResetAndInit runs early in a cold flow but
// after RestoreSavedRegisters in a fast one, and TrainCommandVref has ids 39 and 41 so that each
// place gets its own skip rule. Post codes can repeat too, as 0xDD32 does for two adjacent rows.
// Should the count exceed the rows listed, the rest are zeroed and RowSelected passes over their
// NULL function.
CONST MEMORY_INIT_STEP gMemoryInitStepTable[MEMORY_INIT_STEP_COUNT] = {
    ROW(VerifySavedConfiguration, 0xDD1B, 0, F | P01),
    ROW(RestoreSavedDimmData, 0xDD1C, 1, F | W | S | P01),
    ROW(SyncPowerMailboxConfig, 0xDD1E, 4, C | F | W | S | P01),
    ROW(ProcessSpd, 0xDD20, 3, C | P01),
    ROW(SelectTraceBuffers, 0xDD21, 5, C | F | W | S | P01),
    ROW(ApplyCapabilityLimits, 0xDD22, 6, C | F | W | S | P01),
    ROW(InitDdrIo, 0xDD23, 7, C | F | W | S | P01),
    ROW(ComputeMemoryMap, 0xDD24, 8, C | F | W | S | P01),
    ROW(JedecResetAndInit, 0xDD26, 9, C | P01),
    ROW(InitTxEqualization, 0xDD27, 10, C | F | P01),
    ROW(TrainReceiverOffsets, 0xDD29, 14, C | P01),
    ROW(TrainReadVrefMpr, 0xDD4C, 24, C | P01),
    ROW(TrainEarlyCommandTiming, 0xDD28, 12, C | P01),
    ROW(ProgramLpddrModeRegisters, 0xDD25, 13, C | P01),
    ROW(TrainReceiveEnable, 0xDD2B, 16, C | P01),
    ROW(TrainReadMpr, 0xDD2A, 15, C | P01),
    ROW(SelectLpddrWriteLatencySet, 0xDD2D, 18, C | P01),
    ROW(TrainWriteLeveling, 0xDD2C, 17, C | P01),
    ROW(TrainWriteVref, 0xDD31, 21, C | P01),
    ROW(OptimizeWriteEqualizationEarly, 0xDD11, 22, C | P01 | K),
    ROW(TrainWriteTiming, 0xDD2E, 19, C | P01 | K),
    ROW(CenterWriteVref, 0xDD4B, 20, C | P01 | K),
    ROW(TrainReadVref, 0xDD34, 23, C | P01 | K),
    ROW(TrainReadTiming, 0xDD2F, 25, C | P01 | K),
    ROW(TrainCommandVref, 0xDD3A, 39, C | P01),
    ROW(ApplyCommandRate, 0xDD3D, 60, C | P01),
    ROW(TrainCommandTiming, 0xDD3E, 45, C | P01 | K),
    ROW(TrainCommandVref, 0xDD3A, 41, C | P01 | K),
    ROW(OptimizeCommandSlew, 0xDD4F, 42, C | P01 | K),
    ROW(OptimizeCommandDrive, 0xDD4E, 40, C | P01 | K),
    ROW(ReduceCommandLatency, 0xDD53, 46, C | P01 | K),
    ROW(ReportPowerSavings, 0xDD49, 36, C | P01),
    ROW(OptimizeDimmDrive, 0xDD46, 27, C | P01 | K),
    ROW(TrainDimmTermination, 0xDD30, 28, C | P01 | K),
    ROW(OptimizeWriteEqualization, 0xDD32, 29, C | P01 | K),
    ROW(OptimizeWriteDriveUpDown, 0xDD32, 30, C | P01 | K),
    ROW(OptimizeReadTermination, 0xDD35, 32, C | P01 | K),
    ROW(OptimizeWriteSlewRate, 0xDD45, 31, C | P01 | K),
    ROW(OptimizeReadEqualization, 0xDD36, 33, C | P01 | K),
    ROW(OptimizeReceiverSettings, 0xDD37, 34, C | P01 | K),
    ROW(RecenterCompReferences, 0xDD41, 35, C | P01 | K),
    ROW(ApplyEarlyHynixWorkaround, 0xDD4D, 61, C | P01),
    ROW(OptimizeRoundTripLatency, 0xDD3F, 47, C | P01 | K),
    ROW(OptimizeTurnarounds, 0xDD40, 48, C | P01 | K),
    ROW(TrainWriteVref2D, 0xDD3B, 43, C | P01 | K),
    ROW(TrainReadVref2D, 0xDD3C, 44, C | P01 | K),
    ROW(TrainWriteTiming2D, 0xDD38, 37, C | P01 | K),
    ROW(TrainReadTiming2D, 0xDD39, 38, C | P01 | K),
    ROW(CenterReceiveEnableDelay, 0xDD47, 49, C | P01 | K),
    {CheckFinalMargins, 0xDD58, 73, 1, C | P01, 1},
    ROW(MeasureRankMargins, 0xDD44, 51, C | P01),
    ROW(ReportPowerSavings, 0xDD49, 36, C | P01),
    ROW(ProgramModeRegisterShadows, 0xDD48, 75, C | P01),
    ROW(ConfigureRowHammerRefresh, 0xDD51, 63, C | P01),
    ROW(FinalizeControllerSettings, 0xDD50, 62, C | P01),
    ROW(CollectSaveData, 0xDD42, 50, C | P01),
    ROW(RestoreSavedRegisters, 0xDD43, 53, F | W | S | P01),
    ROW(JedecResetAndInit, 0xDD26, 9, F | P01),
    ROW(ResumeChannelControls, 0xDD70, 55, W | S | P01),
    ROW(StartRestoredController, 0xDD71, 56, F | W | S | P01),
    ROW(TestMemory, 0xDD5B, 58, C | P1),
    ROW(ScrubMemory, 0xDD5C, 59, C | F | P01),
    ROW(ReportDramPowerBudget, 0xDD61, 65, C | F | W | S | P01),
    ROW(SelfRefreshBetweenPasses, 0xDD5A, 64, C | F | W | S | P01),
    ROW(RunTxtAcmStep, 0xDD60, 57, C | F | W | P1),
    ROW(EnterNormalOperation, 0xDD5D, 66, C | F | W | S | P01),
    ROW(PublishTrainingResults, 0xDD69, 72, C | P1),
};
#undef ROW

// Constant starting values. RunTrainingStepsWith gives the steps a writable copy, so nothing they
// change there reaches this table.
CONST MARGIN_REQUIREMENT gMarginRequirementTable[MARGIN_REQUIREMENT_COUNT] = {
    {1, {240, 320, 90}},  {2, {240, 320, 90}},  {4, {400, 520, 160}}, {5, {400, 520, 170}},
    {16, {240, 480, 0}},  {17, {240, 480, 0}},  {32, {192, 384, 0}},  {33, {192, 384, 0}},
    {13, {1300, 1300, 0}}, {12, {1300, 1300, 0}}, {11, {330, 380, 0}},
};

// All three conditions must hold, and the rate limit is inclusive: 2133 passes, 1867 does not. The
// memory type and rate come from Outputs, so the answer is only meaningful once those are filled
// in.
BOOLEAN IsFastLpddr3(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.GroupA && Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 &&
         Context->Outputs.DataRate >= 2133;
}

namespace {
// The policy's own rule for a step id; TRUE when the step may run.
BOOLEAN StepRuleAllows(MEMORY_INIT_CONTEXT *Context, UINT32 StepId) {
  // Policy and outputs are read again for each question, so a rule sees what earlier steps of the
  // same walk have written, such as the memory type.
  UINT32 E = Cfg32(Context, MEMCFG_STEP_ENABLES);
  UINT8 E2 = Cfg8(Context, MEMCFG_STEP_ENABLES2);
  UINT32 Options = Cfg32(Context, MEMCFG_TRAINING_OPTIONS);
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN Ddr4 = Type == MRC_TYPE_DDR4, Ddr3 = Type == MRC_TYPE_DDR3, Lpddr3 = Type == MRC_TYPE_LPDDR3;
  BOOLEAN GroupB = Context->Inputs.GroupB;
  BOOLEAN FastLp = IsFastLpddr3(Context);
  // True only in the first of two passes. ScrubMemory (id 59) is marked for both passes, so this
  // is what holds it back until the second.
  BOOLEAN Mode3Pass0 = TrainingMode(Context) == 3 && Context->PassRecord->Pass == 0;
  auto Bit = [E](UINT32 N) -> BOOLEAN { return (E >> N) & 1; };
  switch (StepId) {
    // LPDDR3 runs this step whatever the enable bit says, DDR3 needs bit 0, and DDR4 never runs
    // it.
    case 12: return Lpddr3 || (Ddr3 && Bit(0));
    case 13: return Lpddr3;
    case 14: return Bit(1);
    case 15: return Bit(3);
    case 16: return Bit(4);
    case 17: return Bit(5);
    case 18: return Lpddr3 && (Options & BIT6);
    case 19: return Bit(8);
    case 20: return Bit(9) && Ddr4;
    case 21: return Bit(6) && (Ddr4 || FastLp);
    case 22: return (E2 & BIT3) && FastLp;
    case 23: return Bit(7) && Ddr4;
    case 24: return Bit(2) && Ddr4;
    case 25: return Bit(10);
    case 27: return Bit(12) && !Ddr3;
    case 28: return Bit(11);
    case 29: return Bit(13);
    case 30: return Bit(31) && Ddr4;
    case 31: return Bit(14);
    case 32: return Bit(15);
    case 33: return Bit(16);
    case 34: return Bit(17);
    case 37: return Bit(18);
    case 38: return Bit(19);
    // Ids 39 and 41 share bit 22. With it set, LPDDR3 passes both rules and trains command Vref
    // twice, while DDR4 passes only the later one.
    case 39: return Bit(22) && Lpddr3;
    case 40: return (E2 & BIT0) && Ddr4 && GroupB;
    case 41: return Bit(22);
    case 42: return (E2 & BIT1) && Ddr4 && GroupB;
    case 43: return Bit(20);
    case 44: return Bit(21);
    case 45: return Bit(23);
    case 46: return (E2 & BIT2) != 0;
    case 47: return Bit(24);
    case 48: return Bit(25) && !Lpddr3;
    case 49: return Bit(29) && Lpddr3;
    case 51: return Bit(26);
    case 58: return Bit(28);
    case 59: return !Mode3Pass0;
    case 60: return !Lpddr3;
    case 61: return Ddr4;
    case 64: return TrainingMode(Context) == 3;
    // This answer has a side effect: asking about id 71 applies the turnaround overrides, so each
    // query for it does the work again.
    case 71: ApplyTurnaroundOverrides(Context); return TRUE;
    case 72: return !Mode3Pass0;
    case 73: return Bit(30) && !GroupB;
    // Ids without a rule are allowed by policy, though the platform can still veto them in
    // IsStepSkipped.
    default: return TRUE;
  }
}
}  // namespace

// Combines the policy rule with the platform's veto; either one is enough to skip the step.
BOOLEAN IsStepSkipped(MEMORY_INIT_CONTEXT *Context, UINT32 StepId) {
  BOOLEAN Skip = !StepRuleAllows(Context, StepId);
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  // The platform is asked about every id the rules know of, whatever they decided.
  if (StepId < 75 && Host->IsStepSkippedByPlatform != NULL &&
      Host->IsStepSkippedByPlatform(Context, StepId, 0) != 0) {
    // The hook can only add a skip. A zero answer leaves the policy's decision as it was, so the
    // platform cannot bring back a step the rules turned off.
    Skip = TRUE;
  }
  return Skip;
}

// Zeroes the whole structure, including the memory type, engine version and HOB pointers, then
// restores its size field. Callers must save beforehand whatever has to survive.
VOID ClearOutputs(MEMORY_INIT_CONTEXT *Context) {
  ZeroMem(&Context->Outputs, sizeof Context->Outputs);
  Context->Outputs.Size = MEMORY_INIT_OUTPUTS_SIZE;
}

namespace {
// Also erases RequirementsPointer, which the walk sets again before it runs another step.
VOID ClearPassRecord(MEMORY_INIT_CONTEXT *Context, UINT32 Pass) {
  ZeroMem(Context->PassRecord, sizeof *Context->PassRecord);
  Context->PassRecord->Size = TRAINING_PASS_RECORD_SIZE;
  Context->PassRecord->Pass = Pass;
}

BOOLEAN RowSelected(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_INIT_STEP *Row, UINT32 Mode) {
  // RetryCount is 0 on the first walk of a pass and 1 after a restart. CheckFinalMargins has a
  // limit of 1, so it runs on the first walk (0 < 1) and is left out of the repeat (1 >= 1).
  if (Row->Function == NULL || Context->Inputs.RetryCount >= Row->RetryLimit) return FALSE;
  // Indexed by BootFlow, so the order matters: 0 is cold, 1 warm, 2 S3 and 3 fast. The range test
  // below must come before the lookup.
  static CONST UINT32 FlowBit[4] = {STEP_FLOW_COLD, STEP_FLOW_WARM, STEP_FLOW_S3, STEP_FLOW_FAST};
  UINT32 Flow = Context->Inputs.BootFlow;
  if (Flow > 3 || (Row->FlowMask & FlowBit[Flow]) == 0) return FALSE;
  UINT32 Pass = Context->PassRecord->Pass;
  BOOLEAN PassOk = (Pass == 0 && (Row->FlowMask & STEP_PASS0)) || (Pass == 1 && (Row->FlowMask & STEP_PASS1));
  // Mode 0 ignores the pass bits, so there a row needs only a matching flow.
  if (!PassOk && Mode != 0) return FALSE;
  // Asked last, so the platform hook hears only of rows that passed the other filters. Ids from 75
  // up, such as ProgramModeRegisterShadows, bypass both the policy rules and the hook.
  if (Row->StepId < 75 && IsStepSkipped(Context, Row->StepId)) return FALSE;
  return TRUE;
}
}  // namespace

// Walks the table once per pass and returns the status of the last step that ran, or the initial 1
// if no row was ever selected.
UINT32 RunTrainingStepsWith(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_INIT_STEP *Table, UINTN Count) {
  UINT32 Mode = TrainingMode(Context);
  UINT32 Result = 1;
  BOOLEAN GoOn = TRUE;
  // Modes 0 and 2 make a single walk as pass 1, mode 1 returns after pass 0, and mode 3 runs pass
  // 0 and then pass 1.
  UINT32 Pass = (Mode == 0 || Mode == 2) ? 1 : 0;
  MARGIN_REQUIREMENT Requirements[MARGIN_REQUIREMENT_COUNT];
  GetEngineVersion(Context, Context->Outputs.EngineVersion);

  for (; Pass <= 1; Pass++) {
    Context->PassRecord->Pass = Pass;
    // Copied once per pass, outside the restart loop: changes made by steps survive a restart but
    // not the move to the next pass. The copy lives on this stack frame, so the pointer to it is
    // valid only during the walk.
    CopyMem(Requirements, gMarginRequirementTable, sizeof Requirements);
    Context->Inputs.RetryCount = 0;
    UINT32 Restarts = 0;
    for (;;) {
      // Repeated for every walk because a restart clears Outputs, and the version with it.
      GetEngineVersion(Context, Context->Outputs.EngineVersion);
      Context->PassRecord->RequirementsPointer = Requirements;
      if (GoOn) {
        for (UINTN Index = 0; Index < Count && GoOn; Index++) {
          CONST MEMORY_INIT_STEP *Row = &Table[Index];
          if (!RowSelected(Context, Row, Mode)) continue;
          // 0xFFFF asks for a code made from the row's position: index 5 gives 0xDD05.
          WritePostCode(Context, Row->PostCode == 0xFFFF ? (UINT16)(0xDD00 + Index) : Row->PostCode);
          UINT32 SavedLink = 0;
          if (Row->KeepOutputsLink == 0) {
            // With KeepOutputsLink at zero the step sees a zero Link, and the old value is put
            // back afterwards, so anything the step stored there is dropped.
            SavedLink = Context->Outputs.Link;
            Context->Outputs.Link = 0;
          }
          GetTimeStamp(Context);
          UINT32 Status = Row->Function(Context);
          GetTimeStamp(Context);
          if (Row->KeepOutputsLink == 0) Context->Outputs.Link = SavedLink;
          Result = Status;
          // After a failure other than MRC_RESTART, GoOn stays FALSE into the next pass. Pass 1 of
          // mode 3 then walks no rows and the failure is what the caller gets.
          if (Status != MRC_SUCCESS) GoOn = FALSE;
          // Runs even when the step failed, and does not alter Result.
          if (Context->Inputs.PostStepCheck && (Row->FlowMask & STEP_CHECK)) RunPostStepCheck(Context);
        }
      }
      if (Result != MRC_RESTART) break;
      // A restart rebuilds everything from the inputs; a pass walks at most twice.
      // The HOB pointers stay: they come from MemoryInitMain, which does not run again.
      UINT32 KeptShared = Context->Outputs.SharedHob;
      UINT32 KeptHandOff[20];
      CopyMem(KeptHandOff, Context->Outputs.HandOff, sizeof KeptHandOff);
      ClearOutputs(Context);
      Context->Outputs.SharedHob = KeptShared;
      // Only the even words 0 to 18 are put back; the odd ones stay zero from ClearOutputs.
      for (UINTN Word = 0; Word < 20; Word += 2) Context->Outputs.HandOff[Word] = KeptHandOff[Word];
      ClearPassRecord(Context, Pass);
      // Must follow ClearOutputs, which would wipe the flag.
      Context->Outputs.Restarted = 1;
      Context->Inputs.RetryCount++;
      Restarts++;
      GoOn = TRUE;
      // The first restart leads to a second walk. If that one also ends in MRC_RESTART, the count
      // reaches 2 and the pass ends.
      if (Restarts > 1) break;
    }
    if (Mode == 1) return Result;
    if (Mode == 3 && Pass == 0) {
      // Only the shared-record pointer and the hand-off words cross to the second pass.
      UINT32 Shared = Context->Outputs.SharedHob;
      UINT32 HandOff[20];
      CopyMem(HandOff, Context->Outputs.HandOff, sizeof HandOff);
      ClearOutputs(Context);
      ClearPassRecord(Context, 1);
      Context->Outputs.SharedHob = Shared;
      for (UINTN Word = 0; Word < 20; Word += 2) Context->Outputs.HandOff[Word] = HandOff[Word];
    }
  }
  return Result;
}

namespace {
// The table MemoryInitMain walks: the step table, or one a test puts in its
// place. The choice is kept in a HOB: this code runs in place from flash,
// where a module global cannot be written.
struct ACTIVE_STEP_TABLE {
  CONST MEMORY_INIT_STEP *Table;
  UINTN Count;
};
}  // namespace

// Must be called before RunTrainingSteps to have an effect. Only the pointer is stored, so the
// caller's array has to stay valid until the walk is over. A NULL table selects the built-in one
// and Count is then ignored.
VOID SetTrainingStepTable(CONST MEMORY_INIT_STEP *Table, UINTN Count) {
  VOID *Hob = GetFirstGuidHob(&gQxTrainingStepTableHobGuid);
  // With no HOB the built-in table is already in force, so there is nothing to undo.
  if (Hob == NULL && Table == NULL) return;
  // GetFirstGuidHob returns the HOB header and BuildGuidHob the data area, so only the first needs
  // GET_GUID_HOB_DATA. An existing HOB is updated in place, which keeps a single record for the
  // lookup to find.
  ACTIVE_STEP_TABLE *Active = Hob != NULL ? (ACTIVE_STEP_TABLE *)GET_GUID_HOB_DATA(Hob)
                                          : (ACTIVE_STEP_TABLE *)BuildGuidHob(&gQxTrainingStepTableHobGuid,
                                                                              sizeof(ACTIVE_STEP_TABLE));
  // If the HOB could not be created, the built-in table stays in use and the caller is not told.
  if (Active == NULL) return;
  Active->Table = Table != NULL ? Table : gMemoryInitStepTable;
  Active->Count = Table != NULL ? Count : MEMORY_INIT_STEP_COUNT;
}

UINT32 RunTrainingSteps(MEMORY_INIT_CONTEXT *Context) {
  VOID *Hob = GetFirstGuidHob(&gQxTrainingStepTableHobGuid);
  if (Hob == NULL) return RunTrainingStepsWith(Context, gMemoryInitStepTable, MEMORY_INIT_STEP_COUNT);
  CONST ACTIVE_STEP_TABLE *Active = (CONST ACTIVE_STEP_TABLE *)GET_GUID_HOB_DATA(Hob);
  return RunTrainingStepsWith(Context, Active->Table, Active->Count);
}
