/** @file
  The SMM system table (SMST) and the types SMM drivers share with the SMM core:
  handler entry points, the SMM CPU I/O service, the PI interrupt-manage
  statuses and the UEFI table types the SMST borrows.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

#if __has_include(<Uefi/UefiSpec.h>)
#include <Uefi/UefiSpec.h>
#else
// Standalone copies of the few UEFI table types the SMST uses; the full UEFI
// header replaces them when it is present.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

// Selects which arguments of SmmLocateHandle count: ByRegisterNotify uses SearchKey, ByProtocol
// uses Protocol, and AllHandles uses neither.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
#endif

//
// PI interrupt-manage statuses (SmiManage and SMI handlers).
//
#define PI_ENCODE_WARNING(a) ((MAX_BIT >> 2) | (a))
// The top bit makes this an error for EFI_ERROR, while the warning form leaves it clear. With a
// 64-bit UINTN, PI_ENCODE_ERROR(0) is 0xA000000000000000 and PI_ENCODE_WARNING(1) is
// 0x2000000000000001.
#define PI_ENCODE_ERROR(a) (MAX_BIT | (MAX_BIT >> 2) | (a))
#ifndef EFI_INTERRUPT_PENDING
#define EFI_INTERRUPT_PENDING PI_ENCODE_ERROR(0)
#endif
// Both warnings let the core go on to further handlers; the quiesced one also reports that the
// source was dealt with, the pending one that it was not.
#define EFI_WARN_INTERRUPT_SOURCE_PENDING PI_ENCODE_WARNING(0)
#define EFI_WARN_INTERRUPT_SOURCE_QUIESCED PI_ENCODE_WARNING(1)

#define SMM_SMST_SIGNATURE SIGNATURE_32('S', 'M', 'S', 'T')
#define EFI_SMM_SYSTEM_TABLE2_REVISION ((1 << 16) | 70)

typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;

//
// SMM CPU I/O: memory and port access from SMM.
//
typedef struct _EFI_SMM_CPU_IO2_PROTOCOL EFI_SMM_CPU_IO2_PROTOCOL;

// Each value is the base-2 logarithm of the access size, so 1 << Width gives bytes: SMM_IO_UINT32
// is 2, and 1 << 2 = 4.
typedef enum {
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3
} EFI_SMM_IO_WIDTH;

// Count is in units of Width, not bytes, so Buffer must hold Count << Width bytes: three
// SMM_IO_UINT16 accesses need 3 << 1 = 6.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(CONST EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                            UINT64 Address, UINTN Count, VOID *Buffer);

typedef struct {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
} EFI_SMM_IO_ACCESS2;

struct _EFI_SMM_CPU_IO2_PROTOCOL {
  // Memory and port access share one function type, so the compiler does not notice a port number
  // sent to Mem.
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

// As an inline variable it has one definition across the program. It is not CONST because services
// such as SmmLocateProtocol take a non-CONST GUID pointer.
inline EFI_GUID gEfiSmmCpuIo2ProtocolGuid = {
    0x3242A9D8, 0xCE70, 0x4AA0, {0x95, 0x5D, 0x5E, 0x7B, 0x14, 0x0D, 0xE4, 0xD2}};

//
// SMM services.
//
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 CONST EFI_GUID *Guid, VOID *Table,
                                                                 UINTN TableSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(VOID *Buffer);
// Memory is also an input for two of the types: the highest acceptable address for
// AllocateMaxAddress, and the exact address wanted for AllocateAddress.
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *ProcedureArgument);
// CpuNumber must name another processor below NumberOfCpus, not the calling one. The procedure
// returns nothing, so results have to travel through ProcArguments.
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID *ProcArguments);

// A NULL *Handle asks for a new handle, which is stored back; an existing handle gets the protocol
// added to it.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType,
                                                               VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                                 VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);

typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);
// BufferSize is in bytes, not handles. When the buffer is too small it receives the size needed,
// so callers usually call twice.
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                  VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// An SMI handler. Root handlers (registered with no type) see a NULL CommBuffer
// unless the raiser of the SMI passes one.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, CONST VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);
// A NULL HandlerType runs the root handlers; a GUID runs the handlers registered for that type.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(CONST EFI_GUID *HandlerType, CONST VOID *Context,
                                                     VOID *CommBuffer, UINTN *CommBufferSize);
// Keep the handle returned in DispatchHandle, since SmiHandlerUnRegister identifies the
// registration by it alone.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       CONST EFI_GUID *HandlerType,
                                                       EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Embedded by value, not by pointer, so it takes four pointer slots in the table, and its
  // address is what goes in as This.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // Index of the processor running the SMM core, valid for the current SMI; read it afresh on each
  // entry instead of caching it.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Runs parallel to CpuSaveState, both indexed by processor number below NumberOfCpus:
  // CpuSaveState[i] points to a save area of CpuSaveStateSize[i] bytes.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Bounds SmmConfigurationTable. Installing a table can change both fields, so read them together
  // after such a call.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};

// The software-SMI context handed to root handlers by the simulated core and
// produced by software-SMI dispatchers.
typedef struct {
  // Same numbering as the save-state arrays, so a handler can use it to find the registers of the
  // processor that raised the SMI.
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
} EFI_SMM_SW_CONTEXT;
