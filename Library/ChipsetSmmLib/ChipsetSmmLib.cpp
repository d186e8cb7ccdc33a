/** @file
  Controller-hub identity, root-port map, sideband window, PWRM and GPIO
  community helpers for the chipset SMM drivers.
**/
#include <Library/ChipsetSmmLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/LpcRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PmcRegs.h>

namespace {

// These three values cache the detected identity. UNKNOWN also means "not detected yet", so a
// recognised chip is read from the LPC device once, while an unrecognised id is read again on the
// next call.
UINT32 mSeries = PCH_SERIES_UNKNOWN;
UINT32 mGeneration = PCH_GENERATION_UNKNOWN;
UINT32 mStepping = PCH_STEPPING_UNKNOWN;

UINT16 LpcDeviceId() { return PciExpressRead16(PchPci::kLpc + LpcRegs::kDeviceId); }
UINT8 LpcRevision() { return PciExpressRead8(PchPci::kLpc + LpcRegs::kRevision); }

bool InRange(UINT16 Id, UINT16 Low, UINT16 High) { return Id >= Low && Id <= High; }

// First-generation desktop ids (0xA141-0xA156 as listed).
bool IsDesktopGen1Range(UINT16 Id) {
  // The gaps are deliberate parts of the test: 0xA14C, 0xA14F and 0xA155 lie inside the overall
  // span but do not match.
  return InRange(Id, 0xA141, 0xA14B) || Id == 0xA14D || Id == 0xA14E || InRange(Id, 0xA150, 0xA154) || Id == 0xA156;
}

bool IsDesktop(UINT16 Id) {
  return IsDesktopGen1Range(Id) || Id == 0xA2C0 || Id == 0xA2C1 || InRange(Id, 0xA2C3, 0xA2C9) ||
         InRange(Id, 0xA2CE, 0xA2D4);
}

bool IsMobile(UINT16 Id) {
  return InRange(Id, 0x9D41, 0x9D43) || Id == 0x9D46 || Id == 0x9D48 || Id == 0x9D4B || Id == 0x9D4E ||
         InRange(Id, 0x9D50, 0x9D53) || Id == 0x9D56 || Id == 0x9D58;
}

// Leaves out 0xA2C0 and 0xA2D0, which IsDesktop accepts; the generation and stepping code puts
// those two with the first generation.
bool IsGen2(UINT16 Id) {
  return Id == 0xA2C1 || InRange(Id, 0xA2C3, 0xA2C9) || Id == 0xA2CE || Id == 0xA2CF || InRange(Id, 0xA2D1, 0xA2D4);
}

// One row per root-port controller. Port is its sideband port, and FirstIndex is the zero-based
// index of the first root port it carries.
struct ROOT_PORT_GROUP {
  UINT8 Device;
  UINT8 Port;
  UINT8 FirstIndex;
};
// GetRootPortDevFn picks a row by dividing the port index, so row k must hold FirstIndex 4 * k.
// Two controllers share each PCI device, which gives a device up to eight functions.
constexpr ROOT_PORT_GROUP kRootPortGroups[] = {
    {PchPci::kRootPortDevice0, PchPid::kRootPortController0, 0},
    {PchPci::kRootPortDevice0, PchPid::kRootPortController1, 4},
    {PchPci::kRootPortDevice1, PchPid::kRootPortController2, 8},
    {PchPci::kRootPortDevice1, PchPid::kRootPortController3, 12},
    {PchPci::kRootPortDevice2, PchPid::kRootPortController4, 16},
    {PchPci::kRootPortDevice2, PchPid::kRootPortController5, 20},
};

// Marks a register the group does not have. It must be compared against before an address is built
// from the column, as the SMI functions below do.
constexpr UINT32 N = CHIPSET_GPIO_NO_REGISTER;
constexpr UINT32 kCom0 = PchPid::kGpioCommunity0, kCom1 = PchPid::kGpioCommunity1,
                 kCom2 = PchPid::kGpioCommunity2, kCom3 = PchPid::kGpioCommunity3;

// Columns not used by the SMM drivers (interrupt, GPE, NMI, lock registers)
// carry the community's usual layout for completeness.
constexpr CHIPSET_GPIO_GROUP_INFO kDesktopGroups[] = {
    {kCom0, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, N, N, 0xA0, 0xA4, 0x400, 24},
    {kCom0, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24},
    {kCom1, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, N, N, 0xA0, 0xA4, 0x400, 24},
    {kCom1, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, N, N, 0xA8, 0xAC, 0x4C0, 24},
    {kCom1, 0x38, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, N, N, 0xB0, 0xB4, 0x580, 13},
    {kCom1, 0x40, 0xDC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, N, N, 0xB8, 0xBC, 0x5E8, 24},
    {kCom1, 0x4C, 0xE0, 0x110, 0x130, 0x150, 0x170, 0x190, 0x1B0, N, N, 0xC0, 0xC4, 0x6A8, 24},
    {kCom1, 0x58, 0xE4, 0x114, 0x134, 0x154, 0x174, 0x194, 0x1B4, N, N, 0xC8, 0xCC, 0x768, 24},
    {kCom3, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, N, N, 0xA0, 0xA4, 0x400, 11},
    {kCom2, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0xA0, 0xA4, 0x400, 12},
};
// A row's position is the group number carried in bits 16-23 of a pad id, and the pad counts in
// row order define the flat GPI numbering. Reordering rows or changing a count therefore changes
// what existing ids and GPI numbers refer to.
constexpr CHIPSET_GPIO_GROUP_INFO kMobileGroups[] = {
    {kCom0, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, N, N, 0xA0, 0xA4, 0x400, 24},
    {kCom0, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24},
    {kCom1, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, N, N, 0xA0, 0xA4, 0x400, 24},
    {kCom1, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, N, N, 0xA8, 0xAC, 0x4C0, 24},
    {kCom1, 0x40, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, N, N, 0xB0, 0xB4, 0x580, 24},
    {kCom3, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0xA0, 0xA4, 0x400, 24},
    {kCom3, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, N, N, N, N, 0xA8, 0xAC, 0x4C0, 8},
    {kCom2, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0xA0, 0xA4, 0x400, 12},
};

// The pad's group row, or NULL for an invalid pad.
CONST CHIPSET_GPIO_GROUP_INFO *PadGroup(UINT32 PadId) {
  // Validation comes first because it bounds the group byte by the table size; the index below is
  // not checked again.
  if (!IsGpioPadValid(PadId)) return NULL;
  UINTN Count = 0;
  CONST CHIPSET_GPIO_GROUP_INFO *Table = GetGpioGroupTable(&Count);
  return &Table[(PadId >> 16) & 0xFF];
}

// Pad is the number within its group, not the full pad id, so callers mask with 0xFFFF first.
UINT32 PadDw0Address(CONST CHIPSET_GPIO_GROUP_INFO *Group, UINT32 Pad) {
  return ChipsetSidebandAddress(Group->CommunityPort, Group->PadConfigBase + GpioRegs::kPadConfigStride * Pad);
}

}  // namespace

