// The engine's closing work on unit contexts over the controller model: the
// DIMM energy tables and their programming, the power and thermal export,
// the two-DIMM workaround for early modules, the whole-rank memory test and
// scrub, the round-trip latency step on a trained walk (its guard and rank
// alignment, the model's shortest round trip, the failure), and the
// training results record with its entry in the shared HOB's GUID list.
#include "MemoryInitFixture.h"

#include "Spd/ChannelTiming.h"
#include "MemoryMap/FinalSteps.h"
#include "Engine/StepFunctions.h"

#include <Guid/MemoryTrainingData.h>
#include <Library/Addr32Lib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Register/HpetRegs.h>
#include <Register/McPowerRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace {

using namespace McPowerRegs;

struct DimmShape {
  UINT8 Width = 8, Ranks = 1, Density = 5, Module = 2, Ecc = 0;   // 8 Gb x8 by default
  UINT32 Rows = 65536;
  UINT16 Columns = 1024;
  UINT8 BankGroups = 4, Banks = 4;
};

class FinalStepsTest : public MemoryInitFixture {
protected:
  // A context with the given DIMMs per channel (an empty list leaves the channel unpopulated).
  MEMORY_INIT_CONTEXT *Build(UINT32 Type, UINT32 Rate, UINT32 Millivolts,
                             std::vector<std::vector<DimmShape>> Channels) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = Type;
    C->Outputs.DataRate = Rate;
    C->Outputs.ClockPeriod = Rate ? 2000000000u / Rate : 0;   // fs
    C->Outputs.ControllerStatus = 2;
    C->SaveData.Voltage[0] = Millivolts;
    for (UINT8 Ch = 0; Ch < Channels.size() && Ch < 2; Ch++) {
      if (Channels[Ch].empty()) continue;
      MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
      Out.Status = 2;
      Out.DimmCount = UINT8(Channels[Ch].size());
      for (UINT8 D = 0; D < Channels[Ch].size(); D++) {
        const DimmShape &S = Channels[Ch][D];
        MRC_DIMM_OUT &Dimm = Out.Dimm[D];
        Dimm.Status = 2;
        Dimm.DeviceWidth = S.Width;
        Dimm.Ranks = S.Ranks;
        Dimm.DensityCode = S.Density;
        Dimm.Ecc = S.Ecc;
        Dimm.Rows = S.Rows;
        Dimm.Columns = S.Columns;
        Dimm.BankGroups = S.BankGroups;
        Dimm.Banks = S.Banks;
        C->Inputs.Channel[Ch].Dimm[D].Spd[3] = S.Module;
        Out.RankPresent |= UINT8(((1u << S.Ranks) - 1) << (2 * D));
      }
    }
    return C;
  }
  UINT32 Reg(UINT32 Offset) { return UINT32(Mem->Controller->Get(Offset, 4)); }
  void SetReg(UINT32 Offset, UINT64 Value, UINT32 Width = 4) { Mem->Controller->Set(Offset, Width, Value); }
  UINT64 Writes() { return Mem->Controller->WindowWrites; }
};

const DIMM_ENERGY_ROW *Ddr3Row(UINT32 Key) {
  for (const DIMM_ENERGY_ROW &R : gDdr3DimmEnergyTable) {
    if (R.Key == Key) return &R;
  }
  return nullptr;
}

// ---- DIMM energy tables ---------------------------------------------------------------------

TEST_F(FinalStepsTest, Ddr3EnergyTableIsTheCrossProductInRange) {
  // Ranks fastest, then density, width, DIMM count, rate and module group.
  const UINT32 Modules[3][2] = {{3, 0}, {2, 0}, {2, 1}};   // type, ECC
  const UINT32 Rates[5] = {3, 5, 7, 9, 11};
  UINT32 Index = 0;
  for (auto &M : Modules)
    for (UINT32 Rate : Rates)
      for (UINT32 Count = 1; Count <= 2; Count++)
        for (UINT32 Width = 1; Width <= 2; Width++)
          for (UINT32 Density = 3; Density <= 4; Density++)
            for (UINT32 Ranks = 1; Ranks <= 2; Ranks++) {
              UINT32 Key = 2 | M[1] << 4 | M[0] << 5 | Width << 9 | Ranks << 12 | Count << 15 | Rate << 17 | Density << 21;
              ASSERT_EQ(gDdr3DimmEnergyTable[Index].Key, Key) << Index;
              Index++;
            }
  EXPECT_EQ(gDdr3DimmEnergyTable[0].Key, 0x669262u);
  EXPECT_EQ(gDdr3DimmEnergyTable[239].Key, 0x972452u);
  for (const DIMM_ENERGY_ROW &R : gDdr3DimmEnergyTable) {
    EXPECT_TRUE(R.ScaleClass >= 3 && R.ScaleClass <= 5) << std::hex << R.Key;
    EXPECT_TRUE(R.ReadEnergy >= 72 && R.ReadEnergy <= 218) << std::hex << R.Key;
    EXPECT_TRUE(R.WriteEnergy >= 117) << std::hex << R.Key;
    EXPECT_TRUE(R.ActivateEnergy >= 49 && R.ActivateEnergy <= 218) << std::hex << R.Key;
    EXPECT_TRUE(R.PowerDownEnergy >= 2 && R.PowerDownEnergy <= 10) << std::hex << R.Key;
    EXPECT_TRUE(R.IdleEnergy >= 3 && R.IdleEnergy <= 17) << std::hex << R.Key;
    EXPECT_TRUE(R.PowerFloor >= 5 && R.PowerFloor <= 34) << std::hex << R.Key;
  }
  // The measured rows stand as given.
  struct { UINT32 Key; UINT8 V[7]; } Measured[] = {
      {0x669262, {4, 86, 163, 105, 7, 13, 7}},  {0x66A262, {4, 84, 221, 103, 7, 11, 9}},
      {0x6A9462, {5, 141, 249, 201, 7, 15, 6}}, {0x769442, {5, 159, 253, 218, 5, 11, 10}},
      {0x772252, {3, 147, 163, 75, 3, 5, 30}},  {0x972452, {3, 149, 160, 69, 2, 3, 22}}};
  for (auto &M : Measured) {
    const DIMM_ENERGY_ROW *R = Ddr3Row(M.Key);
    ASSERT_NE(R, nullptr);
    UINT8 Got[7] = {R->ScaleClass, R->ReadEnergy, R->WriteEnergy, R->ActivateEnergy, R->PowerDownEnergy, R->IdleEnergy, R->PowerFloor};
    EXPECT_EQ(std::vector<UINT8>(Got, Got + 7), std::vector<UINT8>(M.V, M.V + 7)) << std::hex << M.Key;
  }
}

