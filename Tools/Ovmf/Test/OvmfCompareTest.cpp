// What the OVMF runner compares and types: every pixel of the user
// interface's captures, the menus whose items are each machine's own by
// what those items may show, the console's screens by their lines, glyph
// for glyph, on black, every capture the script names and only this run's
// captures, and the QEMU key names of the input scripts' keys. The real
// captures of a checked run (Captures/) are the fixtures that every check
// of a scenario's rule must pass and every mutation of them must fail.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <Uefi.h>
#include <Protocol/SimpleTextInEx.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string_view>

#include <unistd.h>

namespace {

using Ovmf::CaptureRule;
using Ovmf::Picture;

constexpr uint32_t kPage = 0xF4F6F8, kInk = 0x1A1A1A, kWhite = 0xFFFFFF;

Picture Screen(uint32_t Colour = kPage, uint32_t Width = 1024, uint32_t Height = 768) {
  Picture P;
  P.Width = Width;
  P.Height = Height;
  P.Pixels.assign(size_t(P.Width) * P.Height, Colour);
  return P;
}

void Set(Picture &P, uint32_t X, uint32_t Y, uint32_t C) { P.Pixels[size_t(Y) * P.Width + X] = C; }

// A dialog on the page: a frame with smoothed text in it.
Picture Dialog() {
  Picture P = Screen();
  for (uint32_t Y = 200; Y < 400; ++Y)
    for (uint32_t X = 250; X < 750; ++X) Set(P, X, Y, Y == 200 || Y == 399 ? 0x0096D6 : 0xFFFFFF);
  for (uint32_t X = 300; X < 308; ++X)
    for (uint32_t Y = 250; Y < 269; ++Y) Set(P, X, Y, X % 2 ? kInk : 0x101010 * ((Y - 250) % 8));
  return P;
}

// A console's character cell at (X, Y): black, a glyph of one console colour
// away from the cell's top and bottom rows.
void ConsoleChar(Picture &P, uint32_t X, uint32_t Y, uint32_t Colour = 0x989898) {
  for (uint32_t Dy = 0; Dy < 19; ++Dy)
    for (uint32_t Dx = 0; Dx < 8; ++Dx) Set(P, X + Dx, Y + Dy, Dy >= 4 && Dy <= 14 && Dx % 3 == 1 ? Colour : 0);
}

Ovmf::CaptureComparison Ui(const Picture &Sim, const Picture &Ovmf) { return Ovmf::CompareUserInterface(Sim, Ovmf); }

// ---- real captures ----

Picture Capture(const std::string &Name) { return Ovmf::ReadPng(std::filesystem::path(QX_OVMF_TEST_CAPTURES) / (Name + ".png")); }

Ovmf::CaptureComparison ByRule(const char *Scenario, const char *Name, const Picture &Sim, const Picture &Ovmf) {
  const Ovmf::Scenario *S = Ovmf::FindScenario(Scenario);
  EXPECT_NE(S, nullptr);
  return S == nullptr ? Ovmf::CaptureComparison{.Failure = "no scenario"}
                      : Ovmf::CompareCapture(*S, QX_SOURCE_DIR, Name, Sim, Ovmf);
}

// ---- consoles ----

// The consoles of dialog-after: the simulator's 80x25 cells centred at
// 1024x768 (its grid at 192,146), OVMF's 100x31 centred at 1280x800 (at
// 240,105).
struct Grid {
  uint32_t X0, Y0;
};
constexpr Grid kSimGrid = {192, 146}, kOvmfGrid = {240, 105};
// What row 0 of OVMF's capture shows.
constexpr std::string_view kOvmfRow0 = "Image 'FS0:\\QxTestDialogDriver.efi' loaded at 3DDFE000 - Success";

// Copies the cell at (Column, Row) of From onto (ToColumn, ToRow) of P.
void CopyCell(Picture &P, Grid G, uint32_t ToColumn, uint32_t ToRow, const Picture &From, uint32_t Column,
              uint32_t Row) {
  for (uint32_t Dy = 0; Dy < 19; ++Dy)
    for (uint32_t Dx = 0; Dx < 8; ++Dx)
      Set(P, G.X0 + 8 * ToColumn + Dx, G.Y0 + 19 * ToRow + Dy,
          From.At(G.X0 + 8 * Column + Dx, G.Y0 + 19 * Row + Dy));
}
void CopyRow(Picture &P, Grid G, uint32_t ToRow, uint32_t Row, uint32_t Columns) {
  const Picture From = P;
  for (uint32_t C = 0; C < Columns; ++C) CopyCell(P, G, C, ToRow, From, C, Row);
}
// The first Cells cells of a row put in another order: Order(K) is the cell shown in column K.
template <typename F> void Reorder(Picture &P, Grid G, uint32_t Row, uint32_t Cells, F Order) {
  const Picture From = P;
  for (uint32_t K = 0; K < Cells; ++K) CopyCell(P, G, K, Row, From, Order(K), Row);
}
void Recolour(Picture &P, uint32_t From, uint32_t To, uint32_t Top = 0, uint32_t Bottom = ~0u) {
  for (uint32_t Y = Top; Y < std::min(Bottom, P.Height); ++Y)
    for (uint32_t X = 0; X < P.Width; ++X)
      if (P.At(X, Y) == From) Set(P, X, Y, To);
}

// ---- menus ----

// A menu as the dialog service draws it: a column of buttons on the page
// from row 232, Height rows high 5 apart, centred on the page (at Middle), the
// first one highlighted; each item's text a pattern of its own (Id, not 0),
// white blended over the button as the dialog service blends text.
constexpr uint32_t kButton = 0x0096D6, kButtonHighlighted = 0x00699A, kButtonEdgeShade = 0x66C0E6;

// White over Fill at half cover: each channel (fill + 255) / 2.
uint32_t HalfWhite(uint32_t Fill) {
  uint32_t C = 0;
  for (uint32_t Shift : {16u, 8u, 0u}) C |= ((((Fill >> Shift) & 0xFF) + 255) >> 1) << Shift;
  return C;
}

Picture Menu(const std::vector<uint32_t> &Ids, uint32_t Width = 307, uint32_t Middle = 512, uint32_t Height = 23) {
  Picture P = Screen(kWhite);
  for (uint32_t Y = 0; Y < 112; ++Y)
    for (uint32_t X = 0; X < 1024; ++X) Set(P, X, Y, Y < 60 ? 0x1C2633 : 0xE8ECF0);  // the title bar
  const uint32_t Left = Middle - Width / 2;
  for (size_t K = 0; K < Ids.size(); ++K) {
    const uint32_t Top = 232 + (Height + 5) * uint32_t(K);
    const uint32_t Fill = K == 0 ? kButtonHighlighted : kButton;
    for (uint32_t Dy = 0; Dy < Height; ++Dy)
      for (uint32_t Dx = 0; Dx < Width; ++Dx) {
        const bool Corner = (Dy == 0 || Dy + 1 == Height) && (Dx == 0 || Dx == Width - 1);
        Set(P, Left + Dx, Top + Dy, Corner ? kWhite : (Dx < 2 || Dx + 2 >= Width) ? kButtonEdgeShade : Fill);
      }
    // The text: a bar per bit of the id between two end bars, centred in the button.
    for (uint32_t Bar = 0; Bar < 10; ++Bar)
      for (uint32_t Dy = 6; Dy < 17; ++Dy)
        for (uint32_t Dx = 0; Dx < 3; ++Dx)
          if (Bar == 0 || Bar == 9 || ((Ids[K] >> (Bar - 1)) & 1))
            Set(P, Middle - 50 + Bar * 10 + (Bar == 9 ? 7 : 0) + Dx, Top + Dy, Dx == 1 ? kWhite : HalfWhite(Fill));
  }
  return P;
}

// What a checked capture of a list shows: the picture's rows and columns from (Left, Top), Width x Height.
Picture Cut(const Picture &P, uint32_t Left, uint32_t Top, uint32_t Width, uint32_t Height) {
  Picture C = Screen(0, Width, Height);
  for (uint32_t Y = 0; Y < Height; ++Y)
    for (uint32_t X = 0; X < Width; ++X) Set(C, X, Y, P.At(Left + X, Top + Y));
  return C;
}

// The menus board's Startup Menu: Continue Boot, F1, F2, F3, F4, F6, F9,
// F10, F11, the network item (10), Select Language (11), Update System BIOS (12).
std::vector<uint32_t> Items(std::initializer_list<uint32_t> Ids) { return Ids; }
const std::vector<uint32_t> kStartupMenu = Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
constexpr uint32_t kNetworkItemFromEnd = 3;

}  // namespace

