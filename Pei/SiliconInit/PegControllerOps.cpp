/** @file
  The PCIe graphics ports' controller-wide operations: training preparation
  and speed limits, static and hardware equalization, per-lane coefficients
  and presets, lane power-down, hiding unused ports, the arbitration
  settings and the final locks.
**/
#include "PegInit.h"

#include "CpuPreMem.h"

#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>
#include <Register/PchSidebandPorts.h>

using namespace PegPortRegs;

namespace {

// Fills the controller's operation table and implements the operations behind it, from training
// setup through equalization to power-down and locks. InitControllerOps has to run first: it
// stores the link policy and the BAR addresses that the operations later read through
// Ops->Controller. Registers for single lanes and two-lane bundles are reached through port 0's
// configuration space whichever port uses the lanes, so port 0 must stay visible while such work
// goes on. Both equalization paths set up their ports and then share RedoEqualization, which takes
// the chosen links down to Gen1 and back to Gen3.
constexpr UINT32 kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);
constexpr UINT32 kIgd = PCI_EXPRESS_LIB_ADDRESS(0, 2, 0, 0);
constexpr UINT16 kLinkToggleIgdId = 0x191B;   // the part whose ports need their links toggled
constexpr UINT32 kPort10 = PegPortConfigBase(0);
constexpr UINT32 kMchPegLock = 0x5DA8;         // bit 3: all three ports hidden
constexpr UINT32 kMchPegLockBit = BIT3;
// Clears bits 27 to 29 and keeps the rest, so bit 31, set in the same register by CtlFinalizePort,
// survives.
constexpr UINT32 kFinalLockClear = 0xC7FFFFFFu;
// Together with the set value this leaves the upper half alone and forces the lower half to
// exactly 0x2020, whatever it held.
constexpr UINT32 kFinalizeControlKeep = 0xFFFF2020u;
constexpr UINT32 kFinalizeControlSet = 0x2020u;
constexpr UINT32 kFinalizeEnableBit = BIT29;
constexpr UINT32 kPortLockBit = BIT31;
// Clears bits 24 to 29; the set value then adds bit 30, and bit 31 stays as it was.
constexpr UINT32 kPortTrainingSetupKeep = 0xC0FFFFFFu;
constexpr UINT32 kPortTrainingSetupSet = 0x40000000u;
// Clears the top two bits, after which the set value makes them 01.
constexpr UINT32 kPortTrainingModeKeep = 0x3FFFFFFFu;
constexpr UINT32 kPortTrainingModeSet = 0x40000000u;
constexpr UINT16 kHubPegOffset = 0x8108;
constexpr UINT32 kHubPegKeep = 0xFFFFFBFFu;

// Callers use this to limit the final lock writes and the all-ports-hidden bit to these two SKUs.
BOOLEAN SkuHasPegLocks() {
  CPU_SKU Sku = GetCpuSku();
  return Sku == CpuSkuDesktop || Sku == CpuSkuHalo;
}

UINT16 LinkStatusOf(CONST PEG_PORT *Port) { return MmioRead16(Port->ConfigBase + Port->CapOffset + kCapLinkStatus); }

// Changes only the target speed field, where 1 means Gen1 and 3 means Gen3. The link moves to the
// new speed at the next retrain, so callers retrain right after.
VOID SetLinkControl2(PEG_PORT *Port, UINT16 Speed) {
  MmioAndThenOr16(Port->ConfigBase + Port->CapOffset + kCapLinkControl2, (UINT16)~kLinkSpeedMask, Speed);
}

// Gen1 and retrain, wait, Gen3 with an equalization request and retrain, wait: on each selected port in turn.
VOID RedoEqualization(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, CONST BOOLEAN *Selected) {
  // The passes form the outer loop, so every selected port finishes a step before any port starts
  // the next. With ports 0 and 2 selected the order is retrain 0, retrain 2, wait 0, wait 2, and
  // then the same again for Gen3.
  for (UINT8 Pass = 0; Pass < 4; Pass++) {
    for (UINT8 I = 0; I < Count; I++) {
      if (!Selected[I]) continue;
      PEG_PORT *Port = &Ports[I];
      switch (Pass) {
        case 0:
          SetLinkControl2(Port, 1);
          Ops->RetrainLink(Ops, Port);
          break;
        case 2:
          // The request must be set before the retrain below, which is what acts on it.
          MmioOr32(Port->ConfigBase + kEqRequest, BIT0);
          SetLinkControl2(Port, 3);
          Ops->RetrainLink(Ops, Port);
          break;
        default:
          Ops->WaitLinkUp(Ops, Port);
          break;
      }
    }
  }
}

