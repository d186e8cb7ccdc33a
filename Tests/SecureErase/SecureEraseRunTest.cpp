// The secure-erase page on the default board, answered by secure-erase.txt:
// setup lists the four drives, port 0 (security off) is erased with a new
// password typed twice, the progress box runs while the drive erases, and
// the erase log records the success, and setup is left without saving. The drive commands carry no password,
// and no password copy is left in pool; the same script does it in the
// graphics front end and in the 80x25 text one (serial-over-LAN). Graphics
// captures are kept under the build's Captures/SecureErase.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Host;

struct SecureEraseRun : ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(FrontEnd, SecureEraseRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

TEST_P(SecureEraseRun, PortZeroIsErasedAndLogged) {
  const ScenarioFolder Run(GetParam() ? "secure-erase-sol" : "secure-erase");
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Input = std::filesystem::path(QX_SECURE_ERASE_SCRIPT);
  Options.Out = Folder;
  Options.MaxBoots = 1;
  Options.Setup = true;
  Options.State = Folder / "state";
  Options.Sol = GetParam();
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  // The script leaves setup: the boot ends in the browser's reset, not idling
  // until the input poll gives up.
  EXPECT_EQ(Boot.End.Kind, BootEndKind::ColdReset) << Boot.End.Reason;
  EXPECT_TRUE(Boot.RuleViolations.empty());
  const std::vector<std::string> Expected = {
      "SATA port 0: QX SATA SSD 256GB, serial QXS0000001 (security off)",
      "SATA port 1: QX SATA HDD 1TB, serial QXH0000002 (frozen)",
      "SATA port 3: QX SATA SSD 512GB, serial QXS0000003 (password set)",
      "NVMe slot 3: QX NVMe SSD 512GB, serial QXN0001234567, namespace 1 LBA format 0",
      "ATA port 0:65535 IDENTIFY DEVICE (0xEC), time-out 30000000: ok",
      "ATA port 1:65535 IDENTIFY DEVICE (0xEC), time-out 30000000: ok",
      "ATA port 3:65535 IDENTIFY DEVICE (0xEC), time-out 30000000: ok",
      "ATA port 0:65535 IDENTIFY DEVICE (0xEC), time-out 30000000: ok",
      "ATA port 0:65535 SECURITY SET PASSWORD (0xF1), data word 0 = 0x0000, time-out 30000000: ok",
      "ATA port 0:65535 SECURITY ERASE PREPARE (0xF3), time-out 30000000: ok",
      "ATA port 0:65535 SECURITY ERASE UNIT (0xF4), data word 0 = 0x0000, time-out 21120000000: ok",
      "NVMe namespace 0 opcode 0x06 CDW10 0x1, time-out 50000000: ok",
  };
  const std::vector<std::string> SecureErase = Boot.Section("secure erase");
  ASSERT_EQ(SecureErase.size(), Expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(SecureErase.begin(), SecureErase.end() - 1), Expected);
  EXPECT_EQ(SecureErase.back().rfind("SecureEraseLog: serial \"QXS0000001\", model \"QX SATA SSD 256GB\", ", 0), 0u);
  EXPECT_NE(SecureErase.back().find("success"), std::string::npos);
  // Neither the trace nor the summary holds the typed password.
  for (const char *File : {"trace.txt", "summary.txt"}) EXPECT_EQ(Run.Read(File).find("Qx7pass"), std::string::npos);
  // Every pool copy of the password was wiped before it was freed.
  EXPECT_EQ(Run.Read("trace.txt").find("freed without being zeroed"), std::string::npos);
  std::filesystem::path Keep = std::filesystem::path(QX_CAPTURE_DIR);
  std::filesystem::create_directories(Keep);
  for (const std::string &Name : ScriptCaptureNames(QX_SECURE_ERASE_SCRIPT)) {
    SCOPED_TRACE(Name);
    ASSERT_TRUE(std::filesystem::exists(Folder / (Name + ".png")));
    std::filesystem::copy_file(Folder / (Name + ".png"), Keep / ((GetParam() ? "sol-" : "") + Name + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}
