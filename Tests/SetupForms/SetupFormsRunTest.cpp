// Setup over ConfigPagesDxe's form sets on the default board, answered by
// setup.txt: the boot-device selection starts the setup application with
// "2", the script visits every form the board's settings show and leaves
// without saving, which ends the boot in a cold reset. Graphics captures are
// kept under the build's Captures/SetupForms; with serial-over-LAN each
// 80x25 capture is compared with its golden file (regenerate on purpose with
// QX_REGENERATE_GOLDEN=1).
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <Guid/FactoryData.h>
#include <Guid/GlobalVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Services/UiStandIns.h>
#include <Devices/StandardDevices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include <cstdlib>
#include <regex>

using namespace Host;

namespace {

struct SetupFormsRun : ::testing::TestWithParam<bool> {
  void SetUp() override {
    Options.Images = QX_IMAGE_DIR;
    Options.Input = std::filesystem::path(QX_SETUP_SCRIPT);
    Options.Out = Folder;
    Options.MaxBoots = 1;
    Options.Setup = true;
    Options.State = Folder / "state";
    Options.Sol = GetParam();
  }
  ScenarioFolder Run{GetParam() ? "setup-forms-sol" : "setup-forms"};
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
};

// The non-volatile setting and factory variables, by name.
std::vector<VariableStore::Entry> SettingVariables() {
  std::vector<VariableStore::Entry> Out;
  for (const VariableStore::Entry &E : Machine::Get().variables().Entries())
    if ((E.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 &&
        (std::memcmp(&E.Guid, &gSetupOptionsVariableGuid, sizeof(EFI_GUID)) == 0 ||
         std::memcmp(&E.Guid, &gFactoryDataVariableGuid, sizeof(EFI_GUID)) == 0))
      Out.push_back(E);
  std::sort(Out.begin(), Out.end(), [](const auto &A, const auto &B) { return A.Name < B.Name; });
  return Out;
}

std::string MaskClock(const std::string &Screen) {
  static const std::regex Clock(R"(\[\d\d:\d\d:\d\d\])");
  return std::regex_replace(Screen, Clock, "[hh:mm:ss]");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, SetupFormsRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

// The walk changes no setting, so it cannot tell a save from a discard on
// the way out (DiscardingAFastBootChangeLeavesAFullBoot below does): what it
// checks is that the walk leaves every setting variable as it found it.
TEST_P(SetupFormsRun, EveryShownFormIsVisitedWithoutChangingASetting) {
  // The setting variables as setup finds them (the boot-device selection
  // starts it right after this hook) and as the walk and its exit leave them.
  std::vector<VariableStore::Entry> Before;
  Options.PrepareBds = [&](DxeCore &) { Before = SettingVariables(); };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  EXPECT_TRUE(Result.Boots[0].RuleViolations.empty());
  EXPECT_GT(Before.size(), 50u);
  const std::vector<VariableStore::Entry> After = SettingVariables();
  ASSERT_EQ(After.size(), Before.size());
  for (size_t K = 0; K < Before.size(); ++K) {
    SCOPED_TRACE(std::string(Before[K].Name.begin(), Before[K].Name.end()));
    EXPECT_EQ(After[K].Name, Before[K].Name);
    EXPECT_EQ(After[K].Attributes, Before[K].Attributes);
    EXPECT_EQ(After[K].Data, Before[K].Data);
  }
  const std::vector<std::string> Names = ScriptCaptureNames(QX_SETUP_SCRIPT);
  ASSERT_GE(Names.size(), 40u);
  std::filesystem::path Keep = std::filesystem::path(QX_CAPTURE_DIR);
  std::filesystem::create_directories(Keep);
  const bool Regenerate = std::getenv("QX_REGENERATE_GOLDEN") != nullptr;
  for (const std::string &Name : Names) {
    SCOPED_TRACE(Name);
    const std::filesystem::path Png = Folder / (Name + ".png"), Text = Folder / (Name + ".txt");
    ASSERT_TRUE(std::filesystem::exists(Png));
    std::filesystem::copy_file(Png, Keep / ((GetParam() ? "sol-" : "") + Name + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    if (!GetParam()) continue;
    const std::filesystem::path Golden = std::filesystem::path(QX_GOLDEN_DIR) / (Name + ".txt");
    if (Regenerate) {
      std::filesystem::create_directories(Golden.parent_path());
      std::filesystem::copy_file(Text, Golden, std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(Golden)) << Golden << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
    // The clock on the date-and-time page shows the boot's virtual time, which
    // moves with the size of the images loaded; the page is compared without it.
    EXPECT_EQ(MaskClock(ReadWholeFile(Text)), MaskClock(ReadWholeFile(Golden)));
  }
}

// ---- changes made in setup, and the start after it ---------------------------------------

namespace {

// Extended CMOS byte 0x6B (bit 0: fast boot) in the CMOS model's upper bank.
constexpr uint32_t kCmosFastBoot = 0x80 | 0x6B;

// Setup in either front end, one boot per run, the machine kept in a state
// folder from one run to the next; with serial-over-LAN the captures are
// 80x25 text.
struct SetupChangesRun : ::testing::TestWithParam<bool> {
  SimulatorOptions SetupRun(const std::string &Keys) {
    SimulatorOptions O = NextStart();
    O.Setup = true;
    O.Sol = GetParam();
    std::filesystem::create_directories(Run.Path);
    const std::filesystem::path Script = Run.Path / ("script-" + std::to_string(++Scripts) + ".txt");
    std::ofstream(Script) << "wait 3s\n" << Keys;
    O.Input = Script;
    return O;
  }
  SimulatorOptions NextStart() {
    SimulatorOptions O;
    O.Images = QX_IMAGE_DIR;
    O.Out = Run.Path / "out";
    O.MaxBoots = 1;
    O.State = Run.Path / "state";
    return O;
  }
  static std::string Keys(const std::string &Key, int Times) {
    std::string Out;
    for (int K = 0; K < Times; ++K) Out += "key " + Key + "\nwait 200ms\n";
    return Out;
  }
  static std::optional<std::vector<UINT8>> Var(const char16_t *Name) {
    const VariableStore::Entry *E = Machine::Get().variables().Find(Name, gSetupOptionsVariableGuid);
    if (E == nullptr) return std::nullopt;
    return E->Data;
  }
  // The values the boot wrote to extended CMOS 0x6B, in order.
  static std::vector<uint8_t> FastBootWrites() {
    std::vector<uint8_t> Out;
    bool Selected = false;
    for (const TraceEvent &E : Machine::Get().trace().Select({TraceKind::Io})) {
      if (!E.Write) continue;
      if (E.Address == 0x72) Selected = (E.Value & 0xFF) == 0x6B;
      if (E.Address == 0x73 && Selected) Out.push_back(uint8_t(E.Value));
    }
    return Out;
  }
  // The text capture Name holds Line (with serial-over-LAN; the graphics captures are pictures).
  void ExpectShown(const std::string &Name, const std::string &Line) {
    if (!GetParam()) return;
    const std::string Screen = Run.Read("out/" + Name + ".txt");
    EXPECT_NE(Screen.find(Line), std::string::npos) << Screen;
  }
  ScenarioFolder Run{GetParam() ? "setup-changes-sol" : "setup-changes"};
  int Scripts = 0;
};

// From the Main tab to the Advanced tab's form at Row (0 = the first link).
std::string AdvancedForm(int Row) {
  return SetupChangesRun::Keys("RIGHT", 2) + SetupChangesRun::Keys("DOWN", Row) + "key ENTER\nwait 300ms\n";
}
// F10, then the exit prompt's answer: 0 save, 1 discard (the stay answer has the focus).
std::string ExitWith(int Answer) {
  return "key F10\nwait 500ms\n" + SetupChangesRun::Keys("UP", 2 - Answer) + "key ENTER\nwait 1s\n";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, SetupChangesRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

// A new option-ROM launch policy clears the fast-boot bit as soon as it is
// chosen (the question's callback), F10 saves it, and the next start's setup
// shows it.
TEST_P(SetupChangesRun, ALaunchPolicyChangeClearsFastBootAndIsKept) {
  SimulatorOptions First = SetupRun(AdvancedForm(7) + "key ENTER\nwait 300ms\nkey DOWN\nwait 200ms\nkey ENTER\n"
                                    "wait 300ms\ncapture changed\n" + ExitWith(0));
  First.Prepare = [](Machine &M) {
    M.cmos().SetByte(kCmosFastBoot, 0x01);
    // The policy may be changed (the security options allow it).
    VariableStore &Vars = M.variables();
    std::vector<UINT8> Security = Vars.Find(u"QX_SecurityOptions", gSetupOptionsVariableGuid)->Data;
    Security[7] = 1;
    Vars.Put(u"QX_SecurityOptions", gSetupOptionsVariableGuid, 7, Security);
  };
  SimulatorResult Result = RunSimulator(First);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  ExpectShown("changed", "Configure Option ROM Launch Policy          [All UEFI]");
  EXPECT_EQ(FastBootWrites(), std::vector<uint8_t>{0x00});
  EXPECT_EQ(Machine::Get().cmos().Byte(kCmosFastBoot), 0x00);
  ASSERT_TRUE(Var(u"QX_DeviceOptions"));
  EXPECT_EQ((*Var(u"QX_DeviceOptions"))[3], 1);

  // The next start: setup shows the saved policy (and the discarding exit keeps it).
  Result = RunSimulator(SetupRun(AdvancedForm(7) + "capture seen\nkey ESC\nwait 300ms\n" + ExitWith(1)));
  ASSERT_EQ(Result.Boots.size(), 1u);
  ExpectShown("seen", "Configure Option ROM Launch Policy          [All UEFI]");
  EXPECT_EQ((*Var(u"QX_DeviceOptions"))[3], 1);
}

// Fast Boot switched on, then every change discarded with F10: extended CMOS
// 0x6B is as it was before setup, the stored setting is unchanged, and the
// next start is a full boot (the fast-boot query is never asked).
TEST_P(SetupChangesRun, DiscardingAFastBootChangeLeavesAFullBoot) {
  SimulatorOptions First =
      SetupRun(AdvancedForm(2) + "key DOWN\nwait 200ms\nkey ENTER\nwait 300ms\ncapture toggled\n" + ExitWith(1));
  First.Prepare = [](Machine &M) { M.cmos().SetByte(kCmosFastBoot, 0x00); };
  std::vector<UINT8> Stored;
  First.PrepareBds = [&](DxeCore &) { Stored = *Var(u"QX_BootOptions"); };
  SimulatorResult Result = RunSimulator(First);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  ExpectShown("toggled", "Fast Boot                                   [X]");
  // Switched on at once, put back on the discard.
  EXPECT_EQ(FastBootWrites(), (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(Machine::Get().cmos().Byte(kCmosFastBoot), 0x00);
  EXPECT_EQ(*Var(u"QX_BootOptions"), Stored);
  EXPECT_EQ(Stored[2], 0);

  SimulatorOptions Next = NextStart();
  FastBootQueryScript *Query = nullptr;
  Next.PrepareDxe = [&](DxeCore &Core) { Query = &InstallFastBootQuery(Core); };
  Result = RunSimulator(Next);
  ASSERT_EQ(Result.Boots.size(), 1u);
  ASSERT_NE(Query, nullptr);
  EXPECT_EQ(Query->Calls, 0u);
}

// Fast Boot switched on, then Security, "Restore Security Settings to Factory
// Defaults", "Yes": the restore ends setup in a cold reset without saving the
// other changes, so extended CMOS 0x6B is put back as it was before setup,
// and the next start finds it so (a full boot: the fast-boot query is never
// asked).
TEST_P(SetupChangesRun, RestoringSecurityDefaultsPutsTheFastBootBitBack) {
  SimulatorOptions First = SetupRun(AdvancedForm(2) + "key DOWN\nwait 200ms\nkey ENTER\nwait 300ms\ncapture toggled\n" +
                                    "key ESC\nwait 300ms\nkey LEFT\nwait 300ms\n" + Keys("DOWN", 7) +
                                    "key ENTER\nwait 300ms\ncapture restore\nkey ENTER\nwait 1s\n");
  First.Prepare = [](Machine &M) { M.cmos().SetByte(kCmosFastBoot, 0x00); };
  SimulatorResult Result = RunSimulator(First);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  ExpectShown("toggled", "Fast Boot                                   [X]");
  ExpectShown("restore", ">[Yes]");
  // Switched on at once, put back by the restore.
  EXPECT_EQ(FastBootWrites(), (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(Machine::Get().cmos().Byte(kCmosFastBoot), 0x00);
  EXPECT_EQ((*Var(u"QX_BootOptions"))[2], 0);

  SimulatorOptions Next = NextStart();
  FastBootQueryScript *Query = nullptr;
  Next.PrepareDxe = [&](DxeCore &Core) { Query = &InstallFastBootQuery(Core); };
  Result = RunSimulator(Next);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Machine::Get().cmos().Byte(kCmosFastBoot), 0x00);
  ASSERT_NE(Query, nullptr);
  EXPECT_EQ(Query->Calls, 0u);
}

// Setup as the very first boot of a fresh state (no BootOrder yet), Fast
// Boot switched on and saved with F10; then plain boots from the same state,
// where the boot test board's options and lists join the machine for the
// first time: they never replace the saved setting, and it and the fast-boot
// bit keep agreeing through every later boot.
TEST_P(SetupChangesRun, AFastBootSavedOnTheFirstBootIsKeptByThePlainBootsAfterIt) {
  SimulatorResult Result = RunSimulator(
      SetupRun(AdvancedForm(2) + "key DOWN\nwait 200ms\nkey ENTER\nwait 300ms\ncapture toggled\n" + ExitWith(0)));
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  ExpectShown("toggled", "Fast Boot                                   [X]");
  EXPECT_EQ(Machine::Get().variables().Find(u"BootOrder", gEfiGlobalVariableGuid), nullptr);
  ASSERT_TRUE(Var(u"QX_BootOptions"));
  EXPECT_EQ((*Var(u"QX_BootOptions"))[2], 1);
  EXPECT_EQ(Machine::Get().cmos().Byte(kCmosFastBoot) & 1, 1);

  for (int Boot = 1; Boot <= 2; ++Boot) {
    SCOPED_TRACE("plain boot " + std::to_string(Boot));
    Result = RunSimulator(NextStart());
    ASSERT_EQ(Result.Boots.size(), 1u);
    // The board's options joined (they were absent), around the saved setting.
    EXPECT_NE(Machine::Get().variables().Find(u"BootOrder", gEfiGlobalVariableGuid), nullptr);
    ASSERT_TRUE(Var(u"QX_BootOptions"));
    EXPECT_EQ((*Var(u"QX_BootOptions"))[2], 1);
    EXPECT_EQ(Machine::Get().cmos().Byte(kCmosFastBoot) & 1, 1);
  }
}
