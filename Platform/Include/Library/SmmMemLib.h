/** @file
  Checks SMM handlers apply to buffers handed in from outside SMM.
**/
#pragma once
#include <Base.h>

// TRUE when [Buffer, Buffer + Length) lies wholly outside SMRAM and does not
// wrap around the address space. A zero Length at a non-SMRAM address is valid.
BOOLEAN EFIAPI SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS Buffer, UINT64 Length);

// Copies that first check the non-SMRAM side; EFI_SECURITY_VIOLATION when it
// overlaps SMRAM.
RETURN_STATUS EFIAPI SmmCopyMemToSmram(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
RETURN_STATUS EFIAPI SmmCopyMemFromSmram(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
RETURN_STATUS EFIAPI SmmSetMem(VOID *Buffer, UINTN Length, UINT8 Value);
