/** @file
  SioHookSmm: installs SIO_PLATFORM_HOOK_PROTOCOL, whose one action sets the
  Super-I/O global hook bits and the EC host-interface bits for the platform.
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SioPlatformHook.h>

namespace {

// EC host-interface ports of the Super-I/O runtime block.
constexpr UINTN kHostInterface1D = 0xA1D;
constexpr UINTN kHostInterface10 = 0xA10;
constexpr UINTN kHostInterface19 = 0xA19;

VOID EFIAPI Apply(VOID) {
  SioWriteGlobalRegister(SIO_GLOBAL_HOOK_14, UINT8(SioReadGlobalRegister(SIO_GLOBAL_HOOK_14) | 0x50));
  SioWriteGlobalRegister(SIO_GLOBAL_HOOK_1C, UINT8(SioReadGlobalRegister(SIO_GLOBAL_HOOK_1C) & 0x3F));
  IoOr8(kHostInterface1D, 0x20);
  IoWrite8(kHostInterface10, 0x01);
  IoOr8(kHostInterface19, 0x20);
}

SIO_PLATFORM_HOOK_PROTOCOL mProtocol = {Apply};

}  // namespace

EFI_STATUS EFIAPI SioHookEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gSioPlatformHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
