/** @file
  One USB-C power-delivery controller through the EC's SMBus mailbox.

  While the host polls a controller, the EC's alert forwarding (EC RAM 0xCD9
  bit 4) is off so that the EC raises no further alert SMIs for what the host
  is about to consume; every wait puts it back at its end. An acknowledge that
  sees the line go up clears the controller's alert bit the EC latched in the
  meantime.
**/
#include <Library/IoLib.h>
#include <Library/PdControllerLib.h>
#include <Library/TimerLib.h>
#include <Register/PdControllerRegs.h>

BOOLEAN PdKeepAlertForwardingOff = FALSE;

namespace {

UINT8 MailboxAddress(const PD_CONTROLLER_RECORD *Record) { return UINT8(Record->Address >> 1); }
bool IsWide(const PD_CONTROLLER_RECORD *Record) { return Record->RegisterWidth == PD_REGISTER_WIDTH_16; }
bool HasAlertLine(const PD_CONTROLLER_RECORD *Record) { return Record->AlertLine != PD_NO_ALERT_LINE; }

VOID SetForwarding(BOOLEAN On) {
  UINT8 Value = EcReadByte(PdEcRegs::kForwarding);
  Value = On ? UINT8(Value | PdEcRegs::kForwardingOn) : UINT8(Value & ~PdEcRegs::kForwardingOn);
  EcWriteByte(PdEcRegs::kForwarding, Value);
}

// At the end of a wait: forwarding back on unless a caller keeps it off.
VOID RestoreForwarding() { SetForwarding(PdKeepAlertForwardingOff ? FALSE : TRUE); }

UINT8 AlertKindMask(UINT8 AlertKind) {
  if (AlertKind == PD_ALERT_KIND_BIT6) return PdEcRegs::kAlertKind1;
  if (AlertKind == PD_ALERT_KIND_BIT2) return PdEcRegs::kAlertKind2;
  return 0;
}

// The per-port register of a 16-bit controller, or the 8-bit register.
bool PortRegister(const PD_CONTROLLER_RECORD *Record, UINT8 Port, UINT16 WideOffset, UINT8 Narrow, UINT16 *Register) {
  if (!IsWide(Record)) {
    *Register = Narrow;
    return true;
  }
  if (Port > 1) return false;
  *Register = PdRegs::PortRegister(Port, WideOffset);
  return true;
}

// Reads Length bytes of message data starting at Register, in pieces.
EFI_STATUS ReadMessageData(const PD_CONTROLLER_RECORD *Record, UINT16 Register, bool Wide, UINT16 Length,
                           UINT8 *Data) {
  for (UINT16 Done = 0; Done < Length;) {
    UINT32 Left = UINT32(Length - Done);
    UINT8 Piece = UINT8(Left > PdRegs::kMessagePiece ? PdRegs::kMessagePiece : Left);
    UINT16 At = UINT16(Register + Done);
    EFI_STATUS Status = Wide ? EcSmbusRead16(MailboxAddress(Record), At, Piece, Data + Done)
                             : EcSmbusRead(MailboxAddress(Record), UINT8(At), Piece, Data + Done);
    if (EFI_ERROR(Status)) return Status;
    Done = UINT16(Done + Piece);
  }
  return EFI_SUCCESS;
}

// The wait for a write's answer, then the drain whatever the wait found: an
// answer that comes just after the wait gave up would otherwise stay pending,
// for the next alert to hand on or the next command to take as its own. The
// wait's error is the result. With a stuck mailbox the drain's first read
// costs one more mailbox bound before it gives up.
EFI_STATUS WaitThenDrain(const PD_CONTROLLER_RECORD *Record) {
  EFI_STATUS Status = PdWaitAlert(Record);
  EFI_STATUS Drained = PdDrainEvents(Record);
  return EFI_ERROR(Status) ? Status : Drained;
}

}  // namespace

EFI_STATUS EFIAPI PdReadRegister(CONST PD_CONTROLLER_RECORD *Record, UINT16 Register, UINT8 Length, UINT8 *Data) {
  if (IsWide(Record)) return EcSmbusRead16(MailboxAddress(Record), Register, Length, Data);
  return EcSmbusRead(MailboxAddress(Record), UINT8(Register), Length, Data);
}

EFI_STATUS EFIAPI PdWriteRegister(CONST PD_CONTROLLER_RECORD *Record, UINT16 Register, UINT8 Length,
                                  CONST UINT8 *Data) {
  if (IsWide(Record)) return EcSmbusWrite16(MailboxAddress(Record), Register, Length, Data);
  return EcSmbusWrite(MailboxAddress(Record), UINT8(Register), Length, Data);
}

