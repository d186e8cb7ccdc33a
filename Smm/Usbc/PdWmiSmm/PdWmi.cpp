/** @file
  PdWmiSmm: answers the controller status command of the platform's command
  dispatcher (reached by the operating system's management interface) with a
  coarse connection state of one controller.

  The caller's buffer comes from the operating system: its sizes are checked
  and it must lie wholly outside SMRAM before it is read or written.
**/
#include "PdWmi.h"

#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/BoardOptionFlags.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/PlatformCommandDispatch.h>
#include <Register/PdControllerRegs.h>

namespace {

constexpr UINT32 kStatusClass = 0x2000B;
constexpr UINT32 kStatusId = 3;
constexpr UINT32 kStatusSize = 4;
// The 8-bit controller answers as index 2 when fitted.
constexpr UINT8 kExtraIndex = 2;
constexpr UINT8 kExtraAddress7 = 0x08;
// Status byte: bits 4:2 something attached, bit 1 it is a power source.
constexpr UINT8 kAttachedMask = BIT4 | BIT3 | BIT2;
constexpr UINT8 kSourceBit = BIT1;
constexpr UINT8 kAnswerNone = 0, kAnswerAttached = 1, kAnswerSource = 2;

PD_CONTROLLER_RECORD *mTable = NULL;
UINTN mCount = 0;
BOOLEAN mExtraPresent = FALSE;

}  // namespace

EFI_STATUS EFIAPI PdControllerStatusCommand(UINT32 Class, UINT32 Id, UINT32 InSize, UINT32 OutSize, UINT8 *Buffer,
                                            UINT32 *Result) {
  if (Result == NULL) return EFI_INVALID_PARAMETER;
  if (InSize != kStatusSize || OutSize != InSize || Buffer == NULL ||
      !SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS(UINTN(Buffer)), kStatusSize)) {
    *Result = PLATFORM_COMMAND_WRONG_SIZES;
    return EFI_SUCCESS;
  }
  *Result = PLATFORM_COMMAND_REFUSED;
  UINT8 Index = Buffer[0];
  UINT8 Value = 0;
  EFI_STATUS Status;
  if (Index == kExtraIndex && mExtraPresent) {
    Status = EcSmbusRead(kExtraAddress7, PdRegs::kNarrowPortStatusByte, 1, &Value);
  } else if (mTable != NULL && Index < mCount) {
    Status = EcSmbusRead16(UINT8(mTable[Index].Address >> 1), PdRegs::PortRegister(0, PdRegs::kPortStatusByte), 1,
                           &Value);
  } else {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    *Result = PLATFORM_COMMAND_MAILBOX_BUSY;
    return EFI_SUCCESS;
  }
  if ((Value & kAttachedMask) == 0) {
    Buffer[0] = kAnswerNone;
  } else {
    Buffer[0] = (Value & kSourceBit) ? kAnswerSource : kAnswerAttached;
  }
  *Result = PLATFORM_COMMAND_DONE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PdWmiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PD_CONTROLLER_TABLE_PROTOCOL *TableProtocol = NULL;
  PLATFORM_COMMAND_DISPATCH_PROTOCOL *Dispatch = NULL;
  BOARD_OPTION_FLAGS_PROTOCOL *Option = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gPdControllerTableProtocolGuid, NULL, (VOID **)&TableProtocol)) ||
      EFI_ERROR(gSmst->SmmLocateProtocol(&gPlatformCommandDispatchProtocolGuid, NULL, (VOID **)&Dispatch)) ||
      EFI_ERROR(gSmst->SmmLocateProtocol(&gBoardOptionFlagsProtocolGuid, NULL, (VOID **)&Option)) ||
      TableProtocol == NULL || Dispatch == NULL || Option == NULL) {
    return EFI_SUCCESS;
  }
  UINTN Count = 0;
  PD_CONTROLLER_RECORD *Table = NULL;
  if (EFI_ERROR(TableProtocol->GetTable(&Count, &Table))) return EFI_SUCCESS;
  mTable = Table;
  mCount = Count;
  Dispatch->RegisterCommand(Dispatch, kStatusClass, kStatusId, 0, PdControllerStatusCommand);
  if (Option->Flag1() == 1 && Option->Flag0() != 1 && mCount > 0) {
    // The 16-bit controllers only: the 8-bit one answers at its own index.
    mCount--;
    mExtraPresent = TRUE;
  }
  return EFI_SUCCESS;
}
