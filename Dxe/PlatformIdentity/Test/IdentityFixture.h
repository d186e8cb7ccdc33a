// A fresh machine and DXE core with the HII database, the SMBIOS protocol and
// (optionally) the UUID generator and dynamic-string stand-ins; the identity
// PCDs declared; factory data written as setup writes it (UCS-2 fields).
#pragma once
#include <Machine.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IdentityServices.h"

// One record of the published table.
struct SmbiosRecord {
  std::vector<uint8_t> Formatted;  // header included
  std::vector<std::string> Strings;
  uint8_t Type() const { return Formatted[0]; }
};
std::vector<SmbiosRecord> ParseTable(const std::vector<uint8_t> &Table);

class IdentityTest : public ::testing::Test, protected IdentityServices {
 protected:
  void SetUp() override;
  void TearDown() override;

  void WriteFactoryData(const FactoryData &Data = FactoryData());
  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes);
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid) const;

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
};

std::vector<uint8_t> Bytes16(const std::u16string &Text);  // with its NUL
