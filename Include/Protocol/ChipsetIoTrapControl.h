/** @file
  Pause and resume of a fixed-address I/O-trap registration.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

/* Suspends and restarts an existing trap registration, named by its dispatch handle. The two
   members share one type, so swapping them compiles but reverses their meaning for callers. */
typedef struct _CHIPSET_IO_TRAP_CONTROL_PROTOCOL CHIPSET_IO_TRAP_CONTROL_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_IO_TRAP_CONTROL)(CHIPSET_IO_TRAP_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle);
struct _CHIPSET_IO_TRAP_CONTROL_PROTOCOL {
  CHIPSET_IO_TRAP_CONTROL Pause;
  CHIPSET_IO_TRAP_CONTROL Resume;
};

inline EFI_GUID gChipsetIoTrapControlProtocolGuid = {
    0x514D2AFD, 0x2096, 0x4283, {0x9D, 0xA6, 0x70, 0x0C, 0xD2, 0x7D, 0xC7, 0xA5}};
