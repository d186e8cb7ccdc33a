// The comparison of a capture on OVMF with the simulator's: the user
// interface's screens pixel for pixel, the text console's screens outside
// each machine's own text.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <cstdio>
#include <map>
#include <vector>

namespace Ovmf {

namespace {

constexpr uint32_t kScreenWidth = 1024, kScreenHeight = 768;
// The text consoles draw 8x19 cells. Where the grid lies depends on the
// console (centred in the mode it was set up for, which need not be the
// mode in place), so each picture's grid is found from its text.
constexpr uint32_t kCellWidth = 8, kCellHeight = 19;
constexpr uint32_t kConsoleBackground = 0x000000;

// The sixteen colours a UEFI graphics console draws text in.
constexpr uint32_t kConsolePalette[16] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x303030, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

bool ConsoleColour(uint32_t C) {
  for (uint32_t P : kConsolePalette)
    if (C == P) return true;
  return false;
}

std::string Hex(uint32_t Colour) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%06X", Colour);
  return Text;
}

enum class Cell { Other, Blank, Text };

// A console's text cell is black with one console colour on it, its top
// and bottom rows black (the consoles' glyphs leave them blank) unless it
// is the cursor's underline at the cell's foot; a blank one is all black.
// The user interface draws its text smoothed (many shades), so a cell of
// its text is neither.
Cell Classify(const Picture &P, uint32_t X0, uint32_t Y0, uint32_t *Ink = nullptr) {
  constexpr uint32_t kCursorRows = 3;
  bool Black = false;
  uint32_t InkColour = 0, InkTop = kCellHeight, InkBottom = 0;
  for (uint32_t Y = Y0; Y < Y0 + kCellHeight; ++Y) {
    for (uint32_t X = X0; X < X0 + kCellWidth; ++X) {
      const uint32_t C = P.At(X, Y);
      if (C == kConsoleBackground) {
        Black = true;
        continue;
      }
      if (Ink != nullptr) ++*Ink;
      const bool First = InkTop == kCellHeight;
      if (!ConsoleColour(C) || (!First && C != InkColour)) return Cell::Other;
      InkColour = C;
      if (Y - Y0 < InkTop) InkTop = Y - Y0;
      if (Y - Y0 > InkBottom) InkBottom = Y - Y0;
    }
  }
  if (InkTop == kCellHeight) return Cell::Blank;
  if (!Black) return Cell::Other;
  const bool Glyph = InkTop > 0 && InkBottom < kCellHeight - 1;
  const bool Cursor = InkTop >= kCellHeight - kCursorRows;
  return Glyph || Cursor ? Cell::Text : Cell::Other;
}

// The console's cells on the grid at (X0, Y0): in each row, from its first
// text cell to its last, the text cells and the blank ones between them.
// Ink counts the pixels of text they cover.
std::vector<std::pair<uint32_t, uint32_t>> ConsoleCells(const Picture &P, uint32_t X0, uint32_t Y0, uint64_t &Ink) {
  std::vector<std::pair<uint32_t, uint32_t>> Cells;
  Ink = 0;
  for (uint32_t Y = Y0; Y + kCellHeight <= P.Height; Y += kCellHeight) {
    std::vector<std::pair<uint32_t, uint32_t>> Run;
    bool InText = false;
    for (uint32_t X = X0; X + kCellWidth <= P.Width; X += kCellWidth) {
      uint32_t CellInk = 0;
      const Cell C = Classify(P, X, Y, &CellInk);
      if (C == Cell::Text) {
        Ink += CellInk;
        Cells.insert(Cells.end(), Run.begin(), Run.end());
        Run.clear();
        Cells.emplace_back(X, Y);
        InText = true;
      } else if (C == Cell::Blank && InText) {
        Run.emplace_back(X, Y);
      } else {
        Run.clear();
        InText = false;
      }
    }
  }
  return Cells;
}

void MaskCell(const Picture &P, std::vector<bool> &Mask, uint32_t X, uint32_t Y) {
  for (uint32_t Dy = 0; Dy < kCellHeight; ++Dy)
    for (uint32_t Dx = 0; Dx < kCellWidth; ++Dx) Mask[size_t(Y + Dy) * P.Width + X + Dx] = true;
}

// Marks the console's cells of P on the grid that covers the most of its
// text with the fewest cells (a grid beside the console's cuts glyphs in
// two), and the blank after each row's last text (the shell's prompt ends
// in one; on black the cursor is a text cell already).
std::vector<bool> ConsoleText(const Picture &P) {
  std::vector<bool> Mask(P.Pixels.size(), false);
  std::vector<std::pair<uint32_t, uint32_t>> Best;
  uint64_t BestInk = 0;
  for (uint32_t Y0 = 0; Y0 < kCellHeight; ++Y0)
    for (uint32_t X0 = 0; X0 < kCellWidth; ++X0) {
      uint64_t Ink = 0;
      auto Cells = ConsoleCells(P, X0, Y0, Ink);
      if (Ink > BestInk || (Ink == BestInk && Cells.size() < Best.size())) {
        Best = std::move(Cells);
        BestInk = Ink;
      }
    }
  std::map<uint32_t, uint32_t> LastOfRow;
  for (const auto &[X, Y] : Best) {
    MaskCell(P, Mask, X, Y);
    auto &Last = LastOfRow[Y];
    if (X > Last) Last = X;
  }
  for (const auto &[Y, Last] : LastOfRow) {
    const uint32_t X = Last + kCellWidth;
    if (X + kCellWidth <= P.Width && Classify(P, X, Y) == Cell::Blank) MaskCell(P, Mask, X, Y);
  }
  return Mask;
}

// The one colour of a picture that has only one, or -1.
int64_t OnlyColour(const Picture &P) {
  for (uint32_t C : P.Pixels)
    if (C != P.Pixels.front()) return -1;
  return P.Pixels.empty() ? 0 : P.Pixels.front();
}

void Widen(CaptureComparison &R, uint32_t X, uint32_t Y) {
  if (R.Differing == 1 || X < R.Left) R.Left = X;
  if (R.Differing == 1 || Y < R.Top) R.Top = Y;
  if (X + 1 > R.Right) R.Right = X + 1;
  if (Y + 1 > R.Bottom) R.Bottom = Y + 1;
}

void Judge(CaptureComparison &R, uint64_t Allowed) {
  if (R.Failure.empty() && R.Differing > Allowed)
    R.Failure = std::to_string(R.Differing) + " differing pixels, " + std::to_string(Allowed) + " allowed";
}

CaptureComparison CompareUserInterface(const Picture &Sim, const Picture &Ovmf, uint64_t Allowed, Picture *Shown) {
  CaptureComparison R;
  for (const auto &[Side, P] : {std::pair<const char *, const Picture *>{"the simulator's", &Sim}, {"OVMF's", &Ovmf}}) {
    if (P->Width != kScreenWidth || P->Height != kScreenHeight) {
      R.Failure = std::string(Side) + " capture is " + std::to_string(P->Width) + "x" + std::to_string(P->Height) +
                  ", not the user interface's 1024x768";
      return R;
    }
  }
  for (const auto &[Side, P] : {std::pair<const char *, const Picture *>{"the simulator's", &Sim}, {"OVMF's", &Ovmf}}) {
    const int64_t Colour = OnlyColour(*P);
    if (Colour >= 0 && R.Failure.empty())
      R.Failure = std::string(Side) + " capture is all one colour (" + Hex(uint32_t(Colour)) + "): no user interface";
  }
  if (Shown != nullptr) *Shown = Ovmf;
  for (uint32_t Y = 0; Y < kScreenHeight; ++Y) {
    for (uint32_t X = 0; X < kScreenWidth; ++X) {
      const size_t I = size_t(Y) * kScreenWidth + X;
      ++R.Compared;
      if (Sim.Pixels[I] == Ovmf.Pixels[I]) continue;
      ++R.Differing;
      Widen(R, X, Y);
      if (Shown != nullptr) Shown->Pixels[I] = kDifferingColour;
    }
  }
  Judge(R, Allowed);
  return R;
}

CaptureComparison CompareConsole(const Picture &Sim, const Picture &Ovmf, uint64_t Allowed, Picture *Shown) {
  CaptureComparison R;
  const std::vector<bool> SimText = ConsoleText(Sim), OvmfText = ConsoleText(Ovmf);
  const bool SameSize = Sim.Width == Ovmf.Width && Sim.Height == Ovmf.Height;
  if (Shown != nullptr) *Shown = Ovmf;
  for (uint32_t Y = 0; Y < Ovmf.Height; ++Y) {
    for (uint32_t X = 0; X < Ovmf.Width; ++X) {
      const size_t I = size_t(Y) * Ovmf.Width + X;
      const bool Masked = OvmfText[I] || (SameSize && SimText[I]);
      if (Masked) {
        if (Shown != nullptr) Shown->Pixels[I] = kMaskedColour;
        continue;
      }
      ++R.Compared;
      const uint32_t Want = SameSize ? Sim.Pixels[I] : kConsoleBackground;
      if (Ovmf.Pixels[I] == Want) continue;
      ++R.Differing;
      Widen(R, X, Y);
      if (Shown != nullptr) Shown->Pixels[I] = kDifferingColour;
    }
  }
  // Of another size, the simulator's screen is held to the same: its text on black.
  if (!SameSize) {
    for (size_t I = 0; I < Sim.Pixels.size(); ++I) {
      if (SimText[I]) continue;
      ++R.Compared;
      if (Sim.Pixels[I] != kConsoleBackground) ++R.Differing;
    }
  }
  Judge(R, Allowed);
  return R;
}

}  // namespace

