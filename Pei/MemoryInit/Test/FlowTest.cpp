// The entry and boot flows: the notification, the cold golden run, warm,
// fast and S3 flows with a record built here, dropped records, missing
// policy, unusable DIMMs and the bounded cold reruns.
#include "MemoryInitFixture.h"

#include <algorithm>
#include <functional>

#include <Guid/MemoryTrainingData.h>
#include <Library/HobLib.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/TxtPreMem.h>
#include <Library/PeiServicesLib.h>

namespace {

// Without the sweeps the fixture vetoes (0xDD3E, 0xDD3A, 0xDD4F, 0xDD4E,
// 0xDD30, 0xDD32): the boards' flows run them.
const std::vector<uint16_t> kColdGolden = {
    0xDD00, 0xDD1E, 0xDD20, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD26, 0xDD27, 0xDD29, 0xDD4C, 0xDD2B, 0xDD2A,
    0xDD2C, 0xDD31, 0xDD2E, 0xDD4B, 0xDD34, 0xDD2F, 0xDD3D, 0xDD53, 0xDD49, 0xDD46, 0xDD35, 0xDD45, 0xDD36,
    0xDD37, 0xDD41, 0xDD4D, 0xDD3F, 0xDD40, 0xDD3B, 0xDD3C, 0xDD38, 0xDD39, 0xDD44, 0xDD49, 0xDD48, 0xDD51,
    0xDD50, 0xDD42, 0xDD5B, 0xDD5C, 0xDD61, 0xDD60, 0xDD5D, 0xDD69, 0x0055};
const std::vector<uint16_t> kWarm = {0xDD00, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24,
                                     0xDD43, 0xDD70, 0xDD71, 0xDD61, 0xDD60, 0xDD5D, 0x0055};
const std::vector<uint16_t> kFast = {0xDD00, 0xDD1B, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24, 0xDD27,
                                     0xDD43, 0xDD26, 0xDD71, 0xDD5C, 0xDD61, 0xDD60, 0xDD5D, 0x0055};
const std::vector<uint16_t> kS3 = {0xDD00, 0xDD1C, 0xDD1E, 0xDD21, 0xDD22, 0xDD23, 0xDD24,
                                   0xDD43, 0xDD70, 0xDD71, 0xDD61, 0xDD5D, 0x0055};

class FlowTest : public MemoryInitFixture {
protected:
  FlowTest() { Traced = false; }   // nothing here reads the trace
  void TearDown() override {
    SetTrainingStepTable(nullptr, 0);
    if (Record != nullptr) HostFreePool(Record);
    MemoryInitFixture::TearDown();
  }
  // A record this machine accepts: engine version 3.1.0.0, class 0x906E0 / 10, CRC of the memory block.
  MEMORY_TRAINING_SAVE_DATA *MakeRecord(uint32_t Size = MEMORY_TRAINING_SAVE_DATA_SIZE, bool GoodCrc = true) {
    Record = static_cast<MEMORY_TRAINING_SAVE_DATA *>(HostAllocatePool(sizeof(MEMORY_TRAINING_SAVE_DATA) + 64));
    std::memset(Record, 0x5A, sizeof *Record + 64);
    std::memset(Record, 0, sizeof *Record);
    Record->Size = Size;
    const uint8_t Version[4] = {3, 1, 0, 0};
    std::memcpy(Record->EngineVersion, Version, 4);
    Record->FamilyModelClass = 0x906E0;
    Record->SteppingClass = 10;
    Record->DataRate = 2400;
    Record->ClockPeriod = 833333;
    Record->RequestedRatio = 9;   // 2400 MT/s on the 133 MHz reference, as a cold run saves it
    Record->Voltage[0] = 1200;
    std::vector<uint8_t> Table = Pol.Build();
    Record->ConfigCrc = ComputeCrc32(Table.data() + 36, 244);   // the memory block is the first one
    Record->Crc = ComputeCrc32(reinterpret_cast<uint8_t *>(Record) + 8, MEMORY_TRAINING_SAVE_DATA_SIZE - 8);
    if (!GoodCrc) Record->Crc ^= 1;
    MemoryPolicy::Put<uint32_t>(Pol.HostBridge, HBCFG_SAVED_DATA, uint32_t(uintptr_t(Record)));
    return Record;
  }
  // A record as a cold run leaves it, handed back on a fresh machine.
  void ColdRecord(Host::SpdImage Second = Host::MakeDdr4Spd()) {
    EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
    std::vector<uint8_t> Hob = TrainingHob();
    ASSERT_EQ(Hob.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
    BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Second}});
    Record = static_cast<MEMORY_TRAINING_SAVE_DATA *>(HostAllocatePool(MEMORY_TRAINING_SAVE_DATA_SIZE));
    std::memcpy(Record, Hob.data(), MEMORY_TRAINING_SAVE_DATA_SIZE);
    MemoryPolicy::Put<uint32_t>(Pol.HostBridge, HBCFG_SAVED_DATA, uint32_t(uintptr_t(Record)));
  }
  void WarmReset(bool ScratchSet) {
    H->pmc().Set(0xA0, 4, (1u << 21) | (1u << 23));
    Mem->Controller->Set(MchBarRegs::kWarmStartMarker, 8, ScratchSet ? 1 : 0);
  }
  std::vector<uint8_t> TrainingHob() {
    std::vector<uint8_t> Bytes;
    Run([&] {
      VOID *Hob = GetFirstGuidHob(&gMemoryTrainingDataHobGuid);
      if (Hob == nullptr) return;
      auto *Data = static_cast<uint8_t *>(GET_GUID_HOB_DATA(Hob));
      // HOB lengths are kept in 8-byte units: the record is the first 6246 bytes.
      size_t Size = GET_GUID_HOB_DATA_SIZE(Hob);
      EXPECT_LT(Size, MEMORY_TRAINING_SAVE_DATA_SIZE + 8u);
      Bytes.assign(Data, Data + (Size < MEMORY_TRAINING_SAVE_DATA_SIZE ? Size : MEMORY_TRAINING_SAVE_DATA_SIZE));
    });
    return Bytes;
  }
  MEMORY_TRAINING_SAVE_DATA *Record = nullptr;
};

