/** @file
  PdEventSmm: receives every power-delivery event the alert handler reads,
  decides per event what it means for the port, and queues what the
  operating system must see: one four-item ring per port, read through
  PD_EVENT_READER_PROTOCOL after a notification through the platform's OS
  event signal. It also drives the adapter-power negotiation commands and
  answers the maker's vendor-defined messages.

  Event data comes from the controllers: every handler checks DataLength
  before it reads a field, and data too short counts as none.
**/
#include "PdEvent.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BoardOptionFlags.h>
#include <Protocol/OsEventSignal.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Protocol/PlatformPowerHook.h>
#include <Register/PdControllerRegs.h>

namespace {

// Each row ties a controller address and port to a queue id. The row number also indexes mQueues,
// so the map and the rings must stay in the same order. A port with no row here has its events
// refused by SubmitEvent.
constexpr PD_QUEUE_MAP_ENTRY kQueueMap[] = {{0x40, 0, 0}, {0x42, 0, 1}, {0x08, 0, 2}};
constexpr UINTN kQueueCount = sizeof kQueueMap / sizeof kQueueMap[0];

// Item codes the OS reads.
constexpr UINT8 kCodeAttached = 2;
constexpr UINT8 kCodePower = 3;
constexpr UINT8 kCodeEcPorts = 4;
constexpr UINT8 kCodeEcOnePort = 5;
constexpr UINT8 kCodeWeakSupply = 7;
constexpr UINT8 kCodeIdle = 8;
constexpr UINT8 kCodeHardReset = 12;
constexpr UINT8 kCodeSoftReset = 13;

// Port status fields.
constexpr UINT32 kStatusAttachShift = 3;
constexpr UINT32 kStatusAttachMask = 0x3;
constexpr UINT32 kStatusAttachedSink = 1;
// Power data object fields.
constexpr UINT32 kPdoCurrentMask = 0x3FF;        // bits 9:0, 10 mA
constexpr UINT32 kPdoVoltageShift = 10;          // bits 19:10, 50 mV
constexpr UINT32 kPdoTypeShift = 30;
constexpr UINT32 kPdoTypeBattery = 1;
constexpr UINT32 kPdoTypeAugmented = 3;
constexpr UINT32 kMinimumAmps = 3;
constexpr UINT32 kMinimumFiveVolts = 4;          // bits 19:0 / 20480 must exceed this
constexpr UINT16 kPowerReportVersion = 60;
// The word whose low 24 bits end item 7: 100 in bits 9:0, 300 in bits 19:10.
constexpr UINT32 kWeakSupplyTrailer = 100u | (300u << 10);
// Capabilities data: object count in bits 14:12 of the first UINT16, objects from byte 4.
constexpr UINT32 kCapsObjectsAt = 4;
constexpr UINT32 kCapsCountShift = 12;
constexpr UINT32 kCapsCountMask = 0x7;
// The count field is three bits wide, so 7 is the largest value it can give. Pdos in
// PdSourceCapabilitiesEvent is sized by this and cannot be overrun.
constexpr UINT32 kMaxPdos = 7;
// Contract data: the UINT32 at byte 4, bit 29.
constexpr UINT32 kContractWordAt = 4;
constexpr UINT32 kContractFlag = BIT29;
// A pending command is repeated after 89488 ticks of the ACPI timer (25 ms).
constexpr UINTN kRetryDelayUs = 25000;
// Vendor message: the vendor id at data byte 6; the answer's word at byte 12.
constexpr UINT32 kVendorIdAt = 6;
constexpr UINT32 kVdmAnswerSize = 16;
// The word fills bytes 12 to 15, the last four of the 16-byte answer. Moving it up means enlarging
// kVdmAnswerSize too.
constexpr UINT32 kVdmWordAt = 12;
constexpr UINT32 kVdmKindMask = 0xF;
constexpr UINT32 kVdmCommandShift = 8;
constexpr UINT32 kVdmCommandButton = 0x12;
constexpr UINT32 kVdmPowerButton = BIT19;
constexpr UINT32 kVdmLedRequest = BIT26;
constexpr UINT32 kVdmKindRequest = 2;
constexpr UINT32 kVdmKindRelease = 1;
// What the vendor LED request sets on the board (host control port and EC LED pattern).
constexpr UINTN kHostControlPort = 0xA01;
constexpr UINT8 kHostControlLed = BIT2;
constexpr UINT16 kEcLedPattern0 = 0xC84, kEcLedPattern1 = 0xC85, kEcLedPattern2 = 0xC86, kEcLedMode = 0xCD6;

// NULL until PdEventEntry has allocated the map. FindQueue and SubmitEvent take NULL to mean that
// there are no queues yet.
PD_QUEUE_MAP_ENTRY *mQueueMap = NULL;
PD_PORT_QUEUE *mQueues[kQueueCount] = {};
// The queue of the event being handled. SubmitEvent sets it before it calls a handler, and
// QueuePortEvent and PdDrainQueueEvent rely on it instead of taking a queue argument.
UINT8 mCurrentQueue = 0;
// Set when command 0A was issued successfully, and likewise below for 0B. There is one flag of
// each kind for the whole driver, not one per port.
BOOLEAN mCommandAPending = FALSE;
BOOLEAN mCommandBPending = FALSE;
BOOLEAN mVendorLedActive = FALSE;
UINTN mCount = 0;
PD_CONTROLLER_RECORD *mTable = NULL;
UINT8 *mMailbox = NULL;
OS_EVENT_SIGNAL_PROTOCOL *mOsSignal = NULL;
BOARD_OPTION_FLAGS_PROTOCOL *mOption = NULL;
PD_REGISTER_ACCESS_PROTOCOL *mAccess = NULL;

// ---- the ring ----
VOID EFIAPI QueuePush(PD_PORT_QUEUE *Queue, VOID *Item) {
  // Push does not look at Count, so the caller must make room first, as QueuePortEvent does. The
  // index wraps: with four slots, Tail goes from 3 back to 0.
  Queue->Slot[Queue->Tail] = Item;
  Queue->Tail = (Queue->Tail + 1) % PD_QUEUE_SLOTS;
  Queue->Count++;
}
// Removes the oldest item and hands its ownership to the caller, who must free it. An empty ring
// gives NULL.
VOID *EFIAPI QueuePop(PD_PORT_QUEUE *Queue) {
  if (Queue->Count == 0) return NULL;
  VOID *Item = Queue->Slot[Queue->Head];
  Queue->Slot[Queue->Head] = NULL;
  Queue->Head = (Queue->Head + 1) % PD_QUEUE_SLOTS;
  Queue->Count--;
  return Item;
}
// Reads an item without removing it; the ring still owns what is returned. A cursor of
// PD_QUEUE_SLOTS or more starts at the oldest item, and each call moves it on by one.
VOID *EFIAPI QueuePeek(PD_PORT_QUEUE *Queue, UINT64 *Cursor) {
  if (Queue->Count == 0 || Cursor == NULL) return NULL;
  if (*Cursor >= PD_QUEUE_SLOTS) *Cursor = Queue->Head;
  // Distance of the cursor from Head, counted around the ring. With four slots, Head 3 and Count
  // 2, cursor 3 gives 0 and cursor 0 gives 1, both held items; cursor 1 gives 2, which is past the
  // last one.
  UINT64 Walked = (*Cursor + PD_QUEUE_SLOTS - Queue->Head) % PD_QUEUE_SLOTS;
  if (Walked >= Queue->Count) return NULL;
  VOID *Item = Queue->Slot[*Cursor];
  *Cursor = (*Cursor + 1) % PD_QUEUE_SLOTS;
  return Item;
}
BOOLEAN EFIAPI QueueIsEmpty(PD_PORT_QUEUE *Queue) { return Queue->Count == 0 ? TRUE : FALSE; }
BOOLEAN EFIAPI QueueIsFull(PD_PORT_QUEUE *Queue) { return Queue->Count == PD_QUEUE_SLOTS ? TRUE : FALSE; }

// Gives the ring whose map row has this id, or NULL for an unknown id. GetNextEvent passes its
// caller's id straight in, so the NULL result is what rejects a bad one.
PD_PORT_QUEUE *FindQueue(UINT8 QueueId) {
  if (mQueueMap == NULL) return NULL;
  for (UINTN Row = 0; Row < kQueueCount; Row++) {
    if (mQueueMap[Row].QueueId == QueueId) return mQueues[Row];
  }
  return NULL;
}

VOID FreeItem(VOID *Item) {
  if (Item != NULL) gSmst->SmmFreePool(Item);
}

// ---- the mailbox ----
VOID MailboxWrite32(UINT32 Offset, UINT32 Value) { CopyMem(mMailbox + Offset, &Value, sizeof Value); }

// ---- event data ----
BOOLEAN HasData(const PD_EVENT_RECORD *Event, UINT32 Bytes) {
  // Bytes is the end of the field wanted, not its offset: a UINT32 at byte 4 needs HasData(Event,
  // 8).
  return Event->Data != NULL && Event->DataLength >= Bytes ? TRUE : FALSE;
}
// Copies the word out because event data need not be aligned for a UINT32. It checks nothing
// itself, so the caller must first have established At + 4 bytes with HasData.
UINT32 DataWord(const PD_EVENT_RECORD *Event, UINT32 At) {
  UINT32 Value = 0;
  CopyMem(&Value, Event->Data + At, sizeof Value);
  return Value;
}
BOOLEAN AttachedSink(UINT32 Status) {
  // Looks at bits 4:3 alone. Status 0x408 shifted right by 3 is 0x81, whose low two bits are 1, so
  // it counts as an attached sink.
  return ((Status >> kStatusAttachShift) & kStatusAttachMask) == kStatusAttachedSink ? TRUE : FALSE;
}

// ---- handlers ----
EFI_STATUS PdSourcePowerEvent(PD_EVENT_RECORD *Event) {
  // While a command is pending, the next event of this kind only clears its flag: nothing is
  // queued and no new command goes out. One event clears one flag, 0B before 0A.
  if (mCommandBPending) {
    mCommandBPending = FALSE;
    return EFI_SUCCESS;
  }
  if (mCommandAPending) {
    mCommandAPending = FALSE;
    return EFI_SUCCESS;
  }
  // Bit 0 of the first data byte must be set for anything to happen. Bit 1, tested further down,
  // only decides whether a power item is queued; the command is issued either way.
  if (!HasData(Event, 1) || (Event->Data[0] & BIT0) == 0) return EFI_SUCCESS;
  UINT32 Status = 0;
  EFI_STATUS Result = mAccess->ReadPortStatus(Event->ControllerIndex, Event->Port, &Status);
  if (EFI_ERROR(Result)) return Result;
  if ((Status & PD_PORT_STATUS_CONNECTED_BIT10) == 0) return EFI_SUCCESS;
  if (Event->Data[0] & BIT1) {
    UINT32 Pdo = 0;
    if ((Status & PD_PORT_STATUS_SOURCE_BIT8) == 0 &&
        !EFI_ERROR(mAccess->ReadPowerObject(Event->ControllerIndex, Event->Port, &Pdo))) {
      // Units of 10 mA times 50 mV are 0.5 mW, so dividing by 500 leaves quarter watts. For 3 A at
      // 20 V, 300 * 400 / 500 = 240, which is 60 W. The largest result, 1023 * 1023 / 500 = 2093,
      // fits the UINT16.
      UINT16 Power = UINT16(((Pdo & kPdoCurrentMask) * ((Pdo >> kPdoVoltageShift) & kPdoCurrentMask)) / 500);
      const UINT8 Data[5] = {0, UINT8(kPowerReportVersion), UINT8(kPowerReportVersion >> 8), UINT8(Power),
                             UINT8(Power >> 8)};
      // The length counts the code byte as well, hence 6 for five data bytes.
      QueuePortEvent(kCodePower, 6, Data);
    } else {
      // A port that is itself the source, or whose power object cannot be read, still gets a power
      // item, with the single byte 0xFF in place of the figures.
      const UINT8 Unknown[1] = {0xFF};
      QueuePortEvent(kCodePower, 2, Unknown);
    }
  }
  // The port's role picks the command. The flag is set only once the command was accepted, so
  // PdRetryCommandEvent never repeats one that failed here.
  if (Status & PD_PORT_STATUS_SOURCE_BIT8) {
    Result = mAccess->IssueCommand0B(Event->ControllerIndex, Event->Port);
    if (!EFI_ERROR(Result)) mCommandBPending = TRUE;
  } else {
    Result = mAccess->IssueCommand0A(Event->ControllerIndex, Event->Port);
    if (!EFI_ERROR(Result)) mCommandAPending = TRUE;
  }
  return Result;
}

EFI_STATUS PdSourceCapabilitiesEvent(PD_EVENT_RECORD *Event) {
  if (!HasData(Event, 1)) return EFI_SUCCESS;
  UINT32 Status = 0;
  EFI_STATUS Result = mAccess->ReadPortStatus(Event->ControllerIndex, Event->Port, &Status);
  if (EFI_ERROR(Result)) return Result;
  // The supply is judged only while command 0A is pending and the port is connected as a sink. The
  // attached item at the end does not depend on this, but a failed power object read returns
  // before it.
  if (mCommandAPending && (Status & PD_PORT_STATUS_CONNECTED_BIT10) && !(Status & PD_PORT_STATUS_SOURCE_BIT8)) {
    UINT32 Pdo = 0;
    Result = mAccess->ReadPowerObject(Event->ControllerIndex, Event->Port, &Pdo);
    if (EFI_ERROR(Result)) return Result;
    UINT32 Pdos[kMaxPdos] = {};
    UINT16 Count = 0;
    if (HasData(Event, 2)) {
      UINT16 Header = UINT16(Event->Data[0] | Event->Data[1] << 8);
      // A header of 0x2000 gives a count of 2, which needs 4 + 2 * 4 = 12 bytes of data. With
      // fewer, the whole list is dropped instead of being read in part.
      Count = UINT16((Header >> kCapsCountShift) & kCapsCountMask);
      // Objects the data does not hold count as none.
      if (!HasData(Event, kCapsObjectsAt + 4u * Count)) Count = 0;
      for (UINT16 Index = 0; Index < Count; Index++) Pdos[Index] = DataWord(Event, kCapsObjectsAt + 4u * Index);
    }
    // An empty list also finds nothing, so missing or truncated capabilities are reported as a
    // weak supply.
    if (FindHighPowerPdo(Pdos, Count) == NULL) {
      // Swaps the two fields: voltage goes to bits 9:0 and current to bits 19:10. For 5 V and 0.9
      // A, 100 | 90 << 10 is 0x16864, sent low byte first as 0x64, 0x68, 0x01.
      UINT32 Field = ((Pdo >> kPdoVoltageShift) & kPdoCurrentMask) | ((Pdo & kPdoCurrentMask) << kPdoVoltageShift);
      const UINT8 Data[7] = {0, UINT8(Field), UINT8(Field >> 8), UINT8((Field >> 16) & 0x0F),
                             UINT8(kWeakSupplyTrailer), UINT8(kWeakSupplyTrailer >> 8),
                             UINT8(kWeakSupplyTrailer >> 16)};
      QueuePortEvent(kCodeWeakSupply, 8, Data);
    }
  }
  if (AttachedSink(Status)) QueuePortEvent(kCodeAttached, 1, NULL);
  return EFI_SUCCESS;
}

EFI_STATUS PdContractEvent(PD_EVENT_RECORD *Event) {
  if (!HasData(Event, 1)) return EFI_SUCCESS;
  EFI_STATUS Result = EFI_SUCCESS;
  // The flag word ends at byte 8. Shorter data skips the attached item but still reaches the
  // clearing of the 0B flag below.
  if (HasData(Event, kContractWordAt + 4) && (DataWord(Event, kContractWordAt) & kContractFlag)) {
    UINT32 Status = 0;
    Result = mAccess->ReadPortStatus(Event->ControllerIndex, Event->Port, &Status);
    if (!EFI_ERROR(Result) && AttachedSink(Status)) QueuePortEvent(kCodeAttached, 1, NULL);
  }
  // Cleared even when the status read failed, so a contract event carrying data ends the wait for
  // command 0B in either case.
  mCommandBPending = FALSE;
  return Result;
}

EFI_STATUS PdStatusChangeEvent(PD_EVENT_RECORD *Event) {
  UINT32 Status = 0;
  EFI_STATUS Result = mAccess->ReadPortStatus(Event->ControllerIndex, Event->Port, &Status);
  if (!EFI_ERROR(Result) && AttachedSink(Status)) QueuePortEvent(kCodeAttached, 1, NULL);
  return Result;
}

// Reports success even if the item was dropped, since QueuePortEvent returns nothing.
EFI_STATUS QueueCode(UINT8 Code) {
  QueuePortEvent(Code, 1, NULL);
  return EFI_SUCCESS;
}
EFI_STATUS PdHardResetEvent(PD_EVENT_RECORD *) { return QueueCode(kCodeHardReset); }
EFI_STATUS PdSoftResetEvent(PD_EVENT_RECORD *) { return QueueCode(kCodeSoftReset); }
EFI_STATUS PdEcPortsEvent(PD_EVENT_RECORD *) { return QueueCode(kCodeEcPorts); }
EFI_STATUS PdEcOnePortEvent(PD_EVENT_RECORD *) { return QueueCode(kCodeEcOnePort); }

EFI_STATUS PdDrainQueueEvent(PD_EVENT_RECORD *) {
  // Empties only the ring of the port that raised the event. The popped items belong to this loop,
  // which frees them; the signal follows once the ring is empty.
  PD_PORT_QUEUE *Queue = FindQueue(mCurrentQueue);
  while (Queue != NULL && !Queue->IsEmpty(Queue)) FreeItem(Queue->Pop(Queue));
  SignalSmmEvent(&gPdQueueDrainedEventGuid);
  return EFI_SUCCESS;
}

EFI_STATUS PdClearCommandStateEvent(PD_EVENT_RECORD *) {
  mCommandAPending = FALSE;
  mCommandBPending = FALSE;
  SignalSmmEvent(&gPdEventsClearedEventGuid);
  return EFI_SUCCESS;
}

// Repeats whichever command is pending, 0B first, after a delay spent inside the SMI. The flags
// stay as they are, so another such event repeats the command again. With nothing pending it
// answers EFI_UNSUPPORTED.
EFI_STATUS PdRetryCommandEvent(PD_EVENT_RECORD *Event) {
  if (mCommandBPending) {
    MicroSecondDelay(kRetryDelayUs);
    return mAccess->IssueCommand0B(Event->ControllerIndex, Event->Port);
  }
  if (mCommandAPending) {
    MicroSecondDelay(kRetryDelayUs);
    return mAccess->IssueCommand0A(Event->ControllerIndex, Event->Port);
  }
  return EFI_UNSUPPORTED;
}

VOID SetForwarding(BOOLEAN On) {
  // Read, change and write back, so that the register's other bits survive.
  UINT8 Value = EcReadByte(PdEcRegs::kForwarding);
  EcWriteByte(PdEcRegs::kForwarding,
              On ? UINT8(Value | PdEcRegs::kForwardingOn) : UINT8(Value & ~PdEcRegs::kForwardingOn));
}

VOID VendorPowerButton() {
  EFI_HANDLE Handle = NULL;
  // Installing the GUID with no interface serves as a signal to whoever registered for it. If that
  // fails, the power hook is not called either.
  if (EFI_ERROR(gSmst->SmmInstallProtocolInterface(&Handle, &gPdVendorMessageEventGuid, EFI_NATIVE_INTERFACE,
                                                   NULL))) {
    return;
  }
  PLATFORM_POWER_HOOK_PROTOCOL *Hook = NULL;
  // The hook is looked up at each message instead of at load, so its absence is tolerated and does
  // not stop the driver from loading.
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gPlatformPowerHookProtocolGuid, NULL, (VOID **)&Hook)) && Hook != NULL &&
      Hook->VendorPowerMessage != NULL) {
    Hook->VendorPowerMessage();
  }
}

