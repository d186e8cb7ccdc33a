/** @file
  The system agent's side of the DMI link to the controller hub: PHY and
  speed (with presets and static coefficients at the third speed), the status
  clean-up and the three virtual channels, set up on both ends from one table.
**/
#include "SaPreMem.h"

#include "CpuPreMem.h"

#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>
#include <Register/PchDmiRegs.h>

namespace {

using namespace DmiBarRegs;

constexpr UINT32 kDmiLanes = 4;
constexpr UINT8 kDmiDownstreamPresetDefault = 4;
constexpr UINT8 kUpstreamPresetDefault = 7;
constexpr UINT8 kHintDefault = 2;
constexpr UINTN kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);

// A missing or short policy block reads as zero flags: no speed cap, no presets, VC1 and VCm off.
UINT32 LinkFlags(CONST PCIE_LINK_PREMEM_CONFIG *PcieLink) { return SaPolicyRead32(PcieLink, PCIECFG_FLAGS); }
UINT32 Phase3Method(CONST PCIE_LINK_PREMEM_CONFIG *PcieLink) {
  return (LinkFlags(PcieLink) & PCIECFG_DMI_PHASE3_MASK) >> PCIECFG_DMI_PHASE3_SHIFT;
}
UINT32 Phase2Mode(CONST PCIE_LINK_PREMEM_CONFIG *PcieLink) { return (LinkFlags(PcieLink) >> PCIECFG_DMI_PHASE2_SHIFT) & 3; }

UINT8 CurrentSpeed(UINT32 DmiBar) { return (UINT8)(MmioRead16(DmiBar + kLinkStatus) & kLinkSpeedMask); }

// Polls Register (16 bits) until Bit reads 0: at most DMI_LINK_POLL_LIMIT
// polls 1 ms apart; a link that never settles is left as it is.
VOID WaitBitClear16(UINT32 Register, UINT16 Bit) {
  for (UINT32 Poll = 0; Poll < DMI_LINK_POLL_LIMIT; Poll++) {
    // The bit is tested before the delay, so a link that has already settled costs no wait.
    if ((MmioRead16(Register) & Bit) == 0) return;
    MicroSecondDelay(DMI_POLL_INTERVAL_US);
  }
}

}  // namespace

// The order matters: the PHY is programmed first, then link tuning and de-emphasis, and last the
// speed change, which retrains the link on top of those settings. Two bundle values are enough
// because the four DMI lanes form two bundles.
EFI_STATUS ConfigureDmiLink(PCIE_LINK_PREMEM_CONFIG *PcieLink) {
  UINT32 DmiBar = SaDmiBar();
  UINT32 DmiBarHigh = PciExpressRead32(kHostBridge + HostBridgeRegs::kDmiBarHigh);
  UINT8 Bundles[2] = {SaPolicyRead8(PcieLink, PCIECFG_DMI_BUNDLE_VALUES),
                      SaPolicyRead8(PcieLink, PCIECFG_DMI_BUNDLE_VALUES + 1)};
  ProgramLinkPhyBundles(DmiBar, DmiBarHigh, SaMchBar(), Bundles, 2, FALSE, TRUE);
  MmioAndThenOr32(DmiBar + kLinkTuning, kLinkTuningKeep, kLinkTuningValue);
  UINT16 Deemphasis = SaPolicyRead8(PcieLink, PCIECFG_DMI_DEEMPHASIS) ? kSelectableDeemphasis : 0;
  MmioAndThenOr16(DmiBar + kLinkControl2, (UINT16)~kSelectableDeemphasis, Deemphasis);
  SetDmiLinkSpeed(PcieLink, DmiBar);
  return EFI_SUCCESS;
}

