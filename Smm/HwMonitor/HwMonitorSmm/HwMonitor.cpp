/** @file
  HwMonitorSmm (see HwMonitor.h).
**/
#include "HwMonitor.h"

#include <Guid/HoodSensorVariable.h>
#include <PcdTokens.h>
#include <Protocol/EcEventRegistration.h>
#include <Protocol/OsEventSignal.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmVariable.h>
#include <Register/HwMonitorEcRegs.h>

#include <Library/BaseMemoryLib.h>
#include <Library/EcAccessLib.h>
#include <Library/PcdLib.h>
#include <Library/RtcTimeLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

using namespace HwMonitorEcRegs;

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// What a hood event hands the operating system with its notification.
constexpr UINT32 kHoodEventValue = 1;

// HW_MONITOR_FAN_SLOTS: no fan anywhere until the platform's fan table says otherwise.
UINT8 mFanSlots[HW_MONITOR_FAN_SLOT_COUNT] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
UINT16 mTemperature1 = kTemperature1Default;
UINT16 mTemperature2 = kTemperature2Default;
BOOLEAN mHoodMonitor = FALSE;
UINT8 *mMailbox = NULL;
OS_EVENT_SIGNAL_PROTOCOL *mOsSignal = NULL;
EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable = NULL;

VOID PutMailbox32(UINTN Offset, UINT32 Value) { CopyMem(mMailbox + Offset, &Value, sizeof(Value)); }

VOID NotifyOs(UINT32 Value) {
  if (mOsSignal != NULL && mOsSignal->Notify != NULL) mOsSignal->Notify(Value);
}

// An EC temperature register chosen by the board (n = 1-20), else the default.
UINT16 TemperatureRegister(UINT8 Sensor, UINT16 Default) {
  if (Sensor >= kTemperatureSensorFirst && Sensor <= kTemperatureSensorLast) return UINT16(kTemperatureBase + Sensor);
  return Default;
}

UINT8 HighestBit(UINT8 Bits) {
  UINT8 Bit = 0;
  for (UINT8 J = 0; J < 8; J++) {
    if (Bits & (1u << J)) Bit = J;
  }
  return Bit;
}

// The cover was opened while the OS runs: remember it (and when) for the next boot.
VOID StampHoodOpening() {
  if (mSmmVariable == NULL) return;
  UINT8 State = 0;
  UINTN Size = sizeof(State);
  if (!EFI_ERROR(mSmmVariable->SmmGetVariable(const_cast<CHAR16 *>(HOOD_OPEN_STATE_VARIABLE_NAME),
                                              &gHoodSensorVariableGuid, NULL, &Size, &State)) &&
      State == 1) {
    return;  // this opening is already recorded
  }
  State = 1;
  mSmmVariable->SmmSetVariable(const_cast<CHAR16 *>(HOOD_OPEN_STATE_VARIABLE_NAME), &gHoodSensorVariableGuid, kNvBsRt,
                               sizeof(State), &State);
  EFI_TIME Time;
  RtcReadTime(&Time);
  mSmmVariable->SmmSetVariable(const_cast<CHAR16 *>(HOOD_OPEN_TIME_VARIABLE_NAME), &gHoodSensorVariableGuid, kNvBsRt,
                               sizeof(Time), &Time);
}

}  // namespace

VOID ArmHwMonitorAlerts(VOID) {
  UINT8 EnableLow = 0, EnableHigh = 0;
  for (UINT32 Slot = 0; Slot < FAN_CONFIG_SLOTS; Slot++) {
    if (mFanSlots[Slot] == FAN_KIND_NONE) continue;
    if (Slot < 8) EnableLow |= UINT8(1u << Slot);
    else EnableHigh |= UINT8(1u << (Slot - 8));
  }
  EcWriteByte(kFanFaultStatusLow, 0xFF);
  EcWriteByte(kFanFaultStatusHigh, 0xFF);
  EcWriteByte(kFanFaultEnableLow, UINT8(EcReadByte(kFanFaultEnableLow) | EnableLow));
  EcWriteByte(kFanFaultEnableHigh, UINT8(EcReadByte(kFanFaultEnableHigh) | EnableHigh));
  EcWriteByte(kThermalStatus, 0xFF);
  EcWriteByte(kThermalEnable, UINT8(EcReadByte(kThermalEnable) | kThermalLevel1));
  EcWriteByte(kThermalEnable, UINT8(EcReadByte(kThermalEnable) | kThermalLevel2));
  if (mHoodMonitor) {
    // The alert status bytes are shared with the EC's other alert sources
    // (the power-delivery controllers' bits among them, whose handler runs
    // after this one in the same SMI): clear only the monitor's own bits.
    // The summary bit is the monitor's alone while the summary status names
    // no other source; 0xCC1 holds none of the monitor's bits.
    UINT8 Own = kAlertHood;
    if ((EcReadByte(kSummaryStatus) & UINT8(~kSummaryHwMonitor)) == 0) Own |= kAlertSummary;
    EcWriteByte(kAlertStatus, Own);
    EcWriteByte(kAlertEnable, UINT8(EcReadByte(kAlertEnable) | kAlertHood));
  }
}

