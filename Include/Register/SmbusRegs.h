/** @file
  The SMBus host controller (0:31.4): its configuration registers and the 32
  I/O registers at the base in kIoBase.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace SmbusRegs {
// Configuration space.
constexpr UINT32 kIoBase = 0x20;               // bits 5-15; bit 0 I/O space indicator
constexpr UINT32 kIoBaseMask = 0xFFE0u;
constexpr UINT32 kIoSize = 0x20;
constexpr UINT32 kHostConfig = 0x40;           // bit 0 host enable, bit 2 I2C, bit 3 SMBus reset, bit 4 SPD write disable
constexpr UINT8 kHostEnable = BIT0;
constexpr UINT8 kHostConfigModeMask = 0x07;
constexpr UINT8 kSoftReset = BIT3;
constexpr UINT8 kSpdWriteDisable = BIT4;
constexpr UINT32 kTimingConfig = 0x64;
constexpr UINT32 kTimingValue = 0x0A0A0000u;

// I/O registers.
constexpr UINT32 kHostStatus = 0x00;
constexpr UINT32 kHostControl = 0x02;
constexpr UINT32 kHostCommand = 0x03;
constexpr UINT32 kSlaveAddress = 0x04;         // 7-bit address << 1 | read
constexpr UINT32 kHostData0 = 0x05;
constexpr UINT32 kHostData1 = 0x06;
constexpr UINT32 kBlockData = 0x07;
constexpr UINT32 kAuxStatus = 0x0C;            // bit 0: CRC error
constexpr UINT32 kAuxControl = 0x0D;           // bit 0: PEC on, bit 1: 32-byte block buffer
constexpr UINT32 kSlaveStatus = 0x10;          // bit 0: host notify
constexpr UINT32 kNotifyAddress = 0x14;
constexpr UINT32 kNotifyDataLow = 0x16;
constexpr UINT32 kNotifyDataHigh = 0x17;

// Host status bits.
constexpr UINT8 kStsBusy = BIT0;
constexpr UINT8 kStsInterrupt = BIT1;
constexpr UINT8 kStsDeviceError = BIT2;
constexpr UINT8 kStsBusError = BIT3;
constexpr UINT8 kStsFailed = BIT4;
constexpr UINT8 kStsInUse = BIT6;
constexpr UINT8 kStsByteDone = BIT7;
constexpr UINT8 kStsAll = 0xFF;
// Host control: the command in bits 2-4, last byte, start.
constexpr UINT8 kCmdQuick = 0x00;
constexpr UINT8 kCmdByte = 0x04;
constexpr UINT8 kCmdByteData = 0x08;
constexpr UINT8 kCmdWordData = 0x0C;
constexpr UINT8 kCmdProcessCall = 0x10;
constexpr UINT8 kCmdBlock = 0x14;
constexpr UINT8 kCmdI2cRead = 0x18;
constexpr UINT8 kCmdBlockProcess = 0x1C;
constexpr UINT8 kCmdMask = 0x1C;
constexpr UINT8 kLastByte = BIT5;
constexpr UINT8 kStart = BIT6;
constexpr UINT8 kAuxCrcError = BIT0;
constexpr UINT8 kAuxPec = BIT0;
constexpr UINT8 kAuxBlockBuffer = BIT1;
constexpr UINT8 kHostNotifyStatus = BIT0;
}  // namespace SmbusRegs
