/** @file
  The power-delivery event queues (SMM): PD_EVENT_QUEUE_PROTOCOL takes the
  controllers' events from the alert handler; PD_EVENT_READER_PROTOCOL hands
  the queued items to the operating system's SMI path, one four-slot queue
  per port. The named events are GUIDs installed with a NULL interface (and,
  for the first two, uninstalled at once) so that their notifications run.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Defined with the controller access routines of the EC access library.
struct PD_CONTROLLER_RECORD;

#pragma pack(push, 1)
typedef struct {
  UINT16 EventId;          // the message type, or PD_EVENT_EC_*
  UINT16 DataLength;
  UINT8 *Data;             // DataLength bytes; NULL when 0
  UINT8 ControllerIndex;   // PD_EVENT_NO_CONTROLLER for PD_EVENT_EC_PORTS
  UINT8 Port;              // 0, 1, PD_EVENT_CONTROLLER_PORT + index, or 0xFF
  PD_CONTROLLER_RECORD *Controller;
} PD_EVENT_RECORD;
#pragma pack(pop)

#define PD_EVENT_EC_PORTS 0x10F1u        // raised by the EC for its ports
#define PD_EVENT_EC_ONE_PORT 0x10F2u     // raised by the EC for one controller's port
#define PD_EVENT_NO_CONTROLLER 0xFFu
#define PD_EVENT_CONTROLLER_PORT 0x80u

// EFI_UNSUPPORTED for an unknown event or a controller or port without a queue.
typedef EFI_STATUS(EFIAPI *PD_SUBMIT_EVENT)(PD_EVENT_RECORD *Event);
typedef EFI_STATUS(EFIAPI *PD_EVENT_QUEUE_NOP)(VOID);
typedef struct {
  PD_SUBMIT_EVENT SubmitEvent;
  PD_EVENT_QUEUE_NOP Reserved;   // returns EFI_SUCCESS
  UINTN Revision;                // 3
} PD_EVENT_QUEUE_PROTOCOL;

// The largest item: Buffer must hold this many bytes.
#define PD_EVENT_ITEM_MAX 16u
// Buffer receives the item's code then its data, *Length bytes in all.
// EFI_NOT_FOUND for an unknown queue or an empty one.
typedef EFI_STATUS(EFIAPI *PD_GET_NEXT_EVENT)(UINT8 QueueId, UINTN *Length, UINT8 *Buffer);
typedef struct {
  PD_GET_NEXT_EVENT GetNextEvent;
  UINTN Revision;                // 5
} PD_EVENT_READER_PROTOCOL;

inline EFI_GUID gPdEventQueueProtocolGuid = {
    0xe8e07ccf, 0x6cd6, 0x4238, {0x89, 0x2d, 0xfb, 0x20, 0xf2, 0x7f, 0xbb, 0xa3}};
inline EFI_GUID gPdEventReaderProtocolGuid = {
    0xa125f194, 0xb5c8, 0x41a5, {0x87, 0xc8, 0x04, 0x9e, 0x9a, 0x6b, 0x6a, 0xc8}};
// Named events: a queue was emptied by the controller; the pending commands were dropped;
// a vendor power-button message arrived (left installed).
inline EFI_GUID gPdQueueDrainedEventGuid = {
    0x29a37fd3, 0x7f53, 0x4e36, {0xa4, 0x18, 0xfa, 0x57, 0xec, 0x3e, 0xca, 0x43}};
inline EFI_GUID gPdEventsClearedEventGuid = {
    0x653c48dc, 0x268d, 0x42b1, {0x91, 0x25, 0xd8, 0xcd, 0x83, 0x28, 0x4e, 0x1c}};
inline EFI_GUID gPdVendorMessageEventGuid = {
    0xc0afcd74, 0xdfaa, 0x4f09, {0x8c, 0xe0, 0xd0, 0x50, 0xd9, 0x3c, 0x17, 0x4e}};
