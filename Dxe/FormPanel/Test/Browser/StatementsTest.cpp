// Statement classes, conditions, filters and callbacks, links, subtitles
// and texts.
#include "BrowserFixture.h"

#include <Services/StatementFilterStandIn.h>

using qx::ifr::FormPackageBuilder;
using qx::ifr::Value;

namespace {

constexpr EFI_QUESTION_ID kFirst = 0x1001;
constexpr EFI_QUESTION_ID kSecond = 0x1002;

// The main form set (class 193, store "Setup" id 1 of 16 bytes, two
// checkboxes at offsets 0 and 1) with Body in its first form.
std::vector<uint8_t> MainFormSet(const std::function<void(FormPackageBuilder &)> &Body,
                                 const std::function<void(FormPackageBuilder &)> &More = nullptr) {
  FormPackageBuilder b;
  b.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  b.Class(193);
  b.VarStore(kStoreGuid, 1, 16, "Setup");
  b.BeginForm(1, 0x11);
  b.Checkbox({.Prompt = 0x12, .Id = kFirst, .VarStoreId = 1, .VarOffset = 0});
  b.Checkbox({.Prompt = 0x12, .Id = kSecond, .VarStoreId = 1, .VarOffset = 1});
  Body(b);
  b.End();
  if (More) More(b);
  b.End();
  return b.Package();
}

Strings Common() {
  Strings T = Texts({{0x11, u"First form"}, {0x12, u"Check"}, {0x13, u"Second form"}});
  T[0x10] = {{"en-US", u"Main"}, {"fr-FR", u"Principal"}};
  for (EFI_STRING_ID Id = 0x20; Id < 0x2E; ++Id) {
    std::u16string Text = u"Statement ";
    Text += char16_t(u'A' + (Id - 0x20));
    T[Id] = {{"en-US", Text}, {"fr-FR", Text}};
  }
  T[0x2E] = {{"en-US", u"   "}, {"fr-FR", u"   "}};
  T[0x2F] = {{"en-US", u"Some help"}, {"fr-FR", u"Aide"}};
  return T;
}

// The statement of Form whose prompt (or option) string id is Prompt.
STATEMENT *ByPrompt(FORM_RECORD *Form, UINT16 Prompt) {
  for (UINT32 K = 0; K < Form->StatementCount; ++K) {
    STATEMENT *S = Form->Statements[K];
    STATEMENT_INFO Info;
    if (!EFI_ERROR(GetStatementInfo(S, &Info)) && Info.PromptId == Prompt) {
      if (Info.VarStoreName != nullptr) FreePool(Info.VarStoreName);
      return S;
    }
  }
  return nullptr;
}

STATEMENT_STATE StateOf(STATEMENT *S) {
  STATEMENT_STATE State = {};
  EXPECT_EQ(GetStatementState(S, &State), EFI_SUCCESS);
  return State;
}

}  // namespace

struct StatementTest : BrowserTest {
  // Loads the main form set (with its driver) through the full start.
  FORM_RECORD *Load(const std::function<void(FormPackageBuilder &)> &Body, bool Text = false,
                    const std::function<void(FormPackageBuilder &)> &More = nullptr) {
    Start(Text);
    Driver = &NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0)}});
    AddFormSet(MainFormSet(Body, More), Common(), Driver);
    EXPECT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
    EXPECT_EQ(mFormsetCount, 1);
    EXPECT_GE(mFormsets[0]->FormCount, 1);
    mNav.Form = mFormsets[0]->Forms[0];
    return mFormsets[0]->Forms[0];
  }
  UINT8 *Store() { return GetVarStoreBuffer(1); }
  FormDriver *Driver = nullptr;
};

