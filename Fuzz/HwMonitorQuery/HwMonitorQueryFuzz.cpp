// The hardware monitor as the operating system and the EC reach it: the
// software SMI 0x5E the OS's ACPI code raises, and the EC's alert SMI.
//
// The query: its kind and every other byte of the shared mailbox are the
// OS's, the tachometer, temperature and level bytes are the EC's, and any
// processor may write the SMI port. The answer must be the one the EC's bytes
// give, written into the two answer fields and nowhere else.
//
// The EC event (the alert SMI runs the handler the driver registered for
// it): the EC's alert, summary, fan-fault and thermal bytes are its own. The
// events posted and told to the OS must be the ones those bytes carry (the
// summary re-arms the monitor, a fan fault names the kind of the highest
// faulted slot, level 2 wins over level 1, the hood once), in the event
// fields of the mailbox and nowhere else; the handler writes only the
// monitor's EC registers, clears only the monitor's bits of the alert status
// it shares with other sources, and leaves none of what it served pending.
//
// The board's fan table (slots 0-3: CPU, front chassis, CPU, power supply;
// no rear chassis fan) and temperature sensors (the first at EC register
// 311 + 7, the second the default) are fixed at the driver's entry, and the
// hood is watched.
//
// Input: the raising processor, the mailbox's 30 bytes, the 16 slots'
// tachometer bytes (low, high), the 20 temperature registers, the level
// byte; then the EC event: a byte (bit 0: the EC raises its alert after the
// query), the alert status and enable, the summary status and enable, the
// fan-fault status and enable (low, high each), the thermal status, enable
// and state.
#include "FuzzTarget.h"
#include "FuzzMachine.h"
#include "HwMonitorQueryDiscards.h"

#include "HwMonitor.h"

#include <DxeCore.h>
#include <SmmCore.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Ec/HwMonitorModel.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Register/AddressMap.h>
#include <Register/HwMonitorEcRegs.h>
#include <Services/PlatformSmmStandIns.h>
#include <Services/WarningStandIns.h>

#include <algorithm>
#include <array>
#include <cstdlib>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using namespace HwMonitorEcRegs;

constexpr std::array<uint8_t, 4> kFans = {FAN_KIND_CPU, FAN_KIND_FRONT_CHASSIS, FAN_KIND_CPU, FAN_KIND_POWER_SUPPLY};
constexpr uint8_t kSensor1 = 7;
constexpr uint16_t kTemperature1 = kTemperatureBase + kSensor1;
constexpr size_t kSpan = HW_MONITOR_MAILBOX_SPAN;
constexpr size_t kTemperatures = kTemperatureSensorLast - kTemperatureSensorFirst + 1;

struct Bench {
  Host::Machine *M;
  Host::SmmCore *Core;
  Host::EmbeddedController *Ec;
  uint8_t *Mailbox;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::Hub &H = Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Host::DxeCore &Dxe = Fuzz::OnceDxeCore();
    Made->Core = &Host::SmmCore::Create();
    // The hub's SMI model lets go of the core it gates: the core goes first at exit.
    std::atexit([] { Host::SmmCore::Destroy(); });
    Host::InstallHubSmi(*Made->M, H);
    Host::EcSio Board = Host::InstallEcSio(*Made->M);
    Made->Ec = Board.Ec;
    // The EC's hardware monitor: its fan faults and thermal levels assert the
    // alert line while enabled, and it enables the summary again once taken.
    Host::InstallHwMonitor(*Made->M, *Made->Ec, Board.Sio);
    Host::ResetPlatformSmmStandIns();
    gSmst = Made->Core->Smst();
    auto &Pcds = Host::PcdDatabase::Instance();
    using Kind = Host::PcdDatabase::Kind;
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor, Kind::Bool, 1);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor1, Kind::Uint8, kSensor1);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor2, Kind::Uint8, 0);
    Host::InstallFanConfig(Dxe, kFans);
    Made->Mailbox = Host::InstallPlatformNvsMailbox(Dxe);
    Host::InstallEcEventRegistration(*Made->Core);
    Host::InstallOsEventSignal(*Made->Core);
    if (Made->Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }) != EFI_SUCCESS ||
        Made->Core->RunDriverEntry([] { return HwMonitorEntry(gImageHandle, gST); }) != EFI_SUCCESS) {
      Fuzz::Fail("the hardware monitor did not start");
    }
    return Made;
  }();
  return *B;
}

