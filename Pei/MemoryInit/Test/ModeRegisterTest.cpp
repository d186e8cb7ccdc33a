// Mode-register commands as the DRAM model decodes them, the termination
// tables and builders, LPDDR3 and per-device access, the VrefDQ conversions
// and the shared tuning routines.
#include "MemoryInitFixture.h"

#include <algorithm>

namespace {

using Host::DramCommand;

// Checks the engine's mode-register, termination, tuning and controller-configuration routines
// against a DRAM and controller model that decodes what reaches it. Populated turns a list of
// DimmSpec into a context's outputs and sets the model to the same DIMMs; the test then adjusts
// inputs or timings, runs a routine through Engine or Run, and reads back the DRAM's registers,
// the command log or the controller's registers. Engine and model hold separate copies of the
// population, so a fact such as mirroring has to be set on both sides unless a mismatch is the
// point of the test.
struct DimmSpec {
  UINT8 Ranks = 0;          // 0: empty slot
  UINT8 Width = 8;
  // Size of the whole DIMM, all ranks together: 16384 reads back as 16 GB in the decode register,
  // also for two ranks.
  UINT32 SizeMb = 8192;
  bool Mirror = false;
};

class ModeRegisterTest : public MemoryInitFixture {
protected:
  // A context whose outputs hold the given population (channel-major, two DIMMs each).
  MEMORY_INIT_CONTEXT *Populated(UINT32 Type, std::array<DimmSpec, 4> Dimms) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = Type;
    C->Outputs.ControllerStatus = 2;
    C->Outputs.ClockPeriod = 938000;   // 2133 MT/s
    C->Outputs.DataRate = 2133;
    C->Inputs.BoardType = 1;
    C->Inputs.Ddr3Termination = 1;
    C->Inputs.Ddr4Termination = 1;
    // The model decodes commands by its own flag, so it has to follow the memory type given to the
    // engine.
    Mem->Controller->Ddr4 = Type == MRC_TYPE_DDR4;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      for (UINT8 D = 0; D < 2; D++) {
        // Slot 2 of the list is channel 1, DIMM 0; {Dual, {}, Single, {}} therefore puts one DIMM
        // in each channel.
        const DimmSpec &S = Dimms[2 * Ch + D];
        if (S.Ranks == 0) continue;
        Out.Status = 2;
        Out.DimmCount++;
        MRC_DIMM_OUT &Dimm = Out.Dimm[D];
        Dimm.Status = 2;
        Dimm.MemoryType = Type;
        Dimm.Ranks = S.Ranks;
        Dimm.DeviceWidth = S.Width;
        Dimm.SizeMb = S.SizeMb;
        Dimm.AddressMirror = S.Mirror;
        Dimm.Banks = 4;
        Dimm.BankGroups = Type == MRC_TYPE_DDR4 ? 4 : 1;
        // Two bits per DIMM: ranks 0-1 belong to DIMM 0 and ranks 2-3 to DIMM 1. A one-rank DIMM
        // in the second slot gives 0x4, so rank 1 can be absent while rank 2 is present.
        Out.RankPresent |= UINT8((S.Ranks == 2 ? 3 : 1) << (2 * D));
        Mem->Controller->MirroredDimm[Ch][D] = S.Mirror;
        Mem->Controller->X8Dimm[Ch][D] = S.Width == 8;
      }
      // The clock period does not fit a 16-bit timing word and is split: 938000 is 0xE5010, so the
      // low word holds 0x5010 and the high word 0xE.
      const std::pair<UINT32, UINT16> Words[] = {{TIMING_TCK_LOW, UINT16(938000 & 0xFFFF)},
                                                 {TIMING_TCK_HIGH, UINT16(938000 >> 16)},
                                                 {TIMING_TCL, 15}, {TIMING_TCWL, 11}, {TIMING_TWR, 16},
                                                 {TIMING_TRTP, 8}, {TIMING_TREFI, 8320}, {TIMING_TRFC, 374}};
      for (const auto &[Word, Value] : Words) Out.Timing[0][Word] = Value;
    }
    return C;
  }
  // Changes one timing word in both channels. Call it after Populated, which writes the default
  // timings.
  void SetTiming(MEMORY_INIT_CONTEXT *C, UINT32 Word, UINT16 Value) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].Timing[0][Word] = Value;
  }
  // Runs Body through Run and hands its return value out. Result is declared from Body's return
  // type, so Body must return a value; routines without a result go through Run directly.
  template <class F> auto Engine(F Body) {
    decltype(Body()) Result{};
    Run([&] { Result = Body(); });
    return Result;
  }
  // Picks one kind of command out of the model's log, in the order the commands arrived. The
  // result is a copy and stays valid when a test clears the log.
  std::vector<DramCommand> Log(DramCommand::Kind What) const {
    std::vector<DramCommand> Out;
    for (const auto &C : Mem->Controller->DramLog) {
      if (C.What == What) Out.push_back(C);
    }
    return Out;
  }
  // What the model's DRAM holds after decoding. Rank counts through the channel, so rank 3 is the
  // second rank of DIMM 1.
  uint32_t DramMr(uint8_t Ch, uint8_t Rank, uint8_t Mr) const { return Mem->Controller->Dram[Ch][Rank].Mr[Mr]; }
};

constexpr DimmSpec Dual{2}, Single{1}, DualMirrored{2, 8, 8192, true};

TEST_F(ModeRegisterTest, OddRankOfAMirroredDimmGetsSwappedAddressAndBank) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3, {DualMirrored, {}, {}, {}});
  const UINT16 Value = BIT3 | BIT5 | BIT8;   // A3, A5, A8
  // Mask 0xF names four ranks, but two are present; the absent ones are skipped and the call still
  // succeeds.
  EXPECT_EQ(Engine([&] { return WriteModeRegister(C, 0, 0xF, 1, Value); }), 0);
  // The model undoes the mirroring: both ranks hold the plain value in MR1.
  EXPECT_EQ(DramMr(0, 0, 1), Value);
  // Had the engine sent rank 1 the plain value, the model would have swapped it and the two ranks
  // would differ.
  EXPECT_EQ(DramMr(0, 1, 1), Value);
  // On the wire rank 1 got A4, A6, A7 on bank 2 (BA0/BA1 swapped): a board
  // without mirroring would see that.
  Mem->Controller->MirroredDimm[0][0] = false;
  // Mask 0x2 sends to rank 1 alone. With the model's swap off, bank 1 (BA0) arrives as bank 2
  // (BA1), so the value lands in MR2 with A3, A5 and A8 moved to A4, A6 and A7.
  Engine([&] { return WriteModeRegister(C, 0, 0x2, 1, Value); });
  EXPECT_EQ(DramMr(0, 1, 2), uint32_t(BIT4 | BIT6 | BIT7));
  // Bank value 4 is BG0 and turns into 8, BG1, in the same call that moves A11 to A13.
  UINT32 V = BIT11, B = 4;
  MirrorModeRegisterAddress(TRUE, TRUE, &V, &B);   // DDR4 x8: A11/A13 and BG0/BG1
  EXPECT_EQ(V, uint32_t(BIT13));
  EXPECT_EQ(B, 8u);
}

