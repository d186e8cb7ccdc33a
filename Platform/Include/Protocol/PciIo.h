/** @file
  PCI I/O: one PCI function as a driver sees it: configuration space, its
  BARs by index, DMA mapping, attributes (decodes, bus master) and location.
**/
#pragma once
#include <Uefi/UefiSpec.h>

inline EFI_GUID gEfiPciIoProtocolGuid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

typedef struct _EFI_PCI_IO_PROTOCOL EFI_PCI_IO_PROTOCOL;

// Three groups of four, with the element size in the low two bits: EfiPciIoWidthFifoUint16 is 5, 5
// & 3 = 1, and 1 << 1 = 2 bytes. Reordering would break that arithmetic.
typedef enum {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  // Fifo widths keep the device address fixed while the buffer advances, as needed to drain a data
  // port.
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  // Fill widths do the reverse: the device address advances while the same buffer element is
  // repeated.
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  // Bound for range checks, 12, and not a width to pass.
  EfiPciIoWidthMaximum
} EFI_PCI_IO_PROTOCOL_WIDTH;

// BarIndex that passes the offset through as an absolute address.
#define EFI_PCI_IO_PASS_THROUGH_BAR 0xff

// The attributes are single bits in a 64-bit mask. The ISA, VGA and IDE ones concern legacy
// address ranges that bridges above the device must also forward.
#define EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO 0x0001
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO 0x0002
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO 0x0004
#define EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY 0x0008
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO 0x0010
#define EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO 0x0020
#define EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO 0x0040
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE 0x0080
// IO, MEMORY and BUS_MASTER govern the device's own enables: without the first two its BARs do not
// respond, and without the third it cannot do DMA.
#define EFI_PCI_IO_ATTRIBUTE_IO 0x0100
#define EFI_PCI_IO_ATTRIBUTE_MEMORY 0x0200
#define EFI_PCI_IO_ATTRIBUTE_BUS_MASTER 0x0400
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED 0x0800
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE 0x1000
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE 0x2000
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM 0x4000
#define EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE 0x8000
// The _16 forms ask for full 16-bit I/O decoding. The older forms decode 10 bits, so port 0x3C0
// also answers at 0x7C0, 0xBC0 and so on.
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 0x10000
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 0x20000
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 0x40000
// Works out to 0x100 | 0x200 | 0x400 = 0x700. A device may not support all three, so mask this
// with the result of the Supported operation before enabling.
#define EFI_PCI_DEVICE_ENABLE \
  (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER)

// The direction is the device's view: BusMasterRead means the device reads system memory, as in a
// disk write. Choosing the wrong one can leave stale data when a bounce buffer is used.
// CommonBuffer is for memory both sides access while it stays mapped.
typedef enum {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
} EFI_PCI_IO_PROTOCOL_OPERATION;

// Set replaces the whole mask, while Enable and Disable change only the given bits. From 0x300,
// Enable with 0x400 gives 0x700, but Set with 0x400 leaves 0x400 and turns both decodes off.
typedef enum {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
} EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;

// Repeats the read until (data & Mask) == Value or the time is up. Delay is in 100 ns units, and
// Result holds the last value read even after a time-out, so it can be used for diagnosis.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(IN EFI_PCI_IO_PROTOCOL *This,
                                                            IN EFI_PCI_IO_PROTOCOL_WIDTH Width, IN UINT8 BarIndex,
                                                            IN UINT64 Offset, IN UINT64 Mask, IN UINT64 Value,
                                                            IN UINT64 Delay, OUT UINT64 *Result);
// Count is in elements of Width, not bytes: EfiPciIoWidthUint32 with Offset 0x10 and Count 4
// covers 0x10 to 0x1F. Buffer must hold 16 bytes in that case, but only 4 for a Fill width.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(IN EFI_PCI_IO_PROTOCOL *This, IN EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       IN UINT8 BarIndex, IN UINT64 Offset, IN UINTN Count,
                                                       IN OUT VOID *Buffer);
typedef struct {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_IO_PROTOCOL_ACCESS;
// Configuration space has no BAR, so Offset is counted from the start of the function's own
// registers.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(IN EFI_PCI_IO_PROTOCOL *This, IN EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       IN UINT32 Offset, IN UINTN Count, IN OUT VOID *Buffer);
typedef struct {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(IN EFI_PCI_IO_PROTOCOL *This,
                                                         IN EFI_PCI_IO_PROTOCOL_WIDTH Width, IN UINT8 DestBarIndex,
                                                         IN UINT64 DestOffset, IN UINT8 SrcBarIndex,
                                                         IN UINT64 SrcOffset, IN UINTN Count);
// NumberOfBytes may come back smaller than requested, so a caller must transfer that part, unmap,
// and map the rest. Program the device with DeviceAddress, never with HostAddress, as the two can
// differ. Keep Mapping for Unmap.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(IN EFI_PCI_IO_PROTOCOL *This,
                                                    IN EFI_PCI_IO_PROTOCOL_OPERATION Operation, IN VOID *HostAddress,
                                                    IN OUT UINTN *NumberOfBytes,
                                                    OUT EFI_PHYSICAL_ADDRESS *DeviceAddress, OUT VOID **Mapping);
// Call this after the device has stopped using the buffer. For BusMasterWrite the data is certain
// to be in HostAddress only after this returns, since a bounce buffer is copied back here.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(IN EFI_PCI_IO_PROTOCOL *This, IN VOID *Mapping);
// Memory meant for a CommonBuffer mapping must come from here, as ordinary pool may lie where the
// device cannot reach it. It still needs Map to get a device address.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(IN EFI_PCI_IO_PROTOCOL *This, IN EFI_ALLOCATE_TYPE Type,
                                                                IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                                                OUT VOID **HostAddress, IN UINT64 Attributes);
// Pages must equal the number allocated, and the buffer must be unmapped first.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(IN EFI_PCI_IO_PROTOCOL *This, IN UINTN Pages,
                                                            IN VOID *HostAddress);
// Pushes posted writes from the device through the bridges to system memory; it does not replace
// Unmap.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(IN EFI_PCI_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(IN EFI_PCI_IO_PROTOCOL *This, OUT UINTN *SegmentNumber,
                                                             OUT UINTN *BusNumber, OUT UINTN *DeviceNumber,
                                                             OUT UINTN *FunctionNumber);
// Result is needed for Get and Supported, whose answer it carries. A driver normally saves the Get
// value before enabling anything and restores it with Set when it stops.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(IN EFI_PCI_IO_PROTOCOL *This,
                                                           IN EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           IN UINT64 Attributes, OUT UINT64 *Result OPTIONAL);
// Resources receives an allocated list of address descriptors closed by an end tag; the caller
// frees it.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(IN EFI_PCI_IO_PROTOCOL *This, IN UINT8 BarIndex,
                                                                   OUT UINT64 *Supports OPTIONAL,
                                                                   OUT VOID **Resources OPTIONAL);
// Offset and Length return the range really changed, which may be wider than requested because of
// hardware granularity.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(IN EFI_PCI_IO_PROTOCOL *This, IN UINT64 Attributes,
                                                                   IN UINT8 BarIndex, IN OUT UINT64 *Offset,
                                                                   IN OUT UINT64 *Length);

// Mem, Io and Pci are embedded pairs of pointers, not pointers to tables, so a call reads
// PciIo->Mem.Read(PciIo, ...). Each takes two slots, which fixes the offsets of what follows.
struct _EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  // Size in bytes of the option ROM copy at RomImage; check it for 0 before reading the image.
  UINT64 RomSize;
  VOID *RomImage;
};
