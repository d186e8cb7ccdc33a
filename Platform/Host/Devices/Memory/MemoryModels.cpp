#include "MemoryModels.h"

#include "HostServices.h"

#include <Register/HostBridgeRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

namespace Host {

using namespace MchBarRegs;

namespace {
// The processor model's mailbox sits inside the window.
constexpr uint64_t kMailboxHoleStart = kPcuMailboxData, kMailboxHoleEnd = kPcuMailboxData + kPcuMailboxBytes;
}  // namespace

MemoryControllerModel::MemoryControllerModel(Machine &M, uint64_t MchBar)
    : RegisterFile("memory-controller", kSize), mMachine(M), mBase(MchBar) {
  SetSticky(kWarmStartMarker, 8);
  SetSticky(kClockRequest, 4);
  SetSticky(kClockCurrent, 4);
  // The ranks' clock codes come out of reset in the middle of their range (64 each).
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    SetResetValue(McTrainingRegs::kCommandCodeResult + McTrainingRegs::kCommandCodeStride * Channel, 4, 0x08102040u);
  }
  // So do the command and rank-group control pairs and the ranks' control
  // timings (the clock and control windows count from them).
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    uint32_t Base = McTestRegs::kTimingChannelStride * Channel;
    for (uint32_t Pair : {McTestRegs::kCommandTiming1, McTestRegs::kCommandTiming2, McTestRegs::kCommandTiming2Pair}) {
      SetResetValue(Pair + Base, 4, 0x2040u);
    }
    for (uint32_t Ranks : {McTestRegs::kControlTiming, McTestRegs::kControlTimingB}) SetResetValue(Ranks + Base, 4, 0x08102040u);
  }
  M.router().ClaimMmio(MchBar, kMailboxHoleStart, this);
  auto &Upper = M.AddDevice<FunctionDevice>(
      "memory-controller-upper",
      [this](uint64_t Offset, uint32_t Width) { return MmioRead(Offset + kMailboxHoleEnd, Width); },
      [this](uint64_t Offset, uint32_t Width, uint64_t Value) { MmioWrite(Offset + kMailboxHoleEnd, Width, Value); });
  M.router().ClaimMmio(MchBar + kMailboxHoleEnd, kSize - kMailboxHoleEnd, &Upper);
}

uint64_t MemoryControllerModel::MmioRead(uint64_t Offset, uint32_t Width) {
  if (Offset == kTestLaneErrors) DelayReads++;
  WindowReads++;
  uint64_t Value = RegisterFile::MmioRead(Offset, Width);
  // The controller reports ready unless a test holds it back.
  if (Offset == McTimingRegs::kControllerReadyStatus && !NeverReady) Value |= McTimingRegs::kControllerReady;
  return Value;
}

void MemoryControllerModel::EndSelfRefresh() {
  SelfRefresh = false;
  Set(kMcStatus, 4, Get(kMcStatus) & ~uint64_t(kMcStatusBusy));
}

// The whole-rank sweeps: the memory test writes and reads back every cell of
// a rank, through the lanes as training left them (with SweepsSeeTheEyes, a
// run of the eye model deeper than a training test looks); the scrub writes
// zeros and compares nothing. Every enabled channel reports done; injected
// errors fail either. The model keeps no map of ranks to system addresses,
// so a scrub run writes its zeros over the whole DRAM store.
bool MemoryControllerModel::RunWholeRankTest() {
  uint32_t Enabled = 0, WholeRank = 0, Scrub = 0;
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    uint64_t Control = Get(McTestRegs::TestControl(Channel), 8);
    if ((Control & McTestRegs::kTestControlEnable) == 0) continue;
    Enabled |= 1u << Channel;
    uint32_t Low = uint32_t(Control), Word = uint32_t(Get(McTestRegs::CommandWord(Channel, 0), 4));
    bool Sweep = (Word & ~0x7Fu) == kWholeRankCommand;
    if (Sweep && Low == kRankTestControl) WholeRank |= 1u << Channel;
    if (Sweep && Control == kScrubControl) {
      WholeRank |= 1u << Channel;
      Scrub |= 1u << Channel;
    }
  }
  if (Enabled == 0 || WholeRank != Enabled) return false;
  WholeRankRuns++;
  if (Scrub == 0 && SweepsSeeTheEyes) {
    Eye.Run(*this, true, DramEyeModel::kWholeRankReach);
    return true;
  }
  uint32_t Status = uint32_t(Get(McTestRegs::kTestStatus, 4)) & ~0x30003u;
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    if ((Enabled & (1u << Channel)) == 0) continue;
    if (!Eye.DoneNeverSet) Status |= 1u << (McTestRegs::kTestDoneShift + Channel);
    if (Eye.InjectedErrors[Channel] != 0) Status |= 1u << Channel;
  }
  Set(McTestRegs::kTestStatus, 4, Status);
  if (Scrub != 0) mMachine.dram().Clear();
  return true;
}

