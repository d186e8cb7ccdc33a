// The registry of summary sections and pre-boot writes: the summary's line
// order and the order of the writes before the first boot depend on it.
#include <Machine.h>
#include <Reporters.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Host;

namespace {

std::vector<std::string> Names(const std::vector<ReportedSection> &Sections) {
  std::vector<std::string> Out;
  for (const ReportedSection &S : Sections) Out.push_back(S.Name);
  return Out;
}

}  // namespace

// Sections come by order key (registration order among equal keys), a
// second registration of a name replaces the first, and a section that
// wrote nothing is left out.
TEST(ReportersTest, SectionsByOrderReplacedByNameEmptyLeftOut) {
  Machine::Create(BoardProfile::Default());
  Reporters &R = MachineReporters();
  R.AddSection(300, "late", [](SummaryWriter &Out) { Out.Line("late"); });
  R.AddSection(100, "first", [](SummaryWriter &Out) { Out.Line("old"); });
  R.AddSection(200, "silent", [](SummaryWriter &) {});
  R.AddSection(100, "second", [](SummaryWriter &Out) { Out.Line("second"); });
  R.AddSection(100, "first", [](SummaryWriter &Out) { Out.Line("new " + std::to_string(Out.PostCodeStart())); });
  const std::vector<ReportedSection> Sections = R.Collect(7);
  EXPECT_EQ(Names(Sections), (std::vector<std::string>{"second", "first", "late"}));
  ASSERT_EQ(Sections.size(), 3u);
  EXPECT_EQ(Sections[1].Text, "new 7\n");
  EXPECT_EQ(Sections[1].Order, 100u);
  R.RemoveSection("late");
  EXPECT_EQ(Names(R.Collect(0)), (std::vector<std::string>{"second", "first"}));
}

// A phase collects only its band of order keys: the end of PEI those below
// the DXE phase's, the end of the DXE phase the rest; a section that would
// write is not asked outside its band.
TEST(ReportersTest, CollectAsksOnlyTheSectionsOfItsBand) {
  Machine::Create(BoardProfile::Default());
  Reporters &R = MachineReporters();
  std::string Asked;
  for (unsigned Order : {SummaryOrder::kMemory, SummaryOrder::kDxePhase, SummaryOrder::kDxePhase + 1}) {
    R.AddSection(Order, std::to_string(Order), [&Asked, Order](SummaryWriter &Out) {
      Asked += std::to_string(Order) + ";";
      Out.Line("x");
    });
  }
  const struct {
    unsigned From, To;
    std::vector<std::string> Names;
  } kBands[] = {
      {0, SummaryOrder::kDxePhase, {std::to_string(SummaryOrder::kMemory)}},
      {SummaryOrder::kDxePhase, UINT_MAX,
       {std::to_string(SummaryOrder::kDxePhase), std::to_string(SummaryOrder::kDxePhase + 1)}},
      {0, UINT_MAX,
       {std::to_string(SummaryOrder::kMemory), std::to_string(SummaryOrder::kDxePhase),
        std::to_string(SummaryOrder::kDxePhase + 1)}},
  };
  for (const auto &Band : kBands) {
    Asked.clear();
    std::string Expected;
    for (const std::string &Name : Band.Names) Expected += Name + ";";
    EXPECT_EQ(Names(R.Collect(0, Band.From, Band.To)), Band.Names) << Band.From << "-" << Band.To;
    EXPECT_EQ(Asked, Expected) << Band.From << "-" << Band.To;
  }
}

TEST(ReportersTest, PreBootWritesRunInOrderOnce) {
  Machine &M = Machine::Create(BoardProfile::Default());
  Reporters &R = MachineReporters();
  std::string Ran;
  R.AddPreBootWrite(20, "b", [&](Machine &) { Ran += "b"; });
  R.AddPreBootWrite(10, "a", [&](Machine &Given) { Ran += &Given == &M ? "a" : "?"; });
  R.AddPreBootWrite(20, "c", [&](Machine &) { Ran += "c"; });
  R.AddPreBootWrite(20, "b", [&](Machine &) { Ran += "B"; });
  R.RunPreBootWrites(M);
  EXPECT_EQ(Ran, "acB");
}

// What the last machine's models registered goes with that machine.
TEST(ReportersTest, NewMachineStartsEmpty) {
  Machine::Create(BoardProfile::Default());
  bool Wrote = false;
  MachineReporters().AddSection(1, "gone", [](SummaryWriter &Out) { Out.Line("gone"); });
  MachineReporters().AddPreBootWrite(1, "gone", [&](Machine &) { Wrote = true; });
  Machine &Next = Machine::Create(BoardProfile::Default());
  EXPECT_TRUE(MachineReporters().Collect(0).empty());
  MachineReporters().RunPreBootWrites(Next);
  EXPECT_FALSE(Wrote);
}
