// The enumeration of candidate options and the refresh of boot options: the
// variables it leaves, compared byte for byte.
#include "BootFixture.h"

#include <Guid/SetupOptionsVariable.h>
#include <Protocol/BootFlowMarkers.h>
#include <Services/BootStandIns.h>

#include <map>

namespace BootTest {
namespace {

constexpr UINT32 kRemovable = 1u << 3, kFixed = 2u << 3;

Bytes GuidBytes(const EFI_GUID &G) { return Bytes((const UINT8 *)&G, (const UINT8 *)&G + sizeof(G)); }
Bytes U16s(std::initializer_list<UINT16> Values) {
  Bytes Out;
  for (UINT16 V : Values) {
    Out.push_back(UINT8(V));
    Out.push_back(UINT8(V >> 8));
  }
  return Out;
}

struct RefreshTest : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    Table = &Host::InstallPlatformBdsTable(*Core);
  }
  void InstallMarker() {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gFullBootRequiredProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }
  // Every variable, by GUID and name.
  std::map<std::pair<std::string, std::u16string>, Bytes> Snapshot() {
    std::map<std::pair<std::string, std::u16string>, Bytes> Out;
    for (auto &E : Store().Entries()) {
      Out[{std::string((const char *)&E.Guid, sizeof(E.Guid)), E.Name}] = E.Data;
    }
    return Out;
  }
  struct Candidates {
    BOOT_OPTION *List = nullptr;
    UINTN Count = 0;
    Candidates() { List = BmEnumerateBootOptions(&Count); }
    ~Candidates() {
      if (List != nullptr) EfiBootManagerFreeLoadOptions(List, Count);
    }
    std::vector<std::u16string> Descriptions() const {
      std::vector<std::u16string> Out;
      for (UINTN I = 0; I < Count; I++) Out.push_back(List[I].Description);
      return Out;
    }
  };
  Bytes AutoOption(const std::u16string &Description, const Bytes &Path, UINT32 Flags, UINT32 Attributes = 1) {
    return Host::BootTestBoard::LoadOptionBytes(Attributes, Description, Path, GuidBytes(gAutoCreatedBootOptionGuid),
                                                Flags);
  }
  void PutBoot(UINT16 Number, const Bytes &Bytes) {
    CHAR16 Name[16];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    Store().Put(Name, gEfiGlobalVariableGuid, 7, Bytes);
  }
  std::optional<Bytes> Boot(UINT16 Number) {
    CHAR16 Name[16];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    return Var(Name);
  }
  std::optional<Bytes> Backup(UINT16 Number) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "Boot%08X", Number);
    return Var(std::u16string(Name, Name + std::strlen(Name)), gSetupOptionsVariableGuid);
  }
  void SetBootOrder(std::initializer_list<UINT16> Numbers) { Store().Put(u"BootOrder", gEfiGlobalVariableGuid, 7, U16s(Numbers)); }
  std::vector<UINT16> BootOrder() {
    std::vector<UINT16> Out;
    auto B = Var(u"BootOrder");
    for (size_t I = 0; B && I + 1 < B->size(); I += 2) Out.push_back(UINT16((*B)[I] | (*B)[I + 1] << 8));
    return Out;
  }
  // The numbers QX_UefiBootOrder lists, in entry order.
  std::vector<UINT16> QxNumbers() {
    std::vector<UINT16> Out;
    auto B = Var(u"QX_UefiBootOrder", gSetupOptionsVariableGuid);
    if (!B || B->size() != 104) return Out;
    for (UINT16 K = 0; K < (*B)[0]; K++) Out.push_back(UINT16((*B)[27 + 2 * K] | (*B)[28 + 2 * K] << 8));
    return Out;
  }
  // A short form of a GPT partition that no disk has.
  Bytes GoneShortForm() {
    Bytes P = Board->SataShortForm;
    P[24 + 3] ^= 0x5A;  // the partition signature
    return P;
  }
  Host::PlatformBdsTableRecord *Table = nullptr;
};

