// The OS-recovery boot: the GPT loaders, the MBR recovery partition with its
// NTFS volume record and the F-segment mailbox, the locked self-encrypting
// drive's one cold reset across simulated starts, and the legacy option of
// the recovery disk.
#include "RecoveryFixture.h"

namespace BootTest {
namespace {

using Host::BootEndKind;
using Host::RecoveryBootBoard;

// Expected as the newest entry of LibraryStatusCodes() after a loader could not be loaded.
constexpr EFI_STATUS_CODE_VALUE kNotLoaded = 0x03051002;

struct RecoveryTest : RecoveryFixture {
  // The description of the Boot#### the library wrote for a temporary option.
  std::u16string DescriptionOf(UINT16 Number) {
    CHAR16 Name[16];
    // The library's own name builder is used, so the lookup matches the name under which the
    // option was written.
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    auto V = Var(Name);
    std::u16string Out;
    // A load option starts with 4 bytes of attributes and 2 bytes of path list length, so the
    // description begins at byte 6. A missing variable gives an empty string, and I + 1 keeps a
    // value without a NUL from being read past its end.
    for (size_t I = 6; V && I + 1 < V->size(); I += 2) {
      char16_t C = char16_t((*V)[I] | (*V)[I + 1] << 8);
      if (C == 0) break;
      Out.push_back(C);
    }
    return Out;
  }
};

TEST_F(RecoveryTest, SystemRecoveryLoaderBootsFirstThenTheWindowsLoaderWhichIsMissing) {
  Start({.SystemRecoveryLoader = true, .WindowsLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = false});
  // Bit 0 is set along with others, so the later check for 0xA4 shows that just this bit is
  // cleared.
  SetFastBootByte(0xA5);
  std::u16string Description;
  // The Boot#### variable exists only while the loader runs and is gone once BootOsRecovery
  // returns, so its description has to be copied from inside the loader's start.
  Recovery->OnLoaderStart = [&](const std::string &) { Description = DescriptionOf(*Recovery->Runs.back().BootCurrent); };

  ASSERT_TRUE(PrepareOsRecovery());
  EXPECT_EQ(HandleVar(GPT_RECOVERY_HANDLE_VARIABLE_NAME), (UINT64)(UINTN)Recovery->EspVolume);
  // A handle means nothing after a reset, so the variable that carries it from PrepareOsRecovery
  // to BootOsRecovery is volatile and limited to boot services.
  EXPECT_EQ(Attr(GPT_RECOVERY_HANDLE_VARIABLE_NAME, gSetupOptionsVariableGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_FALSE(SetupVar(MBR_RECOVERY_HANDLE_VARIABLE_NAME).has_value());

  size_t CodesBefore = LibraryStatusCodes().size();
  // Called without Run: a boot end is thrown as Host::BootEnded and would fail the test here.
  // Control is expected back after both loaders have been tried.
  BootOsRecovery();
  ASSERT_EQ(Recovery->Runs.size(), 1u);
  EXPECT_EQ(Recovery->Runs[0].Name, "system-recovery");
  EXPECT_EQ(Description, u"EFI\\QX\\SystemRecovery\\bootmgfw.efi");
  // The Windows loader was tried next and could not be loaded.
  auto Codes = LibraryStatusCodes();
  EXPECT_EQ(Codes.back(), kNotLoaded);
  EXPECT_GT(Codes.size(), CodesBefore);
  EXPECT_EQ(FastBootByte(), 0xA4);  // fast boot off, the other bits kept
  // Neither temporary option stays behind.
  EXPECT_FALSE(Var(u"Boot0000").has_value());
  EXPECT_FALSE(Var(u"BootCurrent").has_value());

  EFI_HANDLE Volume = Recovery->EspVolume;
  // This loader is on the volume and the next one is not, yet both calls give EFI_LOAD_ERROR: a
  // loader that hands control back counts as failed. A null volume is told apart by
  // EFI_NOT_STARTED.
  EXPECT_EQ(BootSystemRecoveryLoader(Volume), EFI_LOAD_ERROR);
  EXPECT_EQ(BootRecoveryBcdLoader(Volume), EFI_LOAD_ERROR);
  EXPECT_EQ(BootSystemRecoveryLoader(nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(BootRecoveryBcdLoader(nullptr), EFI_NOT_STARTED);
}

TEST_F(RecoveryTest, WindowsLoaderGetsTheRecoveryOptionAndIsPreferredWhenSearching) {
  Start({.SystemRecoveryLoader = false, .WindowsLoader = true, .PrebootAuthApp = false, .MbrRecoveryDisk = false});
  ASSERT_TRUE(FindGptRecoveryLoader());
  EXPECT_EQ(HandleVar(GPT_RECOVERY_HANDLE_VARIABLE_NAME), (UINT64)(UINTN)Recovery->EspVolume);
  EXPECT_EQ(BootRecoveryBcdLoader(Recovery->EspVolume), EFI_LOAD_ERROR);
  ASSERT_EQ(Recovery->Runs.size(), 1u);
  EXPECT_EQ(Recovery->Runs[0].Name, "windows");
  const char16_t Option[] = u" /RecoveryBCD";
  // sizeof counts the terminating NUL, which must be part of the options: 13 characters and the
  // NUL make 14 CHAR16, the 28 bytes checked below.
  EXPECT_EQ(Recovery->Runs[0].LoadOptions, Bytes((const UINT8 *)Option, (const UINT8 *)Option + sizeof(Option)));
  EXPECT_EQ(Recovery->Runs[0].LoadOptions.size(), 28u);
}

TEST_F(RecoveryTest, NoRecoveryLocationFindsNothingAndBootsNothing) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = false});
  EXPECT_FALSE(PrepareOsRecovery());
  // BootEndKind::None means that BootOsRecovery returned instead of ending the boot.
  EXPECT_EQ(Run([] { BootOsRecovery(); }), BootEndKind::None);
  EXPECT_TRUE(Recovery->Runs.empty());
  EXPECT_TRUE(Legacy->Bios().Boots.empty());
  EXPECT_FALSE(SetupVar(RECOVERY_REQUEST_VARIABLE_NAME).has_value());
}

TEST_F(RecoveryTest, MbrRecoveryPartitionSetsTheMailboxWhileUnlockedAndBootsTheDisksLegacyOption) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = true, .LabelOffset = 601});
  // Whatever an earlier start left in the mailbox is cleared by the search.
  Host::Machine::Get().legacyRegion().Data()[0x807A] = 1;
  auto &Trace = Host::Machine::Get().trace();
  // Cleared after the board is built and the mailbox is preset, so Writes[0] below is the first
  // write of the search itself.
  Trace.Clear();

