/** @file
  PCI Root Bridge I/O: memory, I/O and configuration access below one host
  bridge, with addresses of configuration registers built by EFI_PCI_ADDRESS.
**/
#pragma once
#include <Uefi/UefiSpec.h>

// Declares the call table for one PCI root bridge, through which drivers reach memory, I/O and
// configuration space and set up bus-master DMA. Register accesses take a width, an address and an
// element count; configuration addresses come from EFI_PCI_ADDRESS. DMA follows a fixed order:
// AllocateBuffer where a common buffer is needed, Map to get the device's address, the transfer,
// Unmap, then FreeBuffer. The header holds declarations only, so behaviour comes from the driver
// that fills the table.
inline EFI_GUID gEfiPciRootBridgeIoProtocolGuid = {
    0x2f707ebb, 0x4a1a, 0x11d4, {0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

typedef struct _EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

// The order carries meaning: the low two bits of a value give the element size as 1 << (Width & 3)
// bytes. EfiPciWidthFifoUint32 is 6, and 6 & 3 = 2 gives 4 bytes. Fifo widths keep the device
// address fixed while the buffer advances; Fill widths advance the address and repeat one buffer
// element.
typedef enum {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;

// Directions are named from the device's side: BusMasterRead means the device reads system memory,
// and BusMasterWrite means it writes there. The 64 forms are for devices that can address memory
// above 4 GiB.
typedef enum {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION;

// Configuration address: register in bits 0-7 (ExtendedRegister in bits 32-63 beyond 0xFF).
#define EFI_PCI_ADDRESS(bus, dev, func, reg)                                                        \
  ((UINT64)((((UINTN)(bus)) << 24) | (((UINTN)(dev)) << 16) | (((UINTN)(func)) << 8) |             \
            (((UINTN)(reg)) < 256 ? ((UINTN)(reg)) : (((UINT64)(reg)) << 32))))

// Byte view of an EFI_PCI_ADDRESS value on a little-endian CPU, so the field order must match the
// macro's shifts. Bus 1, device 2, function 3, register 0x10 gives 0x01020310, with Register in
// the lowest byte. Register 0x100 goes to ExtendedRegister instead and leaves Register 0.
typedef struct {
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  UINT32 ExtendedRegister;
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS;

// Reads repeatedly until (data & Mask) == Value or Delay runs out, and leaves the last data read
// in Result. Delay counts 100 ns units, so 10000 is 1 ms.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, IN UINT64 Address,
    IN UINT64 Mask, IN UINT64 Value, IN UINT64 Delay, OUT UINT64 *Result);
// Count is in elements of Width, not bytes: Count 4 with EfiPciWidthUint32 moves 16 bytes.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                   IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                   IN UINT64 Address, IN UINTN Count,
                                                                   IN OUT VOID *Buffer);
typedef struct {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS;
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                     IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                     IN UINT64 DestAddress, IN UINT64 SrcAddress,
                                                                     IN UINTN Count);
// NumberOfBytes may come back smaller than requested, so the caller has to check it and map the
// rest separately. The device must be given DeviceAddress, which can differ from HostAddress. Keep
// Mapping, as Unmap needs it.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
    IN VOID *HostAddress, IN OUT UINTN *NumberOfBytes, OUT EFI_PHYSICAL_ADDRESS *DeviceAddress, OUT VOID **Mapping);
// Ends a mapping. After a BusMasterWrite the CPU should read the buffer only once this has
// returned, since the data may have gone through an intermediate buffer.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                  IN VOID *Mapping);
// Supplies memory suited to the common-buffer operations of Map; Pages counts 4 KiB pages.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                            IN EFI_ALLOCATE_TYPE Type,
                                                                            IN EFI_MEMORY_TYPE MemoryType,
                                                                            IN UINTN Pages, IN OUT VOID **HostAddress,
                                                                            IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                        IN UINTN Pages, OUT VOID *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                           OUT UINT64 *Supports OPTIONAL,
                                                                           OUT UINT64 *Attributes OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                           IN UINT64 Attributes,
                                                                           IN OUT UINT64 *ResourceBase OPTIONAL,
                                                                           IN OUT UINT64 *ResourceLength OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                          OUT VOID **Resources);

// Callers reach members by offset, so their order and types are a binary contract and must not
// change.
struct _EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP Map;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES GetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES SetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION Configuration;
  // EFI_PCI_ADDRESS has no segment field; a caller selects the segment by choosing the protocol
  // instance with this number.
  UINT32 SegmentNumber;
};