// ---- enumeration -----------------------------------------------------------------------------

TEST_F(RefreshTest, RemovableDevicesComeFirstThenFixedThenTheRest) {
  // The SATA disk's handle is older than the sticks': the passes decide the order.
  Candidates C;
  EXPECT_EQ(C.Descriptions(), (std::vector<std::u16string>{
                                  u"AcmeFlash Stick SN0001", u"Zeta SN0002", u"Floppy",  // removable
                                  u"QX SATA SSD 256GB ", u"QX NVMe SSD 512GB-QXN0001234567",
                                  u"QXSCSI Array Disk 2 ",  // fixed
                                  u"UEFI Non-Block Boot Device", u"IPV4 Network - Gigabit Network Connection",
                                  u"IPV6 Network - Gigabit Network Connection"}));
  std::vector<UINT32> Flags;
  for (UINTN I = 0; I < C.Count; I++) {
    EXPECT_EQ(C.List[I].OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
    EXPECT_EQ(C.List[I].Attributes, LOAD_OPTION_ACTIVE);
    EXPECT_EQ(C.List[I].OptionalDataSize, 0u);
    Flags.push_back(C.List[I].Trailer.Flags);
  }
  EXPECT_EQ(Flags, (std::vector<UINT32>{kRemovable, kRemovable, kRemovable, kFixed, kFixed, kFixed, 0, 0, 0}));
  ASSERT_GE(C.Count, 4u);
  EXPECT_EQ(PathBytes(C.List[3].FilePath), Board->SataDiskPath);
}

TEST_F(RefreshTest, PartitionsAreSkippedAndNetworkNeedsNetworkBoot) {
  // Partitions (and the file systems on them) appear once everything is connected.
  EfiBootManagerConnectAll();
  Store().Put(u"QX_BootOptions", gSetupOptionsVariableGuid, 7, {0, 0, 0, 0, 1, 1});
  Candidates C;
  EXPECT_EQ(C.Descriptions(), (std::vector<std::u16string>{
                                  u"AcmeFlash Stick SN0001", u"Zeta SN0002", u"Floppy", u"QX SATA SSD 256GB ",
                                  u"QX NVMe SSD 512GB-QXN0001234567", u"QXSCSI Array Disk 2 ",
                                  u"UEFI Non-Block Boot Device"}));
}

TEST_F(RefreshTest, TheFilterLeavesOutOnlyWhatItRefusesSuccessfully) {
  Host::BootFilterRecord &Filter = Host::InstallBootOptionFilter(*Core);
  Filter.Answers = {
      {Board->SataDiskPath, {EFI_SUCCESS, FALSE, false}},                  // refused
      {Board->NvmeDiskPath, {EFI_UNSUPPORTED, FALSE, false}},              // the filter failed: kept
      {Board->ScsiPath, {EFI_SUCCESS, FALSE, true}},                       // no answer: the preset TRUE
      {Board->Ipv6Path, {EFI_SUCCESS, FALSE, false}},                      // refused
  };
  Candidates C;
  EXPECT_EQ(C.Descriptions(), (std::vector<std::u16string>{
                                  u"AcmeFlash Stick SN0001", u"Zeta SN0002", u"Floppy",
                                  u"QX NVMe SSD 512GB-QXN0001234567", u"QXSCSI Array Disk 2 ",
                                  u"UEFI Non-Block Boot Device", u"IPV4 Network - Gigabit Network Connection"}));
  EXPECT_EQ(Filter.Calls.size(), 9u);  // asked once per described device
}

// ---- refresh -----------------------------------------------------------------------------------

TEST_F(RefreshTest, WithoutTheFullBootMarkerNothingIsWritten) {
  auto Before = Snapshot();
  EXPECT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_NOT_FOUND);
  EXPECT_EQ(Snapshot(), Before);
}

