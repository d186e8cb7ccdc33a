// The power-delivery controllers answer whatever they like: interrupt bits,
// message headers claiming any length, message and vendor-answer bytes, port
// status and power objects. Each input scripts the three controllers' replies
// (and, maybe, an event the EC raises itself) and lets the EC's alert run the
// alert handler into the event handlers, then reads every queue as the
// operating system does. The mailbox shared with the OS holds what the OS
// left there: the handlers write their fields (the newest queue, the vendor
// LED state and the two event flags) and nothing else.
//
// Module state (queues, pending commands) carries from one input to the next,
// as it does from one alert to the next on the board.
//
// Input: per controller (three): interrupt bits, header (4), port status (4),
// power object (4), capability byte, vendor answer type and claimed length,
// then 16 data bytes; then the EC event kind, address and port; then the
// vendor answer's bytes (the rest, at most 32).
#include "FuzzTarget.h"
#include "FuzzMachine.h"
#include "PdControllerRepliesDiscards.h"

#include "PdAccess.h"
#include "PdAlert.h"
#include "PdEvent.h"
#include "PdTable.h"

#include <SmmCore.h>
#include <Library/SmmServicesTableLib.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Pd/PdController.h>
#include <Register/PdControllerRegs.h>
#include <Services/PlatformSmmStandIns.h>

#include <array>

namespace {

// Where the vendor LED pattern goes (host control port, EC RAM).
constexpr uint32_t kHostControlPort = 0xA01;
constexpr uint8_t kHostControlLed = 0x04;
constexpr uint16_t kEcLedPattern0 = 0xC84, kEcLedPattern1 = 0xC85, kEcLedPattern2 = 0xC86, kEcLedMode = 0xCD6;

struct Bench {
  Host::Machine *M;
  Host::SmmCore *Core;
  Host::EcSio Board;
  Host::PdControllers *Pd;
  PD_EVENT_READER_PROTOCOL *Reader;
  uint8_t *Mailbox;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Host::DxeCore &Dxe = Fuzz::OnceDxeCore();
    Host::SmmConfig Config;
    Made->Core = &Host::SmmCore::Create(Config);
    Made->Board = Host::InstallEcSio(*Made->M);
    Made->Pd = &Host::InstallPdControllers(*Made->M, Made->Board,
                                           {{Host::PdController::Kind::Wide16, 0x40},
                                            {Host::PdController::Kind::Wide16, 0x42},
                                            {Host::PdController::Kind::Narrow8, 0x08}});
    Host::ResetPlatformSmmStandIns();
    Host::ConnectEcAlert(*Made->Board.Ec);
    gSmst = Made->Core->Smst();
    Host::InstallBoardVariantFlags(*Made->Core, 1, 0);
    Host::InstallBoardOptionFlags(*Made->Core, 0, 1);
    Host::InstallEcEventRegistration(*Made->Core);
    Host::InstallOsEventSignal(*Made->Core);
    Host::InstallPlatformPowerHook(*Made->Core);
    Made->Mailbox = Host::InstallPlatformNvsMailbox(Dxe);
    for (auto Entry : {PdTableEntry, PdAccessEntry, PdEventEntry, PdAlertEntry}) {
      if (Made->Core->RunDriverEntry([Entry] { return Entry(gImageHandle, gST); }) != EFI_SUCCESS) {
        Fuzz::Fail("a power-delivery module did not start");
      }
    }
    Made->Reader = static_cast<PD_EVENT_READER_PROTOCOL *>(Made->Core->FindProtocol(gPdEventReaderProtocolGuid));
    if (Made->Reader == nullptr) Fuzz::Fail("no event reader");
    return Made;
  }();
  return *B;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  Host::EmbeddedController &Ec = *B.Board.Ec;
  // What the last input did is of no use to this one: the logs stay bounded
  // however many inputs run.
  Ec.ClearLogs();
  B.Pd->ClearLogs();
  Host::PlatformSmm().Notifications.clear();
  Host::PlatformSmm().HookCalls.clear();
  Fuzz::Reader In(Data, Size);
  struct Script {
    uint8_t Interrupt;
    Fuzz::Bytes Header;
    uint32_t Status, Pdo;
    uint8_t Capability, AnswerType, AnswerLength;
    Fuzz::Bytes Bytes;
  } Scripts[3];
  for (Script &S : Scripts) {
    S.Interrupt = In.U8();
    S.Header = In.Take(4);
    S.Header.resize(4, 0);
    S.Status = In.U32();
    S.Pdo = In.U32();
    S.Capability = In.U8();
    S.AnswerType = In.U8();
    S.AnswerLength = In.U8();
    S.Bytes = In.Take(16);
  }
  uint8_t Kind = In.U8(), Address7 = In.U8(), Port = In.U8();
  Fuzz::Bytes Answer = In.Take(32);

