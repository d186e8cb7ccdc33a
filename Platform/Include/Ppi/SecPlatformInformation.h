/** @file
  Processor health information that SEC hands to PEI (built-in self test
  results of the boot processor).
**/
#pragma once
#include <PiPei.h>

// Defines the PPI through which a PEI module asks SEC for the boot processor's self-test result,
// returned as a 32-bit word of health flags.
inline EFI_GUID gEfiSecPlatformInformationPpiGuid = {
    0x6f8c2b35, 0xfef4, 0x448d, {0x82, 0x56, 0xe1, 0x1b, 0x19, 0xd6, 0x10, 0x77}};

// Bits and Uint32 overlay the same word. Bit fields fill from the low end on x86 compilers, so
// Tested is bit 2 and VirtualMemoryUnavailable is bit 16: 0x00010004 has just those two set.
typedef union {
  struct {
    UINT32 Status : 2;
    UINT32 Tested : 1;
    UINT32 Reserved1 : 13;
    UINT32 VirtualMemoryUnavailable : 1;
    UINT32 Ia32ExecutionUnavailable : 1;
    UINT32 FloatingPointUnavailable : 1;
    UINT32 MiscFeaturesUnavailable : 1;
    UINT32 Reserved2 : 12;
  } Bits;
  UINT32 Uint32;
} EFI_HEALTH_FLAGS;
static_assert(sizeof(EFI_HEALTH_FLAGS) == 4, "health flags are 4 bytes");

typedef EFI_HEALTH_FLAGS IA32_HANDOFF_STATUS;
typedef EFI_HEALTH_FLAGS X64_HANDOFF_STATUS;

typedef union {
  // Both members are the same 4-byte type, so the record reads alike through either name.
  IA32_HANDOFF_STATUS IA32HealthFlags;
  X64_HANDOFF_STATUS x64HealthFlags;
} EFI_SEC_PLATFORM_INFORMATION_RECORD;
static_assert(sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD) == 4, "the IA-32 record is 4 bytes");

typedef struct _EFI_SEC_PLATFORM_INFORMATION_PPI EFI_SEC_PLATFORM_INFORMATION_PPI;

// StructureSize is in/out (bytes); EFI_BUFFER_TOO_SMALL returns the size needed.
typedef EFI_STATUS(EFIAPI *EFI_SEC_PLATFORM_INFORMATION)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT UINT64 *StructureSize,
    OUT EFI_SEC_PLATFORM_INFORMATION_RECORD *PlatformInformationRecord);

struct _EFI_SEC_PLATFORM_INFORMATION_PPI {
  EFI_SEC_PLATFORM_INFORMATION PlatformInformation;
};
