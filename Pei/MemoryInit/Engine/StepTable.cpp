/** @file
  The training step table and its sequencer: flow and pass filters, the
  policy's skip rules, restarts of the walk and the optional second pass.
**/
#include "Engine/StepFunctions.h"

#include <Guid/PeiModuleStateHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {
// Runs memory training as a walk over a table of steps, taken in row order. Before a row runs it
// must pass the retry limit, the boot flow, the pass, the policy's rule for its id and the
// platform's veto. The first status other than success ends the walk; a restart status clears the
// outputs and walks the table again. State passes between steps through the context: its outputs,
// the pass record and the retry count. RunTrainingSteps is the entry and takes its table from a
// HOB if SetTrainingStepTable has left one, else the built-in table.
constexpr UINT32 C = STEP_FLOW_COLD, F = STEP_FLOW_FAST, W = STEP_FLOW_WARM, S = STEP_FLOW_S3;
constexpr UINT32 P01 = STEP_PASS0 | STEP_PASS1, P1 = STEP_PASS1, K = STEP_CHECK;
}  // namespace

// The fixed 1 keeps Outputs.Link visible to the step, and the 255 is a retry limit that the walk's
// count never reaches, so such a row also runs after a restart.
#define ROW(Fn, Code, Id, Mask) {Fn, Code, Id, 1, Mask, 255}

