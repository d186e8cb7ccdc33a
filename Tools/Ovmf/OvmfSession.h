// The user interface on OVMF in QEMU: one boot of the UEFI shell over a
// folder (the ESP with the images and a startup script), an input script
// played through QEMU's monitor in real time, and the captures it asks
// for taken from the monitor's screen dumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Ovmf {

struct Picture {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint32_t> Pixels;  // 0x00RRGGBB, rows of Width
  uint32_t At(uint32_t X, uint32_t Y) const { return Pixels[size_t(Y) * Width + X]; }
};

// A binary PPM (P6, maxval 255) as QEMU's screendump writes it; throws on anything else.
Picture ReadPpm(const std::filesystem::path &File);
Picture ReadPng(const std::filesystem::path &File);
void WritePng(const Picture &P, const std::filesystem::path &File);

// The QEMU key name (sendkey's qcode, with its modifiers) of a key of an
// input script; empty when QEMU's keyboard has no such key.
std::string QemuKeyName(uint16_t ScanCode, char16_t Char, uint32_t ShiftState);

struct SessionConfig {
  std::filesystem::path Esp;         // the FAT drive's folder, startup.nsh in it
  std::filesystem::path Script;      // the input script; empty: none
  std::filesystem::path Out;         // captures go here as NAME.png
  std::filesystem::path Work;        // the monitor socket, the serial log, the variable store
  std::filesystem::path Code = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  std::filesystem::path Vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  std::string DoneMarker;            // the serial line that ends the run (the startup script echoes it)
  bool EndsInReset = false;          // the run ends when the script has reset the machine (QEMU exits)
  std::vector<std::string> OnlyCaptures;  // when set, only these captures are taken
  // When set, the simulator's captures of the same script (NAME.png): a
  // capture waits until OVMF's screen draws the same (bounded), and the rest
  // of the script moves by the time it waited, so that a machine slower than
  // the script's timing (QEMU without KVM on a loaded host) gets its keys
  // when the screen they answer is up, as in the simulator.
  std::filesystem::path Expected;
  // Whether OVMF's screen Got shows what the scenario's capture Name must
  // show beside the simulator's Want; unset: every pixel the simulator's.
  std::function<bool(const std::string &Name, const Picture &Want, const Picture &Got)> Matches;
  std::chrono::seconds SyncLimit{30};     // a capture's wait for the expected screen, at most
  std::chrono::seconds BootLimit{240};    // shell prompt and the UI's screen, each
  std::chrono::seconds RunLimit{600};     // the script
  std::chrono::seconds EndLimit{180};     // the rest of the startup script after the input script
};

struct SessionResult {
  bool Ok = false;
  std::string Failure;                  // why not, for the report
  std::vector<std::string> Captured;    // capture names in the order taken
  std::string Serial;                   // the serial log, the shell's output
  std::string DebugConsole;             // what was written to the debug console (port 0x402)
};

// Boots QEMU (kills it at the end), plays the script from the moment the
// UI's first screen is up (the display switches to 1024x768) and waits for
// the done marker. A machine that stops answering or faults ends the run
// with Ok false.
SessionResult RunSession(const SessionConfig &Config);

struct CaptureComparison {
  uint64_t Differing = 0;  // pixels that are not what the capture must show
  uint64_t Compared = 0;   // pixels compared
  uint32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // around OVMF's differing pixels, right and bottom exclusive
  std::string Failure;     // why the capture fails, empty when it passes
};

// Shown, when given to a comparison, receives OVMF's picture with the
// differing pixels in green.
constexpr uint32_t kDifferingColour = 0x00FF00;

// Every comparison of the user interface's screens first holds both
// pictures to 1024x768 and refuses a near-uniform one: a screen on which
// one colour covers all but less than 1% of the pixels (7864 of 786432;
// the sparsest screen of the user interface leaves about 17% to other
// colours) shows no user interface, whether the two agree or not.
constexpr uint64_t kLeastNonUniformPixels = 1024u * 768u / 100u;

// The user interface's screen: every pixel the simulator's; any one that
// differs fails it.
CaptureComparison CompareUserInterface(const Picture &Sim, const Picture &Ovmf, Picture *Shown = nullptr);