TEST_F(ModeRegisterTest, CommandBufferOutcomes) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Single, {}, {}, {}});
  // Only absent ranks named: nothing sent, 1.
  EXPECT_EQ(Engine([&] { return WriteModeRegister(C, 0, 0xE, 1, 0x55); }), 1);
  UINT16 Values[2] = {1, 1};
  // The lower-level call behaves the same way: rank 1 of a one-rank DIMM is absent, so the status
  // is 1 and the log below stays empty.
  EXPECT_EQ(Engine([&] { return IssueMrsCommand(C, 0, 0x2, 8, 1, Values, 0); }), 1);
  EXPECT_TRUE(Mem->Controller->DramLog.empty());
  // The channel's error bit comes back.
  Mem->Controller->CommandError = true;
  EXPECT_EQ(Engine([&] { return WriteModeRegister(C, 0, 0xF, 1, 0x55); }), 1);
  Mem->Controller->CommandError = false;
  // The same write succeeds once the error is gone, so the failed attempt leaves nothing behind
  // that blocks the next one.
  EXPECT_EQ(Engine([&] { return WriteModeRegister(C, 0, 0xF, 1, 0x55); }), 0);
  // A sequencer that never finishes: the done wait gives up with 18 and
  // restores the channel's test control.
  Run([&] { MchBarWrite32(C, MchBarRegs::ChannelTestControl(0), 0x1234); });
  Mem->Controller->CommandsNeverDone = true;
  EXPECT_EQ(Engine([&] { return WriteModeRegister(C, 0, 0xF, 1, 0x55); }), MRC_POLL_TIMEOUT);
  // 0x1234 was planted beforehand so that a restored value can be told from one the command left
  // behind. The timeout path has to put it back as well.
  EXPECT_EQ(Mem->Controller->Get(MchBarRegs::ChannelTestControl(0)) & 0xFFFF, 0x1234u);
}

TEST_F(ModeRegisterTest, ZqCalibrationKinds) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Dual, {}, Single, {}});
  // The second argument is a mask of channels and the third the kind of calibration. Kind 4 is
  // refused on DDR4 before any command goes out.
  EXPECT_EQ(Engine([&] { return RunZqCalibration(C, 3, 4); }), MRC_UNSUPPORTED);
  EXPECT_TRUE(Mem->Controller->DramLog.empty());
  EXPECT_EQ(Engine([&] { return RunZqCalibration(C, 3, 0); }), 0u);
  // The model logs one entry per rank reached: two in channel 0 and one in channel 1.
  EXPECT_EQ(Log(DramCommand::Zq).size(), 3u);   // one broadcast per channel reaches every rank
  EXPECT_EQ(Mem->Controller->Dram[0][1].ZqLong, 1u);
  // Kind 2 is the short calibration, and mask 1 keeps it to channel 0; channel 1's count below has
  // to stay 0.
  EXPECT_EQ(Engine([&] { return RunZqCalibration(C, 1, 2); }), 0u);
  EXPECT_EQ(Mem->Controller->Dram[0][0].ZqShort, 1u);
  EXPECT_EQ(Mem->Controller->Dram[1][0].ZqShort, 0u);
  // Per-rank ZQ on DDR4 when the option asks for it.
  SetCfg32(C, MEMCFG_TRAINING_OPTIONS, BIT10);
  Mem->Controller->DramLog.clear();
  EXPECT_EQ(Engine([&] { return RunZqCalibration(C, 3, 1); }), 0u);
  EXPECT_EQ(Log(DramCommand::Zq).size(), 3u);
  // The count runs on in the model: one long calibration from kind 0 above and one from kind 1
  // here.
  EXPECT_EQ(Mem->Controller->Dram[1][0].ZqLong, 2u);
  // LPDDR3 uses MR10 through the command register.
  C = Populated(MRC_TYPE_LPDDR3, {Dual, {}, {}, {}});
  Mem->Controller->DramLog.clear();
  EXPECT_EQ(Engine([&] { return RunZqCalibration(C, 1, 3); }), 0u);
  auto Writes = Log(DramCommand::Mrw);
  // One command per rank of the DIMM; the second is looked at because it shows that the loop
  // carries the same register and value on to rank 1.
  ASSERT_EQ(Writes.size(), 2u);
  EXPECT_EQ(Writes[1].Register, 10);
  EXPECT_EQ(Writes[1].Value, 0xC3u);
}

TEST_F(ModeRegisterTest, TerminationTableByBoardAndPopulation) {
  struct Case {
    UINT32 Type;
    UINT8 Board;
    std::array<DimmSpec, 4> Dimms;
    UINT8 Dimm;
    // The order is write, nominal and, on DDR4, park termination in ohms. In mixed populations on
    // boards 7 and 8 the nominal value follows the DIMM's ranks and not its slot: 40 for the
    // one-rank DIMM and 48 for the two-rank one.
    std::array<int, 3> Entry;   // -1: no entry
  } Cases[] = {
      {MRC_TYPE_DDR4, 0, {Single, {}, {}, {}}, 0, {120, 0, 0}},
      {MRC_TYPE_DDR4, 2, {Dual, {}, {}, {}}, 0, {80, 0, 240}},
      {MRC_TYPE_DDR4, 2, {Dual, Dual, {}, {}}, 0, {-1}},
      {MRC_TYPE_DDR4, 6, {Single, {}, {}, {}}, 0, {-1}},
      {MRC_TYPE_DDR4, 1, {Single, Single, {}, {}}, 1, {240, 48, 0}},
      {MRC_TYPE_DDR4, 7, {Single, Dual, {}, {}}, 0, {240, 40, 240}},
      {MRC_TYPE_DDR4, 7, {Single, Dual, {}, {}}, 1, {240, 48, 240}},
      {MRC_TYPE_DDR4, 8, {Dual, Single, {}, {}}, 0, {240, 48, 120}},
      {MRC_TYPE_DDR4, 8, {Dual, Single, {}, {}}, 1, {240, 40, 120}},
      {MRC_TYPE_DDR4, 1, {Dual, Dual, {}, {}}, 1, {240, 60, 120}},
      {MRC_TYPE_DDR3, 6, {Dual, {}, {}, {}}, 0, {120, 0}},
      {MRC_TYPE_DDR3, 1, {Dual, {}, {}, {}}, 0, {60, 0}},
      {MRC_TYPE_DDR3, 1, {Dual, Single, {}, {}}, 1, {60, 30}},
      {MRC_TYPE_DDR3, 3, {Single, {}, {}, {}}, 0, {60, 60}},
      {MRC_TYPE_DDR3, 3, {Dual, Dual, {}, {}}, 0, {60, 40}},
      {MRC_TYPE_DDR3, 4, {Single, {}, {}, {}}, 0, {-1}},
      {MRC_TYPE_DDR3, 9, {Single, {}, {}, {}}, 0, {-1}},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type, K.Dimms);
    C->Inputs.BoardType = K.Board;
    const UINT8 *Entry = GetOdtEntry(C, 0, K.Dimm);
    // The marker sits in the first element only; the elements after it are zero and say nothing.
    if (K.Entry[0] < 0) {
      EXPECT_EQ(Entry, nullptr) << K.Board;
      continue;
    }
    ASSERT_NE(Entry, nullptr) << K.Board;
    // DDR3 has no park termination, so its entries are two bytes long and a third must not be
    // read.
    size_t Count = K.Type == MRC_TYPE_DDR4 ? 3 : 2;
    for (size_t I = 0; I < Count; I++) EXPECT_EQ(Entry[I], K.Entry[I]) << K.Board << " " << I;
  }
  // A board without an entry stops the builder with 1 before anything is sent.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Single, {}, {}, {}});
  // Board 3 has entries for DDR3, as the table above shows, but none for DDR4.
  C->Inputs.BoardType = 3;
  EXPECT_EQ(Engine([&] { return ProgramDdr4Mr1(C, FALSE); }), 1u);
  EXPECT_TRUE(Mem->Controller->DramLog.empty());
}

