/** @file
  SMM Software Dispatch 2: handlers for values written to the software-SMI port.
**/
#pragma once
#include <Pi/PiSmmCis.h>

/* Lets an SMM driver claim a software-SMI command value. Register ties the value in the context to
   a handler and returns the handle that UnRegister needs. */
typedef struct {
  UINTN SwSmiInputValue;
} EFI_SMM_SW_REGISTER_CONTEXT;

typedef struct _EFI_SMM_SW_DISPATCH2_PROTOCOL EFI_SMM_SW_DISPATCH2_PROTOCOL;

/* RegisterContext is not CONST, unlike in the GPI and Sx protocols, so Register can write an
   assigned SwSmiInputValue back to it. */
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_REGISTER2)(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext,
                                                 EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_UNREGISTER2)(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                                   EFI_HANDLE DispatchHandle);

struct _EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2 Register;
  EFI_SMM_SW_UNREGISTER2 UnRegister;
  /* Upper limit for SwSmiInputValue; check a chosen value against it before registering. */
  UINTN MaximumSwiValue;
};

inline EFI_GUID gEfiSmmSwDispatch2ProtocolGuid = {
    0x18a3c6dc, 0x5eea, 0x48c8, {0xa1, 0xc1, 0xb5, 0x33, 0x89, 0xf9, 0x89, 0x99}};