VOID VendorLedRequest() {
  mMailbox[PD_MAILBOX_VENDOR_EVENT] = 1;
  UINT32 State;
  // The first request reports state 1. Further requests report state 2 and also set the board's
  // LED, until a release message clears the flag and the sequence starts again.
  if (!mVendorLedActive) {
    State = 1;
    mVendorLedActive = TRUE;
  } else {
    State = 2;
    IoOr8(kHostControlPort, kHostControlLed);
    EcWriteByte(kEcLedPattern0, 0x14);
    EcWriteByte(kEcLedPattern1, 0x02);
    EcWriteByte(kEcLedPattern2, 0x04);
    EcWriteByte(kEcLedMode, 0x02);
  }
  // Written before the notification, so that the state is already in place when the OS reacts to
  // it.
  MailboxWrite32(PD_MAILBOX_VENDOR_STATE, State);
  mOsSignal->Notify(State);
}

EFI_STATUS PdVendorMessageEvent(PD_EVENT_RECORD *Event) {
  // The controller is polled for the answer: the EC must not raise alerts for it meanwhile.
  PdKeepAlertForwardingOff = TRUE;
  // The keep-off flag is set before forwarding goes off and cleared before it comes back on, so it
  // covers the whole exchange.
  SetForwarding(FALSE);
  EFI_STATUS Result = EFI_UNSUPPORTED;
  // The vendor id is two bytes, low byte first, so eight bytes of data are needed. A shorter
  // message or another vendor's id leaves the result at EFI_UNSUPPORTED and sends no query.
  if (HasData(Event, kVendorIdAt + 2) &&
      UINT16(Event->Data[kVendorIdAt] | Event->Data[kVendorIdAt + 1] << 8) == PD_MAKER_VENDOR_ID) {
    UINT8 Answer[kVdmAnswerSize] = {};
    PD_VDM_RESPONSE Response = {0, Answer, sizeof Answer};
    Result = PdQueryVdm(&mTable[Event->ControllerIndex], &Response);
    if (!EFI_ERROR(Result)) {
      UINT32 Word = 0;
      CopyMem(&Word, Answer + kVdmWordAt, sizeof Word);
      UINT32 Kind = Word & kVdmKindMask;
      // The low four bits are the kind and bits 15:8 the command. A word of 0x00081202 is kind 2,
      // command 0x12 with bit 19 set: the power button. 0x04001202 has bit 26 instead: the LED
      // request.
      BOOLEAN Button = ((Word >> kVdmCommandShift) & 0xFF) == kVdmCommandButton ? TRUE : FALSE;
      // EFI_ERROR lets warning codes through, so the extra comparison restricts the power button
      // to a plain success. The LED branches accept a warning as well.
      if (Kind == kVdmKindRequest && Button && (Word & kVdmPowerButton) && Result == EFI_SUCCESS) {
        VendorPowerButton();
      }
      if (Kind == kVdmKindRequest && Button && (Word & kVdmLedRequest)) VendorLedRequest();
      if (Kind == kVdmKindRelease && Button && (Word & kVdmLedRequest)) mVendorLedActive = FALSE;
    }
  }
  // Nothing above returns early, so each path gets here. An early return added in between would
  // leave the EC's forwarding off.
  PdKeepAlertForwardingOff = FALSE;
  SetForwarding(TRUE);
  return Result;
}