TEST_F(FinalStepsTest, ChannelPowerFloor) {
  struct { UINT8 Count, A, B, Floor; } Cases[] = {
      {2, 7, 10, 16}, {2, 30, 30, 30}, {2, 250, 247, 248}, {2, 8, 24, 16}, {1, 7, 10, 10}, {0, 0, 9, 9}};
  for (auto K : Cases) EXPECT_EQ(ComputeChannelPowerFloor(K.Count, K.A, K.B), K.Floor) << int(K.A) << "/" << int(K.B);
}

TEST_F(FinalStepsTest, EnergyValuesEdgeCases) {
  DimmShape So{8, 1, 3, 3};   // SO-DIMM x8, 1 rank, 2 Gb
  DimmShape SoEcc72 = So;
  SoEcc72.Module = 8;         // 72-bit small outline
  DimmShape EccX8{8, 2, 3, 2, 1};
  DimmShape So2 = So;
  struct Case {
    const char *Name;
    UINT32 Type, Rate, Mv;
    std::vector<std::vector<DimmShape>> Dimms;
    UINT32 Read0, Scale, Floor;   // channel 0's 0x426C, 0x5884, 0x5888
  } Cases[] = {
      {"DDR3 at 1500 mV: default row", MRC_TYPE_DDR3, 1067, 1500, {{So}}, 152, 2, 52},
      {"DDR3 at an unlisted rate: module row", MRC_TYPE_DDR3, 2400, 1350, {{So}}, 135, 3, 34},
      {"72-bit small outline as SO-DIMM", MRC_TYPE_DDR3, 1067, 1350, {{SoEcc72}}, 86, 4, 7},
      {"DDR4: its default row", MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}, {DimmShape{}}}, 200, 5, 0},
      {"LPDDR3 one channel", MRC_TYPE_LPDDR3, 1333, 1200, {{DimmShape{32, 2, 4, 0}}}, 169, 5, 6},
      {"LPDDR3 two channels", MRC_TYPE_LPDDR3, 1333, 1200, {{DimmShape{32, 2, 4, 0}}, {DimmShape{32, 2, 4, 0}}}, 169, 5,
       3 | 3 << 8},
  };
  for (auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Build(K.Type, K.Rate, K.Mv, K.Dimms);
    UINT32 Status = 1;
    Run([&] { Status = ProgramDimmEnergyValues(C); });
    EXPECT_EQ(Status, 0u) << K.Name;
    EXPECT_EQ(Reg(kReadEnergy) & 0xFF, K.Read0) << K.Name;
    EXPECT_EQ(Reg(kEnergyScale), K.Scale) << K.Name;
    EXPECT_EQ(Reg(kPowerFloor), K.Floor) << K.Name;
  }
  // Two DIMMs with classes 4 and 3: the class-4 DIMM's weights are halved with rounding.
  So2.Ranks = 1;
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR3, 2133, 1350, {{So2, EccX8}});
  Run([&] { ProgramDimmEnergyValues(C); });
  const DIMM_ENERGY_ROW *Fine = Ddr3Row(0x771262);     // SO-DIMM x8 1R, 2 DIMMs, 2133, 2 Gb
  const DIMM_ENERGY_ROW *Coarse = Ddr3Row(0x772252);   // ECC x8 2R, 2 DIMMs, 2133, 2 Gb
  ASSERT_TRUE(Fine && Coarse);
  ASSERT_EQ(Fine->ScaleClass, 4);
  EXPECT_EQ(Reg(kEnergyScale), 3u);
  EXPECT_EQ(Reg(kReadEnergy), UINT32((Fine->ReadEnergy + 1) >> 1) | UINT32(Coarse->ReadEnergy) << 8);
  EXPECT_EQ(Reg(kIdleEnergy), UINT32((Fine->IdleEnergy + 1) >> 1) | UINT32(Coarse->IdleEnergy) << 8);
  EXPECT_EQ(Reg(kPowerFloor), ComputeChannelPowerFloor(2, Fine->PowerFloor, Coarse->PowerFloor));
  // The user's own timings: nothing is written.
  C = Build(MRC_TYPE_DDR3, 1067, 1350, {{So}});
  C->MemoryConfig[MEMCFG_TIMING_PROFILE] = 1;
  UINT64 Before = Writes();
  UINT32 Status = 1;
  Run([&] { Status = ProgramDimmEnergyValues(C); });
  EXPECT_EQ(Status, 0u);
  EXPECT_EQ(Writes(), Before);
}

// ---- Power and thermal export, two-DIMM workaround -----------------------------------------

