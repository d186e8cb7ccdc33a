// Form sets and their IFR: discovery, the re-encoded form streams, the
// question lists and the variable-store buffers.
#include "BrowserFixture.h"

using qx::ifr::FormPackageBuilder;

namespace {

std::vector<UINT8> Bytes(std::initializer_list<UINT8> List) { return List; }
void Append(std::vector<UINT8> &To, const std::vector<UINT8> &Part) { To.insert(To.end(), Part.begin(), Part.end()); }

// A form set of Class with one form holding one subtitle.
std::vector<uint8_t> SmallFormSet(const EFI_GUID &Guid, uint16_t Class, EFI_STRING_ID Title) {
  FormPackageBuilder b;
  b.BeginFormSet(Guid, Title, 0);
  b.Class(Class);
  b.BeginForm(1, 0x20);
  b.Subtitle(0x21);
  b.End();
  b.End();
  return b.Package();
}

}  // namespace

TEST_F(BrowserTest, FormSetsAreListedLastFirstAndTabsKeepThatOrder) {
  Start();
  EFI_GUID A = kMainFormSetGuid, B = kOtherFormSetGuid, C = kStoreGuid;
  Strings T = Texts({{0x10, u"Alpha"}, {0x11, u"Beta"}, {0x12, u"Gamma"}, {0x20, u"Form"}, {0x21, u"Sub"}});
  AddFormSet(SmallFormSet(A, 193, 0x10), T, nullptr);
  AddFormSet(SmallFormSet(B, 194, 0x11), T, nullptr);
  AddFormSet(SmallFormSet(C, 7, 0x12), T, nullptr);  // a class of no tab
  // A form set without a class opcode is not the browser's.
  FormPackageBuilder Plain;
  Plain.BeginFormSet(A, 0x10, 0);
  Plain.BeginForm(1, 0x20);
  Plain.End();
  Plain.End();
  AddFormSet(Plain.Package(), T, nullptr);

  ASSERT_EQ(LoadAllFormsets(), EFI_SUCCESS);
  ASSERT_EQ(mFormsetCount, 3);
  EXPECT_EQ(std::u16string(mFormsets[0]->Title.Text), u"Gamma");
  EXPECT_EQ(std::u16string(mFormsets[1]->Title.Text), u"Beta");
  EXPECT_EQ(std::u16string(mFormsets[2]->Title.Text), u"Alpha");
  EXPECT_FALSE(mFormsets[0]->IsTab);
  ASSERT_EQ(mTabCount, 2);
  EXPECT_EQ(mTabFormsets[0], mFormsets[1]);
  EXPECT_EQ(mTabFormsets[1], mFormsets[2]);
  EXPECT_EQ(mFormsets[2]->Class, 193);
  EXPECT_TRUE(CompareGuid(&mFormsets[2]->FormSetGuid, &A));
  EXPECT_EQ(mFormsets[2]->FormCount, 1);
  EXPECT_EQ(mFormsets[2]->DriverHandle, nullptr);
  EXPECT_EQ(mFormsets[2]->ConfigAccess, nullptr);
  EXPECT_EQ(LoadAllFormsets(), EFI_ALREADY_STARTED);
}

TEST_F(BrowserTest, NoFormSetOfTheBrowserIsNotFound) {
  Start();
  EXPECT_EQ(LoadAllFormsets(), EFI_NOT_FOUND);
  EXPECT_EQ(mFormsetCount, 0);
}

