// CoverAlertDxe: the decision table over cover mode, sensor, opening, SMM's
// stamp and the administrator password; the opening time and the cover
// status record; the lock; the setup question; the provider's texts.
#include "WarningDxeFixture.h"

#include "CoverAlert.h"

#include <Guid/EventGroup.h>
#include <Guid/SetupOptionsVariable.h>
#include <Protocol/CoverCheckDone.h>

namespace {

// Runs the cover driver's entry point against a scripted firmware environment and checks what it
// leaves behind: reported codes, variables, PCDs, SMBIOS records, the completion marker and the
// provider's texts. The helpers store the cover setting and script the sensor; both have to be in
// place before Run, because that call makes the decisions. The setup-question tests go the other
// way round: Run comes first, since it registers the handler that Dispatch->Invoke calls, and the
// browser data follows. A parameterized suite walks the mode and sensor combinations, and single
// tests cover the lock, the DOS time, the question and the texts.
class CoverAlertTest : public WarningDxeTest {
protected:
  // The stored byte order is sensor, lock engaged, mode, lock kind, which is not the parameter
  // order: SetCover(1, 2, 1, 0) stores {1, 1, 2, 0}.
  void SetCover(uint8_t SensorInstalled, uint8_t Mode, uint8_t LockEngaged = 0, uint8_t LockKind = 0) {
    PutVariable(SMART_COVER_INFO_VARIABLE_NAME, gSetupOptionsVariableGuid, {SensorInstalled, LockEngaged, Mode, LockKind});
  }
  // A variable of the wrong size fails the test but still returns a zeroed structure, so the copy
  // never reads past the bytes.
  SMART_COVER_INFO Cover() const {
    SMART_COVER_INFO Info{};
    auto Bytes = Variable(SMART_COVER_INFO_VARIABLE_NAME, gSetupOptionsVariableGuid);
    EXPECT_EQ(Bytes.size(), 4u);
    if (Bytes.size() == 4) std::memcpy(&Info, Bytes.data(), 4);
    return Info;
  }
  // Returns the live script: a test may still change it before Run and read its call counters
  // afterwards.
  Host::HoodSensorScript &Sensor(bool Installed, bool Opened) {
    Host::HoodSensorScript &S = Host::InstallHoodSensor(*Core);
    S.Installed = Installed;
    S.Opened = Opened;
    return S;
  }
  EFI_STATUS Run() { return CoverAlertInit(gImageHandle, gST); }
  std::vector<uint8_t> State() const { return Variable(HOOD_OPEN_STATE_VARIABLE_NAME, gHoodSensorVariableGuid); }
  std::vector<uint8_t> OpenTime() const { return Variable(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid); }
  // Builds the raw variable content. Fields without a parameter stay zero, so two calls with the
  // same arguments compare equal byte for byte.
  static std::vector<uint8_t> TimeBytes(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute,
                                        uint8_t Second) {
    EFI_TIME T{};
    T.Year = Year;
    T.Month = Month;
    T.Day = Day;
    T.Hour = Hour;
    T.Minute = Minute;
    T.Second = Second;
    std::vector<uint8_t> Out(sizeof(T));
    std::memcpy(Out.data(), &T, sizeof(T));
    return Out;
  }
  // One warning is two codes in this order: the message that waits for ENTER, then the event code.
  const std::vector<Code> kWarning = {{PostMessageEnterContinue, POST_MSG_COVER_REMOVED},
                                      {EFI_ERROR_CODE, CoverRemovedEventCode}};
};

struct CoverCase {
  const char *Name;
  uint8_t Mode;
  bool Installed;
  bool Opened;
  bool AdminPassword;
  int SmmState;           // -1: no LastHoodSensorOpenState variable
  bool Warns;
  uint8_t ModeAfter;
  // When false, the time stored before the run must survive unchanged.
  bool TimeStamped;       // a new LastHoodSensorOpenTime
  int StateAfter;         // -1: absent
  bool Monitor;           // PcdHoodSensorMonitor
  bool NeedsPassword;     // PcdCoverWarnNeedsPassword
  // Differs from ModeAfter where the record has its own values: mode 2 is recorded as 3, and a
  // missing sensor as 0xFF whatever the mode is.
  uint8_t RecordMode;
};

// An open state of 1 means the opening already has its time, so NotifyOpenedStampedBySmm still
// warns and clears the state to 0 but keeps the old time. With state -1 or 0 the warning cases
// stamp a new one. Without a password, mode 2 ends as mode 1 and is recorded as 1.
const CoverCase kCases[] = {
    {"NotifyOpened", 1, true, true, false, -1, true, 1, true, 0, true, false, 1},
    {"NotifyOpenedStampedBySmm", 1, true, true, false, 1, true, 1, false, 0, true, false, 1},
    {"NotifyClosed", 1, true, false, false, -1, false, 1, false, -1, true, false, 1},
    {"PasswordModeWithoutPasswordFallsBack", 2, true, true, false, -1, true, 1, true, 0, true, false, 1},
    {"PasswordModeWithPassword", 2, true, true, true, 0, true, 2, true, 0, true, true, 3},
    {"OffClearsSmmStampSilently", 0, true, true, false, 1, false, 0, false, 0, false, false, 0},
    {"NotifySensorRemoved", 1, false, false, false, -1, true, 1, true, 0, false, false, 0xFF},
};

// GoogleTest finds this overload by argument type and prints the case name instead of the
// structure's bytes.
void PrintTo(const CoverCase &C, std::ostream *Os) { *Os << C.Name; }

class CoverDecisionTest : public CoverAlertTest, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(CoverDecisionTest, ReportsStampsAndRecordsAsTheModeSays) {
  const CoverCase &C = GetParam();
  SetClock();
  SetCover(1, C.Mode);
  if (C.AdminPassword) Passwords->Preset(ADMIN_PASSWORD_NAME, u"Secret1!");
  // A year before the scripted clock's 2026, so a kept time cannot be mistaken for a new stamp.
  const auto OldTime = TimeBytes(2025, 1, 2, 3, 4, 5);
  PutVariable(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid, OldTime);
  if (C.SmmState >= 0) PutVariable(HOOD_OPEN_STATE_VARIABLE_NAME, gHoodSensorVariableGuid, {uint8_t(C.SmmState)});
  Sensor(C.Installed, C.Opened);

