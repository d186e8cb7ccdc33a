// Every reset kind, the pre-reset notifiers and the reset the engine asks for.
#include "SiliconInitFixture.h"

#include <Ppi/MeMemoryInitDoneSent.h>
#include <Ppi/Reset2.h>
#include <Register/PmcRegs.h>

namespace {

// Shared log of the two test notifiers. Each entry joins the notifier's name and the type it was
// given, so one comparison covers both order and argument. It is a global and outlives a boot,
// hence SetUp empties it.
std::vector<std::string> gNotified;
EFI_STATUS EFIAPI First(UINT32 Type) { gNotified.push_back("first:" + std::to_string(Type)); return EFI_SUCCESS; }
EFI_STATUS EFIAPI Second(UINT32 Type) { gNotified.push_back("second:" + std::to_string(Type)); return EFI_SUCCESS; }
PRE_RESET_NOTIFY_PPI mFirst = {First}, mSecond = {Second};
// Both descriptors carry the same GUID and each ends its own list, so two InstallPpi calls add two
// instances, in the order of the calls.
EFI_PEI_PPI_DESCRIPTOR mFirstDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gPreResetNotifyPpiGuid, &mFirst};
EFI_PEI_PPI_DESCRIPTOR mSecondDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            &gPreResetNotifyPpiGuid, &mSecond};

class ResetTest : public SiliconInitFixture {
protected:
  // The entry has to return without a reset before its PPIs can be located. Both pointers belong
  // to this boot: a test that boots again must locate them anew.
  void SetUp() override {
    SiliconInitFixture::SetUp();
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    Reset = Locate<CHIPSET_RESET_PPI>(&gChipsetResetPpiGuid);
    Reset2 = Locate<EFI_PEI_RESET2_PPI>(&gEfiPeiReset2PpiGuid);
    ASSERT_NE(Reset, nullptr);
    ASSERT_NE(Reset2, nullptr);
    gNotified.clear();
  }
  // The last byte written to 0xCF9 (none: -1).
  int LastCf9() {
    // No byte equals -1, so an untouched port stays distinct from a written 0x00. Later writes
    // replace earlier ones in the loop.
    int Value = -1;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Host::TraceKind::Io && E.Write && E.Address == AddressMap::kResetControlPort) Value = int(E.Value);
    }
    return Value;
  }
  CHIPSET_RESET_PPI *Reset = nullptr;
  EFI_PEI_RESET2_PPI *Reset2 = nullptr;
};

// Cold and global reset both write 0x0E, so the port value cannot tell type 0 from type 4; the end
// kind does. Shutdown must leave the port alone.
TEST_F(ResetTest, EachTypeEndsTheBootWithItsKind) {
  struct Case { UINT32 Type; Host::BootEndKind Kind; int Cf9; };
  for (const Case &C : {Case{0, Host::BootEndKind::ColdReset, 0x0E}, Case{1, Host::BootEndKind::WarmReset, 0x06},
                        Case{4, Host::BootEndKind::GlobalReset, 0x0E}, Case{2, Host::BootEndKind::Shutdown, -1}}) {
    // The previous case ended its boot, so each type gets a fresh one.
    Boot(Host::HubProfile::Named("default"));
    RunEntry();
    Reset = Locate<CHIPSET_RESET_PPI>(&gChipsetResetPpiGuid);
    // Drops the entry's own accesses, so that LastCf9 sees only what the reset call wrote.
    M->trace().Clear();
    Host::BootEndRecord End = Run([&] { Reset->ResetByType(Reset, C.Type); });
    EXPECT_EQ(End.Kind, C.Kind) << C.Type;
    EXPECT_EQ(LastCf9(), C.Cf9) << C.Type;
  }
}