VOID SetAllPortsLinkDisable(BOOLEAN Disable) {
  for (UINT32 P = 0; P < kPortCount; P++) {
    if (Disable) {
      MmioOr16(PegPortConfigBase(P) + kLinkControl, kLinkDisable);
    } else {
      MmioAnd16(PegPortConfigBase(P) + kLinkControl, (UINT16)~kLinkDisable);
    }
  }
}

// ---- Operations --------------------------------------------------------------------------------
BOOLEAN EFIAPI CtlIsGen3Allowed(PEG_PORT_OPS *) {
  // The fuse bit reports Gen3 as disabled, so a clear bit means it is allowed.
  return (PciExpressRead32(kHostBridge + HostBridgeRegs::kCapabilityB) & HostBridgeRegs::kCapBPegGen3Disabled) == 0;
}

VOID EFIAPI CtlProgramLinkPhyBundles(PEG_PORT_OPS *, UINT32 BarLow, UINT32 BarHigh, UINT32 MchBar, UINT8 *BundleValues,
                                     UINT8 Count, BOOLEAN Flag, BOOLEAN IsDmi) {
  ProgramLinkPhyBundles(BarLow, BarHigh, MchBar, BundleValues, Count, Flag, IsDmi);
}

VOID EFIAPI CtlPrepareForTraining(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  PEG_CONTROLLER_OPS *Ctl = Ops->Controller;
  // The setup shared by the whole controller and by the bundles is cleared once through port 0,
  // before the loop over the single ports.
  MmioAnd32(kPort10 + kControllerTrainingSetup, ~kControllerTrainingSetupClear);
  for (UINT32 B = 0; B < kBundleCount; B++) {
    MmioAnd32(kPort10 + kBundleTrainingSetup + kBundleStride * B, ~kBundleTrainingSetupClear);
  }
  for (UINT8 I = 0; I < Count; I++) {
    UINT32 Base = Ports[I].ConfigBase;
    MmioOr32(Base + kLaneEnableMask, kLaneEnableAll);
    // Each register gets back the value just read from it. No new value is chosen here; it is the
    // write access itself that is wanted, so the line is not redundant.
    for (UINT32 Register : kWrittenBack) MmioWrite32(Base + Register, MmioRead32(Base + Register));
    MmioAndThenOr32(Base + kPortTrainingSetup, kPortTrainingSetupKeep, kPortTrainingSetupSet);
    MmioAndThenOr32(Base + kPortTrainingMode, kPortTrainingModeKeep, kPortTrainingModeSet);
  }
  UINT8 Bundles[kBundleCount];
  for (UINT32 B = 0; B < kBundleCount; B++) Bundles[B] = SaPolicyRead8(Ctl->LinkConfig, PCIECFG_PEG_BUNDLE_VALUES + B);
  BOOLEAN Flag = (SaPolicyRead32(Ctl->LinkConfig, PCIECFG_PEG_OPTIONS) & PCIECFG_PEG_PHY_FLAG) != 0;
  // The same PHY routine can also serve the DMI link; the final FALSE selects the graphics ports.
  Ctl->ProgramLinkPhyBundles(Ops, Ctl->DmiBarLow, Ctl->DmiBarHigh, Ctl->MchBar, Bundles, kBundleCount, Flag, FALSE);
}

