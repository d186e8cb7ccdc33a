/** @file
  The drive-password list over S3: the SMM communication message with which
  the platform's drive-password driver hands DriveUnlockResumeSmm its
  password-protected drives once per boot, the SMI the resume code raises to
  unlock them, the lock box that says whether a list was received, and the
  records of the PCI restore list the unlock writes back first.

  PCI addresses in these records are bus << 20 | device << 15 | function << 12
  | register.
**/
#pragma once
#include <Uefi/UefiBaseType.h>



#pragma pack(push, 1)

// One password-protected drive (52 bytes, an array of them is the list).
typedef struct {
  UINT32 Bus;                 // low byte used
  UINT32 Device;
  UINT32 Function;
  UINT16 Port;                // AHCI port
  UINT16 PortMultiplierPort;  // 0xFFFF: attached directly
  UINT8 Password[32];
  UINT32 Flags;               // DRIVE_PASSWORD_S3_FLAG_*
} DRIVE_PASSWORD_S3_DEVICE;

// The message (72 bytes) of gDrivePasswordS3SmmCommGuid.
typedef struct {
  UINT64 Reserved0;
  UINT64 DeviceList;      // address of the DRIVE_PASSWORD_S3_DEVICE array
  UINT64 DeviceListSize;  // bytes, a multiple of 52; 0: no protected drive
  UINT64 BridgeList;      // address of a 32-byte block of up to 8 UINT32 bridge PCI addresses
  UINT8 Reserved1[24];
  UINT64 BridgeCount;     // at most DRIVE_PASSWORD_S3_MAX_BRIDGES
  UINT64 Status;          // EFI_STATUS the handler returns
} DRIVE_PASSWORD_S3_COMM;

// One register of the restore list taken at SmmReadyToBoot (12 bytes).
typedef struct {
  UINT32 PciAddress;
  UINT32 Width;  // RESUME_REGISTER_WIDTH_*
  UINT32 Value;  // as read at SmmReadyToBoot
} RESUME_REGISTER_ENTRY;

#pragma pack(pop)

static_assert(sizeof(DRIVE_PASSWORD_S3_DEVICE) == 52, "DRIVE_PASSWORD_S3_DEVICE is a 52-byte wire format");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_DEVICE, Port) == 12, "AHCI port at 12");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_DEVICE, Password) == 16, "password at 16");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_DEVICE, Flags) == 48, "flags at 48");
static_assert(sizeof(DRIVE_PASSWORD_S3_COMM) == 72, "DRIVE_PASSWORD_S3_COMM is a 72-byte wire format");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_COMM, DeviceList) == 8, "device list at 8");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_COMM, DeviceListSize) == 16, "list size at 16");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_COMM, BridgeList) == 24, "bridge block at 24");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_COMM, BridgeCount) == 56, "bridge count at 56");
static_assert(OFFSET_OF(DRIVE_PASSWORD_S3_COMM, Status) == 64, "status at 64");
static_assert(sizeof(RESUME_REGISTER_ENTRY) == 12, "RESUME_REGISTER_ENTRY is 12 bytes");

#define DRIVE_PASSWORD_S3_FLAG_MASTER 0x1  // the password is the master password
#define DRIVE_PASSWORD_S3_MAX_BRIDGES 8
#define DRIVE_PASSWORD_S3_BRIDGE_BLOCK_SIZE 32
#define DRIVE_PASSWORD_S3_NO_PORT_MULTIPLIER 0xFFFF

#define RESUME_REGISTER_WIDTH_8 0
#define RESUME_REGISTER_WIDTH_16 1
#define RESUME_REGISTER_WIDTH_32 2

// The lock box holds one byte: 1 when a non-empty list was received.
#define DRIVE_PASSWORD_S3_LOCK_BOX_SIZE 1

inline EFI_GUID gDrivePasswordS3SmmCommGuid = {
    0x6a06cd47, 0xae20, 0x4314, {0x8d, 0x1a, 0x4c, 0x3b, 0x7d, 0xdd, 0x30, 0x7f}};
inline EFI_GUID gDriveUnlockOnResumeSmiGuid = {
    0xf97e4ccc, 0xa9eb, 0x4c9c, {0x96, 0xa7, 0x95, 0xd7, 0xb5, 0x89, 0xd5, 0xc0}};
inline EFI_GUID gDrivePasswordS3ListLockBoxGuid = {
    0x3a47ff62, 0xc052, 0x4575, {0xa4, 0xca, 0x22, 0x27, 0xae, 0x82, 0x40, 0x65}};
