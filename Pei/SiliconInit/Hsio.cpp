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

namespace {

constexpr UINT8 kPidFia = 0xCF;

BOOLEAN IsLowPower() { return GetPchSeries() == PCH_SERIES_LOW_POWER; }
BOOLEAN IsHighEnd() { return GetPchSeries() == PCH_SERIES_HIGH_END; }

UINT32 Sb32(UINT8 Pid, UINT16 Offset) {
  UINT32 Value = 0;
  SidebandRead(Pid, Offset, 4, &Value);
  return Value;
}

UINT8 FiaOwner(UINT8 Lane) { return (UINT8)((Sb32(kPidFia, (UINT16)(0x250 + 4 * (Lane / 8))) >> (4 * (Lane % 8))) & 0xF); }

struct PhyRange { UINT8 First, Last, Pid; };
CONST PhyRange kLowPowerPhys[] = {{0, 5, 0xEA}, {6, 9, 0xE9}, {10, 15, 0xA9}};
CONST PhyRange kHighEndPhys[] = {{0, 5, 0xEA}, {6, 13, 0xE9}, {14, 21, 0xA9}, {22, 29, 0xA8}, {30, 33, 0xB0}};

// Sideband and-then-or on a lane's PHY register, then a read of it.
VOID PhyAndOr(UINT8 Pid, UINT16 Offset, UINT32 And, UINT32 Or) {
  SidebandAndThenOr32(Pid, Offset, And, Or);
  (VOID) Sb32(Pid, Offset);
}

UINT32 Field(UINT32 Value, UINT32 Low, UINT32 Bits) { return (Value >> Low) & ((1u << Bits) - 1); }

}  // namespace

EFI_STATUS GetLaneOwner(UINT8 Lane, UINT8 *PhyPortId, UINT8 *Owner) {
  if ((IsLowPower() && Lane > 15) || (GetPchGeneration() == PCH_GENERATION_1 && IsHighEnd() && Lane >= 30) ||
      Lane > 33) {
    return EFI_INVALID_PARAMETER;
  }
  if (Lane >= 30) {
    *Owner = 0;
    *PhyPortId = 0xB0;
    return EFI_SUCCESS;
  }
  *Owner = FiaOwner(Lane);
  HSIO_LANE_PHY Phy = {Lane, 0, 0};
  GetLanePhy(Lane, &Phy);
  *PhyPortId = Phy.PhyPortId;
  return EFI_SUCCESS;
}

VOID GetLanePhy(UINT8 Lane, HSIO_LANE_PHY *Phy) {
  CONST PhyRange *Ranges = IsLowPower() ? kLowPowerPhys : kHighEndPhys;
  UINT32 Count = IsLowPower() ? 3 : 5;
  for (UINT32 I = 0; I < Count; I++) {
    if (Lane >= Ranges[I].First && Lane <= Ranges[I].Last) {
      Phy->Lane = Lane;
      Phy->PhyPortId = Ranges[I].Pid;
      Phy->LaneOffset = (UINT16)((Lane - Ranges[I].First) * 0x200);
      return;
    }
  }
}

