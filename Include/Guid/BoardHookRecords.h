/** @file
  Records shared between the board-hook modules and the platform's silicon
  code: the board identity, the board-hook table entry and list, and the
  per-board table row formats the silicon code reads.
**/
#pragma once
#include <Base.h>

#pragma pack(push, 1)

// Produced outside the board-hook modules; PcdBoardIdRecord holds it.
typedef struct {
  UINT16 BoardId;
  UINT16 BoardRevision;
} BOARD_ID_RECORD;
static_assert(sizeof(BOARD_ID_RECORD) == 4, "board id record is 4 bytes");

#define BOARD_ID_ANY 0xF000u

// One hook of a table; a table ends with an entry whose BoardId and Hook are 0.
// Hook is a 32-bit address (Addr32Lib) of a BOARD_HOOK function.
typedef struct {
  UINT16 BoardId;
  UINT16 Reserved;
  UINT32 Hook;
} BOARD_HOOK_ENTRY;
static_assert(sizeof(BOARD_HOOK_ENTRY) == 8, "board hook entry is 8 bytes");

#define BOARD_HOOK_TABLE_SLOTS 16u
#define BOARD_HOOK_SLOT_APPEND 16u   // any slot number >= 16 appends from slot 2 on
#define BOARD_HOOK_FIRST_APPEND_SLOT 2u

// The shared list: 16 32-bit table addresses, zero-filled when allocated.
typedef struct {
  UINT32 Table[BOARD_HOOK_TABLE_SLOTS];
} BOARD_HOOK_TABLE_LIST;
static_assert(sizeof(BOARD_HOOK_TABLE_LIST) == 64, "board hook list is 64 bytes");

// One pad of a GPIO table (format fixed by the silicon code that reads it).
typedef struct {
  UINT32 PadId;   // bits 24-31 series (1 desktop, 2 mobile), 16-23 group, 0-15 pad
  UINT32 Dw0;     // pad configuration word 0
  UINT32 Dw1;     // pad configuration word 1
} BOARD_GPIO_PAD_ENTRY;
static_assert(sizeof(BOARD_GPIO_PAD_ENTRY) == 12, "GPIO row is 12 bytes");

// Leads an HD-audio verb table; the table's 32-bit verbs follow it. The stored
// tables carry VerbCount 0: the module writes the count before publishing.
typedef struct {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Reserved;   // 0xFFFF
  UINT16 VerbCount;
} HDA_VERB_TABLE_HEADER;
static_assert(sizeof(HDA_VERB_TABLE_HEADER) == 8, "verb table header is 8 bytes");

#pragma pack(pop)

typedef EFI_STATUS(EFIAPI *BOARD_HOOK)(VOID *BoardContext);
// The late callback kept in PcdLateBoardCallback.
typedef EFI_STATUS(EFIAPI *BOARD_LATE_CALLBACK)(VOID);

// "Setup" variable of the platform and the bytes the board code reads.
inline EFI_GUID gSetupVariableGuid = {
    0xec87d643, 0xeba4, 0x4bb5, {0xa1, 0xe5, 0x3f, 0x3e, 0x36, 0xb2, 0x0d, 0xa9}};
#define SETUP_VARIABLE_SIZE 1317u
#define SETUP_OFFSET_FAST_BOOT 1u  // non-zero: fast boot on
#define SETUP_OFFSET_GATE_A 0x2C4u
#define SETUP_OFFSET_GATE_B 0x2C5u
#define SETUP_OFFSET_GATE_C 0x4B8u
#define SETUP_OFFSET_S3_TABLE 0x524u
