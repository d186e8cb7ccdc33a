/** @file
  PSF function-disable registers and root-port numbering. The per-hub tables
  of function register blocks are data.
**/
#include <Library/PchAccessLib.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PsfRegs.h>

// Sets or clears the function-disable bit of devices on the PSF fabric, and translates root-port
// numbers into controllers, PCI functions and configuration addresses. Callers give a small index;
// per-series tables turn it into a register block, and SetDisable performs the read-modify-write
// over the sideband. Root ports are computed instead of listed, and this table gives each
// controller's device, sideband port and first root port. Two controllers share each device, so
// the function number has to come from the controller's strap register.
const ROOT_PORT_CONTROLLER gRootPortControllers[6] = {
    {PchPci::kRootPortDevice0, PchPid::kRootPortController0, 0},
    {PchPci::kRootPortDevice0, PchPid::kRootPortController1, 4},
    {PchPci::kRootPortDevice1, PchPid::kRootPortController2, 8},
    {PchPci::kRootPortDevice1, PchPid::kRootPortController3, 12},
    {PchPci::kRootPortDevice2, PchPid::kRootPortController4, 16},
    {PchPci::kRootPortDevice2, PchPid::kRootPortController5, 20},
};

namespace {

constexpr UINT32 kFunctionDisable = PsfRegs::kFunctionDisableBit;
// Usable as a marker because no function block in these tables sits at offset 0.
constexpr UINT16 kNone = 0;

constexpr UINT16 kPsf3LowPower[11] = {0x1300, 0x1200, 0x1100, 0x1000, 0x0900, 0x0E00,
                                      0x0B00, 0x0A00, 0x0D00, 0x0C00, 0x0F00};
// Index positions match the low-power table, so an index names the same entry on both; 4 and 5
// have no block here.
constexpr UINT16 kPsf3HighEnd[11] = {0x1100, 0x1000, 0x0F00, 0x0E00, kNone, kNone,
                                     0x0A00, 0x0900, 0x0C00, 0x0B00, 0x0D00};
constexpr UINT16 kPsf1MeLowPower[3] = {0x0A00, 0x0800, 0x0700};
constexpr UINT16 kPsf1MeHighEnd[3] = {0x0600, 0x0400, 0x0300};
constexpr UINT16 kPsf2[4] = {0x0500, 0x0400, 0x0300, 0x0200};

bool LowPower() { return IsLowPower() != FALSE; }

// Disabling keeps every bit and ORs the disable bit in; enabling masks just that bit out and ORs
// nothing. The result is the status of the sideband access.
EFI_STATUS SetDisable(UINT8 Pid, UINT32 Register, bool Disable) {
  return SidebandAndThenOr32(Pid, (UINT16)Register, Disable ? ~0u : ~kFunctionDisable,
                             Disable ? kFunctionDisable : 0);
}

}  // namespace

EFI_STATUS EFIAPI DisablePsf3Function(UINT32 Index) {
  if (Index > 10) return EFI_INVALID_PARAMETER;
  // Hubs that are not low power use the high-end table, unrecognised ones included.
  UINT16 Base = LowPower() ? kPsf3LowPower[Index] : kPsf3HighEnd[Index];
  if (Base == kNone) return EFI_UNSUPPORTED;  // no such function on this hub
  return SetDisable(PchPid::kPsf3, Base + PsfRegs::kFunctionDisable, true);
}

EFI_STATUS EFIAPI EnableMeFunctionOnPsf(UINT32 Index) {
  // These functions are numbered from 1, hence the Index - 1 below; 0 has to be refused or the
  // subtraction would wrap.
  if (Index < 1 || Index > 3) return EFI_INVALID_PARAMETER;
  UINT16 Base = LowPower() ? kPsf1MeLowPower[Index - 1] : kPsf1MeHighEnd[Index - 1];
  return SetDisable(PchPid::kPsf1, Base + PsfRegs::kFunctionDisable, false);
}

EFI_STATUS EFIAPI DisableMeFunctionOnPsf(UINT32 Index) {
  if (Index < 1 || Index > 3) return EFI_INVALID_PARAMETER;
  UINT16 Base = LowPower() ? kPsf1MeLowPower[Index - 1] : kPsf1MeHighEnd[Index - 1];
  return SetDisable(PchPid::kPsf1, Base + PsfRegs::kFunctionDisable, true);
}

EFI_STATUS EFIAPI DisablePsf2Function(UINT32 Index) {
  if (Index > 3) return EFI_INVALID_PARAMETER;
  return SetDisable(PchPid::kPsf2, kPsf2[Index] + PsfRegs::kFunctionDisable, true);
}

EFI_STATUS EFIAPI DisableFixedPsf1Function(VOID) {
  return SetDisable(PchPid::kPsf1, LowPower() ? PsfRegs::kPsf1FixedLowPower : PsfRegs::kPsf1FixedHighEnd, true);
}

UINT32 EFIAPI GetRootPortPsfRegister(UINT32 Port) {
  // The first high-end generation is the default and also serves a hub that was not recognised.
  UINT32 Base = PsfRegs::kRootPortBaseHighEndGen1;
  if (LowPower()) {
    Base = PsfRegs::kRootPortBaseLowPower;
  } else if (GetPchGeneration() == PCH_GENERATION_2) {
    Base = PsfRegs::kRootPortBaseHighEndGen2;
  }
  // Blocks run downwards, so port 0 has the highest address and each further port lies one stride
  // lower. Port is not checked here; a large value would run below the blocks.
  return Base - PsfRegs::kRootPortBlockStride * Port + PsfRegs::kRootPortDisable;
}

EFI_STATUS EFIAPI DisableRootPortOnPsf(UINT32 Port) {
  // Bounds the port before the downward address calculation; on an unknown hub the count is 0 and
  // every port is refused.
  if (Port >= GetPcieRootPortCount()) return EFI_INVALID_PARAMETER;
  return SetDisable(PchPid::kPsf1, GetRootPortPsfRegister(Port), true);
}

EFI_STATUS EFIAPI GetRootPortDeviceFunction(UINT32 Port, UINT32 *Device, UINT32 *Function) {
  if (Device == NULL || Function == NULL) return EFI_INVALID_PARAMETER;
  if (Port >= GetPcieRootPortCount()) return EFI_INVALID_PARAMETER;
  // The port count checked above is at most 24, which keeps the index within the six rows. With
  // four ports a controller, port 9 selects row 2, whose first port is 8.
  const ROOT_PORT_CONTROLLER &Controller = gRootPortControllers[Port / PchRootPortRegs::kPortsPerController];
  UINT32 Map = 0;
  // The strap holds one function field per port, counted from the controller's first port, so port
  // 9 uses the second field of its controller.
  SidebandRead(Controller.PortId, PchRootPortRegs::kControllerStrap, 4, &Map);
  *Device = Controller.Device;
  *Function = (Map >> ((Port - Controller.FirstPort) * PchRootPortRegs::kStrapFunctionBits)) &
              PchRootPortRegs::kStrapFunctionMask;
  return EFI_SUCCESS;
}

UINT32 EFIAPI GetRootPortConfigBase(UINT32 Port) {
  UINT32 Device = 0, Function = 0;
  // Zero stands for "no such port", so callers must test for it before using the result as an
  // address.
  if (EFI_ERROR(GetRootPortDeviceFunction(Port, &Device, &Function))) return 0;
  return AddressMap::kPciExpressBase + PchPci::Cfg(Device, Function);
}
