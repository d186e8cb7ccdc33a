// HwMonitorSmm: arming, the EC alert's fan, thermal, summary and hood paths,
// the cover stamp in the hood variables, the SW SMI query, and what entry
// refuses (a mailbox reaching into SMRAM) or does without.
#include <Testing/PlatformSmmFixture.h>

#include "HwMonitor.h"

#include <Devices/Ec/HwMonitorModel.h>
#include <Devices/Hub/SmiModel.h>
#include <Guid/HoodSensorVariable.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Protocol/SmmVariable.h>
#include <Register/AddressMap.h>
#include <Register/HwMonitorEcRegs.h>
#include <RuleViolations.h>
#include <Services/WarningStandIns.h>

#include <cstring>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using namespace HwMonitorEcRegs;

class HwMonitorTest : public PlatformSmmTest {
protected:
  void SetUp() override {
    PlatformSmmTest::SetUp();
    Host::InstallHubSmi(*M, *H);
    ASSERT_EQ(Enter(ChipsetSmiDispatchEntry), EFI_SUCCESS);
    auto &Pcds = Host::PcdDatabase::Instance();
    using Kind = Host::PcdDatabase::Kind;
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor, Kind::Bool, 1);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor1, Kind::Uint8, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor2, Kind::Uint8, 0);
    Monitor = &Host::InstallHwMonitor(*M, *Ec, Sio);
    // The USB-C drivers let EC alerts reach SMM.
    Ec->SetRam(kAlertEnable, uint8_t(Ec->Ram(kAlertEnable) | kAlertToSmm));
  }

  // The platform's pieces, then the driver.
  EFI_STATUS Load(std::array<uint8_t, 4> Kinds = {FAN_KIND_CPU, FAN_KIND_FRONT_CHASSIS, FAN_KIND_REAR_CHASSIS,
                                                   FAN_KIND_POWER_SUPPLY},
                  bool Signals = true) {
    Host::InstallFanConfig(*Dxe, Kinds);
    Mailbox = Host::InstallPlatformNvsMailbox(*Dxe);
    if (Signals) {
      Host::InstallEcEventRegistration(*Core);
      Host::InstallOsEventSignal(*Core);
    }
    return Enter(HwMonitorEntry);
  }
  void SoftwareSmi(uint8_t Value) { M->router().IoWrite(AddressMap::kApmControlPort, 1, Value); }
  uint32_t Mail32(size_t Offset) const {
    uint32_t V;
    std::memcpy(&V, Mailbox + Offset, 4);
    return V;
  }
  void SetMail32(size_t Offset, uint32_t V) { std::memcpy(Mailbox + Offset, &V, 4); }
  std::vector<uint32_t> &Notified() { return Host::PlatformSmm().Notifications; }
  std::vector<uint8_t> Variable(const std::u16string &Name) const {
    auto *E = M->variables().Find(Name, gHoodSensorVariableGuid);
    return E != nullptr ? E->Data : std::vector<uint8_t>();
  }
  // A query as the OS's ACPI code makes it: kind, SW SMI, then Status and Value.
  std::pair<uint32_t, uint32_t> Query(uint8_t Kind, uint32_t Before = 0xA5A5A5A5) {
    Mailbox[HW_MONITOR_QUERY_KIND] = Kind;
    SetMail32(HW_MONITOR_VALUE, Before);
    SetMail32(HW_MONITOR_STATUS, 0xEEEEEEEE);
    SoftwareSmi(SwSmiHwMonitorQuery);
    return {Mail32(HW_MONITOR_STATUS), Mail32(HW_MONITOR_VALUE)};
  }

  Host::EcHardwareMonitor *Monitor = nullptr;
  uint8_t *Mailbox = nullptr;
};

TEST_F(HwMonitorTest, ArmingEnablesTheFittedSlotsThermalLevelsAndTheHood) {
  Ec->SetRam(kFanFaultEnableHigh, 0x40);
  Ec->SetRam(kFanFaultStatusLow, 0x05);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(kFanFaultEnableLow), 0x0F);
  EXPECT_EQ(Ec->Ram(kFanFaultEnableHigh), 0x40);
  EXPECT_EQ(Ec->Ram(kFanFaultStatusLow), 0x00);
  EXPECT_EQ(Ec->Ram(kThermalEnable), 0x05);
  EXPECT_EQ(Ec->Ram(kAlertEnable) & kAlertHood, kAlertHood);
}