CaptureComparison CompareCapture(CaptureKind Kind, const Picture &Sim, const Picture &Ovmf, uint64_t Allowed,
                                 Picture *Shown) {
  return Kind == CaptureKind::Console ? CompareConsole(Sim, Ovmf, Allowed, Shown)
                                      : CompareUserInterface(Sim, Ovmf, Allowed, Shown);
}

bool Matches(CaptureKind Kind, const Picture &Want, const Picture &Got, uint64_t Allowed) {
  if (Kind == CaptureKind::UserInterface && (Want.Width != Got.Width || Want.Height != Got.Height)) return false;
  if (Kind == CaptureKind::UserInterface && Want.Pixels == Got.Pixels) return true;
  return CompareCapture(Kind, Want, Got, Allowed).Failure.empty();
}

CaptureKind KindOf(const Scenario &S, const std::string &Capture) {
  for (const auto &Name : S.ConsoleScreens)
    if (Name == Capture) return CaptureKind::Console;
  return CaptureKind::UserInterface;
}

const KnownDifference *KnownFor(const Scenario &S, const std::string &Capture) {
  for (const auto &K : S.Known)
    if (K.Capture == Capture) return &K;
  return nullptr;
}

std::vector<CaptureRow> CompareScenario(const Scenario &S, const std::vector<std::string> &Named,
                                        const std::filesystem::path &SimDir, const std::filesystem::path &OvmfDir,
                                        const std::filesystem::path &DiffDir) {
  std::vector<CaptureRow> Rows;
  for (const auto &Name : Named) {
    CaptureRow Row;
    Row.Capture = Name;
    const auto SimFile = SimDir / (Name + ".png"), OvmfFile = OvmfDir / (Name + ".png");
    const KnownDifference *Known = KnownFor(S, Name);
    if (Known != nullptr) Row.Note = Known->Why;
    if (!std::filesystem::exists(SimFile) || !std::filesystem::exists(OvmfFile)) {
      Row.Failure = std::string("not taken on ") +
                    (!std::filesystem::exists(SimFile) ? (!std::filesystem::exists(OvmfFile) ? "either machine"
                                                                                               : "the simulator")
                                                       : "OVMF");
    } else if (Known != nullptr && !Known->MaxDiffering) {
      // Taken on both, and known not to be comparable.
    } else {
      Row.Compared = true;
      Row.Allowed = Known != nullptr ? *Known->MaxDiffering : 0;
      Picture Shown;
      Row.Result = CompareCapture(KindOf(S, Name), ReadPng(SimFile), ReadPng(OvmfFile), Row.Allowed, &Shown);
      Row.Failure = Row.Result.Failure;
      if (!Shown.Pixels.empty()) {
        std::filesystem::create_directories(DiffDir);
        WritePng(Shown, DiffDir / (Name + ".png"));
      }
    }
    Rows.push_back(std::move(Row));
  }
  return Rows;
}

}  // namespace Ovmf