TEST_F(FlowTest, ColdBootRunsTheGoldenRowsAndInstallsMemory) {
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kColdGolden);
  EXPECT_EQ(Core->InstallPeiMemoryCalls(), 1u);
  std::vector<uint8_t> Hob = TrainingHob();
  ASSERT_EQ(Hob.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  uint32_t Size;
  std::memcpy(&Size, Hob.data(), 4);
  EXPECT_EQ(Size, MEMORY_TRAINING_SAVE_DATA_SIZE);
  // The PMC's flow byte is cleared for the cold run, and the first 4 KB hold the test pattern.
  EXPECT_EQ(H->pmc().Get(0xA2, 1), 0u);
  uint8_t Low[16];
  M->PhysRead(0, Low, sizeof Low);
  EXPECT_EQ(Low[15], 15);
}

TEST_F(FlowTest, SpdIsReadThroughTheSmbusControllerWithBothPages) {
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  auto Ran = [&](const std::string &Line) { return std::find(Bus->Log.begin(), Bus->Log.end(), Line) != Bus->Log.end(); };
  EXPECT_TRUE(Ran("byte-data rd 0x50 cmd 0x02 pec 0 -> ok"));
  EXPECT_TRUE(Ran("byte-data rd 0x52 cmd 0x02 pec 0 -> ok"));
  EXPECT_TRUE(Ran("quick wr 0x37 cmd 0x00 pec 0 -> ok"));
  // The record keeps each DIMM's identity from the upper page: the part number at SPD byte 329.
  std::vector<uint8_t> Hob = TrainingHob();
  ASSERT_EQ(Hob.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  const auto *Saved = reinterpret_cast<const MEMORY_TRAINING_SAVE_DATA *>(Hob.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Saved->Channels[1].DimmIdentity[0].Identity) + 9, 10),
            "QX4U8G24-A");
}

