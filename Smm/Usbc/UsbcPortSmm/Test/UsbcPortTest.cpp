// UsbcPortSmm on the simulated board: the set-up at load over board id and
// adapter class, the port switches, the EC's USB-C alerts as the EC model
// raises them, the EC events and the S4/S5 policy as the OS enters them.
#include "UsbcPolicyFixture.h"

#include "UsbcPort.h"

#include <Guid/UsbcPortVariables.h>
#include <Protocol/PdEventQueue.h>
#include <Register/AddressMap.h>
#include <Register/PmcRegs.h>
#include <RuleViolations.h>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace UsbcEcRegs;

class UsbcPortTest : public UsbcPolicyTest {
protected:
  // The board, then the driver.
  void Start(uint32_t Variant0 = 1, uint32_t Variant1 = 1, bool With8Bit = true) {
    StartBoard(Variant0, Variant1, With8Bit);
    ASSERT_EQ(Enter(UsbcPortEntry), EFI_SUCCESS);
  }
  const USBC_PORT_STATE &State() { return *UsbcPortState(); }
  // Every port released: keep-powered bit 0 cleared on the 16-bit controllers
  // (for each of their ports), command 17 to the 8-bit one, every port bit
  // gone and the auxiliary port switched off with its supply cut.
  void ExpectReleased(uint16_t ServedSource) {
    EXPECT_EQ(WritesTo(0, PdRegs::kControl), (std::vector<Bytes>{{0x02}, {0x02}}));
    EXPECT_EQ(CommandsOf(2), (Commands{{0, USBC_COMMAND_PORT_RELEASE}}));
    EXPECT_EQ(State().PortFlags8Bit, 0);
    EXPECT_EQ(Ec->Ram(kPortState), 0x80);
    EXPECT_EQ(Gpio(UsbcGpioPorts::kAuxPortPower) & UsbcGpioPorts::kAuxPortPowerBit, 0);
    EXPECT_EQ(Gpio(UsbcGpioPorts::kAuxPortEnable) & UsbcGpioPorts::kAuxPortEnableBit, 0);
    EXPECT_EQ(Ec->Ram(ServedSource), 0);
  }
  // Lets the alert sources act on every port: no port reports itself in use.
  void PortsIdle() {
    Controller(0).SetReg(PdRegs::kCapability, {0});
    Controller(1).SetReg(PdRegs::kCapability, {0});
  }
};

// ---- set-up at load ------------------------------------------------------------------

struct EntryCase {
  const char *Name;
  uint8_t BoardId;
  uint8_t ClassSource;      // PCD 7
  uint8_t ClassByte;        // EC 0xCD3
  bool Pin;                 // GPIO 0xA23 bit 7
  uint16_t Regular;         // PCD 8
  uint16_t ExpectedClass;
  int ExpectedE6d;          // -1: no table written
  uint32_t ExpectedState;
  friend void PrintTo(const EntryCase &C, std::ostream *Os) { *Os << C.Name; }
};

