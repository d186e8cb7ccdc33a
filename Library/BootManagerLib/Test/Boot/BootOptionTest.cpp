// Booting options of the boot test board end to end: the order of the
// variables, status codes, ReadyToBoot, watchdog and boot logo; the failure
// codes; firmware-volume applications; the pointer-mode switch around a
// BitLocker disk; the memory-type information; BBS options.
#include "BootFixture.h"

#include <Guid/EventGroup.h>
#include <Guid/FactoryData.h>
#include <Guid/HobList.h>
#include <Guid/MemoryTypeInformation.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>

#include <cstring>

namespace BootTest {
namespace {

// What the ReadyToBoot notification saw at the moment it ran. Tests prove the order of a boot
// attempt by comparing this snapshot with the one taken at loader start and with the final state
// after BootLoadOption has returned.
struct ReadyToBootSeen {
  int Count = 0;
  // Number of library status codes reported before the event; 1 means that only the first code
  // preceded ReadyToBoot.
  size_t StatusCodesAt = 0;
  std::optional<Bytes> BootCurrentAt;
};
ReadyToBootSeen gReady;
// The notification is a plain function registered with a null context, so it reaches the running
// test's fixture through this pointer.
Fixture *gFixture = nullptr;

// A second signal overwrites the snapshot but still raises Count, so tests check Count as well as
// the recorded values.
VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  gReady.Count++;
  gReady.StatusCodesAt = gFixture->LibraryStatusCodes().size();
  gReady.BootCurrentAt = gFixture->Var(u"BootCurrent");
}

// Adds two observation points to the booted machine: the ReadyToBoot event and the start of a
// loader. The base SetUp has to come first because it creates the Core and Board that both are
// attached to.
struct BootOptionTest : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    gFixture = this;
    // The snapshot is global and outlives a test, so it is cleared before the new event can fire.
    gReady = {};
    EFI_EVENT Event = nullptr;
    // Joining the event group is enough to be called whenever the group is signalled. Each test
    // builds a new core, so the registration is made again each time.
    ASSERT_EQ(Core->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                                  &Event),
              EFI_SUCCESS);
    // A test that assigns its own OnLoaderStart replaces this one, and CodesAtStart and
    // WatchdogAtStart then keep their initial values.
    Board->OnLoaderStart = [this](const std::string &) {
      CodesAtStart = LibraryStatusCodes().size();
      // Copies the list, so the call that turns the watchdog off after the image does not show up
      // here.
      WatchdogAtStart = WatchdogCalls();
    };
  }
  size_t CodesAtStart = 0;
  std::vector<WatchdogCall> WatchdogAtStart;
};

// In the order the tests expect them: kReady opens an attempt, kLoad and kStart precede LoadImage
// and StartImage, kNotLoaded ends an attempt whose image could not be loaded, and kStartFailed
// ends one whose image returned an error.
constexpr EFI_STATUS_CODE_VALUE kReady = 0x03051001, kNotLoaded = 0x03051002, kStartFailed = 0x03051003,
                                kLoad = 0x03058000, kStart = 0x03058001;