TEST_F(StatementTest, ClassTableGivesStatementsOnlyToShownOpcodes) {
  EXPECT_EQ(ClassOf(0x22), nullptr);
  EXPECT_EQ(ClassOf(EFI_IFR_VARSTORE_OP), nullptr);
  EXPECT_EQ(ClassOf(EFI_IFR_VARSTORE_EFI_OP), nullptr);
  EXPECT_EQ(ClassOf(0x27), nullptr);
  EXPECT_EQ(ClassOf(0xFF), nullptr);
  for (UINT8 Empty : {EFI_IFR_IMAGE_OP, EFI_IFR_PASSWORD_OP, EFI_IFR_STRING_OP, EFI_IFR_DISABLE_IF_OP,
                      EFI_IFR_INCONSISTENT_IF_OP, EFI_IFR_AND_OP, EFI_IFR_REFRESH_OP}) {
    ASSERT_NE(ClassOf(Empty), nullptr) << int(Empty);
    EXPECT_EQ(ClassOf(Empty)->Create, nullptr) << int(Empty);
  }
  EXPECT_EQ(ClassOf(EFI_IFR_ACTION_OP)->Render, nullptr);  // an ACTION is driven as a REF
  EXPECT_NE(OptionClassTable[EFI_IFR_ONE_OF_OPTION_OP], nullptr);
  EXPECT_EQ(OptionClassTable[EFI_IFR_ONE_OF_OP], nullptr);
}

TEST_F(StatementTest, OptionsKeepTheFirstValueByteAndAreCollectedUpToTheirEnd) {
  FORM_RECORD *Form = Load([](FormPackageBuilder &b) {
    b.BeginOneOf({.Prompt = 0x20, .Id = 0x1003, .VarStoreId = 1, .VarOffset = 2}, {.Width = 2});
    b.Option(0x21, Value::U16(0x0102));
    b.Option(0x22, Value::U16(0x0304), 0x04);
    b.End();
    b.BeginOneOf({.Prompt = 0x23, .Id = 0x1004, .VarStoreId = 1, .VarOffset = 4}, {.Width = 1});
    b.Option(0x24, Value::U8(7));
    b.End();
  });
  // The one-of stands right before its options.
  auto *First = reinterpret_cast<ONE_OF_OPTION_STATEMENT *>(ByPrompt(Form, 0x21));
  ASSERT_NE(First, nullptr);
  UINT32 At = 0;
  while (Form->Statements[At] != &First->Base) ++At;
  ASSERT_EQ(Form->Statements[At - 1]->Opcode, EFI_IFR_ONE_OF_OP);
  EXPECT_EQ(First->Value, 0x02);
  EXPECT_EQ(reinterpret_cast<ONE_OF_OPTION_STATEMENT *>(ByPrompt(Form, 0x22))->OptionFlags, 0x04);
  UINT8 Count = 0;
  ONE_OF_OPTION_STATEMENT **Options = nullptr;
  ASSERT_EQ(CollectOptions(Form->Statements[At - 1], &Count, &Options), EFI_SUCCESS);
  ASSERT_EQ(Count, 2);
  EXPECT_EQ(Options[0], First);
  EXPECT_EQ(std::u16string(Options[1]->Option.Text), u"Statement C");
  EXPECT_NE(Options[1]->NormalImage.Pixels, nullptr);
  EXPECT_NE(Options[1]->SelectedImage.Pixels, nullptr);
  EXPECT_NE(Options[1]->HoverImage.Pixels, nullptr);
  FreePool(Options);
}

