/** @file
  ATA Pass Thru: sends ATA command blocks to the devices behind one ATA
  controller, addressed by port and port-multiplier port (0xFFFF: the device
  sits directly on the port). Time-outs are in 100 ns units; 0 waits for ever.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Protocol/DevicePath.h>

/* Declares the interface for issuing raw ATA commands through a controller driver. A caller walks
   the ports with GetNextPort and the devices on each with GetNextDevice, then fills a command
   block and a packet and hands the packet to PassThru. The driver reports the device's registers
   back through the status block. BuildDevicePath and GetDevice convert between port numbers and
   device path nodes, in opposite directions. */
inline EFI_GUID gEfiAtaPassThruProtocolGuid = {
    0x1d3de7f0, 0x0807, 0x424f, {0xaa, 0x69, 0x11, 0xa5, 0x4e, 0x19, 0xa4, 0x6f}};

typedef struct _EFI_ATA_PASS_THRU_PROTOCOL EFI_ATA_PASS_THRU_PROTOCOL;

#define EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001
#define EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002
#define EFI_ATA_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004

typedef struct {
  UINT32 Attributes;
  /* Alignment that the packet's data buffers must meet, as a power of two; 0 and 1 both ask for
     none. */
  UINT32 IoAlign;
} EFI_ATA_PASS_THRU_MODE;

#pragma pack(push, 1)
/* Fields sit at the byte offsets of a SATA host-to-device register FIS, with the first two bytes
   left reserved. The Exp fields hold the high-order bytes of 48-bit commands: block 0x01020304 is
   stored as 04 in AtaSectorNumber, 03 in AtaCylinderLow, 02 in AtaCylinderHigh and 01 in
   AtaSectorNumberExp. */
typedef struct {
  UINT8 Reserved1[2];
  UINT8 AtaCommand;
  UINT8 AtaFeatures;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 AtaFeaturesExp;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved2[6];
} EFI_ATA_COMMAND_BLOCK;

/* Mirrors the command block, with status and error in place of command and features. Reserved2
   fills the slot of AtaFeaturesExp, which keeps the sector counts at offsets 12 and 13 in both
   records. */
typedef struct {
  UINT8 Reserved1[2];
  UINT8 AtaStatus;
  UINT8 AtaError;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 Reserved2;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved3[6];
} EFI_ATA_STATUS_BLOCK;
#pragma pack(pop)
static_assert(sizeof(EFI_ATA_COMMAND_BLOCK) == 20, "ATA command block is 20 bytes");
static_assert(sizeof(EFI_ATA_STATUS_BLOCK) == 20, "ATA status block is 20 bytes");

typedef UINT8 EFI_ATA_PASS_THRU_CMD_PROTOCOL;
#define EFI_ATA_PASS_THRU_PROTOCOL_ATA_HARDWARE_RESET 0x00
#define EFI_ATA_PASS_THRU_PROTOCOL_ATA_SOFTWARE_RESET 0x01
#define EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA 0x02
#define EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN 0x04
#define EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT 0x05
#define EFI_ATA_PASS_THRU_PROTOCOL_DMA 0x06
#define EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN 0x0A
#define EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT 0x0B

/* A bit field rather than a byte count: bit 7 selects bytes instead of blocks as the unit, and
   bits 4 to 6 tell which register carries the length. For example 0xA0 masked with 0x70 gives
   0x20, so the sector count holds the length, and the 0x80 bit makes the unit bytes. */
typedef UINT8 EFI_ATA_PASS_THRU_LENGTH;
#define EFI_ATA_PASS_THRU_LENGTH_BYTES 0x80
#define EFI_ATA_PASS_THRU_LENGTH_MASK 0x70
#define EFI_ATA_PASS_THRU_LENGTH_NO_DATA_TRANSFER 0x00
#define EFI_ATA_PASS_THRU_LENGTH_FEATURES 0x10
#define EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT 0x20
#define EFI_ATA_PASS_THRU_LENGTH_TPSIU 0x30
#define EFI_ATA_PASS_THRU_LENGTH_COUNT 0x0F

/* The actual sizes are in the two transfer lengths, whose unit follows Length; In means from
   device to host. For a non-blocking command the packet, its blocks and its buffers must stay
   valid until the event is signalled. */
typedef struct {
  EFI_ATA_STATUS_BLOCK *Asb;
  EFI_ATA_COMMAND_BLOCK *Acb;
  UINT64 Timeout;
  VOID *InDataBuffer;
  VOID *OutDataBuffer;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  EFI_ATA_PASS_THRU_CMD_PROTOCOL Protocol;
  EFI_ATA_PASS_THRU_LENGTH Length;
} EFI_ATA_PASS_THRU_COMMAND_PACKET;

/* With a NULL Event the call blocks until the command ends. A non-NULL Event takes effect where
   the mode advertises NONBLOCKIO. */
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_PASSTHRU)(IN EFI_ATA_PASS_THRU_PROTOCOL *This, IN UINT16 Port,
                                                       IN UINT16 PortMultiplierPort,
                                                       IN OUT EFI_ATA_PASS_THRU_COMMAND_PACKET *Packet,
                                                       IN EFI_EVENT Event OPTIONAL);
/* Start with *Port at 0xFFFF and pass each result back in; EFI_NOT_FOUND ends the walk. */
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_GET_NEXT_PORT)(IN EFI_ATA_PASS_THRU_PROTOCOL *This, IN OUT UINT16 *Port);
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_GET_NEXT_DEVICE)(IN EFI_ATA_PASS_THRU_PROTOCOL *This, IN UINT16 Port,
                                                              IN OUT UINT16 *PortMultiplierPort);
/* The returned node is allocated by the service and must be freed by the caller. It describes just
   the device, so it has to be appended to the controller's own path. */
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_BUILD_DEVICE_PATH)(IN EFI_ATA_PASS_THRU_PROTOCOL *This, IN UINT16 Port,
                                                                IN UINT16 PortMultiplierPort,
                                                                OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_GET_DEVICE)(IN EFI_ATA_PASS_THRU_PROTOCOL *This,
                                                         IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT UINT16 *Port,
                                                         OUT UINT16 *PortMultiplierPort);
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_RESET_PORT)(IN EFI_ATA_PASS_THRU_PROTOCOL *This, IN UINT16 Port);
typedef EFI_STATUS(EFIAPI *EFI_ATA_PASS_THRU_RESET_DEVICE)(IN EFI_ATA_PASS_THRU_PROTOCOL *This, IN UINT16 Port,
                                                           IN UINT16 PortMultiplierPort);

struct _EFI_ATA_PASS_THRU_PROTOCOL {
  EFI_ATA_PASS_THRU_MODE *Mode;
  EFI_ATA_PASS_THRU_PASSTHRU PassThru;
  EFI_ATA_PASS_THRU_GET_NEXT_PORT GetNextPort;
  EFI_ATA_PASS_THRU_GET_NEXT_DEVICE GetNextDevice;
  EFI_ATA_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_ATA_PASS_THRU_GET_DEVICE GetDevice;
  EFI_ATA_PASS_THRU_RESET_PORT ResetPort;
  EFI_ATA_PASS_THRU_RESET_DEVICE ResetDevice;
};
