/** @file
  GPIO pad validity, ownership and output level, through the sideband window.
**/
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Register/GpioRegs.h>

namespace {

// Maps a GPIO pad id to sideband registers through a per-series table of pad groups, then reads
// the pad's owner or drives its output level. The id carries series, group index and pad number,
// and validation compares all three with the detected hub before the ownership path uses the group
// as a table index. GpioSetOutputLevel is the guarded entry: it validates, asks for ownership, and
// only then writes the pad. There is no shared mutable state; the tables are constant and the
// series is asked for again on each call.
constexpr GPIO_GROUP_ROW Row(UINT32 PortId, UINT32 Ownership, UINT32 PadConfig, UINT32 Pads) {
  return GPIO_GROUP_ROW{PortId, Ownership, {}, PadConfig, Pads};
}

constexpr UINT32 kCom0 = PchPid::kGpioCommunity0, kCom1 = PchPid::kGpioCommunity1,
                 kCom2 = PchPid::kGpioCommunity2, kCom3 = PchPid::kGpioCommunity3;

// Rows: community, ownership offset, pad-configuration offset, pads.
constexpr GPIO_GROUP_ROW kLowPowerGroups[8] = {
    Row(kCom0, 0x020, 0x400, 24), Row(kCom0, 0x030, 0x4C0, 24), Row(kCom1, 0x020, 0x400, 24),
    Row(kCom1, 0x030, 0x4C0, 24), Row(kCom1, 0x040, 0x580, 24), Row(kCom3, 0x020, 0x400, 24),
    Row(kCom3, 0x030, 0x4C0, 8),  Row(kCom2, 0x020, 0x400, 12),
};
// The row index is the group field of a pad id, so the order of rows matters. Pad-configuration
// offsets follow from the pad counts at eight bytes a pad: the 13 pads at 0x580 end at 0x5E8,
// where the next group starts.
constexpr GPIO_GROUP_ROW kHighEndGroups[10] = {
    Row(kCom0, 0x020, 0x400, 24), Row(kCom0, 0x02C, 0x4C0, 24), Row(kCom1, 0x020, 0x400, 24),
    Row(kCom1, 0x02C, 0x4C0, 24), Row(kCom1, 0x038, 0x580, 13), Row(kCom1, 0x040, 0x5E8, 24),
    Row(kCom1, 0x04C, 0x6A8, 24), Row(kCom1, 0x058, 0x768, 24), Row(kCom3, 0x020, 0x400, 11),
    Row(kCom2, 0x020, 0x400, 12),
};

UINT32 PadGroup(GPIO_PAD_ID Pad) { return (Pad >> GpioRegs::kPadGroupShift) & GpioRegs::kPadGroupMask; }
UINT32 PadNumber(GPIO_PAD_ID Pad) { return Pad & GpioRegs::kPadNumberMask; }

UINTN GroupRegister(const GPIO_GROUP_ROW &Group, UINT32 Offset) {
  return PchSidebandAddress((UINT8)Group.PortId, (UINT16)Offset);
}

}  // namespace

CONST GPIO_GROUP_ROW *EFIAPI GetGpioGroupTable(UINT32 *GroupCount) {
  if (GetPchSeries() == PCH_SERIES_LOW_POWER) {
    if (GroupCount != NULL) *GroupCount = 8;
    return kLowPowerGroups;
  }
  // Every series other than low power ends up here, an unknown one too, so getting a table back
  // does not prove that the hub was recognised.
  if (GroupCount != NULL) *GroupCount = 10;
  return kHighEndGroups;
}

UINT32 EFIAPI GetGpioMinGroupId(VOID) {
  return IsLowPower() ? GpioRegs::kGroupIdLowPowerFirst : GpioRegs::kGroupIdHighEndFirst;
}
UINT32 EFIAPI GetGpioMaxGroupId(VOID) {
  return IsLowPower() ? GpioRegs::kGroupIdLowPowerLast : GpioRegs::kGroupIdHighEndLast;
}

