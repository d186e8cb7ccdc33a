// The system-information strings from a seeded SMBIOS table.
#include "ConfigPagesFixture.h"
#include "SystemInfo.h"

#include <Guid/FactoryData.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Devices/Memory/Spd.h>
#include <Services/IdentityStandIns.h>
#include <Services/PlatformSmbiosRecords.h>
#include <Services/Smbios.h>

#include <cstring>

namespace {

// One SMBIOS record in the making. The Put helpers take offsets as counted from the start of the
// record and subtract the header, and a string field holds the position of its text in Strings,
// counted from 1.
struct Rec {
  std::vector<uint8_t> Formatted;  // after the 4-byte header
  std::vector<std::string> Strings;
};

// Stores the low byte first and grows the area with zeros when needed. Offset 0x16 lands in
// F[0x12] and F[0x13], which needs a size of 0x14. The offset must be at least 4, because the
// unsigned subtraction would wrap below that.
void Put16(std::vector<uint8_t> &F, size_t Offset, uint16_t V) {
  if (F.size() < Offset + 2 - 4) F.resize(Offset + 2 - 4);
  F[Offset - 4] = uint8_t(V), F[Offset - 3] = uint8_t(V >> 8);
}
// The low half goes first, so 0x000906EA at offset 8 becomes the bytes EA 06 09 00.
void Put32(std::vector<uint8_t> &F, size_t Offset, uint32_t V) {
  Put16(F, Offset, uint16_t(V));
  Put16(F, Offset + 2, uint16_t(V >> 16));
}
// Offset 8 needs five formatted bytes and writes the last one. The bytes skipped on the way are
// zero, which in a string field means no string.
void Put8(std::vector<uint8_t> &F, size_t Offset, uint8_t V) {
  if (F.size() < Offset + 1 - 4) F.resize(Offset + 1 - 4);
  F[Offset - 4] = V;
}

}  // namespace

class SystemInfoTest : public ConfigPagesTest {
 protected:
  // The base SetUp has to run first because both services are built on Core. They are in place
  // before the driver's entry point runs.
  void SetUp() override {
    ConfigPagesTest::SetUp();
    Smbios = std::make_unique<Host::SmbiosService>(*Core);
    Strings = std::make_unique<Host::SetupDynamicStringStandIn>(*Core);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  }
  // Takes the services down in the reverse order of SetUp, while Core still exists.
  void TearDown() override {
    Strings.reset();
    Smbios.reset();
    ConfigPagesTest::TearDown();
  }
  // Lays the record out as the SMBIOS protocol expects it: header, formatted area, strings with
  // their terminators, and a closing zero. The strings "8054" and "PQWER12345" take 5 + 11 + 1 =
  // 17 bytes. A record without strings ends in two zeros. The length byte covers header and
  // formatted area only, so the formatted area may hold at most 251 bytes.
  uint16_t Add(uint8_t Type, Rec R) {
    std::vector<uint8_t> B = {Type, uint8_t(4 + R.Formatted.size()), 0, 0};
    B.insert(B.end(), R.Formatted.begin(), R.Formatted.end());
    for (auto &S : R.Strings) B.insert(B.end(), S.c_str(), S.c_str() + S.size() + 1);
    if (R.Strings.empty()) B.push_back(0);
    B.push_back(0);
    // The reserved value asks the protocol to assign a free handle. The handle is returned so that
    // other records, such as a processor or a memory module, can refer to this one.
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    EXPECT_EQ(Smbios->Protocol()->Add(Smbios->Protocol(), nullptr, &Handle,
                                      reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(B.data())),
              EFI_SUCCESS);
    return Handle;
  }
  // The event is created but not signalled. The notify function is called directly with it, so its
  // work is done when Update returns. Each call makes a new event, which lets a test change a
  // variable and update again.
  void Update() {
    EFI_EVENT Event = nullptr;
    ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UpdateSystemInfoStrings, mSetupFormsets, &Event),
              EFI_SUCCESS);
    UpdateSystemInfoStrings(Event, mSetupFormsets);
  }
  // The two markers in angle brackets keep a missing row and a missing text apart from a row whose
  // text is empty.
  std::u16string Shown(uint32_t Index) {
    EFI_HII_HANDLE Handle = nullptr;
    EFI_STRING_ID Id = 0;
    if (EFI_ERROR(GetSetupStringId(Index, &Handle, &Id))) return u"<no row>";
    // HiiGetString returns a pool copy, so the text is moved into a std::u16string before the pool
    // is freed.
    EFI_STRING Text = HiiGetString(Handle, Id, "en-US");
    std::u16string Out = Text != nullptr ? Text : u"<none>";
    if (Text) FreePool(Text);
    return Out;
  }
  std::vector<uint8_t> MemFlags() { return Variable(u"SetupMemFlags", gSetupOptionsVariableGuid); }

  std::unique_ptr<Host::SmbiosService> Smbios;
  std::unique_ptr<Host::SetupDynamicStringStandIn> Strings;
};

