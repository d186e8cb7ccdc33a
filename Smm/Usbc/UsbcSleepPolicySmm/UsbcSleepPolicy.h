// UsbcSleepPolicySmm's entry and sleep handlers, for the tests.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>
#include <Register/PdControllerRegs.h>

// The two 16-bit controllers, by their 8-bit SMBus address (bit 0 aside) and their 7-bit one.
#define USBC_FIRST_CONTROLLER_ADDRESS 0x80u
#define USBC_SECOND_CONTROLLER_ADDRESS 0x84u
#define USBC_FIRST_CONTROLLER_ADDRESS7 0x40u
#define USBC_SECOND_CONTROLLER_ADDRESS7 0x42u

// Register 0x002C: a port keeps its power in sleep states while its bit is set.
#define USBC_KEEP_POWERED_PORT0 0x01u
#define USBC_KEEP_POWERED_BITS 0x03u

// A port switched off: command 0, then configuration value 4.
#define USBC_SLEEP_COMMAND_PORT_OFF PdRegs::kCommandPortOff
#define USBC_SLEEP_CONFIG_PORT_OFF PdRegs::kConfigPortOff

EFI_STATUS EFIAPI UsbcSleepPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UsbcS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);
EFI_STATUS EFIAPI UsbcS4S5Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize);
