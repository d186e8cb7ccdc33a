/** @file
  The memory HOBs the engine reads once memory is up: how much the platform's
  memory-type information asks to keep free above the PEI memory.
**/
#include "MemoryInit.h"

#include <Guid/MemoryTypeInformation.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {
constexpr UINT32 kMemoryTypeTerminator = 15;   // EfiMaxMemoryType closes the list
constexpr UINT64 kReserveExtraPages = 16;
constexpr UINT64 kPageSize = 4096;
}  // namespace

VOID GetMemoryTypeReserve(UINT64 *Bytes) {
  *Bytes = 0;
  VOID *Hob = GetFirstGuidHob(&gEfiMemoryTypeInformationGuid);
  if (Hob == NULL) return;
  // The walk ends at the terminator or at the end of the HOB, whichever comes
  // first: a list without its terminator must not lead past the HOB.
  CONST UINT8 *Data = (CONST UINT8 *)GET_GUID_HOB_DATA(Hob);
  UINTN Count = GET_GUID_HOB_DATA_SIZE(Hob) / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  UINT64 Pages = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_MEMORY_TYPE_INFORMATION Entry;
    CopyMem(&Entry, Data + Index * sizeof(Entry), sizeof(Entry));
    if (Entry.Type == kMemoryTypeTerminator) break;
    Pages += Entry.NumberOfPages;
  }
  if (Pages != 0) *Bytes = (Pages + kReserveExtraPages) * kPageSize;
}