TEST_F(SystemInfoTest, IdentityRecordsFillTheirIndices) {
  Rec Bios;
  // Offset 5 is the BIOS version and offset 8 the release date. They name strings 2 and 3, while
  // no field refers to "Qx". Row 1 joins both texts with two spaces between them.
  Put8(Bios.Formatted, 5, 2);
  Put8(Bios.Formatted, 8, 3);
  Bios.Strings = {"Qx", "Q01 Ver. 02.15", "11/20/2026"};
  Add(0, Bios);
  Rec System;
  Put8(System.Formatted, 5, 1);
  Put8(System.Formatted, 7, 2);
  EFI_GUID Uuid = {0x2b7d4e91, 0x6c3a, 0x4f18, {0x9a, 2, 3, 4, 5, 6, 7, 8}};
  // The area must reach past the UUID before the copy. The UUID sits at record offset 8, which is
  // 4 in the formatted area, and ends before offset 0x18.
  System.Formatted.resize(0x1B - 4);
  std::memcpy(System.Formatted.data() + 4, &Uuid, 16);
  Put8(System.Formatted, 0x19, 3);
  Put8(System.Formatted, 0x1A, 4);
  System.Strings = {"QX Desk 600", "CZC1234ABC", "1A2B3C#ABA", "QX Desk"};
  Add(1, System);
  Rec Board;
  Put8(Board.Formatted, 5, 1);
  Put8(Board.Formatted, 7, 2);
  Board.Strings = {"8054", "PQWER12345"};
  Add(2, Board);
  Update();
  EXPECT_EQ(Shown(39), u"Q01 Ver. 02.15");
  EXPECT_EQ(Shown(40), u"11/20/2026");
  EXPECT_EQ(Shown(1), u"Q01 Ver. 02.15  11/20/2026");
  EXPECT_EQ(Shown(3), u"QX Desk 600");
  EXPECT_EQ(Shown(4), u"CZC1234ABC");
  EXPECT_EQ(Shown(6), u"1A2B3C#ABA");
  EXPECT_EQ(Shown(21), u"QX Desk");
  EXPECT_EQ(Shown(8), u"2b7d4e91-6c3a-4f18-9a02-030405060708");
  EXPECT_EQ(Shown(9), u"PQWER12345");
  EXPECT_EQ(Shown(22), u"8054");
  EXPECT_EQ(Shown(37), u"00/00/0000");  // no BornOnDate
  // The first start records the installation date.
  EXPECT_EQ(Variable(u"BiosInstallDate", gSetupOptionsVariableGuid).size(), 16u);
  EXPECT_NE(Shown(38), u"");
}

TEST_F(SystemInfoTest, LongTextsAreSplitAndFlagged) {
  Rec Chassis;
  Put8(Chassis.Formatted, 8, 1);
  Chassis.Strings = {std::string(51, 'A')};
  // The B marks where the second line has to begin: 26 characters go to row 10, and the B with the
  // 24 after it goes to row 11, 51 in total.
  Chassis.Strings[0][26] = 'B';
  Add(3, Chassis);
  std::vector<uint8_t> Feature(500, 0);
  // Writes the low bytes of 120 UTF-16 characters, 40 each of a, b and c, so that each of the
  // three rows shows one letter. The rest of the 500 bytes stays zero and ends the text.
  for (int I = 0; I < 120; I++) Feature[2 * I] = uint8_t('a' + I / 40);
  PutVariable(u"FactoryConfig", gFactoryDataVariableGuid, Feature);
  Update();
  EXPECT_EQ(Shown(10), std::u16string(26, u'A'));
  EXPECT_EQ(Shown(11), u"B" + std::u16string(24, u'A'));
  EXPECT_EQ(Shown(15), std::u16string(40, u'a'));
  EXPECT_EQ(Shown(16), std::u16string(40, u'b'));
  EXPECT_EQ(Shown(17), std::u16string(40, u'c'));
  std::vector<uint8_t> Flags = MemFlags();
  // The last split (the asset tracking number, empty here) cleared byte 0.
  EXPECT_EQ(Flags[1], 3);
}

