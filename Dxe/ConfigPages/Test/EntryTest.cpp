// The entry: form sets, lookups, display flags and PlatformSupport.
#include "ConfigPagesFixture.h"

#include <ConfigPagesStrings.h>
#include <Guid/EventGroup.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SystemInfoReady.h>

#include <cstring>

// Row order is visible from outside, because the package lists appear in the order of
// installation. The test ties the instance, its package list, its device path and its protocol
// together for each row.
TEST_F(ConfigPagesTest, EntryInstallsTheFormSetsInRowOrderWithPathsAndConfigAccess) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const EFI_GUID *Order[] = {&gSetupUefiDriversFormsetGuid, &gSetupAdvancedFormsetGuid, &gSetupSecurityFormsetGuid,
                             &gSetupMainFormsetGuid};
  std::vector<EFI_HII_HANDLE> Lists = Hii->PackageLists();
  ASSERT_EQ(Lists.size(), 5u);  // four form sets, then the strings alone
  for (size_t I = 0; I < 4; I++) {
    SETUP_FORMSET_INSTANCE &F = mSetupFormsets[I];
    EXPECT_EQ(F.Signature, 0x49534D53u);
    EXPECT_TRUE(CompareGuid(&F.FormsetGuid, Order[I]));
    EXPECT_EQ(F.HiiHandle, Lists[I]);
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(F.DriverHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)),
              EFI_SUCCESS);
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
    // The vendor node is 20 bytes long, 4 of header and 16 of GUID, with the length stored low
    // byte first. The end node therefore begins at byte 20 and the whole path takes 24 bytes.
    EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + 4), (std::vector<uint8_t>{1, 4, 20, 0}));
    EXPECT_EQ(0, std::memcmp(Bytes + 4, Order[I], 16));
    EXPECT_EQ(std::vector<uint8_t>(Bytes + 20, Bytes + 24), (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));
    VOID *Access = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(F.DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Access), EFI_SUCCESS);
    // The published interface is the member inside the instance and not a copy, so the instance
    // has to stay in place while the protocol is installed.
    EXPECT_EQ(Access, &F.ConfigAccess);
    EXPECT_EQ(GetFormsetHiiHandle(const_cast<EFI_GUID *>(Order[I])), F.HiiHandle);
  }
  EXPECT_EQ(mSetupStringsHandle, Lists[4]);
  EFI_HII_HANDLE *Strings = HiiGetHiiHandles(&gSetupStringsPackageListGuid);
  ASSERT_NE(Strings, nullptr);
  EXPECT_EQ(Strings[0], Lists[4]);
  FreePool(Strings);
  // The strings list is registered under its own GUID but belongs to no form set, so the form set
  // lookup does not return it.
  EXPECT_EQ(GetFormsetHiiHandle(&gSetupStringsPackageListGuid), nullptr);
  // Both lookups on one handle.
  VOID *A = nullptr, *B = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gSetupFormsetHandleProtocolGuid, nullptr, &A), EFI_SUCCESS);
  EXPECT_EQ(gBS->LocateProtocol(&gSetupStringIndexProtocolGuid, nullptr, &B), EFI_SUCCESS);
}

