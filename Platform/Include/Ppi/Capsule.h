/** @file
  Capsule support in PEI: find capsules left in memory across a warm reset,
  coalesce their scattered blocks and record them for DXE.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiPeiCapsulePpiGuid = {
    0x3acf33ee, 0xd892, 0x40f4, {0xa2, 0xfc, 0x38, 0x54, 0xd2, 0xe1, 0x32, 0x3d}};
#define gPeiCapsulePpiGuid gEfiPeiCapsulePpiGuid

// Gathers the capsule blocks into one contiguous area inside the memory given;
// on return MemoryBase/MemSize describe the memory still free.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CAPSULE_COALESCE)(IN EFI_PEI_SERVICES **PeiServices,
                                                      IN OUT VOID **MemoryBase, IN OUT UINTN *MemSize);

// EFI_SUCCESS when a capsule update is pending (the boot mode should become flash update).
typedef EFI_STATUS(EFIAPI *EFI_PEI_CAPSULE_CHECK_CAPSULE_UPDATE)(IN EFI_PEI_SERVICES **PeiServices);

// Records the coalesced capsule (for DXE) after memory is installed.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CAPSULE_CREATE_STATE)(IN EFI_PEI_SERVICES **PeiServices,
                                                          IN VOID *CapsuleBase, IN UINTN CapsuleSize);

typedef struct {
  EFI_PEI_CAPSULE_COALESCE Coalesce;
  EFI_PEI_CAPSULE_CHECK_CAPSULE_UPDATE CheckCapsuleUpdate;
  EFI_PEI_CAPSULE_CREATE_STATE CapsuleCreateState;
} EFI_PEI_CAPSULE_PPI;
typedef EFI_PEI_CAPSULE_PPI PEI_CAPSULE_PPI;
