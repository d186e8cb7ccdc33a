/** @file
  HSIO lanes (owners from the FIA, PHYs by lane), the table-id check against
  the management engine, the HSIO table and its fix-ups, per-port lane tuning
  from policy, the PSF programming of the PCIe root ports and the hub side of
  DMI.
**/
#include "SiliconInit.h"

#include <Guid/HsioTableIdHob.h>
#include <Library/HobLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/HsioRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PsfRegs.h>

namespace {

using namespace HsioRegs;

// Finds which controller owns each high-speed lane and which PHY serves it, and writes PHY, root
// port fabric and DMI registers over the sideband. The lookups go from port to lane to PHY and
// register offset, and both the table fix-ups and the policy tuning build on them. Port lookups
// check the lane's owner where the FIA records one, so lanes given to another controller are
// skipped. No state is kept between calls except the HOB that remembers the engine's table id.
UINT8 FiaOwner(UINT8 Lane) {
  UINT32 Owners = SidebandRead32(PchPid::kFia, (UINT16)(kLaneOwner + 4 * (Lane / kLanesPerOwnerRegister)));
  return (UINT8)((Owners >> (kOwnerBits * (Lane % kLanesPerOwnerRegister))) & kOwnerMask);
}

// First and Last are both inclusive.
struct PhyRange { UINT8 First, Last, Pid; };
// The ranges join without gaps or overlap. GetLanePhy holds their counts, and IsHsioRowApplicable
// repeats their limits, so a change here must be made there too.
CONST PhyRange kLowPowerPhys[] = {{0, 5, PchPid::kHsioPhy0}, {6, 9, PchPid::kHsioPhy1}, {10, 15, PchPid::kHsioPhy2}};
CONST PhyRange kHighEndPhys[] = {{0, 5, PchPid::kHsioPhy0},
                                 {6, 13, PchPid::kHsioPhy1},
                                 {14, 21, PchPid::kHsioPhy2},
                                 {22, 29, PchPid::kHsioPhy3},
                                 {30, 33, PchPid::kHsioPhy4}};

// Sideband and-then-or on a lane's PHY register, then a read of it.
VOID PhyAndOr(UINT8 Pid, UINT16 Offset, UINT32 And, UINT32 Or) {
  SidebandAndThenOr32(Pid, Offset, And, Or);
  (VOID) SidebandRead32(Pid, Offset);
}

// Takes Bits bits starting at Low: Field(0x83, 1, 6) is 0x41 & 0x3F = 1. Bits must stay below 32
// for the shift to be defined.
UINT32 Field(UINT32 Value, UINT32 Low, UINT32 Bits) { return (Value >> Low) & ((1u << Bits) - 1); }

}  // namespace

// Gives a lane's owner and PHY, and rejects lanes the hub does not have; ApplyHsioTable relies on
// that to walk one lane range on all hubs.
EFI_STATUS GetLaneOwner(UINT8 Lane, UINT8 *PhyPortId, UINT8 *Owner) {
  // The highest valid lane is 15 on low-power hubs, 29 on first-generation high-end ones and 33
  // otherwise.
  if ((IsLowPower() && Lane > 15) || (GetPchGeneration() == PCH_GENERATION_1 && IsHighEnd() && Lane >= 30) ||
      Lane > 33) {
    return EFI_INVALID_PARAMETER;
  }
  // These lanes belong to PCIe by definition, so no owner register is read for them.
  if (Lane >= 30) {
    *Owner = kOwnerPcie;
    *PhyPortId = PchPid::kHsioPhy4;
    return EFI_SUCCESS;
  }
  *Owner = FiaOwner(Lane);
  HSIO_LANE_PHY Phy = {Lane, 0, 0};
  GetLanePhy(Lane, &Phy);
  *PhyPortId = Phy.PhyPortId;
  return EFI_SUCCESS;
}

// Leaves Phy untouched when no range holds the lane, so callers fill it in first. The offset
// counts from the PHY's first lane: lane 16 on a high-end hub is the third lane of its PHY, at 2 *
// kLaneStride.
VOID GetLanePhy(UINT8 Lane, HSIO_LANE_PHY *Phy) {
  CONST PhyRange *Ranges = IsLowPower() ? kLowPowerPhys : kHighEndPhys;
  UINT32 Count = IsLowPower() ? 3 : 5;
  for (UINT32 I = 0; I < Count; I++) {
    if (Lane >= Ranges[I].First && Lane <= Ranges[I].Last) {
      Phy->Lane = Lane;
      Phy->PhyPortId = Ranges[I].Pid;
      Phy->LaneOffset = (UINT16)((Lane - Ranges[I].First) * kLaneStride);
      return;
    }
  }
}

