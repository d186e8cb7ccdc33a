// Channel timing and turnaround registers from the timing set, the turnaround
// overrides and maxima, the timing-field writer, the command-rate step, the
// latency registers and the data-lane reset.
#include "MemoryInitFixture.h"

#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>

#include <map>

namespace {

using namespace McTimingRegs;

// Runs one engine routine at a time on a small populated memory context and compares the modelled
// controller's registers, and often the engine's register copies, with values worked out by hand.
// A test takes a context from Populated, overlays what differs with SetTimings or direct writes,
// runs the routine through Engine, then reads the result with Reg, Field and Copy. Everything a
// routine takes as input, seeded copies and registers included, has to be in place before its
// Engine call.
class ChannelTimingTest : public MemoryInitFixture {
protected:
  // Both channels with one two-rank DIMM of Type, DDR4-2133 timings unless changed.
  MEMORY_INIT_CONTEXT *Populated(UINT32 Type = MRC_TYPE_DDR4, UINT32 Rate = 2133, UINT32 TckFs = 938000) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = Type;
    C->Outputs.DataRate = Rate;
    // The period is in femtoseconds, 938000 for 0.938 ns. Nothing here derives it from Rate, so a
    // caller whose case depends on clock rounding passes both, as with 1600 and 1250000.
    C->Outputs.ClockPeriod = TckFs;
    // Eight bytes means no ECC byte; several tests rely on this to show that byte 8 is left alone.
    C->Outputs.BytesPerChannel = 8;
    C->Inputs.CpuFamilyModel = 0x406E0;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      // Status 2 stands for a populated channel or DIMM, and tests remove a channel by setting its
      // Status to 0. RankPresent is a mask with one bit per rank, so 3 means ranks 0 and 1 and has
      // to agree with the two ranks given to the DIMM.
      Out.Status = 2;
      Out.DimmCount = 1;
      Out.RankPresent = 3;
      Out.Dimm[0].Status = 2;
      Out.Dimm[0].Ranks = 2;
    }
    // The clock period takes two 16-bit words: 938000 is 0xE5010, so the low word is 0x5010 and
    // the high word 0x000E. The set also carries tRRD next to tRRD_L and tRRD_S, and tWTR next to
    // its long and short forms, so a case can change Type without building another set.
    SetTimings(C, {{TIMING_TCK_LOW, UINT16(TckFs & 0xFFFF)}, {TIMING_TCK_HIGH, UINT16(TckFs >> 16)},
                   {TIMING_NMODE, 1}, {TIMING_TCL, 15}, {TIMING_TCWL, 11}, {TIMING_TFAW, 23}, {TIMING_TRAS, 36},
                   {TIMING_TRCD_TRP, 15}, {TIMING_TRPAB, 17}, {TIMING_TRRD, 6}, {TIMING_TRRD_L, 6},
                   {TIMING_TRRD_S, 4}, {TIMING_TRTP, 8}, {TIMING_TWR, 16}, {TIMING_TWTR, 8}, {TIMING_TWTR_L, 8},
                   {TIMING_TWTR_S, 3}});
    return C;
  }
  // Overlays the given words on timing set 0 and leaves the other words as they were, so it must
  // follow Populated, which would otherwise overwrite the change. Channel 0xFF means both
  // channels.
  static void SetTimings(MEMORY_INIT_CONTEXT *C, std::map<UINT32, UINT16> Words, UINT8 Channel = 0xFF) {
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      if (Channel != 0xFF && Ch != Channel) continue;
      for (const auto &[Word, Value] : Words) C->Outputs.Channel[Ch].Timing[0][Word] = Value;
    }
  }
  // Hands the body to the fixture's Run. The routines that write registers are called through
  // here, while pure lookups such as GetPowerDownExitClocks are called directly.
  template <class F> void Engine(F Body) { Run([&] { Body(); }); }
  uint32_t Reg(uint32_t Offset) { return uint32_t(Mem->Controller->Get(Offset, 4)); }
  // The default mask fits the six-bit turnaround fields. The same-group write-to-read field is
  // seven bits wide and needs 0x7F, or a value such as 86 would read back as 22.
  uint32_t Field(uint32_t Word, uint32_t Shift, uint32_t Mask = 0x3F) { return (Word >> Shift) & Mask; }
  // Returns a reference, so a test can seed a copy before a run as well as inspect it afterwards.
  TRAINING_CHANNEL_COPIES &Copy(UINT8 Channel) { return Pass.RegisterCopies.Channel[Channel]; }
};

// The default DDR4-2133 DIMM's timings, worked out by hand from the timing set.
TEST_F(ChannelTimingTest, Ddr4TimingSetGivesItsRegisters) {
  MEMORY_INIT_CONTEXT *C = Populated();
  Engine([&] { ProgramChannelTimings(C); });
  // A turnaround word holds one field per byte: same group lowest, then other group, other rank
  // and other DIMM. 0x07060406 therefore reads as 6, 4, 6 and 7 clocks.
  const std::pair<uint32_t, uint32_t> Expected[] = {
      {kPrechargeActivate, 0x1F08240F},   // tRP 15, tRAS 36, tRTP 8, tCWL + tWR + 4 = 31
      {kActivateSpacing, 0x00024617},     // tFAW 23, tRRD_L 6, tRRD_S 4, bit 17
      {kPowerDown, 0x1F149A76},           // 6, exit 7, ceil(24 ns / tCK) 26, 2, tCL + 5, 31
      {kReadWriteTiming, 0x014F0000},     // tCL 15, write delay 10; the masked-off fields gone
      {Turnaround(kReadToRead), 0x07060406},
      {Turnaround(kReadToWrite), 0x0E0D0D0D},   // tCL - tCWL + 7 + 2 = 13, different DIMM 14
      {Turnaround(kWriteToRead), 0x04041419},   // tCWL + tWTR_L/S + 6; different rank clamps to 4
      {Turnaround(kWriteToWrite), 0x07070406},
      {kOdtPattern, kOdtPatternLate}};
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    for (const auto &[Offset, Value] : Expected) {
      // The loop variable Ch hides the register helper of the same name, so the helper needs its
      // namespace here.
      EXPECT_EQ(Reg(McTimingRegs::Ch(Offset, Ch)), Value) << std::hex << Offset << " channel " << int(Ch);
    }
    EXPECT_EQ(uint32_t(Copy(Ch).PrechargeActivate), 0x1F08240Fu);
    EXPECT_EQ(uint32_t(Copy(Ch).ReadWriteTiming), Reg(McTimingRegs::Ch(kReadWriteTiming, Ch))) << "the copy is the word as written";
    EXPECT_EQ(uint32_t(Copy(Ch).SavedTurnaround[kWriteToRead]), 0x04041419u);
  }
}

TEST_F(ChannelTimingTest, UnpopulatedChannelIsLeftAlone) {
  MEMORY_INIT_CONTEXT *C = Populated();
  // Only Status changes. The channel keeps its DIMM, rank mask and timings, so a routine that
  // judged presence by those would still write the registers checked below.
  C->Outputs.Channel[1].Status = 0;
  Engine([&] { ProgramChannelTimings(C); });
  // Channel 0 must have been written, otherwise the zeros expected on channel 1 would also pass if
  // the routine did nothing at all.
  EXPECT_NE(Reg(Ch(kPrechargeActivate, 0)), 0u);
  for (uint32_t Offset : {kPrechargeActivate, kPowerDown, Turnaround(0), kReadWriteTiming, kOdtPattern}) {
    EXPECT_EQ(Reg(Ch(Offset, 1)), 0u) << std::hex << Offset;
  }
}