void MemoryControllerModel::DramResetPin(uint32_t Level) {
  ResetPinLog.push_back({Level, mMachine.clock().Now()});
  if (Level != 0) return;
  EndSelfRefresh();
  Ca.Reset();
  for (auto &Channel : Dram) {
    for (auto &Rank : Channel) {
      Rank.Mr = {};
      Rank.LpddrMr = {};
      Rank.DeviceMr6 = {};
      Rank.VrefCode = {};
    }
  }
}

void MemoryControllerModel::Broadcast(uint64_t Offset, uint32_t Width, uint64_t Value) {
  uint32_t Register = uint32_t(Offset & 0xFF);
  uint32_t FirstChannel, LastChannel;
  if (Offset >= kDataLaneBroadcast && Offset < kDataLaneRegionEnd) {
    FirstChannel = 0;
    LastChannel = 1;
  } else if (Offset >= kDataLaneChannelBroadcast && Offset < kDataLaneChannelBroadcast + 2 * kDataLaneChannelStride) {
    FirstChannel = LastChannel = uint32_t((Offset - kDataLaneChannelBroadcast) / kDataLaneChannelStride);
  } else {
    return;
  }
  for (uint32_t Channel = FirstChannel; Channel <= LastChannel; Channel++) {
    for (uint32_t Byte = 0; Byte < kDataLaneBytes; Byte++) Set(DataLane(Channel, Byte, Register), Width, Value);
  }
}

uint32_t MemoryControllerModel::RunningClock() const {
  return uint32_t(Get(kClockCurrent, 4)) | (uint32_t(Get(kClockRequest, 4)) & (1u << kClockReferenceShift));
}

