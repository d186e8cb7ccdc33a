/** @file
  The platform's guard around a modal message: callers announce the start and
  the end of a message that waits for the user, naming themselves by their
  package-list GUID. Produced outside the system.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef EFI_STATUS(EFIAPI *MODAL_MESSAGE_GUARD_NOTIFY)(EFI_GUID *Caller);

typedef struct {
  MODAL_MESSAGE_GUARD_NOTIFY Begin;  // member 0
  MODAL_MESSAGE_GUARD_NOTIFY End;    // member 1
} MODAL_MESSAGE_GUARD_PROTOCOL;

inline EFI_GUID gModalMessageGuardProtocolGuid = {
    0x73c12846, 0x1516, 0x4ef7, {0xb0, 0x03, 0xe0, 0x69, 0x33, 0x24, 0x90, 0x2e}};