TEST_F(FinalStepsTest, PowerThermalRegisters) {
  for (bool PlatformEnergy : {false, true}) {
    MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}, {}});
    UINT8 *Cfg = C->MemoryConfig;
    SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT14 | BIT16 | BIT21 | BIT23 | BIT24 | BIT26 | (PlatformEnergy ? BIT20 : 0));
    for (UINTN I = 88; I < 140; I++) Cfg[I] = UINT8(I);
    Cfg[MEMCFG_POWER_DOWN_MODE] = 3;
    C->Outputs.DimmWorkaround[1] = 1;
    const UINT32 Sentinel = 0xA5A5A5A5u;
    for (UINT32 Ch = 0; Ch < 2; Ch++) {
      for (UINT32 R : {kIdleEnergy, kPowerDownEnergy, kActivateEnergy, kReadEnergy, kWriteEnergy, kChannelPowerControl}) {
        SetReg(McPowerRegs::Ch(R, Ch), Sentinel);
      }
    }
    SetReg(kEnergyScale, Sentinel);
    SetReg(kPowerFloor, Sentinel);
    SetReg(kPmControl, 0xFFFFFE00u | BIT5);
    Run([&] { ProgramPowerThermalRegisters(C); });
    EXPECT_EQ(Reg(kThermalLimitB), (90u & 3) << 22 | (91u & 0x1F) << 17 | (0x5F5Eu & 0x7FFF) | BIT15);
    EXPECT_EQ(Reg(kThermalLimitA), (88u & 3) << 22 | (89u & 0x1F) << 17 | (0x5D5Cu & 0x7FFF) | BIT31);
    EXPECT_EQ(Reg(kPowerBudgetA + 12), 0x6766u);
    EXPECT_EQ(Reg(kPowerBudgetB), 0x6968u);
    EXPECT_EQ(Reg(kMcControl), 0x8584u | BIT16);
    // Bits 16-24 of 0x4040 replaced on the populated channel only.
    EXPECT_EQ(Reg(McPowerRegs::Ch(kChannelPowerControl, 0)), (Sentinel & ~0x1FF0000u) | 135u << 16 | BIT24);
    EXPECT_EQ(Reg(McPowerRegs::Ch(kChannelPowerControl, 1)), Sentinel);
    // DDR4: bit 8 off (a workaround flag is set), bit 7 on (TrainingOptions bit 5 clear); bits 0-4 from the policy.
    EXPECT_EQ(Reg(kPmControl), 0xFFFFFE00u | BIT5 | BIT7 | BIT0 | 3u << 2 | BIT4);
    if (!PlatformEnergy) {
      EXPECT_EQ(Reg(kEnergyScale), Sentinel);
      EXPECT_EQ(Reg(kPowerFloor), Sentinel);
      EXPECT_EQ(Reg(kIdleEnergy), Sentinel);
      EXPECT_EQ(Reg(kWriteEnergy), Sentinel);
    } else {
      EXPECT_EQ(Reg(kEnergyScale), 137u & 7);
      EXPECT_EQ(Reg(kPowerFloor), 138u << 8 | 139u);
      EXPECT_EQ(Reg(kIdleEnergy), (113u & 0x3F) << 8 | (112u & 0x3F));
      EXPECT_EQ(Reg(kReadEnergy), 0x7D7Cu);
      EXPECT_EQ(Reg(McPowerRegs::Ch(kWriteEnergy, 1)), Sentinel);
    }
  }
}

struct EarlyModule {
  UINT8 Year, Week;
};
void PutIdentity(MEMORY_INIT_CONTEXT *C, UINT8 Ch, UINT8 D, EarlyModule M, bool DramMaker) {
  UINT8 *Spd = C->Inputs.Channel[Ch].Dimm[D].Spd;
  Spd[DramMaker ? 350 : 320] = 0x80;
  Spd[DramMaker ? 351 : 321] = 0xAD;
  Spd[323] = M.Year;
  Spd[324] = M.Week;
}

TEST_F(FinalStepsTest, EarlyModuleWorkaround) {
  struct Case {
    const char *Name;
    EarlyModule Module;
    bool TwoDimms;
    UINT8 Mode;   // the byte at +211
    bool Changes;
  } Cases[] = {
      {"week 44 of 2015", {0x15, 0x44}, true, 0, true},
      {"week 45 of 2015", {0x15, 0x45}, true, 0, false},
      {"a single-DIMM channel", {0x14, 0x01}, false, 0, false},
      {"registers only", {0x15, 0x10}, true, 1, true},
  };
  for (auto &K : Cases) {
    std::vector<DimmShape> Channel0 = K.TwoDimms ? std::vector<DimmShape>{{}, {}} : std::vector<DimmShape>{{}};
    MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {Channel0, {{}, {}}});
    PutIdentity(C, 0, K.TwoDimms ? 1 : 0, K.Module, K.TwoDimms);
    C->MemoryConfig[MEMCFG_EARLY_MODULE_MODE] = K.Mode;
    SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT15 | BIT20);
    SetCfg32(C, MEMCFG_TRAINING_OPTIONS, BIT5 | BIT0);
    SetReg(kChannelPowerDown, 0x40);
    for (UINT32 Ch = 0; Ch < 2; Ch++) SetReg(McPowerRegs::Ch(kDeviceWidthMap, Ch), 0xFFFFFFFFu);
    SetReg(kChannelPowerDownBroadcast, 0);
    UINT32 Status = 1;
    Run([&] { Status = ApplyEarlyHynixWorkaround(C); });
    EXPECT_EQ(Status, 0u) << K.Name;
    bool ConfigChanged = K.Changes && K.Mode == 0;
    EXPECT_EQ(Cfg32(C, MEMCFG_MEMORY_FLAGS), ConfigChanged ? UINT32(BIT16) : UINT32(BIT15 | BIT20)) << K.Name;
    EXPECT_EQ(C->MemoryConfig[MEMCFG_POWER_DOWN_MODE], ConfigChanged ? 2 : 0) << K.Name;
    EXPECT_EQ(Cfg32(C, MEMCFG_TRAINING_OPTIONS), K.Changes ? UINT32(BIT0) : UINT32(BIT5 | BIT0)) << K.Name;
    EXPECT_EQ(Reg(kChannelPowerDownBroadcast), K.Changes ? 0x41u : 0u) << K.Name;
    for (UINT32 Ch = 0; Ch < 2; Ch++) {
      EXPECT_EQ(Reg(McPowerRegs::Ch(kDeviceWidthMap, Ch)), K.Changes ? 0xFE0000FFu : 0xFFFFFFFFu) << K.Name;
      EXPECT_EQ(Reg(McPowerRegs::Ch(kChannelWorkaround, Ch)) & BIT8, K.Changes && K.Mode == 1 ? BIT8 : 0u) << K.Name;
    }
  }
}

