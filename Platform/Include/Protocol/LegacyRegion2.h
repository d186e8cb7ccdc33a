/** @file
  The PI Legacy Region 2 protocol: decoding and write protection of the
  legacy memory regions (0xC0000-0xFFFFF) that shadow option ROMs and the
  legacy BIOS.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef struct _EFI_LEGACY_REGION2_PROTOCOL EFI_LEGACY_REGION2_PROTOCOL;

/* These are plain values from 0 to 5, not flags, and form three opposite pairs: decoding, write
   enable and lock. They cannot be ORed together. */
typedef enum { LegacyRegionDecoded, LegacyRegionNotDecoded, LegacyRegionWriteEnabled, LegacyRegionWriteDisabled,
               LegacyRegionWriteLocked, LegacyRegionNotLocked } EFI_LEGACY_REGION_ATTRIBUTE;

/* One descriptor carries one attribute, so the same range may appear in several descriptors. */
typedef struct {
  /* Physical address of the first byte. The range ends before Start + Length: 0xC0000 with length
     0x4000 stops at 0xBFFFF + 0x4000 = 0xC3FFF. */
  UINT32 Start;
  UINT32 Length;
  EFI_LEGACY_REGION_ATTRIBUTE Attribute;
  /* Smallest number of bytes the hardware can switch at once for this range. */
  UINT32 Granularity;
} EFI_LEGACY_REGION_DESCRIPTOR;

/* Granularity is an output: when it exceeds Length, the change may reach neighbouring bytes. */
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_DECODE)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                      UINT32 Length, UINT32 *Granularity, BOOLEAN *On);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_LOCK)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length,
                                                    UINT32 *Granularity);
/* Stronger than Lock: UnLock cannot undo it before the next reset, so finish all writes to the
   range first. */
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_BOOT_LOCK)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                         UINT32 Length, UINT32 *Granularity);
/* Makes the range writable; the usual order is UnLock, copy the ROM, then Lock. */
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_UNLOCK)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                      UINT32 Length, UINT32 *Granularity);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION_GET_INFO)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 *DescriptorCount,
                                                       EFI_LEGACY_REGION_DESCRIPTOR **Descriptor);

struct _EFI_LEGACY_REGION2_PROTOCOL {
  EFI_LEGACY_REGION2_DECODE Decode;
  EFI_LEGACY_REGION2_LOCK Lock;
  EFI_LEGACY_REGION2_BOOT_LOCK BootLock;
  EFI_LEGACY_REGION2_UNLOCK UnLock;
  EFI_LEGACY_REGION_GET_INFO GetInfo;
};

inline EFI_GUID gEfiLegacyRegion2ProtocolGuid = {
    0x70101eaf, 0x0085, 0x440c, {0xb3, 0x56, 0x8e, 0xe3, 0x6f, 0xef, 0x24, 0xf0}};
