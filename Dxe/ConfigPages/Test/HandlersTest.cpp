// The question handlers that do not prompt for passwords.
#include "ConfigPagesFixture.h"

#include <Guid/FactoryData.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PasswordStore.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupExitPrompt.h>
#include <Register/RtcRegs.h>
#include <Services/SetupAppStandIn.h>
#include <Services/SetupFormStandIns.h>

#include <cstring>

namespace {

SETUP_CALLBACK_ARGS Args(UINT16 Id) {
  SETUP_CALLBACK_ARGS A = {};
  A.QuestionId = Id;
  return A;
}

SETUP_QUESTION_HANDLER HandlerOf(UINT16 Id) {
  for (size_t I = 0; I < mQuestionHandlerCount; I++)
    if (mQuestionHandlerTable[I].QuestionId == Id) return mQuestionHandlerTable[I].Handler;
  return nullptr;
}

// Runs the handler; true when it ended the boot with a cold reset.
bool EndsInColdReset(UINT16 Id, EFI_STATUS *Status = nullptr) {
  SETUP_CALLBACK_ARGS A = Args(Id);
  try {
    EFI_STATUS S = HandlerOf(Id)(&A);
    if (Status) *Status = S;
  } catch (const Host::BootEnded &End) {
    return End.Kind == Host::BootEndKind::ColdReset;
  }
  return false;
}

BOOLEAN gSaveAnswer;
BOOLEAN EFIAPI SaveAndExit() { return gSaveAnswer; }
BOOLEAN EFIAPI ExitWithChoice() { return TRUE; }
SETUP_EXIT_PROMPT_PROTOCOL mPrompt = {SaveAndExit, ExitWithChoice};

EFI_STATUS EFIAPI RecordOnly(CONST CHAR16 *, UINT8 *IsSet) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI AdminSet(CONST CHAR16 *, CONST CHAR16 *, UINTN *, UINT8 *, UINT8 *IsSet) {
  *IsSet = 1;
  return EFI_SUCCESS;
}

}  // namespace

TEST_F(ConfigPagesTest, DefaultsAndExitActionsResetColdEvenWithoutTheirServices) {
  EXPECT_TRUE(EndsInColdReset(0x1004));
  EXPECT_TRUE(EndsInColdReset(0x1005));
  EXPECT_TRUE(EndsInColdReset(0x1006));
  // Save and exit: only when the prompt says so.
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  EXPECT_FALSE(EndsInColdReset(0x1007, &Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gSetupExitPromptProtocolGuid, EFI_NATIVE_INTERFACE, &mPrompt),
            EFI_SUCCESS);
  gSaveAnswer = FALSE;
  EXPECT_FALSE(EndsInColdReset(0x1007, &Status));
  gSaveAnswer = TRUE;
  EXPECT_TRUE(EndsInColdReset(0x1007));
}

TEST_F(ConfigPagesTest, FastBootAndOptionRomQuestionsWriteTheExtendedCmosBank) {
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_BootOptions", {0, 0, 1, 0, 0, 0});
  SETUP_CALLBACK_ARGS A = Args(0x3002);
  ASSERT_EQ(HandlerOf(0x3002)(&A), EFI_SUCCESS);
  EXPECT_EQ(ExtendedCmos(0x6B) & 1, 1);
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_BootOptions", {0, 0, 0, 0, 0, 0});
  ASSERT_EQ(HandlerOf(0x3002)(&A), EFI_SUCCESS);
  EXPECT_EQ(ExtendedCmos(0x6B) & 1, 0);
  M->cmos().SetByte(0x80 | 0x6B, 0xF1);
  A = Args(0x3001);
  ASSERT_EQ(HandlerOf(0x3001)(&A), EFI_SUCCESS);
  EXPECT_EQ(ExtendedCmos(0x6B), 0xF0);
  // Option-ROM management: F3's request in the bank, in this order, then a cold reset.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gSetupExitPromptProtocolGuid, EFI_NATIVE_INTERFACE, &mPrompt),
            EFI_SUCCESS);
  M->trace().Clear();
  EXPECT_TRUE(EndsInColdReset(0xF001));
  EXPECT_EQ(ExtendedCmos(0x6D), 0x0D);
  EXPECT_EQ(ExtendedCmos(0x6C), 0);
  EXPECT_EQ(ExtendedCmos(0x6E), 0);
  std::vector<uint8_t> Indexes;
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Io}))
    if (E.Write && E.Address == RtcRegs::kExtendedIndexPort) Indexes.push_back(uint8_t(E.Value));
  std::vector<uint8_t> Order;
  for (uint8_t I : Indexes)
    if (I >= 0x6C && I <= 0x6E && (Order.empty() || Order.back() != I)) Order.push_back(I);
  ASSERT_GE(Order.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(Order.begin(), Order.begin() + 3), (std::vector<uint8_t>{0x6D, 0x6C, 0x6E}));
}