  ASSERT_EQ(Run(), EFI_SUCCESS);

  EXPECT_EQ(Codes(), C.Warns ? kWarning : std::vector<Code>{});
  EXPECT_EQ(Cover().Mode, C.ModeAfter);
  if (C.TimeStamped) {
    auto Time = OpenTime();
    ASSERT_EQ(Time.size(), 16u);
    EFI_TIME T;
    std::memcpy(&T, Time.data(), 16);
    EXPECT_EQ(T.Year, 2026);
    EXPECT_EQ(T.Month, 12);
    EXPECT_EQ(T.Day, 15);
    EXPECT_EQ(T.Hour, 9);
    EXPECT_EQ(T.Minute, 41);
  } else {
    EXPECT_EQ(OpenTime(), OldTime);
  }
  if (C.StateAfter < 0) EXPECT_FALSE(HasVariable(HOOD_OPEN_STATE_VARIABLE_NAME, gHoodSensorVariableGuid));
  else EXPECT_EQ(State(), std::vector<uint8_t>{uint8_t(C.StateAfter)});
  EXPECT_EQ(PcdBool(_PCD_TOKEN_PcdHoodSensorMonitor), C.Monitor);
  EXPECT_EQ(PcdBool(_PCD_TOKEN_PcdCoverWarnNeedsPassword), C.NeedsPassword);
  auto Status = RecordsOf(SMBIOS_TYPE_OEM_COVER_STATUS);
  ASSERT_EQ(Status.size(), 1u);
  // Byte 4 is CoverMode, the first byte after the 4-byte SMBIOS header.
  EXPECT_EQ(Status[0].Formatted[4], C.RecordMode);
  EXPECT_TRUE(Core->ProtocolInstalled(gCoverCheckDoneProtocolGuid));
}

INSTANTIATE_TEST_SUITE_P(Cases, CoverDecisionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CoverCase> &I) { return std::string(I.param.Name); });

// The stored flag says a sensor was present while the script says it is gone. In notify mode that
// mismatch warns and the flag stays 1; only the run with mode 0 clears it.
TEST_F(CoverAlertTest, ARemovedSensorKeepsItsInstalledFlagUntilTheModeIsOff) {
  SetCover(1, 1);
  Sensor(false, false);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Cover().SensorInstalled, 1);
  EXPECT_EQ(Codes(), kWarning);
  // Mode off: the removal is taken into the setting, without a warning.
  SetCover(1, 0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Cover().SensorInstalled, 0);
  // The codes add up over both runs, so 2 is still the first run's pair and the second run added
  // none.
  EXPECT_EQ(Codes().size(), 2u);
}