TEST_F(FlowTest, ColdRecordLetsTheNextBootRunFast) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  std::vector<uint8_t> Hob = TrainingHob();
  ASSERT_EQ(Hob.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  const auto *Saved = reinterpret_cast<const MEMORY_TRAINING_SAVE_DATA *>(Hob.data());
  EXPECT_TRUE(IsSavedRecordValid(Hob.data()));
  EXPECT_EQ(+Saved->DataRate, 2400u);
  EXPECT_EQ(+Saved->MemoryType, MRC_TYPE_DDR4);
  EXPECT_EQ(+Saved->Channels[0].Status, 2u);
  EXPECT_EQ(+Saved->Voltage[0], 1200u);
  // Register images hold the controller's values in list order.
  EXPECT_EQ(CountSavedRegisters(0), MEMORY_SAVE_REGISTER_IMAGE_A_COUNT + 0u);
  EXPECT_EQ(CountSavedRegisters(1), MEMORY_SAVE_REGISTER_IMAGE_B_COUNT + 0u);
  // The platform hands it back on the next cold start.
  BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
  Record = static_cast<MEMORY_TRAINING_SAVE_DATA *>(HostAllocatePool(MEMORY_TRAINING_SAVE_DATA_SIZE));
  std::memcpy(Record, Hob.data(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  MemoryPolicy::Put<uint32_t>(Pol.HostBridge, HBCFG_SAVED_DATA, uint32_t(uintptr_t(Record)));
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kFast);
}

TEST_F(FlowTest, NotificationStartsMemoryInitOnce) {
  PolicyBytes = Pol.Build();
  InstallPolicy(PolicyBytes);
  EFI_STATUS Status = EFI_ABORTED;
  Run([&] { Status = RegisterMemoryInit(); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_TRUE(EngineCodes().empty());
  static EFI_PEI_PPI_DESCRIPTOR BootMode = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            &gEfiPeiMasterBootModePpiGuid, nullptr};
  Run([&] { Core->InstallPpi(&BootMode); });
  EXPECT_EQ(EngineCodes().back(), 0x0055);
  size_t Count = EngineCodes().size();
  Run([&] { Core->InstallPpi(&BootMode); });
  EXPECT_EQ(EngineCodes().size(), Count);
}

TEST_F(FlowTest, RegistrationNeedsAWholeHostBridgeBlock) {
  Pol.HostBridge.resize(HBCFG_FLAGS);   // ends before the byte that picks the notification
  PolicyBytes = Pol.Build();
  InstallPolicy(PolicyBytes);
  EFI_STATUS Status = EFI_ABORTED;
  Run([&] { Status = RegisterMemoryInit(); });
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(FlowTest, TxtSettingMakesTheNotificationWaitForTheTxtStep) {
  Pol.HostBridge[HBCFG_FLAGS] = 0x04;
  PolicyBytes = Pol.Build();
  InstallPolicy(PolicyBytes);
  Run([&] { RegisterMemoryInit(); });
  static EFI_PEI_PPI_DESCRIPTOR BootMode = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            &gEfiPeiMasterBootModePpiGuid, nullptr};
  Run([&] { Core->InstallPpi(&BootMode); });
  EXPECT_TRUE(EngineCodes().empty());
  static EFI_PEI_PPI_DESCRIPTOR TxtDone = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gTxtPreMemDonePpiGuid, nullptr};
  Run([&] { Core->InstallPpi(&TxtDone); });
  EXPECT_EQ(EngineCodes().back(), 0x0055);
}

TEST_F(FlowTest, WarmResetWithScratchSetStaysWarmAndRestoresTheRecord) {
  ColdRecord();
  WarmReset(true);
  // Off the 256 KB grid of the installation's memory test.
  M->PhysWrite(16, "kept", 4);
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kWarm);
  std::vector<uint8_t> Hob = TrainingHob();
  ASSERT_EQ(Hob.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
  EXPECT_EQ(std::memcmp(Hob.data(), Record, MEMORY_TRAINING_SAVE_DATA_SIZE), 0);
  char Low[4];
  M->PhysRead(16, Low, 4);
  EXPECT_EQ(std::memcmp(Low, "kept", 4), 0);   // the warm test leaves memory as it was
}

TEST_F(FlowTest, WarmResetBecomesFastWhenAllowed) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  ColdRecord();
  WarmReset(false);
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kFast);
  // Without the fast-boot bit the same warm reset runs cold.
  BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
  Pol = MemoryPolicy();
  MakeRecord();
  WarmReset(false);
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kColdGolden);
}