// Differences of two timings are signed: a tCL far above tCWL clamps to the
// field's lower bound instead of wrapping to its upper one.
TEST_F(ChannelTimingTest, TimingEdgeCases) {
  // Words lists only the timings that differ from Populated's set. Shift and Mask pick the one
  // field under test, so a row says nothing about the rest of its register.
  struct Case {
    const char *Name;
    UINT32 Type;
    std::map<UINT32, UINT16> Words;
    uint32_t Register, Shift, Mask, Expected;
  };
  // The limits show in the sums. Write-to-precharge is 5 + 6 + 4 = 15, raised to 23, and 40 + 60 +
  // 4 = 104, cut to 96. Read-to-write is 5 - 20 + 7 + 2 = -6, held at 0. For LPDDR3, tRPab less
  // tRP is 10 - 15 = -5, held at 0, and 30 - 15 = 15, cut to the 3 that a two-bit field can hold.
  const Case Cases[] = {
      {"write-to-precharge floor", MRC_TYPE_DDR3, {{TIMING_TCWL, 5}, {TIMING_TWR, 6}}, kPrechargeActivate,
       kWriteToPrechargeShift, 0x7F, 23},
      {"write-to-precharge cap", MRC_TYPE_DDR4, {{TIMING_TCWL, 40}, {TIMING_TWR, 60}}, kPrechargeActivate,
       kWriteToPrechargeShift, 0x7F, 96},
      {"tCL 16 above tCWL: write-to-read", MRC_TYPE_DDR3, {{TIMING_TCL, 24}, {TIMING_TCWL, 8}},
       Turnaround(kWriteToRead), kOtherRankShift, 0x3F, 4},
      {"tCL 16 above tCWL: different DIMM", MRC_TYPE_DDR3, {{TIMING_TCL, 24}, {TIMING_TCWL, 8}},
       Turnaround(kWriteToRead), kOtherDimmShift, 0x3F, 4},
      {"tCWL above tCL: read-to-write floor 0", MRC_TYPE_DDR3, {{TIMING_TCL, 5}, {TIMING_TCWL, 20}},
       Turnaround(kReadToWrite), kSameGroupShift, 0x3F, 0},
      {"tCWL above tCL: write-to-read", MRC_TYPE_DDR3, {{TIMING_TCL, 8}, {TIMING_TCWL, 12}},
       Turnaround(kWriteToRead), kOtherRankShift, 0x3F, 11},
      {"LPDDR3 tRPab below tRP", MRC_TYPE_LPDDR3, {{TIMING_TRPAB, 10}}, kPrechargeActivate, kTrpabExtraShift, 3, 0},
      {"LPDDR3 tRPab capped", MRC_TYPE_LPDDR3, {{TIMING_TRPAB, 30}}, kPrechargeActivate, kTrpabExtraShift, 3, 3},
      {"tRP floor", MRC_TYPE_DDR3, {{TIMING_TRCD_TRP, 5}}, kPrechargeActivate, kTrpShift, 0x3F, 8},
      {"tRAS cap", MRC_TYPE_DDR3, {{TIMING_TRAS, 80}}, kPrechargeActivate, kTrasShift, 0x7F, 64},
      {"DDR3 tRRD in both places", MRC_TYPE_DDR3, {{TIMING_TRRD, 9}}, kActivateSpacing, kTrrdShortShift, 0xF, 9},
      {"DDR3 write-to-read groups alike", MRC_TYPE_DDR3, {{TIMING_TWTR, 5}}, Turnaround(kWriteToRead),
       kOtherGroupShift, 0x3F, 11 + 5 + 6},
      {"LPDDR3 write-to-read other rank", MRC_TYPE_LPDDR3, {}, Turnaround(kWriteToRead), kOtherRankShift, 0x3F, 8},
      {"DDR3 same-group read-to-read", MRC_TYPE_DDR3, {}, Turnaround(kReadToRead), kSameGroupShift, 0x3F, 4},
  };
  for (const Case &K : Cases) {
    // A fresh context for each row keeps one row's timings out of the next.
    MEMORY_INIT_CONTEXT *C = Populated(K.Type);
    SetTimings(C, K.Words);
    Engine([&] { ProgramChannelTimings(C); });
    EXPECT_EQ(Field(Reg(K.Register), K.Shift, K.Mask), K.Expected) << K.Name;
  }
}

// 0x4278 switches to the late pattern exactly when the write delay reaches 7 (tCWL 8).
TEST_F(ChannelTimingTest, OdtPatternFollowsTheWriteDelay) {
  // The two rows sit on either side of the switch: tCWL 7 gives a write delay of 6 and the early
  // pattern, tCWL 8 gives 7 and the late one.
  for (auto [Tcwl, Expected] : {std::pair<UINT16, uint32_t>{7, kOdtPatternEarly}, {8, kOdtPatternLate}}) {
    MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3, 1600, 1250000);
    SetTimings(C, {{TIMING_TCWL, Tcwl}, {TIMING_TCL, 11}});
    Engine([&] { ProgramChannelTimings(C); });
    // The delay is checked by itself first, so a failure shows whether the delay or the choice of
    // pattern went wrong.
    EXPECT_EQ(Field(Copy(0).ReadWriteTiming, kWriteDelayShift, 0x1F), Tcwl - 1u);
    EXPECT_EQ(Reg(kOdtPattern), Expected) << "tCWL " << Tcwl;
  }
}

TEST_F(ChannelTimingTest, LpddrOdtFieldsOfTheReadWriteWord) {
  // LPDDR3-1600: 2 x UI = 1250 ps; 1750 ps -> 2 clocks, 3500 ps -> 3 clocks.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_LPDDR3, 1600, 1250000);
  SetTimings(C, {{TIMING_TCL, 12}, {TIMING_TCWL, 6}});
  // The flag has to be set before the run, since the fields checked below are computed while the
  // channel is programmed. Times round up to whole clocks: 5500 ps is 4.4 clocks and counts as 5,
  // which makes the read-to-write gap 12 + 5 - 6 + 6 = 17.
  C->Outputs.State.LpddrOdtActive = 1;
  Engine([&] { ProgramChannelTimings(C); });
  uint32_t Word = Reg(kReadWriteTiming);
  EXPECT_EQ(Field(Word, kReadWriteField9Shift, 7), 3u);
  EXPECT_EQ(Field(Word, kWriteOdtShift, 7), 2u);
  EXPECT_EQ(Word & kLpddrOdt, kLpddrOdt);
  EXPECT_EQ(Field(Reg(Turnaround(kWriteToWrite)), kOtherRankShift), 9u);
  // Read-to-write: tCL + ceil(5500 / 1250) - tCWL + 6 = 17.
  EXPECT_EQ(Field(Reg(Turnaround(kReadToWrite)), kSameGroupShift), 17u);
}

