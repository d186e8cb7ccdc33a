/** @file
  The PCIe graphics ports' per-port operations: the port records and what the
  ports report about their links, link control, slot resets, the training of
  one port to a speed and width, its recovery, and the capability walk and
  link waits the training flow shares.
**/
#include "PegInit.h"

#include "CpuPreMem.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

using namespace PegPortRegs;

namespace {

// These constants are offsets for the PciExpress library calls, which add the configuration
// window's base themselves. Port->ConfigBase is passed straight to the Mmio calls instead, so the
// two kinds of address must not be mixed.
constexpr UINT32 kPort10 = PCI_EXPRESS_LIB_ADDRESS(0, kPegDevice, 0, 0);
// Bus 1 has to be assigned to a port before this address reaches the device behind it;
// OpDetectLinks does that for one port at a time.
constexpr UINT32 kEndpoint = PCI_EXPRESS_LIB_ADDRESS(1, 0, 0, 0);
constexpr UINT32 kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);

// CapOffset must be filled in first, which OpEnumeratePorts does. Only then does the sum point
// into the port's PCIe capability.
UINT32 Cap(CONST PEG_PORT *Port, UINT32 Register) { return Port->ConfigBase + Port->CapOffset + Register; }

UINT16 LinkStatus(CONST PEG_PORT *Port) { return MmioRead16(Cap(Port, kCapLinkStatus)); }

// Ports are matched by address and not by pointer, so a copy of a record still finds its input.
BOOLEAN SameBdf(CONST PEG_PORT *A, CONST PEG_PORT *B) {
  return A->Bus == B->Bus && A->Device == B->Device && A->Function == B->Function;
}

// Returns a pointer into the caller's array, not a copy, and the first match wins. NULL covers a
// missing configuration, a missing array and an unlisted port; the reset and recovery operations
// turn it into EFI_NOT_FOUND.
PEG_EQ_PORT_INPUT *InputOf(PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port) {
  if (Config == NULL || Config->Inputs == NULL) return NULL;
  for (UINT8 I = 0; I < Config->InputCount; I++) {
    if (Config->Inputs[I].Port != NULL && SameBdf(Config->Inputs[I].Port, Port)) return &Config->Inputs[I];
  }
  return NULL;
}

// Link disable on all three ports, as a slot reset needs.
VOID SetAllPortsLinkDisable(BOOLEAN Disable) {
  for (UINT32 P = 0; P < kPortCount; P++) {
    // No port record is at hand here, so the register is reached at a fixed offset and not through
    // CapOffset. Ports left out of the enumeration are written too.
    UINT32 Address = PegPortConfigBase(P) + kLinkControl;
    if (Disable) {
      MmioOr16(Address, kLinkDisable);
    } else {
      MmioAnd16(Address, (UINT16)~kLinkDisable);
    }
  }
}

// ---- Operations ------------------------------------------------------------------------------
BOOLEAN EFIAPI OpIsLinkActive(PEG_PORT_OPS *, PEG_PORT *Port) {
  // The bit has inverted sense: set means the link is not active.
  return (MmioRead16(Port->ConfigBase + kLinkInactive) & kLinkInactiveBit) == 0;
}

BOOLEAN EFIAPI OpIsPresenceDetected(PEG_PORT_OPS *, PEG_PORT *Port) {
  return (MmioRead16(Cap(Port, kCapSlotStatus)) & kPresenceDetected) != 0;
}

VOID EFIAPI OpSetLinkDisable(PEG_PORT_OPS *, PEG_PORT *Port, BOOLEAN Disable) {
  if (Disable) {
    MmioOr16(Cap(Port, kCapLinkControl), kLinkDisable);
  } else {
    MmioAnd16(Cap(Port, kCapLinkControl), (UINT16)~kLinkDisable);
  }
}

VOID EFIAPI OpRetrainLink(PEG_PORT_OPS *, PEG_PORT *Port) { MmioOr16(Cap(Port, kCapLinkControl), kLinkRetrain); }

// Reads the live link status, not the record's NegotiatedWidth. A status of 0x0103 gives width 16
// here and speed 3 in OpGetCurrentSpeed.
UINT8 EFIAPI OpGetNegotiatedWidth(PEG_PORT_OPS *, PEG_PORT *Port) {
  return (UINT8)((LinkStatus(Port) >> kLinkWidthShift) & kLinkWidthMask);
}

