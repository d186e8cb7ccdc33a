// The operating-system phase and the S3 resume: the script lines, a whole
// S3 cycle on the default board (sleep with the SMM status codes, resume with
// SMM resident, the boot script replayed at the end of PEI, SMIs served by
// the resident handlers afterwards), and what the summary says of it.
#include "OsPhase.h"
#include "Simulator.h"
#include "SimulatorTestFiles.h"

#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace Host;

namespace {

bool Has(const std::vector<std::string> &Lines, const std::string &Text) {
  return std::any_of(Lines.begin(), Lines.end(), [&](const std::string &L) { return L.find(Text) != std::string::npos; });
}

TEST(OsScriptTest, OsLinesBecomeStepsAndCommentsForTheConsole) {
  std::string Text = "wait 1s\nos out 0xB2 0xF0  # ACPI on\nos in32 0x1830\nos sleep S3\ncapture a\n"
                     "os write32 0xFE010004 0x03050003\nos read16 0xFFFFFFFE\n";
  OsScript Script = TakeOsLines(Text);
  ASSERT_EQ(Script.Steps.size(), 5u);
  EXPECT_EQ(Script.Steps[0].What, OsStep::Kind::Out);
  EXPECT_EQ(Script.Steps[0].Port, 0xB2u);
  EXPECT_EQ(Script.Steps[0].Value, 0xF0u);
  EXPECT_EQ(Script.Steps[0].Text, "out 0xB2 0xF0");
  EXPECT_EQ(Script.Steps[1].Width, 4u);
  EXPECT_EQ(Script.Steps[2].Value, 3u);
  EXPECT_EQ(Script.Steps[2].Line, 4u);
  EXPECT_EQ(Script.Steps[3].What, OsStep::Kind::Write);
  EXPECT_EQ(Script.Steps[3].Address, 0xFE010004u);
  EXPECT_EQ(Script.Steps[3].Width, 4u);
  EXPECT_EQ(Script.Steps[3].Value, 0x03050003u);
  EXPECT_EQ(Script.Steps[4].What, OsStep::Kind::Read);
  EXPECT_EQ(Script.Steps[4].Width, 2u);
  // The console's parser still sees its own lines where they were.
  InputScript Console = ParseInputScript(Text);
  ASSERT_EQ(Console.Steps.size(), 1u);
  EXPECT_EQ(Console.Steps[0].Name, "a");
}

TEST(OsScriptTest, MalformedLinesNameTheirLine) {
  for (const char *Bad : {"os\n", "os fly\n", "os out 0xB2\n", "os out 0x10000 1\n", "os out 0xB2 0x100\n",
                          "os sleep S2\n", "os wait 3h\n", "os aspm 1 2\n", "os in16 zz\n",
                          "os write 0x1000 0x100\n", "os write32 0xFFFFFFFD 0\n", "os read32 0x100000000\n",
                          "os read16\n"}) {
    std::string Text = std::string("# first\n") + Bad;
    try {
      TakeOsLines(Text);
      ADD_FAILURE() << Bad << " was taken";
    } catch (const std::runtime_error &Error) {
      EXPECT_EQ(std::string(Error.what()).rfind("line 2:", 0), 0u) << Error.what();
    }
  }
}

class S3CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-s3-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    Options.Images = QX_IMAGE_DIR;
    Options.Out = Folder / "out";
    Options.Input = QX_S3_SCRIPT;
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }
  std::filesystem::path Folder;
  SimulatorOptions Options;
};