TEST_F(RefreshTest, NewDevicesAreAddedThenMergedThenNothingChanges) {
  InstallMarker();
  // First run: an option per device, appended to BootOrder.
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  std::vector<UINT16> Order = BootOrder();
  ASSERT_EQ(Order.size(), 5u + 9u);
  EXPECT_EQ(std::vector<UINT16>(Order.begin(), Order.begin() + 5), (std::vector<UINT16>{1, 2, 3, 4, 5}));
  // The smallest free numbers in candidate order: 0, then 6 on.
  EXPECT_EQ(Order[5], 0);
  EXPECT_EQ(Boot(0), AutoOption(u"AcmeFlash Stick SN0001", Board->UsbDiskPath, kRemovable));
  EXPECT_EQ(Boot(8), AutoOption(u"QX SATA SSD 256GB ", Board->SataDiskPath, kFixed));
  EXPECT_EQ(Boot(12), AutoOption(u"IPV4 Network - Gigabit Network Connection", Board->Ipv4Path, 0));

  // Second run: Boot0001 (a loader on the SATA disk's ESP) absorbs the disk's
  // unmanaged auto-created option, whose bytes it keeps as its backup.
  Bytes Auto = *Boot(8);
  Bytes Loader = *Boot(1);
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_FALSE(Boot(8).has_value());
  EXPECT_EQ(Backup(1), Auto);
  Bytes Absorbed = Loader;
  Absorbed[Absorbed.size() - 8] |= BOOT_TRAILER_ABSORBED;
  EXPECT_EQ(Boot(1), Absorbed);
  Order = BootOrder();
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 8), 0);
  EXPECT_EQ(Order.size(), 13u);

  // Third run: settled.
  auto Before = Snapshot();
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), Before);
}

TEST_F(RefreshTest, AManagedOptionTakesItsDevicesNewModel) {
  InstallMarker();
  PutBoot(7, AutoOption(u"Old Model", Board->SataDiskPath, kFixed | BOOT_TRAILER_MANAGED));
  SetBootOrder({2, 7});
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(Boot(7), AutoOption(u"QX SATA SSD 256GB ", Board->SataDiskPath, kFixed | BOOT_TRAILER_MANAGED));
  // No second option for the disk.
  for (UINT16 N : BootOrder()) {
    if (N == 7) continue;
    StoredOption O(N);
    EXPECT_NE(std::u16string(O->Description), u"QX SATA SSD 256GB ");
  }
  // The drive reports another model: the same option follows it.
  std::string Model = "QX SATA SSD 512GB";
  Board->SataInfo->Identify = Host::AtaIdentifyWithModel(Model);
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(Boot(7), AutoOption(u"QX SATA SSD 512GB ", Board->SataDiskPath, kFixed | BOOT_TRAILER_MANAGED));
}

TEST_F(RefreshTest, ALoaderOptionTakesOverAManagedAutoCreatedOption) {
  InstallMarker();
  const UINT32 Managed = kFixed | BOOT_TRAILER_MANAGED;
  Bytes Auto = AutoOption(u"QX SATA SSD 256GB ", Board->SataDiskPath, Managed);
  PutBoot(7, Auto);
  SetBootOrder({1, 2, 7});
  Bytes Loader = *Boot(1);
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  // Boot0001's contents under number 7, with 7's trailer and the absorbed bit.
  EXPECT_EQ(Boot(7), Host::BootTestBoard::LoadOptionBytes(1, u"SATA EFI system partition", Board->SataShortForm, {},
                                                          Managed | BOOT_TRAILER_ABSORBED));
  // Number 1 is free again (a new device's option may take it).
  EXPECT_NE(Boot(1), Loader);
  EXPECT_EQ(Backup(7), Auto);
  std::vector<UINT16> Order = BootOrder();
  ASSERT_GE(Order.size(), 2u);
  EXPECT_EQ(Order[0], 2);
  EXPECT_EQ(Order[1], 7);
  // QX_UefiBootOrder lost option 1 (it listed 1-5).
  EXPECT_EQ(QxNumbers(), (std::vector<UINT16>{2, 3, 4, 5}));
}