// The EC's bytes of an alert, in the order the input gives them.
constexpr std::array<uint16_t, 11> kEventRegisters = {
    kAlertStatus,        kAlertEnable,        kSummaryStatus, kSummaryEnable, kFanFaultStatusLow, kFanFaultStatusHigh,
    kFanFaultEnableLow,  kFanFaultEnableHigh, kThermalStatus, kThermalEnable, kThermalState};
// The EC registers that are the monitor's to write.
constexpr std::array<uint16_t, 10> kMonitorRegisters = {
    kAlertStatus,       kAlertEnable,       kSummaryStatus, kSummaryEnable, kFanFaultStatusLow, kFanFaultStatusHigh,
    kFanFaultEnableLow, kFanFaultEnableHigh, kThermalStatus, kThermalEnable};

// The kind the driver's table gives a slot (no fan past the board's four).
uint8_t SlotKind(uint32_t Slot) { return Slot < kFans.size() ? kFans[Slot] : uint8_t(FAN_KIND_NONE); }

uint32_t HighestSlot(uint8_t Bits) {
  uint32_t Slot = 0;
  for (uint32_t Bit = 0; Bit < 8; Bit++) {
    if (Bits & (1u << Bit)) Slot = Bit;
  }
  return Slot;
}

// What the OS must be told of an alert the EC's bytes (Ram, before the SMI) carry.
std::vector<uint32_t> EventsOf(const std::array<uint8_t, kEventRegisters.size()> &Ram) {
  auto At = [&](uint16_t Register) {
    for (size_t I = 0; I < kEventRegisters.size(); I++) {
      if (kEventRegisters[I] == Register) return Ram[I];
    }
    return uint8_t(0);
  };
  // The summary asks for arming, which clears every latched fault, level and opening first.
  if ((At(kAlertStatus) & At(kAlertEnable) & kAlertSummary) != 0 &&
      (At(kSummaryStatus) & At(kSummaryEnable) & kSummaryHwMonitor) != 0) {
    return {};
  }
  std::vector<uint32_t> Events;
  const uint8_t Low = At(kFanFaultStatusLow) & At(kFanFaultEnableLow);
  const uint8_t High = At(kFanFaultStatusHigh) & At(kFanFaultEnableHigh);
  if (High != 0) {
    Events.push_back(SlotKind(8 + HighestSlot(High)));
  } else if (Low != 0) {
    Events.push_back(SlotKind(HighestSlot(Low)));
  }
  const uint8_t Thermal = At(kThermalStatus) & At(kThermalEnable) & At(kThermalState);
  if ((Thermal & kThermalLevel2) != 0) {
    Events.push_back(2);
  } else if ((Thermal & kThermalLevel1) != 0) {
    Events.push_back(1);
  }
  if ((At(kAlertStatus) & kAlertHood) != 0) Events.push_back(1);
  return Events;
}

