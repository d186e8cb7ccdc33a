// The simulated consoles: Graphics Output, text output, keyboards, pointers, Boot Logo.
#include "ConsoleInternal.h"

#include <Protocol/DevicePath.h>
#include <Register/CpuMsr.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Host {

// Indexed by the 4-bit colour of a text attribute: bit 0 is blue, bit 1 green, bit 2 red and bit 3
// bright. Entries are 0xRRGGBB, which as a little-endian UINT32 puts blue in the lowest byte,
// matching the blue-green-red-reserved pixel format, so DrawCell and ClearText store them into the
// frame unchanged.
const UINT32 kTextPalette[16] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x303030, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

namespace {

// Turns a protocol pointer back into the instance around it. The cast works just for types whose
// protocol member sits at offset 0; an interface deeper inside needs the offsetof arithmetic of
// FromEx and FromAbsolute.
template <class T, class P> T *Owner(P *This) { return reinterpret_cast<T *>(This); }

// ---- device paths of the simulated devices ----
std::vector<UINT8> PathNode(UINT8 Type, UINT8 Sub, std::initializer_list<UINT8> Body) {
  // The length counts the 4-byte header and is little-endian with the high byte fixed at 0, so a
  // body may hold at most 251 bytes. A PCI node with a 2-byte body gets length 6.
  std::vector<UINT8> N{Type, Sub, (UINT8)(4 + Body.size()), 0};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}
// Joins the nodes, appends the end node and copies the result into boot services pool, because the
// installed device path must outlive the local vector. The callers hand the buffer to
// InstallMultiple and don't free it here.
VOID *MakePath(DxeCore &Core, std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> P;
  for (auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  P.insert(P.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  VOID *Buffer = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, P.size(), &Buffer) != EFI_SUCCESS) throw std::bad_alloc();
  std::memcpy(Buffer, P.data(), P.size());
  return Buffer;
}
std::vector<UINT8> PciRoot() { return PathNode(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
// The node stores the function before the device, the reverse of the parameter order: Pci(0x16, 3)
// gives the body 3, 0x16.
std::vector<UINT8> Pci(UINT8 Dev, UINT8 Fn) { return PathNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Fn, Dev}); }
// The text-only console is the terminal on the engine's serial-over-LAN
// port (0:22.3): Uart(115200,8,N,1)/VenPcAnsi() below the port's function.
std::vector<UINT8> SolUart() {
  return PathNode(MESSAGING_DEVICE_PATH, 0x0E, {0, 0, 0, 0, 0x00, 0xC2, 0x01, 0, 0, 0, 0, 0, 8, 1, 1});
}
std::vector<UINT8> PcAnsiTerminal() {
  return PathNode(MESSAGING_DEVICE_PATH, 0x0A,
                  {0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D});
}
// The PNP number goes in low byte first, so 0x0C50 becomes 0x50, 0x0C. Uid fills the lowest byte
// of a 32-bit field and tells apart devices that share a PNP number, such as several keyboards.
std::vector<UINT8> AcpiPnp(UINT16 Pnp, UINT8 Uid) {
  return PathNode(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, (UINT8)Pnp, (UINT8)(Pnp >> 8), Uid, 0, 0, 0});
}

// ============================ Graphics Output ============================
Console::Impl &GopOwner(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) { return *Owner<GopInst>(This)->Owner; }

// Answers from the configured mode list, not from the current mode. The result is a fresh pool
// buffer that the caller owns and frees; on an error return neither output is written.
EFI_STATUS EFIAPI GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  if (This == nullptr || SizeOfInfo == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = GopOwner(This);
  if (ModeNumber >= C.GopMode.MaxMode) return EFI_INVALID_PARAMETER;
  // Failures injected by FailQueryMode come after the range check, so a mode number past the end
  // still gives EFI_INVALID_PARAMETER even when a failure is stored for it.
  if (auto It = C.QueryFailures.find(ModeNumber); It != C.QueryFailures.end()) return It->second;
  VOID *Buffer = nullptr;
  if (C.Core.AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &Buffer) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto *I = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Buffer);
  *I = {};
  I->Version = 0;
  I->HorizontalResolution = C.Config.GopModes[ModeNumber].Width;
  I->VerticalResolution = C.Config.GopModes[ModeNumber].Height;
  I->PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  // Rows have no padding. The drawing code relies on this and uses the horizontal resolution as
  // the row stride.
  I->PixelsPerScanLine = I->HorizontalResolution;
  *SizeOfInfo = sizeof(*I);
  *Info = I;
  return EFI_SUCCESS;
}

// Shared by the constructor and GopSetMode. It doesn't check ModeNumber, so callers must, and
// Frame must already be allocated. The frame is sized for the largest mode, which lets a mode
// change keep the same address and alter just the geometry and FrameBufferSize.
void ApplyGopMode(Console::Impl &C, UINT32 ModeNumber) {
  const GopModeSpec &M = C.Config.GopModes[ModeNumber];
  C.GopMode.Mode = ModeNumber;
  C.GopInfo.Version = 0;
  C.GopInfo.HorizontalResolution = M.Width;
  C.GopInfo.VerticalResolution = M.Height;
  C.GopInfo.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  C.GopInfo.PixelInformation = {};
  C.GopInfo.PixelsPerScanLine = M.Width;
  C.GopMode.FrameBufferSize = (UINTN)M.Width * M.Height * 4;
  // The new mode starts black. Only the bytes this mode uses are cleared, which may be less than
  // the allocation.
  std::memset(C.Frame, 0, C.GopMode.FrameBufferSize);
}

EFI_STATUS EFIAPI GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = GopOwner(This);
  if (ModeNumber >= C.GopMode.MaxMode) return EFI_UNSUPPORTED;
  ApplyGopMode(C, ModeNumber);
  return EFI_SUCCESS;
}

