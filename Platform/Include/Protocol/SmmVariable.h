/** @file
  SMM Variable: the variable services for SMM drivers, over the same store the
  runtime services use.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

/* Offers SMM drivers a table of four variable functions to read, enumerate, write and query space.
   They take no This pointer, so their argument lists match the UEFI runtime services. DataSize is
   in and out: the buffer's size going in, the variable's size coming out. */
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                                 UINTN *DataSize, VOID *Data);
/* Enumerates by feedback: the name and GUID returned by one call are the input to the next, so
   keep both buffers unchanged between calls. */
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                           EFI_GUID *VendorGuid);
/* DataSize is a byte count passed by value here, unlike in the read call. */
typedef EFI_STATUS(EFIAPI *EFI_SMM_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                                 UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_SMM_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                        UINT64 *RemainingVariableStorageSize,
                                                        UINT64 *MaximumVariableSize);

typedef struct {
  EFI_SMM_GET_VARIABLE SmmGetVariable;
  EFI_SMM_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SMM_SET_VARIABLE SmmSetVariable;
  EFI_SMM_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;

inline EFI_GUID gEfiSmmVariableProtocolGuid = {
    0xed32d533, 0x99e6, 0x4209, {0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7}};