UINT32 DetectPchSeries(VOID) {
  if (mSeries != PCH_SERIES_UNKNOWN) return mSeries;
  UINT16 Id = LpcDeviceId();
  mSeries = IsDesktop(Id) ? PCH_SERIES_DESKTOP : IsMobile(Id) ? PCH_SERIES_MOBILE : PCH_SERIES_UNKNOWN;
  return mSeries;
}

UINT32 DetectPchGeneration(VOID) {
  if (mGeneration != PCH_GENERATION_UNKNOWN) return mGeneration;
  UINT16 Id = LpcDeviceId();
  // Every mobile id counts as generation 1. An id matching neither branch leaves the cache at
  // UNKNOWN.
  if (IsDesktopGen1Range(Id) || Id == 0xA2C0 || Id == 0xA2D0 || IsMobile(Id)) {
    mGeneration = 1;
  } else if (IsGen2(Id)) {
    mGeneration = 2;
  }
  return mGeneration;
}

UINT32 DetectPchStepping(VOID) {
  if (mStepping != PCH_STEPPING_UNKNOWN) return mStepping;
  UINT16 Id = LpcDeviceId();
  UINT8 Revision = LpcRevision();
  UINT32 Stepping = PCH_STEPPING_UNKNOWN;
  // The same revision means different steppings per family, so the id is classified first:
  // revision 0x10 gives 1 on a first-generation desktop part but 0x23 on a mobile one. A revision
  // not listed stays UNKNOWN.
  if (IsDesktopGen1Range(Id) || Id == 0xA2C0 || Id == 0xA2D0) {
    switch (Revision) {
      case 0x10: Stepping = 1; break;
      case 0x20: Stepping = 2; break;
      case 0x30: Stepping = 3; break;
      case 0x31: Stepping = 4; break;
      default: break;
    }
  } else if (IsGen2(Id)) {
    if (Revision == 0x00) Stepping = 0x40;
  } else if (IsMobile(Id)) {
    switch (Revision) {
      case 0x10: Stepping = 0x23; break;
      case 0x11: Stepping = 0x24; break;
      case 0x20: Stepping = 0x25; break;
      case 0x21: Stepping = 0x26; break;
      default: break;
    }
  }
  mStepping = Stepping;
  return mStepping;
}

