/** @file
  The integrated-graphics services around the graphics settings provider:
  the platform's graphics SMM service, the graphics boot record and the VGA
  controller table (boot-services protocols of the graphics driver), the SMM
  mailbox-command service through which ACPI code hands over mailbox
  commands, and the graphics factory-flags service the provider offers.

  GUIDs chosen here: all except GFX_FACTORY_FLAGS_PROTOCOL's. The slot
  signatures of the graphics service and of the mailbox-command service are
  this platform's.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// ---- GRAPHICS_SMM_SERVICE_PROTOCOL (SMM, the platform's) --------------------------------
typedef EFI_STATUS(EFIAPI *GRAPHICS_SMM_BYTE_FN)(UINT8 Value);
typedef EFI_STATUS(EFIAPI *GRAPHICS_SMM_WORD_FN)(UINT16 Value);
typedef UINT16(EFIAPI *GRAPHICS_SMM_GET_WORD_FN)(VOID);
// Slot 9: the video BIOS hook on {AX, BX, CX, DX}, answered in place.
typedef EFI_STATUS(EFIAPI *GRAPHICS_SMM_VBIOS_FN)(UINT16 *Registers);

typedef struct {
  GRAPHICS_SMM_BYTE_FN PanelState;        // slot 0: panel on (1) or off (0)
  VOID *Slot1;
  GRAPHICS_SMM_BYTE_FN SetBrightness;     // slot 2: backlight level
  GRAPHICS_SMM_GET_WORD_FN GetValue3;     // slot 3
  GRAPHICS_SMM_GET_WORD_FN GetValue4;     // slot 4
  GRAPHICS_SMM_WORD_FN SetValue5;         // slot 5
  VOID *Slot6;
  GRAPHICS_SMM_BYTE_FN Action7;           // slot 7
  GRAPHICS_SMM_BYTE_FN Action8;           // slot 8
  GRAPHICS_SMM_VBIOS_FN VideoBiosHook;    // slot 9
  GRAPHICS_SMM_BYTE_FN Action10;          // slot 10
  VOID *Slot11[4];
  UINT8 PanelOn;            // 0x78
  UINT8 Data79;             // 0x79
  UINT8 Reserved7A[6];
  UINT64 ConfigAddress;     // 0x80: the graphics device's configuration address (PCI Express window)
  UINT8 Data88;             // 0x88
  UINT8 Data89;             // 0x89
  UINT16 VendorId;          // 0x8A
  UINT8 Reserved8C[4];
} GRAPHICS_SMM_SERVICE_PROTOCOL;

#if defined(__x86_64__) || defined(_M_X64)
static_assert(__builtin_offsetof(GRAPHICS_SMM_SERVICE_PROTOCOL, PanelOn) == 0x78);
static_assert(__builtin_offsetof(GRAPHICS_SMM_SERVICE_PROTOCOL, ConfigAddress) == 0x80);
static_assert(__builtin_offsetof(GRAPHICS_SMM_SERVICE_PROTOCOL, Data88) == 0x88);
static_assert(__builtin_offsetof(GRAPHICS_SMM_SERVICE_PROTOCOL, VendorId) == 0x8A);
#endif

// ---- GRAPHICS_BOOT_RECORD_PROTOCOL (boot services, the graphics driver's) ----------------
// The record's first field points to the brightness data; the fields below
// are byte offsets into the record (GRAPHICS_BOOT_RECORD_SIZE bytes used).
#define GRAPHICS_RECORD_STARTED 391       // UINT8, set to 1 at start; bits 0x44 tested by function 8
#define GRAPHICS_RECORD_VALUE_392 392     // UINT16
#define GRAPHICS_RECORD_VALUE_394 394     // UINT16
#define GRAPHICS_RECORD_VALUE_398 398     // UINT16
#define GRAPHICS_RECORD_BACKLIGHT 400     // UINT8, the current backlight index
#define GRAPHICS_BOOT_RECORD_SIZE 401
// Brightness data: the table starts 256 bytes in; table byte 6 = 11 selects
// indirect levels (table[46 + table[8 + index]]), else table[46 + index].
#define GRAPHICS_BRIGHTNESS_TABLE_OFFSET 256
#define GRAPHICS_BRIGHTNESS_INDIRECT_FLAG 6
#define GRAPHICS_BRIGHTNESS_INDIRECT 11
#define GRAPHICS_BRIGHTNESS_MAP 8
#define GRAPHICS_BRIGHTNESS_LEVELS 46
// The whole range a level lookup may reach (a one-byte map entry past the levels' start).
#define GRAPHICS_BRIGHTNESS_DATA_SIZE (GRAPHICS_BRIGHTNESS_TABLE_OFFSET + GRAPHICS_BRIGHTNESS_LEVELS + 256)

// ---- SMM_MAILBOX_COMMAND_PROTOCOL (SMM, the platform's) --------------------------------
// The platform calls the handler registered under a key when ACPI code
// issues that mailbox command.
typedef VOID(EFIAPI *SMM_MAILBOX_COMMAND_HANDLER)(VOID);
typedef EFI_STATUS(EFIAPI *SMM_MAILBOX_COMMAND_REGISTER)(UINT32 Key, SMM_MAILBOX_COMMAND_HANDLER Handler);
typedef struct {
  SMM_MAILBOX_COMMAND_REGISTER Register;  // member 0
} SMM_MAILBOX_COMMAND_PROTOCOL;

#define GRAPHICS_MAILBOX_COMMAND_KEY 0xEA74u

// ---- GFX_FACTORY_FLAGS_PROTOCOL (SMM, the graphics settings provider's) ------------------
typedef EFI_STATUS(EFIAPI *GFX_FACTORY_FLAGS_FN)(VOID *Context);
typedef struct {
  GFX_FACTORY_FLAGS_FN ReadAndClear;  // reads GfxFactoryConfigFlags into a cache, cached byte := 0
  GFX_FACTORY_FLAGS_FN Reserved;      // does nothing
  GFX_FACTORY_FLAGS_FN WriteBack;     // writes the cached byte back and frees the cache
} GFX_FACTORY_FLAGS_PROTOCOL;

// ---- VGA_CONTROLLER_TABLE_PROTOCOL (boot services, the platform's) ----------------------
// The interface is VGA_CONTROLLER_COUNT packed records of 79 bytes.
#define VGA_CONTROLLER_COUNT 5
#pragma pack(push, 1)
typedef struct {
  UINT8 Reserved0;
  UINT8 Kind;           // 1: the integrated controller
  UINT8 Present;        // 1
  UINT8 Disabled;       // must be 0
  UINT8 Reserved4[4];
  UINT8 Bus;            // 8
  UINT8 Device;         // 9
  UINT8 Function;       // 10
  UINT8 Reserved11[24];
  UINT8 Slot;           // 35: slot number, 0 = integrated
  UINT8 Reserved36[37];
  UINT32 Name;          // 73: address of the controller's CHAR16 name (32-bit field)
  UINT8 Reserved77[2];
} VGA_CONTROLLER_RECORD;
#pragma pack(pop)
static_assert(sizeof(VGA_CONTROLLER_RECORD) == 79);
static_assert(__builtin_offsetof(VGA_CONTROLLER_RECORD, Bus) == 8);
static_assert(__builtin_offsetof(VGA_CONTROLLER_RECORD, Slot) == 35);
static_assert(__builtin_offsetof(VGA_CONTROLLER_RECORD, Name) == 73);

inline EFI_GUID gGraphicsSmmServiceProtocolGuid = {
    0x3b4dba2c, 0xf637, 0x407b, {0x84, 0x09, 0x4c, 0x05, 0x00, 0xb4, 0x9e, 0xc5}};
inline EFI_GUID gGraphicsBootRecordProtocolGuid = {
    0x0faba0fa, 0x6b3e, 0x4dc8, {0x8a, 0x5a, 0x88, 0xf2, 0xd1, 0xe9, 0x6c, 0x5f}};
inline EFI_GUID gSmmMailboxCommandProtocolGuid = {
    0x93b1f89b, 0x72cf, 0x425e, {0xb7, 0x6b, 0xa7, 0xdb, 0x7a, 0x5e, 0xce, 0x62}};
inline EFI_GUID gGfxFactoryFlagsProtocolGuid = {
    0x67401556, 0x6254, 0x4e81, {0x98, 0xdd, 0x62, 0x08, 0x22, 0x31, 0x87, 0x13}};
inline EFI_GUID gVgaControllerTableProtocolGuid = {
    0x5eef77c9, 0xb191, 0x4e85, {0x87, 0xcc, 0x55, 0x0a, 0x8b, 0x1a, 0xf3, 0x56}};
// Named SMM event: the graphics records exist (installed with a NULL interface).
inline EFI_GUID gGraphicsMailboxReadyEventGuid = {
    0xe4e3ce67, 0x7521, 0x4e25, {0xb2, 0x1a, 0xfb, 0x74, 0x9b, 0x17, 0x35, 0xba}};
