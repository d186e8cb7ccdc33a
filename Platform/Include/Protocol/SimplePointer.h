/** @file
  Simple Pointer: a mouse reporting relative motion in counts and its buttons.
**/
#pragma once
#include <Uefi/UefiSpec.h>

/* Declares a polled mouse interface: WaitForInput signals that there is input, GetState fetches
   it, and Mode describes the device. */
inline EFI_GUID gEfiSimplePointerProtocolGuid = {
    0x31878c87, 0x0b75, 0x11d5, {0x9a, 0x4f, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

typedef struct _EFI_SIMPLE_POINTER_PROTOCOL EFI_SIMPLE_POINTER_PROTOCOL;

/* Movement is what has accumulated since the previous GetState call, so each reading must be added
   to the caller's own position. */
typedef struct {
  INT32 RelativeMovementX;
  INT32 RelativeMovementY;
  INT32 RelativeMovementZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
} EFI_SIMPLE_POINTER_STATE;

/* Resolutions are in counts per millimetre, 0 meaning the axis is absent. The button flags here
   say that a button exists, not that it is pressed. */
typedef struct {
  UINT64 ResolutionX;
  UINT64 ResolutionY;
  UINT64 ResolutionZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
} EFI_SIMPLE_POINTER_MODE;

typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_POINTER_RESET)(IN EFI_SIMPLE_POINTER_PROTOCOL *This,
                                                       IN BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_POINTER_GET_STATE)(IN EFI_SIMPLE_POINTER_PROTOCOL *This,
                                                           IN OUT EFI_SIMPLE_POINTER_STATE *State);

struct _EFI_SIMPLE_POINTER_PROTOCOL {
  EFI_SIMPLE_POINTER_RESET Reset;
  EFI_SIMPLE_POINTER_GET_STATE GetState;
  EFI_EVENT WaitForInput;
  EFI_SIMPLE_POINTER_MODE *Mode;
};
