/** @file
  The integrated graphics device before memory: whether it stays, its stolen
  memory and GTT sizes in the host bridge, legacy VGA decode, its aperture,
  a few tuning registers in its register space and its MMIO size.
**/
#include "SaPreMem.h"

#include "CpuPreMem.h"

#include <IndustryStandard/Pci.h>
#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/SpiFlash.h>
#include <Register/IgdRegs.h>

namespace {

constexpr UINTN kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);
constexpr UINTN kIgd = PCI_EXPRESS_LIB_ADDRESS(0, 2, 0, 0);
constexpr UINT16 kMemoryAndBusMaster = EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER;
constexpr UINT32 kModeDisabled = 0, kModeEnabled = 1;

// This one policy word also carries the primary display choice, the graphics mode, the aperture
// and the power-well request, so changes to it must keep the other bits.
UINT32 GraphicsFlags(CONST GRAPHICS_PREMEM_CONFIG *Graphics) { return SaPolicyRead32(Graphics, GFXCFG_STOLEN); }

VOID ApplyUlxDisplayStrap(UINT32 Mmio) {
  SPI_FLASH_PPI *Spi = NULL;
  // If the flash interface or the strap cannot be read, the display strap register keeps its
  // value.
  if (EFI_ERROR(PeiServicesLocatePpi(&gSpiFlashPpiGuid, 0, NULL, reinterpret_cast<VOID **>(&Spi))) || Spi == NULL) {
    return;
  }
  UINT8 Strap = 0;
  if (EFI_ERROR(Spi->ReadPchSoftStrap(Spi, IgdRegs::kSoftStrapOffset, 1, &Strap))) return;
  MmioAndThenOr32(Mmio + IgdRegs::kDisplayStrap, ~IgdRegs::kDisplayStrapMask, (Strap >> 1) & IgdRegs::kDisplayStrapMask);
}

}  // namespace

// Turns off VGA decode, then clears the stolen-memory and GTT sizes in the policy so that later
// readers find no graphics memory, and finally clears the device's enable bit.
VOID DisableIgd(GRAPHICS_PREMEM_CONFIG *Graphics) {
  PciExpressAndThenOr16(kHostBridge + HostBridgeRegs::kGraphicsControl, HostBridgeRegs::kGgcKeepOnDisable,
                        HostBridgeRegs::kGgcVgaDisable);
  SaPolicyWrite32(Graphics, GFXCFG_STOLEN, GraphicsFlags(Graphics) & GFX_STOLEN_CLEAR);
  SaPolicyWrite16(Graphics, GFXCFG_GTT_SHIFT, 0);
  PciExpressAnd8(kHostBridge + HostBridgeRegs::kDeviceEnable, (UINT8)~HostBridgeRegs::kDevenIgd);
}

