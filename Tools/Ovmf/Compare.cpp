// The comparison of a capture on OVMF with the simulator's: the user
// interface's screens pixel for pixel, the menus whose items are each
// machine's own by what those items may show, and the text console's
// screens by their lines, glyph for glyph, on black.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <Console/ConsoleInternal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace Ovmf {

namespace {

constexpr uint32_t kScreenWidth = 1024, kScreenHeight = 768;
// The text consoles draw 8x19 cells, their grid centred on the screen.
constexpr uint32_t kCellWidth = 8, kCellHeight = 19;
constexpr uint32_t kConsoleBackground = 0x000000;

std::string Hex(uint32_t Colour) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%06X", Colour);
  return Text;
}

std::string Number(uint64_t N) { return std::to_string(N); }

// ---- consoles ----

// A cell's pixels, row by row.
using CellPixels = std::array<uint32_t, kCellWidth * kCellHeight>;
constexpr CellPixels kBlankCell = {};
constexpr const char *kHexDigits = "0123456789ABCDEF";
// The consoles draw the cursor as an underline in a cell's foot rows.
constexpr uint32_t kCursorRows = 3;

CellPixels CellAt(const Picture &P, uint32_t X0, uint32_t Y0) {
  CellPixels C;
  for (uint32_t Y = 0; Y < kCellHeight; ++Y)
    for (uint32_t X = 0; X < kCellWidth; ++X) C[Y * kCellWidth + X] = P.At(X0 + X, Y0 + Y);
  return C;
}

// Char in Colour on black, as the simulator's console draws it.
CellPixels DrawnCell(char Char, uint32_t Colour) {
  CellPixels C;
  for (uint32_t Y = 0; Y < kCellHeight; ++Y) {
    const uint8_t Bits = Host::CellRowBits(CHAR16(uint8_t(Char)), Y);
    for (uint32_t X = 0; X < kCellWidth; ++X) C[Y * kCellWidth + X] = (Bits & (0x80u >> X)) ? Colour : 0;
  }
  return C;
}

bool Lit(const CellPixels &C) { return C != kBlankCell; }

// Lit in its foot rows only: the cursor.
bool Cursor(const CellPixels &C) {
  for (uint32_t I = 0; I < (kCellHeight - kCursorRows) * kCellWidth; ++I)
    if (C[I] != kConsoleBackground) return false;
  return Lit(C);
}

// What a console's picture must show: the grid's place and, for each row
// its view names, the cells each column may show (the first is what a
// checked capture or the font shows; any other may stand in its place).
struct ConsoleExpectation {
  uint32_t X0 = 0, Y0 = 0;
  std::map<uint32_t, std::vector<std::vector<CellPixels>>> Rows;
};