VOID EFIAPI CtlSetMaxLinkSpeed(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Gen3Allowed) {
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    // A vendor ID of all ones means the function is absent or hidden, so there is nothing to
    // program.
    if (MmioRead16(Port->ConfigBase + kVendorId) == 0xFFFF) continue;
    UINT8 Speed = PegMaxSpeedField(Ops->Controller->LinkConfig, Port->Function);
    // A policy value of 0 means automatic and takes the speed the port itself reports. With policy
    // 0, a reported 3 and Gen3 not allowed, Speed becomes 3 here and 2 on the next line.
    if (Speed == 0) Speed = (UINT8)(MmioRead32(Port->ConfigBase + kLinkCapabilities) & kLinkSpeedMask);
    if (!Gen3Allowed && Speed > 2) Speed = 2;
    // The capability and the target speed get the same value, so the port does not advertise more
    // than it will train to. The width field is rewritten with MaxWidth in the same access.
    MmioAndThenOr32(Port->ConfigBase + kLinkCapabilities, kLinkCapsKeep,
                    ((UINT32)Port->MaxWidth << kLinkWidthShift) | Speed);
    MmioAndThenOr16(Port->ConfigBase + kLinkControl2, (UINT16)~kLinkSpeedMask, Speed);
  }
}

VOID EFIAPI CtlProgramLaneSelect(PEG_PORT_OPS *Ops, UINT8 Lane) {
  MmioAndThenOr32(kPort10 + kLaneSelectControl, ~kLaneSelectMask, ((UINT32)Lane << kLaneSelectShift) & kLaneSelectMask);
  // Selection works by exclusion: the chosen lane has its not-selected bit cleared and every other
  // lane has it set. A call therefore also undoes the previous selection.
  for (UINT32 L = 0; L < kLaneCount; L++) {
    UINT32 Address = kPort10 + kLaneOffsetControl + kLaneStride * L;
    if (L == Lane) {
      MmioAnd32(Address, ~kLaneNotSelected);
    } else {
      MmioOr32(Address, kLaneNotSelected);
    }
  }
  if (SaPolicyRead32(Ops->Controller->LinkConfig, PCIECFG_PEG_OPTIONS) & PCIECFG_PEG_LANE_SELECT_PORTS) {
    for (UINT32 P = 0; P < kPortCount; P++) {
      MmioAndThenOr32(PegPortConfigBase(P) + kSearchOverride, kLaneSelectPortKeep, kLaneSelectPortSet);
    }
  }
}

VOID EFIAPI CtlProgramEnabledPorts(PEG_PORT_OPS *Ops) {
  for (UINT32 P = 0; P < kPortCount; P++) {
    // Ports the policy disables keep their hold bit as it is, so they are not released to train.
    if (PegPortMode(Ops->Controller->LinkConfig, P) != PEG_MODE_DISABLED) {
      MmioAnd32(PegPortConfigBase(P) + kPortEnable, ~kPortEnableHold);
    }
  }
}

VOID EFIAPI CtlSetPortControlBit(PEG_PORT_OPS *, PEG_PORT *Port, BOOLEAN Set) {
  if (Set) {
    MmioOr32(Port->ConfigBase + kPortControl, kPortControlBit);
  } else {
    MmioAnd32(Port->ConfigBase + kPortControl, ~kPortControlBit);
  }
}

VOID EFIAPI CtlReadLaneFullSwing(PEG_PORT_OPS *, UINT8 Lane, UINT8 *FullSwing) {
  *FullSwing = ReadLaneFullSwing(kPort10, Lane);
}

VOID EFIAPI CtlWriteLaneCoefficients(PEG_PORT_OPS *, UINT8 Lane, UINT8 *Pre, UINT8 *Cursor, UINT8 *Post) {
  WriteLaneCoefficients(kPort10, Lane, *Pre, *Cursor, *Post);
}

