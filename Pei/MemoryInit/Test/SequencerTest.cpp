// The step table's walk: flow masks, passes, skip rules, restarts and the
// second pass, with recording steps and with the real table.
#include "MemoryInitFixture.h"

namespace {

// Filled by Recording on every call. The first member stays 0 there, so tests read post codes from
// port 80 through Codes() and use this log for the pass numbers.
std::vector<std::pair<UINT16, UINT32>> gLog;    // post code, pass
// One entry is used up per step that actually runs, so a row the walk skips takes none. Line the
// list up with executed steps, not with table rows.
std::vector<UINT32> gStatuses;                  // statuses handed out in order (then 0)

// A step receives only the context, which is why its log and its scripted statuses live in
// globals.
UINT32 Recording(MEMORY_INIT_CONTEXT *C) {
  gLog.push_back({0, C->PassRecord->Pass});
  if (gStatuses.empty()) return 0;
  UINT32 S = gStatuses.front();
  gStatuses.erase(gStatuses.begin());
  return S;
}
// Writes the outputs before Recording picks the status, so the marks are in place even when this
// very step asks for a restart.
UINT32 MarkOutputs(MEMORY_INIT_CONTEXT *C) {
  C->Outputs.DataRate = 1234;
  C->Outputs.SharedHob = 0x5000;
  C->Outputs.HandOff[0] = 0x6000;
  C->Outputs.HandOff[1] = 0x7777;      // not a hand-off word
  return Recording(C);
}

// Flow bits only. Each row adds its own STEP_PASS bits, which decide whether it runs in pass 0,
// pass 1 or both.
constexpr UINT32 kAll = STEP_FLOW_COLD | STEP_FLOW_FAST | STEP_FLOW_WARM | STEP_FLOW_S3;

class SequencerTest : public MemoryInitFixture {
protected:
  void SetUp() override {
    MemoryInitFixture::SetUp();
    // The globals outlive a single test, so leftovers would shift the next test's statuses.
    gLog.clear();
    gStatuses.clear();
    C = NewContext();
    C->Inputs.EngineVariant = 1;
  }
  // Clears port 80 first, so Codes() covers this walk alone. The context is not reset: outputs and
  // counters carry over from one Walk to the next within a test. The 0xFFFF start value shows up
  // if the lambda never stores a status.
  UINT32 Walk(std::vector<MEMORY_INIT_STEP> Table) {
    UINT32 Status = 0xFFFF;
    M->port80().Clear();
    Run([&] { Status = RunTrainingStepsWith(C, Table.data(), Table.size()); });
    return Status;
  }
  std::vector<uint16_t> Codes() {
    std::vector<uint16_t> Out;
    for (const auto &P : M->port80().PostCodes()) Out.push_back(uint16_t(P.Value));
    return Out;
  }
  MEMORY_INIT_CONTEXT *C = nullptr;
};

TEST_F(SequencerTest, TrainingModesSelectPassesAndRows) {
  std::vector<MEMORY_INIT_STEP> Table = {
      {Recording, 0xDD01, 100, 1, kAll | STEP_PASS0 | STEP_PASS1, 255},
      {Recording, 0xDD02, 101, 1, kAll | STEP_PASS1, 255},
      {Recording, 0xDD03, 102, 1, kAll | STEP_PASS0, 255},
  };
  struct Case { UINT8 Mode; std::vector<uint16_t> Codes; std::vector<UINT32> Passes; } Cases[] = {
      {0, {0xDD01, 0xDD02, 0xDD03}, {1, 1, 1}},               // pass bits ignored, Pass reads 1
      {1, {0xDD01, 0xDD03}, {0, 0}},                          // one pass 0
      {2, {0xDD01, 0xDD02}, {1, 1}},                          // pass 1 only
      {3, {0xDD01, 0xDD03, 0xDD01, 0xDD02}, {0, 0, 1, 1}},    // both passes
  };
  for (const auto &K : Cases) {
    gLog.clear();
    C->MemoryConfig[MEMCFG_TRAINING_MODE] = K.Mode;
    EXPECT_EQ(Walk(Table), 0u);
    EXPECT_EQ(Codes(), K.Codes) << int(K.Mode);
    std::vector<UINT32> Passes;
    for (auto &E : gLog) Passes.push_back(E.second);
    EXPECT_EQ(Passes, K.Passes) << int(K.Mode);
  }
}

// The null row matches both flows yet leaves no post code and does not count as a step run. Under
// S3 it is the only match, so the walk returns 1 instead of 0.
TEST_F(SequencerTest, FlowMaskSelectsRowsAndEmptyWalkGivesOne) {
  std::vector<MEMORY_INIT_STEP> Table = {
      {Recording, 0xDD01, 100, 1, STEP_FLOW_COLD | STEP_PASS1, 255},
      {Recording, 0xDD02, 100, 1, STEP_FLOW_WARM | STEP_PASS1, 255},
      {nullptr, 0xDD03, 100, 1, kAll | STEP_PASS1, 255},
  };
  C->Inputs.BootFlow = MRC_FLOW_WARM;
  EXPECT_EQ(Walk(Table), 0u);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0xDD02}));
  C->Inputs.BootFlow = MRC_FLOW_S3;
  EXPECT_EQ(Walk(Table), 1u);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(SequencerTest, RestartRebuildsOutputsAndHappensOncePerPass) {
  std::vector<MEMORY_INIT_STEP> Table = {
      {MarkOutputs, 0xDD01, 100, 1, kAll | STEP_PASS0 | STEP_PASS1, 255},
      {Recording, 0xDD02, 100, 1, kAll | STEP_PASS0 | STEP_PASS1, 1},   // first walk of a pass only
      {Recording, 0xDD03, 100, 1, kAll | STEP_PASS0 | STEP_PASS1, 255},
  };
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 1;
  // Traced: DD01 and DD02 take 0, DD03 asks for a restart, DD01 takes 0 again, DD02 is skipped by
  // its limit of 1, and DD03 asks once more. That second request is not honoured but returned to
  // the caller.
  gStatuses = {0, 0, MRC_RESTART, 0, MRC_RESTART};
  EXPECT_EQ(Walk(Table), MRC_RESTART);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0xDD01, 0xDD02, 0xDD03, 0xDD01, 0xDD03}));
  // Unary plus hands EXPECT_EQ a promoted temporary instead of a reference to the field, and makes
  // a byte-sized value print as a number.
  EXPECT_EQ(+C->Outputs.Restarted, 1);
  EXPECT_EQ(+C->Outputs.DataRate, 0u);          // cleared again after the second request
  // The HOB pointers survive a restart: the results step still finds its work record.
  EXPECT_EQ(+C->Outputs.SharedHob, 0x5000u);
  EXPECT_EQ(+C->Outputs.HandOff[0], 0x6000u);
  // MarkOutputs stored 0x7777 here on both walks, so 0 proves that only selected words are carried
  // over. Size, by contrast, has to be filled in again after the clearing.
  EXPECT_EQ(+C->Outputs.HandOff[1], 0u);
  EXPECT_EQ(+C->Outputs.Size, MEMORY_INIT_OUTPUTS_SIZE);
  EXPECT_EQ(C->Inputs.RetryCount, 2);
  // A restart that then succeeds ends with 0.
  gStatuses = {MRC_RESTART};
  EXPECT_EQ(Walk(Table), 0u);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0xDD01, 0xDD01, 0xDD03}));
}

