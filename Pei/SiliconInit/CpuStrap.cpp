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

namespace {

constexpr UINT32 kEarlyPowerOn = 0xEC;
constexpr UINT32 MSR_FLEX_RATIO = 0x194;
constexpr UINT32 MSR_FEATURE_CONTROL = 0x3A;
constexpr UINT32 kCpuidVmx = BIT5;  // leaf 1 ECX

constexpr UINT8 kWarm = 1, kCold = 3;

UINT32 Flag(UINT32 Flags, UINT32 Bit) { return (Flags >> Bit) & 1u; }

}  // namespace

EFI_STATUS AccessEarlyPowerOnConfig(UINT32 Operation, UINT32 *Value) {
  UINT32 Pwrm = 0;
  if (Operation > 1) return EFI_SUCCESS;
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(GetPwrmBase(&Pwrm)) || Pwrm == 0) return EFI_UNSUPPORTED;
  UINTN Address = (UINTN)Pwrm + kEarlyPowerOn;
  UINT32 Current = MmioRead32(Address);
  if (Operation == 0) {
    if (Current == 0xFFFFFFFFu) return EFI_UNSUPPORTED;
    *Value = Current & 3u;
  } else {
    MmioWrite32(Address, (Current & ~3u) | (*Value & 3u));
  }
  return EFI_SUCCESS;
}

UINT8 CheckVmxLock(BOOLEAN VmxRequested) {
  UINT32 Ecx = 0;
  AsmCpuid(1, nullptr, nullptr, &Ecx, nullptr);
  if ((Ecx & kCpuidVmx) == 0) return 0;
  UINT64 Control = AsmReadMsr64(MSR_FEATURE_CONTROL);
  if ((Control & BIT0) == 0) return 0;
  BOOLEAN VmxOn = (Control & BIT2) != 0;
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
    UINT16 Old = Strap;
    // Hyper-threading: strap bit 0 set means off.
    UINT32 Ebx = 0;
    AsmCpuidEx(0x0B, 0, nullptr, &Ebx, nullptr, nullptr);
    if ((Ebx & 0xFFFF) > 1) {
      if ((Strap & 1u) == Flag(Flags, 0)) {
        Strap = (UINT16)((Strap & ~1u) | (Flag(Flags, 0) ^ 1u));
        Kind |= kWarm;
      }
    } else {
      Strap |= 1u;
      Flags &= ~BIT0;
      Block[CPU_STRAP_CONFIG_FLAGS] &= (UINT8)~BIT0;
    }
    // Active cores: strap bits 1-3 from policy bits 4-6.
    UINT16 Cores = (UINT16)((Flags >> 4) & 7u);
    if (((Strap >> 1) & 7u) != Cores) {
      Strap = (UINT16)((Strap & ~(7u << 1)) | (Cores << 1));
      Kind |= kCold;
    }
    // Self-test: strap bit 5 from policy bit 10.
    if (((Strap >> 5) & 1u) != Flag(Flags, 10)) {
      Strap = (UINT16)((Strap & ~BIT5) | (Flag(Flags, 10) << 5));
      Kind |= kWarm;
    }
    // Flex ratio, only where the processor allows the override.
    UINT64 FlexControl = AsmReadMsr64(MSR_FLEX_RATIO);
    if (FlexControl & BIT16) {
      UINT16 Wanted = Flag(Flags, 1) ? (UINT16)(FlexRatio & 0x3F) : 0;
      if (((Strap >> 6) & 0x3Fu) != Wanted) {
        AsmWriteMsr64(MSR_FLEX_RATIO, (FlexControl & ~0xFF00ull) | ((UINT64)Wanted << 8) | BIT16);
        Strap = (UINT16)((Strap & ~(0x3Fu << 6)) | (Wanted << 6));
        Kind |= kWarm;
      }
    }
    UINT16 Bit12 = ((Flags >> 2) & 3u) != 0 ? 1 : 0;
    if (((Strap >> 12) & 1u) != Bit12) {
      Strap = (UINT16)((Strap & ~BIT12) | (Bit12 << 12));
      Kind |= kWarm;
    }
    if (((Strap >> 13) & 1u) != Flag(Flags, 9)) {
      Strap = (UINT16)((Strap & ~BIT13) | (Flag(Flags, 9) << 13));
      Kind |= kWarm;
    }
    (void)Old;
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