TEST_F(FinalStepsTest, PlatformAnswersStepSeventyThroughItsHook) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}});
  void *Seen = nullptr;
  Host::SetMemoryFinalizeHook([&](void *Context) { Seen = Context; });
  Run([&] {
    IsStepSkipped(C, 69);
    EXPECT_EQ(Seen, nullptr);
    IsStepSkipped(C, STEP_ID_FINALIZE_NOTIFY);
  });
  EXPECT_EQ(Seen, C);
  Host::SetMemoryFinalizeHook(nullptr);
}

// ---- Memory test and scrub ------------------------------------------------------------------

TEST_F(FinalStepsTest, DensityCodes) {
  UINT32 Expected[16] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576, 3072, 6144, 18432, 0, 0, 0};
  for (UINT8 Code = 0; Code < 16; Code++) EXPECT_EQ(DensityCodeMbit(Code), Expected[Code]) << int(Code);
}

TEST_F(FinalStepsTest, MemoryTestChecksGeometryAndRestoresEcc) {
  // Density code 13 cannot be swept: the flag is set and no register is touched.
  DimmShape Odd;
  Odd.Density = 13;
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{Odd}, {DimmShape{}}});
  UINT64 Before = Writes();
  Run([&] { EXPECT_EQ(TestMemory(C), 0u); });
  EXPECT_EQ(C->Outputs.MemoryTestFailed, 1u);
  EXPECT_EQ(Writes(), Before);

  // 8 Gb x8 DIMMs of two ranks on both channels, with ECC: ranks 0 and 2 are swept.
  DimmShape Two;
  Two.Ranks = 2;
  C = Build(MRC_TYPE_DDR4, 2400, 1200, {{Two, Two}, {Two}});
  C->Outputs.EccEnabled = 1;
  for (UINT32 Ch = 0; Ch < 2; Ch++) SetReg(MchBarRegs::MadIntra(Ch), 0x3011);
  Mem->Controller->Eye.InjectedErrors = {0, 0};
  Run([&] { EXPECT_EQ(TestMemory(C), 0u); });
  EXPECT_EQ(C->Outputs.MemoryTestFailed, 0u);
  EXPECT_EQ(Mem->Controller->WholeRankRuns, 2u);
  for (UINT32 Ch = 0; Ch < 2; Ch++) {
    EXPECT_EQ(Reg(MchBarRegs::MadIntra(Ch)), 0x3011u);
    EXPECT_EQ(Reg(McTestRegs::TestControl(Ch)), 0x3000u);
  }
  // A test engine error sets the flag and still restores the registers.
  Mem->Controller->Eye.InjectedErrors = {0, 5};
  C = Build(MRC_TYPE_DDR4, 2400, 1200, {{Two}, {Two}});
  C->Outputs.EccEnabled = 1;
  Run([&] { EXPECT_EQ(TestMemory(C), 0u); });
  EXPECT_EQ(C->Outputs.MemoryTestFailed, 1u);
  EXPECT_EQ(Reg(MchBarRegs::MadIntra(1)), 0x3011u);
}

TEST_F(FinalStepsTest, OneDoneChannelOfTwoTimesOut) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}, {DimmShape{}}});
  // Only channel 0 takes part in the sweep; the wait asks for both.
  SetReg(McTestRegs::TestControl(0), 0x10001800, 8);
  SetReg(McTestRegs::CommandWord(0, 0), 0x400006);
  SetReg(McTestRegs::TestControl(1), 0, 8);
  UINT32 Status = 0;
  Run([&] { Status = RunTestAndWait(C, 3); });
  EXPECT_EQ(Status, MRC_POLL_TIMEOUT);
  Run([&] { Status = RunTestAndWait(C, 1); });
  EXPECT_EQ(Status, 0u);
}

TEST_F(FinalStepsTest, ScrubWritesEveryRankOnlyWhenAsked) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}, {DimmShape{}}});
  UINT64 Before = Writes();
  Run([&] { EXPECT_EQ(ScrubMemory(C), 0u); });
  EXPECT_EQ(Writes(), Before) << "no ECC, force bit or request: nothing touched";

  const UINT8 Marker = 0x5A;
  for (int Way = 0; Way < 3; Way++) {
    C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}, {DimmShape{}}});
    if (Way == 0) C->Outputs.EccEnabled = 1;
    if (Way == 1) C->Inputs.MemoryTestOptions = 1;
    if (Way == 2) C->Outputs.ScrubControl = MRC_SCRUB_REQUEST;
    for (UINT32 Ch = 0; Ch < 2; Ch++) SetReg(MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, Ch), 0x1200);
    M->dram().Write(0x100000, &Marker, 1);
    UINT64 Runs = Mem->Controller->WholeRankRuns;
    Run([&] { EXPECT_EQ(ScrubMemory(C), 0u) << Way; });
    UINT8 Byte = 0xFF;
    M->dram().Read(0x100000, &Byte, 1);
    EXPECT_EQ(Byte, 0) << Way;
    EXPECT_EQ(Mem->Controller->WholeRankRuns - Runs, 1u) << Way;
    EXPECT_TRUE(Reg(MchBarRegs::kMcInitState) & BIT3) << Way;
    for (UINT32 Ch = 0; Ch < 2; Ch++) {
      EXPECT_EQ(Reg(MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, Ch)), 0x1200u) << Way;
      EXPECT_EQ(Reg(McTestRegs::CommandWord(Ch, 0)), (8u - 1) | BIT22) << Way;   // 1024 columns / 8: highest bit 8 (counted from 1)
      EXPECT_EQ(Reg(McTestRegs::TestLoopCount(Ch)), 16u * 65536) << Way;
      // A requested validation scrub keeps the engine as the scrub left it.
      EXPECT_EQ(Reg(McTestRegs::TestControl(Ch)), Way == 2 ? 0x1800u : 0x3000u) << Way;
    }
  }
}