// A row's place is its place in the walk, so moving one changes what the later steps find in the
// context. Two rows may share a function under different ids, which gives each its own rule:
// TrainCommandVref runs early for LPDDR3 only and again later for any type. Post codes are not
// unique either; two rows report 0xDD32. CheckFinalMargins has a retry limit of 1, so it is left
// out of the walk that follows a restart. Entries left zero would have a null function and be
// passed over.
CONST MEMORY_INIT_STEP gMemoryInitStepTable[MEMORY_INIT_STEP_COUNT] = {
    ROW(VerifySavedConfiguration, 0xDD1B, STEP_ID_VERIFY_SAVED_CONFIGURATION, F | P01),
    ROW(RestoreSavedDimmData, 0xDD1C, STEP_ID_RESTORE_SAVED_DIMM_DATA, F | W | S | P01),
    ROW(SyncPowerMailboxConfig, 0xDD1E, STEP_ID_SYNC_POWER_MAILBOX_CONFIG, C | F | W | S | P01),
    ROW(ProcessSpd, 0xDD20, STEP_ID_PROCESS_SPD, C | P01),
    ROW(SelectTraceBuffers, 0xDD21, STEP_ID_SELECT_TRACE_BUFFERS, C | F | W | S | P01),
    ROW(ApplyCapabilityLimits, 0xDD22, STEP_ID_APPLY_CAPABILITY_LIMITS, C | F | W | S | P01),
    ROW(InitDdrIo, 0xDD23, STEP_ID_INIT_DDR_IO, C | F | W | S | P01),
    ROW(ComputeMemoryMap, 0xDD24, STEP_ID_COMPUTE_MEMORY_MAP, C | F | W | S | P01),
    ROW(JedecResetAndInit, 0xDD26, STEP_ID_JEDEC_RESET_AND_INIT, C | P01),
    ROW(InitTxEqualization, 0xDD27, STEP_ID_INIT_TX_EQUALIZATION, C | F | P01),
    ROW(TrainReceiverOffsets, 0xDD29, STEP_ID_TRAIN_RECEIVER_OFFSETS, C | P01),
    ROW(TrainReadVrefMpr, 0xDD4C, STEP_ID_TRAIN_READ_VREF_MPR, C | P01),
    ROW(TrainEarlyCommandTiming, 0xDD28, STEP_ID_TRAIN_EARLY_COMMAND_TIMING, C | P01),
    ROW(ProgramLpddrModeRegisters, 0xDD25, STEP_ID_PROGRAM_LPDDR_MODE_REGISTERS, C | P01),
    ROW(TrainReceiveEnable, 0xDD2B, STEP_ID_TRAIN_RECEIVE_ENABLE, C | P01),
    ROW(TrainReadMpr, 0xDD2A, STEP_ID_TRAIN_READ_MPR, C | P01),
    ROW(SelectLpddrWriteLatencySet, 0xDD2D, STEP_ID_SELECT_LPDDR_WRITE_LATENCY_SET, C | P01),
    ROW(TrainWriteLeveling, 0xDD2C, STEP_ID_TRAIN_WRITE_LEVELING, C | P01),
    ROW(TrainWriteVref, 0xDD31, STEP_ID_TRAIN_WRITE_VREF, C | P01),
    ROW(OptimizeWriteEqualizationEarly, 0xDD11, STEP_ID_OPTIMIZE_WRITE_EQUALIZATION_EARLY, C | P01 | K),
    ROW(TrainWriteTiming, 0xDD2E, STEP_ID_TRAIN_WRITE_TIMING, C | P01 | K),
    ROW(CenterWriteVref, 0xDD4B, STEP_ID_CENTER_WRITE_VREF, C | P01 | K),
    ROW(TrainReadVref, 0xDD34, STEP_ID_TRAIN_READ_VREF, C | P01 | K),
    ROW(TrainReadTiming, 0xDD2F, STEP_ID_TRAIN_READ_TIMING, C | P01 | K),
    ROW(TrainCommandVref, 0xDD3A, STEP_ID_TRAIN_COMMAND_VREF_EARLY, C | P01),
    ROW(ApplyCommandRate, 0xDD3D, STEP_ID_APPLY_COMMAND_RATE, C | P01),
    ROW(TrainCommandTiming, 0xDD3E, STEP_ID_TRAIN_COMMAND_TIMING, C | P01 | K),
    ROW(TrainCommandVref, 0xDD3A, STEP_ID_TRAIN_COMMAND_VREF, C | P01 | K),
    ROW(OptimizeCommandSlew, 0xDD4F, STEP_ID_OPTIMIZE_COMMAND_SLEW, C | P01 | K),
    ROW(OptimizeCommandDrive, 0xDD4E, STEP_ID_OPTIMIZE_COMMAND_DRIVE, C | P01 | K),
    ROW(ReduceCommandLatency, 0xDD53, STEP_ID_REDUCE_COMMAND_LATENCY, C | P01 | K),
    ROW(ReportPowerSavings, 0xDD49, STEP_ID_REPORT_POWER_SAVINGS, C | P01),
    ROW(OptimizeDimmDrive, 0xDD46, STEP_ID_OPTIMIZE_DIMM_DRIVE, C | P01 | K),
    ROW(TrainDimmTermination, 0xDD30, STEP_ID_TRAIN_DIMM_TERMINATION, C | P01 | K),
    ROW(OptimizeWriteEqualization, 0xDD32, STEP_ID_OPTIMIZE_WRITE_EQUALIZATION, C | P01 | K),
    ROW(OptimizeWriteDriveUpDown, 0xDD32, STEP_ID_OPTIMIZE_WRITE_DRIVE_UP_DOWN, C | P01 | K),
    ROW(OptimizeReadTermination, 0xDD35, STEP_ID_OPTIMIZE_READ_TERMINATION, C | P01 | K),
    ROW(OptimizeWriteSlewRate, 0xDD45, STEP_ID_OPTIMIZE_WRITE_SLEW_RATE, C | P01 | K),
    ROW(OptimizeReadEqualization, 0xDD36, STEP_ID_OPTIMIZE_READ_EQUALIZATION, C | P01 | K),
    ROW(OptimizeReceiverSettings, 0xDD37, STEP_ID_OPTIMIZE_RECEIVER_SETTINGS, C | P01 | K),
    ROW(RecenterCompReferences, 0xDD41, STEP_ID_RECENTER_COMP_REFERENCES, C | P01 | K),
    ROW(ApplyEarlyHynixWorkaround, 0xDD4D, STEP_ID_APPLY_EARLY_HYNIX_WORKAROUND, C | P01),
    ROW(OptimizeRoundTripLatency, 0xDD3F, STEP_ID_OPTIMIZE_ROUND_TRIP_LATENCY, C | P01 | K),
    ROW(OptimizeTurnarounds, 0xDD40, STEP_ID_OPTIMIZE_TURNAROUNDS, C | P01 | K),
    ROW(TrainWriteVref2D, 0xDD3B, STEP_ID_TRAIN_WRITE_VREF_2D, C | P01 | K),
    ROW(TrainReadVref2D, 0xDD3C, STEP_ID_TRAIN_READ_VREF_2D, C | P01 | K),
    ROW(TrainWriteTiming2D, 0xDD38, STEP_ID_TRAIN_WRITE_TIMING_2D, C | P01 | K),
    ROW(TrainReadTiming2D, 0xDD39, STEP_ID_TRAIN_READ_TIMING_2D, C | P01 | K),
    ROW(CenterReceiveEnableDelay, 0xDD47, STEP_ID_CENTER_RECEIVE_ENABLE_DELAY, C | P01 | K),
    {CheckFinalMargins, 0xDD58, STEP_ID_CHECK_FINAL_MARGINS, 1, C | P01, 1},
    ROW(MeasureRankMargins, 0xDD44, STEP_ID_MEASURE_RANK_MARGINS, C | P01),
    ROW(ReportPowerSavings, 0xDD49, STEP_ID_REPORT_POWER_SAVINGS, C | P01),
    ROW(ProgramModeRegisterShadows, 0xDD48, STEP_ID_PROGRAM_MODE_REGISTER_SHADOWS, C | P01),
    ROW(ConfigureRowHammerRefresh, 0xDD51, STEP_ID_CONFIGURE_ROW_HAMMER_REFRESH, C | P01),
    ROW(FinalizeControllerSettings, 0xDD50, STEP_ID_FINALIZE_CONTROLLER_SETTINGS, C | P01),
    ROW(CollectSaveData, 0xDD42, STEP_ID_COLLECT_SAVE_DATA, C | P01),
    ROW(RestoreSavedRegisters, 0xDD43, STEP_ID_RESTORE_SAVED_REGISTERS, F | W | S | P01),
    ROW(JedecResetAndInit, 0xDD26, STEP_ID_JEDEC_RESET_AND_INIT, F | P01),
    ROW(ResumeChannelControls, 0xDD70, STEP_ID_RESUME_CHANNEL_CONTROLS, W | S | P01),
    ROW(StartRestoredController, 0xDD71, STEP_ID_START_RESTORED_CONTROLLER, F | W | S | P01),
    ROW(TestMemory, 0xDD5B, STEP_ID_TEST_MEMORY, C | P1),
    ROW(ScrubMemory, 0xDD5C, STEP_ID_SCRUB_MEMORY, C | F | P01),
    ROW(ReportDramPowerBudget, 0xDD61, STEP_ID_REPORT_DRAM_POWER_BUDGET, C | F | W | S | P01),
    ROW(SelfRefreshBetweenPasses, 0xDD5A, STEP_ID_SELF_REFRESH_BETWEEN_PASSES, C | F | W | S | P01),
    ROW(RunTxtAcmStep, 0xDD60, STEP_ID_RUN_TXT_ACM_STEP, C | F | W | P1),
    ROW(EnterNormalOperation, 0xDD5D, STEP_ID_ENTER_NORMAL_OPERATION, C | F | W | S | P01),
    ROW(PublishTrainingResults, 0xDD69, STEP_ID_PUBLISH_TRAINING_RESULTS, C | P1),
};
#undef ROW

