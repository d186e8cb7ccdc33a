/** @file
  The system-information routines that tests and the fuzz target reach.
**/
#pragma once
#include <Uefi.h>
#include <IndustryStandard/SmBios.h>
#include <Protocol/Smbios.h>

// String Number of a record: "" for 0; NULL beyond its strings, for an
// empty string, or for one longer than an SMBIOS string may be.
CONST CHAR8 *GetSmbiosString(CONST SMBIOS_STRUCTURE *Record, UINT8 Number);
// "%d%s" with no unit for 0, else KB, MB or GB as far as it divides evenly.
VOID FormatKilobytes(UINT64 Kb, CHAR16 *Out, UINTN OutBytes);
// A type-7 Installed Size (bit 15: 64 KB units).
VOID FormatCacheSize(UINT16 InstalledSize, CHAR16 *Out, UINTN OutBytes);

struct PROCESSOR_STRING_INDICES {
  UINT32 Type, Speed, Stepping, Microcode, Cache;
};
PROCESSOR_STRING_INDICES GetProcessorStringIndices(UINTN Socket);
VOID SplitLongSetupString(CONST CHAR16 *Text, UINT32 IndexA, UINT32 IndexB);
VOID SplitFeatureByteString(CONST CHAR16 *Text);
VOID UpdateMemorySlotStrings(EFI_SMBIOS_PROTOCOL *Smbios);