struct EventHandler {
  UINT16 EventId;
  EFI_STATUS (*Handler)(PD_EVENT_RECORD *Event);
};
// SubmitEvent searches this table from the top and runs the first match. An event id that is not
// listed is refused with EFI_UNSUPPORTED.
constexpr EventHandler kHandlers[] = {
    {0x86, PdSourcePowerEvent},   {0x91, PdSourceCapabilitiesEvent}, {0x92, PdContractEvent},
    {0x82, PdHardResetEvent},     {0x83, PdSoftResetEvent},          {PD_EVENT_EC_PORTS, PdEcPortsEvent},
    {PD_EVENT_EC_ONE_PORT, PdEcOnePortEvent}, {0xA0, PdStatusChangeEvent}, {0x85, PdDrainQueueEvent},
    {0x84, PdClearCommandStateEvent}, {0x0D, PdRetryCommandEvent},   {0x90, PdVendorMessageEvent},
};

EFI_STATUS EFIAPI QueueNop(VOID) { return EFI_SUCCESS; }

PD_EVENT_QUEUE_PROTOCOL mQueueProtocol = {SubmitEvent, QueueNop, 3};
PD_EVENT_READER_PROTOCOL mReaderProtocol = {GetNextEvent, 5};

}  // namespace

// Returns the first object that passes both the current and the voltage test, or NULL. The result
// points into the caller's array and lives no longer than it. Augmented objects are skipped.
CONST UINT32 *FindHighPowerPdo(CONST UINT32 *Pdos, UINT16 Count) {
  for (UINT16 Index = 0; Index < Count; Index++) {
    UINT32 Pdo = Pdos[Index];
    UINT32 Type = Pdo >> kPdoTypeShift;
    if (Type == kPdoTypeAugmented) continue;
    // Integer division makes 3 A a hard limit for objects that are not of the battery type: 300 /
    // 100 is 3 and passes, 299 / 100 is 2 and is weak.
    BOOLEAN Weak = Type == kPdoTypeBattery ? ((Pdo >> 2) & 0xFF) < kMinimumAmps
                                           : (Pdo & kPdoCurrentMask) / 100 < kMinimumAmps;
    // 20480 is 20 << 10, and 20 units of 50 mV are 1 V, so the quotient is whole volts. 5 V is 100
    // << 10 and gives 5, which passes; 4.95 V gives 4 and fails. The current bits below are too
    // small to tip it over.
    if (!Weak && (Pdo & 0xFFFFF) / 20480 > kMinimumFiveVolts) return &Pdos[Index];
  }
  return NULL;
}

