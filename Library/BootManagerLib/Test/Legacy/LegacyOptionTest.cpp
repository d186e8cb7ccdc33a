// Legacy options made from the BBS table and the legacy refresh: the
// variables it leaves, compared byte for byte.
#include "LegacyFixture.h"

namespace BootTest {
namespace {

using Board = Host::LegacyBootBoard;

struct LegacyOptionTest : LegacyFixture {
  // The name the library builds for an entry, with a buffer of Size bytes.
  std::u16string Name(const BBS_TABLE &Entry, UINTN Size = 256) {
    // One unit more than Size allows is allocated, and the whole buffer is filled with 0xAAAA. For
    // Size 10 that is six units: the builder may use the first five, and the sixth must still hold
    // the pattern afterwards.
    std::vector<CHAR16> Buffer(Size / sizeof(CHAR16) + 1, 0xAAAA);
    BuildLegacyDeviceName(&Entry, Size, Buffer.data());
    EXPECT_EQ(Buffer.back(), 0xAAAA) << "written past the buffer";
    // The conversion to a string stops at the first NUL, so it depends on the builder terminating
    // the name even when it cuts it short.
    return Buffer.data();
  }
};

TEST_F(LegacyOptionTest, NamesComeFromTheRealModeStringsOrTheType) {
  BBS_TABLE E{};
  struct Case {
    UINT16 Type;
    std::optional<std::string> Manufacturer, Description;
    std::u16string Expected;
  } Cases[] = {
      {BBS_HARDDISK, "QX Storage", "SATA SSD", u"QX Storage: SATA SSD"},
      {BBS_HARDDISK, "QX Storage", std::nullopt, u"QX Storage"},
      {BBS_CDROM, std::nullopt, "DVD-RW", u"CDROM: DVD-RW"},
      {BBS_FLOPPY, std::nullopt, std::nullopt, u"Floppy"},
      {BBS_HARDDISK, std::nullopt, std::nullopt, u"Harddisk"},
      {BBS_CDROM, std::nullopt, std::nullopt, u"CDROM"},
      {BBS_PCMCIA, std::nullopt, std::nullopt, u"PCMCIAe"},
      {BBS_USB, std::nullopt, std::nullopt, u"USB"},
      {BBS_EMBED_NETWORK, std::nullopt, std::nullopt, u"Network"},
      {BBS_BEV_DEVICE, std::nullopt, std::nullopt, u"BEVe"},
      {0x42, std::nullopt, std::nullopt, u"Unknown"},
  };
  for (const Case &C : Cases) {
    // Slot 9 is refilled for each case. Passing nullopt to SetStrings means the entry has no such
    // string, which makes the name fall back to the other string or to the device type.
    Bios().SetEntry(9, C.Type, 0, 0, 0);
    Bios().SetStrings(9, C.Manufacturer, C.Description);
    EXPECT_EQ(Name(Bios().Entry(9)), C.Expected);
  }
  // One string for both: named once.
  auto [Segment, Offset] = Bios().PlaceString("Same");
  // E is a copy, so pointing both of its strings at one address leaves the table alone. Joined in
  // the usual way, the name would read "Same: Same".
  E = Bios().Entry(9);
  UINT16 S = Segment, O = Offset;
  E.MfgStringSegment = S;
  E.DescStringSegment = S;
  E.MfgStringOffset = O;
  E.DescStringOffset = O;
  EXPECT_EQ(Name(E), u"Same");
}

TEST_F(LegacyOptionTest, NamesAreBoundedByTheStringLimitAndTheBuffer) {
  std::string Long(100, 'M');
  Bios().SetEntry(9, BBS_HARDDISK, 0, 0, 0);
  Bios().SetStrings(9, Long, std::string("D"));
  // The default Size of 256 bytes has room for 128 characters, so it is the string limit that cuts
  // here, not the buffer: 60 letters, the separator and the D make 63.
  EXPECT_EQ(Name(Bios().Entry(9)), std::u16string(60, u'M') + u": D");  // a string stops after 60 bytes
  EXPECT_EQ(Name(Bios().Entry(9), 10), u"MMMM");                         // 5 characters with the NUL
  // Two bytes hold just the NUL, so the name is empty but still terminated.
  EXPECT_EQ(Name(Bios().Entry(9), 2), u"");
  Bios().SetStrings(9, std::nullopt, std::nullopt);
  // The names taken from the device type obey the buffer too: 8 bytes are four units, three
  // letters and the NUL.
  EXPECT_EQ(Name(Bios().Entry(9), 8), u"Har");
}

TEST_F(LegacyOptionTest, RefreshAddsOneOptionPerBootableEntryByteForByte) {
  // Two different nonzero bytes show that the whole flag word reaches the BBS node, low byte
  // first: 02, then 01.
  Bios().Entry(Board::kSataDvd).StatusFlags = 0x0102;
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  // Entries in table order; numbers from the smallest free one.
  const UINT16 Entries[] = {Board::kSataDisk, Board::kNvmeDisk, Board::kSataDvd,
                            Board::kUsbStick, Board::kUsbCd,    Board::kNetwork};
  std::vector<UINT16> Expected;
  for (UINT16 K = 0; K < 6; K++) {
    // K is the option number and Entries[K] the table index stored in the optional data; the two
    // need not be equal. The status flag is read from the live entry because Template was filled
    // before the DVD's flag changed.
    EXPECT_EQ(BootVar(K), OptionBytes(Entries[K], 0, LOAD_OPTION_ACTIVE, std::nullopt, std::nullopt,
                                      UINT16(Bios().Entry(Entries[K]).StatusFlags)))
        << "entry " << Entries[K];
    Expected.push_back(K);
  }
  EXPECT_EQ(BootOrder(), Expected);
  // The CSM was asked about every PCI function; the ROM of the card was connected.
  EXPECT_FALSE(Bios().RomChecks.empty());

  // A second refresh finds every option: nothing changes.
  auto Before = BootNumbers();
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(BootNumbers(), Before);
  EXPECT_EQ(BootOrder(), Expected);
}

TEST_F(LegacyOptionTest, EntriesWithoutDeviceOrPriorityGiveNoOption) {
  // The first two changes leave an entry with no device path to be found, the next two leave the
  // device in place but give it a priority that rules out booting.
  Bios().Entry(Board::kNvmeDisk).IBV2 = 7;                  // no such namespace
  Bios().Entry(Board::kSataDvd).IBV1 = 0x10 | 5;            // no drive on that port
  Bios().Entry(Board::kUsbStick).BootPriority = BBS_DO_NOT_BOOT_FROM;
  Bios().Entry(Board::kUsbCd).BootPriority = BBS_LOWEST_PRIORITY;
  Bios().SetEntry(23, BBS_EMBED_NETWORK, 0, 0x1F, 7);       // no PCI function there
  BOOT_OPTION Option{};
  // Called directly, the creation reports the unresolvable entry as an error. The refresh below
  // meets the same entry, skips it and still succeeds.
  EXPECT_EQ(LegacyBmCreateLegacyBootOption(&Option, &Bios().Entry(23), 23), EFI_INVALID_PARAMETER);
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(BootVar(0), OptionBytes(Board::kSataDisk));
  // A skipped entry uses up no number, so the network card gets 1 although several entries before
  // it were passed over.
  EXPECT_EQ(BootVar(1), OptionBytes(Board::kNetwork));
  EXPECT_EQ(BootNumbers(), (std::vector<UINT16>{0, 1}));
}

TEST_F(LegacyOptionTest, WithoutLegacyBiosOrItsTableNothingHappens) {
  PutBoot(7, OptionBytes(Board::kSataDisk));
  SetBootOrder({7});
  // A table that cannot be had says nothing about the options: they stay.
  Bios().BbsInfoError = EFI_DEVICE_ERROR;
  // The error has to end the refresh before any deletion. Treating the missing table as an empty
  // one would make Boot0007 look like the option of a vanished device.
  EXPECT_EQ(LegacyBmRefreshAllBootOption(), EFI_DEVICE_ERROR);
  EXPECT_EQ(BootNumbers(), (std::vector<UINT16>{7}));
  EXPECT_EQ(BootOrder(), (std::vector<UINT16>{7}));
  Bios().Uninstall();
  // BbsInfoError is still set, so getting EFI_NOT_FOUND instead shows that the absence of the
  // legacy BIOS is noticed before the table is asked for.
  EXPECT_EQ(LegacyBmRefreshAllBootOption(), EFI_NOT_FOUND);
  EXPECT_EQ(BootNumbers(), (std::vector<UINT16>{7}));
}

TEST_F(LegacyOptionTest, NetworkOptionFollowsItsEntryToAnotherIndex) {
  PutBoot(7, OptionBytes(Board::kNetwork, 0, LOAD_OPTION_ACTIVE, std::nullopt, 22));
  SetBootOrder({7});
  // The CSM now lists the card at 23.
  Bios().Entry(23) = Bios().Entry(Board::kNetwork);
  // The old slot is cleared only after the copy to 23; the other way round, an empty entry would
  // be copied.
  Bios().ClearEntry(Board::kNetwork);
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  // The option is updated in place: its number, name and path stay, and just the index in the
  // optional data goes from 22 to 23.
  EXPECT_EQ(BootVar(7), OptionBytes(Board::kNetwork, 0, LOAD_OPTION_ACTIVE, std::nullopt, 23));
  EXPECT_EQ(BootOrder().front(), 7);
  // The other entries of the table get options of their own, so more numbers than 7 are expected
  // here. None of them may hold the same bytes as Boot0007.
  for (UINT16 N : BootNumbers()) {
    if (N != 7) EXPECT_NE(BootVar(N), BootVar(7)) << "the card got a second option";
  }
}

TEST_F(LegacyOptionTest, ManagedOptionOfAVanishedDeviceIsDeletedOrRestored) {
  // Boot0007: managed, inactive; Boot0008: managed, active, with a backup.
  // Entry 9 is unused: the device is gone.
  Bytes Gone = Host::BootTestBoard::LoadOptionBytes(0, u"Gone disk", Join({BbsNode(2, 0, u"Gone disk"),
                                                                            Board->ScsiPath}),
                                                    U16s({9}), kOtherBbsFlags | BOOT_TRAILER_MANAGED);
  Bytes GoneActive = Host::BootTestBoard::LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Gone too",
                                                          Join({BbsNode(2, 0, u"Gone too"), Board->ScsiPath}),
                                                          U16s({10}), kOtherBbsFlags | BOOT_TRAILER_MANAGED);
  PutBoot(7, Gone);
  PutBoot(8, GoneActive);
  // The backup is a complete managed option for a disk that is present, so once restored it has a
  // device again. It lives under the setup GUID with eight digits, apart from the four-digit
  // Boot#### variables.
  Bytes Backup = OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED);
  Store().Put(u"Boot00000008", gSetupOptionsVariableGuid, 7, Backup);
  SetBootOrder({8, 7});
  SetLegacyOrder({{7, true}, {8, true}});
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_FALSE(BootVar(7).has_value());
  EXPECT_EQ(LegacyOrderNumbers(), (std::vector<UINT16>{8}));  // compacted
  auto Q = Var(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid);
  ASSERT_TRUE(Q);
  // With 7 removed, the position bytes 1, 2 close up to 1, 0: the entry that is left starts again
  // at 1 and the freed slot is zeroed.
  EXPECT_EQ((*Q)[2], 1);
  EXPECT_EQ((*Q)[3], 0);
  // The active one has its backup back, and the backup is gone.
  EXPECT_EQ(BootVar(8), Backup);
  EXPECT_FALSE(Var(u"Boot00000008", gSetupOptionsVariableGuid).has_value());
  auto Order = BootOrder();
  EXPECT_EQ(Order.front(), 8);
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 7), 0);
}

