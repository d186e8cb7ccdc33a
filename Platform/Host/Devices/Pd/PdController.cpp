/** @file
  USB-C power-delivery controller models (see PdController.h).
**/
#include "PdController.h"

#include <Register/PdControllerRegs.h>

#include <cstdio>

namespace Host {

namespace {
const PdControllers *gInstalled = nullptr;
// A two-byte register address spans 0x10000 bytes and a one-byte address 0x100, so the space
// covers what a host can name.
constexpr size_t kWideSpace = 0x10000, kNarrowSpace = 0x100;
// Index of a source bit in the queues.
size_t QueueOf(uint8_t Source) {
  // Takes one source bit at a time: a mask of several bits matches no case and lands in queue 3.
  switch (Source) {
    case PdController::kSourceController: return 0;
    case PdController::kSourcePort0: return 1;
    case PdController::kSourcePort1: return 2;
    default: return 3;
  }
}
}  // namespace

PdController::PdController(Kind K, uint8_t Address7)
    : mKind(K), mAddress7(Address7), mSpace(K == Kind::Wide16 ? kWideSpace : kNarrowSpace, 0) {
  if (Wide()) {
    // Two ports (bits 3:2 = ports - 1); a version and identity to read; vendor
    // messages supported on port 0.
    SetReg(PdRegs::kStatus, {0x04});
    SetReg(PdRegs::kVersion, {0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x21});
    SetReg(PdRegs::kInfo, {0x51, 0x00, 0x34, 0x12});
    SetReg(PdRegs::kCapability, {0x04});
  }
}

uint32_t PdController::Reg32(uint16_t Register) const {
  uint32_t Value = 0;
  for (uint32_t I = 0; I < 4; I++) Value |= uint32_t(Reg(uint16_t(Register + I))) << (8 * I);
  return Value;
}

void PdController::SetReg(uint16_t Register, const std::vector<uint8_t> &Bytes) {
  // Bytes past the end wrap to the start: on the 8-bit kind, two bytes written at 0xFF land at
  // 0xFF and 0x00.
  for (size_t I = 0; I < Bytes.size(); I++) mSpace[(Register + I) % mSpace.size()] = Bytes[I];
}

void PdController::SetReg32(uint16_t Register, uint32_t Value) {
  SetReg(Register, {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)});
}

// Registers, pending interrupts, queued messages and a running read delay stay as they are.
void PdController::ClearLogs() {
  mWrites.clear();
  mCommands.clear();
  mAcks.clear();
  mReads = 0;
}

// Replaces all bits at once without loading a message or touching the queues; a queued message
// still waits for an acknowledge of its source's set bit.
void PdController::SetInterrupt(uint8_t Bits) {
  mInterrupt = Bits;
  mSpace[PdRegs::kInterrupt] = Bits;
  Changed();
}

void PdController::DelayInterrupt(uint32_t Reads) {
  mDelayReads = Reads;
  Changed();
}

// The 8-bit kind has one set of port registers, so Port is ignored there and both ports reach the
// same address.
uint16_t PdController::PortReg(uint8_t Port, uint16_t WideOffset, uint16_t Narrow) const {
  return Wide() ? PdRegs::PortRegister(Port, WideOffset) : Narrow;
}

// Overwrites the source's registers and raises its bit, so the previous message must be
// acknowledged first. It leaves the call of Changed to its callers, which make it once their own
// updates are done.
void PdController::Load(uint8_t Source, const Message &M) {
  uint16_t Length = M.Length.value_or(uint16_t(M.Data.size()));
  if (Source == kSourceController) {
    SetReg(PdRegs::kMessageHeader, {M.Type, uint8_t(Length)});
    if (!Wide()) SetReg(PdRegs::kNarrowMessageData, M.Data);
  } else if (Source == kSourcePort0 || Source == kSourcePort1) {
    uint8_t Port = Source == kSourcePort0 ? 0 : 1;
    // The port header holds a 16-bit length, low byte first: 260 becomes 0x04, 0x01. The
    // controller header above has one byte for it.
    SetReg(PdRegs::PortRegister(Port, PdRegs::kPortMessageHeader), {M.Type, 0, uint8_t(Length), uint8_t(Length >> 8)});
    SetReg(PdRegs::PortRegister(Port, PdRegs::kPortMessageData), M.Data);
  }
  mInterrupt |= Source;
  mSpace[PdRegs::kInterrupt] = mInterrupt;
}

