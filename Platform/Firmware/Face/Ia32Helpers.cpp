/** @file
  The 64-bit arithmetic helpers that 32-bit code generated for the Microsoft
  ABI calls by name. Their contract: operands on the stack, the callee pops
  them, the result in EDX:EAX (stdcall with undecorated names). The combined
  divide-and-remainder helpers also return the remainder in EBX:ECX, and the
  shift helpers take the value in EDX:EAX and the count in CL; those have no
  C++ calling convention and are written in assembly.
**/
#include "Arith64.h"

#if defined(__i386__)

extern "C" {

// The asm labels give each helper its exact symbol (stdcall would otherwise
// decorate it with the size of its arguments).
UINT64 __stdcall QxAllMul(UINT64 Left, UINT64 Right) __asm__("__allmul");
INT64 __stdcall QxAllDiv(INT64 Dividend, INT64 Divisor) __asm__("__alldiv");
UINT64 __stdcall QxAullDiv(UINT64 Dividend, UINT64 Divisor) __asm__("__aulldiv");
INT64 __stdcall QxAllRem(INT64 Dividend, INT64 Divisor) __asm__("__allrem");
UINT64 __stdcall QxAullRem(UINT64 Dividend, UINT64 Divisor) __asm__("__aullrem");
void QxAllDvRm() __asm__("__alldvrm");
void QxAullDvRm() __asm__("__aulldvrm");
void QxAllShl() __asm__("__allshl");
void QxAllShr() __asm__("__allshr");
void QxAullShr() __asm__("__aullshr");

UINT64 __stdcall QxAllMul(UINT64 Left, UINT64 Right) { return QxFace::MulU64(Left, Right); }
INT64 __stdcall QxAllDiv(INT64 Dividend, INT64 Divisor) { return QxFace::DivModS64(Dividend, Divisor, NULL); }
UINT64 __stdcall QxAullDiv(UINT64 Dividend, UINT64 Divisor) { return QxFace::DivModU64(Dividend, Divisor, NULL); }
INT64 __stdcall QxAllRem(INT64 Dividend, INT64 Divisor) {
  INT64 Remainder;
  QxFace::DivModS64(Dividend, Divisor, &Remainder);
  return Remainder;
}
UINT64 __stdcall QxAullRem(UINT64 Dividend, UINT64 Divisor) {
  UINT64 Remainder;
  QxFace::DivModU64(Dividend, Divisor, &Remainder);
  return Remainder;
}

// Quotient in EDX:EAX, remainder in EBX:ECX, 16 bytes of operands popped.
// The four operand words are pushed again for each call: from the entry frame
// (return address, then dividend low/high, divisor low/high) every push
// shifts the next word to the same offset.
__attribute__((naked)) void QxAllDvRm() {
  __asm__ __volatile__(
      "pushl 16(%esp)\n\t"
      "pushl 16(%esp)\n\t"
      "pushl 16(%esp)\n\t"
      "pushl 16(%esp)\n\t"
      "calll __allrem\n\t"
      "pushl %edx\n\t"
      "pushl %eax\n\t"
      "pushl 24(%esp)\n\t"
      "pushl 24(%esp)\n\t"
      "pushl 24(%esp)\n\t"
      "pushl 24(%esp)\n\t"
      "calll __alldiv\n\t"
      "popl %ecx\n\t"
      "popl %ebx\n\t"
      "retl $16\n\t");
}

__attribute__((naked)) void QxAullDvRm() {
  __asm__ __volatile__(
      "pushl 16(%esp)\n\t"
      "pushl 16(%esp)\n\t"
      "pushl 16(%esp)\n\t"
      "pushl 16(%esp)\n\t"
      "calll __aullrem\n\t"
      "pushl %edx\n\t"
      "pushl %eax\n\t"
      "pushl 24(%esp)\n\t"
      "pushl 24(%esp)\n\t"
      "pushl 24(%esp)\n\t"
      "pushl 24(%esp)\n\t"
      "calll __aulldiv\n\t"
      "popl %ecx\n\t"
      "popl %ebx\n\t"
      "retl $16\n\t");
}

// Shifts: value in EDX:EAX, count in CL; a count of 64 or more shifts every
// bit out, as the C operators would for a wider type.
__attribute__((naked)) void QxAllShl() {
  __asm__ __volatile__(
      "cmpb $64, %cl\n\t"
      "jae 1f\n\t"
      "cmpb $32, %cl\n\t"
      "jae 2f\n\t"
      "shldl %cl, %eax, %edx\n\t"
      "shll %cl, %eax\n\t"
      "retl\n"
      "2:\n\t"
      "movl %eax, %edx\n\t"
      "xorl %eax, %eax\n\t"
      "andb $31, %cl\n\t"
      "shll %cl, %edx\n\t"
      "retl\n"
      "1:\n\t"
      "xorl %eax, %eax\n\t"
      "xorl %edx, %edx\n\t"
      "retl\n\t");
}

__attribute__((naked)) void QxAllShr() {
  __asm__ __volatile__(
      "cmpb $64, %cl\n\t"
      "jae 1f\n\t"
      "cmpb $32, %cl\n\t"
      "jae 2f\n\t"
      "shrdl %cl, %edx, %eax\n\t"
      "sarl %cl, %edx\n\t"
      "retl\n"
      "2:\n\t"
      "movl %edx, %eax\n\t"
      "sarl $31, %edx\n\t"
      "andb $31, %cl\n\t"
      "sarl %cl, %eax\n\t"
      "retl\n"
      "1:\n\t"
      "sarl $31, %edx\n\t"
      "movl %edx, %eax\n\t"
      "retl\n\t");
}

__attribute__((naked)) void QxAullShr() {
  __asm__ __volatile__(
      "cmpb $64, %cl\n\t"
      "jae 1f\n\t"
      "cmpb $32, %cl\n\t"
      "jae 2f\n\t"
      "shrdl %cl, %edx, %eax\n\t"
      "shrl %cl, %edx\n\t"
      "retl\n"
      "2:\n\t"
      "movl %edx, %eax\n\t"
      "xorl %edx, %edx\n\t"
      "andb $31, %cl\n\t"
      "shrl %cl, %eax\n\t"
      "retl\n"
      "1:\n\t"
      "xorl %eax, %eax\n\t"
      "xorl %edx, %edx\n\t"
      "retl\n\t");
}

}  // extern "C"

#endif  // __i386__