VOID HandleHoodAlert(VOID) {
  if ((EcReadByte(kAlertStatus) & kAlertHood) == 0) return;
  // Disarmed until the next arming: one event per opening.
  EcWriteByte(kAlertEnable, UINT8(EcReadByte(kAlertEnable) & ~kAlertHood));
  EcWriteByte(kAlertStatus, kAlertHood);
  mMailbox[HW_MONITOR_HOOD_EVENT] = 1;
  NotifyOs(kHoodEventValue);
  StampHoodOpening();
}

VOID EFIAPI HwMonitorEcEventHandler(IN UINT8 Context) {
  // The summary alert: acknowledge it, and re-arm the monitor's alerts.
  if ((EcReadByte(kAlertStatus) & EcReadByte(kAlertEnable) & kAlertSummary) != 0 &&
      (EcReadByte(kSummaryStatus) & EcReadByte(kSummaryEnable) & kSummaryHwMonitor) != 0) {
    EcWriteByte(kSummaryEnable, UINT8(EcReadByte(kSummaryEnable) & ~kSummaryHwMonitor));
    UINT8 Summary = EcReadByte(kSummaryStatus);
    if ((Summary & ~kSummaryHwMonitor) == 0) EcWriteByte(kAlertStatus, kAlertSummary);
    EcWriteByte(kSummaryStatus, UINT8(Summary & ~kSummaryHwMonitor));
    ArmHwMonitorAlerts();
  }

  // Fan faults: the event carries the kind of the highest faulted slot.
  BOOLEAN FanFault = FALSE;
  UINT8 Kind = 0;
  UINT8 Status = EcReadByte(kFanFaultStatusLow);
  UINT8 Faults = UINT8(Status & EcReadByte(kFanFaultEnableLow));
  if (Faults != 0) {
    Kind = mFanSlots[HighestBit(Faults)];
    FanFault = TRUE;
  }
  EcWriteByte(kFanFaultStatusLow, Status);
  Status = EcReadByte(kFanFaultStatusHigh);
  Faults = UINT8(Status & EcReadByte(kFanFaultEnableHigh));
  if (Faults != 0) {
    Kind = mFanSlots[8 + HighestBit(Faults)];
    FanFault = TRUE;
  }
  EcWriteByte(kFanFaultStatusHigh, Status);
  if (FanFault) {
    mMailbox[HW_MONITOR_FAN_EVENT] = 1;
    PutMailbox32(HW_MONITOR_VALUE, Kind);
    NotifyOs(Kind);
  }

  // Thermal: level 2 wins over level 1.
  UINT8 Thermal = UINT8(EcReadByte(kThermalStatus) & EcReadByte(kThermalEnable));
  UINT8 State = EcReadByte(kThermalState);
  if ((Thermal & (kThermalLevel1 | kThermalLevel2)) != 0) {
    UINT32 Level = 0;
    if ((Thermal & State & kThermalLevel1) != 0) Level = 1;
    if ((Thermal & State & kThermalLevel2) != 0) Level = 2;
    EcWriteByte(kThermalStatus, UINT8(Thermal & (kThermalLevel1 | kThermalLevel2)));
    if (Level != 0) {
      mMailbox[HW_MONITOR_THERMAL_EVENT_FLAG] = 1;
      PutMailbox32(HW_MONITOR_THERMAL_EVENT, Level);
      NotifyOs(Level);
    }
  }

  if (mHoodMonitor) HandleHoodAlert();
}