TEST_F(CoverAlertTest, StatusRecordCarriesTheOpeningTimeInDosFormWithTheSecondHalved) {
  PutVariable(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid, TimeBytes(2026, 12, 15, 9, 41, 37));
  SetCover(1, 0);
  Sensor(true, false);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  auto Records = RecordsOf(SMBIOS_TYPE_OEM_COVER_STATUS);
  ASSERT_EQ(Records.size(), 1u);
  const Record &R = Records[0];
  EXPECT_EQ(R.Formatted.size(), 9u);
  EXPECT_TRUE(R.Strings.empty());
  uint32_t Dos;
  // LastOpenTime starts at byte 5 of the packed record (4 header bytes plus CoverMode), which is
  // unaligned, hence the copy.
  std::memcpy(&Dos, &R.Formatted[5], 4);
  // Year 2026 - 1980 = 46 and second 37 / 2 = 18; the odd second is lost.
  EXPECT_EQ(Dos, (46u << 25) | (12u << 21) | (15u << 16) | (9u << 11) | (41u << 5) | 18u);
  // 2107 is the last year that 7 bits can hold: 2107 - 1980 = 127. Second 59 becomes 29.
  EXPECT_EQ(DosDateTime(reinterpret_cast<const EFI_TIME *>(TimeBytes(2107, 1, 1, 0, 0, 59).data())),
            (127u << 25) | (1u << 21) | (1u << 16) | 29u);
}

// The cover is closed and no opening time is stored, so the record must carry the marker value
// instead of a date.
TEST_F(CoverAlertTest, StatusRecordWithoutAnOpeningTime) {
  SetCover(1, 1);
  Sensor(true, false);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  auto R = RecordsOf(SMBIOS_TYPE_OEM_COVER_STATUS);
  ASSERT_EQ(R.size(), 1u);
  uint32_t Dos;
  std::memcpy(&Dos, &R[0].Formatted[5], 4);
  EXPECT_EQ(Dos, COVER_RECORD_NO_TIME);
}

// The stored lock flag is 0 and the sensor reports 1, so the change has to be written back as
// well. The chassis type byte goes from 0x03 to 0x03 | 0x80 = 0x83, which keeps the type in the
// low bits.
TEST_F(CoverAlertTest, EngagedLockOfKind1MarksTheChassisRecord) {
  SetCover(1, 0, 0, 1);
  auto &S = Sensor(true, false);
  S.LockEngaged = true;
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(S.LockActionKind1Calls, 1u);
  EXPECT_EQ(S.LockActionCalls, 0u);
  EXPECT_EQ(Cover().LockEngaged, 1);
  EXPECT_EQ(RecordsOf(3).at(0).Formatted[5], 0x83);
}

TEST_F(CoverAlertTest, EngagedLockOfAnotherKindUsesTheCommonAction) {
  SetCover(1, 0, 1, 0);
  auto &S = Sensor(true, false);
  S.LockEngaged = true;
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(S.LockActionCalls, 1u);
  EXPECT_EQ(RecordsOf(3).at(0).Formatted[5], 0x83);
}

// The script's lock is left released while the setting says engaged: the flag drops to 0, no lock
// action runs, and the chassis byte keeps 0x03.
TEST_F(CoverAlertTest, ReleasedLockLeavesTheChassisRecordAndStoresTheChange) {
  SetCover(1, 0, 1, 0);
  auto &S = Sensor(true, false);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(S.LockActionCalls, 0u);
  EXPECT_EQ(Cover().LockEngaged, 0);
  EXPECT_EQ(RecordsOf(3).at(0).Formatted[5], 0x03);
}

// No sensor is installed here, so the protocol itself is absent, unlike a sensor scripted as not
// installed.
TEST_F(CoverAlertTest, WithoutTheHoodSensorOnlyTheQuestionAndTheMarkerRemain) {
  SetCover(1, 1);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(Providers().empty());
  EXPECT_TRUE(RecordsOf(SMBIOS_TYPE_OEM_COVER_STATUS).empty());
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(Core->ProtocolInstalled(gCoverCheckDoneProtocolGuid));
  ASSERT_EQ(Dispatch->Handlers.size(), 1u);
  EXPECT_EQ(Dispatch->Handlers[0].first, COVER_MODE_QUESTION_ID);
}