TEST_F(StatementTest, ConditionsNestAndEachGovernsUpToItsOwnEnd) {
  FORM_RECORD *Form = Load([](FormPackageBuilder &b) {
    b.BeginSuppressIf();  // first == 1 OR second == 2
    b.EqIdVal(kFirst, 1);
    b.EqIdVal(kSecond, 2);
    b.Or();
    b.Text(0x20);
    b.End();
    b.Text(0x21);
    b.BeginGrayOutIf();  // first == 7
    b.EqIdVal(kFirst, 7);
    b.Text(0x22);
    b.BeginGrayOutIf();  // second == 9
    b.EqIdVal(kSecond, 9);
    b.Text(0x23);
    b.End();
    b.Text(0x24);  // still under the outer condition
    b.BeginSuppressIf();  // NOT (second == 9) AND first == 7: nested inside a gray
    b.EqIdVal(kSecond, 9);
    b.Not();
    b.EqIdVal(kFirst, 7);
    b.And();
    b.Text(0x25);
    b.End();
    b.End();
    b.Text(0x26);
    b.BeginSuppressIf();  // NOT alone: the empty stack's FALSE turned TRUE
    b.Not();
    b.Text(0x27);
    b.End();
    b.BeginSuppressIf();  // more ANDs than the stack holds: FALSE
    b.Not();
    for (int K = 0; K < 8; ++K) b.And();
    b.Text(0x28);
    b.End();
  });
  auto Check = [&](std::initializer_list<std::tuple<UINT16, bool, bool>> Expected, const char *When) {
    LayoutPage(Form);
    for (auto [Prompt, Hidden, Grayed] : Expected) {
      STATEMENT *S = ByPrompt(Form, Prompt);
      ASSERT_NE(S, nullptr) << Prompt;
      STATEMENT_STATE State = StateOf(S);
      EXPECT_EQ(bool(State.Hidden), Hidden) << When << " prompt " << std::hex << Prompt;
      EXPECT_EQ(bool(State.Grayed), Grayed) << When << " prompt " << std::hex << Prompt;
    }
  };
  Check({{0x20, false, false}, {0x21, false, false}, {0x22, false, false}, {0x26, false, false},
         {0x27, true, false}, {0x28, false, false}},
        "all zero");
  Store()[1] = 2;
  Check({{0x20, true, false}, {0x21, false, false}}, "second is 2");
  Store()[0] = 1;
  Store()[1] = 0;
  Check({{0x20, true, false}}, "first is 1");
  Store()[0] = 7;
  Check({{0x20, false, false}, {0x22, false, true}, {0x23, false, true}, {0x24, false, true}, {0x25, true, true},
         {0x26, false, false}},
        "first is 7");
  Store()[1] = 9;
  Check({{0x23, false, true}, {0x24, false, true}, {0x25, false, true}}, "first 7, second 9");
  Store()[0] = 0;
  Check({{0x22, false, false}, {0x23, false, true}, {0x24, false, false}, {0x25, false, false}},
        "only the inner gray holds");
}

TEST_F(StatementTest, AValueOutsideItsStoreReadsAsZero) {
  FORM_RECORD *Form = Load([](FormPackageBuilder &b) {
    // A checkbox whose offset lies past the store's 16 bytes (the builder would refuse it).
    b.Raw(EFI_IFR_CHECKBOX_OP, {0x12, 0, 0, 0, 0x05, 0x10, 1, 0, 16, 0, 0, 0}, true);
    b.End();
    b.BeginSuppressIf();
    b.EqIdVal(0x1005, 0);
    b.Text(0x20);
    b.End();
  });
  ASSERT_NE(FindQuestion(mFormsets[0], 0x1005), nullptr);  // listed, though it can make no statement
  EXPECT_EQ(ReadQuestionValue(mFormsets[0], 0x1005), 0u);
  LayoutPage(Form);
  EXPECT_TRUE(StateOf(ByPrompt(Form, 0x20)).Hidden);
}