TEST_F(RefreshTest, AFailedTakeOverLosesNothing) {
  InstallMarker();
  const UINT32 Managed = kFixed | BOOT_TRAILER_MANAGED;
  Bytes Auto = AutoOption(u"QX SATA SSD 256GB ", Board->SataDiskPath, Managed);
  PutBoot(7, Auto);
  SetBootOrder({1, 2, 7});
  Bytes Loader = *Boot(1);
  // Variables as large as the loader option cannot be written now; the
  // backup of the smaller auto-created option still can.
  Host::VariableStore::Limits Limits = Store().GetLimits();
  Limits.MaxVariableSize = Auto.size() + 32;
  ASSERT_LT(Limits.MaxVariableSize, Loader.size() + 18);
  Store().SetLimits(Limits);
  EfiBootManagerRefreshAllBootOption();
  EXPECT_EQ(Boot(1), Loader);
  EXPECT_EQ(Boot(7), Auto);
  std::vector<UINT16> Order = BootOrder();
  ASSERT_GE(Order.size(), 3u);
  EXPECT_EQ(std::vector<UINT16>(Order.begin(), Order.begin() + 3), (std::vector<UINT16>{1, 2, 7}));
}

TEST_F(RefreshTest, OptionsOfRemovedDevices) {
  InstallMarker();
  Bytes GoneDisk = Board->SataDiskPath;
  GoneDisk[GoneDisk.size() - 10] = 5;  // Sata(5,...): no such drive
  Bytes Restored = Host::BootTestBoard::LoadOptionBytes(1, u"Restored", Board->NvmeDiskPath, {}, 0);
  PutBoot(0x80, Host::BootTestBoard::LoadOptionBytes(1, u"Gone loader", GoneShortForm(), {}, kFixed));
  PutBoot(0x81, AutoOption(u"Gone disk", GoneDisk, kFixed));
  PutBoot(0x82, AutoOption(u"Gone managed", GoneDisk, kFixed | BOOT_TRAILER_MANAGED));
  Store().Put(u"Boot00000082", gSetupOptionsVariableGuid, 7, Restored);
  PutBoot(0x83, AutoOption(u"Gone inactive", GoneDisk, kFixed | BOOT_TRAILER_MANAGED, 0));
  SetBootOrder({0x80, 0x81, 0x82, 0x83});
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  // A short form without its disk and without a backup: gone entirely.
  EXPECT_FALSE(Boot(0x80).has_value());
  // An unmanaged auto-created option: out of BootOrder, its variable stays.
  EXPECT_TRUE(Boot(0x81).has_value());
  // A managed active one: its backup is written back (and deleted).
  EXPECT_EQ(Boot(0x82), Restored);
  EXPECT_FALSE(Backup(0x82).has_value());
  // A managed inactive one: out of BootOrder.
  EXPECT_TRUE(Boot(0x83).has_value());
  std::vector<UINT16> Order = BootOrder();
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 0x80), 0);
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 0x81), 0);
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 0x82), 1);
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 0x83), 0);
}

