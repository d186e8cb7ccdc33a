/** @file
  PCI configuration space: the type 0 and type 1 headers, the command and
  status bits, class codes the platform code looks for, and the expansion
  ROM image headers (little endian, byte packed).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Register offsets common to every header.
#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_DEVICE_ID_OFFSET 0x02
#define PCI_COMMAND_OFFSET 0x04
#define PCI_PRIMARY_STATUS_OFFSET 0x06
#define PCI_REVISION_ID_OFFSET 0x08
// Three bytes at an odd offset. A 32-bit read at 0x08 returns them in bits 8-31, with the revision
// in bits 0-7.
#define PCI_CLASSCODE_OFFSET 0x09
#define PCI_CACHELINE_SIZE_OFFSET 0x0C
#define PCI_LATENCY_TIMER_OFFSET 0x0D
#define PCI_HEADER_TYPE_OFFSET 0x0E
#define PCI_BIST_OFFSET 0x0F
#define PCI_BASE_ADDRESSREG_OFFSET 0x10
#define PCI_CAPBILITY_POINTER_OFFSET 0x34
#define PCI_INT_LINE_OFFSET 0x3C
#define PCI_INT_PIN_OFFSET 0x3D

// Type 0 (device) header.
#define PCI_SUBSYSTEM_VENDOR_ID_OFFSET 0x2C
#define PCI_SUBSYSTEM_ID_OFFSET 0x2E
#define PCI_EXPANSION_ROM_BASE 0x30
#define PCI_MAX_BAR 6

// Type 1 (PCI-to-PCI bridge) header.
#define PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET 0x18
#define PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET 0x19
#define PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET 0x1A
// The bridge keeps its ROM register here and not at 0x30, so the header type must be known before
// the ROM is located.
#define PCI_BRIDGE_ROMBAR 0x38
#define PCI_BRIDGE_CONTROL_REGISTER_OFFSET 0x3E
// A BAR walk must stop after two on a bridge: the third slot, 0x18, holds the bus numbers.
#define PCI_BRIDGE_MAX_BAR 2

#define PCI_MAX_BUS 255
#define PCI_MAX_DEVICE 31
#define PCI_MAX_FUNC 7
#define PCI_CONFIG_SPACE_SIZE 0x100
#define PCI_EXP_CONFIG_SPACE_SIZE 0x1000

// Header type register.
#define HEADER_TYPE_DEVICE 0x00
#define HEADER_TYPE_PCI_TO_PCI_BRIDGE 0x01
#define HEADER_TYPE_CARDBUS_BRIDGE 0x02
#define HEADER_TYPE_MULTI_FUNCTION 0x80
// Strips the multi-function bit before the layout is compared: 0x81 & 0x7F = 0x01, a bridge in a
// multi-function device.
#define HEADER_LAYOUT_CODE 0x7F

// Command register.
#define EFI_PCI_COMMAND_IO_SPACE 0x0001
#define EFI_PCI_COMMAND_MEMORY_SPACE 0x0002
#define EFI_PCI_COMMAND_BUS_MASTER 0x0004
#define EFI_PCI_COMMAND_SPECIAL_CYCLE 0x0008
#define EFI_PCI_COMMAND_MEMORY_WRITE_AND_INVALIDATE 0x0010
#define EFI_PCI_COMMAND_VGA_PALETTE_SNOOP 0x0020
#define EFI_PCI_COMMAND_PARITY_ERROR_RESPOND 0x0040
#define EFI_PCI_COMMAND_SERR 0x0100
#define EFI_PCI_COMMAND_FAST_BACK_TO_BACK 0x0200
#define EFI_PCI_COMMAND_INTERRUPT_DISABLE 0x0400

// Status register.
#define EFI_PCI_STATUS_CAPABILITY 0x0010

// Base address registers.
#define PCI_BAR_IO_SPACE 0x01
#define PCI_BAR_TYPE_MASK 0x06
// A 64-bit BAR takes two slots, the next one holding address bits 32-63, so a walk must skip it.
// For example, 0x0C & 0x06 = 0x04: 64-bit, and bit 3 makes it prefetchable.
#define PCI_BAR_TYPE_64BIT 0x04
#define PCI_BAR_PREFETCHABLE 0x08
#define PCI_BAR_IO_ADDRESS_MASK 0xFFFFFFFCu
// Clears the four flag bits. After all ones are written to size a BAR, a read of 0xFFF00008 masks
// to 0xFFF00000, and its two's complement is 0x100000, or 1 MB.
#define PCI_BAR_MEM_ADDRESS_MASK 0xFFFFFFF0u
// The ROM decodes only while both this bit and the memory space bit of the command register are
// set.
#define PCI_ROM_ENABLE 0x00000001u
#define PCI_ROM_ADDRESS_MASK 0xFFFFF800u

// Base classes and the subclasses the platform code looks for.
#define PCI_CLASS_OLD 0x00
#define PCI_CLASS_MASS_STORAGE 0x01
#define PCI_CLASS_MASS_STORAGE_IDE 0x01
#define PCI_CLASS_MASS_STORAGE_SATADPA 0x06
#define PCI_CLASS_MASS_STORAGE_SOLID_STATE 0x08
#define PCI_CLASS_NETWORK 0x02
#define PCI_CLASS_NETWORK_ETHERNET 0x00
#define PCI_CLASS_DISPLAY 0x03
#define PCI_CLASS_DISPLAY_VGA 0x00
#define PCI_CLASS_DISPLAY_OTHER 0x80
#define PCI_CLASS_MEDIA 0x04
#define PCI_CLASS_MEMORY_CONTROLLER 0x05
#define PCI_CLASS_BRIDGE 0x06
#define PCI_CLASS_BRIDGE_HOST 0x00
#define PCI_CLASS_BRIDGE_ISA 0x01
#define PCI_CLASS_BRIDGE_P2P 0x04
#define PCI_CLASS_SCC 0x07
#define PCI_CLASS_SYSTEM_PERIPHERAL 0x08
#define PCI_CLASS_INPUT_DEVICE 0x09
#define PCI_CLASS_SERIAL 0x0C
#define PCI_CLASS_SERIAL_USB 0x03
#define PCI_CLASS_SERIAL_SMB 0x05
// Programming interface values, meaningful only under the serial base class with the USB subclass.
#define PCI_IF_UHCI 0x00
#define PCI_IF_OHCI 0x10
#define PCI_IF_EHCI 0x20
#define PCI_IF_XHCI 0x30
#define PCI_CLASS_WIRELESS 0x0D

#pragma pack(push, 1)
typedef struct {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Command;
  UINT16 Status;
  UINT8 RevisionID;
  UINT8 ClassCode[3];  // programming interface, subclass, base class
  UINT8 CacheLineSize;
  UINT8 LatencyTimer;
  UINT8 HeaderType;
  UINT8 BIST;
} PCI_DEVICE_INDEPENDENT_REGION;
static_assert(sizeof(PCI_DEVICE_INDEPENDENT_REGION) == 16);

typedef struct {
  UINT32 Bar[6];
  UINT32 CISPtr;
  UINT16 SubsystemVendorID;
  UINT16 SubsystemID;
  UINT32 ExpansionRomBar;
  UINT8 CapabilityPtr;
  UINT8 Reserved1[3];
  UINT32 Reserved2;
  UINT8 InterruptLine;
  UINT8 InterruptPin;
  UINT8 MinGnt;
  UINT8 MaxLat;
} PCI_DEVICE_HEADER_TYPE_REGION;
static_assert(sizeof(PCI_DEVICE_HEADER_TYPE_REGION) == 48);

typedef struct {
  PCI_DEVICE_INDEPENDENT_REGION Hdr;
  PCI_DEVICE_HEADER_TYPE_REGION Device;
} PCI_TYPE00;
static_assert(sizeof(PCI_TYPE00) == 64);

typedef struct {
  UINT32 Bar[2];
  UINT8 PrimaryBus;
  UINT8 SecondaryBus;
  UINT8 SubordinateBus;
  UINT8 SecondaryLatencyTimer;
  // The upper nibble is address bits 12-15, so I/O windows come in 4 KB steps; the lower nibble
  // tells whether the Upper16 fields are used.
  UINT8 IoBase;
  UINT8 IoLimit;
  UINT16 SecondaryStatus;
  // The upper 12 bits are address bits 20-31, and the limit covers its whole megabyte: base 0xE000
  // with limit 0xE010 forwards 0xE0000000 to 0xE01FFFFF. A base above the limit closes the window.
  UINT16 MemoryBase;
  UINT16 MemoryLimit;
  UINT16 PrefetchableMemoryBase;
  UINT16 PrefetchableMemoryLimit;
  UINT32 PrefetchableBaseUpper32;
  UINT32 PrefetchableLimitUpper32;
  UINT16 IoBaseUpper16;
  UINT16 IoLimitUpper16;
  UINT8 CapabilityPtr;
  UINT8 Reserved[3];
  UINT32 ExpansionRomBAR;
  UINT8 InterruptLine;
  UINT8 InterruptPin;
  UINT16 BridgeControl;
} PCI_BRIDGE_CONTROL_REGISTER;
static_assert(sizeof(PCI_BRIDGE_CONTROL_REGISTER) == 48);

typedef struct {
  PCI_DEVICE_INDEPENDENT_REGION Hdr;
  PCI_BRIDGE_CONTROL_REGISTER Bridge;
} PCI_TYPE01;
static_assert(sizeof(PCI_TYPE01) == 64);

// Expansion ROM: a chain of images, each starting with 0xAA55 and pointing
// at its PCI data structure; the last one has bit 7 of Indicator set.
#define PCI_EXPANSION_ROM_HEADER_SIGNATURE 0xAA55
#define PCI_DATA_STRUCTURE_SIGNATURE 0x52494350u  // "PCIR"
#define PCI_CODE_TYPE_PCAT_IMAGE 0x00
#define PCI_CODE_TYPE_EFI_IMAGE 0x03
#define PCI_LAST_IMAGE_INDICATOR 0x80
#define PCI_ROM_IMAGE_UNIT 512

typedef struct {
  UINT16 Signature;  // 0xAA55
  UINT8 Reserved[0x16];
  // Counted from the start of this image, not of the whole ROM, so each image in the chain needs
  // its own base added.
  UINT16 PcirOffset;
} PCI_EXPANSION_ROM_HEADER;
static_assert(sizeof(PCI_EXPANSION_ROM_HEADER) == 0x1A);

typedef struct {
  UINT32 Signature;  // "PCIR"
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Reserved0;
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];
  // The step to the next image: 0x80 units are 0x80 * 512 = 65536 bytes. It differs from Length,
  // which is the size of this structure in bytes.
  UINT16 ImageLength;  // in 512-byte units
  UINT16 CodeRevision;
  UINT8 CodeType;
  UINT8 Indicator;
  UINT16 Reserved1;
} PCI_DATA_STRUCTURE;
static_assert(sizeof(PCI_DATA_STRUCTURE) == 24);
#pragma pack(pop)

// Works on PCI_TYPE00 and PCI_TYPE01 alike, since both begin with Hdr. The base class is index 2
// because the bytes are stored with the programming interface first.
#define IS_CLASS1(_p, c) ((_p)->Hdr.ClassCode[2] == (c))
#define IS_CLASS2(_p, c, s) (IS_CLASS1(_p, c) && ((_p)->Hdr.ClassCode[1] == (s)))
// Evaluates _p three times, so pass a plain pointer without side effects.
#define IS_CLASS3(_p, c, s, p) (IS_CLASS2(_p, c, s) && ((_p)->Hdr.ClassCode[0] == (p)))
// Tests the class code, not the header type, and ignores the programming interface: the bytes 01
// 04 06 match just as 00 04 06 do.
#define IS_PCI_BRIDGE(_p) IS_CLASS2(_p, PCI_CLASS_BRIDGE, PCI_CLASS_BRIDGE_P2P)
