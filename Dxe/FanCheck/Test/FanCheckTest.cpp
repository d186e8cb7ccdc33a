// FanCheckDxe: which fans are reported, the cooling-device records, the
// bounded wait for a fan that says nothing, and the provider's texts (the
// explanation given once, never in manufacturing mode).
#include "WarningDxeFixture.h"

#include "FanCheck.h"

#include <Register/HwMonitorEcRegs.h>

namespace {

// These tests run the fan check against a simulated hardware monitor and compare what it leaves
// behind. A test sets the fan configuration and the state of the slots, calls Run, and then looks
// at the status codes through FanReports, at the SMBIOS records and at the provider's texts. The
// configuration must be installed before Run, since the entry point looks for it once and checks
// the fans in the same call. Two tests hook the reads of the EC to count polling rounds.
class FanCheckTest : public WarningDxeTest {
protected:
  EFI_STATUS Run() { return FanCheckEntry(gImageHandle, gST); }
  // Collects just the codes of the continue type, in the order of the reports, and checks on the
  // way that each one names its caller.
  std::vector<uint32_t> FanReports() const {
    std::vector<uint32_t> Out;
    for (const auto &C : Core->StatusCodes()) {
      if (C.Type == PostMessageEnterContinue) {
        EXPECT_TRUE(C.HasCallerId);
        Out.push_back(C.Value);
      }
    }
    return Out;
  }
};

TEST_F(FanCheckTest, FailedChassisFanIsReportedAndEveryFittedFanGetsARecord) {
  // Slot 2 is unused, so three records are expected from four slots, in slot order.
  Host::InstallFanConfig(*Core, {FAN_KIND_CPU, FAN_KIND_CHASSIS, FAN_KIND_NONE, FAN_KIND_POWER_SUPPLY});
  Monitor->FitFan(0, 0x0A20, 3);  // spins up after three reads
  Monitor->FailFan(1);
  Monitor->FitFan(3, 0x0800);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(FanReports(), std::vector<uint32_t>{POST_MSG_CHASSIS_FAN});
  auto Fans = RecordsOf(SMBIOS_TYPE_COOLING_DEVICE);
  ASSERT_EQ(Fans.size(), 3u);
  // Byte 6 holds type and status, such as 0xA6 for type 6 with status 5. The pair 0x00, 0x80 is
  // the unknown speed 0x8000 in little-endian order, and the last byte is the number of the
  // description string.
  const std::vector<uint8_t> Expected[] = {
      {27, 15, 0, 0, 0xFF, 0xFF, 0x65, 0, 0, 0, 0, 0, 0x00, 0x80, 1},  // chip fan, OK
      {27, 15, 0, 0, 0xFF, 0xFF, 0xA6, 0, 0, 0, 0, 0, 0x00, 0x80, 1},  // cabinet fan, critical
      {27, 15, 0, 0, 0xFF, 0xFF, 0x67, 0, 0, 0, 0, 0, 0x00, 0x80, 1},  // power supply fan, OK
  };
  const char *Names[] = {"CPU Fan", "Chassis Fan", "Power Supply Fan"};
  for (size_t I = 0; I < 3; I++) {
    std::vector<uint8_t> F = Fans[I].Formatted;
    // Cleared before the comparison, because the assigned handle is no part of the expected bytes.
    F[2] = F[3] = 0;  // handles are the service's
    EXPECT_EQ(F, Expected[I]) << I;
    EXPECT_EQ(Fans[I].Strings, std::vector<std::string>{Names[I]}) << I;
  }
}

// Adds the records one after the other from the shared template, so a type or name left over from
// the call before would show. Kind 7 stands for one the table does not list.
TEST_F(FanCheckTest, EachKindReportsItsOwnCode) {
  const struct {
    uint8_t Kind;
    uint32_t Code;
    uint8_t Type;
    const char *Name;
  } kKinds[] = {{FAN_KIND_CPU, POST_MSG_CPU_FAN, 5, "CPU Fan"},
                {FAN_KIND_FRONT_CHASSIS, POST_MSG_FRONT_CHASSIS_FAN, 6, "Front Chassis Fan"},
                {FAN_KIND_REAR_CHASSIS, POST_MSG_REAR_CHASSIS_FAN, 6, "Rear Chassis Fan"},
                {FAN_KIND_POWER_SUPPLY, POST_MSG_PSU_FAN, 7, "Power Supply Fan"},
                {FAN_KIND_CHASSIS, POST_MSG_CHASSIS_FAN, 6, "Chassis Fan"},
                {7, POST_MSG_CPU_OR_CHASSIS_FAN, 3, "Fan"}};
  Host::InstallFanConfig(*Core, {0, 0, 0, 0});
  for (const auto &K : kKinds) {
    EXPECT_EQ(FanMessageCode(K.Kind), K.Code) << int(K.Kind);
    ASSERT_EQ(AddCoolingDeviceRecord(K.Kind, COOLING_STATUS_CRITICAL), EFI_SUCCESS);
    // The newest record is the one just added.
    Record R = Records().back();
    // 0xA0 is the critical status 5 moved to the top three bits.
    EXPECT_EQ(R.Formatted[6], uint8_t(0xA0 | K.Type)) << int(K.Kind);
    EXPECT_EQ(R.Strings, std::vector<std::string>{K.Name});
  }
}

TEST_F(FanCheckTest, UnknownKindFailureReportsCpuOrChassisFan) {
  Host::InstallFanConfig(*Core, {7, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE});
  Monitor->FailFan(0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(FanReports(), std::vector<uint32_t>{POST_MSG_CPU_OR_CHASSIS_FAN});
  auto Fans = RecordsOf(SMBIOS_TYPE_COOLING_DEVICE);
  ASSERT_EQ(Fans.size(), 1u);
  // Critical status 5 with the general fan type 3: 0xA0 | 3 = 0xA3.
  EXPECT_EQ(Fans[0].Formatted[6], 0xA3);
  EXPECT_EQ(Fans[0].Strings, std::vector<std::string>{"Fan"});
}

TEST_F(FanCheckTest, AFanThatNeverAnswersIsPolledToTheBoundThenFailed) {
  Host::InstallFanConfig(*Core, {FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE});
  // With neither a count nor a fault, no round can decide, and the loop runs to its end.
  Monitor->EmptySlot(0);
  uint32_t Rounds = 0;
  Board.Ec->OnHostRead([&](uint16_t Address) {
    // The low tachometer byte is read once a round, so its reads count the rounds.
    if (Address == HwMonitorEcRegs::TachLow(0)) Rounds++;
  });
  // Tracing is switched off because this run makes about a quarter of a million EC reads.
  M->trace().EnableAll(false);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Rounds, FAN_CHECK_ROUNDS);
  // Pins the number itself, since the comparison above would follow any change of the constant.
  EXPECT_EQ(FAN_CHECK_ROUNDS, 62501u);
  EXPECT_EQ(FanReports(), std::vector<uint32_t>{POST_MSG_CPU_FAN});
}

TEST_F(FanCheckTest, AFaultBitWithACountIsAskedAgainUntilItSettles) {
  Host::InstallFanConfig(*Core, {FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE});
  Monitor->FitFan(0, 0x0900);
  Board.Ec->SetRam(HwMonitorEcRegs::kFanFailedLow, 0x01);  // a stale fault while the count shows
  int Rounds = 0;
  Board.Ec->OnHostRead([&](uint16_t Address) {
    // Clears the fault during the count read of round 5, when that round has already taken its
    // fault bits.
    if (Address == HwMonitorEcRegs::TachLow(0) && ++Rounds == 5) Board.Ec->SetRam(HwMonitorEcRegs::kFanFailedLow, 0);
  });
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Rounds, 6);  // the fault bits are read before the count: the round after the change sees it
  EXPECT_TRUE(FanReports().empty());
}

