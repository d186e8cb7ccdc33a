// The published table in dmidecode's dump format (entry point at 0, the
// structure table at 0x20, the entry point's table address 0x20), decoded
// by dmidecode itself.
#include "IdentityFixture.h"

#include <Testing/DmidecodeDump.h>

using namespace Host;

namespace {

TEST_F(IdentityTest, DmidecodeReadsTheIdentityRecords) {
  if (!DmidecodeInstalled()) GTEST_SKIP() << "dmidecode is not installed";
  WriteFactoryData();
  AddUuidGenerator();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  ASSERT_NE(Smbios->EntryPoint(), nullptr);
  std::string Text = DmidecodeText(*Smbios->EntryPoint(), Smbios->TableBytes());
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