TEST_F(LegacyOptionTest, DiskOptionsFollowTheirDisks) {
  // Boot0007 names the SATA disk at index 1, Boot0008 the NVMe disk at 2, and
  // Boot0009 a disk at 3 whose entry is gone.
  PutBoot(7, OptionBytes(Board::kSataDisk));
  PutBoot(8, OptionBytes(Board::kNvmeDisk));
  // Boot0009 has index 4 and a name of its own, but the path of the SATA disk. Sharing that path
  // with a present disk is not enough to keep it.
  PutBoot(9, OptionBytes(Board::kSataDisk, 0, LOAD_OPTION_ACTIVE, u"Old disk", 4));
  SetBootOrder({7, 8, 9});
  // The CSM now lists the NVMe disk at 5.
  Bios().Entry(5) = Bios().Entry(Board::kNvmeDisk);
  Bios().ClearEntry(Board::kNvmeDisk);
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(BootVar(7), OptionBytes(Board::kSataDisk));
  // The NVMe option keeps number 8 and its place in BootOrder; only its stored index becomes 5.
  EXPECT_EQ(BootVar(8), OptionBytes(Board::kNvmeDisk, 0, LOAD_OPTION_ACTIVE, std::nullopt, 5));
  EXPECT_FALSE(BootVar(9).has_value());
  auto Order = BootOrder();
  // Options for the remaining entries are appended behind the kept ones, so the test fixes the
  // first two places and leaves the total length open.
  ASSERT_GE(Order.size(), 2u);
  EXPECT_EQ(Order[0], 7);
  EXPECT_EQ(Order[1], 8);
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 9), 0);
}