TEST_F(FinalStepsTest, ScrubErrorFailsWithItsPostCode) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}, {DimmShape{}}});
  C->Outputs.EccEnabled = 1;
  for (UINT32 Ch = 0; Ch < 2; Ch++) SetReg(MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, Ch), 0x34);
  Mem->Controller->Eye.InjectedErrors = {0, 1};
  UINT32 Status = 0;
  Run([&] { Status = ScrubMemory(C); });
  EXPECT_EQ(Status, MRC_TEST_ENGINE_ERROR);
  auto Codes = EngineCodes();
  ASSERT_FALSE(Codes.empty());
  EXPECT_EQ(Codes.back(), MRC_POST_SCRUB_FAILED);
  EXPECT_EQ(Reg(MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, 1)), 0x34u);
}

TEST_F(FinalStepsTest, DevicesOf128KRowsAreTestedAndScrubbedToTheirLastRow) {
  // 16 Gb x8 devices: 128K rows, more than a 16-bit row can count. The
  // memory test and the scrub wrap at the last row, not at row 65535.
  DimmShape Big;
  Big.Density = 6;
  Big.Rows = 131072;
  auto WrapRow = [&](UINT32 Ch) { return UINT32((Mem->Controller->Get(McTestRegs::TestWrapAddress(Ch), 8) >> 24) & 0x3FFFF); };
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{Big}, {Big}});
  C->Outputs.EccEnabled = 1;
  Run([&] { EXPECT_EQ(TestMemory(C), 0u); });
  EXPECT_EQ(C->Outputs.MemoryTestFailed, 0u);
  for (UINT32 Ch = 0; Ch < 2; Ch++) EXPECT_EQ(WrapRow(Ch), 131071u) << "memory test, channel " << Ch;
  C = Build(MRC_TYPE_DDR4, 2400, 1200, {{Big}, {Big}});
  C->Outputs.EccEnabled = 1;
  Run([&] { EXPECT_EQ(ScrubMemory(C), 0u); });
  for (UINT32 Ch = 0; Ch < 2; Ch++) {
    EXPECT_EQ(WrapRow(Ch), 131071u) << "scrub, channel " << Ch;
    EXPECT_EQ(Reg(McTestRegs::TestLoopCount(Ch)), 16u * 131072) << Ch;
  }
}

// ---- Round-trip latency ------------------------------------------------------------------------

TEST_F(FinalStepsTest, RoundTripGuardAndLaggingRanks) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_LPDDR3, 1600, 1200, {{DimmShape{32, 2, 4, 0}}});
  EXPECT_EQ(GetRoundTripGuard(C), 25600 / 625 + 25);
  C->Outputs.MemoryType = MRC_TYPE_DDR4;
  EXPECT_EQ(GetRoundTripGuard(C), 25);

  struct Case {
    const char *Name;
    std::vector<DimmShape> Dimms;
    UINT32 ReadToRead;               // bits 29:24 and 21:16 of the saved 0x400C
    std::array<UINT8, 4> Before, After;
  } Cases[] = {
      {"single rank", {DimmShape{}}, 0, {40, 0, 0, 0}, {40, 0, 0, 0}},
      {"m = 4: slack 0", {DimmShape{8, 2}, DimmShape{8, 2}}, 4u << 24 | 6u << 16, {40, 43, 44, 41}, {44, 44, 44, 44}},
      {"m = 6: slack 4", {DimmShape{8, 2}, DimmShape{8, 2}}, 7u << 24 | 6u << 16, {40, 43, 44, 39}, {40, 43, 44, 40}},
  };
  for (auto &K : Cases) {
    C = Build(MRC_TYPE_DDR4, 2400, 1200, {K.Dimms});
    GetRegisterCopies(C)->Channel[0].SavedTurnaround[0] = K.ReadToRead;
    for (UINT8 R = 0; R < 4; R++) C->Outputs.Channel[0].Training.RoundTripLatency[R] = K.Before[R];
    Run([&] { RaiseLaggingRanks(C); });
    std::array<UINT8, 4> Got;
    for (UINT8 R = 0; R < 4; R++) Got[R] = C->Outputs.Channel[0].Training.RoundTripLatency[R];
    EXPECT_EQ(Got, K.After) << K.Name;
  }
}

// The model's read path that the step sweeps against: the receive position and
// the read FIFO's hand-over, on LPDDR3 where each byte runs on its sub-channel's clock.
TEST_F(FinalStepsTest, ReadFifoModelFollowsTheRoundTripAndTheBytesClock) {
  Host::MemoryControllerModel &Mc = *Mem->Controller;
  Host::DramEyeModel &E = Mc.Eye;
  E.Lpddr3 = true;
  auto Set = [&](UINT32 RoundTrip, UINT32 Io, UINT32 Clock0, UINT32 Clock1) {
    SetReg(McTimingRegs::kRoundTripLatency, RoundTrip);
    SetReg(McTimingRegs::kIoLatency, Io);
    SetReg(McTestRegs::kClockTiming, Clock0 | Clock1 << 7);
  };
  auto Position = [&](UINT32 Byte, double Delay) { return E.ReceivePosition(Mc, 0, 0, Byte, Delay); };
  auto Slack = [&](UINT32 Byte, double Delay) { return E.ReadOutSlack(Mc, 0, 0, Byte, Delay); };
  Set(50, 8, 64, 64);
  EXPECT_FALSE(Slack(0, 300).has_value()) << "no frame before the first strobe-sampling test";
  E.LatencyReference[0][0] = 40;
  const double P0 = Position(0, 300), P4 = Position(4, 300), S0 = *Slack(0, 300), S4 = *Slack(4, 300);
  // Both latencies one clock longer: the receiver opens where it did, the data waits 64 units more.
  Set(51, 9, 64, 64);
  EXPECT_DOUBLE_EQ(Position(0, 300), P0);
  EXPECT_DOUBLE_EQ(*Slack(0, 300), S0 + 64);
  // Sub-channel 1's clock and byte 4's delay 20 later: the DRAM answers 20 later,
  // the receiver follows it, the FIFO's hand-over does not; bytes 0-3 stay.
  Set(50, 8, 64, 84);
  EXPECT_DOUBLE_EQ(Position(4, 320), P4);
  EXPECT_DOUBLE_EQ(*Slack(4, 320), S4 - 20);
  EXPECT_DOUBLE_EQ(Position(0, 300), P0);
  EXPECT_DOUBLE_EQ(*Slack(0, 300), S0);
}