TEST(OvmfCompareTest, EveryPixelOfTheUserInterfaceCounts) {
  const Picture Sim = Dialog();
  Picture Ovmf = Sim;
  EXPECT_EQ(Ui(Sim, Ovmf).Failure, "");
  EXPECT_EQ(Ui(Sim, Ovmf).Compared, 1024u * 768u);
  // Smoothed text of the user interface, one shade off: counted, not taken for console text.
  Set(Ovmf, 303, 260, Sim.At(303, 260) + 1);
  const Ovmf::CaptureComparison D = Ui(Sim, Ovmf);
  EXPECT_EQ(D.Differing, 1u);
  EXPECT_EQ(D.Compared, 1024u * 768u);
  EXPECT_EQ(D.Failure, "1 differing pixels");
  EXPECT_EQ(D.Left, 303u);
  EXPECT_EQ(D.Bottom, 261u);
}

// The shell's lines drawn over a dialog (on its grid at 240,105, as on
// OVMF) and over a setup page are differences, wherever they land.
TEST(OvmfCompareTest, ConsoleTextOverTheUserInterfaceIsADifference) {
  const Picture Sim = Dialog();
  for (uint32_t Row : {0u, 8u, 17u}) {
    SCOPED_TRACE(Row);
    Picture Ovmf = Sim;
    for (uint32_t K = 0; K < 12; ++K) ConsoleChar(Ovmf, 240 + 8 * K, 105 + 19 * Row);
    const Ovmf::CaptureComparison D = Ui(Sim, Ovmf);
    EXPECT_EQ(D.Compared, 1024u * 768u);
    EXPECT_GT(D.Differing, 12u * 8 * 15);
    EXPECT_NE(D.Failure, "");
  }
}

