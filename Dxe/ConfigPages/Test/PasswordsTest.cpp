// Creating and changing passwords against the platform's password store and
// dialog stand-ins; every typed password must reach FreePool wiped.
#include "ConfigPagesFixture.h"

#include <Services/SetupFormStandIns.h>

#include <cstring>

namespace {

// Linear search of the handler table by question id; an id the table lacks gives nullptr.
SETUP_QUESTION_HANDLER HandlerOf(UINT16 Id) {
  for (size_t I = 0; I < mQuestionHandlerCount; I++)
    if (mQuestionHandlerTable[I].QuestionId == Id) return mQuestionHandlerTable[I].Handler;
  return nullptr;
}

// Runs the handler with just the id filled in. The result of HandlerOf is not checked, so Id must
// be in the table.
EFI_STATUS Question(UINT16 Id) {
  SETUP_CALLBACK_ARGS A = {};
  A.QuestionId = Id;
  return HandlerOf(Id)(&A);
}

}  // namespace

// Fixture around three scripts: a test queues typed answers, runs a question, then reads what the
// scripts recorded. Plain message boxes land in Dialogs, while password prompts and policy notices
// are recorded in PwDialog.
class PasswordsTest : public ConfigPagesTest {
 protected:
  void SetUp() override {
    ConfigPagesTest::SetUp();
    InstallDialogService();
    Store = &Host::InstallPasswordStore(*Core);
    PwDialog = &Host::InstallPasswordDialog(*Core);
    Notify = &Host::InstallPasswordChangeNotify(*Core);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    // Byte 11 is the jumper policy. It must be zero here: no SMM communication is installed, so
    // with the policy on, the create handlers would stop at the jumper error before prompting.
    Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_SecurityOptions", std::vector<uint8_t>(15, 0));
  }
  // These checks run after each test and come before the base TearDown, since they still read Core
  // and Store. The 14 bytes searched for are the seven UTF-16 characters of a typed password
  // without its terminator.
  void TearDown() override {
    // The streamed front() is evaluated only on failure, when the list has an entry.
    EXPECT_TRUE(Core->SecretViolations().empty()) << Core->SecretViolations().front();
    // The text never appears in a record handed out.
    for (const auto &R : Store->RecordsHandedOut)
      for (const char16_t *Typed : {u"Secret1", u"Other22"})
        EXPECT_EQ(std::search(R.begin(), R.end(), reinterpret_cast<const uint8_t *>(Typed),
                              reinterpret_cast<const uint8_t *>(Typed) + 14),
                  R.end());
    ConfigPagesTest::TearDown();
  }
  // Appends to the queue without clearing it, so an answer left over from an earlier question
  // would come before the new ones.
  void Answer(std::initializer_list<const char16_t *> Texts) {
    for (const char16_t *T : Texts) PwDialog->Answers.push_back({T, EFI_SUCCESS});
  }
  // Flattens the lines of the dialogs recorded since the last clear, so comparing with a single
  // line also shows that no second message text appeared.
  std::vector<std::u16string> MessageLines() const {
    std::vector<std::u16string> Out;
    for (const DialogRecord &D : Dialogs) Out.insert(Out.end(), D.Lines.begin(), D.Lines.end());
    return Out;
  }

  // Set in SetUp from the scripts installed on Core; the fixture does not delete them.
  Host::PasswordStoreScript *Store = nullptr;
  Host::PasswordDialogScript *PwDialog = nullptr;
  Host::PasswordNotifyScript *Notify = nullptr;
};

