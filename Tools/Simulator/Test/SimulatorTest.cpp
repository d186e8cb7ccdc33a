// The simulator command: boots, resets followed with kept state, output files,
// the DXE phase's consoles and font, input scripts and screen captures.
#include "Simulator.h"
#include "SimulatorTestFiles.h"
#include <QxTestFixtures.h>

#include <Devices/Cpu/Tpm.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Guid/FactoryData.h>
#include <Guid/GlobalVariable.h>
#include <Guid/MemoryTrainingData.h>
#include <IndustryStandard/SmBios.h>
#include <StateFiles.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace Host;

namespace {

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-sim-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    WriteResetBootImages(Folder / "images", QX_IMAGE_DIR);
    Options.Images = Folder / "images";
    Options.WithTestFixtures = true;
    Options.State = Folder / "state";
    Options.Out = Folder / "out";
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  static void PutTarget(Machine &M, UINT8 Resets) {
    M.variables().Put(QX_TEST_RESET_TARGET_NAME, gQxTestVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {Resets});
  }
  static std::string Code(UINT8 Boots, bool SawVolatile, bool SawTarget) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), "8:%02x", QX_TEST_RESET_POST_CODE(Boots, SawVolatile, SawTarget));
    return Text;
  }

  std::filesystem::path Folder;
  SimulatorOptions Options;
};

TEST_F(SimulatorTest, AResetEndsTheBootAndTheNextBootKeepsNonVolatileState) {
  Options.Prepare = [](Machine &M) {
    PutTarget(M, 1);
    M.variables().Put(QX_TEST_VOLATILE_MARK_NAME, gQxTestVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset);
  EXPECT_EQ(Result.Boots[0].PostCodes, std::vector<std::string>{Code(0, true, true)});
  // The second boot sees the non-volatile variable and the CMOS count, not the volatile mark.
  EXPECT_EQ(Result.Boots[1].End.Kind, BootEndKind::None);
  EXPECT_EQ(Result.Boots[1].PostCodes, std::vector<std::string>{Code(1, false, true)});
  std::vector<std::string> Dispatched;
  for (const auto &Record : Result.Boots[1].Dispatched) Dispatched.push_back(Record.Name);
  std::vector<std::string> Expected = DefaultPlatformStandInOrder();
  Expected.insert(Expected.end(), {"QxTestMemoryPeim", "QxTestResetPeim"});
  EXPECT_EQ(Dispatched, Expected);
  EXPECT_EQ(Result.Boots[1].Ppis.back(), "EndOfPei by core");
  EXPECT_EQ(Result.Boots[1].Hobs.front(), "handoff 56");

  std::ifstream Summary(Folder / "out" / "summary.txt");
  std::stringstream Text;
  Text << Summary.rdbuf();
  EXPECT_NE(Text.str().find("boots: 2"), std::string::npos);
  EXPECT_NE(Text.str().find("boot 1: cold-reset"), std::string::npos) << Text.str();
  EXPECT_TRUE(std::filesystem::exists(Folder / "out" / "trace.txt"));

  // A second run starts from the saved state: CMOS says two boots were seen.
  Options.Prepare = nullptr;
  Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].PostCodes, std::vector<std::string>{Code(2, false, true)});
}

TEST_F(SimulatorTest, ResetsAreFollowedOnlyUpToTheBound) {
  Options.MaxBoots = 3;
  Options.Prepare = [](Machine &M) { PutTarget(M, 10); };
  // An earlier run's screens, captures and SMBIOS dump: a run whose boots
  // all end in a reset writes none of them, so none may be left to pass as its own.
  std::filesystem::create_directories(Folder / "out");
  std::ofstream(Folder / "script.txt") << "wait 100ms\ncapture menu\n";
  Options.Input = Folder / "script.txt";
  const char *Earlier[] = {"screen.png", "screen.txt", "menu.png", "menu.txt", "smbios.bin"};
  for (const char *Name : Earlier) std::ofstream(Folder / "out" / Name) << "an earlier run's";
  std::ofstream(Folder / "out" / "other.png") << "not this run's to delete";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 3u);
  for (const BootSummary &Boot : Result.Boots) EXPECT_EQ(Boot.End.Kind, BootEndKind::ColdReset);
  for (const char *Name : Earlier) EXPECT_FALSE(std::filesystem::exists(Folder / "out" / Name)) << Name;
  EXPECT_TRUE(std::filesystem::exists(Folder / "out" / "other.png"));
}

// A trace that stops early must say so; --full-trace must hold every event,
// however many pass through memory between two writes to its file.
TEST_F(SimulatorTest, FullTraceKeepsEveryEventAndACappedTraceCountsWhatItDropped) {
  Options.Prepare = [](Machine &M) { PutTarget(M, 1); };
  auto Boots = [&](const std::string &Text) {
    std::vector<std::vector<std::string>> Lines;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) {
      if (Line.rfind("== boot ", 0) == 0) Lines.emplace_back();
      else if (!Lines.empty()) Lines.back().push_back(Line);
    }
    return Lines;
  };
  Options.FullTrace = true;
  Options.TraceCap = 3;
  SimulatorResult Full = RunSimulator(Options);
  const auto FullBoots = Boots(ReadWholeFile(Folder / "out" / "trace.txt"));
  std::filesystem::remove_all(Folder / "state");

  Options.FullTrace = false;
  SimulatorResult Capped = RunSimulator(Options);
  const std::string CappedText = ReadWholeFile(Folder / "out" / "trace.txt");
  const auto CappedBoots = Boots(CappedText);
  ASSERT_EQ(Full.Boots.size(), 2u);
  ASSERT_EQ(FullBoots.size(), 2u);
  ASSERT_EQ(CappedBoots.size(), 2u);
  for (size_t Boot = 0; Boot < 2; Boot++) {
    EXPECT_EQ(Full.Boots[Boot].TraceDropped, 0u);
    size_t Dropped = Capped.Boots[Boot].TraceDropped;
    EXPECT_GT(Dropped, 0u);
    // The capped trace keeps the events before the cap and a note of the rest;
    // the full trace has them all, in the same order.
    // (The cap counts over the run: the first boot keeps three, the second none.)
    const auto &Kept = CappedBoots[Boot];
    const size_t Events = Boot == 0 ? 3 : 0;
    ASSERT_EQ(Kept.size(), Events + 1) << CappedText;
    EXPECT_EQ(Kept.back(), "note " + std::to_string(Dropped) +
                               " trace events of this boot dropped: the trace keeps at most 3 (--full-trace keeps every one)");
    // The full trace also holds the reset that ended the boot before, recorded between the two.
    const size_t Between = Boot == 0 ? 0 : 1;
    if (Between != 0) EXPECT_EQ(FullBoots[Boot][0], "reset cold boot 2");
    ASSERT_EQ(FullBoots[Boot].size(), Between + Events + Dropped);
    EXPECT_TRUE(std::equal(Kept.begin(), Kept.begin() + Events, FullBoots[Boot].begin() + Between));
  }
}

TEST_F(SimulatorTest, UnknownBoardIsRefused) {
  Options.Board = "no-such-board";
  EXPECT_THROW(RunSimulator(Options), std::runtime_error);
}

void AddDescriptor(const std::filesystem::path &Folder, const char *Name, const char *Type, const char *Guid) {
  std::ofstream(Folder / (std::string(Name) + ".module"))
      << "name=" << Name << "\ntype=" << Type << "\nguid=" << Guid << "\nentry=x\n"
      << "image=" << (std::filesystem::path(QX_IMAGE_DIR) / (std::string(Name) + ".so")).string() << "\n";
}

TEST_F(SimulatorTest, DxePhaseRunsDxeAndSmmImagesAfterPei) {
  AddDescriptor(Folder / "images", "QxTestDxeDriver", "DXE_DRIVER", "3c8e5a41-7d2f-4b19-9e6a-215d840fc371");
  AddDescriptor(Folder / "images", "QxTestSmmDriver", "DXE_SMM_DRIVER", "8f14b2d7-52c6-4e0a-a39d-6b07e1482c95");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None);
  ASSERT_TRUE(Boot.DxeRan);
  ASSERT_EQ(Boot.DxeDispatched.size(), 1u);
  EXPECT_EQ(Boot.DxeDispatched[0].Name, "QxTestDxeDriver");
  EXPECT_EQ(Boot.DxeDispatched[0].Status, EFI_SUCCESS);
  ASSERT_EQ(Boot.SmmDispatched.size(), 1u);
  EXPECT_EQ(Boot.SmmDispatched[0].Status, EFI_SUCCESS);
  // The fixture's root handler and the platform's EC alert fan-out.
  EXPECT_EQ(Boot.RootSmiHandlers, 2u);
  // The DXE fixture's EndOfDxe notify raised a software SMI; the SMM handler answered on port 0x80.
  EXPECT_NE(std::find(Boot.PostCodes.begin(), Boot.PostCodes.end(), "8:a5"), Boot.PostCodes.end())
      << ::testing::PrintToString(Boot.PostCodes);
  EXPECT_EQ(Boot.BdsOutcome, "no boot option");
  std::string Text = SummaryText(Options, Result);
  EXPECT_NE(Text.find("end of DXE (no boot option)"), std::string::npos) << Text;
  EXPECT_NE(Text.find("SmmCommunication x1"), std::string::npos) << Text;
  EXPECT_NE(Text.find("type 127"), std::string::npos) << Text;
}

