/** @file
  The xHCI controller (0:20.0): the registers its pre-memory programming
  reads and decides on. The programming table itself stays data beside it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace XhciRegs {
// Configuration space.
constexpr UINT32 kPowerControl = 0x74;         // bits 0-1 power state
constexpr UINT16 kPowerStateD3 = 0x3;
constexpr UINT8 kPowerStateKeep = 0xFC;
constexpr UINT8 kPowerStateMask = 0x3;
constexpr UINT16 kCommandDecode = 0x6;         // memory decode and bus master
// Written whole before and after the controller's power cycle, with bit 2 cleared the second time.
constexpr UINT32 kPowerCycleSetting = 0x50;
constexpr UINT32 kPowerCycleSettingBefore = 0x0FCE6E5Fu;
constexpr UINT32 kPowerCycleSettingAfter = 0x0FCE6E5Bu;
// MMIO.
constexpr UINT32 kStructuralParams1 = 0x04;    // bits 24-31: the highest port number
constexpr UINT32 kMaxPortsKeep = 0x00FFFFFFu;
constexpr UINT32 kMaxPortsShift = 24;
constexpr UINT32 kCapabilityParams1 = 0x10;    // bits 16-31: first extended capability, in dwords
constexpr UINT32 kPortCounts = 0x8028;         // bits 0-7 USB2 ports, bits 8-15 USB3 ports
constexpr UINT32 kPreMemEnable = 0x80EC;       // bit 0 set before the table
constexpr UINT32 kUsb3PortMask = 0x80B8;       // bits 0-5 (low-power) or 0-9: USB3 ports present
constexpr UINT32 kUsb3PortMaskLowPower = 0x3F;
constexpr UINT32 kUsb3PortMaskHighEnd = 0x3FF;
constexpr UINT32 kUsb3PortStatusLowPower = 0x540;  // first USB3 port status; 0x10 per port
constexpr UINT32 kUsb3PortStatusHighEnd = 0x580;
constexpr UINT32 kPortStride = 0x10;
// What the sleep preparation in SMM reads and writes.
constexpr UINT32 kPortIndex = 0x8008;          // byte 1: the first USB3 port's index (port registers from 0x480)
constexpr UINT32 kPortStatusBase = 0x480;
constexpr UINT32 kSleepFlags = 0x8420;         // bits 0-1: looked at on S3 entry
constexpr UINT8 kSleepFlagsActive = 0x3;
constexpr UINT32 kSleepControl = 0x80C0;       // bit 10 set on S3 entry on the mobile series
constexpr UINT32 kSleepControlMobile = BIT10;
constexpr UINT32 kPortConnected = BIT24;       // in a port's status: the port is warm-reset on sleep entry
constexpr UINT32 kPortWarmReset = BIT31;
constexpr UINT32 kPortResetting = BIT4;
constexpr UINT32 kPortChangesClear = BIT19 | BIT21;
// Configuration bytes whose bit 2 the S3 entry sets: the power gate when the
// sleep flags are up, and both once the controller is back in D0 before D3.
constexpr UINT32 kD3EntryControl = 0x50;
constexpr UINT32 kSleepPowerGate = 0xA2;
constexpr UINT8 kSleepGateBit = BIT2;
constexpr UINT32 kPortWakeKeep = ~BIT1;        // and-mask of a port's status, then kPortPowerOff
constexpr UINT32 kPortPowerOff = BIT31;
// Extended capabilities.
constexpr UINT32 kCapIdMask = 0xFF;
constexpr UINT32 kCapNextShift = 8;
constexpr UINT32 kCapIdDebug = 0x0A;
constexpr UINT32 kDebugControl = 0x20;         // bit 0: debug capability on
constexpr UINT32 kDebugPortNumber = 0x24;      // bits 24-31
constexpr UINT32 kDebugPortToStatus = 0x47;    // port number + this, x 0x10: its status offset
constexpr UINT32 kDebugCapabilitySize = 0x28;
}  // namespace XhciRegs
