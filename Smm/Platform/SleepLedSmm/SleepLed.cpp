/** @file
  SleepLedSmm: sets the power LED's blink pattern in the embedded controller
  when the machine enters S3 or S4, so that the two sleep states can be told
  apart when the user asked for distinct blink rates in setup.
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Protocol/SmmVariable.h>

#include <Guid/SetupOptionsVariable.h>

namespace {

// Registers one callback for entry to S3 and one for entry to S4, and each writes the LED pattern
// through the EC when the machine goes to sleep. S3 gets a pattern whether or not the option is
// on; S4 gets one only when it is on. The callbacks share no state: each reads the option variable
// afresh, so a change made after load counts at the next sleep.
constexpr UINTN kLedControlPort = 0xA01;
constexpr UINT8 kLedControlEnable = 0x04;
constexpr UINT16 kEcLedPattern = 0xC84;
constexpr UINT16 kEcLedReserved = 0xC85;
constexpr UINT16 kEcLedRate = 0xC86;
constexpr UINT8 kPatternS3Plain = 1;
constexpr UINT8 kPatternS3Distinct = 3;
constexpr UINT8 kPatternS4Distinct = 4;

BOOLEAN IsUniqueSleepBlinkEnabled() {
  EFI_SMM_VARIABLE_PROTOCOL *Variable = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&Variable)) ||
      Variable == NULL) {
    return FALSE;
  }
  CHAR16 *Name = (CHAR16 *)u"UniqueSleepStateBlinkRatesOptions";
  UINTN Size = 0;
  // With a zero size this call only asks for the length, so EFI_BUFFER_TOO_SMALL is the answer
  // that proves the variable exists. Anything else, an absent variable included, counts as off.
  if (Variable->SmmGetVariable(Name, &gSetupOptionsVariableGuid, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL ||
      Size == 0) {
    return FALSE;
  }
  auto *Data = static_cast<UINT8 *>(AllocatePool(Size));
  if (Data == NULL) return FALSE;
  EFI_STATUS Status = Variable->SmmGetVariable(Name, &gSetupOptionsVariableGuid, NULL, &Size, Data);
  // The first byte alone decides, and a failed or empty second read leaves the option off.
  BOOLEAN Enabled = !EFI_ERROR(Status) && Size >= 1 && Data[0] != 0;
  FreePool(Data);
  return Enabled;
}

VOID SetSleepLedPattern(UINT8 Mode) {
  // The OR keeps the port's other bits: 0x10 becomes 0x14.
  IoOr8(kLedControlPort, kLedControlEnable);
  EcWriteByte(kEcLedPattern, UINT8(Mode & 0x0F));
  EcWriteByte(kEcLedReserved, 0);
  EcWriteByte(kEcLedRate, Mode == kPatternS3Plain ? 19 : 20);
}

EFI_STATUS EFIAPI OnS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  SetSleepLedPattern(IsUniqueSleepBlinkEnabled() ? kPatternS3Distinct : kPatternS3Plain);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnS4Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  // With the option off the EC is not touched, so it keeps the pattern it already had.
  if (IsUniqueSleepBlinkEnabled()) SetSleepLedPattern(kPatternS4Distinct);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI SleepLedEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx);
  if (EFI_ERROR(Status)) return Status;
  if (Sx == NULL) return EFI_NOT_FOUND;
  EFI_SMM_SX_REGISTER_CONTEXT S3 = {SxS3, SxEntry};
  EFI_HANDLE Handle = NULL;
  Status = Sx->Register(Sx, OnS3Entry, &S3, &Handle);
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SX_REGISTER_CONTEXT S4 = {SxS4, SxEntry};
  return Sx->Register(Sx, OnS4Entry, &S4, &Handle);
}
