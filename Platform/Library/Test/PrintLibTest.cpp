// Formatted output: every conversion through all four entry points (CHAR16 or
// CHAR8 output, CHAR16 or CHAR8 format), padding and justification, and
// truncation to the buffer.
#include <Guid/GlobalVariable.h>
#include <Library/PrintLib.h>
#include <Uefi/UefiBaseType.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks formatted printing and number-to-string conversion against literal expected text. The P
// macro spells one format in both character widths and hands it to Print, which runs it through
// four entry points, requires the same text and count from each, and returns the text for the test
// to compare. CHAR16 output is first brought to a std::string here, with '#' standing for any unit
// of 0x80 or above. Truncation, null arguments and characters that do not fit CHAR8 are tested by
// calling the entry points directly, with small buffers of known content.
std::string Narrow(const CHAR16 *Text, UINTN Count) {
  std::string Result;
  for (UINTN Index = 0; Index < Count; Index++) {
    Result += Text[Index] < 0x80 ? (char)Text[Index] : '#';
  }
  return Result;
}

// Formats through all four entry points, checks they agree and that the returned
// count matches the text, and returns the text.
template <typename... Args>
std::string Print(const CHAR16 *WideFormat, const CHAR8 *Format, Args... Arguments) {
  CHAR16 Wide[160];
  CHAR16 WideFromAscii[160];
  CHAR8 Ascii[160];
  CHAR8 AsciiFromWide[160];
  // Sizes are given in bytes, also for CHAR16 output: 320 here for 160 characters.
  UINTN WideCount = UnicodeSPrint(Wide, sizeof(Wide), WideFormat, Arguments...);
  UINTN WideFromAsciiCount = UnicodeSPrintAsciiFormat(WideFromAscii, sizeof(WideFromAscii), Format, Arguments...);
  UINTN AsciiCount = AsciiSPrint(Ascii, sizeof(Ascii), Format, Arguments...);
  UINTN AsciiFromWideCount = AsciiSPrintUnicodeFormat(AsciiFromWide, sizeof(AsciiFromWide), WideFormat, Arguments...);
  std::string Text = Narrow(Wide, WideCount);
  // The count leaves out the terminator, so the character at that index must be the NUL.
  EXPECT_EQ(Wide[WideCount], 0);
  EXPECT_EQ(Narrow(WideFromAscii, WideFromAsciiCount), Text) << Format;
  EXPECT_EQ(std::string(Ascii, AsciiCount), Text) << Format;
  EXPECT_EQ(std::string(AsciiFromWide, AsciiFromWideCount), Text) << Format;
  EXPECT_EQ(Ascii[AsciiCount], 0);
  // Also rules out a NUL inside the text, which the count alone would not reveal.
  EXPECT_EQ(std::char_traits<CHAR8>::length(Ascii), AsciiCount);
  return Text;
}

// One format literal serves both the CHAR16 and the CHAR8 forms.
#define P(Format, ...) Print(u"" Format, "" Format, ##__VA_ARGS__)