// Copies or fills rectangles straight in the simulated frame. Parameters are checked before the
// first pixel is touched, so a rejected call leaves both the screen and the buffer as they were.
EFI_STATUS EFIAPI GopBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                         EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                         UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  // The unsigned cast makes a negative operation value very large, so one comparison rejects bad
  // values on both sides of the range.
  if (This == nullptr || (UINT32)Op >= (UINT32)EfiGraphicsOutputBltOperationMax) return EFI_INVALID_PARAMETER;
  if (Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
  Console::Impl &C = GopOwner(This);
  const UINTN W = C.GopInfo.HorizontalResolution, H = C.GopInfo.VerticalResolution;
  // Compares by subtraction so that huge coordinates can't wrap around. The X <= W and Y <= H
  // tests must come first, or W - X could underflow. With W = 800, X = 700 and Width = 200, the
  // test 200 <= 100 fails and the rectangle is refused.
  auto Fits = [&](UINTN X, UINTN Y) { return X <= W && Y <= H && Width <= W - X && Height <= H - Y; };
  if (Op != EfiBltVideoToVideo && BltBuffer == nullptr) return EFI_INVALID_PARAMETER;
  // Zero means tightly packed buffer rows: a Width of 10 gives 40 bytes per row. A caller working
  // on part of a wider buffer must pass that buffer's real row length in bytes.
  if (Delta == 0) Delta = Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  UINT32 *Fb = C.Frame;
  auto *Buf = reinterpret_cast<UINT8 *>(BltBuffer);
  switch (Op) {
    case EfiBltVideoFill: {
      if (!Fits(DestinationX, DestinationY)) return EFI_INVALID_PARAMETER;
      UINT32 Colour;
      // A fill reads one pixel from the buffer, so the caller need not supply a whole rectangle.
      // memcpy moves it into a UINT32 without aliasing the pixel structure.
      std::memcpy(&Colour, BltBuffer, 4);
      for (UINTN Y = 0; Y < Height; ++Y) std::fill_n(Fb + (DestinationY + Y) * W + DestinationX, Width, Colour);
      break;
    }
    case EfiBltVideoToBltBuffer:
      // Just the screen side can be checked. The call carries no buffer size, so the caller must
      // supply a buffer that covers DestinationY + Height rows of Delta bytes.
      if (!Fits(SourceX, SourceY)) return EFI_INVALID_PARAMETER;
      for (UINTN Y = 0; Y < Height; ++Y)
        std::memcpy(Buf + (DestinationY + Y) * Delta + DestinationX * 4, Fb + (SourceY + Y) * W + SourceX, Width * 4);
      break;
    case EfiBltBufferToVideo:
      if (!Fits(DestinationX, DestinationY)) return EFI_INVALID_PARAMETER;
      for (UINTN Y = 0; Y < Height; ++Y)
        std::memcpy(Fb + (DestinationY + Y) * W + DestinationX, Buf + (SourceY + Y) * Delta + SourceX * 4, Width * 4);
      break;
    case EfiBltVideoToVideo:
      if (!Fits(SourceX, SourceY) || !Fits(DestinationX, DestinationY)) return EFI_INVALID_PARAMETER;
      // Overlapping rectangles: copy rows in the order that reads each row before it is overwritten.
      if (DestinationY <= SourceY) {
        for (UINTN Y = 0; Y < Height; ++Y)
          std::memmove(Fb + (DestinationY + Y) * W + DestinationX, Fb + (SourceY + Y) * W + SourceX, Width * 4);
      } else {
        // Moving down needs the bottom row first. With SourceY 0, DestinationY 1 and Height 3,
        // rows are copied 2 to 3, 1 to 2, then 0 to 1; going top down would smear row 0 over them
        // all. Y-- > 0 lets the unsigned counter stop after row 0. Overlap within a row is left to
        // memmove.
        for (UINTN Y = Height; Y-- > 0;)
          std::memmove(Fb + (DestinationY + Y) * W + DestinationX, Fb + (SourceY + Y) * W + SourceX, Width * 4);
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Reached on success alone, so BltCount leaves out rejected calls.
  ++C.Blts;
  return EFI_SUCCESS;
}

// ============================ Text output ============================
Console::Impl &TextOwner(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return *Owner<TextOutInst>(This)->Owner; }

// Declared ahead because TextReset ends by selecting mode 0.
EFI_STATUS EFIAPI TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = TextOwner(This);
  // Set before the mode change, because TextSetMode clears the screen with the current attribute.
  // In the other order the screen would keep the old background.
  C.TextMode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  return TextSetMode(This, 0);
}

// Writes into the character grid and, on a graphics console, draws each cell as it goes. The
// cursor is kept inside the grid after every character, so the next cell index is valid without a
// check.
EFI_STATUS EFIAPI TextOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = TextOwner(This);
  auto &M = C.TextMode;
  for (const CHAR16 *P = String; *P != 0; ++P) {
    const CHAR16 Ch = *P;
    if (Ch == CHAR_LINEFEED) {
      // A line feed changes the row and keeps the column, so text needs a carriage return as well
      // to start at the left edge. On the last row the contents scroll and the cursor row stays:
      // with 25 rows, row 24 gives 25 >= 25.
      if ((UINTN)M.CursorRow + 1 >= C.RowsN) C.ScrollUp();
      else ++M.CursorRow;
    } else if (Ch == CHAR_CARRIAGE_RETURN) {
      M.CursorColumn = 0;
    } else if (Ch == CHAR_BACKSPACE) {
      // Moves left without erasing the cell, and stops at column 0 instead of going back to the
      // previous row.
      if (M.CursorColumn > 0) --M.CursorColumn;
    } else {
      TextCell &Cell = C.Grid[(UINTN)M.CursorRow * C.Cols + M.CursorColumn];
      Cell.Char = Ch;
      Cell.Attribute = (UINT8)M.Attribute;
      C.DrawCell(M.CursorColumn, M.CursorRow);
      // Wrapping happens at once, not when the next character comes. In an 80-column mode, writing
      // column 79 leaves the cursor at column 0 of the next row, and doing so in the bottom right
      // cell scrolls the screen.
      if ((UINTN)++M.CursorColumn >= C.Cols) {
        M.CursorColumn = 0;
        if ((UINTN)M.CursorRow + 1 >= C.RowsN) C.ScrollUp();
        else ++M.CursorRow;
      }
    }
  }
  return EFI_SUCCESS;
}

// Every non-null string counts as printable; the characters aren't examined.
EFI_STATUS EFIAPI TextTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  if (This == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = TextOwner(This);
  // Reports the same modes that TextSetMode would accept. A listed mode too large for the current
  // graphics resolution is unsupported, and Columns and Rows are then left unwritten.
  if (!C.TextModeFits(ModeNumber, Columns, Rows)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = TextOwner(This);
  UINTN Columns, Rows;
  // The fit is tested before anything changes, so a refused mode leaves the mode number, grid and
  // cursor as they were.
  if (!C.TextModeFits(ModeNumber, &Columns, &Rows)) return EFI_UNSUPPORTED;
  C.TextMode.Mode = (INT32)ModeNumber;
  // The geometry must be set before clearing. ClearText fills the grid at its new size and homes
  // the cursor, whose old position might lie outside a smaller grid.
  C.SetTextGeometry(Columns, Rows);
  C.ClearText();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Accepts four foreground and three background bits. 0x1F passes; 0x80 gives 0xFF and is
  // refused. This also keeps the attribute small enough for the UINT8 stored in each cell. Cells
  // already written keep their colours.
  if ((Attribute | 0x7F) != 0x7F) return EFI_UNSUPPORTED;
  TextOwner(This).TextMode.Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TextOwner(This).ClearText();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Console::Impl &C = TextOwner(This);
  // Positions count from zero, so 80 columns accept 0 to 79. The check is made on the full UINTN
  // values, before they are narrowed to INT32.
  if (Column >= C.Cols || Row >= C.RowsN) return EFI_UNSUPPORTED;
  C.TextMode.CursorColumn = (INT32)Column;
  C.TextMode.CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}

// Records the flag in the mode structure; no cursor is drawn into the frame.
EFI_STATUS EFIAPI TextEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TextOwner(This).TextMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

// ============================ Keyboards ============================
KeyboardInst &FromIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return *reinterpret_cast<KeyboardInst *>(This); }
// Ex lies behind the plain input protocol inside KeyboardInst, so its offset is subtracted to get
// back to the start of the instance. FromIn needs no such step because its protocol comes first.
KeyboardInst &FromEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This) {
  return *reinterpret_cast<KeyboardInst *>(reinterpret_cast<UINT8 *>(This) - offsetof(KeyboardInst, Ex));
}