TEST_F(ModeRegisterTest, TerminationEncodings) {
  // A value without a code ends differently by type: DDR3 nominal termination gets all three of
  // bits 9, 6 and 2, while the DDR4 fields get 0. DDR4 nominal and park share one three-bit code
  // at different places: 48 ohms is 5, at bit 8 for nominal and at bit 6 for park.
  struct Case { UINT8 Ohms; UINT16 Ddr3Nom, Ddr3Wr, Ddr4Nom, Ddr4Wr, Ddr4Park; } Cases[] = {
      {0, 0, 0, 0, 0, 0},
      {20, BIT9, 0, 0, 0, 0},
      {30, BIT9 | BIT2, 0, 0, 0, 0},
      {34, BIT9 | BIT6 | BIT2, 0, 7 << 8, 0, 7 << 6},
      {40, BIT6 | BIT2, 0, 3 << 8, 0, 3 << 6},
      {48, BIT9 | BIT6 | BIT2, 0, 5 << 8, 0, 5 << 6},
      {60, BIT2, 1 << 9, 1 << 8, 0, 1 << 6},
      {80, BIT9 | BIT6 | BIT2, 0, 6 << 8, 4 << 9, 6 << 6},
      {120, BIT6, 2 << 9, 2 << 8, 1 << 9, 2 << 6},
      {240, BIT9 | BIT6 | BIT2, 0, 4 << 8, 2 << 9, 4 << 6},
      {255, BIT9 | BIT6 | BIT2, 0, 0, 3 << 9, 0},
  };
  for (const auto &K : Cases) {
    EXPECT_EQ(EncodeDdr3RttNom(K.Ohms), K.Ddr3Nom) << int(K.Ohms);
    EXPECT_EQ(EncodeDdr3RttWr(K.Ohms), K.Ddr3Wr) << int(K.Ohms);
    EXPECT_EQ(EncodeDdr4RttNom(K.Ohms), K.Ddr4Nom) << int(K.Ohms);
    EXPECT_EQ(EncodeDdr4RttWr(K.Ohms), K.Ddr4Wr) << int(K.Ohms);
    EXPECT_EQ(EncodeDdr4RttPark(K.Ohms), K.Ddr4Park) << int(K.Ohms);
  }
}

TEST_F(ModeRegisterTest, Ddr3Mr0FromCasLatencyAndWriteRecovery) {
  // The CAS code is tCL - 4, with its low three bits in bits 4-6 and its fourth in bit 2: 13 gives
  // 9, so 1 << 4 and BIT2. Write recovery 5 is coded 1, 14 is 7 and 16 is 0; 9 has no code and
  // fails.
  struct Case { UINT16 Tcl, Twr; UINT8 PowerDown; UINT32 Status; UINT32 Value; } Cases[] = {
      {11, 16, 0, 0, BIT12 | BIT8 | (7 << 4)},
      {13, 16, 0, 0, BIT12 | BIT8 | (1 << 4) | BIT2},
      {6, 5, 1, 0, BIT12 | BIT8 | (1 << 9) | (2 << 4)},
      {9, 14, 2, 0, BIT12 | BIT8 | (7 << 9) | (5 << 4)},
      {9, 9, 0, MRC_BAD_WRITE_RECOVERY, 0},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3, {Single, {}, {}, {}});
    C->Inputs.PowerDownMode = K.PowerDown;
    // On this processor model power-down mode 2 still sets A12; the check after the loop uses
    // another model, where mode 255 leaves it clear.
    C->Inputs.CpuFamilyModel = 0x506E0;
    SetTiming(C, TIMING_TCL, K.Tcl);
    SetTiming(C, TIMING_TWR, K.Twr);
    EXPECT_EQ(Engine([&] { return ProgramDdr3Mr0(C); }), K.Status) << K.Tcl << "/" << K.Twr;
    if (K.Status == 0) EXPECT_EQ(DramMr(0, 0, 0), K.Value) << K.Tcl << "/" << K.Twr;
  }
  // Power-down modes 2 and 255 leave A12 clear on group A processors.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3, {Single, {}, {}, {}});
  // Set after Populated, since the new context does not carry over the inputs of the loop above.
  C->Inputs.PowerDownMode = 255;
  C->Inputs.CpuFamilyModel = 0x806E0;
  Engine([&] { return ProgramDdr3Mr0(C); });
  EXPECT_EQ(DramMr(0, 0, 0) & BIT12, 0u);
}

