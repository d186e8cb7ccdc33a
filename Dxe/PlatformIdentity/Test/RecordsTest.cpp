// The six records byte for byte, the PCDs, setup string 115 and the done
// protocol, for a machine with full factory data and one with none.
#include "IdentityFixture.h"

#include <Protocol/SmbiosIdentityDone.h>

#include <cstring>

using namespace Host;

namespace {

using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

// Order matters: strings are numbered from 1, and the last byte of kType13 selects number 1,
// "enUS", as the current language.
const Texts kLanguages = {"enUS", "daDK", "nlNL", "fiFI", "frFR", "deDE", "itIT", "jaJP",
                          "noNO", "ptPT", "esES", "svSE", "zhCN", "zhTW", "ruRU"};

// 0x1A is the 26 bytes listed. The 0xFF at offset 9 says the ROM size is in the extended field at
// 0x18, where 0x0010 means 16 MB. The bytes 0x02 and 0x0F at 0x14 are release 2.15, matching
// "02.15" in the version string.
Bytes Type0(uint8_t Handle) {
  return {0x00, 0x1A, Handle, 0x00, 0x01, 0x02, 0x00, 0xF0, 0x03, 0xFF, 0x80, 0x99, 0x09, 0x3C,
          0x00, 0x00, 0x00, 0x00, 0x03, 0x0F, 0x02, 0x0F, 0xFF, 0xFF, 0x10, 0x00};
}
// 8 bytes before the UUID, 16 of UUID and 3 after it make the 0x1B in the length byte. The UUID is
// compared in its memory layout, so its first three fields are little-endian. The tail holds the
// wake-up type and then string numbers 5 (SKU) and 6 (family).
Bytes Type1(const EFI_GUID &Uuid) {
  Bytes B = {0x01, 0x1B, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04};
  const uint8_t *U = reinterpret_cast<const uint8_t *>(&Uuid);
  B.insert(B.end(), U, U + 16);
  B.insert(B.end(), {0x06, 0x05, 0x06});
  return B;
}
const Bytes kType2 = {0x02, 0x0F, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x06, 0x00, 0x00, 0x0A, 0x00};
// The second 0x01 after the handle is the chassis type, not a string number; the strings are 1 for
// the manufacturer, then 2, 3 and 4.
const Bytes kType3 = {0x03, 0x16, 0x03, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x03, 0x03,
                      0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The last byte counts the strings that follow, so it must change together with the list of four
// texts the tests expect.
const Bytes kType11 = {0x0B, 0x05, 0x04, 0x00, 0x04};
// 0x0F is the number of languages and must equal the size of kLanguages; the flag 0x01 after it
// marks the short "enUS" form.
const Bytes kType13 = {0x0D, 0x16, 0x05, 0x00, 0x0F, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

void ExpectRecord(const SmbiosRecord &R, const Bytes &Formatted, const Texts &Strings) {
  EXPECT_EQ(R.Formatted, Formatted) << "type " << int(R.Type());
  EXPECT_EQ(R.Strings, Strings) << "type " << int(R.Type());
}

TEST_F(IdentityTest, FullFactoryDataGivesEveryRecordByteForByte) {
  WriteFactoryData();
  AddUuidGenerator();
  AddDynamicStrings();
  ASSERT_EQ(Run(), EFI_SUCCESS);

  std::vector<SmbiosRecord> All = Records();
  // An ASSERT, because the indexing below needs all seven entries.
  ASSERT_EQ(All.size(), 7u);  // six records and the end of table, in row order
  const uint8_t Order[] = {0, 1, 2, 3, 11, 13, 127};
  for (size_t K = 0; K < All.size(); ++K) EXPECT_EQ(All[K].Type(), Order[K]);

  FactoryData Data;
  ExpectRecord(All[0], Type0(0), {"Qx", "Q01 Ver. 02.15", "11/20/2026"});
  // The single space holds the place of string 3, the version. An empty string would end the
  // string set early and cut off numbers 4 to 6.
  ExpectRecord(All[1], Type1(Data.Uuid), {"Qx", "QX Desk 600", " ", "CZC1234ABC", "1A2B3C#ABA", "103C_53307F QX Desk"});
  ExpectRecord(All[2], kType2, {"Qx", "8054", " ", "PQWER12345", " ", " "});
  ExpectRecord(All[3], kType3, {"Qx", " ", "CZC1234ABC", "ASSET-0042"});
  // The first two texts wrap FactoryConfig and BuildId between a marker and a semicolon; the last
  // two stay the same without factory data.
  ExpectRecord(All[4], kType11, {"FBYTE#ABCDEFG;", "BUILDID#8ZZ7AV#ABA;", "EDK2_1", "Buff=2"});
  ExpectRecord(All[5], kType13, kLanguages);

  // A valid UUID is neither regenerated nor written.
  EXPECT_TRUE(Uuid->Generated.empty());
  EXPECT_EQ(MudWrites(), 0u);
  EXPECT_EQ(ErasedUuidReports(), 0u);
}

TEST_F(IdentityTest, NoFactoryDataGivesBlanksAndAZeroUuid) {
  // SetUp has already declared the PCDs with 0x8054, so they are cleared and declared again with
  // 0. That turns the board's product string from "8054" into a blank.
  PcdDatabase::Instance().Clear();
  DefineIdentityPcds(0, 16u << 20);
  AddUuidGenerator();
  ASSERT_EQ(Run(), EFI_SUCCESS);

  EFI_GUID Zero{};
  ExpectRecord(Record(0), Type0(0), {"Qx", "Q01 Ver. 02.15", "11/20/2026"});
  ExpectRecord(Record(1), Type1(Zero), {"Qx", " ", " ", " ", " ", " "});
  ExpectRecord(Record(2), kType2, {"Qx", " ", " ", " ", " ", " "});
  ExpectRecord(Record(3), kType3, {"Qx", " ", " ", " "});
  ExpectRecord(Record(11), kType11, {"FBYTE#;", "BUILDID#;", "EDK2_1", "Buff=2"});
  ExpectRecord(Record(13), kType13, kLanguages);
  // Even with a generator present, missing factory data must not lead to a new UUID or to a QX_MUD
  // write; the record shows zeros instead.
  EXPECT_TRUE(Uuid->Generated.empty());
  EXPECT_EQ(MudWrites(), 0u);
  EXPECT_EQ(ErasedUuidReports(), 0u);
}

TEST_F(IdentityTest, PublishesVersionPcdsBuildNumberAndTheDoneProtocol) {
  WriteFactoryData();
  AddDynamicStrings();
  ASSERT_EQ(Run(), EFI_SUCCESS);

  PcdDatabase &Db = PcdDatabase::Instance();
  EXPECT_EQ(Db.GetValue(nullptr, 321), 2u);
  // The major version sits in the upper 16 bits and the minor in the lower: 2 and 15 give
  // 0x0002000F.
  EXPECT_EQ(Db.GetValue(nullptr, 324), 0x0002000Fu);
  EXPECT_EQ(PcdWrite(302), Bytes16(u"0042"));
  // Four digits and the NUL, two bytes each, make 10 bytes.
  EXPECT_EQ(PcdWrite(302)->size(), 10u);
  EXPECT_EQ(PcdWrite(303), Bytes16(u"Qx"));
  ASSERT_EQ(Strings->Calls.size(), 1u);
  EXPECT_EQ(Strings->Calls[0].Index, 115u);
  EXPECT_EQ(Strings->Calls[0].Text, u"0042");

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Core->LocateHandleBuffer(ByProtocol, &gSmbiosIdentityDoneProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  // Starts as a non-null value so that the null seen below must have been written by
  // HandleProtocol. The done protocol is a bare signal with no interface behind it.
  VOID *Interface = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(Core->HandleProtocol(Handles[0], &gSmbiosIdentityDoneProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);
  Core->FreePool(Handles);
}

TEST_F(IdentityTest, GivesBackEveryPoolBufferItTakes) {
  WriteFactoryData();
  AddUuidGenerator();
  // Counted after the factory data and the generator are in place, so only what Run leaves
  // allocated can change the number.
  size_t Before = Core->LiveAllocations().size();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Core->LiveAllocations().size(), Before);
}

TEST_F(IdentityTest, VersionFieldsTakeTheLowBytesAndTheFullValues) {
  FirmwareBuildRecord Build = DefaultFirmwareBuildRecord();
  // Chosen to exceed one byte: the string and the PCDs carry the full 0x0102, which is 258 in
  // decimal, while the record's byte at 0x14 keeps only 0x02.
  Build.MajorVersion = 0x0102;
  Build.MinorVersion = 0x0003;
  Build.Year = 2025;
  Build.Month = 1;
  Build.Day = 7;
  Build.BuildNumber = 7;
  WriteFirmwareBuildRecord(*M, Build);
  AddDynamicStrings();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  SmbiosRecord Bios = Record(0);
  EXPECT_EQ(Bios.Strings, (Texts{"Qx", "Q01 Ver. 258.03", "01/07/2025"}));
  EXPECT_EQ(Bios.Formatted[0x14], 0x02);
  EXPECT_EQ(Bios.Formatted[0x15], 0x03);
  EXPECT_EQ(PcdDatabase::Instance().GetValue(nullptr, 324), 0x01020003u);
  EXPECT_EQ(PcdDatabase::Instance().GetValue(nullptr, 321), 0x0102u);
  // The build number is padded to four digits, so 7 becomes "0007".
  EXPECT_EQ(Strings->Strings[115], u"0007");
}

TEST_F(IdentityTest, WithoutTheDynamicStringServiceOnlyThePcdCarriesTheBuildNumber) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(PcdWrite(302), Bytes16(u"0042"));
}

TEST_F(IdentityTest, ARefusedSetupStringChangesNothingElse) {
  AddDynamicStrings();
  Strings->Status = EFI_NOT_FOUND;  // index 115 has no row in setup's table
  ASSERT_EQ(Run(), EFI_SUCCESS);
  // The refused call is still logged, which shows the driver tried once and then went on.
  EXPECT_EQ(Strings->Calls.size(), 1u);
  EXPECT_EQ(PcdWrite(302), Bytes16(u"0042"));
  EXPECT_EQ(Records().size(), 7u);
}

}  // namespace