TEST_F(BootOptionTest, StoredUefiOptionBootsInOrder) {
  StoredOption Option(1);  // the SATA ESP's loader, as a hard-drive short form
  BootLoadOption(Option.get());

  EXPECT_EQ(Option->Status, EFI_SUCCESS);
  ASSERT_EQ(Board->Runs.size(), 1u);
  const auto &Run = Board->Runs[0];
  EXPECT_EQ(Run.Name, "sata");
  // BootCurrent was written before ReadyToBoot and held while the image ran.
  ASSERT_TRUE(gReady.BootCurrentAt.has_value());
  // BootCurrent is a little-endian UINT16, so option 1 is stored as the bytes 1, 0.
  EXPECT_EQ(*gReady.BootCurrentAt, (Bytes{1, 0}));
  EXPECT_EQ(Run.BootCurrent, std::optional<UINT16>(1));
  // 0x03051001, then ReadyToBoot, then 0x03058000 (LoadImage) and 0x03058001 (StartImage).
  EXPECT_EQ(gReady.Count, 1);
  EXPECT_EQ(gReady.StatusCodesAt, 1u);
  // kReady, kLoad and kStart are all out before the image gets control.
  EXPECT_EQ(CodesAtStart, 3u);
  EXPECT_EQ(LibraryStatusCodes(), (std::vector<EFI_STATUS_CODE_VALUE>{kReady, kLoad, kStart}));
  // Goes through the records of all callers, not only the library's: a successful boot must not
  // leave an error code from anyone.
  for (auto &R : Core->StatusCodes()) EXPECT_EQ(R.Type & EFI_STATUS_CODE_TYPE_MASK, EFI_PROGRESS_CODE);
  // The watchdog ran at 300 s during the image and is off afterwards.
  ASSERT_EQ(WatchdogAtStart.size(), 1u);
  EXPECT_EQ(WatchdogAtStart[0].Timeout, 300u);
  EXPECT_EQ(WatchdogAtStart[0].Code, 0u);
  // Exactly one call to arm the timer and one to disarm it; a timeout of 0 disables the watchdog.
  ASSERT_EQ(WatchdogCalls().size(), 2u);
  EXPECT_EQ(WatchdogCalls()[1].Timeout, 0u);
  // The boot logo was cleared, BootCurrent deleted.
  ASSERT_FALSE(Con->BootLogoCalls().empty());
  const auto &Logo = Con->BootLogoCalls().back();
  EXPECT_FALSE(Logo.HasImage);
  EXPECT_EQ(Logo.X + Logo.Y + Logo.Width + Logo.Height, 0u);
  EXPECT_FALSE(Var(u"BootCurrent").has_value());
  // The short form went through a full search: HDDP now names the ESP.
  auto Hddp = Var(u"HDDP", gHddpVariableGuid);
  ASSERT_TRUE(Hddp.has_value());
  // 7 is non-volatile (1), boot service access (2) and runtime access (4).
  EXPECT_EQ(Attr(u"HDDP", gHddpVariableGuid), 7u);
  // WithoutEnd drops the last 4 bytes, so the third part, a bare end node, adds nothing. Esp is
  // the disk's nodes plus the partition node, and the comparison stops before whichever end node
  // follows in the variable.
  Bytes Esp = Join({WithoutEnd(Board->SataDiskPath), Board->SataEspNode, WithoutEnd(Bytes{0x7F, 0xFF, 4, 0})});
  EXPECT_EQ(Bytes(Hddp->begin(), Hddp->begin() + Esp.size()), Esp);
}

TEST_F(BootOptionTest, LoadOptionsAreTheOptionalDataWithoutTrailer) {
  StoredOption Option(2);
  BootLoadOption(Option.get());
  ASSERT_EQ(Board->Runs.size(), 1u);
  EXPECT_EQ(Board->Runs[0].Name, "nvme");
  // The comparison is exact: a single byte more than these two would fail.
  EXPECT_EQ(Board->Runs[0].LoadOptions, (Bytes{'q', 'x'}));
}

