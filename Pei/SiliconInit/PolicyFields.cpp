/** @file
  Reading fields of silicon policy blocks, which may sit at any alignment,
  and finding a block of the installed policy.
**/
#include "SiliconInit.h"

#include <Library/PeiServicesLib.h>

UINT8 PolicyRead8(CONST VOID *Block, UINTN Offset) { return static_cast<CONST UINT8 *>(Block)[Offset]; }

UINT16 PolicyRead16(CONST VOID *Block, UINTN Offset) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Block) + Offset;
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

UINT32 PolicyRead32(CONST VOID *Block, UINTN Offset) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Block) + Offset;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

VOID *FindPolicyBlockIn(VOID *PolicyTable, CONST EFI_GUID *Guid) {
  VOID *Block = NULL;
  if (PolicyTable == NULL || EFI_ERROR(LookupPolicyBlock(PolicyTable, Guid, &Block))) return NULL;
  return Block;
}

VOID *FindPolicyBlock(CONST EFI_GUID *Guid) {
  VOID *Table = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Table))) return NULL;
  return FindPolicyBlockIn(Table, Guid);
}
