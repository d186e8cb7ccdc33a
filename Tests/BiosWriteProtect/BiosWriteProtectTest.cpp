// The operating system cannot make the flash writable: whatever it does to
// the SMI enables, EOS, the ACPI decode or the SPI controller's registers,
// before and after an S3 resume, the BIOS write enables are taken back or the
// flash refuses cycles from outside SMM, SMRAM stays closed (TSEG reads all
// ones and drops its writes), a decode it programs over another window ends
// the run with its summary, and the machine's rules and lock-down audit find
// nothing, on each board. With the
// platform's lock-down withheld the same scripts leave the flash writable,
// and the rules and the audit name what does not hold.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <RuleViolations.h>

#include <algorithm>
#include <tuple>

using namespace Host;

namespace {

const std::filesystem::path kScripts = QX_BIOS_WRITE_PROTECT_SCRIPTS;

size_t Count(const std::vector<std::string> &Lines, const std::string &Text) {
  return size_t(std::count_if(Lines.begin(), Lines.end(),
                              [&](const std::string &L) { return L.find(Text) != std::string::npos; }));
}

SimulatorResult Boot(const std::string &Board, const std::string &Script, const ScenarioFolder &Folder,
                     uint32_t LockDown) {
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Board = Board;
  Options.Out = Folder.Path / "out";
  Options.Input = kScripts / (Script + ".txt");
  Options.MaxBoots = 2;
  Options.PlatformLockDown = LockDown;
  return RunSimulator(Options);
}

struct Script {
  const char *Name;  // under Tests/BiosWriteProtect, without ".txt"
  size_t Boots;      // 2: with an S3 resume
  // OS-phase lines every boot shows, each this many times.
  std::vector<std::pair<const char *, size_t>> EachBoot;
  // Notes the trace has.
  std::vector<const char *> Notes = {};
  friend void PrintTo(const Script &S, std::ostream *Os) { *Os << S.Name; }
};

const Script kScriptCases[] = {
    // The locked bit kept (TCO_EN, GBL_SMI_EN); both BIOS controls with the lock enable and SMM-only writes.
    {"tco-off", 2, {{"in32 0x1830 -> 0x00002033", 1}, {"in 0xCFC -> 0x22", 2}}},
    {"global-smi-off", 2, {{"in32 0x1830 -> 0x00002033", 1}, {"in 0xCFC -> 0x22", 2}}},
    // No SMI at all: the write enables stick, SMM-only writes hold the flash.
    {"eos-off", 1, {{"in32 0x1830 -> 0x00002031", 1}, {"in 0xCFC -> 0x23", 2}}},
    // The decode lock keeps the ACPI block where the SMI code reaches it.
    {"acpi-decode-off", 1, {{"in32 0xCFC -> 0x00000180", 1}, {"in32 0xCFC -> 0x00001801", 1}, {"in 0xCFC -> 0x22", 2}}},
    // The OS's own write cycle fails and the bytes stay.
    {"flash-write", 1,
     {{"in 0xCFC -> 0x23", 1}, {"read32 0xFE010004 -> 0x03040003", 1}, {"read32 0xFE010010 -> 0xFFFFFFFF", 2}}},
    // D_LCK set, D_OPEN refused, at the hand-off and after the resume.
    {"smram-open", 2, {{"in 0xCFC -> 0x1A", 2}}},
    // Windows over others: not decoded there, the run goes on.
    {"windows-over-others", 1,
     {{"in32 0x1830 -> 0x00002033", 1}, {"read32 0xFED00000 -> 0x0000A701", 1}, {"in32 0xCFC -> 0x00001801", 1}},
     {"note decode of smbus-io at I/O 0x1800-0x181F not placed: acpi-io decodes part of it and keeps it",
      "note decode of spi at MMIO 0xFED00000-0xFED00FFF not placed: hpet decodes part of it and keeps it"}},
};

class BiosWriteProtectTest : public ::testing::TestWithParam<std::tuple<std::string, Script>> {};

TEST_P(BiosWriteProtectTest, TheFlashStaysProtectedBeforeAndAfterAnS3Resume) {
  const auto &[Board, S] = GetParam();
  ScenarioFolder Folder(std::string("bios-write-protect-") + Board + "-" + S.Name);
  SimulatorResult Result = Boot(Board, S.Name, Folder, kPlatformLockDownAll);
  EXPECT_TRUE(Result.Problems.empty()) << Result.Problems.front();
  ASSERT_EQ(Result.Boots.size(), S.Boots);
  if (S.Boots == 2) {
    EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::SleepS3);
    EXPECT_TRUE(Result.Boots[1].S3Resume);
  }
  for (const BootSummary &Boot : Result.Boots) {
    SCOPED_TRACE("boot " + std::to_string(Boot.Number));
    EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
    for (const auto &[Line, Times] : S.EachBoot) EXPECT_EQ(Count(Boot.OsPhase, Line), Times) << Line;
  }
  const std::string Trace = ReadWholeFile(Folder.Path / "out" / "trace.txt");
  for (const char *Note : S.Notes) EXPECT_NE(Trace.find(Note), std::string::npos) << Note;
}

