// What `Tools/qx ovmf` boots on OVMF: per scenario, the images the UEFI
// shell loads or starts in turn, the input script and the simulator run
// that shows the same screens.
#pragma once

#include "OvmfSession.h"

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

// What a capture on OVMF must show beside the simulator's. A capture the
// scenario names no rule for is the user interface's screen, every pixel
// the simulator's.
struct CaptureRule {
  enum class Kind {
    SamePixels,     // every pixel the simulator's
    Console,        // the text console: its lines on each machine, nothing but text on black
    ItemLeftOut,    // a menu without one of the simulator's items (ItemFromEnd), the rest moved up
    OwnList,        // a menu of OVMF's own items in the simulator's list layout, each once
    NotComparable,  // taken on both, not compared
  };
  std::string Capture;
  Kind What = Kind::SamePixels;
  ConsoleView Simulator, Ovmf;  // Console: each machine's console and its lines
  // Console: OVMF's lines as a checked capture of its console shows them,
  // and its hex digits (files under the source tree; ConsoleView's Checked
  // and HexDigits of the Ovmf view).
  std::string OvmfRows, OvmfHexDigits;
  uint32_t ItemFromEnd = 0;     // ItemLeftOut: the item left out, counted from the list's end (1: the last)
  // OwnList: a checked capture of OVMF's list (a file under the source
  // tree) and what each of its items shows, in order: the labels OVMF's
  // items must show.
  std::string OvmfList;
  std::vector<std::string> OvmfLabels;
  std::string Why;              // why the machines differ there
};

struct Scenario {
  std::string Name;
  std::vector<ShellStep> Steps;
  std::string Script;                       // input script, relative to the source tree; empty: none
  std::vector<std::string> SimulatorArgs;   // qxsim's options for the same screens (empty: none)
  bool EndsInReset = false;                 // the script's last key resets the machine (setup's exit)
  std::vector<CaptureRule> Rules;           // the captures that are not the simulator's pixels
};

const std::vector<Scenario> &Scenarios();

const CaptureRule *RuleFor(const Scenario &S, const std::string &Capture);
// The scenario's capture by its rule (a NotComparable one fails: not
// comparable); the rule's checked captures are read from under Source, the
// source tree.
CaptureComparison CompareCapture(const Scenario &S, const std::filesystem::path &Source, const std::string &Capture,
                                 const Picture &Sim, const Picture &Ovmf, Picture *Shown = nullptr);
// Whether OVMF's screen Got shows what the capture must (a capture's wait for the screen).
bool Matches(const Scenario &S, const std::filesystem::path &Source, const std::string &Capture, const Picture &Want,
             const Picture &Got);

// One row of a scenario's comparison: every capture its script names, in
// order; a capture not taken on either machine fails.
struct CaptureRow {
  std::string Capture;
  bool Compared = false;
  CaptureComparison Result;
  std::string Failure;  // empty: it passes
  std::string Note;     // the rule's explanation of the machines' difference
};
// Compares the captures Named (the script's) that the simulator left in
// SimDir and OVMF in OvmfDir (NAME.png), the rules' checked captures read
// from under Source; writes each comparison's picture to DiffDir/NAME.png.
std::vector<CaptureRow> CompareScenario(const Scenario &S, const std::vector<std::string> &Named,
                                        const std::filesystem::path &Source, const std::filesystem::path &SimDir,
                                        const std::filesystem::path &OvmfDir, const std::filesystem::path &DiffDir);
const Scenario *FindScenario(const std::string &Name);

// Writes the ESP folder: the scenario's images (from Images), the glyph
// font and startup.nsh, which runs the steps and echoes the done marker.
void WriteEsp(const Scenario &S, const std::filesystem::path &Images, const std::filesystem::path &Font,
              const std::filesystem::path &Esp);

}  // namespace Ovmf
