/** @file
  The system agent's pre-memory step: its register windows, its three GUID
  HOBs, the DMI link, the display scan, the integrated graphics device, the
  agent's overclocking and the size of the MMIO window below 4 GB.
**/
#include "SaPreMem.h"

#include "CpuPreMem.h"
#include "SiliconInit.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Register/MchBarRegs.h>

namespace {

constexpr UINTN kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);

// Family-models of the parts that may carry PCIe graphics ports.
constexpr UINT32 kPegFamilyModelA = 0x506E0;
constexpr UINT32 kPegFamilyModelB = 0x906E0;
// Host-bridge device ids whose low byte has these bits equal to 4 have no PEG ports.
constexpr UINT8 kNoPegIdMask = 0x06;
constexpr UINT8 kNoPegIdValue = 0x04;

// MMIO window steps: at least this much MMIO gives this window (MB).
struct MmioStep {
  UINT32 AtLeast;
  UINT16 WindowMb;
};
// Sorted from largest to smallest, because ComputeMmioWindowMb takes the first step that the total
// reaches.
constexpr MmioStep kMmioSteps[] = {
    {0x40000000u, 0x880}, {0x30000000u, 0x780}, {0x20000000u, 0x680}, {0x10000000u, 0x580}};
constexpr UINT16 kMmioWindowSmallMb = 0x480;
constexpr UINT16 kMmioWindowMaxMb = 0xF00;
// Used when the sum with the policy's addend is 0 or above kMmioWindowMaxMb.
constexpr UINT16 kMmioWindowFallbackMb = 0x400;

// Reserved regions.
constexpr UINT32 kMemInitFlags = 36;              // MEMORY_INIT_CONFIG flags
constexpr UINT32 kMemInitSecondRegionK = 32;      // UINT16 in KB
constexpr UINT32 kMemInitSecondRegion = BIT0;
constexpr UINT32 kMemInitDprWanted = BIT2;
constexpr UINT32 kMemInitSecondRegionZero = BIT3;
constexpr UINT32 kTxtDprSize = 36;                // TXT_PREMEM_CONFIG: bytes

// A NULL block has size 0, so every access through the helpers below is out of range. This is what
// lets callers pass policy blocks that were not found.
UINT16 BlockSize(CONST VOID *Block) {
  return Block == NULL ? 0 : PolicyRead16(Block, OFFSET_OF(POLICY_BLOCK_HEADER, BlockSize));
}
// The last byte must lie within the block too: a 4-byte field at offset 36 needs a block of at
// least 40 bytes.
BOOLEAN Inside(CONST VOID *Block, UINTN Offset, UINTN Width) { return Offset + Width <= BlockSize(Block); }

// The second reserved region in MB for K KB: one or two MB above K's whole
// MB, rounded up to an even number.
UINT8 SecondRegionMb(UINT16 K) {
  // BIT9 is the half megabyte. K = 1024 gives 1 + 1 = 2 and stays 2; K = 1536 gives 1 + 2 = 3 and
  // becomes 4; K = 0 still gives 2. The largest K, 65535, gives 66, so the result fits in 8 bits.
  UINT32 Size = K / 1024u + ((K & BIT9) ? 2u : 1u);
  return (UINT8)((Size + 1u) & ~1u);
}

}  // namespace

// ---- Policy fields ------------------------------------------------------------------------
UINT8 SaPolicyRead8(CONST VOID *Block, UINTN Offset) { return Inside(Block, Offset, 1) ? PolicyRead8(Block, Offset) : 0; }
UINT16 SaPolicyRead16(CONST VOID *Block, UINTN Offset) {
  return Inside(Block, Offset, 2) ? PolicyRead16(Block, Offset) : 0;
}
UINT32 SaPolicyRead32(CONST VOID *Block, UINTN Offset) {
  return Inside(Block, Offset, 4) ? PolicyRead32(Block, Offset) : 0;
}
// Writes outside the block are dropped without notice. A caller that stores a value and reads it
// back can therefore still get 0.
VOID SaPolicyWrite8(VOID *Block, UINTN Offset, UINT8 Value) {
  if (Inside(Block, Offset, 1)) static_cast<UINT8 *>(Block)[Offset] = Value;
}
VOID SaPolicyWrite16(VOID *Block, UINTN Offset, UINT16 Value) {
  // Copied bytewise because the block gives no promise that the field is aligned.
  if (Inside(Block, Offset, 2)) CopyMem(static_cast<UINT8 *>(Block) + Offset, &Value, sizeof(Value));
}
VOID SaPolicyWrite32(VOID *Block, UINTN Offset, UINT32 Value) {
  if (Inside(Block, Offset, 4)) CopyMem(static_cast<UINT8 *>(Block) + Offset, &Value, sizeof(Value));
}

