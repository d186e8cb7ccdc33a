/** @file
  Access to the system flash through the controller hub's SPI controller
  (hardware sequencing): regions, SFDP, JEDEC id, status, soft straps.
**/
#pragma once
#include <PiPei.h>

// Declares what flash users and the SPI driver share: the GUID, the region and cycle codes, and a
// function table whose members take that table as This. Array reads, writes and erases are
// addressed by region, address and byte count; SFDP and JEDEC id reads select a component instead.
inline EFI_GUID gSpiFlashPpiGuid = {
    0xdade7ce3, 0x6971, 0x4b75, {0x82, 0x5e, 0x0e, 0xe0, 0xeb, 0x17, 0x72, 0x2d}};

#define SPI_FLASH_PPI_REVISION 1

// Flash regions: 0-5 come from the descriptor, 6 is the whole flash.
typedef enum {
  SpiRegionDescriptor = 0,
  SpiRegionBios = 1,
  SpiRegionMe = 2,
  SpiRegionGbe = 3,
  SpiRegionPlatformData = 4,
  SpiRegion5 = 5,
  SpiRegionAll = 6,
  // Evaluates to 7, one past the last region: a bound for range checks, not a region to pass.
  SpiRegionMax
} SPI_REGION_TYPE;

// No prototype below takes a cycle type, since each operation has its own member.
typedef enum {
  SpiCycleRead = 0,
  SpiCycleWrite = 1,
  SpiCycleErase = 2,
  SpiCycleReadSfdp = 3,
  SpiCycleReadJedecId = 4,
  SpiCycleWriteStatus = 5,
  SpiCycleReadStatus = 6,
  SpiCycleMax
} SPI_CYCLE_TYPE;

// Declared ahead of the structure because the function types need the pointer type before the
// table can be defined.
typedef struct _SPI_FLASH_PPI SPI_FLASH_PPI;

typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ)(IN SPI_FLASH_PPI *This, IN SPI_REGION_TYPE Region, IN UINT32 Address,
                                           IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_WRITE)(IN SPI_FLASH_PPI *This, IN SPI_REGION_TYPE Region, IN UINT32 Address,
                                            IN UINT32 ByteCount, IN UINT8 *Buffer);
// NOR programming only turns ones into zeros; an erase sets whole sectors back to ones.
typedef EFI_STATUS(EFIAPI *SPI_FLASH_ERASE)(IN SPI_FLASH_PPI *This, IN SPI_REGION_TYPE Region, IN UINT32 Address,
                                            IN UINT32 ByteCount);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ_SFDP)(IN SPI_FLASH_PPI *This, IN UINT8 Component, IN UINT32 Address,
                                                IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ_JEDEC_ID)(IN SPI_FLASH_PPI *This, IN UINT8 Component,
                                                    IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_WRITE_STATUS)(IN SPI_FLASH_PPI *This, IN UINT32 ByteCount, IN UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ_STATUS)(IN SPI_FLASH_PPI *This, IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_GET_REGION_INFO)(IN SPI_FLASH_PPI *This, IN SPI_REGION_TYPE Region,
                                                      OUT UINT32 *BaseAddress, OUT UINT32 *RegionSize);
typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ_SOFT_STRAP)(IN SPI_FLASH_PPI *This, IN UINT32 Offset,
                                                      IN UINT32 ByteCount, OUT VOID *Buffer);

// Callers reach members by offset, so reordering or inserting one breaks code built against the
// old layout.
struct _SPI_FLASH_PPI {
  UINT32 Revision;
  SPI_FLASH_READ ReadFlash;
  SPI_FLASH_WRITE WriteFlash;
  SPI_FLASH_ERASE EraseFlash;
  SPI_FLASH_READ_SFDP ReadSfdp;
  SPI_FLASH_READ_JEDEC_ID ReadJedecId;
  SPI_FLASH_WRITE_STATUS WriteStatus;
  SPI_FLASH_READ_STATUS ReadStatus;
  SPI_FLASH_GET_REGION_INFO GetRegionInfo;
  // Both strap readers share one function type, so the compiler will not notice if they are
  // swapped.
  SPI_FLASH_READ_SOFT_STRAP ReadPchSoftStrap;
  SPI_FLASH_READ_SOFT_STRAP ReadCpuSoftStrap;
};
