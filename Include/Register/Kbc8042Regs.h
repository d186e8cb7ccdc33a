/** @file
  The 8042 keyboard controller's two ports and the bits and command the
  firmware uses to put a key into its output buffer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace Kbc8042Regs {
constexpr UINT16 kDataPort = 0x60;
constexpr UINT16 kStatusPort = 0x64;           // read: status; write: command
constexpr UINT16 kCommandPort = 0x64;
constexpr UINT8 kStatusOutputFull = BIT0;      // a byte waits for the host at kDataPort
constexpr UINT8 kStatusInputFull = BIT1;       // the controller has not taken the last write yet
constexpr UINT8 kCommandWriteKeyboardOutput = 0xD2;  // the next data byte comes back as if typed
constexpr UINT8 kScanCodeSpaceMake = 0x39;
}  // namespace Kbc8042Regs
