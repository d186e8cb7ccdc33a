/** @file
  The platform's boot-script store: where S3BootScriptLib and the S3 SMM save
  state protocol append entries. The store lives with the SMM core, so the
  script survives until a resume replays it. Entries are pointer free except
  for dispatch entry points and contexts, kept as 64-bit addresses.
**/
#pragma once
#include <Protocol/S3SmmSaveState.h>

#pragma pack(push, 1)
typedef struct {
  UINT32 OpCode;       // EFI_BOOT_SCRIPT_*_OPCODE
  UINT32 Width;        // EFI_BOOT_SCRIPT_WIDTH
  UINT64 Address;      // port, memory address, or PCI address in S3BootScriptLib's form
  UINT64 Count;        // elements written (write opcodes)
  UINT64 Value;        // OR data / poll value / stall microseconds / entry point
  UINT64 Mask;         // AND mask / poll mask / dispatch context
  UINT64 Delay;        // poll: delay (IO/PCI, 100 ns units) or duration (MEM, microseconds)
  UINT64 LoopTimes;    // memory poll: number of polls
  UINT32 DataLength;   // bytes of Data that follow (write opcodes, information)
  UINT32 Reserved;
} QX_BOOT_SCRIPT_ENTRY;
#pragma pack(pop)
static_assert(sizeof(QX_BOOT_SCRIPT_ENTRY) == 64, "boot-script entry header is 64 bytes");

typedef struct _QX_S3_BOOT_SCRIPT_STORE_PROTOCOL QX_S3_BOOT_SCRIPT_STORE_PROTOCOL;

// Appends a copy of Entry followed by Entry->DataLength bytes of Data.
typedef EFI_STATUS(EFIAPI *QX_BOOT_SCRIPT_APPEND)(QX_S3_BOOT_SCRIPT_STORE_PROTOCOL *This,
                                                  CONST QX_BOOT_SCRIPT_ENTRY *Entry, CONST VOID *Data);

struct _QX_S3_BOOT_SCRIPT_STORE_PROTOCOL {
  QX_BOOT_SCRIPT_APPEND Append;
};

inline EFI_GUID gQxS3BootScriptStoreProtocolGuid = {
    0x5b0f3a6e, 0x8d21, 0x4c7a, {0x9e, 0x43, 0x1f, 0x6a, 0x22, 0xd8, 0x70, 0x5c}};
