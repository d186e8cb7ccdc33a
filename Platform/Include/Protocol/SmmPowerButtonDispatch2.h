/** @file
  SMM Power Button Dispatch 2: handlers for the power button.
**/
#pragma once
#include <Pi/PiSmmCis.h>

/* Lets an SMM driver run a handler when the power button is pressed or released, the phase in the
   register context choosing which. Register returns a handle that UnRegister takes to remove the
   handler. The enum has a fixed 32-bit type, so the context has a known size; EfiPowerButtonMax
   bounds the values and is not itself a phase. */
typedef enum : UINT32 { EfiPowerButtonEntry, EfiPowerButtonExit, EfiPowerButtonMax } EFI_POWER_BUTTON_PHASE;

typedef struct {
  EFI_POWER_BUTTON_PHASE Phase;
} EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT;

typedef struct _EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_POWER_BUTTON_REGISTER2)(CONST EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This,
                                                           EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                           EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *RegisterContext,
                                                           EFI_HANDLE *DispatchHandle);
/* DispatchHandle must be the one Register returned, so a driver that may unregister has to keep
   it. */
typedef EFI_STATUS(EFIAPI *EFI_SMM_POWER_BUTTON_UNREGISTER2)(CONST EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This,
                                                             EFI_HANDLE DispatchHandle);

struct _EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL {
  EFI_SMM_POWER_BUTTON_REGISTER2 Register;
  EFI_SMM_POWER_BUTTON_UNREGISTER2 UnRegister;
};

inline EFI_GUID gEfiSmmPowerButtonDispatch2ProtocolGuid = {
    0x1b1183fa, 0x1823, 0x46a7, {0x88, 0x72, 0x9c, 0x57, 0x87, 0x55, 0x40, 0x9d}};
