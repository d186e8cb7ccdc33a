/** @file
  Platform services the processor-technology settings provider asks when it
  loads defaults or applies the virtualization requests, and the two trigger
  GUIDs the platform installs (with any interface) to ask for them.

  Chosen here (outside this system): the GUIDs and the member signatures.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Member 0: TRUE when the processor defaults are the service's own to load.
typedef BOOLEAN(EFIAPI *PROCESSOR_DEFAULTS_POLICY_OWNS_DEFAULTS)(VOID);
typedef struct {
  PROCESSOR_DEFAULTS_POLICY_OWNS_DEFAULTS ServiceLoadsDefaults;
} PROCESSOR_DEFAULTS_POLICY_PROTOCOL;

// Member 0: the factory values of a variable, DataSize bytes at most
// (EFI_BUFFER_TOO_SMALL with the size needed when the buffer is short).
typedef EFI_STATUS(EFIAPI *FACTORY_VALUES_GET)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINTN *DataSize,
                                               VOID *Data);
typedef struct {
  FACTORY_VALUES_GET GetFactoryValues;
} FACTORY_VALUES_PROTOCOL;

inline EFI_GUID gProcessorDefaultsPolicyProtocolGuid = {
    0x699314f3, 0x1e71, 0x4f97, {0xb2, 0x11, 0x16, 0x47, 0x4f, 0x47, 0xff, 0x99}};
inline EFI_GUID gFactoryValuesProtocolGuid = {
    0xcc76b31d, 0x2068, 0x40b8, {0x80, 0x26, 0xf1, 0x6e, 0x70, 0x7b, 0xce, 0x06}};
// Installed by the platform: apply the forced (1) or the factory (2) virtualization request.
inline EFI_GUID gProcessorOptionsTrigger1Guid = {
    0x4868e26f, 0x5fdf, 0x4da5, {0xad, 0xe3, 0x4a, 0xdf, 0xb3, 0xb5, 0xae, 0x5e}};
inline EFI_GUID gProcessorOptionsTrigger2Guid = {
    0x5089430a, 0x8d95, 0x4fae, {0x8f, 0x9a, 0xda, 0xc4, 0x46, 0xec, 0xd6, 0x4c}};