TEST_F(HwMonitorTest, WithoutHoodMonitoringTheHoodIsNotArmed) {
  Host::PcdDatabase::Instance().SetValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor, 0, 1);
  ASSERT_EQ(Load({FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_CHASSIS}), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(kFanFaultEnableLow), 0x09);
  EXPECT_EQ(Ec->Ram(kAlertEnable) & kAlertHood, 0);
  Monitor->OpenHood();
  EXPECT_TRUE(Notified().empty());
}

TEST_F(HwMonitorTest, FanFaultsOnTwoSlotsReportTheHighestSlotsKind) {
  ASSERT_EQ(Load({FAN_KIND_CPU, FAN_KIND_FRONT_CHASSIS, FAN_KIND_POWER_SUPPLY, FAN_KIND_CHASSIS}), EFI_SUCCESS);
  // Both faults latch before the alert reaches SMM.
  Ec->SetRam(kAlertEnable, uint8_t(Ec->Ram(kAlertEnable) & ~kAlertToSmm));
  Monitor->FanFaultWhileRunning(0);
  Monitor->FanFaultWhileRunning(2);
  Ec->SetRam(kAlertEnable, uint8_t(Ec->Ram(kAlertEnable) | kAlertToSmm));
  EXPECT_EQ(Mailbox[HW_MONITOR_FAN_EVENT], 1);
  EXPECT_EQ(Mail32(HW_MONITOR_VALUE), FAN_KIND_POWER_SUPPLY);
  EXPECT_EQ(Notified(), std::vector<uint32_t>{FAN_KIND_POWER_SUPPLY});
  EXPECT_EQ(Ec->Ram(kFanFaultStatusLow), 0);
}

TEST_F(HwMonitorTest, ThermalLevelsAreReportedLevelTwoFirst) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Monitor->ReachThermalLevel(1);
  EXPECT_EQ(Mailbox[HW_MONITOR_THERMAL_EVENT_FLAG], 1);
  EXPECT_EQ(Mail32(HW_MONITOR_THERMAL_EVENT), 1u);
  EXPECT_EQ(Ec->Ram(kThermalStatus), 0);
  // Both levels pending in one alert: level 2 is the one reported.
  Ec->SetRam(kAlertEnable, uint8_t(Ec->Ram(kAlertEnable) & ~kAlertToSmm));
  Monitor->ReachThermalLevel(1);
  Monitor->ReachThermalLevel(2);
  Ec->SetRam(kAlertEnable, uint8_t(Ec->Ram(kAlertEnable) | kAlertToSmm));
  EXPECT_EQ(Mail32(HW_MONITOR_THERMAL_EVENT), 2u);
  EXPECT_EQ(Notified(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Ec->Ram(kThermalStatus), 0);
}

TEST_F(HwMonitorTest, TheSummaryAlertReArmsTheMonitor) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Monitor->LoseEnablesAndRaiseSummary();
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed, 1u);
  EXPECT_EQ(Ec->Ram(kFanFaultEnableLow), 0x0F);
  EXPECT_EQ(Ec->Ram(kThermalEnable), 0x05);
  EXPECT_EQ(Ec->Ram(kAlertEnable) & kAlertHood, kAlertHood);
  // Taken: the EC's status bit, its enable cleared by the handler and set again by the EC.
  EXPECT_EQ(Ec->Ram(kSummaryStatus) & kSummaryHwMonitor, 0);
  EXPECT_EQ(Ec->Ram(kSummaryEnable) & kSummaryHwMonitor, kSummaryHwMonitor);
  EXPECT_EQ(Ec->Ram(kAlertStatus) & kAlertSummary, 0);
  EXPECT_TRUE(Notified().empty());
  // Armed again, a fault alerts as before.
  Monitor->FanFaultWhileRunning(1);
  EXPECT_EQ(Notified(), std::vector<uint32_t>{FAN_KIND_FRONT_CHASSIS});
}

