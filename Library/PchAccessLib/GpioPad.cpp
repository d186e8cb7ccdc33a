/** @file
  GPIO pad validity, ownership and output level, through the sideband window.
**/
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>

namespace {

constexpr GPIO_GROUP_ROW Row(UINT32 PortId, UINT32 Ownership, UINT32 PadConfig, UINT32 Pads) {
  return GPIO_GROUP_ROW{PortId, Ownership, {}, PadConfig, Pads};
}

constexpr GPIO_GROUP_ROW kLowPowerGroups[8] = {
    Row(0xAF, 0x020, 0x400, 24), Row(0xAF, 0x030, 0x4C0, 24), Row(0xAE, 0x020, 0x400, 24),
    Row(0xAE, 0x030, 0x4C0, 24), Row(0xAE, 0x040, 0x580, 24), Row(0xAC, 0x020, 0x400, 24),
    Row(0xAC, 0x030, 0x4C0, 8),  Row(0xAD, 0x020, 0x400, 12),
};
constexpr GPIO_GROUP_ROW kHighEndGroups[10] = {
    Row(0xAF, 0x020, 0x400, 24), Row(0xAF, 0x02C, 0x4C0, 24), Row(0xAE, 0x020, 0x400, 24),
    Row(0xAE, 0x02C, 0x4C0, 24), Row(0xAE, 0x038, 0x580, 13), Row(0xAE, 0x040, 0x5E8, 24),
    Row(0xAE, 0x04C, 0x6A8, 24), Row(0xAE, 0x058, 0x768, 24), Row(0xAC, 0x020, 0x400, 11),
    Row(0xAD, 0x020, 0x400, 12),
};

UINT32 PadGroup(GPIO_PAD_ID Pad) { return (Pad >> 16) & 0xFF; }
UINT32 PadNumber(GPIO_PAD_ID Pad) { return Pad & 0xFFFF; }

UINTN GroupRegister(const GPIO_GROUP_ROW &Group, UINT32 Offset) {
  return PCH_SIDEBAND_ADDRESS(Group.PortId, Offset & 0xFFFF);
}

}  // namespace

CONST GPIO_GROUP_ROW *EFIAPI GetGpioGroupTable(UINT32 *GroupCount) {
  if (GetPchSeries() == PCH_SERIES_LOW_POWER) {
    if (GroupCount != NULL) *GroupCount = 8;
    return kLowPowerGroups;
  }
  if (GroupCount != NULL) *GroupCount = 10;
  return kHighEndGroups;
}

UINT32 EFIAPI GetGpioMinGroupId(VOID) { return GetPchSeries() == PCH_SERIES_LOW_POWER ? 0x200 : 0x100; }
UINT32 EFIAPI GetGpioMaxGroupId(VOID) { return GetPchSeries() == PCH_SERIES_LOW_POWER ? 0x207 : 0x109; }

BOOLEAN EFIAPI IsGpioPadValid(GPIO_PAD_ID Pad) {
  UINT32 Series = GetPchSeries();
  if (Series != PCH_SERIES_HIGH_END && Series != PCH_SERIES_LOW_POWER) return FALSE;
  if ((Pad >> 24) != Series) return FALSE;
  UINT32 Count = 0;
  const GPIO_GROUP_ROW *Table = GetGpioGroupTable(&Count);
  UINT32 Group = PadGroup(Pad);
  if (Group >= Count || Group < (GetGpioMinGroupId() & 0xFF) || Group > (GetGpioMaxGroupId() & 0xFF)) return FALSE;
  return PadNumber(Pad) < Table[Group].PadCount ? TRUE : FALSE;
}

EFI_STATUS EFIAPI GetGpioPadOwnership(GPIO_PAD_ID Pad, UINT32 *Owner) {
  if (Owner == NULL || !IsGpioPadValid(Pad)) return EFI_INVALID_PARAMETER;
  const GPIO_GROUP_ROW &Group = GetGpioGroupTable(NULL)[PadGroup(Pad)];
  UINT32 Number = PadNumber(Pad);
  UINT32 Value = MmioRead32(GroupRegister(Group, Group.OwnershipOffset + (Number / 8) * 4));
  *Owner = (Value >> ((Number & 7) * 4)) & 3;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsGpioPadHostOwned(GPIO_PAD_ID Pad) {
  UINT32 Owner = 0;
  return (!EFI_ERROR(GetGpioPadOwnership(Pad, &Owner)) && Owner == 0) ? TRUE : FALSE;
}

VOID EFIAPI SetGpioPadOutput(GPIO_PAD_ID Pad, UINT32 Level) {
  UINT32 Count = 0;
  const GPIO_GROUP_ROW *Table = GetGpioGroupTable(&Count);
  UINT32 Group = PadGroup(Pad);
  // Callers check the pad first; an index outside the table is still never used.
  if (Group >= Count) return;
  UINTN Address = GroupRegister(Table[Group], Table[Group].PadConfigOffset + 8 * PadNumber(Pad));
  MmioAndThenOr32(Address, ~BIT0, Level & BIT0);
}

EFI_STATUS EFIAPI GpioSetOutputLevel(GPIO_PAD_ID Pad, UINT32 Level) {
  if (Level >= 2 || !IsGpioPadValid(Pad)) return EFI_INVALID_PARAMETER;
  if (!IsGpioPadHostOwned(Pad)) return EFI_UNSUPPORTED;
  SetGpioPadOutput(Pad, Level);
  return EFI_SUCCESS;
}