// ---- Identity and windows -------------------------------------------------------------------
BOOLEAN IsPegCapableSku(UINT32 FamilyModel) {
  // The family-model is tested first, so the device id is read just for parts that may have the
  // ports. An id low byte of 0x0C gives 4 under the mask, meaning no ports; 0x0F gives 6, meaning
  // ports.
  if (FamilyModel != kPegFamilyModelA && FamilyModel != kPegFamilyModelB) return FALSE;
  UINT8 IdLow = PciExpressRead8(kHostBridge + HostBridgeRegs::kDeviceId);
  return (IdLow & kNoPegIdMask) != kNoPegIdValue;
}

// Valid once ProgramSaBars has run. It writes the upper half of the base as 0, so the low 32 bits
// are the full address.
UINT32 SaDmiBar(VOID) { return PciExpressRead32(kHostBridge + HostBridgeRegs::kDmiBar) & ~HostBridgeRegs::kBarEnable; }
UINT32 SaMchBar(VOID) { return PciExpressRead32(kHostBridge + HostBridgeRegs::kMchBar) & ~HostBridgeRegs::kBarEnable; }

VOID ProgramSaBars(HOST_BRIDGE_PREMEM_CONFIG *HostBridge) {
  using namespace HostBridgeRegs;
  UINT32 MchBar = SaPolicyRead32(HostBridge, HBCFG_MCHBAR);
  // This window must be enabled before the writes through MchBar further down can reach their
  // registers.
  PciExpressWrite32(kHostBridge + kMchBar, MchBar | kBarEnable);
  PciExpressWrite32(kHostBridge + kMchBarHigh, 0);
  PciExpressWrite32(kHostBridge + kDmiBar, SaPolicyRead32(HostBridge, HBCFG_DMIBAR) | kBarEnable);
  PciExpressWrite32(kHostBridge + kDmiBarHigh, 0);
  PciExpressWrite32(kHostBridge + kEpBar, SaPolicyRead32(HostBridge, HBCFG_EPBAR) | kBarEnable);
  PciExpressWrite32(kHostBridge + kEpBarHigh, 0);
  MmioWrite32(MchBar + MchBarRegs::kAuxBase, SaPolicyRead32(HostBridge, HBCFG_AUX_BASE) | MchBarRegs::kWindowBaseEnable);
  MmioWrite32(MchBar + MchBarRegs::kAuxBaseHigh, 0);
  // The gated window is programmed just on parts whose platform information MSR reports it.
  if (AsmReadMsr64(CpuMsr::kPlatformInfo) & CpuMsr::kPlatformInfoGatedBase) {
    MmioWrite32(MchBar + MchBarRegs::kGatedBase,
                SaPolicyRead32(HostBridge, HBCFG_GATED_BASE) | MchBarRegs::kWindowBaseEnable);
    MmioWrite32(MchBar + MchBarRegs::kGatedBaseHigh, 0);
  }
}

// Each HOB is checked before it is written: a full HOB list leaves that HOB
// out (its out pointer NULL) instead of writing through nothing.
EFI_STATUS BuildSaHobs(HOST_BRIDGE_PREMEM_CONFIG *HostBridge, SA_DATA_HOB **SaData,
                       SA_RESERVED_REGIONS_HOB **Regions, PEG_DATA_HOB **PegData) {
  *SaData = NULL;
  *Regions = NULL;
  *PegData = NULL;
  // BuildGuidHob returns the address of the data, behind the HOB header. The out pointers step
  // back by sizeof(EFI_HOB_GUID_TYPE) so that callers get the whole HOB.
  VOID *Data = BuildGuidHob(&gSaDataHobGuid, sizeof(SA_DATA_HOB_DATA));
  if (Data != NULL) {
    // The data area is not cleared by the HOB library, and the fields not set below must read as
    // 0.
    ZeroMem(Data, sizeof(SA_DATA_HOB_DATA));
    *SaData = reinterpret_cast<SA_DATA_HOB *>(static_cast<UINT8 *>(Data) - sizeof(EFI_HOB_GUID_TYPE));
  }
  Data = BuildGuidHob(&gPegDataHobGuid, sizeof(PEG_DATA_HOB_DATA));
  if (Data != NULL) {
    ZeroMem(Data, sizeof(PEG_DATA_HOB_DATA));
    *PegData = reinterpret_cast<PEG_DATA_HOB *>(static_cast<UINT8 *>(Data) - sizeof(EFI_HOB_GUID_TYPE));
  }
  Data = BuildGuidHob(&gSaReservedRegionsHobGuid, sizeof(SA_RESERVED_REGIONS_DATA));
  if (Data != NULL) {
    ZeroMem(Data, sizeof(SA_RESERVED_REGIONS_DATA));
    *Regions = reinterpret_cast<SA_RESERVED_REGIONS_HOB *>(static_cast<UINT8 *>(Data) - sizeof(EFI_HOB_GUID_TYPE));
  }

  if (*SaData != NULL) (*SaData)->Data.SmramDebugSize = SaPolicyRead32(HostBridge, HBCFG_SMRAM_DEBUG_SIZE);

  // Either block may be missing. Its fields then read as 0, the wanted bits are clear and both
  // regions keep size 0.
  VOID *MemoryInit = FindPolicyBlock(&gCpuMemoryInitConfigGuid);
  VOID *Txt = FindPolicyBlock(&gTxtPreMemConfigGuid);
  if (*Regions != NULL) {
    SA_RESERVED_REGION *Region = (*Regions)->Data.Regions;
    UINT32 Flags = SaPolicyRead32(MemoryInit, kMemInitFlags);
    Region[0].Type = SA_RESERVED_REGION_DPR;
    // Bytes to whole MB: 0x400000 becomes 4.
    if (Flags & kMemInitDprWanted) Region[0].SizeMb = (UINT8)(SaPolicyRead32(Txt, kTxtDprSize) >> 20);
    Region[1].Type = SA_RESERVED_REGION_PRMRR;
    if (Flags & kMemInitSecondRegion) {
      Region[1].SizeMb = (Flags & kMemInitSecondRegionZero) ? 0
                                                              : SecondRegionMb(SaPolicyRead16(MemoryInit, kMemInitSecondRegionK));
    }
  }
  // Success is returned even if a HOB could not be built, so callers must test the pointers and
  // not the status.
  return EFI_SUCCESS;
}