  ASSERT_TRUE(PrepareOsRecovery());
  EXPECT_EQ(HandleVar(MBR_RECOVERY_HANDLE_VARIABLE_NAME), (UINT64)(UINTN)Recovery->MbrDisk->Handle());
  // The search stores the partition's start but leaves the request at 0. BootOsRecovery raises it
  // to 1, so a start that merely prepares asks the legacy BIOS for nothing.
  EXPECT_EQ(MailboxRequest(), 0);
  EXPECT_EQ(MailboxLba(), RecoveryBootBoard::kNtfsStart);

  SetFastBootByte(0x01);
  EXPECT_EQ(Run([] { BootOsRecovery(); }), BootEndKind::Halt);
  EXPECT_EQ(LegacyBootedEntry(), RecoveryBootBoard::kMbrDiskEntry);
  EXPECT_EQ(MailboxRequest(), 1);
  EXPECT_EQ(MailboxLba(), RecoveryBootBoard::kNtfsStart);
  EXPECT_EQ(*SetupVar(RECOVERY_REQUEST_VARIABLE_NAME), Bytes{0});
  // Without the non-volatile attribute the request is gone after a reset; runtime access keeps it
  // readable once boot services have ended.
  EXPECT_EQ(Attr(RECOVERY_REQUEST_VARIABLE_NAME, gSetupOptionsVariableGuid),
            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(FastBootByte(), 0x00);

  // Every mailbox write lies between an unlock and a lock of 0xF8000+133; the
  // first ones clear it (LBA none, no request).
  EXPECT_EQ(Host::Machine::Get().legacyRegion().RefusedWrites(), 0u);
  bool Unlocked = false;
  std::vector<std::pair<UINT64, UINT64>> Writes;
  // Events come in the order they happened, so Unlocked holds the lock state at the moment of each
  // write. The mailbox is the request byte at 0xF807A and the 32-bit LBA at 0xF807B to 0xF807E,
  // which are offsets 0x807A to 0x807E of the region's data.
  for (const auto &E : Trace.Events()) {
    if (E.Kind == Host::TraceKind::Note && E.Text == "legacy region unlock 0xf8000+133") Unlocked = true;
    if (E.Kind == Host::TraceKind::Note && E.Text == "legacy region lock 0xf8000+133") Unlocked = false;
    if (E.Kind == Host::TraceKind::Mem && E.Write && E.Address >= 0xF807A && E.Address <= 0xF807E) {
      EXPECT_TRUE(Unlocked) << std::hex << E.Address;
      Writes.push_back({E.Address, E.Value});
    }
  }
  // Four writes are needed so that the last one is distinct from the three checked by index.
  ASSERT_GE(Writes.size(), 4u);
  EXPECT_EQ(Writes[0], (std::pair<UINT64, UINT64>{0xF807B, 0xFFFFFFFF}));
  EXPECT_EQ(Writes[1], (std::pair<UINT64, UINT64>{0xF807A, 0}));
  EXPECT_EQ(Writes[2], (std::pair<UINT64, UINT64>{0xF807B, RecoveryBootBoard::kNtfsStart}));
  // The request goes up last, when the LBA is already in place, so the mailbox never shows a
  // request with a stale or empty LBA.
  EXPECT_EQ(Writes.back(), (std::pair<UINT64, UINT64>{0xF807A, 1}));
}

TEST_F(RecoveryTest, LabelFoundAtAnyOffsetOfTheWholeRecord) {
  // Odd offsets, across the sector boundary, and the record's last 24 bytes.
  for (size_t Offset : {1u, 505u, 1000u}) {
    SCOPED_TRACE(Offset);
    // The first pass uses the machine the fixture has already built, with Recovery still null.
    // Later passes need a new one, because Start builds its boards once per machine.
    if (Recovery) Fresh();
    Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .LabelOffset = Offset});
    EXPECT_TRUE(FindMbrRecoveryPartition());
    EXPECT_EQ(HandleVar(MBR_RECOVERY_HANDLE_VARIABLE_NAME), (UINT64)(UINTN)Recovery->MbrDisk->Handle());
  }
  const char16_t Label[] = u"QX_RECOVERY";
  Bytes Buffer(40, 0xEE);
  // 16 + 24 = 40, so the label ends on the buffer's last byte. One byte less cuts its NUL, and
  // starting at 17 misses its first byte.
  std::memcpy(Buffer.data() + 16, Label, sizeof(Label));
  EXPECT_TRUE(HasRecoveryLabel(Buffer.data(), Buffer.size()));
  EXPECT_FALSE(HasRecoveryLabel(Buffer.data(), Buffer.size() - 1));  // its NUL cut off
  EXPECT_FALSE(HasRecoveryLabel(Buffer.data() + 17, Buffer.size() - 17));
}

