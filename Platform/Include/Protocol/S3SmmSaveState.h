/** @file
  S3 SMM Save State: SMM drivers append entries to the S3 boot script that runs
  on resume. Write takes the opcode's arguments as variable arguments:
    IO/MEM_WRITE, PCI_CONFIG_WRITE:           (Width, UINT64 Address, UINTN Count, VOID *Buffer)
    IO/MEM_READ_WRITE, PCI_CONFIG_READ_WRITE: (Width, UINT64 Address, VOID *Data, VOID *DataMask)
    STALL:                                    (UINTN Microseconds)
    DISPATCH:                                 (VOID *EntryPoint)
    DISPATCH_2:                               (VOID *EntryPoint, VOID *Context)
    IO_POLL:                                  (Width, UINT64 Address, VOID *Data, VOID *DataMask, UINT64 Delay)
    MEM_POLL:                                 (Width, UINT64 Address, VOID *BitMask, VOID *BitValue,
                                               UINTN Duration, UINT64 LoopTimes)
    PCI_CONFIG_POLL:                          (Width, UINT64 Address, VOID *Data, VOID *DataMask, UINT64 Delay)
    INFORMATION:                              (UINT32 Length, VOID *Information)
  Width is an EFI_BOOT_SCRIPT_WIDTH passed as an int.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define EFI_BOOT_SCRIPT_IO_WRITE_OPCODE 0x00
#define EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE 0x01
#define EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x02
#define EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE 0x03
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE 0x04
#define EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE 0x05
#define EFI_BOOT_SCRIPT_SMBUS_EXECUTE_OPCODE 0x06
#define EFI_BOOT_SCRIPT_STALL_OPCODE 0x07
#define EFI_BOOT_SCRIPT_DISPATCH_OPCODE 0x08
#define EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE 0x09
#define EFI_BOOT_SCRIPT_INFORMATION_OPCODE 0x0A
#define EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE 0x0B
#define EFI_BOOT_SCRIPT_PCI_CONFIG2_READ_WRITE_OPCODE 0x0C
#define EFI_BOOT_SCRIPT_IO_POLL_OPCODE 0x0D
#define EFI_BOOT_SCRIPT_MEM_POLL_OPCODE 0x0E
#define EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE 0x0F
#define EFI_BOOT_SCRIPT_PCI_CONFIG2_POLL_OPCODE 0x10

typedef enum {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
} EFI_BOOT_SCRIPT_WIDTH;

typedef VOID *EFI_S3_BOOT_SCRIPT_POSITION;

typedef struct _EFI_S3_SMM_SAVE_STATE_PROTOCOL EFI_S3_SMM_SAVE_STATE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_S3_SMM_SAVE_STATE_WRITE)(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *This,
                                                        UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI *EFI_S3_SMM_SAVE_STATE_INSERT)(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *This,
                                                         BOOLEAN BeforeOrAfter,
                                                         EFI_S3_BOOT_SCRIPT_POSITION *Position, UINTN OpCode,
                                                         ...);
typedef EFI_STATUS(EFIAPI *EFI_S3_SMM_SAVE_STATE_LABEL)(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *This,
                                                        BOOLEAN BeforeOrAfter, BOOLEAN CreateIfNotFound,
                                                        EFI_S3_BOOT_SCRIPT_POSITION *Position,
                                                        CONST CHAR8 *Label);
typedef EFI_STATUS(EFIAPI *EFI_S3_SMM_SAVE_STATE_COMPARE)(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *This,
                                                          EFI_S3_BOOT_SCRIPT_POSITION Position1,
                                                          EFI_S3_BOOT_SCRIPT_POSITION Position2,
                                                          UINTN *RelativePosition);

struct _EFI_S3_SMM_SAVE_STATE_PROTOCOL {
  EFI_S3_SMM_SAVE_STATE_WRITE Write;
  EFI_S3_SMM_SAVE_STATE_INSERT Insert;
  EFI_S3_SMM_SAVE_STATE_LABEL Label;
  EFI_S3_SMM_SAVE_STATE_COMPARE Compare;
};

inline EFI_GUID gEfiS3SmmSaveStateProtocolGuid = {
    0x320afe62, 0xe593, 0x49cb, {0xa9, 0xf1, 0xd4, 0xc2, 0xf4, 0xaf, 0x01, 0x4c}};