TEST_F(FanCheckTest, WithoutFanConfigurationNothingIsCheckedButTheTextsAreThere) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(RecordsOf(SMBIOS_TYPE_COOLING_DEVICE).empty());
  // The provider is installed before the configuration is looked for, so it is there without one.
  EXPECT_EQ(Providers().size(), 1u);
}

TEST_F(FanCheckTest, WithoutTheStatusCodeProtocolTheRecordsAreStillAdded) {
  // The board is built again on a core without the status code protocol. The services that hang on
  // the old core are dropped with it and made anew on the new one.
  Core.reset();
  Smbios.reset();
  Hii.reset();
  Host::DxeCore::Config Config;
  Config.InstallStatusCode = false;
  Core = std::make_unique<Host::DxeCore>(Config);
  Hii = std::make_unique<Host::HiiDatabase>(*Core);
  Smbios = std::make_unique<Host::SmbiosService>(*Core);
  // The globals still point at the tables of the old core and have to follow before the driver
  // runs.
  gST = Core->SystemTable();
  gBS = Core->BootServices();
  gRT = Core->RuntimeServices();
  Host::InstallFanConfig(*Core, {FAN_KIND_CPU, FAN_KIND_NONE, FAN_KIND_NONE, FAN_KIND_NONE});
  Monitor->FailFan(0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(Core->StatusCodes().empty());
  auto Fans = RecordsOf(SMBIOS_TYPE_COOLING_DEVICE);
  ASSERT_EQ(Fans.size(), 1u);
  // The failure still shows in the record, where critical status 5 and chip fan type 5 give 0xA5.
  EXPECT_EQ(Fans[0].Formatted[6], 0xA5);
}

TEST_F(FanCheckTest, TheExplanationComesWithTheFirstCodeLineOnly) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  Texts First = Ask(POST_MSG_CPU_FAN);
  EXPECT_EQ(First.Status, EFI_SUCCESS);
  EXPECT_EQ(First.Body, u"Fan Detection Error.\r\n");
  EXPECT_EQ(First.CodeLine, u"900-CPU Fan Not Detected.\r\nCPU fan is not connected or may have malfunctioned.\r\n");
  EXPECT_EQ(First.Prompt, u"\r\nPress ENTER to continue");
  // On the second request the explanation is gone, and the line break before it as well.
  EXPECT_EQ(Ask(POST_MSG_CPU_FAN).CodeLine, u"900-CPU Fan Not Detected.");
  // Each row has its own flag.
  EXPECT_EQ(Ask(POST_MSG_PSU_FAN).CodeLine,
            u"90E-Power Supply Fan Not Detected.\r\nPower Supply fan is not connected or may have malfunctioned.\r\n");
  // This code has no explanation, even on its first request.
  EXPECT_EQ(Ask(POST_MSG_FAN_FAILURE).CodeLine, u"90B-Fan Failure.");
}