TEST_F(RecoveryTest, VolumeRecordPlaceFromTheNtfsBootSector) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false});
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Recovery->MbrDisk->BlockIo();
  struct Case {
    const char *Name;
    UINT16 BytesPerSector;
    UINT8 SectorsPerCluster;
    UINT64 MftCluster;
    UINT8 Byte64, Byte65;
    EFI_STATUS Status;
    UINT64 Lba;
    UINT32 Size;
  };
  // The volume record is number 3 of the MFT, so the LBA is 63 + MftCluster * SectorsPerCluster +
  // 3 * sectors per record. Byte64 is signed: a positive value counts clusters, a negative one is
  // a power of two in bytes. 0xF6 is -10, so 1024 bytes or 2 sectors, and 63 + 32 + 6 = 101. 0x02
  // is 2 * 8 * 512 = 8192 bytes. In the last row 0x2000000000000000 * 8 is 2^64, which wraps to 0
  // in 64 bits and must still be refused.
  const Case Cases[] = {
      {"the usual 1 KB record", 512, 8, 4, 0xF6, 0, EFI_SUCCESS, 101, 1024},
      {"padding byte 65 ignored", 512, 8, 4, 0xF6, 0xFF, EFI_SUCCESS, 101, 1024},
      {"512-byte records", 512, 8, 4, 0xF7, 0, EFI_SUCCESS, 63 + 32 + 3, 512},
      {"4 MB records", 512, 8, 4, 0xEA, 0, EFI_SUCCESS, 63 + 32 + 3 * 8192, 0x400000},
      {"records of two clusters", 512, 8, 4, 0x02, 0, EFI_SUCCESS, 63 + 32 + 3 * 16, 8192},
      {"8 MB records", 512, 8, 4, 0xE9, 0, EFI_NOT_FOUND, 0, 0},
      {"256-byte records", 512, 8, 4, 0xF8, 0, EFI_NOT_FOUND, 0, 0},
      {"shift of 128", 512, 8, 4, 0x80, 0, EFI_NOT_FOUND, 0, 0},
      {"no record size", 512, 8, 4, 0x00, 0, EFI_NOT_FOUND, 0, 0},
      {"sector larger than the record", 1024, 8, 4, 0xF7, 0, EFI_NOT_FOUND, 0, 0},
      {"no bytes per sector", 0, 8, 4, 0xF6, 0, EFI_INVALID_PARAMETER, 0, 0},
      {"no sectors per cluster", 512, 0, 4, 0xF6, 0, EFI_INVALID_PARAMETER, 0, 0},
      {"record beyond the disk", 512, 8, 1u << 20, 0xF6, 0, EFI_NOT_FOUND, 0, 0},
      {"MFT cluster that wraps", 512, 8, 0x2000000000000000ull, 0xF6, 0, EFI_NOT_FOUND, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Sector = RecoveryBootBoard::NtfsBootSector();
    // The multi-byte fields of the boot sector are little-endian, so the low byte goes first
    // whatever the host's byte order.
    Sector[11] = UINT8(C.BytesPerSector);
    Sector[12] = UINT8(C.BytesPerSector >> 8);
    Sector[13] = C.SectorsPerCluster;
    for (int I = 0; I < 8; I++) Sector[48 + I] = UINT8(C.MftCluster >> (8 * I));
    Sector[64] = C.Byte64;
    Sector[65] = C.Byte65;
    UINT64 Lba = 0;
    UINT32 Size = 0;
    EXPECT_EQ(LocateNtfsVolumeRecord(BlockIo, Sector.data(), RecoveryBootBoard::kNtfsStart, &Lba, &Size), C.Status);
    // The outputs are compared just on success; on failure the status alone is the expected
    // result.
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Lba, C.Lba);
      EXPECT_EQ(Size, C.Size);
    }
  }
  // An unmodified sector, so the null argument is the one reason for each refusal.
  Bytes Sector = RecoveryBootBoard::NtfsBootSector();
  UINT64 Lba = 0;
  UINT32 Size = 0;
  EXPECT_EQ(LocateNtfsVolumeRecord(nullptr, Sector.data(), 63, &Lba, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateNtfsVolumeRecord(BlockIo, nullptr, 63, &Lba, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateNtfsVolumeRecord(BlockIo, Sector.data(), 63, nullptr, &Size), EFI_INVALID_PARAMETER);
}

TEST_F(RecoveryTest, LockedDriveResetsOnceAndTheNextStartBootsAtOnce) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = false,
         .SelfEncryptingDrive = true, .SedLocked = true});
  ASSERT_TRUE(PrepareOsRecovery());
  // With no partition found, the locked drive itself is recorded as the place to recover from, and
  // PrepareOsRecovery still reports success.
  EXPECT_EQ(HandleVar(MBR_RECOVERY_HANDLE_VARIABLE_NAME), (UINT64)(UINTN)Recovery->Sed->Handle());
  EXPECT_EQ(Run([] { BootOsRecovery(); }), BootEndKind::ColdReset);
  ASSERT_EQ(Recovery->SedAnswer->Calls.size(), 1u);
  const auto &Call = Recovery->SedAnswer->Calls[0];
  EXPECT_EQ(Call.MediaId, 0u);
  // In the 100 ns units of the UEFI storage security protocol, 0x1000000 is about 1.68 seconds.
  EXPECT_EQ(Call.Timeout, 0x1000000u);
  EXPECT_EQ(Call.Protocol, 1);
  EXPECT_EQ(Call.ProtocolSpecific, 0x0100);
  EXPECT_EQ(Call.BufferSize, 512u);
  EXPECT_EQ(*SetupVar(RECOVERY_COLD_RESET_VARIABLE_NAME), Bytes{0});
  // The mark has to be non-volatile, as it is what tells the next start that the reset has already
  // been made.
  EXPECT_EQ(Attr(RECOVERY_COLD_RESET_VARIABLE_NAME, gSetupOptionsVariableGuid),
            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_TRUE(Legacy->Bios().Boots.empty());

  // Restart destroys both boards and builds them again from the same Config, so the drive is
  // locked once more and Call must not be used from here on.
  Restart();
  EXPECT_FALSE(SetupVar(MBR_RECOVERY_HANDLE_VARIABLE_NAME).has_value());  // volatile
  ASSERT_TRUE(SetupVar(RECOVERY_COLD_RESET_VARIABLE_NAME).has_value());
  // With the mark present, PrepareOsRecovery boots the drive itself and does not return. The mark
  // is deleted before that boot, so it serves a single start.
  EXPECT_EQ(Run([] { PrepareOsRecovery(); }), BootEndKind::Halt);
  EXPECT_FALSE(SetupVar(RECOVERY_COLD_RESET_VARIABLE_NAME).has_value());
  EXPECT_EQ(LegacyBootedEntry(), RecoveryBootBoard::kSedEntry);
  // No partition was found: the mailbox asks for nothing.
  EXPECT_EQ(MailboxRequest(), 0);
  EXPECT_EQ(MailboxLba(), 0xFFFFFFFFu);
}

