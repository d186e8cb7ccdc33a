/** @file
  USB-C power-delivery controllers on the EC's SMBus, at register level.

  Two kinds: controllers with 16-bit register numbers and two ports, and
  controllers with 8-bit register numbers and one port. Registers form one
  byte-addressed space per controller (a read of n bytes at r returns bytes
  r..r+n-1). The interrupt register (0x06) is write-one-to-acknowledge; each
  interrupt source (controller message, port 0, port 1, status-only) holds
  one message and queues the next, which takes its place when the bit is
  acknowledged.

  A command is answered with a type-2 message (on its port for the 16-bit
  kind, as a controller message for the 8-bit kind); a configuration,
  control, address or event-mask write with a status-only event; a vendor-defined
  message with the scripted answer (type 0x90 on port 0). PD semantics are
  not modelled: what is scripted is what is read.

  The alert line of every controller is the one shared Super-I/O input
  (GPIO +1 bit 1, active low); InstallPdControllers wires it and the EC's
  latch of it into EC RAM 0xCC0 bit 6 while alert forwarding (0xCD9 bit 4) is
  on.
**/
#pragma once
#include <Devices/Ec/EcSioBoard.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class PdController {
public:
  enum class Kind { Wide16, Narrow8 };
  // Interrupt sources (bit of register 0x06).
  static constexpr uint8_t kSourceController = 0x01, kSourcePort0 = 0x02, kSourcePort1 = 0x04,
                           kSourceStatusOnly = 0x80;
  struct Message {
    uint8_t Type = 0;
    std::vector<uint8_t> Data;
    std::optional<uint16_t> Length;  // the length the header claims (default: Data's)
  };
  struct Write {
    uint16_t Register;
    std::vector<uint8_t> Data;
  };

  PdController(Kind K, uint8_t Address7);
  Kind kind() const { return mKind; }
  uint8_t Address7() const { return mAddress7; }

  // The SMBus target: Written in bus order (register number first, low byte first).
  std::vector<uint8_t> Transfer(const std::vector<uint8_t> &Written, uint8_t ReadCount);

  // ---- register space ----
  uint8_t Reg(uint16_t Register) const { return mSpace[Register % mSpace.size()]; }
  uint32_t Reg32(uint16_t Register) const;
  void SetReg(uint16_t Register, const std::vector<uint8_t> &Bytes);
  void SetReg32(uint16_t Register, uint32_t Value);
  uint8_t Interrupt() const { return mInterrupt; }
  // Messages waiting behind the ones the interrupt register shows.
  size_t QueuedMessages() const {
    size_t Count = 0;
    for (const auto &Queue : mQueued) Count += Queue.size();
    return Count;
  }
  // Raw interrupt bits (for bits no message explains).
  void SetInterrupt(uint8_t Bits);
  // A late controller: for the next Reads read transfers the interrupt
  // register reads 0 and the alert line stays up, whatever the controller
  // holds (the answer to a write included); the read after them, and the
  // line, show its bits. Interrupt() always gives what it holds.
  void DelayInterrupt(uint32_t Reads);
  // The bits the host sees now.
  uint8_t ShownInterrupt() const { return mDelayReads != 0 ? 0 : mInterrupt; }

  // ---- scripting ----
  void PostPortMessage(uint8_t Port, Message M);
  void PostControllerMessage(Message M);
  void PostStatusOnly();
  // Port registers of the 16-bit kind (port 0/1) or the 8-bit kind (port 0).
  void SetPortStatus(uint8_t Port, uint32_t Status);
  void SetPortStatusByte(uint8_t Port, uint8_t Status);
  void SetPowerObject(uint8_t Port, uint32_t Pdo);
  // An adapter attaches to Port: the port status reads Status, the power data
  // object Pdo, and the controller posts a status change (0xA0) and the
  // adapter's offered supplies (0x91, data {UINT16 count << 12, 0, 0, PDOs}).
  void AttachAdapter(uint8_t Port, uint32_t Status, const std::vector<uint32_t> &Pdos);
  // The answer to the next vendor-defined message (none: no answer).
  void SetVdmAnswer(std::optional<Message> Answer) { mVdmAnswer = std::move(Answer); }
  // Commands are answered (default) or ignored.
  void SetAnswerCommands(bool On) { mAnswerCommands = On; }
  // The controller does not acknowledge its address (transfers read all ones).
  void SetPresent(bool On) { mPresent = On; }
  bool Present() const { return mPresent; }

  // ---- what the host did ----
  const std::vector<Write> &Writes() const { return mWrites; }
  // Commands written, as {port, value} (port 0 on the 8-bit kind).
  const std::vector<std::pair<uint8_t, uint8_t>> &Commands() const { return mCommands; }
  const std::vector<uint8_t> &Acknowledged() const { return mAcks; }
  uint32_t Reads() const { return mReads; }
  // Forgets what the host did so far (writes, commands, acknowledgements, reads).
  void ClearLogs();

  // Called whenever the interrupt register changes.
  void OnInterruptChanged(std::function<void()> Listener) { mListener = std::move(Listener); }

