// PdEventSmm: events in, queued items and controller commands out, read back
// as the operating system reads them.
#include "UsbcSmmFixture.h"

#include "PdEvent.h"

#include <Protocol/PlatformNvsMailbox.h>

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

namespace {
uint32_t gDrained = 0, gCleared = 0;
EFI_STATUS EFIAPI CountDrained(CONST EFI_GUID *, VOID *, EFI_HANDLE) { gDrained++; return EFI_SUCCESS; }
EFI_STATUS EFIAPI CountCleared(CONST EFI_GUID *, VOID *, EFI_HANDLE) { gCleared++; return EFI_SUCCESS; }

constexpr uint32_t Pdo(uint32_t Current10mA, uint32_t Voltage50mV, uint32_t Type = 0) {
  return Current10mA | Voltage50mV << 10 | Type << 30;
}
}  // namespace

class PdEventTest : public UsbcSmmTest {
protected:
  void SetUp() override {
    UsbcSmmTest::SetUp();
    gDrained = gCleared = 0;
    Host::InstallOsEventSignal(*Core);
    Host::InstallPlatformPowerHook(*Core);
  }
  void Start(uint32_t Option0 = 0, uint32_t Option1 = 1) {
    Mailbox = Host::InstallPlatformNvsMailbox(*Dxe);
    StartTable(1, Option0, Option1);
    ASSERT_EQ(Enter(PdAccessEntry), EFI_SUCCESS);
    ASSERT_EQ(Enter(PdEventEntry), EFI_SUCCESS);
    Queue = Smm<PD_EVENT_QUEUE_PROTOCOL>(gPdEventQueueProtocolGuid);
    Reader = Smm<PD_EVENT_READER_PROTOCOL>(gPdEventReaderProtocolGuid);
    ASSERT_NE(Queue, nullptr);
    ASSERT_NE(Reader, nullptr);
  }
  // Submits one event as the alert handler does (inside an SMI).
  EFI_STATUS Submit(uint16_t EventId, uint8_t Ctrl, uint8_t Port, Bytes Data = {}) {
    PD_EVENT_RECORD Event = {};
    Event.EventId = EventId;
    Event.DataLength = uint16_t(Data.size());
    Event.Data = Data.empty() ? nullptr : Data.data();
    Event.ControllerIndex = Ctrl;
    Event.Port = Port;
    EFI_STATUS Status = EFI_ABORTED;
    Core->RunInsideSmi([&] { Status = Queue->SubmitEvent(&Event); });
    return Status;
  }
  // Every item of a queue, oldest first, as code followed by data.
  std::vector<Bytes> Drain(uint8_t QueueId) {
    std::vector<Bytes> Items;
    for (int Guard = 0; Guard < 8; Guard++) {
      UINTN Length = 0;
      uint8_t Buffer[PD_EVENT_ITEM_MAX] = {};
      EFI_STATUS Status = EFI_ABORTED;
      Core->RunInsideSmi([&] { Status = Reader->GetNextEvent(QueueId, &Length, Buffer); });
      if (Status != EFI_SUCCESS) break;
      Items.emplace_back(Buffer, Buffer + Length);
    }
    return Items;
  }
  uint32_t Mailbox32(size_t Offset) const {
    uint32_t V;
    memcpy(&V, Mailbox + Offset, 4);
    return V;
  }
  uint8_t *Mailbox = nullptr;
  PD_EVENT_QUEUE_PROTOCOL *Queue = nullptr;
  PD_EVENT_READER_PROTOCOL *Reader = nullptr;
};

