/** @file
  Bringing up the PCIe graphics ports before memory: the platform's per-port
  policy, the wait for the first links, the retries of ports that show a card
  but no link, static, software and hardware equalization, narrowing and
  powering down unused lanes, hiding unused ports, and the record of which
  ports had links.
**/
#include "PegInit.h"

#include "CpuPreMem.h"

#include <Library/Addr32Lib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <Register/PchPciDevices.h>
#include <Register/PmcRegs.h>

namespace {

// Set by the platform when the ports' link history of the previous boot still holds.
constexpr UINT32 kPmcKeepLinkHistory = BIT21;

// Both helpers read the policy block anew on each call, so a method stored through
// SetPegPhase3Method is what later queries see.
UINT32 PortsField(CONST PCIE_LINK_PREMEM_CONFIG *Link) { return SaPolicyRead32(Link, PCIECFG_PEG_PORTS); }
UINT32 EqField(CONST PCIE_LINK_PREMEM_CONFIG *Link) { return SaPolicyRead32(Link, PCIECFG_PEG_EQ); }

// On any other SKU PegInit stops after adjusting the phase 3 methods in the policy and touches no
// port.
BOOLEAN SkuTrainsPeg() {
  CPU_SKU Sku = GetCpuSku();
  return Sku == CpuSkuHalo || Sku == CpuSkuDesktop;
}

UINT8 PortModeOf(PEG_PORT_OPS *Ops, CONST PEG_PORT *Port) {
  return PegPortMode(Ops->Controller->LinkConfig, Port->Function);
}

// The records of ports without link that show a card and are not disabled.
UINT8 SelectUnlinked(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Selected[PEG_MAX_PORTS]) {
  UINT8 N = 0;
  // Selected has room for PEG_MAX_PORTS flags and those past Count stay unwritten, so callers must
  // loop with the same double bound.
  for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
    Selected[I] = !Ops->IsLinkActive(Ops, &Ports[I]) && Ops->IsPresenceDetected(Ops, &Ports[I]) &&
                  PortModeOf(Ops, &Ports[I]) != PEG_MODE_DISABLED;
    if (Selected[I]) N++;
  }
  return N;
}

// Compares the live width with the TargetWidth kept in the record. A link at x8 with a target of
// 16 is selected; a record whose target was zeroed never is, since no width is below 0.
UINT8 SelectDegraded(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Selected[PEG_MAX_PORTS]) {
  UINT8 N = 0;
  for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
    Selected[I] = Ops->GetNegotiatedWidth(Ops, &Ports[I]) < Ports[I].TargetWidth;
    if (Selected[I]) N++;
  }
  return N;
}

// A selection fills one flag per record and returns how many are set; 0 lets the caller leave
// without toggling or waiting.
typedef UINT8 (*PORT_SELECTION)(PEG_PORT_OPS *, PEG_PORT *, UINT8, BOOLEAN *);

// Bundle control off and a link toggle on the selected ports, a wait, then the
// same with bundle control back on for the ports still selected.
VOID TogglePorts(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PORT_SELECTION Select) {
  BOOLEAN Selected[PEG_MAX_PORTS];
  if (Select(Ops, Ports, Count, Selected) == 0) return;
  for (UINT8 Round = 0; Round < 2; Round++) {
    BOOLEAN Bundle = Round == 1;
    if (Bundle) {
      UINT32 Mask[8];
      WaitForLinks(Ops, Ports, Count, TRUE, Mask);
      // Selects afresh after the wait. A port that came up in the first round drops out here and
      // keeps bundle control off, while a port that newly meets the condition joins the second
      // round.
      Select(Ops, Ports, Count, Selected);
    }
    for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
      if (!Selected[I]) continue;
      // Bundle control changes before the link goes down and up again, so that the new training
      // runs with the new setting.
      Ops->Controller->SetBundleControl(Ops, &Ports[I], Bundle);
      Ops->SetLinkDisable(Ops, &Ports[I], TRUE);
      MicroSecondDelay(1);
      Ops->SetLinkDisable(Ops, &Ports[I], FALSE);
    }
  }
}

}  // namespace