void MemoryControllerModel::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  WindowWrites++;
  const uint32_t ClockBefore = Offset == kClockRequest ? RunningClock() : 0;
  RegisterFile::MmioWrite(Offset, Width, Value);
  Eye.NoteWrite(Offset, Width);
  if (Offset >= kDataLaneChannelBroadcast && Offset < kDataLaneRegionEnd) Broadcast(Offset, Width, Value);
  // The broadcast copy of the channel registers 0x4000-0x40FF reaches both channels.
  if (Offset >= 0x4000 + kChannelBroadcast && Offset < 0x4100 + kChannelBroadcast) {
    for (uint32_t Channel = 0; Channel < 2; Channel++) {
      Set(Offset - kChannelBroadcast + kChannelStride * Channel, Width, Value);
    }
  }
  // A sampling pulse on lane 0x80 (of one lane, a channel's lanes or every lane).
  constexpr uint64_t kPulse = McTrainingRegs::kSampleTrigger | McTrainingRegs::kSampleRead;
  if ((Offset & 0xFF) == kDataLaneTrainControl && (Value & kPulse) == kPulse && Offset < kDataLaneRegionEnd) {
    bool All = Offset >= kDataLaneBroadcast;
    uint32_t Channel = uint32_t((Offset >> 8) & 1);   // a lane's (c + 2b) << 8, or 0x3000 + 0x100 x c
    for (uint32_t Each = 0; Each < 2; Each++) {
      if (All || Each == Channel) Eye.SampleReceivers(*this, Each);
    }
  }
  // The registers that act on a write, found in one switch (the window is
  // written millions of times a boot).
  switch (Offset) {
    case McTrainingRegs::kCommandSweepCodes:
      // The early command codes reach both channels' clock timing registers.
      for (uint32_t Channel = 0; Channel < 2; Channel++) {
        Set(McTrainingRegs::kCommandCodeResult + McTrainingRegs::kCommandCodeStride * Channel, Width, Value);
      }
      break;
    case kDataLaneChannelBroadcast + kDataLaneTrainControl:
    case kDataLaneChannelBroadcast + kDataLaneChannelStride + kDataLaneTrainControl:
      // A lane's leveling request: the devices answer on every byte's feedback register.
      if ((Value & McTrainingRegs::kTrainWriteLeveling) == McTrainingRegs::kTrainWriteLeveling) {
        Eye.Level(*this, uint32_t((Offset - kDataLaneChannelBroadcast) / kDataLaneChannelStride));
      }
      break;
    case ChannelRegister(kCommandBufferStart, 0):
    case ChannelRegister(kCommandBufferStart, 1):
      mCommandEntries[(Offset - kCommandBufferStart) / kChannelStride].clear();
      break;
    case ChannelRegister(kCommandBufferEntry, 0):
    case ChannelRegister(kCommandBufferEntry, 1):
      if (Width == 8) mCommandEntries[(Offset - kCommandBufferEntry) / kChannelStride].push_back(Value);
      break;
    case ChannelSequencerStart(0):
    case ChannelSequencerStart(1): {
      uint32_t Channel = Offset == ChannelSequencerStart(0) ? 0 : 1;
      uint32_t Status = uint32_t(Get(kSequencerStatus));
      if (Value == kSequencerStop) Status &= ~((1u << Channel) | (1u << (kSequencerDoneShift + Channel)));
      Set(kSequencerStatus, 4, Status);
      if (Value == kSequencerRunCommands) RunCommandBuffer(Channel);
      break;
    }
    case ChannelRegister(kModeRegisterCommand, 0):
    case ChannelRegister(kModeRegisterCommand, 1):
      if (Value & kModeRegisterBusy) RunModeRegisterCommand(uint32_t((Offset - kModeRegisterCommand) / kChannelStride), uint32_t(Value));
      break;
    case McTestRegs::kTestStart:
      // The training steps run the engine in loops; the trace may fold the
      // register traffic between one run and the next.
      if (Value & McTestRegs::kTestRun) mMachine.trace().LoopRun("test engine");
      if ((Value & McTestRegs::kTestRun) && RunWholeRankTest()) break;
      if (Value & McTestRegs::kTestRun) {
        Eye.Run(*this, (Value & McTestRegs::kTestMarker) != 0);
        if (Get(McTestRegs::kCommandOnlyMode) == 2) Ca.Run(*this);
      }
      break;
    case McTestRegs::kIdleRequest: {
      if ((Value & McTestRegs::kIdleRequestBit) && !Eye.IdleStuck) {
        Set(McTestRegs::kIdleRequest, 4, Get(McTestRegs::kIdleRequest) & ~uint64_t(McTestRegs::kIdleRequestBit));
      }
      constexpr uint64_t kEntry = 1u << 11, kExit = 1u << 12, kNormal = (1u << 0) | (1u << 3) | (1u << 7);
      constexpr uint64_t kNormalDone = 1u << 5;
      uint64_t State = Get(kMcInitState);
      if ((Value & kEntry) && !SelfRefreshUnreported) {
        SelfRefresh = true;
        Set(kMcStatus, 4, Get(kMcStatus) | kMcStatusBusy);
      }
      if (Value & kExit) EndSelfRefresh();
      if (!StuckSelfRefreshRequest) State &= ~(kEntry | kExit);
      if ((State & kNormal) == kNormal && !NeverNormalOperation) {
        State |= kNormalDone;
        ReachedNormalOperation = true;
      } else {
        State &= ~kNormalDone;
      }
      Set(kMcInitState, 4, State);
      break;
    }
    case McTestRegs::kVrefGenerator: {
      uint64_t Done = 0;
      for (uint32_t Target = 0; Target < 3; Target++) {
        if (Value & McTestRegs::VrefRequestBit(Target)) Done |= McTestRegs::VrefDoneBit(Target);
      }
      Set(McTestRegs::kVrefGenerator, 4, Get(McTestRegs::kVrefGenerator) | Done);
      break;
    }
    case kMcUpdate:
      if (Value & kMcUpdatePending) Comp.Update(*this);
      if (!StuckUpdate) Set(kMcUpdate, 4, Get(kMcUpdate) & ~kMcUpdatePending);
      break;
    case kMcControl:
      Set(kMcStatus, 4, StuckControl ? (Get(kMcStatus) | kMcStatusBusy) : (Get(kMcStatus) & ~kMcStatusBusy));
      break;
    case kClockRequest:
      if ((Value & kClockRun) && !StuckClockRequest) {
        uint32_t Ratio = uint32_t(Value & kClockRatioMask) | ((Value & kClockRatioHigh) ? 0x10u : 0);
        if (MaxLockRatio != 0 && Ratio > MaxLockRatio) Ratio = MaxLockRatio;
        uint32_t Current = (Ratio & kClockRatioMask) | ((Ratio & 0x10u) ? kClockRatioHigh : 0) |
                           uint32_t(Value & kClockHalfStep);
        Set(kClockCurrent, 4, Current);
        Set(kClockRequest, 4, Value & ~uint64_t(kClockRun));
        if (RunningClock() != ClockBefore) Eye.ClockChanged(Comp.Cycles);
      }
      break;
    default:
      break;
  }
}