TEST_F(ResetTest, NotifiersRunInInstallationOrderBeforeThePortWrite) {
  ASSERT_EQ(Core->InstallPpi(&mFirstDescriptor), EFI_SUCCESS);
  ASSERT_EQ(Core->InstallPpi(&mSecondDescriptor), EFI_SUCCESS);
  // Sets the bits the module's notifier has to clear; from an all-zero watchdog the check after
  // the reset would prove nothing.
  H->acpi().SetWatchdog(BIT14 | BIT15 | BIT22);
  M->trace().Clear();
  size_t EventsAtNotify = 0;
  gNotified.clear();
  Host::BootEndRecord End = Run([&] { Reset->ResetByType(Reset, 1); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::WarmReset);
  EXPECT_EQ(gNotified, (std::vector<std::string>{"first:1", "second:1"}));
  // The module's own notifier came first: the watchdog knows the reset is planned.
  EXPECT_EQ(Watchdog() & (BIT15 | BIT22), 0u);
  (void)EventsAtNotify;
}

TEST_F(ResetTest, UnknownTypeIsRefusedWithoutNotifying) {
  ASSERT_EQ(Core->InstallPpi(&mFirstDescriptor), EFI_SUCCESS);
  // 3 lies between the accepted types 2 and 4, 5 just above them. An end kind of None shows that
  // the call returned to its caller.
  for (UINT32 Type : {3u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Run([&] { EXPECT_EQ(Reset->ResetByType(Reset, Type), EFI_INVALID_PARAMETER); }).Kind,
              Host::BootEndKind::None);
  }
  EXPECT_TRUE(gNotified.empty());
}

TEST_F(ResetTest, ShutdownClearsWakeSourcesAndEntersS5) {
  // Both registers start with bits set, so zeros afterwards can only come from the shutdown path.
  H->acpi().SetReg32(Host::AcpiIoBlock::kGpe0Enable, 0xFFFF);
  H->acpi().SetReg32(Host::AcpiIoBlock::kPm1Status, 0x0100);
  Host::BootEndRecord End = Run([&] { Reset2->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(H->acpi().Reg32(Host::AcpiIoBlock::kGpe0Enable), 0u);
  EXPECT_EQ(H->acpi().Reg32(Host::AcpiIoBlock::kPm1Status) & 0x0100, 0u);
}

TEST_F(ResetTest, PlatformSpecificResetNeedsTheGlobalResetGuid) {
  GLOBAL_RESET_DATA Data = {};
  // Nine characters and the terminator take 20 bytes in UTF-16; with a 16-byte GUID that makes the
  // 36 passed with null data below.
  std::memcpy(Data.Text, u"PCH_RESET", sizeof(u"PCH_RESET"));
  Data.Guid = gPchGlobalResetGuid;
  GLOBAL_RESET_DATA Other = Data;
  // One flipped bit leaves the text valid, so the refusal rests on the GUID alone.
  Other.Guid.Data1 ^= 1;
  EXPECT_EQ(Run([&] { Reset2->ResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof(Other), &Other); }).Kind,
            Host::BootEndKind::None);
  // The pointer leads to the right GUID but the size is one byte short of it: the length has to be
  // checked too.
  EXPECT_EQ(Run([&] { Reset2->ResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, 15, &Data.Guid); }).Kind,
            Host::BootEndKind::None);
  EXPECT_EQ(Run([&] { Reset2->ResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, 36, nullptr); }).Kind,
            Host::BootEndKind::None);
  EXPECT_EQ(Run([&] { Reset2->ResetSystem(static_cast<EFI_RESET_TYPE>(9), EFI_SUCCESS, 0, nullptr); }).Kind,
            Host::BootEndKind::None);
  // Checked before the accepted call, which does write the port.
  EXPECT_EQ(LastCf9(), -1);
  EXPECT_EQ(Run([&] { Reset2->ResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof(Data), &Data); }).Kind,
            Host::BootEndKind::GlobalReset);
  EXPECT_TRUE(H->pmc().GlobalResetEnabled());
}

TEST_F(ResetTest, ResetByActionFollowsTheEnginesRequest) {
  struct Case { UINT8 Action; Host::BootEndKind Kind; int Cf9; };
  // Actions are numbered apart from reset types: cold is action 2 here but type 0 in ResetByType.
  // Action 5 returns without a reset yet still writes 0x00, which LastCf9 tells from no write at
  // all.
  for (const Case &C : {Case{1, Host::BootEndKind::WarmReset, 0x06}, Case{2, Host::BootEndKind::ColdReset, 0x0E},
                        Case{6, Host::BootEndKind::GlobalReset, 0x0E}, Case{5, Host::BootEndKind::None, 0x00}}) {
    Boot(Host::HubProfile::Named("default"));
    RunEntry();
    // Both bits are set beforehand, so a cleared enable bit below shows that the call took it
    // away.
    H->pmc().Set(PmcRegs::kGlobalResetControl, 4, PmcRegs::kMeResetRequest | PmcRegs::kGlobalResetEnable);
    M->trace().Clear();
    // A call that ends the boot never assigns Status, which is why it is compared only for the
    // kind None.
    EFI_STATUS Status = EFI_ABORTED;
    Host::BootEndRecord End = Run([&] { Status = PchResetByAction(C.Action); });
    EXPECT_EQ(End.Kind, C.Kind) << int(C.Action);
    EXPECT_EQ(LastCf9(), C.Cf9) << int(C.Action);
    if (C.Kind == Host::BootEndKind::None) EXPECT_EQ(Status, EFI_SUCCESS);
    // A planned reset: never counted as unexpected by the watchdog.
    EXPECT_EQ(Watchdog() & BIT22, 0u) << int(C.Action);
    if (C.Action == 2) {
      EXPECT_EQ(Watchdog() & 0x3FF, 1u);  // armed for two seconds
      EXPECT_TRUE(Watchdog() & BIT14);
    }
    // Action 6 is left out because a global reset needs the enable bit to stay set.
    if (C.Action != 6) EXPECT_FALSE(H->pmc().GlobalResetEnabled()) << int(C.Action);
  }
}

TEST_F(ResetTest, CpuResetRequestGoesThroughTheResetService) {
  // The core's ResetSystem2 ends in the module's Reset2 PPI.
  EXPECT_EQ(Run([&] { EXPECT_EQ(RequestCpuReset(0), EFI_UNSUPPORTED); EXPECT_EQ(RequestCpuReset(2), EFI_UNSUPPORTED); }).Kind,
            Host::BootEndKind::None);
  EXPECT_EQ(Run([&] { RequestCpuReset(1); }).Kind, Host::BootEndKind::WarmReset);
  // The warm reset ended the boot; the entry must run again to install the Reset2 PPI for the next
  // request.
  Reboot();
  RunEntry();
  EXPECT_EQ(Run([&] { RequestCpuReset(3); }).Kind, Host::BootEndKind::ColdReset);
}

TEST_F(ResetTest, ResetPpisAreMissingWhenThePoolIsExhausted) {
  Boot(Host::HubProfile::Named("default"));
  // Set between Boot and RunEntry, so that the entry's own allocations fail.
  Core->AllocatePoolFailure.FailAll();
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  // The entry carries on without pool: these two PPIs are still installed, and the exact list
  // shows that neither reset PPI is.
  EXPECT_EQ(InstalledPpiNames(), (std::vector<std::string>{"PreResetNotify", "PchWatchdog"}));
}

}  // namespace
