/** @file
  Link programming of a PCI Express root port and everything below it: max
  payload, common clock, clock power management, ASPM, L1 substates, LTR, and
  the interrupt routing of an I/O APIC found below a port.

  Everything below a root port can be hot-plugged, so nothing read from there
  is trusted to be well formed: capability walks are bounded, bus numbers only
  grow while walking down, and a bridge gets temporary bus numbers only while
  the root port's range has room for them.
**/
#include "ChipsetInit.h"

#include <IndustryStandard/Pci.h>
#include <Register/PcieCapRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>

#include <Library/ChipsetSmmLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

// As a zeroed global it starts with HasTempBus FALSE and OverrideCount 0. Until it is filled, the
// override lookups below find nothing, and a root port whose secondary bus is 0 is programmed
// without a walk below it.
CHIPSET_LINK_CONFIG mLinkConfig;

namespace {

using namespace PcieCapRegs;

constexpr UINT8 kFirstCapability = 0x40;
constexpr UINT8 kCardbusCapabilityPointer = 0x14;
// Capabilities take at least a dword each: longer lists loop.
constexpr UINTN kMaxCapabilities = (256 - kFirstCapability) / 4;
constexpr UINTN kMaxExtendedCapabilities = (0x1000 - kExtendedFirst) / 4;
constexpr UINTN kLinkUpPolls = 10000;        // every 10 us: 100 ms
constexpr UINTN kTrainingPolls = 10000;      // every 10 us: 100 ms, then the walk goes on
constexpr UINT16 kL1WorkaroundVendor = 0x8086;
constexpr UINT16 kL1WorkaroundFirst = 0x08B1, kL1WorkaroundLast = 0x08B4;
constexpr UINT16 kL1WorkaroundSignature = 0xCAFE;
constexpr UINT8 kClassIoApic = 0x08, kSubClassIoApic = 0x00;
constexpr UINT32 kL1Threshold = 0x40A00000u;  // LTR L1.2 threshold value 0xA0, scale 2
// The zero bits, 16 to 25 and 29 to 31, are the LTR L1.2 threshold's value and scale. Clearing
// them first lets kL1Threshold be ORed in without mixing with an old threshold.
constexpr UINT32 kL1Control1Keep = 0x1C00FFFFu;
// Clears bits 0 and 1 (T_POWER_ON scale) and bits 3 to 7 (its value); bit 2 and everything from
// bit 8 up keep their contents.
constexpr UINT32 kL1Control2Keep = 0xFFFFFF04u;

UINTN Cfg(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register = 0) {
  return PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register);
}
// A configuration read that no function answers returns all ones, and 0xFFFF is not a valid vendor
// ID.
BOOLEAN Present(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return PciExpressRead16(Cfg(Bus, Device, Function, PCI_VENDOR_ID_OFFSET)) != 0xFFFF;
}
// An absent function 0 reads as 0xFF, which has the multi-function bit set and so yields 8. Loops
// over the count therefore stay bounded if a device disappears, but they have to test Present for
// each function.
UINT8 FunctionCount(UINT8 Bus, UINT8 Device) {
  return (PciExpressRead8(Cfg(Bus, Device, 0, PCI_HEADER_TYPE_OFFSET)) & HEADER_TYPE_MULTI_FUNCTION) ? 8 : 1;
}

// T_POWER_ON scale in microseconds (scale 3 is reserved and never wins).
constexpr UINT32 kTpowerOnScaleUs[4] = {2, 10, 100, 0};

// Returns nanoseconds: the 10-bit value times 32 to the power of the scale. 0x0864 has scale 2 and
// value 100, so it gives 100 << 10 = 102400. Bit 15, the requirement bit, is ignored. The widest
// case, 0x3FF << 35, is why the result has 64 bits.
UINT64 DecodeLtr(UINT16 Latency) {
  UINT32 Scale = (Latency >> 10) & 0x7;
  return (UINT64)(Latency & 0x3FF) << (5 * Scale);
}

// What ProgramRootPortLinkPm collects below a port and then applies.
struct LinkWalk {
  UINT8 RootDevice, RootFunction;
  // Highest bus number the root port forwards, and so the limit for temporary numbers given to
  // bridges during the walk.
  UINT8 Subordinate;
  UINT8 RootCapability;
  UINT16 RootL1Offset;
  CONST ROOT_PORT_PM_POLICY *Policy;
  UINT32 Aspm;                 // the common ASPM
  // Starts as the root port's own L1 substate capabilities and is narrowed by each function that
  // takes part, so what remains is supported at both ends.
  UINT32 L1Enables;
  // The largest restore time seen, the root port's included, because the slowest participant
  // decides how long the link must wait.
  UINT8 CommonModeRestore;
  // Scale and value belong together: they are replaced as a pair when another function's decoded
  // time is longer.
  UINT8 TpowerOnScale, TpowerOnValue;
  // Latencies from the device overrides, without a valid bit. Zero means that none has been
  // collected yet.
  UINT16 SnoopLatency, NoSnoopLatency;
  // Ltr and ClockPm start from the port's side and can only be cleared by the walk; the other
  // three start FALSE and can only be set by it. The order in which functions are visited
  // therefore does not matter to them.
  BOOLEAN Ltr, ClockPm, D4Flag, ForceOverride, L1Substates;
};

