// One power-delivery controller through the EC mailbox, against scripted
// controller models: message reads, waits, acknowledgements, commands and
// the vendor-defined message exchange.
#include "EcAccessFixture.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Pd/PdController.h>
#include <Library/PdControllerLib.h>
#include <Register/PdControllerRegs.h>

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Kind = Host::PdController::Kind;
using Message = Host::PdController::Message;

namespace {

PD_CONTROLLER_RECORD Record(Kind K, uint8_t Address7, bool AlertLine) {
  PD_CONTROLLER_RECORD R = {};
  R.RegisterWidth = K == Kind::Wide16 ? PD_REGISTER_WIDTH_16 : PD_REGISTER_WIDTH_8;
  R.Address = uint8_t(Address7 << 1 | 1);
  R.Address7 = R.NewAddress7 = Address7;
  R.AlertLine = AlertLine ? 1 : PD_NO_ALERT_LINE;
  R.AlertIoOffset = PdSioRegs::kAlertIoOffset;
  R.AlertMask = PdSioRegs::kAlertMask;
  R.AlertKind = PD_ALERT_KIND_BIT6;
  return R;
}

Bytes Counting(size_t N, uint8_t First) {
  Bytes B;
  for (size_t I = 0; I < N; I++) B.push_back(uint8_t(First + I));
  return B;
}

}  // namespace

class PdControllerTest : public EcAccessTest {
protected:
  void SetUp() override {
    EcAccessTest::SetUp();
    // The hub carries the ACPI timer the long delays run on.
    Host::InstallHub(*M, Host::HubProfile::Named("default"));
    Pd = &Host::InstallPdControllers(*M, Models, {{Kind::Wide16, 0x40}, {Kind::Narrow8, 0x08}});
    Wide = &Pd->At(0);
    Narrow = &Pd->At(1);
  }
  // Mailbox transactions since the last Mark(): "r 1404 16" (register, bytes
  // read) or "w 1006 0b" (register, data written); 8-bit registers as two digits.
  Strings Transfers(bool WideRegisters = true) const {
    Strings Lines;
    const auto &All = Ec->SmbusTransactions();
    for (size_t I = mMark; I < All.size(); I++) {
      const auto &T = All[I];
      size_t RegBytes = WideRegisters ? 2 : 1;
      unsigned Register = WideRegisters ? T.Written[0] | T.Written[1] << 8 : T.Written[0];
      char Line[64];
      if (T.ReadCount != 0) {
        snprintf(Line, sizeof Line, WideRegisters ? "r %04x %u" : "r %02x %u", Register, unsigned(T.ReadCount));
      } else {
        std::string Data;
        for (size_t K = RegBytes; K < T.Written.size(); K++) {
          char Hex[4];
          snprintf(Hex, sizeof Hex, "%02x", T.Written[K]);
          Data += Hex;
        }
        snprintf(Line, sizeof Line, WideRegisters ? "w %04x %s" : "w %02x %s", Register, Data.c_str());
      }
      Lines.push_back(Line);
    }
    return Lines;
  }
  void Mark() { mMark = Ec->SmbusTransactions().size(); }

  Host::PdControllers *Pd = nullptr;
  Host::PdController *Wide = nullptr;
  Host::PdController *Narrow = nullptr;
  size_t mMark = 0;
};