// Ports set to software search or static equalization get their static-coefficient bit; then each
// lane's preset is turned into coefficients, written out, and the active links are equalized
// again. The register bits are written even when no port targets Gen3, but the coefficients and
// the retraining are skipped then.
VOID EFIAPI CtlApplyStaticEqualization(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  PEG_CONTROLLER_OPS *Ctl = Ops->Controller;
  BOOLEAN AnyGen3 = FALSE, Static = FALSE;
  UINT8 Linked = 0;
  BOOLEAN LinkedRecords[PEG_MAX_PORTS] = {FALSE, FALSE, FALSE};
  for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
    if (Ports[I].TargetSpeed >= 3) AnyGen3 = TRUE;
    if (Ports[I].LinkActive) {
      // Linked is indexed by port function, while LinkedRecords follows the position in Ports. The
      // two may differ, so they must not be swapped.
      Linked |= (UINT8)(1u << Ports[I].Function);
      LinkedRecords[I] = TRUE;
    }
  }
  for (UINT8 I = 0; I < Count && I < PEG_MAX_PORTS; I++) {
    UINT8 Method = PegPhase3Method(Ctl->LinkConfig, Ports[I].Function);
    if (Method != PEG_PHASE3_SOFTWARE_SEARCH && Method != PEG_PHASE3_STATIC) continue;
    MmioOr32(Ports[I].ConfigBase + LinkPhyRegs::kEqControlDD8, LinkPhyRegs::kEqStaticCoefficients);
    Static = TRUE;
    if (PegPhase2Enabled(Ctl->LinkConfig, Ports[I].Function)) Ops->SetEqualizationBypass(Ops, &Ports[I], 1, FALSE);
  }
  // The two conditions are gathered over all ports: one port aiming at Gen3 and one using static
  // coefficients are enough, even if they are different ports.
  if (!AnyGen3 || !Static) return;
  BOOLEAN Reversed = PegLanesReversed();
  UINT8 FullSwing = 0;
  for (UINT8 L = 0; L < kLaneCount; L++) {
    // Full swing is read on the first lane of each port and carried over to the lanes after it.
    // Lanes 8 and 12 start a new port only if function 1 or 2 has a link; with port 0 alone, the
    // value from lane 0 serves all 16 lanes.
    if (L == 0 || (L == 8 && (Linked & BIT1)) || (L == 12 && (Linked & BIT2))) Ctl->ReadLaneFullSwing(Ops, L, &FullSwing);
    // The policy lists presets in unreversed order, so with reversed lanes, lane 0 takes entry 15
    // and lane 15 takes entry 0.
    UINT8 Preset = SaPolicyRead8(Ctl->LinkConfig, PCIECFG_PEG_UPSTREAM_PRESETS + (Reversed ? 15 - L : L));
    UINT8 Pre, Cursor, Post;
    PresetToCoefficients(Preset, FullSwing, &Pre, &Cursor, &Post);
    Ctl->WriteLaneCoefficients(Ops, L, &Pre, &Cursor, &Post);
  }
  // Covers every port with an active link, whatever its method, because the loop above wrote
  // coefficients for all lanes.
  RedoEqualization(Ops, Ports, MIN(Count, (UINT8)PEG_MAX_PORTS), LinkedRecords);
}

