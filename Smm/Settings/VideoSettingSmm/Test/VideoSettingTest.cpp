// VideoSettingSmm with display controllers described by the platform's
// controller table: the options it registers, the refusal of "Integrated
// Video" while it is the boot display, and the command bytes written back
// when the operating system takes over.
#include <Testing/SettingsFixture.h>

#include <Devices/Sa/PciFunctionModel.h>

#include <cstring>

// Each test stores the policy variable, then calls Load, which puts up the controller table and
// the settings service and enters the driver. Signals sent afterwards set off the driver's
// callbacks: the settings appear at SignalReadyToLock, while the defaults table is there as soon
// as Load returns. Results are read from the records of the host's settings service, from the
// stored variable, or from PCI configuration space. Calls into the driver's protocols are wrapped
// in InSmi.
EFI_STATUS EFIAPI VideoSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr auto kPolicy = u"IgdPolicy2Setup";
const std::u16string kIntegrated = u"Intel Integrated Graphics";

// Byte 0 turns the integrated controller on and byte 1 holds the slot of the boot display. 17
// bytes is the full variable, so a test that wants the driver to refuse it passes a smaller Size.
Bytes Policy(uint8_t Integrated, uint8_t BootDevice, size_t Size = 17) {
  Bytes B(Size, 0);
  B[0] = Integrated;
  if (Size > 1) B[1] = BootDevice;
  return B;
}

Host::VgaController Integrated() { return {1, 0, 0, 2, 0, kIntegrated}; }
// Slot has to be a single digit because the name is built from one character: 3 gives u'0' + 3,
// hence "(Slot 3)". Device must match the number given to AddFunction when a test looks at command
// bytes.
Host::VgaController Card(uint8_t Slot, uint8_t Device) {
  return {2, Slot, 0, Device, 0, u"Add-in Graphics (Slot " + std::u16string(1, char16_t(u'0' + Slot)) + u")"};
}

class VideoSettingTest : public SettingsTest {
protected:
  // A failed ASSERT_EQ ends Load only, not the test that called it.
  void Load(const std::vector<Host::VgaController> &Controllers) {
    Host::InstallVgaControllerTable(*Dxe, Controllers);
    Host::InstallSettingsService(*Core);
    ASSERT_EQ(Enter(VideoSettingEntry), EFI_SUCCESS);
  }
  // Null when the driver declined to register, which is how the tests tell a refusal.
  SETTING_HANDLER_PROTOCOL *Handler() { return Smm<SETTING_HANDLER_PROTOCOL>(gVideoDeviceSettingGuid); }
  // Dereferences Handler() unchecked, so call it only after a registration that succeeded.
  EFI_STATUS Set(uint64_t Id, uint8_t Value) {
    return InSmi([&] { return Handler()->SetSetting(Id, nullptr, &Value); });
  }
  // The graphics records exist: the named event the graphics provider installs.
  void MailboxReady() {
    // The interface can be null because SaveCommands looks at none of its arguments; the arrival
    // of the protocol is the whole signal.
    Core->RunInsideSmi([&] {
      EFI_HANDLE Handle = nullptr;
      Core->Smst()->SmmInstallProtocolInterface(&Handle, &gGraphicsMailboxReadyEventGuid, EFI_NATIVE_INTERFACE,
                                                nullptr);
    });
  }
  // Bus 0 and function 0 are fixed, so AddFunction(6) is the function that Card(1, 6) describes.
  Host::PciFunctionModel &AddFunction(uint8_t Device) {
    Host::PciFunctionSpec Spec{"vga" + std::to_string(Device), Device, 0, 0x10DE, 0x1234, 0x030000};
    auto &Function = M->AddDevice<Host::PciFunctionModel>(*M, Spec);
    M->router().ClaimPci({0, Device, 0}, &Function);
    return Function;
  }
};

// With slots 1 to 5 empty, RegisterVideoSettings returns before it registers the settings or
// installs the handler, so both checks must hold together.
TEST_F(VideoSettingTest, OnlyTheIntegratedControllerRegistersNothing) {
  SetupVar(kPolicy, Policy(1, 0));
  Load({Integrated()});
  Core->SignalReadyToLock();
  EXPECT_TRUE(Host::Settings().Settings.empty());
  EXPECT_EQ(Handler(), nullptr);
}