void MemoryControllerModel::OnReset(ResetKind Kind) {
  constexpr uint32_t kPmcFlow = 0xA0, kPmcWarmBits = (1u << 21) | (1u << 23);
  if (Kind == ResetKind::Warm && ReachedNormalOperation && Pmc != nullptr) {
    Pmc->Set(kPmcFlow, 4, Pmc->Get(kPmcFlow, 4) | kPmcWarmBits);
  }
  ReachedNormalOperation = false;
  SelfRefresh = false;
  RegisterFile::OnReset(Kind);
  WindowReads = WindowWrites = 0;
  Eye.Runs = 0;
  ResetPinLog.clear();
  Eye.ResetLatencyReference();
  Eye.ResetAnchor();
  Eye.ForgetRegisters();
  // The DRAM loses what it was told when its power goes: its mode registers,
  // the LPDDR3 reset it saw and any CA training mode. Self-refresh keeps it
  // powered through a warm reset and S3.
  if (!KeepsDram(Kind)) {
    for (auto &Channel : Dram) Channel.fill(DramRankModel{});
    Ca.Reset();
  }
}

// The bus keeps pointers to the EEPROMs; the record lives as long as the
// machine it was installed in (a test's fixture), so nothing is detached here.
MemoryModels::~MemoryModels() {
  SetMemoryHostBus(nullptr, nullptr);
  if (CurrentMemoryVoltageRegulator() == Regulator.get()) SetMemoryVoltageRegulator(nullptr);
  SetMemoryResetPin(nullptr);
}

