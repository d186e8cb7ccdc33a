/** @file
  SMM Sx Dispatch 2: handlers for sleep-state entry.
**/
#pragma once
#include <Pi/PiSmmCis.h>

// Fixed underlying types: callers may pass any 32-bit value, which Register refuses.
typedef enum : UINT32 { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType } EFI_SLEEP_TYPE;
// SxEntry is the way into the sleep state and SxExit the way out. EfiMaximumPhase marks the end of
// the range and is not a phase to register for.
typedef enum : UINT32 { SxEntry, SxExit, EfiMaximumPhase } EFI_SLEEP_PHASE;

// Selects one state and one direction together: {SxS3, SxEntry}, stored as 3 and 0, asks for entry
// to S3. A driver that wants several states registers once for each.
typedef struct {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
} EFI_SMM_SX_REGISTER_CONTEXT;
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8, "two 32-bit enums");

typedef struct _EFI_SMM_SX_DISPATCH2_PROTOCOL EFI_SMM_SX_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_REGISTER2)(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 CONST EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext,
                                                 EFI_HANDLE *DispatchHandle);
// Takes the handle Register stored in *DispatchHandle, not the handler's address.
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_UNREGISTER2)(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                   EFI_HANDLE DispatchHandle);

struct _EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_SMM_SX_REGISTER2 Register;
  EFI_SMM_SX_UNREGISTER2 UnRegister;
};

inline EFI_GUID gEfiSmmSxDispatch2ProtocolGuid = {
    0x456d2859, 0xa84b, 0x4e47, {0xa2, 0xee, 0x32, 0x76, 0xd8, 0x86, 0x99, 0x7d}};