// An index selects both a package list and a string id in it, so the tests check the handle as
// well as the id. Indexes 0x54 and 0x00 lead to different form sets.
TEST_F(ConfigPagesTest, GetSetupStringIdFollowsTheIndexTable) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(GetSetupStringId(0x54, &Handle, &Id), EFI_SUCCESS);
  EXPECT_EQ(Handle, GetFormsetHiiHandle(&gSetupAdvancedFormsetGuid));
  // Reading the text back proves that handle and id belong together, which comparing the two
  // numbers alone would not.
  EFI_STRING Text = HiiGetString(Handle, Id, "en-US");
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"Select Language");
  FreePool(Text);
  ASSERT_EQ(GetSetupStringId(0x00, &Handle, &Id), EFI_SUCCESS);
  EXPECT_EQ(Handle, GetFormsetHiiHandle(&gSetupSecurityFormsetGuid));
  ASSERT_EQ(GetSetupStringId(0x17, &Handle, &Id), EFI_SUCCESS);  // the database's first list
  EXPECT_EQ(Handle, Hii->PackageLists()[0]);
  EXPECT_EQ(Id, 192);
  ASSERT_EQ(GetSetupStringId(0x6D, &Handle, &Id), EFI_SUCCESS);
  EXPECT_EQ(Id, STR_LANGUAGE_RUSSIAN);
  // These six indexes lie inside the table but have no string, hence EFI_NOT_FOUND. 0x74 is the
  // first index past the end and is refused as a bad parameter instead.
  for (UINT32 Index = 0x6E; Index <= 0x73; Index++) EXPECT_EQ(GetSetupStringId(Index, &Handle, &Id), EFI_NOT_FOUND);
  EXPECT_EQ(GetSetupStringId(0x74, &Handle, &Id), EFI_INVALID_PARAMETER);
  // 0x10 is below the 0x74 limit, so the error comes from the null output pointer and not from the
  // index.
  EXPECT_EQ(GetSetupStringId(0x10, nullptr, &Id), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigPagesTest, DisplayFlagVariablesAreWrittenVolatileWithTheirSizes) {
  PutVariable(u"HddOptions", gSetupOptionsVariableGuid, {2, 0});
  // Only a read of 0 bytes that succeeds keeps a flag variable: a stale one is zeroed.
  PutVariable(u"PwDisplay", gSetupOptionsVariableGuid, {9, 9}, 6);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  struct {
    const char16_t *Name;
    size_t Size;
  } Rows[] = {{u"SetupMiscMemFlags", 5}, {u"SetupMemFlags", 4}, {u"SecurtiyMemFlags", 9},
              {u"MudAndSysIdsDisplay", 2}, {u"RestoreApplyDisplay", 4}, {u"PwDisplay", 2},
              {u"PlatformSupport", 39}};
  // The sizes are part of the contract with the forms that read these variables, so a changed size
  // shows up here under the first three letters of its name.
  for (auto &Row : Rows) {
    uint32_t Attributes = 0;
    std::vector<uint8_t> Data = Variable(Row.Name, gSetupOptionsVariableGuid, &Attributes);
    EXPECT_EQ(Data.size(), Row.Size) << std::string(Row.Name, Row.Name + 3);
    // 6 is boot-service access (2) plus runtime access (4). The non-volatile bit (1) is absent, so
    // the flags are rebuilt on each boot.
    EXPECT_EQ(Attributes, 6u);
  }
  EXPECT_EQ(Variable(u"SetupMemFlags", gSetupOptionsVariableGuid), (std::vector<uint8_t>{0, 0, 0, 1}));
  // The stale {9, 9} had the right size and attributes, so only the contents can show that the
  // entry replaced it.
  EXPECT_EQ(Variable(u"PwDisplay", gSetupOptionsVariableGuid), (std::vector<uint8_t>{0, 0}));
  // No feature protocol: all zero.
  EXPECT_EQ(Variable(u"PlatformSupport", gSetupOptionsVariableGuid), std::vector<uint8_t>(39, 0));
}

TEST_F(ConfigPagesTest, PlatformSupportFollowsTheByteMapAndIsRefreshedAtEndOfDxe) {
  std::vector<uint8_t> R(32);
  // The bytes run from 0x40 to 0x5F without a repeat, so a byte copied to the wrong place cannot
  // match by chance. The value 0xA7 used for the SMM reply is outside that range.
  for (size_t I = 0; I < 32; I++) R[I] = uint8_t(0x40 + I);
  InstallFeatureInfo(R);
  InstallSmmCommunication();
  SmmHandler = [](const EFI_GUID &Guid, std::vector<uint8_t> &Payload) {
    // Only a platform query whose first byte is 0 is answered. The reply goes into byte 1 of the
    // same payload and ends up in byte 27 of the variable.
    if (!CompareGuid(&Guid, &gPlatformQuerySmmCommGuid) || Payload[0] != 0) return false;
    Payload[1] = 0xA7;
    return true;
  };
  // The feature protocol and the SMM handler have to be in place by now, because the entry itself
  // builds the variable.
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> P = Variable(u"PlatformSupport", gSetupOptionsVariableGuid);
  ASSERT_EQ(P.size(), 39u);
  // Positions not assigned below must stay zero: 2 to 6, 10, 13 and 32. Byte 32 is the telling
  // one, since R[24] is 0x58 here and the entry still leaves it at zero.
  std::vector<uint8_t> Want(39, 0);
  Want[0] = R[6], Want[1] = R[7], Want[7] = R[8], Want[8] = R[0], Want[9] = R[1], Want[11] = R[2];
  Want[12] = R[3], Want[14] = R[4], Want[15] = R[5];
  for (int I = 0; I < 11; I++) Want[16 + I] = R[9 + I];
  Want[27] = 0xA7;
  for (int I = 0; I < 4; I++) Want[28 + I] = R[20 + I];
  // R[25] to R[27] go to 33 to 35 and R[29] to R[31] to 36 to 38. R[28] is not copied anywhere,
  // and R[24] waits for the refresh at EndOfDxe.
  for (int I = 0; I < 3; I++) Want[33 + I] = R[25 + I], Want[36 + I] = R[29 + I];
  EXPECT_EQ(P, Want);
  EXPECT_EQ(SmmMessages.size(), 1u);
  // A fresh record at EndOfDxe sets bytes 32 and 37.
  R[24] = 0x11, R[30] = 0x22;
  // The fake serves the new bytes from shared storage, so the protocol instance found during the
  // entry returns them too.
  InstallFeatureInfo(R);
  Core->SignalGroup(gEfiEndOfDxeEventGroupGuid);
  P = Variable(u"PlatformSupport", gSetupOptionsVariableGuid);
  // Byte 32 now follows R[24] and byte 37 follows the new R[30]. The other bytes must be as
  // before, including the 0xA7 in byte 27.
  Want[32] = 0x11, Want[37] = 0x22;
  EXPECT_EQ(P, Want);
}