// Installing a protocol runs the notifications registered for its GUID. Uninstalling it at once
// leaves nothing behind, so the same event can be signalled again.
VOID SignalSmmEvent(EFI_GUID *Guid) {
  EFI_HANDLE Handle = NULL;
  if (EFI_ERROR(gSmst->SmmInstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, NULL))) return;
  gSmst->SmmUninstallProtocolInterface(Handle, Guid, NULL);
}

// Queues one item on the current port's ring and tells the OS. Length includes the code byte, so
// Data must hold Length - 1 bytes and may be NULL when Length is 1. A bad length or a failed
// allocation drops the item silently.
VOID QueuePortEvent(UINT8 Code, UINT8 Length, CONST UINT8 *Data) {
  if (Length == 0 || Length > PD_EVENT_ITEM_MAX || (Length > 1 && Data == NULL)) return;
  PD_QUEUE_ITEM *Item = NULL;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(PD_QUEUE_ITEM), (VOID **)&Item)) ||
      Item == NULL) {
    return;
  }
  SetMem(Item, sizeof *Item, 0);
  Item->Length = Length;
  Item->Code = Code;
  if (Length > 1) CopyMem(Item->Data, Data, Length - 1u);
  PD_PORT_QUEUE *Queue = FindQueue(mCurrentQueue);
  if (Queue == NULL) {
    FreeItem(Item);
    return;
  }
  // A fifth item drops the oldest.
  if (Queue->IsFull(Queue)) FreeItem(Queue->Pop(Queue));
  // From here the ring owns the item; it is freed when read, drained or pushed out by a newer one.
  Queue->Push(Queue, Item);
  // The flag and queue id must be in the mailbox before Notify, which prompts the OS to look
  // there.
  mMailbox[PD_MAILBOX_PORT_EVENT] = 1;
  MailboxWrite32(PD_MAILBOX_QUEUE_ID, mCurrentQueue);
  mOsSignal->Notify(mCurrentQueue);
}

