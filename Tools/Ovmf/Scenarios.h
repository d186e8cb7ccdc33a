// What `Tools/qx ovmf` boots on OVMF: per scenario, the images the UEFI
// shell loads or starts in turn, the input script and the simulator run
// that shows the same screens.
#pragma once

#include "OvmfSession.h"

#include <filesystem>
#include <optional>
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

// A capture whose difference from the simulator's is the two machines'
// content, not their drawing: at most MaxDiffering pixels may differ, or,
// without a bound, the screens cannot be compared at all.
struct KnownDifference {
  std::string Capture;
  std::optional<uint64_t> MaxDiffering;
  std::string Why;
};

struct Scenario {
  std::string Name;
  std::vector<ShellStep> Steps;
  std::string Script;                       // input script, relative to the source tree; empty: none
  std::vector<std::string> SimulatorArgs;   // qxsim's options for the same screens (empty: none)
  bool EndsInReset = false;                 // the script's last key resets the machine (setup's exit)
  std::vector<std::string> ConsoleScreens;  // captures of the text console; the rest show the user interface
  std::vector<KnownDifference> Known;
};

const std::vector<Scenario> &Scenarios();

CaptureKind KindOf(const Scenario &S, const std::string &Capture);
const KnownDifference *KnownFor(const Scenario &S, const std::string &Capture);

// One row of a scenario's comparison: every capture its script names, in
// order; a capture not taken on either machine fails.
struct CaptureRow {
  std::string Capture;
  bool Compared = false;
  CaptureComparison Result;
  uint64_t Allowed = 0;
  std::string Failure;  // empty: it passes
  std::string Note;     // a known difference's explanation
};
// Compares the captures Named (the script's) that the simulator left in
// SimDir and OVMF in OvmfDir (NAME.png); writes each comparison's picture
// to DiffDir/NAME.png.
std::vector<CaptureRow> CompareScenario(const Scenario &S, const std::vector<std::string> &Named,
                                        const std::filesystem::path &SimDir, const std::filesystem::path &OvmfDir,
                                        const std::filesystem::path &DiffDir);
const Scenario *FindScenario(const std::string &Name);

// Writes the ESP folder: the scenario's images (from Images), the glyph
// font and startup.nsh, which runs the steps and echoes the done marker.
void WriteEsp(const Scenario &S, const std::filesystem::path &Images, const std::filesystem::path &Font,
              const std::filesystem::path &Esp);

}  // namespace Ovmf