TEST_F(S3CycleTest, SleepResumeReplaysTheBootScriptWithSmmResident) {
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  const BootSummary &Sleep = Result.Boots[0];
  const BootSummary &Resume = Result.Boots[1];

  // The full boot: boot services exited, ACPI on, S3 preparation and entry.
  EXPECT_EQ(Sleep.End.Kind, BootEndKind::SleepS3);
  ASSERT_FALSE(Sleep.OsPhase.empty());
  EXPECT_EQ(Sleep.OsPhase[0], "ExitBootServices: EFI_SUCCESS");
  for (const char *Code : {"smm 0x00000001 0xF0F00000", "smm 0x00000001 0x03078000", "smm 0x00000001 0x03078001"})
    EXPECT_TRUE(Has(Sleep.StatusCodes, Code)) << Code;
  EXPECT_TRUE(Sleep.RuleViolations.empty());

  // The resume: PEI in S3 mode, no DXE, the SMM drivers not started again.
  EXPECT_TRUE(Resume.S3Resume);
  EXPECT_FALSE(Resume.DxeRan);
  EXPECT_TRUE(Resume.SmmDispatched.empty());
  EXPECT_EQ(Resume.End.Kind, BootEndKind::None);
  EXPECT_TRUE(Resume.RuleViolations.empty()) << Resume.RuleViolations.front();
  // Every enable the sleep found is back: global, sleep, APM and TCO (the
  // load's entry for global and APM, the ready-to-lock one for global and
  // TCO, the one recorded at the S3 entry for all).
  EXPECT_TRUE(Has(Resume.Resume, "SMI_EN after replay: 0x00002031"));
  EXPECT_TRUE(Has(Resume.Resume, "SmiEnableRestoreSmm 3;"));
  EXPECT_TRUE(Has(Resume.Resume, "AcpiPowerSmm "));
  // The resume's drive-unlock SMI ran before the operating system: its end of
  // SMI (EOS, bit 1) reads set until the next SMI; the enables hold.
  EXPECT_TRUE(Has(Resume.OsPhase, "in32 0x1830 -> 0x00002033"));
  // The ACPI disable after the resume reached the resident handler through the restored enables.
  EXPECT_TRUE(Has(Resume.OsPhase, "out 0xB2 0xF1"));

  // In the trace: the replay restores the PCI registers of the S3 save table,
  // and after it the link trap raises an SMI that programs the links again.
  const std::string Trace = ReadWholeFile(Options.Out / "trace.txt");
  const size_t Boot2 = Trace.find("== boot 2 ==");
  const size_t Begin = Trace.find("S3 boot script replay begins", Boot2);
  const size_t End = Trace.find("S3 boot script replay ends", Begin);
  ASSERT_NE(End, std::string::npos);
  const std::string Replay = Trace.substr(Begin, End - Begin);
  EXPECT_NE(Replay.find("io.w32 1830 <- 00000021"), std::string::npos) << Replay;
  EXPECT_NE(Replay.find("pci.w32 00:1f.4 004"), std::string::npos) << Replay;
  const std::string After = Trace.substr(End);
  const size_t Trap = After.find("io.w32 2000 <- 00000000");
  ASSERT_NE(Trap, std::string::npos);
  const size_t Smi = After.find("smi hub", Trap);
  ASSERT_NE(Smi, std::string::npos);
  EXPECT_NE(After.find("fe0003ec", Smi), std::string::npos) << "the link programming touches PWRM + 0x3EC";

  // The summary tells the same story.
  const std::string Summary = ReadWholeFile(Options.Out / "summary.txt");
  EXPECT_NE(Summary.find("boot 2: s3 resume, operating system running"), std::string::npos) << Summary;
  EXPECT_NE(Summary.find("  s3 resume:\n    boot script: "), std::string::npos);

  // The drive on SATA port 3 with its user password: unlocked at the full
  // boot, its list handed to SMM once, the restore list taken at
  // SmmReadyToBoot (0:23.0's nine registers and the three of the S3 save
  // table); power lost in S3, unlocked again by the resume's SMI.
  const std::vector<std::string> DrivePassword = Sleep.Section("drive password");
  EXPECT_TRUE(Has(DrivePassword, "SATA port 3: unlocked at boot with the board's password: ok"));
  EXPECT_TRUE(Has(DrivePassword,
                  "drive-password list sent: 1 drive(s) (SATA port 3 on 00:17.0, user password), 0 bridges: status 0x0"));
  EXPECT_TRUE(Has(DrivePassword, "lock box gDrivePasswordS3ListLockBoxGuid: 1"));
  EXPECT_TRUE(Has(DrivePassword,
                  "restore list at SmmReadyToBoot: 12 registers: 00:17.0 009/8 00:17.0 03c/8 00:17.0 010/32 "
                  "00:17.0 014/32 00:17.0 018/32 00:17.0 01c/32 00:17.0 020/32 00:17.0 024/32 00:17.0 004/8 "
                  "00:17.0 090/8 00:17.0 074/16 00:17.0 092/16"));
  EXPECT_TRUE(Has(Resume.Resume, "drive unlock SMI: handled"));
  EXPECT_TRUE(Has(Resume.Resume, "SATA port 3: unlocked, the medium reads"));
  // In the resume's trace, after the replay: ABAR back through 0xCF8/0xCFC
  // (0xCF8 as the resume left it), COMRESET and the commands on port 3.
  const size_t Unlock = After.find("note resume: drive unlock SMI");
  ASSERT_NE(Unlock, std::string::npos);
  const size_t Abar = After.find("pci.w32 00:17.0 024 <- fe200000", Unlock);
  ASSERT_NE(Abar, std::string::npos);
  const size_t Reset = After.find("mmio.w32 fe2002ac <- 00000001", Abar);
  ASSERT_NE(Reset, std::string::npos);
  EXPECT_NE(After.find("mmio.w32 fe2002b8 <- 00000001", Reset), std::string::npos) << "a command issued on port 3";
  EXPECT_NE(After.find("note resume: SATA port 3: unlocked, the medium reads", Reset), std::string::npos);
  // The board's password appears in no trace or summary line, as text or as bytes.
  std::string Password;
  for (const auto &Drive : FindBoard("default")->Devices.SataDrives)
    if (!Drive.UserPassword.empty()) Password = Drive.UserPassword;
  ASSERT_FALSE(Password.empty());
  std::string Bytes;
  for (size_t K = 0; K < 4; K++) {
    char Hex[3];
    std::snprintf(Hex, sizeof Hex, "%02x", uint8_t(Password[K]));
    Bytes = Hex + Bytes;  // a little-endian dword of its first four bytes
  }
  for (const std::string &Text : {Trace, Summary}) {
    EXPECT_EQ(Text.find(Password), std::string::npos);
    EXPECT_EQ(Text.find(Bytes), std::string::npos) << Bytes;
  }
}

