/** @file
  The console's private state, shared by its source files.
**/
#pragma once
#include <Console.h>
#include <Machine.h>

#include <array>
#include <deque>
#include <map>
#include <set>

namespace Host {

// The built-in 8x19 cell font: the glyphs of the system's bitmap font
// package (16 rows, drawn 2 rows below the cell's top), wide (CJK) glyphs
// squeezed into the cell's 8 columns. Empty when the package is not
// installed: text is then drawn as hollow boxes.
using CellGlyph = std::array<uint8_t, 16>;
const CellGlyph *BuiltinGlyph(CHAR16 Code);
// Row Y (0-18) of a cell showing Code: its glyph's bits, or a hollow box for
// a character the font lacks (a blank for the space).
UINT8 CellRowBits(CHAR16 Code, UINT32 Y);
constexpr UINT32 kCellWidth = 8;
constexpr UINT32 kCellHeight = 19;

// 0x00RRGGBB of the 16 text colours.
extern const UINT32 kTextPalette[16];


struct KeyboardInst;
struct KeyNotifyRec {
  EFI_KEY_DATA Key;
  EFI_KEY_NOTIFY_FUNCTION Function;
};

// One keyboard (or the splitter, which reads from all of them). The two
// protocol tables come first so that This leads back here.
struct KeyboardInst {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL Ex{};
  Console::Impl *Owner = nullptr;
  bool Splitter = false;
  UINT32 Index = 0;
  EFI_HANDLE Handle = nullptr;
  struct TimedKey {
    UINT64 AtNs;
    EFI_KEY_DATA Key;
    size_t Tag = Console::kUntagged;
  };
  std::deque<TimedKey> Queue;                         // by time
  std::vector<std::unique_ptr<KeyNotifyRec>> Notifies;  // the record's address is the handle
  struct ArrivedKey {
    EFI_KEY_DATA Key;
    size_t Tag;
  };
  std::deque<ArrivedKey> ArrivedForNotify;
  EFI_EVENT NotifyEvent = nullptr;
  EFI_KEY_TOGGLE_STATE Toggle = 0;
};

struct PointerInst {
  EFI_SIMPLE_POINTER_PROTOCOL Simple{};
  EFI_ABSOLUTE_POINTER_PROTOCOL Absolute{};
  Console::Impl *Owner = nullptr;
  bool Touch = false;
  EFI_HANDLE Handle = nullptr;
  EFI_SIMPLE_POINTER_MODE SimpleMode{};
  EFI_ABSOLUTE_POINTER_MODE AbsoluteMode{};
  struct Timed {
    UINT64 AtNs;
    PointerEvent Event;
    size_t Tag = Console::kUntagged;
  };
  std::deque<Timed> Queue;
  bool Left = false, Right = false;
  EFI_ABSOLUTE_POINTER_STATE Last{};
};

struct GopInst {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol{};
  Console::Impl *Owner = nullptr;
};
struct TextOutInst {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  Console::Impl *Owner = nullptr;
};
struct BootLogoInst {
  EFI_BOOT_LOGO_PROTOCOL Protocol{};
  Console::Impl *Owner = nullptr;
};

struct Console::Impl {
  DxeCore &Core;
  ConsoleConfig Config;
  // graphics
  GopInst Gop;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GopMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GopInfo{};
  UINT32 *Frame = nullptr;  // arena pages for the largest mode
  UINTN FramePages = 0;
  std::map<UINT32, EFI_STATUS> QueryFailures;
  UINT64 Blts = 0;
  // text
  TextOutInst Text;
  EFI_SIMPLE_TEXT_OUTPUT_MODE TextMode{};
  std::vector<TextCell> Grid;
  UINTN Cols = 80, RowsN = 25;
  // input
  std::vector<std::unique_ptr<KeyboardInst>> Keyboards;
  std::unique_ptr<KeyboardInst> Splitter;
  std::unique_ptr<PointerInst> Mouse, Touch;
  BootLogoInst Logo;
  std::vector<BootLogoRecord> LogoCalls;
  // handles
  EFI_HANDLE OutHandle = nullptr, LogoHandle = nullptr;
  std::vector<uint64_t> ClockIds;
  // The boot the console was made in: after a reset its system table and
  // frame buffer pages belong to a boot that is over (the arena took them back).
  uint32_t Boot = 0;

  Impl(DxeCore &C, const ConsoleConfig &Cfg) : Core(C), Config(Cfg) {}

  // text helpers
  bool TextModeFits(UINTN Mode, UINTN *Columns, UINTN *Rows) const;
  void DrawCell(UINTN Col, UINTN Row);
  void RedrawText();
  void ScrollUp();
  void ClearText();
  void SetTextGeometry(UINTN Columns, UINTN Rows);
  UINT32 OriginX() const;
  UINT32 OriginY() const;
  // input helpers
  void KeyArrived(KeyboardInst &Kb, const EFI_KEY_DATA &Key, size_t Tag);
  bool KeyAvailable(const KeyboardInst &Kb) const;
  bool PopKey(KeyboardInst &Kb, EFI_KEY_DATA *Key);
  // An empty key read or pointer GetState: a little virtual time passes, so
  // a loop that polls without a stall sees timers and scripted input come
  // due; polling with nothing queued past the dead-loop bound is a hang.
  void EmptyPoll();
  // Input was taken: the polls that follow start a new idle span.
  void InputTaken() { IdleSinceNs = kNotIdle; }
  bool InputQueued() const;
  static constexpr UINT64 kNotIdle = ~0ull;
  UINT64 IdleSinceNs = kNotIdle;
  // Tagged keys a registered key notification was called for: taken by it,
  // whether or not anyone reads them from the queue.
  std::set<size_t> NotifiedTags;
};

}  // namespace Host
