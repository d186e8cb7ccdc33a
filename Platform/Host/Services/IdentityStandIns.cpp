/** @file
  The platform identity stand-ins: UUID generator, dynamic setup strings,
  the flash build record and the identity PCDs.
**/
#include "IdentityStandIns.h"

#include <Protocol/HiiString.h>
#include <Protocol/SetupFormsetHandle.h>

#include <Machine.h>
#include <PeiCore.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// The cast holds only while mProtocol sits at offset 0 of the class. A member placed before it, or
// a virtual function, would shift it and make every call work on the wrong bytes.
UuidGeneratorStandIn &Of(UUID_GENERATOR_PROTOCOL *This) { return *reinterpret_cast<UuidGeneratorStandIn *>(This); }

EFI_STATUS EFIAPI GenerateUuid(UUID_GENERATOR_PROTOCOL *This, EFI_GUID *Uuid) {
  if (This == nullptr || Uuid == nullptr) return EFI_INVALID_PARAMETER;
  return Of(This).Generate(Uuid);
}

// The instance that SetDynamicString serves. The constructor sets it last and the destructor
// clears it first, so it does not point at an instance that is half built or going away.
SetupDynamicStringStandIn *gDynamicStrings = nullptr;

EFI_STATUS EFIAPI SetDynamicString(UINT32 Index, CONST CHAR16 *Text) {
  if (gDynamicStrings == nullptr) return EFI_NOT_READY;
  return gDynamicStrings->Set(Index, Text);
}

}  // namespace

// ---- UUID generator ----

UuidGeneratorStandIn::UuidGeneratorStandIn(DxeCore &Core) : mCore(Core) {
  mProtocol.Generate = GenerateUuid;
  if (EFI_ERROR(Core.InstallProtocolInterface(&mHandle, &gUuidGeneratorProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &mProtocol)))
    throw std::runtime_error("UuidGeneratorStandIn: install failed");
}

UuidGeneratorStandIn::~UuidGeneratorStandIn() {
  if (DxeCore::Current() == &mCore) mCore.UninstallProtocolInterface(mHandle, &gUuidGeneratorProtocolGuid, &mProtocol);
}

EFI_GUID UuidGeneratorStandIn::Deterministic(size_t N) {
  // 0x4000 | 0x0ABC gives 0x4ABC, whose top nibble is version 4, and 0x80 | 0x15 gives 0x95, whose
  // top two bits 10 are the variant. N goes into the first field and the last byte: N = 1 gives
  // 0x5158D001 and 0x8D. The last byte wraps at N = 116, but the first field still tells the UUIDs
  // apart.
  EFI_GUID G{0x5158D000u + uint32_t(N), 0x1D2E, 0x4000 | 0x0ABC, {0x80 | 0x15, 0x26, 0x37, 0x48, 0x59, 0x6A, 0x7B, 0x8C}};
  G.Data4[7] = uint8_t(0x8C + N);
  return G;
}

EFI_STATUS UuidGeneratorStandIn::Generate(EFI_GUID *Uuid) {
  // A scripted error returns before Generated grows, so a failed call uses up no number and the
  // next success continues the sequence.
  if (EFI_ERROR(Status)) return Status;
  *Uuid = Deterministic(Generated.size());
  Generated.push_back(*Uuid);
  return EFI_SUCCESS;
}

// ---- dynamic setup strings ----

SetupDynamicStringStandIn::SetupDynamicStringStandIn(DxeCore &Core) : mCore(Core) {
  // Checked before anything is installed. A throwing constructor runs no destructor, so the first
  // instance stays registered and keeps answering.
  if (gDynamicStrings != nullptr) throw std::logic_error("SetupDynamicStringStandIn: one at a time");
  mProtocol.SetDynamicString = SetDynamicString;
  if (EFI_ERROR(Core.InstallProtocolInterface(&mHandle, &gSetupDynamicStringProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &mProtocol)))
    throw std::runtime_error("SetupDynamicStringStandIn: install failed");
  // Set only after the install succeeded: a throw above leaves the pointer null, and another
  // instance can still be built.
  gDynamicStrings = this;
}

SetupDynamicStringStandIn::~SetupDynamicStringStandIn() {
  gDynamicStrings = nullptr;
  if (DxeCore::Current() == &mCore)
    mCore.UninstallProtocolInterface(mHandle, &gSetupDynamicStringProtocolGuid, &mProtocol);
}

