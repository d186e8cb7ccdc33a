// The four generated setup form sets: their shape against the lists they are
// written from (question opcodes and distinct prompts per form, stores per
// set), conditions that resolve in their own set, strings that exist, and
// the visibility rules as the browser's own parser and condition evaluation
// see them over store fixtures.
#include "BrowserFixture.h"

#include "Forms/SetupFormsCommon.h"

#include <Services/BoardSettingStandIn.h>

#include "SetupFormPackages.h"

#include "../../../Tools/FontGenerator/GlyphFontBlob.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace {

using Blob = SetupFormBlob;
const auto &kSets = kSetupFormBlobs;

// The forms package of a blob (after its UINT32 length).
std::pair<const UINT8 *, UINT32> Package(const UINT8 *Blob) {
  UINT32 Total;
  std::memcpy(&Total, Blob, 4);
  return {Blob + 4, Total - 4};
}

uint16_t Read16(const UINT8 *P) { return uint16_t(P[0] | P[1] << 8); }

bool IsQuestion(UINT8 Op) {
  return Op == EFI_IFR_REF_OP || Op == EFI_IFR_ACTION_OP || Op == EFI_IFR_CHECKBOX_OP || Op == EFI_IFR_ONE_OF_OP ||
         Op == EFI_IFR_NUMERIC_OP || Op == EFI_IFR_DATE_OP || Op == EFI_IFR_TIME_OP;
}

// Calls Visit for every opcode of a forms package with the id of the form it lies in (0 outside).
void Walk(const UINT8 *Blob, const std::function<void(const UINT8 *Op, UINT16 Form)> &Visit) {
  auto [P, Length] = Package(Blob);
  UINT16 Form = 0;
  int Depth = 0, FormDepth = -1;
  for (UINT32 Pos = 4; Pos + 2 <= Length;) {
    const UINT8 *Op = P + Pos;
    const UINT8 Size = Op[1] & 0x7F;
    ASSERT_GE(Size, 2);
    if (Op[0] == EFI_IFR_FORM_OP) {
      Form = Read16(Op + 2);
      FormDepth = Depth;
    }
    Visit(Op, Form);
    if (Op[1] & 0x80) ++Depth;
    if (Op[0] == EFI_IFR_END_OP && --Depth == FormDepth) Form = 0, FormDepth = -1;
    Pos += Size;
  }
}

const setupforms::StringTable &EnUs() {
  static const setupforms::StringTable T(ConfigPagesStrings);
  return T;
}

}  // namespace

// Question opcodes and distinct prompts of every form, as the lists give them
// (Main with the vendor-site check on form 10, Port Options with 73 instances
// of each serial resource), and the stores each set declares.
TEST(SetupFormShape, QuestionsPromptsAndStoresPerForm) {
  struct Row {
    int Set;
    UINT16 Form;
    int Questions, Prompts;
  };
  const Row Rows[] = {
      {0, 1, 12, 12},     {0, 2, 1, 1},       {0, 3, 1, 1},       {0, 11, 2, 2},     {0, 6, 2, 2},
      {0, 5, 2, 2},       {0, 4, 2, 2},       {0, 10, 8, 8},      {0, 32785, 5, 5},  {0, 32787, 11, 11},
      {0, 7, 7, 7},       {0, 8, 2, 2},       {0, 9, 2, 2},       {0, 12, 26, 3},    {1, 1, 14, 13},
      {1, 2, 13, 13},     {1, 3, 4, 4},       {1, 12, 5, 5},      {1, 7, 2, 2},      {1, 32800, 3, 2},
      {1, 8, 0, 0},       {1, 9, 8, 8},       {1, 10, 29, 1},     {2, 1, 12, 12},    {2, 13, 2, 2},
      {2, 11, 6, 6},      {2, 2, 13, 12},     {2, 5, 95, 25},     {2, 6, 19, 13},    {2, 7, 671, 84},
      {2, 8, 1, 1},       {2, 9, 0, 0},       {2, 32773, 8, 8},   {2, 32772, 11, 11}, {2, 32774, 22, 22},
      {2, 34817, 131, 16}, {2, 12, 107, 10},  {3, 1, 1, 1},
  };
  const int Totals[] = {83, 78, 1098, 1};
  const size_t Stores[] = {32, 24, 65, 0};
  for (int Set = 0; Set < 4; ++Set) {
    std::map<UINT16, int> Questions;
    std::map<UINT16, std::set<UINT16>> Prompts;
    std::vector<UINT16> FormOrder;
    size_t StoreCount = 0;
    Walk(kSets[Set].Bytes, [&](const UINT8 *Op, UINT16 Form) {
      if (Op[0] == EFI_IFR_FORM_OP) FormOrder.push_back(Form);
      if (Op[0] == EFI_IFR_VARSTORE_OP) ++StoreCount;
      if (Form != 0 && IsQuestion(Op[0])) {
        ++Questions[Form];
        Prompts[Form].insert(Read16(Op + 2));
      }
    });
    int Total = 0;
    for (const Row &R : Rows) {
      if (R.Set != Set) continue;
      EXPECT_EQ(Questions[R.Form], R.Questions) << kSets[Set].Name << " form " << R.Form;
      EXPECT_EQ(int(Prompts[R.Form].size()), R.Prompts) << kSets[Set].Name << " form " << R.Form;
      Total += R.Questions;
    }
    EXPECT_EQ(Total, Totals[Set]) << kSets[Set].Name;
    EXPECT_EQ(StoreCount, Stores[Set]) << kSets[Set].Name;
    // Forms in declaration order, each listed once.
    std::vector<UINT16> Listed;
    for (const Row &R : Rows)
      if (R.Set == Set) Listed.push_back(R.Form);
    EXPECT_EQ(FormOrder, Listed) << kSets[Set].Name;
  }
}

