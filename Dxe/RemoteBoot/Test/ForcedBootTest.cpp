// The boot the remote console forces: by ASF special command through the
// setup's orders, the redirected drive (UEFI before legacy) with a space-bar
// press through the 8042, and the secure-boot switch across the resets of a
// storage-redirection boot.
#include "RemoteBootFixture.h"

#include <Library/BootManagerLib.h>
#include <Services/LegacyBiosStandIn.h>

namespace RemoteBootTest {
namespace {

constexpr UINT32 kNvBsRt = 7;

// A BBS path of the given device type.
Bytes BbsPath(UINT16 DeviceType) {
  return {0x05, 0x01, 0x09, 0x00, UINT8(DeviceType), UINT8(DeviceType >> 8), 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
}

struct ForcedBootTest : Fixture {
  ForcedBootTest() { WithBootBoard = true; }

  void PutOption(UINT16 Number, const std::u16string &Description, const Bytes &Path, const Bytes &Optional = {}) {
    char16_t Name[9];
    const char16_t Hex[] = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) N += Hex[(Number >> Shift) & 0xF];
    (void)Name;
    PutVar(N, gEfiGlobalVariableGuid, Host::BootTestBoard::LoadOptionBytes(1, Description, Path, Optional, 0));
  }
  void PutBootOrder(std::vector<UINT16> Numbers) {
    Bytes Order;
    for (UINT16 N : Numbers) Order.insert(Order.end(), {UINT8(N), UINT8(N >> 8)});
    PutVar(u"BootOrder", gEfiGlobalVariableGuid, Order);
  }
  // A QX order listing Numbers, its list switched on or off.
  void PutQxOrder(bool Legacy, std::vector<UINT16> Numbers, bool Enabled = true) {
    Bytes Order(104, 0);
    Order[0] = UINT8(Numbers.size());
    for (size_t K = 0; K < Numbers.size(); K++) {
      Order[2 + K] = UINT8(K + 1);
      Order[27 + 2 * K] = UINT8(Numbers[K]);
      Order[28 + 2 * K] = UINT8(Numbers[K] >> 8);
      Order[79 + K] = 1;
    }
    Order[77] = Enabled ? 1 : 0;
    PutVar(Legacy ? u"QX_LegacyBootOrder" : u"QX_UefiBootOrder", gSetupOptionsVariableGuid, Order);
  }
  std::vector<std::string> Runs() {
    std::vector<std::string> Out;
    for (auto &R : Board->Runs) Out.push_back(R.Name);
    return Out;
  }
  // The device types of the BBS paths the legacy BIOS was asked to boot.
  static std::vector<UINT16> LegacyBoots(const Host::LegacyBiosStandIn &Bios) {
    std::vector<UINT16> Out;
    for (auto &B : Bios.Boots) Out.push_back(UINT16(B.BootOption[4] | B.BootOption[5] << 8));
    return Out;
  }
  // The legacy options: a hard disk (index 3), a network device (index 25), a
  // disk behind an add-in controller (index 26) and a CD-ROM (index 4, no disc).
  void PutLegacyOptions() {
    PutOption(6, u"Legacy hard disk", BbsPath(BBS_DEVICE_TYPE_HARDDISK), {3, 0});
    PutOption(7, u"Legacy network", BbsPath(BBS_DEVICE_TYPE_BEV), {25, 0});
    PutOption(8, u"Legacy add-in disk", BbsPath(0x80), {26, 0});
    PutOption(9, u"Legacy CD-ROM", BbsPath(BBS_DEVICE_TYPE_CDROM), {4, 0});
  }
  // The CSM's table with the devices of those options.
  static void PlaceLegacyDevices(Host::LegacyBiosStandIn &Bios) {
    Bios.SetEntry(3, BBS_DEVICE_TYPE_HARDDISK, 0, 0x17, 0);
    Bios.SetEntry(4, BBS_DEVICE_TYPE_CDROM, 0, 0x17, 0);
    Bios.SetEntry(19, BBS_DEVICE_TYPE_CDROM, 0, 0x14, 0);
    Bios.SetEntry(25, BBS_DEVICE_TYPE_BEV, 0, 0x1F, 6);
    Bios.SetEntry(26, 0x80, 2, 0, 0);
  }
};

TEST_F(ForcedBootTest, SpecialCommandsWalkTheSetupOrders) {
  struct Case {
    const char *Name;
    UINT8 Command;
    bool LegacyEnabled;
    EFI_STATUS Status;
    std::vector<std::string> Runs;
    std::vector<UINT16> Legacy;
    size_t Keys;  // space-bar presses injected
  };
  const Case Cases[] = {
      {"network", ASF_SPECIAL_NETWORK, true, EFI_SUCCESS, {"network"}, {BBS_DEVICE_TYPE_BEV}, 0},
      {"hard drive", ASF_SPECIAL_HARD_DRIVE, true, EFI_SUCCESS, {"sata", "nvme"}, {BBS_DEVICE_TYPE_HARDDISK, 0x80}, 0},
      {"hard drive safe mode", ASF_SPECIAL_HARD_DRIVE_SAFE, true, EFI_SUCCESS, {"sata", "nvme"},
       {BBS_DEVICE_TYPE_HARDDISK, 0x80}, 0},
      {"hard drive, legacy list off", ASF_SPECIAL_HARD_DRIVE, false, EFI_SUCCESS, {"sata", "nvme"}, {}, 0},
      // The legacy CD-ROM has no disc: the CSM is not asked. Nobody read the first
      // key, so the second press gives up on the full output buffer.
      {"CD/DVD", ASF_SPECIAL_CD_DVD, true, EFI_SUCCESS, {"usb"}, {}, 1},
      {"diagnostics", ASF_SPECIAL_DIAGNOSTICS, true, EFI_UNSUPPORTED, {}, {}, 0},
      {"none", 0, true, EFI_UNSUPPORTED, {}, {}, 0},
      {"beyond the commands", 6, true, EFI_UNSUPPORTED, {}, {}, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Build();
    Asf->Record = Host::AsfBootRecord(C.Command);
    PutLegacyOptions();
    PutQxOrder(true, {6, 7, 8, 9}, C.LegacyEnabled);
    // The USB stick by its whole path (its Block I/O is found from it).
    PutOption(13, u"USB disk", Board->UsbDiskPath);
    PutQxOrder(false, {1, 2, 3, 13, 4, 5});
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Host::LegacyBiosStandIn Bios(*Core);
    PlaceLegacyDevices(Bios);
    Bios.BootError = EFI_DEVICE_ERROR;  // a legacy boot that comes back lets the walk go on
    EfiBootManagerConnectAll();         // as the platform does before the remote requests
    EXPECT_EQ(AmtBootForcedDevice(), C.Status);
    EXPECT_EQ(Runs(), C.Runs);
    EXPECT_EQ(LegacyBoots(Bios), C.Legacy);
    EXPECT_EQ(Kbc->Injected.size(), C.Keys);
  }
}

TEST_F(ForcedBootTest, NoRecordOrNoStateMeansNotFound) {
  Build();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Service()->BootRemoteRequestedDevice(), EFI_NOT_FOUND);  // sub-command 0
  EXPECT_EQ(AmtBootForcedDevice(), EFI_NOT_FOUND);
  TearDown();
  SetUp();
  Build();
  Asf->Status = EFI_NOT_READY;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Service()->BootRemoteRequestedDevice(), EFI_NOT_FOUND);
  EXPECT_TRUE(Board->Runs.empty());
}

struct RedirectionTest : ForcedBootTest {
  RedirectionTest() { BoardSetup.RedirectedDrive = true; }
  // The redirected drive's UEFI option (10) and its legacy CD-ROM (11, a USB device index), listed first.
  void PutRedirectionOptions() {
    PutOption(10, u"Intel USBr Drive", Board->RedirectedPath);
    PutOption(11, u"Intel USBr CD-ROM", BbsPath(BBS_DEVICE_TYPE_CDROM), {19, 0});
    PutOption(12, u"Intel USBr look-alike", Board->UsbPath);
    PutBootOrder({12, 11, 10, 1, 2, 3});
  }
};

TEST_F(RedirectionTest, TheRedirectedDriveBootsUefiFirstThenLegacy) {
  Build();
  Asf->Record = Host::AsfBootRecord(ASF_SPECIAL_HARD_DRIVE);
  AnswerAmt(kSlotRedirection, true);
  PutRedirectionOptions();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Host::LegacyBiosStandIn Bios(*Core);
  PlaceLegacyDevices(Bios);
  EfiBootManagerConnectAll();
  auto End = Ends([&] { Service()->BootRemoteRequestedDevice(); });
  // The UEFI drive's loader came back; the legacy CD-ROM boot does not.
  ASSERT_TRUE(End.has_value());
  EXPECT_EQ(*End, Host::BootEndKind::Halt);
  EXPECT_EQ(Runs(), std::vector<std::string>{"usbr"});
  EXPECT_EQ(LegacyBoots(Bios), std::vector<UINT16>{BBS_DEVICE_TYPE_CDROM});
  // One space-bar press through the controller, before the boots.
  const std::vector<std::pair<uint16_t, uint8_t>> Writes = {{0x64, 0xD2}, {0x60, 0x39}};
  EXPECT_EQ(Kbc->Writes, Writes);
}

TEST_F(RedirectionTest, WithoutLegacyBiosOnlyTheUefiDriveIsSearched) {
  Build();
  Asf->Record = Host::AsfBootRecord(ASF_SPECIAL_HARD_DRIVE);
  AnswerAmt(kSlotRedirection, true);
  PutRedirectionOptions();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EfiBootManagerConnectAll();
  BOOT_OPTION *Options = nullptr;
  UINTN Count = 0;
  Options = GetBootOptionList(&Count);
  ASSERT_NE(Options, nullptr);
  EXPECT_EQ(AmtFindForcedBootOption(Options, Count, TRUE), 2);
  EXPECT_EQ(AmtFindForcedBootOption(Options, Count, FALSE), 1);
  EfiBootManagerFreeLoadOptions(Options, Count);
  EXPECT_EQ(Service()->BootRemoteRequestedDevice(), EFI_SUCCESS);
  EXPECT_EQ(Runs(), std::vector<std::string>{"usbr"});
}

TEST_F(RedirectionTest, NothingToBootIsUnsupportedAndTouchesNothing) {
  Build();
  Asf->Record = Host::AsfBootRecord(ASF_SPECIAL_HARD_DRIVE);
  AnswerAmt(kSlotRedirection, true);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Host::LegacyBiosStandIn Bios(*Core);
  EXPECT_EQ(Service()->BootRemoteRequestedDevice(), EFI_UNSUPPORTED);
  EXPECT_TRUE(Board->Runs.empty());
  EXPECT_TRUE(Kbc->Writes.empty());
}

TEST_F(ForcedBootTest, SpaceKeyGivesUpOnAControllerThatNeverDrains) {
  BuildAndStart();
  ASSERT_EQ(InjectSpaceKey(), EFI_SUCCESS);
  EXPECT_EQ(Kbc->Injected, std::vector<uint8_t>{0x39});
  // The key waits in the output buffer: the next injection waits for it to be read.
  Kbc->Output.clear();
  Kbc->StuckBusy = true;
  Kbc->Writes.clear();
  UINT64 Before = Host::Machine::Get().clock().Now();
  EXPECT_EQ(InjectSpaceKey(), EFI_TIMEOUT);
  EXPECT_TRUE(Kbc->Writes.empty());
  UINT64 Waited = Host::Machine::Get().clock().Now() - Before;
  EXPECT_GE(Waited, UINT64(KBC_POLL_LIMIT) * KBC_POLL_STALL_US * 1000);
  EXPECT_LT(Waited, 5'000'000'000ull);
}

TEST_F(ForcedBootTest, DevicePathPrefix) {
  const Bytes Usb = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x01, 0x01, 0x06, 0x00,
                     0x00, 0x14, 0x03, 0x05, 0x06, 0x00, 0x0B, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  Bytes Longer = Usb;
  Longer.insert(Longer.end() - 4, {0x03, 0x11, 0x05, 0x00, 0x00});
  const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
  auto P = [](const Bytes &B) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data()); };
  EXPECT_TRUE(IsDevicePathPrefix(P(Usb), P(Longer)));
  EXPECT_TRUE(IsDevicePathPrefix(P(Usb), P(Usb)));
  EXPECT_FALSE(IsDevicePathPrefix(P(Longer), P(Usb)));
  EXPECT_TRUE(IsDevicePathPrefix(P(End), P(Usb)));
  EXPECT_FALSE(IsDevicePathPrefix(nullptr, P(Usb)));
  EXPECT_FALSE(IsDevicePathPrefix(P(Usb), nullptr));
  EXPECT_EQ(std::memcmp(mStorageRedirectionUsbPath, Usb.data(), Usb.size()), 0);
}

