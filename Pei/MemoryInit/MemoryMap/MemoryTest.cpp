/** @file
  The test engine over whole ranks: the memory test at the end of a cold
  boot's training, which reads every rank once its geometry agrees with the
  DIMM's stated density, and the scrub, which writes every location so that
  ECC memory starts with valid check bits.

  The test's outcome is a flag in the outputs (the boot goes on either way);
  a failing scrub fails the boot.
**/
#include "MemoryMap/FinalSteps.h"
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Register/McTestRegs.h>
#include <Register/MchBarRegs.h>

using namespace McTestRegs;

namespace {
constexpr UINT32 kTestControlAfter = 0x3000;                   // both steps leave the engine with this
constexpr UINT64 kScrubTestControl = (UINT64)2 << 32 | 0x1800; // write-only sweep of the channel
constexpr UINT32 kScrubAddressStep = 64;
constexpr UINT32 kScrubCommandWord = BIT22;
constexpr UINT32 kScrubCommandMask = 0x7F;
constexpr UINT32 kKeepOpenPages = 0xFF;                        // 0x403C bits 7:0 while the engine sweeps
constexpr UINT32 kMadIntraEccMode = BIT13 | BIT12;
constexpr UINT32 kTestSettleTicks = 96;
constexpr UINT8 kScrubForceBit = BIT0;

// The scrub walks the address fields in their natural order, without the optional flags.
CONST UINT8 kScrubOrder[4] = {0, 0, 0, 0};
CONST UINT8 kNoFlags[4] = {0, 0, 0, 0};
CONST UINT32 kScrubIncrements[4] = {1, 1, 1, 1};

UINT8 ValidRankMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}

VOID LeaveTestControl(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(&Context->Outputs, Channel)) MchBarWrite32(Context, TestControl(Channel), kTestControlAfter);
  }
}
}  // namespace

UINT32 DensityCodeMbit(UINT8 Code) {
  static CONST UINT32 kMbit[13] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576, 3072, 6144, 18432};
  return Code < 13 ? kMbit[Code] : 0;
}

UINT32 RunTestAndWait(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask) {
  WaitControllerIdle(Context);
  UINT64 Start = GetTimeStamp(Context);
  MchBarWrite32(Context, kTestStart, kTestClearAndRun);
  UINT32 Done = (UINT32)ChannelMask << kTestDoneShift;
  UINT32 Status;
  for (;;) {
    Status = MchBarRead32(Context, kTestStatus);
    if ((Status & Done) == Done || GetTimeStamp(Context) > Start + MRC_WHOLE_RANK_DONE_LIMIT) break;
  }
  if (Status & ChannelMask & 3u) return MRC_TEST_ENGINE_ERROR;
  return (Status & Done) == Done ? MRC_SUCCESS : MRC_POLL_TIMEOUT;
}

UINT32 TestMemory(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  // A DIMM whose geometry does not add up to its density cannot be swept whole.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if ((RankPresentMask(Context, Channel) & (1u << (2 * Dimm))) == 0) continue;
      CONST MRC_DIMM_OUT *D = &Out->Channel[Channel].Dimm[Dimm];
      UINT64 Mbit = (((UINT64)D->Rows * D->Columns) >> 20) * D->DeviceWidth * D->BankGroups * D->Banks;
      if (Mbit != DensityCodeMbit(D->DensityCode)) {
        Out->MemoryTestFailed = 1;
        return MRC_SUCCESS;
      }
    }
  }

  TEST_RECORD Record;
  Context->Inputs.HostServices->SetMem(&Record, sizeof Record, 0);
  // The engine sweeps raw data: ECC checking stays off while it runs.
  UINT32 SavedIntra[MRC_CHANNELS] = {0, 0};
  BOOLEAN Ecc = Out->EccEnabled != 0;
  if (Ecc) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(Out, Channel)) continue;
      SavedIntra[Channel] = MchBarRead32(Context, MchBarRegs::MadIntra(Channel));
      MchBarWrite32(Context, MchBarRegs::MadIntra(Channel), SavedIntra[Channel] & ~kMadIntraEccMode);
    }
  }
  UINT8 Ranks = ValidRankMask(Context);
  UINT8 FirstTime = 1;
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Rank = 0; Rank < MRC_RANKS && Status == MRC_SUCCESS; Rank += 2) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    SetupRankSweepTest(Context, &Record, Rank, &FirstTime);
    UINT8 Channels = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      Channels |= SetTestRankMap(Context, Channel, (UINT8)(1u << Rank));
    }
    Status = RunTestAndWait(Context, Channels);
  }
  if (Ecc) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (IsChannelPopulated(Out, Channel)) MchBarWrite32(Context, MchBarRegs::MadIntra(Channel), SavedIntra[Channel]);
    }
  }
  DelayTicks(Context, kTestSettleTicks);
  LeaveTestControl(Context);
  if (Status != MRC_SUCCESS) Out->MemoryTestFailed = 1;
  return MRC_SUCCESS;
}

