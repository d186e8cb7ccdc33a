/** @file
  EcValueSmm: answers three commands of the platform's SMM command dispatcher
  (the operating system's management interface): (1, 17) reports a platform
  flag byte kept by another module; (1, 40) reads a 16-bit value from EC RAM
  consistently; (2, 40) is refused.

  The caller's buffer comes from the operating system: every handler checks
  that the sizes it was given cover what it reads and writes and that the
  buffer lies wholly outside SMRAM before touching it.
**/
#include <Library/EcAccessLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PlatformCommandDispatch.h>
#include <Protocol/PlatformFlagByte.h>

namespace {

constexpr UINT32 kClassQuery = 1;
constexpr UINT32 kClassRefused = 2;
constexpr UINT32 kIdFlagByte = 17;
constexpr UINT32 kIdEcWord = 40;
constexpr UINT16 kEcValueLow = 0x62C;
constexpr UINT16 kEcValueHigh = 0x62D;

// Found once at load; NULL when the platform has no flag byte.
PLATFORM_FLAG_BYTE_PROTOCOL *mFlagByte = NULL;

bool BufferOutsideSmram(const UINT8 *Buffer, UINT32 InSize, UINT32 OutSize) {
  UINT32 Span = InSize > OutSize ? InSize : OutSize;
  return SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS(UINTN(Buffer)), Span) != FALSE;
}

UINT16 ReadEcWord() {
  UINT8 Low = EcReadByte(kEcValueLow);
  UINT8 High = EcReadByte(kEcValueHigh);
  return UINT16(UINT16(High) << 8 | Low);
}

}  // namespace

EFI_STATUS EFIAPI FlagByteCommandHandler(UINT32 Class, UINT32 Id, UINT32 InSize, UINT32 OutSize, UINT8 *Buffer,
                                         UINT32 *Result) {
  if (Result == NULL) return EFI_INVALID_PARAMETER;
  if (Buffer == NULL) {
    *Result = PLATFORM_COMMAND_REFUSED;
    return EFI_SUCCESS;
  }
  if (InSize != 0 || OutSize != 4 || Class != kClassQuery) {
    *Result = PLATFORM_COMMAND_WRONG_SIZES;
    return EFI_SUCCESS;
  }
  // Without the platform's flag byte there is nothing to report.
  if (mFlagByte == NULL || !BufferOutsideSmram(Buffer, InSize, OutSize)) {
    *Result = PLATFORM_COMMAND_REFUSED;
    return EFI_SUCCESS;
  }
  Buffer[0] = *mFlagByte == 1 ? 1 : 0;
  *Result = PLATFORM_COMMAND_DONE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EcWordCommandHandler(UINT32 Class, UINT32 Id, UINT32 InSize, UINT32 OutSize, UINT8 *Buffer,
                                       UINT32 *Result) {
  if (Result == NULL) return EFI_INVALID_PARAMETER;
  if (Buffer == NULL || Class == kClassRefused) {
    *Result = PLATFORM_COMMAND_REFUSED;
    return EFI_SUCCESS;
  }
  if (Class != kClassQuery) {
    *Result = PLATFORM_COMMAND_CLASS_NOT_SERVED;
    return EFI_SUCCESS;
  }
  // Byte 0 is read (the fetched mark) and written; byte 1 receives the value.
  if (InSize < 1 || OutSize < 2) {
    *Result = PLATFORM_COMMAND_WRONG_SIZES;
    return EFI_SUCCESS;
  }
  if (!BufferOutsideSmram(Buffer, InSize, OutSize) || Buffer[0] != 0) {
    *Result = PLATFORM_COMMAND_REFUSED;
    return EFI_SUCCESS;
  }
  Buffer[0] = 1;
  // The EC updates the two bytes on its own: two reads that agree are taken,
  // otherwise a third read, made after the EC's update, is.
  UINT16 Value = ReadEcWord();
  if (ReadEcWord() != Value) Value = ReadEcWord();
  Buffer[1] = UINT8(Value >> 8);
  *Result = PLATFORM_COMMAND_DONE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EcValueEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PLATFORM_FLAG_BYTE_PROTOCOL *Flag = NULL;
  // The flag is read at every command: it must be ordinary memory, never SMRAM.
  if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformFlagByteProtocolGuid, NULL, (VOID **)&Flag)) &&
      SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS(UINTN(Flag)), 1)) {
    mFlagByte = Flag;
  }
  PLATFORM_COMMAND_DISPATCH_PROTOCOL *Dispatch = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gPlatformCommandDispatchProtocolGuid, NULL, (VOID **)&Dispatch);
  if (EFI_ERROR(Status)) return Status;
  if (Dispatch == NULL) return EFI_NOT_FOUND;
  Dispatch->RegisterCommand(Dispatch, kClassQuery, kIdFlagByte, 0, FlagByteCommandHandler);
  Dispatch->RegisterCommand(Dispatch, kClassQuery, kIdEcWord, 0, EcWordCommandHandler);
  return Dispatch->RegisterCommand(Dispatch, kClassRefused, kIdEcWord, 0, EcWordCommandHandler);
}
