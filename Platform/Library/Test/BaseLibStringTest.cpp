// CHAR16 and CHAR8 strings: lengths, comparisons, the bounded copy and append
// forms with every error status, number parsing and width conversions.
#include <Library/BaseLib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies up to the first NUL into a std::u16string, so EXPECT_EQ compares characters instead of
// addresses. S must be non-null and terminated, which is why the arrays passed here hold a
// complete string.
std::u16string U(const CHAR16 *S) { return S; }

TEST(BaseLibString, LengthsAndSizes) {
  EXPECT_EQ(StrLen(u"abc"), 3u);
  // Sizes count bytes and include the NUL: (3 + 1) * 2 = 8 here, and 2 for the empty string below.
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrSize(u""), 2u);
  EXPECT_EQ(StrnLenS(u"abcdef", 4), 4u);
  EXPECT_EQ(StrnLenS(u"ab", 4), 2u);
  EXPECT_EQ(StrnLenS(nullptr, 4), 0u);
  EXPECT_EQ(AsciiStrLen("abc"), 3u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(AsciiStrnLenS("abcdef", 0), 0u);
}

TEST(BaseLibString, ComparisonsAreUnsignedAndBounded) {
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abcd", u"abc"), 0);
  // 0x00E9 against 0x0065, so a character outside ASCII sorts after every ASCII letter.
  EXPECT_GT(StrCmp(u"\u00e9", u"e"), 0);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(StrnCmp(u"a", u"b", 0), 0);
  // CHAR8 above 0x7F compares as unsigned, like the CHAR16 forms.
  EXPECT_GT(AsciiStrCmp("\xE9", "e"), 0);
  EXPECT_EQ(AsciiStriCmp("Boot0001", "BOOT0001"), 0);
  // Both sides are folded before comparing, so 'c' against 'd' decides. Without folding, 'a'
  // (0x61) against 'A' (0x41) would give a positive result.
  EXPECT_LT(AsciiStriCmp("abc", "ABD"), 0);
  EXPECT_EQ(AsciiStrnCmp("abc", "abd", 2), 0);
}

TEST(BaseLibString, Search) {
  CONST CHAR16 *Text = u"Boot0001 Boot0002";
  // "Boot0001 " takes nine characters, so the second name starts at offset 9.
  EXPECT_EQ(StrStr(Text, u"Boot0002"), Text + 9);
  EXPECT_EQ(StrStr(Text, u"Boot0003"), nullptr);
  EXPECT_EQ(StrStr(Text, u""), Text);
  CONST CHAR16 *Restart = u"aaab";  // the match starts inside a failed partial match
  // Index 0 matches "aa" and fails on the third character. The search has to resume at index 1;
  // skipping past the matched characters would miss the result.
  EXPECT_EQ(StrStr(Restart, u"aab"), Restart + 1);
  CONST CHAR8 *Ascii = "aaab";
  EXPECT_EQ(AsciiStrStr(Ascii, "aab"), Ascii + 1);
  EXPECT_EQ(AsciiStrStr(Ascii, "abc"), nullptr);
}

TEST(BaseLibString, CopyStatuses) {
  // Starts as a terminated "xxx", so the array can be read as a string after each refused copy.
  CHAR16 Dest[4] = {u'x', u'x', u'x', 0};
  struct Case {
    CHAR16 *Destination;
    UINTN DestMax;
    CONST CHAR16 *Source;
    RETURN_STATUS Expected;
  } Cases[] = {
      {nullptr, 4, u"a", RETURN_INVALID_PARAMETER},
      {Dest, 4, nullptr, RETURN_INVALID_PARAMETER},
      {Dest, 0, u"a", RETURN_INVALID_PARAMETER},
      {Dest, BASE_LIB_MAX_STRING_LENGTH + 1, u"a", RETURN_INVALID_PARAMETER},
      {Dest, 4, u"abcd", RETURN_BUFFER_TOO_SMALL},  // 4 characters and a NUL need 5
      {Dest, 4, Dest + 1, RETURN_ACCESS_DENIED},
  };
  // The rows share Dest and are all refused, so a write made by one row would also show in the
  // rows after it.
  for (const Case &C : Cases) {
    EXPECT_EQ(StrCpyS(C.Destination, C.DestMax, C.Source), C.Expected);
    EXPECT_EQ(U(Dest), u"xxx") << "a failed copy leaves the destination alone";
  }
  // Three characters and the NUL fill all four elements, the longest source that fits.
  EXPECT_EQ(StrCpyS(Dest, 4, u"abc"), RETURN_SUCCESS);
  EXPECT_EQ(U(Dest), u"abc");
}