// Every condition names questions of its own form set and stays within what
// the browser evaluates; every string id the packages use has an en-US text.
TEST(SetupFormShape, ConditionsResolveAndStringsExist) {
  std::set<EFI_STRING_ID> Defined;
  {
    // The en-US package: ids 1.. with their blocks.
    const UINT8 *P = ConfigPagesStrings + 4;
    UINT32 InfoOffset;
    std::memcpy(&InfoOffset, P + 8, 4);
    EFI_STRING_ID Id = 1;
    for (UINT32 Pos = InfoOffset; P[Pos] != EFI_HII_SIBT_END;) {
      const UINT8 Type = P[Pos++];
      if (Type == EFI_HII_SIBT_SKIP1) {
        Id = EFI_STRING_ID(Id + P[Pos++]);
      } else if (Type == EFI_HII_SIBT_SKIP2) {
        Id = EFI_STRING_ID(Id + Read16(P + Pos));
        Pos += 2;
      } else {
        ASSERT_EQ(Type, EFI_HII_SIBT_STRING_UCS2);
        while (Read16(P + Pos) != 0) Pos += 2;
        Pos += 2;
        Defined.insert(Id++);
      }
    }
  }
  for (const Blob &B : kSets) {
    std::set<UINT16> Ids;
    std::vector<std::pair<UINT16, UINT16>> Named;  // (question, form)
    std::set<EFI_STRING_ID> Used;
    size_t ConditionLength = 0, Longest = 0;
    bool InCondition = false;
    Walk(B.Bytes, [&](const UINT8 *Op, UINT16 Form) {
      if (IsQuestion(Op[0])) {
        Ids.insert(Read16(Op + 6));
        Used.insert(Read16(Op + 2));
      }
      if (Op[0] == EFI_IFR_FORM_SET_OP || Op[0] == EFI_IFR_FORM_OP || Op[0] == EFI_IFR_SUBTITLE_OP ||
          Op[0] == EFI_IFR_ONE_OF_OPTION_OP)
        Used.insert(Read16(Op + (Op[0] == EFI_IFR_FORM_SET_OP ? 18 : Op[0] == EFI_IFR_FORM_OP ? 4 : 2)));
      if (Op[0] == EFI_IFR_TEXT_OP) {
        Used.insert(Read16(Op + 2));
        if (Read16(Op + 6) != 0) Used.insert(Read16(Op + 6));
      }
      if (Op[0] == EFI_IFR_EQ_ID_VAL_OP) Named.emplace_back(Read16(Op + 2), Form);
      const bool Expression = Op[0] >= EFI_IFR_EQ_ID_VAL_OP && Op[0] <= EFI_IFR_NOT_OP;
      if (Op[0] == EFI_IFR_SUPPRESS_IF_OP || Op[0] == EFI_IFR_GRAY_OUT_IF_OP) {
        InCondition = true;
        ConditionLength = 0;
      } else if (InCondition && Expression) {
        Longest = std::max(Longest, ++ConditionLength);
        EXPECT_NE(Op[0], EFI_IFR_EQ_ID_ID_OP);
        EXPECT_NE(Op[0], EFI_IFR_EQ_ID_VAL_LIST_OP);
      } else {
        InCondition = false;
      }
    });
    for (auto [Question, Form] : Named) EXPECT_TRUE(Ids.count(Question)) << B.Name << " form " << Form << " names "
                                                                          << std::hex << Question;
    EXPECT_LE(Longest, setupforms::kMaxExpressionOpcodes) << B.Name;
    for (EFI_STRING_ID Id : Used) EXPECT_TRUE(Defined.count(Id)) << B.Name << " string " << std::hex << Id;
  }
}