TEST_F(LegacyOptionTest, InvalidOptionsAreDeletedOneRuleAtATime) {
  struct Case {
    const char *What;
    std::function<void(LegacyOptionTest &)> Arrange;
    bool Kept;
  };
  // N is a constant with a constant initializer, which is why the lambdas below can use it without
  // capturing it. A value computed at run time would need a capture.
  const UINT16 N = 0x20;
  std::vector<Case> Cases = {
      {"valid", [](LegacyOptionTest &T) { T.PutBoot(N, T.OptionBytes(Board::kUsbStick)); }, true},
      {"index beyond the table",
       [](LegacyOptionTest &T) { T.PutBoot(N, T.OptionBytes(Board::kUsbStick, 0, 1, std::nullopt, 40)); }, false},
      {"no index",
       [](LegacyOptionTest &T) {
         // The optional data is a single byte, too short for a 16-bit index.
         T.PutBoot(N, Host::BootTestBoard::LoadOptionBytes(1, Board::EntryName(Board::kUsbStick),
                                                           T.OptionPath(Board::kUsbStick), {0x11}, kOtherBbsFlags));
       },
       false},
      {"entry ignored",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, T.OptionBytes(Board::kUsbStick));
         T.Bios().Entry(Board::kUsbStick).BootPriority = BBS_IGNORE_ENTRY;
       },
       false},
      {"entry not to boot",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, T.OptionBytes(Board::kUsbStick));
         T.Bios().Entry(Board::kUsbStick).BootPriority = BBS_DO_NOT_BOOT_FROM;
       },
       false},
      {"other device type",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, T.OptionBytes(Board::kUsbStick));
         // The stored option was built from Template and keeps the first type, so changing the
         // live entry is what makes the two disagree. The neighbouring cases work the same way.
         T.Bios().Entry(Board::kUsbStick).DeviceType = BBS_HARDDISK;
       },
       false},
      {"other name",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, T.OptionBytes(Board::kUsbStick, 0, 1, std::u16string(u"Old name")));
       },
       false},
      {"other path",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, T.OptionBytes(Board::kUsbStick));
         T.Bios().Entry(Board::kUsbStick).Device = 0x1D;  // the root port
       },
       false},
      {"network entry under another name: only the path counts",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, T.OptionBytes(Board::kNetwork, 0, 1, std::u16string(u"Onboard PXE")));
       },
       true},
      {"managed: kept whatever it names",
       [](LegacyOptionTest &T) {
         // Index 40 already got an unmanaged option deleted in the second case; the managed flag
         // alone turns the outcome round.
         T.PutBoot(N, T.OptionBytes(Board::kUsbStick, BOOT_TRAILER_MANAGED, 1, std::nullopt, 40));
       },
       true},
      {"not a legacy option",
       [](LegacyOptionTest &T) {
         T.PutBoot(N, Host::BootTestBoard::LoadOptionBytes(1, u"UEFI disk", T.Board->SataDiskPath, {}, 0));
       },
       true},
  };
  for (Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Arrange may have altered the table in the case before, so it is refilled first. Doing this
    // after Arrange would undo the condition under test.
    Legacy->FillBbsTable();
    PutBoot(N, std::nullopt);
    C.Arrange(*this);
    SetBootOrder({N, 0x21});  // 0x21 has no Boot####: always dropped
    SetLegacyOrder({{N, true}, {0x21, true}});
    auto Before = BootVar(N);
    EXPECT_EQ(DeleteInvalidLegacyBootOptions(nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(BootVar(N).has_value(), C.Kept);
    if (C.Kept) {
      // The clean-up either removes an option or leaves it alone: a survivor must be unchanged to
      // the byte, with no index or name updated.
      EXPECT_EQ(BootVar(N), Before);
      EXPECT_EQ(BootOrder(), (std::vector<UINT16>{N}));
      EXPECT_EQ(LegacyOrderNumbers(), (std::vector<UINT16>{N}));
    } else {
      EXPECT_TRUE(BootOrder().empty());
      EXPECT_TRUE(LegacyOrderNumbers().empty());
    }
  }
}

TEST_F(LegacyOptionTest, ChangedStatusFlagIsTakenOverByTheManagedOption) {
  PutBoot(7, OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED));
  SetBootOrder({7});
  Bios().Entry(Board::kSataDisk).StatusFlags = 0x0005;
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  // Only the status word in the BBS node changes. The number, the managed flag and the rest of the
  // option stay as they were.
  EXPECT_EQ(BootVar(7), OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED, LOAD_OPTION_ACTIVE, std::nullopt,
                                    std::nullopt, 0x0005));
  auto Numbers = BootNumbers();
  EXPECT_EQ(std::count_if(Numbers.begin(), Numbers.end(),
                          [&](UINT16 K) { return BootVar(K) == BootVar(7); }),
            1);
}

