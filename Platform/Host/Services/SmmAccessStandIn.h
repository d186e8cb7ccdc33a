/** @file
  The platform's SMM Access2 over the host bridge's SMRAM control register
  (0:0.0 0x88): Open sets D_OPEN (bit 6), Close clears it, Lock closes SMRAM
  and sets D_LCK (bit 4), after which the register keeps its value until a
  reset; GetCapabilities lists the SMRAM the SMM core manages. The
  platform's lock-down (PlatformLockDown) locks SMRAM through the same
  routine at SmmReadyToLock and again on every S3 resume, whose reset
  unlocked it.
**/
#pragma once
#include <DxeCore.h>

namespace Host {

// Installs EFI_SMM_ACCESS2_PROTOCOL on a new handle.
void InstallSmmAccess2(DxeCore &Core);

// What Lock does: D_OPEN cleared and D_LCK set, through the machine's router.
void LockSmram();

}  // namespace Host
