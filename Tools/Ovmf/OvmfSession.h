// The user interface on OVMF in QEMU: one boot of the UEFI shell over a
// folder (the ESP with the images and a startup script), an input script
// played through QEMU's monitor in real time, and the captures it asks
// for taken from the monitor's screen dumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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
  // The captures of the text console, and the differing pixels a capture
  // may show and still be the simulator's screen (a known difference).
  std::vector<std::string> ConsoleScreens;
  std::map<std::string, uint64_t> Allowed;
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

// What a capture shows: the user interface's screen, every pixel of which
// is the UI's, or the text console, whose text each machine writes its own.
enum class CaptureKind { UserInterface, Console };

struct CaptureComparison {
  uint64_t Differing = 0;  // pixels that differ (a console screen: also pixels that are not its text or background)
  uint64_t Compared = 0;   // pixels compared
  uint32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // around the differing pixels, right and bottom exclusive
  std::string Failure;     // why the capture fails, empty when it passes
};

// A capture of the user interface: both pictures 1024x768, neither blank
// nor of one colour, every pixel compared (nothing is left out); more than
// Allowed differing pixels fail it.
// A capture of the console: its text on either picture (8x19 cells of one
// console colour on black, with the blanks between them, on the grid that
// holds most of them, and the blank and cursor that end the shell's prompt)
// is the machine's own and left out. Pictures of one size are compared
// pixel for pixel outside the text; of different sizes (each console in the
// mode it then uses) each must show nothing but its text on black. More
// than Allowed differing pixels fail it.
// Shown, when given, receives OVMF's picture with the left-out pixels in
// magenta and the differing ones in green.
constexpr uint32_t kMaskedColour = 0xFF00FF, kDifferingColour = 0x00FF00;
CaptureComparison CompareCapture(CaptureKind Kind, const Picture &Sim, const Picture &Ovmf, uint64_t Allowed = 0,
                                 Picture *Shown = nullptr);

// Whether OVMF's screen draws what the simulator's capture shows (a
// capture's wait for the screen).
bool Matches(CaptureKind Kind, const Picture &Want, const Picture &Got, uint64_t Allowed = 0);

}  // namespace Ovmf