TEST_F(SimulatorTest, TestFixturesRunOnlyWhenAsked) {
  AddDescriptor(Folder / "images", "QxTestDxeDriver", "DXE_DRIVER", "3c8e5a41-7d2f-4b19-9e6a-215d840fc371");
  Options.WithTestFixtures = false;
  Options.MaxBoots = 1;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].Dispatched.size(), DefaultPlatformStandInOrder().size());
  // Only the memory fixture asked for: PEI hands off, and DXE runs without the DXE fixture.
  Options.WithTestFixtures = true;
  Options.TestFixtures = {"QxTestMemoryPeim"};
  Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].Dispatched.size(), DefaultPlatformStandInOrder().size() + 1);
  EXPECT_TRUE(Result.Boots[0].DxeRan);
  EXPECT_TRUE(Result.Boots[0].DxeDispatched.empty());
}

// A descriptor of the build's image folder, copied with its image path made absolute.
void CopyDescriptor(const std::filesystem::path &Folder, const std::string &Name) {
  std::ifstream In(std::filesystem::path(QX_IMAGE_DIR) / (Name + ".module"));
  ASSERT_TRUE(In) << Name << " was not built";
  std::ofstream Out(Folder / (Name + ".module"));
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("image=", 0) == 0) Line = "image=" + (std::filesystem::path(QX_IMAGE_DIR) / Line.substr(6)).string();
    Out << Line << "\n";
  }
}

// The system's silicon-init PEIM in the platform's PEI, without the test
// fixtures (the folder's reset PEIM, which resets the machine, goes too).
void BootSiliconInitAlone(const std::filesystem::path &Images, SimulatorOptions &Options) {
  std::filesystem::remove(Images / "QxTestResetPeim.module");
  CopyDescriptor(Images, "SiliconInitPei");
  Options.WithTestFixtures = false;
}

const char *const kSystemDxe[] = {"ConfigPagesDxe", "FormPanelDxe", "PlatformIdentityDxe"};
// In dispatch order: the processor layer alone first (the others wait for the
// SMM CPU protocol it completes), the drivers that wait for the dispatcher's
// protocols last.
const char *const kSystemSmm[] = {"SmmProcessorSmm",       "ChipsetSmiDispatchSmm", "CpuSettingSmm",    "EcValueSmm",
                                  "PlatformBdsTableSmm",   "PlatformTable2Smm", "PlatformTableSmm",
                                  "PowerLossPolicySmm",    "ResetServiceSmm",   "SerialEventSmm",
                                  "SioHookSmm",            "VideoSettingSmm",   "AcpiPowerSmm",
                                  "ChipsetInitSmm",        "GraphicsSettingSmm", "LinkPowerSmm",
                                  "SleepLedSmm",           "SmiEnableRestoreSmm"};

std::string Statuses(const std::vector<DxeCore::DispatchRecord> &Records) {
  std::string Text;
  for (const auto &Record : Records)
    Text += Record.Name + (Record.Status == EFI_SUCCESS ? "=ok " : "=" + std::to_string(Record.Status & 0xFF) + " ");
  return Text;
}

class SystemModulesTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    for (const char *Name : kSystemDxe) CopyDescriptor(Folder / "images", Name);
    for (const char *Name : kSystemSmm) CopyDescriptor(Folder / "images", Name);
    Options.TestFixtures = {"QxTestMemoryPeim"};
  }
};

