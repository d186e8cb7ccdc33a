/** @file
  Placeholders for the controller hub's pre-memory initialization until it
  lands: the early part the entry ends with, the policy pass and the S5 preset.
  They write no post code and touch no hardware.
**/
#include "SiliconInit.h"

EFI_STATUS PchPreMemInit(VOID) { return EFI_SUCCESS; }

EFI_STATUS PchPreMemPolicyInit(VOID *PolicyTable) { return EFI_SUCCESS; }

EFI_STATUS PresetSleepTypeS5(VOID) { return EFI_SUCCESS; }
