/** @file
  The chipset configuration HOBs the chipset SMM drivers read at entry: the
  chipset configuration (root-port power-management policies and a few
  switches), the PCI Express configuration (temporary bus numbers) and the
  PCI Express device overrides. The platform's PEI code builds them; only the
  fields named here are read.

  The HOB GUIDs are our choice (no value is given for them). So are the field
  offsets inside ROOT_PORT_PM_POLICY: the fields are named, their places are not.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// ---- chipset configuration HOB (offsets in the data after the 24-byte GUID HOB header)
#define CHIPSET_CONFIG_PWRM_FLAGS_OFFSET 1360         // bit 0: leave PWRM + 0x3EC alone
#define CHIPSET_CONFIG_PWRM_KEEP BIT0
#define CHIPSET_CONFIG_SMM_FLAGS_OFFSET 1376          // bit 3: BIOS write protection in SMM
#define CHIPSET_CONFIG_BIOS_WRITE_PROTECT BIT3
#define CHIPSET_CONFIG_PORT61_FLAGS_OFFSET 1504       // bit 0: emulate port 0x61's refresh toggle
#define CHIPSET_CONFIG_PORT61_EMULATION BIT0
#define CHIPSET_CONFIG_ROOT_PORT_POLICY_OFFSET 304
#define CHIPSET_CONFIG_ROOT_PORT_POLICY_COUNT 24
// The HOB's data must reach past the last field read.
#define CHIPSET_CONFIG_HOB_MIN_SIZE (CHIPSET_CONFIG_PORT61_FLAGS_OFFSET + 1)

// One root port's power-management policy (44 bytes).
typedef struct {
  UINT32 Flags0;                 // ROOT_PORT_POLICY_FLAGS0_*
  UINT8 Aspm;                    // ROOT_PORT_ASPM_AUTO, or a mask: bit 0 L0s, bit 1 L1
  UINT8 LtrEnable;               // 1: enable LTR
  UINT8 LtrOverrideLock;         // 1: lock the LTR override (override control bit 2)
  UINT8 Reserved0;
  UINT16 DefaultSnoopLatency;    // LTR encoding
  UINT16 DefaultNonSnoopLatency;
  UINT8 SnoopOverrideMode;       // 1: override
  UINT8 SnoopOverrideScale;
  UINT16 SnoopOverrideValue;
  UINT8 NonSnoopOverrideMode;
  UINT8 NonSnoopOverrideScale;
  UINT16 NonSnoopOverrideValue;
  UINT32 Flags1;                 // ROOT_PORT_POLICY_FLAGS1_*
  UINT8 Reserved1[20];
} ROOT_PORT_PM_POLICY;
static_assert(sizeof(ROOT_PORT_PM_POLICY) == 44, "ROOT_PORT_PM_POLICY is 44 bytes");

#define ROOT_PORT_ASPM_AUTO 4
#define ROOT_PORT_POLICY_FLAGS0_SMM_HOT_PLUG BIT27
#define ROOT_PORT_POLICY_FLAGS1_FORCE_LTR_OVERRIDE BIT22
#define ROOT_PORT_POLICY_FLAGS1_HOT_PLUG_CLOCK_PM BIT23

// ---- PCI Express configuration HOB
#define CHIPSET_PCIE_CONFIG_TEMP_SECONDARY_BUS_OFFSET 28
#define CHIPSET_PCIE_CONFIG_TEMP_SUBORDINATE_BUS_OFFSET 29
#define CHIPSET_PCIE_CONFIG_HOB_MIN_SIZE 30

// ---- PCI Express device-override HOB: 24-byte entries after the GUID HOB header.
typedef struct {
  UINT16 VendorId;               // 0xFFFF: any (ASPM matching)
  UINT16 DeviceId;
  UINT8 RevisionId;              // 0xFF: any
  UINT8 BaseClass;
  UINT8 SubClass;
  UINT8 EndpointAspm;
  UINT16 OverrideFlags;          // PCIE_DEVICE_OVERRIDE_*
  UINT16 L1SubstatesCapOffset;
  UINT8 L1SubstatesCapMask;
  UINT8 CommonModeRestoreTime;
  UINT8 TpowerOnScale;
  UINT8 TpowerOnValue;
  UINT16 SnoopLatency;           // bit 15: valid
  UINT16 NonSnoopLatency;        // bit 15: valid
  UINT8 ForceLtrOverride;
  UINT8 Reserved[3];
} PCIE_DEVICE_OVERRIDE;
static_assert(sizeof(PCIE_DEVICE_OVERRIDE) == 24, "PCIE_DEVICE_OVERRIDE is 24 bytes");

#define PCIE_DEVICE_OVERRIDE_ASPM BIT0
#define PCIE_DEVICE_OVERRIDE_L1_SUBSTATES BIT1
#define PCIE_DEVICE_OVERRIDE_LTR BIT2
#define PCIE_DEVICE_OVERRIDE_LATENCY_VALID BIT15

inline EFI_GUID gChipsetConfigHobGuid = {
    0x3c6e4f1a, 0x92b7, 0x4d05, {0xa8, 0x1e, 0x5f, 0x03, 0xc7, 0x24, 0x9b, 0xd1}};
inline EFI_GUID gChipsetPcieConfigHobGuid = {
    0x7a1d0b58, 0x4e33, 0x4c9f, {0x86, 0x2a, 0xd1, 0x5b, 0x0e, 0x7f, 0x43, 0xa9}};
inline EFI_GUID gPcieDeviceOverrideHobGuid = {
    0xe52f8c07, 0x1b6d, 0x4a38, {0x9c, 0x74, 0x26, 0xa0, 0x8e, 0x51, 0xd3, 0x6b}};