// The result depends on all three arguments, which some pairs of rows isolate. At 1600 with Value
// 3, DDR4 gives 5 and DDR3 gives 7; at DDR3-1867, Value 2 gives 6 and Value 3 gives 7.
TEST_F(ChannelTimingTest, PowerDownExitClocks) {
  struct Case { UINT32 Type, Rate; UINT8 Value, Expected; };
  const Case Cases[] = {{MRC_TYPE_DDR4, 1600, 3, 5}, {MRC_TYPE_DDR4, 1867, 3, 6}, {MRC_TYPE_DDR4, 2133, 1, 7},
                        {MRC_TYPE_DDR4, 2400, 3, 8}, {MRC_TYPE_DDR3, 1600, 3, 7}, {MRC_TYPE_DDR3, 1333, 1, 5},
                        {MRC_TYPE_DDR3, 1867, 2, 6}, {MRC_TYPE_DDR3, 1867, 3, 7}, {MRC_TYPE_LPDDR3, 2133, 1, 7},
                        {MRC_TYPE_DDR3, 2400, 1, 8}};
  for (const Case &K : Cases) {
    EXPECT_EQ(GetPowerDownExitClocks(K.Type, K.Rate, K.Value), K.Expected) << K.Type << " " << K.Rate << " " << int(K.Value);
  }
}

// Two DIMMs: module types 3 and 8 with raw card 5 on one DIMM only lengthen
// the read turnarounds by a clock; the later processor group widens field 8 otherwise.
TEST_F(ChannelTimingTest, TwoDimmChannelsAdjustTheReadTurnarounds) {
  // RawCard1 is the second DIMM's raw card, while the first one always has 5. With both at 5, as
  // in the module type 8 row, no clock is added; with 5 and 1, module type 3 adds one and module
  // type 2 does not.
  struct Case { UINT32 Type; UINT8 Module, RawCard1; UINT32 FamilyModel; uint32_t Field8; bool Adjusted; };
  const Case Cases[] = {{MRC_TYPE_DDR4, 3, 1, 0x406E0, 5, true},  {MRC_TYPE_DDR4, 8, 5, 0x406E0, 4, false},
                        {MRC_TYPE_DDR4, 2, 1, 0x406E0, 4, false}, {MRC_TYPE_DDR4, 2, 1, 0x906E0, 6, false},
                        {MRC_TYPE_DDR3, 3, 1, 0x406E0, 5, true}};
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated(K.Type);
    C->Inputs.CpuFamilyModel = K.FamilyModel;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      Out.DimmCount = 2;
      // Four ranks, two for each DIMM, to match the DimmCount of 2.
      Out.RankPresent = 0xF;
      // The copy is taken before the first DIMM gets its module type and raw card, so the second
      // DIMM shares the ranks and Status but not the module type.
      Out.Dimm[1] = Out.Dimm[0];
      Out.Dimm[0].ModuleType = K.Module;
      Out.Dimm[0].RawCard = 5;
      Out.Dimm[1].RawCard = K.RawCard1;
    }
    Engine([&] { ProgramChannelTimings(C); });
    uint32_t Rr = Reg(Turnaround(kReadToRead)), Rw = Reg(Turnaround(kReadToWrite));
    // Field 8 is 4 by default, 5 when the turnarounds are adjusted, and 6 for family model 0x906E0
    // without the adjustment.
    EXPECT_EQ(Field(Reg(kReadWriteTiming), kReadWriteField8Shift, 7), K.Field8) << K.Module << "/" << K.FamilyModel;
    EXPECT_EQ(Field(Copy(1).ReadWriteTiming, kReadWriteField8Shift, 7), K.Field8);
    uint32_t Add = K.Adjusted ? 1 : 0;
    // This is 13, the unadjusted read-to-write gap. The other-DIMM field starts one above it at
    // 14, so an adjusted row expects 14 and 15.
    uint32_t R = 15 - 11 + 7 + 2;   // both types at 2133 MT/s
    EXPECT_EQ(Field(Rr, kOtherRankShift), 6 + Add);
    EXPECT_EQ(Field(Rr, kOtherDimmShift), 7 + Add);
    EXPECT_EQ(Field(Rw, kOtherRankShift), R + Add);
    EXPECT_EQ(Field(Rw, kOtherDimmShift), R + 1 + Add);
    EXPECT_EQ(Field(Rw, kSameGroupShift), R + Add);
    // Without bank groups the same-group write sets both fields and ends the walk.
    EXPECT_EQ(Field(Rw, kOtherGroupShift), R + Add);
    EXPECT_EQ(uint32_t(Copy(0).SavedTurnaround[kReadToWrite]), Rw);
  }
}

TEST_F(ChannelTimingTest, WriteTurnaroundsAdjustAndOtherKindsDoNothing) {
  MEMORY_INIT_CONTEXT *C = Populated();
  Engine([&] {
    ProgramChannelTimings(C);
    // Kind 9 with an amount of 2 raises every write-to-read field, 25, 20, 4 and 4 becoming 27,
    // 22, 6 and 6. In write-to-write only the other-rank and other-DIMM fields move, from 7 to 9.
    // Kind 7 must change nothing, so the expected words hold a single increase.
    AdjustTurnaroundsForDimm(C, 1, 9, 2);
    AdjustTurnaroundsForDimm(C, 1, 7, 2);
  });
  EXPECT_EQ(Reg(Ch(Turnaround(kWriteToWrite), 1)), 0x09090406u);
  EXPECT_EQ(Reg(Ch(Turnaround(kWriteToRead), 1)), 0x0606161Bu);
  EXPECT_EQ(Reg(Ch(Turnaround(kReadToRead), 1)), 0x07060406u);
  EXPECT_EQ(Reg(Turnaround(kWriteToRead)), 0x04041419u) << "channel 0 untouched";
}