TEST_F(LegacyOptionTest, RenamedManagedOptionIsNotAddedASecondTime) {
  // The drive reported another name before; the option is managed, so the
  // deletion rules keep it and it takes the new name.
  PutBoot(7, OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED, 1, std::u16string(u"QX Storage: old firmware")));
  SetBootOrder({7});
  ASSERT_EQ(LegacyBmRefreshAllBootOption(), EFI_SUCCESS);
  // The new name has to appear twice, in the description and in the BBS node, since OptionBytes
  // puts it in both.
  EXPECT_EQ(BootVar(7), OptionBytes(Board::kSataDisk, BOOT_TRAILER_MANAGED));
  for (UINT16 N : BootNumbers()) {
    if (N == 7) continue;
    BOOT_OPTION O{};
    ASSERT_EQ(LoadBootOptionByNumber(N, &O), EFI_SUCCESS);
    UINT16 Index = 0;
    // A duplicate could carry another name or lack the managed flag and so differ in its bytes;
    // comparing the BBS index finds it all the same.
    EXPECT_FALSE(GetBbsIndexOfOption(&O, &Index) && Index == Board::kSataDisk) << "Boot" << N << " duplicates it";
    EfiBootManagerFreeLoadOption(&O);
  }
}

TEST_F(LegacyOptionTest, MatchingModes) {
  BOOT_OPTION A{}, B{};
  ASSERT_EQ(LegacyBmCreateLegacyBootOption(&A, &Bios().Entry(Board::kNetwork), Board::kNetwork), EFI_SUCCESS);
  ASSERT_EQ(LegacyBmCreateLegacyBootOption(&B, &Bios().Entry(Board::kNetwork), 23), EFI_SUCCESS);
  EXPECT_TRUE(MatchLegacyBootOption(&A, &A, LEGACY_MATCH_IDENTICAL));
  // This mode demands that the index differs, so an option does not match itself. A and B come
  // from one entry and differ in the index alone, which makes the two modes give opposite answers
  // for them.
  EXPECT_FALSE(MatchLegacyBootOption(&A, &A, LEGACY_MATCH_OTHER_INDEX));
  EXPECT_TRUE(MatchLegacyBootOption(&A, &B, LEGACY_MATCH_OTHER_INDEX));
  EXPECT_FALSE(MatchLegacyBootOption(&A, &B, LEGACY_MATCH_IDENTICAL));
  EfiBootManagerFreeLoadOption(&A);
  EfiBootManagerFreeLoadOption(&B);
}

