// Processor identification, mailboxes, PRMRR, the processor step with its
// post codes and self-test record, and the strap/early power-on resets.
#include "CpuFixture.h"

#include <Library/PciExpressLib.h>

namespace {

class CpuTest : public CpuFixture {};

TEST_F(CpuTest, SkuFollowsFamilyModelAndHostBridge) {
  struct Case { uint32_t Signature; uint16_t DeviceId; CPU_SKU Sku; };
  // Two rows share signature 0x906EA and differ only in the host bridge ID, so the signature alone
  // can't decide the SKU. For that signature the family and model value is 0x906E0 and the
  // stepping 0xA.
  for (const Case &C : {Case{0x806EA, 0x5914, CpuSkuUlt}, Case{0x506E3, 0x3E1F, CpuSkuDesktop},
                        Case{0x406E3, 0x191F, CpuSkuUnknown}, Case{0x906EA, 0x3EC2, CpuSkuDesktop},
                        Case{0x906EA, 0x5910, CpuSkuHalo}, Case{0x806EA, 0x590C, CpuSkuUlx}}) {
    M->cpu().SetCpuid({1, 0, true, C.Signature, 0, 0, 0});
    H->hostBridge().Set(HostBridgeRegs::kDeviceId, 2, C.DeviceId);
    EXPECT_EQ(GetCpuSku(), C.Sku) << std::hex << C.Signature << " " << C.DeviceId;
    EXPECT_EQ(GetCpuFamilyModel(), C.Signature & 0x0FFF0FF0u);
    EXPECT_EQ(GetCpuStepping(), C.Signature & 0xFu);
  }
}

TEST_F(CpuTest, BoardProfilesGiveTheirSku) {
  EXPECT_EQ(GetCpuSku(), CpuSkuDesktop);
  BootBoard("lowpower");
  EXPECT_EQ(GetCpuSku(), CpuSkuUlt);
}

TEST_F(CpuTest, PrmrrProgramsBaseAndMaskOrLocksInvalid) {
  ProgramPrmrr(0x7C000000, 0x4000000);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::kPrmrrBase), 0x7C000000u);
  // A 64 MiB range clears the low 26 bits of a 39-bit address mask, which gives 0x7FFC000000. The
  // added 0xC00 is the lock bit (0x400) and the valid bit (0x800).
  EXPECT_EQ(M->cpu().Msr(CpuMsr::kPrmrrMask), 0x7FFC000000ull | 0xC00);

  struct Case { uint32_t Base, Size; };
  // An empty range, a size of 48 MiB that isn't a power of two, and a base that isn't aligned to
  // its 64 MiB size. Each must leave the base at 0 and the mask with the lock bit alone.
  for (const Case &C : {Case{0, 0}, Case{0x7C000000, 0x3000000}, Case{0x7C100000, 0x4000000}}) {
    // Both registers are reset by hand, since the lock left by the previous call would stop the
    // next one from writing.
    M->cpu().SetMsr(CpuMsr::kPrmrrBase, 0);
    M->cpu().SetMsr(CpuMsr::kPrmrrMask, 0);
    ProgramPrmrr(C.Base, C.Size);
    EXPECT_EQ(M->cpu().Msr(CpuMsr::kPrmrrMask), 0x400u) << C.Size;
    EXPECT_EQ(M->cpu().Msr(CpuMsr::kPrmrrBase), 0u) << C.Size;
  }
  // Already locked: nothing is written, whatever the request.
  M->trace().Clear();
  // The last case above left the lock bit set, so neither an empty nor a valid request may write
  // now.
  ProgramPrmrr(0, 0);
  ProgramPrmrr(0x7C000000, 0x4000000);
  EXPECT_TRUE(MsrWrites(CpuMsr::kPrmrrMask).empty());
  EXPECT_TRUE(MsrWrites(CpuMsr::kPrmrrBase).empty());
}

