// The LED patterns written as the operating system puts the machine into S3
// and S4 (its SLP_EN write, trapped by the chipset SMI dispatcher).
#include <Testing/PlatformSmmFixture.h>

#include <Guid/SetupOptionsVariable.h>
#include <Devices/Hub/SmiModel.h>
#include <Services/ChipsetStandIns.h>

#include <optional>

// Drives the LED driver along the path of a real sleep: the hub model takes the sleep request, the
// chipset dispatcher traps it, and the driver's callback writes to the EC. The fixture must load
// the dispatcher first, because the LED driver looks up the dispatch protocol in its entry point
// and fails without it. Each test then sets the option, requests a sleep and compares the writes
// to the three LED registers.
EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SleepLedEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

class SleepLedTest : public PlatformSmmTest {
protected:
  void SetUp() override {
    PlatformSmmTest::SetUp();
    Host::InstallHubSmi(*M, *H);
    Host::InstallChipsetNvsArea(*Dxe);
    Host::InstallPciRootBridge(*Dxe);
    Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    ASSERT_EQ(Enter(ChipsetSmiDispatchEntry), EFI_SUCCESS);
    ASSERT_EQ(Enter(SleepLedEntry), EFI_SUCCESS);
  }
  void SetBlinkOption(std::optional<uint8_t> Value) {
    EFI_GUID Guid = gSetupOptionsVariableGuid;
    uint8_t Byte = Value.value_or(0);
    // A missing Value becomes a write of zero bytes, which in UEFI deletes the variable, while 0
    // stores one zero byte. That keeps "Absent" and "Off" apart as inputs although both expect the
    // same writes.
    M->variables().SetVariable(u"UniqueSleepStateBlinkRatesOptions", &Guid,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                               Value ? 1 : 0, &Byte);
  }
  // What the operating system does to enter a sleep state: SLP_TYP, then SLP_EN.
  Host::BootEndRecord OsSleep(uint32_t SleepType) {
    return Run([&] { H->RequestSleep(SleepType); });
  }
  std::vector<std::pair<uint16_t, uint8_t>> LedWrites() {
    std::vector<std::pair<uint16_t, uint8_t>> Led;
    for (auto W : EcWrites()) {
      // The order of the writes is kept, so the comparisons check the sequence pattern, reserved,
      // rate as well as the values.
      if (W.first >= 0xC84 && W.first <= 0xC86) Led.push_back(W);
    }
    return Led;
  }
  using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
};

struct LedCase {
  const char *Name;
  std::optional<uint8_t> Option;
  std::vector<std::pair<uint16_t, uint8_t>> S3, S4;
  friend void PrintTo(const LedCase &C, std::ostream *Os) { *Os << C.Name; }
};

class SleepLedPatternTest : public SleepLedTest, public ::testing::WithParamInterface<LedCase> {};

TEST_P(SleepLedPatternTest, S3EntryWritesItsPattern) {
  SetBlinkOption(GetParam().Option);
  // Seeds a bit the driver does not own, to show that enabling LED control leaves it set.
  Ec->SetHostRegister(0x01, 0x10);
  EXPECT_EQ(OsSleep(5).Kind, Host::BootEndKind::SleepS3);
  EXPECT_EQ(LedWrites(), GetParam().S3);
  EXPECT_EQ(Ec->HostRegister(0x01), 0x14);  // LED control enabled, other bits kept
}

TEST_P(SleepLedPatternTest, S4EntryWritesItsPatternOnlyWhenDistinct) {
  SetBlinkOption(GetParam().Option);
  EXPECT_EQ(OsSleep(6).Kind, Host::BootEndKind::SleepS4);
  // For "Absent" and "Off" the expected list is empty: S4 entry must not write even the plain
  // pattern.
  EXPECT_EQ(LedWrites(), GetParam().S4);
}

INSTANTIATE_TEST_SUITE_P(
    Option, SleepLedPatternTest,
    ::testing::Values(LedCase{"Absent", std::nullopt, {{0xC84, 1}, {0xC85, 0}, {0xC86, 19}}, {}},
                      LedCase{"Off", 0, {{0xC84, 1}, {0xC85, 0}, {0xC86, 19}}, {}},
                      LedCase{"Distinct", 1, {{0xC84, 3}, {0xC85, 0}, {0xC86, 20}}, {{0xC84, 4}, {0xC85, 0}, {0xC86, 20}}}),
    [](const ::testing::TestParamInfo<LedCase> &Info) { return std::string(Info.param.Name); });

// SetUp has already run the driver's entry point when the option is set here, so a value cached at
// load would miss it.
TEST_F(SleepLedTest, TheOptionIsReadAtSleepEntryNotAtLoad) {
  SetBlinkOption(1);  // changed after the driver loaded
  EXPECT_EQ(OsSleep(6).Kind, Host::BootEndKind::SleepS4);
  EXPECT_EQ(LedWrites(), (Writes{{0xC84, 4}, {0xC85, 0}, {0xC86, 20}}));
}

}  // namespace