// Finds the lane that carries a SATA port. Some ports can come out on either of two lanes, and the
// current owner decides which one is in use.
EFI_STATUS GetSataPortLane(UINT32 Port, UINT8 *Lane) {
  // 0xFF marks an unused entry; a port without any candidate falls through to EFI_UNSUPPORTED.
  UINT8 Candidates[2] = {0xFF, 0xFF};
  if (IsLowPower()) {
    if (Port == 0) Candidates[0] = 10;
    else if (Port == 1) { Candidates[0] = 11; Candidates[1] = 14; }
    else if (Port == 2) Candidates[0] = 15;
  } else {
    if (Port == 0) { Candidates[0] = 18; Candidates[1] = 22; }
    else if (Port == 1) { Candidates[0] = 19; Candidates[1] = 23; }
    else if (Port == 2) Candidates[0] = 24;
    else if (Port <= 7) Candidates[0] = (UINT8)(22 + Port);
  }
  for (UINT8 Candidate : Candidates) {
    // The first candidate owned by SATA wins. If none is, the port is not wired as SATA and
    // callers pass over it.
    if (Candidate != 0xFF && FiaOwner(Candidate) == kOwnerSata) {
      *Lane = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Maps a root port, counted from zero, to its lane. A port whose lane now belongs to another
// controller gives EFI_UNSUPPORTED.
EFI_STATUS GetPcieRootPortLane(UINT32 Port, UINT8 *Lane) {
  UINT8 Candidate = 0xFF;
  if (IsLowPower()) {
    if (Port < 12) Candidate = (UINT8)(Port + 4);
  } else {
    // Ports 0 to 7 use lanes 6 to 13 and ports 8 to 19 use lanes 18 to 29, leaving out lanes 14 to
    // 17. Ports 20 to 23 use lanes 30 to 33, whose owner is fixed, so they return without the
    // check below.
    if (Port < 8) Candidate = (UINT8)(Port + 6);
    else if (Port < 20) Candidate = (UINT8)(Port + 10);
    else if (Port < 24 && GetPchGeneration() == PCH_GENERATION_2) {
      *Lane = (UINT8)(Port + 10);
      return EFI_SUCCESS;
    }
  }
  if (Candidate == 0xFF || FiaOwner(Candidate) != kOwnerPcie) return EFI_UNSUPPORTED;
  *Lane = Candidate;
  return EFI_SUCCESS;
}

// Decides whether a table row concerns this board: it does when at least one lane of the row's PHY
// belongs to the row's owner. The owner registers come in as arguments, so a whole table is judged
// by one reading.
EFI_STATUS IsHsioRowApplicable(UINT8 PhyPortId, UINT8 Owner, UINT32 Series, UINT32 Fia250, UINT32 Fia254,
                               UINT32 Fia258, UINT32 Fia25C) {
  UINT32 Fia[4] = {Fia250, Fia254, Fia258, Fia25C};
  auto Owns = [&](UINT32 First, UINT32 Last) {
    for (UINT32 Lane = First; Lane <= Last; Lane++) {
      if (((Fia[Lane / kLanesPerOwnerRegister] >> (kOwnerBits * (Lane % kLanesPerOwnerRegister))) & kOwnerMask) == Owner) {
        return TRUE;
      }
    }
    return FALSE;
  };
  BOOLEAN LowPower = Series == PCH_SERIES_LOW_POWER;
  // For a series that is neither of the two, the lane ranges are unknown and rows for the first
  // four PHYs are turned down.
  BOOLEAN Known = Series == PCH_SERIES_HIGH_END || LowPower;
  switch (PhyPortId) {
    case PchPid::kHsioPhy0: return (Known && Owns(0, 5)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case PchPid::kHsioPhy1: return (Known && Owns(6, LowPower ? 9 : 13)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case PchPid::kHsioPhy2:
      return (Known && Owns(LowPower ? 10 : 14, LowPower ? 15 : 21)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    // On a low-power hub this PHY has no lane range to test, so its rows pass.
    case PchPid::kHsioPhy3: return (Known && (LowPower || Owns(22, 29))) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    // Its lanes are not in the owner registers, so only the row's own owner field can be tested.
    case PchPid::kHsioPhy4: return Owner == kOwnerPcie ? EFI_SUCCESS : EFI_UNSUPPORTED;
    // Ports that are not lane PHYs have no owners, and their rows apply to every board.
    default: return EFI_SUCCESS;
  }
}

// Compares the id of the chosen table with the one the engine reports. On a mismatch it changes
// the PCIe link policy in place, so it must run before that policy is used.
EFI_STATUS CheckHsioTableId(VOID) {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  HSIO_TABLE Table;
  if (!ChooseHsioTable(&Table)) return EFI_UNSUPPORTED;
  VOID *PolicyTable = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &PolicyTable))) return EFI_UNSUPPORTED;
  VOID *Check = FindPolicyBlockIn(PolicyTable, &gHsioCheckPreMemConfigGuid);
  // The check is made only when policy asks for it; otherwise the table counts as accepted.
  if (Check == NULL || (PolicyRead32(Check, 28) & BIT0) == 0) return EFI_SUCCESS;

  UINT16 MeId = 0;
  // The HOB keeps the first answer, so a later call does not ask the engine again.
  VOID *Hob = GetFirstGuidHob(&gHsioTableIdHobGuid);
  if (Hob != NULL) {
    MeId = static_cast<HSIO_TABLE_ID_HOB_DATA *>(GET_GUID_HOB_DATA(Hob))->MeTableId;
  } else {
    // Without an answer no mismatch can be shown, so a failed query does not reject the table.
    if (EFI_ERROR(QueryMeHsioTableId(&MeId))) return EFI_SUCCESS;
    HSIO_TABLE_ID_HOB_DATA Data = {1, 0, 0, MeId, Table.Record->TableId};
    if (BuildGuidDataHob(&gHsioTableIdHobGuid, &Data, sizeof(Data)) == NULL) return EFI_OUT_OF_RESOURCES;
  }
  if (MeId == Table.Record->TableId) return EFI_SUCCESS;
  VOID *Link = FindPolicyBlockIn(PolicyTable, &gPcieLinkPreMemConfigGuid);
  if (Link != NULL) {
    UINT8 *Flags = static_cast<UINT8 *>(Link) + 28;
    // Sets bit 2 and clears bit 3 while keeping the other flags: 0x08 becomes 0x04.
    Flags[0] = (UINT8)((Flags[0] | BIT2) & ~BIT3);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ApplyHsioTable(VOID) {
  BOOLEAN HighEnd = IsHighEnd();
  // Read once before any row is written, so all rows are judged by the same owners.
  UINT32 Fia250 = SidebandRead32(PchPid::kFia, kLaneOwner), Fia254 = SidebandRead32(PchPid::kFia, kLaneOwner1);
  // The third and fourth owner registers are read only on high-end hubs; zero stands in for them
  // elsewhere.
  UINT32 Fia258 = HighEnd ? SidebandRead32(PchPid::kFia, kLaneOwner2) : 0;
  UINT32 Fia25C = HighEnd ? SidebandRead32(PchPid::kFia, kLaneOwner3) : 0;
  HSIO_TABLE Table;
  if (ChooseHsioTable(&Table)) {
    UINT32 Series = GetPchSeries();
    // Index is 8 bits wide; without the second limit a table of 256 rows or more would make it
    // wrap and never end. Rows past the first 255 are not written.
    for (UINT8 Index = 0; Index < Table.RowCount && Index < 255; Index++) {
      CONST HSIO_TABLE_ROW &Row = Table.Rows[Index];
      // A lane row has 2 in the top two offset bits and a nonzero value in bits 9 to 13. Offset
      // 0x8200 is one, 0x8000 is not; rows of the second kind are written without an owner test.
      BOOLEAN LaneRow = ((Row.Offset >> 14) == 2) && ((Row.Offset >> 9) & 0x1F) != 0;
      if (LaneRow && IsHsioRowApplicable(Row.PhyPortId, Row.Owner, Series, Fia250, Fia254, Fia258, Fia25C) ==
                         EFI_UNSUPPORTED) {
        continue;
      }
      SidebandWrite(Row.PhyPortId, Row.Offset, 4, Row.Value);
    }
  }
  // Follows the table, so this value stands even if a row wrote the same register.
  if (GetPchGeneration() == PCH_GENERATION_2) {
    (VOID) SidebandRead32(PchPid::kHsioPhy3, kPhy3Gen2Probe);
    SidebandWrite(PchPid::kHsioPhy3, kPhy3Gen2Fixup, 4, kPhy3Gen2FixupValue);
  }
  if (HighEnd) {
    for (UINT8 Lane = 14; Lane <= 17; Lane++) {
      HSIO_LANE_PHY Phy = {Lane, 0, 0};
      GetLanePhy(Lane, &Phy);
      // The status field runs from kLaneStatusBit to the top of the register. The fix-up bit is
      // set when that field is zero and cleared otherwise.
      UINT32 Top = SidebandRead32(Phy.PhyPortId, (UINT16)(Phy.LaneOffset + kLaneStatus)) >> kLaneStatusBit;
      PhyAndOr(Phy.PhyPortId, (UINT16)(Phy.LaneOffset + kLaneFixup13C), ~kLaneFixup13CBit, Top ? 0 : kLaneFixup13CBit);
    }
  }
  UINT16 LpcId = PciExpressRead16(PchPci::kLpc + LpcRegs::kDeviceId);
  static CONST UINT16 FixupIds[] = {0xA152, 0xA153, 0xA154, 0xA156, 0x9D4B, 0x9D4E, 0x9D50};
  // Second-generation hubs always get the PCIe fix-up; others only when their device id is listed.
  BOOLEAN Fixup = GetPchGeneration() == PCH_GENERATION_2;
  for (UINT16 Id : FixupIds) Fixup = Fixup || Id == LpcId;
  if (Fixup) {
    // The range is wider than any hub's. GetLaneOwner fails for lanes that do not exist, and those
    // are skipped like lanes not owned by PCIe.
    for (UINT8 Lane = 0; Lane <= 34; Lane++) {
      UINT8 Pid = 0, Owner = 0;
      if (EFI_ERROR(GetLaneOwner(Lane, &Pid, &Owner)) || Owner != kOwnerPcie) continue;
      HSIO_LANE_PHY Phy = {Lane, Pid, 0};
      GetLanePhy(Lane, &Phy);
      PhyAndOr(Pid, (UINT16)(Phy.LaneOffset + kLanePcieFixup), 0xFFFFFFFFu, kLanePcieFixupBits);
      PhyAndOr(Pid, (UINT16)(Phy.LaneOffset + kLanePcieFixup2), 0xFFFFFFFFu, kLanePcieFixup2Bits);
    }
  }
  return EFI_SUCCESS;
}

// Applies the per-port overrides from policy. Each is an enable bit followed by a 6-bit value, and
// a field whose enable bit is clear keeps what the table wrote, so this belongs after
// ApplyHsioTable.
VOID ApplyLaneTuning(VOID *PolicyTable) {
  VOID *Sata = FindPolicyBlockIn(PolicyTable, &gSataHsioTuningConfigGuid);
  VOID *Pcie = FindPolicyBlockIn(PolicyTable, &gPcieHsioTuningConfigGuid);
  // A missing block counts as size 0, which ends its loop at the first port.
  UINT16 SataSize = Sata != NULL ? PolicyRead16(Sata, 2) : 0, PcieSize = Pcie != NULL ? PolicyRead16(Pcie, 2) : 0;
  for (UINT32 P = 0; P < GetSataPortCount(); P++) {
    // Each SATA port takes 12 bytes from offset 28 on, so port 0 needs a block of 40 bytes. A
    // shorter block ends the loop instead of being read past its end.
    if (28u + 12 * P + 12 > SataSize) break;
    UINT8 Lane = 0;
    if (EFI_ERROR(GetSataPortLane(P, &Lane))) continue;
    HSIO_LANE_PHY Phy = {Lane, 0, 0};
    GetLanePhy(Lane, &Phy);
    UINT32 R0 = PolicyRead32(Sata, 28 + 12 * P), R1 = PolicyRead32(Sata, 32 + 12 * P), R2 = PolicyRead32(Sata, 36 + 12 * P);
    UINT16 O = Phy.LaneOffset;
    // Fields that share a register are gathered into one mask and one value, so the register is
    // written once and not left half changed.
    UINT32 And = 0xFFFFFFFFu, Or = 0;
    // With R0 = 0x15, bit 0 enables the field and bits 1 to 6 hold 0x0A, so Or becomes 0x0A00.
    if (R0 & BIT0) { And &= ~(kTuningFieldMask << 8); Or |= Field(R0, 1, 6) << 8; }
    if (R0 & BIT7) { And &= ~kTuningFieldMask; Or |= Field(R0, 8, 6); }
    if (R0 & (BIT0 | BIT7)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneSataTuning154), And, Or);
    if (R0 & BIT14) {
      PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneSataTuning168), 0xFFFFFFFFu, kLaneSataTuning168Bit);
      PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneSataTuning150), ~(kTuningFieldMask << 24), Field(R0, 15, 6) << 24);
    }
    // Starts afresh for the next register; values left from the last one would change the wrong
    // fields.
    And = 0xFFFFFFFFu; Or = 0;
    if (R0 & BIT21) { And &= ~(kTuningFieldMask << 8); Or |= Field(R0, 22, 6) << 8; }
    if (R1 & BIT0) { And &= ~(kTuningFieldMask << 16); Or |= Field(R1, 1, 6) << 16; }
    if (R1 & BIT7) { And &= ~(kTuningFieldMask << 24); Or |= Field(R1, 8, 6) << 24; }
    if ((R0 & BIT21) || (R1 & (BIT0 | BIT7))) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneTuningA0), And, Or);
    And = 0xFFFFFFFFu; Or = 0;
    if (R1 & BIT14) { And &= ~kTuningFieldMask; Or |= Field(R1, 15, 6); }
    if (R1 & BIT21) { And &= ~(kTuningFieldMask << 8); Or |= Field(R1, 22, 6) << 8; }
    if (R2 & BIT0) { And &= ~(kTuningFieldMask << 16); Or |= Field(R2, 1, 6) << 16; }
    if ((R1 & (BIT14 | BIT21)) || (R2 & BIT0)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneTuning98), And, Or);
  }

  UINT32 Remembered = 0;
  // The second limit matches the 32 bits of Remembered, one for each port.
  for (UINT32 N = 0; N < GetPcieRootPortCount() && N < 32; N++) {
    // A root port takes 8 bytes, so port 0 needs a block of 36.
    if (28u + 8 * N + 8 > PcieSize) break;
    UINT8 Lane = 0;
    if (EFI_ERROR(GetPcieRootPortLane(N, &Lane))) continue;
    HSIO_LANE_PHY Phy = {Lane, 0, 0};
    GetLanePhy(Lane, &Phy);
    if (Lane >= 30) Phy = {Lane, PchPid::kHsioPhy4, (UINT16)((Lane - 30) * kLaneStride)};
    UINT32 Q0 = PolicyRead32(Pcie, 28 + 8 * N), Q1 = PolicyRead32(Pcie, 32 + 8 * N);
    UINT16 O = Phy.LaneOffset;
    UINTN Rp = GetRootPortConfigBase(N);
    // These two fields are changed with the link disabled; the others do not by themselves cause a
    // link bounce.
    BOOLEAN Bounce = (Q0 & BIT7) || (Q1 & BIT0);
    if (Q0 & BIT0) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLanePcieTuning164), kLanePcieTuning164Keep, Field(Q0, 1, 6) << 16);
    if (Bounce) {
      PciExpressOr8(Rp + PchRootPortRegs::kLinkControl, PchRootPortRegs::kLinkDisable);
      // An absent root port reads as all ones, which would look like an active link, so the vendor
      // id is tested first.
      if (PciExpressRead16(Rp + PCI_VENDOR_ID_OFFSET) != 0xFFFF &&
          (PciExpressRead16(Rp + PchRootPortRegs::kLinkStatus) & PchRootPortRegs::kLinkActive)) {
        Remembered |= 1u << N;
      }
    }
    UINT32 And = 0xFFFFFFFFu, Or = 0;
    if (Q0 & BIT7) { And &= ~(kTuningFieldMask << 8); Or |= Field(Q0, 8, 6) << 8; }
    if (Q0 & BIT14) { And &= ~(kTuningFieldMask << 16); Or |= Field(Q0, 15, 6) << 16; }
    if (Q0 & BIT21) { And &= ~(kTuningFieldMask << 24); Or |= Field(Q0, 22, 6) << 24; }
    if (Q0 & (BIT7 | BIT14 | BIT21)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneTuningA0), And, Or);
    And = 0xFFFFFFFFu; Or = 0;
    if (Q1 & BIT0) { And &= ~(kTuningFieldMask << 8); Or |= Field(Q1, 1, 6) << 8; }
    if (Q1 & BIT7) { And &= ~(kTuningFieldMask << 16); Or |= Field(Q1, 8, 6) << 16; }
    if (Q1 & (BIT0 | BIT7)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneTuning94), And, Or);
    if (Q1 & BIT14) PhyAndOr(Phy.PhyPortId, (UINT16)(O + kLaneTuning98), ~(kTuningFieldMask << 8), Field(Q1, 15, 6) << 8);
    // The link is released only after all of the port's registers are written, so it trains with
    // the complete set.
    if (Bounce) PciExpressAnd8(Rp + PchRootPortRegs::kLinkControl, (UINT8)~PchRootPortRegs::kLinkDisable);
  }
  // Gives the remembered links about 100 ms in all to come back, and stops early once they are all
  // active. A link that stays down is given up without an error.
  for (UINT32 Pass = 0; Remembered != 0 && Pass < 100; Pass++) {
    for (UINT32 N = 0; N < 32; N++) {
      if ((Remembered & (1u << N)) &&
          (PciExpressRead16(GetRootPortConfigBase(N) + PchRootPortRegs::kLinkStatus) & PchRootPortRegs::kLinkActive)) {
        Remembered &= ~(1u << N);
      }
    }
    MicroSecondDelay(1000);
  }
}