// Every character of every language's setup texts has a glyph in the font the
// setup is drawn with here (the font takes only the ideographs its string
// sources use, the per-language files included), so that no translation
// shows as empty boxes.
TEST(SetupFormShape, EveryLanguagesCharactersHaveGlyphs) {
  QX_GLYPH_FONT_BLOB_HEADER Header;
  std::memcpy(&Header, FormBrowserFont, sizeof(Header));
  ASSERT_EQ(Header.Signature, QX_GLYPH_FONT_BLOB_SIGNATURE);
  std::set<char16_t> Glyphs;
  for (UINT32 Off = Header.GlyphListOffset;;) {
    QX_GLYPH_FONT_BLOB_GLYPH Glyph;
    std::memcpy(&Glyph, FormBrowserFont + Off, sizeof(Glyph));
    if (Glyph.Code == 0) break;
    Glyphs.insert(char16_t(Glyph.Code));
    Off += QxGlyphRecordSize(&Glyph);
  }

  UINT32 Total;
  std::memcpy(&Total, ConfigPagesStrings, 4);
  std::set<std::string> Languages;
  for (UINT32 Off = 4; Off + 4 <= Total;) {
    const UINT8 *P = ConfigPagesStrings + Off;
    const UINT32 Length = P[0] | P[1] << 8 | P[2] << 16;
    ASSERT_GE(Length, 4u);
    Off += Length;
    if (P[3] != EFI_HII_PACKAGE_STRINGS) continue;
    const std::string Language = reinterpret_cast<const char *>(P + 46);
    Languages.insert(Language);
    UINT32 InfoOffset;
    std::memcpy(&InfoOffset, P + 8, 4);
    std::set<char16_t> Missing;
    for (UINT32 Pos = InfoOffset; P[Pos] != EFI_HII_SIBT_END;) {
      const UINT8 Type = P[Pos++];
      if (Type == EFI_HII_SIBT_SKIP1) {
        ++Pos;
      } else if (Type == EFI_HII_SIBT_SKIP2) {
        Pos += 2;
      } else {
        ASSERT_EQ(Type, EFI_HII_SIBT_STRING_UCS2) << Language;
        for (; Read16(P + Pos) != 0; Pos += 2) {
          const char16_t C = char16_t(Read16(P + Pos));
          if (C >= 0x20 && !Glyphs.count(C)) Missing.insert(C);
        }
        Pos += 2;
      }
    }
    EXPECT_TRUE(Missing.empty()) << Language << ": " << Missing.size() << " characters without a glyph, the first U+"
                                 << std::hex << unsigned(*Missing.begin());
  }
  EXPECT_EQ(Languages.size(), 15u);
}

// ---------------------------------------------------------------------------
// The form sets through the browser.

struct SetupForms : BrowserTest {
  void SetUp() override {
    BrowserTest::SetUp();
    Start();
    for (const Blob &B : kSets) {
      std::vector<FormDriver::Store> Stores;
      Walk(B.Bytes, [&](const UINT8 *Op, UINT16) {
        if (Op[0] != EFI_IFR_VARSTORE_OP) return;
        FormDriver::Store S;
        std::memcpy(&S.Guid, Op + 2, sizeof(EFI_GUID));
        for (const UINT8 *C = Op + 22; *C != 0; ++C) S.Name.push_back(char16_t(*C));
        S.Bytes.assign(Read16(Op + 20), 0);
        Stores.push_back(S);
      });
      FormDriver &D = NewDriver(Stores);
      std::vector<UINT8> List = SetupFormPackageList(B);
      EFI_HII_HANDLE Handle = nullptr;
      ASSERT_EQ(Hii->Database()->NewPackageList(Hii->Database(),
                                                reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                                D.Handle, &Handle),
                EFI_SUCCESS);
    }
    ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
    ASSERT_EQ(mFormsetCount, 4);
  }

  FORMSET_RECORD *Set(const EFI_GUID &Guid) {
    for (UINT16 K = 0; K < mFormsetCount; ++K)
      if (CompareGuid(&mFormsets[K]->FormSetGuid, &Guid)) return mFormsets[K];
    return nullptr;
  }
  FORM_RECORD *Form(const EFI_GUID &SetGuid, UINT16 Id) {
    FORMSET_RECORD *S = Set(SetGuid);
    for (UINT16 K = 0; S != nullptr && K < S->FormCount; ++K)
      if (S->Forms[K]->FormId == Id) {
        mNav.Form = S->Forms[K];
        EXPECT_EQ(LayoutPage(S->Forms[K]), EFI_SUCCESS);
        return S->Forms[K];
      }
    ADD_FAILURE() << "no form " << Id;
    return nullptr;
  }
  static void Put(const setupforms::Store &St, UINT16 Byte, UINT8 Value) {
    UINT8 *B = GetVarStoreBuffer(St.Id);
    ASSERT_NE(B, nullptr) << St.Name;
    B[Byte] = Value;
  }

