// The platform's EC alert stand-in judges a line that stays asserted after
// its SMI on what the firmware can see change: events the EC holds behind its
// single event slot, taken one per alert, are progress; a handler that only
// moves the line between two states, or writes the slot back as it found it,
// is not.
#include <Testing/PlatformSmmFixture.h>

#include <Protocol/EcEventRegistration.h>
#include <Register/PdControllerRegs.h>
#include <RuleViolations.h>

namespace {

using Host::EmbeddedController;

class EcAlertStandInTest : public PlatformSmmTest {
protected:
  void SetUp() override {
    PlatformSmmTest::SetUp();
    gSelf = this;
    Host::InstallEcEventRegistration(*Core);
    auto *Registration = Smm<EC_EVENT_REGISTRATION_PROTOCOL>(gEcEventRegistrationProtocolGuid);
    ASSERT_NE(Registration, nullptr);
    ASSERT_EQ(Registration->RegisterEcEvent(OnAlert, 0), EFI_SUCCESS);
  }
  void TearDown() override {
    gSelf = nullptr;
    PlatformSmmTest::TearDown();
  }
  static VOID EFIAPI OnAlert(UINT8) { gSelf->Handler(); }
  void Write(uint16_t Address, uint8_t Value) { Ec->HostWriteRam(Address, Value, EmbeddedController::Via::Window); }

  static inline EcAlertStandInTest *gSelf = nullptr;
  std::function<void()> Handler;
};

// Ten events of one kind: the first goes into the slot, nine more come while
// its alert is served and wait in the EC. Each alert takes the event in the
// slot (kind and latch cleared); the EC posts the next one a moment later,
// and all ten are taken in turn, one per alert, with no storm named.
TEST_F(EcAlertStandInTest, EventsTheEcHoldsAreTakenOnePerAlert) {
  std::vector<size_t> WaitingAtTake;
  Handler = [&] {
    if (WaitingAtTake.empty())
      for (int Event = 0; Event < 9; Event++) Ec->RaiseEcEvent(2);
    if (Ec->Ram(PdEcRegs::kEventKind) == 0) return;
    WaitingAtTake.push_back(Ec->WaitingEvents());
    Write(PdEcRegs::kEventKind, 0);
    Sio->SetRegister(8, Host::SuperIo::kEventLatch, uint8_t(Sio->Latch() & ~Host::SuperIo::kEventEc));
  };
  const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 1u);
  EXPECT_EQ(Ec->WaitingEvents(), 9u);
  // Not in the SMI that freed the slot: on the EC's next pass.
  M->clock().Advance(EmbeddedController::kEventPostDelayNs - 1);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 1u);
  for (int Pass = 0; Pass < 20; Pass++) M->clock().Advance(EmbeddedController::kEventPostDelayNs);
  EXPECT_EQ(WaitingAtTake, (std::vector<size_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 10u);
  EXPECT_FALSE(Ec->AlertAsserted());
  EXPECT_TRUE(Host::RuleViolations().empty()) << Host::RuleViolations().front();
}

// A handler that leaves the latch set and only writes the slot back as it
// found it takes nothing, however often it writes: named as a storm, with
// the event the EC still holds behind the slot.
TEST_F(EcAlertStandInTest, AHandlerWritingTheSlotBackUnchangedIsAStorm) {
  uint32_t Calls = 0;
  Handler = [&] {
    if (Calls++ == 0) Ec->RaiseEcEvent(2);
    Write(PdEcRegs::kEventKind, Ec->Ram(PdEcRegs::kEventKind));
    // Far past the storm: a check that missed it gets its answer here, not a hang.
    if (Calls == 50) Sio->SetRegister(8, Host::SuperIo::kEventLatch, 0);
  };
  const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 2u + Host::kSmiStormRepeats);
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert still asserted", 0), 0u) << Violations[0];
  EXPECT_NE(Violations[0].find("event slot 02 00 00, latch 80, 1 event(s) waiting"), std::string::npos) << Violations[0];
}

// A handler that takes nothing and only flips an EC enable bit back and forth
// (A, B, A, B) leaves the line asserted with no progress: named as a storm.
TEST_F(EcAlertStandInTest, AHandlerAlternatingTheLinesStateIsAStorm) {
  Handler = [&] { Write(EmbeddedController::kAlertEnable, uint8_t(Ec->Ram(EmbeddedController::kAlertEnable) ^ 0x01)); };
  const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 3u + Host::kSmiStormRepeats);
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert still asserted", 0), 0u) << Violations[0];
}

}  // namespace
