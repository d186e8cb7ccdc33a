/** @file
  UsbcPortSmm: owns the power of the USB-C ports. It switches the ports of
  the power-delivery controllers and the auxiliary port on and off, gives the
  EC its parameters for the attached power adapter, sets the processor's
  platform power limit, serves the EC's USB-C alert sources (adapter gone,
  power back, forced power-off), keeps the port-state byte in EC RAM for the
  operating system and applies the sleep-state policy at S3, S4 and S5
  entry. Each change is announced by an EC event (kind 3 for a controller,
  kind 2 for the auxiliary port) through the Super-I/O latch; an event raised
  while EC RAM's one event slot is taken waits for it instead of overwriting
  it, and a slot left taken by a boot before a power cycle (its latch gone
  with the power) is freed at load.

  Two things differ from the alert handling the EC firmware was first paired
  with: the alert loop runs a bounded number of rounds (an EC that keeps its
  status set must not hold the machine in SMM; what is left raises the next
  alert), and the forced power-off reaches the ACPI block through the PMC's
  own registers, where this hub decodes it.
**/
#include "UsbcPort.h"

#include <Guid/UsbcPortVariables.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PcdLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <PcdTokens.h>
#include <Protocol/BoardVariantFlags.h>
#include <Protocol/EcEventRegistration.h>
#include <Protocol/OsEventSignal.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/PdEventQueue.h>
#include <Protocol/SettingsService.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Register/AcpiIoRegs.h>
#include <Register/CpuMsr.h>
#include <Register/PchPciDevices.h>
#include <Register/PdControllerRegs.h>
#include <Register/PmcRegs.h>
#include <Register/UsbcPortRegs.h>

namespace {

using namespace UsbcEcRegs;

// Board 0 with the mid class, board 0 with the high class, boards 1 and 8 with the mid class.
constexpr USBC_EC_INIT_ENTRY kInitBoard0Mid[USBC_EC_INIT_ENTRIES] = {
    {kInitAlertEnable, 0x80}, {kInitEa0, 3}, {kInitEa1, 7}, {kInitEa2, 7},
    {kInitEa3, 2},           {kInitE6d, 0xA7}, {kInitE6f, 0x80}, {kInitEda, 1}};
constexpr USBC_EC_INIT_ENTRY kInitBoard0High[USBC_EC_INIT_ENTRIES] = {
    {kInitAlertEnable, 0}, {kInitEa0, 0}, {kInitEa1, 0}, {kInitEa2, 0},
    {kInitEa3, 0},         {kInitE6d, 0xC8}, {kInitE6f, 0}, {kInitEda, 0}};
constexpr USBC_EC_INIT_ENTRY kInitOtherBoardsMid[USBC_EC_INIT_ENTRIES] = {
    {kInitAlertEnable, 0x80}, {kInitEa0, 3}, {kInitEa1, 7}, {kInitEa2, 7},
    {kInitEa3, 2},           {kInitE6d, 0xAF}, {kInitE6f, 0x80}, {kInitEda, 1}};

// The board's PCD values, read once at load.
struct UsbcPcds {
  UINT16 ClassLow, ClassMid, ClassHigh;
  UINT8 ClassSource;
  UINT16 ClassRegular;
  UINT8 PowerAlertMask, PowerBackAlertMask, PortsAlertMask;
  UINT16 PowerLimit, PowerLimitReduced;
};

USBC_PORT_STATE mState = {0, 0, USBC_BOARD_STATE_UNSET, 0, NULL, {1, 1, 1}};
UsbcPcds mPcd = {};
OS_EVENT_SIGNAL_PROTOCOL *mOsEvent = NULL;
PD_CONTROLLER_RECORD *mTable = NULL;
UINTN mCount = 0;
UINT32 mVariant[2] = {0, 0};
BOOLEAN mHas8Bit = FALSE;
VOID *mClearedRegistration = NULL;
VOID *mDrainedRegistration = NULL;

BOOLEAN Is8Bit(const PD_CONTROLLER_RECORD *Record) { return Record->RegisterWidth == PD_REGISTER_WIDTH_8; }
BOOLEAN IsFirstController(const PD_CONTROLLER_RECORD *Record) {
  return (Record->Address & 0xFE) == 0x80;
}
BOOLEAN PortSwitchable(UINT8 Port) { return Port < 2 && mVariant[Port] == 1; }
// Enable and power bits of a 16-bit controller's port in UsbcPortFlags.
UINT8 EnableMask(const PD_CONTROLLER_RECORD *Record) {
  return IsFirstController(Record) ? USBC_PORT_FIRST_ENABLED : USBC_PORT_SECOND_ENABLED;
}
UINT8 PowerMask(const PD_CONTROLLER_RECORD *Record) {
  return IsFirstController(Record) ? USBC_PORT_FIRST_POWERED : USBC_PORT_SECOND_POWERED;
}

VOID WritePortState() { EcWriteByte(kPortState, mState.PortFlags); }

VOID SetEventLatch() {
  UINT8 Latch = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
  SioWriteRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH, UINT8(Latch | SIO_EVENT_EC));
}
VOID ClearEventLatch() {
  UINT8 Latch = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
  SioWriteRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH, UINT8(Latch & ~SIO_EVENT_EC));
}