TEST_F(StatementTest, FiltersHideGrayAndLockAndAFailingFilterChangesNothing) {
  Start();
  Host::StatementFilterScript &First = Host::InstallStatementFilter(*Core);
  Host::StatementFilterScript &Second = Host::InstallStatementFilter(*Core);
  FormDriver &D = NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0)}});
  AddFormSet(MainFormSet([](FormPackageBuilder &b) {
               b.Ref({.Prompt = 0x20}, 2);
               b.Ref({.Prompt = 0x21}, 2);
               b.Ref({.Prompt = 0x22}, 2);
               b.Ref({.Prompt = 0x23}, 2);
               b.Ref({.Prompt = 0x24}, 2);
             }),
             Common(), &D);
  ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  FORM_RECORD *Form = mFormsets[0]->Forms[0];
  First.ByPrompt = {{0x20, Host::FilterVerdict::Hide}, {0x21, Host::FilterVerdict::Gray}};
  Second.ByPrompt = {{0x22, Host::FilterVerdict::Lock}, {0x23, Host::FilterVerdict::Fail}};
  STATEMENT_STATE Hidden = StateOf(ByPrompt(Form, 0x20));
  EXPECT_TRUE(Hidden.Hidden);
  EXPECT_FALSE(Hidden.Selectable);
  STATEMENT_STATE Grayed = StateOf(ByPrompt(Form, 0x21));
  EXPECT_TRUE(Grayed.Grayed);
  EXPECT_FALSE(Grayed.Selectable);  // a grayed statement cannot be chosen
  STATEMENT_STATE Locked = StateOf(ByPrompt(Form, 0x22));
  EXPECT_FALSE(Locked.Hidden);
  EXPECT_FALSE(Locked.Selectable);
  STATEMENT_STATE Failed = StateOf(ByPrompt(Form, 0x23));
  EXPECT_FALSE(Failed.Hidden);
  EXPECT_TRUE(Failed.Selectable);
  EXPECT_TRUE(StateOf(ByPrompt(Form, 0x24)).Selectable);
  EXPECT_FALSE(First.Asked.empty());
  EXPECT_EQ(First.Asked.size(), Second.Asked.size());
  // The accessor fills the 40 bytes: the form set's package and title, the prompt.
  STATEMENT_INFO Info;
  ASSERT_EQ(GetStatementInfo(ByPrompt(Form, 0x24), &Info), EFI_SUCCESS);
  EXPECT_EQ(Info.HiiHandle, mFormsets[0]->HiiHandle);
  EXPECT_EQ(Info.FormSetTitleId, 0x10);
  EXPECT_EQ(Info.FormInfoWord, 0);
  EXPECT_EQ(Info.VarStoreName, nullptr);
  EXPECT_EQ(GetStatementInfo(Form->Statements[0], &Info), EFI_INVALID_PARAMETER);  // the form record has no Describe
  EXPECT_EQ(GetStatementInfo(nullptr, &Info), EFI_INVALID_PARAMETER);
}

TEST_F(StatementTest, RefsAndActionsNavigateAndRunTheirCallback) {
  FORM_RECORD *Form = Load(
      [](FormPackageBuilder &b) {
        b.Ref({.Prompt = 0x20, .Help = 0x2F}, 2);                                 // to form 2
        b.Ref({.Prompt = 0x21, .Id = 0x2001, .Flags = EFI_IFR_FLAG_CALLBACK}, 3);  // no form 3: callback only
        b.Ref({.Prompt = 0x22}, 2, 0, EFI_GUID{});                                 // 33 bytes, zero GUID: by form id
        b.Ref({.Prompt = 0x23}, 1, 0, kOtherFormSetGuid);                          // another form set
        b.Action({.Prompt = 0x24, .Id = 0x2002});                                  // no callback: no statement
        b.Action({.Prompt = 0x25, .Id = 0x2003, .Flags = EFI_IFR_FLAG_CALLBACK});
      },
      false,
      [](FormPackageBuilder &b) {
        b.BeginForm(2, 0x13);
        b.Subtitle(0x26);
        b.End();
      });
  // The other form set, a tab too.
  FormPackageBuilder Other;
  Other.BeginFormSet(kOtherFormSetGuid, 0x10, 0);
  Other.Class(194);
  Other.BeginForm(1, 0x11);
  Other.Subtitle(0x26);
  Other.End();
  Other.End();
  (void)Other;
  FORMSET_RECORD *Main = mFormsets[0];
  ASSERT_EQ(Main->FormCount, 2);
  EXPECT_EQ(ByPrompt(Form, 0x24), nullptr);
  auto *Action = reinterpret_cast<REF_STATEMENT *>(ByPrompt(Form, 0x25));
  ASSERT_NE(Action, nullptr);
  EXPECT_EQ(Action->Base.Opcode, EFI_IFR_REF_OP);
  EXPECT_EQ(Action->FormId, REF_NO_FORM);
  EXPECT_EQ(Action->QuestionId, 0x2003);
  EXPECT_TRUE(IsStatementSelectable(&Action->Base));

  mNav.Form = Form;
  ASSERT_EQ(FollowRef(ByPrompt(Form, 0x20)), EFI_SUCCESS);
  EXPECT_EQ(mNav.Form, Main->Forms[1]);
  mNav.Form = Form;
  FollowRef(ByPrompt(Form, 0x22));
  EXPECT_EQ(mNav.Form, Main->Forms[1]);
  mNav.Form = Form;
  FollowRef(ByPrompt(Form, 0x21));
  EXPECT_EQ(mNav.Form, Form);
  FollowRef(&Action->Base);
  EXPECT_EQ(mNav.Form, Form);
  EXPECT_EQ(Driver->Callbacks, (std::vector<UINT16>{0x2001, 0x2003}));
  FollowRef(ByPrompt(Form, 0x23));  // no such form set loaded: nothing
  EXPECT_EQ(mNav.Form, Form);
  auto *ToOther = reinterpret_cast<REF_STATEMENT *>(ByPrompt(Form, 0x23));
  EXPECT_TRUE(CompareGuid(&ToOther->TargetFormSetGuid, &kOtherFormSetGuid));
}

