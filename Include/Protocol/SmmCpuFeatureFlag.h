/** @file
  SMM_CPU_FEATURE_FLAG_PROTOCOL (SMM): a table of platform answers of which
  the processor SMM layer uses slot 12, a BOOLEAN that turns on the careful
  rendezvous (processors that have not arrived are checked through the SMM
  feature registers) and the report of fatal SMM errors.

  Slots 0-11 belong to other users and are opaque here. The GUID and the
  slot's signature are this system's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef EFI_STATUS(EFIAPI *SMM_CPU_FEATURE_FLAG_GET)(BOOLEAN *Flag);

constexpr UINTN kSmmCpuFeatureFlagSlot = 12;

typedef struct {
  VOID *Reserved[kSmmCpuFeatureFlagSlot];  // slots 0-11
  SMM_CPU_FEATURE_FLAG_GET GetFlag;        // slot 12
} SMM_CPU_FEATURE_FLAG_PROTOCOL;

inline EFI_GUID gSmmCpuFeatureFlagProtocolGuid = {
    0xda260aca, 0xcdd0, 0x4ddd, {0xb7, 0x26, 0xb1, 0x0a, 0x8c, 0x79, 0x1c, 0x7d}};
