/** @file
  SMM IO Trap Dispatch 2: handlers for reads and writes of an I/O range.
**/
#pragma once
#include <Pi/PiSmmCis.h>

/* Lets an SMM driver run a handler when code touches a range of I/O ports. The register context
   names the range and the access type, Register returns a handle for UnRegister, and the separate
   trap context carries data to the handler when the trap fires. */
typedef enum : UINT32 { WriteTrap, ReadTrap, ReadWriteTrap, IoTrapTypeMaximum } EFI_SMM_IO_TRAP_DISPATCH_TYPE;

typedef struct {
  UINT16 Address;
  /* Counts bytes from Address: Address 0x60 with Length 4 covers ports 0x60 to 0x63. */
  UINT16 Length;
  EFI_SMM_IO_TRAP_DISPATCH_TYPE Type;
} EFI_SMM_IO_TRAP_REGISTER_CONTEXT;
/* 2 + 2 + 4 bytes; the enum's fixed UINT32 type is what keeps the last part at four. */
static_assert(sizeof(EFI_SMM_IO_TRAP_REGISTER_CONTEXT) == 8, "address, length, type");

typedef struct {
  /* The value being written, so it has meaning for a write trap and not for a read. */
  UINT32 WriteData;
} EFI_SMM_IO_TRAP_CONTEXT;

typedef struct _EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_IO_TRAP_DISPATCH2_REGISTER)(CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This,
                                                               EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                               EFI_SMM_IO_TRAP_REGISTER_CONTEXT *RegisterContext,
                                                               EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_IO_TRAP_DISPATCH2_UNREGISTER)(CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This,
                                                                 EFI_HANDLE DispatchHandle);

struct _EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL {
  EFI_SMM_IO_TRAP_DISPATCH2_REGISTER Register;
  EFI_SMM_IO_TRAP_DISPATCH2_UNREGISTER UnRegister;
};

inline EFI_GUID gEfiSmmIoTrapDispatch2ProtocolGuid = {
    0x58dc368d, 0x7bfa, 0x4e77, {0xab, 0xbc, 0x0e, 0x29, 0x41, 0x8d, 0xf9, 0x30}};
