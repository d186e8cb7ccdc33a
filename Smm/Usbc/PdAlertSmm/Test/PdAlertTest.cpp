// PdAlertSmm: arming at load, and each EC alert turned into events, seen
// through a recording event queue and through the real queues.
#include "UsbcSmmFixture.h"

#include "PdAlert.h"

#include <Protocol/PdEventQueue.h>
#include <Protocol/PdRegisterAccess.h>
#include <RuleViolations.h>

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

namespace {

struct Seen {
  uint16_t EventId;
  uint8_t Ctrl, Port;
  Bytes Data;
  bool operator==(const Seen &) const = default;
};
std::ostream &operator<<(std::ostream &Out, const Seen &S) {
  return Out << "{" << std::hex << S.EventId << ", " << int(S.Ctrl) << ", " << int(S.Port) << ", " << S.Data.size()
             << " bytes}";
}
std::vector<Seen> gSeen;
EFI_STATUS gAnswer = EFI_SUCCESS;
EFI_STATUS EFIAPI RecordEvent(PD_EVENT_RECORD *Event) {
  gSeen.push_back({Event->EventId, Event->ControllerIndex, Event->Port,
                   Event->Data ? Bytes(Event->Data, Event->Data + Event->DataLength) : Bytes{}});
  return gAnswer;
}
EFI_STATUS EFIAPI Nop() { return EFI_SUCCESS; }

}  // namespace

class PdAlertTest : public UsbcSmmTest {
protected:
  void SetUp() override {
    UsbcSmmTest::SetUp();
    gSeen.clear();
    gAnswer = EFI_SUCCESS;
    Host::InstallEcEventRegistration(*Core);
    Host::InstallOsEventSignal(*Core);
    Host::InstallPlatformPowerHook(*Core);
  }
  // The table, register access, and either the recording queue or PdEventSmm.
  void Start(bool RealQueues = false, uint32_t Variant0 = 1, uint32_t Option1 = 1) {
    StartTable(Variant0, 0, Option1);
    ASSERT_EQ(Enter(PdAccessEntry), EFI_SUCCESS);
    if (RealQueues) {
      Host::InstallPlatformNvsMailbox(*Dxe);
      ASSERT_EQ(Enter(PdEventEntry), EFI_SUCCESS);
    } else {
      auto *Queue = static_cast<PD_EVENT_QUEUE_PROTOCOL *>(Core->Smram().AllocatePool(sizeof(PD_EVENT_QUEUE_PROTOCOL)));
      *Queue = {RecordEvent, Nop, 3};
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(gSmst->SmmInstallProtocolInterface(&Handle, &gPdEventQueueProtocolGuid, EFI_NATIVE_INTERFACE, Queue),
                EFI_SUCCESS);
    }
  }
  // The controllers' event masks as arming leaves them alone.
  void MasksAlreadyOpen() {
    for (size_t I = 0; I < 2; I++) {
      Controller(I).SetReg32(PdRegs::PortRegister(0, PdRegs::kPortEventMask), PdRegs::kAllEventsUnmasked);
      Controller(I).SetReg32(PdRegs::PortRegister(1, PdRegs::kPortEventMask), PdRegs::kAllEventsUnmasked);
    }
    Controller(2).SetReg32(PdRegs::kNarrowEventMask, PdRegs::kAllEventsUnmasked);
  }
  std::vector<uint32_t> PostCodes() const { return PortWrites(0x80); }
  // The host turns the EC's forwarding back on (outside SMM, as the OS's ACPI code may).
  void ForwardingOn() {
    Ec->HostWriteRam(PdEcRegs::kForwarding, PdEcRegs::kForwardingOn, Host::EmbeddedController::Via::AcpiEc);
  }
};

TEST_F(PdAlertTest, ArmingUnmasksEveryPortDrainsAndEnablesTheAlerts) {
  Start();
  // Controller 1 is already unmasked: read, not written, not drained.
  Controller(1).SetReg32(PdRegs::PortRegister(0, PdRegs::kPortEventMask), PdRegs::kAllEventsUnmasked);
  Controller(1).SetReg32(PdRegs::PortRegister(1, PdRegs::kPortEventMask), PdRegs::kAllEventsUnmasked);
  // Something pending before load is read and passed on first.
  Controller(0).PostPortMessage(1, Message{0x82, {}, {}});
  Mark();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  EXPECT_EQ(gSeen, (std::vector<Seen>{{0x82, 0, 1, {}}}));
  Strings Masks;
  for (const std::string &T : Transfers()) {
    if (T.find(" 1024") != std::string::npos || T.find(" 2024") != std::string::npos ||
        T.find(" 48 ") != std::string::npos || T.find(" r 0000") != std::string::npos ||
        T.find(" r 00 ") != std::string::npos) {
      Masks.push_back(T);
    }
  }
  EXPECT_EQ(Masks, (Strings{"40 r 0000 1", "40 r 1024 4", "40 w 1024 ffffff01", "40 r 2024 4", "40 w 2024 ffffff01",
                            "42 r 0000 1", "42 r 1024 4", "42 r 2024 4", "08 r 00 1", "08 r 48 4",
                            "08 w 48 ffffff01"}));
  EXPECT_EQ(Controller(0).Reg32(PdRegs::PortRegister(1, PdRegs::kPortEventMask)), PdRegs::kAllEventsUnmasked);
  for (size_t I = 0; I < 3; I++) EXPECT_EQ(Controller(I).Interrupt(), 0) << I;
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertEnable), PdEcRegs::kAlertKind1 | PdEcRegs::kAlertToSmm);
  EXPECT_EQ(Host::PlatformSmm().EcCallbacks.size(), 1u);
  EXPECT_EQ(Host::PlatformSmm().EcCallbacks[0].second, 0x80);
}