// The stream keeps the form's opcodes byte for byte, leaves out END, LOCKED
// and the form set's own records, and marks the ends of option lists,
// conditions and the form. Conditions with AND, OR and NOT have no END of
// their own, and the END of a STRING, a PASSWORD, a NO_SUBMIT_IF or a
// DISABLE_IF closes only that construct.
TEST_F(BrowserTest, FormStreamIsReencodedByteForByte) {
  Start();
  FormPackageBuilder b;
  b.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  b.Class(193);
  b.DefaultStore(0x30, 0);
  b.VarStore(kStoreGuid, 1, 32, "Setup");
  b.BeginForm(1, 0x11);
  b.Subtitle(0x12);
  b.BeginSuppressIf();
  b.EqIdVal(0x1001, 1);
  b.EqIdVal(0x1002, 2);
  b.Or();
  b.Not();
  b.Checkbox({.Prompt = 0x13, .Id = 0x1001, .VarStoreId = 1, .VarOffset = 0});
  b.End();
  b.Raw(EFI_IFR_LOCKED_OP, {});
  b.BeginString({.Prompt = 0x14, .Id = 0x1003, .VarStoreId = 1, .VarOffset = 2}, 0, 4);
  b.BeginNoSubmitIf(0x15);
  b.EqIdVal(0x1001, 0);
  b.End();
  b.End();
  b.Password({.Prompt = 0x16, .Id = 0x1004, .VarStoreId = 1, .VarOffset = 10}, 0, 4);
  b.Text(0x17);
  b.BeginDisableIf();
  b.True();
  b.Numeric({.Prompt = 0x18, .Id = 0x1002, .VarStoreId = 1, .VarOffset = 20}, {.Width = 1, .Max = 9, .Step = 1});
  b.End();
  b.End();
  b.End();
  std::vector<uint8_t> Package = b.Package();
  AddFormSet(Package, Texts({{0x10, u"Main"}, {0x11, u"First"}}), nullptr);
  ASSERT_EQ(LoadAllFormsets(), EFI_SUCCESS);
  ASSERT_EQ(mFormsets[0]->FormCount, 1);

  // Expected: every opcode of the form from the package, in order.
  std::vector<UINT8> Expected;
  size_t Pos = 4;
  auto Next = [&]() {
    std::vector<UINT8> Op(Package.begin() + Pos, Package.begin() + Pos + (Package[Pos + 1] & 0x7F));
    Pos += Op.size();
    return Op;
  };
  auto Skip = [&](UINT8 Opcode) {
    ASSERT_EQ(Package[Pos], Opcode);
    Next();
  };
  Skip(EFI_IFR_FORM_SET_OP);
  Skip(EFI_IFR_GUID_OP);
  Skip(EFI_IFR_DEFAULTSTORE_OP);
  Skip(EFI_IFR_VARSTORE_OP);
  Append(Expected, Next());  // FORM
  Append(Expected, Next());  // SUBTITLE
  Skip(EFI_IFR_END_OP);
  std::vector<UINT8> Suppress = Next();
  Append(Expected, Suppress);
  for (int K = 0; K < 4; ++K) Append(Expected, Next());  // EQ_ID_VAL, EQ_ID_VAL, OR, NOT
  Append(Expected, Next());                               // CHECKBOX
  Skip(EFI_IFR_END_OP);
  Append(Expected, Bytes({0x10, 0x02}));
  Skip(EFI_IFR_END_OP);
  Append(Expected, Bytes({0x18, 0x02}));
  Skip(EFI_IFR_LOCKED_OP);
  Append(Expected, Next());  // STRING
  Append(Expected, Next());  // NO_SUBMIT_IF
  Append(Expected, Next());  // its EQ_ID_VAL
  Skip(EFI_IFR_END_OP);
  Skip(EFI_IFR_END_OP);
  Append(Expected, Next());  // PASSWORD
  Skip(EFI_IFR_END_OP);
  Append(Expected, Next());  // TEXT
  Append(Expected, Next());  // DISABLE_IF
  Append(Expected, Next());  // TRUE
  Append(Expected, Next());  // NUMERIC
  Skip(EFI_IFR_END_OP);
  Skip(EFI_IFR_END_OP);
  Skip(EFI_IFR_END_OP);
  Append(Expected, Bytes({0x0B}));
  std::vector<UINT8> Actual = Stream(mFormsets[0]->Forms[0]);
  // The page cleared the condition's scope bit when it made its statement.
  for (size_t K = 0; K + 1 < Expected.size(); ++K) {
    if (Expected[K] == EFI_IFR_SUPPRESS_IF_OP && Expected[K + 1] == 0x82) Expected[K + 1] = 0x02;
  }
  EXPECT_EQ(Actual, Expected);

  // Questions: one per id, ascending; NUMERIC keeps its flags byte.
  FORMSET_RECORD *Set = mFormsets[0];
  ASSERT_EQ(Set->QuestionCount, 2u);  // STRING and PASSWORD are not listed
  EXPECT_EQ(Set->Questions[0].QuestionId, 0x1001);
  EXPECT_EQ(Set->Questions[1].QuestionId, 0x1002);
  EXPECT_EQ(Set->Questions[1].VarOffset, 20);
  EXPECT_EQ(Set->Questions[1].ValueFlags, EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC);
}