// Discarded changes (the browser's named event, or "Ignore Changes and Exit")
// put back the fast-boot bit as it stood before the first handler changed it,
// whatever the handlers wrote since; the other bits of the byte stay as they are.
TEST_F(ConfigPagesTest, DiscardingPutsTheFastBootBitBack) {
  struct Case {
    const char *Name;
    uint8_t Before;
    std::vector<UINT16> Questions;  // handlers run, each after Fast Boot was toggled
    bool ByIgnoreChanges;           // 0x1006 instead of the named event
    uint8_t AfterDiscard;
  };
  const Case Cases[] = {
      {"fast boot switched on", 0x00, {0x3002}, false, 0x00},
      {"switched on, off, on", 0x00, {0x3002, 0x3002, 0x3002}, false, 0x00},
      {"fast boot switched off", 0x01, {0x3002}, false, 0x01},
      {"launch policy changed", 0xF1, {0x3001}, false, 0xF1},
      {"fast boot switched on, ignore changes", 0x40, {0x3002}, true, 0x40},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    M->cmos().SetByte(0x80 | 0x6B, C.Before);
    bool On = (C.Before & 1) == 0;
    for (UINT16 Id : C.Questions) {
      Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_BootOptions", {0, 0, uint8_t(On ? 1 : 0), 0, 0, 0});
      SETUP_CALLBACK_ARGS A = Args(Id);
      ASSERT_EQ(HandlerOf(Id)(&A), EFI_SUCCESS);
      On = !On;
    }
    EXPECT_NE(ExtendedCmos(0x6B), C.Before);
    // Another byte of the bank written meanwhile keeps its value.
    M->cmos().SetByte(0x80 | 0x6B, uint8_t(ExtendedCmos(0x6B) | 0x80));
    if (C.ByIgnoreChanges) {
      EXPECT_TRUE(EndsInColdReset(0x1006));
    } else {
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gSetupChangesDiscardedEventGuid, EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
      ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &gSetupChangesDiscardedEventGuid, nullptr), EFI_SUCCESS);
    }
    EXPECT_EQ(ExtendedCmos(0x6B), uint8_t(C.AfterDiscard | 0x80));
  }
}

// Every way out of setup leaves the fast-boot bit as the settings it keeps:
// restoring the security defaults and every discard put it back as setup
// found it; applying defaults sets it from the Fast Boot setting the defaults
// service has just stored (here one other than the toggled value), or, with
// no service to apply them, puts it back too. The other bits of the byte stay.
TEST_F(ConfigPagesTest, EveryExitLeavesTheFastBootBitAsSaved) {
  constexpr UINT16 kDiscardEvent = 0;
  struct Case {
    const char *Name;
    UINT16 Exit;  // question id, or the browser's discard event
    uint8_t Before;
    bool DefaultsService;
    uint8_t StoredByDefaults;  // Fast Boot as the defaults service writes it
    uint8_t After;
  };
  const Case Cases[] = {
      {"restore security defaults", 0x201C, 0x80, true, 0, 0x80},
      {"restore security defaults, Yes", 0x201D, 0x81, true, 0, 0x81},
      {"ignore changes and exit", 0x1006, 0x80, true, 0, 0x80},
      {"discard event", kDiscardEvent, 0x81, true, 0, 0x81},
      {"custom defaults store Fast Boot off", 0x1004, 0x80, true, 0, 0x80},
      {"custom defaults store Fast Boot on", 0x1004, 0x81, true, 1, 0x81},
      {"factory defaults store Fast Boot on", 0x1005, 0x80, true, 1, 0x81},
      {"factory defaults store Fast Boot off", 0x1005, 0x81, true, 0, 0x80},
      {"custom defaults without the service", 0x1004, 0x81, false, 0, 0x81},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    if (C.DefaultsService) {
      Host::SetupDefaultsScript &Defaults = Host::InstallSetupDefaults(*Core);
      Defaults.Applies = [this, Stored = C.StoredByDefaults](const std::string &Member) {
        if (Member != "RestoreSecurityDefaults") PutVariable(u"QX_BootOptions", gSetupOptionsVariableGuid, {1, 0, Stored, 0, 1, 1});
      };
    }
    // Setup starts with the stored setting as the bit says; the user toggles Fast Boot.
    const uint8_t Found = C.Before & 1;
    PutVariable(u"QX_BootOptions", gSetupOptionsVariableGuid, {1, 0, Found, 0, 1, 1});
    M->cmos().SetByte(0x80 | 0x6B, C.Before);
    Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_BootOptions", {1, 0, uint8_t(Found ^ 1), 0, 1, 1});
    SETUP_CALLBACK_ARGS A = Args(0x3002);
    ASSERT_EQ(HandlerOf(0x3002)(&A), EFI_SUCCESS);
    ASSERT_EQ(ExtendedCmos(0x6B), uint8_t(C.Before ^ 1));
    if (C.Exit == kDiscardEvent) {
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gSetupChangesDiscardedEventGuid, EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
      ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &gSetupChangesDiscardedEventGuid, nullptr), EFI_SUCCESS);
    } else {
      EXPECT_TRUE(EndsInColdReset(C.Exit));
    }
    EXPECT_EQ(ExtendedCmos(0x6B), C.After);
  }
}

