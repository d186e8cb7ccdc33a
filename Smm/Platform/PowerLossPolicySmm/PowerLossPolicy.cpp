/** @file
  PowerLossPolicySmm: POWER_LOSS_POLICY_PROTOCOL. Arm sets the Super-I/O
  runtime registers and the power-management (PWRM) registers of the hub
  after the setup option "AfterPowerLoss"; Disarm takes them back.

  Each register block is skipped when its base is unusable: the PWRM block
  when the power-management controller is absent, the Super-I/O block when
  its runtime base reads 0 or lies so high that base + 5 would wrap past the
  top of the I/O space (the writes would land on ports 0 and up).
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/PowerLossPolicy.h>
#include <Protocol/SmmVariable.h>

#include <Guid/SetupOptionsVariable.h>

namespace {

constexpr UINTN kPmcVendorId = PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0x00);
constexpr UINTN kPmcPwrmBase = PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0x48);
constexpr UINT32 kPwrmBaseMask = 0xFFFF0000;
constexpr UINTN kPwrmGen = 0x30;        // bits 15:14 armed by the policy
constexpr UINTN kPwrmAfterG3 = 0x34;    // bit 2: stay off after power returns
constexpr UINT32 kPwrmGenBits = 0xC000;
constexpr UINT32 kPwrmStayOff = 0x04;

constexpr UINT8 kSioRuntimeLdn = SIO_LDN_RUNTIME;
constexpr UINTN kSioRuntimeSpan = 6;    // registers base + 0 .. base + 5

// Set by the entry: 0 when the power-management controller is absent.
UINTN mPwrmBase = 0;

// The Super-I/O runtime base, or 0 when it is unusable.
UINTN SioRuntimeBase() {
  UINTN Base = UINTN(SioReadRegister(kSioRuntimeLdn, SIO_REG_BASE_HIGH)) << 8 |
               SioReadRegister(kSioRuntimeLdn, SIO_REG_BASE_LOW);
  if (Base == 0 || Base + kSioRuntimeSpan - 1 > 0xFFFF) return 0;
  return Base;
}

// The first byte of "AfterPowerLoss"; FALSE when it cannot be read.
BOOLEAN ReadAfterPowerLoss(UINT8 *Value) {
  EFI_SMM_VARIABLE_PROTOCOL *Variable = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&Variable)) ||
      Variable == NULL) {
    return FALSE;
  }
  UINTN Size = 0;
  EFI_STATUS Status = Variable->SmmGetVariable((CHAR16 *)u"AfterPowerLoss", &gSetupOptionsVariableGuid, NULL, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return FALSE;
  auto *Data = static_cast<UINT8 *>(AllocatePool(Size));
  if (Data == NULL) return FALSE;
  Status = Variable->SmmGetVariable((CHAR16 *)u"AfterPowerLoss", &gSetupOptionsVariableGuid, NULL, &Size, Data);
  BOOLEAN Read = !EFI_ERROR(Status) && Size >= 1;
  if (Read) *Value = Data[0];
  FreePool(Data);
  return Read;
}

VOID EFIAPI Arm(VOID) {
  UINTN Sio = SioRuntimeBase();
  if (Sio != 0) {
    IoOr8(Sio + 5, 0x10);
    IoOr8(Sio + 5, 0x51);
    IoOr8(Sio + 4, 0x02);
    IoOr8(Sio + 4, 0x80);
  }
  if (mPwrmBase == 0) return;
  UINT8 Policy = 0;
  if (ReadAfterPowerLoss(&Policy) && Policy == 1) {
    MmioAnd32(mPwrmBase + kPwrmAfterG3, ~kPwrmStayOff);
  } else {
    MmioOr32(mPwrmBase + kPwrmAfterG3, kPwrmStayOff);
  }
  MmioOr32(mPwrmBase + kPwrmGen, kPwrmGenBits);
}

VOID EFIAPI Disarm(VOID) {
  UINTN Sio = SioRuntimeBase();
  if (Sio != 0) {
    IoAnd8(Sio + 5, 0xBF);
    IoAnd8(Sio + 5, 0x40);
    IoAnd8(Sio + 4, 0x80);
    IoOr8(Sio + 4, 0x80);
  }
  if (mPwrmBase == 0) return;
  MmioAnd32(mPwrmBase + kPwrmAfterG3, ~kPwrmStayOff);
  MmioAnd32(mPwrmBase + kPwrmGen, ~kPwrmGenBits);
}

POWER_LOSS_POLICY_PROTOCOL mProtocol = {Arm, Disarm};

}  // namespace

EFI_STATUS EFIAPI PowerLossPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mPwrmBase = 0;
  if (MmioRead16(kPmcVendorId) != 0xFFFF) mPwrmBase = MmioRead32(kPmcPwrmBase) & kPwrmBaseMask;
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gPowerLossPolicyProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
