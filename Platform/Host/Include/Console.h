/** @file
  The simulated consoles and input devices of the DXE phase:

  - Graphics Output on the console-out handle: a configurable mode list,
    injectable QueryMode failures, a frame buffer in the arena and Blt;
  - a text output that draws into that frame buffer (8x19 cells, centred) or,
    on a board without Graphics Output (the serial-over-LAN case), a plain
    character grid with one attribute per cell;
  - keyboards (Simple Text Input and Input Ex on one handle each, with key
    notifications) fed from a scripted queue whose keys become available at
    virtual times, and a console-in splitter over all of them;
  - a mouse (Simple Pointer) and a touch screen (Absolute Pointer) fed from
    the same kind of script; Boot Logo, recorded;
  - captures: the screen as PNG, the text grid as text.

  The write-combining request a module makes for the frame buffer goes to the
  processor model's MTRR MSRs; WriteCombiningRanges() decodes them.

  One Console per DxeCore; destroy it before the core.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/AbsolutePointer.h>
#include <Protocol/BootLogo.h>
#include <Protocol/GlyphFont.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/SimplePointer.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Host {

struct GopModeSpec {
  UINT32 Width;
  UINT32 Height;
};
struct TextModeSpec {
  UINTN Columns;
  UINTN Rows;
};

struct ConsoleConfig {
  // false: the board variant without Graphics Output (text grid only).
  bool Graphics = true;
  std::vector<GopModeSpec> GopModes = {{640, 480},   {800, 600},   {1024, 768},
                                       {1920, 1080}, {1280, 1024}, {1280, 1024}};
  UINT32 GopStartMode = 0;
  std::vector<TextModeSpec> TextModes = {{80, 25}, {80, 50}, {100, 31}};
  UINT32 Keyboards = 1;            // Simple Text Input (Ex) handles
  bool Mouse = true;               // Simple Pointer
  bool TouchScreen = true;         // Absolute Pointer
  UINT64 TouchMaxX = 32767, TouchMaxY = 32767;
  bool BootLogo = true;
};

// One cell of the text grid.
struct TextCell {
  CHAR16 Char = u' ';
  UINT8 Attribute = 0x07;
};

// A key as the script gives it.
struct ScriptKey {
  EFI_KEY_DATA Data{};
};

// A pointer event: relative motion and buttons (mouse), or an absolute
// position with the touch state (touch screen).
struct PointerEvent {
  bool Touch = false;
  INT32 Dx = 0, Dy = 0, Dz = 0;
  bool Left = false, Right = false;  // mouse buttons after this event
  UINT64 X = 0, Y = 0;               // touch position
  bool TouchDown = false;
};

// What an empty ReadKeyStroke or pointer GetState costs in virtual time: a
// loop that polls without a stall sees timers and scripted input come due;
// polling with nothing queued past the board's dead-loop bound is a hang.
constexpr UINT64 kEmptyInputPollNs = 100'000;

struct MtrrRange {
  UINT64 Base;
  UINT64 Size;
  UINT8 Type;  // 0 UC, 1 WC, 4 WT, 5 WP, 6 WB
};

struct BootLogoRecord {
  bool HasImage;
  UINTN X, Y, Width, Height;
};

class Console {
 public:
  explicit Console(DxeCore &Core, const ConsoleConfig &Config = {});
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  const ConsoleConfig &Config() const { return mConfig; }

  // ---- handles and protocols ----
  EFI_HANDLE ConsoleOutHandle() const;
  EFI_HANDLE ConsoleInHandle() const;           // the splitter
  std::vector<EFI_HANDLE> KeyboardHandles() const;
  EFI_HANDLE MouseHandle() const;
  EFI_HANDLE TouchHandle() const;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop() const;    // NULL without graphics
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut() const;

  // ---- graphics ----
  // QueryMode of these mode numbers fails with the given status.
  void FailQueryMode(UINT32 Mode, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void ClearQueryModeFailures();
  UINT32 Width() const;
  UINT32 Height() const;
  // The pixel at (X, Y) of the current mode, 0x00RRGGBB.
  UINT32 Pixel(UINT32 X, UINT32 Y) const;
  const UINT32 *FrameBuffer() const;
  UINT64 BltCount() const;
  // Variable MTRRs as the processor model holds them (valid ones only).
  static std::vector<MtrrRange> MtrrRanges();
  // Those of type write-combining.
  static std::vector<MtrrRange> WriteCombiningRanges();

  // ---- text ----
  UINTN Columns() const;
  UINTN Rows() const;
  const TextCell &Cell(UINTN Column, UINTN Row) const;
  // The grid, one line per row, each exactly Columns characters (UTF-8), '\n' after each.
  std::string TextCapture() const;

  // ---- captures ----
  // The current screen as PNG bytes (the text grid drawn when there is no
  // Graphics Output). Deterministic: same screen, same bytes.
  std::vector<uint8_t> CapturePng() const;
  // Each writes its file whole and closes it; a write or close that fails
  // throws std::runtime_error("cannot write FILE (why)").
  void SavePng(const std::filesystem::path &File) const;
  void SaveText(const std::filesystem::path &File) const;

  // ---- input ----
  // Tags name what queued an input (an input script's step); kUntagged: nothing.
  static constexpr size_t kUntagged = SIZE_MAX;
  // Key available on keyboard Keyboard from virtual time AtNs on.
  void QueueKey(UINT64 AtNs, const EFI_KEY_DATA &Key, UINT32 Keyboard = 0, size_t Tag = kUntagged);
  void QueueKey(UINT64 AtNs, UINT16 ScanCode, CHAR16 Char, UINT32 Keyboard = 0);
  // Keys queued and not yet read (available or not).
  size_t PendingKeys(UINT32 Keyboard = 0) const;
  void QueuePointer(UINT64 AtNs, const PointerEvent &Event, size_t Tag = kUntagged);
  // Tagged input no one took: keys still queued that no key notification was
  // called for, and pointer events still queued, with the time each was (or
  // would have been) available from; by tag.
  struct UnreadInput {
    size_t Tag;
    UINT64 AtNs;
  };
  std::vector<UnreadInput> UnreadInputs() const;
  // Registered key notifications of a keyboard.
  size_t KeyNotifyCount(UINT32 Keyboard = 0) const;

  // ---- boot logo ----
  const std::vector<BootLogoRecord> &BootLogoCalls() const;

  struct Impl;

 private:
  ConsoleConfig mConfig;
  std::unique_ptr<Impl> mImpl;
};

// For tests: called before a capture's file is written and before it is
// closed, with the file and the step ("write", "close"); a non-zero return is
// the error that step fails with (the step is still taken, so the file is
// closed all the same). An empty function removes it.
void SetCaptureFileHook(std::function<int(const std::filesystem::path &File, const std::string &Step)> Hook);

// ---------------------------------------------------------------------------
// The platform's glyph font: the font generator's blob copied into the arena
// and GLYPH_FONT_PROTOCOL (pointers into that copy) installed on a new handle.
// Throws std::runtime_error on a malformed blob (bad signature, offsets or
// lengths past its end, no terminating record).
// ---------------------------------------------------------------------------
struct GlyphFontInstall {
  EFI_HANDLE Handle;
  GLYPH_FONT_PROTOCOL *Protocol;
  UINT32 GlyphCount;
};
GlyphFontInstall InstallGlyphFont(DxeCore &Core, const std::vector<uint8_t> &Blob);
std::vector<uint8_t> ReadGlyphFontBlob(const std::filesystem::path &File);

// ---------------------------------------------------------------------------
// Input scripts. One command per line; '#' starts a comment. Times are
// virtual: each command happens at the script's current time, which "wait"
// moves on.
//
//   wait 250ms | wait 2s | wait 40us | wait 100      (no unit: ms)
//   keyboard 1                                        later keys go to keyboard 1 (the first is 0)
//   key F2 | key ESC | key ENTER | key UP | key a | key U+00E9 | key CTRL+ALT+F10
//   type "some text"                                  one key per character, 'gap' apart
//   gap 50ms                                          time between typed keys (default 0)
//   move 10 -4                                        mouse motion in counts
//   press left | release left | click left|right      mouse buttons
//   touch X Y | touchdown X Y | touchup               touch screen (absolute units)
//   capture NAME                                      calls the capture hook
// ---------------------------------------------------------------------------
struct InputScriptStep {
  enum class Kind { Key, Pointer, Capture } What = Kind::Key;
  UINT64 AtNs = 0;
  size_t Line = 0;   // the script line it came from (a "type" or "click" line gives several)
  std::string Text;  // that line as written, without its comment
  UINT32 Keyboard = 0;
  EFI_KEY_DATA Key{};
  PointerEvent Pointer{};
  std::string Name;
};
struct InputScript {
  std::vector<InputScriptStep> Steps;
  UINT64 EndNs = 0;  // the script's time after its last command
};
// What the machine that plays a script allows beyond the format: its
// keyboards (nullopt: any number), and names its other files hold, which no
// capture may take (each with what holds it, said when one is refused).
struct InputScriptLimits {
  std::optional<UINT32> Keyboards;
  std::map<std::string, std::string> TakenNames;
};
// Throws std::runtime_error("line N: ...") on a malformed line, a keyboard
// the limits do not have, and a capture name that is taken: by the limits or
// by an earlier line's capture (the second would write over the first).
InputScript ParseInputScript(const std::string &Text, const InputScriptLimits &Limits = {});
// Queues the keys and pointer events of Script on Target, starting at
// StartNs, each tagged with its index in Script.Steps, and schedules each
// capture on the machine's clock (Capture is called with the name when
// virtual time reaches it, in the steps' order).
void PlayInputScript(Console &Target, const InputScript &Script, UINT64 StartNs,
                     std::function<void(const std::string &Name)> Capture);

}  // namespace Host
