/** @file
  Controller-hub programming before memory exists: the early pass at the end of
  the module entry (sideband window, PWRM, fixed settings, RTC recovery, the
  post-code decode range, hiding what the hub reports as disabled), the policy
  pass, the xHCI pre-memory table and the S5 sleep-type preset.
**/
#include "SiliconInit.h"

#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>

namespace {

constexpr UINTN kSataCfg = PCH_PCI_CFG(23, 0);
constexpr UINTN kXhciCfg = PCH_PCI_CFG(20, 0);
constexpr UINTN kF7Cfg = PCH_PCI_CFG(31, 7);
constexpr UINT32 kF7TempBar = 0xFE100000u;
constexpr UINT32 kXhciTempBar = 0xFE600000u;
// Extended-capability entries walked before the xHCI list is taken as broken.
constexpr UINT32 kXhciCapabilityLimit = 64;
constexpr UINT32 kXhciMmioSize = 0x10000;

BOOLEAN IsLowPower() { return GetPchSeries() == PCH_SERIES_LOW_POWER; }
BOOLEAN IsHighEnd() { return GetPchSeries() == PCH_SERIES_HIGH_END; }

UINT32 Sb32(UINT8 Pid, UINT16 Offset) {
  UINT32 Value = 0;
  SidebandRead(Pid, Offset, 4, &Value);
  return Value;
}

VOID RtcWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(0x74, Index);
  IoWrite8(0x75, Value);
}
UINT8 RtcRead(UINT8 Index) {
  IoWrite8(0x74, Index);
  return IoRead8(0x75);
}

VOID SetPsfBit8(UINT8 Pid, UINT16 Offset) { SidebandAndThenOr32(Pid, Offset, 0xFFFFFFFFu, BIT8); }

UINT32 Flags28(VOID *Table, CONST EFI_GUID *Guid) {
  VOID *Block = FindPolicyBlockIn(Table, Guid);
  return Block != NULL ? PolicyRead32(Block, 28) : 0;
}

}  // namespace

// ---- Early pass -------------------------------------------------------------------------------
VOID ProgramSataPortBits(VOID) {
  if (PciExpressRead16(kSataCfg) == 0xFFFF) return;
  for (UINT32 Port = 0; Port < 3; Port++) {
    PciExpressWrite8(kSataCfg + 0xFC0, (UINT8)Port);
    PciExpressOr32(kSataCfg + 0x304, 0x80000000u);
    PciExpressOr8(kSataCfg + 0x300, 1);
    UINT32 Bit = PciExpressRead8(kSataCfg + 0x300) & 1;
    PciExpressOr32(kSataCfg + 0xFC0, Bit << (16 + Port));
    PciExpressAnd8(kSataCfg + 0x300, 0xFE);
    PciExpressAnd32(kSataCfg + 0x304, 0x7FFFFFFFu);
  }
}

