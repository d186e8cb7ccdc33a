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
#include <Register/AcpiIoRegs.h>
#include <Register/LocalApicRegs.h>
#include <Register/PmcRegs.h>

namespace {

using namespace LocalApicRegs;

// Physical address bits 32-38 of a variable-range mask: the launch maps the
// module with masks that cover the processor's whole 39-bit space.
constexpr UINT64 kMtrrMaskHigh = 0x7Full << 32;
constexpr UINT16 kDefaultAcpiBase = AddressMap::kPchAcpiBaseDefault;
constexpr UINT16 kPmTimerOffset = AcpiIoRegs::kPmTimer;
constexpr UINT32 kPmTimerMask = AcpiIoRegs::kPmTimerMask;  // the counter is at least 24 bits wide
// 0:31.2 register 0xAC as an address for the configuration ports (bit 31: enable).
constexpr UINT32 kPmcGlobalResetControlByIoPorts = 0x80000000u | (31u << 11) | (2u << 8) | PmcRegs::kGlobalResetControl;
constexpr UINT32 kTicksPerUnit = 4;           // four 3.58 MHz ticks, about 1.1 us
// A timer that has not moved for this many reads is not decoded (or stopped):
// the wait gives up rather than spin for ever.
constexpr UINT32 kStuckTimerReads = 1000;

// The launch's waits run on the ACPI power-management timer, which needs no
// memory and no calibration. Its port travels down the launch as an argument:
// this code runs in place from flash, where a module global cannot be written.
UINT32 ReadPmTimer(UINT16 PmTimerPort) { return IoRead32(PmTimerPort) & kPmTimerMask; }

// Waits Units wait units or until Done() holds; TRUE when it held.
template <class Condition> BOOLEAN WaitUnitsUntil(UINT16 PmTimerPort, UINT32 Units, Condition Done) {
  UINT64 Wanted = (UINT64)Units * kTicksPerUnit;
  UINT64 Elapsed = 0;
  UINT32 Last = ReadPmTimer(PmTimerPort);
  UINT32 Still = 0;
  for (;;) {
    if (Done()) return TRUE;
    if (Elapsed >= Wanted) return FALSE;
    UINT32 Now = ReadPmTimer(PmTimerPort);
    UINT32 Delta = (Now - Last) & kPmTimerMask;
    Last = Now;
    if (Delta == 0) {
      if (++Still >= kStuckTimerReads) return FALSE;
    } else {
      Still = 0;
      Elapsed += Delta;
    }
  }
}

VOID WaitUnits(UINT16 PmTimerPort, UINT32 Units) {
  WaitUnitsUntil(PmTimerPort, Units, [] { return FALSE; });
}

// Waits up to Units for the ICR to go idle.
VOID WaitIcrIdle(UINT16 PmTimerPort, UINT32 ApicBase, UINT32 Units) {
  WaitUnitsUntil(PmTimerPort, Units, [ApicBase] { return (MmioRead32(ApicBase + kIcrLow) & kIcrDeliveryPending) == 0; });
}

// Block sizes that map [Base, Base + Length) write-back, as the launch
// programs them: the largest naturally aligned power of two that fits.
UINT64 NextMtrrBlock(UINT64 Base, UINT64 Length) {
  UINT64 Block = Base == 0 ? (1ull << 32) : (Base & (0 - Base));
  if (Block > Length) {
    Block = 1;
    while ((Block << 1) <= Length) Block <<= 1;
  }
  return Block;
}

UINT64 AcmMapLength(UINT32 AcmBytes) { return ((UINT64)AcmBytes + 0xFFF) & ~0xFFFull; }

UINT32 MtrrPairsNeeded(UINT64 Base, UINT64 Length) {
  UINT32 Pairs = 0;
  while (Length != 0) {
    UINT64 Block = NextMtrrBlock(Base, Length);
    Base += Block;
    Length -= Block;
    Pairs++;
  }
  return Pairs;
}

UINT32 VariableMtrrCount() { return (UINT32)(AsmReadMsr64(CpuMsr::kMtrrCap) & CpuMsr::kMtrrCapVariableCount); }

UINT32 XApicBase() { return (UINT32)(AsmReadMsr64(CpuMsr::kApicBase) & CpuMsr::kApicBaseAddressMask); }

VOID PrepareCacheForAcm(UINT32 AcmBase, UINT32 AcmBytes) {
  MmioWrite32(XApicBase() + kSpuriousVector, kSpuriousEnabledVectorFF);
  AsmWriteCr0((AsmReadCr0() | ControlRegs::kCr0CacheDisable | ControlRegs::kCr0NumericError) &
              ~ControlRegs::kCr0NotWriteThrough);
  AsmInvd();
  AsmWriteMsr64(CpuMsr::kMtrrDefType, 0);
  if ((AsmReadMsr64(CpuMsr::kNoEvictStatus) & CpuMsr::kNoEvictStatusUnused) == 0) {
    AsmMsrAnd64(CpuMsr::kNoEvictMode, ~CpuMsr::kNoEvictModeRun);
    AsmMsrAnd64(CpuMsr::kNoEvictMode, ~CpuMsr::kNoEvictModeSetup);
    AsmInvd();
  }
  UINT32 Pairs = VariableMtrrCount();
  for (UINT32 N = 0; N < Pairs; N++) {
    AsmWriteMsr64(CpuMsr::MtrrPhysBase(N), 0);
    AsmWriteMsr64(CpuMsr::MtrrPhysMask(N), 0);
  }
  UINT64 Base = AcmBase;
  UINT64 Length = AcmMapLength(AcmBytes);
  // Never more pairs than the processor has (LaunchBiosAcm refuses a module
  // that would need more before anything is torn down).
  for (UINT32 N = 0; Length != 0 && N < Pairs; N++) {
    UINT64 Block = NextMtrrBlock(Base, Length);
    AsmWriteMsr64(CpuMsr::MtrrPhysMask(N), kMtrrMaskHigh | ((~(Block - 1) | CpuMsr::kMtrrMaskValid) & 0xFFFFFFFFull));
    AsmWriteMsr64(CpuMsr::MtrrPhysBase(N), Base | CpuMsr::kMtrrTypeWriteBack);
    Base += Block;
    Length -= Block;
  }
  AsmWriteMsr64(CpuMsr::kMtrrDefType, CpuMsr::kMtrrDefTypeEnable);
  AsmWriteCr0(AsmReadCr0() & ~ControlRegs::kCr0CacheDisable);
}

VOID ClearMachineCheckBanks(VOID) {
  UINT32 Eax = GetSecLeaf::kCapabilities, Ebx = 0, Ecx = 0, Edx = 0;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  if ((Eax & GetSecLeaf::kCapsParameters) == 0) return;
  Eax = GetSecLeaf::kParameters;
  Ebx = 0;
  Ecx = 0;
  Edx = 0;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  for (UINT32 Msr = CpuMsr::kMcBankStatusFirst; Msr <= CpuMsr::kMcBankStatusLast; Msr += CpuMsr::kMcBankStride) {
    AsmWriteMsr64(Msr, 0);
  }
}

VOID ParkOtherProcessors(UINT16 PmTimerPort) {
  UINT32 Ebx = 0;
  AsmCpuid(Cpuid::kLeafVersion, nullptr, &Ebx, nullptr, nullptr);
  UINT32 Count = (Ebx >> Cpuid::kLogicalCountShift) & 0xFF;
  if (Count <= 1) return;
  UINT32 ApicBase = XApicBase();
  WaitIcrIdle(PmTimerPort, ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, kIcrInitAllOthers);
  WaitUnits(PmTimerPort, 10000);
  UINT32 Vector = (MmioRead32(AddressMap::kTxtPublicBase + TxtRegs::kMleJoinLow) >> TxtRegs::kMleJoinVectorShift) &
                  kIcrStartupVectorMask;
  UINT32 Sipi = kIcrStartupAllOthers | Vector;
  WaitIcrIdle(PmTimerPort, ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, Sipi);
  WaitUnits(PmTimerPort, 200);
  WaitIcrIdle(PmTimerPort, ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, Sipi);
  UINT8 Expected = (UINT8)(Count - 1);
  WaitUnitsUntil(PmTimerPort, 100000, [Expected] {
    return MmioRead8(AddressMap::kTxtPublicBase + TxtRegs::kMleJoinHigh) == Expected;
  });
  WaitIcrIdle(PmTimerPort, ApicBase, 200);
  MmioWrite32(ApicBase + kIcrLow, kIcrInitAllOthers);
  WaitUnits(PmTimerPort, 10000);
}

[[noreturn]] VOID EnterAcm(UINT32 AcmBase, UINT32 AcmBytes, UINT32 Function, UINT16 PmTimerPort) {
  UINT8 Low = IoRead8(AddressMap::kPostCodePort);
  IoWrite32(AddressMap::kPostCodePort, 0x11110000u | ((Function == 0 ? 0xA0u : 0xA7u) << 8) | Low);
  AsmWriteCr4(AsmReadCr4() | ControlRegs::kCr4DebuggingExtensions | ControlRegs::kCr4OsFxsr | ControlRegs::kCr4Smx);
  PrepareCacheForAcm(AcmBase, AcmBytes);
  ClearMachineCheckBanks();
  ParkOtherProcessors(PmTimerPort);
  DisableInterrupts();
  // The module's function number travels in ESI; EDX and EDI stay 0.
  UINT32 Eax = GetSecLeaf::kEnterAccs, Ebx = AcmBase, Ecx = AcmBytes, Edx = 0, Esi = Function, Edi = 0;
  AsmGetSecEx(&Eax, &Ebx, &Ecx, &Edx, &Esi, &Edi);
  // Control came back: nothing of PEI survives, reset the whole platform.
  // Through the configuration ports: the PCI Express window may be gone.
  IoWrite32(AddressMap::kPciConfigAddressPort, kPmcGlobalResetControlByIoPorts);
  IoWrite32(AddressMap::kPciConfigDataPort, IoRead32(AddressMap::kPciConfigDataPort) | PmcRegs::kGlobalResetEnable);
  IoWrite8(AddressMap::kResetControlPort, 0x00);
  IoWrite8(AddressMap::kResetControlPort, ResetControlRegs::kColdReset);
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
  IoAnd32(AcpiBase + AcpiIoRegs::kPm1Control, ~AcpiIoRegs::kSleepTypeField);
  MmioWrite32(AddressMap::kTxtPublicBase + TxtRegs::kMleJoinHigh, 0);
  MmioWrite32(AddressMap::kTxtPublicBase + TxtRegs::kAcmBaseScratch, Context->AcmBase);
  MmioWrite32(AddressMap::kTxtPublicBase + TxtRegs::kMleJoinLow, Context->ApStartup);
  if (Function != 0 && Function != 7) return EFI_SUCCESS;
  // Only a module that passed the checks of TxtInitContext is entered, and
  // only when the processor has the MTRR pairs to map all of it write-back:
  // once the launch starts there is no way back to PEI.
  if (Context->AcmBase == 0 || Context->AcmSize == 0) return EFI_UNSUPPORTED;
  if (MtrrPairsNeeded(Context->AcmBase, AcmMapLength(Context->AcmSize)) > VariableMtrrCount()) {
    return EFI_UNSUPPORTED;
  }
  UINT16 PmTimerPort = (UINT16)((AcpiBase != 0 ? AcpiBase : kDefaultAcpiBase) + kPmTimerOffset);
  EnterAcm(Context->AcmBase, Context->AcmSize, Function, PmTimerPort);
}