UINT32 ScrubMemory(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  BOOLEAN Requested = Out->ScrubControl == MRC_SCRUB_REQUEST;
  if (Out->EccEnabled == 0 && (Context->Inputs.MemoryTestOptions & kScrubForceBit) == 0 && !Requested) {
    return MRC_SUCCESS;
  }
  MchBarWrite32(Context, MchBarRegs::kMcInitState,
                MchBarRead32(Context, MchBarRegs::kMcInitState) | MchBarRegs::kMcInitStateOperate);
  CONST UINT8 Zero[1] = {0};
  LoadPatternBufferFromBytes(Context, Zero, Zero, 1, 0);
  UINT32 SavedPm[MRC_CHANNELS] = {0, 0};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(Out, Channel)) continue;
    MchBarWrite64(Context, TestControl(Channel), kScrubTestControl);
    MchBarWrite32(Context, Ch(kAddressStep, Channel), kScrubAddressStep);
    SavedPm[Channel] = MchBarRead32(Context, Ch(MchBarRegs::kChannelPmConfig, Channel));
    MchBarWrite32(Context, Ch(MchBarRegs::kChannelPmConfig, Channel), SavedPm[Channel] | kKeepOpenPages);
  }
  UINT8 Ranks = ValidRankMask(Context);
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Rank = 0; Rank < MRC_RANKS && Status == MRC_SUCCESS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    UINT8 Channels = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      Channels |= SetTestRankMap(Context, Channel, (UINT8)(1u << Rank));
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      CONST MRC_DIMM_OUT *D = &Out->Channel[Channel].Dimm[Rank / 2];
      UINT32 Banks = (UINT32)D->BankGroups * D->Banks;
      TEST_ADDRESS Start = {0, 0, 0, 0};
      TEST_ADDRESS Wrap = {0, (UINT16)(Banks - 1), D->Rows - 1, (UINT16)(D->Columns - 8)};
      ProgramTestAddresses(Context, Channel, &Start, &Wrap, kScrubOrder, kScrubIncrements, NULL, kNoFlags, kNoFlags,
                           kNoFlags);
      MchBarWrite32(Context, CommandWord(Channel, 0),
                    ((UINT32)(FindHighestSetBit(D->Columns / 8u) - 1) & kScrubCommandMask) | kScrubCommandWord);
      MchBarWrite32(Context, TestLoopCount(Channel), Banks * D->Rows);
    }
    Status = RunTestAndWait(Context, Channels);
  }
  // A validation run that asked for the scrub keeps the engine as the scrub left it.
  if (!Requested) LeaveTestControl(Context);
  if (Status != MRC_SUCCESS) WritePostCode(Context, MRC_POST_SCRUB_FAILED);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(Out, Channel)) MchBarWrite32(Context, Ch(MchBarRegs::kChannelPmConfig, Channel), SavedPm[Channel]);
  }
  return Status;
}