// Three sleeps in one run: each resume unlocks the drive again and leaves
// the SMI enables and the BIOS write protection as the sleep found them, so
// that the next sleep raises its SMI (the S3 saves and status codes) and a
// BIOS write enable, written alone, is refused after every resume in both
// BIOS controls (0:31.5 and 0:31.0 0xDC): their lock reads set again.
TEST_F(S3CycleTest, ThreeCyclesKeepTheDriveUnlockedAndTheBiosProtected) {
  Options.Input = QX_S3_THREE_CYCLES_SCRIPT;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 4u);
  for (size_t K = 0; K < 4; K++) {
    SCOPED_TRACE("boot " + std::to_string(K + 1));
    const BootSummary &Boot = Result.Boots[K];
    EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
    const auto Refused = std::count_if(Boot.OsPhase.begin(), Boot.OsPhase.end(), [](const std::string &Line) {
      return Line.find("in 0xCFC -> 0x22") != std::string::npos;
    });
    EXPECT_EQ(Refused, 2) << "the lock and SMM-only writes set, the write enable taken back, in 0:31.5 and 0:31.0";
    EXPECT_EQ(Boot.End.Kind, K < 3 ? BootEndKind::SleepS3 : BootEndKind::None);
    if (K < 3) {
      for (const char *Code : {"smm 0x00000001 0x03078000", "smm 0x00000001 0x03078001"})
        EXPECT_TRUE(Has(Boot.StatusCodes, Code)) << Code;
    }
    if (K == 0) continue;
    EXPECT_TRUE(Boot.S3Resume);
    EXPECT_TRUE(Has(Boot.Resume, "SMI_EN after replay: 0x00002031"));
    // The S3 saves of the sleep before it are in the replayed script, once.
    EXPECT_TRUE(Has(Boot.Resume, "AcpiPowerSmm 6;"));
    EXPECT_TRUE(Has(Boot.Resume, "drive unlock SMI: handled"));
    EXPECT_TRUE(Has(Boot.Resume, "SATA port 3: unlocked, the medium reads"));
    EXPECT_TRUE(Has(Boot.OsPhase, "in32 0x1830 -> 0x00002033"));
  }
  const std::string Summary = ReadWholeFile(Options.Out / "summary.txt");
  EXPECT_EQ(Summary.find("locked, the medium refuses reads"), std::string::npos) << Summary;
}

