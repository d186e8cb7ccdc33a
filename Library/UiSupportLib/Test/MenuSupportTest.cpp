// The menus' support routines: firmware-volume application starts, the
// console's graphics mode, the dialog lists, setup strings by index, the
// boot logo and the legacy network-option test.
#include "UiFixture.h"

#include <Console.h>
#include <HiiDatabase.h>
#include <Guid/BootManagerVariables.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UiMenuSupport.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SetupFormsetHandle.h>

#include <UiSupportTestStrings.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// The test GUIDs share all but a few bytes: the last byte is 0x10 for the application, 0x11 for
// the caller, and 0x12 or 0x13 for files that no volume holds. A lookup that compared only part of
// a GUID would therefore find a file where EFI_NOT_FOUND is expected.
const EFI_GUID kAppGuid = {0x51c0f4a2, 0x7d3e, 0x4b19, {0x9c, 0x08, 0x3e, 0x61, 0xa5, 0x2f, 0xd7, 0x10}};
// RunFrom overwrites Data4[0] (0x9c here) with its call number, so this value is a template for
// the callers' file names. SetupStringsByIndex uses it unchanged to name a package list.
const EFI_GUID kCallerGuid = {0x51c0f4a2, 0x7d3e, 0x4b19, {0x9c, 0x08, 0x3e, 0x61, 0xa5, 0x2f, 0xd7, 0x11}};

// Fixture with two kinds of host image. Those from AddApp log each run in Starts, and those from
// RunFrom run a test body while gImageHandle names an image loaded from a chosen volume. Each
// TEST_F gets a new fixture, so Starts and Callers begin empty along with the new core.
struct MenuSupportTest : UiTest {
  // One run of an AddApp image, as the child itself saw it.
  struct Start {
    std::string Volume;
    // Kept apart from Options because a null LoadOptions pointer and a non-null one of size 0 both
    // leave Options empty.
    bool HasOptions;
    Bytes Options;
  };

  // The application FileGuid in Volume; every start is recorded.
  void AddApp(EFI_HANDLE Volume, const std::string &Where, const EFI_GUID &FileGuid = kAppGuid) {
    // Where is captured by value since the caller's string may be a temporary that is gone by the
    // time the image runs. The fixture is captured by pointer and must outlive each start.
    Core->AddHostImage(Volume, "App", FileGuid, Host::ImageType::UefiApplication,
                       [this, Where](EFI_HANDLE Self, EFI_SYSTEM_TABLE *St) -> EFI_STATUS {
                         EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
                         // The options reach the child through the loaded-image protocol on its
                         // own handle, so they have to be set between load and start.
                         St->BootServices->HandleProtocol(Self, &gEfiLoadedImageProtocolGuid, (VOID **)&Li);
                         const UINT8 *P = (const UINT8 *)Li->LoadOptions;
                         // The bytes are copied while the child runs. The launcher frees its
                         // options buffer once the child returns, so a stored pointer would
                         // dangle.
                         Starts.push_back({Where, P != nullptr, P ? Bytes(P, P + Li->LoadOptionsSize) : Bytes()});
                         // A warning is neither EFI_SUCCESS nor an error to EFI_ERROR. Seeing it
                         // in the test proves that the child's own status is passed through, not
                         // replaced by a plain success.
                         return EFI_WARN_STALE_DATA;
                       });
  }
  // Runs Body inside an image loaded from Volume, as the module that calls the routines.
  void RunFrom(EFI_HANDLE Volume, std::function<void()> Body) {
    // A file of its own per call: a volume keeps the first file of a GUID.
    EFI_GUID CallerGuid = kCallerGuid;
    // The first call in a test gives 1, the second 2. With a repeated GUID the volume would keep
    // the first file, and the earlier Body would run again. The byte would wrap after 255 calls.
    CallerGuid.Data4[0] = UINT8(++Callers);
    Core->AddHostImage(Volume, "Caller", CallerGuid, Host::ImageType::UefiApplication,
                       [Body](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
                         EFI_HANDLE Saved = gImageHandle;
                         // For the length of Body the global names the running image, which is how
                         // a launch can have a volume of its own to start from. It is put back
                         // afterwards, so that code after RunFrom sees the handle SetUp bound.
                         gImageHandle = Self;
                         Body();
                         gImageHandle = Saved;
                         return EFI_SUCCESS;
                       });
    // Path owns the bytes that LoadImage reads through the cast pointer, so it has to stay in
    // scope for that call.
    auto Path = Core->FvFilePath(Volume, CallerGuid);
    EFI_HANDLE Image = nullptr;
    // A failing ASSERT leaves only this helper, not the test that called it. The test goes on
    // without Body having run, so tests should also check an effect of Body, such as the size of
    // Starts.
    ASSERT_EQ(gBS->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr, 0, &Image),
              EFI_SUCCESS);
    // StartImage returns only after Body has finished, so a Body may capture the test's locals by
    // reference.
    ASSERT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  }
  std::vector<Start> Starts;
  // Number of RunFrom calls so far in this test; it supplies the byte that keeps the caller GUIDs
  // apart.
  UINTN Callers = 0;
};

