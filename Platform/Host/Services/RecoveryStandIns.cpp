/*
 * Puts three services into a DXE core's protocol database: a launcher that notes each call and
 * returns a preset result, a legacy-region protocol that drives the machine's F-segment write
 * protection, and a storage-security protocol that answers level 0 discovery for a described
 * drive. The interfaces live in the core's pool, while the records behind them are file-level
 * objects. Callers get references to these, to read back calls and to preset results or errors.
 * Launch and region records start afresh with each install; drives accumulate until one is
 * attached to a different core.
 */
#include "RecoveryStandIns.h"

#include <Guid/UiSupportPcd.h>
#include <HostMachine.h>
#include <IndustryStandard/TcgStorageDiscovery.h>
#include <Machine.h>
#include <PcdTokens.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <stdexcept>

namespace Host {
namespace {

// Throws when the pool is exhausted, so callers use the result unchecked. The memory is zeroed but
// no constructor runs, so T must be a plain structure.
template <typename T>
T *AllocateInterface(DxeCore &Core) {
  VOID *Memory = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(T), &Memory) != EFI_SUCCESS)
    throw std::runtime_error("recovery stand-ins: no memory");
  std::memset(Memory, 0, sizeof(T));
  return static_cast<T *>(Memory);
}

// With a null Handle the core creates a new one; with an existing handle the protocol is added to
// it, which is how AttachStorageSecurity reaches the drive's own handle.
EFI_HANDLE Install(DxeCore &Core, const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle = nullptr) {
  if (Core.InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface) != EFI_SUCCESS)
    throw std::runtime_error("recovery stand-ins: install failed");
  return Handle;
}

// ---- pre-boot authentication launch ----
PrebootAuthLaunchRecord gLaunch;
UINTN EFIAPI Launch(CHAR16 *ApplicationPath, VOID *CredentialBuffer, UINT32 CredentialSize) {
  PrebootAuthLaunchCall Call;
  if (ApplicationPath != nullptr) Call.Path = ApplicationPath;
  if (CredentialBuffer != nullptr) {
    auto *B = static_cast<const UINT8 *>(CredentialBuffer);
    // The bytes are copied, so the record still holds them if the caller clears its buffer
    // afterwards. CredentialSize is recorded separately and survives a null buffer.
    Call.Credential = std::vector<UINT8>(B, B + CredentialSize);
  }
  Call.CredentialSize = CredentialSize;
  DxeCore *Core = DxeCore::Current();
  Call.Tpl = Core != nullptr ? Core->CurrentTpl() : 0;
  Call.UiActive = PcdDatabase::Instance().GetValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive) != 0;
  gLaunch.Calls.push_back(std::move(Call));
  // The call is already stored at this point, so the hook can inspect it. Result is read only
  // afterwards, so the hook can also choose what this launch returns.
  if (gLaunch.OnLaunch) gLaunch.OnLaunch();
  return gLaunch.Result;
}

// ---- legacy region ----
LegacyRegionRecord gRegion;
constexpr UINT32 kLegacyRegionStart = 0xC0000, kLegacyRegionEnd = 0x100000;
constexpr UINT64 kFSegment = 0xF0000;

