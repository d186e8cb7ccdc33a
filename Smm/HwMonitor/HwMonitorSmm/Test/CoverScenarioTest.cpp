// Across two boots: the cover is opened while the OS runs; SMM stamps the
// opening, and the next boot's cover driver warns and takes the stamp
// without stamping the time again.
#include <Testing/PlatformSmmFixture.h>

#include "HwMonitor.h"

#include <Devices/Ec/HwMonitorModel.h>
#include <Devices/Hub/SmiModel.h>
#include <Register/HwMonitorEcRegs.h>
#include <Guid/HoodSensorVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Guid/WarningDrivers.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Services/WarningStandIns.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/WarningProviderLib.h>

#include <cstring>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The next boot's cover driver, which reads what SMM stamped.
EFI_STATUS EFIAPI CoverAlertInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class CoverScenarioTest : public PlatformSmmTest {
protected:
  void SetUp() override {
    PlatformSmmTest::SetUp();
    gRT = Dxe->RuntimeServices();
    Host::InstallHubSmi(*M, *H);
    ASSERT_EQ(Enter(ChipsetSmiDispatchEntry), EFI_SUCCESS);
    auto &Pcds = Host::PcdDatabase::Instance();
    using Kind = Host::PcdDatabase::Kind;
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdCoverWarnNeedsPassword, Kind::Bool, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor, Kind::Bool, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor1, Kind::Uint8, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor2, Kind::Uint8, 0);
    Monitor = &Host::InstallHwMonitor(*M, *Ec, Sio);
    Ec->SetRam(HwMonitorEcRegs::kAlertEnable,
               uint8_t(Ec->Ram(HwMonitorEcRegs::kAlertEnable) | HwMonitorEcRegs::kAlertToSmm));
  }
  void TearDown() override {
    gRT = nullptr;
    PlatformSmmTest::TearDown();
  }
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid) const {
    auto *E = M->variables().Find(Name, Guid);
    return E != nullptr ? E->Data : std::vector<uint8_t>();
  }
  Host::EcHardwareMonitor *Monitor = nullptr;
};

TEST_F(CoverScenarioTest, AnOpeningWhileTheOsRunsIsWarnedAboutOnTheNextBoot) {
  M->variables().Put(SMART_COVER_INFO_VARIABLE_NAME, gSetupOptionsVariableGuid, kNvBsRt, {1, 0, 1, 0});
  // Boot 1: the cover driver turns the hood monitor on, the SMM monitor arms the hood.
  Host::InstallHoodSensor(*Dxe);
  ASSERT_EQ(CoverAlertInit(gImageHandle, gST), EFI_SUCCESS);
  EXPECT_TRUE(Dxe->StatusCodes().empty());
  Host::InstallFanConfig(*Dxe, {FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE});
  uint8_t *Mailbox = Host::InstallPlatformNvsMailbox(*Dxe);
  Host::InstallEcEventRegistration(*Core);
  Host::InstallOsEventSignal(*Core);
  ASSERT_EQ(Enter(HwMonitorEntry), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(HwMonitorEcRegs::kAlertEnable) & HwMonitorEcRegs::kAlertHood, HwMonitorEcRegs::kAlertHood);

  // The OS runs; the cover is opened.
  M->cmos().SetRtcSeconds(((26ull * 365 + 7 + 348) * 24 + 23) * 3600 + 30 * 60);
  Monitor->OpenHood();
  EXPECT_EQ(Mailbox[HW_MONITOR_HOOD_EVENT], 1);
  EXPECT_EQ(Host::PlatformSmm().Notifications, std::vector<uint32_t>{1});
  EXPECT_EQ(Variable(HOOD_OPEN_STATE_VARIABLE_NAME, gHoodSensorVariableGuid), std::vector<uint8_t>{1});
  const std::vector<uint8_t> Stamped = Variable(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid);
  ASSERT_EQ(Stamped.size(), 16u);

  // Boot 2, an hour later: the sensor says the cover was opened since the last boot.
  M->clock().Advance(3600ull * 1'000'000'000ull);
  Host::InstallHoodSensor(*Dxe);
  EXPECT_TRUE(Host::HoodSensor().Opened);
  ASSERT_EQ(CoverAlertInit(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(Dxe->StatusCodes().size(), 2u);
  EXPECT_EQ(Dxe->StatusCodes()[0].Type, PostMessageEnterContinue);
  EXPECT_EQ(Dxe->StatusCodes()[0].Value, POST_MSG_COVER_REMOVED);
  EXPECT_EQ(Dxe->StatusCodes()[1].Value, CoverRemovedEventCode);
  EXPECT_EQ(Variable(HOOD_OPEN_STATE_VARIABLE_NAME, gHoodSensorVariableGuid), std::vector<uint8_t>{0});
  EXPECT_EQ(Variable(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid), Stamped);
}

}  // namespace
