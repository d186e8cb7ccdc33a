// What PlatformIdentityDxe runs against, shared by its unit tests and its fuzz
// target: the factory data as setup writes it, and a DXE core with the
// services the driver looks for (HII database, SMBIOS, and on request the UUID
// generator and setup's dynamic strings). The library globals point at the
// core from Start to Stop.
#pragma once
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Services/IdentityStandIns.h>
#include <Services/Smbios.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PlatformIdentity.h"

struct FactoryData {
  std::u16string Serial = u"CZC1234ABC", Sku = u"1A2B3C#ABA", Family = u"103C_53307F QX Desk",
                 BoardSerial = u"PQWER12345", Product = u"QX Desk 600";
  EFI_GUID Uuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  std::u16string AssetTag = u"ASSET-0042", FactoryConfig = u"ABCDEFG", BuildId = u"8ZZ7AV#ABA";
};

// Text as a UCS-2 field of Bytes bytes (cut, or NUL padded).
inline std::vector<uint8_t> Text16(const std::u16string &Text, size_t Bytes) {
  std::vector<uint8_t> Out(Bytes, 0);
  std::memcpy(Out.data(), Text.data(), std::min(Text.size() * 2, Bytes));
  return Out;
}

// QX_MUD bytes with the fields written as setup does (CHAR16, NUL padded).
inline std::vector<uint8_t> MudBytes(const FactoryData &Data) {
  std::vector<uint8_t> Out(sizeof(QX_MUD), 0);
  auto Put = [&](size_t Offset, size_t Chars, const std::u16string &Text) {
    std::memcpy(Out.data() + Offset, Text.data(), std::min(Text.size(), Chars) * 2);
  };
  Put(offsetof(QX_MUD, SerialNumber), QX_MUD_SERIAL_NUMBER_CHARS, Data.Serial);
  Put(offsetof(QX_MUD, SkuNumber), QX_MUD_SKU_NUMBER_CHARS, Data.Sku);
  Put(offsetof(QX_MUD, Family), QX_MUD_FAMILY_CHARS, Data.Family);
  Put(offsetof(QX_MUD, BoardSerialNumber), QX_MUD_BOARD_SERIAL_NUMBER_CHARS, Data.BoardSerial);
  Put(offsetof(QX_MUD, ProductName), QX_MUD_PRODUCT_NAME_CHARS, Data.Product);
  std::memcpy(Out.data() + offsetof(QX_MUD, SystemUuid), &Data.Uuid, sizeof(EFI_GUID));
  return Out;
}

// QX_TAGS as setup writes it: the asset tag and the ownership tag "Owner".
inline std::vector<uint8_t> TagsBytes(const std::u16string &AssetTag) {
  std::vector<uint8_t> Tags = Text16(AssetTag, sizeof(QX_TAGS));
  std::memcpy(Tags.data() + offsetof(QX_TAGS, OwnershipTag), u"Owner", 10);
  return Tags;
}

struct IdentityServices {
  void Start(bool WithHii = true, bool WithSmbios = true) {
    Core = std::make_unique<Host::DxeCore>();
    if (WithHii) Hii = std::make_unique<Host::HiiDatabase>(*Core);
    if (WithSmbios) Smbios = std::make_unique<Host::SmbiosService>(*Core);
    gImageHandle = Core->ImageHandle();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
  }
  // The stand-ins go before the core they are installed in.
  void Stop() {
    Strings.reset();
    Uuid.reset();
    Smbios.reset();
    Hii.reset();
    Core.reset();
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }
  void AddUuidGenerator() { Uuid = std::make_unique<Host::UuidGeneratorStandIn>(*Core); }
  void AddDynamicStrings() { Strings = std::make_unique<Host::SetupDynamicStringStandIn>(*Core); }

  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::SmbiosService> Smbios;
  std::unique_ptr<Host::UuidGeneratorStandIn> Uuid;
  std::unique_ptr<Host::SetupDynamicStringStandIn> Strings;
};