TEST_F(HwMonitorTest, AnotherSummarySourceKeepsTheEcAlertStatusBit) {
  // The hood is watched: arming, which follows the summary, leaves the bit too.
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Ec->SetRam(kSummaryStatus, 0x02);  // something else of the EC's is pending too
  Monitor->RaiseSummary();
  EXPECT_EQ(Ec->Ram(kSummaryStatus), 0x02);
  EXPECT_EQ(Ec->Ram(kAlertStatus) & kAlertSummary, kAlertSummary);
  // Nothing on this board serves the other source: its alert stays asserted,
  // and the platform names the storm.
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert", 0), 0u) << Violations[0];
}

// Arming, at load and after a summary alert, clears the monitor's bits of the
// shared alert status and leaves the power-delivery controllers' kind bits
// (6 and 2) for their own handler, which runs after this one in the same SMI.
// No controller is on this board, so no line latches the bits again.
TEST_F(HwMonitorTest, ArmingClearsOnlyTheMonitorsOwnAlertBits) {
  constexpr uint8_t kOthers = 0x40 | 0x04;
  Ec->SetRam(kAlertStatus, uint8_t(kOthers | kAlertHood | kAlertSummary));
  Ec->SetRam(kAlertStatus2, 0x41);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(kAlertStatus), kOthers);
  EXPECT_EQ(Ec->Ram(kAlertStatus2), 0x41);
  Monitor->RaiseSummary();
  EXPECT_EQ(Host::PlatformSmm().EcAlertsServed, 1u);
  EXPECT_EQ(Ec->Ram(kAlertStatus), kOthers);
  EXPECT_EQ(Ec->Ram(kAlertStatus2), 0x41);
}

TEST_F(HwMonitorTest, HoodAlertNotifiesAndStampsTheOpeningOnce) {
  M->cmos().SetRtcSeconds(((26ull * 365 + 7 + 348) * 24 + 22) * 3600 + 5 * 60);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Monitor->OpenHood();
  EXPECT_EQ(Mailbox[HW_MONITOR_HOOD_EVENT], 1);
  EXPECT_EQ(Notified(), std::vector<uint32_t>{1});
  EXPECT_EQ(Ec->Ram(kAlertEnable) & kAlertHood, 0);
  EXPECT_EQ(Ec->Ram(kAlertStatus) & kAlertHood, 0);
  EXPECT_EQ(Variable(HOOD_OPEN_STATE_VARIABLE_NAME), std::vector<uint8_t>{1});
  auto Time = Variable(HOOD_OPEN_TIME_VARIABLE_NAME);
  ASSERT_EQ(Time.size(), 16u);
  EFI_TIME T;
  std::memcpy(&T, Time.data(), 16);
  EXPECT_EQ(T.Year, 2026);
  EXPECT_EQ(T.Month, 12);
  EXPECT_EQ(T.Day, 15);
  EXPECT_EQ(T.Hour, 22);
  EXPECT_EQ(T.Minute, 5);

  // Re-armed by the next summary; a second opening keeps the first time.
  Monitor->LoseEnablesAndRaiseSummary();
  EXPECT_EQ(Ec->Ram(kAlertEnable) & kAlertHood, kAlertHood);
  M->clock().Advance(120'000'000'000ull);
  Monitor->OpenHood();
  EXPECT_EQ(Notified(), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(Variable(HOOD_OPEN_TIME_VARIABLE_NAME), Time);
}

TEST_F(HwMonitorTest, WithoutTheSmmVariableServiceOnlyTheStampIsSkipped) {
  VOID *Variables = Core->FindProtocol(gEfiSmmVariableProtocolGuid);
  ASSERT_NE(Variables, nullptr);
  UINTN Size = sizeof(EFI_HANDLE);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmmLocateHandle(ByProtocol, &gEfiSmmVariableProtocolGuid, nullptr, &Size, &Handle), EFI_SUCCESS);
  ASSERT_EQ(gSmst->SmmUninstallProtocolInterface(Handle, &gEfiSmmVariableProtocolGuid, Variables), EFI_SUCCESS);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Monitor->OpenHood();
  EXPECT_EQ(Mailbox[HW_MONITOR_HOOD_EVENT], 1);
  EXPECT_EQ(Notified(), std::vector<uint32_t>{1});
  EXPECT_TRUE(Variable(HOOD_OPEN_STATE_VARIABLE_NAME).empty());
}

TEST_F(HwMonitorTest, QueriesAnswerFansAndTemperatures) {
  Host::PcdDatabase::Instance().SetValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor1, 5, 1);
  Host::PcdDatabase::Instance().SetValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor2, 21, 1);
  ASSERT_EQ(Load({FAN_KIND_CPU, FAN_KIND_FRONT_CHASSIS, FAN_KIND_FRONT_CHASSIS, FAN_KIND_NONE}), EFI_SUCCESS);
  Monitor->FitFan(0, 0x0A20);
  Monitor->FitFan(1, 0x0611);
  Monitor->FitFan(2, 0x0733);
  Ec->SetRam(uint16_t(kTemperatureBase + 5), 47);     // sensor 1 -> 316
  Ec->SetRam(kTemperature2Default, 39);               // 21 is out of range: the default
  EXPECT_EQ(Query(FAN_KIND_CPU), std::make_pair(0u, 0x0A20u));
  EXPECT_EQ(Query(FAN_KIND_FRONT_CHASSIS), std::make_pair(0u, 0x0733u));  // the highest such slot
  EXPECT_EQ(Query(FAN_KIND_POWER_SUPPLY), std::make_pair(3u, 0xA5A5A5A5u));
  for (auto [Level, Status] : {std::pair<uint8_t, uint32_t>{12, 0}, {13, 1}, {204, 1}, {205, 2}}) {
    Ec->SetRam(kTemperatureLevel, Level);
    EXPECT_EQ(Query(HW_MONITOR_QUERY_TEMPERATURE1), std::make_pair(Status, 47u)) << int(Level);
  }
  EXPECT_EQ(Query(HW_MONITOR_QUERY_TEMPERATURE2), std::make_pair(0u, 39u));
  EXPECT_EQ(Query(6), std::make_pair(3u, 0xA5A5A5A5u));
  EXPECT_EQ(Query(0xFF), std::make_pair(3u, 0xA5A5A5A5u));
}

