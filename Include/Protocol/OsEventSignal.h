/** @file
  OS_EVENT_SIGNAL_PROTOCOL (SMM): the platform's way of telling the operating
  system's ACPI code that an event was posted into the platform mailbox.
  Member 1 tells whether the OS wants events now; member 2 raises the
  notification with the event's value.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Member 0: the platform's own (re)arming of the notification path.
typedef EFI_STATUS(EFIAPI *OS_EVENT_SIGNAL_ARM)(VOID);
// Member 1: TRUE when the operating system has asked for events.
typedef BOOLEAN(EFIAPI *OS_EVENT_SIGNAL_IS_ARMED)(VOID);
// Member 2: notifies the operating system; Value is the event's value.
typedef EFI_STATUS(EFIAPI *OS_EVENT_SIGNAL_NOTIFY)(UINT32 Value);

typedef struct {
  OS_EVENT_SIGNAL_ARM Arm;
  OS_EVENT_SIGNAL_IS_ARMED IsOsEventArmed;
  OS_EVENT_SIGNAL_NOTIFY Notify;
} OS_EVENT_SIGNAL_PROTOCOL;

inline EFI_GUID gOsEventSignalProtocolGuid = {
    0xdc1db636, 0x41e2, 0x9cb1, {0x5b, 0xc9, 0x91, 0x99, 0x4e, 0x89, 0xb9, 0x43}};