// Prepares each port that may run at Gen3, repeats equalization on those with an active link, and
// then, if the board has a slot reset pad, resets the slot for ports that came up too slow or too
// narrow. Flag remembers the ports prepared here and Selected the part of them that has a link.
VOID EFIAPI CtlRunHardwareEqualization(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  PEG_CONTROLLER_OPS *Ctl = Ops->Controller;
  BOOLEAN Flag[PEG_MAX_PORTS] = {FALSE, FALSE, FALSE};
  BOOLEAN Selected[PEG_MAX_PORTS] = {FALSE, FALSE, FALSE};
  Count = MIN(Count, (UINT8)PEG_MAX_PORTS);
  for (UINT8 I = 0; I < Count; I++) {
    UINT8 P = Ports[I].Function;
    UINT8 Speed = PegMaxSpeedField(Ctl->LinkConfig, P);
    // Only an explicit limit to Gen1 or Gen2 skips the port; 0 means automatic and may still reach
    // Gen3.
    if (Speed != 0 && Speed < 3) continue;
    UINT8 Method = PegPhase3Method(Ctl->LinkConfig, P);
    if (Method == PEG_PHASE3_SOFTWARE_SEARCH || Method == PEG_PHASE3_HARDWARE) {
      Flag[I] = TRUE;
      MmioOr32(Ports[I].ConfigBase + LinkPhyRegs::kEqControlDD8, LinkPhyRegs::kEqPhase3Software);
    }
    if (PegPhase2Enabled(Ctl->LinkConfig, P)) {
      Flag[I] = TRUE;
      Ops->SetEqualizationBypass(Ops, &Ports[I], 1, FALSE);
    } else {
      Ops->SetEqualizationBypass(Ops, &Ports[I], 1, TRUE);
    }
  }
  for (UINT8 I = 0; I < Count; I++) Selected[I] = Flag[I] && Ports[I].LinkActive;
  RedoEqualization(Ops, Ports, Count, Selected);
  // Without a reset pad there is no means of recovery, so a degraded link is left as it trained.
  if (SaPolicyRead8(Ctl->LinkConfig, PCIECFG_PEG_RESET_GPIO_PRESENT) == 0) return;
  UINT32 Pad = SaPolicyRead32(Ctl->LinkConfig, PCIECFG_PEG_RESET_GPIO_PAD);
  UINT8 Active = SaPolicyRead8(Ctl->LinkConfig, PCIECFG_PEG_RESET_GPIO_LEVEL) & BIT0;
  for (UINT8 I = 0; I < Count; I++) {
    if (!Flag[I]) continue;
    PEG_PORT *Port = &Ports[I];
    // Degraded means running below Gen3 although Gen3 was the target, or on fewer lanes than
    // planned, such as x8 where TargetWidth is 16.
    BOOLEAN Degraded = (Ops->GetCurrentSpeed(Ops, Port) < 3 && Port->TargetSpeed >= 3) ||
                       Ops->GetNegotiatedWidth(Ops, Port) < Port->TargetWidth;
    if (!Degraded) continue;
    // The pad is one setting for the whole controller, not one per port, so all three links are
    // taken down before the slot reset is asserted.
    SetAllPortsLinkDisable(TRUE);
    EFI_STATUS Status = Ops->SetSlotResetGpio(Ops, Pad, Active);
    if (!EFI_ERROR(Status)) {
      MicroSecondDelay(100);
      // The links are enabled while the slot is still held in reset; releasing the pad afterwards
      // lets the device start training against ports that are ready.
      SetAllPortsLinkDisable(FALSE);
      Status = Ops->SetSlotResetGpio(Ops, Pad, (UINT8)(Active ^ 1));
    } else {
      // If the pad could not be driven, the links still have to be enabled again, or all ports
      // would stay down. The wait below is then skipped.
      SetAllPortsLinkDisable(FALSE);
    }
    if (!EFI_ERROR(Status)) Ops->WaitLinkUp(Ops, Port);
    Ops->PortHook(Ops, Port);
  }
}

// Takes a controller lane number and converts it to the port's own. Function 1 starts at lane 8
// and function 2 at lane 12, so lane 11 on function 1 becomes lane 3, and lanes below a port's
// start are ignored.
VOID EFIAPI CtlSetLanePreset(PEG_PORT_OPS *, PEG_PORT *Port, BOOLEAN Upstream, UINT8 Preset, UINT8 Lane) {
  if (Port->Function == 1) {
    if (Lane < 8) return;
    Lane -= 8;
  } else if (Port->Function == 2) {
    if (Lane < 12) return;
    Lane -= 12;
  }
  if (Lane >= kLaneCount) return;
  // Two lanes share one register, each with an upstream and a downstream field. Lane 3 is odd, so
  // its field sits one odd-lane shift higher than that of lane 2.
  UINT32 Shift = (Upstream ? LinkPhyRegs::kLaneEqUpstreamShift : LinkPhyRegs::kLaneEqDownstreamShift) +
                 (Lane & 1) * LinkPhyRegs::kLaneEqOddLaneShift;
  MmioAndThenOr32(Port->ConfigBase + LinkPhyRegs::LaneEqControl(Lane), ~(0xFu << Shift), (UINT32)(Preset & 0xF) << Shift);
}

VOID PowerDownBundles(UINT8 Mask) {
  for (UINT32 B = 0; B < kBundleCount; B++) {
    if (Mask & (1u << B)) MmioOr32(kPort10 + kBundlePower + kBundleStride * B, kBundlePowerDown);
  }
}

