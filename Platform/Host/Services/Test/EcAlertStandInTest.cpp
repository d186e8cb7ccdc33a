// The platform's EC alert stand-in judges a line that stays asserted after
// its SMI: events waiting behind the EC's single event slot, taken one per
// SMI, are progress however alike they look; a handler that only moves the
// line between two states is not.
#include <Testing/PlatformSmmFixture.h>

#include <Protocol/EcEventRegistration.h>
#include <Register/PdControllerRegs.h>
#include <RuleViolations.h>

#include <deque>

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

// Ten events of one kind wait behind the slot: each alert takes the event
// in the slot and posts the next one (its latch kept), so the line stays
// asserted through nine SMIs that end in the same bytes; all ten are taken
// and no storm is named.
TEST_F(EcAlertStandInTest, EventsDrainingOnePerSmiAreProgress) {
  std::deque<uint8_t> Waiting(9, 2);
  size_t Taken = 0;
  Handler = [&] {
    if (Ec->Ram(PdEcRegs::kEventKind) != 0) {
      Taken++;
      Write(PdEcRegs::kEventKind, 0);
    }
    if (Waiting.empty()) {
      Sio->SetRegister(8, Host::SuperIo::kEventLatch, uint8_t(Sio->Latch() & ~Host::SuperIo::kEventEc));
      return;
    }
    Write(PdEcRegs::kEventKind, Waiting.front());
    Waiting.pop_front();
  };
  const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Taken, 10u);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 10u);
  EXPECT_FALSE(Ec->AlertAsserted());
  EXPECT_TRUE(Host::RuleViolations().empty()) << Host::RuleViolations().front();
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