TEST_F(PdControllerTest, ReadMessageTakesTheSourceTheInterruptRegisterNames) {
  struct Case {
    const char *Name;
    bool OnWide;
    std::function<void(Host::PdController &)> Script;
    EFI_STATUS Status;
    uint8_t Type;
    uint16_t Length;
    uint8_t Kinds;
    Strings Reads;  // after the interrupt read
  };
  const Case Cases[] = {
      {"port 0 vendor message", true,
       [](Host::PdController &C) { C.PostPortMessage(0, Message{0x90, Counting(6, 0x10), {}}); }, EFI_SUCCESS, 0x90,
       6, PD_KIND_PORT0, {"r 1400 4", "r 1404 6"}},
      {"port 1 message", true,
       [](Host::PdController &C) { C.PostPortMessage(1, Message{0x86, {0x03}, {}}); }, EFI_SUCCESS, 0x86, 1,
       PD_KIND_PORT1, {"r 2400 4", "r 2404 1"}},
      {"status-only event", true, [](Host::PdController &C) { C.PostStatusOnly(); }, EFI_SUCCESS, 2, 0,
       PD_KIND_STATUS_ONLY, {}},
      {"controller message of a 16-bit controller", true,
       [](Host::PdController &C) { C.PostControllerMessage(Message{0x82, Counting(5, 0), {}}); }, EFI_SUCCESS, 0x82,
       5, PD_KIND_CONTROLLER, {"r 007e 2"}},
      {"100 bytes claimed: 64 read in pieces", true,
       [](Host::PdController &C) { C.PostPortMessage(0, Message{0x91, Counting(100, 0), {}}); }, EFI_SUCCESS, 0x91,
       64, PD_KIND_PORT0, {"r 1400 4", "r 1404 16", "r 1414 16", "r 1424 16", "r 1434 16"}},
      {"type 3 keeps no data and at most 64", true,
       [](Host::PdController &C) { C.PostPortMessage(0, Message{3, {}, uint16_t(0x1234)}); }, EFI_SUCCESS, 3, 64,
       PD_KIND_PORT0, {"r 1400 4"}},
      {"bits no source explains", true, [](Host::PdController &C) { C.SetInterrupt(0x30); }, EFI_NOT_FOUND, 0xFF, 0,
       0, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Host::PdController &Model = *Wide;
    Model.SetInterrupt(0);
    C.Script(Model);
    PD_CONTROLLER_RECORD R = Record(Kind::Wide16, 0x40, true);
    Mark();
    PD_MESSAGE Out;
    memset(&Out, 0xEE, sizeof Out);
    uint8_t Kinds = 0xEE;
    EXPECT_EQ(PdReadMessage(&R, &Out, &Kinds), C.Status);
    EXPECT_EQ(Out.Type, C.Type);
    EXPECT_EQ(Out.Length, C.Length);
    EXPECT_EQ(Kinds, C.Kinds);
    Strings Expected = {"r 0006 1"};
    Expected.insert(Expected.end(), C.Reads.begin(), C.Reads.end());
    EXPECT_EQ(Transfers(), Expected);
    if (C.Type == 0x90) EXPECT_EQ(Bytes(Out.Data, Out.Data + 6), Counting(6, 0x10));
    if (C.Length == 64 && C.Type == 0x91) EXPECT_EQ(Bytes(Out.Data, Out.Data + 64), Counting(64, 0));
  }
}

TEST_F(PdControllerTest, EightBitControllerReadsItsMessageFromRegister0x80) {
  Narrow->PostControllerMessage(Message{0x86, {0x03, 0x04}, {}});
  PD_CONTROLLER_RECORD R = Record(Kind::Narrow8, 0x08, true);
  Mark();
  PD_MESSAGE Out;
  uint8_t Kinds = 0;
  ASSERT_EQ(PdReadMessage(&R, &Out, &Kinds), EFI_SUCCESS);
  EXPECT_EQ(Transfers(false), (Strings{"r 06 1", "r 7e 2", "r 80 2"}));
  EXPECT_EQ(Out.Type, 0x86);
  EXPECT_EQ(Bytes(Out.Data, Out.Data + 2), (Bytes{0x03, 0x04}));
  EXPECT_EQ(Kinds, PD_KIND_CONTROLLER);
  // Acknowledging exactly the kinds read clears the bit and drops the line.
  EXPECT_TRUE(Pd->AlertAsserted());
  ASSERT_EQ(PdAckInterrupt(&R, Kinds), EFI_SUCCESS);
  EXPECT_EQ(Narrow->Interrupt(), 0);
  EXPECT_FALSE(Pd->AlertAsserted());
}

TEST_F(PdControllerTest, AcknowledgingChecksTheLineFortyTimesWhateverItShows) {
  // The line goes up as soon as the bit is acknowledged; the line is still
  // read at all 40 checks before forwarding is put back.
  PD_CONTROLLER_RECORD R = Record(Kind::Narrow8, 0x08, true);
  Narrow->PostStatusOnly();
  ASSERT_TRUE(Pd->AlertAsserted());
  ClearIo();
  ASSERT_EQ(PdAckInterrupt(&R, PD_KIND_STATUS_ONLY), EFI_SUCCESS);
  EXPECT_FALSE(Pd->AlertAsserted());
  EXPECT_EQ(CountIo(Host::SuperIo::kDefaultGpioBase + PdSioRegs::kAlertIoOffset, false), PD_ACK_LINE_CHECKS);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, PdEcRegs::kForwardingOn);
}

TEST_F(PdControllerTest, WaitAlertIsBoundedAndPutsForwardingBack) {
  // Without an alert line: 1000 reads of a zero interrupt register.
  PD_CONTROLLER_RECORD Polled = Record(Kind::Wide16, 0x40, false);
  Ec->SetRam(PdEcRegs::kForwarding, 0x00);
  Mark();
  EXPECT_EQ(PdWaitAlert(&Polled), EFI_TIMEOUT);
  EXPECT_EQ(Transfers().size(), PD_ALERT_POLLS_NO_LINE);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, PdEcRegs::kForwardingOn);

  // With the line: asserted at once; the flag keeps forwarding off.
  PD_CONTROLLER_RECORD Lined = Record(Kind::Wide16, 0x40, true);
  Wide->PostStatusOnly();
  PdKeepAlertForwardingOff = TRUE;
  EXPECT_EQ(PdWaitAlert(&Lined), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, 0);
  PdKeepAlertForwardingOff = FALSE;

  // A mailbox that never goes idle ends the wait with its error.
  Ec->SetSmbusStuck(true);
  EXPECT_EQ(PdWaitAlert(&Polled), EFI_TIMEOUT);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, PdEcRegs::kForwardingOn);
}