// Saturates instead of wrapping: 0xF0000000 plus 0x20000000 gives 0xFFFFFFFF. A wrapped sum would
// look small and select too small a window.
VOID AddMmioSize(UINT32 *Sum, UINT32 Size) { *Sum = (*Sum > 0xFFFFFFFFu - Size) ? 0xFFFFFFFFu : *Sum + Size; }

// A total of 0x25000000 reaches the 0x20000000 step and gives 0x680 MB; an addend of 0x100 makes
// it 0x780. A total of 0x40000000 with an addend of 0x700 gives 0xF80, which is above the maximum,
// so the fallback 0x400 is returned.
UINT16 ComputeMmioWindowMb(UINT32 TotalMmio, UINT16 AddendMb) {
  UINT16 Mb = kMmioWindowSmallMb;
  for (const MmioStep &Step : kMmioSteps) {
    if (TotalMmio >= Step.AtLeast) {
      Mb = Step.WindowMb;
      break;
    }
  }
  Mb = (UINT16)(Mb + AddendMb);
  if (Mb == 0 || Mb > kMmioWindowMaxMb) Mb = kMmioWindowFallbackMb;
  return Mb;
}

// Without the host-bridge block there is no base to place the windows at:
// the step ends after its first post code. Any other missing block reads as
// zeros and nothing is written into it.
EFI_STATUS SaPreMemInit(VOID) {
  PostCode(SA_POST_START);
  UINT32 FamilyModel = GetCpuFamilyModel();
  CPU_SKU Sku = GetCpuSku();

  VOID *Table = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Table)) || Table == NULL) {
    return EFI_NOT_FOUND;
  }
  HOST_BRIDGE_PREMEM_CONFIG *HostBridge = FindPolicyBlockIn(Table, &gHostBridgePreMemConfigGuid);
  GRAPHICS_PREMEM_CONFIG *Graphics = FindPolicyBlockIn(Table, &gGraphicsPreMemConfigGuid);
  FindPolicyBlockIn(Table, &gSaPlatformPreMemConfigGuid);
  PCIE_LINK_PREMEM_CONFIG *PcieLink = FindPolicyBlockIn(Table, &gPcieLinkPreMemConfigGuid);
  FindPolicyBlockIn(Table, &gHostBridgeAuxConfigGuid);
  FindPolicyBlockIn(Table, &gMemoryInitPlatformConfigGuid);
  auto *Overclock = static_cast<SA_OVERCLOCK_PREMEM_CONFIG *>(FindPolicyBlockIn(Table, &gSaOverclockPreMemConfigGuid));
  if (HostBridge == NULL) return EFI_NOT_FOUND;
  BOOLEAN PegCapable = IsPegCapableSku(FamilyModel);

  PostCode(SA_POST_BARS);
  // Must come before the DMI, status and graphics steps, which find their registers through the
  // bases written here.
  ProgramSaBars(HostBridge);

  PostCode(SA_POST_HOBS);
  SA_DATA_HOB *SaData = NULL;
  SA_RESERVED_REGIONS_HOB *Regions = NULL;
  PEG_DATA_HOB *PegData = NULL;
  BuildSaHobs(HostBridge, &SaData, &Regions, &PegData);

  PostCode(SA_POST_DMI_FIXED);
  // The same base that ProgramSaBars has just enabled, taken straight from the policy.
  UINT32 DmiBar = SaPolicyRead32(HostBridge, HBCFG_DMIBAR);
  MmioWrite32(DmiBar + DmiBarRegs::kLinkFixedA, DmiBarRegs::kLinkFixedValue);
  MmioWrite32(DmiBar + DmiBarRegs::kLinkFixedB, DmiBarRegs::kLinkFixedValue);

  // On parts without graphics ports the PHY and speed steps are skipped, but the status and
  // virtual channel steps below still run.
  if (PegCapable) {
    PostCode(SA_POST_DMI_LINK);
    ConfigureDmiLink(PcieLink);
  }
  PostCode(SA_POST_DMI_STATUS);
  ClearDmiStatus();
  // VGA decode stays off during the display scan. IgdPreMemInit turns it on again if the
  // integrated device is kept and no add-in card is primary.
  PciExpressOr16(kHostBridge + HostBridgeRegs::kGraphicsControl, HostBridgeRegs::kGgcVgaDisable);

  PostCode(SA_POST_PEG_PHASE);
  if (PegCapable) {
    PostCode(SA_POST_PEG);
    PegInit(HostBridge, PcieLink);
  } else if (Sku == CpuSkuUlt || Sku == CpuSkuUlx) {
    PostCode(SA_POST_NO_PEG);
  }

  PostCode(SA_POST_DMI_VC);
  ConfigureDmiVirtualChannels(PcieLink);

  // With the scan skipped, these stay at 0 and DISPLAY_NONE, so the integrated device is judged by
  // its mode alone and just its own MMIO is counted.
  UINT32 RootPortMmio = 0, PegMmio = 0, IgdMmio = 0, DisplayFound = DISPLAY_NONE;
  UINT32 Flags = SaPolicyRead32(HostBridge, HBCFG_FLAGS);
  if ((Flags & HBCFG_FLAG_SKIP_DISPLAY_SCAN) == 0) {
    BOOLEAN ProbeRom = (Flags & HBCFG_FLAG_PROBE_OPTION_ROMS) != 0;
    UINT32 WindowBase = SaPolicyRead32(HostBridge, HBCFG_ROM_WINDOW_BASE);
    UINT32 WindowLimit = SaPolicyRead32(HostBridge, HBCFG_ROM_WINDOW_LIMIT);
    BOOLEAN RootPortLegacy = FALSE, PegLegacy = FALSE;
    PostCode(SA_POST_SCAN_ROOT_PORTS);
    // The root ports are scanned first and share DisplayFound with the graphics port scan, which
    // thus starts from their result.
    ScanRootPortDevices(&RootPortMmio, &DisplayFound, WindowBase, WindowLimit, ProbeRom, &RootPortLegacy);
    PostCode(SA_POST_SCAN_PEG);
    UINT8 Primary = (UINT8)(SaPolicyRead32(Graphics, GFXCFG_STOLEN) & GFX_PRIMARY_DISPLAY_MASK);
    ScanPegDisplay(&DisplayFound, Primary, &PegMmio, WindowBase, WindowLimit, ProbeRom, &PegLegacy);
    // The HOB may be missing when the HOB list was full.
    if (SaData != NULL) SaData->Data.LegacyOptionRomFound = (RootPortLegacy || PegLegacy) ? 1 : 0;
  }

  PostCode(SA_POST_IGD);
  // Must follow the scans, since DisplayFound helps decide whether the device stays, and must come
  // before the sum below, which needs its MMIO size.
  IgdPreMemInit(Graphics, &DisplayFound, &IgdMmio);

  PostCode(SA_POST_OVERCLOCK);
  SaOverclockInit(Overclock);

  // A size already set in the policy is kept. Otherwise it is computed and stored there for later
  // readers: 0x10000000 from the root ports and 0x11000000 from the integrated device make
  // 0x21000000, which gives 0x680 MB plus the addend.
  if (SaPolicyRead16(HostBridge, HBCFG_MMIO_SIZE) == 0) {
    UINT32 Total = 0;
    AddMmioSize(&Total, RootPortMmio);
    AddMmioSize(&Total, PegMmio);
    AddMmioSize(&Total, IgdMmio);
    SaPolicyWrite16(HostBridge, HBCFG_MMIO_SIZE, ComputeMmioWindowMb(Total, SaPolicyRead16(HostBridge, HBCFG_MMIO_ADDEND)));
  }

  UINT32 MchBar = SaMchBar();
  MmioOr32(MchBar + MchBarRegs::kSaControlA, MchBarRegs::kSaControlAValue);
  MmioOr32(MchBar + MchBarRegs::kSaControlB, MchBarRegs::kSaControlBValue);

  PostCode(SA_POST_END);
  return EFI_SUCCESS;
}
