/** @file
  SMBIOS strings of the identity records: bounded copies of UCS-2 and ASCII
  fields, the OEM marker strings, and the per-record string lists.
**/
#include "PlatformIdentity.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// Stands for a string whose copy could not be allocated; never freed.
CHAR8 mBlank[] = " ";

CHAR8 Printable(UINT32 Character) { return (Character >= 0x20 && Character <= 0x7E) ? (CHAR8)Character : '?'; }

UINTN Limit(UINTN MaxLength) {
  return (MaxLength == 0 || MaxLength > SMBIOS_STRING_MAX_LENGTH) ? SMBIOS_STRING_MAX_LENGTH : MaxLength;
}

template <typename CHAR>
EFI_STATUS DupBounded(CONST CHAR *Source, UINTN MaxLength, CHAR8 **Copy) {
  if (Copy == NULL) return EFI_INVALID_PARAMETER;
  *Copy = NULL;
  UINTN Bound = Limit(MaxLength);
  UINTN Length = 0;
  if (Source != NULL) {
    while (Length < Bound && Source[Length] != 0) Length++;
  }
  // An empty string would end the record's string set early: a blank stands in.
  if (Length == 0) {
    *Copy = (CHAR8 *)AllocateCopyPool(sizeof(" "), " ");
    return *Copy == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  CHAR8 *Out = (CHAR8 *)AllocatePool(Length + 1);
  if (Out == NULL) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Length; Index++) Out[Index] = Printable((UINT32)Source[Index] & 0xFFFF);
  Out[Length] = 0;
  *Copy = Out;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DupSmbiosString(CONST CHAR16 *Source, UINTN MaxLength, CHAR8 **Copy) {
  return DupBounded(Source, MaxLength, Copy);
}

EFI_STATUS DupSmbiosAsciiString(CONST CHAR8 *Source, UINTN MaxLength, CHAR8 **Copy) {
  if (Copy == NULL) return EFI_INVALID_PARAMETER;
  // Bytes above 0x7F are not ASCII: read them unsigned so they turn into '?'.
  return DupBounded((CONST UINT8 *)Source, MaxLength, Copy);
}

EFI_STATUS BuildMarkerString(CONST CHAR16 *Marker, CONST CHAR16 *Value, UINTN ValueMaxChars, CHAR8 **Result) {
  if (Marker == NULL || Result == NULL) return EFI_INVALID_PARAMETER;
  *Result = NULL;
  UINTN MarkerLength = 0;
  while (Marker[MarkerLength] != 0 && MarkerLength < SMBIOS_STRING_MAX_LENGTH - 1) MarkerLength++;
  UINTN Room = SMBIOS_STRING_MAX_LENGTH - 1 - MarkerLength;  // the ";" keeps its place
  UINTN ValueLength = 0;
  if (Value != NULL) {
    while (ValueLength < ValueMaxChars && ValueLength < Room && Value[ValueLength] != 0) ValueLength++;
  }
  UINTN Length = MarkerLength + ValueLength + 1;
  CHAR8 *Out = (CHAR8 *)AllocatePool(Length + 1);
  if (Out == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN At = 0;
  for (UINTN Index = 0; Index < MarkerLength; Index++) Out[At++] = Printable(Marker[Index]);
  for (UINTN Index = 0; Index < ValueLength; Index++) Out[At++] = Printable(Value[Index]);
  Out[At++] = ';';
  Out[At] = 0;
  *Result = Out;
  return EFI_SUCCESS;
}

VOID AppendString(IDENTITY_RECORD_ROW *Row, CHAR8 *String) {
  if (Row->StringCount >= IDENTITY_MAX_STRINGS) {
    if (String != NULL && String != mBlank) FreePool(String);
    return;
  }
  Row->Strings[Row->StringCount++] = String != NULL ? String : mBlank;
}

VOID FreeRowStrings(IDENTITY_RECORD_ROW *Row) {
  for (UINTN Index = 0; Index < Row->StringCount; Index++) {
    if (Row->Strings[Index] != NULL && Row->Strings[Index] != mBlank) FreePool(Row->Strings[Index]);
    Row->Strings[Index] = NULL;
  }
  Row->StringCount = 0;
}

UINTN FieldChars(UINTN DataSize, UINTN FieldOffset, UINTN Chars) {
  if (DataSize <= FieldOffset) return 0;
  UINTN Available = (DataSize - FieldOffset) / sizeof(CHAR16);
  return Available < Chars ? Available : Chars;
}