TEST_F(HwMonitorTest, TemperatureRegistersDefaultWithoutABoardChoice) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Ec->SetRam(kTemperature1Default, 51);
  Ec->SetRam(kTemperatureLevel, 0);
  EXPECT_EQ(Query(HW_MONITOR_QUERY_TEMPERATURE1), std::make_pair(0u, 51u));
}

TEST_F(HwMonitorTest, WithoutTheEcAlertServicesTheQueryStillAnswers) {
  ASSERT_EQ(Load(std::array<uint8_t, 4>{FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE}, false),
            EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(kFanFaultEnableLow), 0);
  Monitor->FitFan(0, 0x0500);
  EXPECT_EQ(Query(FAN_KIND_CPU), std::make_pair(0u, 0x0500u));
}

TEST_F(HwMonitorTest, AMailboxReachingIntoSmramRegistersNoHandler) {
  Host::InstallFanConfig(*Dxe, {FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE});
  Host::InstallEcEventRegistration(*Core);
  Host::InstallOsEventSignal(*Core);
  void *Inside = Core->Smram().AllocatePool(64);
  ASSERT_NE(Inside, nullptr);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dxe->InstallProtocolInterface(&Handle, &gPlatformNvsMailboxProtocolGuid, EFI_NATIVE_INTERFACE, Inside),
            EFI_SUCCESS);
  EXPECT_EQ(Enter(HwMonitorEntry), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Host::PlatformSmm().EcCallbacks.empty());
  EXPECT_EQ(Ec->Ram(kFanFaultEnableLow), 0);
}

TEST_F(HwMonitorTest, WithoutFanConfigurationEntryFails) {
  Host::InstallPlatformNvsMailbox(*Dxe);
  EXPECT_EQ(Enter(HwMonitorEntry), EFI_NOT_FOUND);
}

}  // namespace
