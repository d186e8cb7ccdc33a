/** @file
  PdAlertSmm: turns the EC's alert SMI into power-delivery events. At load
  it unmasks every event of every controller port, drains what is pending
  and enables the controllers' alerts in the EC; on each alert it serves the
  first controller that raised one, acknowledging its messages and handing
  each to the event queues. It also passes on the two events the EC raises
  itself.

  Each alert serves a bounded number of messages of one controller: what is
  left keeps the line low, and the EC raises the next alert for it. An alert
  whose latched kind bit no pending controller explains is acknowledged, so
  that it ends.
**/
#include "PdAlert.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/EcEventRegistration.h>
#include <Protocol/PdRegisterAccess.h>
#include <Register/AddressMap.h>
#include <Register/PdControllerRegs.h>

namespace {

constexpr UINT8 kMessageKinds = PD_KIND_CONTROLLER | PD_KIND_PORT0 | PD_KIND_PORT1;

PD_EVENT_QUEUE_PROTOCOL *mQueue = NULL;
UINTN mCount = 0;
PD_CONTROLLER_RECORD *mTable = NULL;
PD_MESSAGE mMessage;

VOID ClearEcEventLatch() {
  UINT8 Latch = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
  SioWriteRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH, UINT8(Latch & ~SIO_EVENT_EC));
}

UINT8 AlertStatusBit(UINT8 AlertKind) {
  if (AlertKind == PD_ALERT_KIND_BIT6) return PdEcRegs::kAlertKind1;
  if (AlertKind == PD_ALERT_KIND_BIT2) return PdEcRegs::kAlertKind2;
  return 0;
}

// Reads, acknowledges and passes on the controller's pending messages, at
// most PD_MESSAGE_LOOP_LIMIT of them.
VOID ServeController(UINT8 Index) {
  const PD_CONTROLLER_RECORD *Record = &mTable[Index];
  for (UINT32 Served = 0; Served < PD_MESSAGE_LOOP_LIMIT && PdEventPending(Record); ++Served) {
    UINT8 Kinds = 0;
    if (EFI_ERROR(PdReadMessage(Record, &mMessage, &Kinds))) continue;
    PdAckInterrupt(Record, Kinds);
    if (Kinds & kMessageKinds) SubmitPdMessage(Kinds, Index);
  }
}

VOID Submit(PD_EVENT_RECORD *Event) {
  if (mQueue != NULL) mQueue->SubmitEvent(Event);  // a refused event is dropped
}

}  // namespace

PD_EVENT_RECORD *BuildPdEventRecord(UINT8 Kinds, UINT8 ControllerIndex) {
  PD_EVENT_RECORD *Event = NULL;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof *Event, (VOID **)&Event)) || Event == NULL) {
    return NULL;
  }
  SetMem(Event, sizeof *Event, 0);
  const PD_CONTROLLER_RECORD *Record = &mTable[ControllerIndex];
  Event->EventId = mMessage.Type;
  Event->DataLength = mMessage.Length;
  Event->ControllerIndex = ControllerIndex;
  if ((Kinds & PD_KIND_PORT0) || (Record->RegisterWidth == PD_REGISTER_WIDTH_8 && (Kinds & PD_KIND_CONTROLLER))) {
    Event->Port = 0;
  } else if (Kinds & PD_KIND_PORT1) {
    Event->Port = 1;
  } else {
    Event->Port = UINT8(PD_EVENT_CONTROLLER_PORT + ControllerIndex);
  }
  Event->Controller = &mTable[ControllerIndex];
  if (Event->DataLength != 0) {
    // The record is packed: its pointer field is not the place to allocate into.
    VOID *Data = NULL;
    if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Event->DataLength, &Data)) || Data == NULL) {
      gSmst->SmmFreePool(Event);
      return NULL;
    }
    CopyMem(Data, mMessage.Data, Event->DataLength);
    Event->Data = (UINT8 *)Data;
  }
  return Event;
}

VOID SubmitPdMessage(UINT8 Kinds, UINT8 ControllerIndex) {
  if (mQueue == NULL) return;
  PD_EVENT_RECORD *Event = BuildPdEventRecord(Kinds, ControllerIndex);
  if (Event == NULL) return;
  Submit(Event);
  if (Event->Data != NULL) gSmst->SmmFreePool(Event->Data);
  gSmst->SmmFreePool(Event);
}

VOID PdHandleEcRaisedEvent(UINT8 Kind) {
  EcWriteByte(PdEcRegs::kEventKind, 0);
  ClearEcEventLatch();
  PD_EVENT_RECORD Event = {};
  if (Kind == PD_EC_EVENT_PORTS) {
    Event.EventId = PD_EVENT_EC_PORTS;
    Event.ControllerIndex = PD_EVENT_NO_CONTROLLER;
    Event.Port = 0xFF;
    Submit(&Event);
    return;
  }
  if (Kind != PD_EC_EVENT_ONE_PORT) return;
  UINT8 Address7 = EcReadByte(PdEcRegs::kEventAddress);
  UINT8 Port = EcReadByte(PdEcRegs::kEventPort);
  for (UINTN Index = 0; Index < mCount; Index++) {
    if (mTable[Index].Address7 != Address7) continue;
    Event.EventId = PD_EVENT_EC_ONE_PORT;
    Event.ControllerIndex = UINT8(Index);
    Event.Port = Port;
    Event.Controller = &mTable[Index];
    Submit(&Event);
    return;
  }
}

