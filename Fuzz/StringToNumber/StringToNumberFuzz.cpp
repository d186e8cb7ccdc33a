// BaseLib's string-to-number parsers over text from outside (setup strings,
// configuration requests, load options): every CHAR8 and CHAR16 form.
#include "FuzzTarget.h"

#include <Base.h>
#include <Library/BaseLib.h>

namespace {

// The first character a parser may leave EndPointer at is the string itself;
// the last is its terminator.
template <class C> void CheckEnd(const C *String, size_t Length, C *End, const char *What) {
  Fuzz::Expect(End >= String && End <= String + Length, What);
}

template <class C, class T, class Parse, class Plain>
void Check(const C *String, size_t Length, Parse ParseS, Plain ParsePlain, T Max, const char *What) {
  C *End = nullptr;
  T Value = 0;
  RETURN_STATUS Status = ParseS(String, &End, &Value);
  CheckEnd(String, Length, End, What);
  T Again = 0;
  Fuzz::Expect(ParseS(String, nullptr, &Again) == Status && Again == Value, "EndPointer changes the result");
  T Plainly = ParsePlain(String);
  if (Status == RETURN_SUCCESS) Fuzz::Expect(Plainly == Value, "plain form disagrees with the S form");
  if (Status == RETURN_UNSUPPORTED) {
    Fuzz::Expect(Value == Max, "overflow does not give the maximum");
    Fuzz::Expect(Plainly == Max, "plain overflow does not give the maximum");
  }
}

void RunOne(const uint8_t *Data, size_t Size) {
  // CHAR8: the bytes with a terminator (an embedded NUL ends the string early).
  std::vector<CHAR8> Ascii(Data, Data + Size);
  Ascii.push_back(0);
  size_t AsciiLength = 0;
  while (Ascii[AsciiLength] != 0) AsciiLength++;
  const CHAR8 *A = Ascii.data();
  Check<CHAR8, UINTN>(A, AsciiLength, AsciiStrDecimalToUintnS, AsciiStrDecimalToUintn, MAX_UINTN, "AsciiStrDecimalToUintnS");
  Check<CHAR8, UINT64>(A, AsciiLength, AsciiStrDecimalToUint64S, AsciiStrDecimalToUint64, MAX_UINT64,
                       "AsciiStrDecimalToUint64S");
  Check<CHAR8, UINTN>(A, AsciiLength, AsciiStrHexToUintnS, AsciiStrHexToUintn, MAX_UINTN, "AsciiStrHexToUintnS");
  Check<CHAR8, UINT64>(A, AsciiLength, AsciiStrHexToUint64S, AsciiStrHexToUint64, MAX_UINT64, "AsciiStrHexToUint64S");

  // CHAR16: pairs of bytes, little endian.
  std::vector<CHAR16> Wide;
  for (size_t I = 0; I + 1 < Size; I += 2) Wide.push_back(CHAR16(Data[I] | (Data[I + 1] << 8)));
  Wide.push_back(0);
  size_t WideLength = 0;
  while (Wide[WideLength] != 0) WideLength++;
  const CHAR16 *W = Wide.data();
  Check<CHAR16, UINTN>(W, WideLength, StrDecimalToUintnS, StrDecimalToUintn, MAX_UINTN, "StrDecimalToUintnS");
  Check<CHAR16, UINT64>(W, WideLength, StrDecimalToUint64S, StrDecimalToUint64, MAX_UINT64, "StrDecimalToUint64S");
  Check<CHAR16, UINTN>(W, WideLength, StrHexToUintnS, StrHexToUintn, MAX_UINTN, "StrHexToUintnS");
  Check<CHAR16, UINT64>(W, WideLength, StrHexToUint64S, StrHexToUint64, MAX_UINT64, "StrHexToUint64S");

  // The NULL and missing-Data cases are refused, never followed.
  UINTN Value = 0;
  Fuzz::Expect(StrHexToUintnS(nullptr, nullptr, &Value) == RETURN_INVALID_PARAMETER, "NULL string accepted");
  Fuzz::Expect(AsciiStrDecimalToUintnS(A, nullptr, nullptr) == RETURN_INVALID_PARAMETER, "NULL data accepted");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (const char *S : {"0", "12345", "  \t0x1F", "0X00ff", "18446744073709551615", "18446744073709551616",
                        "FFFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFFF", "000000000000000000000042", "0x", "  ", "12ab"}) {
    Out.emplace_back(S, S + std::strlen(S));
    Fuzz::Bytes Wide;
    for (const char *P = S; *P; P++) Fuzz::Put16(Wide, uint16_t(*P));
    Out.push_back(Wide);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"StringToNumber", RunOne, Seeds};