TEST_F(FlowTest, ColdStartWithFittingRecordRunsFast) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  ColdRecord();
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kFast);
}

TEST_F(FlowTest, FastBootAfterADimmSwapRunsCold) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  Host::SpdImage Other = Host::MakeDdr4Spd();
  Other[325] ^= 0x01;   // same size, another serial number
  Host::FixSpdCrc(Other);
  ColdRecord(Other);
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  std::vector<uint16_t> Expected = {0xDD00, 0xDD1B};
  Expected.insert(Expected.end(), kColdGolden.begin() + 1, kColdGolden.end());
  EXPECT_EQ(EngineCodes(), Expected);
}

TEST_F(FlowTest, RecordsWithBadCrcOrSizeAreDropped) {
  struct Case { uint32_t Size; bool GoodCrc; } Cases[] = {{MEMORY_TRAINING_SAVE_DATA_SIZE, false}, {6247, true}, {6245, true}};
  for (const auto &K : Cases) {
    BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
    Pol = MemoryPolicy();
    if (Record != nullptr) HostFreePool(Record);
    MakeRecord(K.Size, K.GoodCrc);
    WarmReset(true);
    EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
    EXPECT_EQ(EngineCodes(), kColdGolden) << K.Size;
    std::vector<uint8_t> Hob = TrainingHob();
    EXPECT_EQ(Hob.size(), MEMORY_TRAINING_SAVE_DATA_SIZE);
    EXPECT_NE(Hob[4474], 0x5A);
  }
}

// ---- Records whose values the engine cannot use ------------------------------------------------
// The flow a run settles on, seen by a stand-in for the whole step table that ends the run.
UINT32 gFlowSeen = 0;
UINT32 SeeFlow(MEMORY_INIT_CONTEXT *C) {
  gFlowSeen = C->Inputs.BootFlow;
  return MRC_POLL_TIMEOUT;
}
const MEMORY_INIT_STEP kSeeFlowTable[] = {{SeeFlow, 0xDD20, 3, 1, 0x3F, 255}};

// Channel 0's first DIMM record, changed in place.
void ChangeDimm(MEMORY_TRAINING_SAVE_DATA &R, const std::function<void(MRC_DIMM_OUT &)> &Change) {
  MRC_DIMM_OUT Dimm;
  std::memcpy(&Dimm, R.Channels[0].DimmRecords[0], sizeof Dimm);
  Change(Dimm);
  std::memcpy(R.Channels[0].DimmRecords[0], &Dimm, sizeof Dimm);
}