// The default board's DXE phase: the identity driver finds its stand-ins and
// the board's factory data, its records are in the summary and in a dump
// dmidecode reads; the platform SMM drivers all load, the chipset's SMI
// dispatcher first.
TEST_F(SystemModulesTest, DefaultBoardRunsTheSystemsDxeAndSmmModules) {
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  ASSERT_TRUE(Boot.DxeRan);
  EXPECT_EQ(Statuses(Boot.DxeDispatched), "ConfigPagesDxe=ok FormPanelDxe=ok PlatformIdentityDxe=ok ");
  std::string Smm;
  for (const char *Name : kSystemSmm) Smm += std::string(Name) + "=ok ";
  EXPECT_EQ(Statuses(Boot.SmmDispatched), Smm);

  const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  for (const char *Line : {"    type 1 handle 0x0001 ", "      string 2: QX Desk 600\n", "      string 4: QXSIM00001\n",
                           "    type 2 handle 0x0002 ", "      string 2: 8054\n", "    type 11 handle 0x0004 ",
                           "      string 1: FBYTE#SIMFEATURES;\n", "    type 13 handle 0x0005 ",
                           "    type 10 handle 0x0006 length 0x06: 83 01\n      string 1: 64 MB\n",
                           "    type 127 handle 0x0012 ", "FastBootQuery x1", "AudioAlert x1", "UuidGenerator x1",
                           "SetupDynamicString x1", "HiiDatabase x1", "SmbiosIdentityDone x1",
                           "smm dispatched: SmmProcessorSmm=EFI_SUCCESS ChipsetSmiDispatchSmm=EFI_SUCCESS CpuSettingSmm=EFI_SUCCESS EcValueSmm=EFI_SUCCESS",
                           "  smm cpus:\n    cpu0 apic 0x0: SMBASE ",
                           "  settings:\n    \"Turbo-boost\" at \\Advanced\\System Options: \"Disable\" | \"Enable\"; offered\n",
                           "    \"Video Memory Size\" at \\Advanced\\GFX: \"32 MB\" | \"64 MB\" | \"128 MB\" | \"256 MB\" | "
                           "\"512 MB\"; offered\n"})
    EXPECT_NE(Summary.find(Line), std::string::npos) << Line << "\n" << Summary;

  // The dump: an entry point whose bytes sum to zero and that points at the table at 0x20.
  const std::string Dump = ReadWholeFile(Folder / "out" / kSmbiosDump);
  ASSERT_EQ(std::vector<uint8_t>(Dump.begin(), Dump.end()), Boot.SmbiosDump);
  ASSERT_GT(Dump.size(), 0x20u + 4);
  EXPECT_EQ(Dump.substr(0, 5), "_SM3_");
  UINT8 Sum = 0;
  for (size_t K = 0; K < sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT); ++K) Sum += UINT8(Dump[K]);
  EXPECT_EQ(Sum, 0);
  EXPECT_EQ(Dump[0x20], 0) << "type 0 first";

  const char *Dmidecode = "/usr/sbin/dmidecode";
  if (access(Dmidecode, X_OK) != 0) GTEST_SKIP() << "dmidecode is not installed";
  std::string Text;
  const std::string Command =
      std::string(Dmidecode) + " --from-dump '" + (Folder / "out" / kSmbiosDump).string() + "' 2>&1";
  if (FILE *Pipe = popen(Command.c_str(), "r")) {
    char Buffer[4096];
    for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Text.append(Buffer, Got);
    pclose(Pipe);
  }
  for (const char *Line : {"SMBIOS 3.2.0 present.", "\tSerial Number: QXSIM00001", "\tProduct Name: QX Desk 600",
                           "\tUUID: 51d0c0de-6000-4001-8000-514d00000001", "\tAsset Tag: SIM-ASSET-0001",
                           "\tString 2: BUILDID#QXSIM#001;", "On Board Device Information\n\tType: Video\n\tStatus: Enabled\n"
                           "\tDescription: 64 MB\n", "End Of Table"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
  for (const char *Bad : {"<TRUNCATED>", "Invalid", "wrong", "<BAD INDEX>", "OUT OF SPEC"})
    EXPECT_EQ(Text.find(Bad), std::string::npos) << Bad << "\n" << Text;
}

// The warning drivers on the default board with every fault the run can set
// up: a chassis fan that does not turn, the cover opened since the last
// start, a thermal shutdown before this boot. Each is reported, the monitor
// arms the hood, and an unknown fault is refused.
TEST_F(SystemModulesTest, WarningDriversReportTheFaultsSetUpOnTheEc) {
  for (const char *Name : {"CoverAlertDxe", "FanCheckDxe", "ThermalNoticeDxe", "HwMonitorSmm"})
    CopyDescriptor(Folder / "images", Name);
  Options.Faults = {"fan-missing", "cover-opened", "thermal-shutdown"};
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  for (const char *Line : {"HwMonitorSmm=EFI_SUCCESS", "    dxe 0x80000002 0xF0AAAA01\n", "    dxe 0x80000002 0xF0AAAA07\n",
                           "    dxe 0x80000002 0xF0A9A900\n    dxe 0x00000002 0x00061000\n",
                           "    fans: slot 0 CPU tach 0x0A80; slot 1 chassis tach 0x0000 FAILED; slot 2 none; "
                           "slot 3 power supply tach 0x0910;\n",
                           "    cover: mode 1 (notify), sensor installed, lock open; hood monitor (PCD 327) on; last opening ",
                           "    thermal-shutdown flag (Super-I/O 0x1B bit 0): 0\n",
                           "length 0x0F: FF FF A6 00 00 00 00 00 00 80 01\n      string 1: Chassis Fan\n",
                           "length 0x09: 01 "})
    EXPECT_NE(Summary.find(Line), std::string::npos) << Line << "\n" << Summary;

  Options.Faults = {"fan-stolen"};
  EXPECT_THROW(RunSimulator(Options), std::runtime_error);
}

// A TXT wake error set up before the first boot (a reset while a measured
// environment ran). The board's policy gives no BIOS ACM, so the memory
// scrub cannot run: PEI stops over the locked memory, and the summary names
// the error code and the post code left on the port. Only a scrub clears the
// wake error, so the next boot (after the power cycle a hang takes) stops
// the same way.
TEST_F(SimulatorTest, TxtWakeErrorStopsEveryBootInPeiAndSaysWhy) {
  BootSiliconInitAlone(Folder / "images", Options);
  Options.Faults = {"txt-wake-error"};
  Options.MaxBoots = 2;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  for (const BootSummary &Boot : Result.Boots) {
    EXPECT_EQ(Boot.End.Kind, BootEndKind::Hang);
    EXPECT_FALSE(Boot.DxeRan);
    ASSERT_FALSE(Boot.PostCodes.empty());
    EXPECT_EQ(Boot.PostCodes.back(), "16:0ca0");
    EXPECT_EQ(Boot.PeiErrorCodes, std::vector<std::string>{"pei 0x90000002 0x00011008"});
  }
  const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  const std::string Stop = "  stopped in PEI: error code pei 0x90000002 0x00011008, post code 16:0ca0\n";
  size_t Stops = 0;
  for (size_t At = Summary.find(Stop); At != std::string::npos; At = Summary.find(Stop, At + 1)) Stops++;
  EXPECT_EQ(Stops, 2u) << Summary;
}

// A memory code that stops with an error (here the low-power board's DRAM
// echoes two bits for one CA pattern: the command training fails) installs
// no permanent memory. The PEI core cannot hand off without it: the boot
// ends stuck in PEI, in the core's dead loop, with no end of PEI, no DXE
// image run and no OS hand-off, and the summary says why and that the flow
// did not complete. Without the DXE phase (--no-dxe) the same: such a PEI
// never reaches its end.
TEST_F(SimulatorTest, AMemoryInitThatFailsEndsTheBootStuckInPei) {
  BoardDescription Faulty = *FindBoard("lowpower");
  Faulty.Memory.Models.CaDoubleEcho = {{1, 5}};
  Options.Board = Faulty.Name;
  Options.Description = Faulty;
  Options.Images = QX_IMAGE_DIR;
  Options.WithTestFixtures = false;
  Options.MaxBoots = 1;
  for (bool Dxe : {true, false}) {
    SCOPED_TRACE(Dxe ? "with DXE" : "--no-dxe");
    Options.RunDxe = Dxe;
    SimulatorResult Result = RunSimulator(Options);
    ASSERT_EQ(Result.Boots.size(), 1u);
    const BootSummary &Boot = Result.Boots[0];
    EXPECT_EQ(Boot.End.Kind, BootEndKind::Hang) << Boot.End.Reason;
    EXPECT_TRUE(Boot.PeiWithoutMemory);
    EXPECT_FALSE(Boot.DxeRan);
    EXPECT_TRUE(Boot.DxeDispatched.empty());
    EXPECT_EQ(Boot.BdsOutcome, "");
    for (const std::string &Ppi : Boot.Ppis) {
      EXPECT_EQ(Ppi.rfind("MemoryDiscovered", 0), std::string::npos) << Ppi;
      EXPECT_EQ(Ppi.rfind("EndOfPei", 0), std::string::npos) << Ppi;
    }
    EXPECT_EQ(StuckEnd(Result), "boot 1 stuck in PEI with no permanent memory installed: hang (dead loop)");
    ASSERT_FALSE(Boot.PeiErrorCodes.empty());
    ASSERT_FALSE(Boot.PostCodes.empty());
    const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
    EXPECT_NE(Summary.find("\n  stopped in PEI: no permanent memory installed, error code " + Boot.PeiErrorCodes.back() +
                           ", post code " + Boot.PostCodes.back() + "\n"),
              std::string::npos)
        << Summary;
    EXPECT_EQ(Summary.find("OS hand-off"), std::string::npos) << Summary;
    const std::vector<std::string> Memory = Boot.Section("memory");
    ASSERT_FALSE(Memory.empty());
    EXPECT_EQ(Memory[0].rfind("cold flow stopped: no memory installed; TOLUD ", 0), 0u) << Memory[0];
    EXPECT_NE(ReadWholeFile(Folder / "out" / "trace.txt")
                  .find("PEI dispatch ended with no permanent memory installed: no hand-off, the core stops here"),
              std::string::npos);
  }
}

// An S3 resume needs its memory installed too: with the platform's training
// record lost after the full boot, the resume's memory code cannot restore
// the DRAM and installs nothing. The resume stops in PEI: no boot-script
// replay, and the operating system's lines after the sleep never run.
TEST_F(SimulatorTest, AnS3ResumeWhoseMemoryInitCannotRestoreEndsStuckInPei) {
  Options.Images = QX_IMAGE_DIR;
  Options.WithTestFixtures = false;
  Options.MaxBoots = 2;
  std::ofstream(Folder / "s3.txt") << "os sleep S3\nos in32 0x1830\n";
  Options.Input = Folder / "s3.txt";
  Options.PrepareBds = [](DxeCore &) { MemoryBoard::Current()->StoreRecord(nullptr, 0); };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 2u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::SleepS3);
  const BootSummary &Resume = Result.Boots[1];
  EXPECT_TRUE(Resume.S3Resume);
  EXPECT_EQ(Resume.End.Kind, BootEndKind::Hang) << Resume.End.Reason;
  EXPECT_TRUE(Resume.PeiWithoutMemory);
  EXPECT_EQ(Resume.Resume, std::vector<std::string>{});
  EXPECT_EQ(Resume.OsPhase, std::vector<std::string>{});
  EXPECT_EQ(StuckEnd(Result), "boot 2 stuck in PEI with no permanent memory installed: hang (dead loop)");
  EXPECT_NE(ReadWholeFile(Folder / "out" / "summary.txt").find("\nboot 2: s3 resume, hang (dead loop)\n  stopped in PEI: no permanent memory installed, "),
            std::string::npos);
}

// A TPM that never reports a valid access register leaves it unknown whether
// a measured launch ran: the processor halts in PEI, and the summary names
// the time-out's error code and post code.
TEST_F(SimulatorTest, SilentTpmHaltsInPeiAndSaysWhy) {
  BootSiliconInitAlone(Folder / "images", Options);
  Options.MaxBoots = 1;
  Options.Prepare = [](Machine &M) {
    Device *Tpm = M.router().MmioOwner(AddressMap::kTpmBase);
    ASSERT_TRUE(Tpm != nullptr && Tpm->Name() == "tpm");
    static_cast<TpmModel *>(Tpm)->settings().NeverValid = true;
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::Halt);
  EXPECT_FALSE(Result.Boots[0].DxeRan);
  EXPECT_NE(ReadWholeFile(Folder / "out" / "summary.txt")
                .find("  stopped in PEI: error code pei 0x90000002 0x00011007, post code 16:0ca1\n"),
            std::string::npos);
}

// The wake error outlives the run: a later run of the same state folder,
// without the fault, stops the same way (the TPM's record of the launch kept
// with it). No board here can scrub it; deleting txt.bin frees the folder.
TEST_F(SimulatorTest, TxtWakeErrorIsKeptInTheStateFolderUntilItsFileIsDeleted) {
  BootSiliconInitAlone(Folder / "images", Options);
  Options.Faults = {"txt-wake-error"};
  Options.MaxBoots = 1;
  const std::string ScrubRefused = "pei 0x90000002 0x00011008";
  for (int Run = 0; Run < 2; Run++) {
    SCOPED_TRACE(Run == 0 ? "with the fault" : "the same folder, without it");
    SimulatorResult Result = RunSimulator(Options);
    ASSERT_EQ(Result.Boots.size(), 1u);
    EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::Hang);
    EXPECT_EQ(Result.Boots[0].PeiErrorCodes, std::vector<std::string>{ScrubRefused});
    EXPECT_TRUE(std::filesystem::exists(Folder / "state" / "txt.bin"));
    EXPECT_TRUE(std::filesystem::exists(Folder / "state" / "tpm.bin"));
    Options.Faults.clear();
  }
  std::filesystem::remove(Folder / "state" / "txt.bin");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_NE(Result.Boots[0].End.Kind, BootEndKind::Hang);
  EXPECT_TRUE(Result.Boots[0].PeiErrorCodes.empty());
  EXPECT_FALSE(std::filesystem::exists(Folder / "state" / "txt.bin"));
}