// Finds the port's queue, makes it current and runs the handler for the event id. Handlers copy
// what they need into items, so the event and its data remain the caller's to free.
EFI_STATUS EFIAPI SubmitEvent(PD_EVENT_RECORD *Event) {
  if (Event == NULL) return EFI_INVALID_PARAMETER;
  // The index is checked before it is used on mTable. This also refuses events that carry an index
  // standing for no controller.
  if (mQueueMap == NULL || mTable == NULL || Event->ControllerIndex >= mCount) return EFI_UNSUPPORTED;
  // The table holds the address shifted left by one bit, while the map holds the 7-bit form: 0x80
  // becomes 0x40.
  UINT8 Address7 = UINT8(mTable[Event->ControllerIndex].Address >> 1);
  const PD_QUEUE_MAP_ENTRY *Row = NULL;
  for (UINTN Index = 0; Index < kQueueCount; Index++) {
    if (mQueueMap[Index].Address7 == Address7 && mQueueMap[Index].Port == Event->Port) {
      Row = &mQueueMap[Index];
      break;
    }
  }
  // Checked before mCurrentQueue changes, so a refused event leaves the current queue as it was.
  if (Row == NULL || FindQueue(Row->QueueId) == NULL) return EFI_UNSUPPORTED;
  mCurrentQueue = Row->QueueId;
  for (const EventHandler &Entry : kHandlers) {
    if (Entry.EventId == Event->EventId) return Entry.Handler(Event);
  }
  return EFI_UNSUPPORTED;
}