VOID PdArmControllers(VOID) {
  const UINT8 Unmasked[4] = {UINT8(PdRegs::kAllEventsUnmasked), UINT8(PdRegs::kAllEventsUnmasked >> 8),
                             UINT8(PdRegs::kAllEventsUnmasked >> 16), UINT8(PdRegs::kAllEventsUnmasked >> 24)};
  for (UINTN Index = 0; Index < mCount; Index++) {
    const PD_CONTROLLER_RECORD *Record = &mTable[Index];
    UINT8 Status = 0;
    if (!EFI_ERROR(PdReadStatusRegister(Record, &Status))) {
      UINT8 LastPort = UINT8((Status >> PdRegs::kStatusLastPortShift) & PdRegs::kStatusLastPortMask);
      for (UINT8 Port = 0; Port <= LastPort; Port++) {
        UINT16 Register;
        if (Record->RegisterWidth == PD_REGISTER_WIDTH_8) {
          if (Port != 0) continue;
          Register = PdRegs::kNarrowEventMask;
        } else {
          if (Port > 1) continue;
          Register = PdRegs::PortRegister(Port, PdRegs::kPortEventMask);
        }
        UINT8 Mask[4] = {};
        if (EFI_ERROR(PdReadRegister(Record, Register, sizeof Mask, Mask)) ||
            CompareMem(Mask, Unmasked, sizeof Mask) == 0) {
          continue;
        }
        if (!EFI_ERROR(PdWriteRegister(Record, Register, sizeof Unmasked, Unmasked)) &&
            !EFI_ERROR(PdWaitAlert(Record))) {
          PdDrainEvents(Record);
        }
      }
    }
    PdSetAlertEnable(Record->AlertKind);
  }
}

VOID EFIAPI PdAlertEcEventHandler(UINT8 Context) {
  IoWrite8(AddressMap::kPostCodePort, PD_ALERT_POST_CODE);
  UINT8 Kind = EcReadByte(PdEcRegs::kEventKind);
  if (Kind != PD_EC_EVENT_CONTROLLER && Kind != PD_EC_EVENT_PORTS && Kind != PD_EC_EVENT_ONE_PORT) {
    EcWriteByte(PdEcRegs::kEventKind, 0);
    ClearEcEventLatch();
  }
  ClearEcEventLatch();
  if (Kind == PD_EC_EVENT_PORTS || Kind == PD_EC_EVENT_ONE_PORT) {
    PdHandleEcRaisedEvent(Kind);
    return;
  }
  UINT8 Latched = 0;
  for (UINTN Index = 0; Index < mCount; Index++) {
    const PD_CONTROLLER_RECORD *Record = &mTable[Index];
    UINT8 Bit = AlertStatusBit(Record->AlertKind);
    if (Bit == 0 || (EcReadByte(PdEcRegs::kAlertStatus) & Bit) == 0) continue;
    if (!PdEventPending(Record)) {
      Latched |= Bit;
      continue;
    }
    // One controller per alert; another one pending keeps the line low for the next.
    ServeController(UINT8(Index));
    PdAckAlertStatus(Record->AlertKind);
    return;
  }
  // A kind bit latched while no controller of that kind has anything pending
  // (the EC latched it while the host was polling): nobody else clears it,
  // and on a level-triggered alert it would raise SMIs for ever.
  for (UINTN Index = 0; Index < mCount && Latched != 0; Index++) {
    UINT8 Bit = AlertStatusBit(mTable[Index].AlertKind);
    if ((Latched & Bit) == 0) continue;
    PdAckAlertStatus(mTable[Index].AlertKind);
    Latched = UINT8(Latched & ~Bit);
  }
}

EFI_STATUS EFIAPI PdAlertEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gPdEventQueueProtocolGuid, NULL, (VOID **)&mQueue);
  if (EFI_ERROR(Status)) return Status;
  PD_REGISTER_ACCESS_PROTOCOL *Access = NULL;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gPdRegisterAccessProtocolGuid, NULL, (VOID **)&Access)) &&
      Access != NULL) {
    mCount = Access->GetControllerCount();
    if (mCount != 0) mTable = Access->GetControllerTable();
  }
  if (mTable == NULL || mCount == 0) return EFI_SUCCESS;
  EC_EVENT_REGISTRATION_PROTOCOL *Registration = NULL;
  Status = gSmst->SmmLocateProtocol(&gEcEventRegistrationProtocolGuid, NULL, (VOID **)&Registration);
  if (EFI_ERROR(Status)) return Status;
  Status = Registration->RegisterEcEvent(PdAlertEcEventHandler, EC_EVENT_CONTEXT_ALERT);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < mCount; Index++) ServeController(UINT8(Index));
  PdArmControllers();
  EcWriteByte(PdEcRegs::kAlertEnable, UINT8(EcReadByte(PdEcRegs::kAlertEnable) | PdEcRegs::kAlertToSmm));
  return EFI_SUCCESS;
}
