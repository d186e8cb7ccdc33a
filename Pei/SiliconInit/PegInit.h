/** @file
  The PCIe graphics ports (0:1.0-0:1.2): the port record, the two operation
  tables the training flow works through (per-port link operations, and the
  controller-wide and PHY operations), the records of the Gen3 preset search
  and the lane margin probes, and the policy fields of the PCIe link block
  that steer them.

  Both tables live on the stack of PegInit for one boot: the module runs
  before memory from flash, so nothing here is kept in a global.
**/
#pragma once
#include "SaPreMem.h"

#include <Library/PciExpressLib.h>
#include <Register/PegPortRegs.h>

// ---- PCIE_LINK_PREMEM_CONFIG: the PEG fields (offsets from the block start) -------------------
#define PCIECFG_PEG_PORTS 28            // per port p: mode bits 11:10 + 2p, maximum speed bits 17:16 + 2p
#define PCIECFG_PEG_EQ 32               // per port: width limit, power-down, phase 2, phase 3; search flags
#define PCIECFG_PEG_OPTIONS 36          // second pass, lane select, hub bit, PHY flag
#define PCIECFG_PEG_DOWNSTREAM_PRESETS 54   // UINT8[16] by logical lane
#define PCIECFG_PEG_UPSTREAM_PRESETS 70     // UINT8[16] by logical lane
#define PCIECFG_PEG_UPSTREAM_HINTS 86       // UINT8[16] by logical lane
#define PCIECFG_PEG_BUNDLE_VALUES 102       // UINT8[8] by bundle
#define PCIECFG_PEG_DWELL_US 110            // UINT16
#define PCIECFG_PEG_SAVED_DATA 112          // UINT32: 32-bit address of the saved PEG data, or 0
#define PCIECFG_PEG_ERROR_THRESHOLD 116     // UINT16
#define PCIECFG_PEG_DWELL2_US 118           // UINT16
#define PCIECFG_PEG_ERROR_THRESHOLD2 120    // UINT16
#define PCIECFG_PEG_RESET_GPIO_PAD 128      // UINT32
#define PCIECFG_PEG_RESET_GPIO_LEVEL 136    // bit 0: the level that asserts the slot reset
#define PCIECFG_PEG_RESET_GPIO_PRESENT 140
#define PCIE_LINK_PREMEM_CONFIG_PEG_SIZE 141u

// +32 flags beside the per-port fields.
#define PCIECFG_PEG_PROGRAM_PRESETS BIT27
#define PCIECFG_PEG_FORCE_SEARCH BIT28
#define PCIECFG_PEG_PRESET_LIST_SHIFT 29    // bits 31:29: 1 = nine presets
// +36 flags.
#define PCIECFG_PEG_SECOND_PASS_MASK 0x3u
#define PCIECFG_PEG_LANE_SELECT BIT3
#define PCIECFG_PEG_LANE_SELECT_SHIFT 4
#define PCIECFG_PEG_LANE_SELECT_PORTS BIT12
#define PCIECFG_PEG_HUB_BIT BIT13
#define PCIECFG_PEG_PHY_FLAG BIT14

// Port modes and equalization methods.
#define PEG_MODE_DISABLED 0
#define PEG_PHASE3_SOFTWARE_SEARCH 2
#define PEG_PHASE3_STATIC 3
#define PEG_PHASE3_HARDWARE 4

