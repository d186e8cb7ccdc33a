// The DRAM reset and mode-register initialization as the DRAM model sees it
// (commands in order, the reset pin and its hold times, the registers the
// sequence writes), the controller-ready wait, and transmit equalization.
#include "MemoryInitFixture.h"

#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Library/IoLib.h>
#include <Register/HpetRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>

namespace {

using Host::DramCommand;
using namespace McTimingRegs;

// Each test builds a memory context by hand with Populated, calls engine functions inside Engine,
// then reads what reached the controller model: its command log, its reset-pin log, the mode
// registers it decoded, and the MMIO trace. The model's logs keep growing through a test, so a
// test with a second run must note where the first one ended.
class DramResetTest : public MemoryInitFixture {
protected:
  // Both channels with one DIMM of Ranks ranks; 2133 MT/s (LPDDR3 1600).
  MEMORY_INIT_CONTEXT *Populated(UINT32 Type, UINT8 Ranks = 2) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    // The HPET main counter stands still until its enable bit is set, and the engine's bounded
    // waits poll that counter, so the timer is started before any engine call.
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
    BOOLEAN Lpddr = Type == MRC_TYPE_LPDDR3;
    // The clock period is in femtoseconds: 2133 MT/s is a clock of about 1066 MHz, or 938000 fs,
    // and 1600 MT/s is 800 MHz, or 1250000 fs. It must agree with DataRate below.
    UINT32 Tck = Lpddr ? 1250000 : 938000;
    C->Outputs.MemoryType = Type;
    C->Outputs.ControllerStatus = 2;
    C->Outputs.ClockPeriod = Tck;
    C->Outputs.DataRate = Lpddr ? 1600 : 2133;
    C->Outputs.BytesPerChannel = 8;
    C->Inputs.BoardType = 1;
    C->Inputs.Ddr3Termination = 1;
    C->Inputs.Ddr4Termination = 1;
    C->Inputs.CpuFamilyModel = 0x506E0;
    // The model is told the memory type separately from the context; the two have to match for the
    // commands to be decoded as the engine meant them.
    Mem->Controller->Ddr4 = Type == MRC_TYPE_DDR4;
    Mem->Controller->MirroredDimm = {};   // as the context's DIMMs say
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      Out.Status = 2;
      Out.DimmCount = 1;
      // One bit per rank: two ranks give 3. Any other count gives 1, so the helper suits only
      // single-rank and dual-rank DIMMs.
      Out.RankPresent = Ranks == 2 ? 3 : 1;
      Out.Training.RankEnableMask = Out.RankPresent;
      MRC_DIMM_OUT &Dimm = Out.Dimm[0];
      Dimm.Status = 2;
      Dimm.MemoryType = Type;
      Dimm.Ranks = Ranks;
      Dimm.DeviceWidth = 8;
      Dimm.SizeMb = 8192;
      Dimm.Banks = 4;
      Dimm.BankGroups = Type == MRC_TYPE_DDR4 ? 4 : 1;
      // The period does not fit one 16-bit timing word, so it is split: 938000 is 14 x 65536 +
      // 20496, giving 20496 in the low word and 14 in the high one. The latencies are the same for
      // every memory type.
      const std::pair<UINT32, UINT16> Words[] = {{TIMING_TCK_LOW, UINT16(Tck & 0xFFFF)}, {TIMING_TCK_HIGH, UINT16(Tck >> 16)},
                                                 {TIMING_TCL, 15}, {TIMING_TCWL, 11}, {TIMING_TWR, 16},
                                                 {TIMING_TRTP, 8}, {TIMING_TREFI, 8320}, {TIMING_TRFC, 374}};
      for (const auto &[Word, Value] : Words) Out.Timing[0][Word] = Value;
    }
    return C;
  }
  // Run's callable hands nothing back, so the result is captured by reference. Body must return a
  // value, because a void result could not be declared here; a void engine function needs a lambda
  // that returns something.
  template <class F> auto Engine(F Body) {
    decltype(Body()) Result{};
    Run([&] { Result = Body(); });
    return Result;
  }
  uint32_t Reg(uint32_t Offset) { return uint32_t(Mem->Controller->Get(Offset, 4)); }
  // The commands one rank received, as "kind:register" in order.
  std::vector<std::string> RankCommands(uint8_t Channel, uint8_t Rank, size_t From = 0) {
    // From indexes the whole log, which all channels and ranks share, so pass the log's size taken
    // before a run to see that run's commands alone.
    std::vector<std::string> Out;
    const auto &Log = Mem->Controller->DramLog;
    for (size_t I = From; I < Log.size(); I++) {
      const DramCommand &K = Log[I];
      if (K.Channel != Channel || K.Rank != Rank) continue;
      // Whatever is not a mode-register set, a ZQ or an MRW is labelled PDA. ZQ carries no
      // register number in its label.
      const char *Kind = K.What == DramCommand::Mrs ? "MR" : K.What == DramCommand::Zq ? "ZQ" : K.What == DramCommand::Mrw ? "MRW" : "PDA";
      Out.push_back(std::string(Kind) + (K.What == DramCommand::Zq ? "" : std::to_string(K.Register)));
    }
    return Out;
  }
  // The reset pin's low times in microseconds (each 0 to the next 1).
  std::vector<uint64_t> ResetHolds() {
    std::vector<uint64_t> Holds;
    const auto &Log = Mem->Controller->ResetPinLog;
    // Log entries pair a pin level with a time in nanoseconds. Writing the bound as I + 1 keeps an
    // empty log from wrapping the unsigned size. A low that is not directly followed by a high is
    // not counted, and the division drops the fraction of a microsecond.
    for (size_t I = 0; I + 1 < Log.size(); I++) {
      if (Log[I].first == 0 && Log[I + 1].first == 1) Holds.push_back((Log[I + 1].second - Log[I].second) / 1000);
    }
    return Holds;
  }
  std::vector<uint32_t> Writes(uint32_t Offset) {
    // Unlike Reg, which gives the final value, this keeps each value written since the trace was
    // last cleared, in order. Only writes that start exactly at the offset match.
    std::vector<uint32_t> Values;
    for (const auto &E : M->trace().Select({Host::TraceKind::Mmio})) {
      if (E.Write && E.Address == AddressMap::kMchBarDefault + Offset) Values.push_back(uint32_t(E.Value));
    }
    return Values;
  }
};