// Hands out the oldest item as its code byte followed by its data. No buffer size is passed in, so
// the caller must provide room for PD_EVENT_ITEM_MAX bytes.
EFI_STATUS EFIAPI GetNextEvent(UINT8 QueueId, UINTN *Length, UINT8 *Buffer) {
  if (Length == NULL || Buffer == NULL) return EFI_INVALID_PARAMETER;
  PD_PORT_QUEUE *Queue = FindQueue(QueueId);
  if (Queue == NULL) return EFI_NOT_FOUND;
  if (!Queue->IsEmpty(Queue)) {
    PD_QUEUE_ITEM *Item = (PD_QUEUE_ITEM *)Queue->Pop(Queue);
    *Length = UINTN(Item->Length);
    Buffer[0] = Item->Code;
    // QueuePortEvent never queues a length of 0, so the subtraction cannot wrap.
    CopyMem(Buffer + 1, Item->Data, UINTN(Item->Length) - 1);
    FreeItem(Item);
    return EFI_SUCCESS;
  }
  // The idle code is made up on the spot and never enters a ring. While the board flags stay this
  // way, each read of an empty queue returns it instead of EFI_NOT_FOUND.
  if (mOption != NULL && mOption->Flag1() != 0 && mOption->Flag0() == 1) {
    *Length = 1;
    Buffer[0] = kCodeIdle;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PdEventEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Mailbox = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gPlatformNvsMailboxProtocolGuid, NULL, &Mailbox);
  if (EFI_ERROR(Status)) return Status;
  // The area is written at every event and is the OS's: it must never be SMRAM.
  if (Mailbox == NULL || !SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS(UINTN(Mailbox)), PD_MAILBOX_SPAN)) {
    return EFI_ACCESS_DENIED;
  }
  Status = gSmst->SmmLocateProtocol(&gOsEventSignalProtocolGuid, NULL, (VOID **)&mOsSignal);
  if (EFI_ERROR(Status)) return Status;
  // The option flags are the one optional dependency. Without them GetNextEvent simply never
  // reports idle.
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gBoardOptionFlagsProtocolGuid, NULL, (VOID **)&mOption))) mOption = NULL;
  Status = gSmst->SmmLocateProtocol(&gPdRegisterAccessProtocolGuid, NULL, (VOID **)&mAccess);
  if (EFI_ERROR(Status)) return Status;
  mCount = mAccess->GetControllerCount();
  mTable = mCount != 0 ? mAccess->GetControllerTable() : NULL;
  if (mTable == NULL) return EFI_NOT_FOUND;
  mMailbox = (UINT8 *)Mailbox;

  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof kQueueMap, (VOID **)&mQueueMap)) ||
      mQueueMap == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(mQueueMap, kQueueMap, sizeof kQueueMap);
  for (UINTN Row = 0; Row < kQueueCount; Row++) {
    PD_PORT_QUEUE *Queue = NULL;
    if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof *Queue, (VOID **)&Queue)) || Queue == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    // All zeroes is the valid empty ring: Head, Tail and Count start at 0.
    SetMem(Queue, sizeof *Queue, 0);
    Queue->QueueId = mQueueMap[Row].QueueId;
    Queue->Push = QueuePush;
    Queue->Pop = QueuePop;
    Queue->Peek = QueuePeek;
    Queue->IsEmpty = QueueIsEmpty;
    Queue->IsFull = QueueIsFull;
    mQueues[Row] = Queue;
  }
  EFI_HANDLE Handle = NULL;
  // Published only after the map, rings, mailbox and OS signal are ready, because another driver
  // may submit events as soon as it can find the protocol.
  Status = gSmst->SmmInstallProtocolInterface(&Handle, &gPdEventQueueProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &mQueueProtocol);
  if (EFI_ERROR(Status)) return Status;
  // A NULL handle asks for a new one, so the reader protocol gets its own handle instead of
  // sharing the queue protocol's.
  Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gPdEventReaderProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mReaderProtocol);
}
