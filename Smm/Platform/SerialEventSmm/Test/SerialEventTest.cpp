// Serial-port events raised by the Super-I/O reach the driver through the EC
// alert, as they do on the board.
#include <Testing/PlatformSmmFixture.h>

#include <RuleViolations.h>

EFI_STATUS EFIAPI SerialEventEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// Sits in front of the Super-I/O's configuration ports: can run an action
// after chosen writes and can make the serial event bits read as stuck.
class SioTap : public Host::Device {
public:
  explicit SioTap(Host::SuperIo &Sio) : Device("sio-tap"), mSio(Sio) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override {
    uint32_t Value = mSio.IoRead(Offset, Width);
    if (Offset == 1 && mSio.Index() == 0xF7 && mSio.SelectedLdn() == 8) Value |= StuckBits;
    return Value;
  }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override {
    mSio.IoWrite(Offset, Width, Value);
    if (Offset == 1 && AfterDataWrite) AfterDataWrite(mSio.SelectedLdn(), mSio.Index(), uint8_t(Value));
  }
  uint8_t StuckBits = 0;
  std::function<void(uint8_t Ldn, uint8_t Reg, uint8_t Value)> AfterDataWrite;

private:
  Host::SuperIo &mSio;
};

class SerialEventTest : public PlatformSmmTest {
protected:
  void SetUp() override {
    PlatformSmmTest::SetUp();
    Host::InstallOsEventSignal(*Core);
    Host::InstallEcEventRegistration(*Core);
    ASSERT_EQ(Enter(SerialEventEntry), EFI_SUCCESS);
    // Serial port A (logical device 3) at 0x3F8 on IRQ 4, port B (2) at 0x2F8 on IRQ 3.
    SetPort(3, 0x3F8, 4);
    SetPort(2, 0x2F8, 3);
    Sio->SetRegister(7, 0x70, 0x0B);
    Ec->SetRam(0xCC4, 0x80);  // EC alerts enabled
  }
  void SetPort(uint8_t Ldn, uint16_t Base, uint8_t Irq) {
    Sio->SetRegister(Ldn, 0x60, uint8_t(Base >> 8));
    Sio->SetRegister(Ldn, 0x61, uint8_t(Base));
    Sio->SetRegister(Ldn, 0x70, Irq);
  }
  SioTap &Tap() {
    auto &T = M->AddDevice<SioTap>(*Sio);
    M->router().Release(Sio);
    M->router().ClaimIo(0x2E, 2, &T);
    return T;
  }
  uint8_t RoutedIrq() const { return Sio->Register(7, 0x70); }
  // The Super-I/O captures an access of source Bit at Address while the EC's
  // alerts are off; the latch bit is then cleared again, as the OS would.
  void Capture(uint8_t Bit, uint16_t Address) {
    uint8_t Enables = Ec->Ram(0xCC4);
    Ec->SetRam(0xCC4, 0x00);
    Sio->RaiseSerialEvent(Bit, Address);
    M->router().IoWrite(0x2E, 1, 0x07);
    M->router().IoWrite(0x2F, 1, 0x08);
    M->router().IoWrite(0x2E, 1, 0xF7);
    M->router().IoWrite(0x2F, 1, uint8_t(Sio->Latch() & ~Bit));
    Ec->SetRam(0xCC4, Enables);
    ASSERT_EQ(Sio->Latch(), 0);
    // Unserved while the alerts were off, the latch kept the alert asserted
    // until it was cleared: the storm that makes is this set-up's, not the test's.
    for (const std::string &Text : Host::TakeRuleViolations()) ASSERT_EQ(Text.rfind("SMI storm: the EC alert", 0), 0u) << Text;
  }
};

