/*
 * Installs a protocol whose credential member copies the scripted bytes into boot-services pool
 * for its caller. The script and the log of buffers handed out share one static record, which the
 * member reads at call time, so a test can change the script between calls.
 */
#include "PasswordStoreStandIn.h"

#include <cstring>
#include <stdexcept>

namespace Host {
namespace {

PasswordStoreRecord gStore;
PASSWORD_STORE_PROTOCOL *gInterface = nullptr;

EFI_STATUS EFIAPI GetCredentialBuffer(VOID **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(gStore.CredentialStatus)) return gStore.CredentialStatus;
  DxeCore *Core = DxeCore::Current();
  if (Core == nullptr) return EFI_NOT_READY;
  VOID *Copy = nullptr;
  UINTN Bytes = gStore.Credential.size();
  // An empty credential still allocates one byte, so success comes with a real buffer while Size
  // reports 0.
  if (Core->AllocatePool(EfiBootServicesData, Bytes == 0 ? 1 : Bytes, &Copy) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  if (Bytes != 0) std::memcpy(Copy, gStore.Credential.data(), Bytes);
  Core->MarkSecret(Copy, Bytes);
  gStore.HandedOut.push_back(Copy);
  *Buffer = Copy;
  *Size = Bytes;
  return EFI_SUCCESS;
}

}  // namespace

PasswordStoreRecord &InstallPasswordStore(DxeCore &Core, EFI_HANDLE *Handle) {
  // Installing clears the earlier script and log, so fill in the returned record after this call.
  gStore = PasswordStoreRecord{};
  VOID *Memory = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(PASSWORD_STORE_PROTOCOL), &Memory) != EFI_SUCCESS)
    throw std::runtime_error("password store stand-in: no memory");
  std::memset(Memory, 0, sizeof(PASSWORD_STORE_PROTOCOL));
  gInterface = static_cast<PASSWORD_STORE_PROTOCOL *>(Memory);
  gInterface->GetCredentialBuffer = GetCredentialBuffer;
  EFI_HANDLE H = nullptr;
  if (Core.InstallProtocolInterface(&H, &gPasswordStoreProtocolGuid, EFI_NATIVE_INTERFACE, gInterface) != EFI_SUCCESS)
    throw std::runtime_error("password store stand-in: install failed");
  if (Handle != nullptr) *Handle = H;
  return gStore;
}

}  // namespace Host