// The request made in manufacturing mode does not use up the row's flag: after the mode is
// switched off, the next request still brings the explanation.
TEST_F(FanCheckTest, ManufacturingModeNeverGetsTheExplanation) {
  Manufacturing->On = true;
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Ask(POST_MSG_CHASSIS_FAN).CodeLine, u"901-Chassis Fan Not Detected.");
  Manufacturing->On = false;
  EXPECT_EQ(Ask(POST_MSG_CHASSIS_FAN).CodeLine,
            u"901-Chassis Fan Not Detected.\r\nChassis fan is not connected or may have malfunctioned.\r\n");
}

TEST_F(FanCheckTest, ProviderAnswersForItsOwnCodesOnlyAndNeedsACodeLine) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  auto All = Providers();
  ASSERT_EQ(All.size(), 1u);
  CHAR16 *Line = nullptr;
  // A code outside the driver's table is refused, which leaves it to another provider.
  EXPECT_EQ(All[0]->GetMessageText(0xF0A9A900, "en-US", nullptr, &Line, nullptr), EFI_NOT_FOUND);
  // The code line is the one text a caller must ask for.
  EXPECT_EQ(All[0]->GetMessageText(POST_MSG_CPU_FAN, "en-US", nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Body and prompt may be left out.
  ASSERT_EQ(All[0]->GetMessageText(POST_MSG_REAR_CHASSIS_FAN, nullptr, nullptr, &Line, nullptr), EFI_SUCCESS);
  // Finding the text at position 0 is a test for the beginning of the line; the explanation
  // follows it on this first request.
  EXPECT_EQ(std::u16string(Line).rfind(u"901-Chassis Fan Not Detected.(Rear)", 0), 0u);
  // The returned text is pool memory that belongs to the caller.
  gBS->FreePool(Line);
}

}  // namespace
