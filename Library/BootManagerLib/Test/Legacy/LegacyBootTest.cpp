// The legacy boot: the BBS priorities the legacy BIOS sees when it is asked
// to boot, and the way there from BootLoadOption.
#include "LegacyFixture.h"

#include <Machine.h>
#include <Protocol/BootFlowMarkers.h>
#include <Services/BootStandIns.h>

namespace BootTest {
namespace {

using Board = Host::LegacyBootBoard;
// Markers that stand in the priority field instead of a rank, which counts up from 0: kNo bars an
// entry from booting, kFree is an entry in use that no option ranks, and kIgnore is an entry not
// in use.
constexpr UINT16 kNo = BBS_DO_NOT_BOOT_FROM, kFree = BBS_UNPRIORITIZED_ENTRY, kIgnore = BBS_IGNORE_ENTRY;

// Boot#### numbers of the fixture's legacy options.
constexpr UINT16 kHdd = 0x10, kNvme = 0x11, kUsbCd = 0x12, kNet = 0x13, kDvd = 0x14, kStick = 0x15;

struct LegacyBootTest : LegacyFixture {
  void SetUp() override {
    LegacyFixture::SetUp();
    Store().Put(u"QX_BootOptions", gSetupOptionsVariableGuid, 7, {1, 0, 0, 0, 1, 1});
    PutBoot(kHdd, OptionBytes(Board::kSataDisk));
    PutBoot(kNvme, OptionBytes(Board::kNvmeDisk));
    PutBoot(kUsbCd, OptionBytes(Board::kUsbCd));
    PutBoot(kNet, OptionBytes(Board::kNetwork));
    PutBoot(kDvd, OptionBytes(Board::kSataDvd));
    SetBootOrder({kHdd, kNvme, kUsbCd, kNet, kDvd});
    // The user switched the network entry off.
    SetLegacyOrder({{kHdd, true}, {kNvme, true}, {kUsbCd, true}, {kNet, false}, {kDvd, true}});
  }