private:
  void Post(uint8_t Source, Message M);
  void Load(uint8_t Source, const Message &M);
  void Acknowledge(uint8_t Bits);
  void HostWrite(uint16_t Register, const std::vector<uint8_t> &Data);
  void Changed() { if (mListener) mListener(); }
  bool Wide() const { return mKind == Kind::Wide16; }
  uint16_t PortReg(uint8_t Port, uint16_t WideOffset, uint16_t Narrow) const;

  Kind mKind;
  uint8_t mAddress7;
  std::vector<uint8_t> mSpace;
  uint8_t mInterrupt = 0;
  std::array<std::deque<Message>, 4> mQueued;  // controller, port 0, port 1, status-only
  std::optional<Message> mVdmAnswer;
  bool mAnswerCommands = true, mPresent = true;
  std::vector<Write> mWrites;
  std::vector<std::pair<uint8_t, uint8_t>> mCommands;
  std::vector<uint8_t> mAcks;
  uint32_t mReads = 0;
  uint32_t mDelayReads = 0;
  std::function<void()> mListener;
};

// The controllers of a board and their shared alert line.
class PdControllers : public Device {
public:
  explicit PdControllers(EcSio &Board);
  ~PdControllers() override;
  PdController &Add(PdController::Kind K, uint8_t Address7);
  PdController &At(size_t Index) { return *mControllers.at(Index); }
  const PdController &At(size_t Index) const { return *mControllers.at(Index); }
  size_t Count() const { return mControllers.size(); }
  // Low while any controller has an interrupt bit set.
  bool AlertAsserted() const;
  // Re-evaluates the line and the EC's latch.
  void Update();
  // Forgets what the host did to every controller so far.
  void ClearLogs();
  // One mailbox transaction in the register form of its target:
  // "40 r 1404 16" (16-bit register, bytes read), "08 w 28 0b" (8-bit register, data written).
  std::string Describe(const EmbeddedController::SmbusTransaction &T) const;

private:
  EcSio mBoard;
  std::vector<std::unique_ptr<PdController>> mControllers;
};

// What the board carries: the controllers in table order.
struct PdControllerSpec {
  PdController::Kind Kind;
  uint8_t Address7;
};

// Attaches the controllers to the EC's SMBus and wires their alert line.
// The returned object lives as long as the machine.
PdControllers &InstallPdControllers(Machine &M, EcSio &Board, const std::vector<PdControllerSpec> &Specs);
// The controllers of the current machine (NULL when none were installed).
const PdControllers *InstalledPdControllers();
// Registers the controllers' section of the boot summary (PdSummary.cpp).
void RegisterPdSummary();

}  // namespace Host