BOOLEAN EFIAPI IsGpioPadValid(GPIO_PAD_ID Pad) {
  UINT32 Series = GetPchSeries();
  // An unknown hub has to be refused first, because GetGpioGroupTable would still hand out the
  // high-end rows for it.
  if (Series != PCH_SERIES_HIGH_END && Series != PCH_SERIES_LOW_POWER) return FALSE;
  if ((Pad >> GpioRegs::kPadSeriesShift) != Series) return FALSE;
  UINT32 Count = 0;
  const GPIO_GROUP_ROW *Table = GetGpioGroupTable(&Count);
  UINT32 Group = PadGroup(Pad);
  // Count protects the table index, while the minimum and maximum ids are masked down to their
  // group part so that they compare with the bare index.
  if (Group >= Count || Group < (GetGpioMinGroupId() & GpioRegs::kPadGroupMask) ||
      Group > (GetGpioMaxGroupId() & GpioRegs::kPadGroupMask)) {
    return FALSE;
  }
  // Pad numbers start at 0, so the count itself is already out of range: low-power group 6 has 8
  // pads and takes numbers 0 to 7.
  return PadNumber(Pad) < Table[Group].PadCount ? TRUE : FALSE;
}

EFI_STATUS EFIAPI GetGpioPadOwnership(GPIO_PAD_ID Pad, UINT32 *Owner) {
  // On refusal *Owner is left as it was. The validity check also has to come before the table
  // lookup below, which does no bounds check of its own.
  if (Owner == NULL || !IsGpioPadValid(Pad)) return EFI_INVALID_PARAMETER;
  const GPIO_GROUP_ROW &Group = GetGpioGroupTable(NULL)[PadGroup(Pad)];
  UINT32 Number = PadNumber(Pad);
  // The division picks the 32-bit ownership register, 4 bytes apart, and the remainder picks the
  // pad's field within it.
  UINT32 Value = MmioRead32(GroupRegister(Group, Group.OwnershipOffset + (Number / GpioRegs::kPadsPerOwnershipRegister) * 4));
  *Owner = (Value >> ((Number % GpioRegs::kPadsPerOwnershipRegister) * GpioRegs::kOwnershipBits)) & GpioRegs::kOwnershipMask;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsGpioPadHostOwned(GPIO_PAD_ID Pad) {
  UINT32 Owner = 0;
  // A failed lookup counts as not host-owned; the && keeps the initial 0 in Owner from being taken
  // for a real owner.
  return (!EFI_ERROR(GetGpioPadOwnership(Pad, &Owner)) && Owner == GpioRegs::kOwnerHost) ? TRUE : FALSE;
}

VOID EFIAPI SetGpioPadOutput(GPIO_PAD_ID Pad, UINT32 Level) {
  UINT32 Count = 0;
  const GPIO_GROUP_ROW *Table = GetGpioGroupTable(&Count);
  UINT32 Group = PadGroup(Pad);
  // Callers check the pad first; an index outside the table is still never used.
  if (Group >= Count) return;
  UINTN Address = GroupRegister(Table[Group], Table[Group].PadConfigOffset + GpioRegs::kPadConfigStride * PadNumber(Pad));
  // Level is masked but not shifted, so it must already sit at the position of the transmit bit.
  // The other bits of the register are written back as read.
  MmioAndThenOr32(Address, ~GpioRegs::kDw0TxState, Level & GpioRegs::kDw0TxState);
}

EFI_STATUS EFIAPI GpioSetOutputLevel(GPIO_PAD_ID Pad, UINT32 Level) {
  if (Level >= 2 || !IsGpioPadValid(Pad)) return EFI_INVALID_PARAMETER;
  // A valid pad that belongs to another agent gives EFI_UNSUPPORTED, which lets callers tell it
  // from a bad id or level.
  if (!IsGpioPadHostOwned(Pad)) return EFI_UNSUPPORTED;
  SetGpioPadOutput(Pad, Level);
  return EFI_SUCCESS;
}
