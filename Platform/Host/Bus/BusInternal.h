/** @file
  Access helpers shared by PCI I/O, PCI Root Bridge I/O: width, FIFO and
  fill handling over the router, polling on virtual time, DMA mapping.
**/
#pragma once
#include <DxeCore.h>
#include <Machine.h>

namespace Host::BusAccess {

enum class Space { Mem, Io, Pci };
uint32_t ElementSize(uint32_t Width);
// Address: a port, a memory address, or a configuration address in EFI_PCI_ADDRESS form.
EFI_STATUS Access(Space S, uint32_t Width, uint64_t Address, UINTN Count, void *Buffer, bool Write);
EFI_STATUS Poll(Space S, uint32_t Width, uint64_t Address, uint64_t Mask, uint64_t Value, uint64_t Delay,
                uint64_t *Result);
EFI_STATUS CopyMem(Space S, uint32_t Width, uint64_t Dest, uint64_t Src, UINTN Count);
EFI_STATUS MapIdentity(UINTN Operation, UINTN Maximum, VOID *HostAddress, UINTN *NumberOfBytes,
                       EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
EFI_STATUS AllocateDmaBuffer(DxeCore &Core, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                             VOID **HostAddress, UINT64 Attributes);

}  // namespace Host::BusAccess