TEST_F(BootOptionTest, MissingImageReportsNotLoadedAndLeavesNoBootCurrent) {
  // A temporary option (not stored) naming a file that is not on the ESP.
  Bytes Path = Join({WithoutEnd(Board->SataDiskPath), Board->SataEspNode, Host::FilePathNode(u"\\EFI\\NONE.EFI"),
                     Host::DevicePathEnd()});
  // Filled by hand rather than read through StoredOption, so the test itself has to free it at the
  // end.
  BOOT_OPTION Option{};
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                               LOAD_OPTION_ACTIVE, u"missing", Dp(Path), nullptr, 0, nullptr),
            EFI_SUCCESS);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Board->Runs.empty());
  // kLoad is absent: the file is not found before LoadImage is reached. A refused image, by
  // contrast, gives kLoad and then kNotLoaded.
  EXPECT_EQ(LibraryStatusCodes(), (std::vector<EFI_STATUS_CODE_VALUE>{kReady, kNotLoaded}));
  EXPECT_EQ(Core->StatusCodes().back().Type, EFI_ERROR_CODE | EFI_ERROR_MINOR);
  EXPECT_FALSE(Var(u"BootCurrent").has_value());
  // The Boot#### it was written as for the attempt is gone again; BootOrder never listed it.
  EXPECT_FALSE(Var(u"Boot0000").has_value());
  // Five little-endian numbers, 1 to 5: the board's own options in their original order.
  EXPECT_EQ(*Var(u"BootOrder"), (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
  EfiBootManagerFreeLoadOption(&Option);
}

TEST_F(BootOptionTest, TemporaryOptionBootsUnderTheSmallestFreeNumberAndLeavesNoVariable) {
  // A stored Boot0000 outside BootOrder is not overwritten: the attempt takes 6.
  Store().Put(u"Boot0000", gEfiGlobalVariableGuid, 7, *Var(u"Boot0002"));
  // Taken before the attempts, to show afterwards that Boot0000 was not rewritten. With 0 occupied
  // here and 1 to 5 by the board, 6 is the smallest free number.
  Bytes Kept = *Var(u"Boot0000");
  BOOT_OPTION Option{};
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                               LOAD_OPTION_ACTIVE, u"temporary", Dp(Board->NvmeLoaderPath),
                                               (const UINT8 *)"tmp", 3, nullptr),
            EFI_SUCCESS);
  std::vector<bool> StoredWhileRunning;
  Board->OnLoaderStart = [&](const std::string &) { StoredWhileRunning.push_back(Var(u"Boot0006").has_value()); };
  // The same option object is booted twice: a Boot0006 left over from the first attempt would push
  // the second to another number.
  for (int Attempt = 0; Attempt < 2; Attempt++) {
    BootLoadOption(&Option);
    EXPECT_EQ(Option.Status, EFI_SUCCESS);
  }
  ASSERT_EQ(Board->Runs.size(), 2u);
  EXPECT_EQ(Board->Runs[0].BootCurrent, std::optional<UINT16>(6));
  EXPECT_EQ(Board->Runs[1].BootCurrent, std::optional<UINT16>(6));  // not 7: nothing piles up
  // The variable exists while each image runs; the next check shows it gone after the attempts.
  EXPECT_EQ(StoredWhileRunning, (std::vector<bool>{true, true}));
  EXPECT_FALSE(Var(u"Boot0006").has_value());
  EXPECT_FALSE(Var(u"BootCurrent").has_value());
  EXPECT_EQ(*Var(u"Boot0000"), Kept);
  EfiBootManagerFreeLoadOption(&Option);
}

TEST_F(BootOptionTest, RefusedImageShowsSecureBootMessageOnlyWhenSecureBootIsOn) {
  for (UINT8 SecureBoot : {1, 0}) {
    SCOPED_TRACE(int(SecureBoot));
    Store().Put(u"SecureBoot", gEfiGlobalVariableGuid, 6, {SecureBoot});
    auto &Box = Host::InstallMessageBox(*Core);
    auto &Guard = Host::InstallModalMessageGuard(*Core);
    // Refuses every image, whatever its path. LoadImage is still called, so kLoad is reported, but
    // the image is never started.
    Core->SecurityPolicy = [](const EFI_DEVICE_PATH_PROTOCOL *, const VOID *, UINTN) { return EFI_SECURITY_VIOLATION; };
    // Both passes run on the same core and its status codes add up, so each pass compares only the
    // codes after this mark.
    size_t CodesBefore = LibraryStatusCodes().size();
    StoredOption Option(1);
    BootLoadOption(Option.get());
    EXPECT_EQ(Option->Status, EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Board->Runs.empty());
    auto Codes = LibraryStatusCodes();
    EXPECT_EQ(std::vector<EFI_STATUS_CODE_VALUE>(Codes.begin() + CodesBefore, Codes.end()),
              (std::vector<EFI_STATUS_CODE_VALUE>{kReady, kLoad, kNotLoaded}));
    if (SecureBoot == 1) {
      ASSERT_EQ(Box.Calls.size(), 1u);
      EXPECT_EQ(Box.Calls[0].Title, u"Secure Boot");
      EXPECT_EQ(Box.Calls[0].Lines, (std::vector<std::u16string>{u"Selected boot image did not authenticate.",
                                                                  u"Please press enter to attempt boot to next device."}));
      EXPECT_EQ(Box.Calls[0].Keys, (std::vector<UINT32>{0x000D0000}));
      EXPECT_TRUE(Box.Calls[0].Wait);
      EXPECT_EQ(Guard.Calls.size(), 2u);
    } else {
      EXPECT_TRUE(Box.Calls.empty());
    }
  }
}

