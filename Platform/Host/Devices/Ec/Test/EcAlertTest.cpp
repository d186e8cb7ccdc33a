// The EC alert line and its SMI through the hub's SMI model.
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Library/IoLib.h>
#include <Register/AcpiIoRegs.h>

#include <RuleViolations.h>

#include <gtest/gtest.h>

using namespace Host;

namespace {

class EcAlertTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (SmmCore::Exists()) SmmCore::Destroy();
    M = &Machine::Create(BoardProfile::Default());
    H = &InstallHub(*M, HubProfile::Named("default"));
    Core = &SmmCore::Create();
    Smi = &InstallHubSmi(*M, *H);
    Models = InstallEcSio(*M, Smi);
    Ec = Models.Ec;
    Sio = Models.Sio;
    gSelf = this;
    EFI_HANDLE Handle = nullptr;
    Core->Smst()->SmiHandlerRegister(RootHandler, nullptr, &Handle);
  }
  void TearDown() override {
    gSelf = nullptr;
    SmmCore::Destroy();
  }
  // GBL_SMI_EN, EOS and the eSPI slave SMI enable.
  void EnableEcSmi() { IoWrite32(SmiEnable(), AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kEndOfSmi | AcpiIoRegs::kEspiSlaveSmi); }
  void SetEos() { IoWrite32(SmiEnable(), IoRead32(SmiEnable()) | AcpiIoRegs::kEndOfSmi); }
  UINTN SmiEnable() const { return H->Profile().AcpiBase + AcpiIoRegs::kSmiEnable; }
  UINTN SmiStatus() const { return H->Profile().AcpiBase + AcpiIoRegs::kSmiStatus; }

  // The handler does what OnSmi says, then sets EOS as a dispatcher does.
  static EFI_STATUS EFIAPI RootHandler(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
    gSelf->Handled++;
    if (gSelf->OnSmi) gSelf->OnSmi();
    gSelf->SetEos();
    return EFI_SUCCESS;
  }

  static inline EcAlertTest *gSelf = nullptr;
  Machine *M = nullptr;
  Hub *H = nullptr;
  SmmCore *Core = nullptr;
  HubSmi *Smi = nullptr;
  EcSio Models;
  EmbeddedController *Ec = nullptr;
  SuperIo *Sio = nullptr;
  int Handled = 0;
  std::function<void()> OnSmi;
};

}  // namespace

TEST_F(EcAlertTest, AlertFollowsEnabledStatusAndTheSuperIoLatch) {
  std::vector<bool> Levels;
  Ec->OnAlertChanged([&](bool Level) { Levels.push_back(Level); });
  Ec->SetAlertStatus(0x40);
  EXPECT_FALSE(Ec->AlertAsserted());  // not enabled
  Ec->SetRam(0xCC4, 0x40);
  EXPECT_FALSE(Ec->AlertAsserted());  // EC alerts to SMM off (bit 7)
  Ec->SetRam(0xCC4, 0xC0);
  EXPECT_TRUE(Ec->AlertAsserted());
  // The host clears the status by writing the bit back as 1.
  IoWrite8(0x9FF, 0x0C);
  IoWrite8(0x9C0, 0x40);
  EXPECT_EQ(Ec->Ram(0xCC0), 0x00);
  EXPECT_FALSE(Ec->AlertAsserted());
  // A Super-I/O event raises the alert whatever the EC enables say.
  Ec->SetRam(0xCC4, 0x00);
  Sio->RaiseSerialEvent(0x20, 0x2F8);
  EXPECT_TRUE(Ec->AlertAsserted());
  Sio->SetRegister(8, 0xF7, 0);
  EXPECT_EQ(Levels, (std::vector<bool>{true, false, true, false}));
}

TEST_F(EcAlertTest, AlertRaisesTheEspiSlaveSmiUntilTheHandlersClearTheirBits) {
  EnableEcSmi();
  std::vector<uint8_t> Slot;
  OnSmi = [&] {
    EXPECT_NE(IoRead32(SmiStatus()) & AcpiIoRegs::kEspiSlaveSmi, 0u);
    Slot = {Ec->Ram(0xFF8), Ec->Ram(0xFFA), Ec->Ram(0xFFB)};
    // The handler takes the event and acknowledges its bit.
    Ec->HostWriteRam(0xFF8, 0, EmbeddedController::Via::Window);
    Sio->SetRegister(8, 0xF7, Sio->Latch() & ~0x80);
  };
  Ec->RaiseEcEvent(3, 0x42, 1);
  EXPECT_EQ(Handled, 1);
  EXPECT_EQ(Slot, (std::vector<uint8_t>{3, 0x42, 1}));
  EXPECT_FALSE(Ec->AlertAsserted());
  EXPECT_EQ(IoRead32(SmiStatus()) & AcpiIoRegs::kEspiSlaveSmi, 0u);

  // Without SMI_EN bit 28 the line is only visible in the status.
  IoWrite32(SmiEnable(), AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kEndOfSmi);
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Handled, 1);
  EXPECT_TRUE(Ec->AlertAsserted());
}

TEST_F(EcAlertTest, AnEventLatchedDuringTheSmiComesAsAnotherSmiAfterIt) {
  EnableEcSmi();
  OnSmi = [&] {
    uint8_t Latch = Sio->Latch();
    if (Handled == 1) Sio->RaiseSerialEvent(0x40, 0x3F8);  // arrives while the handler runs
    Sio->SetRegister(8, 0xF7, Latch == 0x80 ? (Sio->Latch() & ~0x80) : (Sio->Latch() & ~Latch));
  };
  Ec->RaiseEcEvent(2);
  EXPECT_EQ(Handled, 2);
  EXPECT_EQ(Sio->Latch(), 0);
}

TEST_F(EcAlertTest, AHandlerThatNeverClearsItsBitDoesNotHangTheMachine) {
  EnableEcSmi();
  Ec->SetRam(0xCC4, 0xC4);
  Ec->SetAlertStatus(0x04);
  EXPECT_EQ(Handled, int(2 + kSmiStormRepeats));
  EXPECT_GT(Smi->SuppressedSmis(), 0u);
  std::vector<std::string> Violations = TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the hub's SMI still asserted", 0), 0u) << Violations[0];
}
