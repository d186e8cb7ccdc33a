// The module-side HII library against the simulated HII database.
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>

#include <IfrBuilder.h>

#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Guid/GlobalVariable.h>
#include <Protocol/DevicePath.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Host;

namespace {

// Drives the HII library calls a module makes and the database protocols behind them, then checks
// the exact bytes, strings and status codes that come back. Small builders make string packages
// and one form package as raw bytes, and Blob joins them into the array that HiiAddPackages takes.
// The fixture builds a fresh machine, core and database for each test and points the boot, runtime
// and system table globals at them, so library calls reach that database. Results are read back
// through lookups, exported package lists and IFR dumps. Exact offsets and sizes in the tests
// follow from the builders, so a change there moves the expected numbers.
EFI_GUID kListGuid = {0x11111112, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
EFI_GUID kFormSetGuid = {0x7a3c5e21, 0x4b6d, 0x4f80, {0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08}};
// Names the varstore in the form set and also serves as the GUID of a second package list and of a
// bare GUID opcode. The config header test spells out its bytes in memory order, so changing it
// means changing that text as well.
EFI_GUID kStoreGuid = {0xaabbccdd, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

// A string package: Language, then the blocks given.
std::vector<UINT8> StringPackage(const std::string &Language, const std::vector<UINT8> &Blocks) {
  // The fixed part of a string package header takes 46 bytes, and the language tag follows with
  // its NUL. For "en-US" that gives 46 + 5 + 1 = 52, which is both the header size and the offset
  // of the first string block, hence the same value at 4 and 8.
  const UINT32 Hdr = UINT32(46 + Language.size() + 1);
  std::vector<UINT8> P(Hdr, 0);
  P[3] = EFI_HII_PACKAGE_STRINGS;
  std::memcpy(&P[4], &Hdr, 4);
  std::memcpy(&P[8], &Hdr, 4);
  std::memcpy(&P[46], Language.data(), Language.size());
  P.insert(P.end(), Blocks.begin(), Blocks.end());
  // The package length is only known once the blocks are in, and it is a 24-bit little-endian
  // field. Byte 3 next to it holds the package type, so a 4-byte copy here would overwrite the
  // type.
  const UINT32 L = UINT32(P.size());
  P[0] = UINT8(L);
  P[1] = UINT8(L >> 8);
  P[2] = UINT8(L >> 16);
  return P;
}
// Appends one UCS-2 string block: the block type, each character low byte first, then a two-byte
// terminator. Each such block takes the next string id, so the order of calls decides the ids.
void Ucs2(std::vector<UINT8> &B, const std::u16string &S) {
  B.push_back(EFI_HII_SIBT_STRING_UCS2);
  for (char16_t C : S) {
    B.push_back(UINT8(C));
    B.push_back(UINT8(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
}
// ids: 1 "Main", 2 "Advanced", 3-4 skipped, 5 "Label"
std::vector<UINT8> Strings(const std::string &Language, const std::u16string &Prefix) {
  std::vector<UINT8> B;
  Ucs2(B, Prefix + u"Main");
  Ucs2(B, Prefix + u"Advanced");
  // A skip block uses up ids without giving them text. The count of 2 passes over ids 3 and 4,
  // which makes the next string id 5, the id used by the text and the checkbox in the form.
  B.insert(B.end(), {EFI_HII_SIBT_SKIP1, 2});
  Ucs2(B, Prefix + u"Label");
  B.push_back(EFI_HII_SIBT_END);
  return StringPackage(Language, B);
}

// The form set of the tests, through the IFR builder: a class, a varstore,
// form 10 with labels 1 and 2 around a text, form 20.
std::vector<UINT8> FormPackage() {
  qx::ifr::FormPackageBuilder F;
  F.BeginFormSet(kFormSetGuid, 1, 0);
  F.Class(193);
  F.VarStore(kStoreGuid, 1, 6, "QX_Options");
  F.BeginForm(10, 2);
  // The labels bracket the region that the form update test replaces. Just the text with string 5
  // stands between them; the checkbox comes after label 2 and so stays outside the region.
  F.Label(1);
  F.Text(5, 0, 0);
  F.Label(2);
  F.Checkbox({5, 0, 0x1001, 1, 2, 0});
  // The builder nests by explicit ends: one closes form 10, one closes form 20 and the last closes
  // the form set.
  F.End();
  F.BeginForm(20, 2);
  F.Subtitle(1);
  F.End();
  F.End();
  return F.Package();
}

std::vector<UINT8> Blob(const std::vector<std::vector<UINT8>> &Packages) {
  // The leading 4 bytes hold the length of the whole array, themselves included, so the count is
  // taken after the packages are appended. No END package is added here, yet the exported list
  // carries one.
  std::vector<UINT8> B(4);
  for (auto &P : Packages) B.insert(B.end(), P.begin(), P.end());
  const UINT32 L = UINT32(B.size());
  std::memcpy(B.data(), &L, 4);
  return B;
}

// Owns the simulated core and database for one test. The packages are kept as members so that
// tests can compare exported bytes with what went in.
struct HiiLibFixture : ::testing::Test {
  void SetUp() override {
    // The order matters: the machine comes before the core, the database is built on the core, and
    // the table globals must be set before a test calls the library, which has no other route to
    // this core.
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Db = std::make_unique<HiiDatabase>(*Core);
    gBS = Core->BootServices();
    gST = Core->SystemTable();
    gRT = Core->RuntimeServices();
    Forms = FormPackage();
    En = Strings("en-US", u"");
    Fr = Strings("fr-FR", u"fr:");
    Packages = Blob({En, Fr, Forms});
  }
  void TearDown() override {
    // The database was constructed with a reference to the core, so it is destroyed first.
    Db.reset();
    Core.reset();
  }
  EFI_HANDLE DriverWithPath() {
    // Static because the protocol database keeps the interface pointer and not the bytes, so the
    // path must outlive this function. It is a 20-byte vendor node followed by the 4-byte end
    // node.
    static const UINT8 Path[] = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0, 0x18, 0x0f, 0xf9, 0x61, 0x2d, 0x92,
                                 0x5a, 0x4f, 0xba, 0x21, 0x5d, 0x11, 0xed, 0x8d, 0xd1, 0xd5, 0x7f, 0xff, 4, 0};
    // A null handle asks the core to create a new one, so every call yields a separate driver
    // handle.
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&H, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, (VOID *)Path),
              EFI_SUCCESS);
    return H;
  }
  std::u16string Str(EFI_HII_HANDLE H, EFI_STRING_ID Id, const CHAR8 *Lang) {
    EFI_STRING S = HiiGetString(H, Id, Lang);
    // A failed lookup becomes a visible marker, because a string can't be built from a null
    // pointer and a plain comparison then covers both outcomes. The library allocates the text, so
    // it is copied and freed here.
    if (S == nullptr) return u"<null>";
    std::u16string R(S);
    FreePool(S);
    return R;
  }
  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<HiiDatabase> Db;
  std::vector<UINT8> Forms, En, Fr, Packages;
};

// The packages of an exported list (END excluded).
std::vector<std::vector<UINT8>> Split(const std::vector<UINT8> &List) {
  std::vector<std::vector<UINT8>> Out;
  // Packages start after the 20-byte list header, a 16-byte GUID and a 4-byte total length. Each
  // step reads a 24-bit length and moves on by it; the loop ends at the END package or when no
  // full package header is left.
  for (size_t Off = 20; Off + 4 <= List.size();) {
    UINT32 L = List[Off] | List[Off + 1] << 8 | List[Off + 2] << 16;
    if (List[Off + 3] == EFI_HII_PACKAGE_END) break;
    Out.emplace_back(List.begin() + Off, List.begin() + Off + L);
    Off += L;
  }
  return Out;
}

}  // namespace

// Adds a list with a driver handle, exports it and compares it piece by piece, then looks handles
// up by type and by GUID, and finally removes a list.
TEST_F(HiiLibFixture, FormAndStringPackagesRoundTripThroughTheDatabase) {
  EFI_HANDLE Driver = DriverWithPath();
  EFI_HII_HANDLE H = HiiAddPackages(&kListGuid, Driver, Packages.data(), nullptr);
  ASSERT_NE(H, nullptr);
  // Exported byte for byte: the packages as given, then the driver's device
  // path package, then END; the header carries the GUID and the total length.
  UINTN Size = 0;
  EFI_HII_DATABASE_PROTOCOL *Dbp = Db->Database();
  // A size of zero asks for the space needed: the call fails with a too-small status but fills in
  // Size, which then sizes the real buffer.
  ASSERT_EQ(Dbp->ExportPackageLists(Dbp, H, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> List(Size);
  ASSERT_EQ(Dbp->ExportPackageLists(Dbp, H, &Size, (EFI_HII_PACKAGE_LIST_HEADER *)List.data()), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(List.data(), &kListGuid, 16));
  UINT32 Total;
  std::memcpy(&Total, &List[16], 4);
  EXPECT_EQ(Total, List.size());
  auto Parts = Split(List);
  // Two string packages and the form package went in; the fourth is the device path package made
  // from the driver handle. A list added without a driver has three.
  ASSERT_EQ(Parts.size(), 4u);
  EXPECT_EQ(Parts[0], En);
  EXPECT_EQ(Parts[1], Fr);
  EXPECT_EQ(Parts[2], Forms);
  EXPECT_EQ(Parts[3][3], EFI_HII_PACKAGE_DEVICE_PATH);
  EXPECT_EQ(std::vector<UINT8>(List.end() - 4, List.end()), (std::vector<UINT8>{4, 0, 0, EFI_HII_PACKAGE_END}));
  // The dumper reads the exported forms package as the builder wrote it.
  std::string Dump = qx::ifr::DumpFormPackage(Parts[2].data(), Parts[2].size());
  EXPECT_EQ(Dump, qx::ifr::DumpFormPackage(Forms.data(), Forms.size()));
  EXPECT_NE(Dump.find("QX_Options"), std::string::npos) << Dump;

  EFI_HANDLE Back = nullptr;
  EXPECT_EQ(Dbp->GetPackageListHandle(Dbp, H, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Driver);
  // Handles by type and by package-list GUID.
  UINTN Len = 0;
  EXPECT_EQ(Dbp->ListPackageLists(Dbp, EFI_HII_PACKAGE_FORMS, nullptr, &Len, nullptr), EFI_BUFFER_TOO_SMALL);
  // The length counts bytes, not handles. Only one list holds forms at this point, while the
  // strings query further down matches two lists.
  EXPECT_EQ(Len, sizeof(EFI_HII_HANDLE));
  // The blob is a temporary that is gone after this statement, so whatever the later lookups need
  // from it must be taken during the call.
  EFI_HII_HANDLE Other = HiiAddPackages(&kStoreGuid, nullptr, Blob({En}).data(), nullptr);
  ASSERT_NE(Other, nullptr);
  Len = 0;
  EXPECT_EQ(Dbp->ListPackageLists(Dbp, EFI_HII_PACKAGE_STRINGS, nullptr, &Len, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Len, 2 * sizeof(EFI_HII_HANDLE));
  EFI_HII_HANDLE *ByGuid = HiiGetHiiHandles(&kStoreGuid);
  ASSERT_NE(ByGuid, nullptr);
  EXPECT_EQ(ByGuid[0], Other);
  // The handle array ends with a null entry, and the caller frees it.
  EXPECT_EQ(ByGuid[1], nullptr);
  FreePool(ByGuid);
  EFI_HII_HANDLE *All = HiiGetHiiHandles(nullptr);
  ASSERT_NE(All, nullptr);
  EXPECT_EQ(All[0], H);
  EXPECT_EQ(All[1], Other);
  FreePool(All);
  // The same GUID and driver handle again is refused; removal forgets the handle.
  EXPECT_EQ(HiiAddPackages(&kListGuid, Driver, Packages.data(), nullptr), nullptr);
  HiiRemovePackages(Other);
  EXPECT_EQ(HiiGetHiiHandles(&kStoreGuid), nullptr);
  Size = 0;
  EXPECT_EQ(Dbp->ExportPackageLists(Dbp, Other, &Size, nullptr), EFI_NOT_FOUND);
}

// Feeds hand-made lists straight to the database protocol, each with one defect and a correct
// total length, so a refusal can't be blamed on the list header.
TEST_F(HiiLibFixture, MalformedPackageListsAreRefused) {
  EFI_HII_DATABASE_PROTOCOL *Dbp = Db->Database();
  std::vector<UINT8> List(20);
  std::memcpy(List.data(), &kListGuid, 16);
  auto Finish = [&](std::vector<UINT8> Body) {
    std::vector<UINT8> L = List;
    L.insert(L.end(), Body.begin(), Body.end());
    UINT32 T = UINT32(L.size());
    std::memcpy(&L[16], &T, 4);
    return L;
  };
  EFI_HII_HANDLE H;
  // An empty body leaves the 20-byte header alone, with no END package to close the list.
  auto NoEnd = Finish({});
  EXPECT_EQ(Dbp->NewPackageList(Dbp, (EFI_HII_PACKAGE_LIST_HEADER *)NoEnd.data(), nullptr, &H), EFI_INVALID_PARAMETER);
  // The forms package claims 0x40 = 64 bytes, but the whole list is 20 + 4 + 4 = 28 bytes long.
  auto TooLong = Finish({0x40, 0, 0, EFI_HII_PACKAGE_FORMS, 4, 0, 0, EFI_HII_PACKAGE_END});
  EXPECT_EQ(Dbp->NewPackageList(Dbp, (EFI_HII_PACKAGE_LIST_HEADER *)TooLong.data(), nullptr, &H),
            EFI_INVALID_PARAMETER);
  auto BadStrings = StringPackage("en-US", {EFI_HII_SIBT_STRING_UCS2, 'A', 0});  // unterminated, no END
  // A proper END package follows, so the list framing is sound and only the string blocks inside
  // the package can cause the refusal.
  BadStrings.insert(BadStrings.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  auto Bad = Finish(BadStrings);
  EXPECT_EQ(Dbp->NewPackageList(Dbp, (EFI_HII_PACKAGE_LIST_HEADER *)Bad.data(), nullptr, &H), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dbp->NewPackageList(Dbp, nullptr, nullptr, &H), EFI_INVALID_PARAMETER);
  // Refused lists must leave nothing behind in the database.
  EXPECT_TRUE(Db->PackageLists().empty());
}

// Walks through lookups, language choice, writes and new ids on one list. The steps build on each
// other: the ids expected late in the test depend on the strings added before.
TEST_F(HiiLibFixture, StringsGetSetNewLanguagesAndBestLanguage) {
  EFI_HII_HANDLE H = HiiAddPackages(&kListGuid, nullptr, Packages.data(), nullptr);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Str(H, 1, "en-US"), u"Main");
  EXPECT_EQ(Str(H, 5, "fr-FR"), u"fr:Label");
  // Ids without text give null in three ways: id 3 was skipped, id 6 lies past the last one, and
  // German has no package.
  EXPECT_EQ(Str(H, 3, "en-US"), u"<null>");  // skipped id
  EXPECT_EQ(Str(H, 6, "en-US"), u"<null>");
  EXPECT_EQ(Str(H, 1, "de-DE"), u"<null>");
  CHAR8 *Langs = HiiGetSupportedLanguages(H);
  ASSERT_NE(Langs, nullptr);
  EXPECT_STREQ(Langs, "en-US;fr-FR");
  FreePool(Langs);

  // Best language: RFC 4646 prefixes of the requested tag, in order of preference.
  struct Case {
    const char *Supported, *First, *Second, *Best;
  } Cases[] = {
      {"en-US;fr-FR", "fr-FR", "en-US", "fr-FR"},
      {"en;fr", "fr-CA", nullptr, "fr"},
      {"en-US;fr-FR", "de-DE", "en-US", "en-US"},
      {"en-US;zh-Hans", "zh-Hans-CN", nullptr, "zh-Hans"},
      {"en-GB", "en-US", nullptr, nullptr},
      {"EN-us", "en-US", nullptr, "EN-us"},
  };
  for (auto &C : Cases) {
    CHAR8 *Best = GetBestLanguage(C.Supported, 0, C.First, C.Second, (CHAR8 *)nullptr);
    if (C.Best == nullptr) {
      EXPECT_EQ(Best, nullptr) << C.Supported << " " << C.First;
    } else {
      ASSERT_NE(Best, nullptr) << C.Supported << " " << C.First;
      EXPECT_STREQ(Best, C.Best);
      FreePool(Best);
    }
  }
  // A nonzero second argument switches to three-letter codes packed without separators, so
  // "engfra" reads as "eng" and "fra".
  CHAR8 *Iso = GetBestLanguage("engfra", 1, "fra", (CHAR8 *)nullptr);
  ASSERT_NE(Iso, nullptr);
  EXPECT_STREQ(Iso, "fra");
  FreePool(Iso);

  // HiiGetString without a language follows PlatformLang, then the first language.
  EXPECT_EQ(Str(H, 2, nullptr), u"Advanced");
  // The size of 6 covers the five characters of the tag and its NUL.
  ASSERT_EQ(Core->RuntimeServices()->SetVariable((CHAR16 *)u"PlatformLang", &gEfiGlobalVariableGuid, 7, 6,
                                                 (VOID *)"fr-FR"),
            EFI_SUCCESS);
  EXPECT_EQ(Str(H, 2, nullptr), u"fr:Advanced");

  // Set in every language; a new id follows the last id, in every language.
  EXPECT_EQ(HiiSetString(H, 2, (EFI_STRING)u"Extra", nullptr), 2);
  EXPECT_EQ(Str(H, 2, "en-US"), u"Extra");
  EXPECT_EQ(Str(H, 2, "fr-FR"), u"Extra");
  EXPECT_EQ(HiiSetString(H, 4, (EFI_STRING)u"Gap", "en-US"), 4);  // a skipped id takes a text
  EXPECT_EQ(Str(H, 4, "en-US"), u"Gap");
  EXPECT_EQ(Str(H, 4, "fr-FR"), u"<null>");
  EXPECT_EQ(HiiSetString(H, 9, (EFI_STRING)u"x", "en-US"), 0);  // beyond the last id
  // Id 0 asks for a new string. The last id was 5, so this one becomes 6 in both languages, and
  // the English-only string after it becomes 7.
  EFI_STRING_ID New = HiiSetString(H, 0, (EFI_STRING)u"Drive 1", nullptr);
  EXPECT_EQ(New, 6);
  EXPECT_EQ(Str(H, 6, "en-US"), u"Drive 1");
  EXPECT_EQ(Str(H, 6, "fr-FR"), u"Drive 1");
  EXPECT_EQ(HiiSetString(H, 0, (EFI_STRING)u"Only", "en-US"), 7);
  EXPECT_EQ(Str(H, 7, "fr-FR"), u"<null>");
  EXPECT_EQ(Str(H, 5, "en-US"), u"Label");  // untouched ids keep their text

  // The string protocol's own argument checks.
  EFI_HII_STRING_PROTOCOL *S = Db->Strings();
  UINTN Sz = 0;
  EXPECT_EQ(S->GetString(S, "en-US", H, 0, nullptr, &Sz, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->GetString(S, "en-US", H, 1, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The language is judged before the buffer size here: an unknown tag gives its own status even
  // though Sz is 0.
  EXPECT_EQ(S->GetString(S, "xx", H, 1, nullptr, &Sz, nullptr), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(S->GetString(S, "en-US", (EFI_HII_HANDLE)&Sz, 1, nullptr, &Sz, nullptr), EFI_NOT_FOUND);
  Sz = 4;
  CHAR16 Small[2];
  // "Main" needs five characters with its NUL, so 10 bytes against the 4 offered; the size comes
  // back through Sz.
  EXPECT_EQ(S->GetString(S, "en-US", H, 1, Small, &Sz, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Sz, 10u);
}

// Lookups read the decoded packages the database keeps; whatever changes a
// list's string packages (an update, a new language, a write) is seen at once.
TEST_F(HiiLibFixture, StringLookupsFollowEveryChangeOfTheStringPackages) {
  EFI_HII_HANDLE H = HiiAddPackages(&kListGuid, nullptr, Packages.data(), nullptr);
  ASSERT_NE(H, nullptr);
  // Reads the French package repeatedly before the update, so a decoded copy left over from these
  // lookups would show up in the checks that follow.
  for (int K = 0; K < 3; ++K) EXPECT_EQ(Str(H, 5, "fr-FR"), u"fr:Label");

  // An update replaces both string packages by one German package.
  std::vector<UINT8> List(20);
  std::memcpy(List.data(), &kListGuid, 16);
  auto De = Strings("de-DE", u"de:");
  List.insert(List.end(), De.begin(), De.end());
  List.insert(List.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  // The total length in the header has to cover the END package too, so it is patched in last.
  const UINT32 T = UINT32(List.size());
  std::memcpy(&List[16], &T, 4);
  EFI_HII_DATABASE_PROTOCOL *Dbp = Db->Database();
  ASSERT_EQ(Dbp->UpdatePackageList(Dbp, H, (EFI_HII_PACKAGE_LIST_HEADER *)List.data()), EFI_SUCCESS);
  EXPECT_EQ(Str(H, 5, "de-DE"), u"de:Label");
  EXPECT_EQ(Str(H, 5, "fr-FR"), u"<null>");
  EXPECT_EQ(Str(H, 5, "en-US"), u"<null>");

  // A new language, then a write, then the exported package holds the write.
  EFI_HII_STRING_PROTOCOL *S = Db->Strings();
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(S->NewString(S, H, &Id, "it-IT", nullptr, (EFI_STRING)u"Nuovo", nullptr), EFI_SUCCESS);
  // The new language has no strings of its own yet, but the id still follows the list's last id,
  // 5, and so the German lookup of 6 finds nothing.
  EXPECT_EQ(Id, 6);
  EXPECT_EQ(Str(H, 6, "it-IT"), u"Nuovo");
  EXPECT_EQ(Str(H, 6, "de-DE"), u"<null>");
  EXPECT_EQ(HiiSetString(H, 1, (EFI_STRING)u"Haupt", "de-DE"), 1);
  EXPECT_EQ(Str(H, 1, "de-DE"), u"Haupt");
  UINTN Size = 0;
  ASSERT_EQ(Dbp->ExportPackageLists(Dbp, H, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Out(Size);
  ASSERT_EQ(Dbp->ExportPackageLists(Dbp, H, &Size, (EFI_HII_PACKAGE_LIST_HEADER *)Out.data()), EFI_SUCCESS);
  const std::u16string Haupt = u"Haupt";
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Haupt.data());
  // Searches the raw export for the UTF-16 bytes without the terminator. The word occurs in no
  // package that was added, so a hit proves the write reached the stored package and not just the
  // decoded copy.
  EXPECT_NE(std::search(Out.begin(), Out.end(), Bytes, Bytes + Haupt.size() * 2), Out.end());
}

// Turns a block into a config string and back again, then probes sizes, malformed text and short
// values. Numbers in these strings are hexadecimal.
TEST_F(HiiLibFixture, BlockToConfigAndConfigToBlockMoveAStoresBytes) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Db->Routing();
  EFI_HANDLE Driver = DriverWithPath();
  EFI_STRING Hdr = HiiConstructConfigHdr(&kStoreGuid, u"QX_Options", Driver);
  ASSERT_NE(Hdr, nullptr);
  std::u16string H(Hdr);
  FreePool(Hdr);
  // GUID bytes in memory order, the name 4 hex digits a character, the path bytes.
  EXPECT_EQ(H.substr(0, 37), u"GUID=ddccbbaa34127856" u"9abcdef012345678");
  EXPECT_EQ(H[37], u'&');
  EXPECT_EQ(H.substr(38, 5 + 8), u"NAME=00510058");
  EXPECT_NE(H.find(u"&PATH=0104140018"), std::u16string::npos);
  EXPECT_EQ(HiiConstructConfigHdr(&kStoreGuid, u"X", nullptr), nullptr);

  const UINT8 Block[6] = {0x01, 0x02, 0x03, 0x04, 0xA5, 0xFF};
  std::u16string Request = H + u"&OFFSET=0&WIDTH=4&OFFSET=4&WIDTH=2";
  EFI_STRING Config = nullptr, Progress = nullptr;
  ASSERT_EQ(R->BlockToConfig(R, (EFI_STRING)Request.c_str(), Block, sizeof(Block), &Config, &Progress), EFI_SUCCESS);
  std::u16string C(Config);
  // VALUE is one little-endian number printed high digit first, so bytes 01 02 03 04 read 04030201
  // and A5 FF read ffa5.
  EXPECT_EQ(C, H + u"&OFFSET=0&WIDTH=4&VALUE=04030201&OFFSET=4&WIDTH=2&VALUE=ffa5");
  UINT8 Out[6] = {};
  UINTN OutSize = sizeof(Out);
  ASSERT_EQ(R->ConfigToBlock(R, Config, Out, &OutSize, &Progress), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Out, Block, 6));
  FreePool(Config);
  // A block too small: BlockToConfig says so, ConfigToBlock gives the size needed.
  EXPECT_EQ(R->BlockToConfig(R, (EFI_STRING)Request.c_str(), Block, 5, &Config, &Progress), EFI_DEVICE_ERROR);
  OutSize = 3;
  EXPECT_EQ(R->ConfigToBlock(R, (EFI_STRING)u"OFFSET=2&WIDTH=2&VALUE=1234", Out, &OutSize, &Progress),
            EFI_BUFFER_TOO_SMALL);
  // The element covers offsets 2 and 3, so 4 bytes are needed.
  EXPECT_EQ(OutSize, 4u);
  // Malformed elements point Progress at them.
  std::u16string Bad = H + u"&OFFSET=zz&WIDTH=1";
  EXPECT_EQ(R->BlockToConfig(R, (EFI_STRING)Bad.c_str(), Block, 6, &Config, &Progress), EFI_INVALID_PARAMETER);
  // Progress includes the ampersand that introduces the faulty element, not just its text.
  EXPECT_EQ(std::u16string(Progress), u"&OFFSET=zz&WIDTH=1");
  EXPECT_EQ(R->BlockToConfig(R, (EFI_STRING)Request.c_str(), nullptr, 6, &Config, &Progress), EFI_INVALID_PARAMETER);
  // A short VALUE fills the low bytes; the rest are zero.
  UINT8 Four[4] = {9, 9, 9, 9};
  OutSize = 4;
  ASSERT_EQ(R->ConfigToBlock(R, (EFI_STRING)u"OFFSET=0&WIDTH=4&VALUE=abc", Four, &OutSize, &Progress), EFI_SUCCESS);
  EXPECT_EQ(Four[0], 0xBC);
  EXPECT_EQ(Four[1], 0x0A);
  EXPECT_EQ(Four[2], 0);
}

// Routing hands ConfigToBlock configurations from outside: an OFFSET whose sum
// with WIDTH wraps past 2^64 must not land before the block.
TEST_F(HiiLibFixture, ConfigToBlockRefusesAnOffsetThatWraps) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Db->Routing();
  // The guard sits directly in front of the block, where a wrapped offset would write. In the
  // first case the sum wraps to 1, which looks as if it fits in 8 bytes, while the offset itself
  // acts as -1 and would hit the last guard byte; the second acts as -7 and would start at guard
  // byte 1.
  struct {
    UINT8 Guard[8];
    UINT8 Block[8];
  } Memory = {{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, {}};
  EFI_STRING Progress = nullptr;
  for (const char16_t *Config : {u"OFFSET=ffffffffffffffff&WIDTH=2&VALUE=abcd",
                                 u"OFFSET=fffffffffffffff9&WIDTH=8&VALUE=ab"}) {
    // Size is both input and output, so it is set afresh for each string.
    UINTN Size = sizeof(Memory.Block);
    EXPECT_EQ(R->ConfigToBlock(R, (EFI_STRING)Config, Memory.Block, &Size, &Progress), EFI_INVALID_PARAMETER);
    EXPECT_EQ(std::u16string(Progress), std::u16string(Config));
  }
  for (UINT8 B : Memory.Guard) EXPECT_EQ(B, 0xEE);
  // An element past the end but not wrapping still asks for a bigger block.
  UINTN Size = sizeof(Memory.Block);
  EXPECT_EQ(R->ConfigToBlock(R, (EFI_STRING)u"OFFSET=10&WIDTH=2&VALUE=abcd", Memory.Block, &Size, &Progress),
            EFI_BUFFER_TOO_SMALL);
  // The offset 10 is hexadecimal, so the end is 16 + 2 = 18, or 0x12.
  EXPECT_EQ(Size, 0x12u);
}

// Reads and writes a store through the library helpers, then calls the browser protocol directly,
// and at last moves that protocol to another handle.
TEST_F(HiiLibFixture, BrowserDataGoesThroughTheStandInBrowser) {
  Db->SetBrowserStore(kStoreGuid, u"QX_Options", {1, 2, 3, 4, 5, 6});
  UINT8 Buf[6] = {};
  ASSERT_TRUE(HiiGetBrowserData(&kStoreGuid, u"QX_Options", sizeof(Buf), Buf));
  EXPECT_EQ(Buf[5], 6);
  EXPECT_FALSE(HiiGetBrowserData(&kStoreGuid, u"Other", sizeof(Buf), Buf));
  Buf[0] = 0x77;
  Buf[3] = 0x88;
  // Both bytes differ from the store, but the request names offset 3 alone, so 0x88 arrives and
  // 0x77 does not. The later call with a null request copies the whole buffer.
  ASSERT_TRUE(HiiSetBrowserData(&kStoreGuid, u"QX_Options", sizeof(Buf), Buf, u"&OFFSET=3&WIDTH=1"));
  EXPECT_EQ(*Db->BrowserStore(kStoreGuid, u"QX_Options"), (std::vector<UINT8>{1, 2, 3, 0x88, 5, 6}));
  ASSERT_TRUE(HiiSetBrowserData(&kStoreGuid, u"QX_Options", sizeof(Buf), Buf, nullptr));
  EXPECT_EQ((*Db->BrowserStore(kStoreGuid, u"QX_Options"))[0], 0x77);

  EFI_FORM_BROWSER2_PROTOCOL *B = Db->Browser();
  CHAR16 Text[64];
  UINTN Size = sizeof(Text);
  // A GUID without a name is refused, whereas leaving out both is accepted and reads the store set
  // above.
  EXPECT_EQ(B->BrowserCallback(B, &Size, Text, TRUE, &kStoreGuid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->BrowserCallback(B, nullptr, Text, TRUE, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(B->BrowserCallback(B, &Size, Text, TRUE, nullptr, nullptr), EFI_SUCCESS);
  // The store now holds 77 02 03 88 05 06, printed from the last byte to the first.
  EXPECT_EQ(std::u16string(Text), u"OFFSET=0&WIDTH=6&VALUE=060588030277");
  // The successful call lowers Size to the bytes it used, so one byte less is the largest size
  // that must fail.
  const UINTN Needed = Size;
  Size = Needed - 1;
  EXPECT_EQ(B->BrowserCallback(B, &Size, Text, TRUE, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);

  // SendForm is recorded; the browser can be taken over and given back.
  EFI_HII_HANDLE H = HiiAddPackages(&kListGuid, nullptr, Packages.data(), nullptr);
  // Starts at an odd value so that the check proves SendForm wrote to it.
  EFI_BROWSER_ACTION_REQUEST Req = 99;
  EXPECT_EQ(B->SendForm(B, &H, 1, &kFormSetGuid, 10, nullptr, &Req), EFI_SUCCESS);
  EXPECT_EQ(Req, EFI_BROWSER_ACTION_REQUEST_NONE);
  ASSERT_EQ(Db->SendFormCalls().size(), 1u);
  EXPECT_EQ(Db->SendFormCalls()[0].FormId, 10);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Db->BrowserHandle(), &gEfiFormBrowser2ProtocolGuid, B), EFI_SUCCESS);
  EFI_HANDLE Again = nullptr;
  // The null handle makes a new one, so the final lookup must find the protocol there and not on
  // the browser's first handle.
  EXPECT_EQ(gBS->InstallProtocolInterface(&Again, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE, B), EFI_SUCCESS);
  VOID *Found = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, B);
}

// Builds opcodes behind a start label, replaces the region between labels 1 and 2 of form 10 and
// measures the result by package size and by opcode order in the dump.
TEST_F(HiiLibFixture, FormUpdateBetweenTwoLabelsShowsInTheExportedPackage) {
  EFI_HII_HANDLE H = HiiAddPackages(&kListGuid, nullptr, Packages.data(), nullptr);
  ASSERT_NE(H, nullptr);
  VOID *Start = HiiAllocateOpCodeHandle();
  VOID *End = HiiAllocateOpCodeHandle();
  ASSERT_NE(HiiCreateLabelOpCode(Start, 1), nullptr);
  ASSERT_NE(HiiCreateLabelOpCode(End, 2), nullptr);
  ASSERT_NE(HiiCreateGotoOpCode(Start, 20, 1, 0, EFI_IFR_FLAG_CALLBACK, 0x3001), nullptr);
  ASSERT_NE(HiiCreateTextOpCode(Start, 2, 0, 5), nullptr);
  // Options are collected in a handle of their own and passed to the one-of opcode, which places
  // them inside its scope.
  VOID *Options = HiiAllocateOpCodeHandle();
  HiiCreateOneOfOptionOpCode(Options, 1, 0, EFI_IFR_TYPE_NUM_SIZE_8, 0);
  HiiCreateOneOfOptionOpCode(Options, 2, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1);
  ASSERT_NE(HiiCreateOneOfOpCode(Start, 0x3002, 1, 4, 2, 0, 0, EFI_IFR_NUMERIC_SIZE_1, Options, nullptr), nullptr);
  // A label opcode is 21 bytes: a 2-byte header, a 16-byte GUID, a 1-byte extended opcode and a
  // 2-byte number. The goto opcode therefore begins at offset 21.
  UINT8 *Ref = HiiOpCodeHandleBuffer(Start) + 21;
  EXPECT_EQ(Ref[0], EFI_IFR_REF_OP);
  EXPECT_EQ(Ref[1], 15);

  ASSERT_EQ(HiiUpdateForm(H, &kFormSetGuid, 10, Start, End), EFI_SUCCESS);
  auto Parts = Split(Db->Export(H));
  ASSERT_EQ(Parts.size(), 3u);
  const auto &Updated = Parts[2];
  EXPECT_EQ(Parts[0], En);  // other packages keep their place and bytes
  std::string Dump = qx::ifr::DumpFormPackage(Updated.data(), Updated.size());
  const size_t L1 = Dump.find("label=0x0001"), L2 = Dump.find("label=0x0002"), RefPos = Dump.find("REF "),
               OneOf = Dump.find("ONE_OF ");
  ASSERT_NE(RefPos, std::string::npos) << Dump;
  ASSERT_NE(OneOf, std::string::npos) << Dump;
  EXPECT_LT(L1, RefPos) << Dump;
  EXPECT_LT(OneOf, L2) << Dump;
  // The old text between the labels is gone: the package grew by the new
  // opcodes less the removed 8-byte TEXT.
  const UINTN Inserted = HiiOpCodeHandleLength(Start) - 21;
  EXPECT_EQ(Updated.size(), Forms.size() + Inserted - 8);

  // A second update replaces the first one's opcodes.
  VOID *Start2 = HiiAllocateOpCodeHandle();
  // With nothing after its label this handle empties the region, so the package ends up 8 bytes
  // smaller than the original, without the first text and without the earlier insertions.
  HiiCreateLabelOpCode(Start2, 1);
  ASSERT_EQ(HiiUpdateForm(H, &kFormSetGuid, 10, Start2, End), EFI_SUCCESS);
  EXPECT_EQ(Split(Db->Export(H))[2].size(), Forms.size() - 8);
  // A missing form or label.
  EXPECT_EQ(HiiUpdateForm(H, &kFormSetGuid, 11, Start2, End), EFI_NOT_FOUND);
  VOID *Start9 = HiiAllocateOpCodeHandle();
  HiiCreateLabelOpCode(Start9, 9);
  // A null form set GUID doesn't limit the search, so the failure comes from label 9. The options
  // handle in the next call fails differently, as it doesn't begin with a label.
  EXPECT_EQ(HiiUpdateForm(H, nullptr, 10, Start9, End), EFI_NOT_FOUND);
  EXPECT_EQ(HiiUpdateForm(H, nullptr, 10, Options, End), EFI_INVALID_PARAMETER);
  for (VOID *Handle : {Start, End, Options, Start2, Start9}) HiiFreeOpCodeHandle(Handle);
}

// Checks opcode lengths, scope bits and field offsets byte by byte. Each returned pointer is read
// before the next opcode is appended, in case the growing buffer moves.
TEST_F(HiiLibFixture, OpCodesHaveTheirStandardLayouts) {
  VOID *Ops = HiiAllocateOpCodeHandle();
  VOID *Defaults = HiiAllocateOpCodeHandle();
  HiiCreateDefaultOpCode(Defaults, 0, EFI_IFR_TYPE_BOOLEAN, 1);
  UINT8 *Sub = HiiCreateSubTitleOpCode(Ops, 7, 8, 0, 1);
  ASSERT_NE(Sub, nullptr);
  // The low seven bits of the second byte hold the length and the top bit opens a scope. The
  // subtitle was asked to open one, so an explicit end opcode must follow.
  EXPECT_EQ(Sub[1], 0x80 | 7);
  HiiCreateEndOpCode(Ops);
  UINT8 *Cb = HiiCreateCheckBoxOpCode(Ops, 0x10, 1, 3, 7, 8, 0, 0, Defaults);
  ASSERT_NE(Cb, nullptr);
  EXPECT_EQ(Cb[0], EFI_IFR_CHECKBOX_OP);
  // The defaults handle makes the checkbox open a scope. Its 14 bytes are followed by the 6-byte
  // boolean default, which puts the closing end at 14 + 6 = 20.
  EXPECT_EQ(Cb[1], 0x80 | 14);
  EXPECT_EQ(Cb[14], EFI_IFR_DEFAULT_OP);
  EXPECT_EQ(Cb[14 + 6], EFI_IFR_END_OP);
  UINT8 *Num = HiiCreateNumericOpCode(Ops, 0x11, 1, 4, 7, 8, 0, EFI_IFR_NUMERIC_SIZE_2, 1, 300, 1, nullptr);
  ASSERT_NE(Num, nullptr);
  EXPECT_EQ(Num[1] & 0x7F, 20);
  // Two-byte limits start after the 14 bytes of header, question and flags: the minimum at 14, the
  // maximum at 16. 300 is stored as 2C 01.
  EXPECT_EQ(Num[16] | Num[17] << 8, 300);
  UINT8 *Act = HiiCreateActionOpCode(Ops, 0x12, 7, 8, EFI_IFR_FLAG_CALLBACK, 0);
  ASSERT_NE(Act, nullptr);
  EXPECT_EQ(Act[1], 15);
  UINT8 *Guid = HiiCreateGuidOpCode(Ops, &kStoreGuid, nullptr, 18);
  ASSERT_NE(Guid, nullptr);
  EXPECT_EQ(0, std::memcmp(Guid + 2, &kStoreGuid, 16));
  // A GUID opcode needs 2 header bytes and 16 GUID bytes, so 18 is the smallest size and 17 is
  // refused. The next two calls are refused for an unknown value type and an undefined subtitle
  // flag.
  EXPECT_EQ(HiiCreateGuidOpCode(Ops, &kStoreGuid, nullptr, 17), nullptr);
  EXPECT_EQ(HiiCreateOneOfOptionOpCode(Ops, 1, 0, 0x42, 0), nullptr);
  EXPECT_EQ(HiiCreateSubTitleOpCode(Ops, 1, 0, 2, 0), nullptr);
  std::string Dump = qx::ifr::DumpOpcodes(HiiOpCodeHandleBuffer(Ops), HiiOpCodeHandleLength(Ops));
  EXPECT_NE(Dump.find("CHECKBOX"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("NUMERIC"), std::string::npos) << Dump;
  HiiFreeOpCodeHandle(Ops);
  HiiFreeOpCodeHandle(Defaults);
}
