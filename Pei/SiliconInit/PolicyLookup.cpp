/** @file
  Finding a block of the platform's silicon policy table by its GUID.
**/
#include "SiliconInit.h"

#include <Library/BaseMemoryLib.h>

// A block is taken only when its whole header and its whole stated size lie
// inside the table's stated size: the table comes from another module, and a
// header starting at the very end (or a size below the header's) must not
// make the walk read past the table or loop on one block.
EFI_STATUS EFIAPI LookupPolicyBlock(IN VOID *PolicyTable, IN CONST EFI_GUID *BlockGuid, OUT VOID **Block) {
  if (PolicyTable == NULL || BlockGuid == NULL || Block == NULL) return EFI_NOT_FOUND;
  CONST UINT8 *Table = static_cast<CONST UINT8 *>(PolicyTable);
  POLICY_TABLE_HEADER Header;
  CopyMem(&Header, Table, sizeof(Header));

  UINT32 Size = Header.TotalSize;
  UINT32 Offset = 0;
  for (UINT16 Index = 0; Index < Header.BlockCount; Index++) {
    UINT32 Start = sizeof(POLICY_TABLE_HEADER) + Offset;
    if (Start + sizeof(POLICY_BLOCK_HEADER) > Size) return EFI_NOT_FOUND;
    POLICY_BLOCK_HEADER BlockHeader;
    CopyMem(&BlockHeader, Table + Start, sizeof(BlockHeader));
    if (BlockHeader.BlockSize < sizeof(POLICY_BLOCK_HEADER) || Start + BlockHeader.BlockSize > Size) {
      return EFI_NOT_FOUND;
    }
    if (CompareMem(&BlockHeader.Guid, BlockGuid, sizeof(EFI_GUID)) == 0) {
      *Block = const_cast<UINT8 *>(Table + Start);
      return EFI_SUCCESS;
    }
    Offset += BlockHeader.BlockSize;
  }
  return EFI_NOT_FOUND;
}