TEST_F(SystemInfoTest, AFiftyCharacterTagStaysWholeAndClearsTheFlag) {
  std::vector<uint8_t> Tags(324, 0);
  // 51 characters are one more than the 50 that clear the flag further down.
  for (int I = 0; I < 51; I++) Tags[2 * I] = 'T';
  PutVariable(u"QX_TAGS", gSetupOptionsVariableGuid, Tags);
  Rec Chassis;  // the tags are shown with the chassis record
  // String number 0 means that the record has no asset tag of its own. The write also extends the
  // record to offset 8.
  Put8(Chassis.Formatted, 8, 0);
  Add(3, Chassis);
  Update();
  EXPECT_EQ(MemFlags()[0], 1);
  EXPECT_EQ(Shown(12), std::u16string(26, u'T'));
  // Character 50 lies in bytes 100 and 101. Byte 101 is already zero, so clearing byte 100 ends
  // the text after 50 characters.
  Tags[100] = 0;  // 50 characters
  PutVariable(u"QX_TAGS", gSetupOptionsVariableGuid, Tags);
  Update();
  EXPECT_EQ(MemFlags()[0], 0);
}

TEST_F(SystemInfoTest, ProcessorsCachesAndMicrocode) {
  Rec L1d, L1i, L2, L3;
  for (Rec *R : {&L1d, &L1i, &L2, &L3}) R->Formatted.resize(0x13 - 4);
  // The low bits of offset 5 hold the cache level less one, and offset 0x11 holds the type, 4 for
  // data and 3 for instructions. The two level 1 caches of 32 KB are shown as one sum, 64 KB.
  Put16(L1d.Formatted, 5, 0), Put16(L1d.Formatted, 9, 32), Put8(L1d.Formatted, 0x11, 4);
  Put16(L1i.Formatted, 5, 0), Put16(L1i.Formatted, 9, 32), Put8(L1i.Formatted, 0x11, 3);
  // Bit 15 of the size selects units of 64 KB, so 0x8004 is 256 KB and 0x8010 on the next line is
  // 1024 KB, shown as 1 MB.
  Put16(L2.Formatted, 5, 1), Put16(L2.Formatted, 9, 0x8004);  // 4 x 64 KB
  Put16(L3.Formatted, 5, 2), Put16(L3.Formatted, 9, 0x8010);  // 16 x 64 KB
  uint16_t H1 = Add(7, L1d), H2 = Add(7, L1i), H3 = Add(7, L2), H4 = Add(7, L3);
  (void)H1, (void)H2;
  Rec Cpu;
  Cpu.Formatted.resize(0x20 - 4);
  Put8(Cpu.Formatted, 0x10, 1);
  // The lowest digit of the processor signature is the stepping, which row 47 shows as "A".
  Put32(Cpu.Formatted, 8, 0x000906EA);
  Put16(Cpu.Formatted, 0x16, 3600);
  // The level 1 handle is 0xFFFF, meaning none, yet row 41 still shows 64 KB. The level 1 size
  // therefore has to come from the cache records themselves and not through this handle.
  Put16(Cpu.Formatted, 0x1A, 0xFFFF), Put16(Cpu.Formatted, 0x1C, H3), Put16(Cpu.Formatted, 0x1E, H4);
  Cpu.Strings = {"QX Core i7"};
  Add(4, Cpu);
  M->cpu().SetMsr(0x8B, 0x1234);
  Update();
  EXPECT_EQ(Shown(43), u"QX Core i7");
  EXPECT_EQ(Shown(47), u"A");
  EXPECT_EQ(Shown(45), u"3600 MHz");
  EXPECT_EQ(Shown(49), u"1234");  // the whole MSR without the load
  EXPECT_EQ(Shown(41), u"64 KB / 256 KB / 1 MB");
  EXPECT_EQ(Variable(u"QxCpuFlags", gSetupOptionsVariableGuid), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));
  // With PlatformSupport byte 7 the revision is loaded first and its upper half shown.
  std::vector<uint8_t> Support(39, 0);
  Support[7] = 1;
  PutVariable(u"PlatformSupport", gSetupOptionsVariableGuid, Support, 6);
  // This is the revision the simulated processor reports after the load. Row 49 then changes from
  // "1234" to "B4", without leading zeros.
  M->cpu().MicrocodeRevision = 0xB4;
  Update();
  EXPECT_EQ(Shown(49), u"B4");
}

