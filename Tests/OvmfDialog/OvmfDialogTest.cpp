// The dialog fixture on real UEFI firmware: OVMF in QEMU boots the UEFI
// shell, which loads the OVMF platform fixture, FormPanelDxe and the dialog
// fixture; the fixture's script is played through QEMU's monitor. The
// machine must run the whole script without a fault, the first dialog must
// draw exactly the pixels the simulator draws for it, and after the last
// one the console must have the whole screen back, with the shell's lines
// on it (the boot flow's in the simulator). The PCD probe, run
// after the platform fixture, must find every token of the user interface
// answered by the fixture's database.
#include "OvmfSession.h"
#include "ScenarioFiles.h"
#include "Scenarios.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Host;

namespace {

constexpr const char *kFirstDialog = "dialog-message";
constexpr const char *kConsoleGivenBack = "dialog-after";

bool Installed(const char *Program) {
  const std::string Probe = std::string("command -v ") + Program + " >/dev/null 2>&1";
  return std::system(Probe.c_str()) == 0;
}

}  // namespace

TEST(OvmfDialogTest, TheDialogsDrawTheSimulatorsPixelsAndGiveTheConsoleBack) {
  ASSERT_TRUE(Installed("qemu-system-x86_64")) << "Debian package qemu-system-x86 (Tools/qx deps test)";
  ASSERT_TRUE(std::filesystem::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) << "Debian package ovmf";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(QX_FIRMWARE_IMAGE_DIR) / "FormPanelDxe.efi"))
      << "the firmware face is built first (cmake --build --preset firmware)";
  const Ovmf::Scenario *Dialogs = Ovmf::FindScenario("dialogs");
  ASSERT_NE(Dialogs, nullptr);
  ScenarioFolder Run{"ovmf-dialog"};
  const std::filesystem::path Script = std::filesystem::path(QX_SOURCE_DIR) / Dialogs->Script;

  // The simulator's picture of the same dialog.
  SimulatorOptions Sim;
  Sim.Images = QX_IMAGE_DIR;
  Sim.WithTestFixtures = true;
  Sim.TestFixtures = {"QxTestDialogDriver"};
  Sim.Input = Script;
  Sim.Out = Run.Path / "sim";
  Sim.MaxBoots = 1;
  RunSimulator(Sim);
  ASSERT_TRUE(std::filesystem::exists(Sim.Out / (std::string(kFirstDialog) + ".png")));

  // OVMF's.
  Ovmf::SessionConfig C;
  C.Esp = Run.Path / "esp";
  C.Work = Run.Path / "work";
  C.Out = Run.Path / "ovmf";
  C.Script = Script;
  C.DoneMarker = Ovmf::kDoneMarker;
  C.OnlyCaptures = {kFirstDialog, kConsoleGivenBack};
  C.Matches = [Dialogs](const std::string &Capture, const Ovmf::Picture &Want, const Ovmf::Picture &Got) {
    return Ovmf::Matches(*Dialogs, QX_SOURCE_DIR, Capture, Want, Got);
  };
  // The script keeps in step with the screen on a loaded machine.
  C.Expected = Sim.Out;
  Ovmf::WriteEsp(*Dialogs, QX_FIRMWARE_IMAGE_DIR, QX_OVMF_GLYPH_FONT, C.Esp);
  const Ovmf::SessionResult R = Ovmf::RunSession(C);
  ASSERT_TRUE(R.Ok) << R.Failure << "\nserial log:\n" << R.Serial;
  ASSERT_EQ(R.Captured, (std::vector<std::string>{kFirstDialog, kConsoleGivenBack}));

  // Every token the user interface reads is the platform layer's, OVMF's
  // own token 18 among them.
  EXPECT_NE(R.Serial.find("PCD probe: every token answered by the platform layer's database"), std::string::npos)
      << R.Serial;
  EXPECT_NE(R.Serial.find("token 0x12 (the firmware's database lists it too): answered by the platform layer's"),
            std::string::npos)
      << R.Serial;

  // The whole screen is the dialog's: nothing of the shell's may show.
  const auto Rows = Ovmf::CompareScenario(*Dialogs, {kFirstDialog, kConsoleGivenBack}, QX_SOURCE_DIR, Sim.Out, C.Out,
                                         Run.Path / "diff");
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_TRUE(Rows[0].Compared);
  EXPECT_EQ(Rows[0].Result.Compared, 1024u * 768u);
  EXPECT_EQ(Rows[0].Failure, "");
  // After the last dialog the console has the screen back: each machine's
  // console shows its lines, and no pixel of the dialog's page is left on it.
  EXPECT_TRUE(Rows[1].Compared);
  EXPECT_EQ(Rows[1].Failure, "");
}