TEST_F(StatementTest, LinkLooksCarryHitValuesAndAHelpMarkerOnlyWithHelp) {
  FORM_RECORD *Form = Load([](FormPackageBuilder &b) {
    b.Ref({.Prompt = 0x20, .Help = 0x2E}, 2);  // help of spaces
    b.Ref({.Prompt = 0x21, .Help = 0x2F}, 2);
    b.Subtitle(0x22);
    b.Text(0x23, 0, 0x24);
  });
  LayoutPage(Form);
  auto Words = [](STATEMENT *S) {
    std::map<UINT32, size_t> Count;
    for (UINTN K = 0; K < (UINTN)S->HitMask.Height * S->HitMask.Width; ++K) ++Count[S->HitMask.Pixels[K] & 0xFF];
    return Count;
  };
  STATEMENT *Blank = ByPrompt(Form, 0x20);
  STATEMENT *Helped = ByPrompt(Form, 0x21);
  ASSERT_NE(Blank->Bitmap.Pixels, nullptr);
  EXPECT_EQ(Blank->Bitmap.Width, FORM_AREA_WIDTH);
  ASSERT_NE(Blank->HitMask.Pixels, nullptr);
  EXPECT_GT(Words(Blank)[0x26], 0u);
  EXPECT_EQ(Words(Blank).count(0x2E), 0u);
  EXPECT_GT(Words(Helped)[0x2E], 0u);
  // The body's hit word names the statement itself.
  UINT32 Body = 0;
  for (UINTN K = 0; K < (UINTN)Helped->HitMask.Height * Helped->HitMask.Width && Body == 0; ++K)
    if ((Helped->HitMask.Pixels[K] & 0xFF) == 0x26) Body = Helped->HitMask.Pixels[K];
  EXPECT_EQ(LookupHitObject(Body), Helped);
  // The focus and hover looks keep the id.
  ClassOf(EFI_IFR_REF_OP)->RenderFocus(Helped);
  ClassOf(EFI_IFR_REF_OP)->RenderHover(Helped);
  EXPECT_NE(Helped->FocusBitmap.Pixels, nullptr);
  EXPECT_NE(Helped->HoverBitmap.Pixels, nullptr);
  EXPECT_EQ(LookupHitObject(Body), Helped);
  // Subtitles and texts are never selectable and have no hit values.
  for (UINT16 Prompt : {UINT16(0x23)}) {
    STATEMENT *S = ByPrompt(Form, Prompt);
    EXPECT_FALSE(IsStatementSelectable(S));
    EXPECT_EQ(S->HitMask.Pixels, nullptr);
    EXPECT_NE(S->Bitmap.Pixels, nullptr);
  }
}

