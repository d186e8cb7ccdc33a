/** @file
  The management engine's host interface, HECI (bus 0 device 22, functions
  0, 1 and 4): firmware status words in configuration space and the circular
  buffers behind the BAR.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HeciRegs {
constexpr UINT32 kDevice = 22;
// Configuration space.
constexpr UINT32 kBar0Low = 0x10;              // bits 4-31; bits 1-2 = 2: a 64-bit BAR
constexpr UINT32 kBar0High = 0x14;
constexpr UINT32 kBarTypeMask = 0x6;
constexpr UINT32 kBarType64 = 0x4;
constexpr UINT32 kBarFlagsMask = 0xF;
constexpr UINT32 kFwsts1 = 0x40;               // bits 0-3 state, 12-15 error, 16-19 mode; flag bits below
constexpr UINT32 kFwsts2 = 0x48;               // bit 4 training needed, bit 7 reset request, bit 8 memory valid
constexpr UINT32 kFwsts4 = 0x64;
constexpr UINT32 kDisableRequest = 0x54;       // functions 2 and 3: := 3 before they are hidden
constexpr UINT32 kDisableRequestValue = 3;
constexpr UINT32 kHidm = 0xA0;                 // interrupt delivery mode; bits 0-1 cleared before a reset
constexpr UINT8 kHidmMask = 0x3;
constexpr UINT32 kConfigAddressByIoPorts = 0x8000B064u;  // 0:22.0 register 0x64 through 0xCF8

// FWSTS1 fields.
constexpr UINT32 kStateMask = 0xF;
constexpr UINT32 kErrorShift = 12;
constexpr UINT32 kModeShift = 16;
constexpr UINT32 kFieldMask = 0xF;
// Flag bits, named by what the firmware makes of them.
constexpr UINT32 kFwsts1NotAccepting = BIT5;   // no link reset, no PPI (unless in recovery mode)
constexpr UINT32 kFwsts1Flag80 = BIT9;         // reported as status bit 0x80
constexpr UINT32 kFwsts1Flag200 = BIT11;       // reported as status bit 0x200; opens the filter in state 5
constexpr UINT32 kFwsts1Flag100 = BIT24;       // reported as status bit 0x100
constexpr UINT32 kStateNormal = 5;
constexpr UINT32 kStateRecovery = 2;
constexpr UINT32 kModeRecovery = 15;           // the engine runs its recovery image
constexpr UINT32 kModeDebug = 2;
// FWSTS2 bits.
constexpr UINT32 kFwsts2TrainingNeeded = BIT4;
constexpr UINT32 kFwsts2ResetRequest = BIT7;
constexpr UINT32 kFwsts2MemoryValid = BIT8;
// FWSTS4 bits.
constexpr UINT32 kFwsts4FilterFlag = BIT9;     // raises the message filter to 0x090F0000
// The firmware-TPM hand-off ready bit of the dword read through 0xCF8.
constexpr UINT32 kFtpmReady = BIT19;

// MMIO.
constexpr UINT32 kHostCbWrite = 0x00;          // host circular buffer write window
constexpr UINT32 kHostCsr = 0x04;
constexpr UINT32 kMeCbRead = 0x08;             // engine circular buffer read window
constexpr UINT32 kMeCsr = 0x0C;
constexpr UINT32 kD0i3Control = 0x800;         // bit 0 busy, bit 2 D0i3
constexpr UINT32 kD0i3Busy = BIT0;
constexpr UINT32 kD0i3 = BIT2;
// CSR bits and fields.
constexpr UINT32 kCsrInterruptStatus = BIT1;
constexpr UINT32 kCsrInterruptGenerate = BIT2;
constexpr UINT32 kCsrReady = BIT3;
constexpr UINT32 kCsrReset = BIT4;
constexpr UINT32 kCsrReadPointerShift = 8;
constexpr UINT32 kCsrWritePointerShift = 16;
constexpr UINT32 kCsrDepthShift = 24;
// Message header: engine address 0-7, host address 8-15, length 16-24, complete 31.
constexpr UINT32 kHeaderHostShift = 8;
constexpr UINT32 kHeaderLengthShift = 16;
constexpr UINT32 kHeaderLengthMask = 0x1FF;
constexpr UINT32 kHeaderComplete = BIT31;
// FWSTS1 as the boot-flow warnings read it.
constexpr UINT32 kFwsts1Manufacturing = BIT4;  // manufacturing: not committed
constexpr UINT32 kStateInitializing = 4;
constexpr UINT32 kModeSoftTemporaryDisable = 3;
constexpr UINT32 kModeOverrideStrap = 4;       // override by the HDA_SDO strap
constexpr UINT32 kModeOverrideHmrfpo = 5;
// The engine's other host functions on device 22.
constexpr UINT32 kRemoteIdeFunction = 2;
constexpr UINT32 kSolFunction = 3;             // the serial-over-LAN UART
}  // namespace HeciRegs
