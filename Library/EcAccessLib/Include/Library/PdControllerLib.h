/** @file
  Talking to one USB-C power-delivery controller through the EC's SMBus
  mailbox: pending events, the alert line, messages and their
  acknowledgement, the EC's alert bits, commands, configuration writes and
  the vendor-defined message exchange.

  Every routine takes the controller's record and picks 8-bit or 16-bit
  register numbers by its RegisterWidth. The routines run inside SMI
  handlers, one at a time; every wait is bounded by a count.
**/
#pragma once
#include <Library/EcAccessLib.h>

#pragma pack(push, 1)
// One controller; also the element of the table copy handed to DXE.
struct PD_CONTROLLER_RECORD {
  UINT8 RegisterWidth;   // PD_REGISTER_WIDTH_*
  UINT16 Id;
  UINT8 Address;         // 8-bit SMBus address form; >> 1 is the mailbox address
  UINT8 Version;         // byte 7 of register 0x0020
  UINT8 AlertLine;       // PD_NO_ALERT_LINE: poll the interrupt register
  UINT8 AlertIoOffset;   // alert input byte, from the Super-I/O GPIO base
  UINT8 AlertMask;       // the line's bit in that byte (active low)
  UINT8 LastPortIndex;   // number of ports minus one
  UINT8 Address7;
  UINT8 NewAddress7;     // what PdResetAddress gives the controller
  UINT32 Info0;          // first 16-bit word of register 0x0028
  UINT32 Info1;          // second 16-bit word
  UINT8 Reserved1;
  UINT8 AlertKind;       // 1: EC alert bit 6; 2: bit 2
};
#pragma pack(pop)
static_assert(sizeof(PD_CONTROLLER_RECORD) == 21, "PD_CONTROLLER_RECORD is 21 bytes");
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Id) == 1);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Address) == 3);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Version) == 4);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, AlertLine) == 5);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, AlertIoOffset) == 6);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, AlertMask) == 7);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, LastPortIndex) == 8);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Address7) == 9);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, NewAddress7) == 10);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Info0) == 11);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Info1) == 15);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, Reserved1) == 19);
static_assert(OFFSET_OF(PD_CONTROLLER_RECORD, AlertKind) == 20);

#define PD_REGISTER_WIDTH_16 0u
#define PD_REGISTER_WIDTH_8 1u
#define PD_NO_ALERT_LINE 0xFFu
#define PD_ALERT_KIND_BIT6 1u
#define PD_ALERT_KIND_BIT2 2u

// Where a message came from (the interrupt bits PdReadMessage consumed).
#define PD_KIND_CONTROLLER 0x01u
#define PD_KIND_PORT0 0x02u
#define PD_KIND_PORT1 0x04u
#define PD_KIND_STATUS_ONLY 0x80u

#define PD_MESSAGE_DATA_SIZE 64u
#pragma pack(push, 1)
typedef struct {
  UINT8 Type;
  UINT8 Reserved;
  UINT16 Length;   // never above PD_MESSAGE_DATA_SIZE
  UINT8 Data[PD_MESSAGE_DATA_SIZE];
} PD_MESSAGE;

// A vendor-defined message's answer. Capacity is the size of Data: no read
// goes past it whatever length the controller reports.
typedef struct {
  UINT16 Length;
  UINT8 *Data;
  UINT16 Capacity;
} PD_VDM_RESPONSE;

typedef struct {
  UINT8 Length;
  UINT8 *Data;
  UINT8 Reserved;
  PD_VDM_RESPONSE *Response;
} PD_VDM_REQUEST;
#pragma pack(pop)
static_assert(sizeof(PD_MESSAGE) == 68);

// The maker's USB vendor id sent in the vendor-defined message header. The
// board's maker assigns it; this build's value is its own choice.
#ifndef PD_MAKER_VENDOR_ID
#define PD_MAKER_VENDOR_ID 0x5158u
#endif
// Structured vendor-defined message, object position 1, request, command 19.
#define PD_VDM_HEADER_LOW 0x8113u

