/** @file
  Absolute Pointer: a touch screen or tablet reporting absolute positions
  within the ranges of its mode, and its active buttons.
**/
#pragma once
#include <Uefi/UefiSpec.h>

/* Declares the interface through which a consumer finds an absolute pointing device by GUID,
   learns its coordinate ranges from Mode and then reads samples with GetState. A raw CurrentX has
   no meaning by itself; it must be scaled between AbsoluteMinX and AbsoluteMaxX. WaitForInput lets
   the caller sleep until there is input instead of polling. */
inline EFI_GUID gEfiAbsolutePointerProtocolGuid = {
    0x8d59d32b, 0xc655, 0x4ae9, {0x9b, 0x15, 0xf2, 0x59, 0x04, 0x99, 0x2a, 0x43}};

typedef struct _EFI_ABSOLUTE_POINTER_PROTOCOL EFI_ABSOLUTE_POINTER_PROTOCOL;

typedef struct {
  UINT64 AbsoluteMinX;
  UINT64 AbsoluteMinY;
  UINT64 AbsoluteMinZ;
  UINT64 AbsoluteMaxX;
  UINT64 AbsoluteMaxY;
  UINT64 AbsoluteMaxZ;
  UINT32 Attributes;
} EFI_ABSOLUTE_POINTER_MODE;

/* Capability bits for Attributes in the mode record. The button bits for ActiveButtons below reuse
   the values 1 and 2, so the two sets must not be mixed. */
#define EFI_ABSP_SupportsAltActive 0x00000001
#define EFI_ABSP_SupportsPressureAsZ 0x00000002

typedef struct {
  UINT64 CurrentX;
  UINT64 CurrentY;
  UINT64 CurrentZ;
  UINT32 ActiveButtons;
} EFI_ABSOLUTE_POINTER_STATE;

#define EFI_ABSP_TouchActive 0x00000001
#define EFI_ABS_AltActive 0x00000002

typedef EFI_STATUS(EFIAPI *EFI_ABSOLUTE_POINTER_RESET)(IN EFI_ABSOLUTE_POINTER_PROTOCOL *This,
                                                         IN BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_ABSOLUTE_POINTER_GET_STATE)(IN EFI_ABSOLUTE_POINTER_PROTOCOL *This,
                                                             IN OUT EFI_ABSOLUTE_POINTER_STATE *State);

struct _EFI_ABSOLUTE_POINTER_PROTOCOL {
  EFI_ABSOLUTE_POINTER_RESET Reset;
  EFI_ABSOLUTE_POINTER_GET_STATE GetState;
  EFI_EVENT WaitForInput;
  EFI_ABSOLUTE_POINTER_MODE *Mode;
};
