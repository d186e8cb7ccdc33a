// The mended faults: erased UUIDs, bounded strings, missing sources, record
// lengths per the declared SMBIOS version, the real ROM size.
#include "IdentityFixture.h"

#include <Protocol/SmbiosIdentityDone.h>

#include <cstring>

using namespace Host;

namespace {

using Texts = std::vector<std::string>;

EFI_GUID Erased() {
  EFI_GUID G;
  std::memset(&G, 0xFF, sizeof(G));
  return G;
}

// The UUID sits at offset 8 of the type 1 record, after the 4-byte header and four string number
// bytes.
EFI_GUID RecordUuid(const SmbiosRecord &R) {
  EFI_GUID G;
  std::memcpy(&G, R.Formatted.data() + 8, sizeof(G));
  return G;
}

// Data shorter than the full structure yields a zero UUID, so the helper does not read past the
// vector.
EFI_GUID StoredUuid(const std::vector<uint8_t> &Mud) {
  EFI_GUID G{};
  if (Mud.size() >= sizeof(QX_MUD)) std::memcpy(&G, Mud.data() + offsetof(QX_MUD, SystemUuid), sizeof(G));
  return G;
}

bool Same(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

// An erased UUID is replaced only when a new one is generated and written back.
TEST_F(IdentityTest, ErasedUuidIsRepairedOnlyWhenTheNewOneIsStored) {
  struct Case {
    const char *Name;
    bool Generator;
    EFI_STATUS GeneratorStatus;
    bool WriteFails;
    bool Repaired;
    size_t Writes;  // attempted QX_MUD writes
  } Cases[] = {
      {"generated and written", true, EFI_SUCCESS, false, true, 1},
      {"write-back fails", true, EFI_SUCCESS, true, false, 1},
      {"generator fails", true, EFI_DEVICE_ERROR, false, false, 0},
      {"no generator", false, EFI_SUCCESS, false, false, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from a new fixture; otherwise a UUID repaired in one case would already be
    // stored in the next.
    TearDown();
    SetUp();
    FactoryData Data;
    Data.Uuid = Erased();
    WriteFactoryData(Data);
    if (C.Generator) {
      AddUuidGenerator();
      Uuid->Status = C.GeneratorStatus;
    }
    // Cleared after the factory data is written, so that MudWrites counts only what the driver
    // writes.
    M->trace().Clear();
    // Armed last, because the failure hits the next write whoever makes it. Placed earlier, it
    // would be used up by the test's own setup.
    if (C.WriteFails) M->variables().FailNextWrites(1);
    ASSERT_EQ(PlatformIdentityEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);

    EXPECT_EQ(MudWrites(), C.Writes);
    std::vector<uint8_t> Stored = Variable(u"QX_MUD", gFactoryDataVariableGuid);
    ASSERT_EQ(Stored.size(), sizeof(QX_MUD));
    // The record and the variable must agree in every case: both hold the generated UUID, or both
    // stay erased.
    EFI_GUID Expected = C.Repaired ? UuidGeneratorStandIn::Deterministic(0) : Erased();
    EXPECT_TRUE(Same(RecordUuid(Record(1)), Expected));
    EXPECT_TRUE(Same(StoredUuid(Stored), Expected));
    // The rest of the data is written back unchanged.
    std::vector<uint8_t> Original = MudBytes(Data);
    EXPECT_EQ(std::vector<uint8_t>(Stored.begin(), Stored.begin() + 374),
              std::vector<uint8_t>(Original.begin(), Original.begin() + 374));
    if (C.Repaired) {
      const VariableStore::Entry *E = M->variables().Find(u"QX_MUD", gFactoryDataVariableGuid);
      // The write-back has to pass the full attribute set, which keeps the variable non-volatile
      // and readable at runtime.
      EXPECT_EQ(E->Attributes, UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS));
    }
    // The status code is the only outward sign of a failed repair, since the entry point returns
    // success in all four cases.
    EXPECT_EQ(ErasedUuidReports(), C.Repaired ? 0u : 1u);
  }
}

TEST_F(IdentityTest, ShortMachineDataIsReadOnlyAsFarAsItGoes) {
  // 100 bytes: the serial number (0-65) whole, the SKU (66-163) cut after 17 characters.
  FactoryData Data;
  Data.Sku = u"SKU-0123456789ABCDEFGH";
  std::vector<uint8_t> Mud = MudBytes(Data);
  // The SKU keeps (100 - 66) / 2 = 17 characters, "SKU-0123456789ABC". Product and family lie
  // beyond the end and become blanks.
  Mud.resize(100);
  PutVariable(u"QX_MUD", gFactoryDataVariableGuid, Mud);
  AddUuidGenerator();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  SmbiosRecord System = Record(1);
  EXPECT_EQ(System.Strings, (Texts{"Qx", " ", " ", "CZC1234ABC", "SKU-0123456789ABC", " "}));
  EXPECT_TRUE(Same(RecordUuid(System), EFI_GUID{}));
  // A partial structure must not trigger the UUID repair, which would write the short data back.
  EXPECT_EQ(MudWrites(), 0u);
  EXPECT_EQ(Record(2).Strings[3], " ");
}

TEST_F(IdentityTest, FieldsAreBoundedByTheirWidthAndConvertedToAscii) {
  FactoryData Data;
  // The field takes 33 characters, so the text fills it without a NUL and a reader that looked
  // only for one would run on into the SKU.
  Data.Serial = std::u16string(40, u'S');       // wider than its 33 characters: no NUL in the field
  Data.BoardSerial = std::u16string(15, u'B');  // exactly full
  Data.Product = u"Desk \u00e9t\u00e9";          // not ASCII
  Data.AssetTag = std::u16string(90, u'A');     // 81 wide, then limited to an SMBIOS string
  Data.FactoryConfig = std::u16string(250, u'F');
  WriteFactoryData(Data);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  SmbiosRecord System = Record(1);
  EXPECT_EQ(System.Strings[3], std::string(33, 'S'));
  EXPECT_EQ(System.Strings[4], "1A2B3C#ABA");  // the next field starts where the serial ends
  EXPECT_EQ(System.Strings[1], "Desk ?t?");
  EXPECT_EQ(Record(2).Strings[3], std::string(15, 'B'));
  EXPECT_EQ(Record(3).Strings[3], std::string(SMBIOS_STRING_MAX_LENGTH, 'A'));
  // The marker keeps its ";" within the longest string the table takes.
  std::string Marker = Record(11).Strings[0];
  EXPECT_EQ(Marker.size(), size_t(SMBIOS_STRING_MAX_LENGTH));
  // The 7 is "FBYTE#" with its six characters plus the closing ";", so the value is cut to
  // whatever room is left.
  EXPECT_EQ(Marker, "FBYTE#" + std::string(SMBIOS_STRING_MAX_LENGTH - 7, 'F') + ";");
}

TEST_F(IdentityTest, UnterminatedTextVariablesAreBoundedByTheirSize) {
  // A 7-byte BuildId: three characters and half of one; no NUL anywhere.
  std::vector<uint8_t> BuildId = {'B', 0, 'I', 0, 'D', 0, 'X'};
  PutVariable(u"BuildId", gFactoryDataVariableGuid, BuildId);
  PutVariable(u"FactoryConfig", gFactoryDataVariableGuid, {'Z', 0});
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Record(11).Strings, (Texts{"FBYTE#Z;", "BUILDID#BID;", "EDK2_1", "Buff=2"}));
}

TEST_F(IdentityTest, BuildRecordNameIsBoundedByItsSixteenBytes) {
  FirmwareBuildRecord Build = DefaultFirmwareBuildRecord();
  Build.Name = "ABCDEFGHIJKLMNOP";  // 16 bytes, no NUL: Year follows directly
  WriteFirmwareBuildRecord(*M, Build);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  // The version text must follow the sixteenth character directly, with nothing of the Year field
  // in between.
  EXPECT_EQ(Record(0).Strings[1], "ABCDEFGHIJKLMNOP Ver. 02.15");
}

TEST_F(IdentityTest, ErasedBuildRecordGivesBlanksAndNoVersion) {
  FillFirmwareBuildRecord(*M, 0xFF);
  AddDynamicStrings();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  SmbiosRecord Bios = Record(0);
  EXPECT_EQ(Bios.Strings, (Texts{"Qx", " ", " "}));
  // Offsets 0x14 and 0x15 are the major and minor release bytes, which keep the template's 0xFF
  // because FillBios returns early.
  EXPECT_EQ(Bios.Formatted[0x14], 0xFF);
  EXPECT_EQ(Bios.Formatted[0x15], 0xFF);
  // None of these tokens may be written from erased flash, where the numbers would all be 0xFF
  // patterns.
  EXPECT_FALSE(PcdWrite(321));
  EXPECT_FALSE(PcdWrite(324));
  EXPECT_FALSE(PcdWrite(302));
  EXPECT_TRUE(Strings->Calls.empty());
}

TEST_F(IdentityTest, BuildNumberStringIsBoundedByItsPcd) {
  FirmwareBuildRecord Build = DefaultFirmwareBuildRecord();
  Build.BuildNumber = 12345;  // five digits: 12 bytes, the token holds 10
  WriteFirmwareBuildRecord(*M, Build);
  AddDynamicStrings();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  // Ten bytes hold four characters and the NUL, so the first attempt with 12 bytes is refused and
  // the shortened text is stored.
  EXPECT_EQ(PcdWrite(302), Bytes16(u"1234"));
  // Setup has no such limit and receives all five digits.
  EXPECT_EQ(Strings->Strings[115], u"12345");
}

TEST_F(IdentityTest, RecordLengthsFollowTheDeclaredSmbiosVersion) {
  struct Case {
    uint8_t Major, Minor;
    // The type 0 record grows from 0x18 to 0x1A with the two-byte extended ROM size at 3.1, and
    // the chassis from 0x15 to 0x16 with the SKU byte at 2.7. The version pairs lie on both sides
    // of these steps.
    uint8_t Bios, Chassis;
  } Cases[] = {{3, 2, 0x1A, 0x16}, {3, 0, 0x18, 0x16}, {2, 7, 0x18, 0x16}, {2, 6, 0x18, 0x15}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Major) + "." + std::to_string(C.Minor));
    TearDown();
    SetUp();
    // Changed before Run, because the driver reads the version from the protocol when it
    // publishes.
    Smbios->Protocol()->MajorVersion = C.Major;
    Smbios->Protocol()->MinorVersion = C.Minor;
    ASSERT_EQ(Run(), EFI_SUCCESS);
    EXPECT_EQ(Record(0).Formatted.size(), C.Bios);
    EXPECT_EQ(Record(1).Formatted.size(), 0x1Bu);
    EXPECT_EQ(Record(2).Formatted.size(), 0x0Fu);
    EXPECT_EQ(Record(3).Formatted.size(), C.Chassis);
    EXPECT_EQ(Record(3).Strings.size(), 4u);
  }
}