  // One instance of a prompt as the page shows it.
  struct Seen {
    bool Hidden, Grayed;
    std::vector<std::u16string> Options;  // one-of: the option texts in order
    size_t Instance = 0;                   // its place among the prompt's instances
  };
  std::vector<Seen> Instances(FORM_RECORD *F, std::string_view Prompt) {
    const EFI_STRING_ID Id = Prompt.empty() ? EFI_STRING_ID(STR_EMPTY) : EnUs().Find(Prompt);
    std::vector<Seen> Out;
    for (UINT32 K = 0; K < F->StatementCount; ++K) {
      STATEMENT *S = F->Statements[K];
      if (S->Opcode == EFI_IFR_ONE_OF_OPTION_OP) continue;
      STATEMENT_INFO Info;
      if (EFI_ERROR(GetStatementInfo(S, &Info))) continue;
      if (Info.VarStoreName != nullptr) FreePool(Info.VarStoreName);
      if (Info.PromptId != Id) continue;
      STATEMENT_STATE State = {};
      EXPECT_EQ(GetStatementState(S, &State), EFI_SUCCESS);
      Seen One{bool(State.Hidden), bool(State.Grayed), {}, Out.size()};
      if (S->Opcode == EFI_IFR_ONE_OF_OP) {
        UINT8 Count = 0;
        ONE_OF_OPTION_STATEMENT **Options = nullptr;
        EXPECT_EQ(CollectOptions(S, &Count, &Options), EFI_SUCCESS);
        for (UINT8 J = 0; J < Count; ++J) One.Options.push_back(Options[J]->Option.Text);
        if (Options != nullptr) FreePool(Options);
      }
      Out.push_back(One);
    }
    EXPECT_FALSE(Out.empty()) << Prompt;
    return Out;
  }
  // The instances the page shows.
  std::vector<Seen> Shown(FORM_RECORD *F, std::string_view Prompt) {
    std::vector<Seen> Out;
    for (Seen &S : Instances(F, Prompt))
      if (!S.Hidden) Out.push_back(S);
    return Out;
  }
  bool Visible(FORM_RECORD *F, std::string_view Prompt) { return !Shown(F, Prompt).empty(); }
  bool Grayed(FORM_RECORD *F, std::string_view Prompt) {
    auto S = Shown(F, Prompt);
    return !S.empty() && S[0].Grayed;
  }
};

namespace {

// Whether the text line showing Value (its second string) is shown.
bool ValueShown(FORM_RECORD *F, EFI_STRING_ID Value) {
  for (UINT32 K = 0; K < F->StatementCount; ++K) {
    STATEMENT *S = F->Statements[K];
    if (S->Opcode != EFI_IFR_TEXT_OP || reinterpret_cast<TEXT_STATEMENT *>(S)->TextTwo.StringId != Value) continue;
    STATEMENT_STATE State = {};
    EXPECT_EQ(GetStatementState(S, &State), EFI_SUCCESS);
    return !State.Hidden;
  }
  ADD_FAILURE() << "no text line with value " << Value;
  return false;
}

using std::u16string;
using Options = std::vector<u16string>;

}  // namespace

using namespace setupforms;

// With SetupMiscMemFlags all zero, as the setup driver writes it at start:
// the edit lock greys what it covers and leaves its exceptions alone.
TEST_F(SetupForms, TheEditLockAndItsExceptions) {
  struct Case {
    const EFI_GUID *Set;
    UINT16 Form;
    const char *Prompt;
    bool Hidden, LockedGray, UnlockedGray;
  };
  const Case Cases[] = {
      {&gSetupMainFormsetGuid, 1, "Update System BIOS", false, true, false},
      {&gSetupMainFormsetGuid, 10, "BIOS Rollback Policy", false, true, false},
      {&gSetupMainFormsetGuid, 10, "Allow BIOS Updates Using a Network", false, false, false},
      {&gSetupMainFormsetGuid, 8, "Asset Tracking Number", false, true, false},
      {&gSetupSecurityFormsetGuid, 1, "Create BIOS Administrator Password", false, true, false},
      {&gSetupSecurityFormsetGuid, 1, "Change BIOS Administrator Password", true, true, false},
      {&gSetupSecurityFormsetGuid, 1, "Create POST Power-On Password", false, false, false},
      {&gSetupSecurityFormsetGuid, 1, "Password Policies", false, true, true},  // no password yet
      {&gSetupSecurityFormsetGuid, 1, "Physical Presence Interface", false, true, false},
      {&gSetupSecurityFormsetGuid, 2, "Prompt for Admin password on F9 (Boot Menu)", false, false, false},
      {&gSetupSecurityFormsetGuid, 3, "TPM Device", false, true, false},
      {&gSetupSecurityFormsetGuid, 3, "TPM State", false, true, true},  // SecurtiyMemFlags 0 is 0
      {&gSetupAdvancedFormsetGuid, 2, "Startup Delay (sec.)", false, false, false},
      {&gSetupAdvancedFormsetGuid, 2, "Fast Boot", false, true, false},
      {&gSetupAdvancedFormsetGuid, 6, "Integrated Video", true, true, true},  // no graphics bytes either
      {&gSetupAdvancedFormsetGuid, 6, "Video memory size", true, true, true},
      {&gSetupAdvancedFormsetGuid, 6, "Wake On LAN", false, true, false},
      {&gSetupAdvancedFormsetGuid, 7, "Restrict USB Devices", false, false, false},
      {&gSetupAdvancedFormsetGuid, 32773, "Deep sleep", true, true, true},  // no deep-sleep support
      {&gSetupAdvancedFormsetGuid, 32773, "Runtime Power Management", false, true, false},
      {&gSetupAdvancedFormsetGuid, 34817, "PCIE Port Enable", false, false, false},
      {&gSetupAdvancedFormsetGuid, 11, "Enable MS UEFI CA key", false, true, true},  // own condition only
  };
  for (bool Unlocked : {false, true}) {
    Put(st::SetupMiscMemFlags, 0, Unlocked ? 1 : 0);
    for (const Case &C : Cases) {
      FORM_RECORD *F = Form(*C.Set, C.Form);
      ASSERT_NE(F, nullptr);
      auto All = Instances(F, C.Prompt);
      const bool Hidden = std::all_of(All.begin(), All.end(), [](const Seen &S) { return S.Hidden; });
      EXPECT_EQ(Hidden, C.Hidden) << C.Prompt << (Unlocked ? " unlocked" : " locked");
      if (!Hidden)
        EXPECT_EQ(Grayed(F, C.Prompt), Unlocked ? C.UnlockedGray : C.LockedGray)
            << C.Prompt << (Unlocked ? " unlocked" : " locked");
    }
  }
}