TEST_F(PdControllerTest, PortRoutinesRefuseAPortBeyondOneWithoutATransfer) {
  PD_CONTROLLER_RECORD R = Record(Kind::Wide16, 0x40, true);
  Mark();
  EXPECT_EQ(PdWriteRegister26(&R, 4, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(PdIssueCommand(&R, 10, 2), EFI_UNSUPPORTED);
  EXPECT_TRUE(Transfers().empty());
}

TEST_F(PdControllerTest, CommandsAreAnsweredWithATypeTwoMessageAndAcknowledged) {
  PD_CONTROLLER_RECORD R = Record(Kind::Wide16, 0x40, true);
  Mark();
  ASSERT_EQ(PdIssueCommand(&R, 11, 1), EFI_SUCCESS);
  EXPECT_EQ(Wide->Commands(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 11}}));
  Strings T = Transfers();
  ASSERT_GE(T.size(), 4u);
  EXPECT_EQ(T[0], "w 2006 0b");
  EXPECT_EQ(T.back(), "w 0006 04");  // the port-1 message acknowledged
  EXPECT_EQ(Wide->Interrupt(), 0);

  // Silence is a time-out; another message type is not an answer.
  Wide->SetAnswerCommands(false);
  EXPECT_EQ(PdIssueCommand(&R, 10, 0), EFI_TIMEOUT);
  Wide->SetAnswerCommands(true);
  Wide->PostPortMessage(0, Message{0x86, {}, {}});
  Wide->PostPortMessage(0, Message{2, {}, {}});  // queued behind it
  EXPECT_EQ(PdCheckResponse(&R), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PdCheckResponse(&R), EFI_SUCCESS);
  // No message at all is no answer either; a mailbox transfer error goes up as it is.
  ASSERT_EQ(Wide->Interrupt(), 0);
  EXPECT_EQ(PdCheckResponse(&R), EFI_INVALID_PARAMETER);
  Ec->SetSmbusStuck(true);
  EXPECT_EQ(PdCheckResponse(&R), EFI_TIMEOUT);
  Ec->SetSmbusStuck(false);

  // The 8-bit kind: register 0x28 whatever the port.
  PD_CONTROLLER_RECORD N = Record(Kind::Narrow8, 0x08, true);
  Mark();
  ASSERT_EQ(PdIssueCommand(&N, 10, 0), EFI_SUCCESS);
  EXPECT_EQ(Transfers(false)[0], "w 28 0a");
}

TEST_F(PdControllerTest, ConfigurationWritesWaitForTheAlertAndDrain) {
  PD_CONTROLLER_RECORD R = Record(Kind::Wide16, 0x40, true);
  Mark();
  ASSERT_EQ(PdWriteRegister26(&R, 4, 1), EFI_SUCCESS);
  EXPECT_EQ(Transfers()[0], "w 2004 04");
  EXPECT_EQ(Wide->Interrupt(), 0);

  // 0x002C without an alert line waits 50 ms first.
  PD_CONTROLLER_RECORD Polled = Record(Kind::Wide16, 0x40, false);
  uint64_t Start = M->clock().Now();
  ASSERT_EQ(PdWriteRegister2C(&Polled, 0x01), EFI_SUCCESS);
  EXPECT_GE(M->clock().Now() - Start, 50'000'000u);
  EXPECT_EQ(Wide->Reg(PdRegs::kControl), 0x01);

  // The address change: {0x52, 0x01} to register 8, then 3.3 s before the controller is asked again.
  PD_CONTROLLER_RECORD Moving = R;
  Moving.NewAddress7 = 0x40;
  Moving.Address = 0x80;  // the read/write bit is kept
  Wide->PostStatusOnly();
  Mark();
  Start = M->clock().Now();
  EXPECT_EQ(PdResetAddress(&Moving), EFI_SUCCESS);
  EXPECT_GE(M->clock().Now() - Start, 3'300'000'000u);
  EXPECT_EQ(Transfers()[0], "w 0008 5201");
  EXPECT_EQ(Moving.Address, 0x80);
}

// Without an alert line the wait reads the interrupt register 1000 times; a
// controller whose answer shows at the read after them is drained all the
// same by the control write and the address change, which still report the
// time-out. The configuration write drains only after an alert.
TEST_F(PdControllerTest, AnAnswerJustAfterTheWaitGaveUpIsDrained) {
  PD_CONTROLLER_RECORD Polled = Record(Kind::Wide16, 0x40, false);
  PD_CONTROLLER_RECORD Moving = Polled;
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Call;
    uint8_t Left;  // the interrupt register afterwards
  };
  const Case Cases[] = {
      {"control write", [&] { return PdWriteRegister2C(&Polled, 0x01); }, 0},
      {"address change", [&] { return PdResetAddress(&Moving); }, 0},
      {"configuration write", [&] { return PdWriteRegister26(&Polled, 4, 0); }, PdRegs::kIntStatusOnly},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Wide->SetInterrupt(0);
    Wide->ClearLogs();
    Wide->DelayInterrupt(PD_ALERT_POLLS_NO_LINE);
    EXPECT_EQ(C.Call(), EFI_TIMEOUT);
    EXPECT_EQ(Wide->Interrupt(), C.Left);
    EXPECT_EQ(Wide->Acknowledged(), C.Left != 0 ? Bytes{} : Bytes{PdRegs::kIntStatusOnly});
  }
}