TEST_F(CoverAlertTest, ASensorWithoutHoodSupportIsOnlyAskedForTheLock) {
  SetCover(1, 1);
  auto &S = Sensor(true, true);
  // Must be cleared before Run. The script says open, so a query would have led to a warning in
  // mode 1.
  S.Protocol->HoodSensorSupported = FALSE;
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(S.OpenedQueries, 0u);
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(Providers().empty());
}

TEST_F(CoverAlertTest, QuestionTurnsPasswordModeIntoNotifyWithoutAnAdministratorPassword) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME, {1, 0, 2, 0});
  // The handler passes the password lookup's status through: EFI_NOT_FOUND comes back even though
  // the mode byte was changed from 2 to 1.
  EXPECT_EQ(Dispatch->Invoke(COVER_MODE_QUESTION_ID), EFI_NOT_FOUND);
  EXPECT_EQ(*Hii->BrowserStore(gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME),
            (std::vector<UINT8>{1, 0, 1, 0}));

  Passwords->Preset(ADMIN_PASSWORD_NAME, u"Secret1!");
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME, {1, 0, 2, 0});
  EXPECT_EQ(Dispatch->Invoke(COVER_MODE_QUESTION_ID), EFI_SUCCESS);
  EXPECT_EQ(*Hii->BrowserStore(gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME),
            (std::vector<UINT8>{1, 0, 2, 0}));
}

TEST_F(CoverAlertTest, QuestionWithoutBrowserDataOrForAnotherQuestion) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  // No browser data is set, so the handler stops before it looks for a password.
  EXPECT_EQ(Dispatch->Invoke(COVER_MODE_QUESTION_ID), EFI_NOT_FOUND);
  SETUP_CALLBACK_ARGS Args{};
  // One above the served id 0x810B. The handler is called directly so that its own id check is
  // what answers.
  Args.QuestionId = 0x810C;
  EXPECT_EQ(CoverModeQuestionHandler(&Args), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoverModeQuestionHandler(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoverAlertTest, TheAdministratorRecordIsWipedBeforeItsBufferIsFreed) {
  Passwords->Preset(ADMIN_PASSWORD_NAME, u"Secret1!");
  Passwords->MarkRecordsSecret = true;
  SetCover(1, 2);
  Sensor(true, true);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME, {1, 0, 2, 0});
  EXPECT_EQ(Dispatch->Invoke(COVER_MODE_QUESTION_ID), EFI_SUCCESS);
  // One record comes from Run, which checks the password for mode 2, and one from the question.
  EXPECT_EQ(Passwords->RecordsHandedOut.size(), 2u);
  EXPECT_TRUE(Core->SecretViolations().empty());
}

TEST_F(CoverAlertTest, ReadyToBootCallsTheSensorOnce) {
  SetCover(1, 1);
  auto &S = Sensor(true, false);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(S.ReadyToBootCalls, 0u);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr,
                               &gEfiEventReadyToBootGuid, &Event),
            EFI_SUCCESS);
  // Signalling one member of an event group notifies the whole group, so this throwaway event also
  // triggers the driver's own ReadyToBoot handler.
  gBS->SignalEvent(Event);
  EXPECT_EQ(S.ReadyToBootCalls, 1u);
}

TEST_F(CoverAlertTest, ProviderGivesTheCoverTexts) {
  SetCover(1, 1);
  Sensor(true, true);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  Texts T = Ask(POST_MSG_COVER_REMOVED);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Body, u"Cover Removal Warning.\r\n");
  EXPECT_EQ(T.CodeLine, u"903-Computer Cover Has Been Removed Since Last System Startup.");
  EXPECT_EQ(T.Prompt, u"\r\nPress ENTER to continue");
  // A code the provider does not own must be refused, not answered with the cover text.
  EXPECT_EQ(Ask(0xF0AAAA00).Status, EFI_NOT_FOUND);
  // Another language of the package gives its own text.
  EXPECT_EQ(Ask(POST_MSG_COVER_REMOVED, "de-DE").CodeLine,
            u"903-Die Geh\u00E4useabdeckung wurde seit dem letzten Systemstart entfernt.");
}

}  // namespace