VOID DisableReportedFunctions(UINT32 PwrmBase) {
  UINT32 Fuses = (PwrmBase != 0) ? MmioRead32(PwrmBase + 0x644) : 0;
  UINT32 Ports = GetPcieRootPortCount();
  UINT32 Controllers = Ports / 4;
  if (Controllers > 6) Controllers = 6;
  UINT32 Strap[6] = {};
  for (UINT32 K = 0; K < Controllers; K++) Strap[K] = Sb32(gRootPortControllers[K].PortId, 0);
  for (UINT32 N = 0; N < Controllers * 4; N++) {
    if (Strap[N / 4] & (1u << (16 + (N & 3)))) DisableRootPortOnPsf(N);
  }
  for (UINT32 K = 0; K < Controllers; K++) {
    UINT32 Value = 0;
    if (EFI_ERROR(ReadRootPortConfigBySideband(4 * K, &Value))) continue;
    switch ((Value >> 14) & 3) {
      case 1: DisableRootPortOnPsf(4 * K + 1); break;
      case 2: DisableRootPortOnPsf(4 * K + 1); DisableRootPortOnPsf(4 * K + 3); break;
      case 3:
        DisableRootPortOnPsf(4 * K + 1);
        DisableRootPortOnPsf(4 * K + 2);
        DisableRootPortOnPsf(4 * K + 3);
        break;
      default: break;
    }
  }
  if (Fuses & BIT19) SetPsfBit8(PID_PSF2, IsLowPower() ? 0x61C : 0x21C);
  if (Fuses & BIT15) DisableFixedPsf1Function();
  SidebandAndThenOr32(PID_PSF3, 0x238, 0xFFFFFFFFu, 1);
  if (Fuses & BIT6) {
    static CONST UINT8 First[] = {7, 6, 10, 9, 8};
    static CONST UINT8 Last[] = {3, 2, 1, 0};
    for (UINT8 Index : First) DisablePsf3Function(Index);
    if (IsLowPower()) {
      DisablePsf3Function(5);
      DisablePsf3Function(4);
    }
    for (UINT8 Index : Last) DisablePsf3Function(Index);
  }
  if (IsHighEnd()) {
    static CONST UINT8 Fids[] = {0xCA, 0xC9};
    for (UINT8 Fid : Fids) {
      UINT8 Response = 0;
      UINT32 Data = 0x00070000u;
      SendSidebandMessage(0xCB, SBI_CONFIG_WRITE, 0xA0, Fid, &Data, &Response);
      Data = 3;
      SendSidebandMessage(0xCB, SBI_CONFIG_WRITE, 0x84, Fid, &Data, &Response);
      SendSidebandMessage(0xCB, SBI_CONFIG_READ, 0x84, Fid, &Data, &Response);
    }
    if (PwrmBase != 0) MmioOr32(PwrmBase + 0x624, 0x30);
  }
  if (IsLowPower()) {
    if (Fuses & BIT4) {
      DisablePsf2Function(2);
      DisablePsf2Function(1);
      DisablePsf2Function(0);
    }
    DisablePsf2Function(3);
    if (Fuses & BIT2) SetPsfBit8(PID_PSF1, 0x31C);
  }
  if (Fuses & BIT1) SetPsfBit8(PID_PSF3, 0x81C);
  if (Fuses & BIT0) {
    if (IsLowPower()) SetPsfBit8(PID_PSF1, 0x21C);
    else SetPsfBit8(PID_PSF3, 0x171C);
  }
}

// PwrmBase 0 means the PMC did not give one: its MMIO steps are skipped.
VOID PchPreMemRegisterInit(UINT32 PwrmBase) {
  ProgramRootPortDestinations();
  ProgramSataPortBits();
  SidebandWrite(0xC4, 0x3334, 2, 1);
  SidebandAndThenOr8(PID_DMI, 0x2236, 0xFF, 3);
  SidebandAndThenOr32(PID_DMI, 0x2748, ~BIT0, 0);
  static CONST UINT8 Zeroed[] = {0x80, 0x84, 0x88, 0x8C, 0x90};
  for (UINT8 Register : Zeroed) PciExpressWrite32(PCH_P2SB_CFG + Register, 0);
  PciExpressWrite32(PCH_P2SB_CFG + 0x94, 0xF000);
  PciExpressWrite32(PCH_P2SB_CFG + 0x98, 0x10);
  PciExpressWrite32(PCH_P2SB_CFG + 0x9C, 0);
  PciExpressOr8(PCH_P2SB_CFG + 0xF4, 1);
  if (PciExpressRead8(PCH_PMC_CFG + 0xA4) & BIT2) {
    RtcWrite(0x0A, (UINT8)((RtcRead(0x0A) & 0xEF) | 0x60));
    RtcWrite(0x0B, (UINT8)(RtcRead(0x0B) | 0x80));
    RtcWrite(0x0A, (UINT8)((RtcRead(0x0A) & 0xAF) | 0x20));
    RtcWrite(0x0B, (UINT8)(RtcRead(0x0B) & 0x7F));
  }
  if (PwrmBase != 0) MmioWrite32(PwrmBase + 0x10, 0x10);
  PciExpressAnd32(PCH_PMC_CFG + 0xAC, ~BIT20);
  AddLpcDecodeRange(0x80, 0x10);
  DisableReportedFunctions(PwrmBase);
  if (IsLowPower()) SidebandAndThenOr8(0xBA, 0x403C, (UINT8)~BIT5, 0);
  else SidebandAndThenOr8(0xBC, 0x4020, (UINT8)~BIT5, 0);
}

