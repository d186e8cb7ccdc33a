/** @file
  PdEventSmm's private definitions: the queue map, the per-port queues and
  their items, and the routines tests and fuzzers reach directly.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>
#include <Protocol/PdEventQueue.h>
#include <Protocol/PdRegisterAccess.h>

#pragma pack(push, 1)
typedef struct {
  UINT8 Address7;
  UINT8 Port;
  UINT8 QueueId;
} PD_QUEUE_MAP_ENTRY;
static_assert(sizeof(PD_QUEUE_MAP_ENTRY) == 3);

typedef struct PD_PORT_QUEUE PD_PORT_QUEUE;
typedef VOID(EFIAPI *PD_QUEUE_PUSH)(PD_PORT_QUEUE *Queue, VOID *Item);
typedef VOID *(EFIAPI *PD_QUEUE_POP)(PD_PORT_QUEUE *Queue);
typedef VOID *(EFIAPI *PD_QUEUE_PEEK)(PD_PORT_QUEUE *Queue, UINT64 *Cursor);
typedef BOOLEAN(EFIAPI *PD_QUEUE_TEST)(PD_PORT_QUEUE *Queue);
#define PD_QUEUE_SLOTS 4u
struct PD_PORT_QUEUE {
  UINT8 QueueId;
  PD_QUEUE_PUSH Push;      // does not check for room
  PD_QUEUE_POP Pop;
  PD_QUEUE_PEEK Peek;      // walks from Head without removing; NULL past the last
  PD_QUEUE_TEST IsEmpty;
  PD_QUEUE_TEST IsFull;
  UINT64 Head;
  UINT64 Tail;
  UINT64 Count;
  VOID *Slot[PD_QUEUE_SLOTS];
};

// One queued item as the OS reads it: the code and Length - 1 data bytes.
#define PD_QUEUE_ITEM_SIZE 24u
typedef struct {
  UINT64 Length;
  UINT8 Code;
  UINT8 Data[PD_QUEUE_ITEM_SIZE - sizeof(UINT64) - 1];
} PD_QUEUE_ITEM;
#pragma pack(pop)
static_assert(sizeof(PD_QUEUE_ITEM) == PD_QUEUE_ITEM_SIZE);
static_assert(PD_EVENT_ITEM_MAX == PD_QUEUE_ITEM_SIZE - sizeof(UINT64));

// Byte offsets of the fields this driver writes in the platform mailbox area.
#define PD_MAILBOX_QUEUE_ID 5u        // UINT32: queue of the newest item
#define PD_MAILBOX_VENDOR_STATE 9u    // UINT32: 1 or 2
#define PD_MAILBOX_PORT_EVENT 36u     // UINT8: 1
#define PD_MAILBOX_VENDOR_EVENT 265u  // UINT8: 1
#define PD_MAILBOX_SPAN 266u          // what must lie outside SMRAM

EFI_STATUS EFIAPI PdEventEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SubmitEvent(PD_EVENT_RECORD *Event);
EFI_STATUS EFIAPI GetNextEvent(UINT8 QueueId, UINTN *Length, UINT8 *Buffer);
VOID QueuePortEvent(UINT8 Code, UINT8 Length, CONST UINT8 *Data);
CONST UINT32 *FindHighPowerPdo(CONST UINT32 *Pdos, UINT16 Count);
VOID SignalSmmEvent(EFI_GUID *Guid);
