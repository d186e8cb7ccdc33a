// The final configuration, save, restore and hand-over steps on the
// controller model: the hand-over's write trace, the range list, the
// self-refresh park between passes and its bounded waits, the mode-register
// shadows per memory type, the seeds, and the register images.
#include "MemoryInitFixture.h"

#include <Devices/Cpu/CpuModels.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/McHandOverRegs.h>

#include <sstream>

#include "MemoryMap/HandOver.h"
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

using namespace McHandOverRegs;

namespace {

class HandOverTest : public MemoryInitFixture {
protected:
  void SetUp() override {
    MemoryInitFixture::SetUp();
    C = NewContext();
    C->Inputs.EngineVariant = 1;
    C->Outputs.MemoryType = MRC_TYPE_DDR4;
    for (UINT8 Channel = 0; Channel < 2; Channel++) {
      C->Outputs.Channel[Channel].Status = 2;
      C->Outputs.Channel[Channel].RankPresent = 0x3;
      C->Outputs.Channel[Channel].Dimm[0].Status = 2;
    }
    C->Outputs.ControllerStatus = 2;
    MEMORY_MAP &Map = C->Outputs.State.Map;
    Map.Tolud = 2048;
    Map.TotalMemory = 16384;
    Map.RemapEnabled = 1;
    Map.RemapBase = 4096;
    Map.Touud = 16384 + 2048;
    Map.PrmrrBase = 1920;
    C->Inputs.PrmrrMb = 64;
  }
  // Runs Body in a boot; returns the controller and host-bridge writes it made, one a line.
  std::string Writes(const std::function<void()> &Body) {
    size_t Start = M->trace().Events().size();
    Run(Body);
    std::ostringstream Out;
    const auto &Events = M->trace().Events();
    for (size_t I = Start; I < Events.size(); I++) {
      const Host::TraceEvent &E = Events[I];
      if (!E.Write) continue;
      bool Mch = E.Kind == Host::TraceKind::Mmio && E.Address >= AddressMap::kMchBarDefault &&
                 E.Address < AddressMap::kMchBarDefault + 0x8000;
      if (Mch || E.Kind == Host::TraceKind::Pci) Out << E.ToText() << "\n";
    }
    return Out.str();
  }
  uint64_t Reg(uint32_t Offset, uint32_t Width = 4) { return Mem->Controller->Get(Offset, Width); }
  UINT32 Step(UINT32 (*Function)(MEMORY_INIT_CONTEXT *)) {
    UINT32 Status = 0xFFFF;
    Run([&] { Status = Function(C); });
    return Status;
  }
  MEMORY_INIT_CONTEXT *C = nullptr;
};

// Range registers, normal operation, the lock (0x50FC, slot 44, the host
// bridge's locks with +55 and 0x5880 bit 5), the wait, 0x5F08 and the marker.
TEST_F(HandOverTest, EnterNormalOperationWritesTheGoldenTrace) {
  C->Outputs.RangeCount = 2;
  C->Outputs.Ranges[0] = 0x12345640ull;        // below the remap base
  C->Outputs.Ranges[1] = 0x2C0000000ull;       // remapped DRAM (11 GB)
  C->MemoryConfig[55] = 1;
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT19);
  std::string Locked;
  Locked = Writes([&] { EXPECT_EQ(EnterNormalOperation(C), 0u); });
  ExpectGolden("enter-normal-operation.txt", Locked);
  EXPECT_EQ(PrmrrCalls(), (std::vector<std::pair<uint32_t, uint32_t>>{{1920u << 20, 64u << 20}}));
  EXPECT_EQ(Reg(RangeRegister(0), 8), 0x12345640ull | kRangeValid);
  EXPECT_EQ(Reg(RangeRegister(1), 8), 0x2C0000000ull | kRangeValid | kRangeRemapped);
  EXPECT_NE(Reg(kInitState) & kInitStateNormalDone, 0u);
  EXPECT_EQ(Reg(MchBarRegs::kMcUpdate), kUpdateDone);
  EXPECT_EQ(Reg(MchBarRegs::kWarmStartMarker, 8), 1u);
  EXPECT_NE(Reg(kPowerControl) & kPowerControlFlag19, 0u);