EFI_STATUS GetSataPortLane(UINT32 Port, UINT8 *Lane) {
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
    if (Candidate != 0xFF && FiaOwner(Candidate) == 2) {
      *Lane = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS GetPcieRootPortLane(UINT32 Port, UINT8 *Lane) {
  UINT8 Candidate = 0xFF;
  if (IsLowPower()) {
    if (Port < 12) Candidate = (UINT8)(Port + 4);
  } else {
    if (Port < 8) Candidate = (UINT8)(Port + 6);
    else if (Port < 20) Candidate = (UINT8)(Port + 10);
    else if (Port < 24 && GetPchGeneration() == PCH_GENERATION_2) {
      *Lane = (UINT8)(Port + 10);
      return EFI_SUCCESS;
    }
  }
  if (Candidate == 0xFF || FiaOwner(Candidate) != 0) return EFI_UNSUPPORTED;
  *Lane = Candidate;
  return EFI_SUCCESS;
}

EFI_STATUS IsHsioRowApplicable(UINT8 PhyPortId, UINT8 Owner, UINT32 Series, UINT32 Fia250, UINT32 Fia254,
                               UINT32 Fia258, UINT32 Fia25C) {
  UINT32 Fia[4] = {Fia250, Fia254, Fia258, Fia25C};
  auto Owns = [&](UINT32 First, UINT32 Last) {
    for (UINT32 Lane = First; Lane <= Last; Lane++) {
      if (((Fia[Lane / 8] >> (4 * (Lane % 8))) & 0xF) == Owner) return TRUE;
    }
    return FALSE;
  };
  BOOLEAN LowPower = Series == PCH_SERIES_LOW_POWER;
  BOOLEAN Known = Series == PCH_SERIES_HIGH_END || LowPower;
  switch (PhyPortId) {
    case 0xEA: return (Known && Owns(0, 5)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case 0xE9: return (Known && Owns(6, LowPower ? 9 : 13)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case 0xA9: return (Known && Owns(LowPower ? 10 : 14, LowPower ? 15 : 21)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case 0xA8: return (Known && (LowPower || Owns(22, 29))) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case 0xB0: return Owner == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    default: return EFI_SUCCESS;
  }
}

EFI_STATUS CheckHsioTableId(VOID) {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  HSIO_TABLE Table;
  if (!ChooseHsioTable(&Table)) return EFI_UNSUPPORTED;
  VOID *PolicyTable = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &PolicyTable))) return EFI_UNSUPPORTED;
  VOID *Check = FindPolicyBlockIn(PolicyTable, &gHsioCheckPreMemConfigGuid);
  if (Check == NULL || (PolicyRead32(Check, 28) & BIT0) == 0) return EFI_SUCCESS;

  UINT16 MeId = 0;
  VOID *Hob = GetFirstGuidHob(&gHsioTableIdHobGuid);
  if (Hob != NULL) {
    MeId = static_cast<HSIO_TABLE_ID_HOB_DATA *>(GET_GUID_HOB_DATA(Hob))->MeTableId;
  } else {
    if (EFI_ERROR(QueryMeHsioTableId(&MeId))) return EFI_SUCCESS;
    HSIO_TABLE_ID_HOB_DATA Data = {1, 0, 0, MeId, Table.Record->TableId};
    if (BuildGuidDataHob(&gHsioTableIdHobGuid, &Data, sizeof(Data)) == NULL) return EFI_OUT_OF_RESOURCES;
  }
  if (MeId == Table.Record->TableId) return EFI_SUCCESS;
  VOID *Link = FindPolicyBlockIn(PolicyTable, &gPcieLinkPreMemConfigGuid);
  if (Link != NULL) {
    UINT8 *Flags = static_cast<UINT8 *>(Link) + 28;
    Flags[0] = (UINT8)((Flags[0] | BIT2) & ~BIT3);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ApplyHsioTable(VOID) {
  BOOLEAN HighEnd = IsHighEnd();
  UINT32 Fia250 = Sb32(kPidFia, 0x250), Fia254 = Sb32(kPidFia, 0x254);
  UINT32 Fia258 = HighEnd ? Sb32(kPidFia, 0x258) : 0, Fia25C = HighEnd ? Sb32(kPidFia, 0x25C) : 0;
  HSIO_TABLE Table;
  if (ChooseHsioTable(&Table)) {
    UINT32 Series = GetPchSeries();
    for (UINT8 Index = 0; Index < Table.RowCount && Index < 255; Index++) {
      CONST HSIO_TABLE_ROW &Row = Table.Rows[Index];
      BOOLEAN LaneRow = ((Row.Offset >> 14) == 2) && ((Row.Offset >> 9) & 0x1F) != 0;
      if (LaneRow && IsHsioRowApplicable(Row.PhyPortId, Row.Owner, Series, Fia250, Fia254, Fia258, Fia25C) ==
                         EFI_UNSUPPORTED) {
        continue;
      }
      SidebandWrite(Row.PhyPortId, Row.Offset, 4, Row.Value);
    }
  }
  if (GetPchGeneration() == PCH_GENERATION_2) {
    (VOID) Sb32(0xA8, 0x38);
    SidebandWrite(0xA8, 0x8238, 4, 0x7A);
  }
  if (HighEnd) {
    for (UINT8 Lane = 14; Lane <= 17; Lane++) {
      HSIO_LANE_PHY Phy = {Lane, 0, 0};
      GetLanePhy(Lane, &Phy);
      UINT32 Top = Sb32(Phy.PhyPortId, Phy.LaneOffset) >> 31;
      PhyAndOr(Phy.PhyPortId, (UINT16)(Phy.LaneOffset + 0x13C), ~BIT29, Top ? 0 : BIT29);
    }
  }
  UINT16 LpcId = PciExpressRead16(PCH_LPC_CFG + 0x02);
  static CONST UINT16 FixupIds[] = {0xA152, 0xA153, 0xA154, 0xA156, 0x9D4B, 0x9D4E, 0x9D50};
  BOOLEAN Fixup = GetPchGeneration() == PCH_GENERATION_2;
  for (UINT16 Id : FixupIds) Fixup = Fixup || Id == LpcId;
  if (Fixup) {
    for (UINT8 Lane = 0; Lane <= 34; Lane++) {
      UINT8 Pid = 0, Owner = 0;
      if (EFI_ERROR(GetLaneOwner(Lane, &Pid, &Owner)) || Owner != 0) continue;
      HSIO_LANE_PHY Phy = {Lane, Pid, 0};
      GetLanePhy(Lane, &Phy);
      PhyAndOr(Pid, (UINT16)(Phy.LaneOffset + 0x04), 0xFFFFFFFFu, 0xC000);
      PhyAndOr(Pid, (UINT16)(Phy.LaneOffset + 0xDC), 0xFFFFFFFFu, 0x02000000);
    }
  }
  return EFI_SUCCESS;
}

VOID ApplyLaneTuning(VOID *PolicyTable) {
  VOID *Sata = FindPolicyBlockIn(PolicyTable, &gSataHsioTuningConfigGuid);
  VOID *Pcie = FindPolicyBlockIn(PolicyTable, &gPcieHsioTuningConfigGuid);
  UINT16 SataSize = Sata != NULL ? PolicyRead16(Sata, 2) : 0, PcieSize = Pcie != NULL ? PolicyRead16(Pcie, 2) : 0;
  for (UINT32 P = 0; P < GetSataPortCount(); P++) {
    if (28u + 12 * P + 12 > SataSize) break;
    UINT8 Lane = 0;
    if (EFI_ERROR(GetSataPortLane(P, &Lane))) continue;
    HSIO_LANE_PHY Phy = {Lane, 0, 0};
    GetLanePhy(Lane, &Phy);
    UINT32 R0 = PolicyRead32(Sata, 28 + 12 * P), R1 = PolicyRead32(Sata, 32 + 12 * P), R2 = PolicyRead32(Sata, 36 + 12 * P);
    UINT16 O = Phy.LaneOffset;
    UINT32 And = 0xFFFFFFFFu, Or = 0;
    if (R0 & BIT0) { And &= ~(0x3Fu << 8); Or |= Field(R0, 1, 6) << 8; }
    if (R0 & BIT7) { And &= ~0x3Fu; Or |= Field(R0, 8, 6); }
    if (R0 & (BIT0 | BIT7)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x154), And, Or);
    if (R0 & BIT14) {
      PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x168), 0xFFFFFFFFu, BIT16);
      PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x150), ~(0x3Fu << 24), Field(R0, 15, 6) << 24);
    }
    And = 0xFFFFFFFFu; Or = 0;
    if (R0 & BIT21) { And &= ~(0x3Fu << 8); Or |= Field(R0, 22, 6) << 8; }
    if (R1 & BIT0) { And &= ~(0x3Fu << 16); Or |= Field(R1, 1, 6) << 16; }
    if (R1 & BIT7) { And &= ~(0x3Fu << 24); Or |= Field(R1, 8, 6) << 24; }
    if ((R0 & BIT21) || (R1 & (BIT0 | BIT7))) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0xA0), And, Or);
    And = 0xFFFFFFFFu; Or = 0;
    if (R1 & BIT14) { And &= ~0x3Fu; Or |= Field(R1, 15, 6); }
    if (R1 & BIT21) { And &= ~(0x3Fu << 8); Or |= Field(R1, 22, 6) << 8; }
    if (R2 & BIT0) { And &= ~(0x3Fu << 16); Or |= Field(R2, 1, 6) << 16; }
    if ((R1 & (BIT14 | BIT21)) || (R2 & BIT0)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x98), And, Or);
  }

  UINT32 Remembered = 0;
  for (UINT32 N = 0; N < GetPcieRootPortCount() && N < 32; N++) {
    if (28u + 8 * N + 8 > PcieSize) break;
    UINT8 Lane = 0;
    if (EFI_ERROR(GetPcieRootPortLane(N, &Lane))) continue;
    HSIO_LANE_PHY Phy = {Lane, 0, 0};
    GetLanePhy(Lane, &Phy);
    if (Lane >= 30) Phy = {Lane, 0xB0, (UINT16)((Lane - 30) * 0x200)};
    UINT32 Q0 = PolicyRead32(Pcie, 28 + 8 * N), Q1 = PolicyRead32(Pcie, 32 + 8 * N);
    UINT16 O = Phy.LaneOffset;
    UINTN Rp = GetRootPortConfigBase(N);
    BOOLEAN Bounce = (Q0 & BIT7) || (Q1 & BIT0);
    if (Q0 & BIT0) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x164), 0xFFE0FFFFu, Field(Q0, 1, 6) << 16);
    if (Bounce) {
      PciExpressOr8(Rp + 0x50, BIT4);
      if (PciExpressRead16(Rp) != 0xFFFF && (PciExpressRead16(Rp + 0x52) & BIT13)) Remembered |= 1u << N;
    }
    UINT32 And = 0xFFFFFFFFu, Or = 0;
    if (Q0 & BIT7) { And &= ~(0x3Fu << 8); Or |= Field(Q0, 8, 6) << 8; }
    if (Q0 & BIT14) { And &= ~(0x3Fu << 16); Or |= Field(Q0, 15, 6) << 16; }
    if (Q0 & BIT21) { And &= ~(0x3Fu << 24); Or |= Field(Q0, 22, 6) << 24; }
    if (Q0 & (BIT7 | BIT14 | BIT21)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0xA0), And, Or);
    And = 0xFFFFFFFFu; Or = 0;
    if (Q1 & BIT0) { And &= ~(0x3Fu << 8); Or |= Field(Q1, 1, 6) << 8; }
    if (Q1 & BIT7) { And &= ~(0x3Fu << 16); Or |= Field(Q1, 8, 6) << 16; }
    if (Q1 & (BIT0 | BIT7)) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x94), And, Or);
    if (Q1 & BIT14) PhyAndOr(Phy.PhyPortId, (UINT16)(O + 0x98), ~(0x3Fu << 8), Field(Q1, 15, 6) << 8);
    if (Bounce) PciExpressAnd8(Rp + 0x50, (UINT8)~BIT4);
  }
  for (UINT32 Pass = 0; Remembered != 0 && Pass < 100; Pass++) {
    for (UINT32 N = 0; N < 32; N++) {
      if ((Remembered & (1u << N)) && (PciExpressRead16(GetRootPortConfigBase(N) + 0x52) & BIT13)) {
        Remembered &= ~(1u << N);
      }
    }
    MicroSecondDelay(1000);
  }
}