// Without a handler's write, a discard leaves the bank alone.
TEST_F(ConfigPagesTest, DiscardingWithoutAFastBootChangeWritesNothing) {
  M->cmos().SetByte(0x80 | 0x6B, 0x01);
  M->trace().Clear();
  EXPECT_TRUE(EndsInColdReset(0x1006));
  EXPECT_EQ(ExtendedCmos(0x6B), 0x01);
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Io}))
    EXPECT_FALSE(E.Write && E.Address == RtcRegs::kExtendedIndexPort && E.Value == 0x6B);
}

TEST_F(ConfigPagesTest, FastBootWithoutTheBrowserCopyIsNotFound) {
  SETUP_CALLBACK_ARGS A = Args(0x3002);
  EXPECT_EQ(HandlerOf(0x3002)(&A), EFI_NOT_FOUND);
}

TEST_F(ConfigPagesTest, EditingAFieldChangesOnlyTheBrowserCopy) {
  InstallDialogService();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> Mud(390, 0);
  std::memcpy(Mud.data() + 66, u"OLD", 6);  // SKU Number
  Hii->SetBrowserStore(gFactoryDataVariableGuid, u"QX_MUD", Mud);
  InputAnswer = u"NEWSKU";
  SETUP_CALLBACK_ARGS A = Args(0x100B);
  ASSERT_EQ(HandlerOf(0x100B)(&A), EFI_SUCCESS);
  const std::vector<uint8_t> &Copy = *Hii->BrowserStore(gFactoryDataVariableGuid, u"QX_MUD");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Copy.data() + 66)), u"NEWSKU");
  EXPECT_EQ(Copy[0], 0);
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Title, u"SKU Number");
  EXPECT_EQ(Dialogs[0].MaxLength, 48);
  EXPECT_EQ(Dialogs[0].Lines[2], u"Current Setting: OLD");
  EXPECT_EQ(Dialogs[0].Grayed.back(), 1);  // the clear note
  EXPECT_TRUE(Variable(u"QX_MUD", gFactoryDataVariableGuid).empty());
  // Missing browser copy.
  A = Args(0x2000);
  EXPECT_EQ(HandlerOf(0x2000)(&A), EFI_NOT_FOUND);
}

TEST_F(ConfigPagesTest, AFeatureByteThatFailsTheCheckLeavesTheBrowserCopy) {
  InstallDialogService();
  InstallSmmCommunication();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> Feature(500, 0);
  Feature[0] = 'Z';
  Hii->SetBrowserStore(gFactoryDataVariableGuid, u"FactoryConfig", Feature);
  InputAnswer = u"BADBYTE";
  SmmHandler = [](const EFI_GUID &, std::vector<uint8_t> &Payload) {
    UINT64 Crc = UINT64(EFI_CRC_ERROR);
    std::memcpy(Payload.data() + 16, &Crc, 8);
    return true;
  };
  SETUP_CALLBACK_ARGS A = Args(0x1008);
  EXPECT_EQ(HandlerOf(0x1008)(&A), EFI_CRC_ERROR);
  EXPECT_EQ(*Hii->BrowserStore(gFactoryDataVariableGuid, u"FactoryConfig"), Feature);
  ASSERT_EQ(SmmStrings.size(), 1u);
  EXPECT_EQ(SmmStrings[0], u"BADBYTE");
  EXPECT_EQ(SmmMessages[0][0], FACTORY_DATA_CHECK_FEATURE_BYTE);
  ASSERT_EQ(Dialogs.size(), 2u);
  EXPECT_EQ(Dialogs[1].Title, u"Feature Byte");
  EXPECT_EQ(Dialogs[1].Lines, (std::vector<std::u16string>{u"Invalid Feature Byte - CRC failed"}));
  EXPECT_EQ(Dialogs[1].Items, (std::vector<std::u16string>{u"OK"}));
}

