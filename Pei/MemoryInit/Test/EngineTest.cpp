// Register access, delays, hand-shakes, clock conversions and the clock
// request, CRCs and the processor classes, on the memory-controller model.
#include "MemoryInitFixture.h"

#include <Library/IoLib.h>

namespace {

// Fixture for tests that call the init routines directly. Code that touches registers goes through
// Run, so it acts on the modelled machine, and the checks then compare the routine's result, the
// context's own access counters and what the controller model recorded.
class EngineTest : public MemoryInitFixture {
protected:
  // The pre-memory steps decode and start the event timer before memory init runs.
  void StartEventTimer() {
    // The timer has to be placed before the enable bit is written, since the write needs a device
    // that decodes at that base.
    M->hpet().Place(AddressMap::kHpetBase);
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
  }
};

// Both values are the published check results for the digits "123456789": the common reflected
// CRC-32, and the CRC-16 with polynomial 0x1021 and start value 0. The 16-bit routine hands its
// result back through the pointer and returns 1 here.
TEST_F(EngineTest, CrcsMatchTheirStandardCheckValues) {
  const char *Check = "123456789";
  EXPECT_EQ(ComputeCrc32(Check, 9), 0xCBF43926u);
  UINT16 Crc = 0;
  EXPECT_EQ(ComputeSpdCrc16(reinterpret_cast<const UINT8 *>(Check), 9, &Crc), 1u);
  EXPECT_EQ(Crc, 0x31C3);
}

// Below byte 8 the expected address is register + channel * 0x400 + byte * 0x100, so channel 1,
// byte 3 gives 0x80 + 0x400 + 0x300 = 0x780. Byte 8 of channel 0 sits at 0x1000 instead, and on
// channel 1 bytes 9 and 12 share the block at 0x3100.
TEST_F(EngineTest, DataLaneAddressesFollowChannelAndByte) {
  EXPECT_EQ(GetDataLaneReg80(1, 9), 0x3180u);
  EXPECT_EQ(GetDataLaneReg80(1, 3), 0x0780u);
  EXPECT_EQ(GetDataOffsetTrainReg(0, 8), 0x107Cu);
  EXPECT_EQ(GetDataLaneReg60(0, 0), 0x0060u);
  EXPECT_EQ(GetDataLaneReg68(1, 12), 0x3168u);
}

TEST_F(EngineTest, ShortDelaysReadTheControllerAndLongOnesTheTimer) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  // One controller read stands for two ticks, rounded up: 119 ticks take 60 reads, and 0 ticks
  // take none. The event timer is not started yet, so these cases must work without it.
  struct Case { UINT32 Ticks; UINT32 Reads; } Cases[] = {{0, 0}, {1, 1}, {2, 1}, {119, 60}};
  for (const auto &K : Cases) {
    UINT32 Before = C->Outputs.RegisterReadCount, Model = Mem->Controller->DelayReads;
    Run([&] { DelayTicks(C, K.Ticks); });
    EXPECT_EQ(+C->Outputs.RegisterReadCount - Before, K.Reads) << K.Ticks;
    EXPECT_EQ(Mem->Controller->DelayReads - Model, K.Reads) << K.Ticks;
  }
  StartEventTimer();
  uint64_t Start = M->clock().Now();
  UINT32 Before = C->Outputs.RegisterReadCount;
  Run([&] { DelayTicks(C, 4800); });   // 200 us on the 24 MHz timer
  // The unary plus makes a plain value, so the macro binds no reference to the structure field
  // itself. An unchanged count shows that the long delay did no counted controller reads.
  EXPECT_EQ(+C->Outputs.RegisterReadCount, Before);
  EXPECT_GE(M->clock().Now() - Start, 200'000u);
  EXPECT_LT(M->clock().Now() - Start, 400'000u);
}

TEST_F(EngineTest, DelaysAcrossTheTimerWrapLastTheirWholeTime) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  StartEventTimer();
  // The end lies past the 32-bit wrap (Target < Start), or the wrap comes one tick before it.
  for (uint64_t Left : {1ull, 100ull, 4799ull}) {
    // Loads the counter with 2^32 - Left, so its low half wraps after Left ticks. With Left = 100
    // it starts at 0xFFFFFF9C, and a 4800-tick delay taken from there ends at 4700.
    Run([&] { MmioWrite64(AddressMap::kHpetBase + HpetRegs::kMainCounter, 0xFFFFFFFFull - Left + 1); });
    uint64_t Start = M->clock().Now();
    Run([&] { DelayTicks(C, 4800); });
    uint64_t Elapsed = M->clock().Now() - Start;
    EXPECT_GE(Elapsed, 200'000u) << Left;   // neither cut short at the wrap
    EXPECT_LT(Elapsed, 400'000u) << Left;   // nor held until the budget runs out
  }
}

TEST_F(EngineTest, DelayOnATimerThatDoesNotDecodeEnds) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  C->Inputs.EventTimerBase = 0xFEB00000u;   // nothing decodes there: reads all ones
  // A counter stuck at one value never reaches the target, so the wait needs a bound of its own to
  // return.
  auto End = Run([&] { DelayTicks(C, 240); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::None);
}

TEST_F(EngineTest, EveryAccessCountsOnceAndBroadcastsReachEveryLane) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  Run([&] {
    MchBarWrite32(C, 0x4000, 1);
    MchBarWrite64(C, 0x4008, 2);
    MchBarWrite8(C, 0x4010, 3);
    MchBarRead32(C, 0x4000);
    MchBarRead64(C, 0x4008);
    BroadcastRankPerBitReg3(C, 0xFF, 0xA5A5A5A5u);
  });
  // Three direct writes plus four from the broadcast, one for each rank register. A broadcast
  // write counts once, however many lanes take the value.
  EXPECT_EQ(+C->Outputs.RegisterWriteCount, 3u + 4u);
  EXPECT_EQ(+C->Outputs.RegisterReadCount, 2u);
  std::vector<uint64_t> Broadcasts;
  for (const auto &W : Mem->Controller->Writes()) {
    // Leaves out the plain writes at 0x4000 and above, so only the broadcast addresses are
    // compared, in the order they were written.
    if (W.Offset >= MchBarRegs::kDataLaneBroadcast && W.Offset < MchBarRegs::kDataLaneRegionEnd) Broadcasts.push_back(W.Offset);
  }
  EXPECT_EQ(Broadcasts, (std::vector<uint64_t>{0x3650, 0x3654, 0x3658, 0x365C}));
  for (uint32_t Lane : {0x0050u, 0x015Cu, 0x1058u, 0x1154u}) EXPECT_EQ(Mem->Controller->Get(Lane), 0xA5A5A5A5u) << Lane;
  // Channel 1, rank 2, byte 3: 0x50 + 0x400 + 2 * 4 + 0x300 = 0x758.
  Run([&] { WriteRankPerBitReg3(C, 1, 2, 3, 0x1234); });
  EXPECT_EQ(Mem->Controller->Get(0x0758), 0x1234u);
}

TEST_F(EngineTest, HandshakesCompleteOrTimeOutAfterTheirBound) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  // 9 is neither of the two results, so the first check cannot pass on a value left from before
  // the call.
  UINT32 Status = 9;
  Run([&] { Status = RequestMcUpdateAndWait(C); });
  EXPECT_EQ(Status, 0u);
  Run([&] { Status = RequestMcControlAndWait(C); });
  EXPECT_EQ(Status, 0u);
  Mem->Controller->StuckUpdate = true;
  Mem->Controller->StuckControl = true;
  uint64_t Start = M->clock().Now();
  Run([&] { Status = RequestMcUpdateAndWait(C); });
  EXPECT_EQ(Status, 1u);
  // The clock counts nanoseconds, so the limit is 9990 ms, a little under the nominal bound.
  EXPECT_GE(M->clock().Now() - Start, 9'990'000'000ull);    // about 10000 ms of virtual time
  Run([&] { Status = RequestMcControlAndWait(C); });
  EXPECT_EQ(Status, 1u);
}

TEST_F(EngineTest, ClockConversions) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  Run([&] {
    // With reference selector 0 a ratio step is worth 266.67 MT/s (2133 / 8), with selector 1 it
    // is 200 MT/s (2400 / 12). A reference clock of 0 still gives a usable ratio, 9 for 2400.
    EXPECT_EQ(GetRatioForRate(C, 2133, 0, 100000000), 8u);
    EXPECT_EQ(GetRatioForRate(C, 2400, 1, 100000000), 12u);
    EXPECT_EQ(GetRatioForRate(C, 2400, 0, 0), 9u);
    EXPECT_EQ(GetRateForRatio(C, 8, 0, 100000000), 2133u);
    EXPECT_EQ(GetRateForRatio(C, 12, 1, 100000000), 2400u);
    // The period is in femtoseconds: 2400 MT/s is a 1200 MHz clock, or 833333 fs. Ratio 0 gives 0
    // rather than a division by zero.
    EXPECT_EQ(GetTckForRatio(C, 12, 1, 100000000), 833333u);
    EXPECT_EQ(GetTckForRatio(C, 0, 1, 100000000), 0u);
    // Set last because it stays in the context and would shift the conversions above. Ratio 6 then
    // counts as 6 * 2 + 1 = 13 half steps.
    C->Outputs.HalfStep = 1;
    EXPECT_EQ(GetRateForRatio(C, 6, 0, 100000000), 1733u);   // 13 half steps of 133 MHz
  });
}

TEST_F(EngineTest, FrequencyChangeChecksRatioRangeAndLockedRatio) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  struct Case { UINT8 Ratio; UINT8 Extension; UINT32 Status; } Cases[] = {
      {2, 0, MRC_CLOCK_CHANGE_FAILED}, {3, 0, MRC_SUCCESS}, {16, 0, MRC_CLOCK_CHANGE_FAILED}, {16, 1, MRC_SUCCESS}};
  for (const auto &K : Cases) {
    // Each case needs a fresh machine: a clock already running from the case before would be taken
    // as it is, and the requested ratio would not be tried.
    BootWithDimms({});
    C = NewContext();
    C->Inputs.BootFlow = MRC_FLOW_WARM;    // keeps the requested ratio as given
    C->Outputs.RequestedRatio = K.Ratio;
    C->Outputs.RatioExtension = K.Extension;
    UINT32 Status = 99;
    Run([&] { Status = ChangeMemoryFrequency(C); });
    EXPECT_EQ(Status, K.Status) << int(K.Ratio);
    if (K.Ratio == 16 && K.Extension) {
      uint32_t Request = uint32_t(Mem->Controller->Writes().back().Value);
      bool Found = false;
      for (const auto &W : Mem->Controller->Writes()) {
        // There is no break, so the last clock request written is the one checked.
        if (W.Offset == MchBarRegs::kClockRequest) { Request = uint32_t(W.Value); Found = true; }
      }
      ASSERT_TRUE(Found);
      // Ratio 16 is binary 10000. The mask covers bits 0 to 3 and bit 5, and the rate is 16 *
      // 266.67 = 4267.
      EXPECT_EQ(Request & 0x2F, 0x20u);      // ratio bit 4 in bit 5, low bits 0
      EXPECT_EQ(+C->Outputs.DataRate, 4267u);
    }
  }
}