// A capture without a user interface on it proves nothing: a picture on
// which one colour covers all but less than 1% of the screen, on either
// side, fails, even when both agree; every rule for the user interface's
// screens holds to that.
TEST(OvmfCompareTest, ABlankOrOneColourCaptureFails) {
  Picture Arrow = Screen(0);  // a pointer's arrow on black
  for (uint32_t Y = 0; Y < 19; ++Y)
    for (uint32_t X = 0; X <= Y / 2; ++X) Set(Arrow, 500 + X, 380 + Y, kWhite);
  Picture Line = Screen(0);  // a line of console text where a page should be
  for (uint32_t K = 0; K < 40; ++K) ConsoleChar(Line, 192 + 8 * K, 146);
  // Just below the figure and at it: a block of another colour of 7863 and of 7864 pixels.
  auto Block = [](uint32_t Pixels) {
    Picture P = Screen();
    for (uint32_t K = 0; K < Pixels; ++K) Set(P, K % 1024, 300 + K / 1024, kInk);
    return P;
  };
  struct Case {
    const char *Name;
    Picture Sim, Ovmf;
  } const Cases[] = {
      {"both black", Screen(0), Screen(0)},
      {"both the page's colour", Screen(), Screen()},
      {"OVMF's black", Dialog(), Screen(0)},
      {"the simulator's black", Screen(0), Dialog()},
      {"both black with the pointer's arrow", Arrow, Arrow},
      {"OVMF's a line of text on black", Dialog(), Line},
      {"both one colour but for 7863 pixels", Block(7863), Block(7863)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const Ovmf::CaptureComparison &D :
         {Ui(C.Sim, C.Ovmf), Ovmf::CompareMenuWithoutItem(C.Sim, C.Ovmf, 1), Ovmf::CompareOwnList(C.Sim, C.Ovmf, {})})
      EXPECT_NE(D.Failure.find("nearly all one colour"), std::string::npos) << D.Failure;
  }
  EXPECT_EQ(Ui(Arrow, Arrow).Failure,
            "the simulator's capture is nearly all one colour (0x000000 on all but 100 of 786432 pixels): no user "
            "interface");
  EXPECT_EQ(Ui(Block(7864), Block(7864)).Failure, "");
}

TEST(OvmfCompareTest, CapturesOfAnotherSizeAreNotTheUserInterfaces) {
  EXPECT_EQ(Ui(Dialog(), Screen(kPage, 800, 600)).Failure, "OVMF's capture is 800x600, not the user interface's 1024x768");
}

// OVMF's row 0 says "Image 'FS0:\QxTestDialogDriver.efi' loaded at
// 3DDFE000 - Success" (64 cells, the address from column 46); row 2
// "QX-OVMF-DONE"; row 3 the prompt with the cursor in column 7. The
// simulator's row 0 "Press the ESC key for Startup Menu" (34 cells), its
// row 3 "Press [F6] to enter the MEBx Setup Menu." (40).
TEST(OvmfCompareTest, AConsoleScreenShowsItsNamedLinesGlyphForGlyph) {
  const Picture Sim = Capture("sim-dialog-after"), Ovmf = Capture("ovmf-dialog-after");
  Ovmf::CaptureComparison D = ByRule("dialogs", "dialog-after", Sim, Ovmf);
  EXPECT_EQ(D.Failure, "");
  EXPECT_EQ(D.Compared, 1024u * 768u + 1280u * 800u);
  // The load address may be any hex digits, and the cursor may blink.
  Picture OtherAddress = Ovmf;
  Reorder(OtherAddress, kOvmfGrid, 0, 54, [](uint32_t K) { return K >= 46 ? 53 - (K - 46) : K; });
  EXPECT_EQ(ByRule("dialogs", "dialog-after", Sim, OtherAddress).Failure, "");
  Picture NoCursor = Ovmf;
  CopyCell(NoCursor, kOvmfGrid, 7, 3, Ovmf, 99, 30);
  EXPECT_EQ(ByRule("dialogs", "dialog-after", Sim, NoCursor).Failure, "");
}