  // Boots the stored option; the table's priorities when LegacyBoot was
  // called (empty when it was not), and the option's status.
  struct Outcome {
    std::map<UINT16, UINT16> Priorities;  // entries in use only
    EFI_STATUS Status = EFI_SUCCESS;
    bool Ended = false;
  };
  Outcome Boot(UINT16 Number) {
    Outcome Out;
    BOOT_OPTION Option{};
    EXPECT_EQ(LoadBootOptionByNumber(Number, &Option), EFI_SUCCESS);
    // Remembered so that a call recorded by an earlier boot in the same test is not taken for this
    // one; if no call was added, Priorities stays empty.
    size_t Calls = Bios().Boots.size();
    try {
      Out.Status = LegacyBmBoot(&Option);
      EXPECT_EQ(Option.Status, Out.Status);
    } catch (const Host::BootEnded &End) {
      EXPECT_EQ(End.Kind, Host::BootEndKind::Halt);
      EXPECT_EQ(End.Reason.rfind("legacy boot of BBS entry ", 0), 0u);
      Out.Ended = true;
    }
    if (Bios().Boots.size() > Calls) {
      const auto &Call = Bios().Boots.back();
      for (UINT16 I = 0; I < Call.Priorities.size(); I++) {
        if (Call.Priorities[I] != kIgnore) Out.Priorities[I] = Call.Priorities[I];
      }
      EXPECT_EQ(Call.BootOption, PathBytes(Option.FilePath));
      // The first 16-bit word of the option's optional data is what the legacy BIOS must receive
      // as load options.
      EXPECT_EQ(Call.LoadOptions, U16s({*(const UINT16 *)Option.OptionalData}));
    }
    EfiBootManagerFreeLoadOption(&Option);
    return Out;
  }
};

TEST_F(LegacyBootTest, ChosenFirstThenBootOrderAndTheExcludedNotToBoot) {
  Legacy->SetDisc(*Legacy->SataDvd, Host::DiscKind::None);
  Outcome O = Boot(kHdd);
  EXPECT_TRUE(O.Ended);
  // The chosen disk gets 0 and the others count on in boot order. The barred DVD and network
  // entries use up no rank, so the USB CD is 2.
  EXPECT_EQ(O.Priorities, (std::map<UINT16, UINT16>{{Board::kSataDisk, 0},
                                                    {Board::kNvmeDisk, 1},
                                                    {Board::kSataDvd, kNo},  // no disc
                                                    {Board::kUsbStick, kFree},  // no option
                                                    {Board::kUsbCd, 2},
                                                    {Board::kNetwork, kNo}}));  // switched off

  // Another choice, the rest in boot order.
  Legacy->FillBbsTable();
  Legacy->SetDisc(*Legacy->SataDvd, Host::DiscKind::Bootable);
  O = Boot(kUsbCd);
  // The chosen USB CD takes 0 and is passed over when its turn in the boot order comes: disk 1,
  // NVMe 2, DVD 3.
  EXPECT_EQ(O.Priorities, (std::map<UINT16, UINT16>{{Board::kSataDisk, 1},
                                                    {Board::kNvmeDisk, 2},
                                                    {Board::kSataDvd, 3},
                                                    {Board::kUsbStick, kFree},
                                                    {Board::kUsbCd, 0},
                                                    {Board::kNetwork, kNo}}));
  // The trace tells what the CSM booted.
  EXPECT_NE(Host::Machine::Get().LastBootEnd().Reason.find("legacy boot of BBS entry 18 \"QX: USB CD-ROM\""), std::string::npos);
}

TEST_F(LegacyBootTest, OptionsOfOneDeviceIdentityFollowEachOther) {
  // The identity is a number held in the upper bits of the option's trailer. The disk and the
  // stick share 5 while the DVD has 6, so only those two are partners.
  constexpr UINT32 kIdentity = 5u << BOOT_TRAILER_IDENTITY_SHIFT;
  PutBoot(kHdd, OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED | kIdentity));
  PutBoot(kStick, OptionBytes(Board::kUsbStick, BOOT_TRAILER_MANAGED | kIdentity));
  PutBoot(kDvd, OptionBytes(Board::kSataDvd, BOOT_TRAILER_MANAGED | (6u << BOOT_TRAILER_IDENTITY_SHIFT)));
  // The stick comes last here, so any earlier rank it gets can only come from its partner.
  SetBootOrder({kHdd, kNvme, kUsbCd, kDvd, kStick});
  struct Case {
    UINT16 Chosen;
    std::map<UINT16, UINT16> Expected;
  } Cases[] = {
      // The chosen option's partner right after it.
      {kHdd, {{1, 0}, {17, 1}, {2, 2}, {18, 3}, {3, 4}, {22, kNo}}},
      // Placed in boot order, the partner follows.
      {kNvme, {{2, 0}, {1, 1}, {17, 2}, {18, 3}, {3, 4}, {22, kNo}}},
  };
  for (const Case &C : Cases) {
    Legacy->FillBbsTable();
    EXPECT_EQ(Boot(C.Chosen).Priorities, C.Expected) << "chosen Boot" << C.Chosen;
  }
  // An excluded option gives its identity no partners.
  PutBoot(kHdd, OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED | BOOT_TRAILER_EXCLUDED | kIdentity));
  Legacy->FillBbsTable();
  // With the disk excluded, the stick loses its early place and falls back to its own position at
  // the end of the boot order, rank 4.
  EXPECT_EQ(Boot(kHdd).Priorities, (std::map<UINT16, UINT16>{{1, 0}, {2, 1}, {18, 2}, {3, 3}, {17, 4}, {22, kNo}}));
}

TEST_F(LegacyBootTest, AnEntryIsPlacedOnceEvenWhenTwoOptionsNameIt) {
  // BootNext names the chosen option again, and a second option names the NVMe disk.
  PutBoot(kStick, OptionBytes(Board::kNvmeDisk, 0, LOAD_OPTION_ACTIVE, std::u16string(u"Harddisk copy")));
  // Boot order now reaches the NVMe disk twice, through kNvme and through kStick. The second
  // option must neither change rank 1 nor use up a rank, so the USB CD still gets 2.
  SetBootOrder({kHdd, kNvme, kStick, kUsbCd});
  Store().Put(u"BootNext", gEfiGlobalVariableGuid, 7, U16s({kHdd}));
  Legacy->SetDisc(*Legacy->SataDvd, Host::DiscKind::None);
  EXPECT_EQ(Boot(kHdd).Priorities, (std::map<UINT16, UINT16>{{Board::kSataDisk, 0},
                                                             {Board::kNvmeDisk, 1},
                                                             {Board::kSataDvd, kNo},
                                                             {Board::kUsbStick, kFree},
                                                             {Board::kUsbCd, 2},
                                                             {Board::kNetwork, kNo}}));
}