TEST_F(EngineTest, FrequencyChangeFailsWhenTheClockLocksLowerAndSkipsWhenRunning) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  C->Outputs.DataRate = 2400;
  SetCfg32(C, MEMCFG_REFERENCE_CLOCK_HZ, 100000000u);
  // 2400 asks for ratio 9, but the model locks no higher than 8. The change must compare the
  // locked ratio with the requested one, not just see that a lock happened.
  Mem->Controller->MaxLockRatio = 8;
  UINT32 Status = 0;
  Run([&] { Status = ChangeMemoryFrequency(C); });
  EXPECT_EQ(Status, MRC_CLOCK_CHANGE_FAILED);
  EXPECT_EQ(+C->Outputs.RequestedRatio, 9);
  // The clock now runs at ratio 8: a later run takes it as it is, without a request.
  Mem->Controller->ClearWrites();
  C = NewContext();
  Run([&] { Status = ChangeMemoryFrequency(C); });
  EXPECT_EQ(Status, MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.RequestedRatio, 8);
  EXPECT_EQ(+C->Outputs.DataRate, 2133u);
  // The write log was cleared after the failed attempt, so it covers this run alone.
  EXPECT_TRUE(Mem->Controller->Writes().empty());
}

TEST_F(EngineTest, StuckClockRequestGives22) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  C->Outputs.DataRate = 2133;
  // The request never completes, so the routine has to give up by itself. It returns the same
  // status as for a ratio out of range or a low lock, and callers cannot tell these apart by it.
  Mem->Controller->StuckClockRequest = true;
  UINT32 Status = 0;
  Run([&] { Status = ChangeMemoryFrequency(C); });
  EXPECT_EQ(Status, MRC_CLOCK_CHANGE_FAILED);
}