// A form set that cannot be installed (its vendor path is already published
// on another handle) stops the loop: the set before it stays, the later ones
// are not installed, the strings, the lookups and every display flag are
// still written, and the entry returns the error without registering its
// system-information and EndOfDxe notifications.
TEST_F(ConfigPagesTest, AFailedFormSetInstallKeepsTheEarlierSetsAndTheFlags) {
  // The vendor node and the end node must lie back to back, because a device path is read as one
  // run of bytes.
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path = {};
  Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  // Using the Advanced GUID makes this path equal to the one row 1 is about to publish, so the
  // collision comes after row 0 has been installed.
  Path.Vendor.Guid = gSetupAdvancedFormsetGuid;
  Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE Other = nullptr;
  // The protocol database keeps the pointer it is given, so the path is copied to the pool rather
  // than left in this function's stack frame.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Other, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                          AllocateCopyPool(sizeof(Path), &Path)),
            EFI_SUCCESS);
  std::vector<uint8_t> R(32, 0);
  // With an all-zero record the entry writes 39 zero bytes. That gives a known starting value for
  // the check after EndOfDxe.
  InstallFeatureInfo(R);
  EXPECT_EQ(RunEntry(), EFI_ALREADY_STARTED);

  // Row 0 (UEFI Drivers) is there; Advanced, Security and Main are not.
  std::vector<EFI_HII_HANDLE> Lists = Hii->PackageLists();
  // A complete run has five lists. Here the loop ends at row 1, yet the strings package is still
  // added, so it becomes the second list.
  ASSERT_EQ(Lists.size(), 2u);  // UEFI Drivers, then the strings alone
  EXPECT_EQ(GetFormsetHiiHandle(&gSetupUefiDriversFormsetGuid), Lists[0]);
  for (EFI_GUID *Guid : {&gSetupAdvancedFormsetGuid, &gSetupSecurityFormsetGuid, &gSetupMainFormsetGuid})
    EXPECT_EQ(GetFormsetHiiHandle(Guid), nullptr);
  EXPECT_EQ(mSetupStringsHandle, Lists[1]);
  VOID *Lookup = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gSetupStringIndexProtocolGuid, nullptr, &Lookup), EFI_SUCCESS);
  // Only presence is checked, as contents and sizes belong to the tests above. The forms already
  // installed can then still find their flag variables.
  for (const char16_t *Name : {u"SetupMiscMemFlags", u"SetupMemFlags", u"SecurtiyMemFlags", u"MudAndSysIdsDisplay",
                               u"RestoreApplyDisplay", u"PwDisplay", u"PlatformSupport"})
    EXPECT_FALSE(Variable(Name, gSetupOptionsVariableGuid).empty()) << std::string(Name, Name + 6);

  // Nothing listens: neither the system information nor EndOfDxe changes a variable.
  R[24] = 0x11;
  // After a successful entry, this record would put 0x11 into byte 32 at EndOfDxe. The 39 zeros
  // that remain show that no notification was registered.
  InstallFeatureInfo(R);
  Core->SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(Variable(u"PlatformSupport", gSetupOptionsVariableGuid), std::vector<uint8_t>(39, 0));
  EFI_HANDLE Ready = nullptr;
  // The interface is null because the protocol serves as a signal: installing it is what would
  // wake a registered notification.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Ready, &gSystemInfoReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  // An empty result here means that the variable was not created, so the signal above reached no
  // listener.
  EXPECT_TRUE(Variable(u"QxCpuFlags", gSetupOptionsVariableGuid).empty());
}