// Without the platform's stand-ins the summary says which SMM drivers could
// not load and why.
TEST_F(SystemModulesTest, WithoutThePlatformStandInsTheSummaryShowsWhatFailed) {
  Options.PlatformStandIns = false;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  // The command dispatcher and the OS event signal are missing: the drivers
  // that depend on them are never started.
  EXPECT_NE(Summary.find("smm not dispatched: EcValueSmm (unmet: gPlatformCommandDispatchProtocolGuid); "
                         "SerialEventSmm (unmet: gOsEventSignalProtocolGuid AND gEcEventRegistrationProtocolGuid)\n"),
            std::string::npos)
      << Summary;
  EXPECT_NE(Summary.find("ChipsetSmiDispatchSmm=EFI_SUCCESS"), std::string::npos) << Summary;
}

// The board's factory data is written once: what the machine holds (a saved
// state, a test's own data) is kept.
TEST_F(SystemModulesTest, FactoryDataOfTheMachineIsKept) {
  Options.Prepare = [](Machine &M) {
    std::vector<uint8_t> Mud(sizeof(QX_MUD), 0);
    std::memcpy(Mud.data() + offsetof(QX_MUD, SerialNumber), u"OWN-SERIAL", 20);
    M.variables().Put(QX_MUD_VARIABLE_NAME, gFactoryDataVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Mud);
  };
  RunSimulator(Options);
  EXPECT_NE(ReadWholeFile(Folder / "out" / "summary.txt").find("string 4: OWN-SERIAL\n"), std::string::npos);
  // The next run starts from the saved state.
  Options.Prepare = nullptr;
  RunSimulator(Options);
  const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  EXPECT_NE(Summary.find("string 4: OWN-SERIAL\n"), std::string::npos) << Summary;
  EXPECT_EQ(Summary.find("QXSIM00001"), std::string::npos) << Summary;
}

// Each phase's fixture pair: the consumer sorts first by name, the producer
// runs first because the consumer depends on it.
TEST_F(SimulatorTest, FixturePairsRunInDependencyOrderInEveryPhase) {
  for (const char *Name : {"QxTestDepexAPeim", "QxTestDepexZPeim", "QxTestDepexADxe", "QxTestDepexZDxe",
                           "QxTestDepexASmm", "QxTestDepexZSmm"})
    CopyDescriptor(Folder / "images", Name);
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  std::vector<std::string> Pei;
  for (const auto &Record : Boot.Dispatched) {
    if (Record.Name.rfind("QxTestDepex", 0) == 0) Pei.push_back(Record.Name + (Record.Status ? "=failed" : "=ok"));
  }
  EXPECT_EQ(Pei, (std::vector<std::string>{"QxTestDepexZPeim=ok", "QxTestDepexAPeim=ok"}));
  EXPECT_EQ(Statuses(Boot.DxeDispatched), "QxTestDepexZDxe=ok QxTestDepexADxe=ok ");
  EXPECT_EQ(Statuses(Boot.SmmDispatched), "QxTestDepexZSmm=ok QxTestDepexASmm=ok ");
  EXPECT_TRUE(Boot.PeiNotDispatched.empty());
  EXPECT_TRUE(Boot.DxeNotDispatched.empty());
  EXPECT_TRUE(Boot.SmmNotDispatched.empty());
}

// Consumers without their producers never run; the summary says what they lack.
TEST_F(SimulatorTest, ModulesThatNeverRanAreListedWithWhatTheyLack) {
  for (const char *Name : {"QxTestDepexAPeim", "QxTestDepexADxe", "QxTestDepexASmm"})
    CopyDescriptor(Folder / "images", Name);
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  ASSERT_EQ(Boot.PeiNotDispatched.size(), 1u);
  EXPECT_EQ(Boot.PeiNotDispatched[0].Name, "QxTestDepexAPeim");
  EXPECT_EQ(Boot.PeiNotDispatched[0].Unmet, "gQxTestDepexPpiGuid");
  const std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  for (const char *Line : {"\n  not dispatched: QxTestDepexAPeim (unmet: gQxTestDepexPpiGuid)\n",
                           "\n  dxe not dispatched: QxTestDepexADxe (unmet: gQxTestDepexProtocolGuid)\n",
                           "\n  smm not dispatched: QxTestDepexASmm (unmet: gQxTestDepexSmmProtocolGuid)\n"})
    EXPECT_NE(Summary.find(Line), std::string::npos) << Line << "\n" << Summary;
}

}  // namespace

namespace {

UINT32 PngDimension(const std::string &Png, size_t At) {
  return UINT32(UINT8(Png[At])) << 24 | UINT32(UINT8(Png[At + 1])) << 16 | UINT32(UINT8(Png[At + 2])) << 8 |
         UINT8(Png[At + 3]);
}

}  // namespace

// A scripted run: captures at the script's virtual times, a 1024x768 PNG and
// an 80x25 text capture each, the end-of-DXE screen, and the same bytes on a
// second run.
TEST_F(SimulatorTest, InputScriptCapturesScreensByteIdenticalAcrossRuns) {
  Options.State.reset();
  std::ofstream(Folder / "script.txt") << "# keys for a browser that is not there yet\n"
                                        << "wait 100ms\ncapture early\nkey F2\ngap 20ms\ntype \"abc\"\n"
                                        << "move 5 5\nclick left\ntouch 100 200\nwait 2s\ncapture late\n";
  Options.Input = Folder / "script.txt";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  // The late capture comes after the boot-device-selection step: the machine idled to it.
  EXPECT_EQ(Boot.Captures, (std::vector<std::string>{"early at 100 ms", "late at 2140 ms", "screen at 2140 ms"}));
  std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  EXPECT_NE(Summary.find("screens: [early at 100 ms] [late at 2140 ms]"), std::string::npos) << Summary;
  for (const char *Protocol : {"GraphicsOutput x1", "SimpleTextOut x1", "SimpleTextInputEx x", "GlyphFont x1"})
    EXPECT_NE(Summary.find(Protocol), std::string::npos) << Protocol << "\n" << Summary;

  std::map<std::string, std::string> First;
  for (const char *Name : {"early", "late", "screen"}) {
    SCOPED_TRACE(Name);
    const std::string Png = ReadWholeFile(Folder / "out" / (std::string(Name) + ".png"));
    ASSERT_GT(Png.size(), 24u);
    EXPECT_EQ(Png.substr(1, 3), "PNG");
    EXPECT_EQ(PngDimension(Png, 16), 1024u);
    EXPECT_EQ(PngDimension(Png, 20), 768u);
    const std::string Text = ReadWholeFile(Folder / "out" / (std::string(Name) + ".txt"));
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 25);
    EXPECT_EQ(Text.find('\n'), 80u);
    First[Name] = Png + Text;
  }
  // The DXE phase takes no virtual time here: every capture shows how the boot ended.
  EXPECT_EQ(ReadWholeFile(Folder / "out" / "early.txt").rfind("Boot device selection: no boot option", 0), 0u);
  EXPECT_EQ(First["early"], First["screen"]);

  std::filesystem::remove_all(Folder / "out");
  RunSimulator(Options);
  for (const char *Name : {"early", "late", "screen"})
    EXPECT_EQ(ReadWholeFile(Folder / "out" / (std::string(Name) + ".png")) + ReadWholeFile(Folder / "out" / (std::string(Name) + ".txt")),
              First[Name])
        << Name;
}

TEST_F(SimulatorTest, BadInputScriptsAreRefusedBeforeBooting) {
  Options.Input = Folder / "missing.txt";
  EXPECT_THROW(RunSimulator(Options), std::runtime_error);
  std::ofstream(Folder / "bad.txt") << "wait 1s\nkey NOSUCHKEY\n";
  Options.Input = Folder / "bad.txt";
  try {
    RunSimulator(Options);
    ADD_FAILURE() << "a malformed script ran";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what()).find("line 2"), std::string::npos) << Error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(Folder / "out" / "summary.txt"));
}

