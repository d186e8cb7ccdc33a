/** @file
  The string routines of the base library, written once for CHAR16 and CHAR8.
  The exported functions in String.cpp are thin instances of these.
**/
#pragma once
#include <Library/BaseLib.h>

namespace QxBaseLib {

// Character value as an unsigned number (CHAR8 is signed on some compilers).
template <typename C>
constexpr UINTN Code(C Char) {
  // A CHAR8 of 0xE9 must become 233 and not a negative value that would turn into a huge UINTN.
  if constexpr (sizeof(C) == 1) {
    return (UINT8)Char;
  } else {
    return (UINT16)Char;
  }
}

template <typename C>
UINTN Length(CONST C *String) {
  if (String == NULL) {
    return 0;
  }
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename C>
UINTN BoundedLength(CONST C *String, UINTN MaxSize) {
  if (String == NULL || MaxSize == 0) {
    return 0;
  }
  UINTN Count = 0;
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename C>
C Upper(C Char) {
  return (Char >= 'a' && Char <= 'z') ? (C)(Char - ('a' - 'A')) : Char;
}

// NULL compares as the empty string.
template <typename C, bool IgnoreCase = false>
INTN Compare(CONST C *First, CONST C *Second, UINTN Length) {
  static constexpr C Empty[1] = {0};
  First = First != NULL ? First : Empty;
  Second = Second != NULL ? Second : Empty;
  for (UINTN Index = 0; Index < Length; Index++) {
    UINTN A = Code(IgnoreCase ? Upper(First[Index]) : First[Index]);
    UINTN B = Code(IgnoreCase ? Upper(Second[Index]) : Second[Index]);
    // Two NULs together end the comparison with 0. A string that ends early sorts first, so "ab"
    // against "abc" gives 0 - 99 = -99.
    if (A != B || A == 0) {
      return (INTN)A - (INTN)B;
    }
  }
  return 0;
}

template <typename C>
C *Find(CONST C *String, CONST C *SearchString) {
  if (String == NULL || SearchString == NULL) {
    return NULL;
  }
  if (*SearchString == 0) {
    return (C *)String;
  }
  for (; *String != 0; String++) {
    UINTN Index = 0;
    while (SearchString[Index] != 0 && String[Index] == SearchString[Index]) {
      Index++;
    }
    if (SearchString[Index] == 0) {
      return (C *)String;
    }
  }
  return NULL;
}

// TRUE when the byte ranges [A, A+SizeA) and [B, B+SizeB) share a byte.
inline bool Overlap(CONST VOID *A, UINTN SizeA, CONST VOID *B, UINTN SizeB) {
  UINTN StartA = (UINTN)A;
  UINTN StartB = (UINTN)B;
  // Subtracting the lower start from the higher avoids forming A+SizeA, which could wrap. With A
  // at 100 and SizeA 8, B at 104 overlaps and B at 108 does not.
  return (StartA <= StartB && StartB - StartA < SizeA) || (StartB < StartA && StartA - StartB < SizeB);
}

inline bool BadDestination(CONST VOID *Destination, CONST VOID *Source, UINTN DestMax) {
  return Destination == NULL || Source == NULL || DestMax == 0 || DestMax > BASE_LIB_MAX_STRING_LENGTH;
}

// Copies at most Length characters of Source (and a NUL) into Destination.
template <typename D, typename S>
RETURN_STATUS CopyBounded(D *Destination, UINTN DestMax, CONST S *Source, UINTN Length) {
  if (BadDestination(Destination, Source, DestMax)) {
    return RETURN_INVALID_PARAMETER;
  }
  // The scan stops at DestMax, so a result equal to DestMax means there is no room for the NUL.
  // With DestMax 4, "abc" fits and "abcd" is refused.
  UINTN SourceLength = BoundedLength(Source, MIN(DestMax, Length));
  if (DestMax <= SourceLength) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // The whole destination buffer is tested, not just the part to be written, and the source range
  // takes in the character after the copied ones. The checks precede the first write, so a failed
  // copy leaves Destination unchanged.
  if (Overlap(Destination, DestMax * sizeof(D), Source, (SourceLength + 1) * sizeof(S))) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    UINTN Char = Code(Source[Index]);
    // Narrowing: a character the destination cannot hold becomes '?'.
    Destination[Index] = (sizeof(D) < sizeof(S) && Char > 0xFF) ? (D)'?' : (D)Char;
  }
  Destination[SourceLength] = 0;
  return RETURN_SUCCESS;
}

// Appends at most Length characters of Source to Destination.
template <typename C>
RETURN_STATUS AppendBounded(C *Destination, UINTN DestMax, CONST C *Source, UINTN Length) {
  if (BadDestination(Destination, Source, DestMax)) {
    return RETURN_INVALID_PARAMETER;
  }
  UINTN DestLength = BoundedLength(Destination, DestMax);
  // Room left, including the NUL. It is 0 when Destination has no NUL within DestMax, so there is
  // no end to append at.
  UINTN CopyLength = DestMax - DestLength;
  if (CopyLength == 0) {
    return RETURN_BAD_BUFFER_SIZE;
  }
  UINTN SourceLength = BoundedLength(Source, MIN(CopyLength, Length));
  if (CopyLength <= SourceLength) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlap(Destination, DestMax * sizeof(C), Source, (SourceLength + 1) * sizeof(C))) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[DestLength + Index] = Source[Index];
  }
  Destination[DestLength + SourceLength] = 0;
  return RETURN_SUCCESS;
}