VOID ApplyPciePhyPolicy(VOID *PolicyTable) {
  VOID *Pcie = FindPolicyBlockIn(PolicyTable, &gPcieHsioTuningConfigGuid);
  if (Pcie == NULL || PolicyRead16(Pcie, 2) <= 220) return;
  UINT32 Index = PolicyRead8(Pcie, 220);
  if (Index == 0xFF) return;
  if (Index > 20) Index = 20;
  UINT32 Scale = Index * 20 / 3;
  SidebandAndThenOr32(0xE9, 0x8108, ~BIT10, 0);
  SidebandAndThenOr32(0xE9, 0x8108, 0xFF00FFFFu, Scale << 16);
  SidebandAndThenOr32(0xE9, 0x810C, 0xFFFFFFFFu, BIT0);
  SidebandAndThenOr32(0xE9, 0x8108, 0xFFFFFFFFu, BIT10);
  (VOID) Sb32(0xE9, 0x8108);
}

VOID ProgramRootPortDestinations(VOID) {
  UINT16 Base = IsLowPower() ? 0x4198 : (GetPchGeneration() == PCH_GENERATION_2 ? 0x4274 : 0x41C0);
  UINT32 Count = GetPcieRootPortCount();
  for (UINT32 N = 0; N < 24; N++) {
    if (N >= 8 && N >= Count) break;
    UINT32 Value = (N < 8 ? 0x1C0 : N < 16 ? 0x1D0 : 0x1B0) + 2 * (N & 7);
    SidebandWrite(PID_PSF1, (UINT16)(Base + 4 * N), 4, Value);
  }
}

