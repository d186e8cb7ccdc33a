/** @file
  SMBus host controller access in PEI.
**/
#pragma once
#include <PiPei.h>

// Defines the PPI through which PEI modules run SMBus transfers, assign addresses by ARP and
// register for device notifications. A caller finds the PPI by GUID, may tell controllers apart by
// its identifier, and passes the PPI itself as the first argument of each service.
inline EFI_GUID gEfiPeiSmbus2PpiGuid = {
    0x9ca93627, 0xb65b, 0x4324, {0xa2, 0x02, 0xc0, 0xb4, 0x61, 0x76, 0x45, 0x43}};

// 7-bit device address (without the read/write bit).
typedef struct {
  // Holds the address without the read/write bit, and higher bits are dropped on assignment: an
  // 8-bit address 0xA0 must be shifted to 0x50 first, since storing 0xA0 directly leaves 0x20.
  UINTN SmbusDeviceAddress : 7;
} EFI_SMBUS_DEVICE_ADDRESS;

// Command byte, or the register offset of a byte/word/block transfer.
typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// The values cross the PPI boundary as numbers, so existing ones must not be renumbered.
typedef enum _EFI_SMBUS_OPERATION {
  EfiSmbusQuickRead = 0,
  EfiSmbusQuickWrite = 1,
  EfiSmbusReceiveByte = 2,
  EfiSmbusSendByte = 3,
  EfiSmbusReadByte = 4,
  EfiSmbusWriteByte = 5,
  EfiSmbusReadWord = 6,
  EfiSmbusWriteWord = 7,
  EfiSmbusReadBlock = 8,
  EfiSmbusWriteBlock = 9,
  EfiSmbusProcessCall = 10,
  EfiSmbusBWBRProcessCall = 11
} EFI_SMBUS_OPERATION;

// The unique device identifier an ARP-capable device reports.
typedef struct {
  // Fields are naturally aligned without padding: 4 + 5 * 2 + 2 * 1 = 16 bytes.
  UINT32 VendorSpecificId;
  UINT16 SubsystemDeviceId;
  UINT16 SubsystemVendorId;
  UINT16 Interface;
  UINT16 DeviceId;
  UINT16 VendorId;
  UINT8 VendorRevision;
  UINT8 DeviceCapabilities;
} EFI_SMBUS_UDID;
static_assert(sizeof(EFI_SMBUS_UDID) == 16, "UDID is 16 bytes");

typedef struct {
  EFI_SMBUS_DEVICE_ADDRESS SmbusDeviceAddress;
  EFI_SMBUS_UDID SmbusDeviceUdid;
} EFI_SMBUS_DEVICE_MAP;

typedef struct _EFI_PEI_SMBUS2_PPI EFI_PEI_SMBUS2_PPI;

// Length is in/out: bytes in Buffer, and bytes transferred on return.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION)(
    IN CONST EFI_PEI_SMBUS2_PPI *This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
    IN EFI_SMBUS_DEVICE_COMMAND Command, IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck,
    IN OUT UINTN *Length, IN OUT VOID *Buffer);

// With ArpAll TRUE the whole bus is enumerated and the two optional arguments are not used; with
// FALSE they name one device and its address.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS2_PPI_ARP_DEVICE)(IN CONST EFI_PEI_SMBUS2_PPI *This,
                                                          IN BOOLEAN ArpAll,
                                                          IN EFI_SMBUS_UDID *SmbusUdid OPTIONAL,
                                                          IN OUT EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress OPTIONAL);

// Length is the map's size in bytes, so divide by sizeof(EFI_SMBUS_DEVICE_MAP) for the number of
// entries.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS2_PPI_GET_ARP_MAP)(IN CONST EFI_PEI_SMBUS2_PPI *This,
                                                           IN OUT UINTN *Length,
                                                           IN OUT EFI_SMBUS_DEVICE_MAP **SmbusDeviceMap);

typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS_NOTIFY2_FUNCTION)(IN CONST EFI_PEI_SMBUS2_PPI *SmbusPpi,
                                                           IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                           IN UINTN Data);

// NotifyFunction is called when the device at SlaveAddress sends a host notification that matches
// Data.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS2_PPI_NOTIFY)(IN CONST EFI_PEI_SMBUS2_PPI *This,
                                                      IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                      IN UINTN Data,
                                                      IN EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);

struct _EFI_PEI_SMBUS2_PPI {
  EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION Execute;
  EFI_PEI_SMBUS2_PPI_ARP_DEVICE ArpDevice;
  EFI_PEI_SMBUS2_PPI_GET_ARP_MAP GetArpMap;
  EFI_PEI_SMBUS2_PPI_NOTIFY Notify;
  // Identifies the controller when several SMBus PPIs are installed.
  EFI_GUID Identifier;
};
