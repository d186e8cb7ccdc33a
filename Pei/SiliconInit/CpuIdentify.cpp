/** @file
  Processor identification, SSE enable, the APIC id and the processor-reserved
  memory range.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/CpuLib.h>
#include <Library/PciExpressLib.h>
#include <Register/HostBridgeRegs.h>

namespace {

// Identifies the processor and sets up a few of its registers through CPUID, PCI Express
// configuration reads, control registers and MSRs. The signature from the CPUID version leaf is
// masked into family-model and stepping, and the family-model is then paired with the host bridge
// device id to look up a SKU. Nothing is cached, so each call reads the hardware again.
// ProgramPrmrr stands apart: it checks support, validates the range, and then writes a base/mask
// pair that it locks.
struct SkuEntry {
  UINT32 FamilyModel;
  UINT16 DeviceId;
  CPU_SKU Sku;
};

// Board differences as data: family-model and host-bridge device id -> SKU.
constexpr SkuEntry kSkuTable[] = {
    {0x406E0, 0x1904, CpuSkuUlt},     {0x406E0, 0x5904, CpuSkuUlt},     {0x406E0, 0x190C, CpuSkuUlx},
    {0x406E0, 0x1924, CpuSkuUlx},     {0x406E0, 0x590C, CpuSkuUlx},     {0x806E0, 0x5904, CpuSkuUlt},
    {0x806E0, 0x5914, CpuSkuUlt},     {0x806E0, 0x590C, CpuSkuUlx},     {0x506E0, 0x190F, CpuSkuDesktop},
    {0x506E0, 0x191F, CpuSkuDesktop}, {0x506E0, 0x3E1F, CpuSkuDesktop}, {0x506E0, 0x3EC2, CpuSkuDesktop},
    {0x506E0, 0x3EC6, CpuSkuDesktop}, {0x506E0, 0x3ECA, CpuSkuDesktop}, {0x506E0, 0x590F, CpuSkuDesktop},
    {0x506E0, 0x591F, CpuSkuDesktop}, {0x506E0, 0x1900, CpuSkuHalo},    {0x506E0, 0x1908, CpuSkuHalo},
    {0x506E0, 0x1910, CpuSkuHalo},    {0x506E0, 0x1918, CpuSkuHalo},    {0x506E0, 0x5900, CpuSkuHalo},
    {0x506E0, 0x5908, CpuSkuHalo},    {0x506E0, 0x5910, CpuSkuHalo},    {0x506E0, 0x5918, CpuSkuHalo},
    {0x906E0, 0x3E1F, CpuSkuDesktop}, {0x906E0, 0x3EC2, CpuSkuDesktop}, {0x906E0, 0x3EC6, CpuSkuDesktop},
    {0x906E0, 0x3ECA, CpuSkuDesktop}, {0x906E0, 0x590F, CpuSkuDesktop}, {0x906E0, 0x591F, CpuSkuDesktop},
    {0x906E0, 0x5900, CpuSkuHalo},    {0x906E0, 0x5908, CpuSkuHalo},    {0x906E0, 0x5910, CpuSkuHalo},
    {0x906E0, 0x5918, CpuSkuHalo},
};

constexpr UINTN kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);
// Physical address width when CPUID does not report one.
constexpr UINT32 kDefaultAddressBits = 36;

UINT32 Signature() {
  UINT32 Eax = 0;
  AsmCpuid(Cpuid::kLeafVersion, &Eax, nullptr, nullptr, nullptr);
  return Eax;
}

}  // namespace

UINT32 EFIAPI GetCpuFamilyModel(VOID) { return Signature() & Cpuid::kSignatureFamilyModelMask; }

UINT32 EFIAPI GetCpuStepping(VOID) { return Signature() & Cpuid::kSignatureSteppingMask; }

// Both keys must match one entry: 0x906E0 with 0x5910 gives CpuSkuHalo, while 0x806E0 with 0x1904
// has no entry and gives CpuSkuUnknown, which callers must handle.
CPU_SKU EFIAPI GetCpuSku(VOID) {
  UINT32 FamilyModel = GetCpuFamilyModel();
  UINT16 DeviceId = PciExpressRead16(kHostBridge + HostBridgeRegs::kDeviceId);
  for (const SkuEntry &E : kSkuTable) {
    if (E.FamilyModel == FamilyModel && E.DeviceId == DeviceId) return E.Sku;
  }
  return CpuSkuUnknown;
}

UINT64 GetMchBar(VOID) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  UINT64 Value = PciExpressRead32(kHostBridge + HostBridgeRegs::kMchBar) |
                 ((UINT64)PciExpressRead32(kHostBridge + HostBridgeRegs::kMchBarHigh) << 32);
  // Widening the enable bit before inverting it keeps the upper 32 address bits in the mask.
  return Value & ~(UINT64)HostBridgeRegs::kBarEnable;
}

// CPUID answers for the processor that executes it, so the result belongs to the caller's own
// thread.
UINT32 GetApicId(VOID) {
  UINT32 Ebx = 0;
  AsmCpuid(Cpuid::kLeafVersion, nullptr, &Ebx, nullptr, nullptr);
  return Ebx >> Cpuid::kApicIdShift;
}

VOID EnableSse(VOID) {
  UINT32 Edx = 0;
  AsmCpuid(Cpuid::kLeafVersion, nullptr, nullptr, nullptr, &Edx);
  // Without SSE2 both control registers stay untouched; setting CR4 bits that a processor lacks
  // faults.
  if ((Edx & Cpuid::kVersionEdxSse2) == 0) return;
  AsmWriteCr0(AsmReadCr0() | ControlRegs::kCr0MonitorCoprocessor);
  AsmWriteCr4(AsmReadCr4() | ControlRegs::kCr4OsFxsr | ControlRegs::kCr4OsXmmExceptions);
}

BOOLEAN IsPrmrrSupported(VOID) { return (AsmReadMsr64(CpuMsr::kMtrrCap) & CpuMsr::kMtrrCapPrmrr) != 0; }

VOID EFIAPI ProgramPrmrr(UINT32 Base, UINT32 Size) {
  if (!IsPrmrrSupported()) return;
  BOOLEAN Locked = (AsmReadMsr64(CpuMsr::kPrmrrMask) & CpuMsr::kPrmrrMaskLock) != 0;
  // A size that is not a power of two, or a base not aligned to it, can't be
  // described by a base/mask pair: treat it like an absent range (locked, not
  // valid) rather than program a mask that covers the wrong memory.
  BOOLEAN Describable = Size != 0 && (Size & (Size - 1)) == 0 && (Base & (Size - 1)) == 0;
  // For example, base 0x80100000 with size 0x200000 fails because base & 0x1FFFFF leaves 0x100000.
  if (!Describable) {
    if (!Locked) AsmWriteMsr64(CpuMsr::kPrmrrMask, CpuMsr::kPrmrrMaskLock);
    return;
  }
  UINT32 Width = kDefaultAddressBits;
  UINT32 MaxExtended = 0;
  AsmCpuid(Cpuid::kLeafExtendedMax, &MaxExtended, nullptr, nullptr, nullptr);
  if (MaxExtended > Cpuid::kLeafExtendedMax) {
    UINT32 Eax = 0;
    AsmCpuid(Cpuid::kLeafAddressSizes, &Eax, nullptr, nullptr, nullptr);
    Width = Eax & Cpuid::kAddressWidthMask;
  }
  // A shift by 64 would be undefined, so the width is capped.
  if (Width > 63) Width = 63;
  // With width 39 and size 0x100000 the mask is 0x7FFFF00000.
  UINT64 Mask = ((1ull << Width) - 1) & ~0xFFFull & ~((UINT64)Size - 1);
  if (Locked) return;
  // The base goes first, because the mask write also sets the lock and valid bits.
  AsmWriteMsr64(CpuMsr::kPrmrrBase, Base);
  AsmWriteMsr64(CpuMsr::kPrmrrMask, Mask | CpuMsr::kPrmrrMaskLock | CpuMsr::kPrmrrMaskValid);
}
