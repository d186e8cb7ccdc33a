/** @file
  The EC's hardware monitor as the host sees it in EC RAM: fan faults and
  tachometers, thermal alerts and temperatures, the hood switch and the
  summary alert that carries them to the EC alert line.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HwMonitorEcRegs {
// Fan faults latched while the fan runs (bit j = slot j / slot 8 + j); write the bits back to clear.
constexpr UINT16 kFanFaultStatusLow = 0x18;
constexpr UINT16 kFanFaultStatusHigh = 0x19;
// Thermal alert status: bit 0 level 1, bit 2 level 2; write the bits back to clear.
constexpr UINT16 kThermalStatus = 0x1E;
constexpr UINT8 kThermalLevel1 = BIT0;
constexpr UINT8 kThermalLevel2 = BIT2;
// Fans that do not turn (bit i = slot i / 8 + i).
constexpr UINT16 kFanFailedLow = 0x28;
constexpr UINT16 kFanFailedHigh = 0x29;
// Thermal state: the levels reached (same bits as the status).
constexpr UINT16 kThermalState = 0x2E;
// Fan-fault alert enables for slots 0-7 / 8-15.
constexpr UINT16 kFanFaultEnableLow = 0x48;
constexpr UINT16 kFanFaultEnableHigh = 0x49;
// Thermal alert enables (bits 0 and 2).
constexpr UINT16 kThermalEnable = 0x4E;
// Tachometer count of fan slot i: low byte at kTachLow + 2i, high byte after it; 0 = not turning.
constexpr UINT16 kTachLow = 0x504;
constexpr UINT16 TachLow(UINT32 Slot) { return UINT16(kTachLow + 2 * Slot); }
constexpr UINT16 TachHigh(UINT32 Slot) { return UINT16(kTachLow + 2 * Slot + 1); }
// The temperature level byte of query kind 4 (above 12: level 1; 205 and above: level 2).
constexpr UINT16 kTemperatureLevel = 0x4DE;
constexpr UINT8 kTemperatureLevel1Above = 12;
constexpr UINT8 kTemperatureLevel2From = 205;
// Temperature sensor registers: 311 + n for n = 1-20 (0x138-0x14B).
constexpr UINT16 kTemperatureBase = 311;
constexpr UINT8 kTemperatureSensorFirst = 1, kTemperatureSensorLast = 20;
constexpr UINT16 kTemperature1Default = 0x138;
constexpr UINT16 kTemperature2Default = 0x13A;
// EC alert status / enables (write 1 to clear the status).
constexpr UINT16 kAlertStatus = 0xCC0;
constexpr UINT16 kAlertStatus2 = 0xCC1;
constexpr UINT16 kAlertEnable = 0xCC4;
constexpr UINT8 kAlertSummary = BIT0;  // status and enable: the hardware-monitor summary
constexpr UINT8 kAlertHood = BIT5;     // status: the hood was opened; enable: report it
constexpr UINT8 kAlertToSmm = BIT7;    // enable: EC alerts reach SMM at all
// The summary pair: enable / status, bit 0 the hardware-monitor alert.
constexpr UINT16 kSummaryEnable = 0xCFB;
constexpr UINT16 kSummaryStatus = 0xCFC;
constexpr UINT8 kSummaryHwMonitor = BIT0;
}  // namespace HwMonitorEcRegs
