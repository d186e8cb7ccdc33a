// The steps that open the table: the fast flow's record check, the restore
// of the saved DIMM data, the power-control unit's memory setting, the trace
// buffers and the capability limits.
#include "MemoryInitFixture.h"

#include <Devices/Cpu/CpuModels.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/HostBridgeRegs.h>

#include "Engine/StepFunctions.h"

namespace {

class CapabilityTest : public MemoryInitFixture {
protected:
  // DDR4 at 2400 MT/s; each entry a DIMM's size in MB (0 empty), channel-major.
  MEMORY_INIT_CONTEXT *Populated(std::array<UINT32, 4> Sizes, bool Ecc = false) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Outputs.MemoryType = MRC_TYPE_DDR4;
    C->Outputs.ControllerStatus = 2;
    C->Outputs.DataRate = 2400;
    C->Outputs.EccEnabled = Ecc;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      for (UINT8 D = 0; D < 2; D++) {
        if (Sizes[2 * Ch + D] == 0) continue;
        MRC_CHANNEL_OUT &Out = C->Outputs.Channel[Ch];
        Out.Status = 2;
        Out.DimmCount++;
        Out.RankPresent |= UINT8(1u << (2 * D));
        Out.Dimm[D].Status = 2;
        Out.Dimm[D].SizeMb = Sizes[2 * Ch + D];
        Out.Dimm[D].Ecc = Ecc;
        Out.Dimm[D].Timing[0][TIMING_NMODE] = 1;
        Out.Timing[0][TIMING_NMODE] = 1;
      }
    }
    return C;
  }
  void SetCapabilities(uint32_t A, uint32_t B = (1u << 2) | (1u << 3)) {
    H->hostBridge().Set(HostBridgeRegs::kCapabilityA, 4, A);
    H->hostBridge().Set(HostBridgeRegs::kCapabilityB, 4, B);
  }
  UINT32 Step(UINT32 (*Fn)(MEMORY_INIT_CONTEXT *), MEMORY_INIT_CONTEXT *C) {
    UINT32 Status = 0xFF;
    Run([&] { Status = Fn(C); });
    return Status;
  }
};

TEST_F(CapabilityTest, MemoryTypeMustBeAllowed) {
  struct Case { UINT32 Type; uint32_t A, B; UINT32 Status; } Cases[] = {
      {MRC_TYPE_DDR4, 0, 1u << 3, 0},   {MRC_TYPE_DDR4, 1, 1u << 2, MRC_TYPE_NOT_ALLOWED},
      {MRC_TYPE_DDR3, 1, 0, 0},         {MRC_TYPE_DDR3, 0, 0xC, MRC_TYPE_NOT_ALLOWED},
      {MRC_TYPE_LPDDR3, 0, 1u << 2, 0}, {MRC_TYPE_LPDDR3, 1, 1u << 3, MRC_TYPE_NOT_ALLOWED},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated({4096, 0, 4096, 0});
    C->Outputs.MemoryType = K.Type;
    SetCapabilities(K.A, K.B);
    EXPECT_EQ(Step(ApplyCapabilityLimits, C), K.Status) << K.Type << " " << K.A << " " << K.B;
  }
}

TEST_F(CapabilityTest, EccFollowsTheFusesAndTheDimms) {
  // ECC required, a DIMM without it: that DIMM is disabled and the step fails with 30.
  MEMORY_INIT_CONTEXT *C = Populated({4096, 0, 4096, 0});
  SetCapabilities(1u << 24);
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), MRC_UNSUPPORTED_DIMM);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].Status, 1u);
  // Enabled, every DIMM has it: nine bytes per channel.
  C = Populated({4096, 0, 4096, 0}, true);
  SetCapabilities(0);
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
  EXPECT_EQ(C->Outputs.BytesPerChannel, 9);
  // One DIMM without: the system's ECC goes off.
  C = Populated({4096, 0, 4096, 0}, true);
  C->Outputs.Channel[1].Dimm[0].Ecc = 0;
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
  EXPECT_EQ(C->Outputs.BytesPerChannel, 8);
  EXPECT_EQ(C->Outputs.EccEnabled, 0);
  // The fuse that takes ECC away.
  C = Populated({4096, 0, 4096, 0}, true);
  SetCapabilities(1u << 25);
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
  EXPECT_EQ(C->Outputs.BytesPerChannel, 8);
  EXPECT_EQ(C->Outputs.Channel[0].Dimm[0].Ecc, 0);
}