TEST_F(PasswordsTest, CreatingAPasswordSetsItPendingAndNotifies) {
  Answer({u"Secret1", u"Secret1"});
  EXPECT_EQ(Question(0x2027), EFI_SUCCESS);
  EXPECT_TRUE(Store->Matches(u"AdminPW", u"Secret1"));
  // Matches sees the pending password, IsCommitted does not: the handler sets it, and a later save
  // commits it.
  EXPECT_FALSE(Store->IsCommitted(u"AdminPW"));
  EXPECT_TRUE(mPasswordChangedFlag);
  ASSERT_EQ(Notify->Calls.size(), 1u);
  EXPECT_EQ(Notify->Calls[0], (std::pair<std::u16string, bool>{u"AdminPW", true}));
  ASSERT_EQ(PwDialog->Prompts.size(), 2u);
  EXPECT_EQ(PwDialog->Prompts[0].Title, u"BIOS Administrator Password");
  EXPECT_EQ(PwDialog->Prompts[0].Lines, (std::vector<std::u16string>{u"Enter BIOS Administrator Password"}));
  EXPECT_EQ(PwDialog->Prompts[1].Lines, (std::vector<std::u16string>{u"Please re-enter your password to confirm"}));
  EXPECT_EQ(PwDialog->Prompts[0].MaxLength, 32);
  // The next save completes the change.
  PutVariable(u"QX_SetupLanguage", gSetupOptionsVariableGuid, {0, 0});
  // The routed byte is the 00 already stored, in a variable unrelated to passwords, so the commit
  // comes from the save itself and not from a changed setting.
  std::u16string Config = ConfigHdr(gSetupOptionsVariableGuid, u"QX_SetupLanguage") + u"&OFFSET=0&WIDTH=1&VALUE=00";
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(mSetupFormsets[0].ConfigAccess.RouteConfig(&mSetupFormsets[0].ConfigAccess, (EFI_STRING)Config.c_str(), &Progress),
            EFI_SUCCESS);
  EXPECT_TRUE(Store->IsCommitted(u"AdminPW"));
  EXPECT_FALSE(mPasswordChangedFlag);
}

TEST_F(PasswordsTest, CreationCases) {
  struct Case {
    const char *What;
    std::vector<const char16_t *> Entries;
    std::vector<EFI_STATUS> Statuses;
    const char16_t *Message;  // expected message line, nullptr: none
    bool Set;
  };
  // Statuses left out count as EFI_SUCCESS and entries left out as empty text. A cancel expects no
  // message, unlike a mismatch or an empty pair.
  const Case Cases[] = {
      {"differ", {u"Secret1", u"Other22"}, {}, u"Passwords are not the same, Please try again", false},
      {"empty", {u"", u""}, {}, u"Passwords must contain characters.  Please try again.", false},
      {"cancel first", {}, {EFI_ABORTED}, nullptr, false},
      {"cancel second", {u"Secret1"}, {EFI_SUCCESS, EFI_ABORTED}, nullptr, false},
  };
  for (const Case &C : Cases) {
    // The rows share one fixture, so messages and unused answers of the previous row must go
    // first.
    Dialogs.clear();
    PwDialog->Answers.clear();
    // Pads the shorter list. "cancel second" has one entry and two statuses, giving {Secret1,
    // EFI_SUCCESS} and then {empty, EFI_ABORTED}.
    for (size_t I = 0; I < std::max(C.Entries.size(), C.Statuses.size()); I++) {
      PwDialog->Answers.push_back({I < C.Entries.size() ? C.Entries[I] : u"",
                                   I < C.Statuses.size() ? C.Statuses[I] : EFI_SUCCESS});
    }
    // The status is ignored; the store and the dialogs decide the outcome.
    Question(0x2028);
    EXPECT_EQ(Store->IsSet(u"PowerOnPW"), C.Set) << C.What;
    if (C.Message != nullptr) {
      ASSERT_EQ(Dialogs.size(), 1u) << C.What;
      EXPECT_EQ(Dialogs[0].Title, u"POST Power-On Password") << C.What;
      EXPECT_EQ(Dialogs[0].Lines, std::vector<std::u16string>{C.Message}) << C.What;
    } else {
      EXPECT_TRUE(Dialogs.empty()) << C.What;
    }
  }
  EXPECT_TRUE(Notify->Calls.empty());
}

TEST_F(PasswordsTest, CreatingWhenOneExistsShowsNothing) {
  Store->Preset(u"AdminPW", u"Secret1");
  EXPECT_EQ(Question(0x2027), EFI_ALREADY_STARTED);
  EXPECT_TRUE(PwDialog->Prompts.empty());
  // PowerOnPW is not set, so the next refusal comes from the denied write access and not from an
  // existing password.
  Store->WriteAccess = EFI_ACCESS_DENIED;
  EXPECT_EQ(Question(0x2028), EFI_WRITE_PROTECTED);
}