// A condition or a question written without a scope ends where it stands:
// each gains its end marker, so a form of nothing else cuts into a stream
// nearly twice its size.
TEST_F(BrowserTest, ConstructsWithoutScopeGrowTheStreamPastThePackage) {
  Start();
  FormPackageBuilder b;
  b.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  b.Class(193);
  b.BeginForm(1, 0x11);
  for (int K = 0; K < 64; ++K) b.Raw(EFI_IFR_SUPPRESS_IF_OP, {});
  b.End();
  b.End();
  AddFormSet(b.Package(), Texts({{0x10, u"Main"}, {0x11, u"First"}}), nullptr);
  ASSERT_EQ(LoadAllFormsets(), EFI_SUCCESS);
  ASSERT_EQ(mFormsets[0]->FormCount, 1);
  std::vector<UINT8> Expected = {EFI_IFR_FORM_OP, 0x86, 1, 0, 0x11, 0};
  for (int K = 0; K < 64; ++K) Append(Expected, Bytes({EFI_IFR_SUPPRESS_IF_OP, 0x02, 0x18, 0x02}));
  Append(Expected, Bytes({0x0B}));
  EXPECT_EQ(Stream(mFormsets[0]->Forms[0]), Expected);
}

TEST_F(BrowserTest, BrokenFormSetsKeepTheirPlaceWithNoForms) {
  Start();
  Strings T = Texts({{0x10, u"Main"}, {0x11, u"First"}});
  // A RESET_BUTTON before the package's end.
  FormPackageBuilder Reset;
  Reset.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  Reset.Class(193);
  Reset.BeginForm(1, 0x11);
  Reset.ResetButton(0x11, 0, 0);
  Reset.End();
  Reset.End();
  AddFormSet(Reset.Package(), T, nullptr);
  // A form set without forms.
  FormPackageBuilder Empty;
  Empty.BeginFormSet(kOtherFormSetGuid, 0x10, 0);
  Empty.Class(194);
  Empty.End();
  AddFormSet(Empty.Package(), T, nullptr);
  EXPECT_EQ(LoadAllFormsets(), EFI_BAD_BUFFER_SIZE);  // the last parse's status
  ASSERT_EQ(mFormsetCount, 2);
  EXPECT_EQ(mFormsets[0]->FormCount, 0);  // no form
  EXPECT_EQ(mFormsets[0]->Forms, nullptr);
  EXPECT_EQ(mFormsets[1]->FormCount, 0);  // the reset button
  EXPECT_EQ(mFormsets[1]->QuestionCount, 0u);
  EXPECT_EQ(ParseFormset(mFormsets[0]), EFI_NOT_FOUND);
}