UINT8 EFIAPI OpGetCurrentSpeed(PEG_PORT_OPS *, PEG_PORT *Port) { return (UINT8)(LinkStatus(Port) & kLinkSpeedMask); }

UINT8 EFIAPI OpGetTargetSpeed(PEG_PORT_OPS *, PEG_PORT *Port) {
  return (UINT8)(MmioRead16(Cap(Port, kCapLinkControl2)) & kLinkSpeedMask);
}

VOID EFIAPI OpSetTargetSpeed(PEG_PORT_OPS *, PEG_PORT *Port, UINT8 Speed) {
  MmioAndThenOr16(Cap(Port, kCapLinkControl2), (UINT16)~kLinkSpeedMask, (UINT16)(Speed & kLinkSpeedMask));
}

// The graphics ports have their capability at a known offset, so only other devices need the list
// walk. That walk returns 0 when there is no PCIe capability.
UINT8 EFIAPI OpFindPcieCapability(PEG_PORT_OPS *, PEG_PORT *Port) {
  if (Port->Bus == 0 && Port->Device == kPegDevice) return kCapOffset;
  return FindCapability(Port->Bus, Port->Device, Port->Function);
}

EFI_STATUS EFIAPI OpSetSlotResetGpio(PEG_PORT_OPS *, UINT32 Pad, UINT8 Level) {
  // Every GPIO failure is folded into EFI_UNSUPPORTED, so callers cannot tell the causes apart.
  return EFI_ERROR(GpioSetOutputLevel(Pad, Level)) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpSetSlotReset(PEG_PORT_OPS *Ops, PEG_PORT *Port, PEG_EQ_SEARCH_CONFIG *Config, BOOLEAN Assert) {
  PEG_EQ_PORT_INPUT *Input = InputOf(Config, Port);
  if (Input == NULL) return EFI_NOT_FOUND;
  if (Input->ResetGpioEnable != 1) return EFI_UNSUPPORTED;
  // Turns the logical request into a pad level. With active level 0, asserting drives 0 and
  // releasing drives 1; with a nonzero active level, asserting drives 1 and releasing drives 0.
  UINT8 Level = Assert ? (Input->ResetGpioActiveLevel != 0) : (Input->ResetGpioActiveLevel == 0);
  return Ops->SetSlotResetGpio(Ops, Input->ResetGpioPad, Level);
}

EFI_STATUS EFIAPI OpWaitLinkUp(PEG_PORT_OPS *, PEG_PORT *Port) {
  // Both loops draw on this one count, so time spent waiting for equalization shortens the wait
  // for the link state. The two together delay at most PEG_LINK_POLL_LIMIT times.
  UINT32 Polls = 0;
  // Equalization exists only from speed 3 upwards, so a slower endpoint would never set the
  // complete bit. EndpointMaxSpeed comes from OpDetectLinks and is 0 before that or with no active
  // link, which skips this wait.
  if (Port->EndpointMaxSpeed >= 3) {
    while ((MmioRead16(Cap(Port, kCapLinkStatus2)) & kEqualizationComplete) == 0) {
      if (++Polls > PEG_LINK_POLL_LIMIT) return EFI_TIMEOUT;
      MicroSecondDelay(PEG_LINK_POLL_US);
    }
  }
  while (((MmioRead32(Port->ConfigBase + kLinkState) & kLinkStateMask) >> kLinkStateShift) != kLinkStateUp) {
    if (++Polls > PEG_LINK_POLL_LIMIT) return EFI_TIMEOUT;
    MicroSecondDelay(PEG_LINK_POLL_US);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpForceLinkWidth(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Width) {
  // A link already wider than asked for is accepted as it is, without being taken down.
  if (Ops->GetNegotiatedWidth(Ops, Port) >= Width) return EFI_SUCCESS;
  // Only the lanes for the wanted width stay enabled, and the link disable pulse below makes the
  // link train again on those lanes.
  MmioAndThenOr32(Port->ConfigBase + kLaneEnableMask, ~kLaneEnableAll, PegLaneMaskOfWidth(Width));
  Ops->SetLinkDisable(Ops, Port, TRUE);
  MicroSecondDelay(1);
  Ops->SetLinkDisable(Ops, Port, FALSE);
  EFI_STATUS Status = Ops->WaitLinkUp(Ops, Port);
  // The full lane mask is restored before the status is looked at, so a timeout does not leave the
  // port limited to fewer lanes.
  MmioOr32(Port->ConfigBase + kLaneEnableMask, kLaneEnableAll);
  if (EFI_ERROR(Status)) return Status;
  // After a forced training the width has to match exactly, unlike in the early exit above.
  return Ops->GetNegotiatedWidth(Ops, Port) == Width ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI OpSetEqualizationBypass(PEG_PORT_OPS *, PEG_PORT *Ports, UINT8 Count, BOOLEAN Bypass) {
  for (UINT8 I = 0; I < Count; I++) {
    UINT32 Address = Ports[I].ConfigBase + LinkPhyRegs::kEqControlDD8;
    if (Bypass) {
      MmioOr32(Address, LinkPhyRegs::kEqPhase2Bypass);
    } else {
      MmioAnd32(Address, ~LinkPhyRegs::kEqPhase2Bypass);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpRecoverPort(PEG_PORT_OPS *Ops, PEG_PORT *Port, PEG_EQ_SEARCH_CONFIG *Config) {
  PEG_EQ_PORT_INPUT *Input = InputOf(Config, Port);
  if (Input == NULL) return EFI_NOT_FOUND;
  // Every port behind the same reset line goes through the reset together.
  PEG_PORT Shared[PEG_MAX_PORTS];
  UINT8 SharedCount = 0;
  // Collects the ports whose enable, pad and active level all equal this port's. The records are
  // copied because OpSetEqualizationBypass takes one contiguous array, and it needs nothing but
  // their ConfigBase.
  for (UINT8 I = 0; I < Config->InputCount && SharedCount < PEG_MAX_PORTS; I++) {
    PEG_EQ_PORT_INPUT *Other = &Config->Inputs[I];
    if (Other->Port == NULL) continue;
    if (Other->ResetGpioEnable == Input->ResetGpioEnable && Other->ResetGpioPad == Input->ResetGpioPad &&
        Other->ResetGpioActiveLevel == Input->ResetGpioActiveLevel) {
      Shared[SharedCount++] = *Other->Port;
    }
  }
  Ops->SetEqualizationBypass(Ops, Shared, SharedCount, TRUE);
  // The links go down before the reset is asserted, and on all ports, whether or not they share
  // the line.
  SetAllPortsLinkDisable(TRUE);
  EFI_STATUS Status = Ops->SetSlotReset(Ops, Port, Config, TRUE);
  if (!EFI_ERROR(Status)) {
    MicroSecondDelay(100);
    // The links are enabled again while the slot is still held in reset, so the ports are ready to
    // train when the reset is released.
    SetAllPortsLinkDisable(FALSE);
    Status = Ops->SetSlotReset(Ops, Port, Config, FALSE);
  } else {
    // Without a usable reset the links must still be enabled again, or all ports would stay down.
    // The error is returned below.
    SetAllPortsLinkDisable(FALSE);
  }
  if (EFI_ERROR(Status)) return Status;
  // This wait is made whatever the endpoint's speed, unlike the one in OpWaitLinkUp, and has a
  // poll budget of its own.
  for (UINT32 Polls = 0; (MmioRead16(Cap(Port, kCapLinkStatus2)) & kEqualizationComplete) == 0; Polls++) {
    if (Polls >= PEG_LINK_POLL_LIMIT) return EFI_TIMEOUT;
    MicroSecondDelay(PEG_LINK_POLL_US);
  }
  // This wait reports nothing when it runs out, so success here does not prove an active link.
  // Recovery therefore checks speed and width itself.
  WaitLinkActive(Ops, Port);
  return Status;
}

EFI_STATUS Recovery(PEG_PORT_OPS *Ops, PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port, UINT8 Speed, UINT8 Width,
                    UINT8 *RecoveryFlag) {
  // The flag is written before the attempt and so does not tell whether recovery worked. It is 1
  // only when a configuration exists and its ForceSearch is 0.
  if (RecoveryFlag != NULL) *RecoveryFlag = (Config != NULL && Config->ForceSearch == 0) ? 1 : 0;
  EFI_STATUS Status = Ops->RecoverPort(Ops, Port, Config);
  // A link short of the wanted speed or width gives EFI_TIMEOUT, whatever RecoverPort returned.
  // Its own status is passed on only when the link meets both.
  if (Ops->GetNegotiatedWidth(Ops, Port) < Width || Ops->GetCurrentSpeed(Ops, Port) < Speed) return EFI_TIMEOUT;
  return Status;
}

// Works in three stages: width, speed, then a final check that the link is up. Each stage falls
// back to Recovery, and a failed recovery ends the training. RecoveryFlag is left untouched when
// no recovery is needed, so the caller must initialise it.
EFI_STATUS EFIAPI OpTrainPort(PEG_PORT_OPS *Ops, PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port, UINT8 Speed,
                              UINT8 Width, UINT8 *RecoveryFlag) {
  EFI_STATUS Status = Ops->ForceLinkWidth(Ops, Port, Width);
  if (EFI_ERROR(Status)) {
    Status = Recovery(Ops, Config, Port, Speed, Width, RecoveryFlag);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Ops->GetCurrentSpeed(Ops, Port) < Speed) {
    // The target speed is not written here; the retrain aims at whatever Link Control 2 already
    // holds.
    Ops->RetrainLink(Ops, Port);
    Status = Ops->WaitLinkUp(Ops, Port);
    // The link can come back up and still be too slow, which counts as a failure and leads to
    // recovery.
    if (!EFI_ERROR(Status) && Ops->GetCurrentSpeed(Ops, Port) < Speed) Status = EFI_DEVICE_ERROR;
    if (EFI_ERROR(Status)) {
      Status = Recovery(Ops, Config, Port, Speed, Width, RecoveryFlag);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  Status = Ops->WaitLinkUp(Ops, Port);
  if (!EFI_ERROR(Status)) return Status;
  // One plain retrain is tried before the slot reset that recovery brings.
  Ops->RetrainLink(Ops, Port);
  Status = Ops->WaitLinkUp(Ops, Port);
  if (!EFI_ERROR(Status)) return Status;
  return Recovery(Ops, Config, Port, Speed, Width, RecoveryFlag);
}

BOOLEAN EFIAPI OpIsPegPresent(PEG_PORT_OPS *) {
  // The processor model is checked first, so the port is not read on parts that cannot have it. An
  // id of 0xFFFF means that no device answers.
  return IsPegCapableSku(GetCpuFamilyModel()) && PciExpressRead16(kPort10 + kVendorId) != 0xFFFF;
}

VOID EFIAPI OpEnumeratePorts(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 *Count) {
  UINT8 Widths[PEG_MAX_PORTS];
  PegPortWidths(PegBifurcation(), Widths);
  BOOLEAN Reversed = PegLanesReversed();
  BOOLEAN Gen3Fused = (PciExpressRead32(kHostBridge + HostBridgeRegs::kCapabilityB) &
                       HostBridgeRegs::kCapBPegGen3Disabled) != 0;
  // Next is the lane at which the following port starts. With widths 8, 4 and 4 the ports get
  // lanes 0-7, 8-11 and 12-15; with reversed lanes they get 15 down to 8, 7 down to 4, and 3 down
  // to 0.
  INT32 Next = Reversed ? PEG_MAX_LANES - 1 : 0;
  UINT8 N = 0;
  for (UINT8 P = 0; P < PEG_MAX_PORTS; P++) {
    if (Widths[P] == 0 || PciExpressRead16(kPort10 + P * kPortStride + kVendorId) == 0xFFFF) continue;
    // Records are packed without gaps, so the index in Ports can differ from the function number.
    // Use Port->Function to identify the hardware port.
    PEG_PORT *Port = &Ports[N++];
    SetMem(Port, sizeof(*Port), 0);
    Port->Bus = 0;
    Port->Device = kPegDevice;
    Port->Function = P;
    Port->ConfigBase = PegPortConfigBase(P);
    // Bus and Device must be set before this call, which chooses its method by them.
    Port->CapOffset = Ops->FindPcieCapability(Ops, Port);
    Port->MaxWidth = Port->LaneCount = Widths[P];
    // Ops->Controller must have been set by now, since InitPortOps leaves it NULL.
    UINT8 Speed = PegMaxSpeedField(Ops->Controller->LinkConfig, P);
    // A field of 0 sets no limit of its own and becomes speed 3; the fuse check below can still
    // lower that to 2.
    Port->MaxSpeed = Speed == 0 ? 3 : Speed;
    if (Gen3Fused && Port->MaxSpeed >= 3) Port->MaxSpeed = 2;
    Port->EndpointId = PEG_NO_ENDPOINT;
    Port->SearchEnabled = 1;
    for (UINT8 L = 0; L < Widths[P] && L < PEG_MAX_LANES; L++) {
      Port->Lanes[L] = (UINT8)(Reversed ? Next - L : Next + L);
    }
    Next += Reversed ? -(INT32)Widths[P] : (INT32)Widths[P];
  }
  *Count = N;
}

VOID EFIAPI OpDetectLinks(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count) {
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    UINT8 Width = Ops->GetNegotiatedWidth(Ops, Port);
    Port->NegotiatedWidth = Width;
    // A link narrower than its port is taken to use the port's first lanes: a x4 link on lanes 0-7
    // gets 0 to 3.
    for (UINT8 L = 0; L < Width && L < PEG_MAX_LANES; L++) Port->ActiveLanes[L] = Port->Lanes[L];
    if (!Ops->IsLinkActive(Ops, Port)) {
      Port->EndpointId = PEG_NO_ENDPOINT;
      Port->LinkActive = 0;
      Port->EndpointMaxSpeed = Port->EndpointMaxWidth = Port->TargetSpeed = Port->TargetWidth = 0;
    } else {
      Port->LinkActive = 1;
      // The old bus numbers are kept because each port in turn borrows bus 1 to reach its
      // endpoint.
      UINT32 Buses = MmioRead32(Port->ConfigBase + kBusNumbers);
      MmioWrite32(Port->ConfigBase + kBusNumbers, (Buses & kBusNumbersKeep) | kBusNumbersBus1);
      // A write to the device's id register makes it take its bus number.
      PciExpressWrite16(kEndpoint + kVendorId, 0);
      Port->EndpointId = PciExpressRead32(kEndpoint + kVendorId);
      UINT8 EndpointCap = Port->EndpointId != PEG_NO_ENDPOINT ? FindCapability(1, 0, 0) : 0;
      // With no readable capability, the speed and width the link is running at stand in for the
      // endpoint's limits.
      if (EndpointCap == 0) {
        Port->EndpointMaxSpeed = Ops->GetCurrentSpeed(Ops, Port);
        Port->EndpointMaxWidth = Width;
      } else {
        UINT32 Caps = PciExpressRead32(kEndpoint + EndpointCap + kCapLinkCapabilities);
        Port->EndpointMaxSpeed = (UINT8)(Caps & kLinkSpeedMask);
        Port->EndpointMaxWidth = (UINT8)((Caps >> kLinkWidthShift) & kLinkWidthMask);
      }
      // The bus 1 routing has to be removed before the next port uses the same number.
      MmioWrite32(Port->ConfigBase + kBusNumbers, Buses & kBusNumbersClear);
      // The slower and narrower side decides. A x16 port at speed 3 with a x4 endpoint at speed 2
      // gets targets of 2 and x4.
      Port->TargetSpeed = MIN(Port->MaxSpeed, Port->EndpointMaxSpeed);
      Port->TargetWidth = MIN(Port->MaxWidth, Port->EndpointMaxWidth);
    }
    // The hook runs for ports without a link too, after their record is complete.
    Ops->PortHook(Ops, Port);
  }
}

VOID EFIAPI OpProgramPortLanePresets(PEG_PORT_OPS *, PEG_PORT_PRESETS *Presets, UINT8 Count) {
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT_PRESETS *Record = &Presets[I];
    UINT8 Lanes = MIN(Record->Port->LaneCount, (UINT8)PEG_MAX_LANES);
    for (UINT8 J = 0; J < Lanes; J++) {
      // Values out of range are replaced in the caller's record itself, so the caller sees what
      // was programmed.
      if (Record->Downstream[J] > LinkPhyRegs::kPresetMax) Record->Downstream[J] = 8;
      if (Record->Upstream[J] > LinkPhyRegs::kPresetMax) Record->Upstream[J] = 7;
      if (Record->Hint[J] > LinkPhyRegs::kHintMax) Record->Hint[J] = 2;
    }
    // One write covers a pair of lanes, so a x16 port takes eight writes.
    for (UINT8 K = 0; K < Lanes / 2; K++) {
      WriteLaneEqControl(Record->Port->ConfigBase, K, Record->Downstream, Record->Upstream, Record->Hint);
    }
  }
}

// Does nothing by default; it fills the table entry so that OpDetectLinks can call it without a
// check.
VOID EFIAPI OpPortHook(PEG_PORT_OPS *, PEG_PORT *) {}

EFI_STATUS EFIAPI OpSetSearchOverride(PEG_PORT_OPS *, PEG_PORT *Ports, UINT8 Count, BOOLEAN Done) {
  UINT8 Widths[PEG_MAX_PORTS];
  PegPortWidths(PegBifurcation(), Widths);
  UINT8 Expected = 0;
  for (UINT8 P = 0; P < PEG_MAX_PORTS; P++) {
    if (Widths[P] != 0) Expected++;
  }
  // The override lies in port 0's registers and acts for all ports together. It is therefore
  // changed only when Ports lists each configured port, in function order: with widths 8 and 8,
  // exactly functions 0 and 1.
  if (Count != Expected) return EFI_UNSUPPORTED;
  for (UINT8 I = 0; I < Count; I++) {
    if (Ports[I].Function != I) return EFI_UNSUPPORTED;
  }
  // Done clears the override bit, and a call with FALSE sets it.
  if (Done) {
    MmioAnd32(PegPortConfigBase(0) + kSearchOverride, ~kSearchOverrideBit);
  } else {
    MmioOr32(PegPortConfigBase(0) + kSearchOverride, kSearchOverrideBit);
  }
  return EFI_SUCCESS;
}

// Loads coefficients, drops the link to speed 1, sets the presets there and then asks for speed 3
// with new equalization. The order matters, as the presets must be in place before the link goes
// up again. Ports whose target is below 3 are left alone.
VOID EFIAPI OpApplyLanePresets(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 *Presets) {
  if (Port->TargetSpeed < 3) return;
  PEG_CONTROLLER_OPS *Ctl = Ops->Controller;
  UINT8 FullSwing = 0;
  // The full swing is read once, at the lane where the function starts in the 8, 4 and 4 split,
  // and serves all lanes of the port.
  Ctl->ReadLaneFullSwing(Ops, Port->Function == 1 ? 8 : (Port->Function == 2 ? 12 : 0), &FullSwing);
  BOOLEAN Reversed = PegLanesReversed();
  // The width field reaches 63: never walk past the 16 lanes the record and the presets hold.
  UINT8 Active = MIN(Port->NegotiatedWidth, (UINT8)PEG_MAX_LANES);
  for (UINT8 I = 0; I < Active; I++) {
    UINT8 N = Port->ActiveLanes[I] & (PEG_MAX_LANES - 1);
    // Presets is indexed by N, while the controller calls take L. With reversed lanes N = 15
    // becomes L = 0, and N = 8 becomes L = 7.
    UINT8 L = Reversed ? (UINT8)(PEG_MAX_LANES - 1 - N) : N;
    UINT8 Pre, Cursor, Post;
    PresetToCoefficients(Presets[N], FullSwing, &Pre, &Cursor, &Post);
    Ctl->WriteLaneCoefficients(Ops, L, &Pre, &Cursor, &Post);
  }
  MmioAndThenOr16(Cap(Port, kCapLinkControl2), (UINT16)~kLinkSpeedMask, 1);
  Ops->RetrainLink(Ops, Port);
  Ops->WaitLinkUp(Ops, Port);
  for (UINT8 I = 0; I < Active; I++) {
    UINT8 N = Port->ActiveLanes[I] & (PEG_MAX_LANES - 1);
    UINT8 L = Reversed ? (UINT8)(PEG_MAX_LANES - 1 - N) : N;
    Ctl->SetLanePreset(Ops, Port, TRUE, Presets[N], L);
  }
  MmioAndThenOr16(Cap(Port, kCapLinkControl2), (UINT16)~kLinkSpeedMask, 3);
  MmioOr32(Port->ConfigBase + kEqRequest, BIT0);
  // Returns without waiting for this retrain, so the caller must wait for the link before relying
  // on it.
  Ops->RetrainLink(Ops, Port);
}

VOID EFIAPI OpApplyUniformPreset(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Preset) {
  // A width above 16 is no usable reading, so nothing is applied.
  if (Port->NegotiatedWidth > PEG_MAX_LANES) return;
  UINT8 Presets[PEG_MAX_LANES];
  SetMem(Presets, sizeof(Presets), Preset);
  Ops->ApplyLanePresets(Ops, Port, Presets);
}

}  // namespace

// Error counters: PegErrorCounters.cpp.
UINT32 EFIAPI PegStartErrorCounters(PEG_PORT_OPS *Ops);
VOID EFIAPI PegStopErrorCounters(PEG_PORT_OPS *Ops, UINT32 CounterBase);
UINT32 EFIAPI PegReadErrorCounter(PEG_PORT_OPS *Ops, UINT32 CounterBase, PEG_PORT *Port);
VOID EFIAPI PegRestartErrorCounters(PEG_PORT_OPS *Ops, UINT32 CounterBase);

EFI_STATUS InitPortOps(PEG_PORT_OPS *Ops) {
  // The caller must set the controller table before using EnumeratePorts or ApplyLanePresets,
  // which read through it. Replacements for single operations must also come after this function,
  // as it overwrites the entries.
  Ops->Controller = NULL;
  Ops->DetectLinks = OpDetectLinks;
  Ops->FindPcieCapability = OpFindPcieCapability;
  Ops->IsLinkActive = OpIsLinkActive;
  Ops->IsPresenceDetected = OpIsPresenceDetected;
  Ops->SetLinkDisable = OpSetLinkDisable;
  Ops->RetrainLink = OpRetrainLink;
  Ops->GetNegotiatedWidth = OpGetNegotiatedWidth;
  Ops->GetCurrentSpeed = OpGetCurrentSpeed;
  Ops->GetTargetSpeed = OpGetTargetSpeed;
  Ops->SetTargetSpeed = OpSetTargetSpeed;
  Ops->SetSlotReset = OpSetSlotReset;
  Ops->TrainPort = OpTrainPort;
  Ops->IsPegPresent = OpIsPegPresent;
  Ops->EnumeratePorts = OpEnumeratePorts;
  Ops->ProgramPortLanePresets = OpProgramPortLanePresets;
  Ops->SetEqualizationBypass = OpSetEqualizationBypass;
  Ops->PortHook = OpPortHook;
  Ops->WaitLinkUp = OpWaitLinkUp;
  Ops->RecoverPort = OpRecoverPort;
  Ops->ForceLinkWidth = OpForceLinkWidth;
  Ops->SetSlotResetGpio = OpSetSlotResetGpio;
  Ops->StartErrorCounters = PegStartErrorCounters;
  Ops->StopErrorCounters = PegStopErrorCounters;
  Ops->ReadErrorCounter = PegReadErrorCounter;
  Ops->RestartErrorCounters = PegRestartErrorCounters;
  Ops->SetSearchOverride = OpSetSearchOverride;
  Ops->ApplyLanePresets = OpApplyLanePresets;
  Ops->ApplyUniformPreset = OpApplyUniformPreset;
  Ops->MeasureMargins = MeasureMargins;
  return EFI_SUCCESS;
}

// ---- Support routines ----------------------------------------------------------------------------
UINT8 FindCapability(UINT8 Bus, UINT8 Device, UINT8 Function) {
  UINT32 Base = PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, 0);
  UINT8 Pointer = PciExpressRead8(Base + kCapabilityPointer);
  // All ones is what a read returns when no device answers.
  if (Pointer == 0xFF) return 0;
  // A list that loops must not hold the boot: walk at most as many entries as fit in the header space.
  for (UINT32 Entries = 0; Pointer != 0 && Entries < PEG_CAPABILITY_WALK_LIMIT; Entries++) {
    // The two low bits are reserved and not part of the offset.
    Pointer &= 0xFC;
    if (Pointer == 0) break;
    if (PciExpressRead8(Base + Pointer) == kPcieCapabilityId) return Pointer;
    // The byte after the capability id holds the offset of the next entry, and 0 ends the list.
    Pointer = PciExpressRead8(Base + Pointer + 1);
  }
  return 0;
}

VOID WaitLinkActive(PEG_PORT_OPS *Ops, PEG_PORT *Port) {
  // Gives up silently at the limit; a caller that needs the link must check it again.
  for (UINT32 Polls = 0; Polls < PEG_LINK_POLL_LIMIT && !Ops->IsLinkActive(Ops, Port); Polls++) {
    MicroSecondDelay(PEG_LINK_POLL_US);
  }
}

// Mask holds 256 bits, one for each possible port index. On entry a set bit means do not wait for
// that port; on return it means the port was not seen active. With Reset and three ports, Mask[0]
// starts as 0xFFFFFFF8, and if only ports 0 and 2 come up it ends as 0xFFFFFFFA.
VOID WaitForLinks(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, BOOLEAN Reset, UINT32 Mask[8]) {
  UINT32 Up[8] = {0};
  if (Reset) {
    SetMem(Mask, 8 * sizeof(UINT32), 0xFF);
    for (UINT8 I = 0; I < Count; I++) Mask[I / 32] &= ~(1u << (I % 32));
  }
  for (UINT32 Round = 0; Round < PEG_LINK_POLL_LIMIT; Round++) {
    for (UINT8 I = 0; I < Count; I++) {
      UINT32 Bit = 1u << (I % 32);
      // A port seen active once stays counted, even if its link drops in a later round.
      if ((Mask[I / 32] & Bit) == 0 && (Up[I / 32] & Bit) == 0 && Ops->IsLinkActive(Ops, &Ports[I])) Up[I / 32] |= Bit;
    }
    BOOLEAN All = TRUE;
    for (UINT32 W = 0; W < 8; W++) {
      // The wait ends early only when every bit is either masked or up. Without Reset the caller
      // must therefore have set the bits from Count upwards, or all rounds are used.
      if ((Mask[W] | Up[W]) != 0xFFFFFFFFu) All = FALSE;
    }
    if (All) break;
    MicroSecondDelay(PEG_LINK_POLL_US);
  }
  for (UINT32 W = 0; W < 8; W++) Mask[W] = ~Up[W];
}

BOOLEAN LinkChanged(PEG_PORT_OPS *Ops, PEG_PORT *Port, UINT8 Speed, UINT8 Width) {
  // Any difference counts, including a faster or wider link.
  return Ops->GetCurrentSpeed(Ops, Port) != Speed || Ops->GetNegotiatedWidth(Ops, Port) != Width;
}

UINT32 PegLaneMaskOfWidth(UINT8 Width) {
  // The mask is not one bit per lane: each further bit doubles the enabled width. Width 16 and
  // widths not listed enable all lanes.
  switch (Width) {
    case 1: return 0x01;
    case 2: return 0x03;
    case 4: return 0x07;
    case 8: return 0x0F;
    default: return kLaneEnableAll;
  }
}

VOID PegPortWidths(UINT32 Bifurcation, UINT8 Widths[PEG_MAX_PORTS]) {
  // The widths add up to 16 in each case, and 0 marks a port that is not in use. Any other value
  // is treated as a single x16 port.
  switch (Bifurcation & kBifurcationMask) {
    case 0: Widths[0] = 8; Widths[1] = 4; Widths[2] = 4; break;
    case 2: Widths[0] = 8; Widths[1] = 8; Widths[2] = 0; break;
    default: Widths[0] = 16; Widths[1] = 0; Widths[2] = 0; break;
  }
}

UINT32 PegBifurcation(VOID) {
  // The split is read from port 0 and describes the whole controller, as does the lane reversal
  // below.
  return (PciExpressRead32(kPort10 + kBifurcation) >> kBifurcationShift) & kBifurcationMask;
}

BOOLEAN PegLanesReversed(VOID) { return (PciExpressRead32(kPort10 + kLaneSelectControl) & kLaneReversed) != 0; }
