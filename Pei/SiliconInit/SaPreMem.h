/** @file
  Private declarations of the system agent's pre-memory step: its windows and
  HOBs, the DMI link, the link PHY shared with the PCIe graphics ports, the
  integrated graphics device and the PCI display scan.

  Policy blocks are handled as bytes: a field beyond a block's stated size
  reads as 0 and is never written, and a missing block reads as all zeros.
**/
#pragma once
#include <PiPei.h>
#include <Guid/PegDataHob.h>
#include <Guid/SaDataHob.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Register/AddressMap.h>
#include <Register/DmiBarRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/LinkPhyRegs.h>

#include "HubMe.h"

// ---- Policy blocks and their fields (offsets from the block header) ------------------------
typedef VOID HOST_BRIDGE_PREMEM_CONFIG;
typedef VOID GRAPHICS_PREMEM_CONFIG;
typedef VOID PCIE_LINK_PREMEM_CONFIG;

// PCIE_LINK_PREMEM_CONFIG fields of the DMI link.
#define PCIECFG_FLAGS 28
#define PCIECFG_DMI_VC1 BIT0
#define PCIECFG_DMI_VCM BIT1
#define PCIECFG_DMI_SPEED_CAP_SHIFT 2       // bits 3:2: 0 no limit, else the highest speed
#define PCIECFG_DMI_PHASE2_SHIFT 4          // bits 5:4: 0 = phase 2 off
#define PCIECFG_DMI_PHASE3_SHIFT 6          // bits 8:6: phase-3 method
#define PCIECFG_DMI_PHASE3_MASK (7u << 6)
#define PCIECFG_DMI_PROGRAM_PRESETS BIT9
#define PCIECFG_DMI_DOWNSTREAM_PRESETS 40   // UINT8[4]
#define PCIECFG_DMI_UPSTREAM_PRESETS 44     // UINT8[4]
#define PCIECFG_DMI_UPSTREAM_HINTS 48       // UINT8[4]
#define PCIECFG_DMI_BUNDLE_VALUES 52        // UINT8[2]
#define PCIECFG_DMI_DEEMPHASIS 125
#define PCIE_LINK_PREMEM_CONFIG_DMI_SIZE 126u
// Phase-3 methods.
#define DMI_EQ_PHASE3_STATIC 3

// GRAPHICS_PREMEM_CONFIG +28 fields.
#define GFX_PRIMARY_DISPLAY_MASK 0x7u       // 0 = the integrated device
#define GFX_MODE_SHIFT 3                    // bits 4:3: 0 off, 1 on, 2/3 automatic
#define GFX_STOLEN_SHIFT 5                  // bits 12:5
#define GFX_STOLEN_CLEAR 0xFFFFE01Fu
#define GFX_POWER_WELL_REQUEST BIT13
#define GFX_APERTURE_SHIFT 14               // bits 20:14

UINT8 SaPolicyRead8(CONST VOID *Block, UINTN Offset);
UINT16 SaPolicyRead16(CONST VOID *Block, UINTN Offset);
UINT32 SaPolicyRead32(CONST VOID *Block, UINTN Offset);
VOID SaPolicyWrite8(VOID *Block, UINTN Offset, UINT8 Value);
VOID SaPolicyWrite16(VOID *Block, UINTN Offset, UINT16 Value);
VOID SaPolicyWrite32(VOID *Block, UINTN Offset, UINT32 Value);

// ---- Post codes of the step -------------------------------------------------------------------
#define SA_POST_START 0x0A00
#define SA_POST_BARS 0x0A06
#define SA_POST_HOBS 0x0A08
#define SA_POST_DMI_FIXED 0x0A0A
#define SA_POST_DMI_LINK 0x0A10
#define SA_POST_DMI_STATUS 0x0A1F
#define SA_POST_PEG_PHASE 0x0A20
#define SA_POST_PEG 0x0A30
#define SA_POST_NO_PEG 0x0A3F
#define SA_POST_DMI_VC 0x0A40
#define SA_POST_SCAN_ROOT_PORTS 0x0A42
#define SA_POST_SCAN_PEG 0x0A44
#define SA_POST_IGD 0x0A50
#define SA_POST_OVERCLOCK 0x0A52
#define SA_POST_END 0x0A7F

// ---- Step, windows, HOBs ------------------------------------------------------------------------
EFI_STATUS SaPreMemInit(VOID);
VOID ProgramSaBars(HOST_BRIDGE_PREMEM_CONFIG *HostBridge);
EFI_STATUS BuildSaHobs(HOST_BRIDGE_PREMEM_CONFIG *HostBridge, SA_DATA_HOB **SaData,
                       SA_RESERVED_REGIONS_HOB **Regions, PEG_DATA_HOB **PegData);
