// The published table in dmidecode's dump format (entry point at 0, the
// structure table at 0x20, the entry point's table address 0x20), decoded
// by dmidecode itself.
#include "IdentityFixture.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace Host;

namespace {

constexpr const char *kDmidecode = "/usr/sbin/dmidecode";

std::vector<uint8_t> DumpImage(const SMBIOS_TABLE_3_0_ENTRY_POINT &Entry, const std::vector<uint8_t> &Table) {
  SMBIOS_TABLE_3_0_ENTRY_POINT E = Entry;
  E.TableAddress = 0x20;
  E.EntryPointStructureChecksum = 0;
  uint8_t Sum = 0;
  for (size_t K = 0; K < sizeof(E); ++K) Sum += reinterpret_cast<const uint8_t *>(&E)[K];
  E.EntryPointStructureChecksum = uint8_t(0 - Sum);
  std::vector<uint8_t> Out(0x20, 0);
  std::memcpy(Out.data(), &E, sizeof(E));
  Out.insert(Out.end(), Table.begin(), Table.end());
  return Out;
}

std::string Decode(const std::vector<uint8_t> &Image) {
  std::filesystem::path File =
      std::filesystem::temp_directory_path() / ("qx-identity-" + std::to_string(getpid()) + ".bin");
  {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Image.data()), std::streamsize(Image.size()));
  }
  std::string Command = std::string(kDmidecode) + " --from-dump '" + File.string() + "' 2>&1";
  std::string Text;
  if (FILE *Pipe = popen(Command.c_str(), "r")) {
    std::array<char, 4096> Buffer;
    size_t Got;
    while ((Got = fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0) Text.append(Buffer.data(), Got);
    pclose(Pipe);
  }
  std::filesystem::remove(File);
  return Text;
}

TEST_F(IdentityTest, DmidecodeReadsTheIdentityRecords) {
  if (access(kDmidecode, X_OK) != 0) GTEST_SKIP() << "dmidecode is not installed";
  WriteFactoryData();
  AddUuidGenerator();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  ASSERT_NE(Smbios->EntryPoint(), nullptr);
  std::string Text = Decode(DumpImage(*Smbios->EntryPoint(), Smbios->TableBytes()));
  SCOPED_TRACE(Text);

  const char *Expected[] = {
      "SMBIOS 3.2.0 present.",
      // BIOS information
      "\tVendor: Qx",
      "\tVersion: Q01 Ver. 02.15",
      "\tRelease Date: 11/20/2026",
      "\tAddress: 0xF0000",
      "\tROM Size: 16 MB",
      "\t\tPCI is supported",
      "\t\tBIOS is upgradeable",
      "\t\tBoot from CD is supported",
      "\t\tUEFI is supported",
      "\tBIOS Revision: 2.15",
      // System information
      "\tManufacturer: Qx",
      "\tProduct Name: QX Desk 600",
      "\tSerial Number: CZC1234ABC",
      "\tUUID: 12345678-9abc-def0-0123-456789abcdef",
      "\tWake-up Type: Power Switch",
      "\tSKU Number: 1A2B3C#ABA",
      "\tFamily: 103C_53307F QX Desk",
      // Base board
      "\tProduct Name: 8054",
      "\tSerial Number: PQWER12345",
      "\t\tBoard is a hosting board",
      "\tType: Motherboard",
      "\tContained Object Handles: 0",
      // Chassis
      "\tType: Other",
      "\tAsset Tag: ASSET-0042",
      "\tBoot-up State: Safe",
      "\tSecurity Status: None",
      "\tContained Elements: 0",
      // OEM strings
      "\tString 1: FBYTE#ABCDEFG;",
      "\tString 2: BUILDID#8ZZ7AV#ABA;",
      "\tString 3: EDK2_1",
      "\tString 4: Buff=2",
      // BIOS language
      "\tLanguage Description Format: Abbreviated",
      "\tInstallable Languages: 15",
      "\t\tenUS",
      "\t\truRU",
      "\tCurrently Installed Language: enUS",
  };
  for (const char *Line : Expected) EXPECT_NE(Text.find(std::string(Line) + "\n"), std::string::npos) << Line;
  // Every record decodes cleanly at the length it declares.
  for (const char *Bad : {"<TRUNCATED>", "Invalid", "wrong", "<OUT OF ", "<BAD INDEX>"})
    EXPECT_EQ(Text.find(Bad), std::string::npos) << Bad;
}

}  // namespace