// The sequencer gives the steps a working copy of this table through the pass record, so whatever
// a step changes there lasts no longer than the pass.
CONST MARGIN_REQUIREMENT gMarginRequirementTable[MARGIN_REQUIREMENT_COUNT] = {
    {1, {240, 320, 90}},  {2, {240, 320, 90}},  {4, {400, 520, 160}}, {5, {400, 520, 170}},
    {16, {240, 480, 0}},  {17, {240, 480, 0}},  {32, {192, 384, 0}},  {33, {192, 384, 0}},
    {13, {1300, 1300, 0}}, {12, {1300, 1300, 0}}, {11, {330, 380, 0}},
};

// Reads the outputs, so the answer holds only once the memory type and rate are set; on cleared
// outputs the rate is 0 and the result is FALSE. A rate of 2133 counts as fast, 1867 does not.
BOOLEAN IsFastLpddr3(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.GroupA && Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 &&
         Context->Outputs.DataRate >= 2133;
}

namespace {
// The policy's own rule for a step id; TRUE when the step may run.
BOOLEAN StepRuleAllows(MEMORY_INIT_CONTEXT *Context, UINT32 StepId) {
  // The rule is worked out afresh for each row just before it would run. A step that sets the
  // memory type or data rate therefore decides which later steps are allowed.
  UINT32 E = Cfg32(Context, MEMCFG_STEP_ENABLES);
  UINT8 E2 = Cfg8(Context, MEMCFG_STEP_ENABLES2);
  UINT32 Options = Cfg32(Context, MEMCFG_TRAINING_OPTIONS);
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN Ddr4 = Type == MRC_TYPE_DDR4, Ddr3 = Type == MRC_TYPE_DDR3, Lpddr3 = Type == MRC_TYPE_LPDDR3;
  BOOLEAN GroupB = Context->Inputs.GroupB;
  BOOLEAN FastLp = IsFastLpddr3(Context);
  // TRUE only in the first of mode 3's two passes, which lets work that need be done once wait for
  // the second.
  BOOLEAN Mode3Pass0 = TrainingMode(Context) == 3 && Context->PassRecord->Pass == 0;
  // Tests one bit of the 32-bit enable word, so N must stay below 32. With E = 0x12, Bit(1) and
  // Bit(4) are TRUE and the others FALSE.
  auto Bit = [E](UINT32 N) -> BOOLEAN { return (E >> N) & 1; };
  switch (StepId) {
    case STEP_ID_TRAIN_EARLY_COMMAND_TIMING: return Lpddr3 || (Ddr3 && Bit(0));
    case STEP_ID_PROGRAM_LPDDR_MODE_REGISTERS: return Lpddr3;
    case STEP_ID_TRAIN_RECEIVER_OFFSETS: return Bit(1);
    case STEP_ID_TRAIN_READ_MPR: return Bit(3);
    case STEP_ID_TRAIN_RECEIVE_ENABLE: return Bit(4);
    case STEP_ID_TRAIN_WRITE_LEVELING: return Bit(5);
    case STEP_ID_SELECT_LPDDR_WRITE_LATENCY_SET: return Lpddr3 && (Options & BIT6);
    case STEP_ID_TRAIN_WRITE_TIMING: return Bit(8);
    case STEP_ID_CENTER_WRITE_VREF: return Bit(9) && Ddr4;
    case STEP_ID_TRAIN_WRITE_VREF: return Bit(6) && (Ddr4 || FastLp);
    case STEP_ID_OPTIMIZE_WRITE_EQUALIZATION_EARLY: return (E2 & BIT3) && FastLp;
    case STEP_ID_TRAIN_READ_VREF: return Bit(7) && Ddr4;
    case STEP_ID_TRAIN_READ_VREF_MPR: return Bit(2) && Ddr4;
    case STEP_ID_TRAIN_READ_TIMING: return Bit(10);
    case STEP_ID_OPTIMIZE_DIMM_DRIVE: return Bit(12) && !Ddr3;
    case STEP_ID_TRAIN_DIMM_TERMINATION: return Bit(11);
    case STEP_ID_OPTIMIZE_WRITE_EQUALIZATION: return Bit(13);
    case STEP_ID_OPTIMIZE_WRITE_DRIVE_UP_DOWN: return Bit(31) && Ddr4;
    case STEP_ID_OPTIMIZE_WRITE_SLEW_RATE: return Bit(14);
    case STEP_ID_OPTIMIZE_READ_TERMINATION: return Bit(15);
    case STEP_ID_OPTIMIZE_READ_EQUALIZATION: return Bit(16);
    case STEP_ID_OPTIMIZE_RECEIVER_SETTINGS: return Bit(17);
    case STEP_ID_TRAIN_WRITE_TIMING_2D: return Bit(18);
    case STEP_ID_TRAIN_READ_TIMING_2D: return Bit(19);
    // Shares bit 22 with the later command Vref step: with the bit set, LPDDR3 gets both runs and
    // other types only the later one.
    case STEP_ID_TRAIN_COMMAND_VREF_EARLY: return Bit(22) && Lpddr3;
    case STEP_ID_OPTIMIZE_COMMAND_DRIVE: return (E2 & BIT0) && Ddr4 && GroupB;
    case STEP_ID_TRAIN_COMMAND_VREF: return Bit(22);
    case STEP_ID_OPTIMIZE_COMMAND_SLEW: return (E2 & BIT1) && Ddr4 && GroupB;
    case STEP_ID_TRAIN_WRITE_VREF_2D: return Bit(20);
    case STEP_ID_TRAIN_READ_VREF_2D: return Bit(21);
    case STEP_ID_TRAIN_COMMAND_TIMING: return Bit(23);
    case STEP_ID_REDUCE_COMMAND_LATENCY: return (E2 & BIT2) != 0;
    case STEP_ID_OPTIMIZE_ROUND_TRIP_LATENCY: return Bit(24);
    case STEP_ID_OPTIMIZE_TURNAROUNDS: return Bit(25) && !Lpddr3;
    case STEP_ID_CENTER_RECEIVE_ENABLE_DELAY: return Bit(29) && Lpddr3;
    case STEP_ID_MEASURE_RANK_MARGINS: return Bit(26);
    case STEP_ID_TEST_MEMORY: return Bit(28);
    case STEP_ID_SCRUB_MEMORY: return !Mode3Pass0;
    case STEP_ID_APPLY_COMMAND_RATE: return !Lpddr3;
    case STEP_ID_APPLY_EARLY_HYNIX_WORKAROUND: return Ddr4;
    case STEP_ID_SELF_REFRESH_BETWEEN_PASSES: return TrainingMode(Context) == 3;
    // Here the question itself does the work: each call with this id applies the overrides. No row
    // of the built-in table carries the id. The platform is asked only afterwards, so its veto
    // changes the answer returned but not what was applied.
    case STEP_ID_TURNAROUND_OVERRIDES: ApplyTurnaroundOverrides(Context); return TRUE;
    // The built-in row is limited to pass 1 already; the rule gives the same answer to code that
    // calls IsStepSkipped directly.
    case STEP_ID_PUBLISH_TRAINING_RESULTS: return !Mode3Pass0;
    case STEP_ID_CHECK_FINAL_MARGINS: return Bit(30) && !GroupB;
    // Ids without a rule, such as those of ProcessSpd or InitDdrIo, are left to the flow filter
    // and the platform.
    default: return TRUE;
  }
}
}  // namespace

