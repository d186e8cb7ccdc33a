/** @file
  The steps that hand the memory over: the restore of the saved controller
  registers (every flow but cold), the restart of a restored controller, the
  DRAM power report to the processor, the self-refresh park between the two
  training passes, and normal operation with the memory map locked.
**/
#include "MemoryMap/HandOver.h"
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Register/CpuMailboxRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/McHandOverRegs.h>
#include <Register/MchBarRegs.h>

using namespace McHandOverRegs;

namespace {
constexpr UINT32 kMailboxTypePcu = 1;
constexpr UINTN kCfgLockMemoryMap = 55;
constexpr UINTN kCfgPowerFactor0 = 190, kCfgPowerFactor1 = 192, kCfgPowerReport = 194;
constexpr UINT32 kFlagLockMirror = BIT19;

// Mode 3 runs these steps twice, as pass 0 and pass 1. Most steps here look at Pass() only after
// TwoPass(), so a pass number of 0 in any other mode does not make them skip their work.
BOOLEAN TwoPass(MEMORY_INIT_CONTEXT *Context) { return TrainingMode(Context) == 3; }
UINT32 Pass(MEMORY_INIT_CONTEXT *Context) { return Context->PassRecord->Pass; }

// Waits until (register & Mask) == Want; FALSE when the time stamp moved on by the limit first.
BOOLEAN WaitBits(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT32 Mask, UINT32 Want) {
  // The limit is an absolute time stamp, fixed once before the loop. Each turn reads the register
  // before the clock, so a condition that already holds succeeds at once and the register is read
  // at least once.
  UINT64 Limit = GetTimeStamp(Context) + MRC_HANDOVER_WAIT_LIMIT;
  for (;;) {
    if ((MchBarRead32(Context, Offset) & Mask) == Want) return TRUE;
    if (GetTimeStamp(Context) >= Limit) return FALSE;
  }
}

VOID SetBits(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT32 Bits) {
  MchBarWrite32(Context, Offset, MchBarRead32(Context, Offset) | Bits);
}

// Self-refresh entry then exit (the one-pass mode's refresh of the DRAM before hand-over).
UINT32 CycleSelfRefresh(MEMORY_INIT_CONTEXT *Context) {
  // The exit is requested even when the entry timed out, so the DRAM is not left with only an
  // entry request. Status remembers a time-out of either half. Both request bits are set here and
  // then polled until they read 0.
  UINT32 Status = MRC_SUCCESS;
  SetBits(Context, kInitState, kSelfRefreshEntry);
  if (!WaitBits(Context, kInitState, kSelfRefreshEntry, 0)) Status = MRC_POLL_TIMEOUT;
  SetBits(Context, kInitState, kSelfRefreshExit);
  if (!WaitBits(Context, kInitState, kSelfRefreshExit, 0)) Status = MRC_POLL_TIMEOUT;
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  if (Host->MailboxWrite != NULL) {
    UINT32 MailboxStatus = 0;
    Host->MailboxWrite(kMailboxTypePcu, CpuMailboxRegs::kPcuSelfRefreshCycled, 0, &MailboxStatus);
  }
  return Status;
}

// Sets the lock bit of a host-bridge register through the PCI Express window.
// (GGC is 16 bits wide: the 32-bit read-modify-write keeps the register above it.)
VOID LockHostBridge(MEMORY_INIT_CONTEXT *Context, UINT16 Register, UINT32 Bit) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  UINT32 Address = Context->Inputs.PcieBase + Host->GetPcieCfgOffset(0, 0, 0, Register);
  Host->MmioWrite32(Address, Host->MmioRead32(Address) | Bit);
}

// Runs from EnterNormalOperation after the range registers are written. The controller's own lock
// and the PRMRR are set on every call; configuration byte 55 decides only about the host-bridge
// locks and the power-control flag below it.
VOID LockMemoryConfiguration(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, kConfigLock, kConfigLockValue);
  CONST MEMORY_MAP *Map = &Context->Outputs.State.Map;
  // Base and size are kept in MB and handed over in bytes: a size of 64 MB becomes 0x4000000.
  Context->Inputs.HostServices->ProgramPrmrr(Map->PrmrrBase << 20, Context->Inputs.PrmrrMb << 20);
  if (Cfg8(Context, kCfgLockMemoryMap) == 0) return;
  using namespace HostBridgeRegs;
  static CONST UINT16 kLocked[] = {kTom, kTopOfLowDram, kTouud, kRemapBase, kRemapLimit, kDpr, kBdsm, kBgsm};
  for (UINT16 Register : kLocked) {
    LockHostBridge(Context, Register, BIT0);
  }
  LockHostBridge(Context, kMeSegMask, BIT10);
  LockHostBridge(Context, kGraphicsControl, BIT0);
  // The flag is cleared first, so it ends up following the configuration both ways and a value
  // left from earlier cannot survive.
  UINT32 Power = MchBarRead32(Context, kPowerControl) & ~kPowerControlFlag19;
  if (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & kFlagLockMirror) Power |= kPowerControlFlag19;
  MchBarWrite32(Context, kPowerControl, Power);
}
}  // namespace

