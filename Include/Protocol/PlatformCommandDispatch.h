/** @file
  PLATFORM_COMMAND_DISPATCH_PROTOCOL (SMM): the platform's dispatcher of
  commands from the operating system's management interface. A driver
  registers a handler for a (Class, Id) pair; the dispatcher hands it the
  caller's buffer in place (memory outside SMRAM, which the handler checks)
  and returns the handler's Result to the caller.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Result codes a handler leaves in *Result.
#define PLATFORM_COMMAND_DONE 0u
#define PLATFORM_COMMAND_CLASS_NOT_SERVED 4u
#define PLATFORM_COMMAND_WRONG_SIZES 5u
#define PLATFORM_COMMAND_REFUSED 6u
#define PLATFORM_COMMAND_MAILBOX_BUSY 13u

// InSize bytes of input and room for OutSize bytes of output, both in Buffer.
// Returns EFI_SUCCESS; the outcome is *Result.
typedef EFI_STATUS(EFIAPI *PLATFORM_COMMAND_HANDLER)(UINT32 Class, UINT32 Id, UINT32 InSize, UINT32 OutSize,
                                                      UINT8 *Buffer, UINT32 *Result);

typedef struct _PLATFORM_COMMAND_DISPATCH_PROTOCOL PLATFORM_COMMAND_DISPATCH_PROTOCOL;

// Reserved must be 0. EFI_INVALID_PARAMETER for a NULL handler; EFI_ALREADY_STARTED
// when the pair has a handler; EFI_OUT_OF_RESOURCES when full.
typedef EFI_STATUS(EFIAPI *PLATFORM_COMMAND_REGISTER)(PLATFORM_COMMAND_DISPATCH_PROTOCOL *This, UINT32 Class,
                                                       UINT32 Id, UINTN Reserved, PLATFORM_COMMAND_HANDLER Handler);

struct _PLATFORM_COMMAND_DISPATCH_PROTOCOL {
  PLATFORM_COMMAND_REGISTER RegisterCommand;
};

inline EFI_GUID gPlatformCommandDispatchProtocolGuid = {
    0x53af9368, 0xb844, 0x455b, {0xae, 0x8a, 0x15, 0xdb, 0x11, 0xe1, 0x8f, 0x20}};