TEST_F(BootOptionTest, ImageReturningAnErrorReportsStartFailure) {
  // The loader runs and returns this error, which has to come back unchanged in the option's
  // Status.
  Board->LoaderResult["sata"] = EFI_DEVICE_ERROR;
  StoredOption Option(1);
  BootLoadOption(Option.get());
  EXPECT_EQ(Option->Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(LibraryStatusCodes(), (std::vector<EFI_STATUS_CODE_VALUE>{kReady, kLoad, kStart, kStartFailed}));
  EXPECT_EQ(Core->StatusCodes().back().Type, EFI_ERROR_CODE | EFI_ERROR_MINOR);
  // Guards back() against an empty list. The timer must be disarmed after a failed image too.
  ASSERT_FALSE(WatchdogCalls().empty());
  EXPECT_EQ(WatchdogCalls().back().Timeout, 0u);
  EXPECT_FALSE(Var(u"BootCurrent").has_value());
}

TEST_F(BootOptionTest, FirmwareVolumeApplicationSkipsReadyToBootAndStopsHotkeys) {
  // An armed hotkey (F9 bound to Boot0001) on the keyboard.
  auto *Hotkey = (BOOT_HOTKEY *)AllocateZeroPool(sizeof(BOOT_HOTKEY));
  Hotkey->CodeCount = 1;
  Hotkey->BootOption = 1;
  // UEFI scan codes for function keys start at 0x0B for F1, so F9 is 0x0B + 8 = 0x13.
  Hotkey->KeyData[0].Key.ScanCode = 0x13;
  InsertTailList(BmHotkeyList(), &Hotkey->Link);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *TextInEx = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Con->KeyboardHandles()[0], &gEfiSimpleTextInputExProtocolGuid, (VOID **)&TextInEx),
            EFI_SUCCESS);
  VOID *Notify = nullptr;
  ASSERT_EQ(TextInEx->RegisterKeyNotify(TextInEx, &Hotkey->KeyData[0], HotkeyKeyNotify, &Notify), EFI_SUCCESS);
  // Without a registration at this point, the count of 0 at the end would prove nothing.
  ASSERT_EQ(Con->KeyNotifyCount(0), 1u);

  StoredOption Option(5);
  BootLoadOption(Option.get());

  EXPECT_EQ(Option->Status, EFI_SUCCESS);
  ASSERT_EQ(Board->Runs.size(), 1u);
  EXPECT_EQ(Board->Runs[0].Name, "fv-app");
  EXPECT_EQ(gReady.Count, 0);
  // kReady is missing along with the event: neither belongs to the start of a firmware-volume
  // application.
  EXPECT_EQ(LibraryStatusCodes(), (std::vector<EFI_STATUS_CODE_VALUE>{kLoad, kStart}));
  EXPECT_TRUE(IsListEmpty(BmHotkeyList()));
  EXPECT_EQ(Con->KeyNotifyCount(0), 0u);
}

