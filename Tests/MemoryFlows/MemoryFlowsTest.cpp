// The memory engine's boot flows on the simulated boards, one machine per
// board: a cold boot trains and leaves the record the platform keeps; the
// same machine then boots fast after a cold reset, warm after a warm reset
// (the hub reports it because the memory reached normal operation), and
// resumes from S3; the DRAM keeps its contents across the warm reset and S3.
// The default board then has a DIMM swapped: the fast boot finds the record
// unfit and trains cold. The low-power board also walks the two-pass mode.
#include <Boards/Board.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Devices/Memory/Spd.h>
#include <HostMachine.h>
#include <Machine.h>
#include <PeiCore.h>

#include <Guid/MemoryTrainingData.h>
#include <Library/HobLib.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Register/MchBarRegs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <MemoryInit.h>
#include <Library/SiliconPreMemLib.h>

using namespace Host;

namespace {

using Codes = std::vector<uint16_t>;

// Every step the default board's policy enables runs: the command sweeps,
// the electrical and termination sweeps and the turnaround optimization.
const Codes kDefaultCold = {
    0xDD00, 0xDD1E, 0xDD20, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD26, 0xDD27, 0xDD29, 0xDD4C, 0xDD2B, 0xDD2A, 0xDD2C,
    0xDD31, 0xDD2E, 0xDD4B, 0xDD34, 0xDD2F, 0xDD3D, 0xDD3E, 0xDD3A, 0xDD4F, 0xDD4E, 0xDD53, 0xDD49, 0xDD46, 0xDD30,
    0xDD32, 0xDD35, 0xDD45, 0xDD36, 0xDD37, 0xDD41, 0xDD4D, 0xDD3F, 0xDD40, 0xDD3B, 0xDD3C, 0xDD38, 0xDD39, 0xDD44,
    0xDD49, 0xDD48, 0xDD51, 0xDD50, 0xDD42, 0xDD5B, 0xDD5C, 0xDD61, 0xDD60, 0xDD5D, 0xDD69, 0x0E01, 0x0E21, 0x0055};
// The low-power board (LPDDR3, a group A processor) has no write equalization,
// command drive or slew rows and no turnaround optimization; its command Vref
// runs twice. The final margin check restarts the walk once; the second walk skips it.
const Codes kLowPowerCold = {
    0xDD00, 0xDD1E, 0xDD20, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD26, 0xDD27, 0xDD29, 0xDD28, 0xDD25, 0xDD2B, 0xDD2A,
    0xDD2D, 0xDD2C, 0xDD2E, 0xDD2F, 0xDD3A, 0xDD3E, 0xDD3A, 0xDD53, 0xDD49, 0xDD46, 0xDD30, 0xDD35, 0xDD45, 0xDD36,
    0xDD37, 0xDD41, 0xDD3F, 0xDD3B, 0xDD3C, 0xDD38, 0xDD39, 0xDD47, 0xDD58,
    0xDD1E, 0xDD20, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD26, 0xDD27, 0xDD29, 0xDD28, 0xDD25, 0xDD2B, 0xDD2A, 0xDD2D,
    0xDD2C, 0xDD2E, 0xDD2F, 0xDD3A, 0xDD3E, 0xDD3A, 0xDD53, 0xDD49, 0xDD46, 0xDD30, 0xDD35, 0xDD45, 0xDD36, 0xDD37,
    0xDD41, 0xDD3F, 0xDD3B, 0xDD3C, 0xDD38, 0xDD39, 0xDD47, 0xDD44, 0xDD49, 0xDD48, 0xDD51, 0xDD50, 0xDD42, 0xDD5B,
    0xDD5C, 0xDD61, 0xDD60, 0xDD5D, 0xDD69, 0x0E01, 0x0E21, 0x0055};
const Codes kFast = {0xDD00, 0xDD1B, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD27, 0xDD43,
                     0xDD26, 0xDD71, 0xDD5C, 0xDD61, 0xDD60, 0xDD5D, 0x0E01, 0x0E21, 0x0055};
const Codes kWarm = {0xDD00, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD43,
                     0xDD70, 0xDD71, 0xDD61, 0xDD60, 0xDD5D, 0x0E01, 0x0E21, 0x0055};
const Codes kS3 = {0xDD00, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24,
                   0xDD43, 0xDD70, 0xDD71, 0xDD61, 0xDD5D, 0x0E01, 0x0E21, 0x0055};

// DRAM the OS would own: past the host arena, and off the 256 KB grid the
// installed-memory test writes on full-configuration boots.
constexpr uint64_t kPatternAddress = 0x60000100;

class MemoryFlowsTest : public ::testing::Test {
protected:
  void TearDown() override {
    ResetMemoryHostServices();
    Core.reset();
  }
  void Create(const BoardDescription &Description) {
    Board = Description;
    Core.reset();
    M = &Machine::Create(Board.Numbers);
    // Nothing here reads the trace: a boot without it costs a fraction of the time.
    M->trace().EnableAll(false);
    Installed = InstallBoard(*M, Board);
    Core = std::make_unique<PeiCore>();
  }
  // The next boot after a reset of this kind.
  void Reset(ResetKind Kind) {
    Core.reset();
    M->Reset(Kind);
    Core = std::make_unique<PeiCore>();
  }
  // One boot's memory init with the board's policy (and the stored record);
  // the record the engine leaves is stored as the platform would.
  EFI_STATUS Boot(EFI_BOOT_MODE Mode = BOOT_WITH_FULL_CONFIGURATION) {
    Core->SetBootMode(Mode);
    size_t First = M->port80().PostCodes().size();
    EFI_STATUS Status = EFI_ABORTED;
    BootEndRecord End = M->RunBoot([&] {
      ASSERT_EQ(Core->RunPeim(Installed.Memory->PolicyStandIn()), EFI_SUCCESS);
      if (PatchPolicy) PatchPolicy();
      Status = MemoryInitMain(nullptr);
      VOID *Hob = GetFirstGuidHob(&gMemoryTrainingDataHobGuid);
      if (Status == EFI_SUCCESS && Hob != nullptr) {
        Installed.Memory->StoreRecord(static_cast<const uint8_t *>(GET_GUID_HOB_DATA(Hob)), MEMORY_TRAINING_SAVE_DATA_SIZE);
      }
      VOID *Results = GetFirstGuidHob(&gMemoryInitResultsHobGuid);
      Flow = Results != nullptr ? static_cast<const MEMORY_INIT_RESULTS *>(GET_GUID_HOB_DATA(Results))->BootFlow : ~0u;
    });
    EXPECT_EQ(End.Kind, BootEndKind::None) << End.Reason;
    Last.clear();
    const auto &All = M->port80().PostCodes();
    for (size_t I = First; I < All.size(); I++) {
      uint32_t V = All[I].Value;
      if (All[I].Bits == 16 && ((V & 0xFF00) == 0xDD00 || (V & 0xFF00) == 0x0E00 || V == 0x0055)) Last.push_back(uint16_t(V));
    }
    return Status;
  }
  uint32_t Pmc() { return uint32_t(Installed.HubDevice->pmc().Get(0xA0, 4)); }
  void WritePattern() {
    std::vector<uint8_t> Pattern(4096);
    for (size_t I = 0; I < Pattern.size(); I++) Pattern[I] = uint8_t(I * 7 + 3);
    M->PhysWrite(kPatternAddress, Pattern.data(), Pattern.size());
  }
  bool PatternKept() {
    std::vector<uint8_t> Back(4096);
    M->PhysRead(kPatternAddress, Back.data(), Back.size());
    for (size_t I = 0; I < Back.size(); I++) {
      if (Back[I] != uint8_t(I * 7 + 3)) return false;
    }
    return true;
  }
  // After a cold boot: every trained rank's reads are in before the lane hands
  // them over, and the round trip is no longer than the model's shortest plus
  // the round-trip step's guard (a round-trip clock is 64 units of read-out slack).
  void ExpectShortRoundTrips(double Guard) {
    Host::MemoryControllerModel &Mc = *Installed.Memory->Models().Controller;
    int Ranks = 0;
    for (uint32_t Ch = 0; Ch < 2; Ch++) {
      for (uint32_t R = 0; R < 4; R++) {
        if (!Mc.Eye.Truth[Ch][R].Present) continue;
        double Slack = 1e9;
        for (uint32_t B = 0; B < (Mc.Eye.EccLane[Ch] ? 9u : 8u); B++) {
          uint32_t Rx = uint32_t(Mc.Get(MchBarRegs::DataLane(Ch, B, 4 * R), 4));
          std::optional<double> S = Mc.Eye.ReadOutSlack(Mc, Ch, R, B, double(Rx & 0x1FF));
          ASSERT_TRUE(S.has_value());
          Slack = std::min(Slack, *S);
        }
        EXPECT_GE(Slack, 0.0) << Ch << R;
        EXPECT_LT(Slack, 64 + Guard) << Ch << R;
        Ranks++;
      }
    }
    EXPECT_GT(Ranks, 0);
  }
  // Cold boot, then fast, warm and S3 on the same machine.
  void ColdFastWarmS3(const Codes &Cold, double Guard) {
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Last, Cold);
    EXPECT_EQ(Flow, MRC_FLOW_COLD);
    ASSERT_EQ(Installed.Memory->StoredRecord().size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
    ExpectShortRoundTrips(Guard);

    Reset(ResetKind::Cold);
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Last, kFast);
    EXPECT_EQ(Flow, MRC_FLOW_FAST);
    EXPECT_EQ(Pmc() & ((1u << 21) | (1u << 23)), 0u);
    WritePattern();