// ---- Policy fields ------------------------------------------------------------------------------
UINT8 PegPortMode(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  // Two bits per port from bit 10. With 0x2000 in the field, port 1 reads (0x2000 >> 12) & 3 = 2
  // while ports 0 and 2 read 0, which is disabled. Numbers above 2 have no bits and report 2, thus
  // not disabled.
  return Port > 2 ? 2 : (UINT8)((PortsField(Link) >> (10 + 2 * Port)) & 3);
}
// Two bits per port from bit 16. PegInit takes both 0 and 3 as permitting the Gen3 preset search.
UINT8 PegMaxSpeedField(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  return Port > 2 ? 0 : (UINT8)((PortsField(Link) >> (16 + 2 * Port)) & 3);
}
// Turns a three-bit code into a lane count, 0 meaning no limit. A field of 0x18 gives port 1 the
// code 3, hence x4. Codes 5 to 7 also mean no limit.
UINT8 PegWidthLimit(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  if (Port > 2) return 0;
  switch ((EqField(Link) >> (3 * Port)) & 7) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}
// One bit per port, bits 9 to 11, directly above the three width codes.
BOOLEAN PegPowerDownRequested(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  return Port > 2 ? TRUE : (EqField(Link) & (BIT9 << Port)) != 0;
}
// Two bits per port from bit 12; any nonzero value counts as enabled.
BOOLEAN PegPhase2Enabled(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  return Port > 2 ? TRUE : ((EqField(Link) >> (12 + 2 * Port)) & 3) != 0;
}
// Three bits per port from bit 18, so port 2 ends at bit 26, just below the
// PCIECFG_PEG_PROGRAM_PRESETS flag.
UINT8 PegPhase3Method(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  return Port > 2 ? 0 : (UINT8)((EqField(Link) >> (18 + 3 * Port)) & 7);
}
BOOLEAN PegPortDisabled(CONST PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port) {
  return Port > 2 ? FALSE : PegPortMode(Link, Port) == PEG_MODE_DISABLED;
}
VOID SetPegPhase3Method(PCIE_LINK_PREMEM_CONFIG *Link, UINT32 Port, UINT8 Method) {
  if (Port > 2) return;
  UINT32 Shift = 18 + 3 * Port;
  // Replaces just this port's three bits, because the same dword holds the other ports' fields and
  // the search flags. Method 4 for port 1 clears bits 23:21 and sets bit 23.
  SaPolicyWrite32(Link, PCIECFG_PEG_EQ, (EqField(Link) & ~(7u << Shift)) | ((UINT32)(Method & 7) << Shift));
}

// ---- Flow ---------------------------------------------------------------------------------------
VOID ProgramPolicyLanePresets(PEG_PORT_OPS *Ops, PCIE_LINK_PREMEM_CONFIG *Link, PEG_PORT *Ports, UINT8 Count) {
  // Too large a count programs nothing at all rather than the first three ports.
  if (Count > PEG_MAX_PORTS) return;
  PEG_PORT_PRESETS Records[PEG_MAX_PORTS];
  for (UINT8 I = 0; I < Count; I++) {
    // Entries past the port's LaneCount go to the controller as zero.
    SetMem(&Records[I], sizeof(Records[I]), 0);
    Records[I].Port = &Ports[I];
    for (UINT8 J = 0; J < Ports[I].LaneCount && J < PEG_MAX_LANES; J++) {
      // The policy tables are indexed by lane number, the record by position within the port: if
      // Lanes[0] is 8, slot 0 gets table entry 8. The mask keeps the index inside the 16-byte
      // tables.
      UINT8 N = Ports[I].Lanes[J] & (PEG_MAX_LANES - 1);
      Records[I].Downstream[J] = SaPolicyRead8(Link, PCIECFG_PEG_DOWNSTREAM_PRESETS + N);
      Records[I].Upstream[J] = SaPolicyRead8(Link, PCIECFG_PEG_UPSTREAM_PRESETS + N);
      Records[I].Hint[J] = SaPolicyRead8(Link, PCIECFG_PEG_UPSTREAM_HINTS + N);
    }
  }
  Ops->ProgramPortLanePresets(Ops, Records, Count);
}

