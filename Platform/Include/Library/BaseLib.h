/** @file
  Base library: CHAR16 and CHAR8 strings (with the bounded "S" forms), 64-bit
  arithmetic and bit fields, unaligned access, doubly linked lists, checksums
  and CRC-32. Processor instructions come from CpuLib, included here so that
  module code gets them from the base library as it always has.

  Bad arguments never fault: the bounded string forms return the RETURN_*
  status UEFI defines for them; the others return a neutral value (0, NULL,
  the operand unchanged) as documented at each declaration.
**/
#pragma once
#include <Base.h>
#include <Library/CpuLib.h>

// Largest string, in characters including the NUL, that the bounded forms accept.
#define BASE_LIB_MAX_STRING_LENGTH ((UINTN)1000000)

#ifdef __cplusplus
extern "C" {
#endif

// ---- CHAR16 strings -----------------------------------------------------------------
// Length in characters without the NUL; 0 for NULL.
UINTN EFIAPI StrLen(CONST CHAR16 *String);
// Size in bytes including the NUL; 0 for NULL.
UINTN EFIAPI StrSize(CONST CHAR16 *String);
// Characters before the NUL, at most MaxSize; 0 for NULL or MaxSize 0.
UINTN EFIAPI StrnLenS(CONST CHAR16 *String, UINTN MaxSize);
// Difference of the first differing characters (0 when equal).
INTN EFIAPI StrCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString);
INTN EFIAPI StrnCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length);
// First occurrence of SearchString in String; String itself for an empty search; NULL if none.
CHAR16 *EFIAPI StrStr(CONST CHAR16 *String, CONST CHAR16 *SearchString);

// DestMax is in characters and includes the NUL. Statuses:
//   RETURN_INVALID_PARAMETER  a NULL pointer, DestMax 0 or above BASE_LIB_MAX_STRING_LENGTH
//   RETURN_BUFFER_TOO_SMALL   the result (with its NUL) does not fit
//   RETURN_BAD_BUFFER_SIZE    (Cat) Destination holds no NUL within DestMax
//   RETURN_ACCESS_DENIED      Source and Destination overlap
// On any error Destination is left as it was.
RETURN_STATUS EFIAPI StrCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source);
RETURN_STATUS EFIAPI StrnCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length);
RETURN_STATUS EFIAPI StrCatS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source);
RETURN_STATUS EFIAPI StrnCatS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length);