TEST_F(CpuTest, MailboxesRoundTripAndTimeOut) {
  UINT32 Status = 0xFF, Data = 0;
  EXPECT_EQ(MailboxWrite(MAILBOX_TYPE_PCU, 0x105, 0x1234, &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, 0u);
  // Command 0x05 reads back what 0x105 stored.
  EXPECT_EQ(MailboxRead(MAILBOX_TYPE_PCU, 0x05, &Data, &Status), EFI_SUCCESS);
  EXPECT_EQ(Data, 0x1234u);
  Data = 0x77;
  EXPECT_EQ(MailboxWrite(MAILBOX_TYPE_OC, CpuMailboxRegs::kOcWriteVoltageFrequency, 0x77, &Status), EFI_SUCCESS);
  // Cleared first, so that 0x77 can only come from the mailbox.
  Data = 0;
  EXPECT_EQ(MailboxRead(MAILBOX_TYPE_OC, CpuMailboxRegs::kOcReadVoltageFrequency, &Data, &Status), EFI_SUCCESS);
  EXPECT_EQ(Data, 0x77u);
  // A command the mailbox rejects still returns EFI_SUCCESS; the reason arrives separately in
  // Status.
  Cpu.Mailboxes->SetStatus(3, 0x0B);
  EXPECT_EQ(MailboxWrite(MAILBOX_TYPE_BIOS, CpuMailboxRegs::kBiosCommand36, 0, &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, 0x0Bu);

  // Busy for every poll: EFI_TIMEOUT and neither MSR written.
  Cpu.Mailboxes->SetBusyForever(3, true);
  M->trace().Clear();
  EXPECT_EQ(MailboxWrite(MAILBOX_TYPE_BIOS, CpuMailboxRegs::kBiosCommand24, 1, &Status), EFI_TIMEOUT);
  EXPECT_TRUE(MsrWrites(CpuMailboxRegs::kBiosMailboxInterface).empty());
  EXPECT_TRUE(MsrWrites(CpuMailboxRegs::kBiosMailboxData).empty());
  // A mailbox type that doesn't exist is reported as a timeout too.
  EXPECT_EQ(MailboxWaitReady(9), EFI_TIMEOUT);
  // The BIOS mailbox is still busy here, so this result shows that the null pointer is refused
  // before any waiting.
  EXPECT_EQ(MailboxRead(MAILBOX_TYPE_BIOS, 1, nullptr, &Status), EFI_INVALID_PARAMETER);
}

// Order of a board's boot in these tests: SEC platform information, the
// policy, SiliconInitPei (its policy notify runs the sequence), the master
// boot mode, then the TPM's two PPIs.
class CpuStepTest : public CpuFixture {
protected:
  // Stops at the first checked step that ends in a reset and returns its record, as a real reset
  // would cut the boot short. A kind of None means that the boot got through to the last step.
  Host::BootEndRecord BootThrough(uint32_t StrapFlags, Host::PeiPlatformData Data = {}) {
    StandIn("SecPlatformInformation", Data);
    Host::BootEndRecord End = InstallPolicy(PolicyWith(StrapFlags));
    if (End.Kind != Host::BootEndKind::None) return End;
    End = RunEntry();
    if (End.Kind != Host::BootEndKind::None) return End;
    End = StandIn("MasterBootMode", Data);
    if (End.Kind != Host::BootEndKind::None) return End;
    StandIn("TpmInitialized", Data);
    return StandIn("TpmInitializationDone", Data);
  }
  // Keeps only the 16-bit codes that begin with 0c, so codes from other steps don't disturb the
  // comparisons.
  std::vector<std::string> CpuCodes() const {
    std::vector<std::string> Codes;
    for (const std::string &C : PostCodes()) {
      if (C.rfind("16:0c", 0) == 0) Codes.push_back(C);
    }
    return Codes;
  }
};

TEST_F(CpuStepTest, GoldenPostCodesOnBothBoards) {
  const std::vector<std::string> Golden = {"16:0c20", "16:0c2f", "16:0c3f", "16:0c4f", "16:0c5f",
                                           "16:0c0a", "16:0c14", "16:0c6f", "16:0c26", "16:0c7f"};
  // Both boards must give the same codes in the same order. The strap ends up locked although the
  // matching flags ask for no change.
  for (const char *Board : {"default", "lowpower"}) {
    BootBoard(Board);
    ASSERT_EQ(BootThrough(kMatchingFlags).Kind, Host::BootEndKind::None) << Board;
    EXPECT_EQ(CpuCodes(), Golden) << Board;
    EXPECT_TRUE(H->spi().StrapLocked()) << Board;
  }
}

TEST_F(CpuStepTest, SelfTestRecordAndError) {
  Host::PeiPlatformData Data;
  // The health flags passed in by SEC must appear unchanged as the self-test result, and a nonzero
  // value must also raise a status code.
  Data.SecHealthFlags = 0x5;
  ASSERT_EQ(BootThrough(kMatchingFlags, Data).Kind, Host::BootEndKind::None);
  auto *Record = GuidHob<CPU_BIST_RECORD>(&gCpuBistHobGuid);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->SelfTest, 5u);
  EXPECT_EQ(Record->ApicId, 0u);
  EXPECT_TRUE(HasStatusCode(0x00011004));
}

TEST_F(CpuStepTest, S3ResumeBuildsNoRecordAndOnlyLocksTheStrap) {
  Host::PeiPlatformData Data;
  Data.BootMode = BOOT_ON_S3_RESUME;
  Core->SetBootMode(BOOT_ON_S3_RESUME);
  // The flags ask for one active core and leave hyper-threading off. On resume this must not lead
  // to a reset.
  ASSERT_EQ(BootThrough(0x10, Data).Kind, Host::BootEndKind::None);  // a core change that would reset
  EXPECT_EQ(GuidHob<CPU_BIST_RECORD>(&gCpuBistHobGuid), nullptr);
  auto Codes = CpuCodes();
  auto At = std::find(Codes.begin(), Codes.end(), "16:0c0a");
  ASSERT_NE(At, Codes.end());
  // In a normal boot 0c14 stands between these two codes; on resume that step is left out.
  EXPECT_EQ(*(At + 1), "16:0c6f");
  EXPECT_TRUE(H->spi().StrapLocked());
}

TEST_F(CpuStepTest, StrapChangeResetsOnceAndKeepsTheOverride) {
  // Active cores 2 (policy bits 4-6): a cold reset on boot 1.
  const uint32_t Flags = kMatchingFlags | (2u << 4);
  Host::BootEndRecord End = BootThrough(Flags);
  EXPECT_EQ(End.Kind, Host::BootEndKind::ColdReset);
  EXPECT_EQ(PostCodes().back(), "16:0c13");
  Reboot();
  // Drops the codes of the first boot, so that the ten counted below belong to the second alone.
  M->port80().Clear();
  ASSERT_EQ(BootThrough(Flags).Kind, Host::BootEndKind::None);
  EXPECT_EQ(CpuCodes().size(), 10u);
  // The override keeps the active core count in bits 1-3, while the policy has it in bits 4-6.
  EXPECT_EQ((H->spi().StrapOverride() >> 1) & 7, 2);
  EXPECT_TRUE(H->spi().StrapOverrideValid());
  // A boot that needs no such reset and reaches the end of PEI clears the count.
  EXPECT_EQ(Run([&] { EXPECT_EQ(SettingResetAttempts(), 1); }).Kind, Host::BootEndKind::None);
  Core->SignalEndOfPei();
  // The attempt count is kept in CMOS because it has to survive the resets it counts. It is still
  // 1 before the end of PEI and 0 after it.
  EXPECT_EQ(M->cmos().Byte(0x80 | CPU_SETTING_RESET_CMOS_INDEX), 0);
}

TEST_F(CpuStepTest, SelfTestChangeResetsWarm) {
  EXPECT_EQ(BootThrough(kMatchingFlags | BIT10).Kind, Host::BootEndKind::WarmReset);
}

TEST_F(CpuStepTest, SettingThatNeverTakesStopsAfterTheAttemptLimit) {
  // The early power-on register ignores writes: every boot asks for a cold reset.
  Cpu.EarlyPowerOn->SetStuck(true);
  const uint32_t Flags = kMatchingFlags | (2u << 7);
  // Each boot up to the limit ends in a cold reset. The boot after that must carry on with the
  // setting unapplied, report the loop and still lock the strap, or the machine would reset for
  // ever.
  for (int Boot = 1; Boot <= CPU_SETTING_RESET_LIMIT; Boot++) {
    ASSERT_EQ(BootThrough(Flags).Kind, Host::BootEndKind::ColdReset) << Boot;
    Reboot();
  }
  M->trace().Clear();
  EXPECT_EQ(BootThrough(Flags).Kind, Host::BootEndKind::None);
  EXPECT_TRUE(HasStatusCode(CPU_SETTING_RESET_LOOP_CODE));
  EXPECT_TRUE(H->spi().StrapLocked());
}

TEST_F(CpuStepTest, EarlyPowerOnSurvivesResetsAndIsLeftAloneOnUlt) {
  const uint32_t Flags = kMatchingFlags | (1u << 7);
  EXPECT_EQ(BootThrough(Flags).Kind, Host::BootEndKind::ColdReset);
  // Policy bits from 7 up hold this setting, so 1u << 7 arrives in the register as 1. It keeps its
  // value over the reset, which is why the second boot finds nothing to change.
  EXPECT_EQ(Cpu.EarlyPowerOn->Value(), 1u);
  Reboot();
  EXPECT_EQ(Cpu.EarlyPowerOn->Value(), 1u);
  EXPECT_EQ(BootThrough(Flags).Kind, Host::BootEndKind::None);

  // The low-power board is a ULT part, so the same policy neither writes the register nor causes a
  // reset.
  BootBoard("lowpower");
  EXPECT_EQ(BootThrough(Flags).Kind, Host::BootEndKind::None);
  EXPECT_EQ(Cpu.EarlyPowerOn->Writes(), 0u);
}

TEST_F(CpuStepTest, NoHyperThreadingClearsThePolicyBitWithoutReset) {
  // One logical processor stands for a part without hyper-threading, while the policy still asks
  // for it.
  BootBoard("default", [](Host::CpuModelSettings &S) { S.LogicalProcessors = 1; });
  EXPECT_EQ(BootThrough(kMatchingFlags).Kind, Host::BootEndKind::None);
  VOID *Block = nullptr;
  // Looks at the installed policy, not at the test's own table, because the processor step changes
  // the flags there.
  ASSERT_EQ(LookupPolicyBlock(Locate<VOID>(&gSiliconInitPolicyPpiGuid), &gCpuStrapPreMemConfigGuid, &Block),
            EFI_SUCCESS);
  EXPECT_EQ(static_cast<UINT8 *>(Block)[CPU_STRAP_CONFIG_FLAGS] & 1, 0);
  EXPECT_FALSE(H->spi().StrapOverrideValid());  // nothing else differed: no strap write, no reset
}

TEST_F(CpuStepTest, LockedVmxMismatchResetsCold) {
  Run([&] {});
  M->cpu().SetMsr(CpuMsr::kFeatureControl, 0x1);  // locked, VMX off; the policy asks for it on
  // A locked register can't be changed before the next reset, so the mismatch can only be resolved
  // by a cold one.
  EXPECT_EQ(BootThrough(kMatchingFlags | BIT11).Kind, Host::BootEndKind::ColdReset);
  Reboot();
  EXPECT_EQ(M->cpu().Msr(CpuMsr::kFeatureControl), 0u);  // the lock clears at reset
}

TEST_F(CpuStepTest, BiosMailboxCommandsFromPolicyFlags) {
  ASSERT_EQ(BootThrough(kMatchingFlags | BIT12 | BIT13).Kind, Host::BootEndKind::None);
  // The two policy flags give exactly two commands, and their order is part of the check.
  ASSERT_EQ(Cpu.Mailboxes->Commands().size(), 2u);
  EXPECT_EQ(Cpu.Mailboxes->Commands()[0].Command, CpuMailboxRegs::kBiosCommand36);
  EXPECT_EQ(Cpu.Mailboxes->Commands()[1].Command, CpuMailboxRegs::kBiosCommand24);
  EXPECT_EQ(Cpu.Mailboxes->Commands()[1].Data, 1u);
}

}  // namespace