VOID ApplyPciePhyPolicy(VOID *PolicyTable) {
  VOID *Pcie = FindPolicyBlockIn(PolicyTable, &gPcieHsioTuningConfigGuid);
  // The block must reach past offset 220 for the byte read next to belong to it.
  if (Pcie == NULL || PolicyRead16(Pcie, 2) <= 220) return;
  UINT32 Index = PolicyRead8(Pcie, 220);
  // 0xFF stands for no override and leaves the PHY as it is.
  if (Index == 0xFF) return;
  if (Index > 20) Index = 20;
  // Whole-number arithmetic: index 1 gives 6, index 3 gives 20 and the highest index, 20, gives
  // 133.
  UINT32 Scale = Index * 20 / 3;
  constexpr UINT8 kPhy = PchPid::kHsioPhy1;
  // The scale is changed while its enable bit is off, then applied and enabled again; writing it
  // while enabled would let the PHY see the change midway.
  SidebandAndThenOr32(kPhy, kPhy1PcieScale, ~kPhy1PcieScaleEnable, 0);
  SidebandAndThenOr32(kPhy, kPhy1PcieScale, kPhy1PcieScaleKeep, Scale << kPhy1PcieScaleShift);
  SidebandOr32(kPhy, kPhy1PcieScaleApply, kPhy1PcieScaleApplyBit);
  SidebandOr32(kPhy, kPhy1PcieScale, kPhy1PcieScaleEnable);
  (VOID) SidebandRead32(kPhy, kPhy1PcieScale);
}