// Writes image A, then the image B that belongs to the current pass, and then asks the controller
// once to take them over. An image is matched to its offsets by position alone, so the order of
// GetSavedRegisterList must be the order in which the image was saved.
UINT32 RestoreSavedRegisters(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_TRAINING_SAVE_DATA *Save = &Context->SaveData;
  // Both lists share this array, so the image B count must stay at least as large as the image A
  // count.
  UINT32 Offsets[MEMORY_SAVE_REGISTER_IMAGE_B_COUNT];
  UINT32 Count = GetSavedRegisterList(0, Offsets, MEMORY_SAVE_REGISTER_IMAGE_A_COUNT);
  // The returned count may exceed the capacity, in which case Offsets holds only part of the list.
  // Stopping here keeps the loop inside both the array and the saved image.
  if (Count > MEMORY_SAVE_REGISTER_IMAGE_A_COUNT) return 1;
  for (UINT32 I = 0; I < Count; I++) MchBarWrite32(Context, Offsets[I], Save->RegisterImageA[I]);
  // B1 serves only pass 1 of the two-pass mode. Pass 0 and the other training modes use B0.
  CONST UINT32 *ImageB = (TwoPass(Context) && Pass(Context) == 1) ? Save->RegisterImageB1 : Save->RegisterImageB0;
  Count = GetSavedRegisterList(1, Offsets, MEMORY_SAVE_REGISTER_IMAGE_B_COUNT);
  if (Count > MEMORY_SAVE_REGISTER_IMAGE_B_COUNT) return 1;
  for (UINT32 I = 0; I < Count; I++) {
    MchBarWrite32(Context, Offsets[I], ImageB[I]);
    // LPDDR3's write-latency set lives in MR2: its shadow tells the later
    // initialization which set the controller timings were saved for.
    if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 && Offsets[I] == Ch(kShadowLpddr, 0)) {
      // Only channel 0's shadow is looked at; the one flag it gives stands for the whole memory.
      Context->Outputs.State.LpddrWriteLatencySetB = ((ImageB[I] >> kShadowMr2Shift) & kLaneMr2SetB) ? 1 : 0;
    }
  }
  RequestMcUpdateAndWait(Context);
  return MRC_SUCCESS;
}

// Restarts the channels and waits for self-refresh to end. On a two-pass warm or S3 flow the
// power-down and device-width settings are changed for the duration of the restart, with their old
// values held in locals.
UINT32 StartRestoredController(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Flow = Context->Inputs.BootFlow;
  BOOLEAN Hold = TwoPass(Context) && (Flow == MRC_FLOW_WARM || Flow == MRC_FLOW_S3);
  UINT32 PowerDown = 0, WidthMap[MRC_CHANNELS] = {0, 0};
  if (Hold) {
    PowerDown = MchBarRead32(Context, MchBarRegs::kChannelPowerDown);
    MchBarWrite32(Context, kPowerDownBroadcast, PowerDown | kPowerDownRestart);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      UINT32 Offset = Ch(MchBarRegs::kDeviceWidthMap, Channel);
      WidthMap[Channel] = MchBarRead32(Context, Offset);
      MchBarWrite32(Context, Offset, WidthMap[Channel] & ~kDeviceWidthMapHold);
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    MchBarWrite32(Context, MchBarRegs::ChannelTestControl(Channel), kTestControlRestart);
  }
  if (!WaitBits(Context, kStatus, kStatusSelfRefresh, 0)) return MRC_FAILURE;
  if (Hold) {
    // The old settings go back only after self-refresh has ended and the mode-register traffic is
    // idle. Moving this up would undo the temporary settings while the restart is still using
    // them.
    WaitModeRegisterIdle(Context);
    MchBarWrite32(Context, kPowerDownBroadcast, PowerDown);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      MchBarWrite32(Context, Ch(MchBarRegs::kDeviceWidthMap, Channel), WidthMap[Channel]);
    }
  }
  ProgramTestTiming(Context);
  return MRC_SUCCESS;
}

