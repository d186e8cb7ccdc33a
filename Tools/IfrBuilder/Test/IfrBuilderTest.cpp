/*
 * Checks the byte stream a FormPackageBuilder writes and the errors it throws. The first five
 * tests take the package QxBuildForms produces and look at it four ways: walked opcode by opcode,
 * read at fixed offsets, compared with the blob from the build step, and dumped as text, whole and
 * damaged. The last two drive a builder directly with small form sets, to pin the variable store
 * bounds and the question id rules. Values expected in the first group repeat arguments in
 * TestForms.cpp, so the two files must change together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IfrBuilder.h"
#include "QxTestForms.h"

using namespace qx::ifr;

// Declared at global scope to match its definition in TestForms.cpp; inside the unnamed namespace
// below it would name another function and not link.
void QxBuildForms(FormPackageBuilder &b);

namespace {

// The form set of the checks that build their own small package.
const EFI_GUID kFormSetGuid = {1, 2, 4, {4, 5, 6, 7, 8, 9, 10, 11}};

// Little-endian. The top byte is widened to unsigned before its shift, as a value of 0x80 or more
// would not fit a signed int.
uint32_t Get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Walks a forms package as a reader does: every opcode's length must be at
// least 2 and the lengths must add up to the package length exactly; scopes
// must balance, with nothing after the form set's closing END. Returns the
// opcodes met.
std::vector<uint8_t> WalkPackage(const std::vector<uint8_t> &package) {
  EXPECT_GE(package.size(), 4u);
  // The type sits in the top 8 bits and the length in the low 24; that length counts these 4
  // header bytes too.
  uint32_t header = Get32(package.data());
  EXPECT_EQ(header >> 24, uint32_t(EFI_HII_PACKAGE_FORMS));
  EXPECT_EQ(header & 0xFFFFFF, package.size());
  std::vector<uint8_t> ops;
  int depth = 0;
  size_t at = 4;
  while (at < package.size()) {
    EXPECT_LE(at + 2, package.size());
    // The length shares its byte with the scope flag: 0x8E is 14 bytes with a scope opened, 0x0E
    // the same length without one.
    uint8_t op = package[at], len = package[at + 1] & 0x7F;
    bool scope = package[at + 1] & 0x80;
    EXPECT_GE(len, 2) << "offset " << at;
    // The expectation above doesn't stop the test, so the walk must: a length of 0 would leave the
    // offset where it is and loop forever.
    if (len < 2) break;
    EXPECT_LE(at + len, package.size()) << "offset " << at;
    // END opcodes only lower the depth and are left out of the returned list.
    if (op == EFI_IFR_END_OP) {
      EXPECT_EQ(len, 2);
      EXPECT_GT(depth, 0) << "END at offset " << at << " closes nothing";
      --depth;
    } else {
      // Depth 0 is allowed just once, for the form set itself, while the list is still empty.
      EXPECT_FALSE(depth == 0 && !ops.empty()) << "opcode after the form set at offset " << at;
      ops.push_back(op);
    }
    // Raised after the opcode is handled, because a scope holds what follows the opcode that opens
    // it.
    if (scope) ++depth;
    at += len;
  }
  EXPECT_EQ(at, package.size());
  EXPECT_EQ(depth, 0);
  return ops;
}

// Runs the generator on a fresh builder, so a test may damage its copy without touching another's.
std::vector<uint8_t> TestPackage() {
  FormPackageBuilder b;
  QxBuildForms(b);
  return b.Package();
}

}  // namespace

TEST(IfrBuilderTest, EveryOpcodeKindHasValidLengthsAndScopes) {
  auto package = TestPackage();
  auto ops = WalkPackage(package);
  // Presence is all that is asked here, not order or count; a new opcode kind needs a call in
  // QxBuildForms and an entry in this list.
  for (uint8_t op : {EFI_IFR_FORM_SET_OP, EFI_IFR_GUID_OP, EFI_IFR_DEFAULTSTORE_OP, EFI_IFR_VARSTORE_OP,
                     EFI_IFR_VARSTORE_EFI_OP, EFI_IFR_FORM_OP, EFI_IFR_SUBTITLE_OP, EFI_IFR_TEXT_OP, EFI_IFR_REF_OP,
                     EFI_IFR_ACTION_OP, EFI_IFR_ONE_OF_OP, EFI_IFR_ONE_OF_OPTION_OP, EFI_IFR_CHECKBOX_OP,
                     EFI_IFR_DEFAULT_OP, EFI_IFR_NUMERIC_OP, EFI_IFR_STRING_OP, EFI_IFR_PASSWORD_OP, EFI_IFR_DATE_OP,
                     EFI_IFR_TIME_OP, EFI_IFR_ORDERED_LIST_OP, EFI_IFR_SUPPRESS_IF_OP, EFI_IFR_GRAY_OUT_IF_OP,
                     EFI_IFR_DISABLE_IF_OP, EFI_IFR_NO_SUBMIT_IF_OP, EFI_IFR_INCONSISTENT_IF_OP,
                     EFI_IFR_EQ_ID_VAL_OP, EFI_IFR_EQ_ID_ID_OP, EFI_IFR_EQ_ID_VAL_LIST_OP, EFI_IFR_AND_OP,
                     EFI_IFR_OR_OP, EFI_IFR_NOT_OP, EFI_IFR_TRUE_OP, EFI_IFR_FALSE_OP, EFI_IFR_UINT8_OP,
                     EFI_IFR_UINT16_OP, EFI_IFR_UINT32_OP, EFI_IFR_UINT64_OP, EFI_IFR_QUESTION_REF1_OP,
                     EFI_IFR_EQUAL_OP, EFI_IFR_NOT_EQUAL_OP, EFI_IFR_GREATER_THAN_OP, EFI_IFR_GREATER_EQUAL_OP,
                     EFI_IFR_LESS_THAN_OP, EFI_IFR_LESS_EQUAL_OP, EFI_IFR_RESET_BUTTON_OP})
    EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end()) << "opcode " << int(op) << " missing";
}

// The bytes the browser reads, at the offsets it reads them.
TEST(IfrBuilderTest, BrowserOffsets) {
  auto p = TestPackage();
  const uint8_t *op = p.data() + 4;
  ASSERT_EQ(op[0], EFI_IFR_FORM_SET_OP);
  // The 2-byte opcode header and the 16-byte GUID come first, which puts the title at 18.
  EXPECT_EQ(op[18] | (op[19] << 8), 0x0002);  // title
  op += op[1] & 0x7F;
  // The class extension: GUID opcode, byte 18 = 3, class at 19-20.
  ASSERT_EQ(op[0], EFI_IFR_GUID_OP);
  // Compared without masking, so this also requires the scope bit to be clear. 2 header bytes, 16
  // of GUID, 1 of kind and 2 of class make 21.
  EXPECT_EQ(op[1], 21);
  EXPECT_EQ(0, memcmp(op + 2, &gQxIfrExtensionGuid, 16));
  EXPECT_EQ(op[18], 3);
  EXPECT_EQ(op[19] | (op[20] << 8), 193);
  // Find the 16-bit numeric: min/max/step at 14, 16, 18, width flags at 13.
  for (size_t at = 4; at < p.size(); at += p[at + 1] & 0x7F) {
    const uint8_t *o = &p[at];
    // QxBuildForms writes a single 2-byte numeric, the one with prompt 0x0025; a second would be
    // held to these same values.
    if (o[0] == EFI_IFR_NUMERIC_OP && (o[13] & EFI_IFR_NUMERIC_SIZE) == EFI_IFR_NUMERIC_SIZE_2) {
      // 14 bytes up to the limits, then min, max and step of 2 bytes each.
      EXPECT_EQ(o[1] & 0x7F, 20);
      EXPECT_EQ(o[8] | (o[9] << 8), 1);    // varstore
      EXPECT_EQ(o[10] | (o[11] << 8), 4);  // offset
      EXPECT_EQ(o[14] | (o[15] << 8), 1);
      EXPECT_EQ(o[16] | (o[17] << 8), 0xFFFF);
      EXPECT_EQ(o[18] | (o[19] << 8), 16);
    }
    if (o[0] == EFI_IFR_VARSTORE_OP) {
      // 22 fixed bytes, then the five letters of the name and its terminating zero.
      EXPECT_EQ(o[1] & 0x7F, 22 + 6);
      EXPECT_EQ(o[20] | (o[21] << 8), 64);
      EXPECT_STREQ(reinterpret_cast<const char *>(o + 22), "Setup");
    }
  }
}

// The qx_forms() build step ran the same generator: same bytes, as a blob.
TEST(IfrBuilderTest, BuildStepMatchesTheBuilder) {
  auto package = TestPackage();
  // The blob starts with a 32-bit length that counts itself, hence the 4. It must hold before the
  // next line, which reads as many bytes as the package has.
  ASSERT_EQ(Get32(QxTestForms), package.size() + 4);
  EXPECT_EQ(std::vector<uint8_t>(QxTestForms + 4, QxTestForms + 4 + package.size()), package);
}

TEST(IfrBuilderTest, DumpMatchesGolden) {
  auto package = TestPackage();
  std::string dump = DumpFormPackage(package.data(), package.size());
  std::ifstream golden(QX_IFR_GOLDEN);
  ASSERT_TRUE(golden) << QX_IFR_GOLDEN;
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(dump, expected.str()) << dump;
}

TEST(IfrBuilderTest, DumpShowsStringsAndSurvivesDamage) {
  auto package = TestPackage();
  std::string withStrings = DumpFormPackage(package.data(), package.size(), [](EFI_STRING_ID id) {
    return id == 0x0011 ? std::string("Main") : std::string("?");
  });
  EXPECT_NE(withStrings.find("SUBTITLE prompt=0x0011 \"Main\""), std::string::npos) << withStrings;
  // Truncated in the middle of an opcode and with a zero length: reported, never read past.
  std::vector<uint8_t> cut(package.begin(), package.begin() + 40);
  EXPECT_NE(DumpFormPackage(cut.data(), cut.size()).find("!!"), std::string::npos);
  std::vector<uint8_t> zero = package;
  // Byte 5 is the first opcode's length byte, right after the 4-byte header and the opcode.
  zero[5] = 0;
  EXPECT_NE(DumpFormPackage(zero.data(), zero.size()).find("has length 0"), std::string::npos);
}

// The store is 16 bytes, so a question fits when offset plus size is at most 16. A date takes 4
// bytes (12 + 4 fits, 13 + 4 doesn't), a time 3 (14 + 3 = 17), and a character 2 (8 fill the
// store, 9 need 18). Store id 0 means no storage, so its offset isn't checked.
TEST(IfrBuilderTest, VarStoreRegistryRefusesQuestionsOutsideTheStore) {
  const EFI_GUID g = kFormSetGuid;
  struct Case {
    const char *What;
    std::function<void(FormPackageBuilder &)> Add;
    bool Fits;
  } cases[] = {
      {"checkbox at the last byte", [](auto &b) { b.Checkbox({.VarStoreId = 1, .VarOffset = 15}); }, true},
      {"checkbox past the end", [](auto &b) { b.Checkbox({.VarStoreId = 1, .VarOffset = 16}); }, false},
      {"2-byte numeric across the end", [](auto &b) { b.Numeric({.VarStoreId = 1, .VarOffset = 15}, {.Width = 2}); }, false},
      {"8-byte one-of at 8", [](auto &b) { b.BeginOneOf({.VarStoreId = 1, .VarOffset = 8}, {.Width = 8}); b.End(); }, true},
      {"8-byte one-of at 9", [](auto &b) { b.BeginOneOf({.VarStoreId = 1, .VarOffset = 9}, {.Width = 8}); b.End(); }, false},
      {"date at 12", [](auto &b) { b.Date({.VarStoreId = 1, .VarOffset = 12}); }, true},
      {"date at 13", [](auto &b) { b.Date({.VarStoreId = 1, .VarOffset = 13}); }, false},
      {"time at 14", [](auto &b) { b.Time({.VarStoreId = 1, .VarOffset = 14}); }, false},
      {"string of 8 chars at 0", [](auto &b) { b.String({.VarStoreId = 1, .VarOffset = 0}, 0, 8); }, true},
      {"string of 8 chars at 1", [](auto &b) { b.String({.VarStoreId = 1, .VarOffset = 1}, 0, 8); }, false},
      {"password of 9 chars", [](auto &b) { b.Password({.VarStoreId = 1}, 0, 9); }, false},
      {"ordered list of 4 UINT32", [](auto &b) {
         // The list call gives just the number of entries; their width comes from the option's
         // type. 4 entries of 4 bytes fill the store exactly.
         b.BeginOrderedList({.VarStoreId = 1, .VarOffset = 0}, 4);
         b.Option(0, Value::U32(1));
         b.End();
       }, true},
      {"ordered list of 5 UINT32", [](auto &b) {
         // 5 entries of 4 bytes need 20. The whole lambda is expected to throw, whichever of its
         // calls does.
         b.BeginOrderedList({.VarStoreId = 1, .VarOffset = 0}, 5);
         b.Option(0, Value::U32(1));
         b.End();
       }, false},
      {"undeclared store", [](auto &b) { b.Checkbox({.VarStoreId = 2}); }, false},
      {"no storage", [](auto &b) { b.Checkbox({.VarStoreId = 0, .VarOffset = 0x4000}); }, true},
  };
  for (const auto &c : cases) {
    // A new builder for each case, since a refused one may leave a scope open.
    FormPackageBuilder b;
    b.BeginFormSet(g, 0, 0);
    b.VarStore(g, 1, 16, "S");
    b.BeginForm(1, 0);
    if (c.Fits) {
      EXPECT_NO_THROW(c.Add(b)) << c.What;
    } else {
      EXPECT_THROW(c.Add(b), BuildError) << c.What;
    }
  }
}

TEST(IfrBuilderTest, QuestionIdsAndStructuralErrors) {
  const EFI_GUID g = kFormSetGuid;
  // Automatic ids start at 0x100.
  FormPackageBuilder b(0x100);
  b.BeginFormSet(g, 0, 0);
  b.BeginForm(1, 0);
  // Reserving keeps an id from automatic numbering but leaves it free for one explicit use, made
  // below.
  b.ReserveQuestionId(0x101);
  EXPECT_EQ(b.Checkbox({.Id = 0x102}), 0x102);
  EXPECT_EQ(b.Checkbox({}), 0x100);
  EXPECT_EQ(b.Checkbox({}), 0x103);  // 0x101 reserved, 0x102 used
  EXPECT_EQ(b.Checkbox({.Id = 0x101}), 0x101);
  EXPECT_THROW(b.Checkbox({.Id = 0x100}), BuildError);  // handed out already
  // An allocated id kept for later is taken once; a repeatable id as often as needed.
  const EFI_QUESTION_ID Kept = b.AllocateReservedQuestionId();
  EXPECT_EQ(Kept, 0x104);
  EXPECT_EQ(b.Checkbox({}), 0x105);
  EXPECT_EQ(b.Checkbox({.Id = Kept}), Kept);
  EXPECT_THROW(b.Checkbox({.Id = Kept}), BuildError);
  b.AllowRepeatedQuestionId(0x8700);
  EXPECT_EQ(b.Checkbox({.Id = 0x8700}), 0x8700);
  EXPECT_EQ(b.Checkbox({.Id = 0x8700}), 0x8700);
  EXPECT_THROW(b.Option(0, Value::U8(0)), BuildError);  // outside a one-of
  EXPECT_THROW(b.BeginForm(2, 0), BuildError);          // nested form
  // The length field has 7 bits: 22 fixed bytes, 120 letters and a zero would need 143.
  EXPECT_THROW(b.VarStore(g, 1, 8, std::string(120, 'x')), BuildError);  // longer than 127 bytes
  EXPECT_THROW(b.Package(), BuildError);                // scopes still open
  // Two calls are enough, for form 1 and the form set, so the refused BeginForm above opened no
  // scope.
  b.End();
  b.End();
  EXPECT_NO_THROW(b.Package());
  EXPECT_THROW(b.End(), BuildError);
  // A new form set starts its ids afresh.
  b.BeginFormSet(g, 0, 0);
  // 0x100 was taken in the first form set and is free again in this one.
  EXPECT_EQ(b.Checkbox({}), 0x100);
}
