// A bare 32-bit Linux program (no C library) that runs the IA-32 arithmetic
// helpers of the firmware face exactly as compiled code calls them, operand
// records on standard input, results on standard output. The host test feeds
// it and checks every answer against native 64-bit arithmetic.

#include <Base.h>

#include "ProbeRecords.h"

extern "C" {
UINT64 __stdcall ProbeAllMul(UINT64, UINT64) __asm__("__allmul");
INT64 __stdcall ProbeAllDiv(INT64, INT64) __asm__("__alldiv");
UINT64 __stdcall ProbeAullDiv(UINT64, UINT64) __asm__("__aulldiv");
INT64 __stdcall ProbeAllRem(INT64, INT64) __asm__("__allrem");
UINT64 __stdcall ProbeAullRem(UINT64, UINT64) __asm__("__aullrem");
}

namespace {

int Syscall3(int Number, int A, const void *B, unsigned C) {
  int Result;
  __asm__ __volatile__("int $0x80" : "=a"(Result) : "a"(Number), "b"(A), "c"(B), "d"(C) : "memory");
  return Result;
}

[[noreturn]] void Exit(int Code) {
  __asm__ __volatile__("int $0x80" : : "a"(1), "b"(Code));
  __builtin_unreachable();
}

// Calls a combined divide-and-remainder helper: quotient in EDX:EAX,
// remainder in EBX:ECX, and it must pop its 16 bytes of operands.
void DivRem(bool Signed, UINT64 Dividend, UINT64 Divisor, UINT64 *Quotient, UINT64 *Remainder, UINT32 *Imbalance) {
  UINT32 Words[4] = {(UINT32)Dividend, (UINT32)(Dividend >> 32), (UINT32)Divisor, (UINT32)(Divisor >> 32)};
  const UINT32 *Operands = Words;
  UINT32 Eax, Edx, Ebx, Ecx, StackDelta;
  if (Signed) {
    __asm__ __volatile__(
        "movl %%esp, %%edi\n\tpushl 12(%%esi)\n\tpushl 8(%%esi)\n\tpushl 4(%%esi)\n\tpushl (%%esi)\n\t"
        "calll __alldvrm\n\tsubl %%esp, %%edi\n\t"
        : "=a"(Eax), "=d"(Edx), "=b"(Ebx), "=c"(Ecx), "=D"(StackDelta), "+S"(Operands)
        :
        : "memory", "cc");
  } else {
    __asm__ __volatile__(
        "movl %%esp, %%edi\n\tpushl 12(%%esi)\n\tpushl 8(%%esi)\n\tpushl 4(%%esi)\n\tpushl (%%esi)\n\t"
        "calll __aulldvrm\n\tsubl %%esp, %%edi\n\t"
        : "=a"(Eax), "=d"(Edx), "=b"(Ebx), "=c"(Ecx), "=D"(StackDelta), "+S"(Operands)
        :
        : "memory", "cc");
  }
  *Quotient = ((UINT64)Edx << 32) | Eax;
  *Remainder = ((UINT64)Ebx << 32) | Ecx;
  *Imbalance |= StackDelta;
}

// Calls a shift helper: value in EDX:EAX, count in CL.
UINT64 Shift(int Kind, UINT64 Value, UINT32 Count) {
  UINT32 Low = (UINT32)Value, High = (UINT32)(Value >> 32);
  if (Kind == 0) {
    __asm__ __volatile__("calll __allshl" : "+a"(Low), "+d"(High), "+c"(Count) : : "cc");
  } else if (Kind == 1) {
    __asm__ __volatile__("calll __aullshr" : "+a"(Low), "+d"(High), "+c"(Count) : : "cc");
  } else {
    __asm__ __volatile__("calll __allshr" : "+a"(Low), "+d"(High), "+c"(Count) : : "cc");
  }
  return ((UINT64)High << 32) | Low;
}

bool ReadAll(void *Buffer, unsigned Length) {
  UINT8 *At = (UINT8 *)Buffer;
  while (Length > 0) {
    int Got = Syscall3(3, 0, At, Length);
    if (Got <= 0) return false;
    At += Got;
    Length -= (unsigned)Got;
  }
  return true;
}

bool WriteAll(const void *Buffer, unsigned Length) {
  const UINT8 *At = (const UINT8 *)Buffer;
  while (Length > 0) {
    int Put = Syscall3(4, 1, At, Length);
    if (Put <= 0) return false;
    At += Put;
    Length -= (unsigned)Put;
  }
  return true;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  QxProbe::Operands In;
  while (ReadAll(&In, sizeof(In))) {
    QxProbe::Results Out = {};
    Out.Mul = ProbeAllMul(In.A, In.B);
    if (In.B != 0) {
      Out.UDiv = ProbeAullDiv(In.A, In.B);
      Out.URem = ProbeAullRem(In.A, In.B);
      Out.SDiv = (UINT64)ProbeAllDiv((INT64)In.A, (INT64)In.B);
      Out.SRem = (UINT64)ProbeAllRem((INT64)In.A, (INT64)In.B);
      DivRem(false, In.A, In.B, &Out.UDvRmQuotient, &Out.UDvRmRemainder, &Out.StackImbalance);
      DivRem(true, In.A, In.B, &Out.SDvRmQuotient, &Out.SDvRmRemainder, &Out.StackImbalance);
    }
    Out.Shl = Shift(0, In.A, In.Count);
    Out.Shr = Shift(1, In.A, In.Count);
    Out.Sar = Shift(2, In.A, In.Count);
    if (!WriteAll(&Out, sizeof(Out))) Exit(2);
  }
  Exit(0);
}