TEST(PrintLib, Integers) {
  EXPECT_EQ(P("%d", 42), "42");
  EXPECT_EQ(P("%d", -42), "-42");
  EXPECT_EQ(P("%i", 7), "7");
  // The lowest 32-bit value has no positive counterpart in 32 bits, so a plain negation before
  // printing would not do.
  EXPECT_EQ(P("%d", (int)0x80000000), "-2147483648");
  EXPECT_EQ(P("%u", 0xFFFFFFFFu), "4294967295");
  EXPECT_EQ(P("%02d", 5), "05");
  EXPECT_EQ(P("%02d", 123), "123");
  EXPECT_EQ(P("%05d", 42), "00042");
  // The width includes the sign: '-' and four digits make five characters, with the zeros placed
  // after the sign.
  EXPECT_EQ(P("%05d", -42), "-0042");
  EXPECT_EQ(P("%5d|", 42), "   42|");
  EXPECT_EQ(P("%-5d|", 42), "42   |");
  // Left justification overrides the zero flag, since zeros added on the right would change the
  // number.
  EXPECT_EQ(P("%-05d|", 42), "42   |");
  EXPECT_EQ(P("%+d %+d", 3, -3), "+3 -3");
  EXPECT_EQ(P("% d", 3), " 3");
  EXPECT_EQ(P("%,d", 1234567), "1,234,567");
  // Groups are counted from the right over the digits only; the sign takes no part.
  EXPECT_EQ(P("%,d", -1234), "-1,234");
  EXPECT_EQ(P("%,d", 999), "999");
  // For a number, the precision is the least count of digits.
  EXPECT_EQ(P("%.4d", 7), "0007");
  // The star takes the width from the argument list, ahead of the value it applies to.
  EXPECT_EQ(P("%*d|", (UINTN)6, 42), "    42|");
  EXPECT_EQ(P("%*d|", 4, 1), "   1|");  // an int width works too
  // The l or L modifier makes the conversion take a 64-bit argument; these values do not fit in 32
  // bits.
  EXPECT_EQ(P("%ld", (INT64)-5000000000LL), "-5000000000");
  EXPECT_EQ(P("%Ld", (INT64)0x8000000000000000ULL), "-9223372036854775808");
  EXPECT_EQ(P("%lu", (UINT64)18446744073709551615ULL), "18446744073709551615");
  // Without l a value is 32-bit: the next argument is not swallowed.
  EXPECT_EQ(P("%d %d", 1, 2), "1 2");
}

TEST(PrintLib, Hex) {
  EXPECT_EQ(P("%x", 0xABCDEF), "abcdef");
  EXPECT_EQ(P("%X", 0xabcdef), "ABCDEF");
  EXPECT_EQ(P("%04X", 0xAB), "00AB");
  EXPECT_EQ(P("%4X", 0xAB), "00AB");  // X pads with zeros
  EXPECT_EQ(P("%4x", 0xAB), "  ab");
  EXPECT_EQ(P("%08x", 0x1234), "00001234");
  // Without l only 32 bits are printed, so -1 gives eight digits, not sixteen.
  EXPECT_EQ(P("%x", -1), "ffffffff");
  EXPECT_EQ(P("%lx", 0x123456789ABCDEF0ULL), "123456789abcdef0");
  EXPECT_EQ(P("%016lX", 0xABCULL), "0000000000000ABC");
  EXPECT_EQ(P("%,x", 0x123456), "123456");  // no separators in hex
  EXPECT_EQ(P("Boot%04X", 0x000A), "Boot000A");
  EXPECT_EQ(P("Boot%04x", 0x000A), "Boot000a");
}

TEST(PrintLib, CharactersAndStrings) {
  // A CHAR16 passed through variable arguments is promoted to int, and that is what %c has to
  // fetch.
  EXPECT_EQ(P("%c%c", u'O', u'K'), "OK");
  EXPECT_EQ(P("%s", u"wide"), "wide");
  EXPECT_EQ(P("%S", u"wide"), "wide");
  EXPECT_EQ(P("%a", "narrow"), "narrow");
  EXPECT_EQ(P("%-6s|", u"ab"), "ab    |");
  EXPECT_EQ(P("%6s|", u"ab"), "    ab|");
  EXPECT_EQ(P("%-10a|", "abc"), "abc       |");
  // For a string, the precision is an upper limit on the characters taken, unlike for numbers.
  EXPECT_EQ(P("%.3s", u"abcdef"), "abc");
  EXPECT_EQ(P("%.*a", (UINTN)2, "abcdef"), "ab");
  // A null string pointer prints a marker text instead of being read.
  EXPECT_EQ(P("%s", (const CHAR16 *)nullptr), "<null string>");
  EXPECT_EQ(P("%a", (const CHAR8 *)nullptr), "<null string>");
  EXPECT_EQ(P("100%%"), "100%");
  EXPECT_EQ(P("%s : %08x", u"Error", 0xF0001), "Error : 000f0001");
  EXPECT_EQ(P("%a Ver. %02d.%02d", "Qx", 1, 7), "Qx Ver. 01.07");
  // Nine arguments, numbers and characters in turn: taking one at the wrong size would upset the
  // fields after it.
  EXPECT_EQ(P("%02d%c%02d%c%04d%c%02d%c%02d", 3, u'/', 7, u'/', 2024, u' ', 9, u':', 5), "03/07/2024 09:05");
  EXPECT_EQ(P("%05d %04d/%02d/%02d", 417, 2019, 6, 30), "00417 2019/06/30");
  EXPECT_EQ(P("%d MHz", 2666), "2666 MHz");
  // A conversion this library does not know is copied as written.
  EXPECT_EQ(P("%q!"), "%q!");
}