TEST_F(CapabilityTest, ChannelAndDimmLimits) {
  // One channel only: the larger channel stays.
  MEMORY_INIT_CONTEXT *C = Populated({4096, 0, 8192, 0});
  SetCapabilities(1u << 12);
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
  EXPECT_EQ(+C->Outputs.Channel[0].Status, 1u);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].Status, 1u);
  EXPECT_EQ(C->Outputs.Channel[0].RankPresent, 0);
  EXPECT_EQ(+C->Outputs.Channel[1].Status, 2u);
  EXPECT_EQ(+C->Outputs.State.TotalMemoryMb, 12288u);
  // A size tie: channel 0 keeps it, except in one-DIMM mode, where the channel
  // with the smaller channel value (its DIMM count) wins.
  struct Tie { std::array<UINT32, 4> Sizes; uint32_t OneDimm; UINT8 Kept; } Ties[] = {
      {{4096, 4096, 8192, 0}, 0, 0},
      {{4096, 4096, 8192, 0}, 1u << 14, 1},
      {{8192, 0, 4096, 4096}, 1u << 14, 0},
      {{8192, 0, 8192, 0}, 1u << 14, 0},
  };
  for (const Tie &T : Ties) {
    C = Populated(T.Sizes);
    SetCapabilities((1u << 12) | T.OneDimm);
    EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
    EXPECT_EQ(C->Outputs.State.LargestChannel, T.Kept) << T.Sizes[0] << " " << T.OneDimm;
    EXPECT_EQ(+C->Outputs.Channel[T.Kept].Status, 2u);
    EXPECT_EQ(+C->Outputs.Channel[1 - T.Kept].Status, 1u);
  }
  // One DIMM per channel: each channel keeps its larger DIMM.
  C = Populated({4096, 8192, 8192, 8192});
  SetCapabilities(1u << 14);
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].Status, 1u);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[1].Status, 2u);
  EXPECT_EQ(+C->Outputs.Channel[1].Dimm[0].Status, 2u);
  EXPECT_EQ(+C->Outputs.Channel[1].Dimm[1].Status, 1u);
  EXPECT_EQ(C->Outputs.Channel[1].RankPresent, 1);
  // Channel size limit by the fuse field.
  for (auto [Field, Mb] : {std::pair{0u, 32768u}, {1u, 8192u}, {2u, 4096u}, {3u, 2048u}}) {
    C = Populated({4096, 0, 0, 0});
    SetCapabilities(Field << 19);
    Step(ApplyCapabilityLimits, C);
    EXPECT_EQ(+C->Outputs.State.MaxChannelMb, Mb) << Field;
  }
  // Graphics off by fuse or by the device enables.
  C = Populated({4096, 0, 0, 0});
  C->Inputs.GraphicsStolenMb = 64;
  C->Inputs.GttMb = 8;
  SetCapabilities(1u << 11);
  Step(ApplyCapabilityLimits, C);
  EXPECT_EQ(+C->Inputs.GraphicsStolenMb, 0u);
  EXPECT_EQ(+C->Inputs.GttMb, 0u);
}

TEST_F(CapabilityTest, CommandRate) {
  struct Case { UINT32 Type, Rate; bool GroupA; uint32_t A; UINT8 Profile; UINT16 Rate0, Rate1; } Cases[] = {
      {MRC_TYPE_DDR4, 2400, true, 0, 0, 2, 2},
      {MRC_TYPE_DDR4, 1867, true, 0, 0, 1, 1},
      {MRC_TYPE_DDR4, 1333, false, 0, 0, 2, 2},
      {MRC_TYPE_DDR4, 1867, true, 1u << 17, 0, 2, 2},
      {MRC_TYPE_DDR4, 2400, true, 0, 1, 1, 1},   // the rules by rate hold for profile 0 only
      {MRC_TYPE_DDR3, 1600, true, 1, 0, 1, 1},
      {MRC_TYPE_DDR3, 2133, true, 1, 0, 2, 2},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Populated({4096, 0, 4096, 0});
    C->Outputs.MemoryType = K.Type;
    C->Outputs.DataRate = K.Rate;
    C->Inputs.GroupA = K.GroupA;
    C->MemoryConfig[MEMCFG_TIMING_PROFILE] = K.Profile;
    for (UINT8 Ch = 0; Ch < 2; Ch++) C->Outputs.Channel[Ch].Timing[K.Profile][TIMING_NMODE] = 1;
    SetCapabilities(K.A | 1);
    EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
    EXPECT_EQ(+C->Outputs.Channel[0].Timing[K.Profile][TIMING_NMODE], K.Rate0) << K.Rate << " " << K.A;
    EXPECT_EQ(+C->Outputs.Channel[1].Timing[K.Profile][TIMING_NMODE], K.Rate1) << K.Rate << " " << K.A;
  }
  // Two DIMMs of DDR3 at 1333 need two clocks in their channel, and the other channel follows.
  MEMORY_INIT_CONTEXT *C = Populated({4096, 4096, 4096, 0});
  C->Outputs.MemoryType = MRC_TYPE_DDR3;
  C->Outputs.DataRate = 1333;
  SetCapabilities(1);
  EXPECT_EQ(Step(ApplyCapabilityLimits, C), 0u);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[1].Timing[0][TIMING_NMODE], 2);
  EXPECT_EQ(+C->Outputs.Channel[1].Timing[0][TIMING_NMODE], 2);
}