    // The hub reports the warm reset of a machine whose memory ran normally.
    Reset(ResetKind::Warm);
    EXPECT_EQ(Pmc() & ((1u << 21) | (1u << 23)), (1u << 21) | (1u << 23));
    std::vector<uint8_t> Low(4096), LowAfter(4096);
    M->PhysRead(0, Low.data(), Low.size());
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Last, kWarm);
    EXPECT_EQ(Flow, MRC_FLOW_WARM);
    EXPECT_TRUE(PatternKept());
    M->PhysRead(0, LowAfter.data(), LowAfter.size());
    EXPECT_EQ(Low, LowAfter) << "the warm flow's memory test keeps the first 4 KB";

    Reset(ResetKind::S3Resume);
    ResetMemoryHostServices();
    EXPECT_EQ(Boot(BOOT_ON_S3_RESUME), EFI_SUCCESS);
    EXPECT_EQ(Last, kS3);
    EXPECT_EQ(Flow, ~0u) << "no results HOB on S3";
    EXPECT_TRUE(PatternKept());
    EXPECT_EQ(MemoryDramResetLevel(), -1) << "the DRAM reset is never driven on resume";
    EXPECT_EQ(Core->MemoryBase(), Board.Memory.S3PeiBase);
    EXPECT_EQ(Core->MemoryLength(), Board.Memory.S3PeiBytes);
  }

  BoardDescription Board;
  Machine *M = nullptr;
  InstalledBoard Installed;
  std::unique_ptr<PeiCore> Core;
  std::function<void()> PatchPolicy;
  Codes Last;
  uint32_t Flow = ~0u;
};