EFI_STATUS EFIAPI HwMonitorSwSmiHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context, IN OUT VOID *CommBuffer,
                                        IN OUT UINTN *CommBufferSize) {
  // The OS owns the mailbox: its query kind is read once.
  UINT8 Kind = *static_cast<volatile UINT8 *>(mMailbox + HW_MONITOR_QUERY_KIND);
  UINT32 Status = HW_MONITOR_STATUS_DONE;
  if (Kind <= FAN_KIND_POWER_SUPPLY) {
    UINT32 Found = HW_MONITOR_FAN_SLOT_COUNT;
    for (UINT32 Slot = 0; Slot < HW_MONITOR_FAN_SLOT_COUNT; Slot++) {
      if (mFanSlots[Slot] == Kind) Found = Slot;
    }
    if (Found == HW_MONITOR_FAN_SLOT_COUNT) {
      Status = HW_MONITOR_STATUS_UNSUPPORTED;
    } else {
      PutMailbox32(HW_MONITOR_VALUE, UINT32(EcReadByte(TachHigh(Found))) << 8 | EcReadByte(TachLow(Found)));
    }
  } else if (Kind == HW_MONITOR_QUERY_TEMPERATURE1) {
    PutMailbox32(HW_MONITOR_VALUE, EcReadByte(mTemperature1));
    UINT8 Level = EcReadByte(kTemperatureLevel);
    if (Level > kTemperatureLevel1Above) Status = 1;
    if (Level >= kTemperatureLevel2From) Status = 2;
  } else if (Kind == HW_MONITOR_QUERY_TEMPERATURE2) {
    PutMailbox32(HW_MONITOR_VALUE, EcReadByte(mTemperature2));
  } else {
    Status = HW_MONITOR_STATUS_UNSUPPORTED;
  }
  PutMailbox32(HW_MONITOR_STATUS, Status);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HwMonitorEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  FAN_CONFIG_PROTOCOL *Fans = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gFanConfigProtocolGuid, NULL, (VOID **)&Fans);
  if (EFI_ERROR(Status)) return Status;
  if (Fans == NULL) return EFI_NOT_FOUND;
  for (UINT32 Slot = 0; Slot < FAN_CONFIG_SLOTS; Slot++) mFanSlots[Slot] = Fans->Kind[Slot];

  mTemperature1 = TemperatureRegister(PcdGet8(PcdEcTemperatureSensor1), kTemperature1Default);
  mTemperature2 = TemperatureRegister(PcdGet8(PcdEcTemperatureSensor2), kTemperature2Default);
  mHoodMonitor = PcdGetBool(PcdHoodSensorMonitor) ? TRUE : FALSE;

  VOID *Mailbox = NULL;
  Status = gBS->LocateProtocol(&gPlatformNvsMailboxProtocolGuid, NULL, &Mailbox);
  if (EFI_ERROR(Status)) return Status;
  // The OS writes this area: a mailbox reaching into SMRAM would let it steer
  // the handlers' writes there.
  if (Mailbox == NULL ||
      !SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS(UINTN(Mailbox)), HW_MONITOR_MAILBOX_SPAN)) {
    return EFI_ACCESS_DENIED;
  }
  mMailbox = static_cast<UINT8 *>(Mailbox);

  EC_EVENT_REGISTRATION_PROTOCOL *Registration = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gOsEventSignalProtocolGuid, NULL, (VOID **)&mOsSignal))) mOsSignal = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEcEventRegistrationProtocolGuid, NULL, (VOID **)&Registration))) {
    Registration = NULL;
  }
  if (mOsSignal != NULL && Registration != NULL &&
      !EFI_ERROR(Registration->RegisterEcEvent(HwMonitorEcEventHandler, EC_EVENT_CONTEXT_ALERT))) {
    ArmHwMonitorAlerts();
  }

  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&mSmmVariable))) {
    mSmmVariable = NULL;
  }

  EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw = NULL;
  Status = gSmst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, NULL, (VOID **)&Sw);
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SW_REGISTER_CONTEXT Context = {SwSmiHwMonitorQuery};
  EFI_HANDLE Handle = NULL;
  return Sw->Register(Sw, HwMonitorSwSmiHandler, &Context, &Handle);
}