void PdController::Post(uint8_t Source, Message M) {
  auto &Queue = mQueued[QueueOf(Source)];
  // Both checks keep arrival order: a set bit means the registers are still in use, and a waiting
  // queue means older messages go first.
  if ((mInterrupt & Source) == 0 && Queue.empty()) {
    Load(Source, M);
    Changed();
    return;
  }
  Queue.push_back(std::move(M));
}

void PdController::PostPortMessage(uint8_t Port, Message M) {
  if (!Wide()) {
    PostControllerMessage(std::move(M));  // the 8-bit kind has one message source
    return;
  }
  Post(Port == 0 ? kSourcePort0 : kSourcePort1, std::move(M));
}

void PdController::PostControllerMessage(Message M) { Post(kSourceController, std::move(M)); }
void PdController::PostStatusOnly() { Post(kSourceStatusOnly, Message{PdRegs::kMessageTypeResponse, {}, {}}); }

void PdController::SetPortStatus(uint8_t Port, uint32_t Status) {
  SetReg32(PortReg(Port, PdRegs::kPortStatus, PdRegs::kNarrowPortStatus), Status);
}
void PdController::SetPortStatusByte(uint8_t Port, uint8_t Status) {
  SetReg(PortReg(Port, PdRegs::kPortStatusByte, PdRegs::kNarrowPortStatusByte), {Status});
}
void PdController::SetPowerObject(uint8_t Port, uint32_t Pdo) {
  SetReg32(PortReg(Port, PdRegs::kPortPowerObject, PdRegs::kNarrowPowerObject), Pdo);
}

// Status and power object are written before the first post, because posting can raise the alert
// at once and the host may then read them. The second message queues behind the first until the
// host acknowledges.
void PdController::AttachAdapter(uint8_t Port, uint32_t Status, const std::vector<uint32_t> &Pdos) {
  SetPortStatus(Port, Status);
  if (!Pdos.empty()) SetPowerObject(Port, Pdos.front());
  PostPortMessage(Port, Message{0xA0, {}, {}});
  // Four header bytes come before the objects, with the object count in bits 6:4 of the second:
  // two objects give 0x20 there and 12 data bytes in all. The field holds counts up to 7.
  std::vector<uint8_t> Data = {0, uint8_t((Pdos.size() & 7) << 4), 0, 0};
  for (uint32_t Pdo : Pdos) {
    for (uint32_t I = 0; I < 4; I++) Data.push_back(uint8_t(Pdo >> (8 * I)));
  }
  PostPortMessage(Port, Message{0x91, Data, {}});
}

void PdController::Acknowledge(uint8_t Bits) {
  mAcks.push_back(Bits);
  uint8_t Before = mInterrupt;
  mInterrupt &= uint8_t(~Bits);
  for (uint8_t Source : {kSourceController, kSourcePort0, kSourcePort1, kSourceStatusOnly}) {
    // Only a bit that was pending releases a message, one per acknowledge. Load sets the bit
    // again: with two messages posted on an idle port, the first acknowledge leaves the bit set
    // for the second message and the next one clears it.
    if ((Bits & Source) == 0 || (Before & Source) == 0) continue;
    auto &Queue = mQueued[QueueOf(Source)];
    if (!Queue.empty()) {
      Message Next = std::move(Queue.front());
      Queue.pop_front();
      Load(Source, Next);
    }
  }
  mSpace[PdRegs::kInterrupt] = mInterrupt;
  Changed();
}