// The first body makes six launches: two refused for their arguments, three that start the child
// and one that finds no file. The second body repeats a launch after the same GUID was added to
// the caller's volume, to check which volume wins.
TEST_F(MenuSupportTest, LaunchFvApplicationCases) {
  // Own stays without the application for the first body, so a launch succeeds only if the search
  // goes on past the caller's volume.
  EFI_HANDLE Own = Core->AddVolume(Host::FirmwareVolume{});
  EFI_HANDLE Second = Core->AddVolume(Host::FirmwareVolume{});
  AddApp(Second, "second");
  const UINT8 Action[] = {0xF2, 0x00};
  RunFrom(Own, [&] {
    // The handle must come in empty: nothing is loaded otherwise.
    EFI_HANDLE Image = (EFI_HANDLE)this;
    // The fixture's address serves merely as a non-null handle value.
    EXPECT_EQ(LaunchFvApplication(&kAppGuid, Action, 2, &Image), EFI_INVALID_PARAMETER);
    Image = nullptr;
    // Image is null again here, so the missing GUID is the one thing left to refuse.
    EXPECT_EQ(LaunchFvApplication(nullptr, Action, 2, &Image), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Starts.empty());
    // Only in the second volume: found there and started, with the bytes as given.
    EXPECT_EQ(LaunchFvApplication(&kAppGuid, Action, 2, &Image), EFI_WARN_STALE_DATA);
    // The handle is still filled in after the child has returned. That is why Image is reset
    // before each further launch: a leftover value would be refused as in the first call.
    EXPECT_NE(Image, nullptr);
    // No options with a size, options without a size: started without any.
    Image = nullptr;
    // The size of 7 must be ignored with a null pointer. Passing it on would have the child read
    // seven bytes from address zero.
    EXPECT_EQ(LaunchFvApplication(&kAppGuid, nullptr, 7, &Image), EFI_WARN_STALE_DATA);
    Image = nullptr;
    EXPECT_EQ(LaunchFvApplication(&kAppGuid, Action, 0, &Image), EFI_WARN_STALE_DATA);
    // Nowhere: the search's status, no image.
    const EFI_GUID Missing = {0x51c0f4a2, 0x7d3e, 0x4b19, {0x9c, 0x08, 0x3e, 0x61, 0xa5, 0x2f, 0xd7, 0x12}};
    Image = nullptr;
    // With no match in either volume the child never runs, so this launch adds nothing to Starts.
    EXPECT_EQ(LaunchFvApplication(&Missing, nullptr, 0, &Image), EFI_NOT_FOUND);
    EXPECT_EQ(Image, nullptr);
  });
  // Six launches, three starts. The ASSERT also guards the indexing below, since Starts[2] does
  // not exist if one start is lacking.
  ASSERT_EQ(Starts.size(), 3u);
  EXPECT_EQ(Starts[0].Volume, "second");
  // The trailing zero arrives too, which shows that the options travel as counted bytes and not as
  // a string that ends at the first zero.
  EXPECT_EQ(Starts[0].Options, (Bytes{0xF2, 0x00}));
  EXPECT_FALSE(Starts[1].HasOptions);
  EXPECT_FALSE(Starts[2].HasOptions);
  // The copies given to the children were freed when they returned.
  EXPECT_EQ(Core->LiveAllocationsOf("App"), 0u);

  // On the caller's own volume the application is taken from there.
  AddApp(Own, "own");
  // Drops the three records of the first body, so that index 0 is the next launch.
  Starts.clear();
  RunFrom(Own, [&] {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(LaunchFvApplication(&kAppGuid, nullptr, 0, &Image), EFI_WARN_STALE_DATA);
  });
  ASSERT_EQ(Starts.size(), 1u);
  // Both volumes now hold kAppGuid, and Second's copy was the one found before. "own" shows that
  // the caller's volume takes precedence.
  EXPECT_EQ(Starts[0].Volume, "own");
}