TEST_F(RecoveryTest, LockedDriveWithoutAResetWhenExpectedOrWhenTheMarkCannotBeWritten) {
  for (bool Expected : {true, false}) {
    SCOPED_TRACE(Expected ? "authentication expected" : "mark write fails");
    if (Recovery) Fresh();
    // Set before Start, which copies the value into the PCD.
    PrebootAuthExpected = Expected;
    Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = false,
           .SelfEncryptingDrive = true});
    ASSERT_TRUE(PrepareOsRecovery());
    // Armed after PrepareOsRecovery has stored its handle variable, so the single failure hits the
    // write of the mark. A reset without a stored mark would repeat at each start, hence the boot
    // goes on instead.
    if (!Expected) Store().FailNextWrites(1);
    // The recovery boot goes on at once.
    EXPECT_EQ(Run([] { BootOsRecovery(); }), BootEndKind::Halt) << LastEndReason;
    EXPECT_EQ(LegacyBootedEntry(), RecoveryBootBoard::kSedEntry);
    EXPECT_FALSE(SetupVar(RECOVERY_COLD_RESET_VARIABLE_NAME).has_value());
  }
}

TEST_F(RecoveryTest, OneLockedDriveCountsWhateverTheOthersAnswer) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = false,
         .SelfEncryptingDrive = true});
  // A second drive behind it answers unlocked; a third fails.
  Host::BlockDeviceOptions O;
  auto &Second = Board->Disks().AddDisk(std::make_shared<Host::DiskImage>(64), O);
  Host::SelfEncryptingDrive Open;
  Open.LockingEnabled = Open.Locked = false;
  Host::AttachStorageSecurity(*Core, Second.Handle(), Open);
  auto &Third = Board->Disks().AddDisk(std::make_shared<Host::DiskImage>(64), O);
  Host::SelfEncryptingDrive Failing;
  Failing.Error = EFI_DEVICE_ERROR;
  Host::AttachStorageSecurity(*Core, Third.Handle(), Failing);
  // The unlocked answer and the device error must neither cancel the locked drive's result nor
  // stop the check.
  EXPECT_EQ(Run([] { CheckLockedStorageForRecovery(); }), BootEndKind::ColdReset);

  struct Case {
    UINT8 Version;
    bool Supported, Enabled;
    bool Locked;
  };
  // The first row meets all three conditions: version 1, supported and enabled. Each of the others
  // breaks exactly one of them and counts as not locked.
  for (const Case &C : {Case{1, true, true, true}, Case{2, true, true, false}, Case{1, true, false, false},
                        Case{1, false, true, false}}) {
    Host::SelfEncryptingDrive D;
    D.LockingVersion = C.Version;
    D.LockingSupported = C.Supported;
    D.LockingEnabled = C.Enabled;
    D.Locked = false;  // the test reads the supported and enabled bits
    auto Answer = D.DiscoveryAnswer();
    EXPECT_EQ(IsLockedDiscoveryAnswer(Answer.data(), Answer.size()), C.Locked);
  }
}