TEST_F(MemoryFlowsTest, DefaultBoardColdFastWarmS3AndADimmSwap) {
  Create(*FindBoard("default"));
  ColdFastWarmS3(kDefaultCold, 25);
  // A DIMM with another serial number: the record no longer fits, the boot trains cold.
  Reset(ResetKind::Cold);
  ASSERT_GE(Installed.Memory->Models().Eeproms.size(), 2u);
  Installed.Memory->Models().Eeproms[1]->Image()[325] ^= 0x5A;
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_GE(Last.size(), 3u);
  EXPECT_EQ(Codes(Last.begin(), Last.begin() + 3), (Codes{0xDD00, 0xDD1B, 0xDD1E}));
  EXPECT_EQ(std::count(Last.begin(), Last.end(), 0xDD42), 1) << "the cold rerun saves a new record";
  EXPECT_EQ(Flow, MRC_FLOW_COLD);
}

TEST_F(MemoryFlowsTest, LowPowerBoardColdFastWarmS3) {
  Create(*FindBoard("lowpower"));
  ColdFastWarmS3(kLowPowerCold, 72);   // the LPDDR3 guard at 1867 MT/s
}

// The low-power board with LPDDR3 of the faster grade: the record its cold
// boot leaves at 2133 MT/s serves the fast, warm and S3 boots as at 1867. The
// cold boot's second walk finds the clock locked and keeps the period it
// runs at, 937.5 ps, not the 938 ps of the SPD step's speed table.
TEST_F(MemoryFlowsTest, LowPowerBoardAt2133ColdFastWarmS3) {
  BoardDescription Faster = *FindBoard("lowpower");
  for (auto &[Slot, Image] : Faster.Memory.Models.MemoryDown) {
    Lpddr3SpdSettings Spd;
    Spd.Rate = 2133;
    Image = MakeLpddr3Spd(Spd);
  }
  Create(Faster);
  // At 2133 MT/s each walk also trains the write Vref and the early write
  // equalization after the write timing.
  Codes Cold;
  for (uint16_t Code : kLowPowerCold) {
    Cold.push_back(Code);
    if (Code == 0xDD2C) Cold.insert(Cold.end(), {0xDD31, 0xDD11});
  }
  ColdFastWarmS3(Cold, 72);
}