TEST_F(PdControllerTest, DrainStopsAfterItsBoundOnBitsNoReadConsumes) {
  PD_CONTROLLER_RECORD R = Record(Kind::Wide16, 0x40, false);
  // Bits 3-6 alone: no source to read, the first read error ends the drain.
  Wide->SetInterrupt(0x08);
  EXPECT_EQ(PdDrainEvents(&R), EFI_NOT_FOUND);
  // A controller that posts forever: the drain serves its bound and returns.
  Wide->SetInterrupt(0);
  for (int I = 0; I < 40; I++) Wide->PostStatusOnly();
  EXPECT_EQ(PdDrainEvents(&R), EFI_SUCCESS);
  EXPECT_EQ(Wide->Acknowledged().size(), PD_MESSAGE_LOOP_LIMIT);
  EXPECT_NE(Wide->Interrupt(), 0);
}

TEST_F(PdControllerTest, AlertBitsInEcRam) {
  Ec->SetRam(PdEcRegs::kAlertStatus, 0x44);
  PdSetAlertEnable(PD_ALERT_KIND_BIT6);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertStatus), 0x04);  // write-one-to-clear: bit 6 only
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertEnable), 0x40);
  PdSetAlertEnable(PD_ALERT_KIND_BIT2);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertStatus), 0x00);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertEnable), 0x44);
  Ec->ClearRamWrites();
  PdSetAlertEnable(3);
  PdAckAlertStatus(0);
  EXPECT_TRUE(Ec->RamWrites().empty());
}

TEST_F(PdControllerTest, VendorQuerySendsTheHeaderAndKeepsTheAnswerInItsBuffer) {
  PD_CONTROLLER_RECORD R = Record(Kind::Wide16, 0x40, true);
  // Without vendor-message support on port 0 nothing is sent.
  Wide->SetReg(PdRegs::kCapability, {0x03});
  uint8_t Buffer[16] = {};
  PD_VDM_RESPONSE Response = {0, Buffer, sizeof Buffer};
  Mark();
  EXPECT_EQ(PdQueryVdm(&R, &Response), EFI_UNSUPPORTED);
  EXPECT_EQ(Transfers(), (Strings{"r 0065 1"}));

  Wide->SetReg(PdRegs::kCapability, {0x04});
  Wide->SetVdmAnswer(Message{0x90, Counting(16, 0x20), {}});
  Mark();
  ASSERT_EQ(PdQueryVdm(&R, &Response), EFI_SUCCESS);
  Strings T = Transfers();
  ASSERT_GE(T.size(), 3u);
  char Header[32];
  snprintf(Header, sizeof Header, "w 1800 %02x%02x%02x%02x", 0x13, 0x81, PD_MAKER_VENDOR_ID & 0xFF,
           PD_MAKER_VENDOR_ID >> 8);
  EXPECT_EQ(T[1], Header);
  EXPECT_EQ(T[2], "w 1000 0004");
  EXPECT_EQ(Response.Length, 16);
  EXPECT_EQ(Bytes(Buffer, Buffer + 16), Counting(16, 0x20));

  // A device claiming more than the buffer holds: refused, nothing written past it.
  uint8_t Small[8 + 4] = {};
  memset(Small + 8, 0xCC, 4);
  PD_VDM_RESPONSE Short = {0, Small, 8};
  Wide->SetVdmAnswer(Message{0x90, Counting(12, 0x40), {}});
  EXPECT_EQ(PdQueryVdm(&R, &Short), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bytes(Small + 8, Small + 12), (Bytes{0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(Wide->Interrupt(), 0);  // acknowledged all the same
}
