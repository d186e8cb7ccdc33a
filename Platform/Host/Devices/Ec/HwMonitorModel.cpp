/** @file
  The EC's hardware monitor (see HwMonitorModel.h).
**/
#include "HwMonitorModel.h"

#include <Devices/Sio/SioModel.h>
#include <Register/HwMonitorEcRegs.h>

namespace Host {

using namespace HwMonitorEcRegs;

namespace {
// Models fans, thermal levels and the hood switch by writing their state into EC RAM, where the
// host reads it. Test-side calls such as fitting or failing a fan update the registers through
// SetRam, which also lets the alert line follow. Two hooks on host accesses supply the reactions:
// tachometer reads advance a fan's spin-up, and clearing the summary status re-arms its enable.
// Events reach SMM either directly through status and enable pairs or through the summary bit in
// the alert status.
EcHardwareMonitor *gMonitor = nullptr;
}

EcHardwareMonitor::EcHardwareMonitor(EmbeddedController &Ec, SuperIo *Sio)
    : Device("ec-hardware-monitor"), mEc(Ec), mSio(Sio) {
  gMonitor = this;
  // ORed in so that enables already set by others are kept.
  mEc.SetRam(kSummaryEnable, uint8_t(mEc.Ram(kSummaryEnable) | kSummaryHwMonitor));
  mEc.SetRam(kAlertEnable, uint8_t(mEc.Ram(kAlertEnable) | kAlertSummary));
  mEc.OnHostRead([this](uint16_t Address) { OnRead(Address); });
  mEc.OnHostWrite([this](uint16_t Address) { OnWrite(Address); });
  // Fan faults and thermal levels alert directly while their enables let them.
  mEc.AddEnabledAlertSource([this] {
    // Each status counts only under its own enable bit, and thermal bits other than the two levels
    // are ignored.
    return (mEc.Ram(kFanFaultStatusLow) & mEc.Ram(kFanFaultEnableLow)) != 0 ||
           (mEc.Ram(kFanFaultStatusHigh) & mEc.Ram(kFanFaultEnableHigh)) != 0 ||
           (mEc.Ram(kThermalStatus) & mEc.Ram(kThermalEnable) & (kThermalLevel1 | kThermalLevel2)) != 0;
  });
}

EcHardwareMonitor::~EcHardwareMonitor() {
  if (gMonitor == this) gMonitor = nullptr;
}

// Slots 8 and up live in the next register: slot 10 is bit 2 (0x04) of LowRegister + 1. Callers
// reduce Slot below kSlots first.
void EcHardwareMonitor::SetFanBits(uint16_t LowRegister, uint32_t Slot, bool On) {
  uint16_t Register = uint16_t(LowRegister + (Slot >= 8 ? 1 : 0));
  uint8_t Bit = uint8_t(1u << (Slot % 8));
  mEc.SetRam(Register, uint8_t(On ? (mEc.Ram(Register) | Bit) : (mEc.Ram(Register) & ~Bit)));
}

void EcHardwareMonitor::FitFan(uint32_t Slot, uint16_t Tach, uint32_t SpinUpReads) {
  Slot %= kSlots;
  mFans[Slot] = {true, Tach, SpinUpReads, 0};
  SetFanBits(kFanFailedLow, Slot, false);
  // A fan that still has to spin up shows 0 until OnRead has counted enough reads. A fault status
  // latched earlier is left as it is.
  uint16_t Shown = SpinUpReads == 0 ? Tach : 0;
  mEc.SetRam(TachLow(Slot), uint8_t(Shown));
  mEc.SetRam(TachHigh(Slot), uint8_t(Shown >> 8));
}

void EcHardwareMonitor::FailFan(uint32_t Slot) {
  Slot %= kSlots;
  // With zero spin-up reads OnRead never touches this slot, so the speed stays 0.
  mFans[Slot] = {true, 0, 0, 0};
  mEc.SetRam(TachLow(Slot), 0);
  mEc.SetRam(TachHigh(Slot), 0);
  SetFanBits(kFanFailedLow, Slot, true);
}

void EcHardwareMonitor::FanFaultWhileRunning(uint32_t Slot) {
  Slot %= kSlots;
  FailFan(Slot);
  // Set last, as this write can assert the alert: the speed and failed bit are then already in
  // place.
  SetFanBits(kFanFaultStatusLow, Slot, true);
}

void EcHardwareMonitor::EmptySlot(uint32_t Slot) {
  Slot %= kSlots;
  mFans[Slot] = {};
  mEc.SetRam(TachLow(Slot), 0);
  mEc.SetRam(TachHigh(Slot), 0);
  // An empty slot and a failed fan both read speed 0; the failed bit tells them apart.
  SetFanBits(kFanFailedLow, Slot, false);
}

void EcHardwareMonitor::ReachThermalLevel(uint32_t Level) {
  uint8_t Bit = Level >= 2 ? kThermalLevel2 : kThermalLevel1;
  mEc.SetRam(kThermalState, uint8_t(mEc.Ram(kThermalState) | Bit));
  // The state bit is recorded regardless, but the status latches only if enabled at this moment;
  // enabling the level later does not raise it.
  if (mEc.Ram(kThermalEnable) & Bit) mEc.SetRam(kThermalStatus, uint8_t(mEc.Ram(kThermalStatus) | Bit));
}

void EcHardwareMonitor::ThermalShutdown() {
  if (mSio != nullptr) mSio->RecordThermalShutdown();
}

void EcHardwareMonitor::OpenHood() {
  // Remembered even when the hood alert is masked, until TakeHoodOpened reads and clears it.
  mHoodOpened = true;
  if (mEc.Ram(kAlertEnable) & kAlertHood) mEc.SetAlertStatus(kAlertHood);
}

bool EcHardwareMonitor::TakeHoodOpened() {
  bool Opened = mHoodOpened;
  mHoodOpened = false;
  return Opened;
}

void EcHardwareMonitor::RaiseSummary() {
  mEc.SetRam(kSummaryStatus, uint8_t(mEc.Ram(kSummaryStatus) | kSummaryHwMonitor));
  if (mEc.Ram(kSummaryEnable) & kSummaryHwMonitor) mEc.SetAlertStatus(kAlertSummary);
}

void EcHardwareMonitor::LoseEnablesAndRaiseSummary() {
  for (uint16_t Register : {kFanFaultEnableLow, kFanFaultEnableHigh, kThermalEnable}) mEc.SetRam(Register, 0);
  mEc.SetRam(kAlertEnable, uint8_t(mEc.Ram(kAlertEnable) & ~kAlertHood));
  // kSummaryEnable is not among the cleared enables, so the summary can still reach the alert
  // status.
  RaiseSummary();
}

void EcHardwareMonitor::OnRead(uint16_t Address) {
  // Only the first byte of each tachometer pair counts, so reading both bytes of a speed is one
  // read.
  if (Address < kTachLow || Address >= kTachLow + 2 * kSlots || (Address & 1) != (kTachLow & 1)) return;
  Fan &F = mFans[(Address - kTachLow) / 2];
  if (!F.Fitted || F.Reads >= F.SpinUpReads) return;
  // This runs before the read is answered: with SpinUpReads 2, the first read returns 0 and the
  // second already sees the real speed.
  if (++F.Reads == F.SpinUpReads) {
    uint32_t Slot = (Address - kTachLow) / 2;
    mEc.SetRam(TachLow(Slot), uint8_t(F.Tach));
    mEc.SetRam(TachHigh(Slot), uint8_t(F.Tach >> 8));
  }
}

// Called after the write took effect, so the test sees the resulting status bit, not the value the
// host wrote.
void EcHardwareMonitor::OnWrite(uint16_t Address) {
  // The EC re-enables the summary once the host has taken it.
  if (Address == kSummaryStatus && (mEc.Ram(kSummaryStatus) & kSummaryHwMonitor) == 0) {
    mEc.SetRam(kSummaryEnable, uint8_t(mEc.Ram(kSummaryEnable) | kSummaryHwMonitor));
  }
}

EcHardwareMonitor &InstallHwMonitor(Machine &M, EmbeddedController &Ec, SuperIo *Sio) {
  EcHardwareMonitor &Monitor = M.AddDevice<EcHardwareMonitor>(Ec, Sio);
  RegisterHwMonitorSummary();
  return Monitor;
}

// Null before a monitor is created and after the latest one is destroyed.
EcHardwareMonitor *InstalledHwMonitor() { return gMonitor; }

}  // namespace Host
