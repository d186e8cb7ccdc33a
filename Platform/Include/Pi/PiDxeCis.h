/** @file
  The DXE services table: the global coherency domain (memory and I/O space
  maps) and the dispatcher services.
**/
#pragma once
#include <Uefi/UefiSpec.h>

/* Gives a DXE driver the vocabulary for calling the DXE services: this GUID finds the table among
   the system configuration tables, and the table's function pointers then do the work. Address
   ranges move through a fixed life cycle: added to a map with a type, allocated to an image,
   freed, and finally removed. Memory and I/O space follow the same pattern with parallel types,
   but only memory carries capabilities and attributes. Being an inline variable, the GUID is one
   shared object however many sources include the header. */
inline EFI_GUID gEfiDxeServicesTableGuid = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

/* The values are passed across the service boundary as numbers, counted from 0, so the order is
   fixed. EfiGcdMemoryTypeMaximum (6) is a bound for range checks, not a type to pass. */
typedef enum {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

typedef enum {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;

/* Selects how BaseAddress is used on allocation: the two Any searches ignore its input value, the
   two MaxAddress searches take it as the upper limit, and EfiGcdAllocateAddress takes it as the
   exact base wanted. */
typedef enum {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  /* What the range can support; the Attributes below are the settings currently in force and must
     stay within these bits. */
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  /* Owner recorded by the allocation; NULL while the range is unallocated. */
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(IN EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                 IN UINT64 Capabilities);
/* BaseAddress is read or ignored according to GcdAllocateType and receives the base chosen.
   Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KB boundary (1 << 12 =
   4096). */
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN UINTN Alignment,
                                                      IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      IN EFI_HANDLE ImageHandle,
                                                      IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
/* A range that is still allocated cannot be removed, so FreeMemorySpace has to come first. */
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                            IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                              IN UINT64 Capabilities);
/* The map comes back as a pool array of NumberOfDescriptors entries, which the caller must release
   with FreePool. */
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(OUT UINTN *NumberOfDescriptors,
                                                     OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(IN EFI_GCD_IO_TYPE GcdIoType, IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                             IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  IN EFI_GCD_IO_TYPE GcdIoType, IN UINTN Alignment, IN UINT64 Length,
                                                  IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  IN EFI_HANDLE ImageHandle, IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        OUT EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(OUT UINTN *NumberOfDescriptors,
                                                 OUT EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
/* Only clears the hold on a file whose dependency expression asks for an explicit schedule; the
   driver starts in a later Dispatch call. */
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID *FirmwareVolumeHeader, IN UINTN Size,
                                                        OUT EFI_HANDLE *FirmwareVolumeHandle);

#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL
/* Major revision in the upper 16 bits, minor in the lower: (1 << 16) | 70 = 0x10046. */
#define DXE_SERVICES_REVISION ((1 << 16) | (70))

/* Callers reach each service by its offset, so the member order is a binary contract. */
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  /* Sits last, although its typedef is next to the attributes one; moving it up would shift every
     slot after it. */
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} DXE_SERVICES;
typedef DXE_SERVICES EFI_DXE_SERVICES;