// Combines the policy's rule with the platform's veto. The veto works one way: a nonzero answer
// skips a step, while zero cannot bring back one the policy has turned off. For ids below the
// limit HostServices must point to a valid structure; only the callback in it may be NULL.
BOOLEAN IsStepSkipped(MEMORY_INIT_CONTEXT *Context, UINT32 StepId) {
  BOOLEAN Skip = !StepRuleAllows(Context, StepId);
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  // The platform is asked about every id the rules know of, whatever they decided.
  if (StepId < STEP_ID_HOST_VETO_LIMIT && Host->IsStepSkippedByPlatform != NULL &&
      Host->IsStepSkippedByPlatform(Context, StepId, 0) != 0) {
    Skip = TRUE;
  }
  return Skip;
}

// Wipes the shared-record pointer and the hand-off words too, so a caller that needs them must
// save them first and put them back, as the sequencer does.
VOID ClearOutputs(MEMORY_INIT_CONTEXT *Context) {
  ZeroMem(&Context->Outputs, sizeof Context->Outputs);
  Context->Outputs.Size = MEMORY_INIT_OUTPUTS_SIZE;
}

namespace {
// Also zeroes RequirementsPointer, which the sequencer sets again at the top of the next walk,
// before any step runs.
VOID ClearPassRecord(MEMORY_INIT_CONTEXT *Context, UINT32 Pass) {
  ZeroMem(Context->PassRecord, sizeof *Context->PassRecord);
  Context->PassRecord->Size = TRAINING_PASS_RECORD_SIZE;
  Context->PassRecord->Pass = Pass;
}

// The rules come last, so the platform is not asked about rows that the retry limit, flow or pass
// has already ruled out. In mode 0 the pass bits are ignored.
BOOLEAN RowSelected(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_INIT_STEP *Row, UINT32 Mode) {
  if (Row->Function == NULL || Context->Inputs.RetryCount >= Row->RetryLimit) return FALSE;
  // Indexed by BootFlow: 0 cold, 1 warm, 2 S3, 3 fast. The order differs from that of the
  // constants at the top of the file, and the test for values above 3 must stay ahead of the
  // lookup.
  static CONST UINT32 FlowBit[4] = {STEP_FLOW_COLD, STEP_FLOW_WARM, STEP_FLOW_S3, STEP_FLOW_FAST};
  UINT32 Flow = Context->Inputs.BootFlow;
  if (Flow > 3 || (Row->FlowMask & FlowBit[Flow]) == 0) return FALSE;
  UINT32 Pass = Context->PassRecord->Pass;
  BOOLEAN PassOk = (Pass == 0 && (Row->FlowMask & STEP_PASS0)) || (Pass == 1 && (Row->FlowMask & STEP_PASS1));
  if (!PassOk && Mode != 0) return FALSE;
  // Ids at or above the limit bypass IsStepSkipped altogether, so neither the policy's rules nor
  // the platform can stop them here.
  if (Row->StepId < STEP_ID_HOST_VETO_LIMIT && IsStepSkipped(Context, Row->StepId)) return FALSE;
  return TRUE;
}
}  // namespace