class UsbcPortEntryTest : public UsbcPortTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(UsbcPortEntryTest, ChoosesTheInitTableAndBoardState) {
  const EntryCase &C = GetParam();
  Usbc.EcBoardId = C.BoardId;
  Usbc.ClassSource = C.ClassSource;
  Usbc.AdapterClass = C.ClassByte;
  Usbc.AdapterPinHigh = C.Pin;
  Usbc.ClassRegular = C.Regular;
  Start();
  EXPECT_EQ(State().AdapterClass, C.ExpectedClass);
  EXPECT_EQ(State().BoardState, C.ExpectedState);
  EXPECT_EQ((Gpio(UsbcGpioPorts::kAdapterHighClass) & UsbcGpioPorts::kAdapterHighClassBit) != 0,
            C.ExpectedState == USBC_BOARD_STATE_HIGH_CLASS);
  if (C.ExpectedE6d < 0) {
    EXPECT_EQ(Firmware->InitTablesTaken(), 0u);
    EXPECT_TRUE(EcWritesTo(kInitTableGate).empty());
    EXPECT_TRUE(EcWritesTo(kInitE6d).empty());
    return;
  }
  // Written behind the gate, taken once when the gate opened again.
  EXPECT_EQ(Firmware->InitTablesTaken(), 1u);
  EXPECT_EQ(Firmware->UngatedTableWrites(), 0u);
  EXPECT_EQ(EcWritesTo(kInitTableGate), (Bytes{0x00, 0x01}));
  const auto &Taken = Firmware->TakenTable();
  EXPECT_EQ(Taken[5], C.ExpectedE6d);
  if (C.ExpectedE6d == 0xC8) {
    EXPECT_EQ(Taken, (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0xC8, 0, 0}));
  } else {
    EXPECT_EQ(Taken, (std::array<uint8_t, 8>{0x80, 3, 7, 7, 2, uint8_t(C.ExpectedE6d), 0x80, 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UsbcPortEntryTest,
    ::testing::Values(
        // PCDs: low 45, mid 90, high 135; regular 65 unless given.
        EntryCase{"Board0Mid", 0, 0, 0x81, false, 65, 90, 0xA7, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board0High", 0, 0, 0xC1, false, 65, 135, 0xC8, USBC_BOARD_STATE_HIGH_CLASS},
        EntryCase{"Board0Low", 0, 0, 0x41, false, 65, 45, -1, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board0NoAdapter", 0, 0, 0x80, false, 65, 0xFFFF, -1, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board1Mid", 1, 0, 0x81, false, 65, 90, 0xAF, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board8PinHigh", 8, 1, 0, true, 65, 90, 0xAF, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board8PinLow", 8, 1, 0, false, 65, 45, -1, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board8FixedMid", 8, 2, 0, false, 65, 90, 0xAF, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"Board5Mid", 5, 0, 0x81, false, 65, 90, -1, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"UnknownSource", 0, 3, 0x81, false, 65, 0, -1, USBC_BOARD_STATE_OTHER_CLASS},
        EntryCase{"RegularClass", 0, 0, 0x81, false, 90, 90, 0xA7, USBC_BOARD_STATE_REGULAR_CLASS}),
    [](const ::testing::TestParamInfo<EntryCase> &Info) { return std::string(Info.param.Name); });

TEST_F(UsbcPortTest, SetupProgramsLimitEcControllersAndPortState) {
  Controller(1).SetReg(PdRegs::kControl, {0x01});  // already kept powered: not written
  Ec->SetRam(kSourcePower, 0x55);
  Start(1, 0);
  // Bit 15 clear, the normal limit in bits 14:0, the rest untouched; the reduced one for the EC.
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100000208ull);
  EXPECT_EQ(Ec->Ram(kReducedLimitHigh), 0x01);
  EXPECT_EQ(Ec->Ram(kReducedLimitLow), 0x18);
  // Keep-powered bit 0 on the 16-bit controllers: by the set-up unless it
  // reads 1 already, then again as each port is switched on.
  EXPECT_EQ(WritesTo(0, PdRegs::kControl), (std::vector<Bytes>{{0x01}, {0x01}}));
  EXPECT_EQ(WritesTo(1, PdRegs::kControl), (std::vector<Bytes>{{0x01}}));
  // The 8-bit controller: its address reset at set-up and again at its first power-up, then command 2.
  EXPECT_EQ(WritesTo(2, PdRegs::kAddress), (std::vector<Bytes>{{0x52, 0x01}, {0x52, 0x01}}));
  EXPECT_EQ(CommandsOf(2), (Commands{{0, USBC_COMMAND_PORT_ON}}));
  // Port 0 of each 16-bit controller switched on; port 1 (variant member 1 = 0) untouched.
  for (size_t I = 0; I < 2; I++) {
    EXPECT_EQ(CommandsOf(I), (Commands{{0, USBC_COMMAND_PORT_ON}})) << I;
    EXPECT_EQ(WritesTo(I, PdRegs::PortRegister(0, PdRegs::kPortConfig)), (std::vector<Bytes>{{USBC_CONFIG_PORT_ON}}));
    EXPECT_TRUE(WritesTo(I, PdRegs::PortRegister(1, PdRegs::kPortConfig)).empty());
  }
  // 0xBF less the second controller's bits (variant member 1 is not 1).
  EXPECT_EQ(Ec->Ram(kPortState), 0xBC);
  EXPECT_EQ(State().PortFlags8Bit, USBC_PORT8_ADDRESS_SET | USBC_PORT8_POWERED);
  EXPECT_TRUE(Firmware->AuxPortPowered());
  // The alert sources cleared and enabled; USB-C and EC alerts reach SMM.
  EXPECT_EQ(Ec->Ram(kSourcePower), 0);
  EXPECT_EQ(Ec->Ram(SourceEnable(0)), 0x0E);
  EXPECT_EQ(Ec->Ram(SourceEnable(1)), 0x06);
  EXPECT_EQ(Ec->Ram(SourceEnable(2)), 0x06);
  EXPECT_EQ(Ec->Ram(kAlertEnable) & kAlertSources, kAlertSources);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kAlertEnable) & PdEcRegs::kAlertToSmm, PdEcRegs::kAlertToSmm);
  // The fixture's event taker, then the policy's two.
  ASSERT_EQ(Host::PlatformSmm().EcCallbacks.size(), 3u);
  EXPECT_EQ(Host::PlatformSmm().EcCallbacks[1].second, EC_EVENT_CONTEXT_ALERT);
  EXPECT_EQ(Host::PlatformSmm().EcCallbacks[2].second, EC_EVENT_CONTEXT_ALERT);
  EXPECT_FALSE(Ec->AlertAsserted());
}

class UsbcPortWithoutOsTest : public UsbcPortTest {
protected:
  bool WithOsEventSignal() const override { return false; }
};

TEST_F(UsbcPortWithoutOsTest, NothingIsDone) {
  StartBoard();
  EXPECT_EQ(Enter(UsbcPortEntry), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware->InitTablesTaken(), 0u);
  EXPECT_EQ(Host::PlatformSmm().EcCallbacks.size(), 1u) << "the fixture's event taker alone";
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100008123ull);
}

TEST_F(UsbcPortTest, PortEventsReachTheEcOnlyWhileTheOsWantsThem) {
  Host::PlatformSmm().OsEventArmed = false;
  Start();
  EXPECT_TRUE(EcWritesTo(PdEcRegs::kEventKind).empty());
  EXPECT_EQ(Sio->Latch() & 0x80, 0);

  Host::PlatformSmm().OsEventArmed = true;
  PortsIdle();
  Forget();
  Firmware->AdapterGone();
  // Each switch of a controller as a kind-3 event (its address, port 0; the
  // 16-bit controllers are switched for each of their two ports), the
  // auxiliary port as kind 2, each taken from the slot in its own alert.
  EXPECT_EQ(EcWritesTo(PdEcRegs::kEventAddress), (Bytes{0x40, 0x40, 0x42, 0x42, 0x08}));
  using Event = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(TakenEvents,
            (std::vector<Event>{{3, 0x40}, {3, 0x40}, {3, 0x42}, {3, 0x42}, {3, 0x08}, {2, 0}}));
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(Sio->Latch() & 0x80, 0);
}

// ---- alerts --------------------------------------------------------------------------------

TEST_F(UsbcPortTest, AdapterGoneSwitchesEveryIdlePortOff) {
  Start();
  PortsIdle();
  Ec->SetRam(PdEcRegs::kForwarding, 0x10);
  Ec->SetRam(kAlertHold, 0x01);
  uint8_t Alerts = Ec->Ram(kAlertCounter), BitOne = Ec->Ram(BitCounter(1));
  Forget();
  Firmware->AdapterGone();
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100008208ull);
  // The port state is kept per controller: the off path runs for port 0 and
  // again for port 1 while the controller's enable bit stays set.
  const Commands TwiceOff = {{0, USBC_COMMAND_PORT_OFF}, {0, USBC_COMMAND_PORT_OFF}};
  EXPECT_EQ(CommandsOf(0), TwiceOff);
  EXPECT_EQ(CommandsOf(1), TwiceOff);
  EXPECT_EQ(CommandsOf(2), (Commands{{0, USBC_COMMAND_PORT_OFF}}));
  EXPECT_EQ(WritesTo(0, PdRegs::PortRegister(0, PdRegs::kPortConfig)),
            (std::vector<Bytes>{{USBC_CONFIG_PORT_OFF}, {USBC_CONFIG_PORT_OFF}}));
  // Powered bits and the auxiliary port's enable gone; the enables of the controllers' ports kept.
  EXPECT_EQ(Ec->Ram(kPortState), USBC_PORT_SECOND_ENABLED | USBC_PORT_FIRST_ENABLED | USBC_PORT_AUX_POWERED | 0x80);
  EXPECT_EQ(State().PortFlags8Bit, USBC_PORT8_ADDRESS_SET);
  EXPECT_FALSE(Firmware->AuxPortPowered());
  EXPECT_EQ(Ec->Ram(kLastSource), 0x60);
  EXPECT_EQ(Ec->Ram(kLastSourceBits), 0x02);
  EXPECT_EQ(Ec->Ram(BitCounter(1)), uint8_t(BitOne + 1));
  EXPECT_EQ(Ec->Ram(kSourcePower), 0);
  EXPECT_EQ(Ec->Ram(kAlertStatus), 0);
  EXPECT_GT(uint8_t(Ec->Ram(kAlertCounter) - Alerts), 0);
  // Forwarding and the hold bit were cleared while the loop worked, then put back.
  EXPECT_EQ(EcWritesTo(PdEcRegs::kForwarding).front(), 0x00);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding), 0x10);
  EXPECT_EQ(EcWritesTo(kAlertHold), (Bytes{0x00, 0x01}));
  EXPECT_FALSE(Ec->AlertAsserted());
}

