// The four generated setup form sets: their shape against the lists they are
// written from (question opcodes and distinct prompts per form, stores per
// set), conditions that resolve in their own set and stay within what the
// browser evaluates, strings that exist, and glyphs for every language.
#include "Forms/SetupFormsCommon.h"

#include <ConfigPagesStrings.h>
#include <SetupAdvancedForms.h>
#include <SetupMainForms.h>
#include <SetupSecurityForms.h>
#include <SetupUefiDriversForms.h>

#include <GlyphFontBlob.h>
#include <SetupFormsFont.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Blob {
  const UINT8 *Bytes;  // UINT32 length, then the forms package
  const char *Name;
};
const Blob kSets[] = {{SetupMainForms, "Main"},
                      {SetupSecurityForms, "Security"},
                      {SetupAdvancedForms, "Advanced"},
                      {SetupUefiDriversForms, "UEFI Drivers"}};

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
  std::memcpy(&Header, SetupFormsFont, sizeof(Header));
  ASSERT_EQ(Header.Signature, QX_GLYPH_FONT_BLOB_SIGNATURE);
  std::set<char16_t> Glyphs;
  for (UINT32 Off = Header.GlyphListOffset;;) {
    QX_GLYPH_FONT_BLOB_GLYPH Glyph;
    std::memcpy(&Glyph, SetupFormsFont + Off, sizeof(Glyph));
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
