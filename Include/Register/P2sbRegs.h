/** @file
  P2SB (0:31.1), the bridge to the sideband fabric: its window BAR, the HPET
  and I/O APIC placement, the sideband message engine and the hide bit.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace P2sbRegs {
constexpr UINT32 kSidebandBar = 0x10;          // the sideband window's base (bits 24-31 0: not set up)
constexpr UINT32 kHpetConfig = 0x60;           // bits 0-1: which 4 KB HPET page; bit 7: decode on
constexpr UINT8 kHpetPageMask = 0x03;
constexpr UINT8 kHpetDecodeEnable = BIT7;
constexpr UINT32 kIoApicBdf = 0x70;            // bus << 8 | device << 3 | function of the I/O APIC
// Eight dwords the hub expects preset early (0x80-0x9C, in order): all cleared but 0x94 and 0x98.
constexpr UINT32 kReservedDwordsFirst = 0x80;
constexpr UINT32 kReservedDwordValues[] = {0, 0, 0, 0, 0, 0xF000, 0x10, 0};
// Sideband message engine.
constexpr UINT32 kSbiAddress = 0xD0;           // port id << 24 | offset bits 0-15
constexpr UINT32 kSbiData = 0xD4;
constexpr UINT32 kSbiStatus = 0xD8;            // bit 0 busy, bits 1-2 response, bits 8-15 opcode
constexpr UINT32 kSbiRouting = 0xDA;           // 0xF000 | function id
constexpr UINT32 kSbiExtendedAddress = 0xDC;   // offset bits 16-47
constexpr UINT16 kSbiBusy = BIT0;
constexpr UINT32 kSbiResponseShift = 1;
constexpr UINT16 kSbiResponseMask = 0x3;
constexpr UINT32 kSbiOpcodeShift = 8;
constexpr UINT16 kSbiStatusKeep = 0x7F;        // bits kept when the opcode is written
constexpr UINT16 kSbiRoutingBase = 0xF000;
constexpr UINT8 kSbiNoResponse = 4;            // what a message reports before the engine answers
// Sideband message opcodes (bits 8-15 of kSbiStatus).
constexpr UINT8 kSbiMemoryRead = 0x00;
constexpr UINT8 kSbiMemoryWrite = 0x01;
constexpr UINT8 kSbiConfigRead = 0x04;
constexpr UINT8 kSbiConfigWrite = 0x05;
constexpr UINT8 kSbiPrivateControlRead = 0x06;
constexpr UINT8 kSbiPrivateControlWrite = 0x07;
constexpr UINT8 kSbiGpioLockUnlock = 0x13;
constexpr UINT32 kHide = 0xE1;                 // bit 0: every configuration read gives all ones
constexpr UINT8 kHidden = 1;
constexpr UINT32 kFenceRegister = 0x3418;      // sideband PchPid::kFence: read after every write
constexpr UINT32 kEndpointControl = 0xF4;      // bit 0 set early
constexpr UINT8 kEndpointControlEarly = BIT0;
}  // namespace P2sbRegs