// LoadImage can return EFI_SECURITY_VIOLATION and still create an image handle. The launcher then
// has to unload that image and leave the caller's handle null, which the handle count checks.
TEST_F(MenuSupportTest, RefusedImageIsNotLeftLoaded) {
  EFI_HANDLE Volume = Core->AddVolume(Host::FirmwareVolume{});
  AddApp(Volume, "refused");
  // Ignores its arguments and refuses whatever image is loaded from here on.
  Core->SecurityPolicy = [](const EFI_DEVICE_PATH_PROTOCOL *, const VOID *, UINTN) { return EFI_SECURITY_VIOLATION; };
  // Counted after the volume and its file are in place, so that a difference at the end can come
  // only from the launch.
  const size_t Handles = Core->Handles().size();
  EFI_HANDLE Image = nullptr;
  EXPECT_EQ(LaunchFvApplication(&kAppGuid, nullptr, 0, &Image), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Image, nullptr);
  EXPECT_TRUE(Starts.empty());
  EXPECT_EQ(Core->Handles().size(), Handles);
}

// Checks the general finder and the one with a fixed GUID against the same expected paths, then a
// GUID that is nowhere, then the read of the chooser image. The first volume stays empty, so the
// finders have to reach the second.
TEST_F(MenuSupportTest, FindFvFileDevicePathAppendsTheFileNode) {
  EFI_HANDLE First = Core->AddVolume(Host::FirmwareVolume{});
  EFI_HANDLE Second = Core->AddVolume(Host::FirmwareVolume{});
  (void)First;
  AddApp(Second, "second");
  // It sits in the same volume as the test application, so both passes of the loop can build their
  // expected path from Second.
  Core->AddHostImage(Second, "PrebootChooserApp", gPrebootChooserAppFileGuid, Host::ImageType::UefiApplication,
                     [](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS { return EFI_SUCCESS; });
  // The false pass looks up kAppGuid, the true pass the chooser's own GUID.
  for (bool Preboot : {false, true}) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    ASSERT_EQ(Preboot ? FindPrebootChooserAppDevicePath(&Path) : FindFvFileDevicePath(&kAppGuid, &Path), EFI_SUCCESS);
    auto Expected = Core->FvFilePath(Second, Preboot ? gPrebootChooserAppFileGuid : kAppGuid);
    // Tail steps back 24 bytes from the end, so a shorter path would put it before the buffer.
    ASSERT_GE(Expected.size(), 24u);
    EXPECT_EQ(Bytes((UINT8 *)Path, (UINT8 *)Path + Expected.size()), Expected);
    // The last 24 bytes: the FV-file node (4/6, 20 bytes) and the end node.
    const UINT8 *Tail = Expected.data() + Expected.size() - 24;
    // The length is little-endian: 20, 0 is 20 bytes, a 4-byte node header plus the 16-byte GUID.
    EXPECT_EQ(Bytes(Tail, Tail + 4), (Bytes{4, 6, 20, 0}));
    // The end node follows those 20 bytes: type 0x7F, subtype 0xFF, length 4, and no data of its
    // own.
    EXPECT_EQ(Bytes(Tail + 20, Tail + 24), (Bytes{0x7F, 0xFF, 4, 0}));
    // The path is pool memory that belongs to the caller, so each pass frees its own.
    FreePool(Path);
  }
  const EFI_GUID Missing = {0x51c0f4a2, 0x7d3e, 0x4b19, {0x9c, 0x08, 0x3e, 0x61, 0xa5, 0x2f, 0xd7, 0x13}};
  EFI_DEVICE_PATH_PROTOCOL *Path = (EFI_DEVICE_PATH_PROTOCOL *)this;
  // Path goes in non-null, so the null found afterwards proves that the finder cleared it and did
  // not just leave it alone.
  EXPECT_EQ(FindFvFileDevicePath(&Missing, &Path), EFI_NOT_FOUND);
  EXPECT_EQ(Path, nullptr);

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Second, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv), EFI_SUCCESS);
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(ReadPrebootChooserAppImage(&Buffer, &Size, &Fv), EFI_SUCCESS);
  EXPECT_NE(Buffer, nullptr);
  EXPECT_GT(Size, 0u);
  // The image buffer, too, is pool memory left to the caller to free.
  FreePool(Buffer);
}

