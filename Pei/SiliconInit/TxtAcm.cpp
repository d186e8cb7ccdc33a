/** @file
  The BIOS ACM launch: hand-over registers, caches and MTRRs prepared so the
  module is the only write-back memory, machine-check banks cleared, the
  other processors parked, GETSEC[ENTERACCS]; a module that gives control
  back ends in a global reset.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PhysMemLib.h>
#include <Library/TimerLib.h>

namespace {

constexpr UINT32 MSR_APIC_BASE = 0x1B;
constexpr UINT32 MSR_MTRR_CAP = 0xFE;
constexpr UINT32 MSR_MTRR_DEF_TYPE = 0x2FF;
constexpr UINT32 MSR_NO_EVICT_STATUS = 0x1F5;
constexpr UINT32 MSR_NO_EVICT_MODE = 0x2E0;
constexpr UINT32 MSR_MTRR_PHYS_BASE0 = 0x200;
constexpr UINT32 kGetSecCapabilities = 0, kGetSecEnterAccs = 2, kGetSecParameters = 6;
constexpr UINT32 kIcrLow = 0x300, kIcrPending = BIT12;
constexpr UINT32 kInitAllOthers = 0x000C0500u, kSipiAllOthers = 0x000C0600u;

// One wait unit is about 1.1 us (four ticks of the 3.58 MHz PM timer).
VOID WaitUnits(UINT32 Units) { MicroSecondDelay(Units); }

// Waits up to Units for the ICR to go idle.
VOID WaitIcrIdle(UINT32 ApicBase, UINT32 Units) {
  for (UINT32 I = 0; I < Units; I++) {
    if ((MmioRead32(ApicBase + kIcrLow) & kIcrPending) == 0) return;
    WaitUnits(1);
  }
}

VOID PrepareCacheForAcm(UINT32 AcmBase, UINT32 AcmBytes) {
  UINT32 ApicBase = (UINT32)(AsmReadMsr64(MSR_APIC_BASE) & 0xFFFFF000u);
  MmioWrite32(ApicBase + 0xF0, 0x1FF);
  AsmWriteCr0((AsmReadCr0() | BIT30 | BIT5) & ~(UINTN)BIT29);
  AsmInvd();
  AsmWriteMsr64(MSR_MTRR_DEF_TYPE, 0);
  if ((AsmReadMsr64(MSR_NO_EVICT_STATUS) & BIT10) == 0) {
    AsmMsrAnd64(MSR_NO_EVICT_MODE, ~(UINT64)BIT1);
    AsmMsrAnd64(MSR_NO_EVICT_MODE, ~(UINT64)BIT0);
    AsmInvd();
  }
  UINT32 Pairs = (UINT32)(AsmReadMsr64(MSR_MTRR_CAP) & 0xFF);
  for (UINT32 N = 0; N < Pairs; N++) {
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * N, 0);
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * N + 1, 0);
  }
  UINT64 Base = AcmBase;
  UINT64 Length = ((UINT64)AcmBytes + 0xFFF) & ~0xFFFull;
  // Never more pairs than the processor has: a module that would need more
  // is left partly uncached (the module then fails its own checks).
  for (UINT32 N = 0; Length != 0 && N < Pairs; N++) {
    UINT64 Block = Base == 0 ? (1ull << 32) : (Base & (0 - Base));
    if (Block > Length) {
      Block = 1;
      while ((Block << 1) <= Length) Block <<= 1;
    }
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * N + 1, (0x7Full << 32) | ((~(Block - 1) | 0x800) & 0xFFFFFFFFull));
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * N, Base | 6);
    Base += Block;
    Length -= Block;
  }
  AsmWriteMsr64(MSR_MTRR_DEF_TYPE, 0x800);
  AsmWriteCr0(AsmReadCr0() & ~(UINTN)BIT30);
}

VOID ClearMachineCheckBanks(VOID) {
  UINT32 Eax = kGetSecCapabilities, Ebx = 0, Ecx = 0, Edx = 0;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  if ((Eax & BIT6) == 0) return;
  Eax = kGetSecParameters;
  Ebx = 0;
  Ecx = 0;
  Edx = 0;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  for (UINT32 Msr = 0x401; Msr <= 0x411; Msr += 4) AsmWriteMsr64(Msr, 0);
}

VOID ParkOtherProcessors(VOID) {
  UINT32 Ebx = 0;
  AsmCpuid(1, nullptr, &Ebx, nullptr, nullptr);
  UINT32 Count = (Ebx >> 16) & 0xFF;
  if (Count <= 1) return;
  UINT32 ApicBase = (UINT32)(AsmReadMsr64(MSR_APIC_BASE) & 0xFFFFF000u);
  WaitIcrIdle(ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, kInitAllOthers);
  WaitUnits(10000);
  UINT32 Sipi = kSipiAllOthers | ((MmioRead32(TXT_PUBLIC_BASE + TXT_MLE_JOIN_LOW) >> 12) & 0xFF);
  WaitIcrIdle(ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, Sipi);
  WaitUnits(200);
  WaitIcrIdle(ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, Sipi);
  for (UINT32 I = 0; I < 100000; I++) {
    if (MmioRead8(TXT_PUBLIC_BASE + TXT_MLE_JOIN_HIGH) == (UINT8)(Count - 1)) break;
    WaitUnits(1);
  }
  WaitIcrIdle(ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, kInitAllOthers);
  WaitUnits(10000);
}

[[noreturn]] VOID EnterAcm(UINT32 AcmBase, UINT32 Function) {
  UINT8 Low = IoRead8(0x80);
  IoWrite32(0x80, 0x11110000u | ((Function == 0 ? 0xA0u : 0xA7u) << 8) | Low);
  AsmWriteCr4(AsmReadCr4() | BIT3 | BIT9 | BIT14);
  UINT32 AcmBytes = PhysRead32((UINT64)AcmBase + 24) * 4;
  PrepareCacheForAcm(AcmBase, AcmBytes);
  ClearMachineCheckBanks();
  ParkOtherProcessors();
  DisableInterrupts();
  // The function number travels in the function-parameter register (EDX here).
  UINT32 Eax = kGetSecEnterAccs, Ebx = AcmBase, Ecx = AcmBytes, Edx = Function;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  // Control came back: nothing of PEI survives, reset the whole platform.
  IoWrite32(0xCF8, 0x8000FAACu);
  IoWrite32(0xCFC, IoRead32(0xCFC) | BIT20);
  IoWrite8(0xCF9, 0x00);
  IoWrite8(0xCF9, 0x0E);
  DisableInterrupts();
  for (;;) CpuSleep();
}

}  // namespace

EFI_STATUS LaunchBiosAcm(TXT_CONTEXT *Context, UINT32 Function) {
  VOID *Policy = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Policy);
  if (EFI_ERROR(Status)) return Status;
  if (Context == NULL || Context->Hob == NULL) return EFI_INVALID_PARAMETER;
  UINT16 AcpiBase = (UINT16)(Context->Hob->Flags & TXT_INFO_FLAG_ACPI_BASE_MASK);
  IoAnd32(AcpiBase + 4, ~(UINT32)(BIT10 | BIT11 | BIT12));
  MmioWrite32(TXT_PUBLIC_BASE + TXT_MLE_JOIN_HIGH, 0);
  MmioWrite32(TXT_PUBLIC_BASE + TXT_ACM_BASE_SCRATCH, Context->AcmBase);
  MmioWrite32(TXT_PUBLIC_BASE + TXT_MLE_JOIN_LOW, Context->ApStartup);
  if (Function != 0 && Function != 7) return EFI_SUCCESS;
  // Only a module that passed the checks of TxtInitContext is entered.
  if (Context->AcmBase == 0 || Context->AcmSize == 0) return EFI_UNSUPPORTED;
  EnterAcm(Context->AcmBase, Function);
}
