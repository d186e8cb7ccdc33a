/** @file
  The platform's SMM CPU driver, as SmmCpuFeatureHookLib reaches it through
  the SMM database.
**/
#pragma once
#include <Library/SmmCpuFeatureHookLib.h>

typedef struct {
  EFI_STATUS(EFIAPI *RegisterHooks)(CONST SMM_CPU_FEATURE_HOOKS *Hooks);
} QX_SMM_CPU_FRAME_PROTOCOL;

inline EFI_GUID gQxSmmCpuFrameProtocolGuid = {
    0xd1c3035c, 0x7b7e, 0x41a9, {0xab, 0x26, 0x45, 0x1f, 0x1c, 0xe0, 0xee, 0xc0}};