// The board variant without Graphics Output: the capture is the text grid drawn.
TEST_F(SimulatorTest, TextOnlyConsoleStillCapturesTheGrid) {
  ConsoleConfig Config;
  Config.Graphics = false;
  Options.Consoles = Config;
  std::ofstream(Folder / "script.txt") << "capture start\n";
  Options.Input = Folder / "script.txt";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].Captures.size(), 2u);
  EXPECT_EQ(ReadWholeFile(Folder / "out" / "screen.txt").rfind("Boot device selection: no boot option", 0), 0u);
  EXPECT_EQ(ReadWholeFile(Folder / "out" / "start.png").substr(1, 3), "PNG");
  std::string Summary = ReadWholeFile(Folder / "out" / "summary.txt");
  EXPECT_EQ(Summary.find("GraphicsOutput"), std::string::npos) << Summary;
}

// The boot flow's hotkey prompts are shown in the platform language, and
// in English where the platform has none of them in it.
TEST_F(SimulatorTest, TheHotkeyPromptsSpeakThePlatformLanguage) {
  Options.Images = QX_IMAGE_DIR;
  Options.WithTestFixtures = false;
  Options.State.reset();
  Options.MaxBoots = 1;
  std::ofstream(Folder / "script.txt") << "wait 500ms\nkey ESC\nwait 2s\ncapture menu\n";
  Options.Input = Folder / "script.txt";
  struct Case {
    const char *Language;
    std::vector<std::string> Prompts;
  } Cases[] = {
      {"fr-FR", {"Appuyez sur la touche \u00C9chap pour le menu de d\u00E9marrage", "Menu de d\u00E9marrage..."}},
      {"de-DE", {"Press the ESC key for Startup Menu", "Entering Startup Menu..."}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Language);
    Options.Language = C.Language;
    RunSimulator(Options);
    const std::string Menu = ReadWholeFile(Folder / "out" / "menu.txt");
    for (const std::string &Prompt : C.Prompts) EXPECT_NE(Menu.find(Prompt), std::string::npos) << Prompt << "\n" << Menu;
  }
}

namespace {

// The names of the files that differ between two views of a folder (a file
// changed, gone or new).
std::vector<std::string> Changed(const std::map<std::string, std::string> &Before,
                                 const std::map<std::string, std::string> &After) {
  std::vector<std::string> Names;
  for (const auto &[Name, Bytes] : Before) {
    const auto Now = After.find(Name);
    if (Now == After.end() || Now->second != Bytes) Names.push_back(Name);
  }
  for (const auto &[Name, Bytes] : After)
    if (Before.count(Name) == 0) Names.push_back(Name);
  return Names;
}

}  // namespace

// A store cut inside its last entry: the next run keeps every variable before
// it (the language the first run set), says what was damaged on stderr and in
// the summary, and keeps the cut file beside the new one.
TEST_F(SimulatorTest, ADamagedStoreKeepsEveryEntryBeforeTheDamageAndSaysSo) {
  Options.Language = "de-DE";
  // A variable after the language, so that the cut one is not it.
  Options.Prepare = [](Machine &M) {
    M.variables().Put(u"QxTestAfterLanguage", gQxTestVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  };
  RunSimulator(Options);
  const std::filesystem::path Store = Folder / "state" / "variables.bin";
  std::filesystem::resize_file(Store, std::filesystem::file_size(Store) - 10);
  const std::string Cut = ReadWholeFile(Store);

  Options.Language.reset();
  Options.Prepare = nullptr;
  ::testing::internal::CaptureStderr();
  SimulatorResult Result = RunSimulator(Options);
  const std::string Stderr = ::testing::internal::GetCapturedStderr();
  VariableStore Saved;
  const std::string Kept = ReadWholeFile(Store);
  ASSERT_EQ(Saved.Load(std::vector<uint8_t>(Kept.begin(), Kept.end())).Result,
            VariableStore::LoadReport::Outcome::Whole);
  const VariableStore::Entry *Language = Saved.Find(u"PlatformLang", gEfiGlobalVariableGuid);
  ASSERT_NE(Language, nullptr);
  EXPECT_EQ(std::string(Language->Data.begin(), Language->Data.end()), std::string("de-DE", 6));

  const std::vector<std::string> Lines = Result.Boots.at(0).Section("saved state");
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0].rfind(Store.string() + " damaged: at byte ", 0), 0u) << Lines[0];
  EXPECT_NE(Lines[0].find(" runs past the end of the file): the "), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[0].find(" entries before it kept; the file as found is kept as variables.bin.damaged"),
            std::string::npos)
      << Lines[0];
  EXPECT_NE(Stderr.find("qxsim: " + Lines[0] + "\n"), std::string::npos) << Stderr;
  EXPECT_NE(ReadWholeFile(Folder / "out" / "summary.txt").find("  saved state:\n    " + Lines[0] + "\n"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(Folder / "state" / "variables.bin.damaged"), Cut);
}

// The devices' files cut short: each is named, kept as it was found, and
// what of it can be used is (the CMOS bytes and flash bytes it still has; a
// record only whole); the run saves whole files again.
TEST_F(SimulatorTest, EachDamagedStateFileIsNamedAndKept) {
  RunSimulator(Options);
  const std::filesystem::path State = Folder / "state";
  std::filesystem::resize_file(State / "cmos.bin", 7);
  std::filesystem::resize_file(State / "flash.bin", 7);
  std::ofstream(State / "peg-data.bin", std::ios::binary) << std::string(20, '\x01');
  std::string Record(100, '\0');
  const uint32_t RecordSize = MEMORY_TRAINING_SAVE_DATA_SIZE;
  std::memcpy(Record.data(), &RecordSize, sizeof RecordSize);
  std::ofstream(State / "memory-training.bin", std::ios::binary) << Record;
  std::ofstream(State / "txt.bin", std::ios::binary) << std::string("\x40\0", 2);
  std::ofstream(State / "tpm.bin", std::ios::binary);
  const auto Found = FolderFiles(State);

  SimulatorResult Result = RunSimulator(Options);
  std::vector<std::string> Lines = Result.Boots.at(0).Section("saved state");
  std::sort(Lines.begin(), Lines.end());
  const std::string Path = State.string() + "/";
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       Path + "cmos.bin damaged: cut at byte 7 of 264: the first 7 CMOS bytes kept, the rest and the "
                              "clock as a new machine's; the file as found is kept as cmos.bin.damaged",
                       Path + "flash.bin damaged: cut at byte 7 of 16777216: the 7 bytes before it kept, the rest as a "
                              "new part's; the file as found is kept as flash.bin.damaged",
                       Path + "memory-training.bin damaged: cut at byte 100 of 6246: not used: the memory trains "
                              "cold, as on a first boot; the file as found is kept as memory-training.bin.damaged",
                       Path + "peg-data.bin damaged: cut at byte 20 of 32: not used: the PEG ports train as with no "
                              "record; the file as found is kept as peg-data.bin.damaged",
                       Path + "tpm.bin damaged: cut at byte 0 of 1: no launch read from it; the file as found is "
                              "kept as tpm.bin.damaged",
                       Path + "txt.bin damaged: cut at byte 2 of 4: the wake error kept; the file as found is kept "
                              "as txt.bin.damaged"}));
  for (const char *Name : {"cmos.bin", "flash.bin", "peg-data.bin", "memory-training.bin", "txt.bin", "tpm.bin"})
    EXPECT_EQ(ReadWholeFile(State / (std::string(Name) + ".damaged")), Found.at(Name)) << Name;
  EXPECT_EQ(std::filesystem::file_size(State / "cmos.bin"), 264u);
  EXPECT_EQ(std::filesystem::file_size(State / "flash.bin"), 16u << 20);
  EXPECT_EQ(ReadWholeFile(State / "txt.bin"), std::string("\x40\0\0\0", 4));
  EXPECT_FALSE(std::filesystem::exists(State / "tpm.bin"));  // no launch recorded: no file
  // No training ran here to give new records.
  EXPECT_FALSE(std::filesystem::exists(State / "peg-data.bin"));
  EXPECT_FALSE(std::filesystem::exists(State / "memory-training.bin"));
}

