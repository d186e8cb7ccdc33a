/** @file
  SMM GPI Dispatch 2: handlers for general-purpose inputs routed to SMI.
**/
#pragma once
#include <Pi/PiSmmCis.h>

/* Lets an SMM driver attach a handler to one general-purpose input. The driver fills in the
   register context, passes it to Register with its handler, and keeps the returned DispatchHandle,
   which UnRegister needs to detach it. */
typedef struct {
  UINTN GpiNum;
} EFI_SMM_GPI_REGISTER_CONTEXT;

typedef struct _EFI_SMM_GPI_DISPATCH2_PROTOCOL EFI_SMM_GPI_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_GPI_REGISTER2)(CONST EFI_SMM_GPI_DISPATCH2_PROTOCOL *This,
                                                  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                  CONST EFI_SMM_GPI_REGISTER_CONTEXT *RegisterContext,
                                                  EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GPI_UNREGISTER2)(CONST EFI_SMM_GPI_DISPATCH2_PROTOCOL *This,
                                                    EFI_HANDLE DispatchHandle);

struct _EFI_SMM_GPI_DISPATCH2_PROTOCOL {
  EFI_SMM_GPI_REGISTER2 Register;
  EFI_SMM_GPI_UNREGISTER2 UnRegister;
  /* Describes which inputs the producer can dispatch, so consult it before choosing a GpiNum for
     Register. */
  UINTN NumSupportedGpis;
};

inline EFI_GUID gEfiSmmGpiDispatch2ProtocolGuid = {
    0x25566b03, 0xb577, 0x4cbf, {0x95, 0x8c, 0xed, 0x66, 0x3e, 0xa2, 0x43, 0x80}};