BOOLEAN OsWantsEvents() { return mOsEvent != NULL && mOsEvent->IsOsEventArmed() ? TRUE : FALSE; }

// EC RAM has one event slot (kind, controller, port), and the SMI that takes
// it runs only after the code raising it returns: at load every controller
// is switched before any SMI, so each raise would overwrite the last. A raise
// that finds the slot taken waits here, in order, and goes into the slot when
// the alert that emptied it ends.
struct PendingEvent {
  UINT8 Kind;
  UINT8 Address7;
};
// Two policy applications' worth of switches (every port and the auxiliary one).
constexpr UINTN kPendingEvents = 16;
PendingEvent mPending[kPendingEvents];
UINTN mPendingCount = 0;
// An event went into the slot since the EC event handler last ran: its latch
// is for the alert handler, which runs before that handler only in the next
// alert (the one in which it was raised has passed it already).
BOOLEAN mLatchJustRaised = FALSE;

VOID PutEventInSlot(PendingEvent Event) {
  if (Event.Kind == kEventKindOnePort) {
    EcWriteByte(PdEcRegs::kEventAddress, Event.Address7);
    EcWriteByte(PdEcRegs::kEventPort, 0);
  }
  EcWriteByte(PdEcRegs::kEventKind, Event.Kind);
  SetEventLatch();
  mLatchJustRaised = TRUE;
}

// The slot is free: the oldest waiting event goes in.
VOID RaiseNextPendingEvent() {
  if (mPendingCount == 0 || EcReadByte(PdEcRegs::kEventKind) != 0) return;
  PendingEvent Next = mPending[0];
  for (UINTN K = 1; K < mPendingCount; K++) mPending[K - 1] = mPending[K];
  mPendingCount--;
  PutEventInSlot(Next);
}

VOID RaiseEvent(UINT8 Kind, UINT8 Address7) {
  if (!OsWantsEvents()) return;
  // Full only when nobody takes the events at all: the oldest still go first.
  if (mPendingCount < kPendingEvents) mPending[mPendingCount++] = {Kind, Address7};
  RaiseNextPendingEvent();
}

// An event in the slot is taken only through its latch, which the Super-I/O
// loses over a power cycle (S4, S5) while EC RAM keeps the kind: a kind with
// no latch behind it at load is stale, and every raise of this boot would
// wait behind it for ever. The boot starts with the slot free.
VOID FreeStaleEventSlot() {
  if (EcReadByte(PdEcRegs::kEventKind) == 0) return;
  if (SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH) & SIO_EVENT_EC) return;
  EcWriteByte(PdEcRegs::kEventKind, 0);
}

// Kind 3: a controller's ports changed.
VOID RaiseControllerEvent(const PD_CONTROLLER_RECORD *Record) { RaiseEvent(kEventKindOnePort, Record->Address7); }

// Kind 2: the auxiliary port changed.
VOID RaisePortsEvent() { RaiseEvent(kEventKindPorts, 0); }

