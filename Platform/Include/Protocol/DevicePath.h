/** @file
  Device paths: a packed chain of variable-length nodes naming a device, a
  partition or a file, closed by an end node. Nodes are byte-aligned: read
  their fields through the DevicePathLib helpers or by copy, never by cast
  into an aligned record.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#pragma pack(push, 1)

typedef struct {
  UINT8 Type;
  UINT8 SubType;
  // Size of the whole node including this header, low byte first; two bytes keep the header free
  // of alignment needs. A 42-byte node stores 0x2A, 0x00. A value below 4 would not even cover the
  // header, so a walk must reject it or it may stop advancing.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path header is 4 bytes");

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// The first subtype closes the whole path; the second ends one instance, with another instance
// following in the same buffer. A walk that checks just the type would stop too early on a
// multi-instance path.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH (sizeof(EFI_DEVICE_PATH_PROTOCOL))

// Hardware.
#define HW_PCI_DP 0x01
// Function comes before Device, the reverse of the usual device.function notation.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

#define HW_MEMMAP_DP 0x03
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

#define HW_VENDOR_DP 0x04
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

#define HW_CONTROLLER_DP 0x05
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} CONTROLLER_DEVICE_PATH;

// ACPI.
#define ACPI_DP 0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
#define ACPI_ADR_DP 0x03
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
} ACPI_ADR_DEVICE_PATH;
#define PNP_EISA_ID_CONST 0x41d0
// Puts the compressed vendor code in the low 16 bits and the product number in the high 16.
// EFI_PNP_ID(0x0A03) gives 0x0A0341D0, and EISA_ID_TO_NUM takes 0x0A03 back out.
#define EISA_ID(_Name, _Num) ((UINT32)((_Name) | (_Num) << 16))
#define EISA_PNP_ID(_PNPId) (EISA_ID(PNP_EISA_ID_CONST, (_PNPId)))
#define EFI_PNP_ID(_PNPId) (EISA_ID(PNP_EISA_ID_CONST, (_PNPId)))
#define EISA_ID_TO_NUM(_Id) ((_Id) >> 16)

// Messaging.
#define MSG_ATAPI_DP 0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
} ATAPI_DEVICE_PATH;
#define MSG_SCSI_DP 0x02
#define MSG_USB_DP 0x05
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;
#define MSG_USB_CLASS_DP 0x0f
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
} USB_CLASS_DEVICE_PATH;
#define MSG_MAC_ADDR_DP 0x0b
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Fixed at 32 bytes whatever the address length; a six-byte Ethernet address uses the first six.
  UINT8 MacAddress[32];
  UINT8 IfType;
} MAC_ADDR_DEVICE_PATH;
#define MSG_IPv4_DP 0x0c
#define MSG_IPv6_DP 0x0d
#define MSG_VENDOR_DP 0x0a
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_VLAN_DP 0x14
#define MSG_SATA_DP 0x12
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
} SATA_DEVICE_PATH;
#define MSG_NVME_NAMESPACE_DP 0x17
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
} NVME_NAMESPACE_DEVICE_PATH;
#define MSG_URI_DP 0x18

// Media.
#define MEDIA_HARDDRIVE_DP 0x01
// PartitionStart and PartitionSize count blocks. SignatureType decides how to read Signature: as a
// GUID for a GPT partition, or with the 32-bit MBR disk signature in its first four bytes.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;
// The fields add up to 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42; without packing, the tail would be padded
// to 48.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // First element of a NUL-terminated string that runs to the end of the node. Use
  // SIZE_OF_FILEPATH_DEVICE_PATH, which is 4, for the fixed part, since sizeof already counts one
  // character: a two-character name takes 4 + 3 * 2 = 10 bytes.
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
#define SIZE_OF_FILEPATH_DEVICE_PATH OFFSET_OF(FILEPATH_DEVICE_PATH, PathName)

#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
#define MEDIA_PIWG_FW_VOL_DP 0x07
// Names the firmware volume; a file node with FvFileName normally follows it to pick a file inside
// that volume.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08

// Legacy BIOS boot devices.
#define BBS_BBS_DP 0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // Variable-length description starting at offset 8, so sizeof counts its first byte too.
  CHAR8 String[1];
} BBS_BBS_DEVICE_PATH;

#pragma pack(pop)