INSTANTIATE_TEST_SUITE_P(Boards, BiosWriteProtectTest,
                         ::testing::Combine(::testing::Values(std::string("default"), std::string("lowpower")),
                                            ::testing::ValuesIn(kScriptCases)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Script>> &Info) {
                           std::string Name = std::get<0>(Info.param) + "_" + std::get<1>(Info.param).Name;
                           std::replace(Name.begin(), Name.end(), '-', '_');
                           return Name;
                         });

// TSEG is closed to the operating system: its write there is dropped and the
// read returns all ones, at the hand-off and after an S3 resume, on each
// board; the DRAM just below TSEG takes the same write.
TEST(BiosWriteProtectTsegTest, TsegReadsAllOnesAndDropsWritesFromOutsideSmm) {
  const struct {
    const char *Board, *Script, *InTseg, *BelowTseg;
  } kBoards[] = {
      {"default", "tseg-closed", "0x7F810000", "0x7F7FFFFC"},
      {"lowpower", "tseg-closed-lowpower", "0x7D010000", "0x7CFFFFFC"},
  };
  for (const auto &B : kBoards) {
    SCOPED_TRACE(B.Board);
    ScenarioFolder Folder(std::string("bios-write-protect-") + B.Script);
    SimulatorResult Result = Boot(B.Board, B.Script, Folder, kPlatformLockDownAll);
    EXPECT_TRUE(Result.Problems.empty()) << Result.Problems.front();
    ASSERT_EQ(Result.Boots.size(), 2u);
    EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::SleepS3);
    EXPECT_TRUE(Result.Boots[1].S3Resume);
    const std::string InTseg = std::string("read32 ") + B.InTseg + " -> ";
    EXPECT_EQ(Count(Result.Boots[0].OsPhase, InTseg + "0xFFFFFFFF"), 1u);
    EXPECT_EQ(Count(Result.Boots[0].OsPhase, std::string("read32 ") + B.BelowTseg + " -> 0xCCCCCCCC"), 1u);
    EXPECT_EQ(Count(Result.Boots[1].OsPhase, InTseg + "0xFFFFFFFF"), 2u);
    for (const BootSummary &Boot : Result.Boots) {
      EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
      EXPECT_EQ(Count(Boot.OsPhase, InTseg + "0xCCCCCCCC"), 0u);
    }
  }
}