TEST_F(ModeRegisterTest, Ddr4Mr0FromCasLatencyAndWriteRecovery) {
  // The CAS code is split with its lowest bit in bit 2 and the rest in bits 4-6: 11 is binary
  // 1011, so 5 << 4 and BIT2. Write recovery must be exactly twice tRTP, hence the failure for 24
  // and 10; 22 and 11 pass that rule but 22 has no code.
  struct Case { UINT16 Tcl, Twr, Trtp; UINT32 Status; UINT32 Value; } Cases[] = {
      {9, 10, 5, 0, BIT8},
      {24, 24, 12, 0, BIT8 | (6 << 9) | (5 << 4) | BIT2},      // code 11
      {17, 12, 6, 0, BIT8 | (1 << 9) | (6 << 4) | BIT2},       // code 13
      {21, 20, 10, 0, BIT8 | (5 << 9) | (7 << 4) | BIT2},      // code 15
      {24, 24, 10, MRC_WRITE_RECOVERY_NOT_TWICE_RTP, 0},
      {23, 16, 8, MRC_BAD_CAS_LATENCY, 0},
      {15, 22, 11, MRC_BAD_WRITE_RECOVERY, 0},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Single, {}, {}, {}});
    SetTiming(C, TIMING_TCL, K.Tcl);
    SetTiming(C, TIMING_TWR, K.Twr);
    SetTiming(C, TIMING_TRTP, K.Trtp);
    EXPECT_EQ(Engine([&] { return ProgramDdr4Mr0(C); }), K.Status) << K.Tcl;
    if (K.Status == 0) EXPECT_EQ(DramMr(0, 0, 0), K.Value) << K.Tcl;
  }
}

TEST_F(ModeRegisterTest, Ddr4SequenceAndItsResend) {
  // Board 1, two-rank DIMMs in both slots of channel 0 (case 5), one in channel 1 (case 1).
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Dual, DualMirrored, Dual, {}});
  C->Inputs.CpuFamilyModel = 0x906E0;
  C->Outputs.Channel[0].Dimm[0].AutoSelfRefresh = 1;
  // Sends the registers in the order 3, 6, 5, 4, 2, 1, 0, the order DDR4 initialization asks for.
  // The first status other than 0 skips the rest, so MR0 is not sent after a failure.
  auto Sequence = [&] {
    UINT32 S = ProgramDdr4Mr3(C, 1);
    if (S == 0) S = ProgramDdr4Mr6(C, 2, FALSE);
    if (S == 0) S = ProgramDdr4Mr5(C);
    if (S == 0) S = ProgramDdr4Mr4(C);
    if (S == 0) S = ProgramDdr4Mr2(C);
    if (S == 0) S = ProgramDdr4Mr1(C, FALSE);
    if (S == 0) S = ProgramDdr4Mr0(C);
    return S;
  };
  ASSERT_EQ(Engine(Sequence), 0u);
  EXPECT_EQ(DramMr(0, 0, 3), uint32_t(1 << 9));
  EXPECT_EQ(DramMr(0, 3, 6), uint32_t(2 << 10));
  EXPECT_EQ(DramMr(0, 0, 5), uint32_t(2 << 6));             // RTT_PARK 120
  EXPECT_EQ(DramMr(1, 1, 5), uint32_t(4 << 6));             // one DIMM: 240
  EXPECT_EQ(DramMr(0, 2, 4), uint32_t(BIT3));
  // tCWL 11 is code 2 in bits 3-5, the DIMM's automatic self-refresh sets bits 6-7, and write
  // termination 240 is code 2 at bit 9.
  EXPECT_EQ(DramMr(0, 0, 2), uint32_t((2 << 3) | (3 << 6) | (2 << 9)));   // tCWL 11, RTT_WR 240
  EXPECT_EQ(DramMr(0, 3, 1), uint32_t(BIT0 | (1 << 8)));    // RTT_NOM 60, through the mirroring
  EXPECT_EQ(DramMr(1, 0, 1), uint32_t(BIT0));
  // Indexed by DIMM, rank and register. The saved copy is the plain value, although this rank
  // receives it mirrored; saving the swapped form would swap it twice on a resend.
  UINT16 Saved = C->Outputs.Channel[0].ModeRegisters[1][1][1];
  EXPECT_EQ(Saved, UINT16(BIT0 | (1 << 8)));
  // MR2 reached the controller's shadow.
  EXPECT_EQ(Mem->Controller->Get(MchBarRegs::ChannelRegister(MchBarRegs::kMr2Shadow, 0)) & 0x3FFF,
            uint32_t((2 << 3) | (3 << 6) | (2 << 9)));
  // A copy, because the log is cleared before the second pass.
  auto First = Mem->Controller->DramLog;
  // A second initialization resends exactly the first values.
  C->Outputs.State.ModeRegistersValid = 1;
  // A CAS latency of 99 makes an MR0 worked out afresh show up; equal logs mean the saved values
  // were sent.
  SetTiming(C, TIMING_TCL, 99);   // not looked at any more
  Mem->Controller->DramLog.clear();
  ASSERT_EQ(Engine(Sequence), 0u);
  // Compares the whole log, so an extra, missing or reordered command fails as well as a changed
  // value.
  EXPECT_EQ(Mem->Controller->DramLog, First);
}

TEST_F(ModeRegisterTest, Ddr4Mr6KeepsTrainingOnlyWhenAsked) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Dual, Single, {}, {}});
  C->Outputs.State.ModeRegistersValid = 1;
  // With ModeRegistersValid set, the values planted here take the place of a computed MR6. Bit 7
  // is the VrefDQ training bit, and 0x15 is the part that has to survive in both calls.
  for (UINT8 D = 0; D < 2; D++) {
    for (UINT8 R = 0; R < 2; R++) C->Outputs.Channel[0].ModeRegisters[D][R][6] = UINT16(BIT7 | 0x15);
  }
  // TRUE keeps bit 7 of the saved value and FALSE removes it, so after the second call 0x15 is
  // left.
  Engine([&] { return ProgramDdr4Mr6(C, 0, TRUE); });
  EXPECT_EQ(DramMr(0, 1, 6), uint32_t(BIT7 | 0x15));
  Engine([&] { return ProgramDdr4Mr6(C, 0, FALSE); });
  EXPECT_EQ(DramMr(0, 2, 6), 0x15u);
  // Each DIMM's value goes to its own two ranks only.
  auto Writes = Log(DramCommand::Mrs);
  // Three ranks are present and MR6 was sent twice. Entries 0 to 2 are the first pass over ranks
  // 0, 1 and 2, so entry 2 is DIMM 1's first rank.
  ASSERT_EQ(Writes.size(), 6u);
  EXPECT_EQ(Writes[2].Rank, 2);
}

