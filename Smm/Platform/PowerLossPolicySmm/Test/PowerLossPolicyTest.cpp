// The power-loss policy armed and disarmed as the platform calls it, with the
// setup option read at every Arm.
#include <Testing/PlatformSmmFixture.h>

#include <Guid/SetupOptionsVariable.h>
#include <Protocol/PowerLossPolicy.h>

#include <optional>

// Checks which port and PWRM register values the power-loss driver leaves behind when it arms and
// disarms on an emulated platform. A test sets the setup variable, loads the driver, seeds
// registers and calls through Policy, which is null until Load has run. The driver looks for the
// power-management controller only at entry, so that must be settled before Load, while the option
// and the Super-I/O base may change between calls.
EFI_STATUS EFIAPI PowerLossPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr uint16_t kRuntimeBase = 0xA30;  // the board's Super-I/O runtime block

class PowerLossPolicyTest : public PlatformSmmTest {
protected:
  void Load() {
    ASSERT_EQ(Enter(PowerLossPolicyEntry), EFI_SUCCESS);
    Policy = Smm<POWER_LOSS_POLICY_PROTOCOL>(gPowerLossPolicyProtocolGuid);
    ASSERT_NE(Policy, nullptr);
  }
  // An absent value is written with size 0, which deletes a UEFI variable, so the driver cannot
  // read the option and sets the stay-off bit.
  void SetAfterPowerLoss(std::optional<uint8_t> Value) {
    EFI_GUID Guid = gSetupOptionsVariableGuid;
    uint8_t Byte = Value.value_or(0);
    M->variables().SetVariable(u"AfterPowerLoss", &Guid,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                               Value ? 1 : 0, &Byte);
  }
  // The driver reads both registers again on every Arm and Disarm, so a new base needs no second
  // Load; 0xFFFC is stored as 0xFF and 0xFC.
  void SetRuntimeBase(uint16_t Base) {
    Sio->SetRegister(0x1C, 0x60, uint8_t(Base >> 8));
    Sio->SetRegister(0x1C, 0x61, uint8_t(Base));
  }
  // Offsets count from the PWRM base as in the driver, but the emulated block begins at 0x30, so
  // 0x34 becomes 4.
  uint32_t Pwrm(uint32_t Offset) { return uint32_t(H->pwrmPowerPolicy().Get(Offset - 0x30, 4)); }
  void SetPwrm(uint32_t Offset, uint32_t Value) { H->pwrmPowerPolicy().Set(Offset - 0x30, 4, Value); }
  uint8_t Runtime(uint32_t Offset) { return Sio->BlockRead(Host::SuperIo::Block::Runtime, Offset); }
  void SetRuntime(uint32_t Offset, uint8_t Value) { Sio->BlockWrite(Host::SuperIo::Block::Runtime, Offset, Value); }
  POWER_LOSS_POLICY_PROTOCOL *Policy = nullptr;
};

struct ArmCase {
  const char *Name;
  std::optional<uint8_t> AfterPowerLoss;
  bool StayOff;  // PWRM + 0x34 bit 2 after Arm
  friend void PrintTo(const ArmCase &C, std::ostream *Os) { *Os << C.Name; }
};

class PowerLossArmTest : public PowerLossPolicyTest, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(PowerLossArmTest, ArmSetsTheRuntimeBitsAndThePwrmPolicyFromTheSetting) {
  SetAfterPowerLoss(GetParam().AfterPowerLoss);
  Load();
  // Bit 2 starts opposite to the expected result, so Arm has to change it, while bit 0 must
  // survive.
  SetPwrm(0x34, GetParam().StayOff ? 0x00000001 : 0x00000005);
  SetPwrm(0x30, 0x00000100);
  SetRuntime(4, 0x01);
  SetRuntime(5, 0x00);
  M->trace().Clear();

  Policy->Arm();