// A menu of one column of items (the dialog service's choice list) that
// lacks one of the simulator's items on OVMF: OVMF's screen is the
// simulator's with its item ItemFromEnd from the list's end (1: the last)
// left out and the rows below it moved up one item, the page's background
// in the rows that frees; any other pixel that differs fails it.
CaptureComparison CompareMenuWithoutItem(const Picture &Sim, const Picture &Ovmf, uint32_t ItemFromEnd,
                                         Picture *Shown = nullptr);

// The label a menu item shows, as a checked capture of the menu draws it.
// The dialog service blends an item's text over its button, so a label is
// kept as how much of the text's colour covers each pixel of the item's
// inside (its rows between the top and foot rows) in the columns its ink
// takes: the lowest and the highest cover that give the captured colour
// (the blend rounds neighbouring covers to one colour). The text is
// centred by its rendered width, not by its ink, so where the ink sits
// from the button's middle is kept too.
struct ItemLabel {
  std::string Text;
  uint32_t Width = 0, Height = 0;                     // ink columns x inside rows
  std::vector<std::pair<uint8_t, uint8_t>> Cover;     // per pixel, rows of Width
  int32_t Offset = 0;                                 // ink's middle less the button's, in half pixels
};
// The labels of a checked capture of a menu's list: its items on the page's
// background (the colour of its top left pixel), the first one highlighted,
// Texts saying what each shows, in order, each label's ink within 4 px of
// its button's middle. Empty, with Why set, when the picture is not such a
// list.
std::vector<ItemLabel> ReadItemLabels(const Picture &Checked, const std::vector<std::string> &Texts,
                                      std::string &Why);

// A menu that lists OVMF's own items: its list starts where the
// simulator's does, each item a button of the simulator's height, pitch,
// edges and colours (the first one highlighted, the others not), all of
// one width and centred as the simulator's; each item shows one of Labels
// in the text and fill colours of the simulator's item of its look, its
// ink where the label's text centred in its button puts it (to the half
// pixel that an odd difference of widths leaves); every label once, in any
// order; every other pixel of the list's rows is the page's background,
// and every pixel outside them is the simulator's.
CaptureComparison CompareOwnList(const Picture &Sim, const Picture &Ovmf, const std::vector<ItemLabel> &Labels,
                                 Picture *Shown = nullptr);

// A text console's screen. Each machine's console is a grid of Columns x
// Rows cells of 8x19 pixels centred on its screen; each line the view
// names is a row of it, whole: Text from its first column and blanks after
// it. A view with a checked capture of its console (Checked: its first
// rows, Columns cells wide) holds each line to the capture's row, cell for
// cell; one without draws the line's Text in Colour on black in the
// simulator's console font. A '#' in Text is a cell that may show any hex
// digit (HexDigits: a checked capture of one row of the glyphs 0-9 and
// A-F; without it, the simulator's font draws them). A cell in which the
// checked capture shows the cursor (lit in its foot rows only) may also
// be blank.
struct ConsoleLine {
  uint32_t Row = 0;
  std::string Text;
  uint32_t Colour = 0;
};
struct ConsoleView {
  uint32_t Columns = 0;
  uint32_t Rows = 0;
  std::vector<ConsoleLine> Lines;
  Picture Checked, HexDigits;
};
// Both pictures must show their console's named lines and nothing else:
// every other row of the grid and every pixel around it black, on either
// machine. The pictures may differ in size (each console in the mode it
// then uses).
CaptureComparison CompareConsole(const Picture &Sim, const ConsoleView &SimView, const Picture &Ovmf,
                                 const ConsoleView &OvmfView, Picture *Shown = nullptr);

// Before a run, its script's captures of an earlier run are deleted from
// Out (NAME.png of every capture the script names; the other scenarios'
// captures in the same folder are kept), so that a run that ends early
// leaves its captures missing rather than an earlier run's in their place.
void RemoveEarlierCaptures(const std::filesystem::path &Script, const std::filesystem::path &Out);

}  // namespace Ovmf