// The host's own traffic with a controller after arming (a command, as the
// port policy sends at load) raises no alert: the wait turns forwarding back
// on with the answer's line still low, and the acknowledge that sees the line
// go up clears what the EC latched meanwhile. A kind bit latched with no
// controller pending is acknowledged by the alert it raises, which ends there.
TEST_F(PdAlertTest, TheAlertLineIsQuietAfterTheHostsOwnTrafficAndALoneLatchEnds) {
  Start();
  MasksAlreadyOpen();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  auto *Access = Smm<PD_REGISTER_ACCESS_PROTOCOL>(gPdRegisterAccessProtocolGuid);
  ASSERT_NE(Access, nullptr);
  static PD_CONTROLLER_RECORD *gTable;
  gTable = Access->GetControllerTable();
  const uint32_t Before = Host::PlatformSmm().EcAlertsServed;
  // As a driver's entry sends it: SMIs wait until the entry returns.
  ASSERT_EQ(Core->RunDriverEntry([] { return PdIssueCommand(&gTable[0], 2, 0); }), EFI_SUCCESS);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed, Before);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertStatus) & PdEcRegs::kAlertKind1, 0);
  EXPECT_FALSE(Ec->AlertAsserted());

  Ec->SetAlertStatus(PdEcRegs::kAlertKind1);  // latched, no controller has anything
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed, Before + 1);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertStatus) & PdEcRegs::kAlertKind1, 0);
  EXPECT_FALSE(Ec->AlertAsserted());
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(PdAlertTest, NothingToDoWithoutQueuesOrControllers) {
  EXPECT_EQ(Enter(PdAlertEntry), EFI_NOT_FOUND);  // no queue protocol
  // A queue but no register access (no table): nothing registered, nothing armed.
  auto *Queue = static_cast<PD_EVENT_QUEUE_PROTOCOL *>(Core->Smram().AllocatePool(sizeof(PD_EVENT_QUEUE_PROTOCOL)));
  *Queue = {RecordEvent, Nop, 3};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmmInstallProtocolInterface(&Handle, &gPdEventQueueProtocolGuid, EFI_NATIVE_INTERFACE, Queue),
            EFI_SUCCESS);
  EXPECT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  EXPECT_TRUE(Host::PlatformSmm().EcCallbacks.empty());
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertEnable), 0);
}

TEST_F(PdAlertTest, MessagesBecomeEventsWithTheirPortAndData) {
  Start();
  MasksAlreadyOpen();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  struct Case {
    const char *Name;
    size_t Ctrl;
    std::function<void(Host::PdController &)> Post;
    Seen Expected;
  };
  const Case Cases[] = {
      {"port 0 of a 16-bit controller", 0,
       [](Host::PdController &C) { C.PostPortMessage(0, Message{0x86, {0x03}, {}}); }, {0x86, 0, 0, {0x03}}},
      {"port 1 of a 16-bit controller", 1,
       [](Host::PdController &C) { C.PostPortMessage(1, Message{0x91, {1, 2, 3, 4, 5}, {}}); },
       {0x91, 1, 1, {1, 2, 3, 4, 5}}},
      {"controller message of a 16-bit controller", 1,
       [](Host::PdController &C) { C.PostControllerMessage(Message{0x84, {}, {}}); }, {0x84, 1, 0x81, {}}},
      {"message of the 8-bit controller", 2,
       [](Host::PdController &C) { C.PostControllerMessage(Message{0x82, {9}, {}}); }, {0x82, 2, 0, {9}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    gSeen.clear();
    size_t Before = PostCodes().size();
    C.Post(Controller(C.Ctrl));  // the line falls, the EC latches it and raises its alert
    EXPECT_EQ(gSeen, std::vector<Seen>{C.Expected});
    EXPECT_EQ(PostCodes().size(), Before + 1);
    EXPECT_EQ(PostCodes().back(), PD_ALERT_POST_CODE);
    EXPECT_EQ(Controller(C.Ctrl).Interrupt(), 0);
    EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertStatus) & PdEcRegs::kAlertKind1, 0);
    EXPECT_FALSE(Ec->AlertAsserted());
  }
  // A status-only event is acknowledged but not passed on.
  gSeen.clear();
  Controller(0).PostStatusOnly();
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(Controller(0).Interrupt(), 0);
}