  EXPECT_EQ(Pwrm(0x34), GetParam().StayOff ? 0x00000005u : 0x00000001u);
  EXPECT_EQ(Pwrm(0x30), 0x0000C100u);
  EXPECT_EQ(Runtime(5), 0x51);
  EXPECT_EQ(Runtime(4), 0x83);
  // Each bit group is set in its own step, in order.
  EXPECT_EQ(PortWrites(kRuntimeBase + 5), (std::vector<uint32_t>{0x10, 0x51}));
  EXPECT_EQ(PortWrites(kRuntimeBase + 4), (std::vector<uint32_t>{0x03, 0x83}));
}

// Only the value 1 clears the stay-off bit; 0, 2 and a missing variable all set it.
INSTANTIATE_TEST_SUITE_P(Setting, PowerLossArmTest,
                         ::testing::Values(ArmCase{"PowerOn", 1, false}, ArmCase{"StayOff", 0, true},
                                           ArmCase{"LastState", 2, true}, ArmCase{"NoVariable", std::nullopt, true}),
                         [](const ::testing::TestParamInfo<ArmCase> &Info) { return std::string(Info.param.Name); });

TEST_F(PowerLossPolicyTest, DisarmClearsTheRuntimeBitsButBitSevenAndThePwrmPolicy) {
  SetAfterPowerLoss(0);
  Load();
  Policy->Arm();
  SetRuntime(4, 0xFF);
  SetRuntime(5, 0xFF);
  Policy->Disarm();
  // 0xFF masked with 0xBF gives 0xBF, and masking that with 0x40 leaves 0.
  EXPECT_EQ(Runtime(5), 0x00);
  EXPECT_EQ(Runtime(4), 0x80);
  EXPECT_EQ(Pwrm(0x34) & 0x04, 0u);
  EXPECT_EQ(Pwrm(0x30) & 0xC000, 0u);
  // Armed again, the setting is read again.
  SetAfterPowerLoss(1);
  Policy->Arm();
  EXPECT_EQ(Pwrm(0x34) & 0x04, 0u);
  EXPECT_EQ(Pwrm(0x30) & 0xC000, 0xC000u);
}

TEST_F(PowerLossPolicyTest, AnUnusableRuntimeBaseIsLeftAloneWhileThePwrmPolicyIsStillSet) {
  SetAfterPowerLoss(1);
  Load();
  SetPwrm(0x34, 0x04);
  for (uint16_t Base : {uint16_t(0x0000), uint16_t(0xFFFC)}) {
    SetRuntimeBase(Base);
    M->trace().Clear();
    Policy->Arm();
    Policy->Disarm();
    // Disarm cleared the PWRM enable bits, so this last Arm has to set them for the checks below.
    Policy->Arm();
    for (const auto &E : M->trace().Select({Host::TraceKind::Io})) {
      if (!E.Write) continue;
      // No write lands on the low ports (0 + 4, a wrapped 0xFFFC + 5) or at the top of the I/O space.
      EXPECT_FALSE(E.Address < 0x10 || E.Address >= 0xFFF0) << std::hex << Base << ": " << E.ToText();
    }
    EXPECT_EQ(Pwrm(0x34) & 0x04, 0u) << std::hex << Base;
    EXPECT_EQ(Pwrm(0x30) & 0xC000, 0xC000u) << std::hex << Base;
  }
}

TEST_F(PowerLossPolicyTest, WithoutThePowerManagementControllerOnlyTheSuperIoIsSet) {
  // This has to precede Load, because the entry reads the vendor id once and then keeps a PWRM
  // base of 0.
  H->pmc().SetFixed(0x00, 0xFFFFFFFF);  // vendor id reads 0xFFFF: the function is absent
  SetAfterPowerLoss(1);
  Load();
  SetPwrm(0x34, 0x04);
  H->pwrmPowerPolicy().ClearWrites();
  Policy->Arm();
  Policy->Disarm();
  EXPECT_TRUE(H->pwrmPowerPolicy().Writes().empty());
  // With the PWRM block in use, option 1 would have cleared this bit.
  EXPECT_EQ(Pwrm(0x34), 0x04u);
  EXPECT_EQ(Runtime(4), 0x80);
}

}  // namespace