TEST_F(BrowserTest, ShortOpcodesAreReadOnlyWithinTheirLength) {
  Start();
  FormPackageBuilder b;
  b.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  b.Class(193);
  b.Raw(EFI_IFR_VARSTORE_OP, {0x61, 0x4b, 0x8e, 0x2d, 0x3c, 0x7a, 0x19, 0x4f, 0x8b, 0x52, 0x6e, 0x0d, 0x91, 0xa4,
                              0x37, 0xc8, 0x05, 0x00, 0x08, 0x00, 'A', 'B'});  // a name with no NUL
  b.Raw(EFI_IFR_VARSTORE_OP, {1, 2, 3});                                       // no room for the fields
  b.BeginForm(1, 0x11);
  b.Raw(EFI_IFR_CHECKBOX_OP, {0x12, 0, 0, 0, 0x07, 0x20}, true);  // the id but no store
  b.End();
  b.End();
  b.End();
  AddFormSet(b.Package(), Texts({{0x10, u"Main"}, {0x11, u"First"}}), nullptr);
  ASSERT_EQ(LoadAllFormsets(), EFI_SUCCESS);
  EXPECT_EQ(mFormsets[0]->QuestionCount, 0u);
  CHAR16 *Name = nullptr;
  EFI_GUID Guid;
  ASSERT_EQ(GetVarStoreNameAndGuid(5, &Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"AB");
  EXPECT_TRUE(CompareGuid(&Guid, &kStoreGuid));
  FreePool(Name);
  EXPECT_EQ(GetVarStoreNameAndGuid(5, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVarStoreNameAndGuid(6, &Name, &Guid), EFI_NOT_FOUND);
  // A value must lie wholly inside its store.
  EXPECT_NE(QuestionValuePointer(5, 7, 1), nullptr);
  EXPECT_EQ(QuestionValuePointer(5, 7, 2), nullptr);
  EXPECT_EQ(QuestionValuePointer(5, 0xFFFF, 1), nullptr);
  EXPECT_EQ(QuestionValuePointer(9, 0, 1), nullptr);
}

TEST_F(BrowserTest, StoresAreSharedExtractedOnceAndLookedUpByFirstDeclaration) {
  Start();
  FormDriver &Main = NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0x5A)},
                                {kOtherFormSetGuid, u"Extra", std::vector<UINT8>(4, 0x11)}});
  FormDriver &Other = NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0x77)}});
  FormDriver &Failing = NewDriver({{kMainFormSetGuid, u"Lost", std::vector<UINT8>(4, 0x99)}});
  Failing.ExtractStatus = EFI_DEVICE_ERROR;
  auto Set = [](const EFI_GUID &Guid, uint16_t Class, auto Stores) {
    FormPackageBuilder b;
    b.BeginFormSet(Guid, 0x10, 0);
    b.Class(Class);
    Stores(b);
    b.BeginForm(1, 0x11);
    b.Subtitle(0x11);
    b.End();
    b.End();
    return b.Package();
  };
  Strings T = Texts({{0x10, u"Set"}, {0x11, u"Form"}});
  AddFormSet(Set(kMainFormSetGuid, 193,
                 [](FormPackageBuilder &b) {
                   b.VarStore(kStoreGuid, 1, 16, "Setup");
                   b.VarStore(kOtherFormSetGuid, 2, 4, "Extra");
                 }),
             T, &Main);
  // The same store under id 3, and another store under id 2.
  AddFormSet(Set(kOtherFormSetGuid, 194,
                 [](FormPackageBuilder &b) {
                   b.VarStore(kStoreGuid, 3, 16, "Setup");
                   b.VarStore(kMainFormSetGuid, 2, 4, "Other");
                 }),
             T, &Other);
  AddFormSet(Set(kStoreGuid, 200, [](FormPackageBuilder &b) { b.VarStore(kMainFormSetGuid, 4, 4, "Lost"); }), T,
             &Failing);
  ASSERT_EQ(LoadAllFormsets(), EFI_SUCCESS);
  // The last registered is parsed first: "Lost", then "Setup" (Other's driver), ...
  UINT8 *Setup = GetVarStoreBuffer(3);
  ASSERT_NE(Setup, nullptr);
  EXPECT_EQ(GetVarStoreBuffer(1), Setup);  // one buffer for both declarations
  EXPECT_EQ(Setup[0], 0x77);
  EXPECT_EQ(Other.Stores[0].Extracts, 1);
  EXPECT_EQ(Main.Stores[0].Extracts, 0);
  // Id 2 names "Other" (declared first) and "Extra": lookups find the first.
  CHAR16 *Name = nullptr;
  EFI_GUID Guid;
  ASSERT_EQ(GetVarStoreNameAndGuid(2, &Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"Other");
  FreePool(Name);
  // A store whose driver did not answer keeps zeros and no request: saving leaves it alone.
  UINT8 *Lost = GetVarStoreBuffer(4);
  ASSERT_NE(Lost, nullptr);
  EXPECT_EQ(Lost[0], 0);
  Setup[5] = 0x42;
  SaveAllStorages();
  EXPECT_EQ(Failing.Stores[0].Routes, 0);
  EXPECT_EQ(Failing.Stores[0].Bytes[0], 0x99);
  EXPECT_EQ(Other.Stores[0].Routes, 1);
  EXPECT_EQ(Other.Stores[0].Bytes[5], 0x42);
  EXPECT_EQ(Main.Stores[1].Routes, 1);
  // A form set of a class that is not a tab declares no store.
  UINT8 Opcode[24] = {EFI_IFR_VARSTORE_OP, 24};
  FORMSET_RECORD NoTab = {};
  NoTab.Class = 5;
  EXPECT_EQ(AddVarStore(&NoTab, Opcode), EFI_INVALID_PARAMETER);
}