void RaiseEvent(Bench &B, Fuzz::Reader &In) {
  std::array<uint8_t, kEventRegisters.size()> Ram;
  for (size_t I = 0; I < Ram.size(); I++) {
    Ram[I] = In.U8();
    B.Ec->SetRam(kEventRegisters[I], Ram[I]);
  }
  auto &Smm = Host::PlatformSmm();
  Smm.Notifications.clear();
  Smm.EcStorm.Quiet();  // the line was low between inputs
  B.Ec->ClearRamWrites();
  const Fuzz::Bytes Mail(B.Mailbox, B.Mailbox + kSpan);
  const bool Asserted = B.Ec->AlertAsserted();
  const uint32_t Served = Smm.EcAlertsServed;
  Fuzz::Poison(B.Mailbox + kSpan, Host::kPlatformNvsMailboxSize - kSpan);
  Host::RaiseEcAlert(*B.Core);
  Fuzz::Unpoison(B.Mailbox + kSpan, Host::kPlatformNvsMailboxSize - kSpan);
  if (!Asserted) {
    Fuzz::Expect(Smm.EcAlertsServed == Served, "an alert the EC did not assert was served");
    return;
  }
  Fuzz::Expect(Smm.EcAlertsServed > Served, "the EC's alert was not served");

  const std::vector<uint32_t> Events = EventsOf(Ram);
  Fuzz::Expect(Smm.Notifications == Events, "the OS was told other events than the EC's bytes carry");
  for (size_t I = 0; I < kSpan; I++) {
    const bool Field = (I >= HW_MONITOR_VALUE && I < HW_MONITOR_VALUE + 4) ||
                       (I >= HW_MONITOR_THERMAL_EVENT && I < HW_MONITOR_THERMAL_EVENT + 4) ||
                       I == HW_MONITOR_FAN_EVENT || I == HW_MONITOR_THERMAL_EVENT_FLAG || I == HW_MONITOR_HOOD_EVENT;
    if (!Field) Fuzz::Expect(B.Mailbox[I] == Mail[I], "the EC event wrote a mailbox field that is not an event's");
  }
  for (const auto &W : B.Ec->RamWrites()) {
    Fuzz::Expect(std::find(kMonitorRegisters.begin(), kMonitorRegisters.end(), W.Address) != kMonitorRegisters.end(),
                 "the EC event wrote an EC register that is not the monitor's");
    // The alert status is shared: a bit written clears another source's alert.
    if (W.Address == kAlertStatus) {
      Fuzz::Expect((W.Value & ~(kAlertSummary | kAlertHood)) == 0, "the EC event cleared another source's alert");
    }
  }
  // What it served is no longer pending.
  Fuzz::Expect((B.Ec->Ram(kFanFaultStatusLow) & B.Ec->Ram(kFanFaultEnableLow)) == 0 &&
                   (B.Ec->Ram(kFanFaultStatusHigh) & B.Ec->Ram(kFanFaultEnableHigh)) == 0,
               "a fan fault is still pending");
  Fuzz::Expect((B.Ec->Ram(kThermalStatus) & B.Ec->Ram(kThermalEnable) & (kThermalLevel1 | kThermalLevel2)) == 0,
               "a thermal alert is still pending");
  Fuzz::Expect((B.Ec->Ram(kAlertStatus) & kAlertHood) == 0, "the hood alert is still pending");
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  B.Ec->ClearLogs();
  Host::PlatformSmm().Notifications.clear();
  Fuzz::Reader In(Data, Size);
  uint32_t Cpu = In.U8() % B.Core->Config().NumberOfCpus;
  Fuzz::Bytes Mail = In.Take(kSpan);
  Mail.resize(kSpan, 0);
  uint8_t Tach[2 * HW_MONITOR_FAN_SLOT_COUNT];
  for (uint8_t &T : Tach) T = In.U8();
  uint8_t Temperatures[kTemperatures];
  for (uint8_t &T : Temperatures) T = In.U8();
  uint8_t Level = In.U8();

  for (size_t I = 0; I < sizeof Tach; I++) B.Ec->SetRam(uint16_t(kTachLow + I), Tach[I]);
  for (size_t I = 0; I < kTemperatures; I++) {
    B.Ec->SetRam(uint16_t(kTemperatureBase + kTemperatureSensorFirst + I), Temperatures[I]);
  }
  B.Ec->SetRam(kTemperatureLevel, Level);
  std::memcpy(B.Mailbox, Mail.data(), kSpan);
  // Past the monitor's fields the mailbox is other drivers' business.
  Fuzz::Poison(B.Mailbox + kSpan, Host::kPlatformNvsMailboxSize - kSpan);
  B.Core->SetRunningCpu(Cpu);
  B.M->router().IoWrite(AddressMap::kApmControlPort, 1, SwSmiHwMonitorQuery);
  B.Core->SetRunningCpu(0);
  Fuzz::Unpoison(B.Mailbox + kSpan, Host::kPlatformNvsMailboxSize - kSpan);

  // The answer the EC's bytes give.
  const uint8_t Kind = Mail[HW_MONITOR_QUERY_KIND];
  uint32_t Value = Fuzz::Get32(&Mail[HW_MONITOR_VALUE]);
  uint32_t Status = HW_MONITOR_STATUS_UNSUPPORTED;
  if (Kind <= FAN_KIND_POWER_SUPPLY) {
    for (size_t Slot = 0; Slot < kFans.size(); Slot++) {
      if (kFans[Slot] != Kind) continue;
      Value = uint32_t(Tach[2 * Slot + 1]) << 8 | Tach[2 * Slot];
      Status = HW_MONITOR_STATUS_DONE;
    }
  } else if (Kind == HW_MONITOR_QUERY_TEMPERATURE1) {
    Value = Temperatures[kTemperature1 - kTemperatureBase - kTemperatureSensorFirst];
    Status = Level >= kTemperatureLevel2From ? 2 : Level > kTemperatureLevel1Above ? 1 : HW_MONITOR_STATUS_DONE;
  } else if (Kind == HW_MONITOR_QUERY_TEMPERATURE2) {
    Value = Temperatures[kTemperature2Default - kTemperatureBase - kTemperatureSensorFirst];
    Status = HW_MONITOR_STATUS_DONE;
  }
  Fuzz::Expect(Fuzz::Get32(B.Mailbox + HW_MONITOR_STATUS) == Status, "the query's status is wrong");
  Fuzz::Expect(Fuzz::Get32(B.Mailbox + HW_MONITOR_VALUE) == Value, "the query's value is wrong");
  for (size_t I = 0; I < kSpan; I++) {
    bool Answer = (I >= HW_MONITOR_VALUE && I < HW_MONITOR_VALUE + 4) || (I >= HW_MONITOR_STATUS && I < HW_MONITOR_STATUS + 4);
    if (!Answer) Fuzz::Expect(B.Mailbox[I] == Mail[I], "the query wrote a mailbox field that is not its answer");
  }
  Fuzz::Expect(Host::PlatformSmm().Notifications.empty(), "a query notified the OS");

  if ((In.U8() & 1) != 0) RaiseEvent(B, In);
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Seed = [](uint8_t Cpu, uint8_t Kind, uint8_t Level) {
    Fuzz::Bytes S = {Cpu};
    Fuzz::Bytes Mail(kSpan, 0);
    Mail[HW_MONITOR_QUERY_KIND] = Kind;
    std::memset(&Mail[HW_MONITOR_VALUE], 0xA5, 4);
    S.insert(S.end(), Mail.begin(), Mail.end());
    for (uint32_t Slot = 0; Slot < HW_MONITOR_FAN_SLOT_COUNT; Slot++) {
      Fuzz::Put16(S, uint16_t(1000 + 100 * Slot));
    }
    for (uint8_t T = 0; T < kTemperatures; T++) Fuzz::Put8(S, uint8_t(30 + T));
    Fuzz::Put8(S, Level);
    return S;
  };
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Kind = 0; Kind <= 6; Kind++) Out.push_back(Seed(Kind % 4, Kind, 0));
  Out.push_back(Seed(1, HW_MONITOR_QUERY_TEMPERATURE1, 13));
  Out.push_back(Seed(2, HW_MONITOR_QUERY_TEMPERATURE1, 205));
  Out.push_back(Seed(0, 0xFF, 0));

  // EC alerts after a query, with the EC's bytes in the input's order: alert
  // status and enable, summary status and enable, fan faults (status low and
  // high, enable low and high), thermal status, enable and state.
  constexpr uint8_t kArmed = kAlertToSmm | kAlertHood | kAlertSummary;
  auto Event = [&](std::array<uint8_t, kEventRegisters.size()> Ram) {
    Fuzz::Bytes S = Seed(0, FAN_KIND_CPU, 0);
    Fuzz::Put8(S, 1);
    S.insert(S.end(), Ram.begin(), Ram.end());
    Out.push_back(S);
  };
  Event({0, kArmed, 0, 1, 0x04, 0, 0x0F, 0, 0, 0x05, 0});          // the fan in slot 2
  Event({0, kArmed, 0, 1, 0x02, 0x02, 0x0F, 0x02, 0, 0x05, 0});    // slot 1 and slot 9: the higher slot's kind
  Event({0, kArmed, 0, 1, 0, 0, 0x0F, 0, 0x05, 0x05, 0x05});       // both levels: level 2
  Event({0, kArmed, 0, 1, 0, 0, 0x0F, 0, 0x01, 0x05, 0x01});       // level 1
  Event({0, kArmed, 0, 1, 0, 0, 0x0F, 0, 0x04, 0x05, 0x00});       // a level the state no longer shows
  Event({kAlertHood, kArmed, 0, 1, 0, 0, 0x0F, 0, 0, 0x05, 0});    // the hood was opened
  Event({kAlertHood, kArmed, 0, 1, 0x01, 0, 0x0F, 0, 0x04, 0x05, 0x04});  // all three at once
  Event({kAlertSummary, kArmed, 1, 1, 0x01, 0, 0, 0, 0x01, 0, 0x01});      // the summary: arming again, no event
  Event({kAlertHood, kAlertHood, 0, 1, 0x01, 0, 0x0F, 0, 0, 0x05, 0});     // alerts kept from SMM
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"HwMonitorQuery", RunOne, Seeds, nullptr, Fuzz::kHwMonitorQueryDiscarded};