// Number parsing: leading blanks and tabs are skipped, then leading zeros; the hex forms
// accept an "0x"/"0X" prefix. A string without digits yields 0 and RETURN_SUCCESS.
// Overflow yields the maximum value and RETURN_UNSUPPORTED. EndPointer (optional)
// receives the first character not consumed.
RETURN_STATUS EFIAPI StrDecimalToUintnS(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI StrDecimalToUint64S(CONST CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
RETURN_STATUS EFIAPI StrHexToUintnS(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI StrHexToUint64S(CONST CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
// As the S forms; 0 on a NULL string, the maximum value on overflow.
UINTN EFIAPI StrDecimalToUintn(CONST CHAR16 *String);
UINT64 EFIAPI StrDecimalToUint64(CONST CHAR16 *String);
UINTN EFIAPI StrHexToUintn(CONST CHAR16 *String);
UINT64 EFIAPI StrHexToUint64(CONST CHAR16 *String);

// Upper case of 'a'..'z'; every other character unchanged.
CHAR16 EFIAPI CharToUpper(CHAR16 Char);

// ---- CHAR8 strings ------------------------------------------------------------------
UINTN EFIAPI AsciiStrLen(CONST CHAR8 *String);
UINTN EFIAPI AsciiStrSize(CONST CHAR8 *String);
UINTN EFIAPI AsciiStrnLenS(CONST CHAR8 *String, UINTN MaxSize);
INTN EFIAPI AsciiStrCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString);
INTN EFIAPI AsciiStrnCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString, UINTN Length);
// Compares without regard to the case of 'a'..'z'.
INTN EFIAPI AsciiStriCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString);
CHAR8 *EFIAPI AsciiStrStr(CONST CHAR8 *String, CONST CHAR8 *SearchString);
RETURN_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source, UINTN Length);
RETURN_STATUS EFIAPI AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source, UINTN Length);
RETURN_STATUS EFIAPI AsciiStrDecimalToUintnS(CONST CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI AsciiStrDecimalToUint64S(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
RETURN_STATUS EFIAPI AsciiStrHexToUintnS(CONST CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
RETURN_STATUS EFIAPI AsciiStrHexToUint64S(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
UINTN EFIAPI AsciiStrDecimalToUintn(CONST CHAR8 *String);
UINT64 EFIAPI AsciiStrDecimalToUint64(CONST CHAR8 *String);
UINTN EFIAPI AsciiStrHexToUintn(CONST CHAR8 *String);
UINT64 EFIAPI AsciiStrHexToUint64(CONST CHAR8 *String);
CHAR8 EFIAPI AsciiCharToUpper(CHAR8 Chr);

// Widening and narrowing copies; DestMax in characters of Destination, including the NUL.
// Statuses as StrCpyS. Narrowing turns a character above 0xFF into '?'.
RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS(CONST CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);

// ---- 64-bit arithmetic ----------------------------------------------------------------
// Shifts by 64 or more give 0 (ARShiftU64: the sign filled in).
UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI ARShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 EFIAPI MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
INT64 EFIAPI MultS64x64(INT64 Multiplicand, INT64 Multiplier);
// A zero divisor gives quotient 0 and remainder = Dividend (real hardware would fault).
UINT64 EFIAPI DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT32 EFIAPI ModU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder OPTIONAL);
UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder OPTIONAL);
// Bit position of the highest / lowest set bit; -1 when Operand is 0.
INTN EFIAPI HighBitSet32(UINT32 Operand);
INTN EFIAPI HighBitSet64(UINT64 Operand);
INTN EFIAPI LowBitSet32(UINT32 Operand);
INTN EFIAPI LowBitSet64(UINT64 Operand);
// Largest power of two not above Operand; 0 for 0.
UINT32 EFIAPI GetPowerOfTwo32(UINT32 Operand);
UINT64 EFIAPI GetPowerOfTwo64(UINT64 Operand);
UINT16 EFIAPI SwapBytes16(UINT16 Value);
UINT32 EFIAPI SwapBytes32(UINT32 Value);
UINT64 EFIAPI SwapBytes64(UINT64 Value);

// Bit fields [StartBit, EndBit] (inclusive). A range that is reversed or leaves the
// operand reads as 0 and leaves the operand unchanged on write; Value/OrData/AndData
// are taken modulo the field width.
UINT8 EFIAPI BitFieldRead8(UINT8 Operand, UINTN StartBit, UINTN EndBit);
UINT8 EFIAPI BitFieldWrite8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 Value);
UINT8 EFIAPI BitFieldOr8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 OrData);
UINT8 EFIAPI BitFieldAnd8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 AndData);
UINT8 EFIAPI BitFieldAndThenOr8(UINT8 Operand, UINTN StartBit, UINTN EndBit, UINT8 AndData, UINT8 OrData);
UINT16 EFIAPI BitFieldRead16(UINT16 Operand, UINTN StartBit, UINTN EndBit);
UINT16 EFIAPI BitFieldWrite16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 Value);
UINT16 EFIAPI BitFieldOr16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 OrData);
UINT16 EFIAPI BitFieldAnd16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 AndData);
UINT16 EFIAPI BitFieldAndThenOr16(UINT16 Operand, UINTN StartBit, UINTN EndBit, UINT16 AndData, UINT16 OrData);
UINT32 EFIAPI BitFieldRead32(UINT32 Operand, UINTN StartBit, UINTN EndBit);
UINT32 EFIAPI BitFieldWrite32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 Value);
UINT32 EFIAPI BitFieldOr32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 OrData);
UINT32 EFIAPI BitFieldAnd32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 AndData);
UINT32 EFIAPI BitFieldAndThenOr32(UINT32 Operand, UINTN StartBit, UINTN EndBit, UINT32 AndData, UINT32 OrData);
UINT64 EFIAPI BitFieldRead64(UINT64 Operand, UINTN StartBit, UINTN EndBit);
UINT64 EFIAPI BitFieldWrite64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 Value);
UINT64 EFIAPI BitFieldOr64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 OrData);
UINT64 EFIAPI BitFieldAnd64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 AndData);
UINT64 EFIAPI BitFieldAndThenOr64(UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 AndData, UINT64 OrData);