TEST_F(IdentityTest, RomSizeIsTheFlashPartsSize) {
  struct Case {
    uint32_t FlashSize;  // 0: token not declared
    uint8_t RomSize;
    uint16_t Extended;
  } Cases[] = {{8u << 20, 0x7F, 0}, {16u << 20, 0xFF, 16}, {32u << 20, 0xFF, 32}, {0, 0xFF, 16}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.FlashSize);
    TearDown();
    SetUp();
    // SetUp has already defined the tokens, so they are cleared before being defined again with
    // this case's flash size.
    PcdDatabase::Instance().Clear();
    DefineIdentityPcds(0x8054, C.FlashSize);
    ASSERT_EQ(Run(), EFI_SUCCESS);
    SmbiosRecord Bios = Record(0);
    EXPECT_EQ(Bios.Formatted[9], C.RomSize);
    // The extended size is little-endian: low byte at 0x18, high byte at 0x19.
    EXPECT_EQ(Bios.Formatted[0x18] | Bios.Formatted[0x19] << 8, C.Extended);
  }
}

TEST_F(IdentityTest, WithoutTheHiiDatabaseTheVendorIsBlank) {
  // The fixture is already set up when the body starts, so it is taken down and rebuilt for
  // WithHii to take effect.
  TearDown();
  WithHii = false;
  SetUp();
  WriteFactoryData();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  for (uint8_t Type : {0, 1, 2, 3}) EXPECT_EQ(Record(Type).Strings[0], " ") << int(Type);
  // With no vendor name FillBios skips the PCD, so the blank that stands in the record does not
  // overwrite it.
  EXPECT_FALSE(PcdWrite(303));
  // Strings from the machine data do not depend on the string package.
  EXPECT_EQ(Record(1).Strings[3], "CZC1234ABC");
}

TEST_F(IdentityTest, WithoutSmbiosNothingIsAddedAndNoDoneIsAnnounced) {
  // Removing the protocol before Run makes the lookup in the entry point fail. The rows are still
  // filled, but no record is added.
  Smbios.reset();
  ASSERT_EQ(Run(), EFI_NOT_FOUND);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Core->LocateHandleBuffer(ByProtocol, &gSmbiosIdentityDoneProtocolGuid, nullptr, &Count, &Handles),
            EFI_NOT_FOUND);
  // The firmware version still reaches its PCDs.
  EXPECT_EQ(PcdDatabase::Instance().GetValue(nullptr, 324), 0x0002000Fu);
}

}  // namespace