UINT8 PegPortMode(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
UINT8 PegMaxSpeedField(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
UINT8 PegWidthLimit(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
BOOLEAN PegPowerDownRequested(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
BOOLEAN PegPhase2Enabled(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
UINT8 PegPhase3Method(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
BOOLEAN PegPortDisabled(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port);
VOID SetPegPhase3Method(PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port, UINT8 Method);

// ---- Records -------------------------------------------------------------------------------------
#define PEG_MAX_PORTS 3
#define PEG_MAX_LANES 16
#define PEG_PRESET_SLOTS 11
#define PEG_NO_ENDPOINT 0xFFFFFFFFu
#define PEG_UNMEASURED (-1)

typedef struct {
  UINT8 Bus, Device, Function;
  UINT32 ConfigBase;
  UINT8 CapOffset;
  UINT8 MaxWidth;
  UINT8 MaxSpeed;
  UINT8 LaneCount;
  UINT8 Lanes[PEG_MAX_LANES];
  UINT8 LinkActive;
  UINT32 EndpointId;
  UINT8 EndpointMaxSpeed, EndpointMaxWidth;
  UINT8 TargetSpeed, TargetWidth;
  UINT8 SearchEnabled;
  UINT8 SearchFailed;
  UINT8 SearchStable;
  UINT8 NegotiatedWidth;
  UINT8 ActiveLanes[PEG_MAX_LANES];
} PEG_PORT;

typedef struct {
  PEG_PORT *Port;
  UINT8 Downstream[PEG_MAX_LANES];
  UINT8 Upstream[PEG_MAX_LANES];
  UINT8 Hint[PEG_MAX_LANES];
} PEG_PORT_PRESETS;

typedef struct {
  PEG_PORT *Port;
  UINT8 PolicyPreset[PEG_MAX_LANES];
  UINT8 SavedPreset[PEG_MAX_LANES];
  UINT32 SavedEndpointId;
  UINT8 ResetGpioEnable;
  UINT32 ResetGpioPad;
  UINT8 ResetGpioActiveLevel;
  UINT8 SearchRequested;
} PEG_EQ_PORT_INPUT;

typedef struct {
  PEG_EQ_PORT_INPUT *Inputs;
  UINT8 InputCount;
  UINT8 HaveSavedData;
  UINT8 Presets[PEG_PRESET_SLOTS];
  UINT8 PresetCount;
  UINT8 ForceSearch;
  UINT32 DwellUs;
  UINT16 ErrorThreshold;
  UINT32 Dwell2Us;
  UINT16 ErrorThreshold2;
  UINT8 SecondPass;
  UINT8 Reserved;
} PEG_EQ_SEARCH_CONFIG;

typedef struct {
  INT32 Margin[PEG_MAX_LANES];
  UINT8 Preset;
} PEG_PRESET_RESULT;

typedef struct {
  PEG_PORT *Port;
  INT32 Margin[PEG_MAX_LANES];
  UINT8 BestPreset[PEG_MAX_LANES];
  INT32 BestMargin[PEG_MAX_LANES];
  PEG_PRESET_RESULT PresetResult[PEG_PRESET_SLOTS];
} PEG_EQ_PORT_STATE;

// The preset search's context.
typedef struct {
  PEG_EQ_PORT_STATE *States;
  UINT8 Count;
  UINT8 RecoveryFlag;
} PEG_EQ_SEARCH_CONTEXT;

#define LANE_LADDER_ENTRIES 89
typedef struct {
  INT16 Position;
  UINT16 Code;
} LANE_LADDER_ENTRY;

typedef struct {
  UINT8 Lane;
  UINT16 CodeA;
  LANE_LADDER_ENTRY LadderA[LANE_LADDER_ENTRIES];
  UINT16 CodeB;
  LANE_LADDER_ENTRY LadderB[LANE_LADDER_ENTRIES];
  INT16 MaxA, MinA, MaxB, MinB, MaxCommon, MinCommon;
} LANE_OFFSET_LADDERS;

// ---- Operation tables ------------------------------------------------------------------------------
struct PEG_CONTROLLER_OPS;

struct PEG_PORT_OPS {
  PEG_CONTROLLER_OPS *Controller;
  VOID(EFIAPI *DetectLinks)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);
  UINT8(EFIAPI *FindPcieCapability)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  BOOLEAN(EFIAPI *IsLinkActive)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  BOOLEAN(EFIAPI *IsPresenceDetected)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  VOID(EFIAPI *SetLinkDisable)(PEG_PORT_OPS *Ops, PEG_PORT *Port, BOOLEAN Disable);
  VOID(EFIAPI *RetrainLink)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  UINT8(EFIAPI *GetNegotiatedWidth)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  UINT8(EFIAPI *GetCurrentSpeed)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  UINT8(EFIAPI *GetTargetSpeed)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  VOID(EFIAPI *SetTargetSpeed)(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Speed);
  EFI_STATUS(EFIAPI *SetSlotReset)(PEG_PORT_OPS *Ops, PEG_PORT *Port, PEG_EQ_SEARCH_CONFIG *Config, BOOLEAN Assert);
  EFI_STATUS(EFIAPI *TrainPort)(PEG_PORT_OPS *Ops, PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port, UINT8 Speed,
                                UINT8 Width, UINT8 *RecoveryFlag);
  BOOLEAN(EFIAPI *IsPegPresent)(PEG_PORT_OPS *Ops);
  VOID(EFIAPI *EnumeratePorts)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 *Count);
  VOID(EFIAPI *ProgramPortLanePresets)(PEG_PORT_OPS *Ops, PEG_PORT_PRESETS *Presets, UINT8 Count);
  EFI_STATUS(EFIAPI *SetEqualizationBypass)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Bypass);
  VOID(EFIAPI *PortHook)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  EFI_STATUS(EFIAPI *WaitLinkUp)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  EFI_STATUS(EFIAPI *RecoverPort)(PEG_PORT_OPS *Ops, PEG_PORT *Port, PEG_EQ_SEARCH_CONFIG *Config);
  EFI_STATUS(EFIAPI *ForceLinkWidth)(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Width);
  EFI_STATUS(EFIAPI *SetSlotResetGpio)(PEG_PORT_OPS *Ops, UINT32 Pad, UINT8 Level);
  UINT32(EFIAPI *StartErrorCounters)(PEG_PORT_OPS *Ops);
  VOID(EFIAPI *StopErrorCounters)(PEG_PORT_OPS *Ops, UINT32 CounterBase);
  UINT32(EFIAPI *ReadErrorCounter)(PEG_PORT_OPS *Ops, UINT32 CounterBase, PEG_PORT *Port);
  VOID(EFIAPI *RestartErrorCounters)(PEG_PORT_OPS *Ops, UINT32 CounterBase);
  EFI_STATUS(EFIAPI *SetSearchOverride)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Done);
  VOID(EFIAPI *ApplyLanePresets)(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 *Presets);
  VOID(EFIAPI *ApplyUniformPreset)(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Preset);
  EFI_STATUS(EFIAPI *MeasureMargins)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_EQ_SEARCH_CONFIG *Config,
                                     UINT32 CounterBase, UINT32 Mode, PEG_EQ_PORT_STATE *States,
                                     UINT8 *RecoveryFlag);
};

struct PEG_CONTROLLER_OPS {
  UINT32 DmiBarLow;
  UINT32 DmiBarHigh;
  UINT32 MchBar;
  UINT32 AuxBase;
  PCIE_LINK_PREMEM_CONFIG *LinkConfig;
  BOOLEAN(EFIAPI *IsGen3Allowed)(PEG_PORT_OPS *Ops);
  VOID(EFIAPI *PrepareForTraining)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);
  VOID(EFIAPI *ProgramLinkPhyBundles)(PEG_PORT_OPS *Ops, UINT32 BarLow, UINT32 BarHigh, UINT32 MchBar,
                                      UINT8 *BundleValues, UINT8 Count, BOOLEAN Flag, BOOLEAN IsDmi);
  VOID(EFIAPI *SetMaxLinkSpeed)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Gen3Allowed);
  VOID(EFIAPI *ProgramLaneSelect)(PEG_PORT_OPS *Ops, UINT8 Lane);
  VOID(EFIAPI *ProgramEnabledPorts)(PEG_PORT_OPS *Ops);
  VOID(EFIAPI *SetPortControlBit)(PEG_PORT_OPS *Ops, PEG_PORT *Port, BOOLEAN Set);
  VOID(EFIAPI *ApplyStaticEqualization)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);
  VOID(EFIAPI *ReadLaneFullSwing)(PEG_PORT_OPS *Ops, UINT8 Lane, UINT8 *FullSwing);
  VOID(EFIAPI *WriteLaneCoefficients)(PEG_PORT_OPS *Ops, UINT8 Lane, UINT8 *Pre, UINT8 *Cursor, UINT8 *Post);
  VOID(EFIAPI *RunHardwareEqualization)(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);
  VOID(EFIAPI *SetLanePreset)(PEG_PORT_OPS *Ops, PEG_PORT *Port, BOOLEAN Upstream, UINT8 Preset, UINT8 Lane);
  VOID(EFIAPI *PowerDownUnusedLanes)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  VOID(EFIAPI *PowerDownPortLanes)(PEG_PORT_OPS *Ops, UINT8 PortNumber);
  VOID(EFIAPI *LimitLinkWidth)(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Width);
  VOID(EFIAPI *FinalizePort)(PEG_PORT_OPS *Ops, PEG_PORT *Port);
  VOID(EFIAPI *DisableUnusedPorts)(PEG_PORT_OPS *Ops, UINT8 Mask);
  VOID(EFIAPI *ProgramPortArbitration)(PEG_PORT_OPS *Ops, UINT8 Mask);
  VOID(EFIAPI *SetBundleControl)(PEG_PORT_OPS *Ops, PEG_PORT *Port, BOOLEAN Set);
  VOID(EFIAPI *FinalizeController)(PEG_PORT_OPS *Ops);
  VOID(EFIAPI *ProgramHubPegBit)(PEG_PORT_OPS *Ops);
  BOOLEAN(EFIAPI *NeedsLinkToggleWorkaround)(PEG_PORT_OPS *Ops);
};