// What a row of the walk below runs on the live context (the test's own code).
std::function<void(MEMORY_INIT_CONTEXT *)> gRoundTripProbe;
UINT32 RunRoundTripProbe(MEMORY_INIT_CONTEXT *C) {
  if (gRoundTripProbe) gRoundTripProbe(C);
  return MRC_SUCCESS;
}
UINT32 EndRoundTripWalk(MEMORY_INIT_CONTEXT *C) {
  RunRoundTripProbe(C);
  return MRC_POLL_TIMEOUT;   // ends the walk here
}

struct RankLatency {
  bool Present = false;
  INT32 RoundTrip = 0, Io = 0;
  double Slack = 0;   // the model's read-out slack of the rank's latest byte
};
using ChannelLatencies = std::array<std::array<RankLatency, 4>, 2>;

// The trained cold walk on the fixture's DIMMs (two channels, one two-rank DDR4
// DIMM each): the engine's own rows up to the round-trip step, which runs
// between two looks at the ranks' latencies and the model's read FIFO.
TEST_F(FinalStepsTest, RoundTripStepShortensEachRankToTheModelsMinimumPlusTheGuard) {
  auto Look = [&](MEMORY_INIT_CONTEXT *C, ChannelLatencies &Out) {
    Host::MemoryControllerModel &Mc = *Mem->Controller;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 R = 0; R < 4; R++) {
        RankLatency &L = Out[Ch][R];
        L.Present = (C->Outputs.Channel[Ch].RankPresent & (1u << R)) != 0;
        if (!L.Present) continue;
        L.RoundTrip = C->Outputs.Channel[Ch].Training.RoundTripLatency[R];
        L.Io = C->Outputs.Channel[Ch].Training.IoLatency[R];
        L.Slack = 1e9;
        for (UINT8 B = 0; B < (Mc.Eye.EccLane[Ch] ? 9 : 8); B++) {
          UINT32 Rx = UINT32(Mc.Get(MchBarRegs::DataLane(Ch, B, McTestRegs::RxRankTiming(R)), 4));
          std::optional<double> Slack = Mc.Eye.ReadOutSlack(Mc, Ch, R, B, double(Rx & McTestRegs::kRxRcvEnMask));
          ASSERT_TRUE(Slack.has_value());
          L.Slack = std::min(L.Slack, *Slack);
        }
      }
    }
  };
  std::vector<MEMORY_INIT_STEP> Table;
  ChannelLatencies Before{}, After{};
  UINT32 Guard = 0;
  for (UINTN Index = 0; Index < MEMORY_INIT_STEP_COUNT; Index++) {
    const MEMORY_INIT_STEP &Row = gMemoryInitStepTable[Index];
    if (Row.PostCode == 0xDD3F) {
      Table.push_back({RunRoundTripProbe, 0xDDF1, 75, 1, Row.FlowMask, 255});
      Table.push_back(Row);
      Table.push_back({EndRoundTripWalk, 0xDDF2, 75, 1, Row.FlowMask, 255});
      break;
    }
    Table.push_back(Row);
  }
  int Looks = 0;
  gRoundTripProbe = [&](MEMORY_INIT_CONTEXT *C) {
    Look(C, Looks++ == 0 ? Before : After);
    Guard = GetRoundTripGuard(C);
  };
  SetTrainingStepTable(Table.data(), Table.size());
  Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
  Mem->Controller->Eye.WriteCycles = true;
  RunMemoryInit();
  SetTrainingStepTable(nullptr, 0);
  gRoundTripProbe = nullptr;
  ASSERT_EQ(Looks, 2) << "the step ran and the walk went on";
  EXPECT_EQ(Guard, 25u);
  std::vector<uint16_t> Codes = EngineCodes();
  EXPECT_NE(std::find(Codes.begin(), Codes.end(), 0xDD3F), Codes.end()) << "enable bit 24 is set";

  for (UINT8 R = 0; R < 4; R++) {
    // The sweep's range for the rank: from the longest round trip down to where the smallest IO latency reaches 0.
    INT32 Longest = 0, Shortest = 15;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      if (!Before[Ch][R].Present) continue;
      Longest = std::max(Longest, Before[Ch][R].RoundTrip);
      Shortest = std::min(Shortest, Before[Ch][R].Io);
    }
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      const RankLatency &B = Before[Ch][R], &A = After[Ch][R];
      if (!B.Present) continue;
      // The FIFO's slack moves 64 units per round-trip clock; the guard delays the data by 25.
      INT32 Minimum = B.RoundTrip - INT32(std::floor(B.Slack / 64));
      INT32 WithGuard = B.RoundTrip - INT32(std::floor((B.Slack - Guard) / 64));
      ASSERT_GT(B.Slack, 64.0 + Guard) << "the trained rank has clocks to spare";
      EXPECT_EQ(A.RoundTrip, std::max(WithGuard, Longest - Shortest)) << int(Ch) << int(R);
      EXPECT_LT(A.RoundTrip, B.RoundTrip) << int(Ch) << int(R);
      EXPECT_GE(A.RoundTrip, Minimum) << int(Ch) << int(R);
      EXPECT_EQ(A.Io, B.Io - (B.RoundTrip - A.RoundTrip)) << "IO latency moves with it";
      // Reads pass at the new round trip, with the guard's delay too.
      EXPECT_GE(A.Slack, double(Guard)) << int(Ch) << int(R);
      EXPECT_LT(A.Slack, 64.0 + Guard) << int(Ch) << int(R);
    }
  }
}