// ---- graphics mode of the console ----

struct GopCase {
  // Becomes the last part of the test name, where GoogleTest accepts only letters, digits and
  // underscores and wants no duplicates.
  const char *Name;
  std::vector<Host::GopModeSpec> Modes;
  // Numbers of the modes whose query is made to fail.
  std::vector<UINT32> FailingQueries;
  UINT32 Largest;       // mode after SetLargestGopMode (from mode 0)
  UINT32 After1024;     // mode after SetGopMode1024x768 (from mode 0)
};

// Each case runs on a new core with its own console, so a mode set in one case cannot reach the
// next.
class GopModeTest : public UiTest, public ::testing::WithParamInterface<GopCase> {};

TEST_P(GopModeTest, LargestAnd1024x768) {
  const GopCase &C = GetParam();
  Host::ConsoleConfig Config;
  Config.GopModes = C.Modes;
  Host::Console Screen(*Core, Config);
  // Has to come before the first switch, or the routine would still get an answer for these modes.
  for (UINT32 M : C.FailingQueries) Screen.FailQueryMode(M);
  EXPECT_EQ(SetLargestGopMode(), EFI_SUCCESS);
  EXPECT_EQ(Screen.Gop()->Mode->Mode, C.Largest);
  // Back to mode 0, so the second routine starts where the first did. In "failed_query_skipped"
  // the screen is already in mode 2 by now, and the second check would pass without any switch.
  Screen.Gop()->SetMode(Screen.Gop(), 0);
  SetGopMode1024x768();
  EXPECT_EQ(Screen.Gop()->Mode->Mode, C.After1024);
}

