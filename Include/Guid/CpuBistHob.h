/** @file
  The boot processor's self-test record, and the caller id of the processor
  step's status codes.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gCpuBistHobGuid = {0xbe644001, 0xe7d4, 0x48b1, {0xb0, 0x96, 0x8b, 0xa0, 0x47, 0xbc, 0x7a, 0xe7}};
inline EFI_GUID gCpuInitCallerIdGuid = {
    0xa8499e65, 0xa6f6, 0x48b0, {0x96, 0xdb, 0x45, 0xc2, 0x66, 0x03, 0x0d, 0x83}};

#pragma pack(push, 1)
typedef struct {
  UINT32 ApicId;    // initial APIC id of the boot processor
  UINT32 SelfTest;  // its built-in self-test result (0 = passed)
} CPU_BIST_RECORD;
#pragma pack(pop)
static_assert(sizeof(CPU_BIST_RECORD) == 8, "self-test record is 8 bytes");