EFI_STATUS EFIAPI KbReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI KbResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Takes the next due key without blocking. Keys skipped by the loop are removed from the queue, so
// a later read through the Ex protocol won't see them either.
EFI_STATUS EFIAPI KbReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  KeyboardInst &Kb = FromIn(This);
  EFI_KEY_DATA Data;
  // The plain protocol skips keys that carry only a shift state (no character, no scan code).
  for (;;) {
    if (!Kb.Owner->PopKey(Kb, &Data)) {
      // An unsuccessful read moves the simulated clock on. This is what lets firmware that polls
      // in a loop reach the time of the next queued key, or the idle limit when none is queued.
      Kb.Owner->EmptyPoll();
      return EFI_NOT_READY;
    }
    if (Data.Key.ScanCode != SCAN_NULL || Data.Key.UnicodeChar != CHAR_NULL) break;
  }
  Kb.Owner->InputTaken();
  *Key = Data.Key;
  return EFI_SUCCESS;
}

// Unlike the plain read, this hands over keys that carry a shift state alone, and returns the
// state along with the key.
EFI_STATUS EFIAPI KbReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData) {
  if (This == nullptr || KeyData == nullptr) return EFI_INVALID_PARAMETER;
  KeyboardInst &Kb = FromEx(This);
  if (!Kb.Owner->PopKey(Kb, KeyData)) {
    Kb.Owner->EmptyPoll();
    return EFI_NOT_READY;
  }
  Kb.Owner->InputTaken();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KbSetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *State) {
  if (This == nullptr || State == nullptr) return EFI_INVALID_PARAMETER;
  // Without the valid bit the request is refused and the stored toggle state stays as it is.
  if ((*State & EFI_TOGGLE_STATE_VALID) == 0) return EFI_UNSUPPORTED;
  FromEx(This).Toggle = *State;
  return EFI_SUCCESS;
}

// Strict equality, state bits included, used to spot a repeated registration. NotifyMatches is
// looser and serves typed keys; using it here would merge registrations that differ in whether
// they care about shift state.
bool SameKeyData(const EFI_KEY_DATA &A, const EFI_KEY_DATA &B) {
  return A.Key.ScanCode == B.Key.ScanCode && A.Key.UnicodeChar == B.Key.UnicodeChar &&
         A.KeyState.KeyShiftState == B.KeyState.KeyShiftState &&
         A.KeyState.KeyToggleState == B.KeyState.KeyToggleState;
}

