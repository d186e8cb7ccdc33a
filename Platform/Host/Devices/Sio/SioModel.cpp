/** @file
  The Super-I/O model (see SioModel.h).
**/
#include "SioModel.h"

namespace Host {

// Serves the configuration ports byte by byte: offset 0 holds the index, and offset 1 goes through
// ReadData or WriteData to the device selector, a shared global register or a register of the
// selected device. mIndex and mLdn persist between accesses, so software sets both before it
// touches data. Changes to the event latch end in a call to the latch listener, also when a reset
// clears it. The GPIO and runtime blocks are separate byte arrays reached through BlockRead and
// BlockWrite.
SuperIo::SuperIo(Machine &M) : Device("super-io"), mMachine(M), mLdnRegs(256) {
  mGlobal[0x20] = 0x5A;  // chip identification, as the EC's Super-I/O reports it
  mGlobal[0x21] = 0x12;
  LdnDefaults();
  M.router().ClaimIo(kIndexPort, 2, this);
}

// Leaves the globals and the pulse count alone. It zeroes the latch without calling the listener,
// so OnReset does that afterwards.
void SuperIo::LdnDefaults() {
  for (auto &Regs : mLdnRegs) Regs.fill(0);
  auto SetBase = [this](uint8_t Ldn, uint16_t Base) {
    mLdnRegs[Ldn][0x60] = uint8_t(Base >> 8);
    mLdnRegs[Ldn][0x61] = uint8_t(Base);
  };
  SetBase(kLdnUartA, 0x3F8);
  mLdnRegs[kLdnUartA][0x70] = 4;
  SetBase(kLdnUartB, 0x2F8);
  mLdnRegs[kLdnUartB][0x70] = 3;
  SetBase(kLdnGpio, kDefaultGpioBase);
  SetBase(kLdnRuntime, kDefaultRuntimeBase);
  mEventAddress[0] = mEventAddress[1] = 0;
  mGpio.fill(0);
  mRuntime.fill(0);
  mGpioInputMask.fill(0);
  mGpioInputLevel.fill(0);
  mGpioInputMask[1] = mGpioInputLevel[1] = 0x02;  // power-delivery alert line, not asserted
  mGpio[0x0A] = 0x80;                              // event output idles high
  // Must match the high level just stored: a stale true would make the next write with bit 7 set
  // count as a pulse.
  mEventOutputLow = false;
}

void SuperIo::OnReset(ResetKind Kind) {
  mIndex = 0;
  mLdn = 0;
  if (Kind == ResetKind::PowerOn || Kind == ResetKind::Cold || Kind == ResetKind::Global) {
    LdnDefaults();
    if (mLatchListener) mLatchListener();
  }
}

uint8_t SuperIo::Register(uint8_t Ldn, uint8_t Reg) const {
  if (Ldn == kLdnEventAddress && (Reg == 0xFE || Reg == 0xFF)) {
    // With 0x3F8 captured for the selected source, 0xFE reads 0x03 and 0xFF reads 0xF8.
    uint16_t Address = mEventAddress[(mLdnRegs[kLdnEventAddress][kEventSourceSelect] & 0x80) ? 1 : 0];
    return Reg == 0xFE ? uint8_t(Address >> 8) : uint8_t(Address);
  }
  return mLdnRegs[Ldn][Reg];
}

// Stores the value raw, without the acknowledge rules of WriteData, so it can set serial-port bits
// too.
void SuperIo::SetRegister(uint8_t Ldn, uint8_t Reg, uint8_t Value) {
  mLdnRegs[Ldn][Reg] = Value;
  if (Ldn == kLdnEvents && Reg == kEventLatch && mLatchListener) mLatchListener();
}

uint16_t SuperIo::BlockBase(Block B) const {
  uint8_t Ldn = B == Block::Gpio ? kLdnGpio : kLdnRuntime;
  return uint16_t((mLdnRegs[Ldn][0x60] << 8) | mLdnRegs[Ldn][0x61]);
}

uint32_t SuperIo::IoRead(uint32_t Offset, uint32_t Width) {
  uint32_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint32_t Port = Offset + I;
    uint8_t Byte = Port == 0 ? mIndex : Port == 1 ? ReadData() : 0xFF;
    Value |= uint32_t(Byte) << (8 * I);
  }
  return Value;
}