VOID SetPowerLimit(UINT16 Limit, BOOLEAN Hold) {
  UINT64 Value = AsmReadMsr64(CpuMsr::kPlatformPowerLimit);
  Value &= ~(CpuMsr::kPlatformPowerLimitHold | CpuMsr::kPlatformPowerLimitValueMask);
  Value |= Limit & CpuMsr::kPlatformPowerLimitValueMask;
  if (Hold) Value |= CpuMsr::kPlatformPowerLimitHold;
  AsmWriteMsr64(CpuMsr::kPlatformPowerLimit, Value);
}

template <class Action> VOID ForEveryPort(Action Act) {
  for (UINTN Index = 0; Index < mCount; Index++) {
    for (UINT8 Port = 0; Port <= mTable[Index].LastPortIndex; Port++) Act(&mTable[Index], Port);
  }
}

// A step that switches every port off while the board state is still 0. The
// board state is set before any of its callers runs, so it never acts; it
// is kept as the EC firmware's partner expects it.
VOID PowerDownWhileUnset() {
  if (mState.BoardState != USBC_BOARD_STATE_UNSET) return;
  UsbcAuxPortOff();
  ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortOff(Record, Port); });
}

const USBC_EC_INIT_ENTRY *ChooseInitTable(UINT8 BoardId, UINT16 AdapterClass) {
  if (BoardId == 0) {
    if (AdapterClass == mPcd.ClassMid) return kInitBoard0Mid;
    if (AdapterClass == mPcd.ClassHigh) return kInitBoard0High;
    return NULL;
  }
  if ((BoardId == 1 || BoardId == 8) && AdapterClass == mPcd.ClassMid) return kInitOtherBoardsMid;
  return NULL;
}

VOID ReadPcds() {
  mPcd.ClassLow = PcdGet16(PcdUsbcAdapterClassLow);
  mPcd.ClassMid = PcdGet16(PcdUsbcAdapterClassMid);
  mPcd.ClassHigh = PcdGet16(PcdUsbcAdapterClassHigh);
  mPcd.ClassSource = PcdGet8(PcdUsbcAdapterClassSource);
  mPcd.ClassRegular = PcdGet16(PcdUsbcAdapterClassRegular);
  mPcd.PowerAlertMask = PcdGet8(PcdUsbcPowerAlertMask);
  mPcd.PowerBackAlertMask = PcdGet8(PcdUsbcPowerBackAlertMask);
  mPcd.PortsAlertMask = PcdGet8(PcdUsbcPortsAlertMask);
  mPcd.PowerLimit = PcdGet16(PcdPlatformPowerLimit);
  mPcd.PowerLimitReduced = PcdGet16(PcdPlatformPowerLimitReduced);
}

// PdEventSmm's named events, passed on to the EC.
EFI_STATUS EFIAPI OnEventsCleared(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  EcWriteByte(kPdEventSeen, kPdEventsCleared);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnQueueDrained(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  EcWriteByte(kPdEventSeen, kPdQueueDrained);
  return EFI_SUCCESS;
}

// The three setup variables, read once at load.
VOID ReadSleepPolicy() {
  SETTINGS_VARIABLE_PROTOCOL *Variables = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gSettingsVariableProtocolGuid, NULL, (VOID **)&Variables))) {
    Variables = NULL;
  }
  UINT8 Implementation[EX_USB_PORT_IMPLEMENTATION2_SIZE] = {};  // zero when absent
  UINT8 Config[EX_USB_PORT_CONFIG2_SIZE] = {};
  UINT8 MaxSavings = 0;
  SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)EX_USB_PORT_IMPLEMENTATION2_NAME, &gSetupOptionsVariableGuid,
                           Implementation, sizeof Implementation, FALSE);
  BOOLEAN HaveConfig = !EFI_ERROR(SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)EX_USB_PORT_CONFIG2_NAME,
                                                           &gSetupOptionsVariableGuid, Config, sizeof Config, FALSE));
  if (EFI_ERROR(SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)S5_MAX_POWER_SAVINGS_NAME,
                                         &gSetupOptionsVariableGuid, &MaxSavings, sizeof MaxSavings, FALSE))) {
    MaxSavings = 0;
  }
  mState.SleepPolicy[0] = mState.SleepPolicy[1] = mState.SleepPolicy[2] = 1;
  if (MaxSavings == 1) {
    mState.SleepPolicy[0] = mState.SleepPolicy[1] = mState.SleepPolicy[2] = 0;
    return;
  }
  // Without the configuration variable the ports keep their default (powered).
  if (!HaveConfig) return;
  if (Implementation[EX_USB_IMPL_FIRST_USBC] != 0 && Config[EX_USB_CONFIG_FIRST_USBC] == 0) mState.SleepPolicy[2] = 0;
  if (Config[EX_USB_CONFIG_SLEEP_POWER] == 0) mState.SleepPolicy[1] = 0;
}