TEST_F(DramResetTest, Ddr4FirstAndSecondInitialization) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  M->trace().Clear();
  EXPECT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
  // The JEDEC order, then the first run's write Vref from the termination
  // (MR6 three times: VrefDQ training entry, the value, exit).
  const std::vector<std::string> Order = {"MR3", "MR6", "MR5", "MR4", "MR2", "MR1", "MR0", "ZQ"};
  std::vector<std::string> First = Order;
  // The write Vref commands follow the calibration, so they are appended rather than merged into
  // the order; Order itself stays as it is for the second run.
  First.insert(First.end(), {"MR6", "MR6", "MR6"});
  for (uint8_t Ch = 0; Ch < 2; Ch++) {
    for (uint8_t Rank = 0; Rank < 2; Rank++) EXPECT_EQ(RankCommands(Ch, Rank), First) << int(Ch) << "/" << int(Rank);
    EXPECT_TRUE(RankCommands(Ch, 2).empty());
    // The qualified name is needed because the loop variable Ch hides the function of the same
    // name.
    EXPECT_EQ((Reg(McTimingRegs::Ch(kRankEnable, Ch)) & kRankEnableMask) >> kRankEnableShift, 3u);
  }
  // MR3 carries the write-command-latency class 1 (2133 MT/s), MR6 the tCCD_L code 6 - 4.
  EXPECT_EQ((Mem->Controller->Dram[0][0].Mr[3] >> 9) & 3, 1u);
  EXPECT_EQ((Mem->Controller->Dram[1][1].Mr[6] >> 10) & 7, 2u);
  // Three pin entries with the middle one low, together with the single hold found below, mean
  // that the last entry is the release to high.
  EXPECT_EQ(Mem->Controller->ResetPinLog.size(), 3u);
  EXPECT_EQ(Mem->Controller->ResetPinLog[1].first, 0u);
  auto Holds = ResetHolds();
  ASSERT_EQ(Holds.size(), 1u);
  // The power-up reset has to be held for at least 200 us; the upper bound catches a hold that is
  // much longer than needed.
  EXPECT_GE(Holds[0], 200u);
  EXPECT_LT(Holds[0], 205u);
  // The window is opened once with 0xF and closed once with 0 for the whole sequence, not once per
  // rank or command.
  EXPECT_EQ(Writes(kModeRegisterWindow), (std::vector<uint32_t>{0xF, 0}));
  EXPECT_EQ(Writes(kResetControl), (std::vector<uint32_t>{0xF}));
  EXPECT_EQ(Reg(kInitState) & kInitStateResetReleased, kInitStateResetReleased);
  EXPECT_EQ(Writes(kLaneRankConfig).size(), 1u) << "touched once, unchanged";
  EXPECT_EQ(Writes(kLaneRankConfig + kGroupStride).size(), 1u);
  EXPECT_EQ(C->Outputs.State.DramResetDone, 1);
  EXPECT_EQ(C->Outputs.State.ModeRegistersValid, 1);
  uint32_t Mr0 = Mem->Controller->Dram[0][0].Mr[0];
  // The context's saved copy has to equal what the device received, since the second run resends
  // that copy. The indices are DIMM, rank and register slot.
  EXPECT_EQ(Mr0, uint32_t(C->Outputs.Channel[0].ModeRegisters[0][0][0]));

  // The second run holds reset 1 us and resends the saved values, which a
  // training step may have changed; nothing is recomputed. The trained write
  // Vref follows (MR6 per rank, and per device inside MR5 per-device mode).
  for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].ModeRegisters[0][0][0] = C->Outputs.Channel[Ch].ModeRegisters[0][1][0] = UINT16(Mr0 ^ BIT12);
  // The model's log is not cleared between the runs, so its length here marks where the second run
  // starts.
  size_t Before = Mem->Controller->DramLog.size();
  M->trace().Clear();
  EXPECT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
  auto Again = RankCommands(0, 1, Before);
  // This must stop the test if it fails: the range below reads Order.size() entries from Again.
  // Requiring more than that also shows that Vref commands followed.
  ASSERT_GT(Again.size(), Order.size());
  EXPECT_EQ(std::vector<std::string>(Again.begin(), Again.begin() + Order.size()), Order);
  for (size_t I = Order.size(); I < Again.size(); I++) EXPECT_TRUE(Again[I] == "MR6" || Again[I] == "MR5" || Again[I] == "PDA6") << Again[I];
  // The flipped bit tells resending from recomputing: a recomputed MR0 would come out as the first
  // run's value again.
  EXPECT_EQ(Mem->Controller->Dram[0][0].Mr[0], Mr0 ^ BIT12);
  EXPECT_EQ(Mem->Controller->Dram[1][1].Mr[0], Mr0 ^ BIT12);
  Holds = ResetHolds();
  // The pin log covers both runs, so index 1 is the second reset.
  ASSERT_EQ(Holds.size(), 2u);
  EXPECT_LT(Holds[1], 3u);
  EXPECT_TRUE(Writes(kLaneRankConfig).empty());
}

