/** @file
  CHAR16 and CHAR8 string routines of the base library.
**/
#include "StringTemplates.h"

using namespace QxBaseLib;

// ---- CHAR16 ----------------------------------------------------------------------------

UINTN EFIAPI StrLen(CONST CHAR16 *String) { return Length(String); }

// Size in bytes with the NUL: "ab" gives 6 and an empty string 2, while NULL gives 0.
UINTN EFIAPI StrSize(CONST CHAR16 *String) {
  return String == NULL ? 0 : (Length(String) + 1) * sizeof(CHAR16);
}

// MaxSize counts characters, not bytes; when no NUL is found within it, the result is MaxSize
// itself.
UINTN EFIAPI StrnLenS(CONST CHAR16 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }

INTN EFIAPI StrCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN);
}

// A Length of 0 compares nothing and returns 0, even for different strings.
INTN EFIAPI StrnCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

// The result points into String itself, not to a copy, and is NULL when there is no match.
CHAR16 *EFIAPI StrStr(CONST CHAR16 *String, CONST CHAR16 *SearchString) { return Find(String, SearchString); }

// DestMax is in CHAR16 units and includes the NUL. A source that does not fit is refused, not cut
// short, and Destination is left as it was.
RETURN_STATUS EFIAPI StrCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  return CopyBounded(Destination, DestMax, Source, MAX_UINTN);
}

// A longer source is cut to Length characters: Length 3 takes "abc" from "abcd" and needs a
// DestMax of at least 4.
RETURN_STATUS EFIAPI StrnCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length) {
  return CopyBounded(Destination, DestMax, Source, Length);
}

// DestMax is the size of the whole buffer, not the room left after the text already there.
RETURN_STATUS EFIAPI StrCatS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  return AppendBounded(Destination, DestMax, Source, MAX_UINTN);
}

// Length limits only what is taken from Source; the existing text and the NUL still count against
// DestMax.
RETURN_STATUS EFIAPI StrnCatS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length) {
  return AppendBounded(Destination, DestMax, Source, Length);
}

// The type of Data sets the overflow limit, so the same digits can fit the 64-bit form and fail
// here where UINTN is 32 bits wide.
RETURN_STATUS EFIAPI StrDecimalToUintnS(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}

RETURN_STATUS EFIAPI StrDecimalToUint64S(CONST CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}

// The "0x" prefix is optional: "0x1F" and "1F" both give 31.
RETURN_STATUS EFIAPI StrHexToUintnS(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}

RETURN_STATUS EFIAPI StrHexToUint64S(CONST CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}

// The status is dropped: NULL or text without digits gives 0, and overflow gives the maximum of
// the type. The result type is spelled out because it cannot be deduced from the arguments.
UINTN EFIAPI StrDecimalToUintn(CONST CHAR16 *String) { return ParseNumberOrZero<CHAR16, UINTN>(String, 10); }
UINT64 EFIAPI StrDecimalToUint64(CONST CHAR16 *String) { return ParseNumberOrZero<CHAR16, UINT64>(String, 10); }
UINTN EFIAPI StrHexToUintn(CONST CHAR16 *String) { return ParseNumberOrZero<CHAR16, UINTN>(String, 16); }
UINT64 EFIAPI StrHexToUint64(CONST CHAR16 *String) { return ParseNumberOrZero<CHAR16, UINT64>(String, 16); }

CHAR16 EFIAPI CharToUpper(CHAR16 Char) { return Upper(Char); }

// ---- CHAR8 -----------------------------------------------------------------------------

UINTN EFIAPI AsciiStrLen(CONST CHAR8 *String) { return Length(String); }

UINTN EFIAPI AsciiStrSize(CONST CHAR8 *String) { return String == NULL ? 0 : Length(String) + 1; }

UINTN EFIAPI AsciiStrnLenS(CONST CHAR8 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }

INTN EFIAPI AsciiStrCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN);
}

INTN EFIAPI AsciiStrnCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

// The template arguments are explicit to turn on IgnoreCase; only a to z are folded, so other
// characters must match exactly.
INTN EFIAPI AsciiStriCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString) {
  return Compare<CHAR8, true>(FirstString, SecondString, MAX_UINTN);
}

CHAR8 *EFIAPI AsciiStrStr(CONST CHAR8 *String, CONST CHAR8 *SearchString) { return Find(String, SearchString); }

RETURN_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source) {
  return CopyBounded(Destination, DestMax, Source, MAX_UINTN);
}

RETURN_STATUS EFIAPI AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source, UINTN Length) {
  return CopyBounded(Destination, DestMax, Source, Length);
}

RETURN_STATUS EFIAPI AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source) {
  return AppendBounded(Destination, DestMax, Source, MAX_UINTN);
}

RETURN_STATUS EFIAPI AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source, UINTN Length) {
  return AppendBounded(Destination, DestMax, Source, Length);
}

RETURN_STATUS EFIAPI AsciiStrDecimalToUintnS(CONST CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}

RETURN_STATUS EFIAPI AsciiStrDecimalToUint64S(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}

RETURN_STATUS EFIAPI AsciiStrHexToUintnS(CONST CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}

RETURN_STATUS EFIAPI AsciiStrHexToUint64S(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}

UINTN EFIAPI AsciiStrDecimalToUintn(CONST CHAR8 *String) { return ParseNumberOrZero<CHAR8, UINTN>(String, 10); }
UINT64 EFIAPI AsciiStrDecimalToUint64(CONST CHAR8 *String) { return ParseNumberOrZero<CHAR8, UINT64>(String, 10); }
UINTN EFIAPI AsciiStrHexToUintn(CONST CHAR8 *String) { return ParseNumberOrZero<CHAR8, UINTN>(String, 16); }
UINT64 EFIAPI AsciiStrHexToUint64(CONST CHAR8 *String) { return ParseNumberOrZero<CHAR8, UINT64>(String, 16); }

CHAR8 EFIAPI AsciiCharToUpper(CHAR8 Chr) { return Upper(Chr); }

// ---- conversions -----------------------------------------------------------------------

RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  // DestMax counts CHAR16 units. Each byte becomes one character of the same value, 0xE9 giving
  // 0x00E9; no multi-byte decoding takes place.
  return CopyBounded(Destination, DestMax, Source, MAX_UINTN);
}

// DestMax counts CHAR8 units here, one for each source character plus the NUL.
RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS(CONST CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return CopyBounded(Destination, DestMax, Source, MAX_UINTN);
}