EFI_STATUS ProgramRootPortGrants(UINT8 Controller, UINT8 LaneConfig) {
  static CONST UINT8 Grants[4][4] = {{1, 1, 1, 1}, {2, 4, 1, 1}, {2, 4, 2, 4}, {4, 4, 4, 4}};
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
  UINT16 A = LowPower ? 0x41CC : (GetPchGeneration() == PCH_GENERATION_2 ? 0x42D8 : 0x4214);
  UINT16 B = LowPower ? 0x45D0 : (GetPchGeneration() == PCH_GENERATION_2 ? 0x4834 : 0x46DC);
  CONST UINT8 *T = LowPower ? TLow : THigh;
  CONST UINT8 *U = LowPower ? ULow : UHigh;
  UINT32 Controllers = LowPower ? 3 : 6;
  if (Controller >= Controllers) return EFI_INVALID_PARAMETER;
  for (UINT32 I = 0; I < 4; I++) {
    UINT32 Grant = Grants[LaneConfig][I];
    UINT8 T1 = T[8 * Controller + 2 * I], T2 = T[8 * Controller + 2 * I + 1], Uu = U[4 * Controller + I];
    SidebandAndThenOr32(PID_PSF1, (UINT16)(A + 4 * T1), ~0x1Fu, Grant);
    SidebandAndThenOr32(PID_PSF1, (UINT16)(A + 4 * T2), ~0x1Fu, Grant);
    SidebandAndThenOr32(PID_PSF1, (UINT16)(B + 4 * Uu), ~0x1Fu, Grant);
  }
  return EFI_SUCCESS;
}