// Mode 3 would give four codes on success. The failing first step leaves one, so both the rest of
// pass 0 and the whole of pass 1 are dropped.
TEST_F(SequencerTest, FailureEndsTheWalkAndTheSecondPass) {
  std::vector<MEMORY_INIT_STEP> Table = {
      {Recording, 0xDD01, 100, 1, kAll | STEP_PASS0 | STEP_PASS1, 255},
      {Recording, 0xDD02, 100, 1, kAll | STEP_PASS0 | STEP_PASS1, 255},
  };
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  gStatuses = {MRC_SPD_UNUSABLE};
  EXPECT_EQ(Walk(Table), MRC_SPD_UNUSABLE);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0xDD01}));
}

// MarkOutputs runs in pass 0 only and the pass 1 step leaves Outputs alone, so the final values
// show what was cleared or kept between the passes.
TEST_F(SequencerTest, SecondPassKeepsOnlyTheHandOffWords) {
  std::vector<MEMORY_INIT_STEP> Table = {
      {MarkOutputs, 0xDD01, 100, 1, kAll | STEP_PASS0, 255},
      {Recording, 0xDD02, 100, 1, kAll | STEP_PASS1, 255},
  };
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = 3;
  EXPECT_EQ(Walk(Table), 0u);
  EXPECT_EQ(+C->Outputs.DataRate, 0u);
  EXPECT_EQ(+C->Outputs.SharedHob, 0x5000u);
  EXPECT_EQ(+C->Outputs.HandOff[0], 0x6000u);
  EXPECT_EQ(+C->Outputs.HandOff[1], 0u);
  EXPECT_EQ(+C->PassRecord->Pass, 1u);
}

