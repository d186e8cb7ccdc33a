/** @file
  The 8042 keyboard controller at ports 0x60 (data) and 0x64 (status and
  command), at the fidelity the firmware's key injection needs: command 0xD2
  makes the next data byte appear in the output buffer as if typed (the
  output-full status bit set until the host reads it), a host write sets the
  input-full bit for a short time, and a stuck-busy mode keeps both status
  bits set for good (a controller that never drains).
**/
#pragma once
#include <Machine.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace Host {

// The device claims the data port; a second device of its own claims the status port.
class Kbc8042 : public Device {
public:
  static constexpr uint16_t kDataPort = 0x60, kStatusPort = 0x64;
  static constexpr uint8_t kOutputFull = 0x01, kInputFull = 0x02, kSystemFlag = 0x04, kCommandLast = 0x08;
  static constexpr uint8_t kWriteKeyboardOutput = 0xD2;
  // How long a host write keeps the input-full bit set.
  static constexpr uint64_t kInputBusyNs = 20'000;

  explicit Kbc8042(Machine &M);
  ~Kbc8042() override;

  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;

  // Knob: both status bits stay set and writes are dropped.
  bool StuckBusy = false;
  // Bytes made keys through 0xD2, in order; and every host write as (port, value).
  std::vector<uint8_t> Injected;
  std::vector<std::pair<uint16_t, uint8_t>> Writes;
  // Bytes waiting for the host at the data port.
  std::deque<uint8_t> Output;

  uint8_t Status() const;
  void Command(uint8_t Byte);

private:
  Machine &mMachine;
  uint8_t mPendingCommand = 0;
  uint64_t mBusyUntilNs = 0;
};

// Adds the controller to M and claims its ports; a machine that has one already gets it back.
Kbc8042 &InstallKbc8042(Machine &M);

}  // namespace Host