  // Without +55 neither the host bridge's locks nor the 0x5880 copy.
  C->MemoryConfig[55] = 0;
  std::string Open = Writes([&] { EXPECT_EQ(EnterNormalOperation(C), 0u); });
  EXPECT_EQ(Open.find("pci.w"), std::string::npos) << Open;
  EXPECT_EQ(Open.find("fed15880"), std::string::npos) << Open;
  // Pass 0 of the two-pass mode hands nothing over.
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  Pass.Pass = 0;
  EXPECT_EQ(Writes([&] { EXPECT_EQ(EnterNormalOperation(C), 0u); }), "");
}

TEST_F(HandOverTest, HandOverWaitsAreBounded) {
  Mem->Controller->NeverNormalOperation = true;
  EXPECT_EQ(Step(EnterNormalOperation), MRC_FAILURE);
  EXPECT_EQ(Reg(MchBarRegs::kWarmStartMarker, 8), 0u);
  // The self-refresh park with a DRAM that never reports self-refresh.
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  Pass.Pass = 0;
  Mem->Controller->SelfRefreshUnreported = true;
  EXPECT_EQ(Step(SelfRefreshBetweenPasses), MRC_POLL_TIMEOUT);
}

// Pass 0 parks the DRAM in self-refresh (0x5074 bit 8 holds: a restored
// controller cannot start); pass 1 leaves it; a DRAM reset ends it too.
TEST_F(HandOverTest, SelfRefreshBetweenPassesParksTheDram) {
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  C->MemoryConfig[MEMCFG_TEST_TIMING] = 0x40;
  Pass.Pass = 0;
  EXPECT_EQ(Step(SelfRefreshBetweenPasses), 0u);
  EXPECT_EQ(Reg(kStatus) & kStatusSelfRefresh, kStatusSelfRefresh);
  EXPECT_EQ(Reg(kInitState) & (kSelfRefreshEntry | kInitStateOperate), kInitStateOperate);
  EXPECT_EQ(C->MemoryConfig[MEMCFG_TEST_TIMING], 0x40);   // only while the test timing was programmed
  EXPECT_EQ(Step(StartRestoredController), MRC_FAILURE);
  Pass.Pass = 1;
  EXPECT_EQ(Step(SelfRefreshBetweenPasses), 0u);
  EXPECT_EQ(Reg(kStatus) & kStatusSelfRefresh, 0u);
  EXPECT_EQ(Step(StartRestoredController), 0u);
  Pass.Pass = 0;
  EXPECT_EQ(Step(SelfRefreshBetweenPasses), 0u);
  Run([&] { Mem->Controller->DramResetPin(0); });
  EXPECT_EQ(Reg(kStatus) & kStatusSelfRefresh, 0u);
}

// Two equal addresses program one register; an address outside DRAM is
// dropped; random entries are drawn inside DRAM, and an entry whose draws
// all land outside is dropped after 16 (two random values a draw).
TEST_F(HandOverTest, RangeListFromConfigurationAndRandomDraws) {
  auto Put = [&](UINT8 Count, std::vector<UINT64> Values) {
    C->MemoryConfig[143] = Count;
    for (size_t I = 0; I < Values.size(); I++) std::memcpy(C->MemoryConfig + 144 + 8 * I, &Values[I], 8);
  };
  Put(3, {0x10000040ull | 0x3F, 0x10000040ull | (1ull << 45), 0xC0000000ull});   // the third is in the MMIO hole
  Run([&] { LoadRangeList(C); });
  ASSERT_EQ(C->Outputs.RangeCount, 1);
  EXPECT_EQ(C->Outputs.Ranges[0], 0x10000040ull);
  Writes([&] { ProgramRangeRegisters(C); });
  EXPECT_EQ(Reg(RangeRegister(0), 8), 0x10000040ull | kRangeValid);
  EXPECT_EQ(Reg(RangeRegister(1), 8), 0u);

  struct Case { UINT8 Selector, Count; } Cases[] = {{5, 1}, {8, 4}, {12, 4}};
  for (const Case &K : Cases) {
    Put(K.Selector, {});
    Run([&] { LoadRangeList(C); });
    EXPECT_EQ(C->Outputs.RangeCount, K.Count) << int(K.Selector);
    for (UINT8 I = 0; I < C->Outputs.RangeCount; I++) {
      EXPECT_FALSE(IsAddressOutsideDram(C, C->Outputs.Ranges[I]));
      EXPECT_EQ(C->Outputs.Ranges[I] & 0x3F, 0u);
    }
  }
  static uint32_t Draws = 0;
  Services.GetRandom32 = [](UINT32 *Value) {
    Draws++;
    *Value = 0xFFFFFFFFu;   // 16 GB - 64: above the top of upper DRAM here
  };
  C->Outputs.State.Map.Touud = 12288;
  Put(6, {});
  Run([&] { LoadRangeList(C); });
  EXPECT_EQ(C->Outputs.RangeCount, 0);
  EXPECT_EQ(Draws, 2u * 2 * 16);
}