// Hex letters count only with Radix 16. The NUL gives -1 like other non-digits, which is what ends
// the loop in ParseNumber.
template <typename C>
INTN DigitValue(C Char, UINTN Radix) {
  UINTN Value = Code(Char);
  if (Value >= '0' && Value <= '9') {
    return (INTN)(Value - '0');
  }
  if (Radix == 16) {
    if (Value >= 'a' && Value <= 'f') {
      return (INTN)(Value - 'a' + 10);
    }
    if (Value >= 'A' && Value <= 'F') {
      return (INTN)(Value - 'A' + 10);
    }
  }
  return -1;
}

template <typename C, typename T>
RETURN_STATUS ParseNumber(CONST C *String, C **EndPointer, T *Data, UINTN Radix) {
  if (String == NULL || Data == NULL) {
    return RETURN_INVALID_PARAMETER;
  }
  // Set first so that the lone "x" return below leaves it at the start of the string, before any
  // blanks.
  if (EndPointer != NULL) {
    *EndPointer = (C *)String;
  }
  while (*String == ' ' || *String == '\t') {
    String++;
  }
  bool SkippedZero = false;
  // Zeros are skipped ahead of the prefix test, so "0x1F" arrives there at the x, with SkippedZero
  // recording that a 0 came before it.
  while (*String == '0') {
    String++;
    SkippedZero = true;
  }
  *Data = 0;
  if (Radix == 16 && (*String == 'x' || *String == 'X')) {
    // Only "0x" is a prefix; a lone "x" ends the number before it starts.
    if (!SkippedZero) {
      return RETURN_SUCCESS;
    }
    String++;
  }
  const T Max = (T)~(T)0;
  for (INTN Digit; (Digit = DigitValue(*String, Radix)) >= 0; String++) {
    // Tested before multiplying, since the product could already have wrapped. For UINT64,
    // 1844674407370955161 may take a further 5 but not a 6. On overflow *EndPointer is left at the
    // digit that did not fit.
    if (*Data > (Max - (T)Digit) / (T)Radix) {
      *Data = Max;
      if (EndPointer != NULL) {
        *EndPointer = (C *)String;
      }
      return RETURN_UNSUPPORTED;
    }
    *Data = *Data * (T)Radix + (T)Digit;
  }
  if (EndPointer != NULL) {
    *EndPointer = (C *)String;
  }
  return RETURN_SUCCESS;
}

template <typename C, typename T>
T ParseNumberOrZero(CONST C *String, UINTN Radix) {
  // ParseNumber returns before writing when String is NULL, so this initial 0 is the result then.
  T Value = 0;
  ParseNumber<C, T>(String, (C **)NULL, &Value, Radix);
  return Value;
}

}  // namespace QxBaseLib
