/** @file
  Bit-field helpers of the base library, one template for every width.
**/
#include <Library/BaseLib.h>

namespace {

template <typename T>
constexpr UINTN Bits = sizeof(T) * 8;

// Both ends are inclusive, so a one-bit field has StartBit equal to EndBit. Passing this check
// also puts StartBit below the width of T, which keeps the shift counts in FieldMask and its
// callers defined.
template <typename T>
bool ValidRange(UINTN StartBit, UINTN EndBit) {
  return StartBit <= EndBit && EndBit < Bits<T>;
}

// The field's mask in place (bits StartBit..EndBit set).
template <typename T>
T FieldMask(UINTN StartBit, UINTN EndBit) {
  // For UINT8 with bits 2..5, Upper is 0xFF >> 2 = 0x3F, Ones << 2 is cut to 0xFC, and their AND
  // is 0x3C. The casts back to T drop the high bits that integer promotion adds to narrow types.
  T Ones = (T)~(T)0;
  T Upper = (T)(Ones >> (Bits<T> - 1 - EndBit));
  return (T)(Upper & (T)(Ones << StartBit));
}

template <typename T>
T Read(T Operand, UINTN StartBit, UINTN EndBit) {
  if (!ValidRange<T>(StartBit, EndBit)) {
    // A bad range reads as 0, the same result as a field whose bits are all clear.
    return 0;
  }
  return (T)((Operand & FieldMask<T>(StartBit, EndBit)) >> StartBit);
}

template <typename T>
T AndThenOr(T Operand, UINTN StartBit, UINTN EndBit, T AndData, T OrData) {
  if (!ValidRange<T>(StartBit, EndBit)) {
    return Operand;
  }
  T Mask = FieldMask<T>(StartBit, EndBit);
  // The field is worked on right-aligned, so AndData and OrData are given relative to bit 0 of the
  // field, and OR is applied after AND.
  T Field = (T)((((Operand & Mask) >> StartBit) & AndData) | OrData);
  // Masking the shifted value keeps surplus OrData bits from spilling into neighbours. Writing 3
  // to bits 2..5 of 0xA5 gives (0xA5 & 0xC3) | 0x0C = 0x8D.
  return (T)((Operand & (T)~Mask) | ((T)(Field << StartBit) & Mask));
}

template <typename T>
T Write(T Operand, UINTN StartBit, UINTN EndBit, T Value) {
  // Clearing the field first with an AND of 0 makes the OR a plain store.
  return AndThenOr<T>(Operand, StartBit, EndBit, 0, Value);
}

template <typename T>
T Or(T Operand, UINTN StartBit, UINTN EndBit, T OrData) {
  return AndThenOr<T>(Operand, StartBit, EndBit, (T)~(T)0, OrData);
}

template <typename T>
T And(T Operand, UINTN StartBit, UINTN EndBit, T AndData) {
  return AndThenOr<T>(Operand, StartBit, EndBit, AndData, 0);
}

}  // namespace

#define QX_BIT_FIELD_FUNCTIONS(Width)                                                                  \
  UINT##Width EFIAPI BitFieldRead##Width(UINT##Width Operand, UINTN StartBit, UINTN EndBit) {         \
    return Read<UINT##Width>(Operand, StartBit, EndBit);                                               \
  }                                                                                                    \
  UINT##Width EFIAPI BitFieldWrite##Width(UINT##Width Operand, UINTN StartBit, UINTN EndBit,          \
                                          UINT##Width Value) {                                         \
    return Write<UINT##Width>(Operand, StartBit, EndBit, Value);                                       \
  }                                                                                                    \
  UINT##Width EFIAPI BitFieldOr##Width(UINT##Width Operand, UINTN StartBit, UINTN EndBit,             \
                                       UINT##Width OrData) {                                           \
    return Or<UINT##Width>(Operand, StartBit, EndBit, OrData);                                         \
  }                                                                                                    \
  UINT##Width EFIAPI BitFieldAnd##Width(UINT##Width Operand, UINTN StartBit, UINTN EndBit,            \
                                        UINT##Width AndData) {                                         \
    return And<UINT##Width>(Operand, StartBit, EndBit, AndData);                                       \
  }                                                                                                    \
  UINT##Width EFIAPI BitFieldAndThenOr##Width(UINT##Width Operand, UINTN StartBit, UINTN EndBit,      \
                                              UINT##Width AndData, UINT##Width OrData) {               \
    return AndThenOr<UINT##Width>(Operand, StartBit, EndBit, AndData, OrData);                         \
  }

// Each use defines five exported functions for one width.
QX_BIT_FIELD_FUNCTIONS(8)
QX_BIT_FIELD_FUNCTIONS(16)
QX_BIT_FIELD_FUNCTIONS(32)
QX_BIT_FIELD_FUNCTIONS(64)
