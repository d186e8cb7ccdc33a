// The DDR I/O step: its register trace on the default board (golden), the
// lane stagger, unpopulated channels, the early-stepping toggles, the drive
// word's divisors and the compensation code.
#include "MemoryInitFixture.h"

#include "Spd/ChannelTiming.h"
#include "Optimizer/Electrical.h"
#include "Engine/StepFunctions.h"

#include <Register/DdrIoRegs.h>
#include <Register/McTimingRegs.h>

#include <cstdio>
#include <sstream>

namespace {

using namespace DdrIoRegs;

class DdrIoTest : public MemoryInitFixture {
protected:
  // Both channels with one two-rank DDR4-2133 DIMM at 1200 mV; the clock change skipped.
  MEMORY_INIT_CONTEXT *Populated() {
    MEMORY_INIT_CONTEXT *C = NewContext();
    Host::SetMemoryStepVeto([](uint32_t Id) { return Id == STEP_ID_CHANGE_MEMORY_CLOCK; });
    C->Outputs.MemoryType = MRC_TYPE_DDR4;
    C->Outputs.DataRate = 2133;
    C->Outputs.ClockPeriod = 938000;
    C->Outputs.BytesPerChannel = 8;
    C->Inputs.CpuFamilyModel = 0x506E0;
    C->Inputs.CpuStepping = 2;
    C->Inputs.IoSupplyMv = 950;
    C->SaveData.Voltage[0] = 1200;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      Out.Status = 2;
      Out.DimmCount = 1;
      Out.RankPresent = 3;
      Out.Dimm[0].Status = 2;
      Out.Dimm[0].Ranks = 2;
      Out.Dimm[0].DeviceWidth = 8;
      Out.Dimm[0].SizeMb = 8192;
      Out.Timing[0][TIMING_TCK_LOW] = UINT16(938000 & 0xFFFF);
      Out.Timing[0][TIMING_TCK_HIGH] = UINT16(938000 >> 16);
      Out.Timing[0][TIMING_TCL] = 15;
      Out.Timing[0][TIMING_TCWL] = 11;
      Out.Timing[0][TIMING_NMODE] = 1;
    }
    return C;
  }
  uint32_t Reg(uint32_t Offset) { return uint32_t(Mem->Controller->Get(Offset, 4)); }
  UINT32 RunStep(MEMORY_INIT_CONTEXT *C) {
    UINT32 Status = 99;
    Run([&] { Status = InitDdrIo(C); });
    return Status;
  }
  size_t WritesOf(uint32_t Offset) {
    size_t Count = 0;
    for (const auto &E : M->trace().Select({Host::TraceKind::Mmio})) {
      if (E.Write && E.Address == AddressMap::kMchBarDefault + Offset) Count++;
    }
    return Count;
  }
};

// The step's controller writes on the default board, in order, from its post
// code to the next one.
TEST_F(DdrIoTest, DefaultBoardRegisterTrace) {
  ASSERT_EQ(RunMemoryInit(), EFI_SUCCESS);
  std::ostringstream Out;
  bool Inside = false;
  uint64_t High = 0;
  size_t Lines = 0;
  for (const auto &E : M->trace().Events()) {
    if (E.Kind == Host::TraceKind::Io && E.Write && E.Address == 0x81) High = E.Value;
    if (E.Kind == Host::TraceKind::Io && E.Write && E.Address == 0x80) {
      if (Inside && High == 0xDD) break;
      Inside = High == 0xDD && E.Value == 0x23;
      continue;
    }
    if (!Inside || E.Kind != Host::TraceKind::Mmio || !E.Write) continue;
    if (E.Address < AddressMap::kMchBarDefault || E.Address >= AddressMap::kMchBarDefault + 0x8000) continue;
    char Line[64];
    std::snprintf(Line, sizeof Line, "%04x.w%u <- %0*llx\n", unsigned(E.Address - AddressMap::kMchBarDefault),
                  unsigned(E.Width * 8), int(E.Width * 2), (unsigned long long)E.Value);
    Out << Line;
    Lines++;
  }
  ASSERT_GT(Lines, 100u);
  ExpectGolden("DdrIoTrace.txt", Out.str());
}

// The lane stagger spreads 2 x tCL - 6 over the bytes in the order 0, 4, 1,
// 5, 2, 6, 3, 7, 8; with ECC the ninth byte takes order 8 and the division is by 9.
TEST_F(DdrIoTest, LaneStaggerWithAndWithoutEcc) {
  for (UINT8 Bytes : {8, 9}) {
    MEMORY_INIT_CONTEXT *C = Populated();
    C->Outputs.BytesPerChannel = Bytes;
    ASSERT_EQ(RunStep(C), MRC_SUCCESS);
    const UINT32 Order[9] = {0, 4, 1, 5, 2, 6, 3, 7, 8};
    for (UINT8 B = 0; B < Bytes; B++) {
      uint32_t Word = Reg(MchBarRegs::DataLane(1, B, McTimingRegs::kLaneControl));
      EXPECT_EQ(Word & 0x1F, (Order[B] * 24 / Bytes) & 0x1F) << int(Bytes) << " bytes, byte " << int(B);
      EXPECT_EQ(uint32_t(Pass.RegisterCopies.Channel[1].SavedLaneControl[B]), Word);
      EXPECT_EQ(Word & kLaneControlDdr4, kLaneControlDdr4);
    }
  }
}

