/** @file
  Translation between a physical address and the DRAM coordinates that hold
  it, from the memory controller's live decode registers. The workers take the
  register values as arguments so they can be exercised without hardware.
**/
#ifndef MEMORY_INIT_ADDRESS_DECODE_H_
#define MEMORY_INIT_ADDRESS_DECODE_H_

#include <Ppi/MemoryInitPolicy.h>

// The decode registers as read from the host bridge and MCHBAR.
typedef struct {
  UINT32 Tolud;
  UINT64 RemapBase;
  UINT64 RemapLimit;
  UINT64 Tom;
  UINT32 MadInterChannel;
  UINT32 MadIntra[2];
  UINT32 MadDimm[2];
  UINT32 ChannelHash;
} ADDRESS_DECODE_REGISTERS;

// Layout key for the channel (Mad* are the channel's registers).
UINT8 SelectAddressLayout(UINT32 MemoryType, UINT32 MadDimmValue, BOOLEAN RankInterleave, BOOLEAN Interleaved);
EFI_STATUS MapSystemToDram(CONST ADDRESS_DECODE_REGISTERS *Regs, UINT64 SystemAddress, DRAM_ADDRESS *Out);
EFI_STATUS MapDramToSystem(CONST ADDRESS_DECODE_REGISTERS *Regs, CONST DRAM_ADDRESS *In, UINT64 *SystemAddress);

// Engine exports 0 and 1: read the registers, then translate.
EFI_STATUS EFIAPI DecodeSystemAddress(UINT64 SystemAddress, DRAM_ADDRESS *Out);
EFI_STATUS EFIAPI EncodeDramAddress(CONST DRAM_ADDRESS *In, UINT64 *SystemAddress);

#endif