// A file that is plainly another kind of file stops the run, naming it,
// before anything is written: the state folder stays as it was, no output.
TEST_F(SimulatorTest, AStateFileNotOfItsKindStopsTheRunWithNothingWritten) {
  RunSimulator(Options);
  const std::filesystem::path State = Folder / "state";
  const auto Whole = FolderFiles(State);
  struct Case {
    const char *File;
    std::string Bytes;
    const char *Why;
  } Cases[] = {
      {"variables.bin", "JUNK and more", "is not a variable store: it does not start with \"QXVS\""},
      {"memory-training.bin", std::string(MEMORY_TRAINING_SAVE_DATA_SIZE, '\0'),
       "is not a training record: it starts with the size 0, where a record is 6246"},
      {"peg-data.bin", std::string(33, '\0'), "is 33 bytes, more than the 32 of the PEG ports' record"},
      {"txt.bin", std::string(8, '\0'), "is 8 bytes, more than the 4 of the TXT extended status"},
      {"txt.bin", std::string("\x41\0\0\0", 4),
       "holds 0x00000041: no bit but the wake error (0x00000040) outlives power-on"},
      {"tpm.bin", "\x02", "holds 2, where the TPM keeps 0 or 1"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.File);
    std::ofstream(State / C.File, std::ios::binary) << C.Bytes;
    std::filesystem::resize_file(State / "cmos.bin", 7);  // damaged beside it: no copy either
    const auto Before = FolderFiles(State);
    std::filesystem::remove_all(Folder / "out");
    try {
      RunSimulator(Options);
      ADD_FAILURE() << "the run went on";
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find((State / C.File).string() + " " + C.Why), std::string::npos)
          << Error.what();
    }
    EXPECT_EQ(FolderFiles(State), Before);
    EXPECT_FALSE(std::filesystem::exists(Folder / "out" / "summary.txt"));
    std::filesystem::remove_all(State);
    std::filesystem::create_directories(State);
    for (const auto &[Name, Bytes] : Whole) std::ofstream(State / Name, std::ios::binary) << Bytes;
  }
}

// A state file that cannot be written (a folder where its temporary file
// goes, made once the state is loaded) fails the run naming it; the old file
// stays whole, and the run's outputs are written all the same.
TEST_F(SimulatorTest, AStateThatCannotBeSavedFailsTheRunNamingTheFile) {
  RunSimulator(Options);
  const std::filesystem::path Store = Folder / "state" / "variables.bin";
  const std::string Old = ReadWholeFile(Store);
  std::filesystem::remove_all(Folder / "out");
  Options.Prepare = [&](Machine &M) {
    std::filesystem::create_directory(Store.string() + ".tmp");
    M.variables().Put(u"QxTestChanged", gQxTestVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  };
  try {
    RunSimulator(Options);
    ADD_FAILURE() << "the run succeeded";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what()).find("cannot write " + Store.string() + " ("), std::string::npos)
        << Error.what();
  }
  EXPECT_EQ(ReadWholeFile(Store), Old);
  EXPECT_TRUE(std::filesystem::exists(Folder / "out" / "summary.txt"));
}

// Every check that can refuse a run comes before anything is deleted,
// written or booted: after a good run, each refused run leaves its outputs
// (the screens, the captures, the SMBIOS dump, the summary) and its state
// (a damaged file there is not yet copied) byte for byte as they were.
TEST_F(SimulatorTest, ARefusedRunLeavesTheEarlierRunsOutputsAndStateAsTheyWere) {
  std::ofstream(Folder / "script.txt") << "capture shot\n";
  Options.Input = Folder / "script.txt";
  RunSimulator(Options);
  const std::filesystem::path Out = Folder / "out", State = Folder / "state";
  ASSERT_TRUE(std::filesystem::exists(Out / "shot.png"));
  ASSERT_TRUE(std::filesystem::exists(Out / "screen.png"));
  std::filesystem::resize_file(State / "cmos.bin", 7);
  std::filesystem::create_directories(Folder / "wrong-kind");
  std::ofstream(Folder / "wrong-kind" / "cmos.bin") << std::string(300, 'x');
  // Images folders with one damaged file each: the reset fixture's image cut
  // short, empty or missing, and its descriptor cut inside its last line.
  const std::filesystem::path Reset = std::filesystem::path(QX_IMAGE_DIR) / "QxTestResetPeim.so";
  auto DamagedImages = [&](const std::string &Name, const std::function<void(const std::filesystem::path &)> &Damage) {
    const std::filesystem::path Images = Folder / Name;
    std::filesystem::create_directories(Images);
    std::filesystem::copy_file(Folder / "images" / "QxTestMemoryPeim.module", Images / "QxTestMemoryPeim.module");
    std::ofstream(Images / "QxTestResetPeim.module")
        << "name=QxTestResetPeim\ntype=PEIM\nguid=b86326f2-235b-42c2-964e-45783fff6825\nimage=QxTestResetPeim.so\n";
    std::filesystem::copy_file(Reset, Images / "QxTestResetPeim.so");
    Damage(Images);
    return Images;
  };
  const std::filesystem::path CutImage = DamagedImages("cut-image", [](const std::filesystem::path &Images) {
    std::filesystem::resize_file(Images / "QxTestResetPeim.so", 5000);
  });
  const std::filesystem::path EmptyImage = DamagedImages("empty-image", [](const std::filesystem::path &Images) {
    std::filesystem::resize_file(Images / "QxTestResetPeim.so", 0);
  });
  const std::filesystem::path MissingImage = DamagedImages("missing-image", [](const std::filesystem::path &Images) {
    std::filesystem::remove(Images / "QxTestResetPeim.so");
  });
  const std::filesystem::path CutDescriptor = DamagedImages("cut-descriptor", [](const std::filesystem::path &Images) {
    std::filesystem::resize_file(Images / "QxTestResetPeim.module",
                                 std::filesystem::file_size(Images / "QxTestResetPeim.module") - 4);
  });
  const auto OutBefore = FolderFiles(Out), StateBefore = FolderFiles(State);
  using std::filesystem::perms;
  auto Deny = [](const std::filesystem::path &Path) {
    std::filesystem::permissions(Path, perms::owner_write | perms::group_write | perms::others_write,
                                 std::filesystem::perm_options::remove);
  };
  auto Allow = [](const std::filesystem::path &Path) {
    std::filesystem::permissions(Path, perms::owner_write, std::filesystem::perm_options::add);
  };
  struct Case {
    const char *What;
    std::function<void(SimulatorOptions &)> Set;
    std::string Says;
    std::function<void()> Undo;
  } Cases[] = {
      {"--lang xx-YY", [](SimulatorOptions &O) { O.Language = "xx-YY"; }, "--lang xx-YY: not a user-interface language"},
      {"--fault nosuch", [](SimulatorOptions &O) { O.Faults = {"nosuch"}; }, "unknown fault \"nosuch\""},
      {"--state naming a file", [&](SimulatorOptions &O) { O.State = Folder / "script.txt"; },
       "the state folder " + (Folder / "script.txt").string() + " is not a folder"},
      {"a state file not of its kind", [&](SimulatorOptions &O) { O.State = Folder / "wrong-kind"; },
       (Folder / "wrong-kind" / "cmos.bin").string() + " is 300 bytes"},
      {"an empty --out", [](SimulatorOptions &O) { O.Out = ""; }, "--out \"\" names no folder"},
      {"an empty --state", [](SimulatorOptions &O) { O.State = ""; }, "--state \"\" names no folder"},
      {"--input naming a folder", [&](SimulatorOptions &O) { O.Input = Folder / "images"; },
       (Folder / "images").string() + " is a folder, not a file"},
      {"an --out no one may write", [&](SimulatorOptions &) { Deny(Out); },
       "the out folder " + Out.string() + " cannot be written (its mode 0555 lets no one write it)",
       [&] { Allow(Out); }},
      {"a state folder no one may write", [&](SimulatorOptions &) { Deny(State); },
       "the state folder " + State.string() + " cannot be written (its mode 0555 lets no one write it)",
       [&] { Allow(State); }},
      {"a read-only state file", [&](SimulatorOptions &) { Deny(State / "variables.bin"); },
       "cannot write " + (State / "variables.bin").string() + " (its mode 0444 lets no one write it)",
       [&] { Allow(State / "variables.bin"); }},
      {"an image cut short", [&](SimulatorOptions &O) { O.Images = CutImage; },
       "images folder " + CutImage.string() + " cannot be booted: QxTestResetPeim's image " +
           (CutImage / "QxTestResetPeim.so").string() + ": it is cut short at 5000 bytes"},
      {"an empty image", [&](SimulatorOptions &O) { O.Images = EmptyImage; },
       "QxTestResetPeim's image " + (EmptyImage / "QxTestResetPeim.so").string() + ": it is empty"},
      {"a missing image", [&](SimulatorOptions &O) { O.Images = MissingImage; },
       "QxTestResetPeim's image " + (MissingImage / "QxTestResetPeim.so").string() + ": it does not exist"},
      {"a descriptor cut short", [&](SimulatorOptions &O) { O.Images = CutDescriptor; },
       "images folder " + CutDescriptor.string() + " cannot be booted: QxTestResetPeim.module: cut short"},
      {"an --out whose trace.txt is a folder",
       [&](SimulatorOptions &) {
         std::filesystem::rename(Out / "trace.txt", Folder / "trace.txt");
         std::filesystem::create_directories(Out / "trace.txt" / "inside");
       },
       "the out folder cannot hold the run's outputs: " + (Out / "trace.txt").string() + " (it is a folder)",
       [&] {
         std::filesystem::remove_all(Out / "trace.txt");
         std::filesystem::rename(Folder / "trace.txt", Out / "trace.txt");
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    SimulatorOptions Refused = Options;
    C.Set(Refused);
    try {
      RunSimulator(Refused);
      ADD_FAILURE() << "the run went on";
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Says), std::string::npos) << Error.what();
    }
    if (C.Undo) C.Undo();
    EXPECT_EQ(Changed(OutBefore, FolderFiles(Out)), std::vector<std::string>{});
    EXPECT_EQ(Changed(StateBefore, FolderFiles(State)), std::vector<std::string>{});
  }
}