TEST_F(BootOptionTest, BitLockerDiskSwitchesPointerModeAroundTheImage) {
  struct Case {
    bool Pcd315;
    UINT8 FactoryByte19;
    // The modes expected in call order: 2 before the image runs, 1 after it; empty when no switch
    // may happen.
    std::vector<UINT32> SetModes;
  };
  // Both the setting and the factory byte are needed; the second and third cases turn off one of
  // them each.
  for (const Case &C : {Case{true, 1, {2, 1}}, Case{false, 1, {}}, Case{true, 0, {}}}) {
    SCOPED_TRACE(testing::Message() << C.Pcd315 << "/" << int(C.FactoryByte19));
    Host::BootTestBoard::DefinePcds(false, C.Pcd315);
    Bytes Factory(24, 0);
    // All other bytes stay zero, so only byte 19 can make the difference between the cases.
    Factory[19] = C.FactoryByte19;
    Store().Put(u"FactoryConfigFlags", gFactoryDataVariableGuid, 7, Factory);
    auto &Pointer = Host::InstallPointerMode(*Core);
    std::optional<UINT32> ModeWhileRunning;
    // Reads the mode while the loader runs, since by the end of the boot it has already been
    // switched back to 1.
    Board->OnLoaderStart = [&](const std::string &) { ModeWhileRunning = Pointer.Word; };
    StoredOption Option(2);
    BootLoadOption(Option.get());
    EXPECT_EQ(Option->Status, EFI_SUCCESS);
    EXPECT_EQ(Pointer.SetModes, C.SetModes);
    if (!C.SetModes.empty()) EXPECT_EQ(ModeWhileRunning, std::optional<UINT32>(2));
  }
}

// Needs no fixture: the check works on the bytes of one sector alone.
TEST(BitLockerSector, SignatureAndZeroFieldsDecide) {
  Bytes Good = Host::BootTestBoard::BitLockerBootSector();
  EXPECT_TRUE(IsBitLockerBootSector(Good.data()));
  for (size_t Offset : {size_t(3), size_t(14), size_t(20), size_t(22), size_t(33)}) {
    Bytes Bad = Good;
    // XOR with a non-zero value always changes the byte; a zero becomes 0x5A. Each turn starts
    // from a fresh copy, so exactly one byte is wrong at a time.
    Bad[Offset] ^= 0x5A;
    EXPECT_FALSE(IsBitLockerBootSector(Bad.data())) << Offset;
  }
}

TEST_F(BootOptionTest, NonBitLockerDiskIsNotSwitched) {
  StoredOption Sata(1), Nvme(2), Usb(3);
  EXPECT_FALSE(IsBootOptionOnBitLockerDisk(Sata.get()));
  // The positive case keeps the test from passing on a function that always answers FALSE.
  EXPECT_TRUE(IsBootOptionOnBitLockerDisk(Nvme.get()));
  EXPECT_FALSE(IsBootOptionOnBitLockerDisk(Usb.get()));
}

// A PHIT HOB, the memory-type GUID HOB and the end, in pool (the HOB list table).
VOID *MemoryTypeHobList(EFI_BOOT_MODE Mode, const std::vector<EFI_MEMORY_TYPE_INFORMATION> &Previous) {
  // The length covers header and entries, because a HOB walker steps by HobLength to reach the
  // next HOB. Four entries give 24 + 4 * 8 = 56 bytes, which keeps the 8-byte alignment of HOBs.
  size_t GuidHob = sizeof(EFI_HOB_GUID_TYPE) + Previous.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION);
  size_t Size = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + GuidHob + sizeof(EFI_HOB_GENERIC_HEADER);
  auto *List = (UINT8 *)AllocateZeroPool(Size);
  auto *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)List;
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof(*Phit);
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  // Both callers pass 0, the full-configuration boot, which is not a default-settings boot.
  Phit->BootMode = Mode;
  auto *Guid = (EFI_HOB_GUID_TYPE *)(List + sizeof(*Phit));
  Guid->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Guid->Header.HobLength = UINT16(GuidHob);
  Guid->Name = gEfiMemoryTypeInformationGuid;
  // The data of a GUID HOB starts directly after its name, which is where Guid + 1 points.
  std::memcpy(Guid + 1, Previous.data(), Previous.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  auto *End = (EFI_HOB_GENERIC_HEADER *)(List + sizeof(*Phit) + GuidHob);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(*End);
  return List;
}

