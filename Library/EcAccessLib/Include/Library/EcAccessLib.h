/** @file
  Access to the board's embedded controller (EC) and to the Super-I/O that sits
  in it: the paged EC RAM window, Super-I/O configuration registers, the EC's
  free-running tick counter and the EC's SMBus mailbox.

  Every image that links this library keeps its own "window ready" byte.
  The routines take no lock: SMI handlers run one at a time, and the EC window
  and the Super-I/O index are put back after every access so that an
  interrupted user (the OS's ACPI code, the EC firmware) finds them unchanged.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// ---- EC RAM window (I/O ports) ----------------------------------------------
#define EC_WINDOW_BASE_PORT 0x900u      // 0x900 + n: EC RAM byte (page << 8) + n, n = 0x00-0xFE
#define EC_WINDOW_PAGE_PORT 0x9FFu      // bits 3:0 select EC RAM address bits 11:8
#define EC_WINDOW_READY_PORT 0x904u     // page 0: EC RAM 0x004; bit 2 set = window ready
#define EC_WINDOW_READY_BIT 0x04u
#define EC_WINDOW_RESTORE_PAGE_PORT 0xA03u  // bits 3:0: the page to leave in the page register
#define EC_WINDOW_READY_POLLS 1000u

// ---- Super-I/O configuration -------------------------------------------------
#define SIO_INDEX_PORT 0x2Eu
#define SIO_DATA_PORT 0x2Fu
#define SIO_LDN_SELECT_REGISTER 0x07u
// Logical devices and registers the system uses.
#define SIO_LDN_UART_B 2u
#define SIO_LDN_UART_A 3u
#define SIO_LDN_GPIO 7u
#define SIO_LDN_EVENTS 8u
#define SIO_LDN_EVENT_ADDRESS 15u
#define SIO_LDN_RUNTIME 0x1Cu
#define SIO_REG_BASE_HIGH 0x60u
#define SIO_REG_BASE_LOW 0x61u
#define SIO_REG_IRQ 0x70u
#define SIO_REG_EVENT_LATCH 0xF7u  // LDN 8: bit 7 EC-raised event, bits 6 and 5 serial-port events
#define SIO_EVENT_EC 0x80u
#define SIO_EVENT_UART_6 0x40u
#define SIO_EVENT_UART_5 0x20u
#define SIO_GLOBAL_HOOK_14 0x14u
#define SIO_GLOBAL_PLATFORM_FLAGS 0x1Bu  // bit 0: the previous shutdown was a thermal shutdown
#define SIO_GLOBAL_HOOK_1C 0x1Cu         // bit 1: reset lock active

// ---- EC tick counter -----------------------------------------------------------
#define EC_TICK_COUNTER_PORT 0xA14u  // one 32-bit input; free-running up-counter
// Consecutive reads without the counter moving after which EcStallTicks gives up.
#define EC_TICK_STUCK_READS 1000000u

// ---- EC SMBus mailbox (EC RAM) ---------------------------------------------------
#define EC_SMBUS_CONTROL 0xA8u      // write 1: start; bit 0 reads 1 while the EC is busy
#define EC_SMBUS_ADDRESS 0xA9u      // target, 7-bit form
#define EC_SMBUS_READ_COUNT 0xAAu
#define EC_SMBUS_WRITE_COUNT 0xABu
#define EC_SMBUS_DATA 0xB0u         // 0xB0-0xC4; a transfer of n bytes sits last byte first
#define EC_SMBUS_DATA_SIZE 21u
#define EC_SMBUS_IDLE_POLLS 1000000u

// ---- EC RAM window -------------------------------------------------------------------
// Makes sure the window is usable: polls the ready bit (at most 1000 times) until
// it reads set once in this image's life; afterwards returns at once.
VOID EFIAPI EcWaitReady(VOID);
// EC RAM byte at Address (12 bits; bits 15:12 are ignored).
UINT8 EFIAPI EcReadByte(UINT16 Address);
VOID EFIAPI EcWriteByte(UINT16 Address, UINT8 Value);

// ---- Super-I/O registers ---------------------------------------------------------------
// Both the index register and the logical-device selection are put back as they
// were found, so a sequence of the OS that an SMI interrupts is not misdirected.
UINT8 EFIAPI SioReadRegister(UINT8 Ldn, UINT8 Register);
VOID EFIAPI SioWriteRegister(UINT8 Ldn, UINT8 Register, UINT8 Value);
// Global registers (0x00-0x2F); the index register is put back.
UINT8 EFIAPI SioReadGlobalRegister(UINT8 Index);
VOID EFIAPI SioWriteGlobalRegister(UINT8 Index, UINT8 Value);

// ---- Delay -----------------------------------------------------------------------------------
// Busy-waits Ticks ticks of the EC counter (wraps at 2^32). EFI_SUCCESS when the
// time passed; EFI_TIMEOUT when the counter stopped moving for EC_TICK_STUCK_READS
// reads, EFI_DEVICE_ERROR when it stayed at all ones (no EC) that long.
EFI_STATUS EFIAPI EcStallTicks(UINT32 Ticks);

// ---- SMBus mailbox -----------------------------------------------------------------------------
// EFI_SUCCESS at the first read of the control byte with bit 0 clear; EFI_TIMEOUT
// after EC_SMBUS_IDLE_POLLS busy reads.
EFI_STATUS EFIAPI EcSmbusWaitIdle(VOID);
// A write of the one-byte register number Command, then a read of Length bytes
// (at most 21) into Data. Data is changed only on success.
EFI_STATUS EFIAPI EcSmbusRead(UINT8 Address7, UINT8 Command, UINT8 Length, UINT8 *Data);
// The same with a two-byte register number (sent low byte first).
EFI_STATUS EFIAPI EcSmbusRead16(UINT8 Address7, UINT16 Register, UINT8 Length, UINT8 *Data);
// One write of Command and Length data bytes (at most 20). Returns once the
// transaction is started; the next transaction's idle wait waits for it.
EFI_STATUS EFIAPI EcSmbusWrite(UINT8 Address7, UINT8 Command, UINT8 Length, CONST UINT8 *Data);
// One write of a two-byte register number and Length data bytes (at most 19).
EFI_STATUS EFIAPI EcSmbusWrite16(UINT8 Address7, UINT16 Register, UINT8 Length, CONST UINT8 *Data);
