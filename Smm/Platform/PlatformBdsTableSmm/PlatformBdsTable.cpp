/** @file
  PlatformBdsTableSmm: installs the SMM instance of the platform boot table.
  Its hooks are harmless defaults; its one working member is the reset lock.

  The reset lock is kept in the hardware where the platform's reset path
  looks for it: the EC host interface (ports 0xA4B/0xA4C) and bit 1 of
  Super-I/O global register 0x1C. It never touches the runtime services
  table: a function of this image lives in SMRAM, and code outside SMM that
  called it through that table would fault.
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/PlatformBdsTable.h>

namespace {

constexpr UINTN kLockCommandPort = 0xA4B;
constexpr UINTN kLockFlagsPort = 0xA4C;
constexpr UINT8 kLockCommand = 0x0A;
constexpr UINT8 kLockFlags = 0x19;
constexpr UINT8 kLockFlagsKeptOnUnlock = 0x40;
constexpr UINT8 kSioResetLockBit = 0x02;

// TRUE between SetResetLock(TRUE) and the next SetResetLock(FALSE).
BOOLEAN mResetLockOn = FALSE;

BOOLEAN EFIAPI ReturnFalse(VOID) { return FALSE; }
VOID EFIAPI DoNothing(VOID) {}
VOID EFIAPI DispatchNoOptionRoms(BOOLEAN DispatchEmbedded) {}
VOID EFIAPI ApplyNoOptionRomPolicy(BOOLEAN LaunchStorage, BOOLEAN LaunchOther) {}
EFI_STATUS EFIAPI NoFirmwareWarnings(VOID) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI SetResetLock(BOOLEAN Enable) {
  if (Enable) {
    IoWrite8(kLockCommandPort, kLockCommand);
    IoOr8(kLockFlagsPort, kLockFlags);
    SioWriteGlobalRegister(SIO_GLOBAL_HOOK_1C,
                           UINT8(SioReadGlobalRegister(SIO_GLOBAL_HOOK_1C) | kSioResetLockBit));
    mResetLockOn = TRUE;
    return EFI_SUCCESS;
  }
  // An unlock without an earlier lock leaves the EC and Super-I/O alone: the
  // bits may belong to another owner's state.
  if (!mResetLockOn) return EFI_SUCCESS;
  IoWrite8(kLockCommandPort, 0x00);
  IoAnd8(kLockFlagsPort, kLockFlagsKeptOnUnlock);
  SioWriteGlobalRegister(SIO_GLOBAL_HOOK_1C,
                         UINT8(SioReadGlobalRegister(SIO_GLOBAL_HOOK_1C) & UINT8(~kSioResetLockBit)));
  mResetLockOn = FALSE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PlatformBdsTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  auto *Table = static_cast<PLATFORM_BDS_TABLE_PROTOCOL *>(AllocateZeroPool(sizeof(PLATFORM_BDS_TABLE_PROTOCOL)));
  if (Table == NULL) return EFI_OUT_OF_RESOURCES;
  Table->CanProcessBootOptions = ReturnFalse;
  Table->RegisterRemoteConsoleNotify = DoNothing;
  Table->BeforeConnect = DoNothing;
  Table->RunRemoteBootRequests = DoNothing;
  Table->RegisterHotkeys = DoNothing;
  Table->ConsoleReady = DoNothing;
  Table->DispatchOptionRoms = DispatchNoOptionRoms;
  Table->ApplyOptionRomPolicy = ApplyNoOptionRomPolicy;
  Table->AfterSetupEntryCheck = ReturnFalse;
  Table->ShowMeFirmwareWarnings = NoFirmwareWarnings;
  Table->SetResetLock = SetResetLock;
  Table->PlatformHook1 = DoNothing;
  Table->PlatformHook2 = DoNothing;
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status =
      gSmst->SmmInstallProtocolInterface(&Handle, &gPlatformBdsTableProtocolGuid, EFI_NATIVE_INTERFACE, Table);
  if (EFI_ERROR(Status)) FreePool(Table);
  return Status;
}
