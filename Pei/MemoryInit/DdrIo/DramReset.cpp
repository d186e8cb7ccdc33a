/** @file
  Bringing the DRAM devices to a state that takes reads and writes: the reset
  pin (DDR3, DDR4) or the device reset command (LPDDR3), the wait for the
  controller, and the mode registers in the order the memory type needs. Every
  training step that changes something the DRAM only takes at reset runs it
  again, so from the second run on the saved mode-register values are resent.
  Also the transmit-equalization step that follows the first initialization.
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/MchBarRegs.h>
#include <Register/McTimingRegs.h>

using namespace McTimingRegs;

namespace {
// The tick counts below follow from this: 12000 / 24 is 500 us. The constants are written out, so
// a change here does not carry over to them.
constexpr UINT32 kTicksPerMicrosecond = 24;
constexpr UINT32 kFirstResetHoldUs = 200;
constexpr UINT32 kResetReleaseTicks = 12000;     // 500 us
constexpr UINT32 kLpddrResetTicks = 4800;        // 200 us
constexpr UINT32 kLpddrResetDoneTicks = 240;     // 10 us
constexpr UINT32 kReadyPollLimit = 10000;
constexpr UINT8 kLpddrDeviceReset = 63;
constexpr UINT8 kLpddrDeviceResetData = 0xFC;
constexpr UINT8 kLpddrMr27 = 27;
constexpr UINT8 kLpddrMr11 = 11;
// The saved value is stored by slot and not by register number, so code that looks for MR11 in the
// array must use this index.
constexpr UINT8 kLpddrMr11Slot = 7;              // MR11's place in the saved array
constexpr UINT8 kLpddrMr11OdtOn = 4;

VOID SetResetLevel(MEMORY_INIT_CONTEXT *Context, UINT32 Level) {
  MI_DRAM_RESET Service = Context->Inputs.HostServices->SetDramResetLevel;
  // The platform may supply no reset service. The pin is then left alone, while the delays around
  // the calls still run.
  if (Service != NULL) Service(Context->Inputs.PcieBase, Level);
}

VOID WriteRankEnables(MEMORY_INIT_CONTEXT *Context, BOOLEAN Lpddr) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    // The LPDDR3 mask maps byte groups to ranks and is computed by ProgramRankEnables in the I/O
    // step, which must have run before. DDR3 and DDR4 use the plain rank mask.
    UINT32 Mask = Lpddr ? Out->Training.RankEnableMask : Out->RankPresent;
    UINT32 Register = Ch(kRankEnable, Channel);
    MchBarWrite32(Context, Register,
                  (MchBarRead32(Context, Register) & ~kRankEnableMask) | ((Mask & 0xF) << kRankEnableShift));
  }
}

UINT32 LaneRankRegister(UINT8 Channel) { return kLaneRankConfig + kGroupStride * Channel; }

// The LPDDR3 termination setting of the lanes' rank configuration, made once.
VOID SetLpddrLaneTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  UINT32 Value = MchBarRead32(Context, LaneRankRegister(Channel));
  // With termination active the off bit is cleared and the on bit set. Otherwise both bits are
  // set, so the off bit alone tells the two states apart.
  if (Context->Outputs.State.LpddrOdtActive) {
    Value = (Value & ~kLaneRankLpddrOdtOff) | kLaneRankLpddrOdtOn;
  } else {
    Value |= kLaneRankLpddrOdtOff | kLaneRankLpddrOdtOn;
  }
  MchBarWrite32(Context, LaneRankRegister(Channel), Value);
}

// The DDR3 and DDR4 mode registers in their JEDEC order, then the long ZQ calibration.
UINT32 WriteDdrModeRegisters(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Status;
  UINT32 Rate = Context->Outputs.DataRate;
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR3) {
    // The order is MR2, MR3, MR1, MR0, with MR0 last. The first failure returns at once and leaves
    // the later registers unwritten.
    if ((Status = ProgramDdr3Mr2(Context)) != MRC_SUCCESS) return Status;
    if ((Status = ProgramDdr3Mr3(Context)) != MRC_SUCCESS) return Status;
    if ((Status = ProgramDdr3Mr1(Context, FALSE)) != MRC_SUCCESS) return Status;
    if ((Status = ProgramDdr3Mr0(Context)) != MRC_SUCCESS) return Status;
    return RunZqCalibration(Context, 3, 0);
  }
  UINT8 LatencyClass = Rate <= 1600 ? 0 : Rate <= 2400 ? 1 : 2;
  // The same-bank-group command spacing in clocks. MR6 takes it less 4: a rate of 2133 gives 6
  // clocks and is passed as 2.
  UINT8 TccdClocks = Rate <= 1333 ? 4 : Rate <= 1867 ? 5 : Rate <= 2400 ? 6 : 7;
  if ((Status = ProgramDdr4Mr3(Context, LatencyClass)) != MRC_SUCCESS) return Status;
  if ((Status = ProgramDdr4Mr6(Context, (UINT8)(TccdClocks - 4), Context->Outputs.State.DramResetDone)) !=
      MRC_SUCCESS) {
    return Status;
  }
  if ((Status = ProgramDdr4Mr5(Context)) != MRC_SUCCESS) return Status;
  if ((Status = ProgramDdr4Mr4(Context)) != MRC_SUCCESS) return Status;
  if ((Status = ProgramDdr4Mr2(Context)) != MRC_SUCCESS) return Status;
  if ((Status = ProgramDdr4Mr1(Context, FALSE)) != MRC_SUCCESS) return Status;
  if ((Status = ProgramDdr4Mr0(Context)) != MRC_SUCCESS) return Status;
  if ((Status = RunZqCalibration(Context, 3, 0)) != MRC_SUCCESS) return Status;
  // The first run has no trained voltage yet and derives a starting one from the termination. This
  // relies on JedecResetAndInit setting the flag after this function has returned.
  if (!Context->Outputs.State.ModeRegistersValid) {
    InitWriteVrefFromTermination(Context);
  } else {
    // The reset put every device's VrefDQ back to its default: put back the trained ones.
    GetSetMarginParameter(Context, MARGIN_WRITE_VREF, 0, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 2);
    GetSetMarginParameter(Context, MARGIN_WRITE_VREF, 0, 0, TRUE, 0, 0, MRC_ALL_DEVICES, 0, FALSE, 0, 2);
  }
  return MRC_SUCCESS;
}
}  // namespace

UINT32 WaitControllerReady(MEMORY_INIT_CONTEXT *Context) {
  // The deadline is set once, before the loop, so slow register reads do not stretch the wait.
  UINT64 Limit = GetTimeStamp(Context) + kReadyPollLimit;
  for (;;) {
    // The flag is tested before the time, so a controller that is already ready succeeds even if
    // the deadline has passed.
    if (MchBarRead32(Context, kControllerReadyStatus) & kControllerReady) return MRC_SUCCESS;
    if (GetTimeStamp(Context) >= Limit) return MRC_POLL_TIMEOUT;
  }
}

VOID PerformDramReset(MEMORY_INIT_CONTEXT *Context) {
  MRC_ENGINE_STATE *State = &Context->Outputs.State;
  SetResetLevel(Context, 1);
  MchBarWrite32(Context, kResetControl, kAllChannelsOn);
  // Reset is held low from here. The memory voltage is applied inside this window, so the devices
  // see the supply change while in reset.
  SetResetLevel(Context, 0);
  UINT32 HoldUs = kFirstResetHoldUs;
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  UINT32 Voltage = Profile < MRC_PROFILES ? Context->SaveData.Voltage[Profile] : 0;
  // Skipped when no voltage is stored for the profile or it has been applied before. The hold time
  // is passed by address, so the call can adjust it.
  if (Voltage != 0 && !State->VoltageApplied) ApplyMemoryVoltage(Context, Voltage, &HoldUs);
  // Must follow the voltage call so that it has the last word: once the devices have been
  // initialized, a hold of 1 us replaces the 200 us of the first reset.
  if (State->DramResetDone) HoldUs = 1;
  DelayTicks(Context, HoldUs * kTicksPerMicrosecond);
  SetResetLevel(Context, 1);
  // JEDEC asks for 500 us between the release of reset and clock enable, so the rank enables below
  // must not move ahead of this delay.
  DelayTicks(Context, kResetReleaseTicks);
  MchBarWrite32(Context, kInitState, MchBarRead32(Context, kInitState) | kInitStateResetReleased);
  DelayTicks(Context, 1);
  WriteRankEnables(Context, FALSE);
  DelayTicks(Context, kTicksPerMicrosecond);
}

UINT32 ResetLpddrDram(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, kResetControl, kAllChannelsOn);
  // LPDDR3 has no reset pin, so the pin sequence of PerformDramReset is replaced by state bits
  // here and a mode register write to each rank below.
  MchBarWrite32(Context, kInitState,
                (MchBarRead32(Context, kInitState) & ~kInitStateLpddrClear) | kInitStateResetReleased);
  DelayTicks(Context, 1);
  WriteRankEnables(Context, TRUE);
  // The devices need 200 us after the enables before they accept the reset command.
  DelayTicks(Context, kLpddrResetTicks);
  BOOLEAN CommandTrained = Context->Outputs.State.LpddrCommandTrained != 0;
  UINT8 Flow = Context->Inputs.BootFlow == MRC_FLOW_FAST ? 0 : 1;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      // Issued just once command training is done, since the devices cannot be relied on to decode
      // this command earlier.
      if (CommandTrained) {
        // The command word of MR27 with no flags: address 27, bank 0, select 0.
        UINT32 Word, Bank, Select;
        SplitCommandWord(0, kLpddrMr27, &Word, &Bank, &Select);
        CONST UINT16 Values[2] = {(UINT16)Word, (UINT16)Word};
        IssueMrsCommand(Context, Channel, (UINT8)(1u << Rank), (UINT8)Select, (UINT8)Bank, Values, 0);
        DelayTicks(Context, kTicksPerMicrosecond);
      }
      // Writing MR63 is the LPDDR3 reset command. A failure returns here without resetting the
      // remaining ranks and without the closing delay.
      UINT32 Status = LpddrWriteModeRegister(Context, Channel, Rank, kLpddrDeviceReset, kLpddrDeviceResetData, Flow, 1);
      if (Status != MRC_SUCCESS) return Status;
    }
  }
  // One wait of 10 us covers the ranks of both channels, because the last reset is the latest.
  DelayTicks(Context, kLpddrResetDoneTicks);
  return MRC_SUCCESS;
}

UINT32 ProgramLpddrModeRegisters(MEMORY_INIT_CONTEXT *Context) {
  MRC_ENGINE_STATE *State = &Context->Outputs.State;
  UINT32 Status = RunZqCalibration(Context, 3, 0);
  if (Status != MRC_SUCCESS) return Status;
  UINT32 Rate = Context->Outputs.DataRate;
  UINT8 Mr2;
  // The latency code follows the rate in bands, so 1600 gives 0x1A and 1867 gives 0x1C. Above 2133
  // there is no code and the function fails before it writes any mode register.
  if (Rate <= 1333) {
    Mr2 = 0x18;
  } else if (Rate <= 1600) {
    Mr2 = 0x1A;
  } else if (Rate <= 1867) {
    Mr2 = 0x1C;
  } else if (Rate <= 2133) {
    Mr2 = 0x1E;
  } else {
    return MRC_CLOCK_CHANGE_FAILED;
  }
  // Bit 6 selects write latency set B and is added to the latency code, for example 0x1C becomes
  // 0x5C.
  if (State->LpddrWriteLatencySetB) Mr2 |= 0x40;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    if (Ranks == 0) continue;
    MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      // Termination is turned on just in rank 0, and just when rank 1 is there as well. A
      // single-rank channel gets 0 even with termination active.
      UINT8 Mr11 = (Rank == 0 && State->LpddrOdtActive && (Ranks & BIT1)) ? kLpddrMr11OdtOn : 0;
      CONST UINT8 List[4][2] = {{2, Mr2}, {1, 0x43}, {3, 0x01}, {kLpddrMr11, Mr11}};
      for (UINT8 I = 0; I < 4; I++) {
        UINT8 Register = List[I][0];
        UINT8 Slot = Register == kLpddrMr11 ? kLpddrMr11Slot : Register;
        UINT8 Value = List[I][1];
        // On the first run the computed values are saved as they are sent. Later runs send the
        // saved ones, so a value that training stored in the array survives the reset and the
        // computed value is ignored.
        if (State->ModeRegistersValid) {
          Value = (UINT8)Out->ModeRegisters[Rank / 2][Rank & 1][Slot];
        } else {
          Out->ModeRegisters[Rank / 2][Rank & 1][Slot] = Value;
        }
        Status = LpddrWriteModeRegister(Context, Channel, Rank, Register, Value, 0, 0);
        if (Status != MRC_SUCCESS) return Status;
      }
    }
    // DramResetDone is still clear for both channels on the first run, because it is set after the
    // loop.
    if (!State->DramResetDone) SetLpddrLaneTermination(Context, Channel);
  }
  // Reached when every write has succeeded. After a failure on the first run both flags stay
  // clear, so the next run computes the values again.
  State->DramResetDone = 1;
  State->ModeRegistersValid = 1;
  return MRC_SUCCESS;
}

UINT32 JedecResetAndInit(MEMORY_INIT_CONTEXT *Context) {
  MRC_ENGINE_STATE *State = &Context->Outputs.State;
  // A controller that never goes idle or ready ends the run here. The saved
  // values are only marked valid once a builder has computed them: a caller
  // that goes on after this failure must not have zeros resent next time.
  UINT32 Status = WaitControllerIdle(Context);
  if (Status == MRC_SUCCESS) Status = WaitControllerReady(Context);
  if (Status != MRC_SUCCESS) return Status;
  // The window must be open for the mode register writes below, and both the LPDDR3 and the DDR
  // path close it before they return.
  MchBarWrite32(Context, kModeRegisterWindow, kAllChannelsOn);
  if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3) {
    Status = ResetLpddrDram(Context);
    // Before command training the devices get the reset alone. The mode registers follow on a
    // later call, once LpddrCommandTrained is set.
    if (State->LpddrCommandTrained) Status = ProgramLpddrModeRegisters(Context);
    MchBarWrite32(Context, kModeRegisterWindow, 0);
    return Status;
  }
  PerformDramReset(Context);
  Status = WriteDdrModeRegisters(Context);
  // Closed before the status is returned, so a failed mode register write does not leave the
  // window open.
  MchBarWrite32(Context, kModeRegisterWindow, 0);
  if (!State->DramResetDone) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
      MchBarWrite32(Context, LaneRankRegister(Channel), MchBarRead32(Context, LaneRankRegister(Channel)));
    }
  }
  State->DramResetDone = 1;
  State->ModeRegistersValid = 1;
  return Status;
}

UINT32 InitTxEqualization(MEMORY_INIT_CONTEXT *Context) {
  constexpr UINT16 kRttWrMask = BIT9 | BIT10;
  constexpr UINT8 kFullEqualization = 63;
  constexpr UINT8 kTxEqualizationField = 2;
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4) {
    BOOLEAN GroupA = Context->Inputs.CpuFamilyModel == 0x406E0 || Context->Inputs.CpuFamilyModel == 0x806E0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      UINT8 Ranks = RankPresentMask(Context, Channel);
      MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
      TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        // Tests the saved MR2 image and not the device, so JedecResetAndInit has to fill it first.
        // Ranks without dynamic write termination keep the default from SetRankDefaults.
        if ((Ranks & (1u << Rank)) == 0 || (Out->ModeRegisters[Rank / 2][Rank & 1][2] & kRttWrMask) == 0) continue;
        // Dynamic write termination: every byte, ECC included, whatever the bus width.
        for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
          // The cache is set together with the register, so that a later write of the rank's
          // timing does not bring the old equalization back.
          Out->Training.TxSetting6[Rank][Byte] = kFullEqualization;
          WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, kTxEqualizationField, kFullEqualization);
          // Starts from the word ProgramLaneControls saved and changes one bit: set in general,
          // clear on group A. The copy is updated before the write, so both agree afterwards.
          UINT32 Lane = Copies->SavedLaneControl[Byte] & ~kLaneControlTxEqualization;
          if (!GroupA) Lane |= kLaneControlTxEqualization;
          Copies->SavedLaneControl[Byte] = Lane;
          MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneControl), Lane);
        }
      }
    }
  }
  // Outside the DDR4 branch: DDR3 and LPDDR3 skip the equalization but still need the patterns
  // loaded.
  LoadDefaultPatterns(Context);
  return MRC_SUCCESS;
}
