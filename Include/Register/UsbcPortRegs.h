/** @file
  The USB-C port policy's side of the embedded controller (EC RAM bytes read
  and written through the EC window) and the Super-I/O general-purpose pins
  around the USB-C ports (I/O ports of the GPIO block at its board base).

  What the EC firmware does with the init-table registers and the port-state
  byte is its own; the names say what the host uses them for.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace UsbcEcRegs {
// ---- USB-C alert: status (write one to clear) and its enables ----
constexpr UINT16 kAlertStatus = 0x1C;
constexpr UINT16 kAlertEnable = 0x4C;
constexpr UINT8 kAlertSources = BIT7;          // one of the sources 0xE60-0xE62 fired
constexpr UINT8 kAlertOther = BIT6;
constexpr UINT8 kAlertBits = kAlertSources | kAlertOther;

// ---- board and adapter ----
constexpr UINT16 kBoardId = 0xC82;             // bits 5:0
constexpr UINT8 kBoardIdMask = 0x3F;
constexpr UINT16 kAdapterClass = 0xCD3;        // bit 0: an adapter is known; bits 7:6 its class code
constexpr UINT8 kAdapterKnown = BIT0;
constexpr UINT8 kAdapterCodeShift = 6;
constexpr UINT8 kAdapterCodeMask = 0x3;

// ---- the init table and its gate ----
constexpr UINT16 kInitTableGate = 0xCD0;       // bit 0 clear while the host rewrites the table
constexpr UINT8 kInitTableGateOpen = BIT0;
constexpr UINT16 kInitAlertEnable = kAlertEnable;  // the table's first register
constexpr UINT16 kInitEa0 = 0xEA0, kInitEa1 = 0xEA1, kInitEa2 = 0xEA2, kInitEa3 = 0xEA3;
constexpr UINT16 kInitE6d = 0xE6D, kInitE6f = 0xE6F, kInitEda = 0xEDA;

// ---- held clear while the host serves an alert ----
constexpr UINT16 kAlertHold = 0xCD4;
constexpr UINT8 kAlertHoldBit = BIT0;

// ---- alert sources and their enables ----
constexpr UINT16 kSourcePower = 0xE60;         // bit 1 adapter gone, bit 2 reduced power, bit 3 forced power-off
constexpr UINT16 kSourcePowerBack = 0xE61;     // bits 1 and 2: power is back
constexpr UINT16 kSourcePorts = 0xE62;         // bit 1 ports off, bit 2 ports released
constexpr UINT16 kSourceCount = 3;
constexpr UINT16 Source(UINT16 Index) { return UINT16(kSourcePower + Index); }
constexpr UINT16 SourceEnable(UINT16 Index) { return UINT16(0xE64 + Index); }
constexpr UINT8 kSourcePortsOff = BIT1;
constexpr UINT8 kSourcePortsRelease = BIT2;
constexpr UINT8 kSourceForcedOff = BIT3;
constexpr UINT16 kPowerUpAllowed = 0xE69;      // bits 2:1 both set: the ports may be powered again
constexpr UINT8 kPowerUpAllowedBits = BIT1 | BIT2;

// ---- what the host reports back ----
constexpr UINT16 kAlertCounter = 0xF50;        // every alert callback
constexpr UINT16 BitCounter(UINT8 Bit) { return UINT16(0xF51 + Bit); }  // alerts on source bit Bit
constexpr UINT16 kLastSource = 0xF57;          // low byte of the last non-zero source's address
constexpr UINT16 kLastSourceBits = 0xF58;
constexpr UINT16 kReducedLimitHigh = 0xF59;    // the reduced platform power limit
constexpr UINT16 kReducedLimitLow = 0xF5A;
constexpr UINT16 kPdEventSeen = 0xF45;         // which named power-delivery event ran last
constexpr UINT8 kPdEventsCleared = 0xCC;
constexpr UINT8 kPdQueueDrained = 0xDD;
constexpr UINT16 kPortState = 0xFF9;           // the port-state flags, for the OS

// ---- the forced power-off's LED pattern ----
constexpr UINT16 kLedPattern0 = 0xC84, kLedPattern1 = 0xC85, kLedPattern2 = 0xC86;
constexpr UINT8 kPowerOffLed0 = 19, kPowerOffLed1 = 4, kPowerOffLed2 = 20;

// ---- EC-raised events ----
constexpr UINT8 kEventKindInitTable = 1;       // the EC asks for its init table again
constexpr UINT8 kEventKindPorts = 2;
constexpr UINT8 kEventKindOnePort = 3;
}  // namespace UsbcEcRegs

// Super-I/O GPIO pins at the block's base 0xA20.
namespace UsbcGpioPorts {
constexpr UINT16 kAdapterHighClass = 0xA20;    // bit 4 set while the adapter is of the highest class
constexpr UINT8 kAdapterHighClassBit = BIT4;
constexpr UINT16 kAuxPortPower = 0xA22;        // bit 2: the auxiliary port's supply
constexpr UINT8 kAuxPortPowerBit = BIT2;
constexpr UINT16 kAdapterPin = 0xA23;          // bit 7 (input): the adapter's sense pin
constexpr UINT8 kAdapterPinBit = BIT7;
constexpr UINT16 kAuxPortEnable = 0xA26;       // bit 1: the auxiliary port's switch
constexpr UINT8 kAuxPortEnableBit = BIT1;
}  // namespace UsbcGpioPorts