// A record from storage passes its size and CRC whatever it carries: one
// whose values lie outside what the engine can use is dropped before any of
// them is used, and the boot runs cold as with a damaged record. One value
// of each kind the restore takes; the unchanged record runs fast.
TEST_F(FlowTest, RecordsWithValuesOutOfRangeAreDropped) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  ColdRecord();
  const std::vector<uint8_t> Cold(reinterpret_cast<uint8_t *>(Record),
                                  reinterpret_cast<uint8_t *>(Record) + MEMORY_TRAINING_SAVE_DATA_SIZE);
  ASSERT_EQ(+Record->Channels[0].Status, 2u);
  ASSERT_EQ(Cold[offsetof(MEMORY_TRAINING_SAVE_DATA, Channels) + offsetof(MEMORY_SAVED_CHANNEL, DimmRecords)], 2);
  using Change = std::function<void(MEMORY_TRAINING_SAVE_DATA &)>;
  const std::pair<const char *, Change> Cases[] = {
      {"unchanged", nullptr},
      {"a supply voltage of 150998602 mV", [](auto &R) { R.Voltage[0] = 150998602; }},
      {"an extreme profile's voltage above 2000 mV", [](auto &R) { R.Voltage[2] = 2001; }},
      {"a data rate off the speed table", [](auto &R) { R.DataRate = 2401; }},
      {"no clock period", [](auto &R) { R.ClockPeriod = 0; }},
      {"the running clock's period at another ratio", [](auto &R) { R.ClockPeriod = 937500; }},
      {"a ratio below 3", [](auto &R) { R.RequestedRatio = 2; }},
      {"a third reference clock", [](auto &R) { R.ReferenceSelector = 2; }},
      {"a memory type past LPDDR3", [](auto &R) { R.MemoryType = 3; }},
      {"five ranges", [](auto &R) { R.RangeCount = 5; }},
      {"a range address above bit 38", [](auto &R) { R.RangeCount = 1, R.Ranges[0] = 1ull << 40; }},
      {"a flag of 2", [](auto &R) { R.EccEnabled = 2; }},
      {"an engine variant the engine has no version for", [](auto &R) { R.EngineVariant = 3; }},
      {"a channel status of 3", [](auto &R) { R.Channels[0].Status = 3; }},
      {"a rank past rank 3", [](auto &R) { R.Channels[0].RankPresent = 0x1F; }},
      {"no clock period in the selected timing set",
       [](auto &R) { R.Channels[0].Timing[0][TIMING_TCK_LOW] = R.Channels[0].Timing[0][TIMING_TCK_HIGH] = 0; }},
      {"a DIMM status of 4", [](auto &R) { ChangeDimm(R, [](MRC_DIMM_OUT &D) { D.Status = 4; }); }},
      {"a density code past the table", [](auto &R) { ChangeDimm(R, [](MRC_DIMM_OUT &D) { D.DensityCode = 13; }); }},
      {"a DIMM of 64 GB", [](auto &R) { ChangeDimm(R, [](MRC_DIMM_OUT &D) { D.SizeMb = 65536; }); }},
      {"a device width of 0", [](auto &R) { ChangeDimm(R, [](MRC_DIMM_OUT &D) { D.DeviceWidth = 0; }); }},
      {"three ranks", [](auto &R) { ChangeDimm(R, [](MRC_DIMM_OUT &D) { D.Ranks = 3; }); }},
      {"a DIMM voltage of 0", [](auto &R) { ChangeDimm(R, [](MRC_DIMM_OUT &D) { D.Voltage[0] = 0; }); }},
  };
  for (const auto &[Name, Edit] : Cases) {
    SCOPED_TRACE(Name);
    BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
    HostFreePool(Record);
    Record = static_cast<MEMORY_TRAINING_SAVE_DATA *>(HostAllocatePool(MEMORY_TRAINING_SAVE_DATA_SIZE));
    std::memcpy(Record, Cold.data(), MEMORY_TRAINING_SAVE_DATA_SIZE);
    if (Edit) Edit(*Record);
    Record->Crc = ComputeCrc32(reinterpret_cast<uint8_t *>(Record) + 8, MEMORY_TRAINING_SAVE_DATA_SIZE - 8);
    MemoryPolicy::Put<uint32_t>(Pol.HostBridge, HBCFG_SAVED_DATA, uint32_t(uintptr_t(Record)));
    SetTrainingStepTable(kSeeFlowTable, 1);
    gFlowSeen = 99;
    EXPECT_EQ(RunMemoryInit(), EFI_DEVICE_ERROR);
    EXPECT_EQ(gFlowSeen, Edit ? MRC_FLOW_COLD : MRC_FLOW_FAST);
  }
}

