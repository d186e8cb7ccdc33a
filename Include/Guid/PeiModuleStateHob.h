/** @file
  GUID HOBs that hold what pre-memory PEI code must remember between calls.
  That code executes in place from flash, where its module globals cannot be
  written, so this state lives in the HOB list (which moves to permanent
  memory with the rest of PEI's data: look the HOB up again, never keep a
  pointer to it). The GUIDs are this system's own.
**/
#pragma once
#include <PiPei.h>

// The hub watchdog's planned-reset permission (SiliconInitPei).
inline EFI_GUID gQxWatchdogStateHobGuid = {
    0x7fb22f10, 0x0ae5, 0x48b2, {0x9b, 0x3a, 0x32, 0x82, 0xcb, 0x09, 0x61, 0xe4}};

typedef struct {
  BOOLEAN PlannedResetPermitted;
} QX_WATCHDOG_STATE_HOB_DATA;

// The DRAM training step table in use when it is not the built-in one (tests).
inline EFI_GUID gQxTrainingStepTableHobGuid = {
    0x082b4c2b, 0xfd72, 0x446f, {0xbc, 0x48, 0x07, 0x5b, 0x7e, 0x20, 0x08, 0x1d}};
