/** @file
  Stand-ins for what the warning drivers find of the platform: the fan
  configuration (the kinds of the four fan slots) and the hood sensor, which
  answers from the EC's hardware monitor when the machine has one.
  Their members take no interface pointer (except LockActionKind1), so one
  instance of each answers at a time.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/FanConfig.h>
#include <Protocol/HoodSensor.h>

#include <array>
#include <cstdint>

namespace Host {

// Installs FAN_CONFIG_PROTOCOL (the kinds, in pool) on a new handle.
FAN_CONFIG_PROTOCOL *InstallFanConfig(DxeCore &Core, const std::array<uint8_t, 4> &Kinds);

struct HoodSensorScript {
  // What the members answer. Installed from the EC's monitor when there is
  // one: the sensor, whether the cover was opened since the last boot (taken
  // from the EC once, at installation) and the lock.
  bool Installed = true;
  bool Opened = false;
  bool LockEngaged = false;
  // Calls received.
  uint32_t ReadyToBootCalls = 0;
  uint32_t LockActionCalls = 0;
  uint32_t LockActionKind1Calls = 0;
  uint32_t InstalledQueries = 0;
  uint32_t OpenedQueries = 0;
  // The interface (its data members say whether the sensor and the lock exist).
  HOOD_SENSOR_PROTOCOL *Protocol = nullptr;
};
HoodSensorScript &InstallHoodSensor(DxeCore &Core);
HoodSensorScript &HoodSensor();

}  // namespace Host