EFI_STATUS PchPreMemInit(VOID) {
  PostCode(0x0B00);
  if ((PciExpressRead32(PCH_P2SB_CFG + 0x10) >> 24) == 0) {
    PciExpressWrite32(PCH_P2SB_CFG + 0x10, PCH_SIDEBAND_BASE);
    PciExpressOr8(PCH_P2SB_CFG + 0x04, BIT1);
  }
  UINT32 PwrmBase = 0;
  EFI_STATUS Status = GetPwrmBase(&PwrmBase);
  if (EFI_ERROR(Status)) PwrmBase = 0;
  PostCode(0x0B02);
  PchPreMemRegisterInit(PwrmBase);
  PostCode(0x0B7F);
  return Status;
}

// ---- Policy pass ----------------------------------------------------------------------------------
VOID ConfigureDebugPort(VOID *PolicyTable) {
  SidebandAndThenOr32(0xB8, 0x30, 0xFFFFFFF8u, 0x20);
  SidebandAndThenOr32(0xB8, 0x08, 0xFFF0FFFFu, 0);
  BOOLEAN Debug = (Flags28(PolicyTable, &gPchDebugPreMemConfigGuid) & BIT0) ? TRUE : FALSE;
  BOOLEAN Armed = FALSE;
  if (!Debug) {
    Armed = (Sb32(0xB8, 0x04) & 0x600) != 0;
    SidebandAndThenOr32(0xB8, 0x04, ~BIT4, 0);
  } else {
    PostCode(0x0B4C);
    SidebandAndThenOr32(0xB8, 0x04, 0xFFFFFFFFu, BIT4);
  }
  SidebandAndThenOr32(0xB8, 0x04, 0xFFFFFFFFu, BIT0);
  if (Debug || Armed) MmioWrite32(PCH_PWRM_BASE + 0x5D0, 0x80000000u);
}

VOID ConfigureDevice31Function7(VOID) {
  if (PciExpressRead16(kF7Cfg) == 0xFFFF) return;
  UINT32 PwrmBase = 0;
  if (EFI_ERROR(GetPwrmBase(&PwrmBase)) || PwrmBase == 0) return;
  if ((PciExpressRead8(kF7Cfg + 0x04) & BIT1) == 0) {
    PciExpressWrite32(kF7Cfg + 0x10, kF7TempBar);
    PciExpressWrite32(kF7Cfg + 0x14, 0);
    PciExpressOr8(kF7Cfg + 0x04, BIT1);
    MmioOr32(kF7TempBar + 0x2000, 1);
    PciExpressWrite8(kF7Cfg + 0x04, 0);
    PciExpressWrite32(kF7Cfg + 0x10, 0);
    SidebandAndThenOr32(PID_PSF3, 0x338, 0xFFFFFFFFu, 1);
    SetPsfBit8(PID_PSF3, 0x31C);
    if ((MmioRead32(PwrmBase + 0x5D0) & BIT31) == 0) {
      PostCode(0x0B50);
      MmioOr32(PwrmBase + 0x5D0, 0x80000001u);
    }
  } else {
    MmioOr32(kF7TempBar + 0x2000, 1);
    if ((MmioRead32(PwrmBase + 0x5D0) & BIT31) == 0) {
      PostCode(0x0B51);
      MmioWrite32(PwrmBase + 0x5D0, 0x80000000u);
    }
  }
}