TEST_F(UsbcPortTest, APortInUseKeepsItsPower) {
  Start();
  PortsIdle();
  Controller(0).SetReg(PdRegs::kCapability, {0x44});  // both ports of the first controller in use
  Controller(1).SetReg(PdRegs::kCapability, {0x40});  // port 1 of the second in use, port 0 idle
  Forget();
  Firmware->AdapterGone();
  EXPECT_TRUE(CommandsOf(0).empty());
  EXPECT_EQ(CommandsOf(1), (Commands{{0, USBC_COMMAND_PORT_OFF}}));
  EXPECT_EQ(Ec->Ram(kPortState) & USBC_PORT_FIRST_POWERED, USBC_PORT_FIRST_POWERED);
  EXPECT_EQ(Ec->Ram(kPortState) & USBC_PORT_SECOND_POWERED, 0);
}

TEST_F(UsbcPortTest, PowerComesBackOnlyWhenTheEcAllowsIt) {
  Start();
  PortsIdle();
  Firmware->AdapterGone();
  Forget();
  Firmware->PowerBack(false);
  EXPECT_TRUE(CommandsOf(0).empty());
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100008208ull);
  EXPECT_EQ(Ec->Ram(kSourcePowerBack), 0);  // served and cleared all the same

  Firmware->PowerBack(true);
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100000208ull);
  for (size_t I = 0; I < 2; I++) EXPECT_EQ(CommandsOf(I), (Commands{{0, USBC_COMMAND_PORT_ON}})) << I;
  // The 8-bit controller kept its address: command 2 without another reset.
  EXPECT_EQ(CommandsOf(2), (Commands{{0, USBC_COMMAND_PORT_ON}}));
  EXPECT_TRUE(WritesTo(2, PdRegs::kAddress).empty());
  EXPECT_EQ(Ec->Ram(kPortState), 0xBF);
  EXPECT_TRUE(Firmware->AuxPortPowered());
  EXPECT_EQ(Ec->Ram(kLastSource), 0x61);
}

