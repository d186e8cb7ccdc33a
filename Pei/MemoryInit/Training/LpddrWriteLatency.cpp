/** @file
  The LPDDR3 write-latency set step: when every device offers the second
  write-latency set (set B), the channels switch to its write latency, the
  controller timings follow and the DRAM is initialized again so that MR2
  selects it. Runs once a boot.
**/
#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"

namespace {
constexpr UINT8 kLpddrMr0 = 0;
constexpr UINT8 kMr0SetBSupported = BIT6;
constexpr UINT32 kTrainingOptionSetB = BIT6;

UINT16 SetBWriteLatency(UINT32 DataRate) {
  if (DataRate < 1334) return 9;
  if (DataRate < 1601) return 10;
  if (DataRate <= 1867) return 12;
  return 14;
}
}  // namespace

UINT32 SelectLpddrWriteLatencySet(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  if (Out->LpddrWriteLatencyChecked) return MRC_SUCCESS;
  // The re-initialization below must compute fresh mode-register values.
  UINT8 SavedValid = Out->State.ModeRegistersValid;
  Out->State.ModeRegistersValid = 0;
  // One AND over every device of every rank: a read that times out leaves zeros, and set A.
  UINT8 Supported = kMr0SetBSupported;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
      UINT8 Mr0[4];
      LpddrReadModeRegister(Context, Channel, Rank, kLpddrMr0, Mr0);
      for (UINT8 Byte : Mr0) Supported &= Byte;
    }
  }
  BOOLEAN SetB = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & kTrainingOptionSetB) != 0 && Supported != 0;
  Out->State.LpddrWriteLatencySetB = SetB ? 1 : 0;
  if (SetB) {
    UINT16 Tcwl = SetBWriteLatency(Out->DataRate);
    UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
    if (Profile >= MRC_PROFILES) Profile = 0;
    BOOLEAN Changed = FALSE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(Out, Channel)) continue;
      if (Out->Channel[Channel].Timing[Profile][TIMING_TCWL] != Tcwl) {
        Out->Channel[Channel].Timing[Profile][TIMING_TCWL] = Tcwl;
        Changed = TRUE;
      }
    }
    if (Changed) {
      ProgramChannelTimings(Context);
      UINT32 Status = JedecResetAndInit(Context);
      if (Status != MRC_SUCCESS) return Status;
    }
  }
  Out->LpddrWriteLatencyChecked = 1;
  Out->State.ModeRegistersValid = SavedValid;
  return MRC_SUCCESS;
}