VOID ProgramRootPortDestinations(VOID) {
  UINT16 Base = IsLowPower() ? PsfRegs::kRootPortDestLowPower
                             : (GetPchGeneration() == PCH_GENERATION_2 ? PsfRegs::kRootPortDestHighEndGen2
                                                                        : PsfRegs::kRootPortDestHighEndGen1);
  UINT32 Count = GetPcieRootPortCount();
  for (UINT32 N = 0; N < 24; N++) {
    // The first eight entries are written even when the hub has fewer ports; beyond them the loop
    // stops at the port count. A count of 6 writes 8 entries, a count of 12 writes 12.
    if (N >= 8 && N >= Count) break;
    // Each group of eight has its own start value and ports are 2 apart: port 10 gets
    // kRootPortDestPorts8To15 + 4, written at Base + 40.
    UINT32 Value = (N < 8    ? PsfRegs::kRootPortDestPorts0To7
                    : N < 16 ? PsfRegs::kRootPortDestPorts8To15
                             : PsfRegs::kRootPortDestPorts16Up) +
                   2 * (N & 7);
    SidebandWrite(PchPid::kPsf1, (UINT16)(Base + 4 * N), 4, Value);
  }
}

// Shares out the grants among the four root ports of one controller according to how its lanes are
// split. Both arguments are checked before they index the tables.
EFI_STATUS ProgramRootPortGrants(UINT8 Controller, UINT8 LaneConfig) {
  // One row for each lane configuration and one column for each port of the controller.
  static CONST UINT8 Grants[4][4] = {{1, 1, 1, 1}, {2, 4, 1, 1}, {2, 4, 2, 4}, {4, 4, 4, 4}};
  // Register indexes, two for each port and so eight for each controller; the U tables hold one
  // for each port. Their lengths cover 3 controllers on low-power hubs and 6 on high-end ones.
  static CONST UINT8 TLow[] = {0x05, 0x06, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x13, 0x14, 0x16, 0x17,
                               0x19, 0x1A, 0x1C, 0x1D, 0x21, 0x22, 0x24, 0x25, 0x27, 0x28, 0x2A, 0x2B};
  static CONST UINT8 ULow[] = {0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0x0F, 0x14, 0x15, 0x16, 0x17};
  static CONST UINT8 THigh[] = {0x0B, 0x0C, 0x0E, 0x0F, 0x11, 0x12, 0x14, 0x15, 0x18, 0x19, 0x1B, 0x1C,
                                0x1E, 0x1F, 0x21, 0x22, 0x25, 0x26, 0x28, 0x29, 0x2B, 0x2C, 0x2E, 0x2F,
                                0x32, 0x33, 0x35, 0x36, 0x38, 0x39, 0x3B, 0x3C, 0x3F, 0x40, 0x42, 0x43,
                                0x45, 0x46, 0x48, 0x49, 0xB6, 0xB7, 0xB9, 0xBA, 0xBC, 0xBD, 0xBF, 0xC0};
  static CONST UINT8 UHigh[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0x0F,
                                0x14, 0x15, 0x16, 0x17, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23};
  if (LaneConfig > 3) return EFI_INVALID_PARAMETER;
  BOOLEAN LowPower = IsLowPower();
  BOOLEAN Gen2 = GetPchGeneration() == PCH_GENERATION_2;
  UINT16 A = LowPower ? PsfRegs::kGrantALowPower : (Gen2 ? PsfRegs::kGrantAHighEndGen2 : PsfRegs::kGrantAHighEndGen1);
  UINT16 B = LowPower ? PsfRegs::kGrantBLowPower : (Gen2 ? PsfRegs::kGrantBHighEndGen2 : PsfRegs::kGrantBHighEndGen1);
  CONST UINT8 *T = LowPower ? TLow : THigh;
  CONST UINT8 *U = LowPower ? ULow : UHigh;
  UINT32 Controllers = LowPower ? 3 : 6;
  // Keeps the indexes below inside the chosen tables.
  if (Controller >= Controllers) return EFI_INVALID_PARAMETER;
  for (UINT32 I = 0; I < 4; I++) {
    UINT32 Grant = Grants[LaneConfig][I];
    // For controller 1 and port 2 this takes T[12], T[13] and U[6]; the same grant goes into all
    // three registers.
    UINT8 T1 = T[8 * Controller + 2 * I], T2 = T[8 * Controller + 2 * I + 1], Uu = U[4 * Controller + I];
    SidebandAndThenOr32(PchPid::kPsf1, (UINT16)(A + 4 * T1), ~PsfRegs::kGrantMask, Grant);
    SidebandAndThenOr32(PchPid::kPsf1, (UINT16)(A + 4 * T2), ~PsfRegs::kGrantMask, Grant);
    SidebandAndThenOr32(PchPid::kPsf1, (UINT16)(B + 4 * Uu), ~PsfRegs::kGrantMask, Grant);
  }
  return EFI_SUCCESS;
}