VOID SetDmiLinkSpeed(PCIE_LINK_PREMEM_CONFIG *PcieLink, UINT32 DmiBar) {
  // The policy's equalization method is normalized in place: later readers see it.
  UINT32 Flags = LinkFlags(PcieLink);
  // Methods 0 and 1 become 4 when the phase 2 mode is 0, and method 2 becomes
  // DMI_EQ_PHASE3_STATIC. ApplyDmiStaticCoefficients and SetDmiEqualizationBits read the method
  // from the policy again, so the write-back must come before they run.
  UINT32 Method = Phase3Method(PcieLink);
  if (Phase2Mode(PcieLink) == 0 && Method <= 1) Method = 4;
  if (Method == 2) Method = DMI_EQ_PHASE3_STATIC;
  SaPolicyWrite32(PcieLink, PCIECFG_FLAGS, (Flags & ~PCIECFG_DMI_PHASE3_MASK) | (Method << PCIECFG_DMI_PHASE3_SHIFT));

  // Starts at 0 so that a sideband read that delivers nothing gives hub speed 0, which falls in
  // the "at most 2" branch below instead of using an undefined value.
  UINT8 HubCaps = 0;
  SidebandRead(PchPid::kDmi, PchDmiRegs::kLinkCapabilities, 1, &HubCaps);
  UINT8 HubSpeed = HubCaps & PchDmiRegs::kLinkSpeedMask;
  UINT8 Target;
  // The target is the highest speed both ends allow: the hub reports its own limit, and two
  // host-bridge capability bits limit this side to speed 1 or 2.
  if (HubSpeed == 1 || (PciExpressRead32(kHostBridge + HostBridgeRegs::kCapabilityA) & HostBridgeRegs::kCapADmiGen1Only)) {
    Target = 1;
  } else if (HubSpeed <= 2 ||
             (PciExpressRead32(kHostBridge + HostBridgeRegs::kCapabilityB) & HostBridgeRegs::kCapBDmiGen2Max)) {
    Target = 2;
  } else {
    Target = 3;
  }
  UINT8 Cap = (UINT8)((LinkFlags(PcieLink) >> PCIECFG_DMI_SPEED_CAP_SHIFT) & 3);
  // The policy can lower the target but not raise it, and 0 means no cap. With a hub at speed 3, a
  // cap of 2 gives 2; with a hub at speed 1, a cap of 2 leaves 1.
  if (Cap != 0 && Cap < Target) Target = Cap;

  // Writing back the value just read clears the write-1-to-clear status bits that were set, so
  // what shows up later comes from the steps below.
  MmioWrite32(DmiBar + kDeviceStatus, MmioRead32(DmiBar + kDeviceStatus));
  if (Target >= 3 && (LinkFlags(PcieLink) & PCIECFG_DMI_PROGRAM_PRESETS)) {
    UINT8 Down[kDmiLanes], Up[kDmiLanes], Hint[kDmiLanes];
    for (UINT32 L = 0; L < kDmiLanes; L++) {
      Down[L] = SaPolicyRead8(PcieLink, PCIECFG_DMI_DOWNSTREAM_PRESETS + L);
      Up[L] = SaPolicyRead8(PcieLink, PCIECFG_DMI_UPSTREAM_PRESETS + L);
      Hint[L] = SaPolicyRead8(PcieLink, PCIECFG_DMI_UPSTREAM_HINTS + L);
    }
    // Replaces out-of-range entries in the three arrays. They are stored back into the policy
    // because ApplyDmiStaticCoefficients takes its upstream presets from there, not from these
    // locals.
    ProgramDmiLanePresets(Down, Up, DmiBar, Hint);
    for (UINT32 L = 0; L < kDmiLanes; L++) {
      SaPolicyWrite8(PcieLink, PCIECFG_DMI_DOWNSTREAM_PRESETS + L, Down[L]);
      SaPolicyWrite8(PcieLink, PCIECFG_DMI_UPSTREAM_PRESETS + L, Up[L]);
      SaPolicyWrite8(PcieLink, PCIECFG_DMI_UPSTREAM_HINTS + L, Hint[L]);
    }
  }
  if (Target == 2) EnableDmiGen2Target();
  if (Target == 3) EnableDmiGen3Target();
  if (Target > 1) MmioAndThenOr16(DmiBar + kLinkControl2, (UINT16)~kTargetSpeedMask, Target);
  // Phase 2 is bypassed for the first training at speed 3. SetDmiEqualizationBits later sets or
  // clears this bit as the policy asks.
  if (Target >= 3) MmioOr32(DmiBar + LinkPhyRegs::kEqControlDD8, LinkPhyRegs::kEqPhase2Bypass);
  RetrainDmiLink(DmiBar);

  UINT16 HubStatus = 0;
  SidebandRead(PchPid::kDmi, PchDmiRegs::kLinkStatus, 2, &HubStatus);
  // Both ends must report the target speed. If either is slower, or the hub's status stayed 0, the
  // link is retrained once more; there is no further retry, and a slower link is accepted.
  if (CurrentSpeed(DmiBar) < Target || (HubStatus & PchDmiRegs::kLinkSpeedMask) < Target) RetrainDmiLink(DmiBar);

  if (Target >= 3) {
    ApplyDmiStaticCoefficients(DmiBar, PcieLink, Target);
    SetDmiEqualizationBits(DmiBar, PcieLink);
  }
  // The speed is read again so that the tuning value matches what the link reached, which can be
  // below Target.
  UINT8 Speed = CurrentSpeed(DmiBar);
  UINT32 Tuning = Speed >= 3 ? kSpeedTuningGen3 : Speed == 2 ? kSpeedTuningGen2 : kSpeedTuningGen1;
  MmioAndThenOr32(DmiBar + kSpeedTuning, kSpeedTuningKeep, Tuning);
}

