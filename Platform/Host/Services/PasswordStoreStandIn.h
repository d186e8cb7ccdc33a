/** @file
  Stand-in of the platform's password store (PASSWORD_STORE_PROTOCOL). Member
  6 hands out a pool copy of the scripted credential bytes and marks it with
  the DXE core as a secret, so that freeing it unwiped is a recorded
  violation. One instance per DXE core.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/PasswordStore.h>

#include <vector>

namespace Host {

struct PasswordStoreRecord {
  std::vector<UINT8> Credential;          // what member 6 hands out (empty: a buffer of size 0)
  EFI_STATUS CredentialStatus = EFI_SUCCESS;  // an error hands out nothing
  std::vector<const VOID *> HandedOut;    // buffers member 6 gave
};
PasswordStoreRecord &InstallPasswordStore(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

}  // namespace Host