TEST(BaseLibString, BoundedCopyTakesAtMostLength) {
  CHAR16 Dest[8];
  // Dest is uninitialised and the source goes on after three characters, so the NUL that ends
  // "abc" has to be written by the copy itself.
  EXPECT_EQ(StrnCpyS(Dest, 8, u"abcdef", 3), RETURN_SUCCESS);
  EXPECT_EQ(U(Dest), u"abc");
  // Length beyond DestMax still fails only when the source does not fit.
  EXPECT_EQ(StrnCpyS(Dest, 3, u"ab", 100), RETURN_SUCCESS);
  // Three characters and a NUL need 4 elements and DestMax is 3. Length 100 does not shorten the
  // source.
  EXPECT_EQ(StrnCpyS(Dest, 3, u"abc", 100), RETURN_BUFFER_TOO_SMALL);
  CHAR8 Ascii[4];
  EXPECT_EQ(AsciiStrnCpyS(Ascii, 4, "abcdef", 3), RETURN_SUCCESS);
  EXPECT_STREQ(Ascii, "abc");
}

TEST(BaseLibString, AppendStatuses) {
  CHAR16 Dest[6] = u"ab";
  EXPECT_EQ(StrCatS(Dest, 6, u"cd"), RETURN_SUCCESS);
  EXPECT_EQ(U(Dest), u"abcd");
  // Four characters in use, two more and the NUL make 7, one past DestMax.
  EXPECT_EQ(StrCatS(Dest, 6, u"ef"), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(U(Dest), u"abcd");
  // Length 1 takes just 'e': 4 + 1 + 1 = 6, an exact fit.
  EXPECT_EQ(StrnCatS(Dest, 6, u"efgh", 1), RETURN_SUCCESS);
  EXPECT_EQ(U(Dest), u"abcde");
  // Dest is full by now, so the size status is reported although the source also overlaps. Room
  // below has space to spare, which leaves overlap as the reason there.
  EXPECT_EQ(StrCatS(Dest, 6, Dest + 1), RETURN_BUFFER_TOO_SMALL);
  CHAR16 Full[3] = {u'a', u'b', u'c'};  // no NUL within DestMax
  // Even an empty source is refused, because without a NUL there is no place to append at.
  EXPECT_EQ(StrCatS(Full, 3, u""), RETURN_BAD_BUFFER_SIZE);
  CHAR16 Room[8] = u"ab";
  EXPECT_EQ(StrCatS(Room, 8, Room + 1), RETURN_ACCESS_DENIED);
  EXPECT_EQ(StrCatS(nullptr, 8, u"a"), RETURN_INVALID_PARAMETER);

  CHAR8 Ascii[6] = "ab";
  EXPECT_EQ(AsciiStrCatS(Ascii, 6, "cde"), RETURN_SUCCESS);
  EXPECT_STREQ(Ascii, "abcde");
  EXPECT_EQ(AsciiStrnCatS(Ascii, 6, "f", 1), RETURN_BUFFER_TOO_SMALL);
}

// EndOffset is where parsing stopped. In the first row two spaces, a tab and four digits give 7.
// On overflow the value saturates and the end stays on the digit that did not fit: 19 for the
// decimal row, and 16 for the hex row, whose first 16 digits are 2^60 and whose next would make
// 2^64.
TEST(BaseLibString, DecimalAndHexParsing) {
  struct Case {
    CONST CHAR16 *Text;
    bool Hex;
    RETURN_STATUS Status;
    UINT64 Value;
    UINTN EndOffset;
  } Cases[] = {
      {u"  \t0042xyz", false, RETURN_SUCCESS, 42, 7},
      {u"", false, RETURN_SUCCESS, 0, 0},
      {u"abc", false, RETURN_SUCCESS, 0, 0},
      {u"18446744073709551615", false, RETURN_SUCCESS, MAX_UINT64, 20},
      {u"18446744073709551616", false, RETURN_UNSUPPORTED, MAX_UINT64, 19},
      {u"0x1F", true, RETURN_SUCCESS, 0x1F, 4},
      {u" 00XaBcD", true, RETURN_SUCCESS, 0xABCD, 8},
      {u"1fG", true, RETURN_SUCCESS, 0x1F, 2},
      {u"x1F", true, RETURN_SUCCESS, 0, 0},  // "x" without a leading zero is no prefix
      {u"10000000000000000", true, RETURN_UNSUPPORTED, MAX_UINT64, 16},
  };
  for (const Case &C : Cases) {
    // Neither starting value is expected by a row, so an output the parser leaves unwritten fails
    // the checks.
    UINT64 Value = 12345;
    CHAR16 *End = nullptr;
    RETURN_STATUS Status = C.Hex ? StrHexToUint64S(C.Text, &End, &Value) : StrDecimalToUint64S(C.Text, &End, &Value);
    EXPECT_EQ(Status, C.Status) << std::string(C.Text, C.Text + StrLen(C.Text));
    EXPECT_EQ(Value, C.Value);
    EXPECT_EQ(End, C.Text + C.EndOffset);
  }
  UINTN Value;
  EXPECT_EQ(StrDecimalToUintnS(nullptr, nullptr, &Value), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(StrHexToUintnS(u"1", nullptr, nullptr), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(StrDecimalToUintn(u"65535"), 65535u);
  EXPECT_EQ(StrHexToUintn(u"0xffff"), 0xFFFFu);
  EXPECT_EQ(StrDecimalToUintn(nullptr), 0u);
  EXPECT_EQ(AsciiStrHexToUintn("0001000A"), 0x1000Au);
  EXPECT_EQ(AsciiStrDecimalToUint64("  99 bottles"), 99u);
  CHAR8 *End = nullptr;
  UINTN Ascii = 0;
  EXPECT_EQ(AsciiStrHexToUintnS("0x", &End, &Ascii), RETURN_SUCCESS);
  EXPECT_EQ(Ascii, 0u);
}

TEST(BaseLibString, WidthConversions) {
  CHAR16 Wide[4];
  // The byte 0xE9 must widen to 0x00E9; sign extension would give 0xFFE9.
  EXPECT_EQ(AsciiStrToUnicodeStrS("a\xE9z", Wide, 4), RETURN_SUCCESS);
  EXPECT_EQ(U(Wide), u"a\u00e9z");
  EXPECT_EQ(AsciiStrToUnicodeStrS("abcd", Wide, 4), RETURN_BUFFER_TOO_SMALL);
  CHAR8 Narrow[5];
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a\u00e9\u4e2dz", Narrow, 5), RETURN_SUCCESS);
  // 0x00E9 fits a byte and is kept, while 0x4E2D does not and becomes '?'. Each character gives
  // one byte, so four and the NUL fill Narrow.
  EXPECT_STREQ(Narrow, "a\xE9?z");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abcde", Narrow, 5), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"ab", nullptr, 5), RETURN_INVALID_PARAMETER);
  // A source inside the destination's bytes.
  CHAR16 Shared[8] = u"abc";
  EXPECT_EQ(UnicodeStrToAsciiStrS(Shared, (CHAR8 *)Shared, 8), RETURN_ACCESS_DENIED);
}

TEST(BaseLibString, UpperCase) {
  EXPECT_EQ(CharToUpper(u'a'), u'A');
  EXPECT_EQ(CharToUpper(u'z'), u'Z');
  // '{' is 0x7B, directly after 'z' at 0x7A, and so checks the upper edge of the folded range.
  EXPECT_EQ(CharToUpper(u'{'), u'{');
  EXPECT_EQ(CharToUpper(u'\u00e9'), u'\u00e9');
  EXPECT_EQ(AsciiCharToUpper('f'), 'F');
  EXPECT_EQ(AsciiCharToUpper('1'), '1');
}

}  // namespace
