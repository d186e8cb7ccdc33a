/** @file
  Stand-ins of the outside services the OS-recovery boot and the pre-boot
  authentication filter call:

  - the disk-encryption vendor's PREBOOT_AUTH_LAUNCH_PROTOCOL: returns a
    scripted result and records the path, the credential bytes, the TPL and
    the firmware-UI flag it was called with;
  - the PI Legacy Region 2 protocol over the machine's F-segment model: the
    install write-protects the whole F-segment, UnLock/Lock lift and set the
    protection of the range asked for (traced as notes "legacy region
    unlock/lock <start>+<length>");
  - EFI_STORAGE_SECURITY_COMMAND_PROTOCOL of a self-encrypting drive: TCG
    Level 0 Discovery (protocol 1, ComID field 0x0100) answered with the TPer
    feature and the Locking feature at byte 64 (version in the upper nibble
    of byte 66, byte 68: bit 0 supported, 1 enabled, 2 locked).

  Each records its calls; one launch and one legacy region per DXE core,
  reinstalled for every core.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/LegacyRegion2.h>
#include <Protocol/PrebootAuthLaunch.h>
#include <Protocol/StorageSecurityCommand.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct PrebootAuthLaunchCall {
  std::u16string Path;
  std::optional<std::vector<UINT8>> Credential;  // nullopt: NULL buffer
  UINT32 CredentialSize = 0;
  EFI_TPL Tpl = 0;
  bool UiActive = false;  // PcdFirmwareUiActive during the call
};
struct PrebootAuthLaunchRecord {
  UINTN Result = 0;  // what Launch returns
  std::vector<PrebootAuthLaunchCall> Calls;
  // Called inside Launch after the call is recorded (a test looks around).
  std::function<void()> OnLaunch;
};
PrebootAuthLaunchRecord &InstallPrebootAuthLaunch(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

struct LegacyRegionCall {
  std::string Member;  // "unlock", "lock"
  UINT32 Start = 0, Length = 0;
};
struct LegacyRegionRecord {
  std::vector<LegacyRegionCall> Calls;
  std::optional<EFI_STATUS> UnlockError, LockError;
};
LegacyRegionRecord &InstallLegacyRegion(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// What a self-encrypting drive answers to Level 0 Discovery.
struct SelfEncryptingDrive {
  UINT8 LockingVersion = 1;            // upper nibble of byte 66
  bool LockingSupported = true, LockingEnabled = true, Locked = true;
  std::optional<EFI_STATUS> Error;     // the command fails with this
  struct Call {
    UINT32 MediaId;
    UINT64 Timeout;
    UINT8 Protocol;
    UINT16 ProtocolSpecific;
    UINTN BufferSize;
  };
  std::vector<Call> Calls;
  // The answer as the drive gives it (512 bytes).
  std::vector<UINT8> DiscoveryAnswer() const;
};
// Installs the protocol on Drive; the returned drive may be changed later.
SelfEncryptingDrive &AttachStorageSecurity(DxeCore &Core, EFI_HANDLE Drive, SelfEncryptingDrive Spec = {});

}  // namespace Host
