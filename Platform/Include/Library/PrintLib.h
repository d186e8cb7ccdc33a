/** @file
  Formatted output into CHAR16 and CHAR8 buffers.

  Conversions: %d %i (signed), %u, %x (lower-case hex), %X (upper-case hex,
  zero-padded to the width), %c (a CHAR16, passed promoted to int), %s %S
  (CHAR16 string), %a (CHAR8 string), %g (EFI_GUID *, lower-case
  8-4-4-4-12), %t (EFI_TIME *, "mm/dd/yyyy  hh:mm"), %r (status name), %p
  (pointer, upper-case hex), %%. Numbers are 32-bit (int) unless the l or L
  modifier makes them 64-bit; %p and %r take a UINTN-sized argument.
  Flags: '-' left-justify, '+' sign, ' ' blank for the sign, '0' zero padding,
  ',' thousands separators (decimal only); width and .precision may be '*'
  (taken from the argument list as a UINTN). A NULL string prints
  "<null string>", a NULL GUID "<null guid>", a NULL time "<null time>".

  BufferSize is in bytes. The output is always NUL-terminated when the buffer
  holds at least one character and is silently truncated to fit. The return
  value is the number of characters written, without the NUL.
**/
#pragma once
#include <Base.h>

// Flags of the ValueToString forms.
#define LEFT_JUSTIFY 0x01
#define COMMA_TYPE 0x08
#define PREFIX_ZERO 0x20
#define RADIX_HEX 0x80

// Characters a formatted 64-bit number may need, including sign, separators and NUL.
#define MAXIMUM_VALUE_CHARACTERS 38

#ifdef __cplusplus
extern "C" {
#endif

UINTN EFIAPI UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, VA_LIST Marker);
UINTN EFIAPI UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...);
UINTN EFIAPI UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                                       VA_LIST Marker);
UINTN EFIAPI UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker);
UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString,
                                       VA_LIST Marker);
UINTN EFIAPI AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...);

// Value as text (signed decimal, or unsigned hex with RADIX_HEX, upper case), padded to
// Width characters (spaces, or zeros with PREFIX_ZERO; LEFT_JUSTIFY pads on the right).
// BufferSize in bytes.
//   RETURN_INVALID_PARAMETER  Buffer NULL, Width >= MAXIMUM_VALUE_CHARACTERS, unknown flags,
//                             or RADIX_HEX together with COMMA_TYPE
//   RETURN_BUFFER_TOO_SMALL   the text and its NUL do not fit (Buffer untouched)
RETURN_STATUS EFIAPI UnicodeValueToStringS(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width);
RETURN_STATUS EFIAPI AsciiValueToStringS(CHAR8 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width);

#ifdef __cplusplus
}
#endif