// Overrides replace their fields (6 bits at most 54, write-to-read same group 86);
// without bank groups the different-group field takes the same-group override.
TEST_F(ChannelTimingTest, TurnaroundOverridesAndMaxima) {
  for (UINT32 Type : {MRC_TYPE_DDR3, MRC_TYPE_DDR4}) {
    MEMORY_INIT_CONTEXT *C = Populated(Type);
    // Each group of four belongs to one turnaround word, in the order read-to-read, read-to-write,
    // write-to-read, write-to-write, and within a group the fields run same group, other group,
    // other rank, other DIMM. Zero means no override. The 60 and the 100 are above their limits
    // and come out as 54 and 86.
    const UINT8 Overrides[16] = {9, 0, 0, 0,  0, 12, 60, 0,  100, 0, 0, 0,  0, 0, 0, 11};
    std::memcpy(C->MemoryConfig + MEMCFG_TURNAROUND_OVERRIDES, Overrides, 16);
    // This gives the channels different results, so that the maxima below cannot be right by
    // reading one channel alone: the other-DIMM read-to-write gap is 14 on channel 0 and 16 - 11 +
    // 7 + 2 + 1 = 15 on channel 1.
    SetTimings(C, {{TIMING_TCL, 16}}, 1);   // channel 1 reads a clock later
    Engine([&] {
      // Programming comes first because it writes whole words from the timings. The overrides then
      // replace single fields in them, and fields with a zero override keep the programmed value.
      ProgramChannelTimings(C);
      ApplyTurnaroundOverrides(C);
    });
    bool Ddr4 = Type == MRC_TYPE_DDR4;
    uint32_t Rr = Reg(Turnaround(kReadToRead)), Rw = Reg(Turnaround(kReadToWrite));
    uint32_t Wr = Reg(Turnaround(kWriteToRead)), Ww = Reg(Turnaround(kWriteToWrite));
    EXPECT_EQ(Field(Rr, kSameGroupShift), 9u);
    EXPECT_EQ(Field(Rr, kOtherGroupShift), Ddr4 ? 4u : 9u);
    EXPECT_EQ(Field(Rw, kOtherGroupShift), Ddr4 ? 12u : 13u) << "DDR3: the lone different-group override is dropped";
    EXPECT_EQ(Field(Rw, kOtherRankShift), 54u);
    EXPECT_EQ(Field(Wr, kSameGroupShift, 0x7F), 86u);
    // DDR4 keeps its programmed 11 + 3 + 6 = 20, as the override is for the same group only. On
    // DDR3 the same-group 100 also goes to this field, whose six-bit limit makes it 54 while the
    // same-group field takes 86.
    EXPECT_EQ(Field(Wr, kOtherGroupShift), Ddr4 ? 20u : 54u);
    EXPECT_EQ(Field(Ww, kOtherDimmShift), 11u);
    EXPECT_EQ(uint32_t(Copy(0).SavedTurnaround[kWriteToRead]), Wr);
    if (!Ddr4) {
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (uint32_t Kind = 0; Kind < 4; Kind++) {
          uint32_t Word = Reg(McTimingRegs::Ch(Turnaround(Kind), Ch));
          // Without bank groups the two group fields have to agree in every word on both channels,
          // up to the smaller limit of the other-group field.
          EXPECT_EQ(Field(Word, kOtherGroupShift), std::min<uint32_t>(Field(Word, kSameGroupShift, 0x7F), 54))
              << "channel " << int(Ch) << " kind " << Kind;
        }
      }
    }
    // Maxima over both channels: channel 1's read-to-write different DIMM is a clock longer.
    const UINT8 *Max = C->Outputs.TurnaroundMax;
    // TurnaroundMax uses the same order as the override array, so index 7 is read-to-write other
    // DIMM and index 8 is write-to-read same group.
    EXPECT_EQ(Max[0], 9);
    EXPECT_EQ(Max[7], 15);
    EXPECT_EQ(Max[8], 86);
    EXPECT_EQ(Max[15], 11);
    // Maxima only grow.
    C->Outputs.TurnaroundMax[3] = 50;
    // The channels' read-to-read other-DIMM gap is 7, well below the planted 50, so a plain
    // recomputation would lower the entry.
    Engine([&] { UpdateTurnaroundMaxima(C); });
    EXPECT_EQ(C->Outputs.TurnaroundMax[3], 50);
  }
}

// Each kind writes its own field; without the image only the register moves.
TEST_F(ChannelTimingTest, TimingFieldKinds) {
  // Value is what the caller passes and Expected is what the field then holds. They differ for the
  // two gap kinds, which store two less: 7 becomes 5 and 3 becomes 1.
  struct Case { UINT8 Kind; INT8 Value; uint32_t Register, Shift, Mask, Expected; uint32_t TwinShift; };
  // Marks a row without a second field. It is not a usable shift count, so every use of TwinShift
  // tests for it first.
  constexpr uint32_t None = 99;
  const Case Cases[] = {
      {TIMING_FIELD_RR_RANK, 10, Turnaround(kReadToRead), kOtherRankShift, 0x3F, 10, None},
      {TIMING_FIELD_RR_DIMM, 11, Turnaround(kReadToRead), kOtherDimmShift, 0x3F, 11, None},
      {TIMING_FIELD_WW_RANK, 12, Turnaround(kWriteToWrite), kOtherRankShift, 0x3F, 12, None},
      {TIMING_FIELD_WW_DIMM, 13, Turnaround(kWriteToWrite), kOtherDimmShift, 0x3F, 13, None},
      {TIMING_FIELD_RW_RANK, 14, Turnaround(kReadToWrite), kOtherRankShift, 0x3F, 14, None},
      {TIMING_FIELD_RW_DIMM, 15, Turnaround(kReadToWrite), kOtherDimmShift, 0x3F, 15, None},
      {TIMING_FIELD_WR_RANK, 16, Turnaround(kWriteToRead), kOtherRankShift, 0x3F, 16, None},
      {TIMING_FIELD_WR_DIMM, 17, Turnaround(kWriteToRead), kOtherDimmShift, 0x3F, 17, None},
      {TIMING_FIELD_RW_GAP, 7, kReadWriteTiming, kReadWriteField8Shift, 7, 5, None},
      {TIMING_FIELD_ODT_GAP, 3, kReadWriteTiming, kReadWriteField9Shift, 7, 1, None},
      {TIMING_FIELD_RR_GROUP, 5, Turnaround(kReadToRead), kSameGroupShift, 0x3F, 5, kOtherGroupShift},
      {TIMING_FIELD_WR_SAME, 80, Turnaround(kWriteToRead), kSameGroupShift, 0x7F, 80, None},
      {TIMING_FIELD_WR_OTHER, 21, Turnaround(kWriteToRead), kOtherGroupShift, 0x3F, 21, None},
      {TIMING_FIELD_RW_SAME, 22, Turnaround(kReadToWrite), kSameGroupShift, 0x3F, 22, None},
      {TIMING_FIELD_RW_OTHER, 23, Turnaround(kReadToWrite), kOtherGroupShift, 0x3F, 23, None},
  };
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated();
    Engine([&] { ProgramChannelTimings(C); });
    uint32_t Before = Reg(Ch(K.Register, 1)), Channel0 = Reg(K.Register);
    // A copy by value, taken before the trial, so that the comparison below sees any change to the
    // channel's saved words.
    TRAINING_CHANNEL_COPIES Saved = Copy(1);
    // FALSE makes this a trial that must reach the register and leave the copies alone. The same
    // call is repeated below with TRUE before the value is read back through GetTimingField.
    Engine([&] { SetTimingField(C, 1, 0, K.Kind, K.Value, FALSE, 3); });
    uint32_t After = Reg(Ch(K.Register, 1));
    EXPECT_EQ(Field(After, K.Shift, K.Mask), K.Expected) << "kind " << int(K.Kind);
    if (K.TwinShift != None) EXPECT_EQ(Field(After, K.TwinShift), K.Expected) << "kind " << int(K.Kind);
    // Masking out the written field, and its twin where there is one, leaves the bits that must be
    // the same before and after. This catches a write that spills into a neighbouring field.
    EXPECT_EQ(After & ~(K.Mask << K.Shift) & ~(K.TwinShift != None ? 0x3Fu << K.TwinShift : 0),
              Before & ~(K.Mask << K.Shift) & ~(K.TwinShift != None ? 0x3Fu << K.TwinShift : 0))
        << "kind " << int(K.Kind) << " keeps the other fields";
    EXPECT_EQ(std::memcmp(&Saved, &Copy(1), sizeof Saved), 0) << "kind " << int(K.Kind) << ": register only";
    EXPECT_EQ(Reg(K.Register), Channel0) << "channel 0 untouched";
    Engine([&] { SetTimingField(C, 1, 0, K.Kind, K.Value, TRUE, 3); });
    // For the gap kinds GetTimingField gives back the caller's value, 7 or 3, and not the stored 5
    // or 1, so a value read here can be passed to SetTimingField again.
    EXPECT_EQ(GetTimingField(C, 1, K.Kind), K.Kind == TIMING_FIELD_RW_GAP || K.Kind == TIMING_FIELD_ODT_GAP
                                                 ? K.Value : INT8(K.Expected));
  }
  // Without bank groups the same-group kinds 14 and 16 also set the other group.
  MEMORY_INIT_CONTEXT *C = Populated(MRC_TYPE_DDR3);
  // Both values differ from what programming leaves in the other-group fields, so finding 30 and
  // 20 there shows that the second field was really written.
  Engine([&] {
    ProgramChannelTimings(C);
    SetTimingField(C, 0, 0, TIMING_FIELD_WR_SAME, 30, TRUE, 3);
    SetTimingField(C, 0, 0, TIMING_FIELD_RW_SAME, 20, TRUE, 3);
  });
  EXPECT_EQ(Field(Reg(Turnaround(kWriteToRead)), kOtherGroupShift), 30u);
  EXPECT_EQ(Field(Reg(Turnaround(kReadToWrite)), kOtherGroupShift), 20u);
}

