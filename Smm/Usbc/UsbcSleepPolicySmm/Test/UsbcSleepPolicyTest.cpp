// UsbcSleepPolicySmm on the simulated board: the keep-powered bits at load,
// and S3, S4 and S5 entered as the operating system enters them, on its own
// and after the port policy (whose sleep handlers run first).
#include "UsbcPolicyFixture.h"

#include "UsbcSleepPolicy.h"

namespace {

using Bytes = std::vector<uint8_t>;

class UsbcSleepPolicyTest : public UsbcPolicyTest {
protected:
  // Both 16-bit controllers at 0x002C = Control, then the driver.
  void Start(uint8_t Control = 0x03) {
    StartBoard();
    Controller(0).SetReg(PdRegs::kControl, {Control});
    Controller(1).SetReg(PdRegs::kControl, {Control});
    Forget();
    ASSERT_EQ(Enter(UsbcSleepPolicyEntry), EFI_SUCCESS);
  }
  // What one controller saw: its commands and its port configuration writes (port, value).
  Commands PortOffs(size_t Index) {
    Commands Out;
    for (uint8_t Port = 0; Port < 2; Port++) {
      for (const Bytes &Data : WritesTo(Index, PdRegs::PortRegister(Port, PdRegs::kPortConfig))) {
        Out.push_back({Port, Data.at(0)});
      }
    }
    return Out;
  }
};

TEST_F(UsbcSleepPolicyTest, LoadSetsTheKeepPoweredBits) {
  Start(0x01);
  EXPECT_EQ(WritesTo(0, PdRegs::kControl), (std::vector<Bytes>{{0x03}}));
  EXPECT_EQ(WritesTo(1, PdRegs::kControl), (std::vector<Bytes>{{0x03}}));
  EXPECT_TRUE(WritesTo(2, PdRegs::kControl).empty());  // the 8-bit controller is none of the two
}

TEST_F(UsbcSleepPolicyTest, LoadLeavesBitsAlreadySet) {
  Start(0x03);
  EXPECT_TRUE(WritesTo(0, PdRegs::kControl).empty());
  EXPECT_TRUE(WritesTo(1, PdRegs::kControl).empty());
}

TEST_F(UsbcSleepPolicyTest, WithoutTableOrSleepDispatchNothingHappens) {
  // No table: entry succeeds, registers nothing, writes nothing.
  Controller(0).SetReg(PdRegs::kControl, {0x01});
  Forget();
  EXPECT_EQ(Enter(UsbcSleepPolicyEntry), EFI_SUCCESS);
  EXPECT_TRUE(WritesTo(0, PdRegs::kControl).empty());
  EXPECT_EQ(OsSleep(AcpiIoRegs::kSleepS5).Kind, Host::BootEndKind::Shutdown);
  EXPECT_TRUE(Controller(0).Writes().empty());
}

struct SleepCase {
  const char *Name;
  uint32_t SleepType;
  Host::BootEndKind End;
  // Variables changed from the board's defaults.
  std::vector<uint8_t> Factory;
  uint8_t MaxSavings;
  uint8_t FirstImplemented, FirstKept;
  // What the two 16-bit controllers see.
  std::vector<std::pair<uint8_t, uint8_t>> Offs0, Offs1;  // port config writes (port, value)
  std::vector<uint8_t> Control;                           // 0x002C afterwards, both controllers
  friend void PrintTo(const SleepCase &C, std::ostream *Os) { *Os << C.Name; }
};

class UsbcSleepEntryTest : public UsbcSleepPolicyTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(UsbcSleepEntryTest, AppliesTheSettings) {
  const SleepCase &C = GetParam();
  Usbc.FactoryFlags = C.Factory;
  MaxPowerSavings = {C.MaxSavings};
  PortImplementation[EX_USB_IMPL_FIRST_USBC] = C.FirstImplemented;
  PortConfig[EX_USB_CONFIG_FIRST_USBC] = C.FirstKept;
  Start(0x03);
  EXPECT_EQ(OsSleep(C.SleepType).Kind, C.End);
  EXPECT_EQ(PortOffs(0), C.Offs0);
  EXPECT_EQ(PortOffs(1), C.Offs1);
  EXPECT_EQ(ControlBytes(), C.Control);
  // A port switched off is command 0 on that port, then the configuration value 4.
  Commands Expected0;
  for (auto [Port, Value] : C.Offs0) Expected0.push_back({Port, USBC_SLEEP_COMMAND_PORT_OFF});
  EXPECT_EQ(CommandsOf(0), Expected0);
}

constexpr uint8_t kOff = USBC_SLEEP_CONFIG_PORT_OFF;
const auto S3 = AcpiIoRegs::kSleepS3;
const auto S4 = AcpiIoRegs::kSleepS4;
const auto S5 = AcpiIoRegs::kSleepS5;
using End = Host::BootEndKind;

INSTANTIATE_TEST_SUITE_P(
    Settings, UsbcSleepEntryTest,
    ::testing::Values(
        // The board's defaults: every port implemented and kept powered.
        SleepCase{"S3Kept", S3, End::SleepS3, {0, 0}, 0, 1, 1, {}, {}, {3, 3}},
        SleepCase{"S3FactoryOff", S3, End::SleepS3, {0, 1}, 0, 1, 1, {{0, kOff}, {1, kOff}}, {{0, kOff}, {1, kOff}},
                  {3, 3}},
        SleepCase{"S3FirstNotKept", S3, End::SleepS3, {0, 0}, 0, 1, 0, {{0, kOff}}, {}, {3, 3}},
        SleepCase{"S3FirstNotImplemented", S3, End::SleepS3, {0, 0}, 0, 0, 0, {}, {}, {3, 3}},
        SleepCase{"S3NoFactoryVariable", S3, End::SleepS3, {}, 0, 1, 0, {}, {}, {3, 3}},
        SleepCase{"S4Kept", S4, End::SleepS4, {0, 0}, 0, 1, 1, {}, {}, {3, 3}},
        SleepCase{"S4FirstNotKept", S4, End::SleepS4, {0, 0}, 0, 1, 0, {}, {}, {2, 3}},
        SleepCase{"S4Factory", S4, End::SleepS4, {1, 0}, 0, 1, 1, {}, {}, {0, 0}},
        SleepCase{"S5MaxSavings", S5, End::Shutdown, {0, 0}, 1, 1, 1, {}, {}, {0, 0}},
        SleepCase{"S5FirstNotKept", S5, End::Shutdown, {0, 0}, 0, 1, 0, {}, {}, {2, 3}},
        SleepCase{"S5NoFactoryVariable", S5, End::Shutdown, {}, 1, 1, 1, {}, {}, {3, 3}}),
    [](const ::testing::TestParamInfo<SleepCase> &Info) { return std::string(Info.param.Name); });

// ---- with the port policy loaded first ----------------------------------------------------

class UsbcBothPoliciesTest : public UsbcPolicyTest {
protected:
  void Start() {
    StartBoard();
    ASSERT_EQ(Enter(UsbcPortEntry), EFI_SUCCESS);
    ASSERT_EQ(Enter(UsbcSleepPolicyEntry), EFI_SUCCESS);
    Controller(0).SetReg(PdRegs::kCapability, {0});
    Controller(1).SetReg(PdRegs::kCapability, {0});
  }
};

TEST_F(UsbcBothPoliciesTest, LoadLeavesBothKeepPoweredBitsSet) {
  Start();
  EXPECT_EQ(ControlBytes(), (Bytes{0x03, 0x03}));
  EXPECT_EQ(Ec->Ram(UsbcEcRegs::kPortState), 0xBF);
}

// The sleep policy's settings have the last word over the port policy's.
TEST_F(UsbcBothPoliciesTest, S3SwitchesTheUnkeptPortOffAfterThePortPolicyPoweredIt) {
  PortConfig[EX_USB_CONFIG_FIRST_USBC] = 0;
  Start();
  Firmware->AdapterGone();  // every port off, so the port policy powers them again at S3
  Forget();
  EXPECT_EQ(OsSleep(AcpiIoRegs::kSleepS3).Kind, Host::BootEndKind::SleepS3);
  EXPECT_EQ(CommandsOf(0), (Commands{{0, PdRegs::kCommandPortOn}, {0, USBC_SLEEP_COMMAND_PORT_OFF}}));
  EXPECT_EQ(CommandsOf(1), (Commands{{0, PdRegs::kCommandPortOn}}));
  EXPECT_EQ(WritesTo(0, PdRegs::PortRegister(0, PdRegs::kPortConfig)),
            (std::vector<Bytes>{{PdRegs::kConfigPortOn}, {USBC_SLEEP_CONFIG_PORT_OFF}}));
  EXPECT_TRUE(Firmware->AuxPortPowered());
}

TEST_F(UsbcBothPoliciesTest, S5WithMaxSavingsLeavesNoPortPowered) {
  MaxPowerSavings = {1};
  Start();
  Firmware->RaiseSource(2, UsbcEcRegs::kSourcePortsOff);
  EXPECT_EQ(OsSleep(AcpiIoRegs::kSleepS5).Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(ControlBytes(), (Bytes{0x00, 0x00}));
  EXPECT_FALSE(Firmware->AuxPortPowered());
}

TEST_F(UsbcBothPoliciesTest, S4WithTheDefaultsKeepsEveryPortPowered) {
  Start();
  EXPECT_EQ(OsSleep(AcpiIoRegs::kSleepS4).Kind, Host::BootEndKind::SleepS4);
  EXPECT_EQ(ControlBytes(), (Bytes{0x03, 0x03}));
  EXPECT_TRUE(Firmware->AuxPortPowered());
  EXPECT_EQ(Ec->Ram(UsbcEcRegs::kPortState), 0xBF);
}

}  // namespace