// The arrays must hold four entries and are corrected in place. A downstream preset above
// kPresetMax becomes 4, an upstream one becomes 7 and a hint above kHintMax becomes 2.
VOID ProgramDmiLanePresets(UINT8 *Downstream, UINT8 *Upstream, UINT32 DmiBar, UINT8 *Hint) {
  for (UINT32 L = 0; L < kDmiLanes; L++) {
    if (Downstream[L] > LinkPhyRegs::kPresetMax) Downstream[L] = kDmiDownstreamPresetDefault;
    if (Upstream[L] > LinkPhyRegs::kPresetMax) Upstream[L] = kUpstreamPresetDefault;
    if (Hint[L] > LinkPhyRegs::kHintMax) Hint[L] = kHintDefault;
  }
  // One equalization register serves two lanes: pair 0 covers lanes 0 and 1, pair 1 covers lanes 2
  // and 3.
  WriteLaneEqControl(DmiBar, 0, Downstream, Upstream, Hint);
  WriteLaneEqControl(DmiBar, 1, Downstream, Upstream, Hint);
}

VOID ApplyDmiStaticCoefficients(UINT32 DmiBar, PCIE_LINK_PREMEM_CONFIG *PcieLink, UINT8 TargetSpeed) {
  BOOLEAN Reversed = (MmioRead32(DmiBar + kLaneReversal) & kLaneReversed) != 0;
  UINT32 Method = Phase3Method(PcieLink);
  BOOLEAN Static = FALSE;
  // For any other method the function ends without touching the coefficients or retraining the
  // link.
  if (Method == DMI_EQ_PHASE3_STATIC || Method == 2) {
    MmioOr32(DmiBar + LinkPhyRegs::kEqControlDD8, LinkPhyRegs::kEqStaticCoefficients);
    Static = TRUE;
  }
  if (TargetSpeed < 3 || !Static) return;
  // The full swing read from lane 0 is used to scale the coefficients of all four lanes.
  UINT8 FullSwing = ReadLaneFullSwing(DmiBar, 0);
  for (UINT32 L = 0; L < kDmiLanes; L++) {
    // The policy lists presets in unreversed lane order. On a reversed link, lane 0 takes entry 3
    // (4 - 1 - 0) and lane 3 takes entry 0.
    UINT8 Preset = SaPolicyRead8(PcieLink, PCIECFG_DMI_UPSTREAM_PRESETS + (Reversed ? kDmiLanes - 1 - L : L));
    UINT8 Pre, Cursor, Post;
    PresetToCoefficients(Preset, FullSwing, &Pre, &Cursor, &Post);
    WriteLaneCoefficients(DmiBar, L, Pre, Cursor, Post);
  }
  // The coefficients are in place by now. The bypass is dropped and the static values are applied
  // before the retrain bit is set, so that the new training sees both.
  MmioAnd32(DmiBar + LinkPhyRegs::kEqControlDD8, ~LinkPhyRegs::kEqPhase2Bypass);
  MmioOr32(DmiBar + kEqualizationControl, kEqStaticApply);
  MmioOr8(DmiBar + kLinkControl, kLinkRetrain);
  // One budget for both waits; the link is left as it is when it runs out.
  UINT32 Budget = DMI_LINK_POLL_LIMIT;
  // If equalization completes after 3 polls, the wait for the link state below has
  // DMI_LINK_POLL_LIMIT - 3 polls left.
  while (Budget > 0 && (MmioRead16(DmiBar + kLinkStatus2) & kEqualizationComplete) == 0) {
    MicroSecondDelay(DMI_POLL_INTERVAL_US);
    Budget--;
  }
  while (Budget > 0 && ((MmioRead32(DmiBar + kLinkState) >> kLinkStateShift) & kLinkStateMask) != kLinkStateUp) {
    MicroSecondDelay(DMI_POLL_INTERVAL_US);
    Budget--;
  }
}