// A named line is its glyphs in their colours and blanks after them, not
// a count of lit cells; a row the scenario names no line for is blank,
// and so is everything around the grid; a blank console, a dialog left
// where the console should be, or the lines elsewhere fail.
TEST(OvmfCompareTest, AConsoleLineIsItsGlyphsAndNoOtherRowShowsText) {
  const Picture Sim = Capture("sim-dialog-after"), Ovmf = Capture("ovmf-dialog-after");
  struct Case {
    const char *Name;
    std::function<void(Picture &Sim, Picture &Ovmf)> Mutate;
    const char *Failure;
  } const Cases[] = {
      {"OVMF's row 0 in reverse order",
       [](Picture &, Picture &O) { Reorder(O, kOvmfGrid, 0, 64, [](uint32_t K) { return 63 - K; }); },
       "OVMF's console's row 0 is not \"Image 'FS0:\\QxTestDialogDriver.efi' loaded at ######## - Success\""},
      {"OVMF's row 0 other glyphs of the same count",
       [](Picture &, Picture &O) { Reorder(O, kOvmfGrid, 0, 64, [](uint32_t K) { return (K + 1) % 64; }); },
       "OVMF's console's row 0 is not"},
      {"OVMF's row 0 as many grey glyphs, all one",
       [](Picture &, Picture &O) {
         for (uint32_t K = 0; K < kOvmfRow0.size(); ++K)
           if (kOvmfRow0[K] != ' ') CopyCell(O, kOvmfGrid, K, 0, Picture(O), 0, 2);  // the Q of row 2
       },
       "OVMF's console's row 0 is not"},
      {"an address digit that is no hex digit",
       [](Picture &, Picture &O) { CopyCell(O, kOvmfGrid, 46, 0, Picture(O), 0, 2); },
       "OVMF's console's row 0 is not \"Image 'FS0:\\QxTestDialogDriver.efi' loaded at ######## - Success\" (13 "
       "pixels differ, from column 46)"},
      {"OVMF's prompt in grey", [](Picture &, Picture &O) { Recolour(O, 0xFFFF00, 0x989898, 124, 143); },
       "OVMF's console's row 1 is not \"FS0:\\> echo QX-OVMF-DONE\""},
      {"OVMF's row 2 copied into row 6", [](Picture &, Picture &O) { CopyRow(O, kOvmfGrid, 6, 2, 100); },
       "OVMF's console shows text in row 6, where the scenario names no line"},
      {"OVMF's lines two rows down",
       [](Picture &, Picture &O) {
         for (uint32_t Row = 6; Row-- > 0;) CopyRow(O, kOvmfGrid, Row, Row >= 2 ? Row - 2 : 30, 100);
       },
       "OVMF's console's row 0 is not"},
      {"a pixel beside OVMF's grid", [](Picture &, Picture &O) { Set(O, 1100, 400, 0x989898); },
       "1 pixels around OVMF's console's grid are not black"},
      {"OVMF's blank", [](Picture &, Picture &O) { O = Screen(0, 1280, 800); }, "OVMF's console's row 0 is not"},
      {"the simulator's row 0 copied into row 6", [](Picture &S, Picture &) { CopyRow(S, kSimGrid, 6, 0, 80); },
       "the simulator's console shows text in row 6, where the scenario names no line"},
      {"the simulator's row 0 in reverse order",
       [](Picture &S, Picture &) { Reorder(S, kSimGrid, 0, 34, [](uint32_t K) { return 33 - K; }); },
       "the simulator's console's row 0 is not \"Press the ESC key for Startup Menu\""},
      {"the simulator's row 3 cut short", [](Picture &S, Picture &) { CopyCell(S, kSimGrid, 39, 3, Picture(S), 79, 24); },
       "the simulator's console's row 3 is not \"Press [F6] to enter the MEBx Setup Menu.\" (4 pixels differ, from "
       "column 39)"},
      {"the simulator's lines a column in",
       [](Picture &S, Picture &) {
         for (uint32_t Row : {0u, 3u}) Reorder(S, kSimGrid, Row, 41, [](uint32_t K) { return K == 0 ? 79 : K - 1; });
       },
       "the simulator's console's row 0 is not"},
      {"the simulator's blank", [](Picture &S, Picture &) { S = Screen(0); },
       "the simulator's console's row 0 is not"},
      {"a dialog left in the simulator", [](Picture &S, Picture &) { S = Dialog(); },
       "the simulator's console's row 0 is not"},
      {"a dialog left on OVMF",
       [](Picture &, Picture &O) {
         for (uint32_t Y = 200; Y < 400; ++Y)
           for (uint32_t X = 250; X < 750; ++X) Set(O, X, Y, 0xFFFFFF);
       },
       "OVMF's console shows text in row 5"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Picture S = Sim, O = Ovmf;
    C.Mutate(S, O);
    const Ovmf::CaptureComparison D = ByRule("dialogs", "dialog-after", S, O);
    EXPECT_GT(D.Differing, 0u);
    EXPECT_EQ(D.Failure.rfind(C.Failure, 0), 0u) << D.Failure;
  }
}

// A line held to a checked capture must be what the capture shows: a
// capture of other text, or hex digits that are not one row of 16 cells,
// is no capture to compare with.
TEST(OvmfCompareTest, ACheckedConsoleCaptureShowsTheLinesItIsNamedFor) {
  const Ovmf::Scenario *Dialogs = Ovmf::FindScenario("dialogs");
  ASSERT_NE(Dialogs, nullptr);
  const Ovmf::CaptureRule *Rule = Ovmf::RuleFor(*Dialogs, "dialog-after");
  ASSERT_NE(Rule, nullptr);
  Ovmf::ConsoleView View = Rule->Ovmf;
  View.Checked = Ovmf::ReadPng(std::filesystem::path(QX_SOURCE_DIR) / Rule->OvmfRows);
  View.HexDigits = Ovmf::ReadPng(std::filesystem::path(QX_SOURCE_DIR) / Rule->OvmfHexDigits);
  const Picture Sim = Capture("sim-dialog-after"), Ovmf = Capture("ovmf-dialog-after");
  EXPECT_EQ(Ovmf::CompareConsole(Sim, Rule->Simulator, Ovmf, View).Failure, "");
  Ovmf::ConsoleView Longer = View, Narrow = View;
  Longer.Lines[2].Text = "QX-OVMF-DONE!";
  Narrow.HexDigits = Screen(0, 120, 19);
  EXPECT_EQ(Ovmf::CompareConsole(Sim, Rule->Simulator, Ovmf, Longer).Failure,
            "the checked capture of OVMF's console does not show \"QX-OVMF-DONE!\" in row 2 (column 12)");
  EXPECT_EQ(Ovmf::CompareConsole(Sim, Rule->Simulator, Ovmf, Narrow).Failure,
            "the checked capture of OVMF's console's hex digits is not one row of 16 cells");
}

// The Startup Menu on OVMF has no network item: its rows are the
// simulator's with that item left out and the items below it moved up;
// anything else fails, however few pixels it changes.
TEST(OvmfCompareTest, AStartupMenuWithoutItsNetworkItemIsTheSimulatorsAndNothingElse) {
  const Picture Sim = Menu(kStartupMenu);
  EXPECT_EQ(Ovmf::CompareMenuWithoutItem(Sim, Menu(Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12})), kNetworkItemFromEnd)
                .Failure,
            "");
  Picture Mark = Menu(Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}));
  Set(Mark, 900, 600, kInk);
  struct Case {
    const char *Name;
    Picture Ovmf;
  } const Cases[] = {
      {"Update System BIOS and Select Language swapped", Menu(Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 11}))},
      {"another item left out", Menu(Items({1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}))},
      {"the network item kept", Sim},
      {"two items left out", Menu(Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 11}))},
      {"Continue Boot not highlighted", Menu(Items({2, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12}))},
      {"a pixel below the list", Mark},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Ovmf::CaptureComparison D = Ovmf::CompareMenuWithoutItem(Sim, C.Ovmf, kNetworkItemFromEnd);
    EXPECT_GT(D.Differing, 0u);
    EXPECT_NE(D.Failure.find("from the simulator's menu without its item 10 of 12"), std::string::npos) << D.Failure;
  }
  // A simulator's menu too short to have the item is no menu to compare.
  EXPECT_NE(Ovmf::CompareMenuWithoutItem(Menu(Items({1, 2})), Menu(Items({1})), kNetworkItemFromEnd).Failure, "");
}

