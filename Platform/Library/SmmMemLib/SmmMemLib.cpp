/** @file
  Buffer checks for SMM handlers: the SMRAM ranges come from the SMM core's
  configuration table.
**/
#include <Guid/QxSmramRanges.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>

// Copies and fills memory for SMM handlers only after the buffer on the far side has been shown
// not to touch SMRAM. Each copy or set routine passes that buffer to SmmIsBufferOutsideSmmValid,
// which walks the range table found here by GUID. When the check fails, nothing is written and
// RETURN_SECURITY_VIOLATION comes back.
static CONST QX_SMRAM_RANGES *SmramRanges(VOID) {
  if (gSmst == NULL) return NULL;
  for (UINTN Index = 0; Index < gSmst->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gSmst->SmmConfigurationTable[Index].VendorGuid, &gQxSmramRangesGuid)) {
      return (CONST QX_SMRAM_RANGES *)gSmst->SmmConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

BOOLEAN EFIAPI SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS Buffer, UINT64 Length) {
  // A range that wraps around the address space cannot be outside SMRAM.
  if (Length != 0 && Buffer > MAX_UINT64 - (Length - 1)) return FALSE;
  CONST QX_SMRAM_RANGES *Ranges = SmramRanges();
  if (Ranges == NULL) return FALSE; // no SMRAM map: trust nothing
  // The range array starts directly behind the header.
  CONST QX_SMRAM_RANGE *Range = (CONST QX_SMRAM_RANGE *)(Ranges + 1);
  for (UINT32 Index = 0; Index < Ranges->NumberOfRanges; Index++) {
    UINT64 Start = Range[Index].Base;
    UINT64 Size = Range[Index].Size;
    if (Size == 0) continue;
    // Subtracting instead of adding Start + Size avoids overflow at the top of the address space.
    // This catches a buffer that begins inside a range, even one of zero length.
    if (Buffer >= Start && Buffer - Start < Size) return FALSE;
    // Catches a buffer that begins below a range and reaches into it: from 0xF00 to a range at
    // 0x1000 is 0x100, so Length 0x100 passes and 0x101 fails.
    if (Start >= Buffer && Start - Buffer < Length) return FALSE;
  }
  return TRUE;
}

// Only the source is checked; the destination is used as given.
RETURN_STATUS EFIAPI SmmCopyMemToSmram(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  if (!SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)SourceBuffer, Length)) return RETURN_SECURITY_VIOLATION;
  CopyMem(DestinationBuffer, SourceBuffer, Length);
  return RETURN_SUCCESS;
}

// The mirror case: here the destination is the side that must lie outside SMRAM.
RETURN_STATUS EFIAPI SmmCopyMemFromSmram(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  if (!SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)DestinationBuffer, Length))
    return RETURN_SECURITY_VIOLATION;
  CopyMem(DestinationBuffer, SourceBuffer, Length);
  return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI SmmSetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (!SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)Buffer, Length)) return RETURN_SECURITY_VIOLATION;
  SetMem(Buffer, Length, Value);
  return RETURN_SUCCESS;
}