TEST_F(ModeRegisterTest, Ddr3Mr1AndMr2FollowTheSwitchesAndTheDimm) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3, {Dual, Dual, {}, {}});
  MRC_DIMM_OUT &D0 = C->Outputs.Channel[0].Dimm[0], &D1 = C->Outputs.Channel[0].Dimm[1];
  D0.AutoSelfRefresh = 1;
  D1.ExtendedTempRange = 1;
  ASSERT_EQ(Engine([&] { return ProgramDdr3Mr1(C, TRUE); }), 0u);
  // The TRUE argument adds bit 12, which turns the DRAM's outputs off in DDR3's MR1; the call with
  // FALSE further down has to leave it clear.
  EXPECT_EQ(DramMr(0, 0, 1), uint32_t(BIT12 | BIT9 | BIT2));   // RTT_NOM 30
  ASSERT_EQ(Engine([&] { return ProgramDdr3Mr2(C); }), 0u);
  // tCWL 11 is coded as 11 - 5 = 6 in bits 3-5, and write termination 60 is 1 at bit 9. Automatic
  // self-refresh gives bit 6 on DIMM 0, while the extended range alone gives bit 7 on DIMM 1.
  EXPECT_EQ(DramMr(0, 0, 2), uint32_t((6 << 3) | (1 << 9) | BIT6));
  EXPECT_EQ(DramMr(0, 2, 2), uint32_t((6 << 3) | (1 << 9) | BIT7));
  // DIMM 1 has the extended range without self-refresh: its shadow bit is set.
  EXPECT_NE(Mem->Controller->Get(MchBarRegs::ChannelRegister(MchBarRegs::kMr2Shadow, 0)) & (BIT14 << 1), 0u);
  // With the termination switch off and outputs on, no bit of MR1 is left.
  C->Inputs.Ddr3Termination = 0;
  Engine([&] { return ProgramDdr3Mr1(C, FALSE); });
  EXPECT_EQ(DramMr(0, 0, 1), 0u);
}

TEST_F(ModeRegisterTest, LpddrWriteReadAndTheDqMaps) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_LPDDR3, {Dual, {}, {}, {}});
  // A board that swaps device bytes and reverses the bits of lane 0.
  UINT8 ByteMap[8] = {2, 3, 0, 1, 4, 5, 6, 7};
  for (UINT8 Lane = 0; Lane < 8; Lane++) {
    // Engine and model get the same wiring, so a value that comes back right proves that the
    // engine undoes it.
    C->Inputs.Channel[0].Board8[Lane] = ByteMap[Lane];
    Mem->Controller->ByteMap[0][Lane] = ByteMap[Lane];
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      // Lane 0 goes to byte 2 in reverse order: bit 0 is pin 23 and bit 7 is pin 16. Lane 1 goes
      // to pins 24-31 in order.
      UINT8 Pin = UINT8(8 * ByteMap[Lane] + (Lane == 0 ? 7 - Bit : Bit));
      C->Inputs.Channel[0].DqBitMap[Lane][Bit] = Pin;
      Mem->Controller->BitMap[0][Lane][Bit] = Pin;
    }
  }
  EXPECT_EQ(Engine([&] { return LpddrWriteModeRegister(C, 0, 1, 2, 0x1A, 1, 1); }), 0u);
  // Rank 1 alone was addressed. The model keeps LPDDR3 registers in an array of their own, apart
  // from Mr.
  EXPECT_EQ(Mem->Controller->Dram[0][1].LpddrMr[2], 0x1A);
  EXPECT_EQ(Mem->Controller->Get(MchBarRegs::ChannelRegister(MchBarRegs::kDimmAttributes, 0)) & BIT15, 0u);
  UINT8 Out[4];
  EXPECT_EQ(Engine([&] { return LpddrReadModeRegister(C, 0, 1, 2, Out); }), 0u);
  // The four result bytes are separate copies of one register, so all have to agree once the
  // swapped bytes and the reversed lane are sorted out.
  for (UINT8 J = 0; J < 4; J++) EXPECT_EQ(Out[J], 0x1A) << int(J);
  // x32 devices: the odd bytes copy the byte before them (here byte 1 would
  // otherwise decode bit-reversed, as the engine's map no longer matches lane 0).
  Mem->Controller->Dram[0][1].LpddrMr[5] = 0x83;
  // Changes the engine's map alone; the model keeps lane 0 reversed. The two now disagree on
  // purpose, and 0x83 is used because it differs from its mirror image 0xC1.
  for (UINT8 Bit = 0; Bit < 8; Bit++) C->Inputs.Channel[0].DqBitMap[0][Bit] = UINT8(16 + Bit);
  Engine([&] { return LpddrReadModeRegister(C, 0, 1, 5, Out); });
  EXPECT_EQ(Out[1], 0xC1);
  // With x32 devices byte 1 is taken from byte 0, so the wrong map for lane 0 no longer shows in
  // the result.
  C->Outputs.Channel[0].Dimm[0].DeviceWidth = 32;
  Engine([&] { return LpddrReadModeRegister(C, 0, 1, 5, Out); });
  for (UINT8 J = 0; J < 4; J++) EXPECT_EQ(Out[J], 0x83) << int(J);
  // A command register that stays busy: 18 for both.
  Mem->Controller->CommandsNeverDone = true;
  EXPECT_EQ(Engine([&] { return LpddrWriteModeRegister(C, 0, 0, 3, 1, 0, 0); }), MRC_POLL_TIMEOUT);
  EXPECT_EQ(Engine([&] { return LpddrReadModeRegister(C, 0, 0, 3, Out); }), MRC_POLL_TIMEOUT);
  // Out still held 0x83 from the read before, so 0 here means a failed read clears the result and
  // does not leave an old value for the caller.
  EXPECT_EQ(Out[0], 0);
}

TEST_F(ModeRegisterTest, PerDeviceMr6ReachesTheNamedDevicesOnly) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Dual, {}, {}, {}});
  // The last argument is a mask of devices: 0x0A names devices 1 and 3 of rank 1.
  EXPECT_EQ(Engine([&] { return WriteModeRegisterPda(C, 0, 1, UINT16(0x1C00 | BIT7 | 0x22), 0x0A); }), 0u);
  const auto &R = Mem->Controller->Dram[0][1];
  EXPECT_EQ(R.DeviceMr6[1], 0x1C00 | BIT7 | 0x22);
  EXPECT_EQ(R.DeviceMr6[3], 0x1C00 | BIT7 | 0x22);
  // Devices 0 and 8 were not named and keep 0; a plain MR6 write would have reached them too.
  EXPECT_EQ(R.DeviceMr6[0], 0);
  EXPECT_EQ(R.DeviceMr6[8], 0);
}

TEST_F(ModeRegisterTest, WaitModeRegisterIdleIsBounded) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Dual, {}, Dual, {}});
  EXPECT_EQ(Engine([&] { return WaitModeRegisterIdle(C); }), 0u);
  EXPECT_EQ(Mem->Controller->Get(MchBarRegs::kModeRegisterFlush), 1u);
  // The pending word is set in channel 1, so a wait that looked at channel 0 alone would return
  // success here.
  Run([&] { MchBarWrite32(C, MchBarRegs::ChannelRegister(MchBarRegs::kModeRegisterPending, 1), 1); });
  EXPECT_EQ(Engine([&] { return WaitModeRegisterIdle(C); }), MRC_POLL_TIMEOUT);
}

