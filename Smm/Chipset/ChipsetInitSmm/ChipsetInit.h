/** @file
  ChipsetInitSmm's shared state and routines: the link programming of the
  root ports and what lies below them (PcieLink.cpp) and the driver's entry
  and SMI handlers (ChipsetInit.cpp).
**/
#pragma once
#include <Uefi.h>
#include <Guid/ChipsetConfigHob.h>

typedef struct {
  // From the chipset configuration HOB (HasPolicies FALSE without it).
  BOOLEAN HasPolicies;
  BOOLEAN KeepPwrm;
  ROOT_PORT_PM_POLICY Policies[CHIPSET_CONFIG_ROOT_PORT_POLICY_COUNT];
  // From the PCI Express HOB (HasTempBus FALSE without it).
  BOOLEAN HasTempBus;
  UINT8 TempSecondaryBus;
  UINT8 TempSubordinateBus;
  // The device overrides, copied into SMRAM.
  PCIE_DEVICE_OVERRIDE *Overrides;
  UINTN OverrideCount;
} CHIPSET_LINK_CONFIG;

extern CHIPSET_LINK_CONFIG mLinkConfig;

// ---- link programming ----
UINT8 FindPcieCapability(UINT8 Bus, UINT8 Device, UINT8 Function);
UINT16 FindPcieExtendedCapability(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Id);
VOID KeepSmallerLtrLatency(UINT16 *Current, UINT16 Candidate);
EFI_STATUS ConfigureIoApicRouting(UINT8 RootDevice, UINT8 RootFunction, UINT8 Bus, UINT8 Device);
EFI_STATUS ProgramHotPluggedPort(UINTN RootPortIndex, UINT8 Device, UINT8 Function, BOOLEAN ClockPm);
// *LtrSupported (optional) is FALSE when some function below the port lacks LTR.
EFI_STATUS ProgramRootPortLinkPm(UINT8 Device, UINT8 Function, CONST ROOT_PORT_PM_POLICY *Policy,
                                 BOOLEAN *LtrSupported);
