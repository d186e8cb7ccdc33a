// The hardware monitor's software SMI 0x5E as the operating system's ACPI
// code raises it: the query kind and every other byte of the shared mailbox
// are the OS's, the tachometer, temperature and level bytes are the EC's, and
// any processor may write the SMI port. The answer must be the one the EC's
// bytes give, written into the two answer fields and nowhere else.
//
// The board's fan table (slots 0-3: CPU, front chassis, CPU, power supply;
// no rear chassis fan) and temperature sensors (the first at EC register
// 311 + 7, the second the default) are fixed at the driver's entry.
//
// Input: the raising processor, the mailbox's 30 bytes, the 16 slots'
// tachometer bytes (low, high), the 20 temperature registers, the level byte.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "HwMonitor.h"

#include <DxeCore.h>
#include <SmmCore.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Register/AddressMap.h>
#include <Register/HwMonitorEcRegs.h>
#include <Services/PlatformSmmStandIns.h>
#include <Services/WarningStandIns.h>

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
    Made->Ec = Host::InstallEcSio(*Made->M).Ec;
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
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"HwMonitorQuery", RunOne, Seeds};