// Waits and bounds.
#define PD_ALERT_POLLS_NO_LINE 1000u
#define PD_ALERT_POLLS_LINE 90000u
#define PD_ACK_SETTLE_TICKS_NO_LINE 800u
#define PD_ACK_SETTLE_TICKS_LINE 400u
#define PD_ACK_LINE_CHECKS 40u
#define PD_ACK_LINE_CHECK_TICKS 10u
#define PD_DRAIN_PAUSE_TICKS 100u
#define PD_CONTROL_SETTLE_US 50000u
#define PD_ADDRESS_CHANGE_US 3300000u
#define PD_VDM_EXTRA_READS 10u
#define PD_VDM_MAX_RESPONSE 21u
// Messages served from one controller per call of a message loop. A register
// whose bits no read consumes (bits 3-6) would keep a loop going for ever;
// what is left waits for the next alert.
#define PD_MESSAGE_LOOP_LIMIT 16u

// While TRUE (per image), the alert waits leave EC alert forwarding off at their end.
extern BOOLEAN PdKeepAlertForwardingOff;

// Register access by the record's register width (8-bit controllers take the
// low byte of Register).
EFI_STATUS EFIAPI PdReadRegister(CONST PD_CONTROLLER_RECORD *Record, UINT16 Register, UINT8 Length, UINT8 *Data);
EFI_STATUS EFIAPI PdWriteRegister(CONST PD_CONTROLLER_RECORD *Record, UINT16 Register, UINT8 Length,
                                  CONST UINT8 *Data);

BOOLEAN EFIAPI PdEventPending(CONST PD_CONTROLLER_RECORD *Record);
EFI_STATUS EFIAPI PdReadStatusRegister(CONST PD_CONTROLLER_RECORD *Record, UINT8 *Status);
EFI_STATUS EFIAPI PdReadAlertLine(CONST PD_CONTROLLER_RECORD *Record, BOOLEAN *Asserted);
EFI_STATUS EFIAPI PdWaitAlert(CONST PD_CONTROLLER_RECORD *Record);
EFI_STATUS EFIAPI PdAckInterrupt(CONST PD_CONTROLLER_RECORD *Record, UINT8 Bits);
EFI_STATUS EFIAPI PdReadMessage(CONST PD_CONTROLLER_RECORD *Record, PD_MESSAGE *Out, UINT8 *Kinds);
EFI_STATUS EFIAPI PdDrainEvents(CONST PD_CONTROLLER_RECORD *Record);
VOID EFIAPI PdSetAlertEnable(UINT8 AlertKind);
VOID EFIAPI PdAckAlertStatus(UINT8 AlertKind);
EFI_STATUS EFIAPI PdWriteRegister26(CONST PD_CONTROLLER_RECORD *Record, UINT8 Value, UINT8 Port);
EFI_STATUS EFIAPI PdWriteRegister2C(CONST PD_CONTROLLER_RECORD *Record, UINT8 Value);
EFI_STATUS EFIAPI PdResetAddress(PD_CONTROLLER_RECORD *Record);
EFI_STATUS EFIAPI PdIssueCommand(CONST PD_CONTROLLER_RECORD *Record, UINT8 Command, UINT8 Port);
EFI_STATUS EFIAPI PdCheckResponse(CONST PD_CONTROLLER_RECORD *Record);
EFI_STATUS EFIAPI PdReadResponse(CONST PD_CONTROLLER_RECORD *Record, PD_MESSAGE *Message, PD_VDM_RESPONSE *Response);
EFI_STATUS EFIAPI PdSendVdm(CONST PD_CONTROLLER_RECORD *Record, PD_VDM_REQUEST *Request);
EFI_STATUS EFIAPI PdQueryVdm(CONST PD_CONTROLLER_RECORD *Record, PD_VDM_RESPONSE *Response);