void PdController::HostWrite(uint16_t Register, const std::vector<uint8_t> &Data) {
  mWrites.push_back({Register, Data});
  if (Register == PdRegs::kInterrupt) {
    // The written bits are a mask to clear, not a value to store, so this path returns before
    // SetReg.
    if (!Data.empty()) Acknowledge(Data[0]);
    return;
  }
  // Stored before any answer is posted, since a post can run the change callback at once.
  SetReg(Register, Data);
  auto Answer = [&](uint8_t Port) {
    if (Wide()) Post(Port == 0 ? kSourcePort0 : kSourcePort1, Message{PdRegs::kMessageTypeResponse, {}, {}});
    else Post(kSourceController, Message{PdRegs::kMessageTypeResponse, {}, {}});
  };
  for (uint8_t Port = 0; Port < (Wide() ? 2 : 1); Port++) {
    if (Register == PortReg(Port, PdRegs::kPortCommand, PdRegs::kNarrowCommand) && !Data.empty()) {
      mCommands.push_back({Port, Data[0]});
      if (mAnswerCommands) Answer(Port);
      return;
    }
    if (Register == PortReg(Port, PdRegs::kPortConfig, PdRegs::kNarrowConfig) ||
        Register == PortReg(Port, PdRegs::kPortEventMask, PdRegs::kNarrowEventMask)) {
      PostStatusOnly();
      return;
    }
  }
  if (Wide() && Register == PdRegs::kControl) {
    PostStatusOnly();
    return;
  }
  // An address change: the controller restarts and says so.
  if (Register == PdRegs::kAddress) {
    PostStatusOnly();
    return;
  }
  // The prepared answer goes out on port 0 whatever the data written; without one the command is
  // stored and nothing is posted.
  if (Wide() && Register == PdRegs::kVdmCommand && mVdmAnswer) {
    Post(kSourcePort0, *mVdmAnswer);
  }
}

std::vector<uint8_t> PdController::Transfer(const std::vector<uint8_t> &Written, uint8_t ReadCount) {
  if (!mPresent) return {};
  size_t RegisterBytes = Wide() ? 2 : 1;
  if (Written.size() < RegisterBytes) return {};
  // The wide kind's address comes low byte first: 0x08, 0x10 selects register 0x1008. A read count
  // of 0 makes the transfer a write of the remaining bytes.
  uint16_t Register = Wide() ? uint16_t(Written[0] | (Written[1] << 8)) : Written[0];
  if (ReadCount == 0) {
    HostWrite(Register, std::vector<uint8_t>(Written.begin() + RegisterBytes, Written.end()));
    return {};
  }
  mReads++;
  std::vector<uint8_t> Reply;
  for (uint32_t I = 0; I < ReadCount; I++) {
    uint16_t At = uint16_t(Register + I);
    // While a delay runs the interrupt register reads as 0, though the bits are already pending.
    Reply.push_back(At == PdRegs::kInterrupt && mDelayReads != 0 ? 0 : Reg(At));
  }
  // Any read transfer counts, whichever register it names, and the reply is built before the
  // countdown: after DelayInterrupt(2) two reads still see 0 and the third sees the bits.
  if (mDelayReads != 0 && --mDelayReads == 0) Changed();  // the line shows the bits now
  return Reply;
}

// ---- the board's controllers ----
PdControllers::~PdControllers() {
  // A later instance may have taken the pointer over, and its registration must survive this one.
  if (gInstalled == this) gInstalled = nullptr;
}

const PdControllers *InstalledPdControllers() { return gInstalled; }