// The first matching entry wins, so a specific entry has to stand before a wildcard one. With
// AspmMatch every field may be a wildcard (all ones) and the class codes count too. Without it the
// vendor must match exactly and the class codes are ignored.
CONST PCIE_DEVICE_OVERRIDE *FindOverride(UINT16 Flag, UINT16 Vendor, UINT16 Device, UINT8 Revision, UINT8 Base,
                                         UINT8 Sub, BOOLEAN AspmMatch) {
  for (UINTN Index = 0; Index < mLinkConfig.OverrideCount; Index++) {
    CONST PCIE_DEVICE_OVERRIDE &E = mLinkConfig.Overrides[Index];
    if ((E.OverrideFlags & Flag) == 0) continue;
    if (AspmMatch) {
      if ((E.VendorId == Vendor || E.VendorId == 0xFFFF) && (E.DeviceId == Device || E.DeviceId == 0xFFFF) &&
          (E.RevisionId == Revision || E.RevisionId == 0xFF) && (E.BaseClass == Base || E.BaseClass == 0xFF) &&
          (E.SubClass == Sub || E.SubClass == 0xFF)) {
        return &E;
      }
    } else if (E.VendorId == Vendor && (E.DeviceId == Device || E.DeviceId == 0xFFFF) &&
               (E.RevisionId == Revision || E.RevisionId == 0xFF)) {
      return &E;
    }
  }
  return NULL;
}

// The L1-substate override of a function, as WalkLinkHierarchy's step 2 picks it.
CONST PCIE_DEVICE_OVERRIDE *FindL1Override(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Vendor, UINT16 DeviceId,
                                           UINT8 Revision) {
  for (UINTN Index = 0; Index < mLinkConfig.OverrideCount; Index++) {
    CONST PCIE_DEVICE_OVERRIDE &E = mLinkConfig.Overrides[Index];
    if ((E.OverrideFlags & PCIE_DEVICE_OVERRIDE_L1_SUBSTATES) == 0) continue;
    if (E.VendorId != Vendor || E.DeviceId != DeviceId) continue;
    if (E.RevisionId != Revision && E.RevisionId != 0xFF) continue;
    // For these device IDs a matching ID is not enough: the entry counts only if the function's
    // configuration space holds the signature at the entry's offset. The 0xFFE limit keeps the
    // 16-bit read inside the function's 4 KB. A failed check moves on to later entries instead of
    // ending the search.
    if (Vendor == kL1WorkaroundVendor && DeviceId >= kL1WorkaroundFirst && DeviceId <= kL1WorkaroundLast) {
      if (E.L1SubstatesCapOffset > 0xFFE ||
          PciExpressRead16(Cfg(Bus, Device, Function, E.L1SubstatesCapOffset)) != kL1WorkaroundSignature) {
        continue;
      }
    }
    return &E;
  }
  return NULL;
}

// Each series has its own stepping limit, and the limit itself is excluded: with 0x25 and 3,
// mobile stepping 0x24 and desktop stepping 2 qualify, while 0x25 and 3 do not. Any other series
// gives FALSE.
BOOLEAN IsGen1WithEarlyStepping(UINT32 MobileLimit, UINT32 DesktopLimit) {
  if (DetectPchGeneration() != 1) return FALSE;
  UINT32 Series = DetectPchSeries();
  UINT32 Stepping = DetectPchStepping();
  return (Series == PCH_SERIES_MOBILE && Stepping < MobileLimit) ||
         (Series == PCH_SERIES_DESKTOP && Stepping < DesktopLimit);
}

// SetCommonClock's wait has no bound of its own: 100 ms, then the walk goes on.
EFI_STATUS SetCommonClock(UINT8 RootBus, UINT8 RootDevice, UINT8 RootFunction, UINT8 Bus, UINT8 Device) {
  UINT8 RootCap = FindPcieCapability(RootBus, RootDevice, RootFunction);
  if (RootCap == 0) return EFI_UNSUPPORTED;
  UINTN Root = Cfg(RootBus, RootDevice, RootFunction, RootCap);
  // Common clock is valid only if both ends run from the slot's reference clock, so the upstream
  // end is checked before anything is written.
  if ((PciExpressRead16(Root + kLinkStatus) & kSlotClock) == 0) return EFI_UNSUPPORTED;
  BOOLEAN Any = FALSE;
  for (UINT8 Function = 0; Function < FunctionCount(Bus, Device); Function++) {
    if (!Present(Bus, Device, Function)) continue;
    UINT8 Cap = FindPcieCapability(Bus, Device, Function);
    if (Cap == 0) continue;
    UINTN Down = Cfg(Bus, Device, Function, Cap);
    if ((PciExpressRead16(Down + kLinkStatus) & kSlotClock) == 0) continue;
    // The upstream end is switched on the first function that qualifies, so a device without one
    // leaves both ends untouched and causes no retraining.
    if (!Any) PciExpressOr16(Root + kLinkControl, kCommonClock);
    Any = TRUE;
    PciExpressOr16(Down + kLinkControl, kCommonClock);
  }
  if (!Any) return EFI_UNSUPPORTED;
  // The new clock setting changes the exit latencies and training sequences the ends use, which
  // takes effect only after the link is retrained. The upstream end starts that, once all
  // functions below have been set.
  PciExpressOr16(Root + kLinkControl, kRetrain);
  for (UINTN Poll = 0; Poll < kTrainingPolls; Poll++) {
    if ((PciExpressRead16(Root + kLinkStatus) & kLinkTraining) == 0) break;
    MicroSecondDelay(10);
  }
  return EFI_SUCCESS;
}