// Every resume relocates the processors again, as the full boot did: the
// resume's summary lists them, each with the full boot's SMBASE and SMRR
// (valid, over TSEG), and the SMRAM protection holds, on both boards. SMRR
// is valid before the boot script runs, not only after the resume's SMIs.
class S3ResumeCpusTest : public S3CycleTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(S3ResumeCpusTest, EveryResumeRelocatesTheProcessorsWithTheFullBootsSmrr) {
  Options.Board = GetParam();
  Options.Input = QX_S3_THREE_CYCLES_SCRIPT;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 4u);
  const std::vector<std::string> Full = Result.Boots[0].Section("smm cpus");
  ASSERT_EQ(Full.size(), 4u);
  for (const std::string &Cpu : Full) EXPECT_NE(Cpu.find("/0xFF800800"), std::string::npos) << Cpu;
  for (size_t K = 1; K < 4; K++) {
    SCOPED_TRACE("boot " + std::to_string(K + 1));
    EXPECT_TRUE(Result.Boots[K].S3Resume);
    EXPECT_EQ(Result.Boots[K].Section("smm cpus"), Full);
    EXPECT_TRUE(Result.Boots[K].RuleViolations.empty()) << Result.Boots[K].RuleViolations.front();
  }
  // The trace: each resume writes SMRR on every processor (the relocation
  // without the valid bit, the first SMI with it) before its boot script runs.
  const std::string Trace = ReadWholeFile(Options.Out / "trace.txt");
  auto Count = [&](const std::string &Text, size_t From, size_t To) {
    size_t N = 0;
    for (size_t At = Trace.find(Text, From); At < To; At = Trace.find(Text, At + 1)) N++;
    return N;
  };
  for (size_t K = 2; K <= 4; K++) {
    const size_t Boot = Trace.find("== boot " + std::to_string(K) + " ==");
    const size_t Replay = Trace.find("S3 boot script replay begins", Boot);
    ASSERT_NE(Replay, std::string::npos);
    EXPECT_EQ(Count("msr.w 000001f3 <- 00000000ff800000", Boot, Replay), 4u) << "boot " << K;
    EXPECT_EQ(Count("msr.w 000001f3 <- 00000000ff800800", Boot, Replay), 4u) << "boot " << K;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, S3ResumeCpusTest, ::testing::Values("default", "lowpower"));

// The operating system turns the asynchronous BIOS-write SMI off (0:31.5
// 0xDC bit 11; the lock, bit 1, and SMM-only writes, bit 5, stay: 0x822 ->
// 0x022) and sleeps. The resume's boot script puts the full boot's
// registration back (0x822): more protection than the sleep found, not a
// fault. No rule is broken.
class S3BiosControlTest : public S3CycleTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(S3BiosControlTest, TheOsTurningTheAsynchronousSmiOffBeforeS3IsNoFault) {
  Options.Board = GetParam();
  const std::filesystem::path Script = Folder / "async-off.txt";
  std::filesystem::create_directories(Folder);
  std::ofstream(Script) << "os out 0xB2 0xF0\n"
                           "os out32 0xCF8 0x8000FDDC\nos out32 0xCFC 0\nos in32 0xCFC\n"
                           "os sleep S3\n"
                           "os out32 0xCF8 0x8000FDDC\nos in32 0xCFC\n";
  Options.Input = Script;
  SimulatorResult Result = RunSimulator(Options);
  EXPECT_TRUE(Result.Problems.empty());
  ASSERT_EQ(Result.Boots.size(), 2u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::SleepS3);
  EXPECT_TRUE(Has(Result.Boots[0].OsPhase, "in32 0xCFC -> 0x00000022"));
  EXPECT_TRUE(Result.Boots[1].S3Resume);
  EXPECT_TRUE(Has(Result.Boots[1].OsPhase, "in32 0xCFC -> 0x00000822"));
  for (const BootSummary &Boot : Result.Boots)
    EXPECT_TRUE(Boot.RuleViolations.empty()) << "boot " << Boot.Number << ": " << Boot.RuleViolations.front();
}