// Zero for an unrecognised chip makes both root-port lookups below reject their input instead of
// reading straps.
UINT32 GetRootPortCount(VOID) {
  UINT32 Series = DetectPchSeries();
  if (Series == PCH_SERIES_MOBILE) return 12;
  if (Series == PCH_SERIES_DESKTOP) {
    UINT32 Generation = DetectPchGeneration();
    if (Generation == 1) return 20;
    if (Generation == 2) return 24;
  }
  return 0;
}

// The index selects a controller, and a strap field of that controller supplies the function.
// Index 13 uses row 3 (FirstIndex 12) and field 1. The function cannot be computed from the index
// alone, because the strap decides it.
EFI_STATUS GetRootPortDevFn(UINTN Index, UINTN *Device, UINTN *Function) {
  // The count is at most 24, so this check also keeps the row index within the six table rows.
  if (Device == NULL || Function == NULL || Index >= GetRootPortCount()) return EFI_INVALID_PARAMETER;
  CONST ROOT_PORT_GROUP &Group = kRootPortGroups[Index / PchRootPortRegs::kPortsPerController];
  UINT32 Config = 0;
  SidebandRead(Group.Port, PchRootPortRegs::kControllerStrap, 4, &Config);
  UINTN Field = Index - Group.FirstIndex;
  *Device = Group.Device;
  *Function = (Config >> (PchRootPortRegs::kStrapFunctionBits * Field)) & PchRootPortRegs::kStrapFunctionMask;
  return EFI_SUCCESS;
}

// Reverse of GetRootPortDevFn: searches the strap fields for the one holding Function. If several
// fields match, the lowest index wins, and on failure *Index is left untouched.
EFI_STATUS GetRootPortIndex(UINTN Device, UINTN Function, UINTN *Index) {
  if (Index == NULL || Function > 7) return EFI_INVALID_PARAMETER;
  UINT32 Count = GetRootPortCount();
  // The constants 0, 8 and 16 are the first port index on each device. With 12 ports, the second
  // device accepts functions 0-3 and the third accepts none.
  switch (Device) {
    case PchPci::kRootPortDevice0: if (Function >= Count) return EFI_INVALID_PARAMETER; break;
    case PchPci::kRootPortDevice1: if (Function + 8 >= Count) return EFI_INVALID_PARAMETER; break;
    case PchPci::kRootPortDevice2: if (Function + 16 >= Count) return EFI_INVALID_PARAMETER; break;
    default: return EFI_INVALID_PARAMETER;
  }
  for (CONST ROOT_PORT_GROUP &Group : kRootPortGroups) {
    // Controllers beyond the port count are skipped, so with 12 ports the rows starting at 12, 16
    // and 20 are not read.
    if (Group.Device != Device || Group.FirstIndex >= Count) continue;
    UINT32 Config = 0;
    SidebandRead(Group.Port, PchRootPortRegs::kControllerStrap, 4, &Config);
    for (UINTN Field = 0; Field < PchRootPortRegs::kPortsPerController; Field++) {
      if (((Config >> (PchRootPortRegs::kStrapFunctionBits * Field)) & PchRootPortRegs::kStrapFunctionMask) == Function) {
        *Index = Group.FirstIndex + Field;
        return EFI_SUCCESS;
      }
    }
  }
  // Device and function were in range, but no strap field assigns that function to a port.
  return EFI_UNSUPPORTED;
}

