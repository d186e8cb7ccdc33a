/** @file
  The S3 boot script: register writes recorded at boot and replayed on resume.
  Widths: S3BootScriptWidthUint8..Uint64 step the address, Fifo* keep it,
  Fill* write the one value Count times.
**/
#pragma once
#include <Protocol/S3SmmSaveState.h>

typedef EFI_BOOT_SCRIPT_WIDTH S3_BOOT_SCRIPT_LIB_WIDTH;
#define S3BootScriptWidthUint8 EfiBootScriptWidthUint8
#define S3BootScriptWidthUint16 EfiBootScriptWidthUint16
#define S3BootScriptWidthUint32 EfiBootScriptWidthUint32
#define S3BootScriptWidthUint64 EfiBootScriptWidthUint64
#define S3BootScriptWidthFifoUint8 EfiBootScriptWidthFifoUint8
#define S3BootScriptWidthFifoUint16 EfiBootScriptWidthFifoUint16
#define S3BootScriptWidthFifoUint32 EfiBootScriptWidthFifoUint32
#define S3BootScriptWidthFifoUint64 EfiBootScriptWidthFifoUint64
#define S3BootScriptWidthFillUint8 EfiBootScriptWidthFillUint8
#define S3BootScriptWidthFillUint16 EfiBootScriptWidthFillUint16
#define S3BootScriptWidthFillUint32 EfiBootScriptWidthFillUint32
#define S3BootScriptWidthFillUint64 EfiBootScriptWidthFillUint64

// PCI address of the boot script: bus 31:24, device 23:16, function 15:8,
// register 7:0; extended registers (256 and up) in bits 43:32.
#define S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(Bus, Device, Function, Register)                        \
  ((UINT64)((((UINTN)(Bus)) << 24) | (((UINTN)(Device)) << 16) | (((UINTN)(Function)) << 8) | \
            (((UINTN)(Register)) < 256 ? ((UINTN)(Register)) : 0)) |                          \
   (((UINT64)(Register)) < 256 ? 0 : (((UINT64)(Register)) << 32)))

// Every Save routine: RETURN_SUCCESS, RETURN_INVALID_PARAMETER (bad width,
// NULL buffer with a non-zero count, overflowing size), RETURN_OUT_OF_RESOURCES
// (no boot-script store, or it is full).
RETURN_STATUS EFIAPI S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                                             VOID *Buffer);
// Data is ORed after DataMask is ANDed with the value read.
RETURN_STATUS EFIAPI S3BootScriptSaveIoReadWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                                 VOID *DataMask);
RETURN_STATUS EFIAPI S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                                              VOID *Buffer);
RETURN_STATUS EFIAPI S3BootScriptSaveMemReadWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                                  VOID *DataMask);
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                                                 VOID *Buffer);
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgReadWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                                     VOID *DataMask);
RETURN_STATUS EFIAPI S3BootScriptSaveStall(UINTN Duration);
RETURN_STATUS EFIAPI S3BootScriptSaveDispatch(VOID *EntryPoint);
RETURN_STATUS EFIAPI S3BootScriptSaveDispatch2(VOID *EntryPoint, VOID *Context);
// Polls until (value & BitMask) == BitValue, at most LoopTimes times, Duration
// microseconds apart.
RETURN_STATUS EFIAPI S3BootScriptSaveMemPoll(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *BitMask,
                                             VOID *BitValue, UINTN Duration, UINT64 LoopTimes);
// Polls until (value & DataMask) == Data, for at most Delay x 100 ns.
RETURN_STATUS EFIAPI S3BootScriptSaveIoPoll(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                            VOID *DataMask, UINT64 Delay);
RETURN_STATUS EFIAPI S3BootScriptSavePciPoll(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                             VOID *DataMask, UINT64 Delay);
RETURN_STATUS EFIAPI S3BootScriptSaveInformation(UINT32 InformationLength, VOID *Information);