// The receive-window kinds move each byte from its copy and clamp: start -4..6, length 0..7.
TEST_F(ChannelTimingTest, ReceiveWindowKindsClampPerByte) {
  MEMORY_INIT_CONTEXT *C = Populated();
  // Builds a lane word with start and length each stored twice, as the routine must keep both
  // pairs equal. A negative start becomes four-bit two's complement, -4 being 0xC. The low 0x5
  // stands for unrelated bits that have to survive.
  auto Window = [](int Start, int Length) {
    uint32_t S = uint32_t(Start) & 0xF, L = uint32_t(Length) & 7;
    return S << kRxWindowStartShift | S << kRxWindowStart2Shift | L << kRxWindowLengthShift |
           L << kRxWindowLength2Shift | 0x5u;
  };
  Copy(0).LaneRxControl[0] = Window(6, 2);
  Copy(0).LaneRxControl[1] = Window(-3, 7);
  Copy(0).LaneRxControl[2] = Window(0, 0);
  Engine([&] {
    // Values here are steps added to the copy's field, not absolute settings. Byte 0 would go from
    // 6 to 8 and stays at 6; byte 1 would go from -3 to -6 and stops at -4.
    SetTimingField(C, 0, 0, TIMING_FIELD_RX_START, 2, TRUE, 0);
    SetTimingField(C, 0, 1, TIMING_FIELD_RX_START, -3, TRUE, 0);
    // Starts from the copy that the previous call saved, so the final word holds both moves: start
    // -4, and length 7 + 3 held at 7.
    SetTimingField(C, 0, 1, TIMING_FIELD_RX_LENGTH, 3, TRUE, 0);
    // A length of 0 cannot go down, so the word is unchanged, but it is still written to the
    // register.
    SetTimingField(C, 0, 2, TIMING_FIELD_RX_LENGTH, -1, FALSE, 0);
  });
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 0, kLaneRxControl)), Window(6, 2)) << "a start at 6 stays at 6";
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 1, kLaneRxControl)), Window(-4, 7));
  EXPECT_EQ(uint32_t(Copy(0).LaneRxControl[1]), Window(-4, 7));
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 2, kLaneRxControl)), Window(0, 0));
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 3, kLaneRxControl)), 0u) << "one byte only";
  // Every byte of the channel at once.
  Engine([&] { SetTimingField(C, 0, MRC_BYTES, TIMING_FIELD_RX_LENGTH, 1, TRUE, 0); });
  // Byte 7's copy was never seeded by this test, hence no 0x5 bits: only the length of 1 is
  // expected.
  EXPECT_EQ(uint32_t(Copy(0).LaneRxControl[7]), Window(0, 1) & ~0x5u);
  EXPECT_EQ(uint32_t(Copy(0).LaneRxControl[8]), 0u) << "no ECC byte on this channel";
}

// The round-trip kind moves each selected rank's round trip and its IO latency
// together from where the move started, so the receive point stays put.
TEST_F(ChannelTimingTest, RoundTripKindKeepsTheReceivePoint) {
  MEMORY_INIT_CONTEXT *C = Populated();
  MRC_TRAINING_CACHE &T = C->Outputs.Channel[0].Training;
  // All four ranks get values although only ranks 0 and 1 are present, because the latency
  // registers carry a field for each rank and the absent ones must show up unchanged.
  for (UINT8 R = 0; R < 4; R++) {
    T.RoundTripLatency[R] = 50;
    T.IoLatency[R] = 4;
  }
  T.IoCompensation = 21;
  // Rank mask 1 selects rank 0. Moving from 50 to 47 is -3, so its IO latency goes from 4 to 1 in
  // the register, while the other ranks keep 50 and 4.
  Engine([&] { SetTimingField(C, 0, 0, TIMING_FIELD_ROUND_TRIP, 47, FALSE, 1); });
  EXPECT_EQ(Reg(kRoundTripLatency), 0x3232322Fu) << "rank 0 tried at 47";
  EXPECT_EQ(Reg(kIoLatency), kIoLatencyFixed | 21u << kIoCompensationShift | 0x4441u);
  EXPECT_EQ(T.RoundTripLatency[0], 50) << "a trial leaves the record";
  Engine([&] {
    SetTimingField(C, 0, 0, TIMING_FIELD_ROUND_TRIP, 48, TRUE, 3);
    // Rank 1 was just saved at 48, yet its move is counted from the original 50: the delta is -5,
    // not -3, and the IO latency of 4 - 5 is held at 0. Counting from the last saved value would
    // let clamping errors build up over repeated moves.
    SetTimingField(C, 0, 0, TIMING_FIELD_ROUND_TRIP, 45, TRUE, 2);
  });
  EXPECT_EQ(T.RoundTripLatency[0], 48);
  EXPECT_EQ(T.IoLatency[0], 2);
  EXPECT_EQ(T.RoundTripLatency[1], 45);
  EXPECT_EQ(T.IoLatency[1], 0) << "clamped at 0";
  EXPECT_EQ(T.RoundTripDelta[1], -5);
  EXPECT_EQ(T.RoundTripLatency[2], 50) << "rank 2 absent from the channel's mask";
  EXPECT_EQ(Reg(kRoundTripLatency), 0x32322D30u);
  // Back up: an IO latency that was not clamped returns to where it started.
  Engine([&] { SetTimingField(C, 0, 0, TIMING_FIELD_ROUND_TRIP, 50, TRUE, 1); });
  EXPECT_EQ(T.IoLatency[0], 4);
  EXPECT_EQ(T.RoundTripDelta[0], 0);
}