// In 80x25 a statement takes as many lines as it needs: a prompt with a
// value wraps between words before the value's column, a value wider than
// its field goes on below it (inside its bracket), a line without a value
// wraps at the window's width (an indented one keeps its indent), and only
// a word wider than that is cut.
TEST_F(StatementTest, TextLinesWrapSoNothingIsCut) {
  Strings T = Common();
  auto Put = [&T](EFI_STRING_ID Id, const std::u16string &Text) { T[Id] = {{"en-US", Text}, {"fr-FR", Text}}; };
  Put(0x20, u"Restore the security settings to their factory defaults, clear every password and reset the keys");
  Put(0x21, u"UUID (Universally Unique Identifier)");
  Put(0x22, u"51d0c0de-6000-4001-8000-514d00000001");
  Put(0x23, u"Virtualization Technology for Directed I/O (VTd)");
  Put(0x24, u"BIOS Rollback Policy");
  Put(0x25, u"Unrestricted Rollback to older BIOS");
  Put(0x26, std::u16string(100, u'x'));
  Put(0x27, u"A line with no value may use every column of the window, up to 78");
  Put(0x28, u"    Requires an administrator password, and secure boot enabled, before it can be used");
  Start(true);
  FormDriver &D = NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0)}});
  AddFormSet(MainFormSet([](FormPackageBuilder &b) {
               b.Ref({.Prompt = 0x20}, 2);
               b.Text(0x21, 0, 0x22);
               b.Checkbox({.Prompt = 0x23, .Id = 0x1003, .VarStoreId = 1, .VarOffset = 2});
               b.BeginOneOf({.Prompt = 0x24, .Id = 0x1004, .VarStoreId = 1, .VarOffset = 3}, {.Width = 1});
               b.Option(0x25, Value::U8(0));
               b.End();
               b.Subtitle(0x26);
               b.Text(0x27);
               b.Text(0x28);
             }),
             T, &D);
  ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  FORM_RECORD *Form = mFormsets[0]->Forms[0];
  LayoutPage(Form);
  std::vector<std::u16string> Lines;
  for (UINT32 K = 0; K < Form->TextLineCount; ++K) {
    std::u16string Line(reinterpret_cast<const char16_t *>(Form->TextLines) + K * 78, 78);
    while (!Line.empty() && Line.back() == u' ') Line.pop_back();
    Lines.push_back(Line);
  }
  const std::u16string Value(44, u' ');
  const std::vector<std::u16string> Expected = {
      u"Check" + std::u16string(39, u' ') + u"[ ]",
      u"Check" + std::u16string(39, u' ') + u"[ ]",
      u"[Restore the security settings to their factory defaults, clear every password",
      u" and reset the keys]",  // inside its bracket
      u"UUID (Universally Unique Identifier)" + std::u16string(8, u' ') + u"51d0c0de-6000-4001-8000-",
      Value + u"514d00000001",
      u"Virtualization Technology for Directed I/O  [ ]",
      u"(VTd)",
      u"BIOS Rollback Policy" + std::u16string(24, u' ') + u"[Unrestricted Rollback to older",
      Value + u" BIOS]",
      std::u16string(78, u'x'),
      std::u16string(22, u'x'),
      u"A line with no value may use every column of the window, up to 78",
      u"    Requires an administrator password, and secure boot enabled, before it can",
      u"    be used",  // an indented text keeps its indent
  };
  EXPECT_EQ(Lines, Expected);
  // Each statement starts on its own first line; the next one follows its last.
  STATEMENT *Box = ByPrompt(Form, 0x23);
  ASSERT_NE(Box, nullptr);
  EXPECT_EQ(Box->Row, 6u);
  EXPECT_EQ(StatementHeight(Box), 2u);
  EXPECT_EQ(ByPrompt(Form, 0x24)->Row, 8u);
}