// In the two-pass mode only pass 1 reports, so the processor is told once. A skipped report counts
// as success, because the memory works without it.
UINT32 ReportDramPowerBudget(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  if ((TwoPass(Context) && Pass(Context) == 0) || Cfg8(Context, kCfgPowerReport) != 1 || Host->MailboxWrite == NULL) {
    return MRC_SUCCESS;
  }
  UINT32 Dimms = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if (Context->Outputs.Channel[Channel].Dimm[Dimm].Status == 2) Dimms++;
    }
  }
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // A profile number outside the table falls back to entry 0, which keeps the index inside
  // Voltage.
  UINT32 Voltage = Context->SaveData.Voltage[Profile < MRC_PROFILES ? Profile : 0];
  static CONST UINT32 kCommands[2] = {CpuMailboxRegs::kPcuDramPowerBudget0, CpuMailboxRegs::kPcuDramPowerBudget1};
  for (UINT8 I = 0; I < 2; I++) {
    UINT32 Factor = Cfg16(Context, I == 0 ? kCfgPowerFactor0 : kCfgPowerFactor1);
    // At most 4 DIMMs x a few thousand mV x 65535: within 32 bits.
    UINT32 Value = (UINT16)(Dimms * Voltage * Factor / 1000);
    // Turns thousandths into 256ths. With 2 DIMMs, 1350 mV and a factor of 100, the line above
    // gives 270000 / 1000 = 270, and this one 270 * 256 / 1000 = 69.
    Value = Value * 256 / 1000;
    UINT32 Status = 0;
    Host->MailboxWrite(kMailboxTypePcu, kCommands[I], Value, &Status);
  }
  return MRC_SUCCESS;
}

// Pass 1 leaves the self-refresh that pass 0 entered, so the two calls belong together and the
// pass number alone picks the direction.
UINT32 SelfRefreshBetweenPasses(MEMORY_INIT_CONTEXT *Context) {
  if (Pass(Context) == 1) {
    SetBits(Context, kInitState, kSelfRefreshExit);
    return WaitBits(Context, kInitState, kSelfRefreshExit, 0) ? MRC_SUCCESS : MRC_POLL_TIMEOUT;
  }
  UINT8 Saved = Context->MemoryConfig[MEMCFG_TEST_TIMING];
  // ProgramTestTiming takes nothing but the context, so the setting is passed by zeroing the
  // configuration byte for this one call. It is put back at once, because later steps need the
  // configured value.
  Context->MemoryConfig[MEMCFG_TEST_TIMING] = 0;
  ProgramTestTiming(Context);
  Context->MemoryConfig[MEMCFG_TEST_TIMING] = Saved;
  SetBits(Context, kInitState, kInitStateOperate | kSelfRefreshEntry);
  if (!WaitBits(Context, kInitState, kSelfRefreshEntry, 0)) return MRC_POLL_TIMEOUT;
  // The DRAM reports self-refresh; bounded like every other wait here.
  if (!WaitBits(Context, kStatus, kStatusSelfRefresh, kStatusSelfRefresh)) return MRC_POLL_TIMEOUT;
  return MRC_SUCCESS;
}

VOID ProgramRangeRegisters(MEMORY_INIT_CONTEXT *Context) {
  CONST MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  CONST MEMORY_MAP *Map = &Out->State.Map;
  UINT8 Count = Out->RangeCount <= kRangeCount ? Out->RangeCount : kRangeCount;
  for (UINT8 I = 0; I < Count; I++) {
    UINT64 Address = Out->Ranges[I];
    UINT64 Value = Address | kRangeValid;
    // The window includes its base and excludes its end. With a remap base of 6144 MB and 8192 MB
    // in total, 0x1C0000000 (7 GB) is marked as remapped and 0x200000000 is not. The casts come
    // before the shifts because 4096 MB and up would not fit in 32 bits.
    if (Map->RemapEnabled && Address >= ((UINT64)Map->RemapBase << 20) && Address < ((UINT64)Map->TotalMemory << 20)) {
      Value |= kRangeRemapped;
    }
    MchBarWrite64(Context, RangeRegister(I), Value);
  }
}

// Pass 0 of the two-pass mode returns without touching anything, since training still has a pass
// to go and the configuration must not be locked yet.
UINT32 EnterNormalOperation(MEMORY_INIT_CONTEXT *Context) {
  if (TwoPass(Context) && Pass(Context) == 0) return MRC_SUCCESS;
  // 1. A time-out here leaves the DRAM refreshed as well as it goes: not fatal.
  if (TrainingMode(Context) == 1) CycleSelfRefresh(Context);
  ProgramRangeRegisters(Context);
  SetBits(Context, kInitState, kInitStateNormal);
  LockMemoryConfiguration(Context);
  if (!WaitBits(Context, kInitState, kInitStateNormalDone, kInitStateNormalDone)) return MRC_FAILURE;
  // Reached only when the controller has reported normal operation, so a failed hand-over does not
  // set the warm-start marker here.
  MchBarWrite32(Context, MchBarRegs::kMcUpdate, kUpdateDone);
  MchBarWrite64(Context, MchBarRegs::kWarmStartMarker, 1);
  return MRC_SUCCESS;
}