TEST_F(ChannelTimingTest, CommandRateStep) {
  // Field23 and Field46 are the expected contents of the two attribute fields. The option replaces
  // the preset 5 only for rate 1 with a nonzero option; with rate 2 the option of 6 is ignored.
  // RoundTripDrop is 2 for rate 2 and 4 in the other rows.
  struct Case { UINT16 Rate; UINT8 Option; uint32_t Field23, Field46; int RoundTripDrop; };
  const Case Cases[] = {{1, 0, 0, 5, 4}, {1, 3, 3, 3, 4}, {2, 6, 1, 5, 2}, {3, 0, 2, 5, 4}};
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated();
    SetTimings(C, {{TIMING_NMODE, K.Rate}});
    C->MemoryConfig[MEMCFG_ONE_N_OPTION] = K.Option;
    C->Outputs.Channel[1].Status = 0;
    for (UINT8 R = 0; R < 4; R++) C->Outputs.Channel[0].Training.RoundTripLatency[R] = 40;
    // The preset gives both fields old contents to be replaced or kept, and BIT8 stands for a
    // neighbouring bit that must survive.
    Mem->Controller->Set(kDimmAttributes, 4, 5u << kOneNOptionShift | 0x3u << kCommandRateShift | BIT8);
    // With all bits set beforehand, any bit cleared outside the power-down exit field shows up in
    // the check below.
    Mem->Controller->Set(kPowerDown, 4, 0xFFFFFFFF);
    Engine([&] { EXPECT_EQ(ApplyCommandRate(C), MRC_SUCCESS); });
    uint32_t Attributes = Reg(kDimmAttributes);
    EXPECT_EQ(Field(Attributes, kCommandRateShift, 3), K.Field23) << "rate " << K.Rate << " option " << int(K.Option);
    EXPECT_EQ(Field(Attributes, kOneNOptionShift, 7), K.Field46) << "rate " << K.Rate;
    EXPECT_EQ(Attributes & BIT8, BIT8);
    EXPECT_EQ(Field(Reg(kPowerDown), kPowerDownExitShift, 0xF), 7u) << "DDR4-2133";
    EXPECT_EQ(Reg(kPowerDown) | kPowerDownExitMask, 0xFFFFFFFFu);
    // A drop of 4 turns 40 into 36 for the two present ranks, while ranks 2 and 3 stay at 40 in
    // the same register.
    uint32_t Rtl = 40 - K.RoundTripDrop;
    EXPECT_EQ(Reg(kRoundTripLatency), Rtl | Rtl << 8 | 40u << 16 | 40u << 24) << "ranks 0 and 1 only";
    EXPECT_EQ(Reg(Ch(kDimmAttributes, 1)), 0u) << "absent channel";
  }
}

TEST_F(ChannelTimingTest, LatencyRegistersCapTheirFields) {
  MEMORY_INIT_CONTEXT *C = Populated();
  MRC_TRAINING_CACHE &T = C->Outputs.Channel[1].Training;
  // The first entry of each array is above its field's maximum and the second is exactly at it.
  // Masking in place of capping would turn 200 into 72 and 16 into 0, so the two ways cannot be
  // confused.
  const UINT8 Rtl[4] = {200, 127, 3, 0}, Iol[4] = {16, 15, 1, 0};
  std::memcpy(T.RoundTripLatency, Rtl, 4);
  std::memcpy(T.IoLatency, Iol, 4);
  // The compensation is also more than its field can hold and must be capped without spilling into
  // neighbouring bits.
  T.IoCompensation = 300;
  Engine([&] {
    ProgramRoundTripLatency(C, 1);
    ProgramIoLatency(C, 1);
  });
  EXPECT_EQ(Reg(Ch(kRoundTripLatency, 1)), 0x00037F7Fu);
  EXPECT_EQ(Reg(Ch(kIoLatency, 1)), 0x0E7F01FFu);
}

// Mode 16 closes every lane's gate (bit 24) for the idle wait and reopens it;
// mode 0 clears the lanes' reset fields around a pulse of the control word.
TEST_F(ChannelTimingTest, DataLaneReset) {
  MEMORY_INIT_CONTEXT *C = Populated();
  C->Outputs.Channel[1].Status = 0;
  for (UINT8 B = 0; B < 9; B++) {
    // Each lane gets its own low bits, which reveals later that a broadcast write has replaced
    // them all with byte 0's value.
    Mem->Controller->Set(MchBarRegs::DataLane(0, B, kLaneTrainControl), 4, 0x01000004u | B);
    Mem->Controller->Set(MchBarRegs::DataLane(0, B, kLaneResetA), 4, 0xFFu);
    Mem->Controller->Set(MchBarRegs::DataLane(0, B, kLaneResetB), 4, 0x3F000u);
  }
  // The control word's copy supplies the value that mode 0 builds its pulse on and finally writes
  // back.
  Pass.RegisterCopies.DdrControl = 0x100;
  M->trace().Clear();
  // The starting value is not a status the test expects, so a run that never assigns it fails.
  UINT32 Status16 = 99, Status0 = 99;
  Engine([&] {
    Status16 = RunDataLaneReset(C, 16);
    Status0 = RunDataLaneReset(C, 0);
  });
  EXPECT_EQ(Status16, MRC_SUCCESS);
  EXPECT_EQ(Status0, MRC_SUCCESS);
  std::vector<std::pair<uint32_t, uint32_t>> Writes;
  for (const auto &E : M->trace().Select({Host::TraceKind::Mmio})) {
    // Keeps only the writes inside the controller's register window and turns them into offsets,
    // in the order they were made. Order matters here, because the gate must close before the idle
    // request and open after it.
    if (E.Write && E.Address >= AddressMap::kMchBarDefault && E.Address < AddressMap::kMchBarDefault + 0x8000)
      Writes.push_back({uint32_t(E.Address - AddressMap::kMchBarDefault), uint32_t(E.Value)});
  }
  uint32_t Broadcast = kDataLaneChannelBroadcast + kLaneTrainControl;
  // Has to stop the test if it fails, since the next line takes three elements without checking.
  ASSERT_GE(Writes.size(), 3u);
  std::vector<std::pair<uint32_t, uint32_t>> Mode16(Writes.begin(), Writes.begin() + 3);
  std::vector<std::pair<uint32_t, uint32_t>> Expected16 = {
      {Broadcast, 0x00000004u}, {0x5030, 0x01000000u}, {Broadcast, 0x01000004u}};
  EXPECT_EQ(Mode16, Expected16) << "byte 0's value, gate closed around the idle request";
  // Lane 5 held 0x01000005 before the run. The channel-wide write of byte 0's word leaves it at
  // 0x01000004.
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 5, kLaneTrainControl)), 0x01000004u);
  // Mode 0: the eight bytes' fields cleared, the control word pulsed, all restored.
  std::vector<uint32_t> ControlWrites;
  size_t Cleared = 0;
  // Skips the three writes of mode 16. Clearing takes 0xFF to 0xC0, dropping the low six bits, and
  // 0x3F000 to 0x20000, dropping bits 12 to 16. Lane 7 stands for the others, and each of its
  // registers must be cleared exactly once.
  for (size_t I = 3; I < Writes.size(); I++) {
    if (Writes[I].first == kDdrControl) ControlWrites.push_back(Writes[I].second);
    if (Writes[I].first == MchBarRegs::DataLane(0, 7, kLaneResetA) && Writes[I].second == 0xC0u) Cleared++;
    if (Writes[I].first == MchBarRegs::DataLane(0, 7, kLaneResetB) && Writes[I].second == 0x20000u) Cleared++;
  }
  // The pulse is the copied 0x100 with 0x800020 added, written twice, after which the copy's own
  // value ends it.
  EXPECT_EQ(ControlWrites, (std::vector<uint32_t>{0x800120u, 0x800120u, 0x100u}));
  EXPECT_EQ(Cleared, 2u);
  for (UINT8 B = 0; B < 8; B++) {
    EXPECT_EQ(Reg(MchBarRegs::DataLane(0, B, kLaneResetA)), 0xFFu);
    EXPECT_EQ(Reg(MchBarRegs::DataLane(0, B, kLaneResetB)), 0x3F000u);
  }
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 8, kLaneResetA)), 0xFFu) << "no ECC byte: never touched";
  // A controller that never goes idle: the wait's time-out is the result.
  Mem->Controller->Eye.IdleStuck = true;
  // The model is now held busy, so the wait can end only by timing out. Closing and reopening the
  // gate must not depend on how the wait ended.
  Engine([&] { Status16 = RunDataLaneReset(C, 16); });
  EXPECT_EQ(Status16, MRC_POLL_TIMEOUT);
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 0, kLaneTrainControl)), 0x01000004u) << "the gate reopens all the same";
}

