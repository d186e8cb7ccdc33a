/** @file
  PMC base addresses (ACPI I/O and PWRM), the S3/S4 wake test and the
  high-precision event timer base.
**/
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PmcRegs.h>

namespace {

// Programs and reads back the ACPI I/O and PWRM base addresses in the PMC function, and uses the
// ACPI base to detect a wake from S3 or S4. Both setters follow one course: refuse if the DMI
// decode is locked or the PMC does not answer, switch the decode off, change the base, switch it
// on, then tell DMI the same range and its target. An absent PMC is recognised by a vendor id of
// all ones. The event timer base comes from P2SB instead.
bool PmcAbsent() { return PciExpressRead16(PchPci::kPmc + PCI_VENDOR_ID_OFFSET) == 0xFFFF; }

// Once the DMI decode register is locked the bases can't move any more.
bool DecodeLocked() {
  UINT32 Value = 0;
  SidebandRead(PchPid::kDmi, PchDmiRegs::kDecodeLock, 4, &Value);
  return (Value & PchDmiRegs::kDecodeLocked) != 0;
}

}  // namespace

EFI_STATUS EFIAPI SetAcpiIoBase(UINT16 Address) {
  // The base must be a non-zero multiple of 0x100: 0x1800 is accepted, 0x1810 is not. The DMI
  // write below relies on the clear low byte.
  if (Address == 0 || (Address & 0xFF) != 0) return EFI_INVALID_PARAMETER;
  if (DecodeLocked() || PmcAbsent()) return EFI_UNSUPPORTED;
  // The decode stays off while the base changes, so the hub doesn't claim I/O at a half-updated
  // address; it is enabled again after the write.
  PciExpressAnd8(PchPci::kPmc + PmcRegs::kAcpiControl, (UINT8)~PmcRegs::kAcpiDecodeEnable);
  UINT16 Old = PciExpressRead16(PchPci::kPmc + PmcRegs::kAcpiBase);
  PciExpressWrite16(PchPci::kPmc + PmcRegs::kAcpiBase, (UINT16)((Old & PmcRegs::kAcpiBaseKeep) | Address));
  PciExpressOr8(PchPci::kPmc + PmcRegs::kAcpiControl, PmcRegs::kAcpiDecodeEnable);
  // Adding works like OR as long as the size and enable bits lie in the low byte or otherwise
  // clear of Address.
  SidebandWrite(PchPid::kDmi, PchDmiRegs::kAcpiDecode, 4, PchDmiRegs::kAcpiDecodeSizeAndEnable + Address);
  // The DMI side also needs to know which target receives the range, and that differs by series.
  SidebandWrite(PchPid::kDmi, PchDmiRegs::kAcpiDecodeTarget, 4,
                IsLowPower() ? PchDmiRegs::kAcpiTargetLowPower : PchDmiRegs::kAcpiTargetHighEnd);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAcpiIoBase(UINT16 *Address) {
  if (Address == NULL) return EFI_INVALID_PARAMETER;
  if (PmcAbsent()) return EFI_UNSUPPORTED;
  *Address = (UINT16)(PciExpressRead16(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPwrmBase(VOID) {
  if (DecodeLocked() || PmcAbsent()) return EFI_UNSUPPORTED;
  PciExpressAnd16(PchPci::kPmc + PmcRegs::kAcpiControl, (UINT16)~PmcRegs::kPwrmDecodeEnable);
  UINT32 Old = PciExpressRead32(PchPci::kPmc + PmcRegs::kPwrmBase);
  // The base is the fixed one from the address map, which is why the function takes no address;
  // the bits under the keep mask survive.
  PciExpressWrite32(PchPci::kPmc + PmcRegs::kPwrmBase, (Old & PmcRegs::kPwrmBaseKeep) | AddressMap::kPchPwrmBase);
  PciExpressOr16(PchPci::kPmc + PmcRegs::kAcpiControl, PmcRegs::kPwrmDecodeEnable);
  SidebandWrite(PchPid::kDmi, PchDmiRegs::kPwrmDecode, 4, PchDmiRegs::kPwrmDecodeValue);
  SidebandWrite(PchPid::kDmi, PchDmiRegs::kPwrmDecodeTarget, 4,
                PchDmiRegs::kPwrmTargetEnable |
                    (IsLowPower() ? PchDmiRegs::kAcpiTargetLowPower : PchDmiRegs::kAcpiTargetHighEnd));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPwrmBase(UINT32 *Address) {
  if (Address == NULL) return EFI_INVALID_PARAMETER;
  if (PmcAbsent()) return EFI_UNSUPPORTED;
  *Address = PciExpressRead32(PchPci::kPmc + PmcRegs::kPwrmBase) & PmcRegs::kPwrmBaseMask;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsWakeFromS3OrS4(VOID) {
  UINT16 AcpiBase = 0;
  // Without a PMC there is no ACPI base to read from, so the answer is no wake.
  if (EFI_ERROR(GetAcpiIoBase(&AcpiBase))) return FALSE;
  // The sleep type is trusted only once the wake status bit is set; on its own it does not show
  // that a wake took place.
  if ((IoRead16(AcpiBase + AcpiIoRegs::kPm1Status) & AcpiIoRegs::kPm1Wake) == 0) return FALSE;
  UINT32 SleepType = (IoRead32(AcpiBase + AcpiIoRegs::kPm1Control) >> AcpiIoRegs::kSleepTypeShift) &
                     AcpiIoRegs::kSleepTypeMask;
  return (SleepType == AcpiIoRegs::kSleepS3 || SleepType == AcpiIoRegs::kSleepS4) ? TRUE : FALSE;
}

EFI_STATUS EFIAPI GetEventTimerBase(UINT32 *Base) {
  if (Base == NULL) return EFI_INVALID_PARAMETER;
  UINT8 Config = 0;
  // The status can be dropped because the call fails only for a NULL pointer.
  ReadP2sbTimerConfig(&Config);
  *Base = AddressMap::HpetPage(Config & P2sbRegs::kHpetPageMask);
  return EFI_SUCCESS;
}