TEST_F(LegacyBootTest, SataDvdNeedsABootableDiscAndTheCdromSwitch) {
  struct Case {
    const char *What;
    Host::DiscKind Disc;
    UINT8 CdromSwitch;
    bool MediaChanged;
    UINT16 Expected;
  } Cases[] = {
      {"bootable disc", Host::DiscKind::Bootable, 1, false, 3},
      {"bootable disc after a media change", Host::DiscKind::Bootable, 1, true, 3},
      {"data disc", Host::DiscKind::Data, 1, false, kNo},
      {"no disc", Host::DiscKind::None, 1, false, kNo},
      {"CD-ROM boot off", Host::DiscKind::Bootable, 0, false, kNo},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Legacy->FillBbsTable();
    Legacy->SetDisc(*Legacy->SataDvd, C.Disc);
    // The drive reports a media change once, which must not be mistaken for a missing disc: the
    // entry still gets rank 3.
    if (C.MediaChanged) Legacy->MediaChangesOnce(*Legacy->SataDvd);
    SetSwitches(C.CdromSwitch, 1);
    auto P = Boot(kHdd).Priorities;
    // Indexing the map adds a 0 for an entry that is absent, and 0 is expected in none of these
    // checks, so a missing entry fails them as well.
    EXPECT_EQ(P[Board::kSataDvd], C.Expected);
    // The USB CD is entry 18: the USB switch decides, not the CD-ROM one.
    EXPECT_EQ(P[Board::kUsbCd], 2);
  }
}

TEST_F(LegacyBootTest, ChoosingTheDvdWithoutABootableDiscEndsBeforeTheBoot) {
  for (Host::DiscKind Disc : {Host::DiscKind::None, Host::DiscKind::Data}) {
    Legacy->FillBbsTable();
    Legacy->SetDisc(*Legacy->SataDvd, Disc);
    // The chosen option itself fails the disc check, so the boot returns EFI_NOT_FOUND before the
    // legacy BIOS is called, rather than booting the next entry.
    Outcome O = Boot(kDvd);
    EXPECT_FALSE(O.Ended);
    EXPECT_EQ(O.Status, EFI_NOT_FOUND);
    EXPECT_TRUE(Bios().Boots.empty());
  }
}

TEST_F(LegacyBootTest, UsbEntriesFollowTheUsbSwitchAndEntry18ItsDisc) {
  struct Case {
    const char *What;
    UINT8 UsbSwitch;
    Host::DiscKind Disc;
    UINT16 Entry18, Entry19;
  } Cases[] = {
      {"USB on, bootable disc", 1, Host::DiscKind::Bootable, 2, kFree},
      {"USB on, data disc", 1, Host::DiscKind::Data, kNo, kFree},
      {"USB off", 0, Host::DiscKind::Bootable, kNo, kNo},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Legacy->FillBbsTable();
    // A second USB entry that no option names. With the switch on it stays kFree; with it off it
    // becomes kNo, so the switch also reaches entries outside the boot order.
    Bios().SetEntry(19, BBS_USB, 0, 0x14, 0);
    Legacy->SetDisc(*Legacy->UsbCd, C.Disc);
    SetSwitches(1, C.UsbSwitch);
    auto P = Boot(kHdd).Priorities;
    EXPECT_EQ(P[Board::kUsbCd], C.Entry18);
    EXPECT_EQ(P[19], C.Entry19);
  }
}