TEST_F(ChannelTimingTest, ResumeStepSetsLaneAndChannelControls) {
  for (UINT32 Type : {MRC_TYPE_DDR4, MRC_TYPE_DDR3, MRC_TYPE_LPDDR3}) {
    MEMORY_INIT_CONTEXT *C = Populated(Type);
    // Mask 5 selects ranks 0 and 2. The gap at rank 1 separates walking the mask from simply
    // counting two ranks.
    C->Outputs.Channel[0].RankPresent = 5;
    C->Outputs.Channel[1].Status = 0;
    // Bits 22 and 23 start out set, and the writes expected below carry the rank number there.
    // Rank 0 therefore has to clear both, and rank 2 leaves only bit 23, with bit 20 set in each
    // write.
    Mem->Controller->Set(MchBarRegs::DataLane(0, 0, kLaneTrainControl), 4, 0x00C00003u);
    // These registers are zeroed for each memory type, so that a value written for an earlier type
    // cannot pass for one written now.
    Mem->Controller->Set(kRankControl, 4, 0);
    Mem->Controller->Set(kLpddrResumeControl, 4, 0);
    Mem->Controller->Set(kDdr4ResumeControl, 4, 0);
    M->trace().Clear();
    Engine([&] { ResumeChannelControls(C); });
    std::vector<uint32_t> Lanes;
    for (const auto &E : M->trace().Select({Host::TraceKind::Mmio})) {
      if (E.Write && E.Address == AddressMap::kMchBarDefault + kDataLaneChannelBroadcast + kLaneTrainControl) {
        Lanes.push_back(uint32_t(E.Value));
      }
    }
    EXPECT_EQ(Lanes, (std::vector<uint32_t>{0x00100003u, 0x00900003u})) << "ranks 0 and 2";
    EXPECT_EQ(Reg(kRankControl), kRankControlResume);
    EXPECT_EQ(Reg(kLpddrResumeControl), Type == MRC_TYPE_LPDDR3 ? kLpddrResumeValue : 0u);
    EXPECT_EQ(Reg(kDdr4ResumeControl), Type == MRC_TYPE_DDR4 ? kDdr4ResumeValue : 0u);
    EXPECT_EQ(Reg(Ch(kRankControl, 1)), 0u);
  }
}

}  // namespace

namespace {

// The receive window opens a lead of 80000 / UI before the earliest receive
// enable and spans to the latest; both fields clamp.
TEST_F(ChannelTimingTest, ReceiveWindowFromTheRanksReceiveEnables) {
  MEMORY_INIT_CONTEXT *C = Populated();   // UI 469 ps: lead 170
  MRC_TRAINING_CACHE &T = C->Outputs.Channel[1].Training;
  // Bytes 1 and 3 have equal values in both ranks and still expect lengths of 5 and 4, since the
  // window also covers the lead. Byte 2 has the widest spread, 0 to 500, and reaches the length
  // field's maximum of 7.
  const UINT16 Rank0[4] = {300, 64, 0, 511}, Rank1[4] = {420, 64, 500, 511};
  for (UINT8 B = 0; B < 4; B++) {
    T.RcvEnDelay[0][B] = Rank0[B];
    T.RcvEnDelay[1][B] = Rank1[B];
    // If the absent rank were counted, byte 0's earliest enable would be 0 instead of 300 and its
    // window would open far too early.
    T.RcvEnDelay[2][B] = 0;   // absent rank
  }
  // The pattern sets bits only outside the start and length fields, so the expected word is this
  // value with the fields added, and any lost bit is noticed.
  for (UINT8 B = 0; B < 9; B++) Copy(1).LaneRxControl[B] = 0xF0003F81u;
  C->Outputs.Channel[0].Status = 0;
  Engine([&] { ProgramReceiveWindow(C); });
  struct { int Start, Length; } Expected[4] = {{1, 6}, {-3, 5}, {-4, 7}, {4, 4}};
  for (UINT8 B = 0; B < 4; B++) {
    uint32_t Word = Reg(MchBarRegs::DataLane(1, B, kLaneRxControl));
    // Start can be negative and is stored in four bits, -3 as 0xD, whereas length is never
    // negative and needs no mask.
    uint32_t S = uint32_t(Expected[B].Start) & 0xF, L = uint32_t(Expected[B].Length);
    EXPECT_EQ(Word, 0xF0003F81u | S << 14 | S << 21 | L << 18 | L << 25) << "byte " << int(B);
    EXPECT_EQ(uint32_t(Copy(1).LaneRxControl[B]), Word);
  }
  EXPECT_EQ(Reg(MchBarRegs::DataLane(0, 0, kLaneRxControl)), 0u) << "unpopulated channel";
}

TEST_F(ChannelTimingTest, StrobeRangeFromTheLargestReadStrobe) {
  MEMORY_INIT_CONTEXT *C = Populated();
  MRC_TRAINING_CACHE &T = C->Outputs.Channel[0].Training;
  // The largest value per byte is 40, 0, 63 and 50. Byte 0 takes it from set A on rank 1 and byte
  // 3 from set B on rank 0, so both sets and both ranks have to be searched.
  const UINT8 A[4] = {40, 0, 63, 10}, B[4] = {12, 0, 0, 50};
  for (UINT8 Byte = 0; Byte < 4; Byte++) {
    T.ReadStrobeDelayA[1][Byte] = A[Byte];
    T.ReadStrobeDelayB[0][Byte] = B[Byte];
    // Counting this rank would make the maximum 63 for every byte and the range 0 throughout.
    T.ReadStrobeDelayA[3][Byte] = 63;   // absent rank
    Copy(0).LaneRxControl[Byte] = 0x3FFu;
  }
  Engine([&] { ProgramStrobeRange(C); });
  // The range falls as the strobe grows: 3 for a maximum of 0, 1 for 40, and 0 for 50 and 63. It
  // goes in from bit 8, after bits 7 to 9 have been cleared.
  const uint32_t Range[4] = {1, 3, 0, 0};
  for (UINT8 Byte = 0; Byte < 4; Byte++) {
    EXPECT_EQ(Reg(MchBarRegs::DataLane(0, Byte, kLaneRxControl)), (0x3FFu & ~0x380u) | Range[Byte] << 8) << int(Byte);
  }
}

// Both shifts move registers only, from the trained values, and reload the
// mode registers; an offset of 0 puts the trained values back.
TEST_F(ChannelTimingTest, RankClockAndCommandShifts) {
  MEMORY_INIT_CONTEXT *C = Populated();
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
    for (UINT8 R = 0; R < 4; R++) T.ClockValue[R] = 10;
    T.CommandGroup1[0] = T.CommandGroup1[1] = 20;
    T.CommandGroup2[0] = T.CommandGroup2[1] = 25;
    // The LPDDR3 extra group's copy, which DDR4 never trains.
    T.CommandGroup3[0] = T.CommandGroup3[1] = 30;
    T.ControlValue[0][1] = T.ControlValue[1][1] = 40;
  }
  const uint32_t ClockTiming = McTestRegs::kClockTiming;
  // The log length before the shift is the baseline for showing that commands were sent to the
  // memory.
  size_t Commands = Mem->Controller->DramLog.size();
  // The arguments after the context are a channel mask, a rank mask and the offset. Mask 1 is
  // channel 0 and mask 2 is rank 1, so only the second seven-bit field goes from 10 to 15.
  Engine([&] { ShiftRankClockTiming(C, 1, 2, 5); });
  EXPECT_EQ(Reg(ClockTiming), 10u | 15u << 7 | 10u << 14 | 10u << 21) << "rank 1 of channel 0";
  EXPECT_EQ(Reg(ClockTiming + 0x100), 0x08102040u) << "channel 1 not in the mask: its reset value";
  EXPECT_EQ(C->Outputs.Channel[0].Training.ClockValue[1], 10);
  EXPECT_GT(Mem->Controller->DramLog.size(), Commands) << "the mode registers are reloaded";
  Engine([&] { ShiftRankClockTiming(C, 1, 2, 0); });
  EXPECT_EQ(Reg(ClockTiming), 10u | 10u << 7 | 10u << 14 | 10u << 21);