TEST_F(VideoSettingTest, ACardInSlotThreeNamesOnlyItsOption) {
  SetupVar(kPolicy, Policy(1, 3));
  Load({Integrated(), Card(3, 6)});
  Core->SignalReadyToLock();
  ASSERT_EQ(Host::Settings().Settings.size(), 2u);
  // One call carrying both settings, not two calls with one each.
  EXPECT_EQ(Host::Settings().RegisterCallCounts, std::vector<uint32_t>{2});
  const auto &On = Host::Settings().Settings[0];
  const auto &Boot = Host::Settings().Settings[1];
  EXPECT_EQ(On.Name, u"Integrated Video");
  EXPECT_EQ(On.Options, (std::vector<std::u16string>{u"Disable", u"Enable"}));
  EXPECT_FALSE(On.Restricted);
  EXPECT_EQ(Boot.Name, u"VGA Boot Device");
  EXPECT_EQ(Boot.Path, u"\\Advanced\\GFX");
  // The position in the list is the slot number and also the value stored in byte 1, so absent
  // slots stay as empty strings instead of being dropped.
  EXPECT_EQ(Boot.Options,
            (std::vector<std::u16string>{kIntegrated, u"", u"", u"Add-in Graphics (Slot 3)", u"", u""}));
  // The names the service keeps are SMRAM copies, not the boot-services table's.
  EXPECT_TRUE(Core->OverlapsSmram(Boot.OptionAddresses[0], 2));
  EXPECT_TRUE(Core->OverlapsSmram(Boot.OptionAddresses[3], 2));
  EXPECT_NE(Handler(), nullptr);
}

struct OptionZeroCase {
  const char *Name;
  std::vector<Host::VgaController> Controllers;
  uint8_t IntegratedOn;
  std::u16string Expected;
};

class OptionZeroTest : public VideoSettingTest, public ::testing::WithParamInterface<OptionZeroCase> {};

// The boot device is slot 1 in each case, so the outcome depends on the table and on byte 0 alone.
TEST_P(OptionZeroTest, NamesTheIntegratedControllerOnlyWhileItCounts) {
  SetupVar(kPolicy, Policy(GetParam().IntegratedOn, 1));
  Load(GetParam().Controllers);
  Core->SignalReadyToLock();
  ASSERT_EQ(Host::Settings().Settings.size(), 2u);
  EXPECT_EQ(Host::Settings().Settings[1].Options[0], GetParam().Expected);
}

// The driver consults byte 0 only when the first table record is the integrated kind. In
// FirstRecordNotIntegrated the card comes first, so slot 0 keeps its name although byte 0 is 0. In
// NoSlotZeroController byte 0 is 1, but there is no controller to name.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionZeroTest,
    ::testing::Values(OptionZeroCase{"IntegratedOn", {Integrated(), Card(1, 6)}, 1, kIntegrated},
                      OptionZeroCase{"IntegratedOff", {Integrated(), Card(1, 6)}, 0, u""},
                      OptionZeroCase{"FirstRecordNotIntegrated", {Card(1, 6), Integrated()}, 0, kIntegrated},
                      OptionZeroCase{"NoSlotZeroController", {Card(1, 6)}, 1, u""}),
    [](const ::testing::TestParamInfo<OptionZeroCase> &Info) { return std::string(Info.param.Name); });

// The order of the writes matters: setting 0 is refused while byte 1 is 0, then accepted once
// setting 1 has moved the boot display to slot 2.
TEST_F(VideoSettingTest, IntegratedVideoIsRestrictedWhileItIsTheBootDisplay) {
  SetupVar(kPolicy, Policy(1, 0));
  Load({Integrated(), Card(2, 6)});
  Core->SignalReadyToLock();
  ASSERT_EQ(Host::Settings().Settings.size(), 2u);
  EXPECT_TRUE(Host::Settings().Settings[0].Restricted);
  EXPECT_EQ(Set(0, 0), EFI_ACCESS_DENIED);
  // The refusal must leave the stored byte as it was.
  EXPECT_EQ(Var(kPolicy)->at(0), 1);
  EXPECT_EQ(Set(1, 2), EFI_SUCCESS);
  EXPECT_EQ(Var(kPolicy)->at(1), 2);
  EXPECT_EQ(Set(0, 0), EFI_SUCCESS);  // no longer the boot display
  EXPECT_EQ(Var(kPolicy)->at(0), 0);
  // An unknown id is an invalid parameter when writing but not found when reading, as the last
  // check shows.
  EXPECT_EQ(Set(2, 0), EFI_INVALID_PARAMETER);
  uint8_t Out = 0xEE;
  EXPECT_EQ(InSmi([&] { return Handler()->GetSetting(1, nullptr, &Out); }), EFI_SUCCESS);
  EXPECT_EQ(Out, 2);
  EXPECT_EQ(InSmi([&] { return Handler()->GetSetting(2, nullptr, &Out); }), EFI_NOT_FOUND);
}