void SuperIo::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  // Bytes go low to high: a 16-bit write of 0x1C07 at offset 0 sets the index to 0x07, then
  // selects device 0x1C.
  for (uint32_t I = 0; I < Width; I++) {
    uint8_t Byte = uint8_t(Value >> (8 * I));
    if (Offset + I == 0) mIndex = Byte;
    else if (Offset + I == 1) WriteData(Byte);
  }
}

uint8_t SuperIo::ReadData() {
  // Must come before the global check, because 0x07 is also below 0x30.
  if (mIndex == kLdnSelect) return mLdn;
  if (mIndex < 0x30) return mGlobal[mIndex];
  return Register(mLdn, mIndex);
}

void SuperIo::WriteData(uint8_t Value) {
  if (mIndex == kLdnSelect) {
    mLdn = Value;
    return;
  }
  if (mIndex < 0x30) {
    if (mIndex == kGlobalPlatformFlags) {
      // The thermal-shutdown flag is acknowledged by writing it as 1; the other bits are plain storage.
      mGlobal[mIndex] = uint8_t((Value & ~kThermalShutdownFlag) | (mGlobal[mIndex] & kThermalShutdownFlag & ~Value));
      return;
    }
    if (mIndex != 0x20 && mIndex != 0x21) mGlobal[mIndex] = Value;  // identification is read-only
    return;
  }
  if (mLdn == kLdnEventAddress && (mIndex == 0xFE || mIndex == 0xFF)) return;  // captured addresses
  if (mLdn == kLdnEvents && mIndex == kEventLatch) {
    // Software acknowledges an event by writing its bit as 0. The serial-port
    // bits are the hardware's alone (a 1 keeps them as they are); the EC-event
    // bit is also how SMM raises an EC event itself (the USB-C port policy
    // writes it as 1).
    uint8_t &Latch = mLdnRegs[kLdnEvents][kEventLatch];
    // Latch 0xA0 written with 0xFF stays 0xA0; latch 0x20 written with 0xA0 becomes 0xA0.
    Latch = uint8_t((Latch & Value) | (Value & kEventEc));
    if (mLatchListener) mLatchListener();
    return;
  }
  mLdnRegs[mLdn][mIndex] = Value;
}

void SuperIo::RaiseSerialEvent(uint8_t Bit, uint16_t Address) {
  if (Bit == kEventUart5) mEventAddress[0] = Address;
  if (Bit == kEventUart6) mEventAddress[1] = Address;
  // The address is stored first, so the listener already sees it. The mask keeps other bits out of
  // the latch.
  SetLatchBits(Bit & (kEventUart5 | kEventUart6));
}

void SuperIo::SetLatchBits(uint8_t Bits) {
  mLdnRegs[kLdnEvents][kEventLatch] |= Bits;
  if (mLatchListener) mLatchListener();
}

uint8_t SuperIo::BlockRead(Block B, uint32_t Offset) {
  Offset %= kBlockSize;
  if (B == Block::Runtime) return mRuntime[Offset];
  return uint8_t((mGpio[Offset] & ~mGpioInputMask[Offset]) | (mGpioInputLevel[Offset] & mGpioInputMask[Offset]));
}

void SuperIo::BlockWrite(Block B, uint32_t Offset, uint8_t Value) {
  Offset %= kBlockSize;
  if (B == Block::Runtime) {
    mRuntime[Offset] = Value;
    return;
  }
  mGpio[Offset] = Value;
  if (Offset == 0x0A) {
    bool Low = (Value & 0x80) == 0;
    // Counts on the rising edge, so repeated high writes add nothing.
    if (mEventOutputLow && !Low) mPulses++;
    mEventOutputLow = Low;
  }
}

void SuperIo::SetGpioInput(uint32_t Offset, uint8_t Mask, uint8_t Level) {
  Offset %= kBlockSize;
  // Replaces the whole mask of this offset, so input bits left out of Mask go back to reading what
  // was written.
  mGpioInputMask[Offset] = Mask;
  mGpioInputLevel[Offset] = Level & Mask;
}

}  // namespace Host
