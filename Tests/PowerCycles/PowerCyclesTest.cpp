// Each board through S3, S5 and S4 in one run, its state kept: every
// power-on is a full boot and every S3 a resume with SMM resident. After
// every boot and resume each processor's SMRR covers TSEG; after every
// resume the drive on SATA port 3 reads; after every power-on, the one after
// a power-off or hibernation included, the USB-C events reach their queues;
// the BIOS stays write-protected throughout; and no rule is broken.
//
// The USB-C half: the Super-I/O loses its event latch with the power while
// the EC keeps its RAM, so the event a sleep entry left in the EC's slot is
// never taken; each boot must start with the slot free, or every event of
// every later boot waits behind it.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

using namespace Host;

namespace {

bool Has(const std::vector<std::string> &Lines, const std::string &Text) {
  return std::any_of(Lines.begin(), Lines.end(), [&](const std::string &L) { return L.find(Text) != std::string::npos; });
}

// A number that follows Label in one of Lines ("TSEG 2040 MB": 2040).
uint64_t NumberAfter(const std::vector<std::string> &Lines, const std::string &Label) {
  for (const std::string &Line : Lines) {
    const size_t At = Line.find(Label);
    if (At != std::string::npos) return std::strtoull(Line.c_str() + At + Label.size(), nullptr, 0);
  }
  return 0;
}

// The lines of Section that start with Prefix.
size_t CountStarting(const std::vector<std::string> &Section, const std::string &Prefix) {
  return size_t(std::count_if(Section.begin(), Section.end(),
                              [&](const std::string &L) { return L.rfind(Prefix, 0) == 0; }));
}

struct PowerCycleBoard {
  const char *Name;
  // Queues that carry the controllers' events: one per controller port the
  // queue map names (the low-power board's 8-bit controller has queue 2).
  std::vector<std::string> Queues;
  friend void PrintTo(const PowerCycleBoard &B, std::ostream *Os) { *Os << B.Name; }
};

class PowerCyclesTest : public ::testing::TestWithParam<PowerCycleBoard> {};

TEST_P(PowerCyclesTest, SleepPowerOffAndHibernateInOneRun) {
  ScenarioFolder Folder(std::string("power-cycles-") + GetParam().Name);
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Board = GetParam().Name;
  Options.Out = Folder.Path / "out";
  Options.State = Folder.Path / "state";
  Options.Input = QX_POWER_CYCLES_SCRIPT;
  Options.MaxBoots = 6;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 6u);
  const BootEndKind Ends[] = {BootEndKind::SleepS3, BootEndKind::Shutdown, BootEndKind::SleepS3,
                              BootEndKind::SleepS4, BootEndKind::SleepS3,  BootEndKind::None};
  // The memory flow: the first power-on trains, every resume finds DRAM in
  // self-refresh, and the full boots after the power-off (3) and the
  // hibernation (5) find no resume state: they restore the saved training.
  const char *const Flows[] = {"cold flow", "S3 flow", "fast flow", "S3 flow", "fast flow", "S3 flow"};
  for (size_t K = 0; K < 6; K++) {
    SCOPED_TRACE("boot " + std::to_string(K + 1));
    const BootSummary &Boot = Result.Boots[K];
    const bool Resume = K % 2 == 1;
    EXPECT_EQ(Boot.S3Resume, Resume);
    EXPECT_EQ(Boot.DxeRan, !Resume);
    EXPECT_EQ(Boot.End.Kind, Ends[K]);
    EXPECT_TRUE(Boot.RuleViolations.empty()) << Boot.RuleViolations.front();
    // The write enable taken back, the lock and SMM-only writes kept.
    EXPECT_TRUE(Has(Boot.OsPhase, "in 0xCFC -> 0x22"));
    if (Resume) {
      EXPECT_TRUE(Has(Boot.Resume, "drive unlock SMI: handled"));
      EXPECT_TRUE(Has(Boot.Resume, "SATA port 3: unlocked, the medium reads"));
      EXPECT_TRUE(Has(Boot.Resume, "SMI_EN after replay: 0x00002031"));
    } else {
      // The port policy raises an EC event at load for the auxiliary port
      // and one for each controller; the alert handler serves each, and
      // each controller's lands in its queue.
      const std::vector<std::string> Usbc = Boot.Section("usb-c power delivery");
      for (const std::string &Queue : GetParam().Queues)
        EXPECT_EQ(CountStarting(Usbc, Queue + ": ["), 1u) << Queue << " empty";
      const size_t Controllers = CountStarting(Usbc, "controller ");
      ASSERT_EQ(Controllers, GetParam().Queues.size());
      EXPECT_TRUE(Has(Usbc, "alerts served: " + std::to_string(Controllers + 1)));
    }
    const std::vector<std::string> Memory = Boot.Section("memory");
    ASSERT_FALSE(Memory.empty());
    EXPECT_EQ(Memory.front().rfind(std::string(Flows[K]) + ",", 0), 0u) << Memory.front();
    // SMRR on every processor over TSEG, from its base up to the graphics
    // stolen memory (BGSM), valid.
    const uint64_t Tseg = NumberAfter(Memory, "TSEG ") << 20, Top = NumberAfter(Memory, "BGSM ") << 20;
    ASSERT_NE(Tseg, 0u);
    ASSERT_GT(Top, Tseg);
    const std::vector<std::string> Cpus = Boot.Section("smm cpus");
    ASSERT_EQ(Cpus.size(), 4u);
    for (const std::string &Cpu : Cpus) {
      SCOPED_TRACE(Cpu);
      const uint64_t Base = NumberAfter({Cpu}, " SMRR ");
      const size_t Slash = Cpu.find('/', Cpu.find(" SMRR "));
      ASSERT_NE(Slash, std::string::npos);
      const uint64_t Mask = std::strtoull(Cpu.c_str() + Slash + 1, nullptr, 0);
      EXPECT_NE(Mask & 0x800, 0u) << "valid";
      const uint64_t Size = (~(Mask & 0xFFFFF000ull) + 1) & 0xFFFFFFFFull;
      EXPECT_EQ(Base & ~0xFFFull, Tseg);
      EXPECT_EQ(Tseg + Size, Top);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(Folder.Path / "state"));
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCyclesTest,
                         ::testing::Values(PowerCycleBoard{"default", {"queue 0", "queue 1"}},
                                           PowerCycleBoard{"lowpower", {"queue 0", "queue 1", "queue 2"}}),
                         [](const ::testing::TestParamInfo<PowerCycleBoard> &Info) { return std::string(Info.param.Name); });

}  // namespace
