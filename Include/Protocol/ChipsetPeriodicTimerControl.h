/** @file
  Pause and resume of a periodic-timer SMI registration.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

/* Suspends and restarts one periodic-timer registration, which the caller names by its dispatch
   handle. The table has no revision field, so Pause sits at offset 0 and adding a member before it
   breaks existing callers. */
typedef struct _CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_PERIODIC_TIMER_CONTROL)(CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL *This,
                                                          EFI_HANDLE DispatchHandle);
struct _CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL {
  CHIPSET_PERIODIC_TIMER_CONTROL Pause;
  CHIPSET_PERIODIC_TIMER_CONTROL Resume;
};

inline EFI_GUID gChipsetPeriodicTimerControlProtocolGuid = {
    0x6906E93B, 0x603B, 0x4A0F, {0x86, 0x92, 0x83, 0x20, 0x04, 0xAA, 0xF2, 0xDB}};