TEST_F(CapabilityTest, TraceBuffersEccSwitchAndLpddrTermination) {
  MEMORY_INIT_CONTEXT *C = Populated({4096, 0, 0, 0});
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT1);
  C->MemoryConfig[MEMCFG_TRACE_ENABLE] = 1;
  C->MemoryConfig[MEMCFG_TRACE_SIZE1] = 2;
  C->MemoryConfig[MEMCFG_TRACE_SIZE2] = 3;
  C->Outputs.State.VoltageApplied = 1;
  // A block that reports size 1 in its upper half (lower half 0); size 2 left to the configuration.
  constexpr UINT32 kBlock = 0xFED30000u;
  auto &Block = M->AddDevice<Host::RegisterFile>("trace-block", 0x100);
  M->router().ClaimMmio(kBlock, 0x100, &Block);
  Block.Set(0x18, 4, 4u << 16);
  Block.Set(0x28, 4, (5u << 16) | 1);
  C->Inputs.TraceBlock = kBlock;
  C->Inputs.GroupA = TRUE;
  C->Inputs.SteppingClass = 10;
  C->Outputs.DataRate = 2133;
  EXPECT_EQ(Step(SelectTraceBuffers, C), 0u);
  EXPECT_EQ(C->Outputs.EccEnabled, 1);
  EXPECT_EQ(C->Outputs.State.VoltageApplied, 0);
  EXPECT_EQ(C->Outputs.State.TraceEnable, 1);
  EXPECT_EQ(C->Outputs.State.TraceSize1, 4);
  EXPECT_EQ(C->Outputs.State.TraceSize2, 3);
  EXPECT_EQ(C->Outputs.State.LpddrOdtActive, 1);
  C->Outputs.DataRate = 1867;
  Step(SelectTraceBuffers, C);
  EXPECT_EQ(C->Outputs.State.LpddrOdtActive, 0);
}

TEST_F(CapabilityTest, SavedRecordMustMatchTheDimmsAndTheFuses) {
  MEMORY_INIT_CONTEXT *C = Populated({8192, 0, 8192, 0});
  Host::SpdImage Spd = Host::MakeDdr4Spd();
  std::memcpy(C->Inputs.Channel[0].Dimm[0].Spd, Spd.data(), Spd.size());
  std::memcpy(C->Inputs.Channel[1].Dimm[0].Spd, Spd.data(), Spd.size());
  UINT32 Length = 0;
  UINT16 Crc = 0;
  const UINT8 *Identity = GetSpdIdentityBytes(C, 0, 0, 0, &Length);
  ComputeSpdCrc16(Identity, Length, &Crc);
  ASSERT_NE(Crc, 0);
  Host::MemoryModelSettings Board;
  C->SaveData.CapabilityA = Board.CapabilityA;
  C->SaveData.CapabilityB = Board.CapabilityB;
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    std::memcpy(C->SaveData.Channels[Ch].DimmRecords[0] + offsetof(MRC_DIMM_OUT, IdentityCrc), &Crc, 2);
  }
  EXPECT_EQ(Step(VerifySavedConfiguration, C), 0u);
  EXPECT_EQ(C->Outputs.State.SavedDataVerified, 1);
  // Another DIMM of the same size (serial number changed).
  C->Inputs.Channel[1].Dimm[0].Spd[325] ^= 0x5A;
  EXPECT_EQ(Step(VerifySavedConfiguration, C), MRC_SAVED_DATA_UNFIT);
  // A DIMM the configuration disables compares with CRC 0.
  C->Inputs.Channel[1].Dimm[0].State = 1;
  EXPECT_EQ(Step(VerifySavedConfiguration, C), MRC_SAVED_DATA_UNFIT);
  std::memset(C->SaveData.Channels[1].DimmRecords[0] + offsetof(MRC_DIMM_OUT, IdentityCrc), 0, 2);
  EXPECT_EQ(Step(VerifySavedConfiguration, C), 0u);
  // Other fuses.
  C->SaveData.CapabilityA ^= 1u << 14;
  EXPECT_EQ(Step(VerifySavedConfiguration, C), MRC_SAVED_DATA_UNFIT);
}