TEST_F(LegacyBootTest, OptionsThatNameNoBootableEntryAreNotBooted) {
  struct Case {
    const char *What;
    std::function<void(LegacyBootTest &)> Arrange;
  } Cases[] = {
      {"entry ignored", [](LegacyBootTest &T) { T.Bios().Entry(Board::kSataDisk).BootPriority = kIgnore; }},
      {"entry of another type", [](LegacyBootTest &T) { T.Bios().Entry(Board::kSataDisk).DeviceType = BBS_CDROM; }},
      {"entry switched off", [](LegacyBootTest &T) { T.SetLegacyOrder({{kHdd, false}}); }},
      {"index outside the table", [](LegacyBootTest &T) { T.Bios().SetCount(1); }},
      {"no index",
       [](LegacyBootTest &T) {
         T.PutBoot(kHdd, Host::BootTestBoard::LoadOptionBytes(1, Board::EntryName(1), T.OptionPath(1), {1},
                                                              kOtherBbsFlags));
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Legacy->FillBbsTable();
    // Each row spoils one thing, so the table, its size, the option and the legacy order are all
    // put back first. Without this the single-entry table of one row would also decide the next.
    Bios().SetCount(Host::LegacyBiosStandIn::kDefaultEntryCount);
    PutBoot(kHdd, OptionBytes(Board::kSataDisk));
    SetLegacyOrder({});
    C.Arrange(*this);
    // Each row must end the same way: a returned EFI_NOT_FOUND and no call to the legacy BIOS.
    Outcome O = Boot(kHdd);
    EXPECT_EQ(O.Status, EFI_NOT_FOUND);
    EXPECT_FALSE(O.Ended);
  }
  EXPECT_TRUE(Bios().Boots.empty());
}

TEST_F(LegacyBootTest, WithoutLegacyBiosTheOptionIsUnsupported) {
  Bios().Uninstall();
  Outcome O = Boot(kHdd);
  // A different status from the EFI_NOT_FOUND of an unusable entry, so a caller can tell a missing
  // legacy BIOS from a missing device.
  EXPECT_EQ(O.Status, EFI_UNSUPPORTED);
}

TEST_F(LegacyBootTest, BootLoadOptionReachesTheRegisteredLegacyBoot) {
  // The library constructor registers the legacy part.
  ASSERT_EQ(LegacyBootManagerLibConstructor(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  // The NVMe disk carries a BitLocker volume: with the factory switch the
  // pointer mode is 2 around the boot and comes back when the boot returns.
  Host::BootTestBoard::DefinePcds(false, true);
  Host::PointerModeRecord &Pointer = Host::InstallPointerMode(*Core);
  // The mode in force before the boot; restoring it is the 1 that ends SetModes below.
  Pointer.Word = 1;
  // Makes the legacy BIOS return an error instead of ending the boot, the only way to see what
  // BootLoadOption undoes afterwards.
  Bios().BootError = EFI_DEVICE_ERROR;
  BOOT_OPTION Option{};
  ASSERT_EQ(LoadBootOptionByNumber(kNvme, &Option), EFI_SUCCESS);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.Status, EFI_DEVICE_ERROR);
  ASSERT_EQ(Bios().Boots.size(), 1u);
  EXPECT_EQ(Bios().Boots[0].Priorities[Board::kNvmeDisk], 0);
  EXPECT_EQ(Pointer.SetModes, (std::vector<UINT32>{2, 1}));
  // A boot that returned leaves no BootCurrent behind, whereas the one below, which never returns,
  // keeps it.
  EXPECT_FALSE(Var(u"BootCurrent").has_value());

  // A boot that happens does not come back; BootCurrent names the option.
  Bios().BootError.reset();
  Legacy->FillBbsTable();
  try {
    BootLoadOption(&Option);
    ADD_FAILURE() << "the legacy boot returned";
  } catch (const Host::BootEnded &End) {
    EXPECT_EQ(End.Kind, Host::BootEndKind::Halt);
    EXPECT_EQ(End.Reason.rfind("legacy boot of BBS entry ", 0), 0u);
  }
  EXPECT_EQ(Var(u"BootCurrent"), U16s({kNvme}));
  EfiBootManagerFreeLoadOption(&Option);
  // The constructor's registration is global and would outlast this test, so it is cleared for the
  // tests that follow.
  RegisterLegacyBootSupport(nullptr, nullptr);
}

TEST_F(LegacyBootTest, RefreshOfTheLibraryEndsWithTheLegacyRefresh) {
  ASSERT_EQ(LegacyBootManagerLibConstructor(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  EFI_HANDLE Marker = nullptr;
  ASSERT_EQ(Core->InstallProtocolInterface(&Marker, &gFullBootRequiredProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  Host::InstallPlatformBdsTable(*Core);
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  // The legacy options are there beside the UEFI ones.
  size_t Legacy = 0;
  // Counts over every stored Boot#### option and frees each one after looking at it. The local
  // counter hides the fixture's member of the same name from here on.
  for (UINT16 N : BootNumbers()) {
    BOOT_OPTION O{};
    ASSERT_EQ(LoadBootOptionByNumber(N, &O), EFI_SUCCESS);
    Legacy += IsBbsBootOption(&O) ? 1 : 0;
    EfiBootManagerFreeLoadOption(&O);
  }
  // SetUp stored no option for the stick, so the refresh must have created the sixth. The network
  // option counts among the five although it is switched off.
  EXPECT_EQ(Legacy, 5u + 1u);  // the fixture's five and the USB stick's
  RegisterLegacyBootSupport(nullptr, nullptr);
}

}  // namespace
}  // namespace BootTest