EFI_STATUS EFIAPI OnS3Entry(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  UsbcApplyPortPolicy(TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnS4S5Entry(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  UsbcApplyPortPolicy(mState.SleepPolicy[1] != 0 ? TRUE : FALSE);
  return EFI_SUCCESS;
}

// The machine goes to S5 the way its power button would take it there.
VOID ForcePowerOff() {
  EcWriteByte(kLedPattern2, kPowerOffLed2);
  EcWriteByte(kLedPattern0, kPowerOffLed0);
  EcWriteByte(kLedPattern1, kPowerOffLed1);
  PciExpressOr8(PchPci::kPmc + PmcRegs::kAcpiControl, PmcRegs::kAcpiDecodeEnable);
  UINT16 AcpiBase = UINT16(PciExpressRead32(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);
  IoWrite32(AcpiBase + AcpiIoRegs::kGpe0Enable, 0);
  IoWrite16(AcpiBase + AcpiIoRegs::kPm1Status, AcpiIoRegs::kPm1PowerButton);
  UINT32 Control = IoRead32(AcpiBase + AcpiIoRegs::kPm1Control);
  UINT32 S5 = AcpiIoRegs::SleepType(AcpiIoRegs::kSleepS5);
  IoWrite32(AcpiBase + AcpiIoRegs::kPm1Control, (Control & ~AcpiIoRegs::kSleepEnable) | S5);
  IoWrite32(AcpiBase + AcpiIoRegs::kPm1Control, Control | S5 | AcpiIoRegs::kSleepEnable);
}

// One round over the three sources.
VOID ServeAlertSources() {
  UINT8 Pending[kSourceCount];
  UINT8 LastSource = 0, LastBits = 0;
  for (UINT16 Index = 0; Index < kSourceCount; Index++) {
    Pending[Index] = UINT8(EcReadByte(Source(Index)) & EcReadByte(SourceEnable(Index)));
    UsbcCountEventBits(Pending[Index]);
    if (Pending[Index] != 0) {
      LastSource = UINT8(Source(Index) & 0xFF);
      LastBits = Pending[Index];
    }
  }
  EcWriteByte(kLastSource, LastSource);
  EcWriteByte(kLastSourceBits, LastBits);
  EcWriteByte(kAlertStatus, kAlertBits);

  UINT8 Power = Pending[0];
  if (Power & kSourcePortsOff) {
    SetPowerLimit(mPcd.PowerLimit, TRUE);
    ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortOff(Record, Port); });
    UsbcAuxPortOff();
  }
  if (Power & kSourcePortsRelease) {
    SetPowerLimit(mPcd.PowerLimitReduced, TRUE);
    ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortRelease(Record, Port); });
    UsbcAuxPortDown();
  }
  if (Power & kSourceForcedOff) ForcePowerOff();
  if (Power & (kSourcePortsOff | kSourcePortsRelease | kSourceForcedOff)) EcWriteByte(Source(0), 0);

  const UINT8 PowerBackBits[] = {kSourcePortsOff, kSourcePortsRelease};
  for (UINT8 Bit : PowerBackBits) {
    if ((Pending[1] & Bit) == 0) continue;
    if ((EcReadByte(kPowerUpAllowed) & kPowerUpAllowedBits) != kPowerUpAllowedBits) continue;
    SetPowerLimit(mPcd.PowerLimit, FALSE);
    ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortOn(Record, Port); });
    UsbcAuxPortOn();
    PowerDownWhileUnset();
  }
  EcWriteByte(Source(1), 0);

  if (Pending[2] & kSourcePortsOff) {
    ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortOff(Record, Port); });
    UsbcAuxPortOff();
  }
  if (Pending[2] & kSourcePortsRelease) {
    ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortRelease(Record, Port); });
    UsbcAuxPortDown();
  }
  EcWriteByte(Source(2), 0);
}