// The expectation of the view's console on P; the reason when the view
// cannot be held to it.
std::string Expect(const Picture &P, const ConsoleView &View, const std::string &Side, ConsoleExpectation &E) {
  const uint64_t GridWidth = uint64_t(View.Columns) * kCellWidth, GridHeight = uint64_t(View.Rows) * kCellHeight;
  if (GridWidth > P.Width || GridHeight > P.Height)
    return Side + " console of " + Number(P.Width) + "x" + Number(P.Height) + " has no room for " +
           Number(View.Columns) + "x" + Number(View.Rows) + " cells";
  E.X0 = uint32_t((P.Width - GridWidth) / 2);
  E.Y0 = uint32_t((P.Height - GridHeight) / 2);
  const bool Checked = !View.Checked.Pixels.empty();
  if (Checked && View.Checked.Width != GridWidth)
    return "the checked capture of " + Side + " console is " + Number(View.Checked.Width) + " pixels wide, not " +
           Number(View.Columns) + " cells";
  for (const ConsoleLine &Line : View.Lines) {
    if (Line.Row >= View.Rows) return Side + " console has no row " + Number(Line.Row);
    if (Line.Text.size() > View.Columns)
      return Side + " console's row " + Number(Line.Row) + " has no room for \"" + Line.Text + "\"";
    if (Checked && (uint64_t(Line.Row) + 1) * kCellHeight > View.Checked.Height)
      return "the checked capture of " + Side + " console has no row " + Number(Line.Row);
    std::vector<CellPixels> HexCells;
    for (uint32_t K = 0; K < 16; ++K) {
      if (View.HexDigits.Pixels.empty()) HexCells.push_back(DrawnCell(kHexDigits[K], Line.Colour));
      else if (View.HexDigits.Width == 16 * kCellWidth && View.HexDigits.Height == kCellHeight)
        HexCells.push_back(CellAt(View.HexDigits, K * kCellWidth, 0));
      else return "the checked capture of " + Side + " console's hex digits is not one row of 16 cells";
    }
    auto &Row = E.Rows[Line.Row];
    for (uint32_t Column = 0; Column < View.Columns; ++Column) {
      const char Char = Column < Line.Text.size() ? Line.Text[Column] : ' ';
      if (!Checked) {
        Row.push_back(Char == '#' ? HexCells : std::vector<CellPixels>{DrawnCell(Char, Line.Colour)});
        continue;
      }
      const CellPixels Shown = CellAt(View.Checked, Column * kCellWidth, Line.Row * kCellHeight);
      // The capture must show what the line says it does.
      const bool Says = Char == '#'  ? std::find(HexCells.begin(), HexCells.end(), Shown) != HexCells.end()
                        : Char == ' ' ? !Lit(Shown) || Cursor(Shown)
                                      : Lit(Shown) && !Cursor(Shown);
      if (!Says)
        return "the checked capture of " + Side + " console does not show \"" + Line.Text + "\" in row " +
               Number(Line.Row) + " (column " + Number(Column) + ")";
      if (Char == '#') Row.push_back(HexCells);
      else if (Cursor(Shown)) Row.push_back({Shown, kBlankCell});  // the cursor blinks
      else Row.push_back({Shown});
    }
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
// An item's text is centred by its rendered width, which its ink need not
// fill evenly: a label's ink may sit this many pixels off its button's
// middle (OVMF's long labels sit 2.5 and 3 px left of it).
constexpr uint32_t kInkOffMiddle = 4;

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

// The items of a menu's list: each run of rows of the band (the content
// band of a screen) that holds anything but the page's background, around
// what it holds.
std::vector<Box> ListItems(const Picture &P, uint32_t Page, const Box &Band = kContentBand) {
  std::vector<Box> Items;
  bool InItem = false;
  for (uint32_t Y = Band.Top; Y < Band.Bottom; ++Y) {
    uint32_t Left = Band.Right, Right = 0;
    for (uint32_t X = Band.Left; X < Band.Right; ++X) {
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

// An item's inside: between its button's edges, below its top row and
// above its foot row, where its text is drawn on the button's fill.
Box Inside(const Box &Item) {
  return {Item.Left + kButtonEdge, Item.Top + 1, Item.Right - kButtonEdge, Item.Bottom - 1};
}

// The dialog service blends an item's text over its button this way: cover
// 0 leaves the button, 255 is the text's colour, and between them each
// channel takes ((256 - cover) * button + cover * text) / 256, rounded down.
uint32_t Blend(uint32_t Under, uint32_t Over, uint32_t Cover) {
  if (Cover == 0) return Under;
  if (Cover == 255) return Over;
  uint32_t C = 0;
  for (uint32_t Shift : {16u, 8u, 0u})
    C |= (((256 - Cover) * ((Under >> Shift) & 0xFF) + Cover * ((Over >> Shift) & 0xFF)) >> 8) << Shift;
  return C;
}

// The colours of an item of one look: its button's fill (what most of its
// inside shows) and its text's (of all the other colours there, the one
// farthest from the fill: the text where it covers a pixel whole).
struct ItemLook {
  uint32_t Fill = 0, Text = 0;
  bool Covers(uint32_t Colour, uint32_t Low, uint32_t High) const {
    for (uint32_t Cover = Low; Cover <= High; ++Cover)
      if (Blend(Fill, Text, Cover) == Colour) return true;
    return false;
  }
};
uint32_t Distance(uint32_t A, uint32_t B) {
  uint32_t D = 0;
  for (uint32_t Shift : {16u, 8u, 0u}) {
    const int32_t Ca = (A >> Shift) & 0xFF, Cb = (B >> Shift) & 0xFF;
    D += uint32_t(Ca > Cb ? Ca - Cb : Cb - Ca);
  }
  return D;
}
ItemLook LookOf(const Picture &P, const std::vector<Box> &Items) {
  std::unordered_map<uint32_t, uint64_t> Count;
  for (const Box &Item : Items) {
    const Box In = Inside(Item);
    for (uint32_t Y = In.Top; Y < In.Bottom; ++Y)
      for (uint32_t X = In.Left; X < In.Right; ++X) ++Count[P.At(X, Y)];
  }
  ItemLook Look;
  uint64_t Most = 0;
  for (const auto &[Colour, N] : Count)
    if (N > Most || (N == Most && Colour < Look.Fill)) {
      Look.Fill = Colour;
      Most = N;
    }
  uint32_t Farthest = 0;
  for (const auto &[Colour, N] : Count)
    if (Distance(Colour, Look.Fill) > Farthest || (Distance(Colour, Look.Fill) == Farthest && Colour < Look.Text)) {
      Look.Text = Colour;
      Farthest = Distance(Colour, Look.Fill);
    }
  return Look;
}

// The columns of an item's inside that show anything but its fill (its
// text's ink), right exclusive; none: Left == Right.
std::pair<uint32_t, uint32_t> InkColumns(const Picture &P, const Box &Item, uint32_t Fill) {
  const Box In = Inside(Item);
  uint32_t Left = In.Right, Right = In.Left;
  for (uint32_t Y = In.Top; Y < In.Bottom; ++Y)
    for (uint32_t X = In.Left; X < In.Right; ++X)
      if (P.At(X, Y) != Fill) {
        Left = std::min(Left, X);
        Right = std::max(Right, X + 1);
      }
  return Left < Right ? std::pair{Left, Right} : std::pair{In.Left, In.Left};
}

// Whether P shows Label in Look with its ink from column X of Item.
bool ShowsLabel(const Picture &P, const Box &Item, uint32_t X, const ItemLook &Look, const ItemLabel &Label) {
  const Box In = Inside(Item);
  if (Label.Height != In.Height() || X + Label.Width > In.Right) return false;
  for (uint32_t Y = 0; Y < Label.Height; ++Y)
    for (uint32_t Dx = 0; Dx < Label.Width; ++Dx) {
      const auto [Low, High] = Label.Cover[size_t(Y) * Label.Width + Dx];
      if (!Look.Covers(P.At(X + Dx, In.Top + Y), Low, High)) return false;
    }
  return true;
}

// Half pixels from a button's middle, in words.
std::string FromMiddle(int32_t Half) {
  if (Half == 0) return "at its button's middle";
  const uint32_t Whole = uint32_t(Half < 0 ? -Half : Half);
  return Number(Whole / 2) + (Whole % 2 ? ".5" : "") + " px " + (Half < 0 ? "left" : "right") +
         " of its button's middle";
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

std::vector<ItemLabel> ReadItemLabels(const Picture &Checked, const std::vector<std::string> &Texts,
                                      std::string &Why) {
  Why.clear();
  if (Checked.Pixels.empty()) {
    Why = "the checked capture of the list is empty";
    return {};
  }
  const std::vector<Box> Items = ListItems(Checked, Checked.At(0, 0), {0, 0, Checked.Width, Checked.Height});
  Why = NotAList(Items, "the checked", std::max<size_t>(1, Texts.size()));
  if (Why.empty() && Items.size() != Texts.size())
    Why = "the checked capture shows " + Number(Items.size()) + " menu items, not " + Number(Texts.size());
  if (Why.empty() && Items[0].Width() < 2 * kButtonEdge + 1) Why = "the checked capture's items are too narrow";
  if (!Why.empty()) return {};
  const ItemLook Highlighted = LookOf(Checked, {Items[0]}),
                 Plain = Items.size() > 1 ? LookOf(Checked, {Items.begin() + 1, Items.end()}) : Highlighted;
  std::vector<ItemLabel> Labels;
  for (size_t K = 0; K < Items.size(); ++K) {
    const ItemLook &Look = K == 0 ? Highlighted : Plain;
    const Box In = Inside(Items[K]);
    const auto [Left, Right] = InkColumns(Checked, Items[K], Look.Fill);
    const std::string Which = "the checked capture's item " + Number(K + 1) + " (\"" + Texts[K] + "\")";
    if (Left == Right) {
      Why = Which + " shows no label";
      return {};
    }
    ItemLabel L;
    L.Text = Texts[K];
    L.Width = Right - Left;
    L.Height = In.Height();
    L.Offset = int32_t(Left + Right) - int32_t(Items[K].Left + Items[K].Right);
    if (uint32_t(L.Offset < 0 ? -L.Offset : L.Offset) > 2 * kInkOffMiddle) {
      Why = Which + "'s ink's middle is " + FromMiddle(L.Offset) + ", more than " + Number(kInkOffMiddle) +
            " px: no text centred in its button";
      return {};
    }
    for (uint32_t Y = In.Top; Y < In.Bottom; ++Y)
      for (uint32_t X = Left; X < Right; ++X) {
        uint32_t Low = 256, High = 0;
        for (uint32_t Cover = 0; Cover < 256; ++Cover)
          if (Blend(Look.Fill, Look.Text, Cover) == Checked.At(X, Y)) {
            Low = std::min(Low, Cover);
            High = Cover;
          }
        if (Low > High) {
          Why = Which + " has a pixel at " + Number(X) + "," + Number(Y) + " (" + Hex(Checked.At(X, Y)) +
                ") that is not its text " + Hex(Look.Text) + " over its fill " + Hex(Look.Fill);
          return {};
        }
        L.Cover.emplace_back(uint8_t(Low), uint8_t(High));
      }
    Labels.push_back(std::move(L));
  }
  return Labels;
}

CaptureComparison CompareOwnList(const Picture &Sim, const Picture &Ovmf, const std::vector<ItemLabel> &Labels,
                                 Picture *Shown) {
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
    else return false;  // the item's inside: its label, below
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

  // Each item's inside: one of the labels, in the text and fill colours of
  // the simulator's item of its look, placed as that label's text centred
  // in the button places it. A failing item's pixels that are not its fill
  // count as differing.
  const ItemLook Looks[2] = {LookOf(Sim, {Theirs[0]}), LookOf(Sim, {Theirs.begin() + 1, Theirs.end()})};
  auto MarkInk = [&](const Box &Item, uint32_t Fill) {
    const Box In = Inside(Item);
    for (uint32_t Y = In.Top; Y < In.Bottom; ++Y)
      for (uint32_t X = In.Left; X < In.Right; ++X)
        if (Ovmf.At(X, Y) != Fill) Differs(R, Shown, kScreenWidth, X, Y);
  };
  std::string Expected;
  for (const ItemLabel &L : Labels) Expected += (Expected.empty() ? "\"" : ", \"") + L.Text + "\"";
  std::vector<size_t> Shows(Ours.size(), Labels.size());
  for (size_t K = 0; K < Ours.size(); ++K) {
    const ItemLook &Look = Looks[K == 0 ? 0 : 1];
    const Box In = Inside(Ours[K]);
    R.Compared += uint64_t(In.Width()) * In.Height();
    const std::string Item = "OVMF's menu item " + Number(K + 1);
    std::string ItemWhy;
    for (uint32_t Y = In.Top; Y < In.Bottom; ++Y)
      for (uint32_t X = In.Left; X < In.Right; ++X)
        if (!Look.Covers(Ovmf.At(X, Y), 0, 255)) {
          if (ItemWhy.empty())
            ItemWhy = Item + " is not drawn in the colours of the simulator's " +
                      (K == 0 ? "highlighted item" : "other items") + " (text " + Hex(Look.Text) + " on " +
                      Hex(Look.Fill) + "): " + Hex(Ovmf.At(X, Y)) + " at " + Number(X) + "," + Number(Y);
          Differs(R, Shown, kScreenWidth, X, Y);
        }
    const auto [Left, Right] = InkColumns(Ovmf, Ours[K], Look.Fill);
    if (ItemWhy.empty() && Left == Right) ItemWhy = Item + " shows no label";
    if (ItemWhy.empty()) {
      size_t Found = 0;
      while (Found < Labels.size() &&
             (Labels[Found].Width != Right - Left || !ShowsLabel(Ovmf, Ours[K], Left, Look, Labels[Found])))
        ++Found;
      const int32_t Offset = int32_t(Left + Right) - int32_t(Ours[K].Left + Ours[K].Right);
      if (Found == Labels.size()) {
        MarkInk(Ours[K], Look.Fill);
        ItemWhy = Item + " shows none of the labels OVMF is expected to show (" + Expected + ")";
      } else if (Offset - Labels[Found].Offset > 1 || Labels[Found].Offset - Offset > 1) {
        MarkInk(Ours[K], Look.Fill);
        ItemWhy = Item + " (\"" + Labels[Found].Text + "\") is not centred in its button: its ink's middle is " +
                  FromMiddle(Offset) + ", in the checked capture " + FromMiddle(Labels[Found].Offset);
      } else {
        Shows[K] = Found;
      }
    }
    if (Why.empty()) Why = ItemWhy;
  }
  // Each option once, every one listed, in any order.
  for (size_t A = 0; A < Shows.size() && Why.empty(); ++A)
    for (size_t B = A + 1; B < Shows.size() && Why.empty(); ++B)
      if (Shows[A] < Labels.size() && Shows[A] == Shows[B])
        Why = "OVMF's menu items " + Number(A + 1) + " and " + Number(B + 1) + " both show \"" +
              Labels[Shows[A]].Text + "\"";
  for (size_t L = 0; L < Labels.size() && Why.empty(); ++L)
    if (std::find(Shows.begin(), Shows.end(), L) == Shows.end())
      Why = "OVMF's menu has no item \"" + Labels[L].Text + "\"";
  R.Failure = Why;
  Judge(R, " from the simulator's menu with OVMF's own items");
  return R;
}

CaptureComparison CompareConsole(const Picture &Sim, const ConsoleView &SimView, const Picture &Ovmf,
                                 const ConsoleView &OvmfView, Picture *Shown) {
  CaptureComparison R;
  if (Shown != nullptr) *Shown = Ovmf;
  struct Machine {
    const Picture *P;
    const ConsoleView *View;
    bool IsOvmf;
  };
  for (const Machine &M : {Machine{&Sim, &SimView, false}, Machine{&Ovmf, &OvmfView, true}}) {
    const Picture *P = M.P;
    const ConsoleView *View = M.View;
    const bool IsOvmf = M.IsOvmf;
    const std::string Side = IsOvmf ? "OVMF's" : "the simulator's";
    ConsoleExpectation E;
    std::string Why = Expect(*P, *View, Side, E);
    if (!Why.empty()) {
      if (R.Failure.empty()) R.Failure = Why;
      continue;
    }
    // Each pixel against what it must be; a cell that may show one of
    // several glyphs against the nearest.
    uint64_t Around = 0;
    std::map<uint32_t, uint64_t> RowDiffers;
    std::map<uint32_t, uint32_t> FirstColumn;
    auto Count = [&](uint32_t X, uint32_t Y) {
      if (IsOvmf) {
        Differs(R, Shown, P->Width, X, Y);
      } else {
        ++R.Differing;
      }
    };
    for (uint32_t Y = 0; Y < P->Height; ++Y)
      for (uint32_t X = 0; X < P->Width; ++X) {
        const bool InGrid = X >= E.X0 && X < E.X0 + View->Columns * kCellWidth && Y >= E.Y0 &&
                            Y < E.Y0 + View->Rows * kCellHeight;
        if (InGrid) continue;
        ++R.Compared;
        if (P->At(X, Y) != kConsoleBackground) {
          ++Around;
          Count(X, Y);
        }
      }
    for (uint32_t Row = 0; Row < View->Rows; ++Row) {
      const auto Named = E.Rows.find(Row);
      for (uint32_t Column = 0; Column < View->Columns; ++Column) {
        const uint32_t X0 = E.X0 + Column * kCellWidth, Y0 = E.Y0 + Row * kCellHeight;
        const CellPixels Got = CellAt(*P, X0, Y0);
        static const std::vector<CellPixels> kBlank = {kBlankCell};
        const std::vector<CellPixels> &Choices = Named == E.Rows.end() ? kBlank : Named->second[Column];
        const CellPixels *Nearest = nullptr;
        uint32_t Fewest = 0;
        for (const CellPixels &Want : Choices) {
          uint32_t N = 0;
          for (uint32_t I = 0; I < Want.size(); ++I) N += Want[I] != Got[I];
          if (Nearest == nullptr || N < Fewest) {
            Nearest = &Want;
            Fewest = N;
          }
        }
        R.Compared += Got.size();
        if (Fewest == 0) continue;
        if (RowDiffers[Row] == 0) FirstColumn[Row] = Column;
        RowDiffers[Row] += Fewest;
        for (uint32_t I = 0; I < Got.size(); ++I)
          if ((*Nearest)[I] != Got[I]) Count(X0 + I % kCellWidth, Y0 + I / kCellWidth);
      }
    }
    // The first thing wrong, row by row: a named line that is not all it
    // must be, text in a row no line is named for, anything around the grid.
    for (const auto &[Row, N] : RowDiffers) {
      if (!Why.empty()) break;
      const auto Named = std::find_if(View->Lines.begin(), View->Lines.end(),
                                      [Row = Row](const ConsoleLine &L) { return L.Row == Row; });
      if (Named != View->Lines.end())
        Why = Side + " console's row " + Number(Row) + " is not \"" + Named->Text + "\" (" + Number(N) +
              " pixels differ, from column " + Number(FirstColumn[Row]) + ")";
      else
        Why = Side + " console shows text in row " + Number(Row) + ", where the scenario names no line (" +
              Number(N) + " pixels, from column " + Number(FirstColumn[Row]) + ")";
    }
    if (Why.empty() && Around > 0)
      Why = Number(Around) + " pixels around " + Side + " console's grid are not black";
    if (R.Failure.empty()) R.Failure = Why;
  }
  return R;
}

const CaptureRule *RuleFor(const Scenario &S, const std::string &Capture) {
  for (const auto &Rule : S.Rules)
    if (Rule.Capture == Capture) return &Rule;
  return nullptr;
}

CaptureComparison CompareCapture(const Scenario &S, const std::filesystem::path &Source, const std::string &Capture,
                                 const Picture &Sim, const Picture &Ovmf, Picture *Shown) {
  const CaptureRule *Rule = RuleFor(S, Capture);
  // A rule's checked captures, read when it compares.
  auto Checked = [&](const std::string &File, Picture &Into) {
    if (File.empty()) return std::string();
    try {
      Into = ReadPng(Source / File);
    } catch (const std::exception &E) {
      return std::string("the checked capture: ") + E.what();
    }
    return std::string();
  };
  switch (Rule == nullptr ? CaptureRule::Kind::SamePixels : Rule->What) {
    case CaptureRule::Kind::Console: {
      ConsoleView View = Rule->Ovmf;
      std::string Why = Checked(Rule->OvmfRows, View.Checked);
      if (Why.empty()) Why = Checked(Rule->OvmfHexDigits, View.HexDigits);
      if (!Why.empty()) return CaptureComparison{.Failure = Why};
      return CompareConsole(Sim, Rule->Simulator, Ovmf, View, Shown);
    }
    case CaptureRule::Kind::ItemLeftOut:
      return CompareMenuWithoutItem(Sim, Ovmf, Rule->ItemFromEnd, Shown);
    case CaptureRule::Kind::OwnList: {
      Picture List;
      std::string Why = Checked(Rule->OvmfList, List);
      std::vector<ItemLabel> Labels;
      if (Why.empty()) Labels = ReadItemLabels(List, Rule->OvmfLabels, Why);
      if (!Why.empty()) return CaptureComparison{.Failure = Why};
      return CompareOwnList(Sim, Ovmf, Labels, Shown);
    }
    case CaptureRule::Kind::NotComparable:
      return CaptureComparison{.Failure = "not comparable"};
    case CaptureRule::Kind::SamePixels:
      break;
  }
  return CompareUserInterface(Sim, Ovmf, Shown);
}

bool Matches(const Scenario &S, const std::filesystem::path &Source, const std::string &Capture, const Picture &Want,
             const Picture &Got) {
  return CompareCapture(S, Source, Capture, Want, Got).Failure.empty();
}

std::vector<CaptureRow> CompareScenario(const Scenario &S, const std::vector<std::string> &Named,
                                        const std::filesystem::path &Source, const std::filesystem::path &SimDir,
                                        const std::filesystem::path &OvmfDir, const std::filesystem::path &DiffDir) {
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
      Row.Result = CompareCapture(S, Source, Name, ReadPng(SimFile), ReadPng(OvmfFile), &Shown);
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