// The Boot Menu on OVMF lists OVMF's own options: each once, as buttons of
// the simulator's list, the page's background below them, each showing a
// label of a checked capture of OVMF's list, in the colours of its look
// (the highlighted item's text may be any of them: the order is OVMF's).
TEST(OvmfCompareTest, ABootMenuOfItsOwnOptionsListsEachOnceInTheListsLayout) {
  const Picture Sim = Menu(Items({20, 21, 22, 23, 24, 25}), 249);
  // OVMF's DVD drive, hard disk and shell, and "Boot from file" (25), in wider buttons.
  std::string Why;
  const std::vector<Ovmf::ItemLabel> Labels =
      Ovmf::ReadItemLabels(Cut(Menu(Items({30, 31, 32, 25}), 300), 360, 230, 304, 111),
                           {"DVD", "Disk", "Shell", "Boot from file"}, Why);
  ASSERT_EQ(Why, "");
  ASSERT_EQ(Labels.size(), 4u);
  for (const Picture &Ovmf : {Menu(Items({30, 31, 32, 25}), 300), Menu(Items({31, 30, 25, 32}), 300),
                              Menu(Items({30, 31, 32, 25}), 261)}) {
    const Ovmf::CaptureComparison D = Ovmf::CompareOwnList(Sim, Ovmf, Labels);
    EXPECT_EQ(D.Failure, "");
    EXPECT_EQ(D.Differing, 0u);
  }

  Picture Below = Menu(Items({30, 31, 32, 25}), 300);
  for (uint32_t X = 400; X < 600; ++X) Set(Below, X, 500, kInk);  // a line on the page below the list
  Picture Beside = Menu(Items({30, 31, 32, 25}), 300);
  Set(Beside, 100, 240, kInk);  // a pixel beside the list, left of the dialogs' content
  Picture Unhighlighted = Menu(Items({30, 31, 32, 25}), 300);
  for (uint32_t Y = 232; Y < 255; ++Y)
    for (uint32_t X = 362; X < 662; ++X)
      if (Unhighlighted.At(X, Y) == kButtonHighlighted) Set(Unhighlighted, X, Y, kButton);
  Picture Lower = Screen(kWhite);  // the list a row further down
  const Picture Own = Menu(Items({30, 31, 32, 25}), 300);
  for (uint32_t Y = 0; Y + 1 < 768; ++Y)
    for (uint32_t X = 0; X < 1024; ++X) Set(Lower, X, Y + 1, Y < 112 ? Own.At(X, Y + 1) : Own.At(X, Y));
  struct Case {
    const char *Name;
    Picture Ovmf;
    const char *Failure;
  } const Cases[] = {
      {"Boot from file twice", Menu(Items({30, 31, 32, 25, 25}), 300),
       "OVMF's menu items 4 and 5 both show \"Boot from file\""},
      {"an option twice, apart", Menu(Items({30, 31, 30, 25}), 300),
       "OVMF's menu items 1 and 3 both show \"DVD\""},
      {"an option missing", Menu(Items({30, 31, 25}), 300), "OVMF's menu has no item \"Shell\""},
      {"an option not expected", Menu(Items({30, 31, 33, 25}), 300),
       "OVMF's menu item 3 shows none of the labels OVMF is expected to show (\"DVD\", \"Disk\", \"Shell\", \"Boot "
       "from file\")"},
      {"a line below the list", Below, "OVMF's menu item 5 "},
      {"a pixel beside the list", Beside, "1 differing pixels from the simulator's menu with OVMF's own items"},
      {"no item highlighted", Unhighlighted,
       "OVMF's menu item 1 is not drawn in the colours of the simulator's highlighted item"},
      {"the list a row lower", Lower, "OVMF's list starts in row 233, the simulator's in row 232"},
      {"the list off centre", Menu(Items({30, 31, 32, 25}), 300, 514), "OVMF's list is not centred where the simulator's is"},
      {"taller items", Menu(Items({30, 31, 32, 25}), 300, 512, 25), "not of the simulator's height and pitch"},
      {"no list", Menu({}), "OVMF's capture shows 0 menu items"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Failure = Ovmf::CompareOwnList(Sim, C.Ovmf, Labels).Failure;
    EXPECT_NE(Failure.find(C.Failure), std::string::npos) << Failure;
  }
}

// A checked capture of a list gives a label per item only when it is one:
// items on the page, as many as it names, each with text of its button's
// text colour blended over its fill, centred in its button.
TEST(OvmfCompareTest, ACheckedListGivesALabelPerItem) {
  const Picture List = Ovmf::ReadPng(std::filesystem::path(QX_SOURCE_DIR) / "Tools/Ovmf/Checked/menus-boot-menu-list.png");
  const std::vector<std::string> Four = {"DVD", "Disk", "Shell", "Boot from file"};
  Picture Stray = List;
  Set(Stray, 200, 95, 0);  // a black pixel inside the fourth item
  Picture Aside = List;  // the fourth label 5 px right of where its text centred puts it
  for (uint32_t Y = 87; Y < 108; ++Y)
    for (uint32_t X = 295; X >= 20; --X) Set(Aside, X, Y, List.At(X - 5, Y));
  struct Case {
    const char *Name;
    Picture Checked;
    std::vector<std::string> Texts;
    const char *Failure;
  } const Cases[] = {
      {"as many labels as items", List, Four, ""},
      {"a label too few", List, {"DVD", "Disk", "Shell"}, "the checked capture shows 4 menu items, not 3"},
      {"no list", Screen(kWhite, 300, 100), Four, "the checked capture shows 0 menu items, fewer than 4"},
      {"a pixel of no blend", Stray, Four,
       "the checked capture's item 4 (\"Boot from file\") has a pixel at 200,95 (0x000000) that is not its text "
       "0xFFFFFF over its fill 0x0096D6"},
      {"a label off its button's middle", Aside, Four,
       "the checked capture's item 4 (\"Boot from file\")'s ink's middle is 4.5 px right of its button's middle, more "
       "than 4 px: no text centred in its button"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Why;
    const auto Labels = Ovmf::ReadItemLabels(C.Checked, C.Texts, Why);
    EXPECT_EQ(Why, C.Failure);
    EXPECT_EQ(Labels.size(), Why.empty() ? C.Texts.size() : 0u);
  }
}

// The real Boot Menu's items are 300 wide from 362,232 and 28 rows apart;
// their inside is 288 x 21 from 6 columns in.
namespace {

struct ItemInside {
  uint32_t Left, Top;
};
ItemInside InsideOf(uint32_t Item) { return {368, 233 + 28 * Item}; }
template <typename F> void EachInside(Picture &P, uint32_t Item, F Do) {
  const ItemInside In = InsideOf(Item);
  const uint32_t Fill = P.At(In.Left, In.Top + 10);
  for (uint32_t Y = In.Top; Y < In.Top + 21; ++Y)
    for (uint32_t X = In.Left; X < In.Left + 288; ++X) Do(X, Y, Fill);
}
void Blank(Picture &P, uint32_t Item) {
  EachInside(P, Item, [&](uint32_t X, uint32_t Y, uint32_t Fill) { Set(P, X, Y, Fill); });
}
void InkTo(Picture &P, uint32_t Item, uint32_t Colour) {
  EachInside(P, Item, [&](uint32_t X, uint32_t Y, uint32_t Fill) {
    if (P.At(X, Y) != Fill) Set(P, X, Y, Colour);
  });
}
void FillTo(Picture &P, uint32_t Item, uint32_t Colour) {
  EachInside(P, Item, [&](uint32_t X, uint32_t Y, uint32_t Fill) {
    if (P.At(X, Y) == Fill) Set(P, X, Y, Colour);
  });
}
// Each row of the inside mirrored (Shift 0), or moved Shift columns.
void Move(Picture &P, uint32_t Item, int32_t Shift, bool Mirror = false) {
  const Picture From = P;
  const ItemInside In = InsideOf(Item);
  EachInside(P, Item, [&](uint32_t X, uint32_t Y, uint32_t Fill) {
    const int32_t Dx = int32_t(X - In.Left), Source = Mirror ? 287 - Dx : Dx - Shift;
    Set(P, X, Y, Source >= 0 && Source < 288 ? From.At(In.Left + uint32_t(Source), Y) : Fill);
  });
}
void SwapItems(Picture &P, uint32_t A, uint32_t B) {
  const Picture From = P;
  for (uint32_t Dy = 0; Dy < 23; ++Dy)
    for (uint32_t X = 0; X < 1024; ++X) {
      Set(P, X, 232 + 28 * A + Dy, From.At(X, 232 + 28 * B + Dy));
      Set(P, X, 232 + 28 * B + Dy, From.At(X, 232 + 28 * A + Dy));
    }
}

}  // namespace

// OVMF's real Boot Menu against the simulator's: its four items show the
// labels of the checked capture, whatever their order; each of these
// changes inside an item, which leave its button's edges and its top and
// foot rows alone, fails, naming the item.
TEST(OvmfCompareTest, EachBootMenuItemShowsAnExpectedLabelInItsLooksColoursCentred) {
  const Picture Sim = Capture("sim-boot-menu"), Ovmf = Capture("ovmf-boot-menu");
  Ovmf::CaptureComparison D = ByRule("menus", "boot-menu", Sim, Ovmf);
  EXPECT_EQ(D.Failure, "");
  EXPECT_EQ(D.Differing, 0u);
  // Two of OVMF's own options in another order.
  Picture Swapped = Ovmf;
  SwapItems(Swapped, 1, 3);
  EXPECT_EQ(ByRule("menus", "boot-menu", Sim, Swapped).Failure, "");

  const std::string None = "shows none of the labels OVMF is expected to show (\"UEFI - UEFI QEMU DVD-ROM QM00005\"";
  const std::string OffColour = "is not drawn in the colours of the simulator's highlighted item (text 0xFFFFFF on 0x00719F)";
  struct Case {
    const char *Name;
    std::function<void(Picture &)> Mutate;
    std::string Failure;
  } const Cases[] = {
      {"item 1's text mirrored (same width)", [](Picture &P) { Move(P, 0, 0, true); }, "OVMF's menu item 1 " + None},
      {"item 3's text mirrored", [](Picture &P) { Move(P, 2, 0, true); }, "OVMF's menu item 3 " + None},
      {"item 2's label blanked", [](Picture &P) { Blank(P, 1); }, "OVMF's menu item 2 shows no label"},
      {"item 1's text black", [](Picture &P) { InkTo(P, 0, 0x000000); }, "OVMF's menu item 1 " + OffColour},
      {"item 1's text in the other items' fill", [](Picture &P) { InkTo(P, 0, 0x0096D6); },
       "OVMF's menu item 1 " + OffColour},
      {"item 4's text moved 40 px left", [](Picture &P) { Move(P, 3, -40); },
       "OVMF's menu item 4 (\"Boot from file\") is not centred in its button: its ink's middle is 40.5 px left of "
       "its button's middle, in the checked capture 0.5 px left of its button's middle"},
      {"item 3's text moved 1 px left", [](Picture &P) { Move(P, 2, -1); },
       "OVMF's menu item 3 (\"UEFI - EFI Internal Shell\") is not centred in its button"},
      {"the highlight recoloured inside its edges", [](Picture &P) { FillTo(P, 0, 0x0096D6); },
       "OVMF's menu item 1 " + OffColour},
      {"the highlight a shade off inside its edges", [](Picture &P) { FillTo(P, 0, 0x00729F); },
       "OVMF's menu item 1 " + OffColour},
      {"item 3 showing item 2's option",
       [](Picture &P) {
         const Picture From = P;
         for (uint32_t Dy = 0; Dy < 23; ++Dy)
           for (uint32_t X = 0; X < 1024; ++X) Set(P, X, 288 + Dy, From.At(X, 260 + Dy));
       },
       "OVMF's menu items 2 and 3 both show \"UEFI - UEFI QEMU HARDDISK QM00001\""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Picture O = Ovmf;
    C.Mutate(O);
    D = ByRule("menus", "boot-menu", Sim, O);
    EXPECT_EQ(D.Failure.rfind(C.Failure, 0), 0u) << D.Failure;
  }
}

// Every capture the script names is compared by its rule: one the run did
// not take on either machine fails; a capture known not to be comparable
// is listed, taken, and not compared.
TEST(OvmfCompareTest, ACaptureTheScriptNamesAndTheRunDidNotTakeFails) {
  const auto Root = std::filesystem::temp_directory_path() / ("qx-ovmf-compare-" + std::to_string(getpid()));
  std::filesystem::remove_all(Root);
  std::filesystem::create_directories(Root / "sim");
  std::filesystem::create_directories(Root / "ovmf");
  for (const char *Name : {"first", "second", "other-size"}) Ovmf::WritePng(Dialog(), Root / "sim" / (std::string(Name) + ".png"));
  Ovmf::WritePng(Dialog(), Root / "ovmf" / "first.png");
  Ovmf::WritePng(Screen(kPage, 800, 600), Root / "ovmf" / "other-size.png");
  // An earlier comparison's picture of a capture this run did not take.
  std::filesystem::create_directories(Root / "diff");
  Ovmf::WritePng(Dialog(), Root / "diff" / "second.png");
  Ovmf::Scenario S;
  S.Rules = {{.Capture = "other-size", .What = CaptureRule::Kind::NotComparable, .Why = "two machines, two sizes"}};
  const auto Rows = Ovmf::CompareScenario(S, {"first", "second", "other-size", "third"}, QX_SOURCE_DIR, Root / "sim",
                                          Root / "ovmf", Root / "diff");
  ASSERT_EQ(Rows.size(), 4u);
  EXPECT_EQ(Rows[0].Failure, "");
  EXPECT_TRUE(Rows[0].Compared);
  EXPECT_TRUE(std::filesystem::exists(Root / "diff" / "first.png"));
  EXPECT_EQ(Rows[1].Failure, "not taken on OVMF");
  EXPECT_FALSE(std::filesystem::exists(Root / "diff" / "second.png"));
  EXPECT_EQ(Rows[2].Failure, "");
  EXPECT_FALSE(Rows[2].Compared);
  EXPECT_EQ(Rows[2].Note, "two machines, two sizes");
  EXPECT_EQ(Rows[3].Failure, "not taken on either machine");
  std::filesystem::remove_all(Root);
}

// A run deletes its script's captures of an earlier run before it starts
// (the other scenarios' in the same folder stay): a run that ends before
// taking them leaves them missing, and the comparison says so instead of
// comparing the earlier run's.
TEST(OvmfCompareTest, ARunThatEndsEarlyLeavesNoEarlierCaptureBehind) {
  const auto Root = std::filesystem::temp_directory_path() / ("qx-ovmf-stale-" + std::to_string(getpid()));
  std::filesystem::remove_all(Root);
  std::filesystem::create_directories(Root / "sim");
  std::filesystem::create_directories(Root / "out");
  std::ofstream(Root / "script.txt") << "wait 1s\ncapture first\nkey ENTER\nwait 1s\ncapture second\n";
  for (const char *Name : {"first", "second"}) {
    Ovmf::WritePng(Dialog(), Root / "sim" / (std::string(Name) + ".png"));
    Ovmf::WritePng(Dialog(), Root / "out" / (std::string(Name) + ".png"));
  }
  Ovmf::WritePng(Dialog(), Root / "out" / "other-scenario.png");
  Ovmf::SessionConfig C;
  C.Script = Root / "script.txt";
  C.Out = Root / "out";
  C.Work = Root / "work";
  C.Esp = Root / "esp";
  C.Vars = Root / "no-variable-store.fd";  // the run ends before the machine starts
  EXPECT_ANY_THROW(Ovmf::RunSession(C));
  EXPECT_FALSE(std::filesystem::exists(Root / "out" / "first.png"));
  EXPECT_FALSE(std::filesystem::exists(Root / "out" / "second.png"));
  EXPECT_TRUE(std::filesystem::exists(Root / "out" / "other-scenario.png"));
  const auto Rows = Ovmf::CompareScenario(Ovmf::Scenario{}, {"first", "second"}, QX_SOURCE_DIR, Root / "sim",
                                          Root / "out", Root / "diff");
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0].Failure, "not taken on OVMF");
  EXPECT_EQ(Rows[1].Failure, "not taken on OVMF");
  std::filesystem::remove_all(Root);
}

TEST(OvmfCompareTest, ScriptKeysHaveTheirQemuNames) {
  struct Case {
    uint16_t Scan;
    char16_t Char;
    uint32_t Shift;
    const char *Name;
  } const Cases[] = {
      {SCAN_NULL, u'\r', 0, "ret"},
      {SCAN_DOWN, 0, 0, "down"},
      {SCAN_F9, 0, 0, "f9"},
      {SCAN_PAGE_DOWN, 0, 0, "pgdn"},
      {SCAN_ESC, 0, 0, "esc"},
      {SCAN_NULL, u'a', 0, "a"},
      {SCAN_NULL, u'A', 0, "shift-a"},
      {SCAN_NULL, u'-', 0, "minus"},
      {SCAN_NULL, u'_', 0, "shift-minus"},
      {SCAN_NULL, u' ', 0, "spc"},
      {SCAN_NULL, u'4', 0, "4"},
      {SCAN_NULL, u'x', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, "ctrl-x"},
      {SCAN_F10, 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, "shift-f10"},
      // What a US keyboard cannot type.
      {SCAN_NULL, u'\u00e9', 0, ""},
  };
  for (const Case &C : Cases) EXPECT_EQ(Ovmf::QemuKeyName(C.Scan, C.Char, C.Shift), C.Name) << C.Name;
}