// The byte settings that change which lines a family shows, and with which options.
TEST_F(SetupForms, FamiliesFollowTheirBytes) {
  Put(st::SetupMiscMemFlags, 0, 1);  // settings unlocked
  // Serial resources: ports A and B present.
  Put(st::PlatformSupport, 18, 1);
  Put(st::PlatformSupport, 19, 1);
  FORM_RECORD *Ports = Form(gSetupAdvancedFormsetGuid, 7);
  ASSERT_EQ(Shown(Ports, "I/O Address A").size(), 1u);
  EXPECT_TRUE(Shown(Ports, "I/O Address C").empty());  // port C absent
  Put(st::LockLegacyResources, 0, 1);                  // A at 3F8
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  auto B = Shown(Ports, "I/O Address B");
  ASSERT_EQ(B.size(), 1u);
  EXPECT_EQ(B[0].Options, (Options{u"Auto", u"2F8", u"3E8", u"2E8"}));
  Put(st::LockLegacyResources, 2, 2);  // B at 2F8
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  auto A = Shown(Ports, "I/O Address A");
  ASSERT_EQ(A.size(), 1u);
  EXPECT_EQ(A[0].Options, (Options{u"Auto", u"3F8", u"3E8", u"2E8"}));
  auto Irq = Shown(Ports, "Interrupt A");
  ASSERT_EQ(Irq.size(), 1u);
  EXPECT_EQ(Irq[0].Options, (Options{u"Auto", u"IRQ 3", u"IRQ 4", u"IRQ 5", u"IRQ 10"}));

  // Expansion slots: line 1 present, labelled by byte 7.
  Put(st::ExpansionSlotInfo, 1, 1);
  Put(st::ExpansionSlotInfo, 7, 6);
  FORM_RECORD *System = Form(gSetupAdvancedFormsetGuid, 5);
  auto X16 = Shown(System, "PCI Express x16 Slot 1");
  ASSERT_EQ(X16.size(), 1u);
  EXPECT_EQ(X16[0].Instance, 1u);  // the line-1 instance, which writes ExpansionSlotConfig byte 1
  EXPECT_TRUE(Shown(System, "Expansion Slot 0").empty());

  // USB: a Front group of one port shows the group and no port line; three ports show lines 1-3.
  Put(st::ExUsbPortImplementation2, 0, 1);
  Put(st::ExUsbPortImplementation2, 1, 1);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_TRUE(Visible(Ports, "Front USB Ports"));
  EXPECT_FALSE(Visible(Ports, "  Front USB Port 1"));
  EXPECT_FALSE(Visible(Ports, "  Front USB Port 2"));
  Put(st::ExUsbPortImplementation2, 1, 3);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  for (const char *Line : {"  Front USB Port 1", "  Front USB Port 2", "  Front USB Port 3"})
    EXPECT_TRUE(Visible(Ports, Line)) << Line;
  EXPECT_FALSE(Visible(Ports, "  Front USB Port 4"));
  EXPECT_TRUE(Grayed(Ports, "  Front USB Port 1"));  // the group is off
  Put(st::ExUsbPortConfig2, 0, 1);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_FALSE(Grayed(Ports, "  Front USB Port 1"));

  // SATA: port 2 as mSATA.
  Put(st::SataPortImplemented, 2, 1);
  Put(st::SataPortImplemented, 3, 1);
  Put(st::SataPortImplemented, 6, 2);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_FALSE(Visible(Ports, "SATA2"));
  EXPECT_TRUE(Visible(Ports, "SATA3"));
  auto Msata = Shown(Ports, "mSATA");
  ASSERT_EQ(Msata.size(), 1u);
  EXPECT_EQ(Msata[0].Instance, 2u);
}