// ---- secure boot around a storage-redirection boot ----

struct SecureBootTest : Fixture {
  std::optional<UINT8> SecureBoot() {
    auto V = Var(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid);
    return V && V->size() == 1 ? std::optional<UINT8>((*V)[0]) : std::nullopt;
  }
  std::optional<Bytes> Restore() { return Var(RESTORE_BOOT_SETTINGS_NAME, gRestoreBootSettingsVariableGuid); }
  // One start of the driver with redirection on or off; the kind of reset it ended in.
  std::optional<Host::BootEndKind> Boot(bool Redirection, bool KeepSecureBoot = false) {
    Build();
    AnswerAmt(kSlotRedirection, Redirection);
    AnswerAmt(kSlotKeepSecureBoot, KeepSecureBoot);
    auto End = Ends([&] { EXPECT_EQ(Start(), EFI_SUCCESS); });
    Reboot();
    return End;
  }
};

TEST_F(SecureBootTest, RedirectionSwitchesSecureBootOffAndTheNextStartBackOn) {
  PutVar(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid, {1}, kNvBsRt);
  // Asked for: off, with the restore pending, and a cold reset.
  EXPECT_EQ(Boot(true), Host::BootEndKind::ColdReset);
  EXPECT_EQ(SecureBoot(), 0);
  EXPECT_EQ(Restore(), Bytes{1});
  EXPECT_EQ(Host::Machine::Get().variables().Find(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid)->Attributes,
            kNvBsRt);
  EXPECT_EQ(Host::Machine::Get().variables().Find(RESTORE_BOOT_SETTINGS_NAME, gRestoreBootSettingsVariableGuid)->Attributes,
            RESTORE_BOOT_SETTINGS_ATTRIBUTES);
  // The redirection boot itself: nothing changes.
  EXPECT_EQ(Boot(true), std::nullopt);
  EXPECT_EQ(SecureBoot(), 0);
  // The next start without redirection: back on, the marker gone, a second cold reset.
  EXPECT_EQ(Boot(false), Host::BootEndKind::ColdReset);
  EXPECT_EQ(SecureBoot(), 1);
  EXPECT_EQ(Restore(), std::nullopt);
  EXPECT_EQ(Boot(false), std::nullopt);
}

