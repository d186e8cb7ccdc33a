/** @file
  The EC firmware's hardware monitor, over the EC model's RAM:
  - fans per slot (0-15): a fitted fan shows its tachometer count once it has
    been read a set number of times (spinning up); a failed fan reads 0 and
    has its bit in 0x28/0x29; a fault while running also latches its bit in
    0x18/0x19 (write one to clear), which alerts while 0x48/0x49 enable it;
  - thermal levels 1 and 2: state 0x2E, and status 0x1E (write one to clear)
    when 0x4E enables the level, which alerts; temperature bytes;
  - the hood switch: an opening is remembered until the platform's sensor
    takes it (once per boot) and, while 0xCC4 bit 5 is set, raises 0xCC0 bit 5;
  - the summary pair 0xCFB (enable) / 0xCFC (status), bit 0 the monitor: the
    EC raises it when its monitor needs arming again (it lost the enables);
    it sets 0xCFC bit 0 and, while 0xCFB bit 0 is set, 0xCC0 bit 0, which the
    EC alert line carries (with 0xCC4 bits 0 and 7);
  - the EC firmware's own steps: at power-on it sets 0xCFB bit 0 and 0xCC4
    bit 0, and it sets 0xCFB bit 0 again once the host has cleared 0xCFC bit 0.
  The EC stays powered across host resets, so all of this survives them.
**/
#pragma once
#include "EcModel.h"

#include <array>
#include <cstdint>

namespace Host {

class SuperIo;

class EcHardwareMonitor : public Device {
public:
  static constexpr uint32_t kSlots = 16;
  EcHardwareMonitor(EmbeddedController &Ec, SuperIo *Sio);
  ~EcHardwareMonitor() override;

  // ---- fans ----
  // A turning fan in Slot: its count shows after SpinUpReads reads of its tachometer.
  void FitFan(uint32_t Slot, uint16_t Tach, uint32_t SpinUpReads = 0);
  // A fan that never turns (the EC reports it failed at once).
  void FailFan(uint32_t Slot);
  // The fan stops while it runs: it fails, and its fault is latched for the alert.
  void FanFaultWhileRunning(uint32_t Slot);
  // No fan: tach 0 and no fault bit (a check must give up on it).
  void EmptySlot(uint32_t Slot);
  uint32_t TachReads(uint32_t Slot) const { return mFans[Slot % kSlots].Reads; }

  // ---- thermal ----
  // The temperature reached Level (1 or 2).
  void ReachThermalLevel(uint32_t Level);
  // The EC shut the machine down because of overheating (the Super-I/O flag).
  void ThermalShutdown();

  // ---- hood ----
  void SetHoodSensorInstalled(bool On) { mHoodSensor = On; }
  bool HoodSensorInstalled() const { return mHoodSensor; }
  void SetLockEngaged(bool On) { mLockEngaged = On; }
  bool LockEngaged() const { return mLockEngaged; }
  void OpenHood();
  // Whether the cover was opened since this was last asked, and forget it.
  bool TakeHoodOpened();

  // ---- summary ----
  // The EC lost its monitor's enables (as after an EC restart) and asks for arming.
  void LoseEnablesAndRaiseSummary();
  void RaiseSummary();

private:
  struct Fan {
    bool Fitted = false;
    uint16_t Tach = 0;
    uint32_t SpinUpReads = 0;
    uint32_t Reads = 0;
  };
  void SetFanBits(uint16_t LowRegister, uint32_t Slot, bool On);
  void OnRead(uint16_t Address);
  void OnWrite(uint16_t Address);

  EmbeddedController &mEc;
  SuperIo *mSio;
  std::array<Fan, kSlots> mFans{};
  bool mHoodSensor = true, mLockEngaged = false, mHoodOpened = false;
};

// Adds the monitor to the board's EC (after InstallEcSio); the power-on state is set at once.
EcHardwareMonitor &InstallHwMonitor(Machine &M, EmbeddedController &Ec, SuperIo *Sio);
// The monitor of the current machine, or nullptr.
EcHardwareMonitor *InstalledHwMonitor();
// Registers the hardware warnings' section of the boot summary (HwMonitorSummary.cpp).
void RegisterHwMonitorSummary();

}  // namespace Host