// The pending bit of each enabled channel is polled at most
// DMI_VC_PENDING_POLL_LIMIT times, 1 us apart; a channel that stays pending
// makes the call report EFI_TIMEOUT.
EFI_STATUS ConfigureDmiTcVcMapping(DMI_TC_VC_CONFIG *Config) {
  if (Config == NULL) return EFI_INVALID_PARAMETER;
  // Both arrays follow the order of Config->Vc, so one index names the channel, its control
  // register and its status register.
  static CONST UINT16 Control[3] = {PchDmiRegs::kVc0Control, PchDmiRegs::kVc1Control, PchDmiRegs::kVcmControl};
  static CONST UINT16 Pending[3] = {PchDmiRegs::kVc0Status, PchDmiRegs::kVc1Status, PchDmiRegs::kVcmStatus};
  UINT32 Map[3] = {0, 0, 0};
  for (UINT32 I = 0; I < 3; I++) {
    // Entries out of range are ignored, which also keeps the shift and the index within bounds.
    // Class 7 on channel 1 sets 0x80 in Map[1].
    if (Config->TcMap[I].VcIndex < 3 && Config->TcMap[I].TrafficClass < 8) {
      Map[Config->TcMap[I].VcIndex] |= 1u << Config->TcMap[I].TrafficClass;
    }
  }
  for (UINT32 K = 0; K < 3; K++) {
    if (Config->Vc[K].Enable != 1) continue;
    UINT32 Enable = PchDmiRegs::kVcEnable | (Config->Vc[K].VcId & PchDmiRegs::kVcIdMask);
    // The enable bit and the id are shifted up together, and the traffic class map fills the low
    // bits of the same write.
    SidebandAndThenOr32(PchPid::kDmi, Control[K], PchDmiRegs::kVcControlKeep, (Enable << PchDmiRegs::kVcIdShift) | Map[K]);
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // Polling starts only after all enabled channels are programmed, so they negotiate side by side.
  for (UINT32 K = 0; K < 3; K++) {
    if (Config->Vc[K].Enable != 1) continue;
    UINT32 Polls = 0;
    for (;; Polls++) {
      UINT32 Value = 0;
      SidebandRead(PchPid::kDmi, Pending[K], 2, &Value);
      if ((Value & PchDmiRegs::kVcPending) == 0) break;
      if (Polls >= DMI_VC_PENDING_POLL_LIMIT) {
        // Only this channel's wait ends; the remaining channels are still polled, and the time-out
        // stays in Status.
        Status = EFI_TIMEOUT;
        break;
      }
      MicroSecondDelay(1);
    }
  }
  return Status;
}

// Above speed 2 the presets and equalization are set first, because the speed change requested at
// the end makes use of them. Lower speeds need only the request.
VOID SetDmiLinkSpeedSettings(UINT8 Speed) {
  if (Speed > 2) {
    SidebandAndThenOr32(PchPid::kDmi, PchDmiRegs::kGen3Preset0, PchDmiRegs::kGen3PresetKeep, PchDmiRegs::kGen3PresetValue);
    SidebandAndThenOr32(PchPid::kDmi, PchDmiRegs::kGen3Preset1, PchDmiRegs::kGen3PresetKeep, PchDmiRegs::kGen3PresetValue);
    SidebandOr32(PchPid::kDmi, PchDmiRegs::kGen3Equalization, PchDmiRegs::kGen3EqualizationOn);
  }
  SidebandOr32(PchPid::kDmi, PchDmiRegs::kLinkSpeedControl, PchDmiRegs::kLinkSpeedChange);
}

VOID EnableDmiGen2Target(VOID) {
  if (!IsHighEnd()) return;
  SidebandOr32(PchPid::kDmi, PchDmiRegs::kLinkSpeedControl, PchDmiRegs::kLinkSpeedChange);
  // The target speed is raised only if the link reports that it can run at speed 2 or more.
  if ((SidebandRead32(PchPid::kDmi, PchDmiRegs::kLinkCapabilities) & PchDmiRegs::kLinkSpeedMask) >= 2) {
    SidebandAndThenOr8(PchPid::kDmi, PchDmiRegs::kLinkControl2, PchDmiRegs::kTargetSpeedKeep, 2);
  }
}

// Differs from EnableDmiGen2Target in preparing equalization through SetDmiLinkSpeedSettings and
// in needing a reported speed of exactly 3. Hubs that are not high-end are left alone.
VOID EnableDmiGen3Target(VOID) {
  if (!IsHighEnd()) return;
  SetDmiLinkSpeedSettings(3);
  if ((SidebandRead32(PchPid::kDmi, PchDmiRegs::kLinkCapabilities) & PchDmiRegs::kLinkSpeedMask) == 3) {
    SidebandAndThenOr8(PchPid::kDmi, PchDmiRegs::kLinkControl2, PchDmiRegs::kTargetSpeedKeep, 3);
  }
}