TEST_F(BootOptionTest, MemoryTypeInformationIsKeptWhenToken18IsSet) {
  Host::BootTestBoard::DefinePcds(true, false);
  // Previous 100 / current 120 grows to 150; previous 0 / current 2 becomes 4;
  // previous 100 / current 60 stays (no default-settings boot).
  std::vector<EFI_MEMORY_TYPE_INFORMATION> Previous = {{4, 100}, {3, 0}, {6, 100}, {15, 0}};
  // Static because a configuration table holds only the pointer, and the core lives on until
  // TearDown, after the test body's locals are gone.
  static EFI_MEMORY_TYPE_INFORMATION Current[] = {{4, 120}, {3, 2}, {6, 60}, {15, 0}};
  ASSERT_EQ(Core->InstallConfigurationTable(&gEfiHobListGuid, MemoryTypeHobList(0, Previous)), EFI_SUCCESS);
  ASSERT_EQ(Core->InstallConfigurationTable(&gEfiMemoryTypeInformationGuid, Current), EFI_SUCCESS);

  StoredOption Option(1);
  BootLoadOption(Option.get());
  EXPECT_EQ(Option->Status, EFI_SUCCESS);
  auto Written = Var(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid);
  ASSERT_TRUE(Written.has_value());
  // 3 is non-volatile plus boot service access, without runtime access.
  EXPECT_EQ(Attr(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid), 3u);
  // 120 plus its quarter, 30, makes 150. A quarter of 2 rounds down to 0, so the 4 does not come
  // from that same growth.
  std::vector<EFI_MEMORY_TYPE_INFORMATION> Expected = {{4, 150}, {3, 4}, {6, 100}, {15, 0}};
  // Has to hold before the memcmp, which reads Written->size() bytes from both sides.
  ASSERT_EQ(Written->size(), Expected.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  EXPECT_EQ(std::memcmp(Written->data(), Expected.data(), Written->size()), 0);
}

TEST_F(BootOptionTest, ChangedMemoryTypesResetColdWhenTheVariableExisted) {
  Host::BootTestBoard::DefinePcds(true, false, true);
  std::vector<EFI_MEMORY_TYPE_INFORMATION> Previous = {{4, 100}, {15, 0}};
  static EFI_MEMORY_TYPE_INFORMATION Current[] = {{4, 120}, {15, 0}};
  ASSERT_EQ(Core->InstallConfigurationTable(&gEfiHobListGuid, MemoryTypeHobList(0, Previous)), EFI_SUCCESS);
  ASSERT_EQ(Core->InstallConfigurationTable(&gEfiMemoryTypeInformationGuid, Current), EFI_SUCCESS);
  // Two zeroed 8-byte entries. This stored value and the third DefinePcds argument set the test
  // apart from the previous one, where the boot goes on.
  Store().Put(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid, 3, Bytes(16, 0));
  StoredOption Option(1);
  // The reset ends the boot inside BootLoadOption, so the call is wrapped in RunBoot, which
  // reports how the boot ended.
  auto End = Host::Machine::Get().RunBoot([&] { BootLoadOption(Option.get()); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::ColdReset);
  // The reset comes before the image is started.
  EXPECT_TRUE(Board->Runs.empty());
}

TEST_F(BootOptionTest, BbsOptionIsUnsupportedWithoutLegacyBoot) {
  // Type, subtype, length 10, device type 2 (hard disk), status flags 0 and the string "H" with
  // its terminator: 4 + 2 + 2 + 2 = 10 bytes.
  Bytes Bbs = {BBS_DEVICE_PATH, BBS_BBS_DP, 10, 0, 2, 0, 0, 0, 'H', 0};
  // The BBS node has no end node of its own; the disk path behind it closes the whole path.
  Bytes Path = Join({Bbs, Board->SataDiskPath});
  UINT8 Index[2] = {1, 0};
  BOOT_OPTION Option{};
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, 7, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, u"Harddisk",
                                               Dp(Path), Index, 2, nullptr),
            EFI_SUCCESS);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.Status, EFI_UNSUPPORTED);
  EXPECT_TRUE(Board->Runs.empty());
  EXPECT_FALSE(Var(u"BootCurrent").has_value());
  EfiBootManagerFreeLoadOption(&Option);
}