VOID IgdPreMemInit(GRAPHICS_PREMEM_CONFIG *Graphics, UINT32 *DisplayFound, UINT32 *IgdMmioSize) {
  *IgdMmioSize = 0;
  // This default stands if the boot mode cannot be read, so the boot is then treated as a normal
  // one and not as an S3 resume.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  // A vendor id of 0xFFFF means that no device answers. The policy and the host bridge are still
  // brought in line with that.
  if (PciExpressRead16(kIgd + PCI_VENDOR_ID_OFFSET) == 0xFFFF) {
    DisableIgd(Graphics);
    return;
  }
  UINT32 MmioBase = SaPolicyRead32(Graphics, GFXCFG_MMIO_BASE);
  // Without a temporary base the registers cannot be reached, so the device is left as it is and
  // its MMIO size is reported as 0.
  if (MmioBase == 0) return;

  // Both BARs get their temporary addresses before memory decode is turned on. The base is then
  // read back without its low four attribute bits and used for the register accesses below.
  PciExpressWrite32(kIgd + IgdRegs::kGttMmAdr, MmioBase & IgdRegs::kGttMmAdrPlacedMask);
  PciExpressWrite32(kIgd + IgdRegs::kGmAdr, SaPolicyRead32(Graphics, GFXCFG_APERTURE_BASE));
  UINT32 Mmio = PciExpressRead32(kIgd + IgdRegs::kGttMmAdr) & ~0xFu;
  PciExpressOr16(kIgd + PCI_COMMAND_OFFSET, kMemoryAndBusMaster);

  // This copy is taken before DisableIgd can change the policy word, so the aperture written at
  // the end comes from the original value.
  UINT32 Flags = GraphicsFlags(Graphics);
  UINT32 Primary = Flags & GFX_PRIMARY_DISPLAY_MASK;
  UINT32 Mode = (Flags >> GFX_MODE_SHIFT) & 3;
  BOOLEAN AddInPrimary = *DisplayFound != DISPLAY_NONE && Primary != 0;
  // With an add-in card as primary, the device stays just for mode 1; otherwise it stays for any
  // mode but 0. Mode 2 therefore keeps it when no other display was found and removes it when an
  // add-in card is primary.
  BOOLEAN Keep = AddInPrimary ? Mode == kModeEnabled : Mode != kModeDisabled;

  if (!Keep) {
    DisableIgd(Graphics);
  } else {
    using namespace HostBridgeRegs;
    // The old stolen size is masked out first, because the OR that follows could not clear its
    // bits.
    PciExpressAnd16(kHostBridge + kGraphicsControl, kGgcKeepLow);
    PciExpressOr16(kHostBridge + kGraphicsControl, (UINT16)(((Flags >> GFX_STOLEN_SHIFT) & 0xFF) << kGgcStolenShift));
    UINT16 Gtt = SaPolicyRead16(Graphics, GFXCFG_GTT_SHIFT);
    // Zero means that the policy has no choice, and the GTT size already in the register stays.
    if (Gtt != 0) {
      PciExpressAndThenOr16(kHostBridge + kGraphicsControl, (UINT16)~kGgcGttSizeMask,
                            (UINT16)((Gtt & 3) << kGgcGttSizeShift));
    }
    PciExpressAndThenOr8(kIgd + IgdRegs::kAperture, IgdRegs::kApertureKeepPrepare, IgdRegs::kAperturePrepare);
    // SaPreMemInit disabled VGA decode earlier. It is given back here unless an add-in card is the
    // primary display.
    PciExpressAndThenOr16(kHostBridge + kGraphicsControl, (UINT16)~kGgcVgaDisable, AddInPrimary ? kGgcVgaDisable : 0);
    if ((Flags & GFX_POWER_WELL_REQUEST) && BootMode != BOOT_ON_S3_RESUME &&
        (MmioRead32(Mmio + IgdRegs::kPowerWellStatus) & IgdRegs::kPowerWellStatusMask) == 0) {
      MmioOr32(Mmio + IgdRegs::kPowerWellControl, IgdRegs::kPowerWellRequest);
    }
    MmioAndThenOr32(Mmio + IgdRegs::kTuning12482C, IgdRegs::kTuning12482CKeep, IgdRegs::kTuning12482CValue);
    MmioAndThenOr32(Mmio + IgdRegs::kTuning1300B4, IgdRegs::kTuning1300B4Keep, IgdRegs::kTuning1300B4Value);
    // The low half of the MSR is shifted left by 3, so bit 8 lands in bit 11. It is ORed with the
    // old register value before masking, so kept bits that were already set stay set.
    UINT32 Ratio = (UINT32)AsmReadMsr64(CpuMsr::kPlatformInfo);
    MmioWrite32(Mmio + IgdRegs::kRatioControl,
                (((Ratio << 3) | MmioRead32(Mmio + IgdRegs::kRatioControl)) & IgdRegs::kRatioControlKeep) |
                    IgdRegs::kRatioControlSet);
    if (GetCpuSku() == CpuSkuUlx) ApplyUlxDisplayStrap(Mmio);
  }

  // Decode goes off before the BARs are zeroed; otherwise the device would briefly claim addresses
  // starting at 0.
  PciExpressAnd16(kIgd + PCI_COMMAND_OFFSET, (UINT16)~kMemoryAndBusMaster);
  PciExpressWrite32(kIgd + IgdRegs::kGttMmAdr, 0);
  PciExpressAndThenOr8(kIgd + IgdRegs::kAperture, IgdRegs::kApertureKeep,
                       (UINT8)((Flags >> GFX_APERTURE_SHIFT) & IgdRegs::kApertureMask));
  PciExpressWrite32(kIgd + IgdRegs::kGmAdr, 0);
  // A removed device leaves the size at 0 and adds nothing to the MMIO total in SaPreMemInit.
  if (Keep) SizeDeviceMmio(0, 2, 0, IgdMmioSize);
}