TEST_F(LegacyOptionTest, DeleteCompactsTheLegacyOrder) {
  PutBoot(3, OptionBytes(Board::kSataDisk));
  SetLegacyOrder({{1, true}, {3, false}, {4, true}});
  UINT16 Order[] = {1, 3, 4, 3};
  UINTN Size = sizeof(Order);
  EXPECT_EQ(DeleteLegacyBootOption(3, Order, &Size), EFI_SUCCESS);
  // The caller's array and size are updated in place. Only the first 3 is taken out: 1, 3, 4, 3
  // becomes 1, 4, 3, and 8 bytes become 6.
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Order[0], 1);
  EXPECT_EQ(Order[1], 4);
  EXPECT_EQ(Order[2], 3);
  EXPECT_FALSE(BootVar(3).has_value());
  auto Q = *Var(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid);
  EXPECT_EQ(LegacyOrderNumbers(), (std::vector<UINT16>{1, 4}));
  EXPECT_EQ(Q[2], 1);
  EXPECT_EQ(Q[3], 2);
  EXPECT_EQ(Q[4], 0);
  // The switches move with their numbers: 1, 0, 1 loses the 0 that belonged to option 3, so option
  // 4 is still enabled in its new slot.
  EXPECT_EQ(Q[79], 1);
  EXPECT_EQ(Q[80], 1);
  EXPECT_EQ(Attr(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid), 7u);
}

}  // namespace
}  // namespace BootTest