// Driving the pin low loses what the devices were told.
TEST_F(DramResetTest, ResetPinClearsTheModeRegisters) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  Engine([&] { return JedecResetAndInit(C); });
  // The registers must hold something first, or finding zeros after the reset would prove nothing.
  ASSERT_NE(Mem->Controller->Dram[0][0].Mr[1], 0u);
  Engine([&] {
    PerformDramReset(C);
    return 0;
  });
  for (uint8_t Ch = 0; Ch < 2; Ch++) {
    for (uint8_t Mr = 0; Mr < 7; Mr++) EXPECT_EQ(Mem->Controller->Dram[Ch][0].Mr[Mr], 0u) << int(Ch) << " MR" << int(Mr);
  }
}

TEST_F(DramResetTest, Ddr3OrderAndAbsentChannelsAndRanks) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3, 1);
  C->Outputs.Channel[1].Status = 0;
  // A marker value in the absent channel's register: finding it unchanged below shows that the
  // sequence did not write there.
  Mem->Controller->Set(Ch(kRankEnable, 1), 4, 0xABCD);
  M->trace().Clear();
  EXPECT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
  EXPECT_EQ(RankCommands(0, 0), (std::vector<std::string>{"MR2", "MR3", "MR1", "MR0", "ZQ"}));
  // The whole log is checked, not one rank's part, so a command sent to the absent channel or the
  // absent second rank would show up.
  for (const auto &K : Mem->Controller->DramLog) {
    EXPECT_EQ(K.Channel, 0);
    EXPECT_EQ(K.Rank, 0);
  }
  EXPECT_EQ(Reg(Ch(kRankEnable, 1)), 0xABCDu);
  EXPECT_EQ((Reg(kRankEnable) & kRankEnableMask) >> kRankEnableShift, 1u);
  EXPECT_TRUE(Writes(kLaneRankConfig + kGroupStride).empty());
}