// An unpopulated channel still gets its rank byte and zeroed rank enables; its
// lanes are set up only on a group A processor.
TEST_F(DdrIoTest, UnpopulatedChannel) {
  for (UINT32 FamilyModel : {0x506E0u, 0x406E0u}) {
    MEMORY_INIT_CONTEXT *C = Populated();
    C->Inputs.CpuFamilyModel = FamilyModel;
    C->Inputs.CpuStepping = 3;
    C->Outputs.Channel[1].Status = 0;
    C->Outputs.Channel[1].RankPresent = 0;
    for (uint32_t R : {kDataRankEnable, kLaneRankConfig, kCommandRankEnable}) Mem->Controller->Set(R + 0x100, 4, 0xFF);
    Mem->Controller->Set(MchBarRegs::DataLane(1, 3, McTimingRegs::kLaneControl), 4, 0);
    Mem->Controller->Set(McTimingRegs::Ch(kRankControl, 1), 4, 0xFF);
    M->trace().Clear();
    ASSERT_EQ(RunStep(C), MRC_SUCCESS);
    EXPECT_EQ(WritesOf(McTimingRegs::Ch(kRankControl, 1)), 1u);
    EXPECT_EQ(Reg(McTimingRegs::Ch(kRankControl, 1)) & 0xFF, 0u);
    for (uint32_t R : {kDataRankEnable, kLaneRankConfig, kCommandRankEnable}) EXPECT_EQ(Reg(R + 0x100), 0u);
    EXPECT_EQ(Reg(kDataRankEnable), 3u);
    bool GroupA = FamilyModel == 0x406E0;
    EXPECT_EQ(Reg(MchBarRegs::DataLane(1, 3, McTimingRegs::kLaneControl)) != 0, GroupA) << std::hex << FamilyModel;
    EXPECT_EQ(Reg(McTimingRegs::Ch(McTimingRegs::kPrechargeActivate, 1)), 0u);
  }
}

TEST_F(DdrIoTest, EarlySteppingsToggleTheTrainingControl) {
  struct Case { UINT32 FamilyModel; UINT8 Stepping; size_t Writes; };
  const Case Cases[] = {{0x406E0, 0, 1 + 254 * 4}, {0x406E0, 1, 1 + 254 * 4}, {0x406E0, 2, 1},
                        {0x506E0, 0, 1 + 254 * 4}, {0x506E0, 1, 1}, {0x906E0, 0, 1}};
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated();
    C->Inputs.CpuFamilyModel = K.FamilyModel;
    C->Inputs.CpuStepping = K.Stepping;
    M->trace().Clear();
    ASSERT_EQ(RunStep(C), MRC_SUCCESS);
    EXPECT_EQ(WritesOf(kTrainControlAll), K.Writes) << std::hex << K.FamilyModel << " stepping " << int(K.Stepping);
  }
}

// The drive word divides by VDD - 950 and by Vin - (VDD - 950): a profile
// voltage that makes either zero or negative gives that field its cap 127.
TEST_F(DdrIoTest, DriveWordAtExtremeSupplies) {
  struct Case { UINT32 Vdd; uint32_t Up, Down; };
  // W = (50000 / 469) x 10 = 1060.
  const Case Cases[] = {{1200, 4, 1}, {950, 127, 1060 / 950},
                        {1900, 1060 / 950, 127}, {2000, 1060 / 1050, 127}};
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated();
    C->SaveData.Voltage[0] = K.Vdd;
    C->Inputs.Board16[4] = 10;
    ASSERT_EQ(RunStep(C), MRC_SUCCESS) << K.Vdd;
    uint32_t Word = Reg(kCompControlA);
    EXPECT_EQ((Word >> kCompControlAUpShift) & 0x7F, K.Up) << K.Vdd;
    EXPECT_EQ((Word >> kCompControlADownShift) & 0x7F, K.Down) << K.Vdd;
  }
}

TEST_F(DdrIoTest, CompensationCodeIsTheNearestPairSum) {
  struct Case { INT32 X; UINT8 Code; };
  const Case Cases[] = {{0, 0}, {250, 4}, {-187, 10}, {500, 36}, {-250, 9}, {93, 55}, {2000, 0}, {260, 4}};
  for (const Case &K : Cases) EXPECT_EQ(ComputeCompensationCode(K.X), K.Code) << K.X;
}

// A third compensation target of 0 (a board input) makes E 0: the divisors
// 2 x E and E count as 1 instead of faulting.
TEST_F(DdrIoTest, TerminationCompensationWithAZeroTarget) {
  MEMORY_INIT_CONTEXT *C = Populated();
  C->Inputs.CpuFamilyModel = 0x406E0;
  C->Inputs.CpuStepping = 3;
  C->Outputs.Channel[1].Status = 0;
  Pass.RegisterCopies.CompTermination = 0x860002;
  UINT16 Termination = 0, Processor = 0;
  Run([&] {
    Termination = GetDimmImpedanceOhms(C, 0, 0, OptDimmDrive, FALSE, 0);
    Processor = GetCpuImpedanceOhms(C, 0, 0, 0, 4, FALSE, 0, FALSE, 0, 0);
    ApplyTerminationCompensation(C);
  });
  // VDD 1200, UI 469, Vin 950: F = 600000 / 1, the Field2 divisor 350000 / 1.
  int64_t D = Processor == 0 && Termination == 0 ? 1 : Termination;
  int64_t G = ((1200 * 29800 / (469 * 192)) * 1000 + 1200 * 64000 / (2 * (Processor + D))) >> 5;
  uint32_t Field1 = G / 600000 >= 8 ? 15 : uint32_t(G / 600000) * 2;
  uint32_t Field2 = G / 350000 >= 16 ? 31 : uint32_t(G / 350000) * 2;
  EXPECT_EQ(Reg(kCompTermination), 0x860002u | Field1 << 8 | Field2 << 12) << "termination " << Termination;
  EXPECT_EQ(uint32_t(Pass.RegisterCopies.CompTermination), Reg(kCompTermination));
}

}  // namespace