// A short-form option whose partition is gone comes back from its backup
// "Boot%08X" when the backup is managed or names a device the enumeration
// found (that device then gets no option of its own); a backup that is
// neither goes, with the option and its place in BootOrder.
TEST_F(RefreshTest, AShortFormWithoutItsPartitionComesBackFromItsBackup) {
  InstallMarker();
  std::u16string SataName;
  {
    Candidates Found;
    for (UINTN I = 0; I < Found.Count; I++) {
      const UINT8 *P = (const UINT8 *)Found.List[I].FilePath;
      if (Bytes(P, P + GetDevicePathSize(Found.List[I].FilePath)) == Board->SataDiskPath)
        SataName = Found.List[I].Description;
    }
  }
  ASSERT_FALSE(SataName.empty());
  const Bytes ManagedBackup = Host::BootTestBoard::LoadOptionBytes(1, u"Kept loader", Board->NvmeLoaderPath, {},
                                                                   kFixed | BOOT_TRAILER_MANAGED);
  const Bytes DeviceBackup = AutoOption(SataName, Board->SataDiskPath, kFixed);
  const Bytes StrayBackup = AutoOption(u"No such device", Board->SataDiskPath, kFixed);
  const std::pair<UINT16, const Bytes *> Options[] = {{0x84, &ManagedBackup}, {0x85, &DeviceBackup},
                                                      {0x86, &StrayBackup}};
  for (auto [Number, Backup] : Options) {
    PutBoot(Number, Host::BootTestBoard::LoadOptionBytes(1, u"Gone loader", GoneShortForm(), {}, kFixed));
    char Name[16];
    std::snprintf(Name, sizeof(Name), "Boot%08X", Number);
    Store().Put(std::u16string(Name, Name + std::strlen(Name)), gSetupOptionsVariableGuid, 7, *Backup);
  }
  SetBootOrder({0x84, 0x85, 0x86});
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);

  EXPECT_EQ(Boot(0x84), ManagedBackup);
  EXPECT_EQ(Boot(0x85), DeviceBackup);
  EXPECT_FALSE(Boot(0x86).has_value());
  for (UINT16 Number : {0x84, 0x85, 0x86}) EXPECT_FALSE(Backup(Number).has_value()) << Number;
  std::vector<UINT16> Order = BootOrder();
  ASSERT_GE(Order.size(), 2u);
  EXPECT_EQ(std::vector<UINT16>(Order.begin(), Order.begin() + 2), (std::vector<UINT16>{0x84, 0x85}));
  EXPECT_EQ(std::count(Order.begin(), Order.end(), 0x86), 0);
  // The SATA disk's candidate went to 0x85: no other option names it.
  size_t SataOptions = 0;
  for (UINT16 Number : Order) {
    BOOT_OPTION O;
    if (EFI_ERROR(LoadBootOptionByNumber(Number, &O))) continue;
    if (O.Description != nullptr && std::u16string(O.Description) == SataName) ++SataOptions;
    EfiBootManagerFreeLoadOption(&O);
  }
  EXPECT_EQ(SataOptions, 1u);
}

TEST_F(RefreshTest, ProtectedDescriptionsAreLeftAlone) {
  InstallMarker();
  Bytes GoneDisk = Board->SataDiskPath;
  GoneDisk[GoneDisk.size() - 10] = 5;
  PutBoot(7, AutoOption(u"Old Model", Board->SataDiskPath, kFixed | BOOT_TRAILER_MANAGED));
  PutBoot(9, AutoOption(u"Kept disk", GoneDisk, kFixed));
  SetBootOrder({7, 9});
  Host::SetProtectedDescriptions(*Core, {u"Old Model", u"Kept disk"});
  ASSERT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
  EXPECT_EQ(Boot(7), AutoOption(u"Old Model", Board->SataDiskPath, kFixed | BOOT_TRAILER_MANAGED));
  std::vector<UINT16> Order = BootOrder();
  EXPECT_EQ(std::vector<UINT16>(Order.begin(), Order.begin() + 2), (std::vector<UINT16>{7, 9}));
  StoredOption Kept(7);
  EXPECT_TRUE(IsDescriptionProtected(Kept.get()));
}

EFI_STATUS EFIAPI LegacyRefreshSpy() {
  static int Calls = 0;
  return ++Calls == 1 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

TEST_F(RefreshTest, TheRegisteredLegacyRefreshEndsTheRefresh) {
  InstallMarker();
  RegisterLegacyBootSupport(LegacyRefreshSpy, nullptr);
  EXPECT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_NOT_FOUND);  // its status is the result
  EXPECT_TRUE(Boot(0).has_value());                                 // after the UEFI part ran
  RegisterLegacyBootSupport(nullptr, nullptr);
  EXPECT_EQ(EfiBootManagerRefreshAllBootOption(), EFI_SUCCESS);
}

}  // namespace
}  // namespace BootTest
