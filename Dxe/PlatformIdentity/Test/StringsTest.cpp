// The string and record helpers of the driver on their own.
#include "IdentityFixture.h"

#include <Library/MemoryAllocationLib.h>

#include <cstring>

namespace {

using StringHelpers = IdentityTest;

// Takes ownership: the pool copy is freed here, so a caller must not use the pointer again. A null
// copy becomes "<null>", which fails a comparison instead of crashing.
std::string Take(CHAR8 *Copy) {
  std::string Out = Copy != nullptr ? std::string(Copy) : std::string("<null>");
  if (Copy != nullptr) FreePool(Copy);
  return Out;
}

TEST_F(StringHelpers, DupSmbiosStringBoundsConvertsAndBlanks) {
  // MaxLength 0 sets no bound of the caller's own, and a NUL inside the bound ends the text early.
  // Empty and null sources both give one space, and each character outside printable ASCII becomes
  // one question mark.
  struct Case {
    const char16_t *Source;
    UINTN MaxLength;
    const char *Expected;
  } Cases[] = {
      {u"Serial", 0, "Serial"},
      {u"Serial", 3, "Ser"},
      {u"Se\0rial", 33, "Se"},
      {u"", 33, " "},
      {nullptr, 33, " "},
      {u"\u00c4\u4e2d\x01x", 0, "???x"},
  };
  for (const Case &C : Cases) {
    CHAR8 *Copy = nullptr;
    EXPECT_EQ(DupSmbiosString(reinterpret_cast<const CHAR16 *>(C.Source), C.MaxLength, &Copy), EFI_SUCCESS);
    EXPECT_EQ(Take(Copy), C.Expected);
  }
  // Never longer than an SMBIOS string may be.
  std::u16string Long(300, u'L');
  CHAR8 *Copy = nullptr;
  ASSERT_EQ(DupSmbiosString(Long.c_str(), 0, &Copy), EFI_SUCCESS);
  EXPECT_EQ(Take(Copy), std::string(SMBIOS_STRING_MAX_LENGTH, 'L'));
  // 16 bytes of erased flash: bounded, and not ASCII.
  CHAR8 Erased[20];
  std::memset(Erased, 0xFF, sizeof(Erased));
  // The source has no NUL, so only the bound of 16 ends the copy; the four spare bytes must not
  // show up.
  ASSERT_EQ(DupSmbiosAsciiString(Erased, 16, &Copy), EFI_SUCCESS);
  EXPECT_EQ(Take(Copy), std::string(16, '?'));
  EXPECT_EQ(DupSmbiosString(u"x", 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(StringHelpers, DupSmbiosStringReportsAnExhaustedPool) {
  Core->AllocatePoolFailure.FailNext(1);
  // A non-null start value proves that the failing call itself cleared the output.
  CHAR8 *Copy = reinterpret_cast<CHAR8 *>(1);
  EXPECT_EQ(DupSmbiosString(u"x", 0, &Copy), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Copy, nullptr);
}

TEST_F(StringHelpers, BuildMarkerStringJoinsMarkerValueAndSemicolon) {
  CHAR8 *Result = nullptr;
  ASSERT_EQ(BuildMarkerString(u"BUILDID#", u"8ZZ7AV", 55, &Result), EFI_SUCCESS);
  EXPECT_EQ(Take(Result), "BUILDID#8ZZ7AV;");
  ASSERT_EQ(BuildMarkerString(u"FBYTE#", nullptr, 0, &Result), EFI_SUCCESS);
  EXPECT_EQ(Take(Result), "FBYTE#;");
  // The bound applies to the value alone: 2 keeps "AB", while marker and semicolon stay whole.
  ASSERT_EQ(BuildMarkerString(u"FBYTE#", u"ABCDEF", 2, &Result), EFI_SUCCESS);
  EXPECT_EQ(Take(Result), "FBYTE#AB;");
  EXPECT_EQ(BuildMarkerString(nullptr, u"x", 1, &Result), EFI_INVALID_PARAMETER);
}

TEST_F(StringHelpers, AStringThatCannotBeAllocatedStandsAsABlank) {
  IDENTITY_RECORD_ROW Row = {};
  Row.Type = SMBIOS_TYPE_OEM_STRINGS;
  Row.Length = sizeof(SMBIOS_TABLE_TYPE11);
  Row.Formatted[0] = SMBIOS_TYPE_OEM_STRINGS;
  Row.Formatted[1] = Row.Length;
  Row.Formatted[4] = 3;
  CHAR8 *First = nullptr;
  CHAR8 *Third = nullptr;
  DupSmbiosAsciiString("one", 0, &First);
  DupSmbiosAsciiString("three", 0, &Third);
  AppendString(&Row, First);
  // The failed string still takes number 2. Skipping it would make "three" number 2 and leave the
  // count of 3 in Formatted[4] wrong.
  AppendString(&Row, nullptr);
  AppendString(&Row, Third);
  UINTN Size = 0;
  UINT8 *Image = BuildRecordImage(&Row, &Size);
  ASSERT_NE(Image, nullptr);
  const char Expected[] = "one\0 \0three\0";
  // sizeof includes the literal's own NUL, which serves as the one closing the set: 4 + 2 + 6 + 1
  // = 13 bytes.
  ASSERT_EQ(Size, Row.Length + sizeof(Expected));
  EXPECT_EQ(std::memcmp(Image + Row.Length, Expected, sizeof(Expected)), 0);
  FreePool(Image);
  // The row owns the appended copies, so First and Third are not freed separately.
  FreeRowStrings(&Row);
  EXPECT_EQ(Row.StringCount, 0u);

  // A record without strings ends in two NULs.
  Image = BuildRecordImage(&Row, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Size, Row.Length + 2u);
  EXPECT_EQ(Image[Row.Length], 0);
  EXPECT_EQ(Image[Row.Length + 1], 0);
  FreePool(Image);
}

TEST(RomSize, EncodesThePartSizeForTheDeclaredVersion) {
  struct Case {
    UINT32 Bytes;
    UINT16 Version;
    UINT8 RomSize;
    // The byte counts 64 KB units, rounded up, minus one: 100 KB is two units, so 0x01, and 8 MB
    // is 128 units, so 0x7F. From 16 MB on it is 0xFF and the extended field holds megabytes, also
    // rounded up, but stays 0 for version 0x0300.
    UINT16 Extended;
  } Cases[] = {
      {64u << 10, 0x0302, 0x00, 0},     {100u << 10, 0x0302, 0x01, 0},  {8u << 20, 0x0302, 0x7F, 0},
      {(16u << 20) - 1, 0x0302, 0xFF, 16}, {16u << 20, 0x0302, 0xFF, 16},  {(16u << 20) + 1, 0x0302, 0xFF, 17},
      {0xFFFFFFFFu, 0x0302, 0xFF, 4096}, {16u << 20, 0x0300, 0xFF, 0},   {0, 0x0302, 0x00, 0},
  };
  for (const Case &C : Cases) {
    UINT8 RomSize = 0;
    // A nonzero start value shows that the extended size is written even when it is 0.
    UINT16 Extended = 0xAAAA;
    EncodeRomSize(C.Bytes, C.Version, &RomSize, &Extended);
    EXPECT_EQ(RomSize, C.RomSize) << C.Bytes;
    EXPECT_EQ(Extended, C.Extended) << C.Bytes;
  }
}

}  // namespace