// Works in two passes because the functions share one link and its clock request: a single PCI
// Express function without the capability leaves the whole device unchanged. Functions without a
// PCI Express capability have no say.
VOID EnableClockPm(UINT8 Bus, UINT8 Device) {
  UINT8 Count = FunctionCount(Bus, Device);
  for (UINT8 Function = 0; Function < Count; Function++) {
    if (!Present(Bus, Device, Function)) continue;
    UINT8 Cap = FindPcieCapability(Bus, Device, Function);
    if (Cap != 0 && (PciExpressRead32(Cfg(Bus, Device, Function, Cap + kLinkCapabilities)) & kClockPmCapable) == 0) {
      return;
    }
  }
  for (UINT8 Function = 0; Function < Count; Function++) {
    if (!Present(Bus, Device, Function)) continue;
    UINT8 Cap = FindPcieCapability(Bus, Device, Function);
    if (Cap != 0) PciExpressOr16(Cfg(Bus, Device, Function, Cap + kLinkControl), kClockPmEnable);
  }
}

// With Apply FALSE it lowers *Mps to the smallest supported encoding; with Apply TRUE it writes
// *Mps to each function. The encoding stands for 128 << n bytes: starting from 2 (512 bytes),
// functions supporting 1 and 3 leave 1 (256 bytes).
VOID ProgramMaxPayloadFunctions(UINT8 Bus, UINT8 Device, UINT16 *Mps, BOOLEAN Apply) {
  for (UINT8 Function = 0; Function < FunctionCount(Bus, Device); Function++) {
    if (!Present(Bus, Device, Function)) continue;
    UINT8 Cap = FindPcieCapability(Bus, Device, Function);
    if (Cap == 0) continue;
    if (Apply) {
      PciExpressAndThenOr16(Cfg(Bus, Device, Function, Cap + kDeviceControl),
                            (UINT16)~(kMaxPayloadMask << kMaxPayloadShift),
                            (UINT16)((*Mps & kMaxPayloadMask) << kMaxPayloadShift));
    } else {
      UINT16 Supported = (UINT16)(PciExpressRead32(Cfg(Bus, Device, Function, Cap + kDeviceCapabilities)) & kMaxPayloadMask);
      if (Supported < *Mps) *Mps = Supported;
    }
  }
}

// One pass over a hot-plugged hierarchy: collecting the smallest payload, or
// applying it with the other link settings. Bus numbers only grow downwards.
EFI_STATUS WalkHotPlugged(UINT8 ParentBus, UINT8 ParentDevice, UINT8 ParentFunction, UINT8 RootDevice,
                          UINT8 RootFunction, UINT8 Bus, UINT8 Subordinate, UINT16 *Mps, BOOLEAN Apply,
                          BOOLEAN ClockPm) {
  for (UINT8 Device = 0; Device < 32; Device++) {
    if (!Present(Bus, Device, 0)) continue;
    if (Apply) {
      // These steps belong to the applying pass, so the collecting pass changes no device. Routing
      // and clock setup act on the whole device and are done once here, not per function.
      ConfigureIoApicRouting(RootDevice, RootFunction, Bus, Device);
      SetCommonClock(ParentBus, ParentDevice, ParentFunction, Bus, Device);
      if (ClockPm) EnableClockPm(Bus, Device);
    }
    ProgramMaxPayloadFunctions(Bus, Device, Mps, Apply);
    for (UINT8 Function = 0; Function < FunctionCount(Bus, Device); Function++) {
      if (!Present(Bus, Device, Function)) continue;
      UINT8 Cap = FindPcieCapability(Bus, Device, Function);
      if (Cap == 0 || PciExpressRead8(Cfg(Bus, Device, Function, PCI_CLASSCODE_OFFSET + 2)) != PCI_CLASS_BRIDGE) continue;
      UINT32 Type = (PciExpressRead16(Cfg(Bus, Device, Function, Cap + kCapabilityRegister)) >> kPortTypeShift) & 0xF;
      // A downstream port with an empty slot has nothing below it to visit. Upstream ports have no
      // slot of their own and skip this test.
      if (Type == kPortTypeDownstream &&
          (PciExpressRead16(Cfg(Bus, Device, Function, Cap + kSlotStatus)) & PchRootPortRegs::kSlotPresence) == 0) {
        continue;
      }
      if (Type != kPortTypeUpstream && Type != kPortTypeDownstream) continue;
      UINT8 Secondary = PciExpressRead8(Cfg(Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET));
      // Requiring a larger bus number at each level ends the recursion even if bridges report
      // numbers that form a loop. The upper limit keeps the walk inside the range the root port
      // forwards. Bridges that still have secondary bus 0 are passed over.
      if (Secondary > Bus && Secondary <= Subordinate) {
        WalkHotPlugged(Bus, Device, Function, RootDevice, RootFunction, Secondary, Subordinate, Mps, Apply, ClockPm);
      }
    }
  }
  return EFI_SUCCESS;
}

// Gives a root port without a secondary bus the temporary numbers; TRUE when it did.
BOOLEAN GiveRootPortTempBus(UINTN Port) {
  if (PciExpressRead8(Port + PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET) != 0 || !mLinkConfig.HasTempBus) return FALSE;
  UINT32 Buses = PciExpressRead32(Port + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET);
  PciExpressWrite32(Port + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET,
                    (Buses & 0xFF0000FFu) | ((UINT32)mLinkConfig.TempSecondaryBus << 8) |
                        ((UINT32)mLinkConfig.TempSubordinateBus << 16));
  return TRUE;
}
VOID ClearRootPortTempBus(UINTN Port) {
  PciExpressAnd32(Port + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, 0xFF0000FFu);
}