TEST_F(EngineTest, ProcessorClasses) {
  // Steppings fold into classes that can differ from the raw number: 0x406E0 stepping 0 becomes 3,
  // and stepping 9 becomes 10. A class number has meaning only beside its family, as 0x806E0
  // stepping 12 also gives 10. The unknown 0x306C0 returns 1 with both classes 0 and variant 2.
  struct Case { UINT32 FamilyModel; UINT8 Stepping; UINT32 Result, Class, Stepclass, Variant; } Cases[] = {
      {0x406E0, 3, 0, 0x406E0, 3, 0},  {0x406E0, 0, 0, 0x406E0, 3, 0},  {0x406E0, 8, 0, 0x406E0, 8, 1},
      {0x406E0, 9, 0, 0x406E0, 10, 1}, {0x506E0, 2, 0, 0x506E0, 2, 0},  {0x506E0, 5, 0, 0x506E0, 12, 1},
      {0x806E0, 9, 0, 0x806E0, 9, 1},  {0x806E0, 12, 0, 0x806E0, 10, 1}, {0x906E0, 11, 0, 0x906E0, 11, 1},
      {0x906E0, 13, 0, 0x906E0, 12, 1}, {0x306C0, 3, 1, 0, 0, 2}};
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    UINT32 Result = 9;
    Run([&] { Result = ClassifyProcessor(C, K.FamilyModel, K.Stepping); });
    EXPECT_EQ(Result, K.Result);
    EXPECT_EQ(C->Inputs.FamilyModelClass, K.Class);
    EXPECT_EQ(C->Inputs.SteppingClass, K.Stepclass) << std::hex << K.FamilyModel << " " << int(K.Stepping);
    EXPECT_EQ(C->Inputs.EngineVariant, K.Variant);
  }
}

TEST_F(EngineTest, ChannelPopulatedAnswersOnlyForChannelsZeroAndOne) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  // Only channel 1 is marked, so channel 0 shows the answer for an untouched channel. Index 2 and
  // a null pointer must give false.
  C->Outputs.Channel[1].Status = 2;
  EXPECT_FALSE(IsChannelPopulated(&C->Outputs, 0));
  EXPECT_TRUE(IsChannelPopulated(&C->Outputs, 1));
  EXPECT_FALSE(IsChannelPopulated(&C->Outputs, 2));
  EXPECT_FALSE(IsChannelPopulated(nullptr, 1));
}

}  // namespace
