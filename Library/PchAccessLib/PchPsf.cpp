/** @file
  PSF function-disable registers (bit 8 of the function's PSF register) and
  root-port numbering.
**/
#include <Library/PchAccessLib.h>

const ROOT_PORT_CONTROLLER gRootPortControllers[6] = {
    {28, 0xE0, 0}, {28, 0xE1, 4}, {29, 0xE2, 8}, {29, 0xE3, 12}, {27, 0xE4, 16}, {27, 0xC9, 20},
};

namespace {

constexpr UINT32 kFunctionDisable = BIT8;
constexpr UINT16 kNone = 0;

constexpr UINT16 kPsf3LowPower[11] = {0x1300, 0x1200, 0x1100, 0x1000, 0x0900, 0x0E00,
                                      0x0B00, 0x0A00, 0x0D00, 0x0C00, 0x0F00};
constexpr UINT16 kPsf3HighEnd[11] = {0x1100, 0x1000, 0x0F00, 0x0E00, kNone, kNone,
                                     0x0A00, 0x0900, 0x0C00, 0x0B00, 0x0D00};
constexpr UINT16 kPsf1MeLowPower[3] = {0x0A00, 0x0800, 0x0700};
constexpr UINT16 kPsf1MeHighEnd[3] = {0x0600, 0x0400, 0x0300};
constexpr UINT16 kPsf2[4] = {0x0500, 0x0400, 0x0300, 0x0200};

bool LowPower() { return GetPchSeries() == PCH_SERIES_LOW_POWER; }

EFI_STATUS SetDisable(UINT8 Pid, UINT32 Register, bool Disable) {
  return SidebandAndThenOr32(Pid, (UINT16)Register, Disable ? ~0u : ~kFunctionDisable,
                             Disable ? kFunctionDisable : 0);
}

}  // namespace

EFI_STATUS EFIAPI DisablePsf3Function(UINT32 Index) {
  if (Index > 10) return EFI_INVALID_PARAMETER;
  UINT16 Base = LowPower() ? kPsf3LowPower[Index] : kPsf3HighEnd[Index];
  if (Base == kNone) return EFI_UNSUPPORTED;  // no such function on this hub
  return SetDisable(PID_PSF3, Base + 0x1C, true);
}

EFI_STATUS EFIAPI EnableMeFunctionOnPsf(UINT32 Index) {
  if (Index < 1 || Index > 3) return EFI_INVALID_PARAMETER;
  UINT16 Base = LowPower() ? kPsf1MeLowPower[Index - 1] : kPsf1MeHighEnd[Index - 1];
  return SetDisable(PID_PSF1, Base + 0x1C, false);
}

EFI_STATUS EFIAPI DisableMeFunctionOnPsf(UINT32 Index) {
  if (Index < 1 || Index > 3) return EFI_INVALID_PARAMETER;
  UINT16 Base = LowPower() ? kPsf1MeLowPower[Index - 1] : kPsf1MeHighEnd[Index - 1];
  return SetDisable(PID_PSF1, Base + 0x1C, true);
}

EFI_STATUS EFIAPI DisablePsf2Function(UINT32 Index) {
  if (Index > 3) return EFI_INVALID_PARAMETER;
  return SetDisable(PID_PSF2, kPsf2[Index] + 0x1C, true);
}

EFI_STATUS EFIAPI DisableFixedPsf1Function(VOID) {
  return SetDisable(PID_PSF1, LowPower() ? 0x101C : 0x0C1C, true);
}

UINT32 EFIAPI GetRootPortPsfRegister(UINT32 Port) {
  UINT32 Base = 0x3300;
  if (LowPower()) {
    Base = 0x2B00;
  } else if (GetPchGeneration() == PCH_GENERATION_2) {
    Base = 0x3700;
  }
  return Base - 0x100 * Port + 0x3C;
}

EFI_STATUS EFIAPI DisableRootPortOnPsf(UINT32 Port) {
  if (Port >= GetPcieRootPortCount()) return EFI_INVALID_PARAMETER;
  return SetDisable(PID_PSF1, GetRootPortPsfRegister(Port), true);
}

EFI_STATUS EFIAPI GetRootPortDeviceFunction(UINT32 Port, UINT32 *Device, UINT32 *Function) {
  if (Device == NULL || Function == NULL) return EFI_INVALID_PARAMETER;
  if (Port >= GetPcieRootPortCount()) return EFI_INVALID_PARAMETER;
  const ROOT_PORT_CONTROLLER &Controller = gRootPortControllers[Port / 4];
  UINT32 Map = 0;
  SidebandRead(Controller.PortId, 0, 4, &Map);
  *Device = Controller.Device;
  *Function = (Map >> ((Port - Controller.FirstPort) * 4)) & 7;
  return EFI_SUCCESS;
}

UINT32 EFIAPI GetRootPortConfigBase(UINT32 Port) {
  UINT32 Device = 0, Function = 0;
  if (EFI_ERROR(GetRootPortDeviceFunction(Port, &Device, &Function))) return 0;
  return 0xF8000000u + (Device * 8 + Function) * 0x1000u;
}
