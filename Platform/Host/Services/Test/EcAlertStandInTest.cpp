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
  EXPECT_NE(Violations[0].find("event slot holds a kind, latch 80, 1 event(s) waiting"), std::string::npos) << Violations[0];
}

// A handler that takes nothing and only flips the enable of EC alerts back
// and forth (A, B, A, B) leaves the line asserted with no progress: named as
// a storm.
TEST_F(EcAlertStandInTest, AHandlerAlternatingTheLinesStateIsAStorm) {
  Handler = [&] {
    Write(EmbeddedController::kAlertEnable,
          uint8_t(Ec->Ram(EmbeddedController::kAlertEnable) ^ EmbeddedController::kAlertEnableAll));
  };
  const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 3u + Host::kSmiStormRepeats);
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert still asserted", 0), 0u) << Violations[0];
}

// Bytes the EC does not act on are no progress, however they change: a
// handler that takes nothing but writes a running count into the slot's
// controller and port, or into the alert enables of sources that do not
// assert, or that clears the slot's kind and writes it back with no latch
// behind it, is named within the check's limit. A handler that takes the
// event and posts another one itself in the same SMI (as a driver with
// events of its own waiting does) frees the slot each time: progress, not a
// storm.
TEST_F(EcAlertStandInTest, OnlyWhatTheEcActsOnIsProgress) {
  constexpr uint16_t kLetGo = 20;
  struct Probe {
    const char *Name;
    std::function<void(uint16_t Count)> Handle;
    uint32_t Served;  // alerts served before the line is named, or let go
    bool Storm;
  } Probes[] = {
      {"a running count in the slot's controller and port",
       [&](uint16_t Count) {
         Write(PdEcRegs::kEventAddress, uint8_t(Count));
         Write(PdEcRegs::kEventPort, uint8_t(Count >> 8));
       },
       2u + Host::kSmiStormRepeats, true},
      {"a running count in the enables of sources that do not assert",
       [&](uint16_t Count) { Write(EmbeddedController::kAlertEnable, uint8_t(0x80 | (Count & 0x7F))); },
       2u + Host::kSmiStormRepeats, true},
      {"the event taken and another posted by the handler itself",
       [&](uint16_t) {
         Write(PdEcRegs::kEventKind, 0);
         Sio->SetRegister(8, Host::SuperIo::kEventLatch, uint8_t(Sio->Latch() & ~Host::SuperIo::kEventEc));
         Write(PdEcRegs::kEventKind, 2);
         Sio->SetRegister(8, Host::SuperIo::kEventLatch, uint8_t(Sio->Latch() | Host::SuperIo::kEventEc));
       },
       kLetGo, false},
      {"the kind cleared and written back with no latch behind it, a status left unacknowledged",
       [&](uint16_t Count) {
         if (Count == 1) {
           Write(EmbeddedController::kAlertEnable, 0x84);
           Ec->SetAlertStatus(0x04);
         }
         Sio->SetRegister(8, Host::SuperIo::kEventLatch, uint8_t(Sio->Latch() & ~Host::SuperIo::kEventEc));
         Write(PdEcRegs::kEventKind, 0);
         Write(PdEcRegs::kEventKind, 2);
       },
       2u + Host::kSmiStormRepeats, true},
  };
  for (const Probe &P : Probes) {
    SCOPED_TRACE(P.Name);
    uint16_t Calls = 0;
    Handler = [&] {
      P.Handle(++Calls);
      // Far past the check's limit: the line goes, so a check that misses the
      // storm gets its answer here, not a hang.
      if (Calls == kLetGo) {
        Write(EmbeddedController::kAlertStatus, 0xFF);
        Write(PdEcRegs::kEventKind, 0);
        Sio->SetRegister(8, Host::SuperIo::kEventLatch, 0);
      }
    };
    const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
    Ec->RaiseEcEvent(2);
    EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, P.Served);
    std::vector<std::string> Violations = Host::TakeRuleViolations();
    EXPECT_EQ(Violations.size(), P.Storm ? 1u : 0u) << (Violations.empty() ? "" : Violations[0]);
    if (P.Storm && !Violations.empty()) EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert still asserted", 0), 0u) << Violations[0];
    // Quiet again for the next probe.
    Write(EmbeddedController::kAlertStatus, 0xFF);
    Write(EmbeddedController::kAlertEnable, 0);
    Write(PdEcRegs::kEventKind, 0);
    Sio->SetRegister(8, Host::SuperIo::kEventLatch, 0);
  }
}

}  // namespace