TEST_F(PdEventTest, AFifthItemDropsTheOldestAndTheOsIsToldEachTime) {
  Start();
  EXPECT_EQ(Submit(0x83, 1, 0), EFI_SUCCESS);
  for (int I = 0; I < 4; I++) EXPECT_EQ(Submit(0x82, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Host::PlatformSmm().Notifications, (std::vector<uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(Mailbox[PD_MAILBOX_PORT_EVENT], 1);
  EXPECT_EQ(Mailbox32(PD_MAILBOX_QUEUE_ID), 1u);
  EXPECT_EQ(Drain(1), (std::vector<Bytes>{{12}, {12}, {12}, {12}}));
  // Oldest first, each queue on its own.
  Submit(0x83, 0, 0);
  Submit(PD_EVENT_EC_ONE_PORT, 0, 0);
  Submit(0x82, 2, 0);
  EXPECT_EQ(Drain(0), (std::vector<Bytes>{{13}, {5}}));
  EXPECT_EQ(Drain(2), (std::vector<Bytes>{{12}}));
}

TEST_F(PdEventTest, EventsWithoutAQueueAreRefused) {
  Start();
  struct Case {
    const char *Name;
    uint16_t EventId;
    uint8_t Ctrl, Port;
  };
  const Case Cases[] = {
      {"port 1 of a 16-bit controller", 0x82, 0, 1},
      {"controller-level message", 0x82, 1, 0x81},
      {"index beyond the table", 0x82, 3, 0},
      {"unknown event", 0x77, 0, 0},
      // The EC's own port event carries no controller: it never reaches a queue.
      {"EC port event", PD_EVENT_EC_PORTS, PD_EVENT_NO_CONTROLLER, 0xFF},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Submit(C.EventId, C.Ctrl, C.Port), EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(Host::PlatformSmm().Notifications.empty());
  for (uint8_t Q = 0; Q < 3; Q++) EXPECT_TRUE(Drain(Q).empty());
}

TEST_F(PdEventTest, ReaderAnswersUnknownAndEmptyQueues) {
  Start(1, 1);  // the option flags that make an empty queue answer code 8
  UINTN Length = 0;
  uint8_t Buffer[PD_EVENT_ITEM_MAX];
  EXPECT_EQ(Reader->GetNextEvent(3, &Length, Buffer), EFI_NOT_FOUND);
  ASSERT_EQ(Reader->GetNextEvent(0, &Length, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Length, 1u);
  EXPECT_EQ(Buffer[0], 8);
  Host::PlatformSmm().Option[1] = 0;
  EXPECT_EQ(Reader->GetNextEvent(0, &Length, Buffer), EFI_NOT_FOUND);
}

TEST_F(PdEventTest, SourcePowerReportsThePowerAndNegotiatesOnce) {
  Start();
  Controller(0).SetPortStatus(0, 0x400);
  Controller(0).SetPowerObject(0, Pdo(300, 400));
  Mark();
  EXPECT_EQ(Submit(0x86, 0, 0, {0x03}), EFI_SUCCESS);
  EXPECT_EQ(Transfers(), (Strings{"40 r 1008 4", "40 r 1010 4", "40 w 1006 0a"}));
  EXPECT_EQ(Drain(0), (std::vector<Bytes>{{3, 0, 60, 0, 240, 0}}));
  // Right after an accepted command the next one only clears the flag.
  Mark();
  EXPECT_EQ(Submit(0x86, 0, 0, {0x03}), EFI_SUCCESS);
  EXPECT_TRUE(Transfers().empty());
  EXPECT_TRUE(Drain(0).empty());
  // A source port (bit 8): no power read, {0xFF} and command 11.
  Controller(0).SetPortStatus(0, 0x500);
  Mark();
  EXPECT_EQ(Submit(0x86, 0, 0, {0x03}), EFI_SUCCESS);
  EXPECT_EQ(Transfers(), (Strings{"40 r 1008 4", "40 w 1006 0b"}));
  EXPECT_EQ(Drain(0), (std::vector<Bytes>{{3, 0xFF}}));
  // 0x84 drops the pending command and says so; then bit 0 alone negotiates without a report.
  ASSERT_EQ(Submit(0x84, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(gCleared, 0u);  // nobody registered yet
  Mark();
  EXPECT_EQ(Submit(0x86, 0, 0, {0x01}), EFI_SUCCESS);
  EXPECT_EQ(Transfers(), (Strings{"40 r 1008 4", "40 w 1006 0b"}));
  EXPECT_TRUE(Drain(0).empty());
  // Without bit 0, or without the connected bit, nothing happens.
  Submit(0x84, 0, 0);
  Mark();
  EXPECT_EQ(Submit(0x86, 0, 0, {0x02}), EFI_SUCCESS);
  EXPECT_EQ(Submit(0x86, 0, 0, {}), EFI_SUCCESS);
  Controller(0).SetPortStatus(0, 0x000);
  EXPECT_EQ(Submit(0x86, 0, 0, {0x03}), EFI_SUCCESS);
  EXPECT_EQ(Transfers(), (Strings{"40 r 1008 4"}));
}

TEST_F(PdEventTest, SourceCapabilitiesReportAWeakSupplyAndAnAttachedSink) {
  Start();
  Controller(0).SetPortStatus(0, 0x400);
  Controller(0).SetPowerObject(0, Pdo(200, 100));
  ASSERT_EQ(Submit(0x86, 0, 0, {0x01}), EFI_SUCCESS);  // command 10 accepted: A pending
  auto Caps = [](std::vector<uint32_t> Pdos, size_t Claimed) {
    Bytes Data = {0, uint8_t(Claimed << 4), 0, 0};
    for (uint32_t P : Pdos) {
      for (int I = 0; I < 4; I++) Data.push_back(uint8_t(P >> (8 * I)));
    }
    return Data;
  };
  // 5 V 2 A only: too weak. The item's field swaps the PDO's current and voltage.
  const Bytes Weak = {7, 0, 0x64, 0x20, 0x03, 0x64, 0xB0, 0x04};
  EXPECT_EQ(Submit(0x91, 0, 0, Caps({Pdo(200, 100)}, 1)), EFI_SUCCESS);
  EXPECT_EQ(Drain(0), std::vector<Bytes>{Weak});
  // A 20 V 3 A supply is enough; an augmented one is never looked at.
  EXPECT_EQ(Submit(0x91, 0, 0, Caps({Pdo(500, 100, 3), Pdo(300, 400)}, 2)), EFI_SUCCESS);
  EXPECT_TRUE(Drain(0).empty());
  // Objects the data does not hold count as none.
  EXPECT_EQ(Submit(0x91, 0, 0, Caps({Pdo(300, 400)}, 3)), EFI_SUCCESS);
  EXPECT_EQ(Drain(0), std::vector<Bytes>{Weak});
  EXPECT_EQ(Submit(0x91, 0, 0, {0x00}), EFI_SUCCESS);
  EXPECT_EQ(Drain(0), std::vector<Bytes>{Weak});
  // Status bits 4:3 = 01: an attached sink, whatever the negotiation.
  Controller(0).SetPortStatus(0, 0x008);
  EXPECT_EQ(Submit(0x91, 0, 0, Caps({}, 0)), EFI_SUCCESS);
  EXPECT_EQ(Drain(0), (std::vector<Bytes>{{2}}));
  // No data: nothing read.
  Mark();
  EXPECT_EQ(Submit(0x91, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(Transfers().empty());
}

TEST_F(PdEventTest, ContractStatusChangeRetryAndDrain) {
  Start();
  VOID *Registration = nullptr;
  ASSERT_EQ(gSmst->SmmRegisterProtocolNotify(&gPdQueueDrainedEventGuid, CountDrained, &Registration), EFI_SUCCESS);
  ASSERT_EQ(gSmst->SmmRegisterProtocolNotify(&gPdEventsClearedEventGuid, CountCleared, &Registration), EFI_SUCCESS);
  Controller(1).SetPortStatus(0, 0x508);  // source, attached sink
  // Contract: bit 29 of the word at byte 4; a short record reads nothing.
  Mark();
  EXPECT_EQ(Submit(0x92, 1, 0, {0, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_TRUE(Transfers().empty());
  EXPECT_EQ(Submit(0x92, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0x20}), EFI_SUCCESS);
  EXPECT_EQ(Submit(0xA0, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Drain(1), (std::vector<Bytes>{{2}, {2}}));
  // Retry: nothing pending is refused; a pending command 11 is repeated after 25 ms.
  EXPECT_EQ(Submit(0x0D, 1, 0), EFI_UNSUPPORTED);
  ASSERT_EQ(Submit(0x86, 1, 0, {0x01}), EFI_SUCCESS);
  uint64_t Start = M->clock().Now();
  Mark();
  EXPECT_EQ(Submit(0x0D, 1, 0), EFI_SUCCESS);
  EXPECT_GE(M->clock().Now() - Start, 25'000'000u);
  EXPECT_EQ(Transfers(), (Strings{"42 w 1006 0b"}));
  // A contract ends the negotiation: nothing left to retry.
  Submit(0x92, 1, 0, {0});
  EXPECT_EQ(Submit(0x0D, 1, 0), EFI_UNSUPPORTED);
  // Drain empties the queue of the event's port and says so.
  Submit(0x82, 1, 0);
  Submit(0x82, 1, 0);
  EXPECT_EQ(Submit(0x85, 1, 0), EFI_SUCCESS);
  EXPECT_TRUE(Drain(1).empty());
  EXPECT_EQ(gDrained, 1u);
  EXPECT_EQ(Submit(0x84, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(gCleared, 1u);
  EXPECT_FALSE(Core->ProtocolInstalled(gPdQueueDrainedEventGuid));
}

class PdVendorTest : public PdEventTest {
protected:
  // A vendor message from the device on controller 0, port 0, and the answer the controller gives.
  EFI_STATUS Vendor(uint32_t AnswerWord, uint16_t VendorId = PD_MAKER_VENDOR_ID) {
    Bytes Answer(16, 0);
    memcpy(Answer.data() + 12, &AnswerWord, 4);
    Controller(0).SetVdmAnswer(Message{0x90, Answer, {}});
    return Submit(0x90, 0, 0, {0, 0, 0, 0, 0, 0, uint8_t(VendorId), uint8_t(VendorId >> 8)});
  }
  static constexpr uint32_t kButton = 0x12 << 8;
};

TEST_F(PdVendorTest, PowerButtonInstallsTheNamedEventAndCallsTheHook) {
  Start();
  EXPECT_EQ(Vendor(2 | kButton | BIT19), EFI_SUCCESS);
  EXPECT_TRUE(Core->ProtocolInstalled(gPdVendorMessageEventGuid));
  EXPECT_EQ(Host::PlatformSmm().HookCalls, (Strings{"power-hook-1"}));
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, PdEcRegs::kForwardingOn);
  EXPECT_EQ(Controller(0).Interrupt(), 0);
}

TEST_F(PdVendorTest, LedRequestsAlternateUntilReleased) {
  Start();
  ASSERT_EQ(Vendor(2 | kButton | BIT26), EFI_SUCCESS);
  EXPECT_EQ(Mailbox[PD_MAILBOX_VENDOR_EVENT], 1);
  EXPECT_EQ(Mailbox32(PD_MAILBOX_VENDOR_STATE), 1u);
  ASSERT_EQ(Vendor(2 | kButton | BIT26), EFI_SUCCESS);
  EXPECT_EQ(Mailbox32(PD_MAILBOX_VENDOR_STATE), 2u);
  EXPECT_EQ(Ec->HostRegister(0x01) & 0x04, 0x04);
  EXPECT_EQ(Ec->Ram(0xC84), 0x14);
  EXPECT_EQ(Ec->Ram(0xC85), 0x02);
  EXPECT_EQ(Ec->Ram(0xC86), 0x04);
  EXPECT_EQ(Ec->Ram(0xCD6), 0x02);
  EXPECT_EQ(Host::PlatformSmm().Notifications, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(Vendor(1 | kButton | BIT26), EFI_SUCCESS);
  ASSERT_EQ(Vendor(2 | kButton | BIT26), EFI_SUCCESS);
  EXPECT_EQ(Mailbox32(PD_MAILBOX_VENDOR_STATE), 1u);
  EXPECT_FALSE(Core->ProtocolInstalled(gPdVendorMessageEventGuid));
}

TEST_F(PdVendorTest, OtherMakersAndShortRecordsAreRefusedWithoutATransfer) {
  Start();
  Mark();
  EXPECT_EQ(Vendor(2 | kButton | BIT19, PD_MAKER_VENDOR_ID ^ 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Submit(0x90, 0, 0, {0, 0, 0, 0, 0, 0, uint8_t(PD_MAKER_VENDOR_ID)}), EFI_UNSUPPORTED);
  EXPECT_TRUE(Transfers().empty());
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, PdEcRegs::kForwardingOn);
  // An answer longer than the 16-byte buffer is refused, not copied.
  Bytes Long(21, 0xAB);
  Controller(0).SetVdmAnswer(Message{0x90, Long, {}});
  EXPECT_EQ(Submit(0x90, 0, 0, {0, 0, 0, 0, 0, 0, uint8_t(PD_MAKER_VENDOR_ID), uint8_t(PD_MAKER_VENDOR_ID >> 8)}),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Host::PlatformSmm().HookCalls.empty());
}

TEST_F(PdEventTest, AMailboxInSmramInstallsNothing) {
  StartTable();
  ASSERT_EQ(Enter(PdAccessEntry), EFI_SUCCESS);
  // The platform's mailbox placed in SMRAM.
  void *Inside = Core->Smram().AllocatePool(PD_MAILBOX_SPAN);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dxe->InstallProtocolInterface(&Handle, &gPlatformNvsMailboxProtocolGuid, EFI_NATIVE_INTERFACE, Inside),
            EFI_SUCCESS);
  EXPECT_EQ(Enter(PdEventEntry), EFI_ACCESS_DENIED);
  EXPECT_FALSE(Core->ProtocolInstalled(gPdEventQueueProtocolGuid));
  EXPECT_FALSE(Core->ProtocolInstalled(gPdEventReaderProtocolGuid));
}