TEST_F(SerialEventTest, AnAccessToPortARoutesItsInterruptAndPulsesTheEventOutput) {
  uint64_t Smis = Core->SmiCount();
  Sio->RaiseSerialEvent(0x40, 0x3F8);
  EXPECT_GT(Core->SmiCount(), Smis);
  EXPECT_EQ(RoutedIrq(), 4);
  EXPECT_EQ(Sio->EventOutputPulses(), 1u);
  EXPECT_EQ(PortWrites(0xA2D), (std::vector<uint32_t>{0x80}));
  EXPECT_EQ(Sio->Latch() & 0x40, 0);
  EXPECT_FALSE(Ec->AlertAsserted());
  // LDN 7's interrupt went to 0 before the pulse and took port A's afterwards.
  std::vector<uint8_t> Irq7;
  uint8_t Ldn = 0, Index = 0;
  for (const auto &E : M->trace().Select({Host::TraceKind::Io})) {
    if (!E.Write) continue;
    if (E.Address == 0x2E) Index = uint8_t(E.Value);
    if (E.Address == 0x2F && Index == 0x07) Ldn = uint8_t(E.Value);
    if (E.Address == 0x2F && Index == 0x70 && Ldn == 7) Irq7.push_back(uint8_t(E.Value));
  }
  EXPECT_EQ(Irq7, (std::vector<uint8_t>{0, 4}));
}

TEST_F(SerialEventTest, PortBIsRoutedFromTheBitFiveSource) {
  Sio->RaiseSerialEvent(0x20, 0x2F8);
  EXPECT_EQ(RoutedIrq(), 3);
  EXPECT_EQ(Sio->EventOutputPulses(), 1u);
  EXPECT_EQ(Sio->Latch() & 0x60, 0);
}

TEST_F(SerialEventTest, AddressesCompareAsByteSums) {
  // 0x2F9 sums to 0xFB like port A's 0x3F8: the Super-I/O reports it as port A.
  Sio->RaiseSerialEvent(0x40, 0x2F9);
  EXPECT_EQ(RoutedIrq(), 4);
}

TEST_F(SerialEventTest, AnAddressOfNeitherPortIsOnlyAcknowledged) {
  Sio->RaiseSerialEvent(0x40, 0x0500);
  EXPECT_EQ(RoutedIrq(), 0x0B);
  EXPECT_EQ(Sio->EventOutputPulses(), 0u);
  EXPECT_TRUE(PortWrites(0xA2D).empty());
  EXPECT_EQ(Sio->Latch() & 0x40, 0);
}

TEST_F(SerialEventTest, WithEcAlertsOffNothingIsHandledButTheEcLatchIsCleared) {
  Ec->SetRam(0xCC4, 0x00);
  Sio->SetLatchBits(0x80 | 0x40);
  EXPECT_EQ(Sio->Latch(), 0x40);
  EXPECT_EQ(Sio->EventOutputPulses(), 0u);
  EXPECT_EQ(RoutedIrq(), 0x0B);
  // The serial event nobody serves keeps the alert asserted: the platform names the storm.
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert", 0), 0u) << Violations[0];
}

TEST_F(SerialEventTest, AnEventArrivingWhileAnotherIsServedIsNotLost) {
  // Both sources have seen their port before the driver first reads the addresses.
  Capture(0x20, 0x2F8);
  Capture(0x40, 0x3F8);
  SioTap &T = Tap();
  bool Raised = false;
  // While port A's interrupt is being routed, an access to port B is latched.
  T.AfterDataWrite = [&](uint8_t Ldn, uint8_t Reg, uint8_t Value) {
    if (!Raised && Ldn == 7 && Reg == 0x70 && Value == 4) {
      Raised = true;
      Sio->RaiseSerialEvent(0x20, 0x2F8);
    }
  };
  Sio->RaiseSerialEvent(0x40, 0x3F8);
  EXPECT_TRUE(Raised);
  EXPECT_EQ(Sio->EventOutputPulses(), 2u);
  EXPECT_EQ(RoutedIrq(), 3);  // port B was routed after port A
  EXPECT_EQ(Sio->Latch() & 0x60, 0);
}

TEST_F(SerialEventTest, ASuperIoThatNeverClearsItsEventsDoesNotHoldTheSmi) {
  SioTap &T = Tap();
  T.StuckBits = 0x40;
  uint64_t Start = M->clock().Now();
  Sio->RaiseSerialEvent(0x40, 0x3F8);
  // A bounded number of rounds, then the handler returns with the event pending.
  EXPECT_EQ(Sio->EventOutputPulses(), 16u);
  EXPECT_LT(M->clock().Now() - Start, 1'000'000'000u);
}

}  // namespace