TEST_F(RecoveryTest, HandleVariablesReadOnlyWhenWhole) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false, .MbrRecoveryDisk = false});
  EXPECT_EQ(GetRecoveryHandleVariable(nullptr), 0u);
  EXPECT_EQ(GetRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE_NAME), 0u);
  // Four bytes and then nine are refused with 0; a value of exactly eight bytes is taken, read as
  // little-endian.
  Store().Put(GPT_RECOVERY_HANDLE_VARIABLE_NAME, gSetupOptionsVariableGuid, 2, {1, 2, 3, 4});
  EXPECT_EQ(GetRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE_NAME), 0u);
  Store().Put(GPT_RECOVERY_HANDLE_VARIABLE_NAME, gSetupOptionsVariableGuid, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(GetRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE_NAME), 0u);
  Store().Put(GPT_RECOVERY_HANDLE_VARIABLE_NAME, gSetupOptionsVariableGuid, 2, {8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_EQ(GetRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE_NAME), 0x0102030405060708u);
  // A value that is no handle boots nothing.
  EXPECT_EQ(Run([] { BootOsRecovery(); }), BootEndKind::None);
  EXPECT_TRUE(Recovery->Runs.empty());
}

TEST_F(RecoveryTest, LegacyRecoveryDiskBootsTheOptionOfItsBbsEntry) {
  Start({.SystemRecoveryLoader = false, .PrebootAuthApp = false});
  // A disk behind a vendor node takes entry 21; the NVMe disk its class 1/8 entry.
  Host::BlockDeviceOptions O;
  auto &Vendor = Board->Disks().AddDisk(std::make_shared<Host::DiskImage>(64), O);
  Legacy->Bios().SetEntry(21, BBS_HARDDISK, 0, 0x1F, 0);
  PutLegacyOption(0x20, 21, Host::HandlePath(*Core, Vendor.Handle()));
  PutLegacyOption(0x21, Host::LegacyBootBoard::kNvmeDisk, Board->NvmeDiskPath);
  Store().Put(u"BootOrder", gEfiGlobalVariableGuid, 7, U16s({kMbrDiskOption, 0x20, 0x21}));
  // The same layout as in Start, now with three options: the count in Q[0], 1 to 3 from Q[2], the
  // option numbers two bytes apart from Q[27] and a 1 for each option from Q[79].
  Bytes Q(104, 0);
  Q[0] = 3;
  for (UINT8 K = 0; K < 3; K++) Q[2 + K] = K + 1;
  Q[27] = UINT8(kMbrDiskOption);
  Q[29] = 0x20;
  Q[31] = 0x21;
  Q[77] = 1;
  Q[79] = Q[80] = Q[81] = 1;
  Store().Put(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, 7, Q);
  // Start has already set up the policy for two options; the cache is dropped after the new
  // variable is written so that the next read sees all three.
  BmResetPolicyCache(TRUE);

  struct Case {
    const char *Name;
    EFI_HANDLE Disk;
    int Entry;
  };
  const Case Cases[] = {{"SATA port 4", Recovery->MbrDisk->Handle(), RecoveryBootBoard::kMbrDiskEntry},
                        {"NVMe", Board->Nvme->Handle(), Host::LegacyBootBoard::kNvmeDisk},
                        {"vendor node", Vendor.Handle(), 21},
                        {"SCSI: no entry qualifies", Board->Scsi->Handle(), -1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // LegacyBootedEntry reads the last recorded boot. Without the clear, the SCSI row would find
    // the vendor row's 21 instead of -1.
    Legacy->Bios().Boots.clear();
    BootEndKind End = Run([&] { BootLegacyRecoveryDisk(C.Disk); });
    EXPECT_EQ(End, C.Entry < 0 ? BootEndKind::None : BootEndKind::Halt);
    EXPECT_EQ(LegacyBootedEntry(), C.Entry);
  }
  // Without a legacy BIOS nothing is booted.
  Legacy->Bios().Uninstall();
  // The same disk booted in the first row, so the missing BIOS alone accounts for the return.
  EXPECT_EQ(Run([&] { BootLegacyRecoveryDisk(Recovery->MbrDisk->Handle()); }), BootEndKind::None);
}

}  // namespace
}  // namespace BootTest