TEST_F(SecureBootTest, KeptSecureBootOrNoVariableChangesNothing) {
  EXPECT_EQ(Boot(true), std::nullopt);  // no SecureBootEnable
  EXPECT_EQ(Restore(), std::nullopt);
  PutVar(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid, {1}, kNvBsRt);
  EXPECT_EQ(Boot(true, true), std::nullopt);
  EXPECT_EQ(SecureBoot(), 1);
  // A pending restore is honoured when the engine keeps secure boot on.
  PutVar(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid, {0}, kNvBsRt);
  PutVar(RESTORE_BOOT_SETTINGS_NAME, gRestoreBootSettingsVariableGuid, {1}, 3);
  EXPECT_EQ(Boot(true, true), Host::BootEndKind::ColdReset);
  EXPECT_EQ(SecureBoot(), 1);
}

TEST_F(SecureBootTest, AFailedWriteNeverLeavesSecureBootOffWithoutTheRestore) {
  PutVar(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid, {1}, kNvBsRt);
  // The marker cannot be written: secure boot stays on and no reset follows.
  Build();
  AnswerAmt(kSlotRedirection, true);
  Host::Machine::Get().variables().FailNextWrites(1);
  EXPECT_EQ(Ends([&] { EXPECT_EQ(Start(), EFI_SUCCESS); }), std::nullopt);
  EXPECT_EQ(SecureBoot(), 1);
  EXPECT_EQ(Restore(), std::nullopt);
  Reboot();
  // Switching back on fails: the marker stays for the next start, and no reset.
  PutVar(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid, {0}, kNvBsRt);
  PutVar(RESTORE_BOOT_SETTINGS_NAME, gRestoreBootSettingsVariableGuid, {1}, 3);
  Build();
  Host::Machine::Get().variables().FailNextWrites(1);
  EXPECT_EQ(Ends([&] { EXPECT_EQ(Start(), EFI_SUCCESS); }), std::nullopt);
  EXPECT_EQ(SecureBoot(), 0);
  EXPECT_EQ(Restore(), Bytes{1});
  Reboot();
  EXPECT_EQ(Boot(false), Host::BootEndKind::ColdReset);
  EXPECT_EQ(SecureBoot(), 1);
  EXPECT_EQ(Restore(), std::nullopt);
}

}  // namespace
}  // namespace RemoteBootTest