// The LPDDR3 devices lose their mode registers, their reset and any CA
// training mode when power goes, and keep them through a warm reset and S3
// (self-refresh keeps them powered). After a power-off they take no
// mode-register write until their reset command again: a boot that skips it
// stops where it reads them back. The boot after the power-off ignores the
// stored record (a fast boot restores the registers without reading them).
TEST_F(MemoryFlowsTest, LowPowerBoardDramWaitsForItsResetAfterEveryPowerOff) {
  Create(*FindBoard("lowpower"));
  Host::MemoryControllerModel &Mc = *Installed.Memory->Models().Controller;
  auto Powered = [&] {
    for (const auto &Channel : Mc.Dram) {
      for (const auto &Rank : Channel) {
        if (Rank.LpddrResetSeen || Rank.LpddrMr != decltype(Rank.LpddrMr){}) return true;
      }
    }
    return Mc.Ca.Mode != decltype(Mc.Ca.Mode){};
  };
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Flow, MRC_FLOW_COLD);
  ASSERT_TRUE(Mc.Dram[0][0].LpddrResetSeen);

  Reset(ResetKind::Warm);
  EXPECT_TRUE(Mc.Dram[0][0].LpddrResetSeen);
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Last, kWarm);
  Reset(ResetKind::S3Resume);
  EXPECT_TRUE(Mc.Dram[0][0].LpddrResetSeen);
  ResetMemoryHostServices();
  EXPECT_EQ(Boot(BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_EQ(Last, kS3);

  // Every reset that cuts the power, even in the middle of CA training.
  const auto Trained = Mc.Dram;
  for (ResetKind Kind : {ResetKind::Cold, ResetKind::Global, ResetKind::PowerOn}) {
    Mc.Dram = Trained;
    Mc.Ca.Mode[1][0] = 41;
    ASSERT_TRUE(Powered());
    Reset(Kind);
    EXPECT_FALSE(Powered()) << ResetName(Kind);
  }

  ResetMemoryHostServices();
  SetMemoryStepVeto([](uint32_t Id) { return Id == STEP_ID_JEDEC_RESET_AND_INIT; });
  size_t First = M->port80().PostCodes().size();
  EXPECT_TRUE(EFI_ERROR(Boot(BOOT_WITH_DEFAULT_SETTINGS)));
  ASSERT_GT(M->port80().PostCodes().size(), First);
  EXPECT_EQ(M->port80().PostCodes().back().Value, 0x00A8u);
}

// The two-pass mode (a group A processor): pass 0 saves its image, reports
// nothing and parks the DRAM in self-refresh; pass 1 tests, scrubs, leaves
// self-refresh and hands over. The training steps are vetoed by the platform
// here: only the passes' last rows are looked at.
TEST_F(MemoryFlowsTest, LowPowerBoardTwoPassModeEndsEachPassInItsRows) {
  Create(*FindBoard("lowpower"));
  SetMemoryStepVeto([](uint32_t Id) {
    return (Id >= STEP_ID_TRAIN_EARLY_COMMAND_TIMING && Id <= STEP_ID_CENTER_RECEIVE_ENABLE_DELAY) ||
           Id == STEP_ID_MEASURE_RANK_MARGINS || Id == STEP_ID_CHECK_FINAL_MARGINS;
  });
  PatchPolicy = [&] {
    VOID *Table = nullptr, *Block = nullptr;
    ASSERT_EQ(Core->LocatePpi(&gSiliconInitPolicyPpiGuid, 0, nullptr, &Table), EFI_SUCCESS);
    ASSERT_EQ(LookupPolicyBlock(Table, &gSaPlatformPreMemConfigGuid, &Block), EFI_SUCCESS);
    static_cast<uint8_t *>(Block)[MEMCFG_TRAINING_MODE] = 3;
  };
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  auto Save = std::find(Last.begin(), Last.end(), 0xDD42);
  ASSERT_NE(Save, Last.end());
  EXPECT_EQ(Codes(Save, Save + 5), (Codes{0xDD42, 0xDD61, 0xDD5A, 0xDD5D, 0xDD1E}));
  const Codes PassOneEnd = {0xDD42, 0xDD5B, 0xDD5C, 0xDD61, 0xDD5A, 0xDD60, 0xDD5D, 0xDD69, 0x0E01, 0x0E21, 0x0055};
  ASSERT_GE(Last.size(), PassOneEnd.size());
  EXPECT_EQ(Codes(Last.end() - PassOneEnd.size(), Last.end()), PassOneEnd);
  EXPECT_EQ(Installed.Memory->Models().Controller->Get(0x5074, 4) & (1u << 8), 0u) << "self-refresh left";
}

}  // namespace
