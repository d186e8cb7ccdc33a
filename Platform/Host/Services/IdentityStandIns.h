/** @file
  Stand-ins for what the platform identity driver finds outside the system:
  the UUID generator, setup's dynamic-string setter, the firmware build
  record the build places in the flash image, and the dynamic PCDs the driver
  reads and writes.
**/
#pragma once
#include <DxeCore.h>
#include <Guid/FirmwareBuildInfo.h>
#include <Protocol/SetupDynamicString.h>
#include <Protocol/UuidGenerator.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Host {

class Machine;

// UUID_GENERATOR_PROTOCOL on a new handle: deterministic UUIDs (version 4
// and RFC 4122 variant bits set), one per call, recorded in Generated.
class UuidGeneratorStandIn {
  UUID_GENERATOR_PROTOCOL mProtocol{};  // first data member: the protocol pointer is the stand-in

 public:
  explicit UuidGeneratorStandIn(DxeCore &Core);
  ~UuidGeneratorStandIn();
  UuidGeneratorStandIn(const UuidGeneratorStandIn &) = delete;
  UuidGeneratorStandIn &operator=(const UuidGeneratorStandIn &) = delete;

  UUID_GENERATOR_PROTOCOL *Protocol() { return &mProtocol; }
  // The UUID the N-th call (0-based) generates.
  static EFI_GUID Deterministic(size_t N);
  // What Generate answers; an error leaves the caller's bytes alone.
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<EFI_GUID> Generated;

  // Internal to the protocol function.
  EFI_STATUS Generate(EFI_GUID *Uuid);

 private:
  DxeCore &mCore;
  EFI_HANDLE mHandle = nullptr;
};

// SETUP_DYNAMIC_STRING_PROTOCOL on a new handle. Its member takes no
// interface pointer, so one instance at a time answers it.
class SetupDynamicStringStandIn {
 public:
  explicit SetupDynamicStringStandIn(DxeCore &Core);
  ~SetupDynamicStringStandIn();
  SetupDynamicStringStandIn(const SetupDynamicStringStandIn &) = delete;
  SetupDynamicStringStandIn &operator=(const SetupDynamicStringStandIn &) = delete;

  struct Call {
    uint32_t Index;
    std::u16string Text;
  };
  // What SetDynamicString answers (the string is kept only on success).
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<Call> Calls;
  std::map<uint32_t, std::u16string> Strings;  // as setup would show them

  EFI_STATUS Set(uint32_t Index, const CHAR16 *Text);

 private:
  SETUP_DYNAMIC_STRING_PROTOCOL mProtocol{};
  DxeCore &mCore;
  EFI_HANDLE mHandle = nullptr;
};

// The firmware build record at FIRMWARE_BUILD_INFO_ADDRESS of the flash.
struct FirmwareBuildRecord {
  std::string Name;  // up to 16 bytes; a 16-byte name has no NUL
  uint32_t Year = 0;
  uint16_t Month = 0, Day = 0, MajorVersion = 0, MinorVersion = 0, BuildNumber = 0;
};
// The record every simulated flash starts with: "Q01", 2.15, 11/20/2026, build 42.
FirmwareBuildRecord DefaultFirmwareBuildRecord();
// Places Record in a flash image whose last byte sits at 4 GB - 1; nothing
// when the image does not reach the record's address.
void PlaceFirmwareBuildRecord(std::vector<uint8_t> &Flash, const FirmwareBuildRecord &Record);
void WriteFirmwareBuildRecord(Machine &M, const FirmwareBuildRecord &Record);
// Raw bytes over the record's place (erased flash: 0xFF).
void FillFirmwareBuildRecord(Machine &M, uint8_t Value);

// Declares the identity PCDs in the machine-wide database: PcdSmbiosBoardId
// (UINT16), the build-number string (10 bytes) and vendor string (up to 64
// bytes) pointers, the two version tokens, and the flash size token
// (FlashSize 0: not declared).
void DefineIdentityPcds(uint16_t BoardId, uint32_t FlashSize);

}  // namespace Host
