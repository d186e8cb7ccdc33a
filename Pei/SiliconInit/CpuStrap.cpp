/** @file
  Processor soft strap and early power-on configuration: settings that take
  effect only from reset are compared with the policy, rewritten when they
  differ and applied by one reset.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Register/CpuStrapRegs.h>

namespace {


constexpr UINT8 kWarm = 1, kCold = 3;

UINT32 Flag(UINT32 Flags, UINT32 Bit) { return (Flags >> Bit) & 1u; }

using namespace CpuStrapRegs;

UINT32 StrapField(UINT16 Strap, StrapFieldLayout Field) { return ((UINT32)Strap >> Field.Shift) & Field.Mask; }

// Puts Value into the field; TRUE when that changed the strap.
BOOLEAN SetStrapField(UINT16 *Strap, StrapFieldLayout Field, UINT32 Value) {
  if (StrapField(*Strap, Field) == Value) return FALSE;
  *Strap = (UINT16)((*Strap & ~(Field.Mask << Field.Shift)) | ((Value & Field.Mask) << Field.Shift));
  return TRUE;
}

}  // namespace

EFI_STATUS AccessEarlyPowerOnConfig(UINT32 Operation, UINT32 *Value) {
  UINT32 Pwrm = 0;
  if (Operation > 1) return EFI_SUCCESS;
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(GetPwrmBase(&Pwrm)) || Pwrm == 0) return EFI_UNSUPPORTED;
  UINTN Address = (UINTN)Pwrm + CpuStrapRegs::kPwrmEarlyPowerOn;
  UINT32 Current = MmioRead32(Address);
  if (Operation == 0) {
    if (Current == CpuStrapRegs::kAbsent) return EFI_UNSUPPORTED;
    *Value = Current & CpuStrapRegs::kEarlyPowerOnMask;
  } else {
    MmioWrite32(Address, (Current & ~CpuStrapRegs::kEarlyPowerOnMask) | (*Value & CpuStrapRegs::kEarlyPowerOnMask));
  }
  return EFI_SUCCESS;
}

UINT8 CheckVmxLock(BOOLEAN VmxRequested) {
  UINT32 Ecx = 0;
  AsmCpuid(Cpuid::kLeafVersion, nullptr, nullptr, &Ecx, nullptr);
  if ((Ecx & Cpuid::kVersionEcxVmx) == 0) return 0;
  UINT64 Control = AsmReadMsr64(CpuMsr::kFeatureControl);
  if ((Control & CpuMsr::kFeatureControlLock) == 0) return 0;
  BOOLEAN VmxOn = (Control & CpuMsr::kFeatureControlVmxOutsideSmx) != 0;
  return VmxOn != (VmxRequested != FALSE) ? kCold : 0;
}

EFI_STATUS CpuStrapPreMemInit(VOID *PolicyTable) {
  PostCode(0x0C0A);
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) {
    AccessCpuStrapOverride(CPU_STRAP_LOCK, NULL);
    return EFI_SUCCESS;
  }

  UINT8 *Block = NULL;
  if (PolicyTable == NULL ||
      EFI_ERROR(LookupPolicyBlock(PolicyTable, &gCpuStrapPreMemConfigGuid, reinterpret_cast<VOID **>(&Block)))) {
    Block = NULL;
  }
  // A block too short to hold the fields read here counts as missing.
  if (Block != NULL && reinterpret_cast<const POLICY_BLOCK_HEADER *>(Block)->BlockSize < CPU_STRAP_CONFIG_MIN_SIZE) {
    Block = NULL;
  }
  // Without the block the step has nothing to compare: only the lock is applied.
  if (Block == NULL) {
    AccessCpuStrapOverride(CPU_STRAP_LOCK, NULL);
    PostCode(0x0C14);
    return EFI_SUCCESS;
  }
  UINT32 Flags = (UINT32)Block[CPU_STRAP_CONFIG_FLAGS] | ((UINT32)Block[CPU_STRAP_CONFIG_FLAGS + 1] << 8) |
                 ((UINT32)Block[CPU_STRAP_CONFIG_FLAGS + 2] << 16) | ((UINT32)Block[CPU_STRAP_CONFIG_FLAGS + 3] << 24);
  UINT8 FlexRatio = Block[CPU_STRAP_CONFIG_FLEX_RATIO];
  UINT8 Kind = 0;

  UINT16 Strap = 0;
  if (!EFI_ERROR(AccessCpuStrapOverride(CPU_STRAP_GET, &Strap))) {
    // Hyper-threading: the strap bit set means off.
    UINT32 Ebx = 0;
    AsmCpuidEx(Cpuid::kLeafTopology, 0, nullptr, &Ebx, nullptr, nullptr);
    if ((Ebx & Cpuid::kTopologyThreadsMask) > 1) {
      if (SetStrapField(&Strap, kStrapHyperThreadingOff, Flag(Flags, 0) ^ 1u)) Kind |= kWarm;
    } else {
      SetStrapField(&Strap, kStrapHyperThreadingOff, 1);
      Flags &= ~BIT0;
      Block[CPU_STRAP_CONFIG_FLAGS] &= (UINT8)~BIT0;
    }
    // Active cores from policy bits 4-6.
    if (SetStrapField(&Strap, kStrapActiveCores, (Flags >> 4) & 7u)) Kind |= kCold;
    // Self-test from policy bit 10.
    if (SetStrapField(&Strap, kStrapSelfTest, Flag(Flags, 10))) Kind |= kWarm;
    // Flex ratio, only where the processor allows the override.
    UINT64 FlexControl = AsmReadMsr64(CpuMsr::kFlexRatio);
    if (FlexControl & CpuMsr::kFlexRatioEnable) {
      UINT16 Wanted = Flag(Flags, 1) ? (UINT16)(FlexRatio & kStrapFlexRatio.Mask) : 0;
      if (StrapField(Strap, kStrapFlexRatio) != Wanted) {
        AsmWriteMsr64(CpuMsr::kFlexRatio, (FlexControl & ~CpuMsr::kFlexRatioMask) |
                                              ((UINT64)Wanted << CpuMsr::kFlexRatioShift) | CpuMsr::kFlexRatioEnable);
        SetStrapField(&Strap, kStrapFlexRatio, Wanted);
        Kind |= kWarm;
      }
    }
    if (SetStrapField(&Strap, kStrapBit12, ((Flags >> 2) & 3u) != 0 ? 1 : 0)) Kind |= kWarm;
    if (SetStrapField(&Strap, kStrapBit13, Flag(Flags, 9))) Kind |= kWarm;
    if (Kind != 0 && EFI_ERROR(AccessCpuStrapOverride(CPU_STRAP_SET, &Strap))) Kind = 0;
  }

  UINT32 WantedPowerOn = (Flags >> 7) & 3u;
  CPU_SKU Sku = GetCpuSku();
  if (!((Sku == CpuSkuUlt || Sku == CpuSkuUlx) && WantedPowerOn == 1)) {
    UINT32 Current = 0;
    if (!EFI_ERROR(AccessEarlyPowerOnConfig(0, &Current)) && Current != WantedPowerOn) {
      if (!EFI_ERROR(AccessEarlyPowerOnConfig(1, &WantedPowerOn))) Kind = kCold;
    }
  }

  Kind |= CheckVmxLock(Flag(Flags, 11) != 0);
  if (Kind != 0) {
    PostCode(0x0C13);
    RequestSettingReset(Kind);  // returns only when the attempts are used up
  }
  AccessCpuStrapOverride(CPU_STRAP_LOCK, NULL);
  PostCode(0x0C14);
  return EFI_SUCCESS;
}