TEST_F(UsbcPortTest, ReducedPowerReleasesThePorts) {
  Start();
  PortsIdle();
  Controller(0).SetReg(PdRegs::kControl, {0x03});
  Forget();
  Firmware->PowerReduced();
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100008118ull);
  ExpectReleased(kSourcePower);
}

TEST_F(UsbcPortTest, PortsSourceReleasesThePorts) {
  Start();
  PortsIdle();
  Controller(0).SetReg(PdRegs::kControl, {0x03});
  Forget();
  Firmware->RaiseSource(2, kSourcePortsRelease);
  EXPECT_EQ(PowerLimitMsr(), 0x0000000100000208ull);
  ExpectReleased(kSourcePorts);
}

TEST_F(UsbcPortTest, DisabledSourceBitsDoNothing) {
  Start();
  PortsIdle();
  Forget();
  // 0xE62 bit 3 is not in its enable mask: no alert, nothing switched.
  Firmware->RaiseSource(2, 0x08);
  EXPECT_FALSE(Ec->AlertAsserted());
  EXPECT_TRUE(CommandsOf(0).empty());
  // With a real alert beside it, the disabled bit is neither counted nor served.
  uint8_t BitThree = Ec->Ram(BitCounter(3));
  Firmware->RaiseSource(2, 0x02);
  EXPECT_EQ(Ec->Ram(kLastSourceBits), 0x02);
  EXPECT_EQ(Ec->Ram(BitCounter(3)), BitThree);
}

