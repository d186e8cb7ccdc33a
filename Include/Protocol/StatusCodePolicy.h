/** @file
  STATUS_CODE_POLICY_PROTOCOL (SMM): the platform's say on whether a status
  code of a kind is to be reported at all. The processor SMM layer asks
  member 0 with (2, 0, 0) before it reports a fatal SMM error.

  The GUID and the member's argument types are this system's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// TRUE: report it.
typedef BOOLEAN(EFIAPI *STATUS_CODE_POLICY_SHOULD_REPORT)(UINT32 Kind, UINT32 Argument1, UINT32 Argument2);

typedef struct {
  STATUS_CODE_POLICY_SHOULD_REPORT ShouldReport;  // member 0
} STATUS_CODE_POLICY_PROTOCOL;

// The kind the processor SMM layer asks about: a fatal processor error in SMM.
constexpr UINT32 kStatusCodePolicySmmCpuError = 2;

inline EFI_GUID gStatusCodePolicyProtocolGuid = {
    0x078517b4, 0x9ff9, 0x4f51, {0x83, 0xc2, 0x27, 0x8b, 0x38, 0x63, 0x84, 0x21}};