// Common path of lock and unlock. The call is recorded first, so attempts that fail also show up;
// a preset error then wins over the range check and leaves the protection unchanged.
EFI_STATUS Protect(const char *Member, UINT32 Start, UINT32 Length, UINT32 *Granularity, bool On) {
  gRegion.Calls.push_back({Member, Start, Length});
  std::optional<EFI_STATUS> Error = On ? gRegion.LockError : gRegion.UnlockError;
  if (Error) return *Error;
  if (Start < kLegacyRegionStart || Length > kLegacyRegionEnd - Start) return EFI_INVALID_PARAMETER;
  char Note[96];
  std::snprintf(Note, sizeof Note, "legacy region %s 0x%x+%u", Member, Start, Length);
  HostTraceNote(Note);
  // Only the F-segment is modelled; the rest of the legacy region is not written by anyone here.
  UINT64 First = std::max<UINT64>(Start, kFSegment), End = UINT64(Start) + Length;
  // Offsets are relative to the F-segment. Locking 0x10000 bytes from 0xE8000 gives First 0xF0000
  // and End 0xF8000, so the first 0x8000 bytes of the segment are protected. A range wholly below
  // 0xF0000 changes nothing and still succeeds.
  if (End > First) Machine::Get().legacyRegion().SetWriteProtect(First - kFSegment, End - First, On);
  if (Granularity != nullptr) *Granularity = 0x4000;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegionDecode(EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *, BOOLEAN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RegionLock(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  return Protect("lock", Start, Length, Granularity, true);
}
EFI_STATUS EFIAPI RegionBootLock(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  // Recorded and applied exactly like a plain lock, so a later unlock lifts it too.
  return Protect("lock", Start, Length, Granularity, true);
}
EFI_STATUS EFIAPI RegionUnlock(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  return Protect("unlock", Start, Length, Granularity, false);
}
EFI_STATUS EFIAPI RegionGetInfo(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 *, EFI_LEGACY_REGION_DESCRIPTOR **) {
  return EFI_UNSUPPORTED;
}

// ---- storage security ----
struct SecurityInstance {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Protocol;  // first: This is the instance
  SelfEncryptingDrive *Drive;
};
// A list, because its elements stay at the same address as more are added: each SecurityInstance
// and each caller of AttachStorageSecurity keeps a pointer or reference to one.
std::list<SelfEncryptingDrive> gDrives;
DxeCore *gDrivesCore = nullptr;

EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                              UINT8 Protocol, UINT16 Specific, UINTN Size, VOID *Buffer, UINTN *Transferred) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SelfEncryptingDrive &Drive = *reinterpret_cast<SecurityInstance *>(This)->Drive;
  Drive.Calls.push_back({MediaId, Timeout, Protocol, Specific, Size});
  // Comes after the recording and before the argument checks, so a preset error is returned even
  // for a null buffer.
  if (Drive.Error) return *Drive.Error;
  if (Buffer == nullptr || Transferred == nullptr) return EFI_INVALID_PARAMETER;
  if (Protocol != TcgDiscovery::kSecurityProtocol || Specific != TcgDiscovery::kLevel0DiscoveryComId)
    return EFI_UNSUPPORTED;
  // Built anew for each call, so changes made to the drive through the reference from
  // AttachStorageSecurity show up in the next answer.
  std::vector<UINT8> Answer = Drive.DiscoveryAnswer();
  // A short buffer receives the beginning of the answer and EFI_SUCCESS; the caller learns from
  // Transferred how much arrived.
  UINTN Copy = std::min<UINTN>(Size, Answer.size());
  std::memcpy(Buffer, Answer.data(), Copy);
  *Transferred = Copy;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

PrebootAuthLaunchRecord &InstallPrebootAuthLaunch(DxeCore &Core, EFI_HANDLE *Handle) {
  gLaunch = PrebootAuthLaunchRecord{};
  auto *Interface = AllocateInterface<PREBOOT_AUTH_LAUNCH_PROTOCOL>(Core);
  Interface->Launch = Launch;
  EFI_HANDLE H = Install(Core, gPrebootAuthLaunchProtocolGuid, Interface);
  if (Handle != nullptr) *Handle = H;
  return gLaunch;
}

LegacyRegionRecord &InstallLegacyRegion(DxeCore &Core, EFI_HANDLE *Handle) {
  gRegion = LegacyRegionRecord{};
  auto *Interface = AllocateInterface<EFI_LEGACY_REGION2_PROTOCOL>(Core);
  *Interface = {RegionDecode, RegionLock, RegionBootLock, RegionUnlock, RegionGetInfo};
  // The CSM leaves its F-segment read-only once it has been shadowed.
  Machine::Get().legacyRegion().SetWriteProtect(0, 0x10000, true);
  EFI_HANDLE H = Install(Core, gEfiLegacyRegion2ProtocolGuid, Interface);
  if (Handle != nullptr) *Handle = H;
  return gRegion;
}

std::vector<UINT8> SelfEncryptingDrive::DiscoveryAnswer() const {
  using namespace TcgDiscovery;
  std::vector<UINT8> A(kAnswerSize, 0);
  // Header: the length of what follows it (big-endian), version 1.
  const UINT32 Length = UINT32(kLockingFeature + 16 - 4);
  // The count leaves out its own four bytes and ends with the 16-byte locking descriptor. If that
  // descriptor starts at 64, the length is 64 + 16 - 4 = 76, stored as 00 00 00 4C.
  A[0] = UINT8(Length >> 24);
  A[1] = UINT8(Length >> 16);
  A[2] = UINT8(Length >> 8);
  A[3] = UINT8(Length);
  A[7] = 1;
  // TPer feature (0x0001), 12 bytes of data.
  A[kHeaderSize + 1] = 0x01;
  A[kHeaderSize + 2] = 0x10;
  A[kHeaderSize + 3] = 12;
  A[kHeaderSize + 4] = 0x01;  // sync supported
  // Locking feature.
  A[kLockingFeature] = UINT8(kLockingFeatureCode >> 8);
  A[kLockingFeature + 1] = UINT8(kLockingFeatureCode);
  // The version belongs in the high four bits, so version 2 is stored as 0x20.
  A[kLockingVersion] = UINT8(LockingVersion << 4);
  A[kLockingLength] = 12;
  // The three flags are independent: a drive can be described as locked without being marked as
  // enabled.
  A[kLockingFlags] = UINT8((LockingSupported ? kLockingSupported : 0) | (LockingEnabled ? kLockingEnabled : 0) |
                           (Locked ? kLocked : 0));
  return A;
}

SelfEncryptingDrive &AttachStorageSecurity(DxeCore &Core, EFI_HANDLE Drive, SelfEncryptingDrive Spec) {
  // The old drives' protocol instances were allocated from the previous core's pool, so their
  // records are dropped when another core appears.
  if (gDrivesCore != &Core) {
    gDrives.clear();
    gDrivesCore = &Core;
  }
  gDrives.push_back(std::move(Spec));
  auto *Instance = AllocateInterface<SecurityInstance>(Core);
  Instance->Protocol = {ReceiveData, SendData};
  Instance->Drive = &gDrives.back();
  Install(Core, gEfiStorageSecurityCommandProtocolGuid, &Instance->Protocol, Drive);
  return gDrives.back();
}

}  // namespace Host
