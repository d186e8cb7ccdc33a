/** @file
  Ports 0x80-0x83 (post codes) and the reset control port 0xCF9.
**/
#include <Machine.h>

#include <cstdio>

namespace Host {

// Latches writes to ports 0x80-0x83 and logs each one with its time, derives post codes from that
// log on request, and ends the boot when the reset control port asks for it. Reads see only the
// latch, and bytes past its four read 0xFF.
std::string PostCode::ToText() const {
  char Buffer[32];
  snprintf(Buffer, sizeof Buffer, "%u:%0*x", unsigned(Bits), int(Bits / 4), Value);
  return Buffer;
}

uint32_t PostCodePort::IoRead(uint32_t Offset, uint32_t Width) {
  uint32_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    Value |= uint32_t(Offset + I < 4 ? mLatch[Offset + I] : 0xFF) << (8 * I);
  }
  return Value;
}

void PostCodePort::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  for (uint32_t I = 0; I < Width && Offset + I < 4; I++) {
    mLatch[Offset + I] = uint8_t(Value >> (8 * I));
  }
  mWrites.push_back({mMachine.clock().Now(), uint16_t(0x80 + Offset), uint8_t(Width), Value});
  if (OnWrite) OnWrite(0x80 + Offset, uint32_t(mLatch[0]) | uint32_t(mLatch[1]) << 8 | uint32_t(mLatch[2]) << 16 | uint32_t(mLatch[3]) << 24);
}

// A byte to 0x81 is held as the high half for the next write to 0x80: 0x12 then 0x34 gives one
// 16-bit code 0x1234. A wider write to 0x80 stands alone and drops the held byte.
std::vector<PostCode> PostCodePort::PostCodes() const {
  std::vector<PostCode> Codes;
  bool HavePending = false;
  uint8_t Pending = 0;
  for (const PortWrite &W : mWrites) {
    if (W.Port == 0x81 && W.Width == 1) {
      HavePending = true;
      Pending = uint8_t(W.Value);
    } else if (W.Port == 0x80) {
      if (W.Width == 1 && HavePending) {
        Codes.push_back({W.TimeNs, 16, (uint32_t(Pending) << 8) | (W.Value & 0xFF)});
      } else {
        Codes.push_back({W.TimeNs, uint8_t(W.Width * 8), W.Value});
      }
      HavePending = false;
    }
  }
  return Codes;
}

void ResetControl::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  if (Offset != 0) {
    return;
  }
  uint8_t Byte = uint8_t(Value);
  mValue = Byte & 0x0E;
  // Bit 2 triggers the reset: 0x06 asks for a warm one, 0x0E for a cold one, and the hook may
  // replace the kind.
  if (Byte & 0x04) {
    // Full reset (bit 3) power-cycles; otherwise the platform resets warm.
    BootEndKind Kind = (Byte & 0x08) ? BootEndKind::ColdReset : BootEndKind::WarmReset;
    if (mHook) {
      Kind = mHook(Kind);
    }
    char Reason[32];
    snprintf(Reason, sizeof Reason, "0xCF9 <- 0x%02x", Byte);
    mMachine.EndBoot(Kind, Reason);
  }
}

} // namespace Host