TEST_F(SetupForms, VideoMemoryPowerLossAndCoverSensorInstances) {
  Put(st::SetupMiscMemFlags, 0, 1);
  Put(st::UmaVideoMemory, 1, 1);
  struct Row {
    UINT8 Code;
    Options Expected;
  };
  const Row Rows[] = {
      {1, {u"32 MB", u"64 MB"}},
      {3, {u"32 MB", u"64 MB", u"128 MB", u"256 MB"}},
      {5, {u"32 MB", u"64 MB", u"128 MB", u"256 MB", u"512 MB", u"1024 MB"}},
      {240, {u"Auto", u"128 MB", u"256 MB", u"512 MB"}},
      {129, {u"64 MB", u"128 MB", u"256 MB", u"512 MB"}},
      {7, {}},  // no instance for an unknown code
  };
  for (const Row &R : Rows) {
    Put(st::UmaVideoMemory, 2, R.Code);
    auto V = Shown(Form(gSetupAdvancedFormsetGuid, 6), "Video memory size");
    if (R.Expected.empty()) {
      EXPECT_TRUE(V.empty()) << int(R.Code);
    } else {
      ASSERT_EQ(V.size(), 1u) << int(R.Code);
      EXPECT_EQ(V[0].Options, R.Expected) << int(R.Code);
    }
  }

  // "After Power Loss": the single greyed "Power On" while keyboard power-on is set.
  auto Loss = Shown(Form(gSetupAdvancedFormsetGuid, 2), "After Power Loss");
  ASSERT_EQ(Loss.size(), 1u);
  EXPECT_EQ(Loss[0].Options, (Options{u"Power Off", u"Power On", u"Previous State"}));
  Put(st::PwrOnFromKBPort, 0, 1);
  Loss = Shown(Form(gSetupAdvancedFormsetGuid, 2), "After Power Loss");
  ASSERT_EQ(Loss.size(), 1u);
  EXPECT_EQ(Loss[0].Options, (Options{u"Power On"}));
  EXPECT_TRUE(Loss[0].Grayed);

  // "Cover Removal Sensor": hidden without a sensor; the password option needs an administrator password.
  FORM_RECORD *Cover = Form(gSetupSecurityFormsetGuid, 32800);
  EXPECT_TRUE(Shown(Cover, "Cover Removal Sensor").empty());
  Put(st::SmartCoverInfo, 0, 1);
  auto Sensor = Shown(Form(gSetupSecurityFormsetGuid, 32800), "Cover Removal Sensor");
  ASSERT_EQ(Sensor.size(), 1u);
  EXPECT_EQ(Sensor[0].Options, (Options{u"Disabled", u"Notify user"}));
  Put(st::SetupMiscMemFlags, 1, 1);
  Sensor = Shown(Form(gSetupSecurityFormsetGuid, 32800), "Cover Removal Sensor");
  ASSERT_EQ(Sensor.size(), 1u);
  EXPECT_EQ(Sensor[0].Options, (Options{u"Disabled", u"Notify user", u"Administrator password"}));
  EXPECT_TRUE(Visible(Form(gSetupSecurityFormsetGuid, 1), "Change BIOS Administrator Password"));
  EXPECT_FALSE(Grayed(Form(gSetupSecurityFormsetGuid, 1), "Password Policies"));
}

TEST_F(SetupForms, SystemInformationLines) {
  FORM_RECORD *Advanced = Form(gSetupMainFormsetGuid, 3);
  EXPECT_FALSE(ValueShown(Advanced, STR_MEMSLOT_44));
  Put(st::QxCpuFlags, 0, 1);
  Put(st::QxCpuFlags, 2, 2);
  Put(st::SetupMemFlags, 1, 3);
  Advanced = Form(gSetupMainFormsetGuid, 3);
  EXPECT_TRUE(ValueShown(Advanced, STR_MEMSLOT_44));
  EXPECT_TRUE(ValueShown(Advanced, STR_MEMSLOT_45));
  EXPECT_FALSE(ValueShown(Advanced, STR_MEMSLOT_46));
  EXPECT_FALSE(ValueShown(Advanced, STR_MEMSLOT_4C));  // processor 2 absent
  // Three feature-byte lines.
  EXPECT_TRUE(ValueShown(Advanced, STR_SYSINFO_0F));
  EXPECT_TRUE(ValueShown(Advanced, STR_SYSINFO_10));
  EXPECT_TRUE(ValueShown(Advanced, STR_SYSINFO_11));
  EXPECT_FALSE(ValueShown(Advanced, STR_SYSINFO_12));
  // The basic page: no feature byte, board id or CT number, and the link.
  FORM_RECORD *Basic = Form(gSetupMainFormsetGuid, 2);
  EXPECT_FALSE(ValueShown(Basic, STR_SYSINFO_0F));
  EXPECT_FALSE(ValueShown(Basic, STR_SYSINFO_16));
  EXPECT_TRUE(Visible(Basic, "Show Advanced System Information"));
  Put(st::SetupMemFlags, 2, 1);
  Basic = Form(gSetupMainFormsetGuid, 2);
  EXPECT_TRUE(ValueShown(Basic, STR_SYSINFO_16));
  EXPECT_FALSE(Visible(Basic, "Show Advanced System Information"));
}

