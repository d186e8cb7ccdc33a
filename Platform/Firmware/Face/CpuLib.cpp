/** @file
  Processor instructions executed directly: MSRs, CPUID, control registers,
  the time-stamp counter, cache control, GETSEC, the IDT register and the
  interrupt flag. The same source serves the IA-32 and x64 images: register
  operands take the natural width of the target.
**/
#include <Library/CpuLib.h>

namespace {
constexpr UINTN kInterruptFlag = 1u << 9;  // EFLAGS.IF

inline UINTN ReadFlags() {
  UINTN Flags;
  __asm__ __volatile__("pushf\n\tpop %0" : "=r"(Flags) : : "memory");
  return Flags;
}
}  // namespace

extern "C" {

UINT64 EFIAPI AsmReadMsr64(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}

UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)) : "memory");
  return Value;
}

UINT64 EFIAPI AsmMsrOr64(UINT32 Index, UINT64 OrData) { return AsmWriteMsr64(Index, AsmReadMsr64(Index) | OrData); }
UINT64 EFIAPI AsmMsrAnd64(UINT32 Index, UINT64 AndData) {
  return AsmWriteMsr64(Index, AsmReadMsr64(Index) & AndData);
}
UINT64 EFIAPI AsmMsrAndThenOr64(UINT32 Index, UINT64 AndData, UINT64 OrData) {
  return AsmWriteMsr64(Index, (AsmReadMsr64(Index) & AndData) | OrData);
}
UINT32 EFIAPI AsmReadMsr32(UINT32 Index) { return (UINT32)AsmReadMsr64(Index); }
UINT32 EFIAPI AsmWriteMsr32(UINT32 Index, UINT32 Value) {
  AsmWriteMsr64(Index, Value);
  return Value;
}

UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Index), "c"(SubIndex));
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
  return Index;
}

UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // Leaves without sub-leaves ignore ECX; clearing it keeps the answer stable.
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

UINTN EFIAPI AsmReadCr0(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}
UINTN EFIAPI AsmReadCr2(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr2, %0" : "=r"(Value));
  return Value;
}
UINTN EFIAPI AsmReadCr3(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Value));
  return Value;
}
UINTN EFIAPI AsmReadCr4(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Value));
  return Value;
}
UINTN EFIAPI AsmWriteCr0(UINTN Value) {
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory");
  return Value;
}
UINTN EFIAPI AsmWriteCr2(UINTN Value) {
  __asm__ __volatile__("mov %0, %%cr2" : : "r"(Value) : "memory");
  return Value;
}
UINTN EFIAPI AsmWriteCr3(UINTN Value) {
  __asm__ __volatile__("mov %0, %%cr3" : : "r"(Value) : "memory");
  return Value;
}
UINTN EFIAPI AsmWriteCr4(UINTN Value) {
  __asm__ __volatile__("mov %0, %%cr4" : : "r"(Value) : "memory");
  return Value;
}

UINT64 EFIAPI AsmReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

VOID EFIAPI AsmInvd(VOID) { __asm__ __volatile__("invd" : : : "memory"); }
VOID EFIAPI AsmWbinvd(VOID) { __asm__ __volatile__("wbinvd" : : : "memory"); }

VOID EFIAPI AsmGetSec(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A = Eax != NULL ? *Eax : 0;
  UINT32 B = Ebx != NULL ? *Ebx : 0;
  UINT32 C = Ecx != NULL ? *Ecx : 0;
  UINT32 D = Edx != NULL ? *Edx : 0;
  __asm__ __volatile__("getsec" : "+a"(A), "+b"(B), "+c"(C), "+d"(D) : : "memory");
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
}

VOID EFIAPI AsmGetSecEx(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx, UINT32 *Esi, UINT32 *Edi) {
  UINT32 A = Eax != NULL ? *Eax : 0;
  UINT32 B = Ebx != NULL ? *Ebx : 0;
  UINT32 C = Ecx != NULL ? *Ecx : 0;
  UINT32 D = Edx != NULL ? *Edx : 0;
  UINT32 S = Esi != NULL ? *Esi : 0;
  UINT32 I = Edi != NULL ? *Edi : 0;
  __asm__ __volatile__("getsec" : "+a"(A), "+b"(B), "+c"(C), "+d"(D), "+S"(S), "+D"(I) : : "memory");
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
  if (Esi != NULL) *Esi = S;
  if (Edi != NULL) *Edi = I;
}

VOID EFIAPI AsmReadIdtr(IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }
VOID EFIAPI AsmWriteIdtr(CONST IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("lidt %0" : : "m"(*Idtr) : "memory"); }

VOID EFIAPI EnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }
VOID EFIAPI DisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }
BOOLEAN EFIAPI GetInterruptState(VOID) { return (ReadFlags() & kInterruptFlag) != 0 ? TRUE : FALSE; }

BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID) {
  BOOLEAN Previous = GetInterruptState();
  DisableInterrupts();
  return Previous;
}

BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}

VOID EFIAPI CpuPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }
VOID EFIAPI CpuSleep(VOID) { __asm__ __volatile__("hlt" : : : "memory"); }

[[noreturn]] VOID EFIAPI CpuDeadLoop(VOID) {
  for (;;) {
    __asm__ __volatile__("pause" : : : "memory");
  }
}

}  // extern "C"