// The variable has 16 bytes, one fewer than the driver reads, so the read of the full policy fails
// and registration stops there.
TEST_F(VideoSettingTest, AShortOrMissingPolicyRegistersNothing) {
  SetupVar(kPolicy, Policy(1, 1, 16));
  Load({Integrated(), Card(1, 6)});
  Core->SignalReadyToLock();
  EXPECT_TRUE(Host::Settings().Settings.empty());
  EXPECT_EQ(Handler(), nullptr);
}

// Bytes 0 to 6 come from the stored variable and bytes 7 to 16 from the driver's default, so the
// 9s have to turn into zeros.
TEST_F(VideoSettingTest, DefaultsKeepTheCurrentFirstSevenBytes) {
  SetupVar(kPolicy, {0, 3, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  Load({Integrated(), Card(1, 6)});
  ASSERT_EQ(Host::Settings().DefaultsTables.size(), 1u);
  const auto &Table = Host::Settings().DefaultsTables[0];
  EXPECT_EQ(Table.Default, Policy(1, 0));
  VOID *Value = nullptr;
  SETTING_PROVIDER_REQUEST Request{};
  // Request is zeroed, so Direct is not 1 and the provider reads through the settings service's
  // variable protocol.
  ASSERT_EQ(InSmi([&] { return Table.Entry.Provider[2](nullptr, &Request, &Value); }), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(Value), static_cast<uint8_t *>(Value) + 17),
            (Bytes{0, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The provider hands over a fresh pool copy, and freeing it is the caller's job.
  InSmi([&] { return Core->Smst()->SmmFreePool(Value); });
  auto *Defaults = Smm<SETTING_DEFAULTS_HANDLER_PROTOCOL>(gSettingDefaultsHandlerProtocolGuid);
  EXPECT_EQ(InSmi([&] { return Defaults->DefaultsHook3(nullptr); }), EFI_UNSUPPORTED);
  // Loading defaults has to bring the provider's merged value into the variable, not the bare
  // default whose byte 0 is 1.
  EXPECT_EQ(InSmi([&] { return Defaults->LoadCustomDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kPolicy), (Bytes{0, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The save turns the low byte 0x01 into 0x01 | 0x06 = 0x07. The later 0x0500 stands in the
// register when boot services end, and a one-byte write makes it 0x0507.
TEST_F(VideoSettingTest, CommandBytesAreWrittenBackWithMemoryAndBusMasterOn) {
  AddFunction(6);
  M->router().PciWrite({0, 6, 0}, 4, 2, 0x0001);  // I/O decode only
  SetupVar(kPolicy, Policy(1, 1));
  Load({Integrated(), Card(1, 6)});
  MailboxReady();
  M->router().PciWrite({0, 6, 0}, 4, 2, 0x0500);  // a driver switched decoding off, SERR# and INTx disable on
  Core->SignalExitBootServices();
  EXPECT_EQ(M->router().PciRead({0, 6, 0}, 4, 2), 0x0507u);  // the low byte back, the upper bits kept
}

// The exit callback is registered by SaveCommands, so without the mailbox event nothing runs at
// exit and the register stays 0x0001.
TEST_F(VideoSettingTest, NothingIsWrittenBackWithoutTheStartSignal) {
  AddFunction(6);
  M->router().PciWrite({0, 6, 0}, 4, 2, 0x0001);
  SetupVar(kPolicy, Policy(1, 1));
  Load({Integrated(), Card(1, 6)});
  Core->SignalExitBootServices();
  EXPECT_EQ(M->router().PciRead({0, 6, 0}, 4, 2), 0x0001u);
}

}  // namespace