TEST_F(FinalStepsTest, RoundTripStepWithoutAWindowFailsAndLeavesItsSettings) {
  // An untrained channel has no read window at all: the sweep cannot qualify.
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}});
  C->Outputs.Channel[0].Training.RoundTripLatency[0] = 40;
  C->Outputs.Channel[0].Training.IoLatency[0] = 4;
  C->Inputs.RoundTripStepFlag = 1;
  SetReg(MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, 0), 0x1200);
  UINT32 Status = 0;
  Run([&] { Status = OptimizeRoundTripLatency(C); });
  EXPECT_EQ(Status, MRC_NO_LATENCY_WINDOW);
  EXPECT_EQ(C->Inputs.RoundTripStepFlag, 0u);
  EXPECT_EQ(Reg(MchBarRegs::ChannelRegister(MchBarRegs::kChannelPmConfig, 0)), 0x12FFu);
}

// ---- Training results record -------------------------------------------------------------------

UINT16 Get16(const UINT8 *P, size_t At) { return UINT16(P[At] | P[At + 1] << 8); }

TEST_F(FinalStepsTest, ResultsRecordBytes) {
  // Channel 0: DIMM 0 with two ranks, DIMM 1 with one; channel 1 empty; no ECC.
  DimmShape Two;
  Two.Ranks = 2;
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{Two, DimmShape{}}, {}});
  MEMORY_INIT_OUTPUTS &O = C->Outputs;
  std::memcpy(O.EngineVersion, "\x03\x01\x00\x07", 4);
  O.PerBitSearch = 0xFF;
  O.HostBridgeDeviceId = 0x1918;
  O.HostBridgeRevision = 7;
  MRC_TRAINING_CACHE &T = O.Channel[0].Training;
  for (UINT8 R = 0; R < 3; R++) {
    for (UINT8 K = 0; K < 8; K++) T.RankMarginSummary[R][K] = UINT8(10 * R + K);
    for (UINT8 B = 0; B < 9; B++) {
      for (UINT8 K = 0; K < 8; K++) T.ByteMarginSummary[R][B][K] = UINT8(20 + B + (K & 1) * (9 - B) + K / 2);
      T.RcvEnDelay[R][B] = UINT16(300 + B);
      T.ReadStrobeDelayA[R][B] = UINT8(30 + B);
      T.ReadStrobeDelayB[R][B] = UINT8(40 + B);
      T.TxDataDelay[R][B] = UINT16(0x1C0 + B);
    }
    T.IoLatency[R] = 4;
    T.RoundTripLatency[R] = UINT8(50 + R);
    T.ControlValue[0][R] = UINT8(60 + R);
  }
  T.CommandGroup1[0] = 70;
  for (UINT8 K = 0; K < 7; K++) O.Channel[0].ModeRegisters[0][1][K] = UINT16(0x100 + K);
  for (UINT8 D = 0; D < 2; D++) C->Inputs.Channel[0].Dimm[D].Spd[100] = UINT8(0xE0 + D);

  std::vector<UINT8> Record(TRAINING_RESULTS_RECORD_SIZE + 16, 0xEE);
  std::fill(Record.begin(), Record.begin() + TRAINING_RESULTS_RECORD_SIZE, 0);
  UINT8 *Shared = nullptr;
  UINT32 Status = 9;
  Run([&] {
    Shared = static_cast<UINT8 *>(BuildGuidHob(&gMemoryInitSharedHobGuid, 164));
    std::memset(Shared, 0, 164);
    Shared[0] = 2;   // two GUIDs listed before
    C->Inputs.SharedHob = Shared;
    Status = FillTrainingResultsRecord(C, Record.data());
  });
  ASSERT_EQ(Status, 0u);
  const UINT8 *R = Record.data();
  EXPECT_EQ(std::memcmp(R, &gMemoryInitWorkHobGuid, 16), 0);
  const UINT8 WorkGuid[16] = {0x94, 0x67, 0x3F, 0xCE, 0x83, 0x48, 0x2C, 0x49,
                              0x8D, 0xBA, 0x2F, 0xC0, 0x98, 0x44, 0x77, 0x10};
  EXPECT_EQ(std::memcmp(R, WorkGuid, 16), 0);
  EXPECT_EQ(Get16(R, 0x10) | Get16(R, 0x12) << 16, 0x235Du);
  EXPECT_EQ(std::vector<UINT8>(R + 0x16, R + 0x1E), (std::vector<UINT8>{7, 0, 1, 3, 1, 2, 2, 2}));
  EXPECT_EQ(Get16(R, 0x1E), 0x4812);
  EXPECT_EQ(Get16(R, 0x20) | Get16(R, 0x22) << 16, 0xFFFFFFFFu);
  EXPECT_EQ(R[0x24], 1);
  EXPECT_EQ(Get16(R, 0x25), 0x1918);
  EXPECT_EQ(R[0x27], 7);
  EXPECT_EQ(Get16(R, 0x28), 240);
  EXPECT_EQ(Get16(R, 0x2A), 1200);
  EXPECT_EQ(R[0x2C], 16);
  EXPECT_EQ(Get16(R, 0x2D), 800000 / 1200);
  EXPECT_EQ(Get16(R, 0x2F), 780000 / 1200);
  EXPECT_EQ(Get16(R, 0x33), 0x1010);
  // The CRC-16 over the record with its own field 0.
  std::vector<UINT8> Copy(R, R + TRAINING_RESULTS_RECORD_SIZE);
  Copy[0x14] = Copy[0x15] = 0;
  UINT16 Crc = 0;
  ComputeSpdCrc16(Copy.data(), TRAINING_RESULTS_RECORD_SIZE, &Crc);
  EXPECT_EQ(Get16(R, 0x14), Crc);
  EXPECT_EQ(Record[TRAINING_RESULTS_RECORD_SIZE], 0xEE) << "nothing past the record";
  // The GUID entered at 4 + 16 x 2 of the shared HOB, the count now 3.
  EXPECT_EQ(Get16(Shared, 0), 3);
  EXPECT_EQ(std::memcmp(Shared + 4 + 32, WorkGuid, 16), 0);

  // Channel 0's block, DIMM 0, rank 0.
  const UINT8 *Ch0 = R + 0x35;
  EXPECT_EQ(Get16(Ch0, 0), 0x0201);
  const UINT8 *D0 = Ch0 + 2;
  EXPECT_EQ(D0[0], 1);
  const UINT8 *Rank0 = D0 + 1;
  EXPECT_EQ(Get16(Rank0, 0), 0x0101);
  EXPECT_EQ(Rank0[2], 1);
  // Byte margins: left = 20 + B + K/2, right = left + (9 - B): byte 8 is most balanced
  // but without ECC only bytes 0-7 count: byte 7 (difference 2), read timing 27/29.
  EXPECT_EQ(Rank0[3], 27);
  EXPECT_EQ(Rank0[4], 29);
  EXPECT_EQ(Rank0[7], 0);  // command left, right
  EXPECT_EQ(Rank0[8], 1);
  EXPECT_EQ(Rank0[9], 4);  // receive enable
  EXPECT_EQ(Rank0[17], 3); // command Vref left, right
  EXPECT_EQ(Rank0[18], 2);
  // 64 bit entries, the ECC entries untouched.
  EXPECT_EQ(Rank0[19 + 8 * 63], 27);
  EXPECT_EQ(Rank0[19 + 8 * 64], 0);
  const UINT8 *Strobes = Rank0 + 595;
  EXPECT_EQ(Get16(Strobes, 2 * 17), 308);
  EXPECT_EQ(Strobes[72 + 4], 32);
  EXPECT_EQ(Strobes[72 + 5], 42);
  EXPECT_EQ(Strobes[90 + 0], 7);
  EXPECT_EQ(Strobes[108], 70);
  EXPECT_EQ(Strobes[109], 60);
  EXPECT_EQ(Strobes[113], 4);
  EXPECT_EQ(Strobes[114], 50);
  // Rank 1 (the second block of DIMM 0) carries MR0-MR6 on each lane.
  const UINT8 *Rank1 = Rank0 + 836;
  EXPECT_EQ(Get16(Rank1, 710), 0x100);
  EXPECT_EQ(Get16(Rank1, 710 + 2 * (7 * 8 + 6)), 0x106);
  // The 0xFF bytes and the SPD after the two rank blocks.
  const UINT8 *Tail = D0 + 1 + 2 * 836;
  EXPECT_EQ(Tail[0], 0xFF);
  EXPECT_EQ(Tail[63], 0xFF);
  EXPECT_EQ(Tail[64 + 100], 0xE0);
  // DIMM 1 has a single rank: its second rank block stays untouched.
  const UINT8 *D1 = D0 + 2249;
  EXPECT_EQ(D1[0], 1);
  EXPECT_EQ(Get16(D1 + 1, 0), 0x0101);
  EXPECT_TRUE(std::all_of(D1 + 1 + 836, D1 + 1 + 2 * 836, [](UINT8 B) { return B == 0; }));
  EXPECT_EQ(D1[1 + 2 * 836 + 64 + 100], 0xE1);
  // Channel 1 is not populated: its block stays zero.
  EXPECT_TRUE(std::all_of(R + 0x11C9, R + TRAINING_RESULTS_RECORD_SIZE, [](UINT8 B) { return B == 0; }));
}

