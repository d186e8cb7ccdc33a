/** @file
  PMC base addresses (ACPI I/O and PWRM), the S3/S4 wake test and the
  high-precision event timer base.
**/
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>

namespace {

constexpr UINT32 kPmcAcpiBase = 0x40;
constexpr UINT32 kPmcAcpiControl = 0x44;
constexpr UINT32 kPmcPwrmBase = 0x48;

bool PmcAbsent() { return PciExpressRead16(PCH_PMC_CFG + 0x00) == 0xFFFF; }

// Once the DMI decode register is locked the bases can't move any more.
bool DecodeLocked() {
  UINT32 Value = 0;
  SidebandRead(PID_DMI, 0x2234, 4, &Value);
  return (Value & BIT31) != 0;
}

}  // namespace

EFI_STATUS EFIAPI SetAcpiIoBase(UINT16 Address) {
  if (Address == 0 || (Address & 0xFF) != 0) return EFI_INVALID_PARAMETER;
  if (DecodeLocked() || PmcAbsent()) return EFI_UNSUPPORTED;
  PciExpressAnd8(PCH_PMC_CFG + kPmcAcpiControl, (UINT8)~BIT7);
  UINT16 Old = PciExpressRead16(PCH_PMC_CFG + kPmcAcpiBase);
  PciExpressWrite16(PCH_PMC_CFG + kPmcAcpiBase, (UINT16)((Old & 3) | Address));
  PciExpressOr8(PCH_PMC_CFG + kPmcAcpiControl, (UINT8)BIT7);
  SidebandWrite(PID_DMI, 0x27B4, 4, 0x00FC0001u + Address);
  SidebandWrite(PID_DMI, 0x27B8, 4, GetPchSeries() == PCH_SERIES_LOW_POWER ? 0x23A0u : 0x23A8u);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAcpiIoBase(UINT16 *Address) {
  if (Address == NULL) return EFI_INVALID_PARAMETER;
  if (PmcAbsent()) return EFI_UNSUPPORTED;
  *Address = (UINT16)(PciExpressRead16(PCH_PMC_CFG + kPmcAcpiBase) & ~3u);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPwrmBase(VOID) {
  if (DecodeLocked() || PmcAbsent()) return EFI_UNSUPPORTED;
  PciExpressAnd16(PCH_PMC_CFG + kPmcAcpiControl, (UINT16)~BIT8);
  UINT32 Old = PciExpressRead32(PCH_PMC_CFG + kPmcPwrmBase);
  PciExpressWrite32(PCH_PMC_CFG + kPmcPwrmBase, (Old & 0xFFFF) | PCH_PWRM_BASE);
  PciExpressOr16(PCH_PMC_CFG + kPmcAcpiControl, (UINT16)BIT8);
  SidebandWrite(PID_DMI, 0x27AC, 4, 0xFE00FE00u);
  SidebandWrite(PID_DMI, 0x27B0, 4, GetPchSeries() == PCH_SERIES_LOW_POWER ? 0x800023A0u : 0x800023A8u);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPwrmBase(UINT32 *Address) {
  if (Address == NULL) return EFI_INVALID_PARAMETER;
  if (PmcAbsent()) return EFI_UNSUPPORTED;
  *Address = PciExpressRead32(PCH_PMC_CFG + kPmcPwrmBase) & 0xFFFF0000u;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsWakeFromS3OrS4(VOID) {
  UINT16 AcpiBase = 0;
  if (EFI_ERROR(GetAcpiIoBase(&AcpiBase))) return FALSE;
  if ((IoRead16(AcpiBase + 0x00) & BIT15) == 0) return FALSE;
  UINT32 SleepType = (IoRead32(AcpiBase + 0x04) >> 10) & 7;
  return (SleepType == 5 || SleepType == 6) ? TRUE : FALSE;
}

EFI_STATUS EFIAPI GetEventTimerBase(UINT32 *Base) {
  if (Base == NULL) return EFI_INVALID_PARAMETER;
  UINT8 Config = 0;
  ReadP2sbTimerConfig(&Config);
  *Base = 0xFED00000u + (UINT32)(Config & 3) * 0x1000u;
  return EFI_SUCCESS;
}