BOOLEAN UsbcAlertPending() { return (EcReadByte(kAlertStatus) & EcReadByte(kAlertEnable) & kAlertBits) != 0; }

}  // namespace

const USBC_PORT_STATE *UsbcPortState(VOID) { return &mState; }

UINT16 UsbcReadAdapterClass(VOID) {
  switch (mPcd.ClassSource) {
    case 0: {
      UINT8 Class = EcReadByte(kAdapterClass);
      if ((Class & kAdapterKnown) == 0) return USBC_ADAPTER_CLASS_NONE;
      switch ((Class >> kAdapterCodeShift) & kAdapterCodeMask) {
        case 2: return mPcd.ClassMid;
        case 3: return mPcd.ClassHigh;
        default: return mPcd.ClassLow;
      }
    }
    case 1:
      return (IoRead8(UsbcGpioPorts::kAdapterPin) & UsbcGpioPorts::kAdapterPinBit) ? mPcd.ClassMid : mPcd.ClassLow;
    case 2:
      return mPcd.ClassMid;
    default:
      return USBC_ADAPTER_CLASS_UNKNOWN;
  }
}

VOID UsbcCountEventBits(UINT8 Bits) {
  for (UINT8 Bit = 0; Bit < 8; Bit++) {
    if (Bits & (1u << Bit)) EcWriteByte(BitCounter(Bit), UINT8(EcReadByte(BitCounter(Bit)) + 1));
  }
}

VOID UsbcAuxPortOn(VOID) {
  IoOr8(UsbcGpioPorts::kAuxPortEnable, UsbcGpioPorts::kAuxPortEnableBit);
  IoOr8(UsbcGpioPorts::kAuxPortPower, UsbcGpioPorts::kAuxPortPowerBit);
  mState.PortFlags |= USBC_PORT_AUX_POWERED | USBC_PORT_AUX_ENABLED;
  WritePortState();
  RaisePortsEvent();
}

VOID UsbcAuxPortOff(VOID) {
  IoAnd8(UsbcGpioPorts::kAuxPortEnable, UINT8(~UsbcGpioPorts::kAuxPortEnableBit));
  mState.PortFlags &= UINT8(~USBC_PORT_AUX_ENABLED);
  WritePortState();
  RaisePortsEvent();
}

VOID UsbcAuxPortDown(VOID) {
  if ((mState.PortFlags & USBC_PORT_AUX_POWERED) == 0) return;
  UsbcAuxPortOff();
  IoAnd8(UsbcGpioPorts::kAuxPortPower, UINT8(~UsbcGpioPorts::kAuxPortPowerBit));
  mState.PortFlags &= UINT8(~USBC_PORT_AUX_POWERED);
  WritePortState();
  RaisePortsEvent();
}

VOID UsbcPortOn(PD_CONTROLLER_RECORD *Record, UINT8 Port) {
  if (!PortSwitchable(Port)) return;
  if (Is8Bit(Record)) {
    if (mState.PortFlags8Bit & USBC_PORT8_POWERED) {
      mState.PortFlags8Bit |= USBC_PORT8_ADDRESS_SET | USBC_PORT8_POWERED;
      return;
    }
    if ((mState.PortFlags8Bit & USBC_PORT8_ADDRESS_SET) == 0) PdResetAddress(Record);
    PdIssueCommand(Record, USBC_COMMAND_PORT_ON, 0);
    mState.PortFlags8Bit |= USBC_PORT8_ADDRESS_SET | USBC_PORT8_POWERED;
  } else {
    UINT8 Enable = EnableMask(Record), Power = PowerMask(Record);
    if ((mState.PortFlags & Enable) && (mState.PortFlags & Power)) return;
    UINT8 Control = 0;
    if (!EFI_ERROR(PdReadRegister(Record, PdRegs::kControl, 1, &Control))) {
      PdWriteRegister2C(Record, UINT8(Control | USBC_CONTROL_KEEP_POWER));
    }
    PdIssueCommand(Record, USBC_COMMAND_PORT_ON, 0);
    PdWriteRegister26(Record, USBC_CONFIG_PORT_ON, 0);
    mState.PortFlags |= UINT8(Enable | Power);
    WritePortState();
  }
  RaiseControllerEvent(Record);
}