TEST_F(CapabilityTest, RestoreRefusesRecordsOutsideItsRanges) {
  MEMORY_INIT_CONTEXT *C = Populated({0, 0, 0, 0});
  C->SaveData.MemoryType = MRC_TYPE_LPDDR3;
  C->SaveData.RangeCount = 4;
  C->SaveData.DataRate = 1867;
  C->SaveData.Channels[1].Status = 2;
  C->SaveData.Channels[1].RankPresent = 3;
  C->SaveData.Channels[1].DimmIdentity[0].KeyBytes[0] = 0x0C;   // DDR4 key
  C->SaveData.Channels[1].DimmIdentity[0].Identity[5] = 0x77;
  EXPECT_EQ(Step(RestoreSavedDimmData, C), 0u);
  EXPECT_EQ(+C->Outputs.DataRate, 1867u);
  EXPECT_EQ(+C->Outputs.MemoryType, MRC_TYPE_LPDDR3);
  EXPECT_EQ(C->Outputs.Channel[1].RankPresent, 3);
  EXPECT_EQ(C->Inputs.Channel[1].Dimm[0].Spd[2], 0x0C);
  EXPECT_EQ(C->Inputs.Channel[1].Dimm[0].Spd[325], 0x77);
  C->SaveData.RangeCount = 5;
  EXPECT_EQ(Step(RestoreSavedDimmData, C), MRC_SAVED_DATA_UNFIT);
  C->SaveData.RangeCount = 0;
  C->SaveData.MemoryType = 3;
  EXPECT_EQ(Step(RestoreSavedDimmData, C), MRC_SAVED_DATA_UNFIT);
}

TEST_F(CapabilityTest, MailboxSettingResetsOnceWhenItDiffers) {
  auto &Mailboxes = M->AddDevice<Host::CpuMailboxes>(*M, AddressMap::kMchBarDefault);
  MEMORY_INIT_CONTEXT *C = Populated({4096, 0, 0, 0});
  for (UINTN Field = 0; Field < 4; Field++) C->MemoryConfig[MEMCFG_PCU_MEMORY_SETTING + Field] = UINT8(Field + 1);
  const uint32_t Wanted = 1 | (2 << 3) | (3 << 6) | (4 << 9);
  // Without capability bit 3 the setting is left alone.
  SetCapabilities(1);
  EXPECT_EQ(Run([&] { SyncPowerMailboxConfig(C); }).Kind, Host::BootEndKind::None);
  EXPECT_TRUE(Mailboxes.Commands().empty());
  SetCapabilities(1u << 3);
  Mailboxes.PcuValues()[CpuMailboxRegs::kPcuMemorySettingRead] = 0xABC000 | 7;
  auto End = Run([&] { SyncPowerMailboxConfig(C); });
  EXPECT_NE(End.Kind, Host::BootEndKind::None);
  ASSERT_GE(Mailboxes.Commands().size(), 2u);
  EXPECT_EQ(Mailboxes.Commands()[1].Command, CpuMailboxRegs::kPcuMemorySettingWrite);
  EXPECT_EQ(Mailboxes.Commands()[1].Data, 0xABC000 | Wanted);
  // After the reset the unit reports the new setting: no second reset.
  M->Reboot();
  SetCapabilities(1u << 3);
  EXPECT_EQ(Run([&] { SyncPowerMailboxConfig(C); }).Kind, Host::BootEndKind::None);
  EXPECT_EQ(Mailboxes.PcuValues()[CpuMailboxRegs::kPcuMemorySettingRead], 0xABC000 | Wanted);
  // A failing mailbox leaves the machine running.
  Mailboxes.PcuValues()[CpuMailboxRegs::kPcuMemorySettingRead] = 0;
  Mailboxes.SetStatus(1, 1);
  EXPECT_EQ(Run([&] { SyncPowerMailboxConfig(C); }).Kind, Host::BootEndKind::None);
}

}  // namespace
