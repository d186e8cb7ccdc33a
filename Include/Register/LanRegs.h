/** @file
  The hub's integrated LAN (0:31.6) as the sleep preparation reaches it: its
  power state in configuration space, and in its memory space the PHY
  management register, the PHY semaphore and the receive address.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace LanRegs {
constexpr UINT32 kPowerControl = 0xCC;        // bits 0-1 power state
constexpr UINT32 kPowerStateMask = 0x3;
// Memory space.
constexpr UINT32 kControlExtended = 0x18;     // bit 11 set when the PHY does not answer
constexpr UINT32 kPhyRecover = BIT11;
constexpr UINT32 kPhyManagement = 0x20;       // 0-15 data, 16-20 register, 21-25 PHY address, 26-27 op, 28 ready
constexpr UINT32 kPhyRegisterShift = 16;
constexpr UINT32 kPhyAddressShift = 21;
constexpr UINT32 kPhyAddress = 1;
constexpr UINT32 kPhyOpWrite = 1u << 26;
constexpr UINT32 kPhyOpRead = 2u << 26;
constexpr UINT32 kPhyReady = BIT28;
// PHY registers of the wake-up setup before sleep: the control register steps
// the PHY through the setup; the index/data pair writes the wake-up words
// (the receive address, then the wake enables).
constexpr UINT32 kPhyWakeControl = 0x1F;
constexpr UINT16 kPhyWakeBegin = 0x6400;
constexpr UINT16 kPhyWakeAddressSet = 0x6460;
constexpr UINT16 kPhyWakeEnd = 0x6020;
constexpr UINT32 kPhyWakeIndex = 0x11;
constexpr UINT32 kPhyWakeData = 0x12;
constexpr UINT16 kWakeAddressLow = 0x0010;       // receive address bits 0-15; then 16-31, 32-47
constexpr UINT16 kWakeAddressMiddle = 0x0011;
constexpr UINT16 kWakeAddressHigh = 0x0012;
constexpr UINT16 kWakeAddressValid = 0x0013;     // data 0x8000: the address is valid
constexpr UINT16 kWakeAddressValidData = 0x8000;
constexpr UINT16 kWakeControl = 0x0001;          // data bit 0: wake on the address
constexpr UINT16 kWakeFilter = 0x0042;           // index written alone; its read-back gets bit 4
constexpr UINT16 kWakeOnAddress = BIT0;
constexpr UINT16 kWakeFilterEnable = BIT4;
constexpr UINT32 kReceiveAddressLow = 0x5400;
constexpr UINT32 kReceiveAddressHigh = 0x5404;
constexpr UINT32 kFirmwareStatus = 0x5800;    // bit 0: the PHY must be woken for the sleep state
constexpr UINT32 kFirmwareValid = BIT0;
constexpr UINT32 kSemaphore = 0xF00;          // bit 5: software owns the PHY
constexpr UINT32 kSemaphoreSoftware = BIT5;
}  // namespace LanRegs