// An extreme profile selected on DIMMs that do not carry it: the SPD step
// runs profile 0 and saves the selected profile's set with clock period 0.
// That record is whole: the next boot runs fast. A record whose profile bits
// claim the selected profile needs its set.
TEST_F(FlowTest, RecordOfAnExtremeProfileTheDimmsLackIsKept) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  Pol.SaPlatform[MEMCFG_TIMING_PROFILE] = 2;
  ColdRecord();
  ASSERT_EQ(+Record->CommonProfileBits, 0u);
  ASSERT_EQ(Record->Channels[0].Timing[2][TIMING_TCK_LOW] | Record->Channels[0].Timing[2][TIMING_TCK_HIGH], 0);
  MEMORY_TRAINING_SAVE_DATA Claimed = *Record;
  struct Case { UINT8 Selected, ProfileBits; bool Kept; } Cases[] = {
      {0, 0, true}, {2, 0, true}, {3, 0, true},
      {2, 1, false}, {0, 1, true}, {3, 1, true},   // bit 0: profile 2 carried, its set missing
      {3, 2, false}, {2, 2, true},
  };
  for (const Case &K : Cases) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->MemoryConfig[MEMCFG_TIMING_PROFILE] = K.Selected;
    Claimed.CommonProfileBits = K.ProfileBits;
    EXPECT_EQ(IsSavedRecordInRange(C, &Claimed) != FALSE, K.Kept) << int(K.Selected) << " " << int(K.ProfileBits);
  }
  SetTrainingStepTable(kSeeFlowTable, 1);
  gFlowSeen = 99;
  EXPECT_EQ(RunMemoryInit(), EFI_DEVICE_ERROR);
  EXPECT_EQ(gFlowSeen, MRC_FLOW_FAST);
  // The whole fast flow with that record, handed back on a fresh machine.
  SetTrainingStepTable(nullptr, 0);
  const MEMORY_TRAINING_SAVE_DATA Saved = *Record;
  BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
  HostFreePool(Record);
  Record = static_cast<MEMORY_TRAINING_SAVE_DATA *>(HostAllocatePool(MEMORY_TRAINING_SAVE_DATA_SIZE));
  std::memcpy(Record, &Saved, MEMORY_TRAINING_SAVE_DATA_SIZE);
  MemoryPolicy::Put<uint32_t>(Pol.HostBridge, HBCFG_SAVED_DATA, uint32_t(uintptr_t(Record)));
  EXPECT_EQ(RunMemoryInit(), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kFast);
}

TEST_F(FlowTest, ResumeNeedsSavedData) {
  EXPECT_EQ(RunMemoryInit(BOOT_ON_S3_RESUME), EFI_NOT_FOUND);
  EXPECT_EQ(EngineCodes(), (std::vector<uint16_t>{0xDD00}));
  BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
  MakeRecord();
  // The PEI memory of a resume is the range the platform kept for it.
  MemoryPolicy::Put<uint64_t>(Pol.HostBridge, HBCFG_S3_PEI_BASE, 0x7A000000ull);
  MemoryPolicy::Put<uint64_t>(Pol.HostBridge, HBCFG_S3_PEI_SIZE, 0x2000000ull);
  EXPECT_EQ(RunMemoryInit(BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kS3);
  EXPECT_TRUE(TrainingHob().empty());
  EXPECT_EQ(Core->MemoryBase(), 0x7A000000ull);
  EXPECT_EQ(Core->MemoryLength(), 0x2000000ull);
  EXPECT_EQ(H->pmc().Get(0xA2, 1), 0x80u);
}

TEST_F(FlowTest, DefaultSettingsNeverUseSavedData) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, 1u << 6);
  MakeRecord();
  EXPECT_EQ(RunMemoryInit(BOOT_WITH_DEFAULT_SETTINGS), EFI_SUCCESS);
  EXPECT_EQ(EngineCodes(), kColdGolden);
}

