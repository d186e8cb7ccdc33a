/** @file
  The USB-C power-delivery controllers behind the EC's SMBus, and the EC RAM
  and Super-I/O bits that carry their alerts.

  Two register maps exist: controllers with 16-bit register numbers (two
  ports; port 1 uses the 0x2xxx form of the 0x1xxx port registers) and
  controllers with 8-bit register numbers (one port). Register numbers and
  read lengths are the controllers'; their meaning inside the controller is
  their own.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PdRegs {
// ---- both kinds ----
constexpr UINT16 kInterrupt = 0x06;        // 1 byte; writing bits acknowledges them
constexpr UINT8 kIntControllerMessage = BIT0;  // message at kMessageHeader
constexpr UINT8 kIntPort0Message = BIT1;
constexpr UINT8 kIntPort1Message = BIT2;
constexpr UINT8 kIntStatusOnly = BIT7;
constexpr UINT16 kMessageHeader = 0x7E;    // 2 bytes: type, length
constexpr UINT16 kAddress = 0x08;          // {0x52, 0x01}: take the new address
constexpr UINT8 kAddressChange[2] = {0x52, 0x01};

// ---- 16-bit register numbers ----
constexpr UINT16 kStatus = 0x0000;         // 1 byte; bits 3:2 number of ports minus one
constexpr UINT8 kStatusLastPortShift = 2;
constexpr UINT8 kStatusLastPortMask = 0x3;
constexpr UINT16 kVersion = 0x0020;        // 8 bytes; byte 7 the version
constexpr UINT8 kVersionLength = 8;
constexpr UINT16 kInfo = 0x0028;           // 4 bytes: two 16-bit words
constexpr UINT8 kInfoLength = 4;
constexpr UINT16 kControl = 0x002C;        // 1 byte
constexpr UINT16 kCapability = 0x0065;     // bits 3:0 port 0, 7:4 port 1
constexpr UINT8 kCapVendorMessages = BIT2;
constexpr UINT16 kVdmCommand = 0x1000;     // 2 bytes {0, length}
constexpr UINT16 kVdmData = 0x1800;
// Port registers: port 0 at 0x1xxx, port 1 at 0x2xxx.
constexpr UINT16 kPortBlock(UINT8 Port) { return UINT16(0x1000u * (Port + 1u)); }
constexpr UINT16 kPortConfig = 0x004;      // 1 byte
constexpr UINT16 kPortCommand = 0x006;     // 1 byte
constexpr UINT16 kPortStatus = 0x008;      // 4 bytes
constexpr UINT16 kPortStatusByte = 0x00C;  // 1 byte
constexpr UINT16 kPortPowerObject = 0x010; // 4 bytes
constexpr UINT16 kPortData = 0x014;        // 4 bytes
constexpr UINT16 kPortEventMask = 0x024;   // 4 bytes
constexpr UINT16 kPortMessageHeader = 0x400;  // 4 bytes: type, reserved, UINT16 length
constexpr UINT16 kPortMessageData = 0x404;
constexpr UINT16 PortRegister(UINT8 Port, UINT16 Offset) { return UINT16(kPortBlock(Port) + Offset); }

// ---- 8-bit register numbers ----
constexpr UINT8 kNarrowMessageData = 0x80;
constexpr UINT8 kNarrowConfig = 0x26;
constexpr UINT8 kNarrowCommand = 0x28;
constexpr UINT8 kNarrowPortStatus = 0x2C;      // 4 bytes
constexpr UINT8 kNarrowPortStatusByte = 0x30;  // 1 byte
constexpr UINT8 kNarrowPowerObject = 0x34;     // 4 bytes
constexpr UINT8 kNarrowPortData = 0x38;        // 4 bytes
constexpr UINT8 kNarrowEventMask = 0x48;       // 4 bytes

// ---- values ----
constexpr UINT32 kAllEventsUnmasked = 0x01FFFFFFu;
constexpr UINT8 kCommandNegotiateA = 10;   // written by IssueCommand0A
constexpr UINT8 kCommandNegotiateB = 11;   // written by IssueCommand0B
constexpr UINT8 kCommandPortOff = 0;       // port command: switch the port off
constexpr UINT8 kCommandPortOn = 2;
constexpr UINT8 kConfigPortOn = 1;         // port configuration after the command
constexpr UINT8 kConfigPortOff = 4;
constexpr UINT8 kMessageTypeResponse = 2;  // a command's answer, and the status-only event
constexpr UINT8 kMessageTypeNoData = 3;    // its length is not a data length
constexpr UINT8 kMessageTypeVendor = 0x90;
constexpr UINT8 kMessageTypeUnknown = 0xFF;
constexpr UINT32 kMaxMessageData = 64;     // what a PD_MESSAGE holds
constexpr UINT32 kMessagePiece = 16;       // data is read in pieces of at most this
}  // namespace PdRegs

// The EC's view of the controllers' alerts (EC RAM) and of the EC-raised
// power-delivery events.
namespace PdEcRegs {
constexpr UINT16 kAlertStatus = 0xCC0;     // write 1 to clear
constexpr UINT16 kAlertEnable = 0xCC4;     // bit 7: EC alerts to SMM at all
constexpr UINT8 kAlertKind1 = BIT6;
constexpr UINT8 kAlertKind2 = BIT2;
constexpr UINT8 kAlertToSmm = BIT7;
constexpr UINT16 kForwarding = 0xCD9;
constexpr UINT8 kForwardingOn = BIT4;      // the EC latches controller alerts while set
constexpr UINT16 kEventKind = 0xFF8;       // 1 controller alert, 2 EC port event, 3 EC event for one port
constexpr UINT16 kEventAddress = 0xFFA;    // kind 3: the controller's 7-bit address
constexpr UINT16 kEventPort = 0xFFB;       // kind 3: its port
}  // namespace PdEcRegs

// The alert line as the Super-I/O's general-purpose inputs carry it.
namespace PdSioRegs {
constexpr UINT8 kAlertIoOffset = 1;        // from the GPIO block's base
constexpr UINT8 kAlertMask = BIT1;         // active low
}  // namespace PdSioRegs