// Stores exactly Width bytes at Value, so a caller passing a wider variable must initialise the
// rest.
EFI_STATUS SidebandRead(UINT8 Port, UINT16 Offset, UINTN Width, VOID *Value) {
  // An unsupported width must never look like a successful read.
  if (Value == NULL || (Width != 1 && Width != 2 && Width != 4)) return EFI_INVALID_PARAMETER;
  // Runs after the width check, which has already ruled out a zero divisor.
  if ((Offset % Width) != 0) return EFI_INVALID_PARAMETER;
  UINTN Address = ChipsetSidebandAddress(Port, Offset);
  switch (Width) {
    case 1: *(UINT8 *)Value = MmioRead8(Address); break;
    case 2: *(UINT16 *)Value = MmioRead16(Address); break;
    default: *(UINT32 *)Value = MmioRead32(Address); break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SidebandWrite32(UINT8 Port, UINT16 Offset, UINT32 Value) {
  if ((Offset & 3) != 0) return EFI_INVALID_PARAMETER;
  MmioWrite32(ChipsetSidebandAddress(Port, Offset), Value);
  return EFI_SUCCESS;
}

// And is applied before Or, so a bit present in Or ends up set whatever And holds: 0xFF with And
// 0xF0 and Or 0x01 becomes 0xF1.
EFI_STATUS SidebandAndOr32(UINT8 Port, UINT16 Offset, UINT32 And, UINT32 Or) {
  if ((Offset & 3) != 0) return EFI_INVALID_PARAMETER;
  UINT32 Value = 0;
  EFI_STATUS Status = SidebandRead(Port, Offset, 4, &Value);
  if (EFI_ERROR(Status)) return Status;
  return SidebandWrite32(Port, Offset, (Value & And) | Or);
}

// The all-ones And mask preserves the bits already set; the port is fixed to kPsf1.
EFI_STATUS SidebandOr32(UINT16 Offset, UINT32 Or) { return SidebandAndOr32(PchPid::kPsf1, Offset, 0xFFFFFFFFu, Or); }

EFI_STATUS GetPwrmBase(UINT32 *Base) {
  if (Base == NULL) return EFI_INVALID_PARAMETER;
  // A vendor id of 0xFFFF is what PCI returns when no device answers, so the base register would
  // hold no usable address.
  if (PciExpressRead16(PchPci::kPmc + PCI_VENDOR_ID_OFFSET) == 0xFFFF) return EFI_UNSUPPORTED;
  *Base = PciExpressRead32(PchPci::kPmc + PmcRegs::kPwrmBase) & PmcRegs::kPwrmBaseMask;
  return EFI_SUCCESS;
}

// Any series other than mobile, including an unknown one, gets the desktop table. Callers that
// need an exact match must check the series themselves, as IsGpioPadValid does.
CONST CHIPSET_GPIO_GROUP_INFO *GetGpioGroupTable(UINTN *Count) {
  if (DetectPchSeries() == PCH_SERIES_MOBILE) {
    if (Count != NULL) *Count = sizeof(kMobileGroups) / sizeof(kMobileGroups[0]);
    return kMobileGroups;
  }
  if (Count != NULL) *Count = sizeof(kDesktopGroups) / sizeof(kDesktopGroups[0]);
  return kDesktopGroups;
}

// A pad id holds the series in bits 24-31, the group in bits 16-23 and the pad number in bits
// 0-15. All three must fit the detected chip.
BOOLEAN IsGpioPadValid(UINT32 PadId) {
  UINT32 Series = DetectPchSeries();
  if ((PadId >> 24) != Series) return FALSE;
  UINTN Count = 0;
  CONST CHIPSET_GPIO_GROUP_INFO *Table = GetGpioGroupTable(&Count);
  UINT32 Group = (PadId >> 16) & 0xFF;
  // Last valid row of each table: 8 mobile rows and 10 desktop rows. Keep it in step when a table
  // grows, or the new groups are rejected.
  UINT32 Last = Series == PCH_SERIES_MOBILE ? 7 : 9;
  if (Group >= Count || Group > Last) return FALSE;
  return (PadId & 0xFFFF) < Table[Group].PadCount ? TRUE : FALSE;
}

EFI_STATUS GetGpioPadOwnership(UINT32 PadId, UINT32 *Owner) {
  CONST CHIPSET_GPIO_GROUP_INFO *Group = PadGroup(PadId);
  if (Group == NULL || Owner == NULL) return EFI_INVALID_PARAMETER;
  UINT32 Pad = PadId & 0xFFFF;
  // Ownership fields are packed several to a register: the quotient chooses the 32-bit register,
  // the remainder the field within it.
  UINT32 Value = MmioRead32(
      ChipsetSidebandAddress(Group->CommunityPort, Group->PadOwnership + 4 * (Pad / GpioRegs::kPadsPerOwnershipRegister)));
  *Owner = (Value >> (GpioRegs::kOwnershipBits * (Pad % GpioRegs::kPadsPerOwnershipRegister))) & GpioRegs::kOwnershipMask;
  return EFI_SUCCESS;
}

EFI_STATUS GetGpioPadMode(UINT32 PadId, UINT32 *Mode) {
  CONST CHIPSET_GPIO_GROUP_INFO *Group = PadGroup(PadId);
  if (Group == NULL || Mode == NULL) return EFI_INVALID_PARAMETER;
  UINT32 Owner = 0;
  // The status can be ignored because the pad id was validated above and Owner is not null, the
  // two things this call checks.
  GetGpioPadOwnership(PadId, &Owner);
  if (Owner != 0) return EFI_UNSUPPORTED;
  // The mode field is returned shifted left by one with bit 0 set, so raw values 0, 1 and 2 come
  // back as 1, 3 and 5.
  UINT32 Dw0 = MmioRead32(PadDw0Address(Group, PadId & 0xFFFF));
  *Mode = (((Dw0 >> GpioRegs::kDw0ModeShift) & GpioRegs::kDw0ModeMask) << 1) | 1;
  return EFI_SUCCESS;
}

// Value must already be in register position; it is masked, not shifted, and bits outside the
// reset field are dropped.
EFI_STATUS SetGpioPadResetConfig(UINT32 PadId, UINT32 Value) {
  CONST CHIPSET_GPIO_GROUP_INFO *Group = PadGroup(PadId);
  if (Group == NULL) return EFI_INVALID_PARAMETER;
  UINTN Address = PadDw0Address(Group, PadId & 0xFFFF);
  MmioWrite32(Address, (MmioRead32(Address) & ~GpioRegs::kDw0ResetConfigMask) | (Value & GpioRegs::kDw0ResetConfigMask));
  return EFI_SUCCESS;
}

// GroupIndex is a plain table row, not the group number with a series. RegisterIndex counts 32-bit
// registers from the group's first status register.
EFI_STATUS ClearGpioGroupSmiStatus(UINTN GroupIndex, UINTN RegisterIndex) {
  UINTN Count = 0;
  CONST CHIPSET_GPIO_GROUP_INFO *Table = GetGpioGroupTable(&Count);
  if (GroupIndex >= Count) return EFI_INVALID_PARAMETER;
  CONST CHIPSET_GPIO_GROUP_INFO &Group = Table[GroupIndex];
  if (Group.GpiSmiStatus == CHIPSET_GPIO_NO_REGISTER) return EFI_UNSUPPORTED;
  // Status bits are cleared by writing ones, so this clears the whole register at once without
  // reading it.
  MmioWrite32(ChipsetSidebandAddress(Group.CommunityPort, Group.GpiSmiStatus + 4 * RegisterIndex), 0xFFFFFFFFu);
  return EFI_SUCCESS;
}

// Translates a flat GPI number, counted through the table's groups in order, into a pad id, a bit
// and two register addresses. GPI 50 passes two groups of 24 and becomes pad 2 of row 2. Outputs
// are written on success only.
EFI_STATUS GetGpiPadRegisters(UINT32 GpiNum, UINT32 *PadId, UINT8 *Bit, UINT64 *EnableAddress,
                              UINT64 *StatusAddress) {
  if (PadId == NULL || Bit == NULL || EnableAddress == NULL || StatusAddress == NULL) return EFI_INVALID_PARAMETER;
  UINTN Count = 0;
  CONST CHIPSET_GPIO_GROUP_INFO *Table = GetGpioGroupTable(&Count);
  // The base is added to the row index before the shift by 16, so its bits from 8 up land in the
  // series byte of the pad id.
  UINT32 GroupBase = DetectPchSeries() == PCH_SERIES_MOBILE ? GpioRegs::kGroupIdLowPowerFirst : GpioRegs::kGroupIdHighEndFirst;
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST CHIPSET_GPIO_GROUP_INFO &Group = Table[Index];
    // Groups without SMI registers still use up their share of the numbering; they are refused
    // only when the number falls inside them.
    if (GpiNum >= Group.PadCount) {
      GpiNum -= Group.PadCount;
      continue;
    }
    if (Group.GpiSmiEnable == CHIPSET_GPIO_NO_REGISTER || Group.GpiSmiStatus == CHIPSET_GPIO_NO_REGISTER) {
      return EFI_INVALID_PARAMETER;
    }
    *PadId = ((GroupBase + (UINT32)Index) << 16) | GpiNum;
    constexpr UINT32 kPerRegister = GpioRegs::kPadsPerEventRegister;
    *Bit = (UINT8)(GpiNum % kPerRegister);
    *EnableAddress = ChipsetSidebandAddress(Group.CommunityPort, Group.GpiSmiEnable + 4 * (GpiNum / kPerRegister));
    *StatusAddress = ChipsetSidebandAddress(Group.CommunityPort, Group.GpiSmiStatus + 4 * (GpiNum / kPerRegister));
    return EFI_SUCCESS;
  }
  // The number lies past the last pad of the table.
  return EFI_INVALID_PARAMETER;
}