INSTANTIATE_TEST_SUITE_P(Boards, S3BiosControlTest, ::testing::Values("default", "lowpower"));

// The power button belongs to the operating system while ACPI is on: the
// press stays latched, and the ACPI disable's SMI finds it and powers the
// machine off. The next boot is a full one and the script goes on there; its
// press, with ACPI off, powers off at once.
TEST_F(S3CycleTest, PowerButtonAfterAcpiDisableTurnsTheMachineOff) {
  const std::filesystem::path Script = Folder / "button.txt";
  std::filesystem::create_directories(Folder);
  std::ofstream(Script) << "os out 0xB2 0xF0\nos power-button\nos out 0xB2 0xF1\nos power-button\nos wait 1ms\n";
  Options.Input = Script;
  Options.MaxBoots = 2;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::Shutdown);
  EXPECT_EQ(Result.Boots[0].OsPhase.back(), "line 3: out 0xB2 0xF1");
  EXPECT_FALSE(Result.Boots[1].S3Resume);
  EXPECT_TRUE(Result.Boots[1].DxeRan);
  EXPECT_EQ(Result.Boots[1].End.Kind, BootEndKind::Shutdown);
  EXPECT_EQ(Result.Boots[1].OsPhase, (std::vector<std::string>{"ExitBootServices: EFI_SUCCESS", "line 4: power-button"}));
}

// Boot 1's first zero write programs the links; the second one before the sleep does nothing.
TEST_F(S3CycleTest, TheLinkTrapProgramsOncePerS3Cycle) {
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_GE(Result.Boots.size(), 1u);
  const std::string Trace = ReadWholeFile(Options.Out / "trace.txt");
  const size_t Boot2 = Trace.find("== boot 2 ==");
  size_t Programs = 0;
  for (size_t At = Trace.find("mmio.w32 fe0003ec"); At < Boot2; At = Trace.find("mmio.w32 fe0003ec", At + 1)) Programs++;
  // One programming writes PWRM + 0x3EC twice (the LTR override on, then off with no port lacking LTR).
  EXPECT_EQ(Programs, 2u);
}

// The default board with a hot-plug root port (0:28.0) and a device below it
// (the boot-device selection gives the port bus 2).
BoardDescription HotPlugBoard() {
  BoardDescription Board = *FindBoard("default");
  Board.Name = "default with a hot-plug root port";
  // Without the add-in cards, whose ports would take buses 2 and 3 first.
  Board.Devices.AddInCards.clear();
  const uint8_t Controllers[] = {PchPid::kRootPortController0, PchPid::kRootPortController1,
                                 PchPid::kRootPortController2, PchPid::kRootPortController3,
                                 PchPid::kRootPortController4, PchPid::kRootPortController5};
  for (size_t I = 0; I < 6; I++) {
    const uint32_t First = I % 2 ? 4 : 0;
    uint32_t Strap = 0;
    for (uint32_t N = 0; N < 4; N++) Strap |= (First + N) << (4 * N);
    Board.Hub.Sideband.push_back({Controllers[I], PchRootPortRegs::kControllerStrap, Strap});
  }
  PciFunctionSpec Port{"rp0", 28, 0, 0x8086, 0xA290, 0x060400};
  Port.MultiFunction = true;
  PciFunctionSpec Below{"nic", 0, 0, 0x8086, 0x1539, 0x020000};
  Port.Below = {Below};
  PcieCapabilities Caps;
  Caps.SlotCaps = PchRootPortRegs::kSlotHotPlugCapable;
  Caps.Ltr = false;
  Board.Devices.RootPorts.push_back({Port, Caps, PcieCapabilities{}});
  return Board;
}