TEST_F(BootOptionTest, UsbOptionRefusedByPolicyWritesNothing) {
  Store().Put(u"QX_BootOptions", gSetupOptionsVariableGuid, 7, {1, 0, 0, 0, 1, 0});
  // Has to follow the write: a policy cached earlier would not reflect the new value.
  BmResetPolicyCache(TRUE);
  BOOT_OPTION Option{};
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                               LOAD_OPTION_ACTIVE, u"USB", Dp(Board->UsbDiskPath), nullptr, 0, nullptr),
            EFI_SUCCESS);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.Status, EFI_UNSUPPORTED);
  EXPECT_FALSE(Var(u"BootCurrent").has_value());
  // 0 is the number a temporary option would take here, as the board uses 1 to 5.
  EXPECT_FALSE(Var(u"Boot0000").has_value());
  // Not even kReady is reported, so the refusal comes before the attempt begins.
  EXPECT_TRUE(LibraryStatusCodes().empty());
  EfiBootManagerFreeLoadOption(&Option);
}

// This short form starts with a USB node, not a hard-drive node, so ExpandHardDriveShortPath
// cannot resolve it.
TEST_F(BootOptionTest, UsbWwidShortFormBootsTheStick) {
  StoredOption Option(3);
  BootLoadOption(Option.get());
  EXPECT_EQ(Option->Status, EFI_SUCCESS);
  ASSERT_EQ(Board->Runs.size(), 1u);
  EXPECT_EQ(Board->Runs[0].Name, "usb");
}

TEST_F(BootOptionTest, NetworkOptionRunsThePreNetworkHookAndClearsTheConsole) {
  auto &PreNetwork = Host::InstallPreNetworkBoot(*Core);
  StoredOption Option(4);
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"Left by the boot menu"));
  // Makes sure the text is on the screen first; otherwise its absence later would say nothing
  // about clearing.
  ASSERT_NE(Con->TextCapture().find("Left by the boot menu"), std::string::npos);
  // What the network loader finds when it starts: the hook run, the console clear.
  UINT32 HookCallsAtStart = 0;
  // If no loader ran, this text would also lack the searched words; the checks on Runs and
  // HookCallsAtStart catch that case.
  std::string ConsoleAtStart = "not started";
  Board->OnLoaderStart = [&](const std::string &) {
    HookCallsAtStart = PreNetwork.Calls;
    ConsoleAtStart = Con->TextCapture();
  };
  // Calls LaunchBootOption directly and takes the result from its return value, not from the
  // option's Status.
  EXPECT_EQ(LaunchBootOption(Option.get()), EFI_SUCCESS);
  EXPECT_EQ(PreNetwork.Calls, 1u);
  ASSERT_EQ(Board->Runs.size(), 1u);
  EXPECT_EQ(Board->Runs[0].Name, "network");
  // The total above shows that the hook ran once; this shows that it ran before the loader.
  EXPECT_EQ(HookCallsAtStart, 1u);
  EXPECT_EQ(ConsoleAtStart.find("Left by the boot menu"), std::string::npos) << ConsoleAtStart;
}

}  // namespace
}  // namespace BootTest
