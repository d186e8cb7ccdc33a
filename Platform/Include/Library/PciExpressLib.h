/** @file
  PCI configuration space through the memory-mapped PCI Express window at
  PCI_EXPRESS_BASE_ADDRESS, and through the legacy 0xCF8/0xCFC port pair.
**/
#pragma once
#include <Base.h>

#define PCI_EXPRESS_BASE_ADDRESS 0xF8000000u

// Offset of a register in the window: bus 8 bits, device 5, function 3, register 12.
#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register)                       \
  ((((UINTN)(Bus) & 0xFF) << 20) | (((UINTN)(Device) & 0x1F) << 15) |                 \
   (((UINTN)(Function) & 0x07) << 12) | ((UINTN)(Register) & 0xFFF))

#ifdef __cplusplus
extern "C" {
#endif

UINTN EFIAPI PciExpressGetBase(VOID);
UINT8 EFIAPI PciExpressRead8(UINTN Address);
UINT16 EFIAPI PciExpressRead16(UINTN Address);
UINT32 EFIAPI PciExpressRead32(UINTN Address);
UINT8 EFIAPI PciExpressWrite8(UINTN Address, UINT8 Value);
UINT16 EFIAPI PciExpressWrite16(UINTN Address, UINT16 Value);
UINT32 EFIAPI PciExpressWrite32(UINTN Address, UINT32 Value);
UINT8 EFIAPI PciExpressOr8(UINTN Address, UINT8 OrData);
UINT16 EFIAPI PciExpressOr16(UINTN Address, UINT16 OrData);
UINT32 EFIAPI PciExpressOr32(UINTN Address, UINT32 OrData);
UINT8 EFIAPI PciExpressAnd8(UINTN Address, UINT8 AndData);
UINT16 EFIAPI PciExpressAnd16(UINTN Address, UINT16 AndData);
UINT32 EFIAPI PciExpressAnd32(UINTN Address, UINT32 AndData);
UINT8 EFIAPI PciExpressAndThenOr8(UINTN Address, UINT8 AndData, UINT8 OrData);
UINT16 EFIAPI PciExpressAndThenOr16(UINTN Address, UINT16 AndData, UINT16 OrData);
UINT32 EFIAPI PciExpressAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData);

// Same register address form, reached through ports 0xCF8 (address) and 0xCFC (data).
// Only the first 256 bytes of a function are reachable this way.
UINT8 EFIAPI PciCf8Read8(UINTN Address);
UINT16 EFIAPI PciCf8Read16(UINTN Address);
UINT32 EFIAPI PciCf8Read32(UINTN Address);
UINT8 EFIAPI PciCf8Write8(UINTN Address, UINT8 Value);
UINT16 EFIAPI PciCf8Write16(UINTN Address, UINT16 Value);
UINT32 EFIAPI PciCf8Write32(UINTN Address, UINT32 Value);

#ifdef __cplusplus
}
#endif