BOOLEAN EFIAPI PdEventPending(CONST PD_CONTROLLER_RECORD *Record) {
  UINT8 Flags = 0;
  if (EFI_ERROR(PdReadRegister(Record, PdRegs::kInterrupt, 1, &Flags))) return FALSE;
  return Flags != 0 ? TRUE : FALSE;
}

EFI_STATUS EFIAPI PdReadStatusRegister(CONST PD_CONTROLLER_RECORD *Record, UINT8 *Status) {
  EFI_STATUS Result = PdReadRegister(Record, PdRegs::kStatus, 1, Status);
  if (EFI_ERROR(Result)) *Status = 0xFF;
  return Result;
}

EFI_STATUS EFIAPI PdReadAlertLine(CONST PD_CONTROLLER_RECORD *Record, BOOLEAN *Asserted) {
  UINT16 Base = UINT16(SioReadRegister(SIO_LDN_GPIO, SIO_REG_BASE_HIGH) << 8);
  Base = UINT16(Base | SioReadRegister(SIO_LDN_GPIO, SIO_REG_BASE_LOW));
  if (HasAlertLine(Record)) {
    *Asserted = (IoRead8(UINTN(Base) + Record->AlertIoOffset) & Record->AlertMask) == 0 ? TRUE : FALSE;
    return EFI_SUCCESS;
  }
  UINT8 Flags = 0;
  EFI_STATUS Status = PdReadRegister(Record, PdRegs::kInterrupt, 1, &Flags);
  if (!EFI_ERROR(Status)) *Asserted = Flags != 0 ? TRUE : FALSE;
  return Status;
}