// The boot script keeps the port's hot-plug SMI enable and the link-power
// request's ASPM bytes, and the replay puts them back after the resume.
TEST_F(S3CycleTest, ReplayRestoresTheRootPortAndItsAspm) {
  Options.Description = HotPlugBoard();
  const std::filesystem::path Script = Folder / "aspm.txt";
  std::filesystem::create_directories(Folder);
  std::ofstream(Script) << "os aspm 0x1C 0 0x0A\nos sleep S3\nos in32 0x1830\n";
  Options.Input = Script;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  const std::string Summary = ReadWholeFile(Options.Out / "summary.txt");
  EXPECT_TRUE(Has(Result.Boots[1].Resume, "ChipsetInitSmm 1;")) << Summary;
  EXPECT_TRUE(Has(Result.Boots[1].Resume, "LinkPowerSmm ")) << Summary;
  const std::string Trace = ReadWholeFile(Options.Out / "trace.txt");
  const size_t Begin = Trace.find("S3 boot script replay begins", Trace.find("== boot 2 =="));
  const std::string Replay = Trace.substr(Begin, Trace.find("S3 boot script replay ends", Begin) - Begin);
  for (const char *Write : {"pci.w32 00:1c.0 0d8 <- 00000002",  // the hot-plug SMI enable
                            "pci.w8 00:1c.0 050 <- 02",          // the port's ASPM (L1)
                            "pci.w8 00:1c.0 019 <- 02", "pci.w8 00:1c.0 01a <- 02",  // the bus below reachable
                            "pci.w8 02:00.0 050 <- 02"})         // the device's ASPM
    EXPECT_NE(Replay.find(Write), std::string::npos) << Write << "\n" << Replay;
  EXPECT_TRUE(Result.Boots[1].RuleViolations.empty());
}

// Nine sleeps in a row, each after a link-power request and the links'
// programming: every sleep records its S3 saves and the request's entries
// again, and the store keeps one copy of each, so every resume replays as
// many entries as the first, with the root port's ASPM still among them.
TEST_F(S3CycleTest, ManySleepsReplayNoMoreThanOne) {
  Options.Description = HotPlugBoard();
  const std::filesystem::path Script = Folder / "sleeps.txt";
  std::filesystem::create_directories(Folder);
  {
    std::ofstream Out(Script);
    Out << "os out 0xB2 0xF0\n";
    for (int K = 0; K < 9; K++) Out << "os aspm 0x1C 0 0x0A\nos link-trap 0\nos sleep S3\n";
    Out << "os in32 0x1830\n";
  }
  Options.Input = Script;
  Options.MaxBoots = 10;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 10u);
  const std::vector<std::string> First = Result.Boots[1].Resume;
  ASSERT_GE(First.size(), 2u);
  EXPECT_NE(First[1].find("AcpiPowerSmm 6;"), std::string::npos) << First[1];
  EXPECT_NE(First[1].find("LinkPowerSmm 4;"), std::string::npos) << First[1];
  for (size_t K = 1; K < 10; K++) {
    SCOPED_TRACE("boot " + std::to_string(K + 1));
    EXPECT_TRUE(Result.Boots[K].S3Resume);
    ASSERT_GE(Result.Boots[K].Resume.size(), 3u);
    EXPECT_EQ(Result.Boots[K].Resume[0], First[0]);  // the entries replayed
    EXPECT_EQ(Result.Boots[K].Resume[1], First[1]);  // by module
    EXPECT_EQ(Result.Boots[K].Resume[2], "SMI_EN after replay: 0x00002031");
    EXPECT_TRUE(Result.Boots[K].RuleViolations.empty()) << Result.Boots[K].RuleViolations.front();
  }
  const std::string Trace = ReadWholeFile(Options.Out / "trace.txt");
  const size_t Begin = Trace.find("S3 boot script replay begins", Trace.find("== boot 10 =="));
  const std::string Replay = Trace.substr(Begin, Trace.find("S3 boot script replay ends", Begin) - Begin);
  for (const char *Write : {"pci.w8 00:1c.0 050 <- 02", "pci.w8 02:00.0 050 <- 02", "io.w32 1830 <- 00002031"})
    EXPECT_NE(Replay.find(Write), std::string::npos) << Write << "\n" << Replay;
}

}  // namespace