TEST_F(ModeRegisterTest, VrefOffsetsAndMr6CodesConvertBothWays) {
  // From -13 up the code is the offset plus 13, so 36 gives 49. From -14 down the other range is
  // used: 0xD6 has bits 7 and 6 set above the value 22.
  EXPECT_EQ(VrefOffsetToMr6Code(-13), 0);
  EXPECT_EQ(VrefOffsetToMr6Code(-14), 0xD6);
  // Offsets outside -35..36 are clamped, so 40 gives the code of 36.
  EXPECT_EQ(VrefOffsetToMr6Code(40), 49);
  EXPECT_EQ(VrefOffsetToMr6Code(-100), VrefOffsetToMr6Code(-35));
  EXPECT_EQ(Mr6CodeToVrefOffset(0), -13);
  EXPECT_EQ(Mr6CodeToVrefOffset(0xD6), -14);
  EXPECT_EQ(Mr6CodeToVrefOffset(49), 36);
  // The decoder takes codes past the encoder's highest: 50 gives 37, an offset that the encoder
  // itself would clamp to 36.
  EXPECT_EQ(Mr6CodeToVrefOffset(50), 37);
  // Walks the whole INT8 range with an int counter, because an INT8 counter could not pass 127 and
  // the loop would not end. The round trip must return the offset itself inside the limits and the
  // nearest limit outside them.
  for (int Offset = -128; Offset <= 127; Offset++) {
    int Clamped = Offset < -35 ? -35 : Offset > 36 ? 36 : Offset;
    EXPECT_EQ(Mr6CodeToVrefOffset(VrefOffsetToMr6Code(INT8(Offset))), Clamped) << Offset;
  }
}

TEST_F(ModeRegisterTest, GridPointsAndSkips) {
  // With two parameters the index runs row by row: column = Index % 4 and row = Index / 4, each
  // added to its start, so index 5 is 0 + 1 and -2 + 1. The shown points of mode 0 are skipped
  // where column + row is even, those of mode 1 where it is odd. Mode 6 walks one parameter from
  // the top down.
  struct Case { UINT8 Params, Mode; UINT16 Index; INT8 V0, V1; bool Skip; } Cases[] = {
      {2, 0, 1, 1, -2, false},   // c 1, r 0
      {2, 0, 0, 0, -2, true},
      {2, 0, 5, 1, -1, true},    // c 1, r 1
      {2, 1, 5, 1, -1, false},
      {2, 1, 4, 0, -1, true},
      {2, 2, 7, 3, -1, false},
      {1, 3, 3, 3, 0, true},
      {1, 3, 2, 2, 0, false},
      {1, 5, 0, -17, 0, false},
      {1, 6, 1, 2, 0, false},    // Start + Count - Index - 1 = 0 + 4 - 1 - 1
  };
  const INT8 Start[2] = {0, -2};
  const UINT8 Count[2] = {4, 3};
  for (const auto &K : Cases) {
    INT8 Values[2] = {0, 0};
    EXPECT_EQ(GetGridPoint(Values, K.Params, K.Mode, K.Index, Start, Count) != 0, K.Skip) << int(K.Mode) << K.Index;
    // The values are compared for skipped points too, so the function has to fill them in before
    // it reports a skip.
    EXPECT_EQ(Values[0], K.V0) << int(K.Mode) << K.Index;
    if (K.Params == 2) EXPECT_EQ(Values[1], K.V1) << int(K.Mode) << K.Index;
  }
}

TEST_F(ModeRegisterTest, SlewConversions) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  C->Outputs.ClockPeriod = 938000;   // UI 469 ps: U = 7
  // Up to U the result is bit 4 over Cells - 1, so 7 gives 0x16. Above U the cells are halved,
  // rounded up, and lowered by 1 without bit 4: 17 gives 9 - 1 = 8. Zero cells has its own value,
  // 0xFF.
  struct Case { UINT8 Cells, Value; } Cells[] = {{0, 0xFF}, {1, 0x10}, {7, 0x16}, {8, 3}, {17, 8}, {31, 15}};
  for (const auto &K : Cells) EXPECT_EQ(ConvertCommandSlew(C, K.Cells), K.Value) << int(K.Cells);
  C->Outputs.ClockPeriod = 0;
  // A clock period of 0 has to give 0 and must not end in a division by zero.
  EXPECT_EQ(ConvertCommandSlew(C, 1), 0);
  // f is Ui / Target rounded to the nearest whole number: 469 / 59 gives 8, coded as bit 4 over 7.
  // When f is halved it is rounded down, unlike in ConvertCommandSlew: 7 gives 3, less 1 is 2.
  // Both a result over the cap and f 0 end at 14.
  struct Target { UINT16 Ui; UINT8 Kind, Target, Value; } Targets[] = {
      {469, 5, 59, 0x17},   // f 8
      {469, 6, 63, 2},      // f 7, below the kind's minimum 70: halved to 3
      {469, 6, 89, 0x14},   // f 5
      {469, 5, 20, 0x0A},   // f 23 > 16: 11 - 1
      {1000, 5, 10, 14},    // f 100: halved 50, capped
      {20, 5, 59, 14},      // f 0
  };
  for (const auto &K : Targets) {
    EXPECT_EQ(ComputeSlewRateValue(K.Ui, K.Kind, K.Target), K.Value) << K.Ui << "/" << int(K.Target);
  }
  // Only the four slew-rate kinds take a target; kind 8 is comp control 1 bits 15-19.
  C->Outputs.ClockPeriod = 938000;
  UINT32 Before = C->PassRecord->RegisterCopies.CompControl1;
  EXPECT_EQ(Engine([&] { return SetSlewRateTarget(C, 4, 50); }), 1u);
  // A refused kind must leave the register copy as it was, not just return 1.
  EXPECT_EQ(+C->PassRecord->RegisterCopies.CompControl1, Before);
  EXPECT_EQ(Engine([&] { return SetSlewRateTarget(C, 8, 50); }), 0u);
  EXPECT_EQ((C->PassRecord->RegisterCopies.CompControl1 >> 15) & 0x1F, UINT32(ComputeSlewRateValue(GetUnitInterval(C), 8, 50)));
  // The copy in the pass record and the controller's register have to stay equal, since later
  // changes to single fields start from the copy.
  EXPECT_EQ(Mem->Controller->Get(0x3A18), +C->PassRecord->RegisterCopies.CompControl1);
}

