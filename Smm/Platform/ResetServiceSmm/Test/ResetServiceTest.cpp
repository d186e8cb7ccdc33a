// Each reset type of the SMM reset service, with the platform's EC mailbox
// and without it (the ACPI EC ports), as SMM code calls it.
#include <Testing/PlatformSmmFixture.h>

#include <Services/EcMailboxStandIn.h>
#include <Protocol/SmmPlatformReset.h>

#include <memory>

// Drives the reset service through its protocol on an emulated platform and checks how the boot
// ends, what reaches port 0xCF9 and what the EC receives. A test first sets up the mailbox, hooks
// or EC faults it needs, then runs Load, then issues a reset type with Call. The mailbox must
// exist before Load, because the entry looks it up once and keeps the pointer; the reset and power
// hooks are looked up at each request that uses them.
EFI_STATUS EFIAPI ResetServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

class ResetServiceTest : public PlatformSmmTest {
protected:
  void Load() {
    ASSERT_EQ(Enter(ResetServiceEntry), EFI_SUCCESS);
    Reset = Smm<SMM_PLATFORM_RESET_PROTOCOL>(gSmmPlatformResetProtocolGuid);
    ASSERT_NE(Reset, nullptr);
  }
  void WithMailbox(Host::EcMailboxStandIn::Options O = {}) {
    Mailbox = std::make_unique<Host::EcMailboxStandIn>(*Core, *Ec, O);
  }
  // Calls ResetSystem inside a boot and lets 10 ms of virtual time pass (the
  // EC acts on its power bytes a moment later).
  Host::BootEndRecord Call(uint32_t Type, EFI_STATUS *Status = nullptr) {
    return Run([&] {
      EFI_STATUS S = Reset->ResetSystem(Type);
      if (Status != nullptr) *Status = S;
      M->clock().Advance(10'000'000);
    });
  }
  void TearDown() override {
    Mailbox.reset();
    PlatformSmmTest::TearDown();
  }
  SMM_PLATFORM_RESET_PROTOCOL *Reset = nullptr;
  std::unique_ptr<Host::EcMailboxStandIn> Mailbox;
};

struct Cf9Case {
  uint32_t Type;
  uint8_t Value;
  Host::BootEndKind End;
  friend void PrintTo(const Cf9Case &C, std::ostream *Os) { *Os << "type " << C.Type; }
};

class ResetCf9Test : public ResetServiceTest, public ::testing::WithParamInterface<Cf9Case> {};

TEST_P(ResetCf9Test, ResetsThroughTheResetControlRegisterWithoutTheEc) {
  Load();
  EXPECT_EQ(Call(GetParam().Type).Kind, GetParam().End);
  // Writing 0x00 first clears the reset bit, so the second write makes it rise from 0 to 1, which
  // is what triggers the reset.
  EXPECT_EQ(PortWrites(0xCF9), (std::vector<uint32_t>{0x00, GetParam().Value}));
  EXPECT_TRUE(EcWrites().empty());
}

// Type 0 appears here with no reset hook installed, which shows that the hook is optional and the
// reset follows anyway.
INSTANTIATE_TEST_SUITE_P(Types, ResetCf9Test,
                         ::testing::Values(Cf9Case{1, 0x0E, Host::BootEndKind::ColdReset},
                                           Cf9Case{3, 0x06, Host::BootEndKind::WarmReset},
                                           Cf9Case{5, 0x06, Host::BootEndKind::WarmReset},
                                           Cf9Case{0, 0x06, Host::BootEndKind::WarmReset}),
                         [](const ::testing::TestParamInfo<Cf9Case> &Info) {
                           return "Type" + std::to_string(Info.param.Type);
                         });

TEST_F(ResetServiceTest, TypeZeroRunsThePlatformResetHookFirst) {
  Host::InstallPlatformResetHook(*Core);
  Load();
  // 99 is a count the hook should not see, so the check for 0 also fails if the hook never runs.
  size_t Cf9AtHook = 99;
  Host::PlatformSmm().OnHook = [&](const std::string &) { Cf9AtHook = PortWrites(0xCF9).size(); };
  EXPECT_EQ(Call(0).Kind, Host::BootEndKind::WarmReset);
  EXPECT_EQ(Host::PlatformSmm().HookCalls, (std::vector<std::string>{"reset-hook-20"}));
  EXPECT_EQ(Cf9AtHook, 0u);
  EXPECT_EQ(PortWrites(0xCF9), (std::vector<uint32_t>{0x00, 0x06}));
}