VOID EFIAPI CtlPowerDownUnusedLanes(PEG_PORT_OPS *, PEG_PORT *Port) {
  if (!Port->LinkActive || Port->TargetWidth == 0) return;
  // Power is switched per bundle of two lanes, so an odd width is rounded up to keep the bundle
  // that still has a lane in use: width 1 keeps 2 lanes.
  UINT32 W = (Port->TargetWidth + 1u) & ~1u;
  if (W > Port->MaxWidth) return;
  UINT32 N = MIN(Port->MaxWidth - W, (UINT32)Port->LaneCount);
  if (N == 0 || N > kLaneCount) return;
  UINT8 Bundles = 0;
  // Lanes maps the port's lanes to controller lanes. With MaxWidth 16, TargetWidth 8 and a
  // straight mapping, lanes 8 to 15 give bundles 4 to 7, a mask of 0xF0.
  for (UINT32 L = W; L < W + N && L < PEG_MAX_LANES; L++) Bundles |= (UINT8)(1u << ((Port->Lanes[L] / 2) & 7));
  PowerDownBundles(Bundles);
}

VOID EFIAPI CtlPowerDownPortLanes(PEG_PORT_OPS *, UINT8 PortNumber) {
  UINT32 Bifurcation = PegBifurcation();
  BOOLEAN Reversed = PegLanesReversed();
  UINT8 Bundles = 0;   // bundle bit mask
  if (PortNumber == 0) {
    // Bifurcation 3 gives port 0 all 16 lanes, hence all eight bundles; otherwise it owns lanes 0
    // to 7. Reversal mirrors each mask, so 0x0F becomes 0xF0 and, for port 1 below, 0x30 becomes
    // 0x0C. Combinations not listed own no lanes and leave the mask 0.
    Bundles = Bifurcation == 3 ? 0xFF : (Reversed ? 0xF0 : 0x0F);
  } else if (PortNumber == 1 && Bifurcation == 0) {
    Bundles = Reversed ? 0x0C : 0x30;
  } else if (PortNumber == 1 && Bifurcation == 2) {
    Bundles = Reversed ? 0x0F : 0xF0;
  } else if (PortNumber == 2 && Bifurcation == 0) {
    Bundles = Reversed ? 0x03 : 0xC0;
  }
  PowerDownBundles(Bundles);
}

VOID EFIAPI CtlLimitLinkWidth(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Width) {
  // A width of 0 means no limit and leaves the link untouched.
  if (Width == 0) return;
  MmioAndThenOr32(Port->ConfigBase + kLaneEnableMask, ~kLaneEnableAll, PegLaneMaskOfWidth(Width));
  // The new lane mask takes effect when the link trains again, so the link is switched off briefly
  // and back on after the mask is written.
  Ops->SetLinkDisable(Ops, Port, TRUE);
  MicroSecondDelay(1);
  Ops->SetLinkDisable(Ops, Port, FALSE);
  Ops->WaitLinkUp(Ops, Port);
}

VOID EFIAPI CtlFinalizePort(PEG_PORT_OPS *Ops, PEG_PORT *Port) {
  MmioAndThenOr32(Port->ConfigBase + kFinalizeControl, kFinalizeControlKeep, kFinalizeControlSet);
  MmioOr32(Port->ConfigBase + kFinalizeEnable, kFinalizeEnableBit);
  MmioOr32(Port->ConfigBase + kPortLock, kPortLockBit);
  // The settings above apply to every port; only the retrain needs a link.
  if (!Ops->IsLinkActive(Ops, Port)) return;
  Ops->RetrainLink(Ops, Port);
  // Leaves as soon as the training bit is seen set. The poll limit keeps a link that never shows
  // it from stalling the boot.
  for (UINT32 Polls = 0; Polls < PEG_LINK_POLL_LIMIT && (LinkStatusOf(Port) & kLinkTraining) == 0; Polls++) {
    MicroSecondDelay(PEG_LINK_POLL_US);
  }
}