VOID ConfigureEventTimer(VOID *PolicyTable) {
  VOID *Block = FindPolicyBlockIn(PolicyTable, &gEventTimerPreMemConfigGuid);
  UINT32 Flags = Block != NULL ? PolicyRead32(Block, 28) : 0;
  if (Flags & BIT1) {
    UINT8 Bus = PolicyRead8(Block, 29);
    UINT32 Device = (Flags >> 16) & 0x1F, Function = (Flags >> 21) & 7;
    PciExpressWrite16(PCH_P2SB_CFG + 0x70, (UINT16)((Bus << 8) | (Device << 3) | Function));
  }
  UINT32 Base = Block != NULL ? PolicyRead32(Block, 32) : 0;
  if (Base == 0) Base = 0xFED00000u;
  PciExpressAndThenOr8(PCH_P2SB_CFG + 0x60, 0xFC, (UINT8)(((Base >> 12) & 3) | 0x80));
  (VOID) PciExpressRead8(PCH_P2SB_CFG + 0x60);
  if (Flags & BIT0) MmioOr32(Base + 0x10, 1);
  BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x403, Base, 0x1000);
  BuildMemoryAllocationHob(Base, 0x1000, EfiMemoryMappedIO);
}

VOID ProgramXhciPreMem(UINT32 C) {
  CONST UINT32 M = kXhciTempBar;
  BOOLEAN LowPower = IsLowPower();
  UINT32 Stepping = GetPchSteppingCode();
  BOOLEAN Early = GetPchGeneration() == PCH_GENERATION_1 &&
                  ((LowPower && Stepping < 0x25) || (IsHighEnd() && Stepping < 3));
  UINT32 U3 = (MmioRead32(M + 0x8028) >> 8) & 0xFF;
  UINTN Cfg = C - PCI_EXPRESS_BASE_ADDRESS;
  auto Config = [&]() {
    PciExpressOr8(Cfg + 0x41, 0x01);
    PciExpressOr8(Cfg + 0x42, 0x34);
    PciExpressOr32(Cfg + 0x44, 0x000FC688u);
  };
  auto AndOr = [](UINT32 Address, UINT32 And, UINT32 Or) { MmioAndThenOr32(Address, And, Or); };
  Config();
  PciExpressWrite32(Cfg + 0x50, 0x0FCE6E5Fu);
  if (LowPower) MmioAnd32(M + 0x80C0, ~0x400u);
  PciExpressOr16(Cfg + 0x74, 3);
  MicroSecondDelay(20);
  PciExpressAnd8(Cfg + 0x74, 0xFC);
  Config();
  PciExpressWrite32(Cfg + 0x50, 0x0FCE6E5Bu);
  UINT8 Top = (UINT8)((MmioRead32(M + 0x8028) & 0xFF) + U3 - 1);
  AndOr(M + 0x0004, 0x00FFFFFFu, (UINT32)Top << 24);
  PciExpressAnd16(Cfg + 0xA2, 0xFFF3);
  PciExpressOr32(Cfg + 0xAC, 0x00040000u);
  PciExpressAndThenOr32(Cfg + 0xA4, ~0x2000u, 0x1800);
  PciExpressOr32(Cfg + 0xA8, 0x00024000u);
  AndOr(M + 0x000C, 0xFF00, 0x0200000A);
  MmioAnd32(M + 0x8008, ~0x00080000u);
  AndOr(M + 0x80A4, ~0x10000u, 0x4980009C);
  MmioOr32(M + 0x80A8, 0x01000000);
  AndOr(M + 0x80E0, 0xFFBFFDFFu, 0x00010040);
  MmioOr32(M + 0x80FC, 0x02000000);
  MmioAnd32(M + 0x80F0, ~0x00100000u);
  AndOr(M + 0x8154, ~0x00200000u, 0x2000);
  AndOr(M + 0x816C, 0xFFFFC0FFu, 0x000E401C);
  MmioWrite32(M + 0x8140, Early ? 0xFF08003Cu : 0xFF00F03Cu);
  MmioAnd32(M + 0x81C4, ~0xCu);
  AndOr(M + 0x81C4, ~0xCu, 0x903);
  MmioOr32(M + 0x8094, 0x00C00040);
  MmioAnd32(M + 0x809C, 0x7FFFFFFF);
  AndOr(M + 0x80B0, 0xFEF8FFFFu, 0x00800000);
  if (Early) MmioOr32(M + 0x80B4, 0x24);
  MmioOr32(M + 0x80B8, 0x40000000);
  AndOr(M + 0x80C8, 0xFF00A000u, 0xA000);
  MmioOr32(M + 0x80EC, 0x000A0000);
  AndOr(M + 0x8110, ~4u, 0x00100800);
  AndOr(M + 0x8128, 0xFF753FFFu, 0x00753000);
  MmioOr32(M + 0x8144, 0x100);
  MmioOr32(M + 0x8164, 0xFC);
  AndOr(M + 0x8174, 0xFFFFFC0Au, 0x01000C0A);
  MmioOr32(M + 0x817C, 0x033200A3);
  MmioOr32(M + 0x8180, 0x00CB0028);
  MmioOr32(M + 0x8184, 0x0064001E);
  AndOr(M + 0x818C, ~0x100u, 0x00010000);
  MmioOr32(M + 0x8194, 0x02000000);
  AndOr(M + 0x819C, 0xFFFFF37Du, 0x0011737D);
  MmioAnd32(M + 0x81B4, 0xFFFFFC00u);
  MmioOr32(M + 0x81BC, 0x80000000u);
  MmioOr32(M + 0x8760, 1);
  UINT32 Usb3 = GetUsb3PortCount();
  UINT32 PortMask = (Usb3 >= 32) ? 0xFFFFFFFFu : ((1u << Usb3) - 1);
  AndOr(M + 0x80B8, LowPower ? ~0x3Fu : ~0x3FFu, PortMask);

  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) return;
  UINT32 P0 = LowPower ? 0x540 : 0x580;
  UINT32 DebugIndex = 0xFFFFFFFFu;
  // The walk stays inside the controller's MMIO window and ends after a fixed
  // number of entries, so an all-ones read cannot make it loop.
  UINT32 Offset = ((MmioRead32(M + 0x10) >> 16) & 0xFFFF) * 4;
  for (UINT32 Steps = 0; Offset != 0 && Offset + 0x28 <= kXhciMmioSize && Steps < kXhciCapabilityLimit; Steps++) {
    UINT32 Entry = MmioRead32(M + Offset);
    if ((Entry & 0xFF) == 0x0A && (MmioRead32(M + Offset + 0x20) & 1)) {
      UINT32 DebugPort = MmioRead32(M + Offset + 0x24) >> 24;
      for (UINT32 I = 0; I < U3; I++) {
        if (P0 + 0x10 * I == (DebugPort + 0x47) * 0x10) DebugIndex = I;
      }
    }
    UINT32 Next = (Entry >> 8) & 0xFF;
    if (Next == 0) break;
    Offset += Next * 4;
  }
  for (UINT32 I = 0; I < U3; I++) {
    if (I != DebugIndex) AndOr(M + P0 + 0x10 * I, ~2u, 0x80000000u);
  }
}