TEST_F(ModeRegisterTest, AveragedCommandCompWritesChannelOffsets) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Single, {}, {}, {}});
  const INT32 PerChannel[2] = {-5, 9};
  const UINT8 Codes[2] = {40, 3};
  uint32_t Before = Mem->Controller->Get(0x1404);
  UINT32 Writes = C->Outputs.RegisterWriteCount;
  // One populated channel: its own value, no register touched.
  EXPECT_EQ(Engine([&] { return ApplyAveragedCommandComp(C, 3, PerChannel, Codes, OPT_COMMAND_DRIVE); }), UINT8(-5));
  EXPECT_EQ(+C->Outputs.RegisterWriteCount, Writes);
  EXPECT_EQ(Mem->Controller->Get(0x1404), Before);
  // Two channels: average of -5 and 10 is 2.5, rounded away from zero to 3,
  // the command drive reference; the offsets are each channel's code less the
  // global code the comp engine answers with.
  C = Populated(MRC_TYPE_DDR4, {Single, {}, Single, {}});
  const INT32 Both[2] = {-5, 10};
  // All ones are planted so that the check below also proves that bits outside 9-16 keep their
  // value.
  Run([&] { MchBarWrite32(C, 0x1A04, 0xFFFFFFFFu); });
  UINT8 Read = Engine([&] { return ApplyAveragedCommandComp(C, 3, Both, Codes, OPT_COMMAND_DRIVE); });
  // The reference field is four bits wide, at bit 20 of the copy.
  EXPECT_EQ((C->PassRecord->RegisterCopies.CompControl0 >> 20) & 0xF, 3u);
  // The model's comp engine answers here; the code depends on the reference just written, so the
  // test reads it and does not assume a number.
  int Global = int((Mem->Controller->Get(0x3A08) >> 12) & 0x3F);
  EXPECT_EQ(Read, Global);
  // Expected field for a drive offset: clamped to -8..7 and kept as four bits of two's complement,
  // so -1 is 0xF.
  auto Drive = [](int Offset) { return uint32_t(std::clamp(Offset, -8, 7) & 0xF); };
  // Channel 0 carries the same offset in two neighbouring fields, at bits 9 and 13.
  EXPECT_EQ(Mem->Controller->Get(0x1A04), (0xFFFFFFFFu & ~0x1FE00u) | Drive(40 - Global) << 9 | Drive(40 - Global) << 13);
  EXPECT_EQ((Mem->Controller->Get(0x1B04) >> 9) & 0xF, Drive(3 - Global));
  Engine([&] { return ApplyAveragedCommandComp(C, 3, Both, Codes, OPT_COMMAND_SLEW); });
  // Slew: the reference is ConvertCommandSlew(3) = 0x12; offsets clamp to -16..15.
  EXPECT_EQ((C->PassRecord->RegisterCopies.CompControl1 >> 5) & 0x1F, 0x12u);
  // Slew has a global code of its own in bits 0-5, so the number read for the drive cannot be used
  // again.
  Global = int(Mem->Controller->Get(0x3A08) & 0x3F);
  // Five bits of two's complement this time: an offset of -16 reads as 0x10 and -1 as 0x1F.
  EXPECT_EQ(Mem->Controller->Get(0x1404) & 0x1F, uint32_t(std::clamp(40 - Global, -16, 15) & 0x1F));
  EXPECT_EQ(Mem->Controller->Get(0x1B04) & 0x1F, uint32_t(std::clamp(3 - Global, -16, 15) & 0x1F));
}

// ---- Controller configuration ------------------------------------------------------------
using ControllerConfigTest = ModeRegisterTest;
using namespace MchBarRegs;

TEST_F(ControllerConfigTest, ChannelDecodeStacksOnlyEqualChannels) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Dual, {}, Dual, {}});
  // Bit 12 asks for channel stacking. The routine keeps the bit when both channels are the same
  // size and clears it when they are not, so afterwards it tells whether stacking is in force.
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT12);
  Run([&] { ProgramAddressDecodeRegisters(C); });
  uint32_t Inter = uint32_t(Mem->Controller->Get(kMadInterChannel));
  EXPECT_NE(Inter & kMadInterStacked, 0u);
  EXPECT_EQ((Inter >> 24) & 7, 3u);                 // 8 GB = 1 GB << 3
  EXPECT_EQ((Inter >> 12) & 0x7F, 8u);
  EXPECT_EQ(Inter & kMadInterLargeIsChannel1, 0u);  // a tie leaves channel 0 large
  EXPECT_EQ(Mem->Controller->Get(kChannelHash), uint64_t(kChannelHashEnable));
  EXPECT_EQ(Cfg32(C, MEMCFG_MEMORY_FLAGS) & BIT12, BIT12);
  // On a tie channel 1 counts as the small one, in step with channel 0 staying the large one in
  // the register.
  EXPECT_EQ(+C->Outputs.Channel[1].SmallChannel, 1u);

  C = Populated(MRC_TYPE_DDR4, {DimmSpec{2, 8, 4096}, {}, Dual, {}});
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT12 | BIT13);
  // Both hash inputs are too big on purpose. The mask loses its fifteenth bit, and the low-bit
  // position 5 is capped at 3; cutting it to two bits would have given 1.
  C->Inputs.HashMask = 0x7FFF;
  C->Inputs.HashLowBit = 5;
  Run([&] { ProgramAddressDecodeRegisters(C); });
  Inter = uint32_t(Mem->Controller->Get(kMadInterChannel));
  EXPECT_EQ(Inter & kMadInterStacked, 0u);
  EXPECT_NE(Inter & kMadInterLargeIsChannel1, 0u);
  // The field at bit 12 holds the smaller channel in GB, now the 4 GB of channel 0.
  EXPECT_EQ((Inter >> 12) & 0x7F, 4u);
  EXPECT_EQ(Cfg32(C, MEMCFG_MEMORY_FLAGS) & BIT12, 0u);
  EXPECT_EQ(+C->Outputs.Channel[0].SmallChannel, 1u);
  // The hash keeps a mask of 14 bits and a low-bit position the decode can read (two bits).
  EXPECT_EQ(Mem->Controller->Get(kChannelHash), uint64_t((0x3FFFu << 6) | (3u << 24) | kChannelHashEnable));
}