// Returns the status of the last step that ran, or 1 if no row was selected at all. Count must not
// exceed the number of rows in Table.
UINT32 RunTrainingStepsWith(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_INIT_STEP *Table, UINTN Count) {
  UINT32 Mode = TrainingMode(Context);
  UINT32 Result = 1;
  // Declared outside the pass loop on purpose: when a step fails in the first pass, this stays
  // FALSE, the second pass runs no step, and the failure status is what the caller gets.
  BOOLEAN GoOn = TRUE;
  // Modes 0 and 2 start at pass 1 and make that pass only. Mode 1 makes pass 0 and returns; mode 3
  // makes pass 0 and then pass 1.
  UINT32 Pass = (Mode == 0 || Mode == 2) ? 1 : 0;
  MARGIN_REQUIREMENT Requirements[MARGIN_REQUIREMENT_COUNT];
  GetEngineVersion(Context, Context->Outputs.EngineVersion);

  for (; Pass <= 1; Pass++) {
    Context->PassRecord->Pass = Pass;
    // Refreshed for each pass but not for a restart, so the second walk of a pass sees the
    // requirements as the first one left them.
    CopyMem(Requirements, gMarginRequirementTable, sizeof Requirements);
    // Starting again from 0 lets a row with a retry limit of 1 run in the second pass even if the
    // first pass was restarted.
    Context->Inputs.RetryCount = 0;
    UINT32 Restarts = 0;
    for (;;) {
      // Repeated for every walk because a restart, or the move to the second pass, has cleared the
      // outputs that hold the version.
      GetEngineVersion(Context, Context->Outputs.EngineVersion);
      // Points at a local array, so it is valid only until this function returns.
      Context->PassRecord->RequirementsPointer = Requirements;
      if (GoOn) {
        for (UINTN Index = 0; Index < Count && GoOn; Index++) {
          CONST MEMORY_INIT_STEP *Row = &Table[Index];
          if (!RowSelected(Context, Row, Mode)) continue;
          // A post code of 0xFFFF asks for one made from the row's index: row 5 would report
          // 0xDD05. No built-in row uses it.
          WritePostCode(Context, Row->PostCode == 0xFFFF ? (UINT16)(0xDD00 + Index) : Row->PostCode);
          UINT32 SavedLink = 0;
          // For such a row Link reads 0 while the step runs and gets its old value back
          // afterwards, even on failure; anything the step wrote there is lost.
          if (Row->KeepOutputsLink == 0) {
            SavedLink = Context->Outputs.Link;
            Context->Outputs.Link = 0;
          }
          GetTimeStamp(Context);
          UINT32 Status = Row->Function(Context);
          GetTimeStamp(Context);
          if (Row->KeepOutputsLink == 0) Context->Outputs.Link = SavedLink;
          Result = Status;
          if (Status != MRC_SUCCESS) GoOn = FALSE;
          // GoOn is tested only at the head of the loop, so this check also runs after a step that
          // failed or asked for a restart.
          if (Context->Inputs.PostStepCheck && (Row->FlowMask & STEP_CHECK)) RunPostStepCheck(Context);
        }
      }
      // Success and every other failure leave the loop here; only a restart request goes on to the
      // clearing below.
      if (Result != MRC_RESTART) break;
      // A restart rebuilds everything from the inputs; a pass walks at most twice.
      // The HOB pointers stay: they come from MemoryInitMain, which does not run again.
      UINT32 KeptShared = Context->Outputs.SharedHob;
      UINT32 KeptHandOff[20];
      CopyMem(KeptHandOff, Context->Outputs.HandOff, sizeof KeptHandOff);
      ClearOutputs(Context);
      Context->Outputs.SharedHob = KeptShared;
      // Only the even words, 0 to 18, are carried over. The odd ones stay at zero from the clear,
      // so the next walk has to fill them anew.
      for (UINTN Word = 0; Word < 20; Word += 2) Context->Outputs.HandOff[Word] = KeptHandOff[Word];
      ClearPassRecord(Context, Pass);
      // Must follow ClearOutputs, which would wipe it; it tells the steps of the second walk that
      // they are in a restart.
      Context->Outputs.Restarted = 1;
      // Kept in the inputs, so the clear does not touch it. Going from 0 to 1 is what drops
      // CheckFinalMargins from the next walk.
      Context->Inputs.RetryCount++;
      Restarts++;
      // The restart status had turned this off, and without setting it again the next walk would
      // run nothing.
      GoOn = TRUE;
      // On a second request the outputs are already cleared and Result is still MRC_RESTART, so in
      // the last pass the caller receives that status with empty outputs.
      if (Restarts > 1) break;
    }
    if (Mode == 1) return Result;
    if (Mode == 3 && Pass == 0) {
      // Only the shared-record pointer and the hand-off words cross to the second pass.
      UINT32 Shared = Context->Outputs.SharedHob;
      UINT32 HandOff[20];
      CopyMem(HandOff, Context->Outputs.HandOff, sizeof HandOff);
      ClearOutputs(Context);
      // Gives the second pass a fresh record numbered 1; the Restarted mark of the first pass went
      // with the outputs.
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
  // Only the address is kept, not the rows, so a table put here must stay in place until the last
  // walk that uses it.
  CONST MEMORY_INIT_STEP *Table;
  UINTN Count;
};
}  // namespace

// A null Table brings the built-in one back, and Count is then ignored. The HOB is built at the
// first replacement and rewritten after that, so there is one choice in force at a time. With
// neither a HOB nor a table there is nothing to undo.
VOID SetTrainingStepTable(CONST MEMORY_INIT_STEP *Table, UINTN Count) {
  VOID *Hob = GetFirstGuidHob(&gQxTrainingStepTableHobGuid);
  if (Hob == NULL && Table == NULL) return;
  ACTIVE_STEP_TABLE *Active = Hob != NULL ? (ACTIVE_STEP_TABLE *)GET_GUID_HOB_DATA(Hob)
                                          : (ACTIVE_STEP_TABLE *)BuildGuidHob(&gQxTrainingStepTableHobGuid,
                                                                              sizeof(ACTIVE_STEP_TABLE));
  // If the HOB cannot be built the choice is dropped without a report, and RunTrainingSteps goes
  // on with the built-in table.
  if (Active == NULL) return;
  Active->Table = Table != NULL ? Table : gMemoryInitStepTable;
  Active->Count = Table != NULL ? Count : MEMORY_INIT_STEP_COUNT;
}

// Looks the HOB up on each call, so a change made by SetTrainingStepTable takes effect from the
// next call, not in a walk already under way.
UINT32 RunTrainingSteps(MEMORY_INIT_CONTEXT *Context) {
  VOID *Hob = GetFirstGuidHob(&gQxTrainingStepTableHobGuid);
  if (Hob == NULL) return RunTrainingStepsWith(Context, gMemoryInitStepTable, MEMORY_INIT_STEP_COUNT);
  CONST ACTIVE_STEP_TABLE *Active = (CONST ACTIVE_STEP_TABLE *)GET_GUID_HOB_DATA(Hob);
  return RunTrainingStepsWith(Context, Active->Table, Active->Count);
}