VOID ConfigureXhciPreMem(VOID) {
  IoWrite8(0x72, 0x4F);
  if (IoRead8(0x73) != 2) return;
  if (IsHighEnd()) SidebandAndThenOr32(0xEA, 0x8088, 0xFFFFFFD7u, 0);
  PciExpressWrite32(kXhciCfg + 0x10, kXhciTempBar);
  PciExpressOr16(kXhciCfg + 0x04, 6);
  MmioOr32(kXhciTempBar + 0x80EC, 1);
  ProgramXhciPreMem((UINT32)(PCI_EXPRESS_BASE_ADDRESS + kXhciCfg));
  PciExpressAnd16(kXhciCfg + 0x04, (UINT16)~6u);
  PciExpressWrite32(kXhciCfg + 0x10, 0);
  if (IsHighEnd()) SidebandAndThenOr32(0xEA, 0x8088, 0xFFFFFFFFu, 0x28);
}

VOID ApplyLpcPostCodeDecodePolicy(VOID *PolicyTable) {
  VOID *Block = FindPolicyBlockIn(PolicyTable, &gLpcPreMemConfigGuid);
  if (Block != NULL && (PolicyRead8(Block, 28) & BIT0)) return;
  UINT32 Ranges[4] = {};
  if (EFI_ERROR(GetLpcDecodeRanges(Ranges))) return;
  for (UINT32 I = 0; I < 4; I++) {
    if ((Ranges[I] & 0xFFFF) == 0x80 && ((Ranges[I] >> 16) & 0x7FFF) == 0x10) {
      PciExpressWrite32(PCH_LPC_CFG + 0x84 + 4 * I, 0);
      SidebandWrite(PID_DMI, (UINT16)(0x2730 + 4 * I), 4, 0);
      return;
    }
  }
}