VOID UsbcPortOff(PD_CONTROLLER_RECORD *Record, UINT8 Port) {
  if (!Is8Bit(Record)) {
    // A port the controller reports in use keeps its power.
    UINT8 Capability = 0;
    if (!EFI_ERROR(PdReadRegister(Record, PdRegs::kCapability, 1, &Capability))) {
      UINT8 Nibble = Port == 0 ? UINT8(Capability & 0x0F) : UINT8(Capability >> 4);
      if (Nibble != 0) return;
    }
  }
  if (!PortSwitchable(Port)) return;
  if (Is8Bit(Record)) {
    if (mState.PortFlags8Bit & USBC_PORT8_ADDRESS_SET) {
      PdIssueCommand(Record, USBC_COMMAND_PORT_OFF, 0);
      mState.PortFlags8Bit &= UINT8(~USBC_PORT8_POWERED);
      RaiseControllerEvent(Record);
    } else {
      mState.PortFlags8Bit &= UINT8(~USBC_PORT8_POWERED);
    }
    return;
  }
  if ((mState.PortFlags & EnableMask(Record)) == 0) return;
  PdIssueCommand(Record, USBC_COMMAND_PORT_OFF, 0);
  PdWriteRegister26(Record, USBC_CONFIG_PORT_OFF, 0);
  mState.PortFlags &= UINT8(~PowerMask(Record));
  WritePortState();
  RaiseControllerEvent(Record);
}

VOID UsbcPortRelease(PD_CONTROLLER_RECORD *Record, UINT8 Port) {
  if (!PortSwitchable(Port)) return;
  UINT8 Control = 0;
  if (EFI_ERROR(EcSmbusRead16(Record->Address7, PdRegs::kControl, 1, &Control))) return;
  if (Is8Bit(Record)) {
    if (mState.PortFlags8Bit != 0) {
      PdIssueCommand(Record, USBC_COMMAND_PORT_RELEASE, 0);
      RaiseControllerEvent(Record);
    }
    mState.PortFlags8Bit &= UINT8(~(USBC_PORT8_ADDRESS_SET | USBC_PORT8_POWERED));
    return;
  }
  PdWriteRegister2C(Record, UINT8(Control & ~USBC_CONTROL_KEEP_POWER));
  mState.PortFlags &= UINT8(~(EnableMask(Record) | PowerMask(Record)));
  WritePortState();
  RaiseControllerEvent(Record);
}

VOID UsbcApplyPortPolicy(BOOLEAN AuxOn) {
  if (AuxOn) UsbcAuxPortOn();
  ForEveryPort([](PD_CONTROLLER_RECORD *Record, UINT8 Port) { UsbcPortOn(Record, Port); });
  mState.PortFlags |= USBC_PORT_ALL_ON;
  mState.PortFlags8Bit |= USBC_PORT8_ADDRESS_SET | USBC_PORT8_POWERED;
  if (mVariant[0] != 1) mState.PortFlags &= UINT8(~(USBC_PORT_FIRST_ENABLED | USBC_PORT_FIRST_POWERED));
  if (mVariant[1] != 1) mState.PortFlags &= UINT8(~(USBC_PORT_SECOND_ENABLED | USBC_PORT_SECOND_POWERED));
  if (!mHas8Bit) mState.PortFlags8Bit &= UINT8(~(USBC_PORT8_ADDRESS_SET | USBC_PORT8_POWERED));
  WritePortState();
}

VOID UsbcWriteEcInitTable(VOID) {
  if (mState.InitTable == NULL) return;
  EcWriteByte(kInitTableGate, UINT8(EcReadByte(kInitTableGate) & ~kInitTableGateOpen));
  for (UINTN Index = 0; Index < USBC_EC_INIT_ENTRIES; Index++) {
    EcWriteByte(mState.InitTable[Index].EcAddress, mState.InitTable[Index].Value);
  }
  EcWriteByte(kInitTableGate, UINT8(EcReadByte(kInitTableGate) | kInitTableGateOpen));
}

