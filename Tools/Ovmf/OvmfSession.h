// The user interface on OVMF in QEMU: one boot of the UEFI shell over a
// folder (the ESP with the images and a startup script), an input script
// played through QEMU's monitor in real time, and the captures it asks
// for taken from the monitor's screen dumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
};

// Boots QEMU (kills it at the end), plays the script from the moment the
// UI's first screen is up (the display switches to 1024x768) and waits for
// the done marker. A machine that stops answering or faults ends the run
// with Ok false.
SessionResult RunSession(const SessionConfig &Config);

struct RegionDiff {
  uint64_t Differing = 0;  // pixels inside the region that differ
  uint64_t Compared = 0;   // pixels inside the region
  uint32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // the region, right and bottom exclusive
};

// The pixels of Ovmf that differ from Sim on the user interface's screen:
// the whole 1024x768 but the text consoles' cells that hold text on either
// (the shell's on OVMF, the boot flow's on the simulator), and the blank
// and the cursor that end the shell's prompt on OVMF. The region is
// the bounding box of the pixels compared.
// Shown, when given, receives OVMF's picture with the masked pixels in
// magenta and the differing ones in green.
constexpr uint32_t kMaskedColour = 0xFF00FF, kDifferingColour = 0x00FF00;
RegionDiff CompareUiRegion(const Picture &Sim, const Picture &Ovmf, Picture *Shown = nullptr);

}  // namespace Ovmf