// The pending bit of each enabled channel is polled at most
// DMI_VC_PENDING_POLL_LIMIT times, 1 us apart; a channel that stays pending
// makes the call report EFI_TIMEOUT.
EFI_STATUS ConfigureDmiTcVcMapping(DMI_TC_VC_CONFIG *Config) {
  if (Config == NULL) return EFI_INVALID_PARAMETER;
  static CONST UINT16 Control[3] = {0x2014, 0x2020, 0x2040};
  static CONST UINT16 Pending[3] = {0x201A, 0x2026, 0x2046};
  UINT32 Map[3] = {0, 0, 0};
  for (UINT32 I = 0; I < 3; I++) {
    if (Config->TcMap[I].VcIndex < 3 && Config->TcMap[I].TrafficClass < 8) {
      Map[Config->TcMap[I].VcIndex] |= 1u << Config->TcMap[I].TrafficClass;
    }
  }
  for (UINT32 K = 0; K < 3; K++) {
    if (Config->Vc[K].Enable != 1) continue;
    SidebandAndThenOr32(PID_DMI, Control[K], 0xF0FFFF01u, ((0x80u | (Config->Vc[K].VcId & 0xF)) << 24) | Map[K]);
  }
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 K = 0; K < 3; K++) {
    if (Config->Vc[K].Enable != 1) continue;
    UINT32 Polls = 0;
    for (;; Polls++) {
      UINT32 Value = 0;
      SidebandRead(PID_DMI, Pending[K], 2, &Value);
      if ((Value & BIT1) == 0) break;
      if (Polls >= DMI_VC_PENDING_POLL_LIMIT) {
        Status = EFI_TIMEOUT;
        break;
      }
      MicroSecondDelay(1);
    }
  }
  return Status;
}

VOID SetDmiLinkSpeedSettings(UINT8 Speed) {
  if (Speed > 2) {
    SidebandAndThenOr32(PID_DMI, 0x21BC, 0xF0FFFF0Fu, 0x07000700u);
    SidebandAndThenOr32(PID_DMI, 0x21C0, 0xF0FFFF0Fu, 0x07000700u);
    SidebandAndThenOr32(PID_DMI, 0x2450, 0xFFFFFFFFu, 0x10000);
  }
  SidebandAndThenOr32(PID_DMI, 0x2338, 0xFFFFFFFFu, 0x200);
}

VOID EnableDmiGen2Target(VOID) {
  if (!IsHighEnd()) return;
  SidebandAndThenOr32(PID_DMI, 0x2338, 0xFFFFFFFFu, 0x200);
  if ((Sb32(PID_DMI, 0x21A4) & 0xF) >= 2) SidebandAndThenOr8(PID_DMI, 0x21B0, 0xF0, 2);
}

VOID EnableDmiGen3Target(VOID) {
  if (!IsHighEnd()) return;
  SetDmiLinkSpeedSettings(3);
  if ((Sb32(PID_DMI, 0x21A4) & 0xF) == 3) SidebandAndThenOr8(PID_DMI, 0x21B0, 0xF0, 3);
}
