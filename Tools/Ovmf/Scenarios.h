// What `Tools/qx ovmf` boots on OVMF: per scenario, the images the UEFI
// shell loads or starts in turn, the input script and the simulator run
// that shows the same screens.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Ovmf {

// The line the startup script echoes when every command of it returned.
inline constexpr const char *kDoneMarker = "QX-OVMF-DONE";
// The glyph font file the OVMF platform fixture reads beside itself.
inline constexpr const char *kGlyphFontFile = "QxTestGlyphFont.bin";

struct ShellStep {
  std::string Image;      // file name of the image in the firmware build's image folder
  bool Start = false;     // run it (an application) rather than `load` it (a driver)
  std::string Arguments;  // the command line after the name
};

struct Scenario {
  std::string Name;
  std::vector<ShellStep> Steps;
  std::string Script;                       // input script, relative to the source tree; empty: none
  std::vector<std::string> SimulatorArgs;   // qxsim's options for the same screens (empty: none)
  bool EndsInReset = false;                 // the script ends the machine (setup's exit resets it)
};

const std::vector<Scenario> &Scenarios();
const Scenario *FindScenario(const std::string &Name);

// Writes the ESP folder: the scenario's images (from Images), the glyph
// font and startup.nsh, which runs the steps and echoes the done marker.
void WriteEsp(const Scenario &S, const std::filesystem::path &Images, const std::filesystem::path &Font,
              const std::filesystem::path &Esp);

}  // namespace Ovmf