std::unique_ptr<MemoryModels> InstallMemoryModels(Machine &M, Hub &H, Smbus *Bus, const MemoryModelSettings &S) {
  auto Models = std::make_unique<MemoryModels>();
  Models->Controller = &M.AddDevice<MemoryControllerModel>(M, S.MchBar);
  Models->Controller->Pmc = &H.pmc();
  // Memory-down devices take part in the eyes as a DIMM of their slot would.
  std::vector<std::pair<uint8_t, SpdImage>> Devices = S.Dimms;
  for (const auto &[Slot, Image] : S.MemoryDown) Devices.push_back({uint8_t(0x50 + (Slot & 3)), Image});
  // The devices decode an odd rank's commands as its DIMM is wired (SPD: mirrored, device width).
  for (const auto &[Address, Image] : S.Dimms) {
    if (Address < 0x50 || Address > 0x53) continue;
    uint32_t Channel = (Address - 0x50) / 2, Dimm = (Address - 0x50) % 2;
    bool Ddr3 = Image[2] == 0x0B;
    Models->Controller->MirroredDimm[Channel][Dimm] = (Image[Ddr3 ? 63 : 131] & 1) != 0;
    Models->Controller->X8Dimm[Channel][Dimm] = (Image[Ddr3 ? 7 : 12] & 7) == 1;
    Models->Controller->Ddr4 = Image[2] == 0x0C;
  }
  Models->Controller->ByteMap = S.ByteMap;
  Models->Controller->BitMap = S.BitMap;
  // LPDDR3: a lane belongs to the clock sub-channel of the device half its
  // byte comes from (device bytes 4-7: the second), wherever the board routes it.
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    uint8_t Lanes = 0;
    for (uint32_t Lane = 0; Lane < 8; Lane++) Lanes |= S.ByteMap[Channel][Lane] >= 4 ? uint8_t(1u << Lane) : 0;
    Models->Controller->Eye.SubChannel1Lanes[Channel] = Lanes;
    Models->Controller->Ca.SubChannel1Lanes[Channel] = Lanes;
  }
  Models->Controller->Eye.Ddr4WriteVrefBase = S.Ddr4WriteVrefBase;
  // Group B processors (0x506E0, 0x906E0) reference their read receivers to the supply.
  uint32_t FamilyModel = H.Profile().CpuSignature & 0x0FFF0FF0u;
  Models->Controller->Eye.ReferencedToSupply = FamilyModel == 0x506E0 || FamilyModel == 0x906E0;
  Models->Controller->Eye.ReadVrefFollowsTermination = S.ReadVrefFollowsTermination;
  // Group A processors of the later steppings (the engine's stepping class 10
  // and up) drive the LPDDR3 devices' ODT.
  uint32_t Stepping = H.Profile().CpuSignature & 0xF;
  Models->Controller->Eye.LpddrOdtProcessor = (FamilyModel == 0x406E0 && Stepping >= 4 && Stepping != 8) ||
                                              (FamilyModel == 0x806E0 && Stepping != 9);
  Models->Controller->Eye.ReadTerminationOhms = S.CompTargetOhms[0];
  Models->Controller->Eye.Seed(M.Board().Name, Devices);
  Models->Controller->Ca.Seed(M.Board().Name, Devices);
  Models->Controller->Ca.DoubleEcho = S.CaDoubleEcho;
  Models->Controller->Ca.ControlPinRanks = S.ControlPinRanks;
  Models->Controller->Comp.ReferenceOhms = S.CompReferenceOhms;
  Models->Regulator->SettleUs = S.VoltageSettleUs;
  SetMemoryVoltageRegulator(Models->Regulator.get());
  // The test engine's traffic (thousands of runs a boot) stays out of the trace.
  for (auto [First, Last] : {std::pair<uint32_t, uint32_t>{0x4300, 0x437F}, {0x4700, 0x477F}, {0x4800, 0x49FF}}) {
    M.trace().Exclude(TraceKind::Mmio, S.MchBar + First, S.MchBar + Last);
  }
  // The boot-flow bits of the PMC survive a warm reset, as on the real hub.
  H.pmc().SetSticky(0xA0, 4);
  // Top of low DRAM for the memory installation.
  H.hostBridge().SetResetValue(HostBridgeRegs::kTopOfLowDram, 4,
                               uint32_t(M.Board().DramBelow4G) & HostBridgeRegs::kTopOfLowDramMask);
  H.hostBridge().SetResetValue(HostBridgeRegs::kCapabilityA, 4, S.CapabilityA);
  H.hostBridge().SetResetValue(HostBridgeRegs::kCapabilityB, 4, S.CapabilityB);
  H.hostBridge().SetResetValue(HostBridgeRegs::kDeviceEnable, 4, S.DeviceEnables);
  Models->Bus = Bus;
  if (Bus != nullptr) {
    Models->Page0 = std::make_unique<SpdPageSelect>(Models->SharedPage.get(), 0);
    Models->Page1 = std::make_unique<SpdPageSelect>(Models->SharedPage.get(), 1);
    Bus->Attach(0x36, Models->Page0.get());
    Bus->Attach(0x37, Models->Page1.get());
    for (const auto &[Address, Image] : S.Dimms) {
      Models->Eeproms.push_back(std::make_unique<SpdEeprom>(Image, Models->SharedPage.get()));
      Bus->Attach(Address, Models->Eeproms.back().get());
    }
  }
  SetMemoryHostBus(Bus, Models->SharedPage.get());
  MemoryControllerModel *Controller = Models->Controller;
  SetMemoryResetPin([Controller](uint32_t Level) { Controller->DramResetPin(Level); });
  return Models;
}

}  // namespace Host