// Takes each unused port down in steps: power-down request and link disable, wait for its power
// state, lanes off, then hidden from the bus. Bits set in Mask mark unused ports.
VOID EFIAPI CtlDisableUnusedPorts(PEG_PORT_OPS *Ops, UINT8 Mask) {
  BOOLEAN DeskOrHalo = SkuHasPegLocks();
  BOOLEAN Port0Deferred = FALSE;
  // Port 0 carries the shared PHY: it is hidden only together with the other two.
  if ((Mask & BIT1) == 0 || (Mask & BIT2) == 0) {
    // Dropping port 0 from Mask while remembering it here still powers down its lanes but keeps it
    // visible. With Mask 3, port 1 is hidden and port 0 only powered down, as port 2 still needs
    // the shared registers.
    Port0Deferred = (Mask & BIT0) != 0;
    Mask &= (UINT8)~BIT0;
  }
  // Runs downwards so that port 0 comes last: the power state of every port is read through port
  // 0's configuration space, which is gone once it is hidden.
  for (INT32 P = 2; P >= 0; P--) {
    if ((Mask & (1u << P)) == 0 && !(P == 0 && Port0Deferred)) continue;
    UINT32 Base = PegPortConfigBase((UINT32)P);
    if (MmioRead16(Base + kVendorId) == 0xFFFF) continue;
    MmioOr32(Base + kPortPowerDown, kPortPowerDownBit);
    MmioOr16(Base + kLinkControl, kLinkDisable);
    UINT32 State = 0;
    for (UINT32 Polls = 0; Polls < PEG_POWER_POLL_LIMIT; Polls++) {
      // One byte per port, so port 2 is read from bit 16 upwards.
      State = (MmioRead32(kPort10 + kPortPowerState) >> (8 * P)) & kPortPowerStateMask;
      if (State == 0 || State == 2) break;
      MicroSecondDelay(PEG_POWER_POLL_US);
    }
    // A port that does not settle in time keeps its lanes powered and stays visible; the loop goes
    // on with the next one.
    if (State != 0 && State != 2) {
      Mask |= (UINT8)(1u << P);
      continue;
    }
    MmioOr8(Base + kPortDisable, kPortDisableBits);
    Ops->Controller->PowerDownPortLanes(Ops, (UINT8)P);
    if (Mask & (1u << P)) {
      // The enable bits run against the port numbers: port 0 is bit 3, port 1 is bit 2 and port 2
      // is bit 1.
      PciExpressAnd8(kHostBridge + HostBridgeRegs::kDeviceEnable, (UINT8)~(1u << (3 - P)));
    }
  }
  if ((Mask & 7) == 7 && DeskOrHalo) MmioOr32(Ops->Controller->MchBar + kMchPegLock, kMchPegLockBit);
}

// One register at an offset from the MCH BAR, with the value for each of the two cases
// CtlProgramPortArbitration tells apart.
struct ArbitrationRow {
  UINT16 Offset;
  UINT32 AllPorts, Port2Unused;
};
constexpr ArbitrationRow kArbitration[] = {
    {0x7400, 0x08241251u, 0x08241051u}, {0x7404, 0x08241251u, 0x08241051u}, {0x7408, 0x0220A412u, 0x02208412u},
    {0x740C, 0x10u, 0x10u},             {0x7410, 0x6D6u, 0x758u},           {0x7414, 0x339DC7u, 0x3039C8u},
    {0x7418, 0x301080u, 0x301080u},     {0x741C, 0x339DC7u, 0x3039C7u},     {0x7454, 0x601080u, 0x601080u},
    {0x7458, 0x041C7388u, 0x0400E388u}, {0x745C, 0x200u, 0x200u},           {0x7460, 0x4100u, 0x4100u},
    {0x746C, 0x48Au, 0x48Au},
};

VOID EFIAPI CtlProgramPortArbitration(PEG_PORT_OPS *Ops, UINT8 Mask) {
  // With ports 1 and 2 both unused the registers are left as they are. If only port 1 is unused,
  // the AllPorts column still applies; a Mask of 4 selects the other, so 0x7410 gets 0x758 instead
  // of 0x6D6.
  if ((Mask & BIT1) && (Mask & BIT2)) return;
  BOOLEAN Port2Unused = (Mask & BIT2) != 0;
  for (CONST ArbitrationRow &Row : kArbitration) {
    MmioWrite32(Ops->Controller->MchBar + Row.Offset, Port2Unused ? Row.Port2Unused : Row.AllPorts);
  }
}

VOID EFIAPI CtlSetBundleControl(PEG_PORT_OPS *, PEG_PORT *Port, BOOLEAN Set) {
  UINT8 Done = 0;
  for (UINT8 L = 0; L < Port->LaneCount && L < PEG_MAX_LANES; L++) {
    UINT8 B = (Port->Lanes[L] / 2) & 7;
    // Neighbouring lanes share a bundle, so each bundle is written once: lanes 8 to 11 touch only
    // bundles 4 and 5.
    if (Done & (1u << B)) continue;
    Done |= (UINT8)(1u << B);
    UINT32 Address = kPort10 + kBundleControl + kBundleStride * B;
    if (Set) {
      MmioOr32(Address, kBundleControlBit);
    } else {
      MmioAnd32(Address, ~kBundleControlBit);
    }
  }
}