EFI_STATUS EFIAPI PdWaitAlert(CONST PD_CONTROLLER_RECORD *Record) {
  SetForwarding(FALSE);
  UINT32 Polls = HasAlertLine(Record) ? PD_ALERT_POLLS_LINE : PD_ALERT_POLLS_NO_LINE;
  EFI_STATUS Status = EFI_TIMEOUT;
  for (UINT32 Poll = 0; Poll < Polls; ++Poll) {
    BOOLEAN Asserted = FALSE;
    EFI_STATUS Read = PdReadAlertLine(Record, &Asserted);
    if (EFI_ERROR(Read)) {
      Status = Read;
      break;
    }
    if (Asserted) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  RestoreForwarding();
  return Status;
}

EFI_STATUS EFIAPI PdAckInterrupt(CONST PD_CONTROLLER_RECORD *Record, UINT8 Bits) {
  EFI_STATUS Status = PdWriteRegister(Record, PdRegs::kInterrupt, 1, &Bits);
  if (!HasAlertLine(Record)) {
    EcStallTicks(PD_ACK_SETTLE_TICKS_NO_LINE);
    return Status;
  }
  EcStallTicks(PD_ACK_SETTLE_TICKS_LINE);
  SetForwarding(FALSE);
  // The line gets its full settling time before the EC may latch it again:
  // only a line that cannot be read ends the checks early. What the last
  // check read tells whether a controller is still waiting.
  BOOLEAN Quiet = FALSE;
  for (UINT32 Check = 0; Check < PD_ACK_LINE_CHECKS; ++Check) {
    EcStallTicks(PD_ACK_LINE_CHECK_TICKS);
    BOOLEAN Asserted = TRUE;
    if (EFI_ERROR(PdReadAlertLine(Record, &Asserted))) break;
    Quiet = !Asserted;
  }
  // The wait that preceded this message turned forwarding back on while the
  // line was still low, so the EC latched an alert for a message the host has
  // now read. With the line up no controller is left waiting: clear that
  // latch before the EC forwards again, or it raises an alert SMI for nothing
  // that no handler would ever clear.
  if (Quiet) PdAckAlertStatus(Record->AlertKind);
  RestoreForwarding();
  return Status;
}

EFI_STATUS EFIAPI PdReadMessage(CONST PD_CONTROLLER_RECORD *Record, PD_MESSAGE *Out, UINT8 *Kinds) {
  Out->Type = 0;
  *Kinds = 0;
  UINT8 Flags = 0;
  EFI_STATUS Status = PdReadRegister(Record, PdRegs::kInterrupt, 1, &Flags);
  if (EFI_ERROR(Status)) {
    Out->Length = 0;
    return Status;
  }
  if (Flags == 0) {
    Out->Length = 0;
    return EFI_NOT_FOUND;
  }
  UINT16 Length = 0;
  UINT16 DataRegister = 0;
  bool HasData = false;
  bool WideData = true;
  if (!IsWide(Record) && Flags == PdRegs::kIntControllerMessage) {
    UINT8 Header[2];
    Status = EcSmbusRead(MailboxAddress(Record), UINT8(PdRegs::kMessageHeader), 2, Header);
    if (EFI_ERROR(Status)) {
      Out->Length = 0;
      return Status;
    }
    Out->Type = Header[0];
    Length = Header[1];
    DataRegister = PdRegs::kNarrowMessageData;
    HasData = true;
    WideData = false;
    *Kinds |= PD_KIND_CONTROLLER;
  } else if (Flags & PdRegs::kIntControllerMessage) {
    UINT8 Header[2];
    Status = EcSmbusRead16(MailboxAddress(Record), PdRegs::kMessageHeader, 2, Header);
    if (EFI_ERROR(Status)) {
      Out->Length = 0;
      return Status;
    }
    Out->Type = Header[0];
    Length = Header[1];
    *Kinds |= PD_KIND_CONTROLLER;
  } else if (Flags & (PdRegs::kIntPort0Message | PdRegs::kIntPort1Message)) {
    UINT8 Port = (Flags & PdRegs::kIntPort0Message) ? 0 : 1;
    UINT8 Header[4];
    Status = EcSmbusRead16(MailboxAddress(Record), PdRegs::PortRegister(Port, PdRegs::kPortMessageHeader), 4, Header);
    if (EFI_ERROR(Status)) {
      Out->Length = 0;
      return Status;
    }
    Out->Type = Header[0];
    Length = UINT16(Header[2] | (Header[3] << 8));
    DataRegister = PdRegs::PortRegister(Port, PdRegs::kPortMessageData);
    HasData = true;
    *Kinds |= Port == 0 ? PD_KIND_PORT0 : PD_KIND_PORT1;
  } else if (Flags & PdRegs::kIntStatusOnly) {
    Out->Type = PdRegs::kMessageTypeResponse;
    Out->Length = 0;
    *Kinds |= PD_KIND_STATUS_ONLY;
    return EFI_SUCCESS;
  } else {
    Out->Type = PdRegs::kMessageTypeUnknown;
    Out->Length = 0;
    return EFI_NOT_FOUND;
  }
  // The buffer holds 64 bytes whatever the controller claims; a longer
  // length would send readers of Out->Data past its end.
  if (Length > PD_MESSAGE_DATA_SIZE) Length = PD_MESSAGE_DATA_SIZE;
  Out->Length = Length;
  if (Length != 0 && Out->Type != PdRegs::kMessageTypeNoData && HasData) {
    Status = ReadMessageData(Record, DataRegister, WideData, Length, Out->Data);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PdDrainEvents(CONST PD_CONTROLLER_RECORD *Record) {
  PD_MESSAGE Message;
  for (UINT32 Served = 0; Served < PD_MESSAGE_LOOP_LIMIT && PdEventPending(Record); ++Served) {
    UINT8 Kinds = 0;
    EFI_STATUS Status = PdReadMessage(Record, &Message, &Kinds);
    if (EFI_ERROR(Status)) return Status;
    PdAckInterrupt(Record, Kinds);
    EcStallTicks(PD_DRAIN_PAUSE_TICKS);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI PdAckAlertStatus(UINT8 AlertKind) {
  UINT8 Mask = AlertKindMask(AlertKind);
  if (Mask == 0) return;
  // The status bits are write-one-to-clear and shared with other drivers:
  // writing back what was read would clear their bits too.
  EcWriteByte(PdEcRegs::kAlertStatus, Mask);
}

VOID EFIAPI PdSetAlertEnable(UINT8 AlertKind) {
  UINT8 Mask = AlertKindMask(AlertKind);
  if (Mask == 0) return;
  PdAckAlertStatus(AlertKind);
  EcWriteByte(PdEcRegs::kAlertEnable, UINT8(EcReadByte(PdEcRegs::kAlertEnable) | Mask));
}

EFI_STATUS EFIAPI PdWriteRegister26(CONST PD_CONTROLLER_RECORD *Record, UINT8 Value, UINT8 Port) {
  UINT16 Register = 0;
  if (!PortRegister(Record, Port, PdRegs::kPortConfig, PdRegs::kNarrowConfig, &Register)) return EFI_UNSUPPORTED;
  EFI_STATUS Status = PdWriteRegister(Record, Register, 1, &Value);
  if (EFI_ERROR(Status)) return Status;
  Status = PdWaitAlert(Record);
  if (EFI_ERROR(Status)) return Status;
  return PdDrainEvents(Record);
}

EFI_STATUS EFIAPI PdWriteRegister2C(CONST PD_CONTROLLER_RECORD *Record, UINT8 Value) {
  EFI_STATUS Status = EcSmbusWrite16(MailboxAddress(Record), PdRegs::kControl, 1, &Value);
  if (EFI_ERROR(Status)) return Status;
  if (!HasAlertLine(Record)) MicroSecondDelay(PD_CONTROL_SETTLE_US);
  return WaitThenDrain(Record);
}

EFI_STATUS EFIAPI PdResetAddress(PD_CONTROLLER_RECORD *Record) {
  EFI_STATUS Status = PdWriteRegister(Record, PdRegs::kAddress, sizeof PdRegs::kAddressChange, PdRegs::kAddressChange);
  if (EFI_ERROR(Status)) return Status;
  Record->Address = UINT8((Record->Address & 1) | (Record->NewAddress7 << 1));
  // The controller comes back at its new address after it restarted.
  MicroSecondDelay(PD_ADDRESS_CHANGE_US);
  return WaitThenDrain(Record);
}

EFI_STATUS EFIAPI PdCheckResponse(CONST PD_CONTROLLER_RECORD *Record) {
  PD_MESSAGE Message;
  UINT8 Kinds = 0;
  EFI_STATUS Status = PdReadMessage(Record, &Message, &Kinds);
  PdAckInterrupt(Record, Kinds);
  // A mailbox transfer error goes to the caller as it is; anything read that
  // is not the command's answer (no message at all included) is refused.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  return (!EFI_ERROR(Status) && Message.Type == PdRegs::kMessageTypeResponse) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PdIssueCommand(CONST PD_CONTROLLER_RECORD *Record, UINT8 Command, UINT8 Port) {
  UINT16 Register = 0;
  if (!PortRegister(Record, Port, PdRegs::kPortCommand, PdRegs::kNarrowCommand, &Register)) return EFI_UNSUPPORTED;
  EFI_STATUS Status = PdWriteRegister(Record, Register, 1, &Command);
  if (EFI_ERROR(Status)) return Status;
  Status = PdWaitAlert(Record);
  if (EFI_ERROR(Status)) return Status;
  return PdCheckResponse(Record);
}

EFI_STATUS EFIAPI PdReadResponse(CONST PD_CONTROLLER_RECORD *Record, PD_MESSAGE *Message, PD_VDM_RESPONSE *Response) {
  UINT8 Kinds = 0;
  EFI_STATUS Status = PdReadMessage(Record, Message, &Kinds);
  if (!EFI_ERROR(Status) && Message->Type == PdRegs::kMessageTypeVendor) {
    Response->Length = Message->Length;
    if (Response->Length > PD_VDM_MAX_RESPONSE || Response->Length > Response->Capacity ||
        (Response->Length != 0 && Response->Data == NULL)) {
      Status = EFI_INVALID_PARAMETER;
    } else if (Response->Length != 0) {
      Status = EcSmbusRead16(MailboxAddress(Record), PdRegs::PortRegister(0, PdRegs::kPortMessageData),
                             UINT8(Response->Length), Response->Data);
    }
  }
  PdAckInterrupt(Record, Kinds);
  return Status;
}

EFI_STATUS EFIAPI PdSendVdm(CONST PD_CONTROLLER_RECORD *Record, PD_VDM_REQUEST *Request) {
  EFI_STATUS Status = EcSmbusWrite16(MailboxAddress(Record), PdRegs::kVdmData, Request->Length, Request->Data);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 Command[2] = {0, Request->Length};
  Status = EcSmbusWrite16(MailboxAddress(Record), PdRegs::kVdmCommand, 2, Command);
  if (EFI_ERROR(Status)) return Status;
  Status = PdWaitAlert(Record);
  if (EFI_ERROR(Status)) return Status;
  PD_MESSAGE Message;
  Status = PdReadResponse(Record, &Message, Request->Response);
  // A device may answer in several messages: the last one read counts.
  for (UINT32 Extra = 0; !EFI_ERROR(Status) && Extra < PD_VDM_EXTRA_READS; ++Extra) {
    BOOLEAN Asserted = FALSE;
    if (EFI_ERROR(PdReadAlertLine(Record, &Asserted)) || !Asserted) return EFI_SUCCESS;
    Request->Response->Length = 0;
    Status = PdReadResponse(Record, &Message, Request->Response);
  }
  return Status;
}

EFI_STATUS EFIAPI PdQueryVdm(CONST PD_CONTROLLER_RECORD *Record, PD_VDM_RESPONSE *Response) {
  UINT8 Capability = 0;
  EFI_STATUS Status = EcSmbusRead16(MailboxAddress(Record), PdRegs::kCapability, 1, &Capability);
  if (EFI_ERROR(Status) || (Capability & PdRegs::kCapVendorMessages) == 0) return EFI_UNSUPPORTED;
  const UINT32 Header = (UINT32(PD_MAKER_VENDOR_ID) << 16) | PD_VDM_HEADER_LOW;
  UINT8 Object[4] = {UINT8(Header), UINT8(Header >> 8), UINT8(Header >> 16), UINT8(Header >> 24)};
  PD_VDM_REQUEST Request = {sizeof Object, Object, 0, Response};
  return PdSendVdm(Record, &Request);
}