// Width is compared first: 1920 picks mode 1. At equal widths height decides, so 1280x1024 beats
// 720 and 960; that list has no 1024x768, and the second routine stays in mode 0. Among identical
// modes the lowest number wins: 1 over 2, and 3 over 4. With mode 1 unreadable, 1024 beats 640 and
// both routines end in mode 2.
const GopCase kGopCases[] = {
    {"greatest_width", {{640, 480}, {1920, 1080}, {1024, 768}}, {}, 1, 2},
    {"equal_width_greater_height", {{1280, 720}, {1280, 1024}, {1280, 960}}, {}, 1, 0},
    {"identical_lowest_number", {{800, 600}, {1600, 1200}, {1600, 1200}, {1024, 768}, {1024, 768}}, {}, 1, 3},
    {"failed_query_skipped", {{640, 480}, {1920, 1080}, {1024, 768}}, {1}, 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Modes, GopModeTest, ::testing::ValuesIn(kGopCases),
                         [](const ::testing::TestParamInfo<GopCase> &Info) { return Info.param.Name; });

TEST_F(MenuSupportTest, WithoutGraphicsNothingChanges) {
  Host::ConsoleConfig Config;
  Config.Graphics = false;
  Host::Console Screen(*Core, Config);
  // Only failure as such is required here, not a particular status.
  EXPECT_TRUE(EFI_ERROR(SetLargestGopMode()));
  SetGopMode1024x768();  // nothing to do, nothing to fail
}

// ---- lists ----

struct ListTest : UiTest {
  // The base class creates Core first, because the database is built on it.
  void SetUp() override {
    UiTest::SetUp();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    // Ids 2 and 3 under the Startup Menu's own package list (the header lines' source).
    ASSERT_NE(HiiAddPackages(&gPrebootChooserAppFileGuid, nullptr, UiSupportTestStrings, nullptr), nullptr);
  }
  void TearDown() override {
    // Released before the base class destroys the core that it was built on.
    Hii.reset();
    UiTest::TearDown();
  }
  std::unique_ptr<Host::HiiDatabase> Hii;
};

// Fills both kinds of list to their limit and one beyond. An add that is refused must leave the
// count, the earlier entries and the closing null as they were.
TEST_F(ListTest, ItemsStopAtFifteenAndStayTerminated) {
  // One slot more than the limit of 15, so a full list still ends in a null entry.
  DIALOG_ITEM *Items[MENU_ITEM_SLOTS] = {};
  UINTN Count = 0;
  for (UINT64 Value = 0; Value < MENU_ITEM_LIMIT; Value++) {
    // The values run from 0 to 14 along with the slots, which is what makes Items[14]->Value 14
    // below.
    ASSERT_EQ(AddMenuItem(Items, &Count, STR_ESC, Value, &gPrebootChooserAppFileGuid), EFI_SUCCESS);
  }
  EXPECT_EQ(AddMenuItem(Items, &Count, STR_ESC, 99, &gPrebootChooserAppFileGuid), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Count, 15u);
  EXPECT_EQ(Items[15], nullptr);
  EXPECT_EQ(std::u16string(Items[14]->Text), u"Esc");
  EXPECT_EQ(Items[14]->Value, 14u);
  // The routine gets no count, so it has to find the end of the list from the array itself. It
  // also nulls the entries it frees, and the array can then be filled again.
  FreeMenuItems(Items);
  for (DIALOG_ITEM *Item : Items) EXPECT_EQ(Item, nullptr);

  DIALOG_LINE *Lines[MENU_HEADER_LINE_SLOTS] = {};
  // Still 15 from the items; without the reset the header lines would not start at slot 0.
  Count = 0;
  EXPECT_EQ(AddMenuHeaderLine(Lines, &Count, STR_ESC), EFI_SUCCESS);
  EXPECT_EQ(AddMenuHeaderLine(Lines, &Count, STR_NOT_FRENCH), EFI_SUCCESS);
  // Two lines fit. The third is refused, so Lines[2] stays null as the end mark.
  EXPECT_EQ(AddMenuHeaderLine(Lines, &Count, STR_ESC), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Lines[2], nullptr);
  EXPECT_EQ(Lines[1]->Grayed, 0);
  UINT32 Color = 1;
  // The colour lies one byte into the record and so is not aligned for a UINT32. Color starts as
  // 1, so the 0 checked next must have come from the record.
  std::memcpy(&Color, (UINT8 *)Lines[1] + 1, sizeof(Color));  // packed: read it byte-wise
  EXPECT_EQ(Color, 0u);
  EXPECT_EQ(std::u16string(Lines[1]->Text), u"Not French");
  for (UINTN I = 0; I < 2; I++) {
    // The text goes first, because its address is stored in the record that the next line frees.
    FreePool(Lines[I]->Text);
    FreePool(Lines[I]);
  }
}

// A failed add must leave neither a pool block nor a used slot; then each null argument is tried
// by itself.
TEST_F(ListTest, MissingStringLeavesNoRecord) {
  DIALOG_ITEM *Items[MENU_ITEM_SLOTS] = {};
  UINTN Count = 0;
  // Taken before the failing adds, so a record allocated and then forgotten would raise the later
  // count.
  const UINTN Live = Core->LiveAllocations().size();
  EXPECT_EQ(AddMenuItem(Items, &Count, 0x77, 1, &gPrebootChooserAppFileGuid), EFI_NOT_FOUND);
  EXPECT_EQ(AddSetupStringItem(Items, &Count, 0x54, 1), EFI_NOT_FOUND);  // no index service
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Items[0], nullptr);
  EXPECT_EQ(Core->LiveAllocations().size(), Live);
  // The next item takes the slot.
  EXPECT_EQ(AddMenuItem(Items, &Count, STR_ESC, 2, &gPrebootChooserAppFileGuid), EFI_SUCCESS);
  // Count went from 0 to 1, so the two failures had not moved it.
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Items[0]->Value, 2u);
  FreeMenuItems(Items);
  EXPECT_EQ(AddMenuItem(nullptr, &Count, STR_ESC, 2, &gPrebootChooserAppFileGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMenuItem(Items, nullptr, STR_ESC, 2, &gPrebootChooserAppFileGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMenuItem(Items, &Count, STR_ESC, 2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMenuHeaderLine(nullptr, &Count, STR_ESC), EFI_INVALID_PARAMETER);
}

// ---- setup strings by index ----

UINT32 gIndexCalls = 0;
// The service function gets no context argument, so the test passes it the package list through
// this global.
EFI_HII_HANDLE gIndexHandle = nullptr;
EFI_STATUS EFIAPI FakeGetSetupStringId(UINT32 Index, EFI_HII_HANDLE *Handle, EFI_STRING_ID *Id) {
  // Counted before the index is checked, so a question without an answer can be told from one that
  // was never asked.
  gIndexCalls++;
  if (Index != 0x54) return EFI_NOT_FOUND;
  *Handle = gIndexHandle;
  *Id = STR_NOT_FRENCH;
  return EFI_SUCCESS;
}

TEST_F(ListTest, SetupStringsByIndex) {
  // Globals outlive a test, so the count has to start again from zero.
  gIndexCalls = 0;
  gIndexHandle = HiiAddPackages(&kCallerGuid, nullptr, UiSupportTestStrings, nullptr);
  // Static because the core keeps the pointer to the interface, not a copy of it.
  static SETUP_STRING_INDEX_PROTOCOL Lookup = {FakeGetSetupStringId};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gSetupStringIndexProtocolGuid, EFI_NATIVE_INTERFACE, &Lookup),
            EFI_SUCCESS);
  CHAR16 *Text = GetSetupIndexedString(0x54);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"Not French");
  FreePool(Text);
  EXPECT_EQ(GetSetupIndexedString(0x6D), nullptr);  // asked, no row
  // One call for 0x54 and one for 0x6D: the highest index in range is still put to the service.
  EXPECT_EQ(gIndexCalls, 2u);
  EXPECT_EQ(GetSetupIndexedString(0x6E), nullptr);  // above the range: not asked
  EXPECT_EQ(gIndexCalls, 2u);

  DIALOG_ITEM *Items[MENU_ITEM_SLOTS] = {};
  UINTN Count = 0;
  EXPECT_EQ(AddSetupStringItem(Items, &Count, 0x54, 0x0F14), EFI_SUCCESS);
  // The value needs more than one byte, so a cut to 8 bits would show up as 0x14.
  EXPECT_EQ(Items[0]->Value, 0x0F14u);
  FreeMenuItems(Items);
}

