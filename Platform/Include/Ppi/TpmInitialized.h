/** @file
  Presence markers of the TPM start-up in PEI: the first is installed once the
  TPM is usable, the second once its initialization (including measurement
  setup) is complete, successfully or not.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gPeiTpmInitializedPpiGuid = {
    0xe9db0d58, 0xd48d, 0x47f6, {0x9c, 0x6e, 0x6f, 0x40, 0xe8, 0x6c, 0x7b, 0x41}};

inline EFI_GUID gPeiTpmInitializationDonePpiGuid = {
    0xa030d115, 0x54dd, 0x447b, {0x90, 0x64, 0xf2, 0x06, 0x88, 0x3d, 0x7c, 0xcc}};