TEST_F(SequencerTest, PlatformHookIsAskedBelow75AndCanVeto) {
  std::vector<MEMORY_INIT_STEP> Table = {
      {Recording, 0xDD01, 12, 1, kAll | STEP_PASS1, 255},   // LPDDR3/DDR3 only: rule says no
      {Recording, 0xDD02, 14, 1, kAll | STEP_PASS1, 255},
      {Recording, 0xDD03, 75, 1, kAll | STEP_PASS1, 255},
      {Recording, 0xDD04, 5, 1, kAll | STEP_PASS1, 255},
  };
  // With all enable bits set, a missing row can only be due to the memory type rule or the veto.
  SetCfg32(C, MEMCFG_STEP_ENABLES, 0xFFFFFFFFu);
  C->Outputs.MemoryType = MRC_TYPE_DDR4;
  Host::SetMemoryStepVeto([](uint32_t Id) { return Id == 5; });
  // The query log may already hold entries, so only those added after this point are compared.
  size_t Before = Host::MemoryStepQueries().size();
  EXPECT_EQ(Walk(Table), 0u);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0xDD02, 0xDD03}));
  std::vector<uint32_t> Asked(Host::MemoryStepQueries().begin() + Before, Host::MemoryStepQueries().end());
  // Step 12 is asked about even though the rule rejects it, step 5 is asked about and vetoed, and
  // step 75 runs without a query because it is not below the limit.
  EXPECT_EQ(Asked, (std::vector<uint32_t>{12, 14, 5}));
}

TEST_F(SequencerTest, RealTableRowsPerFlow) {
  // Mode 0 (one walk with Pass 1), DDR4 group-B processor, every enable bit set.
  C->Inputs.GroupB = TRUE;
  C->Outputs.MemoryType = MRC_TYPE_DDR4;
  // The fast flow's check compares the host bridge's capabilities with the record's.
  Host::MemoryModelSettings Board;
  C->SaveData.CapabilityA = Board.CapabilityA;
  C->SaveData.CapabilityB = Board.CapabilityB;
  // The DDR I/O step of every flow locks the clock at the saved ratio (2400 MT/s on the 133 MHz reference).
  C->SaveData.DataRate = 2400;
  // Ratio 9 times 133.33 MHz is a 1200 MHz clock, and two transfers per clock give the 2400 MT/s
  // above. Keep the two fields consistent when changing either.
  C->SaveData.RequestedRatio = 9;
  SetCfg32(C, MEMCFG_STEP_ENABLES, 0x7FFFFFFFu);
  C->MemoryConfig[MEMCFG_STEP_ENABLES2] = 0x0F;
  // Codes are listed in execution order, which is not numeric. S3 is the warm list without DD60;
  // fast adds DD1B, DD27, DD26 and DD5C and leaves out DD70.
  struct Case { UINT32 Flow; std::vector<uint16_t> Codes; } Cases[] = {
      {MRC_FLOW_WARM, {0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD43, 0xDD70, 0xDD71, 0xDD61, 0xDD60, 0xDD5D}},
      {MRC_FLOW_S3, {0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD43, 0xDD70, 0xDD71, 0xDD61, 0xDD5D}},
      {MRC_FLOW_FAST, {0xDD1B, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD27, 0xDD43, 0xDD26, 0xDD71, 0xDD5C,
                       0xDD61, 0xDD60, 0xDD5D}},
  };
  for (const auto &K : Cases) {
    C->Inputs.BootFlow = K.Flow;
    // A start value that differs from 0, so the check below cannot pass on a status that was never
    // stored.
    UINT32 Status = 9;
    M->port80().Clear();
    Run([&] { Status = RunTrainingSteps(C); });
    EXPECT_EQ(Status, 0u);
    EXPECT_EQ(Codes(), K.Codes) << K.Flow;
  }
}

}  // namespace