// A registration matches a typed key when scan code and character agree and,
// where both sides give a valid shift (toggle) state, those agree too.
bool NotifyMatches(const EFI_KEY_DATA &Registered, const EFI_KEY_DATA &Typed) {
  if (Registered.Key.ScanCode != Typed.Key.ScanCode || Registered.Key.UnicodeChar != Typed.Key.UnicodeChar)
    return false;
  // The state is compared as a whole once both valid bits are set, so a registration for left
  // shift doesn't match a key typed with left shift and control. If either side lacks the valid
  // bit, the shift state is ignored.
  if ((Registered.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
      (Typed.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
      Registered.KeyState.KeyShiftState != Typed.KeyState.KeyShiftState)
    return false;
  if ((Registered.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
      (Typed.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
      Registered.KeyState.KeyToggleState != Typed.KeyState.KeyToggleState)
    return false;
  return true;
}

// Registering the same function for the same key data again returns the existing handle and adds
// no record, so the function still runs once per key and a single unregister removes it.
EFI_STATUS EFIAPI KbRegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                      EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle) {
  if (This == nullptr || KeyData == nullptr || Function == nullptr || NotifyHandle == nullptr)
    return EFI_INVALID_PARAMETER;
  KeyboardInst &Kb = FromEx(This);
  for (auto &N : Kb.Notifies) {
    if (N->Function == Function && SameKeyData(N->Key, *KeyData)) {
      *NotifyHandle = N.get();
      return EFI_SUCCESS;
    }
  }
  // The handle is the address of the record. Each record is allocated on its own so that the
  // address stays valid when the vector grows or other entries are erased.
  auto Rec = std::make_unique<KeyNotifyRec>();
  Rec->Key = *KeyData;
  Rec->Function = Function;
  *NotifyHandle = Rec.get();
  // Moving the unique_ptr transfers ownership but not the record, so the handle taken just before
  // remains correct.
  Kb.Notifies.push_back(std::move(Rec));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KbUnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle) {
  if (This == nullptr || NotificationHandle == nullptr) return EFI_INVALID_PARAMETER;
  KeyboardInst &Kb = FromEx(This);
  // The handle is compared with known records and not dereferenced, so a stale or foreign pointer
  // is simply not found and gives EFI_INVALID_PARAMETER.
  auto It = std::find_if(Kb.Notifies.begin(), Kb.Notifies.end(),
                         [&](const std::unique_ptr<KeyNotifyRec> &N) { return N.get() == NotificationHandle; });
  if (It == Kb.Notifies.end()) return EFI_INVALID_PARAMETER;
  Kb.Notifies.erase(It);
  return EFI_SUCCESS;
}

// WaitForKey / WaitForKeyEx: signalled while a key is available.
VOID EFIAPI KbWaitNotify(EFI_EVENT Event, VOID *Context) {
  // Serves the wait events of both input protocols, with the instance as context. For the
  // splitter, KeyAvailable looks at all the physical keyboards.
  auto &Kb = *static_cast<KeyboardInst *>(Context);
  if (Kb.Owner->KeyAvailable(Kb)) Kb.Owner->Core.SignalEvent(Event);
}

// Runs the key notifications of the keys that arrived (at TPL_CALLBACK, as a
// keyboard driver's own notify event would). True when one was called.
bool RunNotifies(KeyboardInst &Kb, const EFI_KEY_DATA &Key) {
  // The functions are collected before the first call, because one of them may register or
  // unregister a notification and so change Notifies during the loop. A function removed that way
  // still runs for the current key.
  std::vector<EFI_KEY_NOTIFY_FUNCTION> Calls;
  for (auto &N : Kb.Notifies)
    if (NotifyMatches(N->Key, Key)) Calls.push_back(N->Function);
  for (auto Fn : Calls) {
    // Each function gets its own copy, so changes it makes to the key aren't seen by the next one.
    EFI_KEY_DATA Copy = Key;
    Fn(&Copy);
  }
  return !Calls.empty();
}
VOID EFIAPI KbNotifyEvent(EFI_EVENT, VOID *Context) {
  auto &Kb = *static_cast<KeyboardInst *>(Context);
  // Drains the whole list, since several keys can arrive before this event gets to run. New
  // arrivals during a callback are picked up by the same loop.
  while (!Kb.ArrivedForNotify.empty()) {
    // Copied and removed before the callbacks run, so the entry is already gone if one of them
    // causes this list to change.
    const KeyboardInst::ArrivedKey Arrived = Kb.ArrivedForNotify.front();
    Kb.ArrivedForNotify.pop_front();
    bool Taken = RunNotifies(Kb, Arrived.Key);
    // Registrations on the combined console input see the keys of every physical keyboard.
    // RunNotifies comes first in the assignment's condition, so it is called even when the
    // keyboard's own notifications already took the key.
    if (Kb.Owner->Splitter && RunNotifies(*Kb.Owner->Splitter, Arrived.Key)) Taken = true;
    // A notification doesn't remove the key from the read queue. The tag is remembered so that
    // UnreadInputs can leave out keys that were seen this way but not read.
    if (Taken && Arrived.Tag != Console::kUntagged) Kb.Owner->NotifiedTags.insert(Arrived.Tag);
  }
}

// ============================ Pointers ============================
PointerInst &FromSimple(EFI_SIMPLE_POINTER_PROTOCOL *This) { return *reinterpret_cast<PointerInst *>(This); }
PointerInst &FromAbsolute(EFI_ABSOLUTE_POINTER_PROTOCOL *This) {
  return *reinterpret_cast<PointerInst *>(reinterpret_cast<UINT8 *>(This) - offsetof(PointerInst, Absolute));
}
// Looking at the front is enough because QueuePointer keeps the queue sorted by time. An event set
// for the future doesn't count yet.
bool PointerReady(const PointerInst &P) {
  return !P.Queue.empty() && P.Queue.front().AtNs <= Machine::Get().clock().Now();
}
EFI_STATUS EFIAPI PtrReset(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PtrGetState(EFI_SIMPLE_POINTER_PROTOCOL *This, EFI_SIMPLE_POINTER_STATE *State) {
  if (This == nullptr || State == nullptr) return EFI_INVALID_PARAMETER;
  PointerInst &P = FromSimple(This);
  if (!PointerReady(P)) {
    P.Owner->EmptyPoll();
    return EFI_NOT_READY;
  }
  P.Owner->InputTaken();
  *State = {};
  const UINT64 Now = Machine::Get().clock().Now();
  // Merges all the events that are due into one report. Movements add up while the last button
  // state wins: Dx of 3 and then -1 reports 2, with the buttons of the second event.
  while (!P.Queue.empty() && P.Queue.front().AtNs <= Now) {
    const PointerEvent &E = P.Queue.front().Event;
    State->RelativeMovementX += E.Dx;
    State->RelativeMovementY += E.Dy;
    State->RelativeMovementZ += E.Dz;
    P.Left = E.Left;
    P.Right = E.Right;
    P.Queue.pop_front();
  }
  // Button state is kept in the instance rather than in the report, so it carries over from one
  // call to the next.
  State->LeftButton = P.Left;
  State->RightButton = P.Right;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AbsReset(EFI_ABSOLUTE_POINTER_PROTOCOL *This, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AbsGetState(EFI_ABSOLUTE_POINTER_PROTOCOL *This, EFI_ABSOLUTE_POINTER_STATE *State) {
  if (This == nullptr || State == nullptr) return EFI_INVALID_PARAMETER;
  PointerInst &P = FromAbsolute(This);
  if (!PointerReady(P)) {
    P.Owner->EmptyPoll();
    return EFI_NOT_READY;
  }
  P.Owner->InputTaken();
  const UINT64 Now = Machine::Get().clock().Now();
  // One report per event, so a touch and its release are both seen.
  const PointerEvent E = P.Queue.front().Event;
  P.Queue.pop_front();
  (void)Now;
  // Coordinates past the advertised range are clamped to its edge: with a maximum of 4095, an X of
  // 5000 is reported as 4095.
  P.Last.CurrentX = std::min(E.X, P.AbsoluteMode.AbsoluteMaxX);
  P.Last.CurrentY = std::min(E.Y, P.AbsoluteMode.AbsoluteMaxY);
  P.Last.CurrentZ = 0;
  P.Last.ActiveButtons = E.TouchDown ? EFI_ABSP_TouchActive : 0;
  *State = P.Last;
  return EFI_SUCCESS;
}
VOID EFIAPI PtrWaitNotify(EFI_EVENT Event, VOID *Context) {
  auto &P = *static_cast<PointerInst *>(Context);
  if (PointerReady(P)) P.Owner->Core.SignalEvent(Event);
}

// ============================ Boot Logo ============================
EFI_STATUS EFIAPI SetBootLogo(EFI_BOOT_LOGO_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer, UINTN X,
                              UINTN Y, UINTN Width, UINTN Height) {
  // A null BltBuffer is a valid call, which in this protocol says that the logo is no longer on
  // screen; the size is then not checked. The record keeps whether a buffer was given and the
  // rectangle, but no pixels.
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (BltBuffer != nullptr && (Width == 0 || Height == 0)) return EFI_INVALID_PARAMETER;
  Owner<BootLogoInst>(This)->Owner->LogoCalls.push_back({BltBuffer != nullptr, X, Y, Width, Height});
  return EFI_SUCCESS;
}

// Turns a failed creation into an exception, so the constructor doesn't go on to install a
// protocol with a missing event.
EFI_EVENT MakeEvent(DxeCore &Core, UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, VOID *Context) {
  EFI_EVENT E = nullptr;
  if (Core.CreateEventEx(Type, Tpl, Fn, Context, nullptr, &E) != EFI_SUCCESS)
    throw std::runtime_error("console: CreateEvent failed");
  return E;
}

// Fills in both input protocols and their events. The events keep the address of Kb as context, so
// the instance must not move afterwards. Splitter must be set before this call, since it decides
// which events are created.
void InitKeyboard(Console::Impl &C, KeyboardInst &Kb) {
  Kb.Owner = &C;
  Kb.In.Reset = KbReset;
  Kb.In.ReadKeyStroke = KbReadKeyStroke;
  Kb.In.WaitForKey = MakeEvent(C.Core, EVT_NOTIFY_WAIT, TPL_NOTIFY, KbWaitNotify, &Kb);
  Kb.Ex.Reset = KbResetEx;
  Kb.Ex.ReadKeyStrokeEx = KbReadKeyStrokeEx;
  Kb.Ex.WaitForKeyEx = MakeEvent(C.Core, EVT_NOTIFY_WAIT, TPL_NOTIFY, KbWaitNotify, &Kb);
  Kb.Ex.SetState = KbSetState;
  Kb.Ex.RegisterKeyNotify = KbRegisterKeyNotify;
  Kb.Ex.UnregisterKeyNotify = KbUnregisterKeyNotify;
  // KeyArrived is called for physical keyboards, so they alone need this event. The splitter's
  // registrations run from the event of the keyboard that received the key.
  if (!Kb.Splitter) Kb.NotifyEvent = MakeEvent(C.Core, EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KbNotifyEvent, &Kb);
}

}  // namespace

// ============================ Impl helpers ============================
bool Console::Impl::TextModeFits(UINTN Mode, UINTN *Columns, UINTN *Rows) const {
  if (Mode >= Config.TextModes.size()) return false;
  const TextModeSpec &T = Config.TextModes[Mode];
  // A graphics console must have room for the whole grid in pixels at the current resolution, so
  // the answer can change after a Graphics Output mode change. A text-only console accepts every
  // configured mode.
  if (Config.Graphics &&
      (T.Columns * kCellWidth > GopInfo.HorizontalResolution || T.Rows * kCellHeight > GopInfo.VerticalResolution))
    return false;
  *Columns = T.Columns;
  *Rows = T.Rows;
  return true;
}

UINT32 Console::Impl::OriginX() const {
  const UINT32 W = GopInfo.HorizontalResolution, Used = (UINT32)(Cols * kCellWidth);
  // Centres the grid: 800 pixels with 640 used gives a left margin of 80. The comparison prevents
  // unsigned wraparound when the grid is wider than the screen, which then starts at 0.
  return W > Used ? (W - Used) / 2 : 0;
}
UINT32 Console::Impl::OriginY() const {
  const UINT32 H = GopInfo.VerticalResolution, Used = (UINT32)(RowsN * kCellHeight);
  return H > Used ? (H - Used) / 2 : 0;
}

void Console::Impl::DrawCell(UINTN Col, UINTN Row) {
  // A text-only console has no frame, so the grid alone holds its output.
  if (!Config.Graphics) return;
  const TextCell &Cell = Grid[Row * Cols + Col];
  // The low four bits pick the foreground and the next three the background: 0x1F draws entry 15
  // on entry 1, white on dark blue.
  const UINT32 Fg = kTextPalette[Cell.Attribute & 0x0F], Bg = kTextPalette[(Cell.Attribute >> 4) & 0x07];
  const UINT32 W = GopInfo.HorizontalResolution, H = GopInfo.VerticalResolution;
  const UINT32 X0 = OriginX() + (UINT32)Col * kCellWidth, Y0 = OriginY() + (UINT32)Row * kCellHeight;
  for (UINT32 Y = 0; Y < kCellHeight; ++Y) {
    // Clips at the bottom and right edges, so a cell that reaches past the screen doesn't write
    // outside the current mode's pixels or into the next row.
    if (Y0 + Y >= H) break;
    const UINT8 Bits = CellRowBits(Cell.Char, Y);
    for (UINT32 X = 0; X < kCellWidth; ++X) {
      if (X0 + X >= W) break;
      // The highest bit of the glyph row is the leftmost pixel, so X = 0 tests 0x80 and X = 7
      // tests 0x01.
      Frame[(Y0 + Y) * W + X0 + X] = (Bits & (0x80 >> X)) ? Fg : Bg;
    }
  }
}

void Console::Impl::RedrawText() {
  for (UINTN R = 0; R < RowsN; ++R)
    for (UINTN Col = 0; Col < Cols; ++Col) DrawCell(Col, R);
}

void Console::Impl::ScrollUp() {
  // Shifts the rows up by one. The forward move is valid although the ranges overlap, since the
  // destination starts first. With 80 by 25 cells, 80 to 1999 go to 0 to 1919, and 1920 to 1999
  // are then blanked in the current attribute. The cursor is left to the caller.
  std::move(Grid.begin() + Cols, Grid.end(), Grid.begin());
  std::fill(Grid.end() - Cols, Grid.end(), TextCell{u' ', (UINT8)TextMode.Attribute});
  RedrawText();
}

// Discards the old contents. It neither homes the cursor nor draws, so TextSetMode and the
// constructor follow it with ClearText.
void Console::Impl::SetTextGeometry(UINTN Columns, UINTN Rows) {
  Cols = Columns;
  RowsN = Rows;
  Grid.assign(Cols * RowsN, TextCell{});
}

void Console::Impl::ClearText() {
  // Blanks take the current attribute, so a background colour chosen before the clear applies to
  // the whole grid.
  std::fill(Grid.begin(), Grid.end(), TextCell{u' ', (UINT8)TextMode.Attribute});
  TextMode.CursorColumn = 0;
  TextMode.CursorRow = 0;
  if (Config.Graphics) {
    // The whole screen takes the background colour, as a graphics console clears it.
    const UINT32 Bg = kTextPalette[(TextMode.Attribute >> 4) & 0x07];
    // Fills by resolution rather than by cell, so the margins around the centred grid get the
    // background colour as well.
    std::fill_n(Frame, (size_t)GopInfo.HorizontalResolution * GopInfo.VerticalResolution, Bg);
  }
}

// Tells whether PopKey would succeed now, without removing anything. Keys set for a later time
// don't count, and each queue is sorted, so its front decides.
bool Console::Impl::KeyAvailable(const KeyboardInst &Kb) const {
  const UINT64 Now = Machine::Get().clock().Now();
  if (Kb.Splitter) {
    for (auto &K : Keyboards)
      if (!K->Queue.empty() && K->Queue.front().AtNs <= Now) return true;
    return false;
  }
  return !Kb.Queue.empty() && Kb.Queue.front().AtNs <= Now;
}

bool Console::Impl::PopKey(KeyboardInst &Kb, EFI_KEY_DATA *Key) {
  const UINT64 Now = Machine::Get().clock().Now();
  KeyboardInst *From = nullptr;
  if (Kb.Splitter) {
    // The earliest key of any keyboard (ties: the lower keyboard).
    for (auto &K : Keyboards)
      if (!K->Queue.empty() && K->Queue.front().AtNs <= Now &&
          (From == nullptr || K->Queue.front().AtNs < From->Queue.front().AtNs))
        From = K.get();
  } else if (!Kb.Queue.empty() && Kb.Queue.front().AtNs <= Now) {
    From = &Kb;
  }
  // When no key is due, Key is left unwritten.
  if (From == nullptr) return false;
  *Key = From->Queue.front().Key;
  From->Queue.pop_front();
  return true;
}

// Unlike KeyAvailable, this counts input whose time hasn't come yet. The splitter's own queue
// isn't consulted, as keys are queued on the physical keyboards.
bool Console::Impl::InputQueued() const {
  for (auto &K : Keyboards)
    if (!K->Queue.empty()) return true;
  return (Mouse && !Mouse->Queue.empty()) || (Touch && !Touch->Queue.empty());
}

// Called when a read finds nothing due. It advances simulated time and watches for firmware that
// waits for input that will not come.
void Console::Impl::EmptyPoll() {
  Machine &M = Machine::Get();
  const UINT64 Now = M.clock().Now();
  // The idle period restarts at every poll while something is still queued, however far in the
  // future, so a long wait for a scheduled key isn't taken for a hang. Testing kNotIdle first also
  // keeps that marker out of the subtraction below.
  if (IdleSinceNs == kNotIdle || InputQueued()) IdleSinceNs = Now;
  if (Now - IdleSinceNs > M.Board().DeadLoopBoundNs) {
    // Reset before the boot ends, so that a later poll would begin a new idle period instead of
    // comparing with the old start.
    IdleSinceNs = kNotIdle;
    M.EndBoot(BootEndKind::Hang, "input polled with nothing to come");
  }
  M.clock().Advance(kEmptyInputPollNs);
}

// Runs from the clock callback set up by QueueKey. The key is stored before the event is
// signalled, so the notify function finds it whenever it gets to run.
void Console::Impl::KeyArrived(KeyboardInst &Kb, const EFI_KEY_DATA &Key, size_t Tag) {
  Kb.ArrivedForNotify.push_back({Key, Tag});
  Core.SignalEvent(Kb.NotifyEvent);
}

// ============================ Console ============================
Console::Console(DxeCore &Core, const ConsoleConfig &Config) : mConfig(Config), mImpl(std::make_unique<Impl>(Core, Config)) {
  Impl &C = *mImpl;
  if (C.Config.TextModes.empty()) throw std::invalid_argument("console: no text mode");
  // Remembered so that the destructor can tell whether the memory and system table it would touch
  // still belong to the same boot.
  C.Boot = Machine::Get().BootNumber();
  EFI_SYSTEM_TABLE *St = Core.SystemTable();

  // ---- console out: Graphics Output (optional) and text output ----
  if (C.Config.Graphics) {
    if (C.Config.GopModes.empty() || C.Config.GopStartMode >= C.Config.GopModes.size())
      throw std::invalid_argument("console: bad Graphics Output mode list");
    UINT64 Largest = 0;
    // The cast to 64 bits comes before the multiplication, so large modes don't overflow 32 bits.
    for (auto &M : C.Config.GopModes) Largest = std::max<UINT64>(Largest, (UINT64)M.Width * M.Height * 4);
    // Rounds up to whole 4096-byte pages: 800 by 600 needs 1920000 bytes, which is 468.75 pages
    // and becomes 469.
    C.FramePages = (UINTN)((Largest + 4095) / 4096);
    C.Frame = static_cast<UINT32 *>(Machine::Get().arena().Main().AllocatePages(C.FramePages));
    if (C.Frame == nullptr) throw std::bad_alloc();
    C.Gop.Owner = &C;
    C.Gop.Protocol.QueryMode = GopQueryMode;
    C.Gop.Protocol.SetMode = GopSetMode;
    C.Gop.Protocol.Blt = GopBlt;
    C.Gop.Protocol.Mode = &C.GopMode;
    C.GopMode.MaxMode = (UINT32)C.Config.GopModes.size();
    // Points at the one GopInfo inside the instance, which ApplyGopMode updates in place, so the
    // published pointer stays valid across mode changes.
    C.GopMode.Info = &C.GopInfo;
    C.GopMode.SizeOfInfo = sizeof(C.GopInfo);
    C.GopMode.FrameBufferBase = (EFI_PHYSICAL_ADDRESS)(uintptr_t)C.Frame;
    // Needs the frame allocated above, and must run before the text setup below, because
    // TextModeFits and ClearText use the resolution it sets.
    ApplyGopMode(C, C.Config.GopStartMode);
    // The processor answers MTRR capability reads: 10 variable ranges, write-combining supported.
    Processor &Cpu = Machine::Get().cpu();
    // (0x50A: fixed ranges, write-combining and 10 pairs; 0xC06: MTRRs and
    // fixed ranges on, default type write-back.)
    if (!Cpu.HasMsr(CpuMsr::kMtrrCap)) Cpu.SetMsr(CpuMsr::kMtrrCap, 0x50A);
    // Registers that already exist are left alone, so values set up earlier are kept.
    if (!Cpu.HasMsr(CpuMsr::kMtrrDefType)) Cpu.SetMsr(CpuMsr::kMtrrDefType, 0xC06);
    // ... and has the variable range pairs it reports (any other MSR would fault).
    for (uint32_t Pair = 0; Pair < (Cpu.Msr(CpuMsr::kMtrrCap) & CpuMsr::kMtrrCapVariableCount); Pair++) {
      for (uint32_t Index : {CpuMsr::MtrrPhysBase(Pair), CpuMsr::MtrrPhysMask(Pair)}) {
        // Zero leaves the valid bit clear, so MtrrRanges passes over the pair until firmware
        // programs it.
        if (!Cpu.HasMsr(Index)) Cpu.SetMsr(Index, 0);
      }
    }
  }
  C.Text.Owner = &C;
  auto &T = C.Text.Protocol;
  T.Reset = TextReset;
  T.OutputString = TextOutputString;
  T.TestString = TextTestString;
  T.QueryMode = TextQueryMode;
  T.SetMode = TextSetMode;
  T.SetAttribute = TextSetAttribute;
  T.ClearScreen = TextClearScreen;
  T.SetCursorPosition = TextSetCursorPosition;
  T.EnableCursor = TextEnableCursor;
  T.Mode = &C.TextMode;
  C.TextMode.MaxMode = (INT32)C.Config.TextModes.size();
  C.TextMode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  C.TextMode.CursorVisible = TRUE;
  {
    UINTN Columns = 0, Rows = 0;
    // Mode 0 is the one TextReset returns to and the starting mode here, so it must fit the
    // starting resolution.
    if (!C.TextModeFits(0, &Columns, &Rows)) throw std::invalid_argument("console: text mode 0 does not fit");
    C.SetTextGeometry(Columns, Rows);
    C.ClearText();
  }
  std::vector<std::pair<EFI_GUID *, VOID *>> Out;
  Out.push_back({&gEfiDevicePathProtocolGuid,
                 C.Config.Graphics ? MakePath(Core, {PciRoot(), Pci(2, 0),
                                                     PathNode(ACPI_DEVICE_PATH, ACPI_ADR_DP, {0x00, 0x34, 0x01, 0x80})})
                                   : MakePath(Core, {PciRoot(), Pci(0x16, 3), SolUart(), PcAnsiTerminal()})});
  if (C.Config.Graphics) Out.push_back({&gEfiGraphicsOutputProtocolGuid, &C.Gop.Protocol});
  Out.push_back({&gEfiSimpleTextOutProtocolGuid, &C.Text.Protocol});
  // Text output, the device path and, if present, Graphics Output share one handle, so a search by
  // handle finds them together.
  if (Core.InstallMultiple(&C.OutHandle, Out) != EFI_SUCCESS) throw std::runtime_error("console: install failed");

  // ---- keyboards and the splitter ----
  for (UINT32 K = 0; K < C.Config.Keyboards; ++K) {
    auto Kb = std::make_unique<KeyboardInst>();
    // The index also serves as Uid in the device path, which keeps the paths of several keyboards
    // distinct.
    Kb->Index = K;
    InitKeyboard(C, *Kb);
    VOID *Path = MakePath(Core, {PciRoot(), Pci(0x1F, 0), AcpiPnp(0x0303, (UINT8)K)});
    if (Core.InstallMultiple(&Kb->Handle, {{&gEfiDevicePathProtocolGuid, Path},
                                           {&gEfiSimpleTextInProtocolGuid, &Kb->In},
                                           {&gEfiSimpleTextInputExProtocolGuid, &Kb->Ex}}) != EFI_SUCCESS)
      throw std::runtime_error("console: keyboard install failed");
    // Only the pointer moves into the list; the instance stays where it is, as the events and
    // installed protocols hold its address.
    C.Keyboards.push_back(std::move(Kb));
  }
  // The combined console input. It has no keys of its own: reads go through PopKey to the physical
  // keyboards. It stands for no single device, so its handle gets no device path.
  C.Splitter = std::make_unique<KeyboardInst>();
  // Must precede InitKeyboard, which would otherwise create a key arrival event for it.
  C.Splitter->Splitter = true;
  InitKeyboard(C, *C.Splitter);
  if (Core.InstallMultiple(&C.Splitter->Handle, {{&gEfiSimpleTextInProtocolGuid, &C.Splitter->In},
                                                 {&gEfiSimpleTextInputExProtocolGuid, &C.Splitter->Ex}}) != EFI_SUCCESS)
    throw std::runtime_error("console: console-in install failed");

  // ---- pointers ----
  auto MakePointer = [&](bool Touch) {
    auto P = std::make_unique<PointerInst>();
    P->Owner = &C;
    P->Touch = Touch;
    EFI_EVENT Wait = MakeEvent(Core, EVT_NOTIFY_WAIT, TPL_NOTIFY, PtrWaitNotify, P.get());
    if (Touch) {
      P->Absolute = {AbsReset, AbsGetState, Wait, &P->AbsoluteMode};
      P->AbsoluteMode.AbsoluteMaxX = C.Config.TouchMaxX;
      P->AbsoluteMode.AbsoluteMaxY = C.Config.TouchMaxY;
      VOID *Path = MakePath(Core, {PciRoot(), Pci(0x15, 0), AcpiPnp(0x0C50, 0)});
      if (Core.InstallMultiple(&P->Handle, {{&gEfiDevicePathProtocolGuid, Path},
                                            {&gEfiAbsolutePointerProtocolGuid, &P->Absolute}}) != EFI_SUCCESS)
        throw std::runtime_error("console: touch install failed");
    } else {
      P->Simple = {PtrReset, PtrGetState, Wait, &P->SimpleMode};
      // Resolutions for X, Y and Z, then the left and right button: X and Y have resolution 1, Z
      // is 0 because that axis isn't supported, and both buttons exist.
      P->SimpleMode = {1, 1, 0, TRUE, TRUE};
      VOID *Path = MakePath(Core, {PciRoot(), Pci(0x1F, 0), AcpiPnp(0x0F03, 0)});
      if (Core.InstallMultiple(&P->Handle, {{&gEfiDevicePathProtocolGuid, Path},
                                            {&gEfiSimplePointerProtocolGuid, &P->Simple}}) != EFI_SUCCESS)
        throw std::runtime_error("console: mouse install failed");
    }
    return P;
  };
  if (C.Config.Mouse) C.Mouse = MakePointer(false);
  if (C.Config.TouchScreen) C.Touch = MakePointer(true);

  // ---- boot logo ----
  if (C.Config.BootLogo) {
    C.Logo.Owner = &C;
    C.Logo.Protocol.SetBootLogo = SetBootLogo;
    if (Core.InstallProtocolInterface(&C.LogoHandle, &gEfiBootLogoProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &C.Logo.Protocol) != EFI_SUCCESS)
      throw std::runtime_error("console: boot logo install failed");
  }

  // The system table is filled in last, once every install has succeeded, so an exception earlier
  // in the constructor leaves its console pointers unchanged. Standard error shares the text
  // output, and input comes from the splitter.
  St->ConsoleOutHandle = C.OutHandle;
  St->ConOut = &C.Text.Protocol;
  St->StandardErrorHandle = C.OutHandle;
  St->StdErr = &C.Text.Protocol;
  St->ConsoleInHandle = C.Splitter->Handle;
  St->ConIn = &C.Splitter->In;
}

Console::~Console() {
  Impl &C = *mImpl;
  // The scheduled callbacks hold raw pointers to this console and its keyboards, so they must be
  // cancelled before those are destroyed.
  if (Machine::Exists())
    for (uint64_t Id : C.ClockIds) Machine::Get().clock().Cancel(Id);
  bool SameBoot = Machine::Exists() && Machine::Get().BootNumber() == C.Boot;
  if (SameBoot && DxeCore::Current() == &C.Core) {
    EFI_SYSTEM_TABLE *St = C.Core.SystemTable();
    // Clears the pointers only if they still refer to this console, so that one installed later
    // isn't disconnected.
    if (St->ConOut == &C.Text.Protocol) {
      St->ConOut = nullptr;
      St->StdErr = nullptr;
      St->ConIn = nullptr;
      St->ConsoleOutHandle = St->StandardErrorHandle = St->ConsoleInHandle = nullptr;
    }
  }
  // The pages go back only during the boot that allocated them; after a new boot has begun, the
  // address may no longer belong to this console.
  if (C.Frame != nullptr && SameBoot) Machine::Get().arena().Main().FreePages(C.Frame, C.FramePages);
}

EFI_HANDLE Console::ConsoleOutHandle() const { return mImpl->OutHandle; }
EFI_HANDLE Console::ConsoleInHandle() const { return mImpl->Splitter->Handle; }
std::vector<EFI_HANDLE> Console::KeyboardHandles() const {
  std::vector<EFI_HANDLE> H;
  for (auto &K : mImpl->Keyboards) H.push_back(K->Handle);
  return H;
}
EFI_HANDLE Console::MouseHandle() const { return mImpl->Mouse ? mImpl->Mouse->Handle : nullptr; }
EFI_HANDLE Console::TouchHandle() const { return mImpl->Touch ? mImpl->Touch->Handle : nullptr; }
// Null on a text-only console, matching the handle, which then carries no Graphics Output
// protocol.
EFI_GRAPHICS_OUTPUT_PROTOCOL *Console::Gop() const { return mConfig.Graphics ? &mImpl->Gop.Protocol : nullptr; }
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console::TextOut() const { return &mImpl->Text.Protocol; }

// Makes later QueryMode calls for this mode return Status until cleared. A second call for the
// same mode replaces the first status; SetMode isn't affected.
void Console::FailQueryMode(UINT32 Mode, EFI_STATUS Status) { mImpl->QueryFailures[Mode] = Status; }
void Console::ClearQueryModeFailures() { mImpl->QueryFailures.clear(); }
UINT32 Console::Width() const { return mConfig.Graphics ? mImpl->GopInfo.HorizontalResolution : 0; }
UINT32 Console::Height() const { return mConfig.Graphics ? mImpl->GopInfo.VerticalResolution : 0; }
UINT32 Console::Pixel(UINT32 X, UINT32 Y) const {
  if (!mConfig.Graphics || X >= Width() || Y >= Height()) throw std::out_of_range("console: pixel outside the screen");
  // Drops the reserved byte, so the result can be compared with 0xRRGGBB values whatever the
  // firmware wrote there.
  return mImpl->Frame[(size_t)Y * Width() + X] & 0xFFFFFF;
}
const UINT32 *Console::FrameBuffer() const { return mImpl->Frame; }
UINT64 Console::BltCount() const { return mImpl->Blts; }

// Decodes the variable range pairs from the processor's registers at the time of the call, leaving
// out pairs without the valid bit.
std::vector<MtrrRange> Console::MtrrRanges() {
  std::vector<MtrrRange> R;
  Processor &Cpu = Machine::Get().cpu();
  const UINT32 Count = (UINT32)(Cpu.Msr(CpuMsr::kMtrrCap) & CpuMsr::kMtrrCapVariableCount);
  for (UINT32 K = 0; K < Count; ++K) {
    const UINT64 Base = Cpu.Msr(CpuMsr::MtrrPhysBase(K)), Mask = Cpu.Msr(CpuMsr::MtrrPhysMask(K));
    if ((Mask & CpuMsr::kMtrrMaskValid) == 0) continue;
    // Physical address width of 39 bits: the size is the lowest set bit of the mask.
    const UINT64 M = (Mask & ~0xFFFull) | ~((1ull << 39) - 1);
    R.push_back({Base & ~0xFFFull & ((1ull << 39) - 1), (~M + 1) & ((1ull << 39) - 1), (UINT8)(Base & 0xFF)});
  }
  return R;
}
std::vector<MtrrRange> Console::WriteCombiningRanges() {
  std::vector<MtrrRange> R;
  for (auto &M : MtrrRanges())
    if (M.Type == 1) R.push_back(M);
  return R;
}

UINTN Console::Columns() const { return mImpl->Cols; }
UINTN Console::Rows() const { return mImpl->RowsN; }
const TextCell &Console::Cell(UINTN Column, UINTN Row) const {
  if (Column >= mImpl->Cols || Row >= mImpl->RowsN) throw std::out_of_range("console: cell outside the grid");
  return mImpl->Grid[Row * mImpl->Cols + Column];
}

// Enters a key twice: in the queue that reads take it from, and as a clock callback that triggers
// the key notifications at its time. The two are independent, so reading a key doesn't cancel its
// notification.
void Console::QueueKey(UINT64 AtNs, const EFI_KEY_DATA &Key, UINT32 Keyboard, size_t Tag) {
  Impl &C = *mImpl;
  if (Keyboard >= C.Keyboards.size()) throw std::out_of_range("console: no such keyboard");
  KeyboardInst &Kb = *C.Keyboards[Keyboard];
  // upper_bound places a key after those with the same time, so equal times keep the order of the
  // calls. The sorted order is what lets the readers look at the front alone.
  auto Pos = std::upper_bound(Kb.Queue.begin(), Kb.Queue.end(), AtNs,
                              [](UINT64 T, const KeyboardInst::TimedKey &K) { return T < K.AtNs; });
  Kb.Queue.insert(Pos, {AtNs, Key, Tag});
  Clock &Clk = Machine::Get().clock();
  KeyboardInst *KbP = &Kb;
  Impl *CP = &C;
  C.ClockIds.push_back(
      Clk.Schedule(std::max(AtNs, Clk.Now()), [CP, KbP, Key, Tag] { CP->KeyArrived(*KbP, Key, Tag); }));
}
void Console::QueueKey(UINT64 AtNs, UINT16 ScanCode, CHAR16 Char, UINT32 Keyboard) {
  // The zeroed key state has no valid bits, so NotifyMatches ignores shift and toggle states for
  // keys queued this way.
  EFI_KEY_DATA K{};
  K.Key.ScanCode = ScanCode;
  K.Key.UnicodeChar = Char;
  QueueKey(AtNs, K, Keyboard);
}
// Includes keys whose time hasn't come. An index past the last keyboard throws std::out_of_range.
size_t Console::PendingKeys(UINT32 Keyboard) const { return mImpl->Keyboards.at(Keyboard)->Queue.size(); }
size_t Console::KeyNotifyCount(UINT32 Keyboard) const { return mImpl->Keyboards.at(Keyboard)->Notifies.size(); }

// Pointers have no notification functions, so no clock callback is scheduled; the event waits in
// the sorted queue until a read finds it due.
void Console::QueuePointer(UINT64 AtNs, const PointerEvent &Event, size_t Tag) {
  PointerInst *P = Event.Touch ? mImpl->Touch.get() : mImpl->Mouse.get();
  if (P == nullptr) throw std::logic_error("console: no such pointer device");
  auto Pos = std::upper_bound(P->Queue.begin(), P->Queue.end(), AtNs,
                              [](UINT64 T, const PointerInst::Timed &E) { return T < E.AtNs; });
  P->Queue.insert(Pos, {AtNs, Event, Tag});
}

// Lists tagged input still in the queues, whether or not its time has come. Keys taken by a
// notification function count as seen, although they remain queued.
std::vector<Console::UnreadInput> Console::UnreadInputs() const {
  const Impl &C = *mImpl;
  std::vector<UnreadInput> Out;
  for (const auto &Kb : C.Keyboards)
    for (const KeyboardInst::TimedKey &K : Kb->Queue)
      if (K.Tag != kUntagged && C.NotifiedTags.count(K.Tag) == 0) Out.push_back({K.Tag, K.AtNs});
  for (const PointerInst *P : {C.Mouse.get(), C.Touch.get()})
    if (P != nullptr)
      for (const PointerInst::Timed &E : P->Queue)
        if (E.Tag != kUntagged) Out.push_back({E.Tag, E.AtNs});
  // Collected device by device, so sorting by tag gives one order across keyboards and pointers.
  std::sort(Out.begin(), Out.end(), [](const UnreadInput &A, const UnreadInput &B) { return A.Tag < B.Tag; });
  return Out;
}

const std::vector<BootLogoRecord> &Console::BootLogoCalls() const { return mImpl->LogoCalls; }

}  // namespace Host