TEST_F(ConfigPagesTest, AnAdministratorPasswordWithoutItsDialogRefusesTheSecurityDefaults) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  static PASSWORD_STORE_PROTOCOL Store = {};
  Store.GetPasswordRecord = AdminSet;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gPasswordStoreProtocolGuid, EFI_NATIVE_INTERFACE, &Store),
            EFI_SUCCESS);
  EXPECT_FALSE(CheckAdminPassword());
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  EXPECT_FALSE(EndsInColdReset(0x201C, &Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  // With SmcInProgress the check passes at once.
  PutVariable(u"SmcInProgress", gSetupOptionsVariableGuid, {1}, 6);
  EXPECT_TRUE(CheckAdminPassword());
}

TEST_F(ConfigPagesTest, TheJumperCheckRefusesWhenThePolicyNeedsItAndNoAnswerCame) {
  InstallDialogService();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> Options(15, 0);
  Options[11] = 1;
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_SecurityOptions", Options);
  EXPECT_EQ(CheckClearPasswordJumper(), EFI_INVALID_PARAMETER);  // no SMM at all
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Title, u"Clear Password Jumper Error");
  EXPECT_EQ(Dialogs[0].Items, (std::vector<std::u16string>{u"Confirm"}));
  EXPECT_EQ(Dialogs[0].Lines.size(), 3u);
  Options[11] = 0;
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_SecurityOptions", Options);
  EXPECT_EQ(CheckClearPasswordJumper(), EFI_SUCCESS);
}

// With SMM answering the query: the policy off allows a password whatever the
// jumper; the policy on allows it only with the jumper in place (answer 0),
// and refuses any other answer with the message, before any password dialog.
TEST_F(ConfigPagesTest, TheJumperCheckFollowsTheSmmAnswer) {
  InstallDialogService();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  InstallSmmCommunication();
  uint8_t Answer = 0;
  SmmHandler = [&](const EFI_GUID &Guid, std::vector<uint8_t> &Payload) {
    if (!CompareGuid(&Guid, &gPlatformQuerySmmCommGuid) || Payload[0] != PLATFORM_QUERY_JUMPER_STATE) return false;
    Payload[1] = Answer;
    return true;
  };
  struct Case {
    uint8_t Policy, Answer;
    EFI_STATUS Status;
  };
  const Case Cases[] = {{0, 0, EFI_SUCCESS},
                        {0, 1, EFI_SUCCESS},
                        {1, 0, EFI_SUCCESS},
                        {1, 1, EFI_INVALID_PARAMETER},
                        {1, 0x80, EFI_INVALID_PARAMETER}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "policy " << int(C.Policy) << ", answer " << int(C.Answer));
    std::vector<uint8_t> Options(15, 0);
    Options[11] = C.Policy;
    Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_SecurityOptions", Options);
    Answer = C.Answer;
    Dialogs.clear();
    SmmMessages.clear();
    EXPECT_EQ(CheckClearPasswordJumper(), C.Status);
    ASSERT_EQ(SmmMessages.size(), 1u);
    EXPECT_EQ(SmmMessages[0][0], PLATFORM_QUERY_JUMPER_STATE);
    ASSERT_EQ(Dialogs.size(), C.Status == EFI_SUCCESS ? 0u : 1u);
    if (!Dialogs.empty()) EXPECT_EQ(Dialogs[0].Title, u"Clear Password Jumper Error");
  }
  // The create handler stops at a refusal: no password dialog follows.
  Dialogs.clear();
  SETUP_CALLBACK_ARGS A = Args(0x2027);
  EXPECT_EQ(HandlerOf(0x2027)(&A), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Title, u"Clear Password Jumper Error");
}

TEST_F(ConfigPagesTest, DiagnosticsAndFirmwareUpdateStartTheirApplications) {
  // Without the applications the page carries on all the same.
  SETUP_CALLBACK_ARGS A = Args(0x1001);
  EXPECT_EQ(HandlerOf(0x1001)(&A), EFI_SUCCESS);
  A = Args(0x1002);
  EXPECT_EQ(HandlerOf(0x1002)(&A), EFI_SUCCESS);
  Host::FvAppRecord &Apps = Host::AddFvApps(*Core);
  A = Args(0x1001);
  EXPECT_EQ(HandlerOf(0x1001)(&A), EFI_SUCCESS);
  A = Args(0x1002);
  EXPECT_EQ(HandlerOf(0x1002)(&A), EFI_SUCCESS);
  ASSERT_EQ(Apps.Starts.size(), 2u);
  EXPECT_EQ(Apps.Starts[0].App, "DiagnosticsApp");
  EXPECT_TRUE(Apps.Starts[0].Options.empty());
  EXPECT_EQ(Apps.Starts[1].App, "FirmwareUpdateApp");
  std::vector<uint8_t> Update(24, 0);
  Update[0] = 0x17;
  EXPECT_EQ(Apps.Starts[1].Options, Update);
  A = Args(0x1003);
  EXPECT_EQ(HandlerOf(0x1001)(&A), EFI_INVALID_PARAMETER);
}