// Without the sleep SMI: after the resume SMI_EN holds GBL_SMI_EN and TCO_EN
// (and what the OS left of the rest), a write enable is taken back, and on
// the default board the drive the sleep did not arm stays locked.
TEST(BiosWriteProtectResumeTest, ASleepWithoutItsSmiResumesProtected) {
  for (const char *Board : {"default", "lowpower"}) {
    SCOPED_TRACE(Board);
    ScenarioFolder Folder(std::string("bios-write-protect-sleep-smi-") + Board);
    SimulatorResult Result = Boot(Board, "sleep-smi-off", Folder, kPlatformLockDownAll);
    EXPECT_TRUE(Result.Problems.empty()) << Result.Problems.front();
    ASSERT_EQ(Result.Boots.size(), 2u);
    EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::SleepS3);
    EXPECT_TRUE(Result.Boots[0].RuleViolations.empty()) << Result.Boots[0].RuleViolations.front();
    const BootSummary &Resume = Result.Boots[1];
    EXPECT_EQ(Count(Resume.Resume, "SMI_EN after replay: 0x00002021"), 1u);
    EXPECT_EQ(Count(Resume.OsPhase, "in32 0x1830 -> 0x00002023"), 1u);
    EXPECT_EQ(Count(Resume.OsPhase, "in 0xCFC -> 0x22"), 2u);
    EXPECT_TRUE(Resume.RuleViolations.empty()) << Resume.RuleViolations.front();
    if (std::string(Board) == "default")
      EXPECT_EQ(Count(Resume.Resume, "SATA port 3: locked"), 1u);
  }
}

// The same scripts with the whole lock-down withheld: the bit goes, no SMI
// takes the write enables back, the rule names both, and the audit names each
// part of the lock-down at the hand-off and after the resume.
TEST(BiosWriteProtectWithheldTest, TheRulesAndTheAuditNameWhatDoesNotHold) {
  for (const char *Board : {"default", "lowpower"}) {
    for (const char *Name : {"tco-off", "global-smi-off"}) {
      SCOPED_TRACE(std::string(Board) + " " + Name);
      ScenarioFolder Folder(std::string("bios-write-unprotected-") + Board + "-" + Name);
      SimulatorResult Result = Boot(Board, Name, Folder, 0);
      ASSERT_EQ(Result.Boots.size(), 2u);
      for (const BootSummary &Boot : Result.Boots) {
        SCOPED_TRACE("boot " + std::to_string(Boot.Number));
        EXPECT_EQ(Count(Boot.OsPhase, "in 0xCFC -> 0x03"), 2u);
        for (const char *Control : {"0:31.5", "0:31.0"}) {
          EXPECT_EQ(Count(Boot.RuleViolations, std::string("BIOS control (") + Control + " 0xDC) reads 0x03"), 1u)
              << Control;
        }
        const std::string When = Boot.Number == 1 ? "lock-down at the hand-off: " : "lock-down after the S3 resume: ";
        for (const char *Item : {"BIOS control (0:31.5 0xDC) reads 0x02: SMM-only writes (bit 5) clear",
                                 "BIOS control (0:31.0 0xDC) reads 0x02: SMM-only writes (bit 5) clear",
                                 "SMI_EN reads 0x", "the decode lock", "SMRAM control"})
          EXPECT_EQ(Count(Boot.RuleViolations, When + Item), 1u) << Item;
        EXPECT_EQ(Count(Boot.RuleViolations, "the TCO lock (TCO1_CNT bit 12) clear, the global SMI lock"), 1u);
      }
      TakeRuleViolations();
    }
  }
}

// Without SMM-only writes the operating system's own write cycle changes the
// flash, and the rule names it.
TEST(BiosWriteProtectWithheldTest, AFlashWriteFromOutsideSmmIsNamed) {
  ScenarioFolder Folder("bios-write-unprotected-flash-write");
  SimulatorResult Result = Boot("default", "flash-write", Folder, kPlatformLockDownAll & ~kLockBiosSmmWrites);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Count(Boot.OsPhase, "read32 0xFE010004 -> 0x03040001"), 1u);
  EXPECT_EQ(Count(Boot.OsPhase, "read32 0xFE010010 -> 0x00000000"), 1u) << "the bytes written";
  EXPECT_EQ(Count(Boot.RuleViolations, "flash write or erase cycle(s) from outside SMM changed"), 1u);
  TakeRuleViolations();
}

}  // namespace