TEST_F(FlowTest, MissingPolicyIsRefused) {
  struct Case { const char *Name; std::function<void(MemoryPolicy &)> Change; } Cases[] = {
      {"memory configuration", [](MemoryPolicy &P) { P.WithSaPlatform = false; }},
      {"processor memory block", [](MemoryPolicy &P) { P.WithMemoryInit = false; }},
      {"time stamp service", [](MemoryPolicy &P) { P.Services[21] = 0; }},
      {"short platform block", [](MemoryPolicy &P) { P.Platform.resize(200); }},
  };
  for (const auto &K : Cases) {
    BootWithDimms({{0x50, Host::MakeDdr4Spd()}});
    Pol = MemoryPolicy();
    K.Change(Pol);
    EXPECT_EQ(RunMemoryInit(), EFI_INVALID_PARAMETER) << K.Name;
    EXPECT_TRUE(EngineCodes().empty()) << K.Name;
  }
}

TEST_F(FlowTest, UnusableDimmsFailWithTheirCode) {
  Host::Ddr3SpdSettings Standard;
  Standard.LowVoltage = false;
  BootWithDimms({{0x50, Host::MakeDdr3lSpd(Standard)}});
  EXPECT_EQ(RunMemoryInit(), EFI_DEVICE_ERROR);
  std::vector<uint16_t> Codes = EngineCodes();
  ASSERT_GE(Codes.size(), 3u);
  EXPECT_EQ(Codes[Codes.size() - 1], 0xDDFE);
  EXPECT_EQ(Codes[Codes.size() - 2], 0xDD20);
  EXPECT_EQ(M->port80().Writes().back().Value & 0x80, 0x80u);   // the failure mark on port 0x80
}

// ---- Reruns ------------------------------------------------------------------------------------
int gCalls = 0;
UINT32 gStatus = 0;
UINT32 Failing(MEMORY_INIT_CONTEXT *C) {
  gCalls++;
  C->Outputs.RequestedRatio = 9;
  return gStatus;
}
const MEMORY_INIT_STEP kFailingTable[] = {{Failing, 0xDD20, 3, 1, 0x3F, 255}};

TEST_F(FlowTest, ColdRerunsAreBounded) {
  struct Case { UINT32 Status; int Calls; } Cases[] = {
      {MRC_SAVED_DATA_UNFIT, 1 + MEMORY_INIT_MAX_COLD_RERUNS},
      {MRC_CLOCK_CHANGE_FAILED, 1 + MEMORY_INIT_MAX_COLD_RERUNS},   // the clock never reached ratio 9
      {MRC_POLL_TIMEOUT, 1},
  };
  for (const auto &K : Cases) {
    BootWithDimms({{0x50, Host::MakeDdr4Spd()}});
    gCalls = 0;
    gStatus = K.Status;
    SetTrainingStepTable(kFailingTable, 1);
    EXPECT_EQ(RunMemoryInit(), EFI_DEVICE_ERROR) << K.Status;
    EXPECT_EQ(gCalls, K.Calls) << K.Status;
  }
}

TEST_F(FlowTest, FailedFastRunDropsTheUserTimings) {
  MemoryPolicy::Put<uint32_t>(Pol.SaPlatform, MEMCFG_MEMORY_FLAGS, (1u << 6) | (1u << 4));
  Pol.SaPlatform[MEMCFG_TIMING_PROFILE] = 1;
  Pol.SaPlatform[MEMCFG_USER_TCL] = 15;
  Pol.SaPlatform[MEMCFG_USER_RATIO] = 9;
  MakeRecord();
  gCalls = 0;
  gStatus = MRC_SAVED_DATA_UNFIT;
  SetTrainingStepTable(kFailingTable, 1);
  EXPECT_EQ(RunMemoryInit(), EFI_DEVICE_ERROR);
  // The engine changed the installed policy itself; read it back through the PPI.
  VOID *Table = nullptr;
  Run([&] { PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, nullptr, &Table); });
  ASSERT_NE(Table, nullptr);
  const uint8_t *Block = static_cast<const uint8_t *>(Table) + 36;
  EXPECT_EQ(+Block[MEMCFG_TIMING_PROFILE], 0);
  EXPECT_EQ(+Block[MEMCFG_USER_TCL], 0);
  EXPECT_EQ(+Block[MEMCFG_USER_RATIO], 0);
  EXPECT_EQ(+Block[MEMCFG_MEMORY_FLAGS] & 0x10, 0);
}

}  // namespace
