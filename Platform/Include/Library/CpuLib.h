/** @file
  Processor instructions: MSRs, CPUID, control registers, caches, interrupts,
  GETSEC, the IDT base and halting. The host face answers them from the
  simulated processor; the firmware face executes them.
**/
#pragma once
#include <Base.h>

#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINTN Base;
} IA32_DESCRIPTOR;
#pragma pack(pop)

#ifdef __cplusplus
extern "C" {
#endif

UINT64 EFIAPI AsmReadMsr64(UINT32 Index);
UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value);
UINT64 EFIAPI AsmMsrOr64(UINT32 Index, UINT64 OrData);
UINT64 EFIAPI AsmMsrAnd64(UINT32 Index, UINT64 AndData);
UINT64 EFIAPI AsmMsrAndThenOr64(UINT32 Index, UINT64 AndData, UINT64 OrData);
UINT32 EFIAPI AsmReadMsr32(UINT32 Index);
UINT32 EFIAPI AsmWriteMsr32(UINT32 Index, UINT32 Value);

// Any output pointer may be NULL. Returns Index.
UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

UINTN EFIAPI AsmReadCr0(VOID);
UINTN EFIAPI AsmReadCr2(VOID);
UINTN EFIAPI AsmReadCr3(VOID);
UINTN EFIAPI AsmReadCr4(VOID);
UINTN EFIAPI AsmWriteCr0(UINTN Value);
UINTN EFIAPI AsmWriteCr2(UINTN Value);
UINTN EFIAPI AsmWriteCr3(UINTN Value);
UINTN EFIAPI AsmWriteCr4(UINTN Value);

UINT64 EFIAPI AsmReadTsc(VOID);
VOID EFIAPI AsmInvd(VOID);
VOID EFIAPI AsmWbinvd(VOID);

// GETSEC: EAX selects the leaf; every register is both input and output.
VOID EFIAPI AsmGetSec(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
// GETSEC with ESI and EDI as well (ENTERACCS passes the module's function in
// ESI). Any pointer may be NULL (the register is then 0 in and discarded out).
VOID EFIAPI AsmGetSecEx(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx, UINT32 *Esi, UINT32 *Edi);

VOID EFIAPI AsmReadIdtr(IA32_DESCRIPTOR *Idtr);
VOID EFIAPI AsmWriteIdtr(CONST IA32_DESCRIPTOR *Idtr);

VOID EFIAPI EnableInterrupts(VOID);
VOID EFIAPI DisableInterrupts(VOID);
BOOLEAN EFIAPI GetInterruptState(VOID);
BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID);
BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState);

VOID EFIAPI CpuPause(VOID);
// Halts until the next interrupt (HLT).
VOID EFIAPI CpuSleep(VOID);
// Spins forever. On the host, simulated time keeps running so devices can act.
[[noreturn]] VOID EFIAPI CpuDeadLoop(VOID);

#ifdef __cplusplus
}
#endif