TEST_F(PasswordsTest, APolicyViolationShowsTheNoticeFromTheSecurityOptions) {
  std::vector<uint8_t> Options(15, 0);
  Options[0] = 8;   // minimum length
  Options[3] = 1;   // a number
  Options[6] = 0;   // no spaces
  // The policy goes into the stored variable while the browser copy stays zero, so the 8 in the
  // notice comes from the variable.
  PutVariable(u"QX_SecurityOptions", gSetupOptionsVariableGuid, Options);
  // Both entries agree, which rules out the mismatch message; "short" has five characters and no
  // digit, against a minimum of 8 and a required number.
  Answer({u"short", u"short"});
  EXPECT_EQ(Question(0x2027), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(Store->IsSet(u"AdminPW"));
  ASSERT_EQ(PwDialog->Notices.size(), 1u);
  const auto &N = PwDialog->Notices[0];
  EXPECT_EQ(N.Title, u"Password Policies");
  EXPECT_EQ(N.Buttons, std::vector<std::u16string>{u"OK"});
  EXPECT_EQ(N.Lines, (std::vector<std::u16string>{u"Error : Doesn't meet the Password Policy requirements ",
                                                 u"Please select another password that meets all of the following criteria ",
                                                 u"Password Minimum Length  : 8 characters",
                                                 u"At least one number is required in Administrator and User passwords",
                                                 u"Spaces are NOT allowed.                  "}));
}

TEST_F(PasswordsTest, ChangingToEmptyClearsAndNotifiesFalse) {
  Store->Preset(u"PowerOnPW", u"Secret1");
  // Old password, then the new one twice. An empty pair clears the password here, whereas creation
  // refuses it.
  Answer({u"Secret1", u"", u""});
  EXPECT_EQ(Question(0x2014), EFI_SUCCESS);
  EXPECT_FALSE(Store->IsSet(u"PowerOnPW"));
  ASSERT_EQ(Notify->Calls.size(), 1u);
  EXPECT_EQ(Notify->Calls[0], (std::pair<std::u16string, bool>{u"PowerOnPW", false}));
  // Ignore Changes and Exit drops it again.
  SETUP_CALLBACK_ARGS A = {};
  A.QuestionId = 0x1006;
  // The handler ends in a reset, which the host reports by throwing BootEnded; the expectations
  // below still run and see the old password back.
  EXPECT_THROW(HandlerOf(0x1006)(&A), Host::BootEnded);
  EXPECT_TRUE(Store->IsSet(u"PowerOnPW"));
  EXPECT_EQ(Store->Dropped, 1u);
}

TEST_F(PasswordsTest, ChangingWithAWrongOldPasswordIsInvalid) {
  Store->Preset(u"AdminPW", u"Secret1");
  // One answer is enough, as a wrong old password ends the question before a new one is asked for.
  Answer({u"Other22"});
  Question(0x2015);
  EXPECT_EQ(MessageLines(), std::vector<std::u16string>{u"Invalid Password"});
  EXPECT_EQ(Dialogs[0].Title, u"Change BIOS Administrator Password");
  Dialogs.clear();
  // The old password is right this time, so the message comes from the two new entries differing.
  Answer({u"Secret1", u"Other22", u"Secret1"});
  Question(0x2015);
  EXPECT_EQ(MessageLines(), std::vector<std::u16string>{u"Passwords are not the same, Please try again"});
  Answer({u"Secret1", u"Other22", u"Other22"});
  EXPECT_EQ(Question(0x2015), EFI_SUCCESS);
  EXPECT_TRUE(Store->Matches(u"AdminPW", u"Other22"));
  EXPECT_TRUE(mPasswordChangedFlag);
}

TEST_F(PasswordsTest, TheAdministratorCheckGuardsTheSecurityDefaults) {
  Host::SetupDefaultsScript &Defaults = Host::InstallSetupDefaults(*Core);
  Store->Preset(u"AdminPW", u"Secret1");
  Answer({u"Other22"});
  // A refused check still returns EFI_SUCCESS, so the empty call list is what shows that the
  // defaults were not restored.
  EXPECT_EQ(Question(0x201C), EFI_SUCCESS);
  EXPECT_TRUE(Defaults.Calls.empty());
  EXPECT_EQ(MessageLines(), std::vector<std::u16string>{u"Invalid Password"});
  PwDialog->Answers.push_back({u"", EFI_ABORTED});  // cancel: quietly refused
  Dialogs.clear();
  EXPECT_EQ(Question(0x201D), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  Answer({u"Secret1"});
  // The right password lets the handler go on to the reset, so the call and the drop checked below
  // happened before the boot ended.
  EXPECT_THROW(Question(0x201C), Host::BootEnded);
  ASSERT_EQ(Defaults.Calls.size(), 1u);
  EXPECT_EQ(Defaults.Calls[0], (std::pair<std::string, uint32_t>{"RestoreSecurityDefaults", 4}));
  EXPECT_EQ(Store->Dropped, 1u);
}