// A script kept in the out folder under a name the run deletes (a capture's,
// the final screen's, the SMBIOS dump's) or writes (the summary, the trace,
// the unclaimed list), or the same file by another name (a hard link), is
// refused before anything is deleted: the script stays as it was written.
TEST_F(SimulatorTest, AScriptInTheOutFolderIsNeverDeletedOrOverwritten) {
  const std::filesystem::path Out = Folder / "out";
  std::ofstream(Folder / "script.txt") << "capture cap\n";
  Options.Input = Folder / "script.txt";
  Options.State.reset();
  RunSimulator(Options);
  const std::string Script = "wait 100ms\ncapture cap\n";
  for (const char *Name : {"cap.txt", "cap.png", "screen.txt", "smbios.bin", "summary.txt", "trace.txt",
                           "unclaimed.txt", "sub/../cap.txt"}) {
    SCOPED_TRACE(Name);
    std::filesystem::create_directories(Out / "sub");
    std::ofstream(Out / Name, std::ios::binary | std::ios::trunc) << Script;
    const auto Before = FolderFiles(Out);
    Options.Input = Out / Name;
    try {
      RunSimulator(Options);
      ADD_FAILURE() << "the run went on";
    } catch (const std::runtime_error &Error) {
      const std::string Plain = std::filesystem::path(Name).lexically_normal().string();
      const std::string Is = Plain == Name ? "one of the run's outputs" : (Out / Plain).string();
      EXPECT_NE(std::string(Error.what())
                    .find("the input script " + (Out / Name).string() + " is " + Is + ", which the run deletes or writes"),
                std::string::npos)
          << Error.what();
    }
    EXPECT_EQ(Changed(Before, FolderFiles(Out)), std::vector<std::string>{});
  }
  std::filesystem::remove(Out / "summary.txt");
  std::filesystem::create_hard_link(Folder / "script.txt", Out / "summary.txt");
  Options.Input = Folder / "script.txt";
  EXPECT_THROW(RunSimulator(Options), std::runtime_error);
  EXPECT_EQ(ReadWholeFile(Folder / "script.txt"), "capture cap\n");
}

// An output that cannot be written when the boots are over (a full disk:
// here the trace is a link to /dev/full, written at the end or as the boots
// go) fails the run with the file and the reason; every other output is
// written all the same.
TEST_F(SimulatorTest, AnOutputThatCannotBeWrittenIsNamedWithWhyAndTheOthersAreWritten) {
  const std::filesystem::path Out = Folder / "out";
  Options.State.reset();
  RunSimulator(Options);
  const auto Whole = FolderFiles(Out);
  for (const bool FullTrace : {false, true}) {
    SCOPED_TRACE(FullTrace ? "--full-trace" : "trace at the end");
    std::filesystem::remove_all(Out);
    std::filesystem::create_directories(Out);
    std::filesystem::create_symlink("/dev/full", Out / "trace.txt");
    Options.FullTrace = FullTrace;
    try {
      RunSimulator(Options);
      ADD_FAILURE() << "the run succeeded";
    } catch (const std::runtime_error &Error) {
      EXPECT_EQ(std::string(Error.what()),
                "cannot write " + (Out / "trace.txt").string() + " (No space left on device)");
    }
    for (const char *Name : {"smbios.bin", "summary.txt", "unclaimed.txt", "screen.png", "screen.txt"})
      EXPECT_EQ(ReadWholeFile(Out / Name), Whole.at(Name)) << Name;
  }
}

// A run killed between two renames of its save (every file but the store
// already replaced, the language it was asked for still in the store's
// temporary file) is followed by a plain run that finishes the save, boots
// with that language and says so on stderr and in the summary.
TEST_F(SimulatorTest, ARunKilledAmongTheRenamesOfItsSaveIsFinishedByTheNext) {
  Options.MaxBoots = 1;
  RunSimulator(Options);
  auto KilledAtTheStore = [&] {
    SetStateSaveHook([](const std::string &Step) {
      if (Step == "rename variables.bin") _exit(9);
      return 0;
    });
    Options.Language = "ja-JA";
    RunSimulator(Options);
  };
  EXPECT_EXIT(KilledAtTheStore(), ::testing::ExitedWithCode(9), "");
  ASSERT_TRUE(std::filesystem::exists(Folder / "state" / "variables.bin.tmp"));
  std::string Language;
  Options.Prepare = [&](Machine &M) {
    if (const VariableStore::Entry *E = M.variables().Find(u"PlatformLang", gEfiGlobalVariableGuid))
      Language.assign(E->Data.begin(), E->Data.end());
  };
  ::testing::internal::CaptureStderr();
  SimulatorResult Result = RunSimulator(Options);
  const std::string Stderr = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Language, std::string("ja-JA", 6));
  const std::vector<std::string> Said = Result.Boots.at(0).Section("saved state");
  ASSERT_EQ(Said.size(), 1u) << Stderr;
  EXPECT_NE(Said[0].find("the last save was stopped after"), std::string::npos) << Said[0];
  EXPECT_NE(Said[0].find("this run finished it, and the folder holds that save whole"), std::string::npos) << Said[0];
  EXPECT_NE(Stderr.find("qxsim: " + Said[0] + "\n"), std::string::npos) << Stderr;
  for (const auto &Item : std::filesystem::directory_iterator(Folder / "state"))
    EXPECT_EQ(Item.path().extension(), ".bin") << Item.path();
}

// A store holding one variable twice (here a byte-identical copy of its
// first entry) is damage like any other: the boot runs and ends, the
// damage is named, the entries before it kept and the file kept as found.
TEST_F(SimulatorTest, AStoreWithARepeatedEntryIsDamageAndTheRunEnds) {
  Options.Images = QX_IMAGE_DIR;
  Options.WithTestFixtures = false;
  Options.MaxBoots = 1;
  RunSimulator(Options);
  const std::filesystem::path Store = Folder / "state" / "variables.bin";
  std::string File = ReadWholeFile(Store);
  uint32_t Count = 0, NameUnits = 0, DataBytes = 0;
  std::memcpy(&Count, File.data() + 8, 4);
  std::memcpy(&NameUnits, File.data() + 16, 4);
  std::memcpy(&DataBytes, File.data() + 20, 4);
  ASSERT_GT(Count, 2u);
  File += File.substr(12, 28 + 2 * size_t(NameUnits) + DataBytes);
  ++Count;
  std::memcpy(File.data() + 8, &Count, 4);
  std::ofstream(Store, std::ios::binary | std::ios::trunc) << File;

  ::testing::internal::CaptureStderr();
  SimulatorResult Result = RunSimulator(Options);
  const std::string Stderr = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> Lines = Result.Boots.at(0).Section("saved state");
  ASSERT_EQ(Lines.size(), 1u) << Stderr;
  EXPECT_NE(Lines[0].find("(entry " + std::to_string(Count) + " of " + std::to_string(Count) + " repeats entry 1 ("),
            std::string::npos)
      << Lines[0];
  EXPECT_NE(Lines[0].find("the " + std::to_string(Count - 1) + " entries before it kept"), std::string::npos)
      << Lines[0];
  EXPECT_NE(Stderr.find("qxsim: " + Lines[0] + "\n"), std::string::npos) << Stderr;
  EXPECT_EQ(ReadWholeFile(Folder / "state" / "variables.bin.damaged"), File);
  EXPECT_EQ(Result.Boots.at(0).End.Kind, BootEndKind::None);
}

// An images folder that is missing, holds nothing or nothing usable, and a
// fixture name no image has are refused before anything boots or is written.
TEST_F(SimulatorTest, MissingOrEmptyImagesFoldersAndUnknownFixturesAreRefused) {
  std::filesystem::create_directories(Folder / "empty");
  std::filesystem::create_directories(Folder / "broken");
  std::ofstream(Folder / "broken" / "Broken.module") << "name=Broken\ntype=PEIM\n";
  struct Case {
    std::filesystem::path Images;
    std::vector<std::string> Fixtures;
    std::string Says;
  } Cases[] = {
      {Folder / "no-such-folder", {}, "images folder " + (Folder / "no-such-folder").string() + " does not exist"},
      {Folder / "empty", {}, "images folder " + (Folder / "empty").string() + " holds no firmware image"},
      {Folder / "broken", {},
       "holds no firmware image (no usable .module descriptor); Broken.module: name, type, guid and image"},
      {Folder / "images", {"QxTestResetPeim", "QxTestNoSuchFixture"},
       "--with-test-fixtures: no test fixture QxTestNoSuchFixture in images folder " + (Folder / "images").string() +
           " (known: QxTestMemoryPeim, QxTestResetPeim)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Says);
    Options.Images = C.Images;
    Options.TestFixtures = C.Fixtures;
    try {
      RunSimulator(Options);
      ADD_FAILURE() << "it booted";
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Says), std::string::npos) << Error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(Folder / "out"));
    EXPECT_FALSE(std::filesystem::exists(Folder / "state"));
  }
}