// Before the LPDDR3 command bus is trained the devices are only reset; once it
// is, every reset sends MR27 first and the mode registers follow.
TEST_F(DramResetTest, Lpddr3ResetsUntilTheCommandBusIsTrained) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_LPDDR3);
  // The mask now differs from RankPresent, which stays 3, so the 7 read back below shows which of
  // the two the register is loaded from.
  C->Outputs.Channel[1].Training.RankEnableMask = 0x7;
  M->trace().Clear();
  EXPECT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
  for (uint8_t Ch = 0; Ch < 2; Ch++) {
    for (uint8_t Rank = 0; Rank < 2; Rank++) EXPECT_EQ(RankCommands(Ch, Rank), (std::vector<std::string>{"MRW63"}));
  }
  EXPECT_EQ(Mem->Controller->DramLog[0].Value, 0xFCu);
  EXPECT_TRUE(Mem->Controller->ResetPinLog.empty()) << "no reset pin on LPDDR3";
  EXPECT_EQ((Reg(Ch(kRankEnable, 1)) & kRankEnableMask) >> kRankEnableShift, 7u) << "the rank-enable mask";
  EXPECT_EQ(Reg(kInitState) & (kInitStateResetReleased | kInitStateLpddrClear), kInitStateResetReleased);
  EXPECT_EQ(C->Outputs.State.DramResetDone, 0);
  EXPECT_EQ(C->Outputs.State.ModeRegistersValid, 0);
  EXPECT_EQ(Writes(kModeRegisterWindow), (std::vector<uint32_t>{0xF, 0}));

  C->Outputs.State.LpddrCommandTrained = 1;
  C->Outputs.State.LpddrOdtActive = 1;
  size_t Before = Mem->Controller->DramLog.size();
  M->trace().Clear();
  EXPECT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_SUCCESS);
  // An MR0 entry is logged ahead of the MRW63 reset; calibration through MRW10 comes next, and the
  // remaining registers follow it.
  EXPECT_EQ(RankCommands(0, 0, Before), (std::vector<std::string>{"MR0", "MRW63", "MRW10", "MRW2", "MRW1", "MRW3", "MRW11"}));
  EXPECT_EQ(Mem->Controller->Dram[0][0].LpddrMr[2], 0x1A);
  EXPECT_EQ(Mem->Controller->Dram[0][0].LpddrMr[1], 0x43);
  EXPECT_EQ(Mem->Controller->Dram[0][0].LpddrMr[11], 4) << "rank 0 terminates for rank 1";
  EXPECT_EQ(Mem->Controller->Dram[0][1].LpddrMr[11], 0);
  EXPECT_EQ(uint32_t(C->Outputs.Channel[0].ModeRegisters[0][0][7]), 4u) << "MR11 kept in slot 7";
  EXPECT_EQ(C->Outputs.State.DramResetDone, 1);
  EXPECT_EQ(C->Outputs.State.ModeRegistersValid, 1);
  EXPECT_EQ(Reg(kLaneRankConfig) & (kLaneRankLpddrOdtOn | kLaneRankLpddrOdtOff), kLaneRankLpddrOdtOn);

  // Saved values are resent from then on.
  C->Outputs.Channel[1].ModeRegisters[0][1][1] = 0x63;
  Engine([&] { return JedecResetAndInit(C); });
  EXPECT_EQ(Mem->Controller->Dram[1][1].LpddrMr[1], 0x63);
}

TEST_F(DramResetTest, LpddrModeRegisterStepRatesAndWriteLatencySet) {
  struct Case { UINT32 Rate; BOOLEAN SetB; UINT32 Status; UINT8 Mr2; };
  // Write latency set B adds bit 6: 1600 MT/s gives 0x1A without it, as in the test above, and
  // 0x5A with it. 2400 has no setting, so the step fails and sends rank 0 no MR2.
  const Case Cases[] = {{1333, FALSE, 0, 0x18}, {1600, TRUE, 0, 0x5A}, {1867, FALSE, 0, 0x1C},
                        {2133, FALSE, 0, 0x1E}, {2400, FALSE, MRC_CLOCK_CHANGE_FAILED, 0}};
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_LPDDR3);
    C->Outputs.DataRate = K.Rate;
    C->Outputs.State.LpddrWriteLatencySetB = K.SetB;
    // Cleared for each case so that a value left by the case before cannot pass, and so that the
    // failing rate can expect 0.
    Mem->Controller->Dram[0][0].LpddrMr[2] = 0;
    EXPECT_EQ(Engine([&] { return ProgramLpddrModeRegisters(C); }), K.Status) << K.Rate;
    EXPECT_EQ(Mem->Controller->Dram[0][0].LpddrMr[2], K.Mr2) << K.Rate;
    EXPECT_EQ(C->Outputs.State.ModeRegistersValid, K.Status == 0 ? 1 : 0);
  }
}