VOID EFIAPI CtlFinalizeController(PEG_PORT_OPS *Ops) {
  if (!SkuHasPegLocks()) return;
  for (UINT32 P = 0; P < kPortCount; P++) MmioAnd32(PegPortConfigBase(P) + kPortLock, kFinalLockClear);
  // The DMI link has the same register at the same offset and gets the same treatment as the three
  // ports.
  MmioAnd32(Ops->Controller->DmiBarLow + kPortLock, kFinalLockClear);
}

// Nothing is set here; the keep mask clears bit 10 of the hub's register.
VOID EFIAPI CtlProgramHubPegBit(PEG_PORT_OPS *) { SidebandAndThenOr32(PchPid::kHsioPhy1, kHubPegOffset, kHubPegKeep, 0); }

BOOLEAN EFIAPI CtlNeedsLinkToggleWorkaround(PEG_PORT_OPS *) {
  // With the graphics device absent or disabled the read gives 0xFFFF, which does not match, so no
  // toggle is asked for.
  return PciExpressRead16(kIgd + HostBridgeRegs::kDeviceId) == kLinkToggleIgdId;
}

}  // namespace

EFI_STATUS InitControllerOps(PCIE_LINK_PREMEM_CONFIG *Link, HOST_BRIDGE_PREMEM_CONFIG *HostBridge,
                             PEG_CONTROLLER_OPS *Controller) {
  Controller->LinkConfig = Link;
  // The BARs are read once and stored without their enable bit, so the host bridge must have them
  // programmed before this runs. If one is moved later, this function has to run again.
  Controller->MchBar = PciExpressRead32(kHostBridge + HostBridgeRegs::kMchBar) & ~HostBridgeRegs::kBarEnable;
  Controller->DmiBarLow = PciExpressRead32(kHostBridge + HostBridgeRegs::kDmiBar) & ~HostBridgeRegs::kBarEnable;
  Controller->DmiBarHigh = PciExpressRead32(kHostBridge + HostBridgeRegs::kDmiBarHigh) & ~HostBridgeRegs::kBarEnable;
  Controller->AuxBase = SaPolicyRead32(HostBridge, HBCFG_AUX_BASE);
  Controller->IsGen3Allowed = CtlIsGen3Allowed;
  Controller->PrepareForTraining = CtlPrepareForTraining;
  Controller->ProgramLinkPhyBundles = CtlProgramLinkPhyBundles;
  Controller->SetMaxLinkSpeed = CtlSetMaxLinkSpeed;
  Controller->ProgramLaneSelect = CtlProgramLaneSelect;
  Controller->ProgramEnabledPorts = CtlProgramEnabledPorts;
  Controller->SetPortControlBit = CtlSetPortControlBit;
  Controller->ApplyStaticEqualization = CtlApplyStaticEqualization;
  Controller->ReadLaneFullSwing = CtlReadLaneFullSwing;
  Controller->WriteLaneCoefficients = CtlWriteLaneCoefficients;
  Controller->RunHardwareEqualization = CtlRunHardwareEqualization;
  Controller->SetLanePreset = CtlSetLanePreset;
  Controller->PowerDownUnusedLanes = CtlPowerDownUnusedLanes;
  Controller->PowerDownPortLanes = CtlPowerDownPortLanes;
  Controller->LimitLinkWidth = CtlLimitLinkWidth;
  Controller->FinalizePort = CtlFinalizePort;
  Controller->DisableUnusedPorts = CtlDisableUnusedPorts;
  Controller->ProgramPortArbitration = CtlProgramPortArbitration;
  Controller->SetBundleControl = CtlSetBundleControl;
  Controller->FinalizeController = CtlFinalizeController;
  Controller->ProgramHubPegBit = CtlProgramHubPegBit;
  Controller->NeedsLinkToggleWorkaround = CtlNeedsLinkToggleWorkaround;
  return EFI_SUCCESS;
}
