// A fresh machine and DXE core with the HII database, the SMBIOS protocol and
// (optionally) the UUID generator and dynamic-string stand-ins; the identity
// PCDs declared; factory data written as setup writes it (UCS-2 fields).
#pragma once
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <Services/IdentityStandIns.h>
#include <Services/Smbios.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlatformIdentity.h"

// One record of the published table.
struct SmbiosRecord {
  std::vector<uint8_t> Formatted;  // header included
  std::vector<std::string> Strings;
  uint8_t Type() const { return Formatted[0]; }
};
std::vector<SmbiosRecord> ParseTable(const std::vector<uint8_t> &Table);

struct FactoryData {
  std::u16string Serial = u"CZC1234ABC", Sku = u"1A2B3C#ABA", Family = u"103C_53307F QX Desk",
                 BoardSerial = u"PQWER12345", Product = u"QX Desk 600";
  EFI_GUID Uuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  std::u16string AssetTag = u"ASSET-0042", FactoryConfig = u"ABCDEFG", BuildId = u"8ZZ7AV#ABA";
};
// QX_MUD bytes with the fields written as setup does (CHAR16, NUL padded).
std::vector<uint8_t> MudBytes(const FactoryData &Data);

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void WriteFactoryData(const FactoryData &Data = FactoryData());
  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes);
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid) const;
  static std::vector<uint8_t> Text16(const std::u16string &Text, size_t Bytes);

  void AddUuidGenerator() { Uuid = std::make_unique<Host::UuidGeneratorStandIn>(*Core); }
  void AddDynamicStrings() { Strings = std::make_unique<Host::SetupDynamicStringStandIn>(*Core); }

  // Runs the driver's entry as the core would.
  EFI_STATUS Run();
  std::vector<SmbiosRecord> Records() const { return ParseTable(Smbios->TableBytes()); }
  // The only record of Type (fails the test when not exactly one).
  SmbiosRecord Record(uint8_t Type) const;
  // Writes of QX_MUD and status codes of the run.
  size_t MudWrites() const;
  size_t ErasedUuidReports() const;
  // The last successful write of a PCD token (none: nullopt).
  std::optional<std::vector<uint8_t>> PcdWrite(UINTN Token) const;

  bool WithHii = true;  // read by SetUp
  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::SmbiosService> Smbios;
  std::unique_ptr<Host::UuidGeneratorStandIn> Uuid;
  std::unique_ptr<Host::SetupDynamicStringStandIn> Strings;
};

std::vector<uint8_t> Bytes16(const std::u16string &Text);  // with its NUL