// ---- logo and options ----

TEST_F(MenuSupportTest, ClearBootLogoSaysNoLogo) {
  Host::Console Screen(*Core);
  ClearBootLogo();
  // Exactly one call, and one without an image: that is how the logo is cleared. The ASSERT
  // protects the access to element 0.
  ASSERT_EQ(Screen.BootLogoCalls().size(), 1u);
  EXPECT_FALSE(Screen.BootLogoCalls()[0].HasImage);
}

// A raw device path and whether it should count as a legacy network option.
struct BbsCase {
  const char *Name;
  Bytes Path;
  BOOLEAN Expected;
};

// Needs no UiTest: the check reads nothing but the option, so neither a core nor boot services are
// set up.
class LegacyNetworkTest : public ::testing::TestWithParam<BbsCase> {};

TEST_P(LegacyNetworkTest, OnlyBbsType6) {
  // A local copy, which gives a writable pointer for FilePath and keeps the bytes alive during the
  // call.
  Bytes Path = GetParam().Path;
  BOOT_OPTION Option = {};
  Option.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)Path.data();
  EXPECT_EQ(IsLegacyNetworkBootOption(&Option), GetParam().Expected);
}

// Each path is one node and the end node 7F FF 04 00. A node opens with type, subtype and a
// little-endian length, so 5, 1, 8, 0 is an eight-byte node, and the word after it (6 or 2)
// separates the first two rows. The third node is only 4 bytes long and has no such word. The last
// row holds the 6 under subtype 2, so the word alone must not decide.
const BbsCase kBbsCases[] = {
    {"bbs_network", {5, 1, 8, 0, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, TRUE},
    {"bbs_hard_disk", {5, 1, 8, 0, 2, 0, 0, 0, 0x7F, 0xFF, 4, 0}, FALSE},
    {"uefi_ipv4", {3, 12, 4, 0, 0x7F, 0xFF, 4, 0}, FALSE},
    {"other_type_5", {5, 2, 8, 0, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, FALSE},
};

INSTANTIATE_TEST_SUITE_P(Options, LegacyNetworkTest, ::testing::ValuesIn(kBbsCases),
                         [](const ::testing::TestParamInfo<BbsCase> &Info) { return Info.param.Name; });

// A null option gives FALSE and must not be dereferenced.
TEST(LegacyNetworkNull, NoOptionIsNone) { EXPECT_FALSE(IsLegacyNetworkBootOption(nullptr)); }

}  // namespace