struct ShadowCase {
  UINT32 Type;
  std::vector<std::pair<uint32_t, uint32_t>> Lanes;   // (lane, register 0x60 of channel 0)
  std::vector<std::pair<uint32_t, uint32_t>> Registers;
};

// Mode-register values MR n of rank r = 0x100 x r + n (DDR3/DDR4), the
// shadows per memory type; DDR4 device values 0x10 + device.
// Rank 0 absent: the first present rank is 1; 2400 MT/s (UI 416 ps).
TEST_F(HandOverTest, ModeRegisterShadowsPerMemoryType) {
  ShadowCase Cases[] = {
      {MRC_TYPE_DDR4,
       {{0, 0x10000}, {1, 0x1010100}, {4, 0x1020002}, {5, 0x3020202}, {6, 0x1050005}, {7, 0x3050205}},
       {{kShadowMr0Mr1, 0x1010100}, {kShadowMr2Mr3, 0x1030102}, {kShadowMr4Mr5, 0x1050104}, {kShadowMr6, 0x106},
        {kShadowRefreshControl, 0x100000 | 0x40047F | (181u << 24)}}},
      {MRC_TYPE_DDR3,
       {{0, 0x10000}, {3, 0x3010300}, {4, 0x1020002}, {6, 0}},
       {{kShadowMr0Mr1, 0x1010100}, {kShadowMr2Mr3, 0x1030102}, {kShadowMr4Mr5, 0}, {kShadowRefreshControl, 0x10000F}}},
      {MRC_TYPE_LPDDR3,
       {{0, 0x20001}, {1, 0x1020101}, {2, 0x70003}, {3, 0x1070103}},
       {{kShadowLpddr, 0x07030201}, {kShadowRefreshControl, 0x1F0000}}},
  };
  for (const ShadowCase &K : Cases) {
    SetUp();
    for (UINT8 Rank = 0; Rank < 4; Rank++) {
      for (UINT8 Mr = 0; Mr < 8; Mr++) C->Outputs.Channel[0].ModeRegisters[Rank / 2][Rank & 1][Mr] = UINT16(0x100 * Rank + Mr);
      for (UINT8 Device = 0; Device < 9; Device++) C->Outputs.Channel[0].DeviceVref[Rank][Device] = UINT8(0x10 + Device);
    }
    C->Outputs.Channel[0].RankPresent = 0x6;
    C->Outputs.ClockPeriod = 833000;
    C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
    C->Outputs.MemoryType = K.Type;
    EXPECT_EQ(Step(ProgramModeRegisterShadows), 0u);
    for (auto [Lane, Value] : K.Lanes) {
      EXPECT_EQ(Reg(MchBarRegs::DataLane(0, Lane, 0x60)), Value) << "type " << K.Type << " lane " << Lane;
    }
    for (auto [Offset, Value] : K.Registers) {
      EXPECT_EQ(Reg(Offset), Value) << "type " << K.Type << " register " << std::hex << Offset;
    }
    uint64_t Devices = K.Type == MRC_TYPE_DDR4 ? 0x1716151413121110ull : 0;
    EXPECT_EQ(Reg(ShadowDeviceVref(1), 8), Devices) << K.Type;
    EXPECT_EQ(Reg(ShadowDeviceVref(0), 8), 0u) << "an absent rank keeps no device values";
  }
}