BOOLEAN IsPegCapableSku(UINT32 FamilyModel);
// The MMIO window below 4 GB in MB for a total size of MMIO (saturated) and the platform's addend.
UINT16 ComputeMmioWindowMb(UINT32 TotalMmio, UINT16 AddendMb);
// Adds Size to *Sum, saturating at 0xFFFFFFFF.
VOID AddMmioSize(UINT32 *Sum, UINT32 Size);
// The host bridge's windows as read back from its configuration space (enable bit masked).
UINT32 SaDmiBar(VOID);
UINT32 SaMchBar(VOID);
// Trains the PCIe graphics ports (a later step fills this in).
VOID PegInit(HOST_BRIDGE_PREMEM_CONFIG *HostBridge, PCIE_LINK_PREMEM_CONFIG *PcieLink);

// ---- Link PHY -------------------------------------------------------------------------------------
VOID PresetToCoefficients(UINT8 Preset, UINT8 FullSwing, UINT8 *Pre, UINT8 *Cursor, UINT8 *Post);
VOID ProgramLinkPhyBundles(UINT32 BarLow, UINT32 BarHigh, UINT32 MchBar, UINT8 *BundleValues, UINT8 Count,
                           BOOLEAN Flag, BOOLEAN IsDmi);
// Writes one lane pair's equalization control (presets already valid).
VOID WriteLaneEqControl(UINT32 PortBlock, UINT32 Pair, CONST UINT8 *Downstream, CONST UINT8 *Upstream,
                        CONST UINT8 *Hint);
// Full swing of Lane through the coefficient window (a lane above 15 reads lane 0).
UINT8 ReadLaneFullSwing(UINT32 PortBlock, UINT32 Lane);
// Overrides Lane's coefficients; skipped for a lane above 15 or a value above 63.
VOID WriteLaneCoefficients(UINT32 PortBlock, UINT32 Lane, UINT8 Pre, UINT8 Cursor, UINT8 Post);

// ---- DMI link --------------------------------------------------------------------------------------
// Polls of the link-training bit and of a virtual channel's pending bit (1 ms apart).
#define DMI_LINK_POLL_LIMIT 100u
#define DMI_POLL_INTERVAL_US 1000u

EFI_STATUS ConfigureDmiLink(PCIE_LINK_PREMEM_CONFIG *PcieLink);
VOID SetDmiLinkSpeed(PCIE_LINK_PREMEM_CONFIG *PcieLink, UINT32 DmiBar);
VOID ProgramDmiLanePresets(UINT8 *Downstream, UINT8 *Upstream, UINT32 DmiBar, UINT8 *Hint);
VOID ApplyDmiStaticCoefficients(UINT32 DmiBar, PCIE_LINK_PREMEM_CONFIG *PcieLink, UINT8 TargetSpeed);
VOID SetDmiEqualizationBits(UINT32 DmiBar, PCIE_LINK_PREMEM_CONFIG *PcieLink);
VOID RetrainDmiLink(UINT32 DmiBar);
VOID ClearDmiStatus(VOID);
EFI_STATUS ConfigureDmiVirtualChannels(PCIE_LINK_PREMEM_CONFIG *PcieLink);
EFI_STATUS SetSaDmiVcResources(DMI_TC_VC_CONFIG *Config, UINT32 DmiBar);

// ---- Integrated graphics --------------------------------------------------------------------------
VOID IgdPreMemInit(GRAPHICS_PREMEM_CONFIG *Graphics, UINT32 *DisplayFound, UINT32 *IgdMmioSize);
VOID DisableIgd(GRAPHICS_PREMEM_CONFIG *Graphics);

// ---- PCI display scan --------------------------------------------------------------------------------
#define DISPLAY_NONE 0u
#define DISPLAY_ON_PEG 1u
#define DISPLAY_ON_ROOT_PORT 2u

VOID ScanRootPortDevices(UINT32 *MmioSize, UINT32 *DisplayFound, UINT32 WindowBase, UINT32 WindowLimit,
                         BOOLEAN ProbeRom, BOOLEAN *LegacyRom);
VOID ScanPegDisplay(UINT32 *DisplayFound, UINT8 PrimaryDisplay, UINT32 *MmioSize, UINT32 WindowBase,
                    UINT32 WindowLimit, BOOLEAN ProbeRom, BOOLEAN *LegacyRom);
BOOLEAN ScanBridgeForDisplay(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 *MmioSize, UINT32 WindowBase,
                             UINT32 WindowLimit, BOOLEAN ProbeRom, BOOLEAN *LegacyRom);
UINT8 AssignBusNumbers(UINT8 Bus);
VOID SizeDeviceMmio(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 *Size);
BOOLEAN ProbeDeviceOptionRom(UINT32 WindowBase, UINT32 WindowLimit, UINT8 Bus, UINT8 Device, UINT8 Function);
BOOLEAN ProbeOptionRomBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 WindowBase, UINT32 WindowLimit,
                                   UINT8 Secondary, UINT8 Subordinate, UINT8 TargetBus, UINT8 TargetDevice,
                                   UINT8 TargetFunction, UINT8 *Found);
// The image walk over a ROM in memory; the probe walks the ROM where it is
// mapped, in its window, with the same rules.
BOOLEAN IsLegacyOnlyOptionRom(UINT32 RomSize, CONST VOID *Rom);