TEST_F(PdAlertTest, TwoPendingControllersAreServedOnePerAlert) {
  Start();
  MasksAlreadyOpen();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  uint32_t Alerts = Host::PlatformSmm().EcAlertsServed;
  // Both post while the EC is not forwarding; then forwarding comes back on.
  Ec->SetRam(PdEcRegs::kForwarding, 0);
  Controller(1).PostPortMessage(0, Message{0x82, {}, {}});
  Controller(0).PostPortMessage(0, Message{0x83, {}, {}});
  EXPECT_TRUE(gSeen.empty());
  ForwardingOn();
  EXPECT_EQ(gSeen, (std::vector<Seen>{{0x83, 0, 0, {}}, {0x82, 1, 0, {}}}));
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Alerts, 2u);
  EXPECT_EQ(PostCodes().size(), 2u);
}

TEST_F(PdAlertTest, EcRaisedEvents) {
  Start();
  MasksAlreadyOpen();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  // Kind 3: the EC names a controller by address and a port.
  Ec->RaiseEcEvent(3, 0x42, 0);
  EXPECT_EQ(gSeen, (std::vector<Seen>{{PD_EVENT_EC_ONE_PORT, 1, 0, {}}}));
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(Sio->Latch() & 0x80, 0);
  // Kind 2: for no controller in particular; an unknown address: nothing.
  gSeen.clear();
  Ec->RaiseEcEvent(2);
  Ec->RaiseEcEvent(3, 0x55, 1);
  EXPECT_EQ(gSeen, (std::vector<Seen>{{PD_EVENT_EC_PORTS, 0xFF, 0xFF, {}}}));
  // Any other kind is cleared and the controllers are scanned as for kind 1.
  gSeen.clear();
  Ec->SetRam(PdEcRegs::kForwarding, 0);
  Controller(0).PostPortMessage(0, Message{0x82, {}, {}});
  Ec->SetRam(PdEcRegs::kEventKind, 7);
  ForwardingOn();
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(gSeen, (std::vector<Seen>{{0x82, 0, 0, {}}}));
}

TEST_F(PdAlertTest, AnAlertServesABoundedNumberOfMessages) {
  Start();
  MasksAlreadyOpen();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  // Bits no read consumes: each alert gives up after its bound, the line
  // never goes up, and the platform calls it a storm.
  uint64_t Before = Host::PlatformSmm().EcAlertsServed;
  Controller(0).SetInterrupt(0x40);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 2u + Host::kSmiStormRepeats);
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert still asserted", 0), 0u) << Violations[0];
  EXPECT_NE(Violations[0].find("pd interrupts 40+0 00+0"), std::string::npos) << Violations[0];
  // A controller that keeps posting is served in rounds, a bounded number per alert.
  Controller(0).SetInterrupt(0);
  Ec->SetRam(PdEcRegs::kAlertStatus, 0);  // the latch the abandoned alert left
  Ec->SetRam(PdEcRegs::kForwarding, 0);
  for (int I = 0; I < 20; I++) Controller(1).PostPortMessage(0, Message{0x82, {}, {}});
  Before = Host::PlatformSmm().EcAlertsServed;
  ForwardingOn();
  EXPECT_EQ(gSeen.size(), 20u);
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed - Before, 2u);
}

TEST_F(PdAlertTest, AnAdapterReachesTheOsThroughTheQueues) {
  Start(true);
  MasksAlreadyOpen();
  ASSERT_EQ(Enter(PdAlertEntry), EFI_SUCCESS);
  auto *Reader = Smm<PD_EVENT_READER_PROTOCOL>(gPdEventReaderProtocolGuid);
  ASSERT_NE(Reader, nullptr);
  // Port status bit 10 and bits 4:3 = 01; a 20 V 3 A supply.
  Controller(0).AttachAdapter(0, 0x408, {300u | 400u << 10});
  Controller(0).PostPortMessage(0, Message{0x86, {0x03}, {}});
  EXPECT_EQ(Controller(0).Commands(), (std::vector<std::pair<uint8_t, uint8_t>>{{0, 10}}));
  std::vector<Bytes> Items;
  Core->RunInsideSmi([&] {
    UINTN Length = 0;
    uint8_t Buffer[PD_EVENT_ITEM_MAX];
    while (Reader->GetNextEvent(0, &Length, Buffer) == EFI_SUCCESS) Items.emplace_back(Buffer, Buffer + Length);
  });
  EXPECT_EQ(Items, (std::vector<Bytes>{{2}, {2}, {3, 0, 60, 0, 240, 0}}));
  EXPECT_FALSE(Host::PlatformSmm().Notifications.empty());
  EXPECT_EQ(Controller(0).Interrupt(), 0);
}