TEST_F(UsbcPortTest, ForcedPowerOffEndsTheBootInS5) {
  Start();
  uint16_t AcpiBase = H->Profile().AcpiBase;
  size_t From = M->trace().Events().size();
  auto End = Run([&] { Firmware->ForcedPowerOff(); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(Ec->Ram(kLedPattern0), 19);
  EXPECT_EQ(Ec->Ram(kLedPattern1), 4);
  EXPECT_EQ(Ec->Ram(kLedPattern2), 20);
  // The PMC's ACPI decode, and the power button's way to S5 through the ACPI block it decodes.
  EXPECT_EQ(M->router().PciRead(Host::PciFunction{0, 31, 2}, PmcRegs::kAcpiControl, 1) & PmcRegs::kAcpiDecodeEnable,
            PmcRegs::kAcpiDecodeEnable);
  // Nothing of it goes to the LPC bridge (0:31.0), which does not decode the ACPI block here.
  constexpr uint64_t kLpc = (31u << 3) << 12;
  const auto &Events = M->trace().Events();
  for (size_t I = From; I < Events.size(); I++) {
    if (Events[I].Kind == Host::TraceKind::Pci && Events[I].Write) {
      EXPECT_NE(Events[I].Address & ~0xFFFull, kLpc) << Events[I].ToText();
    }
  }
  EXPECT_EQ(M->router().IoRead(uint16_t(AcpiBase + AcpiIoRegs::kGpe0Enable), 4), 0u);
  std::vector<uint32_t> Pm1;
  for (uint32_t Value : PortWrites(uint16_t(AcpiBase + AcpiIoRegs::kPm1Control))) Pm1.push_back(Value & (AcpiIoRegs::kSleepTypeField | AcpiIoRegs::kSleepEnable));
  ASSERT_GE(Pm1.size(), 2u);
  EXPECT_EQ(Pm1[0], AcpiIoRegs::SleepType(AcpiIoRegs::kSleepS5));
  EXPECT_EQ(Pm1[1], AcpiIoRegs::SleepType(AcpiIoRegs::kSleepS5) | AcpiIoRegs::kSleepEnable);
  // The trapped SLP_EN went through the sleep entry path: post code 0xE5.
  EXPECT_EQ(PortWrites(AddressMap::kPostCodePort).back(), 0xE5u);
}

TEST_F(UsbcPortTest, AnEcThatKeepsItsStatusSetIsServedInBoundedRounds) {
  Start();
  Host::PlatformSmm().OsEventArmed = false;  // no port events between the alerts
  // The status byte ignores the loop's acknowledge and stays set.
  Ec->SetWriteOneToClear(kAlertStatus, false);
  Ec->SetRam(PdEcRegs::kForwarding, 0x10);
  Forget();
  Firmware->RaiseSource(2, 0x02);
  uint32_t Alerts = uint32_t(EcWritesTo(kAlertCounter).size());
  // Each alert runs the bounded number of rounds; the platform calls the
  // unchanging status a storm and stops re-raising.
  EXPECT_EQ(Alerts, 2u + Host::kSmiStormRepeats);
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the EC alert still asserted", 0), 0u) << Violations[0];
  EXPECT_EQ(EcWritesTo(kLastSource).size(), Alerts * USBC_ALERT_LOOP_ROUNDS);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kForwarding), 0x10);
}

// At load every port is switched before any SMI runs: each switch's event
// waits for the one before it to be taken, instead of overwriting it in the
// EC's single event slot, and each reaches the alert handler in turn.
TEST_F(UsbcPortTest, EveryEventRaisedAtLoadIsTakenInTurn) {
  Start();
  using Event = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(TakenEvents, (std::vector<Event>{{2, 0}, {3, 0x40}, {3, 0x42}, {3, 0x08}}));
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(Sio->Latch() & Host::SuperIo::kEventEc, 0);
}

// A power cycle (S4, S5) keeps EC RAM but not the Super-I/O latch: the
// event a sleep entry left in the slot can never be taken. At load such a
// slot is free again, and the boot's events reach the alert handler.
TEST_F(UsbcPortTest, ASlotLeftWithoutItsLatchIsFreeAtLoad) {
  StartBoard();
  Ec->SetRam(PdEcRegs::kEventKind, 2);
  ASSERT_EQ(Enter(UsbcPortEntry), EFI_SUCCESS);
  using Event = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(TakenEvents, (std::vector<Event>{{2, 0}, {3, 0x40}, {3, 0x42}, {3, 0x08}}));
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(Sio->Latch() & Host::SuperIo::kEventEc, 0);
}