#ifdef QX_SIMULATOR
// The command: each refusal and a state it cannot save end it with a
// non-zero exit and the reason on stderr.
// An option value the simulator does not know (a name, a number, a form)
// is a usage error, exit 2, for every option; a file or folder it cannot use
// refuses the run, exit 1.
TEST_F(SimulatorTest, TheCommandExitsNonZeroNamingWhatIsWrong) {
  std::filesystem::create_directories(Folder / "state" / "variables.bin.tmp");
  std::filesystem::create_directories(Folder / "cut");
  std::filesystem::copy_file(std::filesystem::path(QX_IMAGE_DIR) / "QxTestResetPeim.so", Folder / "cut" / "Reset.so");
  std::filesystem::resize_file(Folder / "cut" / "Reset.so", 5000);
  std::ofstream(Folder / "cut" / "QxTestResetPeim.module")
      << "name=QxTestResetPeim\ntype=PEIM\nguid=b86326f2-235b-42c2-964e-45783fff6825\nimage=Reset.so\n";
  const std::string Images = " --images " + (Folder / "images").string(), Out = " --out " + (Folder / "out").string();
  const std::string Boards = "(known boards: default, lowpower";
  struct Case {
    std::string Arguments;
    int Status;
    std::string Says;
  } Cases[] = {
      {" --images " + (Folder / "no-such-folder").string(), 1,
       "qxsim: images folder " + (Folder / "no-such-folder").string() + " does not exist\n"},
      {Images + " --with-test-fixtures=QxTestNoSuchFixture", 1, "no test fixture QxTestNoSuchFixture in images folder "},
      {Images + " --with-test-fixtures --state " + (Folder / "state").string(), 1,
       "qxsim: cannot write " + (Folder / "state" / "variables.bin").string() + " ("},
      {" --images " + (Folder / "cut").string() + " --with-test-fixtures", 1,
       "QxTestResetPeim's image " + (Folder / "cut" / "Reset.so").string() + ": it is cut short at 5000 bytes"},
      {Images + " --board nosuch", 2, "qxsim: unknown board nosuch " + Boards},
      {Images + " --board nosuch --peg-search", 2, "qxsim: unknown board nosuch " + Boards},
      {Images + " --lang xx-YY", 2, "qxsim: --lang xx-YY: not a user-interface language"},
      {Images + " --fault nosuch", 2, "qxsim: unknown fault \"nosuch\""},
      {Images + " --max-boots 0", 2, "qxsim: --max-boots takes a number from 1 to 1000"},
      {Images + " --post-error dxe:12", 2, "qxsim: --post-error wants pei|dxe|smm:TYPE:CODE"},
      {Images + " --status-code-policy maybe", 2, "qxsim: --status-code-policy takes absent, false or true"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Arguments);
    const std::string Command = std::string(QX_SIMULATOR) + C.Arguments + Out + " 2>&1 >/dev/null";
    std::string Stderr;
    FILE *Pipe = popen(Command.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    char Buffer[4096];
    for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Stderr.append(Buffer, Got);
    const int Status = pclose(Pipe);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), C.Status);
    EXPECT_NE(Stderr.find(C.Says), std::string::npos) << Stderr;
  }
}


// The help is asked for: it goes to standard output, with exit 0; a wrong
// option still has it on standard error, with exit 2.
TEST_F(SimulatorTest, HelpGoesToStandardOutput) {
  CommandRun Help = RunCommand(std::string(QX_SIMULATOR) + " --help", Folder);
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Stdout.rfind("usage: qxsim --images", 0), 0u) << Help.Stdout;
  EXPECT_NE(Help.Stdout.find("\nExit status: 0 when"), std::string::npos) << Help.Stdout;
  EXPECT_EQ(Help.Stderr, "");
  CommandRun Wrong = RunCommand(std::string(QX_SIMULATOR) + " --no-such-option", Folder);
  EXPECT_EQ(Wrong.Status, 2);
  EXPECT_EQ(Wrong.Stdout, "");
  EXPECT_NE(Wrong.Stderr.find("usage: qxsim --images"), std::string::npos) << Wrong.Stderr;
}

// A run whose last boot ended stuck (a stop in PEI, a PEI that installs no
// memory, a hang on input that never comes: the error screens wait for a
// key the script of operating-system lines never gives) exits 4 and says
// why on stderr; a last boot that ends where
// the firmware chose (setup's exit into a cold reset) exits 0.
TEST_F(SimulatorTest, ARunThatEndsOnAStuckMachineSaysSo) {
  std::ofstream(Folder / "os-only.txt") << "os wait 10ms\n";
  std::filesystem::create_directories(Folder / "no-memory");
  std::filesystem::copy_file(Folder / "images" / "QxTestResetPeim.module", Folder / "no-memory" / "QxTestResetPeim.module");
  std::ofstream(Folder / "leave-setup.txt")
      << "wait 3s\nkey F10\nwait 300ms\nkey UP\nwait 200ms\nkey UP\nwait 200ms\nkey ENTER\nwait 1s\n";
  const std::string Command = std::string(QX_SIMULATOR) + " --images " + QX_IMAGE_DIR + " --out " +
                              (Folder / "out").string();
  struct Case {
    std::string Arguments;
    int Status;
    std::string Says;
  } Cases[] = {
      {" --fault txt-wake-error --max-boots 2", 4, "qxsim: the machine ended stuck: boot 2 stuck in PEI: hang ("},
      {" --fault fan-missing --fault thermal-shutdown --max-boots 1 --input " + (Folder / "os-only.txt").string(), 4,
       "qxsim: the machine ended stuck: boot 1 stuck: hang (input polled with nothing to come)"},
      {" --setup --max-boots 1 --input " + (Folder / "leave-setup.txt").string(), 0, ""},
      // A volume without memory code: PEI installs no memory and never ends, with or without DXE.
      {" --images " + (Folder / "no-memory").string() + " --with-test-fixtures --max-boots 1", 4,
       "qxsim: the machine ended stuck: boot 1 stuck in PEI with no permanent memory installed: hang (dead loop)\n"},
      {" --images " + (Folder / "no-memory").string() + " --with-test-fixtures --max-boots 1 --no-dxe", 4,
       "qxsim: the machine ended stuck: boot 1 stuck in PEI with no permanent memory installed: hang (dead loop)\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Arguments);
    const CommandRun Run = RunCommand(Command + C.Arguments, Folder);
    EXPECT_EQ(Run.Status, C.Status) << Run.Stderr;
    if (C.Says.empty()) {
      EXPECT_EQ(Run.Stderr.find("stuck"), std::string::npos) << Run.Stderr;
      EXPECT_NE(Run.Stdout.find("\nboot 1: cold-reset"), std::string::npos) << Run.Stdout;
    } else {
      EXPECT_NE(Run.Stderr.find(C.Says), std::string::npos) << Run.Stderr;
    }
  }
}

// The disk is full at flash.bin (here the file size a shell may write): the
// run fails naming it, and every file of the state folder is as the last
// good run left it, the ones saved before flash.bin and after it alike.
TEST_F(SimulatorTest, ASaveThatFailsAtOneFileReplacesNone) {
  const std::string Command = std::string(QX_SIMULATOR) + " --images " + (Folder / "images").string() +
                              " --with-test-fixtures --out " + (Folder / "out").string() + " --state " +
                              (Folder / "state").string();
  ASSERT_EQ(RunCommand(Command, Folder).Status, 0);
  const auto Before = FolderFiles(Folder / "state");
  const CommandRun Run = RunCommand("trap '' XFSZ; ulimit -f 8000; exec " + Command + " --lang de-DE", Folder);
  EXPECT_EQ(Run.Status, 1);
  EXPECT_NE(Run.Stderr.find("qxsim: cannot write " + (Folder / "state" / "flash.bin").string() + " ("),
            std::string::npos)
      << Run.Stderr;
  EXPECT_EQ(Changed(Before, FolderFiles(Folder / "state")), std::vector<std::string>{});
  // The same run with room saves another store: the refused one had something to replace.
  ASSERT_EQ(RunCommand(Command + " --lang de-DE", Folder).Status, 0);
  EXPECT_NE(FolderFiles(Folder / "state").at("variables.bin"), Before.at("variables.bin"));
}

#endif
