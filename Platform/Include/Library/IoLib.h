/** @file
  Port I/O and memory-mapped I/O accessors. The only way module code touches a
  device register: the firmware face executes the instructions, the host face
  routes every access through the simulated machine's address router.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Port accesses stop at 32 bits because the x86 IN and OUT instructions have no 64-bit form; only
   the memory-mapped family has 64-bit accessors. */
UINT8 EFIAPI IoRead8(UINTN Port);
UINT16 EFIAPI IoRead16(UINTN Port);
UINT32 EFIAPI IoRead32(UINTN Port);
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value);
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value);
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value);
/* A read followed by a write, not one atomic access: a change made to the register in between is
   overwritten. Bits that read as 1 are written back as 1, which matters for write-1-to-clear
   status registers. */
UINT8 EFIAPI IoOr8(UINTN Port, UINT8 OrData);
UINT16 EFIAPI IoOr16(UINTN Port, UINT16 OrData);
UINT32 EFIAPI IoOr32(UINTN Port, UINT32 OrData);
/* AndData names the bits to keep, so clearing bit 3 takes 0xF7, not 0x08. */
UINT8 EFIAPI IoAnd8(UINTN Port, UINT8 AndData);
UINT16 EFIAPI IoAnd16(UINTN Port, UINT16 AndData);
UINT32 EFIAPI IoAnd32(UINTN Port, UINT32 AndData);
/* The AND comes first, so a bit set in OrData ends up set whatever AndData holds: 0xA5 with
   AndData 0xF0 and OrData 0x03 gives 0xA3. */
UINT8 EFIAPI IoAndThenOr8(UINTN Port, UINT8 AndData, UINT8 OrData);
UINT16 EFIAPI IoAndThenOr16(UINTN Port, UINT16 AndData, UINT16 OrData);
UINT32 EFIAPI IoAndThenOr32(UINTN Port, UINT32 AndData, UINT32 OrData);

UINT8 EFIAPI MmioRead8(UINTN Address);
UINT16 EFIAPI MmioRead16(UINTN Address);
UINT32 EFIAPI MmioRead32(UINTN Address);
UINT64 EFIAPI MmioRead64(UINTN Address);
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value);
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value);
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value);
UINT64 EFIAPI MmioWrite64(UINTN Address, UINT64 Value);
/* The read-then-write caution for the port versions applies here too. */
UINT8 EFIAPI MmioOr8(UINTN Address, UINT8 OrData);
UINT16 EFIAPI MmioOr16(UINTN Address, UINT16 OrData);
UINT32 EFIAPI MmioOr32(UINTN Address, UINT32 OrData);
UINT64 EFIAPI MmioOr64(UINTN Address, UINT64 OrData);
UINT8 EFIAPI MmioAnd8(UINTN Address, UINT8 AndData);
UINT16 EFIAPI MmioAnd16(UINTN Address, UINT16 AndData);
UINT32 EFIAPI MmioAnd32(UINTN Address, UINT32 AndData);
UINT64 EFIAPI MmioAnd64(UINTN Address, UINT64 AndData);
UINT8 EFIAPI MmioAndThenOr8(UINTN Address, UINT8 AndData, UINT8 OrData);
UINT16 EFIAPI MmioAndThenOr16(UINTN Address, UINT16 AndData, UINT16 OrData);
/* To replace one field, clear it with AndData and supply the shifted value in OrData: 0x12345678
   with 0xFFFF00FF and 0x0000AB00 gives 0x1234AB78. */
UINT32 EFIAPI MmioAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData);
UINT64 EFIAPI MmioAndThenOr64(UINTN Address, UINT64 AndData, UINT64 OrData);

#ifdef __cplusplus
}
#endif