// Dropping the form sets gives back every buffer their questions took:
// laid out, a question holds its prompt and help texts, its pictures and
// its option list. Load, lay out and drop again and again, and the arena
// holds what it held after the first round.
TEST_F(StatementTest, DroppingTheFormSetsFreesWhatTheirQuestionsHold) {
  Load([](FormPackageBuilder &b) {
    b.Checkbox({.Prompt = 0x20, .Help = 0x2F, .Id = 0x1003, .VarStoreId = 1, .VarOffset = 2});
    b.BeginOneOf({.Prompt = 0x21, .Help = 0x2F, .Id = 0x1004, .VarStoreId = 1, .VarOffset = 3}, {.Width = 1});
    b.Option(0x22, Value::U8(0));
    b.Option(0x23, Value::U8(1));
    b.End();
    b.Numeric({.Prompt = 0x24, .Id = 0x1005, .VarStoreId = 1, .VarOffset = 4}, {.Width = 1, .Max = 9, .Step = 1});
    b.Date({.Prompt = 0x25, .Id = 0x1006, .VarStoreId = 1, .VarOffset = 5});
    b.Time({.Prompt = 0x26, .Id = 0x1007, .VarStoreId = 1, .VarOffset = 9});
    b.BeginOrderedList({.Prompt = 0x27, .Id = 0x1008, .VarStoreId = 1, .VarOffset = 12}, 2);
    b.Option(0x22, Value::U8(1));
    b.Option(0x23, Value::U8(2));
    b.End();
  });
  Host::MemoryRange &Arena = Host::Machine::Get().arena().Main();
  auto Round = [&] {
    for (UINT16 F = 0; F < mFormsets[0]->FormCount; ++F) {
      mNav.Form = mFormsets[0]->Forms[F];
      EXPECT_EQ(LayoutPage(mNav.Form), EFI_SUCCESS);
    }
    mNav.Form = nullptr;
    FreeAllFormsets();
    EXPECT_EQ(LoadAllFormsets(), EFI_SUCCESS);
    return std::pair<size_t, size_t>(Arena.LivePoolAllocations(), Arena.FreePageCount());
  };
  const auto First = Round();
  for (int Again = 2; Again <= 4; ++Again) EXPECT_EQ(Round(), First) << "round " << Again;
}

struct LanguageTest : StatementTest, ::testing::WithParamInterface<bool> {};

TEST_P(LanguageTest, CallbackChangingTheLanguageRenamesTabsAndExitTexts) {
  bool Text = GetParam();
  FORM_RECORD *Form = Load([](FormPackageBuilder &b) {
    b.Action({.Prompt = 0x20, .Id = 0x2003, .Flags = EFI_IFR_FLAG_CALLBACK});
  }, Text);
  Driver->OnCallback = [this](UINT16) { SetLanguage("fr-FR"); };
  std::u16string EnglishSave = mUiTexts.SaveAnswer;
  EXPECT_EQ(std::u16string(mTabFormsets[0]->Title.Text), u"Main");
  mNav.Form = Form;
  STATEMENT *Action = Form->Statements[Form->StatementCount - 1];
  ASSERT_EQ(Action->Opcode, EFI_IFR_REF_OP);
  FollowRef(Action);
  EXPECT_EQ(Driver->Callbacks, (std::vector<UINT16>{0x2003}));
  EXPECT_EQ(std::u16string(mTabFormsets[0]->Title.Text), u"Principal");
  EXPECT_NE(std::u16string(mUiTexts.SaveAnswer), EnglishSave);
  if (Text) {
    EXPECT_NE(Row(0).find(u"Principal"), std::u16string::npos);
  } else {
    ASSERT_EQ(mScreen->TabCount, 1);
    EXPECT_NE(mScreen->Tabs[0].Normal.Pixels, nullptr);
  }
  // The exit prompt shows the new texts (the old ones are gone).
  Key(5, 0, CHAR_CARRIAGE_RETURN);  // its default: stay
  EXPECT_FALSE(ConfirmExitWithChoice());
  // A callback that leaves the language alone changes nothing.
  Driver->OnCallback = nullptr;
  CHAR16 *Before = mUiTexts.SaveAnswer;
  FormsetCallbackEntry(mFormsets[0], 0x2003);
  EXPECT_EQ(mUiTexts.SaveAnswer, Before);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, LanguageTest, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Text" : "Graphics"; });