// The scrambler and the row-hammer seeds come from the platform's seeded
// random numbers, in the order the steps draw them.
TEST_F(HandOverTest, ScramblerAndRowHammerSeedsFromTheSeededGenerator) {
  uint32_t State = 0x12345678u;
  auto Next = [&] { return State = State * 1103515245u + 12345u; };
  C->Outputs.MemoryType = MRC_TYPE_DDR3;
  SetCfg32(C, MEMCFG_TRAINING_OPTIONS, BIT0);
  C->MemoryConfig[196] = 0x5;
  // Channel 0's DIMM from the maker 0xFE02 (SPD 117-118), channel 1's untested activates.
  C->Inputs.Channel[0].Dimm[0].Spd[117] = 0x02;
  C->Inputs.Channel[0].Dimm[0].Spd[118] = 0xFE;
  C->Outputs.Channel[0].Dimm[0].MaxActivateCode = 3;
  C->Outputs.Channel[1].Dimm[0].MaxActivateCode = 0;
  EXPECT_EQ(Step(ConfigureRowHammerRefresh), 0u);
  for (UINT8 Channel = 0; Channel < 2; Channel++) {
    uint64_t Low = Next(), High = Next();
    EXPECT_EQ(Reg(Ch(kRowHammerSeed, Channel), 8), High << 32 | Low);
  }
  EXPECT_EQ(Reg(Ch(kRowHammerConfig, 0)), (5u << 6) | BIT1 | BIT14 | BIT23);
  EXPECT_EQ(Reg(Ch(kRowHammerConfig, 1)), (5u << 6) | BIT1);
  EXPECT_EQ(Reg(Ch(kRowHammerControl, 0)) & kRowHammerUntested, 0u);
  EXPECT_EQ(Reg(Ch(kRowHammerControl, 1)) & kRowHammerUntested, kRowHammerUntested);
  EXPECT_NE(Reg(0x4028) & kChannelFeaturesHold, 0u);

  // The final settings: asks the platform about ids 70 and 71, scrambles each channel.
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT3);
  C->Outputs.EccEnabled = 1;
  EXPECT_EQ(Step(FinalizeControllerSettings), 0u);
  for (UINT8 Channel = 0; Channel < 2; Channel++) {
    EXPECT_EQ(Reg(Scrambler(Channel)), (Next() & 0xFFFF) * 2 + kScramblerBase);
    EXPECT_EQ(Reg(MchBarRegs::MadIntra(Channel)) & kMadIntraEccBits, kMadIntraEccBits);
  }
  const auto &Queries = Host::MemoryStepQueries();
  EXPECT_NE(std::find(Queries.begin(), Queries.end(), uint32_t(STEP_ID_FINALIZE_NOTIFY)), Queries.end());
  EXPECT_NE(std::find(Queries.begin(), Queries.end(), uint32_t(STEP_ID_TURNAROUND_OVERRIDES)), Queries.end());
  // DDR4 channels are left to the DRAM's own mitigation.
  C->Outputs.MemoryType = MRC_TYPE_DDR4;
  EXPECT_EQ(Writes([&] { ConfigureRowHammerRefresh(C); }), "");
}

