/** @file
  Installs a fixed range as permanent memory, in place of the memory code, so
  that a volume of fixtures gets past PEI: the PEI core hands off to DXE only
  once permanent memory is installed.
**/
#include <PiPei.h>

// 64 MB at 1952 MB: PEI memory is numbers in the hand-off table, which DXE
// on the simulated machine does not allocate from.
static const EFI_PHYSICAL_ADDRESS kMemoryBase = 0x7A000000;
static const UINT64 kMemoryLength = 0x4000000;

EFI_STATUS EFIAPI MemoryPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPeiMemory(PeiServices, kMemoryBase, kMemoryLength);
}