  // One signed offset for each channel, applied to the ranks in the mask: 20 becomes 23 on channel
  // 0 and 18 on channel 1.
  const INT8 Offsets[2] = {3, -2};
  Engine([&] { ShiftCommandTimings(C, 2, Offsets); });
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming1), 23u | 23u << 7);
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming1 + 0x100), 18u | 18u << 7);
  EXPECT_EQ((Reg(McTestRegs::kControlTiming + 0x100) >> 7) & 0x7F, 38u) << "control of the lowest selected rank";
  EXPECT_EQ((Reg(ClockTiming + 0x100) >> 7) & 0x7F, 8u);
  // DDR4 has no extra group: its register carries the rank-group control.
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming2 + 0x100), 23u | 23u << 7);
  // The untouched spare copy of 30 would give 28 here, so 25 - 2 = 23 shows which trained value
  // was used.
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming2Pair + 0x100), 23u | 23u << 7);
  const INT8 Back[2] = {0, 0};
  Engine([&] { ShiftCommandTimings(C, 2, Back); });
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming1 + 0x100), 20u | 20u << 7);
  // The record still holds the trained 20 after both shifts. The put-back depends on that, as an
  // offset of 0 is applied to the record and not to the register.
  EXPECT_EQ(C->Outputs.Channel[1].Training.CommandGroup1[0], 20);
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming2 + 0x100), 25u | 25u << 7);

  // LPDDR3: the extra group moves with the others, and each sub-channel's
  // half of the CA pair from its own value.
  C->Outputs.MemoryType = MRC_TYPE_LPDDR3;
  // Different values for the two halves show that each moves from its own record: 33 - 2 = 31 and
  // 44 - 2 = 42.
  C->Outputs.Channel[1].Training.CommandGroup2Pair[0] = 33;
  C->Outputs.Channel[1].Training.CommandGroup2Pair[1] = 44;
  Engine([&] { ShiftCommandTimings(C, 2, Offsets); });
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming2 + 0x100), 28u | 28u << 7);
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming2Pair + 0x100), 31u | 42u << 7);
  Engine([&] { ShiftCommandTimings(C, 2, Back); });
  EXPECT_EQ(Reg(McTestRegs::kCommandTiming2Pair + 0x100), 33u | 44u << 7);
}

// A command move sets every control pin of LPDDR3's second control word
// (0x1218) from the moved rank, and ranks moved together to the lowest one's
// value; the put-back leaves both control words as trained, whatever ranks moved.
TEST_F(ChannelTimingTest, CommandPutBackLeavesBothControlWordsAsTrained) {
  struct Case { UINT32 Type; UINT8 Ranks; } Cases[] = {
      {MRC_TYPE_LPDDR3, 2}, {MRC_TYPE_LPDDR3, 3}, {MRC_TYPE_DDR4, 3}};
  for (const Case &K : Cases) {
    SCOPED_TRACE(::testing::Message() << "type " << K.Type << " ranks " << int(K.Ranks));
    MEMORY_INIT_CONTEXT *C = Populated(K.Type);
    C->MemoryConfig[MEMCFG_LPDDR_DQ_BYTE_MAP] = 0xA5;   // channel 0: pins 0 and 2 rank 1, pins 1 and 3 rank 0
    // Rank 0's control trained to 8, rank 1's to 10.
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      // TRUE saves the values as trained. The put-back later works from these records, so both
      // ranks have to be set before any shift.
      Engine([&] { UpdateChannelTimingOffset(C, Ch, 4, 1, 3, 8, TRUE); });
      Engine([&] { UpdateChannelTimingOffset(C, Ch, 4, 2, 3, 10, TRUE); });
    }
    const uint32_t Trained = Reg(McTestRegs::kControlTiming), TrainedPins = Reg(McTestRegs::kControlTimingB);
    // Pins the starting point down, as comparing against a wrong baseline would make the put-back
    // checks meaningless.
    ASSERT_EQ(TrainedPins, K.Type == MRC_TYPE_LPDDR3 ? 10u | 8u << 7 | 9u << 14 : 8u | 10u << 7);
    const INT8 Offsets[2] = {3, 3}, Back[2] = {0, 0};
    Engine([&] { ShiftCommandTimings(C, K.Ranks, Offsets); });
    // The shift must really disturb the second control word, or finding it equal after the
    // put-back would prove nothing.
    EXPECT_NE(Reg(McTestRegs::kControlTimingB), TrainedPins);
    Engine([&] { ShiftCommandTimings(C, K.Ranks, Back); });
    EXPECT_EQ(Reg(McTestRegs::kControlTiming), Trained);
    EXPECT_EQ(Reg(McTestRegs::kControlTimingB), TrainedPins);
    // The records are checked too, since a shift that saved its values would leave later put-backs
    // starting from shifted ones.
    EXPECT_EQ(C->Outputs.Channel[0].Training.ControlValue[1][0], 8);
    EXPECT_EQ(C->Outputs.Channel[0].Training.ControlValue[1][1], 10);
  }
}

}  // namespace