VOID UsbcPortSetup(VOID) {
  if (mState.AdapterClass == mPcd.ClassHigh) {
    mState.BoardState = USBC_BOARD_STATE_HIGH_CLASS;
  } else if (mState.AdapterClass != mPcd.ClassRegular) {
    mState.BoardState = USBC_BOARD_STATE_OTHER_CLASS;
  } else {
    mState.BoardState = USBC_BOARD_STATE_REGULAR_CLASS;
  }
  if (mState.BoardState == USBC_BOARD_STATE_HIGH_CLASS) {
    IoOr8(UsbcGpioPorts::kAdapterHighClass, UsbcGpioPorts::kAdapterHighClassBit);
  } else {
    IoAnd8(UsbcGpioPorts::kAdapterHighClass, UINT8(~UsbcGpioPorts::kAdapterHighClassBit));
  }
  UsbcWriteEcInitTable();

  for (UINTN Index = 0; Index < mCount; Index++) PdDrainEvents(&mTable[Index]);
  for (UINTN Index = 0; Index < mCount; Index++) {
    if (Is8Bit(&mTable[Index])) continue;
    UINT8 Control = 0;
    if (!EFI_ERROR(PdReadRegister(&mTable[Index], PdRegs::kControl, 1, &Control)) &&
        Control != USBC_CONTROL_KEEP_POWER) {
      PdWriteRegister2C(&mTable[Index], UINT8(Control | USBC_CONTROL_KEEP_POWER));
    }
  }
  for (UINTN Index = 0; Index < mCount; Index++) {
    if (!Is8Bit(&mTable[Index])) continue;
    if (mState.PortFlags8Bit & USBC_PORT8_ADDRESS_SET) {
      PdIssueCommand(&mTable[Index], USBC_COMMAND_PORT_ON, 0);
    } else {
      PdResetAddress(&mTable[Index]);
    }
  }

  SetPowerLimit(mPcd.PowerLimit, FALSE);
  EcWriteByte(kReducedLimitHigh, UINT8(mPcd.PowerLimitReduced >> 8));
  EcWriteByte(kReducedLimitLow, UINT8(mPcd.PowerLimitReduced & 0xFF));

  UsbcApplyPortPolicy(TRUE);

  EcWriteByte(kAlertStatus, kAlertSources);
  for (UINT16 Index = 0; Index < kSourceCount; Index++) EcWriteByte(Source(Index), 0);
  const UINT8 Masks[kSourceCount] = {mPcd.PowerAlertMask, mPcd.PowerBackAlertMask, mPcd.PortsAlertMask};
  for (UINT16 Index = 0; Index < kSourceCount; Index++) {
    EcWriteByte(SourceEnable(Index), UINT8(EcReadByte(SourceEnable(Index)) | Masks[Index]));
  }
  EcWriteByte(kAlertEnable, UINT8(EcReadByte(kAlertEnable) | kAlertSources));
  PowerDownWhileUnset();
}

VOID EFIAPI UsbcAlertLoop(UINT8 Context) {
  EcWriteByte(kAlertCounter, UINT8(EcReadByte(kAlertCounter) + 1));
  if (!UsbcAlertPending()) return;
  // The loop's own controller traffic must not raise new alerts.
  UINT8 Forwarding = EcReadByte(PdEcRegs::kForwarding);
  UINT8 Hold = EcReadByte(kAlertHold);
  EcWriteByte(PdEcRegs::kForwarding, UINT8(Forwarding & ~PdEcRegs::kForwardingOn));
  EcWriteByte(kAlertHold, UINT8(Hold & ~kAlertHoldBit));
  for (UINT32 Round = 0; Round < USBC_ALERT_LOOP_ROUNDS && UsbcAlertPending(); Round++) ServeAlertSources();
  EcWriteByte(PdEcRegs::kForwarding, Forwarding);
  EcWriteByte(kAlertHold, Hold);
}