// Runs after the static coefficients and has the last word on the phase 2 bypass, which earlier
// steps set and cleared for their own training.
VOID SetDmiEqualizationBits(UINT32 DmiBar, PCIE_LINK_PREMEM_CONFIG *PcieLink) {
  UINT32 Method = Phase3Method(PcieLink);
  if (Method == 2 || Method == 4) MmioOr32(DmiBar + LinkPhyRegs::kEqControlDD8, LinkPhyRegs::kEqPhase3Software);
  if (Phase2Mode(PcieLink) == 0) {
    MmioOr32(DmiBar + LinkPhyRegs::kEqControlDD8, LinkPhyRegs::kEqPhase2Bypass);
  } else {
    MmioAnd32(DmiBar + LinkPhyRegs::kEqControlDD8, ~LinkPhyRegs::kEqPhase2Bypass);
  }
}

// Returns nothing on a timeout, so a caller that cares must read the link speed afterwards, as
// SetDmiLinkSpeed does.
VOID RetrainDmiLink(UINT32 DmiBar) {
  MmioOr8(DmiBar + kLinkControl, kLinkRetrain);
  WaitBitClear16(DmiBar + kLinkStatus, kLinkTraining);
}

VOID ClearDmiStatus(VOID) {
  UINT32 DmiBar = SaDmiBar();
  UINT32 Value = MmioRead32(DmiBar + kErrorStatus);
  // Writes the value back to acknowledge what was logged. The test below uses the saved copy
  // because the register may no longer hold it.
  MmioWrite32(DmiBar + kErrorStatus, Value);
  if ((Value & kErrorKindMask) == 1) MmioAndThenOr32(DmiBar + kErrorControl, ~kErrorControlClear, kErrorControlSet);
}

EFI_STATUS SetSaDmiVcResources(DMI_TC_VC_CONFIG *Config, UINT32 DmiBar) {
  static CONST UINT32 kControl[3] = {kVc0Control, kVc1Control, kVcmControl};
  UINT32 TcMask[3] = {0, 0, 0};
  // The whole map is checked before the first register write, so a bad channel index leaves the
  // hardware unchanged. Each entry adds one bit to its channel's mask; traffic class 7, for
  // example, adds 0x80.
  for (UINT32 E = 0; E < 3; E++) {
    if (Config->TcMap[E].VcIndex > 2) return EFI_INVALID_PARAMETER;
    TcMask[Config->TcMap[E].VcIndex] |= 1u << (Config->TcMap[E].TrafficClass & 7);
  }
  for (UINT32 V = 0; V < 3; V++) {
    // The control register of a channel that is not enabled is left as it was, not switched off.
    if (Config->Vc[V].Enable != 1) continue;
    MmioAndThenOr32(DmiBar + kControl[V], kVcControlKeep,
                    kVcControlEnable | ((UINT32)Config->Vc[V].VcId << kVcIdShift) | TcMask[V]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureDmiVirtualChannels(PCIE_LINK_PREMEM_CONFIG *PcieLink) {
  static CONST UINT32 kStatus[3] = {kVc0Status, kVc1Status, kVcmStatus};
  UINT32 DmiBar = SaDmiBar();
  if (!IsPegCapableSku(GetCpuFamilyModel())) MmioOr8(DmiBar + kUpstreamDecode, kUpstreamDecodeNoPeg);
  UINT32 Flags = LinkFlags(PcieLink);
  BOOLEAN Vc1 = (Flags & PCIECFG_DMI_VC1) != 0, Vcm = (Flags & PCIECFG_DMI_VCM) != 0;
  // VC0 is enabled unconditionally, while VC1 and VCm follow the policy flags.
  DMI_TC_VC_CONFIG Config = {{{0, 0}, {1, 1}, {2, 7}}, {{1, 0}, {(UINT8)Vc1, 1}, {(UINT8)Vcm, 7}}};
  for (DMI_TC_MAP_ENTRY &Entry : Config.TcMap) {
    // A traffic class whose channel is off moves to VC0, so that no class maps to a disabled
    // channel. With both flags off, classes 0, 1 and 7 share VC0 and its mask is 0x83.
    if ((Entry.VcIndex == 1 && !Vc1) || (Entry.VcIndex == 2 && !Vcm)) Entry.VcIndex = 0;
  }
  SetSaDmiVcResources(&Config, DmiBar);
  ConfigureDmiTcVcMapping(&Config);
  // Negotiation needs both ends, so the wait starts after the hub has been given the same table,
  // and it skips channels that are off.
  for (UINT32 V = 0; V < 3; V++) {
    if (Config.Vc[V].Enable == 1) WaitBitClear16(DmiBar + kStatus[V], kVcPending);
  }
  return EFI_SUCCESS;
}
