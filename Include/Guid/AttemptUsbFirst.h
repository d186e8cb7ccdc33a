/** @file
  AttemptUSBFirstRuntime: a 2-byte variable written outside the firmware's own
  modules; byte 1 non-zero asks the next boots to try USB first.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gAttemptUsbFirstVariableGuid = {
    0xf667bb33, 0xe06d, 0x4c0b, {0x91, 0xc1, 0x76, 0x88, 0x4a, 0x2b, 0x3d, 0xa0}};

#define ATTEMPT_USB_FIRST_VARIABLE_NAME u"AttemptUSBFirstRuntime"
#define ATTEMPT_USB_FIRST_VARIABLE_SIZE 2u