VOID WaitInitialLinks(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_DATA_HOB *PegData) {
  // One bit per function, set meaning do not wait. With all three ports enabled the loop leaves
  // 0xF8.
  UINT8 Skip = 0xFF;
  for (UINT32 P = 0; P < PEG_MAX_PORTS; P++) {
    if (PegPortMode(Ops->Controller->LinkConfig, P) != PEG_MODE_DISABLED) Skip &= (UINT8)~(1u << P);
  }
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  BOOLEAN Resume = BootMode == BOOT_ON_S3_RESUME ||
                   (PciExpressRead32(PchPci::kPmc + PmcRegs::kGenPmCon1) & kPmcKeepLinkHistory) != 0;
  // The recorded history replaces the mask built from policy instead of adding to it. Zero counts
  // as no record; even with functions 0 to 2 all linked, the value stored is 0xF8.
  if (Resume && PegData != NULL && PegData->Data.PortsWithoutLink != 0) Skip = PegData->Data.PortsWithoutLink;
  UINT32 Mask[8];
  SetMem(Mask, sizeof(Mask), 0xFF);
  BOOLEAN Wait = FALSE;
  for (UINT8 I = 0; I < Count && I < 32; I++) {
    // Skip is indexed by function, Mask by record number, and the two differ when a port is not
    // enumerated. A clear bit in Mask asks WaitForLinks to watch that record.
    if ((Skip & (1u << (Ports[I].Function & 7))) == 0) {
      Mask[0] &= ~(1u << I);
      Wait = TRUE;
    }
  }
  if (Wait) WaitForLinks(Ops, Ports, Count, FALSE, Mask);
  if (PegData == NULL) return;
  UINT8 NoLink = 0xFF;
  for (UINT8 I = 0; I < Count && I < 32; I++) {
    // A bit still clear after the wait means the link was seen up. Records that were not waited
    // for keep their set bit and are noted as without link. PegInit corrects the value at the end
    // from the final link state.
    if ((Mask[0] & (1u << I)) == 0) NoLink &= (UINT8)~(1u << (Ports[I].Function & 7));
  }
  PegData->Data.PortsWithoutLink = NoLink;
}

VOID RetryPresenceWithoutLink(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  BOOLEAN Selected[PEG_MAX_PORTS];
  if (SelectUnlinked(Ops, Ports, Count, Selected) == 0) return;
  for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
    if (!Selected[I]) continue;
    Ops->SetLinkDisable(Ops, &Ports[I], TRUE);
    // The control bit is set while the link is disabled, so it is in place when enabling the link
    // starts the training.
    Ops->Controller->SetPortControlBit(Ops, &Ports[I], TRUE);
    Ops->SetLinkDisable(Ops, &Ports[I], FALSE);
  }
  UINT32 Mask[8];
  WaitForLinks(Ops, Ports, Count, TRUE, Mask);
  for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
    // Uses the selection made at the start, so a port whose link came up during the first wait is
    // retrained as well.
    if (Selected[I]) Ops->RetrainLink(Ops, &Ports[I]);
  }
  WaitForLinks(Ops, Ports, Count, TRUE, Mask);
}

VOID ToggleUnlinkedPorts(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  TogglePorts(Ops, Ports, Count, SelectUnlinked);
}

// Depends on TargetWidth in the records, so it belongs after DetectLinks and after the records of
// disabled ports have been zeroed.
VOID ToggleDegradedPorts(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  TogglePorts(Ops, Ports, Count, SelectDegraded);
}