namespace {

std::vector<Host::FormPackageBlob> FormBlobs() {
  std::vector<Host::FormPackageBlob> Out;
  for (const Blob &B : kSets) Out.push_back(B.Bytes);
  return Out;
}

// The stores the four sets declare, by name.
std::map<std::u16string, setupforms::Store> DeclaredStores() {
  std::map<std::u16string, setupforms::Store> Out;
  for (const Blob &B : kSets)
    Walk(B.Bytes, [&](const UINT8 *Op, UINT16) {
      if (Op[0] != EFI_IFR_VARSTORE_OP) return;
      std::u16string Name;
      for (const UINT8 *C = Op + 22; *C != 0; ++C) Name.push_back(char16_t(*C));
      static std::vector<std::unique_ptr<EFI_GUID>> Guids;  // the records point at their GUID
      Guids.push_back(std::make_unique<EFI_GUID>());
      std::memcpy(Guids.back().get(), Op + 2, sizeof(EFI_GUID));
      Out[Name] = {nullptr, Read16(Op + 18), Read16(Op + 20), Guids.back().get()};
    });
  return Out;
}

}  // namespace

// The board stand-in's first-boot variables: each missing store of the four
// sets with attributes NV+BS+RT, its declared size, the defaults the packages
// declare and the board's bytes; variables that exist, the factory's stores
// and the display flags the setup driver writes itself are left alone, and a
// second start writes nothing.
TEST_F(SetupForms, BoardSettingVariablesCarryTheFormDefaults) {
  const UINT8 Policy = 2;
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"TpmPolicy"), &gSetupOptionsVariableGuid, 3, 1,
                             const_cast<UINT8 *>(&Policy)),
            EFI_SUCCESS);
  Host::BoardSetupSettings Board;
  Board.Variables = {{u"ExUsbPortImplementation2", 0, {1, 4}}, {u"NoSuchStore", 0, {1}}};
  Host::VariableStore &Vars = Host::Machine::Get().variables();
  const std::vector<std::u16string> Written = Host::WriteBoardSettingVariables(Vars, FormBlobs(), &Board);
  auto Read = [&](const char16_t *Name, const EFI_GUID &Guid, UINT32 *Attributes = nullptr) {
    std::vector<UINT8> Bytes(600);
    UINTN Size = Bytes.size();
    EFI_GUID G = Guid;
    if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(Name), &G, Attributes, &Size, Bytes.data()))) return std::vector<UINT8>();
    Bytes.resize(Size);
    return Bytes;
  };
  for (const Store *St : {&st::FactoryConfigFlags, &st::QX_MUD, &st::BuildId, &st::FactoryConfig,
                          &st::MeoptionsFactoryConfigFlags, &st::QX_TAGS, &st::SetupMiscMemFlags, &st::SetupMemFlags,
                          &st::SecurtiyMemFlags, &st::MudAndSysIdsDisplay, &st::RestoreApplyDisplay, &st::PwDisplay,
                          &st::PlatformSupport, &st::QxCpuFlags}) {
    std::u16string Name(St->Name, St->Name + std::strlen(St->Name));
    EXPECT_EQ(std::count(Written.begin(), Written.end(), Name), 0) << St->Name;
  }
  EXPECT_EQ(std::count(Written.begin(), Written.end(), u"TpmPolicy"), 0);
  EXPECT_EQ(Read(u"TpmPolicy", gSetupOptionsVariableGuid), std::vector<UINT8>{2});
  struct Expect {
    const Store *St;
    std::vector<std::pair<UINT16, UINT8>> Bytes;
  };
  const Expect Checks[] = {
      {&st::QX_BootOptions, {{0, 1}, {2, 0}, {4, 1}, {5, 1}}},
      {&st::QX_DeviceOptions, {{0, 1}, {1, 1}, {3, 0}}},
      {&st::LegacyPortOptions, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
      {&st::QX_SecurityOptions, {{0, 8}, {1, 0}}},
      {&st::QX_UefiBootOrder, {{77, 1}}},
      {&st::PowerButtonOverrideConfig, {{0, 1}}},
      {&st::QxNetUpdateBiosViaNetwork, {{0, 1}}},
      {&st::QxNetBiosUpdateFrequencyType, {{0, 2}}},
      {&st::QxNetworkTransferOptDataTransferTimeout, {{0, 30}, {1, 0}}},
      {&st::ExUsbPortConfig2, {{69, 10}, {70, 0}}},
      {&st::ExUsbPortImplementation2, {{0, 1}, {1, 4}, {2, 0}}},
      {&st::ChipsetAdvancedSetupoptions, {{152, 6}, {154, 4}, {156, 8}, {158, 2}, {160, 10}, {162, 2}, {170, 2}}},
      {&st::MeOptions, {{12, 0}, {19, 0}}},
      {&st::BiosPowerOn, {{7, 0}, {9, 0}}},
  };
  for (const Expect &E : Checks) {
    SCOPED_TRACE(E.St->Name);
    std::u16string Name(E.St->Name, E.St->Name + std::strlen(E.St->Name));
    EXPECT_EQ(std::count(Written.begin(), Written.end(), Name), 1);
    UINT32 Attributes = 0;
    std::vector<UINT8> V = Read(Name.c_str(), *E.St->Guid, &Attributes);
    ASSERT_EQ(V.size(), E.St->Size);
    EXPECT_EQ(Attributes, UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS));
    for (auto [At, Value] : E.Bytes) EXPECT_EQ(V[At], Value) << "byte " << At;
  }
  EXPECT_TRUE(Host::WriteBoardSettingVariables(Vars, FormBlobs(), &Board).empty());
}