TEST_F(SystemInfoTest, FormatCacheSizeCases) {
  // 0x8000 | 0x4000 is 16384 units of 64 KB, which is 1 GB. 1536 KB is no whole number of
  // megabytes and stays in KB, and zero is shown without a unit.
  struct {
    uint16_t Size;
    const char16_t *Text;
  } Cases[] = {{0x8010, u"1 MB"}, {0, u"0"}, {32, u"32 KB"}, {0x8000 | 0x4000, u"1 GB"}, {1536, u"1536 KB"}};
  for (auto &C : Cases) {
    CHAR16 Out[32];
    // The size is passed in bytes, 64 here, not as the 32 characters of the array.
    FormatCacheSize(C.Size, Out, sizeof(Out));
    EXPECT_EQ(std::u16string(Out), C.Text) << C.Size;
  }
}

TEST_F(SystemInfoTest, MemorySlotsCountWithinEachArray) {
  Rec A1, A2;
  for (Rec *R : {&A1, &A2}) R->Formatted.resize(0x0F - 4);
  Put16(A1.Formatted, 0x0D, 2);
  Put16(A2.Formatted, 0x0D, 2);
  uint16_t First = Add(16, A1), Second = Add(16, A2);
  // Builds one memory device record. Offset 4 holds the handle of the array that the module
  // belongs to, and offsets 0x10 and 0x17 name the locator and the maker, strings 1 and 2.
  auto Dimm = [&](uint16_t Array, uint16_t Size, uint32_t Extended, const char *Locator, const char *Maker) {
    Rec D;
    D.Formatted.resize(0x22 - 4);
    Put16(D.Formatted, 4, Array);
    Put16(D.Formatted, 0x0C, Size);
    Put8(D.Formatted, 0x10, 1);
    Put16(D.Formatted, 0x15, Size == 0xFFFF ? 0 : 2666);
    Put8(D.Formatted, 0x17, 2);
    Put32(D.Formatted, 0x1C, Extended);
    Put16(D.Formatted, 0x20, 2400);
    D.Strings = {Locator, Maker};
    Add(17, D);
  };
  // 0x7FFF says that the size is in the extended field, in MB: 16384 MB is shown as 16 GB.
  Dimm(First, 0x7FFF, 16384, "DIMM1", "Samsung");
  Dimm(First, 0xFFFF, 0, "DIMM2", "0000");
  Dimm(Second, 8192, 0, "DIMM3", "0000");
  Dimm(Second, 0x8000 | 512, 0, "DIMM4", "Hynix");  // KB units: no entry
  Update();
  EXPECT_EQ(Shown(52), u"DIMM1");
  EXPECT_EQ(Shown(68), u"16 GB Samsung");
  // Locators start at row 52 and the matching size texts 16 rows later, so DIMM2 in row 53 has its
  // size in row 69.
  EXPECT_EQ(Shown(53), u"DIMM2");
  EXPECT_EQ(Shown(69), u"Empty");
  // Row 60 is eight after row 52, although the first array has just two modules: the second array
  // starts at a fixed row.
  EXPECT_EQ(Shown(60), u"DIMM3");  // the second array's first line
  // The maker "0000" is left out of the text, whereas "Samsung" is shown above.
  EXPECT_EQ(Shown(76), u"8 GB");
  EXPECT_EQ(Shown(61), u"");
  // The configured speed at offset 0x20 is shown, not the 2666 at offset 0x15.
  EXPECT_EQ(Shown(51), u"2400 MHz");
  EXPECT_EQ(Variable(u"QxCpuFlags", gSetupOptionsVariableGuid), (std::vector<uint8_t>{0, 0, 2, 0, 2, 0}));
}