VOID PegInit(HOST_BRIDGE_PREMEM_CONFIG *HostBridge, PCIE_LINK_PREMEM_CONFIG *Link) {
  for (UINT32 P = 0; P < PEG_MAX_PORTS; P++) {
    UINT8 Method = PegPhase3Method(Link, P);
    // With phase 2 off, methods 0 and 1 become hardware equalization. This precedes the SKU check,
    // so the policy block is adjusted even where no port is trained.
    if (!PegPhase2Enabled(Link, P) && Method <= 1) SetPegPhase3Method(Link, P, PEG_PHASE3_HARDWARE);
  }
  if (!SkuTrainsPeg()) return;

  PEG_PORT_OPS Ops;
  PEG_CONTROLLER_OPS Controller;
  InitPortOps(&Ops);
  InitControllerOps(Link, HostBridge, &Controller);
  // The flow reaches the controller through Ops, so the two tables must be joined before the first
  // call that takes Ops. Both are locals and valid only until PegInit returns.
  Ops.Controller = &Controller;
  if (!Ops.IsPegPresent(&Ops)) return;

  PEG_PORT Ports[PEG_MAX_PORTS];
  UINT8 Count = 0;
  Ops.EnumeratePorts(&Ops, Ports, &Count);
  if (Count > PEG_MAX_PORTS) return;

  BOOLEAN SearchAsked = FALSE;
  for (UINT32 P = 0; P < PEG_MAX_PORTS; P++) {
    if (PegPhase3Method(Link, P) == PEG_PHASE3_SOFTWARE_SEARCH) SearchAsked = TRUE;
  }
  PEG_DATA_HOB *PegData = (PEG_DATA_HOB *)GetFirstGuidHob(&gPegDataHobGuid);
  if (PegData != NULL) {
    UINT32 Saved = SaPolicyRead32(Link, PCIECFG_PEG_SAVED_DATA);
    if (Saved != 0) {
      // Restores the data of an earlier boot before WaitInitialLinks reads PortsWithoutLink and
      // before SearchDone is overwritten below.
      CopyMem(&PegData->Data, Addr32ToPtr(Saved), sizeof(PegData->Data));
      // Holds only when the saved data came from a boot that asked for the search and this one
      // does not; the stored endpoints and presets are then dropped.
      if (PegData->Data.SearchDone != (UINT8)SearchAsked && !SearchAsked) {
        SetMem(PegData->Data.EndpointId, sizeof(PegData->Data.EndpointId), 0);
        SetMem(PegData->Data.LanePreset, sizeof(PegData->Data.LanePreset), 0);
      }
    }
    SA_RESERVED_REGIONS_HOB *Regions = (SA_RESERVED_REGIONS_HOB *)GetFirstGuidHob(&gSaReservedRegionsHobGuid);
    if (Regions != NULL) {
      for (UINT32 P = 0; P < PEG_MAX_PORTS; P++) {
        Regions->Data.PegPowerDownUnused[P] = PegPowerDownRequested(Link, P) ? 0xFF : 0;
      }
    }
    // Must follow the comparison above, which needs the old value.
    PegData->Data.SearchDone = (UINT8)SearchAsked;
  }

  Controller.PrepareForTraining(&Ops, Ports, Count);
  BOOLEAN Gen3 = Controller.IsGen3Allowed(&Ops);
  if (Gen3 && (EqField(Link) & PCIECFG_PEG_PROGRAM_PRESETS)) ProgramPolicyLanePresets(&Ops, Link, Ports, Count);
  Controller.SetMaxLinkSpeed(&Ops, Ports, Count, Gen3);
  UINT32 Options = SaPolicyRead32(Link, PCIECFG_PEG_OPTIONS);
  if (Options & PCIECFG_PEG_LANE_SELECT) {
    Controller.ProgramLaneSelect(&Ops, (UINT8)((Options >> PCIECFG_PEG_LANE_SELECT_SHIFT) & 0xF));
  }
  if (Options & PCIECFG_PEG_HUB_BIT) Controller.ProgramHubPegBit(&Ops);
  for (UINT8 I = 0; I < Count; I++) {
    UINT8 Method = PegPhase3Method(Link, Ports[I].Function);
    // Phase 3 by software search or hardware, or a disabled phase 2, sets the bypass before the
    // ports are enabled. Methods 0, 1 and 3 with phase 2 on leave it alone.
    if (Method == PEG_PHASE3_SOFTWARE_SEARCH || Method == PEG_PHASE3_HARDWARE ||
        !PegPhase2Enabled(Link, Ports[I].Function)) {
      Ops.SetEqualizationBypass(&Ops, &Ports[I], 1, TRUE);
    }
  }
  // Asked once and reused, so that setting bundle control here and both later toggle passes agree.
  BOOLEAN Workaround = Controller.NeedsLinkToggleWorkaround(&Ops);
  if (Workaround) {
    for (UINT8 I = 0; I < Count; I++) Controller.SetBundleControl(&Ops, &Ports[I], TRUE);
  }
  // Speed, presets, bypass and bundle control are all set by now, so the first training already
  // uses them.
  Controller.ProgramEnabledPorts(&Ops);
  WaitInitialLinks(&Ops, Ports, Count, PegData);
  if (Workaround) ToggleUnlinkedPorts(&Ops, Ports, Count);
  RetryPresenceWithoutLink(&Ops, Ports, Count);
  Ops.DetectLinks(&Ops, Ports, Count);
  for (UINT8 I = 0; I < Count; I++) {
    // A disabled port's link is ignored.
    if (Ports[I].LinkActive && PegPortDisabled(Link, Ports[I].Function)) {
      // Wiping the record makes the later steps treat the port as empty: no finalizing, no width
      // limit, and a target width of 0 that SelectDegraded cannot pick.
      Ports[I].EndpointId = PEG_NO_ENDPOINT;
      Ports[I].LinkActive = 0;
      Ports[I].EndpointMaxSpeed = Ports[I].EndpointMaxWidth = Ports[I].TargetSpeed = Ports[I].TargetWidth = 0;
    }
  }
  Controller.ApplyStaticEqualization(&Ops, Ports, Count);
  if (Workaround) ToggleDegradedPorts(&Ops, Ports, Count);
  if (SearchAsked) {
    BOOLEAN Gen3Port = FALSE;
    for (UINT32 P = 0; P < PEG_MAX_PORTS; P++) {
      UINT8 Speed = PegMaxSpeedField(Link, P);
      if (Speed == 0 || Speed == 3) Gen3Port = TRUE;
    }
    if (Gen3Port) RunGen3PresetSearch(&Ops, Ports, Count, Link, PegData);
  }
  Controller.RunHardwareEqualization(&Ops, Ports, Count);

  UINT8 Unused = 0x7;
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    UINT8 Limit = PegWidthLimit(Link, Port->Function);
    // Any width other than the limit leads to the call, including a narrower one.
    if (Limit != 0 && Port->LinkActive && Ops.GetNegotiatedWidth(&Ops, Port) != Limit) {
      Controller.LimitLinkWidth(&Ops, Port, Limit);
    }
    if (Port->LinkActive) {
      Unused &= (UINT8)~(1u << Port->Function);
      Controller.FinalizePort(&Ops, Port);
    }
    // Also done for ports without link, as the request comes from policy alone.
    if (PegPowerDownRequested(Link, Port->Function)) Controller.PowerDownUnusedLanes(&Ops, Port);
  }
  // Settles the bit of every function, including those that were not enumerated, which count as
  // unused. If just port 0 has a link, Unused becomes 6.
  for (UINT32 P = 0; P < PEG_MAX_PORTS; P++) {
    BOOLEAN HasLink = FALSE;
    for (UINT8 I = 0; I < Count; I++) {
      if (Ports[I].Function == P && Ports[I].LinkActive) HasLink = TRUE;
    }
    if (PegPortDisabled(Link, P) || !HasLink) {
      Unused |= (UINT8)(1u << P);
    } else {
      Unused &= (UINT8)~(1u << P);
    }
  }
  Controller.DisableUnusedPorts(&Ops, Unused);
  UINT8 Linked = 0;
  for (UINT8 I = 0; I < Count; I++) {
    if (Unused & (1u << Ports[I].Function)) continue;
    // The record may be out of date after equalization and narrowing, so the link is awaited and
    // read again before it is reported.
    WaitLinkActive(&Ops, &Ports[I]);
    Ops.PortHook(&Ops, &Ports[I]);
    if (Ops.IsLinkActive(&Ops, &Ports[I])) Linked |= (UINT8)(1u << Ports[I].Function);
  }
  // Stored inverted, in the form WaitInitialLinks expects: a link on port 0 alone gives 0xFE.
  if (PegData != NULL && PegData->Data.PortsWithoutLink != (UINT8)~Linked) PegData->Data.PortsWithoutLink = (UINT8)~Linked;
  Controller.ProgramPortArbitration(&Ops, Unused);
  Controller.FinalizeController(&Ops);
}