// Enables, restore time and T_POWER_ON come from the finished collection, so both ends of a link
// get the same values. RootSide marks the port at the upper end of a link, the one whose Control 1
// holds the common mode restore time in bits 8 to 15.
VOID ProgramL1Substates(BOOLEAN RootSide, UINTN Config, UINT16 Offset, UINT32 Enables, UINT8 RestoreTime,
                        UINT8 TpowerOnValue, UINT8 TpowerOnScale) {
  UINTN Control1 = Config + Offset + kL1Control1, Control2 = Config + Offset + kL1Control2;
  if (RootSide) {
    PciExpressAndThenOr32(Control1, ~(UINT32)(BIT0 | BIT2 | 0xFF00u), (UINT32)RestoreTime << 8);
  }
  PciExpressAndThenOr32(Control1, ~0xFu, Enables & 0xF);
  PciExpressAndThenOr32(Control2, kL1Control2Keep, (TpowerOnScale & 0x3u) | ((UINT32)(TpowerOnValue & 0x1F) << 3));
  PciExpressAndThenOr32(Control1, kL1Control1Keep, kL1Threshold);
}

VOID ProgramLtr(CONST ROOT_PORT_PM_POLICY *Policy, UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Cap,
                UINT32 DeviceCapabilities2, UINT16 Snoop, UINT16 NoSnoop) {
  if ((DeviceCapabilities2 & kLtrSupported) != 0 && Policy->LtrEnable == 1) {
    PciExpressOr16(Cfg(Bus, Device, Function, Cap + kDeviceControl2), kLtrEnable);
  }
  UINT16 Ltr = FindPcieExtendedCapability(Bus, Device, Function, kExtendedIdLtr);
  if (Ltr == 0) return;
  // The policy's defaults are the upper limit; a latency collected from the overrides replaces one
  // only if it is shorter. Zero means nothing was collected and has to be skipped, as it would
  // otherwise win every comparison.
  UINT16 Values[2] = {Policy->DefaultSnoopLatency, Policy->DefaultNonSnoopLatency};
  if (Snoop != 0) KeepSmallerLtrLatency(&Values[0], Snoop);
  if (NoSnoop != 0) KeepSmallerLtrLatency(&Values[1], NoSnoop);
  PciExpressAndThenOr16(Cfg(Bus, Device, Function, Ltr + kLtrMaxSnoop), kLtrKeep, Values[0] & kLtrLatencyMask);
  PciExpressAndThenOr16(Cfg(Bus, Device, Function, Ltr + kLtrMaxNoSnoop), kLtrKeep, Values[1] & kLtrLatencyMask);
}