std::string PdControllers::Describe(const EmbeddedController::SmbusTransaction &T) const {
  bool Wide = true;
  for (const auto &C : mControllers) {
    // The controller's kind decides how many written bytes are address; an address no controller
    // has is read as wide.
    if (C->Address7() == T.Address7) Wide = C->kind() == PdController::Kind::Wide16;
  }
  size_t RegisterBytes = Wide ? 2 : 1;
  unsigned Register = 0;
  for (size_t I = 0; I < RegisterBytes && I < T.Written.size(); I++) Register |= unsigned(T.Written[I]) << (8 * I);
  char Line[96];
  if (T.ReadCount != 0) {
    // A wide read of one byte at register 0x0006 from address 0x08 gives "08 r 0006 1"; the 8-bit
    // kind prints two register digits.
    snprintf(Line, sizeof Line, Wide ? "%02x r %04x %u" : "%02x r %02x %u", T.Address7, Register, unsigned(T.ReadCount));
    return Line;
  }
  std::string Data;
  for (size_t K = RegisterBytes; K < T.Written.size(); K++) {
    char Hex[4];
    snprintf(Hex, sizeof Hex, "%02x", T.Written[K]);
    Data += Hex;
  }
  snprintf(Line, sizeof Line, Wide ? "%02x w %04x %s" : "%02x w %02x %s", T.Address7, Register, Data.c_str());
  return Line;
}

PdControllers::PdControllers(EcSio &Board) : Device("pd-controllers"), mBoard(Board) {
  gInstalled = this;
  // A host write to either register can make a latch due while the line is low, with no controller
  // changing, so the line is evaluated again.
  mBoard.Ec->OnHostWrite([this](uint16_t Address) {
    if (Address == PdEcRegs::kForwarding || Address == PdEcRegs::kAlertStatus) Update();
  });
  mBoard.Ec->AddAlertDetail([this] {
    std::string Text = "pd interrupts";
    for (const auto &C : mControllers) {
      char Hex[32];
      snprintf(Hex, sizeof Hex, " %02x+%zu", C->Interrupt(), C->QueuedMessages());
      Text += Hex;
    }
    return Text;
  });
}

PdController &PdControllers::Add(PdController::Kind K, uint8_t Address7) {
  mControllers.push_back(std::make_unique<PdController>(K, Address7));
  // The reference stays valid as the vector grows, because each controller has its own allocation;
  // the SMBus handler below depends on that.
  PdController &C = *mControllers.back();
  C.OnInterruptChanged([this] { Update(); });
  mBoard.Ec->AttachSmbusTarget(Address7, [&C](const std::vector<uint8_t> &Written, uint8_t Count) {
    return C.Transfer(Written, Count);
  });
  Update();
  return C;
}

void PdControllers::ClearLogs() {
  for (auto &C : mControllers) C->ClearLogs();
}

// The controllers share one line, so a single present one with a shown bit holds it low; an absent
// one has no say.
bool PdControllers::AlertAsserted() const {
  for (const auto &C : mControllers) {
    if (C->Present() && C->ShownInterrupt() != 0) return true;
  }
  return false;
}

void PdControllers::Update() {
  bool Low = AlertAsserted();
  // The input is active low: a pending alert clears the masked bit, and the bit is set again once
  // no controller asserts.
  mBoard.Sio->SetGpioInput(PdSioRegs::kAlertIoOffset, PdSioRegs::kAlertMask, Low ? 0 : PdSioRegs::kAlertMask);
  // The EC latches a low line while it forwards controller alerts, and again
  // after the host cleared the latch while the line stayed low.
  EmbeddedController &Ec = *mBoard.Ec;
  // An alert already latched is not raised again, so further changes before the host clears it add
  // nothing.
  if (Low && (Ec.Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn) &&
      (Ec.Ram(PdEcRegs::kAlertStatus) & PdEcRegs::kAlertKind1) == 0) {
    Ec.SetAlertStatus(PdEcRegs::kAlertKind1);
  }
}

PdControllers &InstallPdControllers(Machine &M, EcSio &Board, const std::vector<PdControllerSpec> &Specs) {
  PdControllers &All = M.AddDevice<PdControllers>(Board);
  // The EC forwards controller alerts from power-on.
  Board.Ec->SetRam(PdEcRegs::kForwarding, uint8_t(Board.Ec->Ram(PdEcRegs::kForwarding) | PdEcRegs::kForwardingOn));
  // Each Add ends in Update, which gives the line its idle high level while nothing is pending; an
  // empty list leaves the line untouched here.
  for (const PdControllerSpec &Spec : Specs) All.Add(Spec.Kind, Spec.Address7);
  RegisterPdSummary();
  return All;
}

}  // namespace Host