EFI_STATUS SetupDynamicStringStandIn::Set(uint32_t Index, const CHAR16 *Text) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  // Setup strings are short: a text that never ends within 4 KB characters is refused.
  size_t Length = 0;
  while (Length < 4096 && Text[Length] != 0) ++Length;
  // Reaching 4096 means none of the first 4096 characters was a NUL, so the longest text accepted
  // has 4095.
  if (Length == 4096) return EFI_INVALID_PARAMETER;
  // Recorded before Status is looked at, so calls answered with a scripted error show up in Calls
  // too. Null and unterminated texts do not.
  Calls.push_back({Index, std::u16string(Text, Length)});
  if (EFI_ERROR(Status)) return Status;
  // With setup's string index present, the indexed string itself is set (in
  // every language of its package list), as setup's own lookup and set do.
  SETUP_STRING_INDEX_PROTOCOL *Lookup = nullptr;
  EFI_HII_STRING_PROTOCOL *Hii = nullptr;
  // Both protocols are needed to reach the real string. When either is absent, the text goes only
  // into Strings.
  if (!EFI_ERROR(mCore.LocateProtocol(&gSetupStringIndexProtocolGuid, nullptr, reinterpret_cast<void **>(&Lookup))) &&
      !EFI_ERROR(mCore.LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<void **>(&Hii)))) {
    EFI_HII_HANDLE Handle = nullptr;
    EFI_STRING_ID Id = 0;
    EFI_STATUS Found = Lookup->GetSetupStringId(Index, &Handle, &Id);
    // An index that setup does not know fails the call before Strings is changed.
    if (EFI_ERROR(Found)) return Found;
    char Languages[256] = {};
    UINTN Size = sizeof(Languages);
    if (EFI_ERROR(Hii->GetLanguages(Hii, Handle, Languages, &Size))) return EFI_NOT_FOUND;
    std::u16string Value(Text, Length);
    // The list separates its tags with semicolons. Each tag is cut off in place with a NUL for the
    // call and the separator is put back after it: "en-US;de-DE" leads to two SetString calls.
    for (char *Language = Languages; *Language != 0;) {
      char *End = Language;
      while (*End != 0 && *End != ';') ++End;
      char Saved = *End;
      *End = 0;
      Hii->SetString(Hii, Handle, Id, Language, const_cast<CHAR16 *>(Value.c_str()), nullptr);
      *End = Saved;
      // At the last tag Saved is 0, so Language stays on the final NUL and the loop ends instead
      // of stepping past the list.
      Language = Saved != 0 ? End + 1 : End;
    }
  }
  Strings[Index] = std::u16string(Text, Length);
  return EFI_SUCCESS;
}

// ---- flash build record ----

FirmwareBuildRecord DefaultFirmwareBuildRecord() {
  FirmwareBuildRecord R;
  R.Name = "Q01";
  R.Year = 2026;
  R.Month = 11;
  R.Day = 20;
  R.MajorVersion = 2;
  R.MinorVersion = 15;
  R.BuildNumber = 42;
  return R;
}

void PlaceFirmwareBuildRecord(std::vector<uint8_t> &Flash, const FirmwareBuildRecord &Record) {
  // The image ends at 4 GB, so its size gives its start: 0x1000000 bytes start at 0xFF000000. The
  // record's offset in the vector is its address minus this base.
  const uint64_t Base = 0x100000000ull - Flash.size();
  if (FIRMWARE_BUILD_INFO_ADDRESS < Base) return;
  FIRMWARE_BUILD_INFO Info{};
  // The copy stops at the field's size, and a shorter name is padded by the zeros Info starts
  // with.
  std::memcpy(Info.Name, Record.Name.data(), std::min(Record.Name.size(), sizeof(Info.Name)));
  Info.Year = Record.Year;
  Info.Month = Record.Month;
  Info.Day = Record.Day;
  Info.MajorVersion = Record.MajorVersion;
  Info.MinorVersion = Record.MinorVersion;
  Info.BuildNumber = Record.BuildNumber;
  std::memcpy(Flash.data() + (FIRMWARE_BUILD_INFO_ADDRESS - Base), &Info, sizeof(Info));
}

void WriteFirmwareBuildRecord(Machine &M, const FirmwareBuildRecord &Record) {
  PlaceFirmwareBuildRecord(M.flash().Data(), Record);
}

void FillFirmwareBuildRecord(Machine &M, uint8_t Value) {
  std::vector<uint8_t> &Flash = M.flash().Data();
  const uint64_t Base = M.flash().Base();
  if (FIRMWARE_BUILD_INFO_ADDRESS < Base) return;
  std::memset(Flash.data() + (FIRMWARE_BUILD_INFO_ADDRESS - Base), Value, sizeof(FIRMWARE_BUILD_INFO));
}

// ---- PCDs ----

void DefineIdentityPcds(uint16_t BoardId, uint32_t FlashSize) {
  PcdDatabase &Db = PcdDatabase::Instance();
  using Kind = PcdDatabase::Kind;
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdSmbiosBoardId, Kind::Uint16, BoardId);
  const CHAR16 Zero[5] = {u'0', u'0', u'0', u'0', 0};
  // Five CHAR16 with the terminator, so the initial value is 10 bytes long.
  Db.DefinePointer(nullptr, _PCD_TOKEN_PcdFirmwareBuildNumberString, Zero, sizeof(Zero),
                   FIRMWARE_BUILD_NUMBER_STRING_SIZE);
  const CHAR16 Empty[1] = {0};
  Db.DefinePointer(nullptr, _PCD_TOKEN_PcdFirmwareVendorString, Empty, sizeof(Empty), 64);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdFirmwareMajorVersion, Kind::Uint16, 0);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdFirmwareVersion, Kind::Uint32, 0);
  // The one PCD here that is defined under a token space GUID; the others pass nullptr.
  if (FlashSize != 0) Db.DefineValue(&gQxPlatformPcdTokenSpaceGuid, _PCD_TOKEN_PcdFlashAreaSize, Kind::Uint32, FlashSize);
}

}  // namespace Host