TEST(PrintLib, GuidsTimesStatusesPointers) {
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  EXPECT_EQ(P("%g", &Guid), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  // A GUID inside a packed record need not be aligned.
  alignas(4) UINT8 Record[1 + sizeof(EFI_GUID)];
  // Record is aligned to 4, so Record + 1 is certain to be misaligned for the GUID's 32-bit first
  // field.
  __builtin_memcpy(Record + 1, &Guid, sizeof(Guid));
  EXPECT_EQ(P("%g", (VOID *)(Record + 1)), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(P("%g", (EFI_GUID *)nullptr), "<null guid>");
  EFI_TIME Time = {};
  Time.Year = 2024;
  Time.Month = 3;
  Time.Day = 7;
  Time.Hour = 9;
  Time.Minute = 5;
  EXPECT_EQ(P("%t", &Time), "03/07/2024  09:05");
  EXPECT_EQ(P("%r", EFI_SUCCESS), "Success");
  EXPECT_EQ(P("%r", EFI_NOT_FOUND), "Not Found");
  EXPECT_EQ(P("%r", EFI_COMPROMISED_DATA), "Compromised Data");
  EXPECT_EQ(P("%r", EFI_WARN_BUFFER_TOO_SMALL), "Warning Buffer Too Small");
  // A status without a text prints as hex digits at the full width of UINTN: 16 on a 64-bit build,
  // 8 on a 32-bit one.
  EXPECT_EQ(P("%r", EFI_NOT_AVAILABLE_YET), sizeof(UINTN) == 8 ? "8000000020000000" : "A0000000");
  EXPECT_EQ(P("%p", (VOID *)0xDEADBEEF), sizeof(VOID *) == 8 ? "00000000DEADBEEF" : "DEADBEEF");
}

// The size limits what is written, the terminator included, and the return value counts the
// characters stored, not those the full text would need.
TEST(PrintLib, OutputIsBoundedAndTerminated) {
  CHAR16 Wide[8];
  // The filler makes it visible which characters a call has left alone.
  for (CHAR16 &C : Wide) {
    C = u'#';
  }
  // 6 bytes hold two characters and the NUL.
  EXPECT_EQ(UnicodeSPrint(Wide, 6, u"%d", 12345), 2u);
  EXPECT_EQ(Wide[0], u'1');
  EXPECT_EQ(Wide[1], u'2');
  EXPECT_EQ(Wide[2], 0);
  // The first character past the 6 bytes must still be the filler.
  EXPECT_EQ(Wide[3], u'#');
  // An odd size counts whole characters only.
  EXPECT_EQ(UnicodeSPrint(Wide, 5, u"%s", u"abc"), 1u);
  // 5 bytes are two whole characters, 'a' and the NUL, which puts the NUL at index 1.
  EXPECT_EQ(Wide[1], 0);
  // Too small for even the NUL: nothing is written.
  Wide[0] = u'#';
  EXPECT_EQ(UnicodeSPrint(Wide, 1, u"abc"), 0u);
  EXPECT_EQ(Wide[0], u'#');
  EXPECT_EQ(UnicodeSPrint(nullptr, 16, u"abc"), 0u);

  CHAR8 Ascii[4] = {'#', '#', '#', '#'};
  // The full text has 11 characters: "ab", eight spaces and the bar. Three fit beside the NUL, so
  // the count is 3.
  EXPECT_EQ(AsciiSPrint(Ascii, 4, "%-10s|", u"ab"), 3u);
  EXPECT_STREQ(Ascii, "ab ");
  // A null format still terminates the buffer, which held "ab " until now.
  EXPECT_EQ(AsciiSPrint(Ascii, 4, nullptr), 0u);
  EXPECT_STREQ(Ascii, "");
  // Padding far beyond the buffer is cut at its end.
  EXPECT_EQ(AsciiSPrint(Ascii, 4, "%*d", (UINTN)100000, 1), 3u);
  // The digit would follow 99,999 spaces, so only padding gets in.
  EXPECT_STREQ(Ascii, "   ");
  // The code line of an error notice: 2 x (length of the text) + 26 bytes hold it.
  const CHAR16 *Text = u"Unknown error";
  UINTN Size = 2 * 13 + 26;
  CHAR16 Line[64];
  // 13 characters of text, 3 of separator and 8 hex digits make 24. With the NUL that is 25 of the
  // 26 characters in 52 bytes.
  EXPECT_EQ(UnicodeSPrint(Line, Size, u"%s : %08x", Text, 0xF0000042u), 24u);
  EXPECT_EQ(Narrow(Line, 24), "Unknown error : f0000042");
}

// Both %c and %s have to narrow the character. 0xE9 fits in one byte and is kept; 0x4E2D does not
// and is replaced, still counting as one character.
TEST(PrintLib, CharacterOutsideCHAR8BecomesQuestionMark) {
  CHAR8 Ascii[8];
  EXPECT_EQ(AsciiSPrint(Ascii, sizeof(Ascii), "%c%s", 0x4E2D, u"\u00e9\u4e2d"), 3u);
  EXPECT_STREQ(Ascii, "?\xE9?");
}

// The table runs each case through the CHAR16 and the CHAR8 function. Width 0 means no padding,
// and left justification again beats zero fill. Hex covers the whole 64-bit value, so -1 gives
// sixteen digits, where %x gives eight.
TEST(PrintLib, ValueToString) {
  struct Case {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    const char *Expected;
  } Cases[] = {
      {0, 123, 0, "123"},
      {0, -42, 0, "-42"},
      {COMMA_TYPE, 1234567, 0, "1,234,567"},
      {PREFIX_ZERO, 42, 5, "00042"},
      {0, 42, 5, "   42"},
      {LEFT_JUSTIFY, 42, 5, "42   "},
      {LEFT_JUSTIFY | PREFIX_ZERO, 42, 5, "42   "},
      {RADIX_HEX, 255, 4, "  FF"},
      {RADIX_HEX | PREFIX_ZERO, 255, 4, "00FF"},
      {RADIX_HEX, -1, 0, "FFFFFFFFFFFFFFFF"},
      {0, (INT64)0x8000000000000000ULL, 0, "-9223372036854775808"},
  };
  for (const Case &C : Cases) {
    CHAR16 Wide[40];
    CHAR8 Ascii[40];
    ASSERT_EQ(UnicodeValueToStringS(Wide, sizeof(Wide), C.Flags, C.Value, C.Width), RETURN_SUCCESS);
    ASSERT_EQ(AsciiValueToStringS(Ascii, sizeof(Ascii), C.Flags, C.Value, C.Width), RETURN_SUCCESS);
    EXPECT_EQ(Narrow(Wide, std::char_traits<CHAR16>::length(Wide)), C.Expected);
    EXPECT_STREQ(Ascii, C.Expected);
  }
  // Four characters hold three digits and the NUL, so 123 just fits and 1234 does not. Unlike the
  // print functions, this one does not truncate: it fails and leaves the buffer as it was.
  CHAR16 Wide[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(UnicodeValueToStringS(Wide, sizeof(Wide), 0, 1234, 0), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Wide[0], u'#');
  EXPECT_EQ(UnicodeValueToStringS(Wide, sizeof(Wide), 0, 123, 0), RETURN_SUCCESS);
  // Separators are refused with hex here, whereas the print functions ignore the comma in %,x.
  EXPECT_EQ(UnicodeValueToStringS(Wide, sizeof(Wide), RADIX_HEX | COMMA_TYPE, 1, 0), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(UnicodeValueToStringS(Wide, sizeof(Wide), 0x200, 1, 0), RETURN_INVALID_PARAMETER);
  // The limit itself is already refused as a width.
  EXPECT_EQ(UnicodeValueToStringS(Wide, sizeof(Wide), 0, 1, MAXIMUM_VALUE_CHARACTERS), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(UnicodeValueToStringS(nullptr, 8, 0, 1, 0), RETURN_INVALID_PARAMETER);
}

}  // namespace