TEST_F(FinalStepsTest, ResultsRecordNeedsRoomInTheSharedList) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}});
  std::vector<UINT8> Record(TRAINING_RESULTS_RECORD_SIZE, 0);
  UINT8 *Shared = nullptr;
  UINT32 Status = 0;
  Run([&] {
    // Another producer's HOB of the same GUID, already full.
    Shared = static_cast<UINT8 *>(BuildGuidHob(&gMemoryInitSharedHobGuid, 4 + 16 * 3));
    std::memset(Shared, 0, 4 + 16 * 3);
    Shared[0] = 3;
    C->Inputs.SharedHob = Shared;
    Status = FillTrainingResultsRecord(C, Record.data());
  });
  EXPECT_EQ(Status, 1u);
  EXPECT_EQ(Get16(Shared, 0), 3);
  EXPECT_EQ(Get16(Record.data(), 0x10), 0) << "no size without the GUID entry";
  C->Inputs.SharedHob = nullptr;
  Run([&] { Status = FillTrainingResultsRecord(C, Record.data()); });
  EXPECT_EQ(Status, 1u);
}

TEST_F(FinalStepsTest, PublishedAddressInTheController) {
  MEMORY_INIT_CONTEXT *C = Build(MRC_TYPE_DDR4, 2400, 1200, {{DimmShape{}}});
  UINT8 *Work = nullptr;
  Run([&] {
    Work = static_cast<UINT8 *>(BuildGuidHob(&gMemoryInitWorkHobGuid, MEMORY_INIT_WORK_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE)));
    std::memset(Work, 0, MEMORY_INIT_WORK_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE));
    C->Inputs.WorkHob = Work;
    C->Inputs.SharedHob = BuildGuidHob(&gMemoryInitSharedHobGuid, 164);
    std::memset(C->Inputs.SharedHob, 0, 164);
    EXPECT_EQ(PublishTrainingResults(C), 0u);
  });
  EXPECT_EQ(Reg(MchBarRegs::kTrainingResultsAddress), 0u) << "the switch is off";
  C->Inputs.ResultsRecordEnabled = TRUE;
  Run([&] { EXPECT_EQ(PublishTrainingResults(C), 0u); });
  EXPECT_EQ(Reg(MchBarRegs::kTrainingResultsAddress), PtrToAddr32(Work));
  EXPECT_EQ(std::memcmp(Work, &gMemoryInitWorkHobGuid, 16), 0);
}

}  // namespace
