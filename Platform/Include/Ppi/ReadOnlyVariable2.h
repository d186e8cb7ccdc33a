/** @file
  Read access to UEFI variables during PEI.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2ab86ef5, 0xecb5, 0x4134, {0xb5, 0x56, 0x38, 0x54, 0xca, 0x1f, 0xe1, 0xb4}};

typedef struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI EFI_PEI_READ_ONLY_VARIABLE2_PPI;

// DataSize is in/out: on EFI_BUFFER_TOO_SMALL it receives the size needed.
// Data may be NULL only when *DataSize is 0.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  IN CONST CHAR16 *VariableName,
                                                  IN CONST EFI_GUID *VariableGuid,
                                                  OUT UINT32 *Attributes OPTIONAL,
                                                  IN OUT UINTN *DataSize,
                                                  OUT VOID *Data OPTIONAL);

// Walks the variable store: start with an empty name; VariableNameSize is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                            IN OUT UINTN *VariableNameSize,
                                                            IN OUT CHAR16 *VariableName,
                                                            IN OUT EFI_GUID *VariableGuid);

struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};
