/** @file
  The Super-I/O inside the embedded controller: the configuration index/data
  pair at 0x2E/0x2F (no entry or exit sequence), global registers 0x00-0x2F,
  logical devices selected through register 0x07, the event latch of logical
  device 8 (register 0xF7), the serial-port event address registers of logical
  device 15, and the two runtime I/O blocks whose bases logical devices 7
  (general-purpose I/O) and 0x1C (runtime registers) hold in 0x60/0x61.

  The runtime blocks are decoded by the board's host-interface port map
  (Devices/Ec/EcSioBoard.h), which asks this model through BlockRead/BlockWrite.
**/
#pragma once
#include <Machine.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace Host {

class SuperIo : public Device {
public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint8_t kLdnSelect = 0x07;
  static constexpr uint8_t kLdnUartB = 2, kLdnUartA = 3, kLdnGpio = 7, kLdnEvents = 8, kLdnEventAddress = 15,
                           kLdnRuntime = 0x1C;
  // Global 0x1B bit 0: the last shutdown was a thermal shutdown (set by the
  // EC, write-one-to-clear, kept across resets like every global).
  static constexpr uint8_t kGlobalPlatformFlags = 0x1B, kThermalShutdownFlag = 0x01;
  static constexpr uint8_t kEventLatch = 0xF7;          // LDN 8
  static constexpr uint8_t kEventEc = 0x80, kEventUart6 = 0x40, kEventUart5 = 0x20;
  static constexpr uint8_t kEventSourceSelect = 0xFC;   // LDN 15: 0x00 bit-5 source, 0x80 bit-6 source
  static constexpr uint16_t kDefaultGpioBase = 0x0A20, kDefaultRuntimeBase = 0x0A30;
  static constexpr uint32_t kBlockSize = 16;
  enum class Block { Gpio, Runtime };

  explicit SuperIo(Machine &M);
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  // The Super-I/O lives in the always-powered EC: global registers (platform
  // flags, hook bits, the reset lock) survive every reset; the logical devices
  // return to their defaults after a power-on, cold or global reset.
  void OnReset(ResetKind Kind) override;

  // ---- configuration state (tests, the port map) ----
  uint8_t Index() const { return mIndex; }
  uint8_t SelectedLdn() const { return mLdn; }
  uint8_t Global(uint8_t Index) const { return Index < 0x30 ? mGlobal[Index] : 0xFF; }
  void SetGlobal(uint8_t Index, uint8_t Value) { if (Index < 0x30) mGlobal[Index] = Value; }
  // The EC forced a shutdown because of overheating.
  void RecordThermalShutdown() { mGlobal[kGlobalPlatformFlags] |= kThermalShutdownFlag; }
  // Register of a logical device as software reads it (event address registers included).
  uint8_t Register(uint8_t Ldn, uint8_t Reg) const;
  void SetRegister(uint8_t Ldn, uint8_t Reg, uint8_t Value);
  uint16_t BlockBase(Block B) const;

  // ---- events ----
  // The serial-port event source Bit (0x20 or 0x40) saw an access at Address: the
  // address is kept for LDN 15 0xFE/0xFF and the latch bit is set.
  void RaiseSerialEvent(uint8_t Bit, uint16_t Address);
  // The EC latches one of its own events (bit 7; software may set it too).
  void RaiseEcEvent() { SetLatchBits(kEventEc); }
  void SetLatchBits(uint8_t Bits);
  uint8_t Latch() const { return mLdnRegs[kLdnEvents][kEventLatch]; }
  // Called after every change of the event latch (the EC's alert follows it).
  void SetLatchListener(std::function<void()> Listener) { mLatchListener = std::move(Listener); }

  // ---- runtime blocks (offset 0-15 from the block's base) ----
  uint8_t BlockRead(Block B, uint32_t Offset);
  void BlockWrite(Block B, uint32_t Offset, uint8_t Value);
  // Input pins of the GPIO block: bits in Mask read as Level, whatever is written.
  // The power-delivery alert line is GPIO +1 bit 1, active low (high at reset).
  void SetGpioInput(uint32_t Offset, uint8_t Mask, uint8_t Level);
  // Low pulses seen on the event output (GPIO +0x0A bit 7): a 1 -> 0 -> 1 sequence.
  uint32_t EventOutputPulses() const { return mPulses; }

private:
  uint8_t ReadData();
  void WriteData(uint8_t Value);
  void LdnDefaults();
  Machine &mMachine;
  uint8_t mIndex = 0, mLdn = 0;
  std::array<uint8_t, 0x30> mGlobal{};
  std::vector<std::array<uint8_t, 256>> mLdnRegs;  // 256 logical devices x 256 registers
  uint16_t mEventAddress[2] = {};                  // [0] bit-5 source, [1] bit-6 source
  std::array<uint8_t, kBlockSize> mGpio{}, mRuntime{};
  std::array<uint8_t, kBlockSize> mGpioInputMask{}, mGpioInputLevel{};
  bool mEventOutputLow = false;
  uint32_t mPulses = 0;
  std::function<void()> mLatchListener;
};

}  // namespace Host
