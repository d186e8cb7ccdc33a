/** @file
  The processor's mailboxes: the overclocking mailbox (one MSR), the BIOS
  mailbox (two MSRs) and the commands firmware sends to them and to the
  power-control unit's mailbox (in MCHBAR, MchBarRegs.h).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace CpuMailboxRegs {

// Every mailbox's reply status is the low byte of its interface word.
constexpr UINT32 kStatusMask = 0xFF;

// ---- Overclocking mailbox ------------------------------------------------------------------
// Data in bits 0-31, command in 32-39, parameter 1 in 40-47, parameter 2 in
// 48-55; bit 63 starts a command and stays set while it runs. The reply's
// status is the low byte of the upper half.
constexpr UINT32 kOcMailbox = 0x150;
constexpr UINT64 kOcRunBusy = 1ull << 63;
constexpr UINT32 kOcInterfaceShift = 32;
constexpr UINT32 kOcRunBit = BIT31;                  // the run bit seen in the upper half
constexpr UINT32 kOcParam1Shift = 8;                 // within the upper half
constexpr UINT32 kOcParam2Shift = 16;

constexpr UINT32 kOcReadCapabilities = 0x01;         // p1 = domain
constexpr UINT32 kOcCommand02 = 0x02;                // p2 = the caller's byte
constexpr UINT32 kOcCommand03 = 0x03;
constexpr UINT32 kOcReadVoltageFrequency = 0x10;     // p1 = domain
constexpr UINT32 kOcWriteVoltageFrequency = 0x11;    // p1 = domain
constexpr UINT32 kOcWrite15 = 0x15;                  // bit 2 from the policy
constexpr UINT32 kOcRead18 = 0x18;                   // bit 1 used
constexpr UINT32 kOcWrite19 = 0x19;
constexpr UINT32 kOcRead1A = 0x1A;                   // two 5-bit values, bits 5-9 and 10-14
constexpr UINT32 kOcWrite1B = 0x1B;

// Capabilities reply.
constexpr UINT32 kOcCapsRatioCeilingMask = 0xFF;
constexpr UINT32 kOcCapsSetRatio = BIT8;
constexpr UINT32 kOcCapsOverrideVoltage = BIT9;
constexpr UINT32 kOcCapsOffsetVoltage = BIT10;

// Voltage/frequency data word: maximum ratio bits 0-7, voltage target bits
// 8-19 (1/1024 V), voltage mode bit 20, offset bits 21-31 (1/1024 V, 11-bit
// two's complement).
constexpr UINT32 kVfRatioMask = 0xFF;
constexpr UINT32 kVfTargetShift = 8;
constexpr UINT32 kVfTargetMask = 0xFFF;
constexpr UINT32 kVfModeShift = 20;
constexpr UINT32 kVfOffsetShift = 21;
constexpr UINT32 kVfOffsetMask = 0x7FF;
constexpr UINT32 kVfOffsetSign = BIT10;              // within the 11-bit offset

// ---- BIOS mailbox ------------------------------------------------------------------------------
constexpr UINT32 kBiosMailboxInterface = 0x607;      // command bits 0-30, run/busy bit 31; status low byte
constexpr UINT32 kBiosMailboxData = 0x608;
constexpr UINT32 kBiosRunBusy = BIT31;
// Commands the processor step sends when the strap policy asks for them.
constexpr UINT32 kBiosCommand36 = 0x36;
constexpr UINT32 kBiosCommand24 = 0x24;

// ---- Power-control unit mailbox commands -------------------------------------------------------
constexpr UINT32 kPcuWriteBit = 0x0A;                // one bit of system-agent overclocking
constexpr UINT32 kPcuReadBit = 0x0B;
// The unit's overclocking values by index.
constexpr UINT32 PcuReadValue(UINT32 Index) { return 0x8000002Cu | (Index << 8); }
constexpr UINT32 PcuWriteValue(UINT32 Index) { return 0x8000002Du | (Index << 8); }
constexpr UINT32 kPcuCommandMask = 0xFF;              // the command byte, without index or flags
constexpr UINT32 kPcuValueRead = 0x2C;
constexpr UINT32 kPcuValueWrite = 0x2D;
// The memory-controller setting: four 3-bit fields in bits 0-11. A write takes
// effect at the next reset; until then the read returns the old setting.
constexpr UINT32 kPcuMemorySettingRead = 0x29;
constexpr UINT32 kPcuMemorySettingWrite = 0x2A;
constexpr UINT32 kPcuMemorySettingMask = 0xFFF;
// The DRAM engine's power report (two budget values) and the end of its self-refresh cycle.
constexpr UINT32 kPcuDramPowerBudget0 = 0x20;
constexpr UINT32 kPcuDramPowerBudget1 = 0x120;
constexpr UINT32 kPcuSelfRefreshCycled = 0x122;

}  // namespace CpuMailboxRegs
