/** @file
  Processor instructions answered by the simulated processor.
**/
#include <Library/CpuLib.h>
#include <HostMachine.h>

extern "C" {

// Answers processor instructions by passing them to host calls, so firmware code runs against the
// simulated processor's state. The MSR helpers below all come down to this read and the write
// after it: the OR and AND forms read, change the value and write it back as two separate host
// calls. The write helpers return the value they were given, not one read back.
UINT64 EFIAPI AsmReadMsr64(UINT32 Index) { return HostMsrRead(Index); }
UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value) { HostMsrWrite(Index, Value); return Value; }
UINT64 EFIAPI AsmMsrOr64(UINT32 Index, UINT64 OrData) { return AsmWriteMsr64(Index, AsmReadMsr64(Index) | OrData); }
UINT64 EFIAPI AsmMsrAnd64(UINT32 Index, UINT64 AndData) {
  return AsmWriteMsr64(Index, AsmReadMsr64(Index) & AndData);
}
// The mask is applied first, so a bit in OrData ends up set even if AndData clears it: 0xF0 with
// AndData 0x3C and OrData 0x01 gives 0x30, then 0x31.
UINT64 EFIAPI AsmMsrAndThenOr64(UINT32 Index, UINT64 AndData, UINT64 OrData) {
  return AsmWriteMsr64(Index, (AsmReadMsr64(Index) & AndData) | OrData);
}
// The register is read whole and its upper 32 bits are dropped.
UINT32 EFIAPI AsmReadMsr32(UINT32 Index) { return UINT32(AsmReadMsr64(Index)); }
// Value is widened with zeros, so this write also clears the upper 32 bits of the register.
UINT32 EFIAPI AsmWriteMsr32(UINT32 Index, UINT32 Value) { AsmWriteMsr64(Index, Value); return Value; }

UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // The host fills a local array, which lets a caller pass NULL for any register it does not need.
  UINT32 Regs[4];
  HostCpuid(Index, SubIndex, Regs);
  if (Eax != NULL) *Eax = Regs[0];
  if (Ebx != NULL) *Ebx = Regs[1];
  if (Ecx != NULL) *Ecx = Regs[2];
  if (Edx != NULL) *Edx = Regs[3];
  return Index;
}

UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

UINTN EFIAPI AsmReadCr0(VOID) { return UINTN(HostCrRead(0)); }
UINTN EFIAPI AsmReadCr2(VOID) { return UINTN(HostCrRead(2)); }
UINTN EFIAPI AsmReadCr3(VOID) { return UINTN(HostCrRead(3)); }
UINTN EFIAPI AsmReadCr4(VOID) { return UINTN(HostCrRead(4)); }
UINTN EFIAPI AsmWriteCr0(UINTN Value) { HostCrWrite(0, Value); return Value; }
UINTN EFIAPI AsmWriteCr2(UINTN Value) { HostCrWrite(2, Value); return Value; }
UINTN EFIAPI AsmWriteCr3(UINTN Value) { HostCrWrite(3, Value); return Value; }
UINTN EFIAPI AsmWriteCr4(UINTN Value) { HostCrWrite(4, Value); return Value; }

UINT64 EFIAPI AsmReadTsc(VOID) { return HostReadTsc(); }
VOID EFIAPI AsmInvd(VOID) { HostCacheOp(0); }
VOID EFIAPI AsmWbinvd(VOID) { HostCacheOp(1); }

VOID EFIAPI AsmGetSec(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // The registers are inputs as well as outputs: a NULL pointer sends 0 in and discards what comes
  // back.
  UINT32 Regs[4] = {Eax != NULL ? *Eax : 0, Ebx != NULL ? *Ebx : 0, Ecx != NULL ? *Ecx : 0, Edx != NULL ? *Edx : 0};
  HostGetSec(Regs);
  if (Eax != NULL) *Eax = Regs[0];
  if (Ebx != NULL) *Ebx = Regs[1];
  if (Ecx != NULL) *Ecx = Regs[2];
  if (Edx != NULL) *Edx = Regs[3];
}

VOID EFIAPI AsmGetSecEx(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx, UINT32 *Esi, UINT32 *Edi) {
  // This order fixes which register each Regs slot carries, both going in and coming out.
  UINT32 *Out[6] = {Eax, Ebx, Ecx, Edx, Esi, Edi};
  UINT32 Regs[6];
  for (int I = 0; I < 6; I++) Regs[I] = Out[I] != NULL ? *Out[I] : 0;
  HostGetSecEx(Regs);
  for (int I = 0; I < 6; I++) {
    if (Out[I] != NULL) *Out[I] = Regs[I];
  }
}

VOID EFIAPI AsmReadIdtr(IA32_DESCRIPTOR *Idtr) {
  if (Idtr == NULL) {
    return;
  }
  UINT64 Base = 0;
  UINT16 Limit = 0;
  HostGetIdtr(&Base, &Limit);
  Idtr->Base = UINTN(Base);
  Idtr->Limit = Limit;
}

VOID EFIAPI AsmWriteIdtr(CONST IA32_DESCRIPTOR *Idtr) {
  if (Idtr != NULL) {
    HostSetIdtr(Idtr->Base, Idtr->Limit);
  }
}

VOID EFIAPI EnableInterrupts(VOID) { HostSetInterruptState(TRUE); }
VOID EFIAPI DisableInterrupts(VOID) { HostSetInterruptState(FALSE); }
BOOLEAN EFIAPI GetInterruptState(VOID) { return HostGetInterruptState(); }
BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID) {
  // The state has to be read before it is switched off. Handing the result to SetInterruptState
  // afterwards restores it, so a nested section leaves interrupts off for the outer one.
  BOOLEAN Was = HostGetInterruptState();
  HostSetInterruptState(FALSE);
  return Was;
}
BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState) {
  HostSetInterruptState(InterruptState);
  // Returns the state just requested, not the previous one.
  return InterruptState;
}

// A pause takes a little time, so a spin on a flag that a device sets ends.
VOID EFIAPI CpuPause(VOID) { HostAdvanceNs(10); }
VOID EFIAPI CpuSleep(VOID) { HostCpuSleep(); }
VOID EFIAPI CpuDeadLoop(VOID) { HostDeadLoop(); }

} // extern "C"
