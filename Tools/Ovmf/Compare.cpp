// The comparison of a capture on OVMF with the simulator's: the user
// interface's screens pixel for pixel, the menus whose items are each
// machine's own by what those items may be, and the text console's
// screens by their text on black.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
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

std::string Number(uint64_t N) { return std::to_string(N); }

enum class Cell { Other, Blank, Text };

// A console's text cell is black with one console colour on it, its top
// and bottom rows black (the consoles' glyphs leave them blank) unless it
// is the cursor's underline at the cell's foot; a blank one is all black.
// The user interface draws its text smoothed (many shades), so a cell of
// its text is neither. Ink counts the cell's lit pixels, Colour receives
// their colour.
Cell Classify(const Picture &P, uint32_t X0, uint32_t Y0, uint32_t *Ink = nullptr, uint32_t *Colour = nullptr) {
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
  if (Colour != nullptr) *Colour = InkColour;
  const bool Glyph = InkTop > 0 && InkBottom < kCellHeight - 1;
  const bool Cursor = InkTop >= kCellHeight - kCursorRows;
  return Glyph || Cursor ? Cell::Text : Cell::Other;
}

// The console's cells on the grid at (X0, Y0): in each row, from its first
// text cell to its last, the text cells and the blank ones between them.
// Ink counts the pixels of text they cover. Lit says which pixel rows are
// not all black (a row of cells without one holds no text).
std::vector<std::pair<uint32_t, uint32_t>> ConsoleCells(const Picture &P, const std::vector<bool> &Lit, uint32_t X0,
                                                        uint32_t Y0, uint64_t &Ink) {
  std::vector<std::pair<uint32_t, uint32_t>> Cells;
  Ink = 0;
  for (uint32_t Y = Y0; Y + kCellHeight <= P.Height; Y += kCellHeight) {
    bool AnyLit = false;
    for (uint32_t Dy = 0; Dy < kCellHeight && !AnyLit; ++Dy) AnyLit = Lit[Y + Dy];
    if (!AnyLit) continue;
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
  std::vector<bool> Lit(P.Height, false);
  for (uint32_t Y = 0; Y < P.Height; ++Y)
    for (uint32_t X = 0; X < P.Width && !Lit[Y]; ++X) Lit[Y] = P.At(X, Y) != kConsoleBackground;
  std::vector<std::pair<uint32_t, uint32_t>> Best;
  uint64_t BestInk = 0;
  for (uint32_t Y0 = 0; Y0 < kCellHeight; ++Y0)
    for (uint32_t X0 = 0; X0 < kCellWidth; ++X0) {
      uint64_t Ink = 0;
      auto Cells = ConsoleCells(P, Lit, X0, Y0, Ink);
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

// Why a console's picture lacks a line its view expects; empty when it
// shows them all.
std::string MissingLine(const Picture &P, const ConsoleView &View, const char *Side) {
  const uint64_t GridWidth = uint64_t(View.Columns) * kCellWidth, GridHeight = uint64_t(View.Rows) * kCellHeight;
  if (GridWidth > P.Width || GridHeight > P.Height)
    return std::string(Side) + " console of " + Number(P.Width) + "x" + Number(P.Height) + " has no room for " +
           Number(View.Columns) + "x" + Number(View.Rows) + " cells";
  const uint32_t X0 = uint32_t((P.Width - GridWidth) / 2), Y0 = uint32_t((P.Height - GridHeight) / 2);
  for (const ConsoleLine &Line : View.Lines) {
    if (Line.Row >= View.Rows) return std::string(Side) + " console has no row " + Number(Line.Row);
    const uint32_t Y = Y0 + Line.Row * kCellHeight;
    uint32_t First = 0;
    const bool Starts = Classify(P, X0, Y, nullptr, &First) == Cell::Text;
    uint32_t Found = 0;
    for (uint32_t Column = 0; Column < View.Columns; ++Column) {
      uint32_t Colour = 0;
      if (Classify(P, X0 + Column * kCellWidth, Y, nullptr, &Colour) == Cell::Text && Colour == Line.Colour) ++Found;
    }
    if (!Starts || Found < Line.Cells)
      return std::string(Side) + " console lacks its line in row " + Number(Line.Row) + " (" + Number(Line.Cells) +
             " cells of " + Hex(Line.Colour) + " from its first column wanted, " + Number(Found) + " found" +
             (Starts ? "" : ", none in the first column") + ")";
  }
  return "";
}

void Widen(CaptureComparison &R, uint32_t X, uint32_t Y) {
  if (R.Differing == 1 || X < R.Left) R.Left = X;
  if (R.Differing == 1 || Y < R.Top) R.Top = Y;
  if (X + 1 > R.Right) R.Right = X + 1;
  if (Y + 1 > R.Bottom) R.Bottom = Y + 1;
}

// Counts a pixel of OVMF's picture that is not what it must be.
void Differs(CaptureComparison &R, Picture *Shown, uint32_t Width, uint32_t X, uint32_t Y) {
  ++R.Differing;
  Widen(R, X, Y);
  if (Shown != nullptr) Shown->Pixels[size_t(Y) * Width + X] = kDifferingColour;
}

void Judge(CaptureComparison &R, const std::string &What) {
  if (R.Failure.empty() && R.Differing > 0) R.Failure = Number(R.Differing) + " differing pixels" + What;
}

// The colour that covers most of a picture, and how many pixels it covers.
std::pair<uint32_t, uint64_t> Dominant(const Picture &P) {
  std::unordered_map<uint32_t, uint64_t> Count;
  std::pair<uint32_t, uint64_t> Best{0, 0};
  for (uint32_t C : P.Pixels) {
    const uint64_t N = ++Count[C];
    if (N > Best.second) Best = {C, N};
  }
  return Best;
}

// Both pictures the user interface's screen, neither near-uniform; the
// reason when not.
std::string NotTheUserInterface(const Picture &Sim, const Picture &Ovmf) {
  for (const auto &[Side, P] : {std::pair<const char *, const Picture *>{"the simulator's", &Sim}, {"OVMF's", &Ovmf}}) {
    if (P->Width != kScreenWidth || P->Height != kScreenHeight)
      return std::string(Side) + " capture is " + Number(P->Width) + "x" + Number(P->Height) +
             ", not the user interface's 1024x768";
  }
  for (const auto &[Side, P] : {std::pair<const char *, const Picture *>{"the simulator's", &Sim}, {"OVMF's", &Ovmf}}) {
    const auto [Colour, Covered] = Dominant(*P);
    const uint64_t Others = P->Pixels.size() - Covered;
    if (Others < kLeastNonUniformPixels)
      return std::string(Side) + " capture is nearly all one colour (" + Hex(Colour) + " on all but " + Number(Others) +
             " of " + Number(P->Pixels.size()) + " pixels): no user interface";
  }
  return "";
}

// Every pixel of OVMF's picture against the one it must be.
CaptureComparison SamePixels(const Picture &Want, const Picture &Ovmf, Picture *Shown) {
  CaptureComparison R;
  if (Shown != nullptr) *Shown = Ovmf;
  for (uint32_t Y = 0; Y < kScreenHeight; ++Y) {
    for (uint32_t X = 0; X < kScreenWidth; ++X) {
      ++R.Compared;
      if (Want.At(X, Y) != Ovmf.At(X, Y)) Differs(R, Shown, kScreenWidth, X, Y);
    }
  }
  return R;
}

// ---- menus ----

// Where the dialogs draw their content on the page: below the title bar,
// right of the Esc button, above the footer. A menu's list of items lies
// in it, on the page's background.
struct Box {
  uint32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // right and bottom exclusive
  uint32_t Width() const { return Right - Left; }
  uint32_t Height() const { return Bottom - Top; }
  bool Holds(uint32_t X, uint32_t Y) const { return X >= Left && X < Right && Y >= Top && Y < Bottom; }
};
constexpr Box kContentBand = {133, 115, 891, 720};
// A button's edges (its rounded corners and the padding before its text)
// are this many columns on each side.
constexpr uint32_t kButtonEdge = 6;

// The page's background: the colour covering most of the content band.
uint32_t PageColour(const Picture &P) {
  std::unordered_map<uint32_t, uint64_t> Count;
  std::pair<uint32_t, uint64_t> Best{0, 0};
  for (uint32_t Y = kContentBand.Top; Y < kContentBand.Bottom; ++Y)
    for (uint32_t X = kContentBand.Left; X < kContentBand.Right; ++X) {
      const uint64_t N = ++Count[P.At(X, Y)];
      if (N > Best.second) Best = {P.At(X, Y), N};
    }
  return Best.first;
}

// The items of a menu's list: each run of rows of the content band that
// holds anything but the page's background, around what it holds.
std::vector<Box> ListItems(const Picture &P, uint32_t Page) {
  std::vector<Box> Items;
  bool InItem = false;
  for (uint32_t Y = kContentBand.Top; Y < kContentBand.Bottom; ++Y) {
    uint32_t Left = kContentBand.Right, Right = 0;
    for (uint32_t X = kContentBand.Left; X < kContentBand.Right; ++X) {
      if (P.At(X, Y) == Page) continue;
      if (X < Left) Left = X;
      Right = X + 1;
    }
    if (Right == 0) {
      InItem = false;
      continue;
    }
    if (!InItem) Items.push_back({Left, Y, Right, Y + 1});
    Box &B = Items.back();
    if (Left < B.Left) B.Left = Left;
    if (Right > B.Right) B.Right = Right;
    B.Bottom = Y + 1;
    InItem = true;
  }
  return Items;
}

// Why the items are not one column of buttons of one size at one pitch;
// empty when they are.
std::string NotAList(const std::vector<Box> &Items, const char *Side, size_t Least) {
  if (Items.size() < Least)
    return std::string(Side) + " capture shows " + Number(Items.size()) + " menu items, fewer than " + Number(Least);
  for (size_t K = 1; K < Items.size(); ++K) {
    const Box &A = Items[0], &B = Items[K];
    const bool Pitch = B.Top - Items[K - 1].Top == Items[1].Top - A.Top;
    if (B.Left != A.Left || B.Right != A.Right || B.Height() != A.Height() || !Pitch)
      return std::string(Side) + " menu item " + Number(K + 1) + " (" + Number(B.Left) + "," + Number(B.Top) + "-" +
             Number(B.Right) + "," + Number(B.Bottom) + ") is not in the list's layout";
  }
  return "";
}

// Which pixels of an item differ from its button's colour (the item's
// text, and the button's rounded corners, alike on every item).
std::vector<bool> ItemText(const Picture &P, const Box &Item) {
  const uint32_t Button = P.At(Item.Left + kButtonEdge, Item.Top + Item.Height() / 2);
  std::vector<bool> Text;
  Text.reserve(size_t(Item.Width()) * Item.Height());
  for (uint32_t Y = Item.Top; Y < Item.Bottom; ++Y)
    for (uint32_t X = Item.Left; X < Item.Right; ++X) Text.push_back(P.At(X, Y) != Button);
  return Text;
}

}  // namespace

CaptureComparison CompareUserInterface(const Picture &Sim, const Picture &Ovmf, Picture *Shown) {
  const std::string Why = NotTheUserInterface(Sim, Ovmf);
  if (!Why.empty()) return CaptureComparison{.Failure = Why};
  CaptureComparison R = SamePixels(Sim, Ovmf, Shown);
  Judge(R, "");
  return R;
}

CaptureComparison CompareMenuWithoutItem(const Picture &Sim, const Picture &Ovmf, uint32_t ItemFromEnd,
                                         Picture *Shown) {
  std::string Why = NotTheUserInterface(Sim, Ovmf);
  if (!Why.empty()) return CaptureComparison{.Failure = Why};
  const uint32_t Page = PageColour(Sim);
  const std::vector<Box> Items = ListItems(Sim, Page);
  Why = NotAList(Items, "the simulator's", std::max<size_t>(2, ItemFromEnd));
  if (!Why.empty()) return CaptureComparison{.Failure = Why};
  // The simulator's screen with the item left out: the content band from
  // its top down moved up one pitch, the page's background below.
  const uint32_t Pitch = Items[1].Top - Items[0].Top;
  const uint32_t From = Items[Items.size() - ItemFromEnd].Top;
  Picture Want = Sim;
  for (uint32_t Y = From; Y < kContentBand.Bottom; ++Y)
    for (uint32_t X = kContentBand.Left; X < kContentBand.Right; ++X)
      Want.Pixels[size_t(Y) * kScreenWidth + X] = Y + Pitch < kContentBand.Bottom ? Sim.At(X, Y + Pitch) : Page;
  CaptureComparison R = SamePixels(Want, Ovmf, Shown);
  Judge(R, " from the simulator's menu without its item " + Number(Items.size() - ItemFromEnd + 1) + " of " +
               Number(Items.size()));
  return R;
}

CaptureComparison CompareOwnList(const Picture &Sim, const Picture &Ovmf, Picture *Shown) {
  std::string Why = NotTheUserInterface(Sim, Ovmf);
  if (!Why.empty()) return CaptureComparison{.Failure = Why};
  const uint32_t Page = PageColour(Sim);
  const std::vector<Box> Theirs = ListItems(Sim, Page), Ours = ListItems(Ovmf, Page);
  // The simulator's first item is highlighted and its second is not: the two looks of an item.
  Why = NotAList(Theirs, "the simulator's", 2);
  if (Why.empty()) Why = NotAList(Ours, "OVMF's", 1);
  const Box &Model = Theirs.empty() ? Box{} : Theirs[0];
  if (Why.empty() && Ours[0].Top != Model.Top)
    Why = "OVMF's list starts in row " + Number(Ours[0].Top) + ", the simulator's in row " + Number(Model.Top);
  if (Why.empty() && (Ours[0].Height() != Model.Height() ||
                      (Ours.size() > 1 && Ours[1].Top - Ours[0].Top != Theirs[1].Top - Model.Top)))
    Why = "OVMF's menu items are not of the simulator's height and pitch";
  // Centred as the simulator's: the same middle, to the half pixel an odd width leaves.
  const int64_t Middle = int64_t(Model.Left) + Model.Right, OurMiddle = int64_t(Ours.empty() ? 0 : Ours[0].Left) +
                                                                        (Ours.empty() ? 0 : Ours[0].Right);
  if (Why.empty() && (OurMiddle - Middle > 1 || Middle - OurMiddle > 1))
    Why = "OVMF's list is not centred where the simulator's is";
  if (Why.empty() && Ours[0].Width() < 2 * kButtonEdge + 1) Why = "OVMF's menu items are too narrow for buttons";
  if (!Why.empty()) return CaptureComparison{.Failure = Why};

  // Each option once: no two items with the same text.
  std::vector<std::vector<bool>> Texts;
  for (const Box &Item : Ours) Texts.push_back(ItemText(Ovmf, Item));
  for (size_t A = 0; A < Texts.size() && Why.empty(); ++A)
    for (size_t B = A + 1; B < Texts.size() && Why.empty(); ++B)
      if (Texts[A] == Texts[B])
        Why = "OVMF's menu items " + Number(A + 1) + " and " + Number(B + 1) + " show the same option";

  // Every pixel outside the list's rows is the simulator's; in them, an
  // item's edges are the simulator's item of the same look. Between and
  // below the items there is only the page's background: ListItems put
  // every other pixel of those rows in an item, which had to be in the
  // list's layout.
  CaptureComparison R;
  if (Shown != nullptr) *Shown = Ovmf;
  const Box List = {kContentBand.Left, Model.Top, kContentBand.Right,
                    std::max(Theirs.back().Bottom, Ours.back().Bottom)};
  // The button's look (its edges and its top and foot rows, one colour
  // between the edges) at column X and row Dy of an item.
  auto ButtonPixel = [&](const Box &Item, const Box &Look, uint32_t X, uint32_t Dy, uint32_t &Want) {
    const uint32_t FromLeft = X - Item.Left, FromRight = Item.Right - 1 - X;
    if (FromLeft < kButtonEdge) Want = Sim.At(Look.Left + FromLeft, Look.Top + Dy);
    else if (FromRight < kButtonEdge) Want = Sim.At(Look.Right - 1 - FromRight, Look.Top + Dy);
    else if (Dy == 0 || Dy + 1 == Item.Height()) Want = Sim.At(Look.Left + kButtonEdge, Look.Top + Dy);
    else return false;  // the item's own text
    return true;
  };
  for (uint32_t Y = 0; Y < kScreenHeight; ++Y) {
    for (uint32_t X = 0; X < kScreenWidth; ++X) {
      uint32_t Want = Sim.At(X, Y);
      if (List.Holds(X, Y)) {
        size_t K = 0;
        while (K < Ours.size() && !Ours[K].Holds(X, Y)) ++K;
        // Off the items the page's background, which ListItems made sure of.
        if (K == Ours.size() || !ButtonPixel(Ours[K], Theirs[K == 0 ? 0 : 1], X, Y - Ours[K].Top, Want)) continue;
      }
      ++R.Compared;
      if (Ovmf.At(X, Y) != Want) Differs(R, Shown, kScreenWidth, X, Y);
    }
  }
  R.Failure = Why;
  Judge(R, " from the simulator's menu with OVMF's own items");
  return R;
}

CaptureComparison CompareConsole(const Picture &Sim, const ConsoleView &SimView, const Picture &Ovmf,
                                 const ConsoleView &OvmfView, Picture *Shown) {
  CaptureComparison R;
  if (Shown != nullptr) *Shown = Ovmf;
  // Each picture on its own: its text, and black everywhere else.
  uint64_t SimDiffering = 0;
  for (const auto &[P, IsOvmf] : {std::pair<const Picture *, bool>{&Sim, false}, {&Ovmf, true}}) {
    const std::vector<bool> Text = ConsoleText(*P);
    for (uint32_t Y = 0; Y < P->Height; ++Y) {
      for (uint32_t X = 0; X < P->Width; ++X) {
        const size_t I = size_t(Y) * P->Width + X;
        if (Text[I]) {
          if (IsOvmf && Shown != nullptr) Shown->Pixels[I] = kMaskedColour;
          continue;
        }
        ++R.Compared;
        if (P->Pixels[I] == kConsoleBackground) continue;
        if (IsOvmf) {
          Differs(R, Shown, P->Width, X, Y);
        } else {
          ++R.Differing;
          ++SimDiffering;
        }
      }
    }
  }
  if (R.Differing > 0)
    R.Failure = Number(R.Differing) + " pixels neither console text nor black (" + Number(SimDiffering) +
                " on the simulator's screen, " + Number(R.Differing - SimDiffering) + " on OVMF's)";
  if (R.Failure.empty()) R.Failure = MissingLine(Sim, SimView, "the simulator's");
  if (R.Failure.empty()) R.Failure = MissingLine(Ovmf, OvmfView, "OVMF's");
  return R;
}

const CaptureRule *RuleFor(const Scenario &S, const std::string &Capture) {
  for (const auto &Rule : S.Rules)
    if (Rule.Capture == Capture) return &Rule;
  return nullptr;
}

CaptureComparison CompareCapture(const Scenario &S, const std::string &Capture, const Picture &Sim,
                                 const Picture &Ovmf, Picture *Shown) {
  const CaptureRule *Rule = RuleFor(S, Capture);
  switch (Rule == nullptr ? CaptureRule::Kind::SamePixels : Rule->What) {
    case CaptureRule::Kind::Console:
      return CompareConsole(Sim, Rule->Simulator, Ovmf, Rule->Ovmf, Shown);
    case CaptureRule::Kind::ItemLeftOut:
      return CompareMenuWithoutItem(Sim, Ovmf, Rule->ItemFromEnd, Shown);
    case CaptureRule::Kind::OwnList:
      return CompareOwnList(Sim, Ovmf, Shown);
    case CaptureRule::Kind::NotComparable:
      return CaptureComparison{.Failure = "not comparable"};
    case CaptureRule::Kind::SamePixels:
      break;
  }
  return CompareUserInterface(Sim, Ovmf, Shown);
}

bool Matches(const Scenario &S, const std::string &Capture, const Picture &Want, const Picture &Got) {
  return CompareCapture(S, Capture, Want, Got).Failure.empty();
}

std::vector<CaptureRow> CompareScenario(const Scenario &S, const std::vector<std::string> &Named,
                                        const std::filesystem::path &SimDir, const std::filesystem::path &OvmfDir,
                                        const std::filesystem::path &DiffDir) {
  std::vector<CaptureRow> Rows;
  for (const auto &Name : Named) {
    CaptureRow Row;
    Row.Capture = Name;
    const auto SimFile = SimDir / (Name + ".png"), OvmfFile = OvmfDir / (Name + ".png"),
               DiffFile = DiffDir / (Name + ".png");
    // A comparison's picture is this comparison's or none.
    std::filesystem::remove(DiffFile);
    const CaptureRule *Rule = RuleFor(S, Name);
    if (Rule != nullptr) Row.Note = Rule->Why;
    if (!std::filesystem::exists(SimFile) || !std::filesystem::exists(OvmfFile)) {
      Row.Failure = std::string("not taken on ") +
                    (!std::filesystem::exists(SimFile) ? (!std::filesystem::exists(OvmfFile) ? "either machine"
                                                                                               : "the simulator")
                                                       : "OVMF");
    } else if (Rule != nullptr && Rule->What == CaptureRule::Kind::NotComparable) {
      // Taken on both, and known not to be comparable.
    } else {
      Row.Compared = true;
      Picture Shown;
      Row.Result = CompareCapture(S, Name, ReadPng(SimFile), ReadPng(OvmfFile), &Shown);
      Row.Failure = Row.Result.Failure;
      if (!Shown.Pixels.empty()) {
        std::filesystem::create_directories(DiffDir);
        WritePng(Shown, DiffFile);
      }
    }
    Rows.push_back(std::move(Row));
  }
  return Rows;
}

}  // namespace Ovmf
