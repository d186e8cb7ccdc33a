/** @file
  The platform's input-pump protocols (outside the firmware's own modules):
  member 0, given its own interface, lets an input driver pump its device.
  The browser calls each INPUT_DEVICE_POLL_PROTOCOL once and each
  INPUT_DEVICE_POLL2_PROTOCOL five times before every pointer poll; the
  result is not used.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gInputDevicePollProtocolGuid = {
    0xbbbaa6af, 0xb6fd, 0x442a, {0xa9, 0xf4, 0xce, 0x95, 0x6e, 0xdd, 0xc3, 0xbb}};
inline EFI_GUID gInputDevicePoll2ProtocolGuid = {
    0x201687be, 0x94d4, 0x40e3, {0x98, 0x29, 0xb1, 0x49, 0x45, 0x95, 0x32, 0x1d}};

typedef struct _INPUT_DEVICE_POLL_PROTOCOL INPUT_DEVICE_POLL_PROTOCOL;
typedef EFI_STATUS(EFIAPI *INPUT_DEVICE_POLL)(INPUT_DEVICE_POLL_PROTOCOL *This);
struct _INPUT_DEVICE_POLL_PROTOCOL {
  INPUT_DEVICE_POLL Poll;
};

typedef struct _INPUT_DEVICE_POLL2_PROTOCOL INPUT_DEVICE_POLL2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *INPUT_DEVICE_POLL2)(INPUT_DEVICE_POLL2_PROTOCOL *This);
struct _INPUT_DEVICE_POLL2_PROTOCOL {
  INPUT_DEVICE_POLL2 Poll;
};