// ---- unaligned little-endian access (ordinary memory only) ----------------------------------
UINT16 EFIAPI ReadUnaligned16(CONST UINT16 *Buffer);
UINT16 EFIAPI WriteUnaligned16(UINT16 *Buffer, UINT16 Value);
// The low 24 bits at Buffer; the write stores exactly three bytes and returns Value.
UINT32 EFIAPI ReadUnaligned24(CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned24(UINT32 *Buffer, UINT32 Value);
UINT32 EFIAPI ReadUnaligned32(CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned32(UINT32 *Buffer, UINT32 Value);
UINT64 EFIAPI ReadUnaligned64(CONST UINT64 *Buffer);
UINT64 EFIAPI WriteUnaligned64(UINT64 *Buffer, UINT64 Value);

// ---- doubly linked lists ---------------------------------------------------------------
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) {&(ListHead), &(ListHead)}

LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead);
// Both return ListHead.
LIST_ENTRY *EFIAPI InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
LIST_ENTRY *EFIAPI InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
// The first node, or List itself when the list is empty.
LIST_ENTRY *EFIAPI GetFirstNode(CONST LIST_ENTRY *List);
LIST_ENTRY *EFIAPI GetNextNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
LIST_ENTRY *EFIAPI GetPreviousNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
BOOLEAN EFIAPI IsListEmpty(CONST LIST_ENTRY *ListHead);
// TRUE when Node is the head (the walk has gone round).
BOOLEAN EFIAPI IsNull(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
// TRUE when Node is the last node (and not the head).
BOOLEAN EFIAPI IsNodeAtEnd(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
// Unlinks Entry and returns the node that followed it.
LIST_ENTRY *EFIAPI RemoveEntryList(CONST LIST_ENTRY *Entry);
// Exchanges the places of the two entries; returns SecondEntry.
LIST_ENTRY *EFIAPI SwapListEntries(LIST_ENTRY *FirstEntry, LIST_ENTRY *SecondEntry);

// ---- sums and CRC -----------------------------------------------------------------------
// Length is in bytes; the 16/32 forms need Buffer aligned and Length a multiple of the
// element size (a trailing partial element is ignored).
UINT8 EFIAPI CalculateSum8(CONST UINT8 *Buffer, UINTN Length);
UINT8 EFIAPI CalculateCheckSum8(CONST UINT8 *Buffer, UINTN Length);
UINT16 EFIAPI CalculateSum16(CONST UINT16 *Buffer, UINTN Length);
UINT16 EFIAPI CalculateCheckSum16(CONST UINT16 *Buffer, UINTN Length);
UINT32 EFIAPI CalculateSum32(CONST UINT32 *Buffer, UINTN Length);
UINT32 EFIAPI CalculateCheckSum32(CONST UINT32 *Buffer, UINTN Length);
// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF ("123456789" gives 0xCBF43926). 0 for a NULL buffer.
UINT32 EFIAPI CalculateCrc32(CONST VOID *Buffer, UINTN Length);

#ifdef __cplusplus
}
#endif