// The real default board as the platform leaves it before its first start,
// through the browser's own conditions: its every setting names a byte of a
// store the forms declare and reaches that variable, written at the declared
// size; setup then shows the processor technologies, integrated video and
// 256 MB of video memory, and the charging threshold its declared default.
TEST_F(SetupForms, TheDefaultBoardsSettingsReachSetup) {
  const Host::BoardDescription *Board = Host::FindBoard("default");
  ASSERT_NE(Board, nullptr);
  Host::VariableStore &Vars = Host::Machine::Get().variables();
  Host::WriteBoardSettingVariables(Vars, FormBlobs(), &Board->Setup);
  const std::map<std::u16string, setupforms::Store> Declared = DeclaredStores();
  for (const Host::BoardSettingBytes &B : Board->Setup.Variables) {
    const std::string Name(B.Variable.begin(), B.Variable.end());
    SCOPED_TRACE(Name);
    auto St = Declared.find(B.Variable);
    ASSERT_NE(St, Declared.end());
    EXPECT_LE(B.Offset + B.Bytes.size(), St->second.Size);
    const Host::VariableStore::Entry *E = Vars.Find(B.Variable, *St->second.Guid);
    ASSERT_NE(E, nullptr);
    ASSERT_EQ(E->Data.size(), St->second.Size);
    EXPECT_TRUE(std::equal(B.Bytes.begin(), B.Bytes.end(), E->Data.begin() + B.Offset));
  }
  // The browser's copies start from the variables, as its extraction makes them.
  for (const Host::VariableStore::Entry &E : Vars.Entries()) {
    auto St = Declared.find(E.Name);
    if (St == Declared.end() || !CompareGuid(St->second.Guid, &E.Guid)) continue;
    UINT8 *Buffer = GetVarStoreBuffer(St->second.Id);
    ASSERT_NE(Buffer, nullptr);
    std::memcpy(Buffer, E.Data.data(), std::min<size_t>(E.Data.size(), St->second.Size));
  }
  EXPECT_EQ(Vars.Find(u"TpmOptions", gSetupOptionsVariableGuid)->Data.size(), 4u);
  Put(st::SetupMiscMemFlags, 0, 1);  // no administrator password: the platform unlocks the settings

  FORM_RECORD *System = Form(gSetupAdvancedFormsetGuid, 5);
  for (const char *Line : {"Turbo-boost", "Hyperthreading", "Multi-processor", "Virtualization Technology (VTx)",
                           "Virtualization Technology for Directed I/O (VTd)"})
    EXPECT_TRUE(Visible(System, Line)) << Line;
  FORM_RECORD *Devices = Form(gSetupAdvancedFormsetGuid, 6);
  EXPECT_TRUE(Visible(Devices, "Integrated Video"));
  EXPECT_FALSE(Grayed(Devices, "Integrated Video"));
  auto Video = Shown(Devices, "Video memory size");
  ASSERT_EQ(Video.size(), 1u);
  EXPECT_EQ(Video[0].Options, (Options{u"32 MB", u"64 MB", u"128 MB", u"256 MB", u"512 MB"}));
  EXPECT_EQ(GetVarStoreBuffer(st::UmaVideoMemory.Id)[0], 3);  // "256 MB"
  FORM_RECORD *Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_TRUE(Visible(Ports, "in sleep/off if battery below (%):"));
  const UINT8 *Usb = GetVarStoreBuffer(st::ExUsbPortConfig2.Id);
  EXPECT_EQ(Usb[69] | Usb[70] << 8, 10);
}