// Runs twice over the same hierarchy. Mode 0 (automatic ASPM) and mode 1 (ASPM fixed by policy)
// only collect into W, apart from temporary bus numbers; mode 2 writes the result to each
// function. Mode 2 relies on a completed collection, since W's values are the common ones only
// after the last function was seen.
EFI_STATUS WalkLinkHierarchy(LinkWalk &W, UINT8 Bus, UINT32 Mode) {
  for (UINT8 Device = 0; Device < 32; Device++) {
    if (!Present(Bus, Device, 0)) continue;
    for (UINT8 Function = 0; Function < FunctionCount(Bus, Device); Function++) {
      if (!Present(Bus, Device, Function)) continue;
      UINTN Config = Cfg(Bus, Device, Function);
      UINT8 Cap = FindPcieCapability(Bus, Device, Function);
      if (Cap == 0) return EFI_NOT_FOUND;
      UINT16 Vendor = PciExpressRead16(Config + PCI_VENDOR_ID_OFFSET);
      UINT16 DeviceId = PciExpressRead16(Config + PCI_DEVICE_ID_OFFSET);
      UINT8 Revision = PciExpressRead8(Config + PCI_REVISION_ID_OFFSET);
      UINT8 SubClass = PciExpressRead8(Config + PCI_CLASSCODE_OFFSET + 1);
      UINT8 BaseClass = PciExpressRead8(Config + PCI_CLASSCODE_OFFSET + 2);
      UINT32 DeviceCaps = PciExpressRead32(Config + Cap + kDeviceCapabilities);
      UINT32 DeviceCaps2 = PciExpressRead32(Config + Cap + kDeviceCapabilities2);
      UINT32 LinkCaps = PciExpressRead32(Config + Cap + kLinkCapabilities);

      // 2. Where this function's L1 substates come from.
      UINT16 L1Offset = 0;
      UINT32 Mask = 0, L1Caps = 0;
      CONST PCIE_DEVICE_OVERRIDE *L1Entry = NULL;
      // Without L1 substates in the root port there is no upper end to pair with, so L1Offset
      // stays 0 and no function below takes part. This also guarantees that W.L1Substates implies
      // a valid RootL1Offset.
      if (W.RootL1Offset != 0) {
        L1Entry = FindL1Override(Bus, Device, Function, Vendor, DeviceId, Revision);
        if (L1Entry != NULL) {
          Mask = L1Entry->L1SubstatesCapMask & 0xF;
          // An override may name the capability's place directly; an offset of 0 or above 0xFF8
          // falls back to the normal search.
          L1Offset = L1Entry->L1SubstatesCapOffset <= 0xFF8 ? L1Entry->L1SubstatesCapOffset : 0;
        }
        if (L1Offset == 0) L1Offset = FindPcieExtendedCapability(Bus, Device, Function, kExtendedIdL1Substates);
        if (L1Offset != 0) L1Caps = PciExpressRead32(Config + L1Offset + kL1Capabilities);
      }
      // 3.
      if ((DeviceCaps2 & kLtrSupported) == 0 || W.Policy->LtrEnable != 1) W.Ltr = FALSE;

      if (Mode == 0 || Mode == 1) {
        if ((LinkCaps & kClockPmCapable) == 0) W.ClockPm = FALSE;
        UINT32 K = (LinkCaps >> kAspmShift) & kAspmMask;
        // Role-based error reporting, ASPM overrides and exit latencies matter only when ASPM is
        // chosen automatically. In mode 1 the link's own capabilities are the only further limit
        // on the policy's choice.
        if (Mode == 0) {
          if ((DeviceCaps & kRoleBasedError) == 0) W.D4Flag = TRUE;
          CONST PCIE_DEVICE_OVERRIDE *Aspm =
              FindOverride(PCIE_DEVICE_OVERRIDE_ASPM, Vendor, DeviceId, Revision, BaseClass, SubClass, TRUE);
          if (Aspm != NULL) K = Aspm->EndpointAspm & kAspmMask;
          UINT32 RootLinkCaps = PciExpressRead32(Cfg(0, W.RootDevice, W.RootFunction, W.RootCapability + kLinkCapabilities));
          // Compares latency encodings, where a larger number is a longer time. If the root port's
          // L1 exit latency is 2, this link's is 4 and the device accepts 3, then 3 < 4 and L1 is
          // dropped. L0s is treated alike with its own fields.
          if (K & kAspmL1) {
            UINT32 Exit = MAX((RootLinkCaps >> 15) & 7, (LinkCaps >> 15) & 7);
            if (((DeviceCaps >> 9) & 7) < Exit) K &= ~kAspmL1;
          }
          if (K & kAspmL0s) {
            UINT32 Exit = MAX((RootLinkCaps >> 12) & 7, (LinkCaps >> 12) & 7);
            if (((DeviceCaps >> 6) & 7) < Exit) K &= ~kAspmL0s;
          }
        }
        // ASPM is narrowed across the whole hierarchy: one function without L1 removes it from
        // every link below this root port, and from the port itself.
        W.Aspm &= K;
        // An override's mask must be fully supported by the function or it does not take part.
        // With no mask the test always passes and the function's own capability bits are used:
        // mask 5 with capabilities 0xF contributes 5, mask 0 contributes 0xF.
        if (L1Offset != 0 && (L1Caps & Mask) == Mask) {
          W.L1Substates = TRUE;
          W.L1Enables &= Mask != 0 ? Mask : (L1Caps & 0xF);
          UINT8 Restore, Scale, Value;
          // The override replaces all three timing values together, and a TpowerOnValue of 0 marks
          // them as not given.
          if (L1Entry != NULL && L1Entry->TpowerOnValue != 0) {
            Restore = L1Entry->CommonModeRestoreTime;
            Scale = L1Entry->TpowerOnScale & 0x3;
            Value = L1Entry->TpowerOnValue & 0x1F;
          } else {
            Restore = (UINT8)(L1Caps >> 8);
            Scale = (UINT8)((L1Caps >> 16) & 0x3);
            Value = (UINT8)((L1Caps >> 19) & 0x1F);
          }
          if (Restore > W.CommonModeRestore) W.CommonModeRestore = Restore;
          // Scale and value must be multiplied out before comparing: scale 1 with value 5 is 50 us
          // and beats scale 0 with value 20, which is 40 us, although 20 is the larger number.
          if (kTpowerOnScaleUs[Scale] * Value > kTpowerOnScaleUs[W.TpowerOnScale & 3] * W.TpowerOnValue) {
            W.TpowerOnScale = Scale;
            W.TpowerOnValue = Value;
          }
        }
        CONST PCIE_DEVICE_OVERRIDE *Ltr =
            FindOverride(PCIE_DEVICE_OVERRIDE_LTR, Vendor, DeviceId, Revision, BaseClass, SubClass, FALSE);
        if (Ltr != NULL) {
          // The valid bit is the override's own: the collected values carry the encoding only.
          if (Ltr->NonSnoopLatency & PCIE_DEVICE_OVERRIDE_LATENCY_VALID) {
            UINT16 Entry = Ltr->NonSnoopLatency & kLtrLatencyMask;
            // The first entry is taken as it is, because KeepSmallerLtrLatency would hold on to
            // the initial zero as the smallest latency.
            if (DecodeLtr(W.NoSnoopLatency) == 0) W.NoSnoopLatency = Entry;
            else KeepSmallerLtrLatency(&W.NoSnoopLatency, Entry);
          }
          if (Ltr->SnoopLatency & PCIE_DEVICE_OVERRIDE_LATENCY_VALID) {
            UINT16 Entry = Ltr->SnoopLatency & kLtrLatencyMask;
            if (DecodeLtr(W.SnoopLatency) == 0) W.SnoopLatency = Entry;
            else KeepSmallerLtrLatency(&W.SnoopLatency, Entry);
          }
          if (Ltr->ForceLtrOverride == 1) W.ForceOverride = TRUE;
        }
      } else {
        if (L1Offset != 0 && W.L1Substates && (L1Caps & Mask) == Mask) {
          BOOLEAN RootSide =
              BaseClass == PCI_CLASS_BRIDGE &&
              ((PciExpressRead16(Config + Cap + kCapabilityRegister) >> kPortTypeShift) & 0xF) == kPortTypeDownstream;
          ProgramL1Substates(RootSide, Config, L1Offset, W.L1Enables, W.CommonModeRestore, W.TpowerOnValue,
                             W.TpowerOnScale);
        }
        // Written before the recursion further down, so the upper end of each lower link gets its
        // ASPM setting before the lower end, as PCI Express requires for enabling L1.
        PciExpressAndThenOr16(Config + Cap + kLinkControl, (UINT16)~kAspmMask, (UINT16)W.Aspm);
        ProgramLtr(W.Policy, Bus, Device, Function, Cap, DeviceCaps2, W.SnoopLatency, W.NoSnoopLatency);
      }

      // 6. Bridges: down one bus, with temporary numbers while they have none.
      if (BaseClass == PCI_CLASS_BRIDGE) {
        UINT32 Buses = PciExpressRead32(Config + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET);
        UINT8 Secondary = (UINT8)(Buses >> 8);
        BOOLEAN Temporary = FALSE;
        if (Secondary == 0) {
          // Numbers run out when the bridge already sits on the last bus of the range. With
          // Subordinate 5, a bridge on bus 3 gets secondary 4 and one on bus 4 gets 5, but one on
          // bus 5 ends the walk of its bus here.
          if (Bus >= W.Subordinate) return EFI_OUT_OF_RESOURCES;
          Secondary = (UINT8)(Bus + 1);
          PciExpressWrite32(Config + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET,
                            (Buses & 0xFF000000u) | Bus | ((UINT32)Secondary << 8) | ((UINT32)W.Subordinate << 16));
          Temporary = TRUE;
        }
        // The status from below is dropped on purpose of the next step: the temporary numbers must
        // be taken back even when the lower walk stopped early.
        if (Secondary > Bus) WalkLinkHierarchy(W, Secondary, Mode);
        // Restored before the next function is visited, since a sibling bridge without numbers is
        // given the same Bus + 1 and two bridges must not claim one bus. The second walk assigns
        // them afresh.
        if (Temporary) PciExpressWrite32(Config + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, Buses);
      }
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// Returns the capability's offset, or 0 for none, which no real capability can have. 0xFF as a
// pointer means the device stopped answering. The low two bits are reserved and masked off,
// pointers into the standard header end the search, and the step limit ends a looping list.
UINT8 FindPcieCapability(UINT8 Bus, UINT8 Device, UINT8 Function) {
  UINTN Config = Cfg(Bus, Device, Function);
  if ((PciExpressRead16(Config + PCI_PRIMARY_STATUS_OFFSET) & EFI_PCI_STATUS_CAPABILITY) == 0) return 0;
  UINT8 Head = (PciExpressRead8(Config + PCI_HEADER_TYPE_OFFSET) & HEADER_LAYOUT_CODE) == HEADER_TYPE_CARDBUS_BRIDGE
                   ? kCardbusCapabilityPointer
                   : PCI_CAPBILITY_POINTER_OFFSET;
  UINT8 Pointer = PciExpressRead8(Config + Head);
  for (UINTN Step = 0; Step < kMaxCapabilities; Step++) {
    if (Pointer == 0 || Pointer == 0xFF) return 0;
    Pointer &= 0xFC;
    if (Pointer < kFirstCapability) return 0;
    if (PciExpressRead8(Config + Pointer) == kCapabilityId) return Pointer;
    Pointer = PciExpressRead8(Config + Pointer + 1u);
  }
  return 0;
}

// The header holds the ID in bits 0 to 15 and the next offset from bit 20: 0x14010018 is ID 0x18
// with the next capability at 0x140. The end of the list, a next offset of 0, is caught by the
// lower limit, and a looping list by the step count.
UINT16 FindPcieExtendedCapability(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Id) {
  UINTN Config = Cfg(Bus, Device, Function);
  UINT32 Offset = kExtendedFirst;
  for (UINTN Step = 0; Step < kMaxExtendedCapabilities; Step++) {
    UINT32 Header = PciExpressRead32(Config + Offset);
    UINT16 HeaderId = (UINT16)Header;
    if (HeaderId == 0xFFFF) return 0;
    if (HeaderId == Id) return (UINT16)Offset;
    Offset = (Header >> 20) & 0xFFC;
    if (Offset < kExtendedFirst) return 0;
  }
  return 0;
}

// Compares decoded times because the raw encodings do not sort: 0x0401 is 32 ns and 0x03FF is 1023
// ns. On a tie *Current stays.
VOID KeepSmallerLtrLatency(UINT16 *Current, UINT16 Candidate) {
  if (DecodeLtr(Candidate) < DecodeLtr(*Current)) *Current = Candidate;
}

// Handles the first I/O APIC function found on the device and returns. Only when no function is
// one does control reach the end, which sets BIT1 in a root port register instead.
EFI_STATUS ConfigureIoApicRouting(UINT8 RootDevice, UINT8 RootFunction, UINT8 Bus, UINT8 Device) {
  for (UINT8 Function = 0; Function < FunctionCount(Bus, Device); Function++) {
    if (!Present(Bus, Device, Function)) continue;
    UINTN Config = Cfg(Bus, Device, Function);
    UINT8 Interface = PciExpressRead8(Config + PCI_CLASSCODE_OFFSET);
    if (PciExpressRead8(Config + PCI_CLASSCODE_OFFSET + 2) != kClassIoApic ||
        PciExpressRead8(Config + PCI_CLASSCODE_OFFSET + 1) != kSubClassIoApic ||
        (Interface != 0x00 && Interface != 0x10)) {
      continue;
    }
    UINTN Index = 0;
    if (EFI_ERROR(GetRootPortIndex(RootDevice, RootFunction, &Index))) return EFI_NOT_FOUND;
    // One entry per block of four root ports, which is why the index is divided by 4: desktop
    // covers ports 0 to 23, mobile 0 to 11. A port beyond the table gives EFI_NOT_FOUND before any
    // register is changed.
    static CONST UINT8 kDesktopGroups[] = {0, 1, 3, 5, 7, 8};
    static CONST UINT8 kMobileGroups[] = {1, 3, 5};
    UINT16 Counter, Table;
    UINT8 Group;
    if (DetectPchSeries() == PCH_SERIES_MOBILE) {
      if (Index / 4 >= ARRAY_SIZE(kMobileGroups)) return EFI_NOT_FOUND;
      Counter = 0x4050;
      Table = 0x4060;
      Group = kMobileGroups[Index / 4];
    } else {
      if (Index / 4 >= ARRAY_SIZE(kDesktopGroups)) return EFI_NOT_FOUND;
      BOOLEAN Gen2 = DetectPchGeneration() == 2;
      Counter = Gen2 ? 0x404C : 0x4048;
      Table = Gen2 ? 0x405C : 0x4058;
      Group = kDesktopGroups[Index / 4];
    }
    UINT32 Value = 0;
    SidebandRead(PchPid::kPsf1, Counter, 4, &Value);
    SidebandWrite32(PchPid::kPsf1, Counter, Value + 2);
    // The counter's old value picks the table slot, and it advances by 2 per slot. On mobile, port
    // index 5 with a counter of 2 writes slot 1 at 0x4064: group 3 and port 1 within the block, so
    // 0x18000 + 0x300 + 1 = 0x18301.
    SidebandAndOr32(PchPid::kPsf1, (UINT16)(Table + 4 * (Value >> 1)), 0xFFFFFFFFu,
                    0x18000u + ((UINT32)Group << 8) + (UINT32)(Index % 4));
    return EFI_SUCCESS;
  }
  PciExpressOr8(Cfg(0, RootDevice, RootFunction, PchRootPortRegs::kIoApicAndAspmOptions), BIT1);
  return EFI_SUCCESS;
}

EFI_STATUS ProgramHotPluggedPort(UINTN RootPortIndex, UINT8 Device, UINT8 Function, BOOLEAN ClockPm) {
  (void)RootPortIndex;
  UINTN Port = Cfg(0, Device, Function);
  if ((PciExpressRead16(Port + PchRootPortRegs::kSlotStatus) & PchRootPortRegs::kSlotPresence) == 0) return EFI_NOT_FOUND;
  UINTN Poll = 0;
  // A freshly inserted device needs time to train, and configuration reads below the port mean
  // nothing before the link is active. After 100 ms without a link the port is given up and
  // nothing has been written.
  while ((PciExpressRead16(Port + PchRootPortRegs::kLinkStatus) & PchRootPortRegs::kLinkActive) == 0) {
    if (++Poll > kLinkUpPolls) return EFI_NOT_FOUND;
    MicroSecondDelay(10);
  }
  UINT8 Cap = FindPcieCapability(0, Device, Function);
  if (Cap == 0) return EFI_UNSUPPORTED;
  UINT16 Mps = (UINT16)(PciExpressRead32(Port + Cap + kDeviceCapabilities) & kMaxPayloadMask);
  EFI_STATUS Status = EFI_SUCCESS;
  // Encoding 0 is already the smallest payload, so nothing below could lower it. Both passes are
  // then left out, along with the clock and routing steps inside them.
  if (Mps != 0) {
    BOOLEAN Temporary = GiveRootPortTempBus(Port);
    UINT8 Secondary = PciExpressRead8(Port + PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET);
    UINT8 Subordinate = PciExpressRead8(Port + PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET);
    if (Secondary != 0) {
      // The first pass has to finish before the second starts: a packet must fit the smallest
      // receiver in the hierarchy, and that is known only after every device has been seen.
      WalkHotPlugged(0, Device, Function, Device, Function, Secondary, Subordinate, &Mps, FALSE, ClockPm);
      Status = WalkHotPlugged(0, Device, Function, Device, Function, Secondary, Subordinate, &Mps, TRUE, ClockPm);
    }
    if (Temporary) ClearRootPortTempBus(Port);
  }
  PciExpressAndThenOr16(Port + Cap + kDeviceControl, (UINT16)~(kMaxPayloadMask << kMaxPayloadShift),
                        (UINT16)(Mps << kMaxPayloadShift));
  // Copies the chosen encoding into bits 4 to 6 of a second port register, which has to agree with
  // the Device Control field just written.
  PciExpressAndThenOr8(Port + PchRootPortRegs::kMaxPayloadShadow, (UINT8)~0x70, (UINT8)((Mps & kMaxPayloadMask) << 4));
  return Status;
}

EFI_STATUS ProgramRootPortLinkPm(UINT8 Device, UINT8 Function, CONST ROOT_PORT_PM_POLICY *Policy,
                                 BOOLEAN *LtrSupported) {
  // Set before the first return, so a caller sees TRUE when the port is absent, has no capability,
  // or has nothing below it to visit.
  if (LtrSupported != NULL) *LtrSupported = TRUE;
  if (Policy == NULL || !Present(0, Device, Function)) return EFI_NOT_FOUND;
  UINTN Port = Cfg(0, Device, Function);
  UINT8 Cap = FindPcieCapability(0, Device, Function);
  if (Cap == 0) return EFI_UNSUPPORTED;

  UINT32 DeviceCaps2 = PciExpressRead32(Port + Cap + kDeviceCapabilities2);
  if ((DeviceCaps2 & kLtrSupported) != 0 && Policy->LtrEnable == 1) PciExpressOr16(Port + Cap + kDeviceControl2, kLtrEnable);

  LinkWalk W = {};
  W.RootDevice = Device;
  W.RootFunction = Function;
  W.RootCapability = Cap;
  W.Policy = Policy;
  W.Aspm = (PciExpressRead32(Port + Cap + kLinkCapabilities) >> kAspmShift) & kAspmMask;
  if (Policy->Aspm != ROOT_PORT_ASPM_AUTO) W.Aspm &= Policy->Aspm;
  if (IsGen1WithEarlyStepping(0x25, 3)) W.Aspm &= ~kAspmL0s;

  // Comes before the secondary bus is read below, as configuration accesses reach devices behind
  // the port only while it has a bus range.
  BOOLEAN Temporary = GiveRootPortTempBus(Port);
  W.RootL1Offset = FindPcieExtendedCapability(0, Device, Function, kExtendedIdL1Substates);
  if (W.RootL1Offset != 0) {
    UINT32 L1Caps = PciExpressRead32(Port + W.RootL1Offset + kL1Capabilities);
    W.L1Enables = L1Caps & 0xF;
    W.CommonModeRestore = (UINT8)(L1Caps >> 8);
    W.TpowerOnScale = (UINT8)((L1Caps >> 16) & 0x3);
    W.TpowerOnValue = (UINT8)((L1Caps >> 19) & 0x1F);
  }
  W.Ltr = TRUE;
  W.ClockPm = (PciExpressRead32(Port + PchRootPortRegs::kPowerGating) & BIT30) != 0;

  UINT8 Secondary = PciExpressRead8(Port + PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET);
  W.Subordinate = PciExpressRead8(Port + PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET);
  BOOLEAN Walk = Secondary != 0 &&
                 (PciExpressRead16(Port + PchRootPortRegs::kSlotStatus) & PchRootPortRegs::kSlotPresence) != 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Walk) Status = WalkLinkHierarchy(W, Secondary, Policy->Aspm == ROOT_PORT_ASPM_AUTO ? 0 : 1);

  // LTR override from what the walk collected.
  if (Walk && Policy->LtrEnable == 1) {
    UINT32 Value = W.SnoopLatency | ((UINT32)W.NoSnoopLatency << 16);
    if (Policy->SnoopOverrideMode == 1) {
      // The 0x20 joined to the scale ends up as bit 15, the valid bit. Scale 2 with value 0x64
      // gives (0x22 << 10) | 0x64 = 0x8864. The non-snoop half is built the same way 16 bits
      // higher, with BIT31 as its valid bit.
      Value = (Value & 0xFFFF0000u) | (((UINT32)(Policy->SnoopOverrideScale | 0x20) << 10) | Policy->SnoopOverrideValue);
    }
    if (Policy->NonSnoopOverrideMode == 1) {
      Value = (Value & 0xFFFFu) |
              ((((UINT32)Policy->NonSnoopOverrideScale << 10) | Policy->NonSnoopOverrideValue) << 16) | BIT31;
    }
    if (Value != 0) PciExpressWrite32(Port + PchRootPortRegs::kLtrOverrideValue, Value);
    // Any earlier override control is cleared before the new one is composed; the lock bit goes in
    // with the same final write as the enables, after the value register has been set.
    if (PciExpressRead32(Port + PchRootPortRegs::kLtrOverrideControl) != 0) {
      PciExpressWrite32(Port + PchRootPortRegs::kLtrOverrideControl, 0);
    }
    UINT32 Control = 0;
    if (Policy->SnoopOverrideMode == 1) Control |= BIT0;
    if (Policy->NonSnoopOverrideMode == 1) Control |= BIT1;
    if ((Policy->Flags1 & ROOT_PORT_POLICY_FLAGS1_FORCE_LTR_OVERRIDE) != 0 || W.ForceOverride) Control |= BIT3;
    if (Policy->LtrOverrideLock == 1) Control |= BIT2;
    PciExpressWrite32(Port + PchRootPortRegs::kLtrOverrideControl, Control);
  }

  // L1 substates and clock power management of the port itself.
  if (W.L1Substates) {
    ProgramL1Substates(TRUE, Port, W.RootL1Offset, W.L1Enables, W.CommonModeRestore, W.TpowerOnValue, W.TpowerOnScale);
    PciExpressOr32(Port + PchRootPortRegs::kPowerGating, BIT0);
  } else if (W.ClockPm && (DeviceCaps2 & kLtrSupported) != 0 && Policy->LtrEnable == 1) {
    // Together the mask and the OR value force bits 4 to 13 to 0x32, whatever they held. This
    // branch serves ports where every function below allows clock power management but no L1
    // substates are in use.
    PciExpressAndThenOr32(Port + PchRootPortRegs::kPowerGating, 0xFFFFC32Fu, 0x320);
    PciExpressOr32(Port + PchRootPortRegs::kPowerGating, BIT17);
  }
  if (W.ClockPm && W.L1Substates) PciExpressAnd32(Port + PchRootPortRegs::kPowerGating, ~(UINT32)BIT17);

  // The port is programmed ahead of the second walk, so the upper end of its link is set before
  // the devices below it.
  PciExpressAndThenOr16(Port + Cap + kLinkControl, (UINT16)~kAspmMask, (UINT16)W.Aspm);
  PciExpressAndThenOr8(Port + PchRootPortRegs::kIoApicAndAspmOptions, (UINT8)~(BIT2 | BIT3 | BIT4),
                       W.D4Flag ? (UINT8)(BIT3 | BIT4) : (UINT8)0);

  if (Walk) Status = WalkLinkHierarchy(W, Secondary, 2);
  // Only after both walks, which need the temporary range, and only if this call assigned it.
  if (Temporary) ClearRootPortTempBus(Port);
  if (LtrSupported != NULL) *LtrSupported = W.Ltr;
  return Status;
}