// The save step's register images per pass (two-pass mode: no image A in pass
// 0, image B per pass) and its new fields; the restore writes the lists back
// equal to the images, image B of pass 1 in pass 1, and takes LPDDR3's
// write-latency set from the MR2 shadow.
TEST_F(HandOverTest, SavedImagesPerPassAndTheirRestore) {
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  C->Outputs.Channel[0].DimmCount = 1;
  C->Outputs.Channel[0].Status = 0x07000002;   // byte 7 of the controller record
  C->Outputs.State.LpddrOdtActive = 1;
  C->Outputs.State.LpddrCommandTrained = 1;
  C->Outputs.RangeCount = 1;
  C->Outputs.Ranges[0] = 0x4000;
  std::vector<UINT32> ListA(CountSavedRegisters(0)), ListB(CountSavedRegisters(1));
  EXPECT_EQ(ListA.size(), 344u);
  EXPECT_EQ(ListB.size(), 382u);
  GetSavedRegisterList(0, ListA.data(), UINT32(ListA.size()));
  GetSavedRegisterList(1, ListB.data(), UINT32(ListB.size()));
  size_t Timing = size_t(std::find(ListB.begin(), ListB.end(), 0x4000u) - ListB.begin());
  ASSERT_LT(Timing, ListB.size());
  Mem->Controller->Set(0x4000, 4, 0xB0B0);
  Mem->Controller->Set(0x1800, 4, 0xA0A0);   // list A's first register
  Pass.Pass = 0;
  EXPECT_EQ(Step(CollectSaveData), 0u);
  MEMORY_TRAINING_SAVE_DATA &S = C->SaveData;
  EXPECT_EQ(S.RegisterImageA[0], 0u);
  EXPECT_EQ(S.RegisterImageB0[Timing], 0xB0B0u);
  Mem->Controller->Set(0x4000, 4, 0xB1B1);
  Pass.Pass = 1;
  EXPECT_EQ(Step(CollectSaveData), 0u);
  EXPECT_EQ(S.RegisterImageA[0], 0xA0A0u);
  EXPECT_EQ(S.RegisterImageB0[Timing], 0xB0B0u);
  EXPECT_EQ(S.RegisterImageB1[Timing], 0xB1B1u);
  EXPECT_EQ(S.ControllerByte7, 0x07);
  EXPECT_EQ(S.Channels[0].Value, 1u);
  EXPECT_EQ(S.TerminationFlag, 1);
  EXPECT_EQ(S.LpddrCommandFlag, 1);
  EXPECT_EQ(S.RangeCount, 1);
  EXPECT_EQ(S.Ranges[0], 0x4000u);

  // Images of distinct values (bit 3 clear: no lane sampling pulse), restored in pass 1.
  std::vector<UINT32> A(ListA.size()), B(ListB.size());
  for (UINT32 I = 0; I < A.size(); I++) S.RegisterImageA[I] = A[I] = (I << 12) | 0x100;
  for (UINT32 I = 0; I < B.size(); I++) {
    S.RegisterImageB0[I] = 0xDEAD0000;
    S.RegisterImageB1[I] = B[I] = (I << 12) | 0x200;
  }
  auto Lpddr = std::find(ListB.begin(), ListB.end(), kShadowLpddr);
  ASSERT_NE(Lpddr, ListB.end());
  size_t At = size_t(Lpddr - ListB.begin());
  S.RegisterImageB1[At] = B[At] = 0x5C << kShadowMr2Shift;
  C->Outputs.MemoryType = MRC_TYPE_LPDDR3;
  std::ostringstream Want;
  char Line[64];
  for (size_t I = 0; I < A.size(); I++) {
    std::snprintf(Line, sizeof Line, "mmio.w32 %08llx <- %08x\n", (unsigned long long)(AddressMap::kMchBarDefault + ListA[I]), A[I]);
    Want << Line;
  }
  for (size_t I = 0; I < B.size(); I++) {
    std::snprintf(Line, sizeof Line, "mmio.w32 %08llx <- %08x\n", (unsigned long long)(AddressMap::kMchBarDefault + ListB[I]), B[I]);
    Want << Line;
  }
  std::string Got = Writes([&] { EXPECT_EQ(RestoreSavedRegisters(C), 0u); });
  EXPECT_EQ(Got.substr(0, Want.str().size()), Want.str());
  EXPECT_EQ(C->Outputs.State.LpddrWriteLatencySetB, 1);
}

// The power report: two budget values to the processor's mailbox, not in pass 0 of the two-pass mode.
TEST_F(HandOverTest, DramPowerBudgetGoesToTheMailbox) {
  Host::CpuModels Cpu = Host::InstallCpuModels(*M, *H);
  C->SaveData.Voltage[0] = 1200;
  C->MemoryConfig[194] = 1;
  C->MemoryConfig[190] = 100;                        // factor 100: 2 x 1200 x 100 / 1000 = 240 -> 61
  C->MemoryConfig[192] = 0x10;
  C->MemoryConfig[193] = 0x27;                       // factor 10000: 24000 -> 6144
  EXPECT_EQ(Step(ReportDramPowerBudget), 0u);
  std::vector<std::pair<uint32_t, uint32_t>> Sent;
  for (const auto &Command : Cpu.Mailboxes->Commands()) Sent.push_back({Command.Command, Command.Data});
  EXPECT_EQ(Sent, (std::vector<std::pair<uint32_t, uint32_t>>{{0x20, 61}, {0x120, 6144}}));
  EXPECT_EQ(Cpu.Mailboxes->PcuValues()[0x120], 6144u);
  // The one-pass mode cycles self-refresh before the hand-over and says so.
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 1;
  EXPECT_EQ(Step(EnterNormalOperation), 0u);
  EXPECT_EQ(Cpu.Mailboxes->Commands().back().Command, CpuMailboxRegs::kPcuSelfRefreshCycled);
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  Pass.Pass = 0;
  size_t Before = Cpu.Mailboxes->Commands().size();
  EXPECT_EQ(Step(ReportDramPowerBudget), 0u);
  EXPECT_EQ(Cpu.Mailboxes->Commands().size(), Before);
}

}  // namespace