// The platform's own records as the simulated board makes them: a DDR3L
// module beside a DDR4 one, and a board with two batteries.
TEST_F(SystemInfoTest, ThePlatformRecordsGiveMemoryLinesAndBatterySerials) {
  Host::PlatformSmbiosInput Input;
  // The addresses leave 0x51 without a module, so the middle row reads "Empty" and the DDR4 module
  // appears in the third. The total of 4 GB and 16 GB is 20480 MB.
  Input.Dimms = {{0x50, Host::MakeDdr3lSpd()}, {0x52, Host::MakeDdr4Spd()}};
  Host::BoardBattery First, Second;
  // The serial number is padded to five digits and month and day to two, which gives "00417
  // 2026/03/09".
  First.SerialNumber = 417, First.ManufactureYear = 2026, First.ManufactureMonth = 3, First.ManufactureDay = 9;
  // 65535 is the largest 16-bit serial number and fills the five digits without padding.
  Second.SerialNumber = 65535, Second.ManufactureYear = 1980, Second.ManufactureMonth = 12, Second.ManufactureDay = 31;
  Input.Batteries = {First, Second};
  Host::AddPlatformSmbiosRecords(*Smbios, Input);
  Update();
  EXPECT_EQ(Shown(52), u"DIMM1");
  EXPECT_EQ(Shown(68), u"4 GB");
  EXPECT_EQ(Shown(69), u"Empty");
  EXPECT_EQ(Shown(70), u"16 GB");
  EXPECT_EQ(Shown(14), u"20480 MB");
  EXPECT_EQ(Shown(28), u"00417 2026/03/09");
  EXPECT_EQ(Shown(29), u"65535 1980/12/31");
}

TEST_F(SystemInfoTest, DatesFromTheirVariables) {
  // The variable holds eight ASCII digits, year first, which are rearranged to month/day/year for
  // row 37.
  PutVariable(u"BornOnDate", gBornOnDateVariableGuid, {'2', '0', '2', '4', '0', '1', '3', '1'});
  std::vector<uint8_t> Install(16, 0);
  // The year is stored low byte first: 0x07E9 is 2025. Month and day follow in one byte each, as
  // in EFI_TIME.
  Install[0] = 0xE9, Install[1] = 0x07, Install[2] = 3, Install[3] = 9;  // 2025-03-09
  PutVariable(u"BiosInstallDate", gSetupOptionsVariableGuid, Install);
  Update();
  EXPECT_EQ(Shown(37), u"01/31/2024");
  EXPECT_EQ(Shown(38), u"03/09/2025");
  // Short values: no born-on date, no installation date.
  PutVariable(u"BornOnDate", gBornOnDateVariableGuid, {'2', '0', '2', '4', '0'});
  PutVariable(u"BiosInstallDate", gSetupOptionsVariableGuid, {0xE9, 0x07, 3});
  // Removes the text left by the first update, so that a count of 0 shows that the short variable
  // wrote nothing to this row.
  Strings->Strings.erase(38);
  Update();
  EXPECT_EQ(Shown(37), u"00/00/0000");
  EXPECT_EQ(Strings->Strings.count(38), 0u);
}

TEST_F(SystemInfoTest, GetSmbiosStringBoundsItsWalk) {
  // The length byte is 5, so the strings begin at offset 5 with "ab". Number 0 means no string and
  // gives an empty text, while number 2 runs into the end of the set and gives null.
  std::vector<uint8_t> R = {1, 5, 0, 0, 0, 'a', 'b', 0, 0, 0};
  auto *S = reinterpret_cast<SMBIOS_STRUCTURE *>(R.data());
  EXPECT_STREQ(GetSmbiosString(S, 0), "");
  EXPECT_STREQ(GetSmbiosString(S, 1), "ab");
  EXPECT_EQ(GetSmbiosString(S, 2), nullptr);
  // A string longer than any SMBIOS string is no string.
  std::vector<uint8_t> Long = {1, 4, 0, 0};
  // Here the strings begin at offset 4, right after the header, and the walk has to give up before
  // it reaches the terminator behind 80 characters.
  Long.insert(Long.end(), 80, 'x');
  Long.push_back(0), Long.push_back(0);
  EXPECT_EQ(GetSmbiosString(reinterpret_cast<SMBIOS_STRUCTURE *>(Long.data()), 1), nullptr);
}