TEST_F(UsbcPortTest, EcEventKindOneRewritesTheInitTable) {
  Start();
  PortsIdle();
  Forget();
  Ec->RaiseEcEvent(1);
  EXPECT_EQ(Firmware->InitTablesTaken(), 2u);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(Sio->Latch() & 0x80, 0);
  // The step that would switch every port off while the board state is 0 never acts.
  EXPECT_NE(State().BoardState, USBC_BOARD_STATE_UNSET);
  for (size_t I = 0; I < 3; I++) EXPECT_TRUE(CommandsOf(I).empty()) << I;
  EXPECT_TRUE(Firmware->AuxPortPowered());
  // A kind outside 1-3 is cleared.
  Ec->RaiseEcEvent(7);
  EXPECT_EQ(Ec->Ram(PdEcRegs::kEventKind), 0);
  EXPECT_EQ(Firmware->InitTablesTaken(), 2u);
}

TEST_F(UsbcPortTest, NamedPowerDeliveryEventsAreReportedToTheEc) {
  Start();
  auto Signal = [&](EFI_GUID Guid) {
    Core->RunInsideSmi([&] {
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(gSmst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
      ASSERT_EQ(gSmst->SmmUninstallProtocolInterface(Handle, &Guid, nullptr), EFI_SUCCESS);
    });
  };
  EXPECT_EQ(Ec->Ram(kPdEventSeen), 0);
  Signal(gPdEventsClearedEventGuid);
  EXPECT_EQ(Ec->Ram(kPdEventSeen), kPdEventsCleared);
  Signal(gPdQueueDrainedEventGuid);
  EXPECT_EQ(Ec->Ram(kPdEventSeen), kPdQueueDrained);
}

// ---- sleep entries ----------------------------------------------------------------------------

struct SleepCase {
  const char *Name;
  uint8_t MaxSavings;
  uint32_t SleepType;
  Host::BootEndKind End;
  bool AuxOn;
  friend void PrintTo(const SleepCase &C, std::ostream *Os) { *Os << C.Name; }
};

class UsbcPortSleepTest : public UsbcPortTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(UsbcPortSleepTest, TheAuxiliaryPortFollowsThePolicy) {
  const SleepCase &C = GetParam();
  MaxPowerSavings = {C.MaxSavings};
  Start();
  PortsIdle();
  Firmware->RaiseSource(2, 0x02);  // the ports and the auxiliary port off
  ASSERT_FALSE(Firmware->AuxPortPowered());
  Forget();
  EXPECT_EQ(OsSleep(C.SleepType).Kind, C.End);
  EXPECT_EQ(Firmware->AuxPortPowered(), C.AuxOn);
  // The controllers' ports are switched on whatever the policy (their power stays with the sleep policy).
  EXPECT_EQ(CommandsOf(0), (Commands{{0, USBC_COMMAND_PORT_ON}}));
}

INSTANTIATE_TEST_SUITE_P(
    States, UsbcPortSleepTest,
    ::testing::Values(SleepCase{"S3", 0, AcpiIoRegs::kSleepS3, Host::BootEndKind::SleepS3, true},
                      SleepCase{"S3MaxSavings", 1, AcpiIoRegs::kSleepS3, Host::BootEndKind::SleepS3, true},
                      SleepCase{"S4", 0, AcpiIoRegs::kSleepS4, Host::BootEndKind::SleepS4, true},
                      SleepCase{"S4MaxSavings", 1, AcpiIoRegs::kSleepS4, Host::BootEndKind::SleepS4, false},
                      SleepCase{"S5", 0, AcpiIoRegs::kSleepS5, Host::BootEndKind::Shutdown, true},
                      SleepCase{"S5MaxSavings", 1, AcpiIoRegs::kSleepS5, Host::BootEndKind::Shutdown, false}),
    [](const ::testing::TestParamInfo<SleepCase> &Info) { return std::string(Info.param.Name); });

TEST_F(UsbcPortTest, PortsNotKeptInS4AndS5KeepTheAuxiliaryPortOff) {
  PortConfig[EX_USB_CONFIG_SLEEP_POWER] = 0;
  Start();
  EXPECT_EQ(State().SleepPolicy[1], 0);
  PortsIdle();
  Firmware->RaiseSource(2, 0x02);
  EXPECT_EQ(OsSleep(AcpiIoRegs::kSleepS5).Kind, Host::BootEndKind::Shutdown);
  EXPECT_FALSE(Firmware->AuxPortPowered());
}

}  // namespace