// A controller that never reports ready ends the sequence before the reset;
// the saved values are not marked valid, so none are resent as if computed.
TEST_F(DramResetTest, ControllerNeverReady) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4);
  Mem->Controller->NeverReady = true;
  EXPECT_EQ(Engine([&] { return WaitControllerReady(C); }), MRC_POLL_TIMEOUT);
  EXPECT_EQ(Engine([&] { return JedecResetAndInit(C); }), MRC_POLL_TIMEOUT);
  EXPECT_TRUE(Mem->Controller->ResetPinLog.empty());
  EXPECT_TRUE(Mem->Controller->DramLog.empty());
  EXPECT_EQ(C->Outputs.State.ModeRegistersValid, 0);
  // A timeout is not remembered: once the controller reports ready, the same context passes the
  // wait.
  Mem->Controller->NeverReady = false;
  EXPECT_EQ(Engine([&] { return WaitControllerReady(C); }), MRC_SUCCESS);
}

// DDR4 ranks with dynamic write termination get full equalization on all nine
// bytes; other ranks and other memory types keep theirs; all get the patterns.
TEST_F(DramResetTest, TransmitEqualization) {
  struct Case { UINT32 Type, FamilyModel; bool Equalized, LaneBit; };
  const Case Cases[] = {{MRC_TYPE_DDR4, 0x506E0, true, true}, {MRC_TYPE_DDR4, 0x406E0, true, false},
                        {MRC_TYPE_DDR3, 0x506E0, false, false}};
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type);
    C->Inputs.CpuFamilyModel = K.FamilyModel;
    // Bit 10 lies in the dynamic write termination field of MR2 on DDR3 as well as DDR4, so the
    // DDR3 case shows that the memory type alone rules equalization out.
    C->Outputs.Channel[1].ModeRegisters[0][0][2] = BIT10;   // rank 0 of channel 1 only
    for (UINT8 B = 0; B < 9; B++) {
      // The saved copy and the register are made to differ, so the register can only gain these
      // values if the step writes it. For byte 5 that is 0x800005 on 0x506E0, 5 on 0x406E0, where
      // bit 23 is dropped, and 0 on DDR3, where the lane is left alone.
      Pass.RegisterCopies.Channel[1].SavedLaneControl[B] = BIT23 | B;
      Mem->Controller->Set(MchBarRegs::DataLane(1, B, kLaneControl), 4, 0);
    }
    Mem->Controller->Set(McTestRegs::kPatternControl, 4, 0);
    EXPECT_EQ(Engine([&] { return InitTxEqualization(C); }), MRC_SUCCESS);
    const MRC_TRAINING_CACHE &T = C->Outputs.Channel[1].Training;
    for (UINT8 B = 0; B < 9; B++) {
      // 63 is the largest value of the six-bit field. Rank 1 and channel 0 have no write
      // termination set, so theirs stay 0.
      EXPECT_EQ(T.TxSetting6[0][B], K.Equalized ? 63 : 0) << int(B);
      EXPECT_EQ(T.TxSetting6[1][B], 0);
      EXPECT_EQ(C->Outputs.Channel[0].Training.TxSetting6[0][B], 0);
      uint32_t Lane = K.Equalized ? ((K.LaneBit ? BIT23 : 0) | B) : 0;
      EXPECT_EQ(Reg(MchBarRegs::DataLane(1, B, kLaneControl)), Lane) << int(B);
    }
    if (K.Equalized) {
      // Byte 8 is checked although the context has 8 bytes per channel: the step covers all nine
      // lanes regardless of that count.
      EXPECT_EQ((Reg(MchBarRegs::DataLane(1, 8, McTestRegs::TxRankTiming(0))) >> McTestRegs::kTxSetting6Shift) & 0x3F, 63u);
    }
    EXPECT_EQ(Reg(McTestRegs::kPatternControl), McTestRegs::kPatternControlDefault);
  }
}

}  // namespace