  // A quiet board: nothing pending, nothing latched, forwarding on.
  for (size_t I = 0; I < 3; I++) B.Pd->At(I).SetInterrupt(0);
  Ec.SetRam(PdEcRegs::kAlertStatus, 0);
  Ec.SetRam(PdEcRegs::kEventKind, 0);
  Ec.SetRam(PdEcRegs::kForwarding, PdEcRegs::kForwardingOn);
  B.Pd->Update();

  for (size_t I = 0; I < 3; I++) {
    Host::PdController &C = B.Pd->At(I);
    const Script &S = Scripts[I];
    bool Wide = C.kind() == Host::PdController::Kind::Wide16;
    // Both message places hold the header; the data registers hold the bytes.
    C.SetReg(PdRegs::kMessageHeader, {S.Header[0], S.Header[1]});
    if (Wide) {
      for (uint8_t P = 0; P < 2; P++) {
        C.SetReg(PdRegs::PortRegister(P, PdRegs::kPortMessageHeader), S.Header);
        C.SetReg(PdRegs::PortRegister(P, PdRegs::kPortMessageData), S.Bytes);
        C.SetPortStatus(P, S.Status);
        C.SetPowerObject(P, S.Pdo);
      }
      C.SetReg(PdRegs::kCapability, {S.Capability});
    } else {
      C.SetReg(PdRegs::kNarrowMessageData, S.Bytes);
      C.SetPortStatus(0, S.Status);
      C.SetPowerObject(0, S.Pdo);
    }
    Fuzz::Bytes Body = Answer;
    Body.resize(S.AnswerLength % 64, 0xA5);
    C.SetVdmAnswer(Host::PdController::Message{S.AnswerType, Body, uint16_t(S.AnswerLength)});
  }
  // What the OS left in the mailbox; past the handlers' fields it is other drivers' business.
  uint8_t Mail[PD_MAILBOX_SPAN];
  for (size_t I = 0; I < PD_MAILBOX_SPAN; I++) Mail[I] = uint8_t(0xA5 ^ (I * 13));
  Mail[PD_MAILBOX_PORT_EVENT] = Mail[PD_MAILBOX_VENDOR_EVENT] = 0;
  std::memcpy(B.Mailbox, Mail, sizeof Mail);
  Fuzz::Poison(B.Mailbox + PD_MAILBOX_SPAN, Host::kPlatformNvsMailboxSize - PD_MAILBOX_SPAN);
  const uint8_t HostControl = uint8_t(B.M->router().IoRead(kHostControlPort, 1));
  for (uint16_t Led : {kEcLedPattern0, kEcLedPattern1, kEcLedPattern2, kEcLedMode}) Ec.SetRam(Led, 0);

  // The EC's own event first (it asserts the alert through the Super-I/O latch),
  // then the controllers' interrupts, which drop the line.
  if (Kind != 0) Ec.RaiseEcEvent(Kind, Address7, Port);
  for (size_t I = 0; I < 3; I++) B.Pd->At(I).SetInterrupt(Scripts[I].Interrupt);

  Fuzz::Unpoison(B.Mailbox + PD_MAILBOX_SPAN, Host::kPlatformNvsMailboxSize - PD_MAILBOX_SPAN);
  Fuzz::Expect(!B.Core->InSmi(), "an alert never returned");
  for (size_t I = 0; I < PD_MAILBOX_SPAN; I++) {
    bool Field = (I >= PD_MAILBOX_QUEUE_ID && I < PD_MAILBOX_VENDOR_STATE + 4) || I == PD_MAILBOX_PORT_EVENT ||
                 I == PD_MAILBOX_VENDOR_EVENT;
    if (!Field) Fuzz::Expect(B.Mailbox[I] == Mail[I], "an event wrote the mailbox outside its fields");
  }
  // The vendor's LED request: the first lights it (state 1), a repeat asks for the pattern (state 2).
  if (B.Mailbox[PD_MAILBOX_VENDOR_EVENT] != 0) {
    uint32_t State = 0;
    std::memcpy(&State, B.Mailbox + PD_MAILBOX_VENDOR_STATE, 4);
    Fuzz::Expect(B.Mailbox[PD_MAILBOX_VENDOR_EVENT] == 1 && (State == 1 || State == 2), "a vendor LED state out of range");
    if (State == 2) {
      Fuzz::Expect((B.M->router().IoRead(kHostControlPort, 1) & kHostControlLed) != 0, "the LED pattern's port bit is off");
      Fuzz::Expect(Ec.Ram(kEcLedPattern0) == 0x14 && Ec.Ram(kEcLedPattern1) == 0x02 && Ec.Ram(kEcLedPattern2) == 0x04 &&
                       Ec.Ram(kEcLedMode) == 0x02,
                   "the LED pattern was not given to the EC");
    } else {
      Fuzz::Expect(B.M->router().IoRead(kHostControlPort, 1) == HostControl, "a first LED request touched the port");
    }
  }
  Fuzz::Expect((Ec.Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn) != 0, "alert forwarding was left off");
  Fuzz::Expect(PdKeepAlertForwardingOff == FALSE, "forwarding was left held off");
  // What the OS reads: whole items, never longer than an item holds.
  B.Core->RunInsideSmi([&] {
    for (uint8_t Queue = 0; Queue < 4; Queue++) {
      for (int Guard = 0; Guard < 8; Guard++) {
        UINTN Length = 0;
        uint8_t Buffer[PD_EVENT_ITEM_MAX + 8];
        std::memset(Buffer, 0xEE, sizeof Buffer);
        if (B.Reader->GetNextEvent(Queue, &Length, Buffer) != EFI_SUCCESS) break;
        Fuzz::Expect(Queue < 3, "an unknown queue answered");
        Fuzz::Expect(Length >= 1 && Length <= PD_EVENT_ITEM_MAX, "an item of impossible length");
        for (size_t K = PD_EVENT_ITEM_MAX; K < sizeof Buffer; K++) {
          Fuzz::Expect(Buffer[K] == 0xEE, "an item was copied past its size");
        }
      }
    }
  });
}