EFI_STATUS InitPortOps(PEG_PORT_OPS *Ops);
EFI_STATUS InitControllerOps(PCIE_LINK_PREMEM_CONFIG *Link, HOST_BRIDGE_PREMEM_CONFIG *HostBridge,
                             PEG_CONTROLLER_OPS *Controller);

// ---- Port support routines ------------------------------------------------------------------------
// The 0:1.p configuration base.
constexpr UINT32 PegPortConfigBase(UINT32 Port) {
  return AddressMap::kPciExpressBase + PCI_EXPRESS_LIB_ADDRESS(0, PegPortRegs::kPegDevice, 0, 0) +
         Port * PegPortRegs::kPortStride;
}
// The PCI Express capability of a function (0 when none); at most PEG_CAPABILITY_WALK_LIMIT entries.
#define PEG_CAPABILITY_WALK_LIMIT 48
UINT8 FindCapability(UINT8 Bus, UINT8 Device, UINT8 Function);
VOID WaitLinkActive(PEG_PORT_OPS *Ops, PEG_PORT *Port);
// Mask: 256 bits, bit i = record i. Afterwards the bits of the records not seen up are set.
VOID WaitForLinks(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Reset, UINT32 Mask[8]);
BOOLEAN LinkChanged(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Speed, UINT8 Width);
// The lane-group mask of a width (1, 2, 4, 8; anything else all groups).
UINT32 PegLaneMaskOfWidth(UINT8 Width);
// The lanes each port gets from a bifurcation code.
VOID PegPortWidths(UINT32 Bifurcation, UINT8 Widths[PEG_MAX_PORTS]);
UINT32 PegBifurcation(VOID);
BOOLEAN PegLanesReversed(VOID);