TEST_F(ControllerConfigTest, DimmDecode) {
  // DDR3: the 8 Gb flag, and no device-width map.
  MEMORY_INIT_CONTEXT *D3 = Populated(MRC_TYPE_DDR3, {DimmSpec{2, 8, 16384}, {}, {}, {}});
  D3->Outputs.Channel[0].Dimm[0].DensityCode = 5;
  Run([&] { ProgramDimmDecodeRegisters(D3, 0); });
  EXPECT_EQ(Mem->Controller->Get(MadDimm(0)), uint64_t(16 | BIT10 | BIT11));
  // Checked before the DDR4 populations below run, so that the width map has to be left alone by
  // the DDR3 run itself.
  EXPECT_EQ(Mem->Controller->Get(kDeviceWidthMap), 0u);
  // Sizes are in GB, with the width code at bit 8 (x16 is 1, x32 is 2) and bit 10 for two ranks.
  // The larger DIMM takes the low half: 8 GB in slot 1 comes before 4 GB in slot 0. 128 GB does
  // not fit the size field and is capped at 63.
  struct Case {
    UINT32 Type;
    std::array<DimmSpec, 2> Dimms;
    UINT32 Flags;
    BOOLEAN Ecc;
    UINT32 MadDimm, MadIntra;
  } Cases[] = {
      {MRC_TYPE_DDR4, {DimmSpec{2, 8, 16384}, {}}, 0, FALSE, 16 | BIT10, 0},
      {MRC_TYPE_DDR4, {DimmSpec{1, 16, 4096}, DimmSpec{2, 8, 8192}}, BIT8 | BIT9, TRUE,
       (8 | BIT10) | ((4 | (1 << 8)) << 16), BIT0 | BIT4 | BIT8 | BIT12},
      {MRC_TYPE_LPDDR3, {DimmSpec{2, 32, 131072}, {}}, 0, FALSE, 63 | (2 << 8) | BIT10, 0},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type, {K.Dimms[0], K.Dimms[1], {}, {}});
    SetCfg32(C, MEMCFG_MEMORY_FLAGS, K.Flags);
    C->Outputs.EccEnabled = K.Ecc;
    Run([&] { ProgramDimmDecodeRegisters(C, 0); });
    EXPECT_EQ(Mem->Controller->Get(MadDimm(0)), K.MadDimm) << K.Type;
    EXPECT_EQ(Mem->Controller->Get(MadIntra(0)), K.MadIntra) << K.Type;
  }
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {DimmSpec{2, 16, 8192}, DimmSpec{2, 8, 8192}, {}, {}});
  Run([&] { ProgramDimmDecodeRegisters(C, 0); });
  EXPECT_EQ(Mem->Controller->Get(kDeviceWidthMap), uint64_t(0x1200D00 + 5));
}

TEST_F(ControllerConfigTest, RefreshAndZqTimingsByType) {
  // The DDR3 and LPDDR3 calibration times grow with the clock: 256 at 1250 ps becomes 299 at 1071
  // ps. DDR4 uses fixed counts of 512 and 128. For LPDDR3 the DLL field holds tRFC plus 8 clocks,
  // with the 374 that Populated sets.
  struct Case {
    UINT32 Type, Rate, Tck;
    UINT32 LongZq, Tmod, DllLock, ShortZq;
  } Cases[] = {
      {MRC_TYPE_DDR3, 1600, 1250000, 256, 12, 512, 64},
      {MRC_TYPE_DDR3, 1867, 1071000, 299, 14, 512, 75},
      {MRC_TYPE_DDR4, 2133, 938000, 512, 24, 768, 128},
      {MRC_TYPE_DDR4, 1867, 1071000, 512, 24, 597, 128},
      {MRC_TYPE_LPDDR3, 1600, 1250000, 288, 12, 8 + 374, 72},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type, {Single, {}, {}, {}});
    C->Outputs.DataRate = K.Rate;
    C->Outputs.ClockPeriod = K.Tck;
    // The period is kept in two places, the outputs and the split timing words; both have to
    // change or the context would contradict itself.
    C->Outputs.Channel[0].Timing[0][TIMING_TCK_LOW] = UINT16(K.Tck & 0xFFFF);
    C->Outputs.Channel[0].Timing[0][TIMING_TCK_HIGH] = UINT16(K.Tck >> 16);
    Run([&] { ProgramRefreshAndZqTimings(C); });
    uint32_t Sr = uint32_t(Mem->Controller->Get(kSelfRefreshTiming));
    EXPECT_EQ((Sr >> 16) & 0x3FF, K.LongZq) << K.Type << "/" << K.Rate;
    EXPECT_EQ((Sr >> 26) & 0x1F, K.Tmod) << K.Type << "/" << K.Rate;
    EXPECT_EQ(Sr & 0xFFF, K.DllLock) << K.Type << "/" << K.Rate;
    EXPECT_EQ((Mem->Controller->Get(kZqTiming) >> 10) & 0x3FF, K.ShortZq) << K.Type << "/" << K.Rate;
    // tREFI sits in the low half and tRFC from bit 16 up.
    EXPECT_EQ(Mem->Controller->Get(kRefreshTiming), uint64_t(8320 | (374 << 16)));
    EXPECT_EQ(Mem->Controller->Get(kRefreshControl), uint64_t((72u << 25) | BIT6));
  }
  // Training mode 3 refreshes at 97.2 %.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {Single, {}, {}, {}});
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  Run([&] { ProgramRefreshAndZqTimings(C); });
  // 8320 * 0.972 is 8087.04, cut to 8087 clocks.
  EXPECT_EQ(Mem->Controller->Get(kRefreshTiming) & 0xFFFF, 8087u);
}

TEST_F(ControllerConfigTest, DefaultsAttributesAndBankMap) {
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR4, {DualMirrored, DimmSpec{2, 16, 8192}, Dual, {}});
  // Two bank groups of four banks make this DIMM the smallest in the system, while the others keep
  // 16 banks.
  C->Outputs.Channel[0].Dimm[1].BankGroups = 2;   // x16: 8 banks
  C->Inputs.CpuFamilyModel = 0x406E0;
  C->Inputs.CpuStepping = 1;
  Run([&] { ProgramControllerDefaults(C); });
  // The feature word reaches both channels through the broadcast copy.
  EXPECT_EQ(Mem->Controller->Get(ChannelRegister(kChannelFeatures, 0)), 16u);
  EXPECT_EQ(Mem->Controller->Get(ChannelRegister(kChannelFeatures, 1)), 16u);
  EXPECT_EQ(Mem->Controller->Get(ChannelRegister(kChannelPmConfig, 1)), 0x600040u);
  EXPECT_EQ(Mem->Controller->Get(ChannelRegister(kDimmAttributes, 0)),
            uint64_t((56 | BIT8 | BIT10) | 0x4800000 | (4 << 12)));
  // One hex digit per entry, sixteen in 64 bits: with 8 banks the digits 0-7 appear twice, with 16
  // banks they run from 0 to F.
  EXPECT_EQ(Mem->Controller->Get(ChannelBankMap(0), 8), 0x7654321076543210ull);
  // The smallest bank count carries into channel 1.
  EXPECT_EQ(Mem->Controller->Get(ChannelBankMap(1), 8), 0x7654321076543210ull);
  // The same channel 1 without the x16 DIMM in channel 0 gets the full 16-bank map, so the shorter
  // map above came from channel 0.
  C = Populated(MRC_TYPE_DDR4, {Dual, {}, Dual, {}});
  Run([&] { ProgramControllerDefaults(C); });
  EXPECT_EQ(Mem->Controller->Get(ChannelBankMap(1), 8), 0xFEDCBA9876543210ull);
  EXPECT_EQ(Mem->Controller->Get(ChannelRegister(kChannelFeatures, 1)), 0u);   // termination switch clears bit 12
}

}  // namespace