std::vector<Fuzz::Bytes> Seeds() {
  using Fuzz::Put8;
  using Fuzz::Put32;
  auto Controller = [](Fuzz::Bytes &S, uint8_t Interrupt, Fuzz::Bytes Header, uint32_t Status, uint32_t Pdo,
                       uint8_t Capability, uint8_t AnswerType, uint8_t AnswerLength, Fuzz::Bytes Bytes) {
    Put8(S, Interrupt);
    S.insert(S.end(), Header.begin(), Header.end());
    Put32(S, Status);
    Put32(S, Pdo);
    Put8(S, Capability);
    Put8(S, AnswerType);
    Put8(S, AnswerLength);
    Bytes.resize(16, 0);
    S.insert(S.end(), Bytes.begin(), Bytes.end());
  };
  const uint32_t Pdo = 300u | 400u << 10;
  std::vector<Fuzz::Bytes> Seeds;
  // A source-power message on controller 0 port 0.
  Fuzz::Bytes S;
  Controller(S, 0x02, {0x86, 0, 1, 0}, 0x408, Pdo, 0x04, 0x90, 16, {0x03});
  Controller(S, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, {});
  Controller(S, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, {});
  S.insert(S.end(), {0, 0, 0});
  Seeds.push_back(S);
  // Vendor messages answered by the controller: the power button; the LED
  // request (twice: lit, then the pattern), its release, and a request with
  // the power button.
  auto Vendor = [&](std::array<uint8_t, 4> Answer) {
    Fuzz::Bytes V;
    Fuzz::Bytes VendorData = {0, 0, 0, 0, 0, 0, uint8_t(PD_MAKER_VENDOR_ID), uint8_t(PD_MAKER_VENDOR_ID >> 8)};
    Controller(V, 0x02, {0x90, 0, 8, 0}, 0x400, Pdo, 0x04, 0x90, 16, VendorData);
    Controller(V, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, {});
    Controller(V, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, {});
    V.insert(V.end(), {0, 0, 0});
    V.resize(V.size() + 12, 0);
    V.insert(V.end(), Answer.begin(), Answer.end());
    Seeds.push_back(V);
  };
  Vendor({0x02, 0x12, 0x08, 0x00});
  Vendor({0x02, 0x12, 0x00, 0x04});
  Vendor({0x02, 0x12, 0x00, 0x04});
  Vendor({0x01, 0x12, 0x00, 0x04});
  Vendor({0x02, 0x12, 0x08, 0x04});
  // Capabilities on the second controller's port 1 and on the 8-bit controller; an EC event for 0x42.
  Fuzz::Bytes C;
  Controller(C, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, {});
  Controller(C, 0x04, {0x91, 0, 8, 0}, 0x408, Pdo, 0, 0, 0, {0, 0x10, 0, 0, 0x2C, 0x41, 0x06, 0});
  Controller(C, 0x01, {0x82, 3, 0, 0}, 0x008, Pdo, 0, 0, 0, {1, 2, 3});
  C.insert(C.end(), {3, 0x42, 0});
  Seeds.push_back(C);
  return Seeds;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PdControllerReplies", RunOne, Seeds, nullptr,
                                    Fuzz::kPdControllerRepliesDiscarded};
