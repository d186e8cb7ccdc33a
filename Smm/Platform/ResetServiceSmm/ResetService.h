/** @file
  ResetServiceSmm's own routines: the EC RAM byte write through the
  platform's EC mailbox or, without it, through the ACPI EC ports.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/EcMailbox.h>

// EC RAM bytes the reset types write.
#define RESET_EC_POWER_OFF_ADDRESS 0x50u
#define RESET_EC_POWER_OFF_VALUE 0x0Cu
#define RESET_EC_RESET_ADDRESS 0x5Du
#define RESET_EC_RESET_VALUE 0x04u

// The mailbox found at load (NULL when the platform has none).
extern EC_MAILBOX_PROTOCOL *mEcMailbox;

// Waits Ticks periods of the ACPI power-management timer.
VOID WaitPmTimerTicks(UINT32 Ticks);

EFI_STATUS WriteEcRamByte(UINT8 Address, UINT8 Value);
EFI_STATUS EcMailboxWriteRam(UINT8 *Address, UINT8 *Value);
EFI_STATUS WaitEcMailboxIdle();
EFI_STATUS EcMailboxWriteRegister(UINT8 Register, UINT8 Value);
EFI_STATUS EcMailboxReadRegister(UINT8 Register, UINT8 *Value);
EFI_STATUS WaitAcpiEcInputEmpty();
EFI_STATUS AcpiEcStartWrite();