TEST_F(ResetServiceTest, UnknownTypesAreRefusedAndTouchNothing) {
  WithMailbox();
  Load();
  M->trace().Clear();
  // 7 is the first value past the types used in these tests, and 0xFFFFFFFF is the largest a
  // UINT32 can hold.
  for (uint32_t Type : {7u, 8u, 0xFFFFFFFFu}) {
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(Call(Type, &Status).Kind, Host::BootEndKind::None);
    EXPECT_EQ(Status, EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(M->trace().Select({Host::TraceKind::Io}).empty());
  EXPECT_EQ(Mailbox->ReadCalls + Mailbox->WriteCalls + Mailbox->AcquireCalls, 0u);
}

TEST_F(ResetServiceTest, PowerOffWithoutTheMailboxGoesThroughTheAcpiEcPorts) {
  Host::InstallPlatformPowerHook(*Core);
  Load();
  // Starts as a value the test does not expect, so a status that was never stored cannot pass as
  // success.
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(Call(2, &Status).Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Host::PlatformSmm().HookCalls, (std::vector<std::string>{"power-hook-0"}));
  ASSERT_EQ(Ec->AcpiCommands().size(), 1u);
  EXPECT_EQ(Ec->AcpiCommands()[0].Command, 0x81);
  EXPECT_EQ(Ec->AcpiCommands()[0].Data, (std::vector<uint8_t>{0x50, 0x0C}));
  EXPECT_EQ(PortWrites(0x66), (std::vector<uint32_t>{0x81}));
  EXPECT_EQ(PortWrites(0x62), (std::vector<uint32_t>{0x50, 0x0C}));
  // Power-off never uses the reset-control register; the EC ends the boot after it takes the byte.
  EXPECT_TRUE(PortWrites(0xCF9).empty());
}

TEST_F(ResetServiceTest, PowerOffThroughAMailboxTheEcHandsOver) {
  WithMailbox();
  Load();
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(Call(2, &Status).Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(EcWrites(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x50, 0x0C}}));
  // A lone 8, the RAM write, means no claim was sent: Acquire succeeded, so the driver skipped the
  // claim loop.
  EXPECT_EQ(Ec->MailboxCommands(), (std::vector<uint8_t>{8}));
  // Taken for the write and given back after it.
  EXPECT_EQ(Mailbox->AcquireCalls, 1u);
  EXPECT_EQ(Mailbox->ReleaseCalls, 1u);
  EXPECT_FALSE(Ec->MailboxHeld());
  EXPECT_TRUE(Ec->AcpiCommands().empty());
}

TEST_F(ResetServiceTest, AMailboxTheEcDoesNotHandOverIsClaimedFirst) {
  WithMailbox();
  Ec->SetAcquireRefused(true);
  Load();
  EXPECT_EQ(Call(4).Kind, Host::BootEndKind::WarmReset);
  // With Acquire refused, the driver sends the claim command 1 and waits for idle before it sends
  // the write command 8.
  EXPECT_EQ(Ec->MailboxCommands(), (std::vector<uint8_t>{1, 8}));
  EXPECT_EQ(Ec->MailboxRegister(13), 0x5D);
  EXPECT_EQ(Ec->MailboxRegister(14), 0x04);
  EXPECT_EQ(Mailbox->ReleaseCalls, 0u);  // nothing was handed over
  EXPECT_EQ(PortWrites(0xCF9), (std::vector<uint32_t>{0x00, 0x06}));
}

// The first register write returns EFI_UNSUPPORTED, the one status that makes WriteEcRamByte go on
// to the ACPI ports. A mailbox already acquired is still released on that path.
TEST_F(ResetServiceTest, AMailboxWithoutAWriteMemberFallsBackToTheAcpiEcPorts) {
  Host::EcMailboxStandIn::Options O;
  O.WithWrite = false;
  WithMailbox(O);
  Load();
  EXPECT_EQ(Call(6).Kind, Host::BootEndKind::WarmReset);
  ASSERT_EQ(Ec->AcpiCommands().size(), 1u);
  EXPECT_EQ(Ec->AcpiCommands()[0].Data, (std::vector<uint8_t>{0x5D, 0x04}));
  EXPECT_EQ(Mailbox->AcquireCalls, Mailbox->ReleaseCalls);
}

TEST_F(ResetServiceTest, AnEcThatNeverAnswersTimesOutPowerOffButTypeFourStillResets) {
  // The wait below makes over 131,000 polls, each with several port reads, which would otherwise
  // all be traced.
  M->trace().Enable(Host::TraceKind::Io, false);
  Ec->SetAcpiInputStuck(true);
  Load();
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Start = M->clock().Now();
  EXPECT_EQ(Call(2, &Status).Kind, Host::BootEndKind::None);
  EXPECT_EQ(Status, EFI_TIMEOUT);
  // The wait for an empty input buffer fails before the write command is sent, so neither address
  // nor value reaches the EC.
  EXPECT_EQ(Ec->PowerOffRequests(), 0u);
  // About 0x1FFFF polls 53 timer ticks apart: a bounded wait of a few seconds.
  EXPECT_GT(M->clock().Now() - Start, 1'000'000'000u);
  // 53 ticks of the 3.58 MHz timer last about 14.8 microseconds, and 131,071 such waits come to
  // roughly 1.9 seconds.
  EXPECT_LT(M->clock().Now() - Start, 5'000'000'000u);
  EXPECT_EQ(Call(4).Kind, Host::BootEndKind::WarmReset);
}

// The idle wait after the write command gives up after 65,536 polls. EFI_TIMEOUT is returned as it
// is, without trying the ACPI ports, and Release runs on failure as well as on success.
TEST_F(ResetServiceTest, AStuckMailboxTimesOutAndIsStillReleased) {
  M->trace().Enable(Host::TraceKind::Io, false);
  WithMailbox();
  Ec->SetMailboxStuck(true);
  Load();
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Call(2, &Status).Kind, Host::BootEndKind::None);
  EXPECT_EQ(Status, EFI_TIMEOUT);
  EXPECT_EQ(Mailbox->AcquireCalls, 1u);
  EXPECT_EQ(Mailbox->ReleaseCalls, 1u);
}

}  // namespace