EFI_STATUS PchPreMemPolicyInit(VOID *PolicyTable) {
  PostCode(0x0B48);
  VOID *General = FindPolicyBlockIn(PolicyTable, &gPchGeneralPreMemConfigGuid);
  VOID *Watchdog = FindPolicyBlockIn(PolicyTable, &gWatchdogPreMemConfigGuid);
  (VOID) FindPolicyBlockIn(PolicyTable, &gPchPreMemConfig3Guid);
  VOID *RootPorts = FindPolicyBlockIn(PolicyTable, &gPcieRootPortPreMemConfigGuid);

  SetAcpiIoBase(General != NULL ? PolicyRead16(General, 28) : 0);
  PciExpressOr8(PCH_PMC_CFG + 0xA6, BIT1);
  SetPwrmBase();
  if (Watchdog != NULL && (PolicyRead32(Watchdog, 28) & BIT0)) {
    VOID *Ppi = NULL;
    if (!EFI_ERROR(PeiServicesLocatePpi(&gPchWatchdogPpiGuid, 0, NULL, &Ppi)) &&
        static_cast<PCH_WATCHDOG_PPI *>(Ppi)->IsRunning()) {
      static_cast<PCH_WATCHDOG_PPI *>(Ppi)->Stop();
      UINT16 AcpiBase = 0;
      GetAcpiIoBase(&AcpiBase);
      IoWrite32((UINT32)AcpiBase + WATCHDOG_REGISTER, 0x03000000u);
      IoWrite32((UINT32)AcpiBase + WATCHDOG_REGISTER, 0x00001000u);
    }
  }
  PostCode(0x0B49);
  if (CheckHsioTableId() == EFI_SUCCESS) {
    ApplyHsioTable();
    ApplyLaneTuning(PolicyTable);
    ApplyPciePhyPolicy(PolicyTable);
  }
  UINT32 Mask = RootPorts != NULL ? PolicyRead32(RootPorts, 28) : 0;
  for (UINT32 N = 0; N < GetPcieRootPortCount() && N < 32; N++) {
    if ((Mask & (1u << N)) == 0) DisableRootPortOnPsf(N);
  }
  PostCode(0x0B4A);
  ConfigureDebugPort(PolicyTable);
  PostCode(0x0B4D);
  ConfigureDevice31Function7();
  PostCode(0x0B15);
  SmbusInit(PolicyTable);
  for (UINT32 K = 0; K < GetRootPortControllerCount(); K++) {
    ProgramRootPortGrants((UINT8)K, GetRootPortLaneConfig(K));
  }
  BOOLEAN Bit = (General != NULL && (PolicyRead8(General, 32) & BIT0)) ? TRUE : FALSE;
  SidebandAndThenOr8(PID_DMI, 0x274D, (UINT8)~BIT3, Bit ? BIT3 : 0);
  SidebandAndThenOr32(0xCF, 0x20, 0xFFFFFFFFu, 0x80000000u);
  PostCode(0x0B52);
  ConfigureEventTimer(PolicyTable);
  ConfigureXhciPreMem();
  ApplyLpcPostCodeDecodePolicy(PolicyTable);
  PostCode(0x0B55);
  return EFI_SUCCESS;
}

EFI_STATUS PresetSleepTypeS5(VOID) {
  UINT16 AcpiBase = 0;
  if (EFI_ERROR(GetAcpiIoBase(&AcpiBase)) || AcpiBase == 0) return EFI_SUCCESS;
  if ((IoRead16(AcpiBase) & BIT15) == 0) IoOr16((UINT32)AcpiBase + 4, 0x1C00);
  return EFI_SUCCESS;
}
