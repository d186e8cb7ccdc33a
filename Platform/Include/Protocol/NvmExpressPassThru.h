/** @file
  NVM Express Pass Thru: sends NVMe commands to one controller's admin or I/O
  queues; namespaces are numbered from 1. Time-outs are in 100 ns units; 0
  waits for ever.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Protocol/DevicePath.h>

inline EFI_GUID gEfiNvmExpressPassThruProtocolGuid = {
    0x52c78312, 0x8edc, 0x4233, {0x98, 0xf2, 0x1a, 0x1a, 0xa5, 0xe3, 0x88, 0xa5}};

typedef struct _EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// Bits that may be combined. NONBLOCKIO tells a caller whether the Event argument of PassThru can
// make a command asynchronous.
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM 0x0008

typedef struct {
  UINT32 Attributes;
  // Alignment in bytes that data buffers must have; 0 and 1 both mean no requirement.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
} EFI_NVM_EXPRESS_PASS_THRU_MODE;

// Which command dwords of a command the controller is to take.
#define CDW2_VALID 0x01
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01

// The fields add up to 8 + 2 + 22 = 32 bits, one command dword. The caller sets no command
// identifier here, as that belongs to whoever manages the queue.
typedef struct {
  UINT32 OpCode : 8;
  UINT32 FusedOperation : 2;
  UINT32 Reserved : 22;
} NVME_CDW0;

// This is not the 64-byte queue entry itself: it has no data pointers, because buffers are
// described in the packet.
typedef struct {
  NVME_CDW0 Cdw0;
  // OR of the CDWn_VALID bits; a dword without its bit is not taken from here. A command using
  // Cdw10 and Cdw11 sets 0x04 | 0x08 = 0x0C.
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
} EFI_NVM_EXPRESS_COMMAND;

// DW0 depends on the command. The status sits in DW3 from bit 17 up: 0x00040000 >> 17 = 2, a
// nonzero code and so an error.
typedef struct {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
} EFI_NVM_EXPRESS_COMPLETION;

// With an Event, the packet, command, completion and buffers must stay valid until it is
// signalled, so they cannot live in a stack frame that returns earlier.
typedef struct {
  // One second is 10,000,000 units.
  UINT64 CommandTimeout;
  VOID *TransferBuffer;
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
} EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET;

// A NULL Event makes the call wait for completion. NamespaceId 0 addresses the controller itself,
// and it should agree with Nsid in the command.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(
    IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, IN UINT32 NamespaceId,
    IN OUT EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, IN EFI_EVENT Event OPTIONAL);
// Start with 0xFFFFFFFF to get the first namespace, then pass back each result until
// EFI_NOT_FOUND.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         IN OUT UINT32 *NamespaceId);
// Returns a newly allocated single node, not a full path; the caller appends it to the
// controller's path and frees it.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                        IN UINT32 NamespaceId,
                                                                        OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                    IN EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    OUT UINT32 *NamespaceId);

struct _EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