VOID EFIAPI UsbcEcEventHandler(UINT8 Context) {
  UINT8 Kind = EcReadByte(PdEcRegs::kEventKind);
  if (Kind < kEventKindInitTable || Kind > kEventKindOnePort) EcWriteByte(PdEcRegs::kEventKind, 0);
  // An event this driver raised during this alert (its alert loop switched a
  // port) keeps its latch for the next alert; one left over from an earlier
  // alert that nobody took is let go, so the line does not stay asserted.
  if (!mLatchJustRaised || (Kind != kEventKindPorts && Kind != kEventKindOnePort)) ClearEventLatch();
  mLatchJustRaised = FALSE;
  if (Kind == kEventKindInitTable) {
    UsbcWriteEcInitTable();
    EcWriteByte(PdEcRegs::kEventKind, 0);
    ClearEventLatch();
    PowerDownWhileUnset();
  }
  // The power-delivery alert handler, which runs before this one, took the
  // slot's event: the next waiting one raises the next alert.
  RaiseNextPendingEvent();
}

EFI_STATUS EFIAPI UsbcPortEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ReadPcds();
  mState.AdapterClass = UsbcReadAdapterClass();
  mState.InitTable = ChooseInitTable(UINT8(EcReadByte(kBoardId) & kBoardIdMask), mState.AdapterClass);

  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gOsEventSignalProtocolGuid, NULL, (VOID **)&mOsEvent);
  if (EFI_ERROR(Status)) {
    mOsEvent = NULL;
    return Status;
  }
  EC_EVENT_REGISTRATION_PROTOCOL *Registration = NULL;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gEcEventRegistrationProtocolGuid, NULL, (VOID **)&Registration)) &&
      Registration != NULL) {
    AsmWriteMsr64(CpuMsr::kPlatformPowerLimit,
                  AsmReadMsr64(CpuMsr::kPlatformPowerLimit) & ~CpuMsr::kPlatformPowerLimitHold);
    PD_CONTROLLER_TABLE_PROTOCOL *Table = NULL;
    if (EFI_ERROR(gSmst->SmmLocateProtocol(&gPdControllerTableProtocolGuid, NULL, (VOID **)&Table)) || Table == NULL ||
        EFI_ERROR(Table->GetTable(&mCount, &mTable))) {
      mCount = 0;
      mTable = NULL;
    }
    BOARD_VARIANT_FLAGS_PROTOCOL *Variant = NULL;
    if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gBoardVariantFlagsProtocolGuid, NULL, (VOID **)&Variant)) &&
        Variant != NULL) {
      mVariant[0] = Variant->Flag0();
      mVariant[1] = Variant->Flag1();
    }
    for (UINTN Index = 0; Index < mCount; Index++) {
      if (Is8Bit(&mTable[Index])) mHas8Bit = TRUE;
    }
    CallOrNotifyOnProtocol(&gPdEventsClearedEventGuid, OnEventsCleared, &mClearedRegistration);
    CallOrNotifyOnProtocol(&gPdQueueDrainedEventGuid, OnQueueDrained, &mDrainedRegistration);
    FreeStaleEventSlot();
    Registration->RegisterEcEvent(UsbcAlertLoop, EC_EVENT_CONTEXT_ALERT);
    Registration->RegisterEcEvent(UsbcEcEventHandler, EC_EVENT_CONTEXT_ALERT);
    EcWriteByte(PdEcRegs::kAlertEnable, UINT8(EcReadByte(PdEcRegs::kAlertEnable) | PdEcRegs::kAlertToSmm));
    UsbcPortSetup();
  }

  ReadSleepPolicy();

  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  Status = gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx);
  if (EFI_ERROR(Status)) return Status;
  const struct {
    EFI_SLEEP_TYPE Type;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  } kEntries[] = {{SxS3, OnS3Entry}, {SxS4, OnS4S5Entry}, {SxS5, OnS4S5Entry}};
  for (const auto &Entry : kEntries) {
    EFI_SMM_SX_REGISTER_CONTEXT Context = {Entry.Type, SxEntry};
    EFI_HANDLE Handle = NULL;
    Status = Sx->Register(Sx, Entry.Handler, &Context, &Handle);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