// Link waits: 100 polls 1 ms apart.
#define PEG_LINK_POLL_LIMIT 100u
#define PEG_LINK_POLL_US 1000u
// The port power-state poll: 1000 polls 100 us apart.
#define PEG_POWER_POLL_LIMIT 1000u
#define PEG_POWER_POLL_US 100u

// ---- Training flow --------------------------------------------------------------------------------
VOID ProgramPolicyLanePresets(PEG_PORT_OPS *Ops, PCIE_LINK_PREMEM_CONFIG *Link, PEG_PORT *Ports, UINT8 Count);
VOID WaitInitialLinks(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_DATA_HOB *PegData);
VOID RetryPresenceWithoutLink(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);
VOID ToggleUnlinkedPorts(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);
VOID ToggleDegradedPorts(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count);

// ---- Gen3 preset search ---------------------------------------------------------------------------
// Presets kept from platform storage above this become PEG_PRESET_FALLBACK before they reach a 4-bit field.
#define PEG_PRESET_FALLBACK 7
VOID RunGen3PresetSearch(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PCIE_LINK_PREMEM_CONFIG *Link,
                         PEG_DATA_HOB *PegData);
VOID SearchAndApplyPresets(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_EQ_SEARCH_CONFIG *Config,
                           PEG_EQ_SEARCH_CONTEXT *Context);
PEG_EQ_PORT_INPUT *FindSearchInput(PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port);

// ---- Lane margins ---------------------------------------------------------------------------------
#define PEG_MARGIN_MODE_SEARCH 0
#define PEG_MARGIN_MODE_CHECK 2
#define PEG_MARGIN_NEVER_FAILS 2500
#define PEG_MARGIN_CHECK_PASSED 3000
#define PEG_OFFSET_STEPS 24
#define PEG_CHECK_OFFSET 170

EFI_STATUS EFIAPI MeasureMargins(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_EQ_SEARCH_CONFIG *Config,
                                 UINT32 CounterBase, UINT32 Mode, PEG_EQ_PORT_STATE *States, UINT8 *RecoveryFlag);
EFI_STATUS ApplyLaneOffset(UINT8 *Lanes, UINT8 Count, INT8 Step);
EFI_STATUS SetLaneOffsetFields(UINT8 *Lanes, UINT8 Count, UINT8 A, UINT8 B, UINT8 C, BOOLEAN Enable);
UINT32 CountLaneErrors(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT32 DwellUs, UINT32 CounterBase, UINT32 Before);
INT32 InterpolateMargin(UINT32 Threshold, UINT32 FailErrors, UINT32 PassErrors, INT8 Step);
UINT32 LogScale(UINT32 X);
UINT16 ReadLanePhy(UINT8 Lane, UINT8 Select);
VOID WriteLanePhyCodes(UINT8 Lane, UINT16 CodeA, UINT16 CodeB);
EFI_STATUS BuildOffsetLadders(UINT8 Lane, LANE_OFFSET_LADDERS *Ladders);
EFI_STATUS BuildLadder(UINT16 Code, LANE_LADDER_ENTRY *Ladder);
EFI_STATUS LadderWeight(INT16 Position, CONST LANE_LADDER_ENTRY *Ladder, INT32 *Weight);
EFI_STATUS FindLadderPosition(INT32 Offset, UINT8 Which, LANE_OFFSET_LADDERS *Ladders, INT16 *Position);
EFI_STATUS ApplyLadderOffset(INT32 Offset, LANE_OFFSET_LADDERS *Ladders);
// The weight of a 12-bit analog code.
INT32 AnalogCodeWeight(UINT16 Code);
// The lane offset table row of step 1-24: bits 7:0 B, 15:8 A, 23:16 the step, 31:24 C.
UINT32 LaneOffsetRow(UINT8 Step);
