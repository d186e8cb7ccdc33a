// What the OVMF runner compares and types: every pixel of the user
// interface's captures, the menus whose items are each machine's own by
// what those items may be, the console's screens by their text on black,
// every capture the script names and only this run's captures, and the
// QEMU key names of the input scripts' keys.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <Uefi.h>
#include <Protocol/SimpleTextInEx.h>

#include <gtest/gtest.h>

#include <fstream>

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

// ---- consoles ----

// The simulator's console: 80x25 cells centred at 1024x768 (its grid at
// 192,146), a prompt of 4 cells in row 0 and one of 5 in row 3. OVMF's:
// 100x31 cells centred at 1280x800 (at 240,105), a line of 6 cells in row
// 0 and the yellow prompt of 3 with the cursor after it in row 1.
const Ovmf::ConsoleView kSimView = {80, 25, {{0, 4, 0x989898}, {3, 5, 0x989898}}};
const Ovmf::ConsoleView kOvmfView = {100, 31, {{0, 6, 0x989898}, {1, 3, 0xFFFF00}}};

void ConsoleLine(Picture &P, uint32_t X0, uint32_t Y0, uint32_t Row, uint32_t Cells, uint32_t Colour) {
  for (uint32_t K = 0; K < Cells; ++K) ConsoleChar(P, X0 + 8 * K, Y0 + 19 * Row, Colour);
}
Picture SimConsole() {
  Picture P = Screen(0);
  ConsoleLine(P, 192, 146, 0, 4, 0x989898);
  ConsoleLine(P, 192, 146, 3, 5, 0x989898);
  return P;
}
Picture OvmfConsole() {
  Picture P = Screen(0, 1280, 800);
  ConsoleLine(P, 240, 105, 0, 6, 0x989898);
  ConsoleLine(P, 240, 105, 1, 3, 0xFFFF00);
  // The cursor: an underline at the foot of the cell after the prompt.
  for (uint32_t X = 240 + 8 * 4; X < 240 + 8 * 5; ++X)
    for (uint32_t Y = 105 + 19 + 16; Y < 105 + 19 + 18; ++Y) Set(P, X, Y, 0x989898);
  return P;
}
Ovmf::CaptureComparison Console(const Picture &Sim, const Picture &Ovmf) {
  return Ovmf::CompareConsole(Sim, kSimView, Ovmf, kOvmfView);
}

// ---- menus ----

// A menu as the dialog service draws it: a column of buttons on the page
// from row 232, Height rows high 5 apart, centred on the page (at Middle), the
// first one highlighted; each item's text a pattern of its own (Id, not 0).
constexpr uint32_t kButton = 0x0096D6, kButtonHighlighted = 0x00699A, kButtonEdgeShade = 0x66C0E6;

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
    // The text: a bar per bit of the id, centred in the button.
    for (uint32_t Bit = 0; Bit < 8; ++Bit)
      for (uint32_t Dy = 6; Dy < 17; ++Dy)
        for (uint32_t Dx = 0; Dx < 3; ++Dx)
          if ((Ids[K] >> Bit) & 1) Set(P, Middle - 40 + Bit * 10 + Dx, Top + Dy, Dx == 1 ? kWhite : 0xB0D8F0);
  }
  return P;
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
         {Ui(C.Sim, C.Ovmf), Ovmf::CompareMenuWithoutItem(C.Sim, C.Ovmf, 1), Ovmf::CompareOwnList(C.Sim, C.Ovmf)})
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

// A console's screen: each machine's console in its own mode with its own
// lines (the boot flow's prompts in the simulator, the shell's on OVMF),
// left out; every other pixel black on both.
TEST(OvmfCompareTest, AConsoleScreenShowsItsLinesOnBlack) {
  Ovmf::CaptureComparison D = Console(SimConsole(), OvmfConsole());
  EXPECT_EQ(D.Failure, "");
  // Each picture but its text: the simulator's 4 and 5 cells and the
  // blank after each line; OVMF's 6 cells and the blank after them, its 3,
  // the blank before the cursor, the cursor and the blank after it.
  EXPECT_EQ(D.Compared, 1024u * 768u - 11u * 8 * 19 + 1280u * 800u - 13u * 8 * 19);
  // The dialog service's pixels on either side: a line of the last dialog's frame.
  for (bool OnOvmf : {true, false}) {
    SCOPED_TRACE(OnOvmf ? "on OVMF's" : "on the simulator's");
    Picture Sim = SimConsole(), Ovmf = OvmfConsole();
    Picture &Left = OnOvmf ? Ovmf : Sim;
    for (uint32_t X = 250; X < 750; ++X) Set(Left, X, 600, 0x0096D6);
    D = Console(Sim, Ovmf);
    EXPECT_EQ(D.Differing, 500u);
    EXPECT_NE(D.Failure.find("500 pixels neither console text nor black"), std::string::npos) << D.Failure;
  }
}

// A blank console, or one without the lines its machine writes there,
// shows nothing of the console given back and fails.
TEST(OvmfCompareTest, ABlankConsoleFails) {
  Picture Elsewhere = Screen(0, 1280, 800);  // OVMF's lines two rows down
  ConsoleLine(Elsewhere, 240, 105, 2, 6, 0x989898);
  ConsoleLine(Elsewhere, 240, 105, 3, 3, 0xFFFF00);
  Picture Grey = Screen(0, 1280, 800);  // the prompt not in the prompt's colour
  ConsoleLine(Grey, 240, 105, 0, 6, 0x989898);
  ConsoleLine(Grey, 240, 105, 1, 3, 0x989898);
  Picture Short = Screen(0);  // the simulator's second prompt cut short
  ConsoleLine(Short, 192, 146, 0, 4, 0x989898);
  ConsoleLine(Short, 192, 146, 3, 4, 0x989898);
  Picture Indented = Screen(0);  // the simulator's prompts a column in
  ConsoleLine(Indented, 200, 146, 0, 4, 0x989898);
  ConsoleLine(Indented, 200, 146, 3, 5, 0x989898);
  struct Case {
    const char *Name;
    Picture Sim, Ovmf;
    const char *Failure;
  } const Cases[] = {
      {"OVMF's blank", SimConsole(), Screen(0, 1280, 800),
       "OVMF's console lacks its line in row 0 (6 cells of 0x989898 from its first column wanted, 0 found, none in "
       "the first column)"},
      {"the simulator's blank", Screen(0), OvmfConsole(), "the simulator's console lacks its line in row 0"},
      {"both blank", Screen(0), Screen(0, 1280, 800), "the simulator's console lacks its line in row 0"},
      {"OVMF's lines in other rows", SimConsole(), Elsewhere, "OVMF's console lacks its line in row 0"},
      {"OVMF's prompt in another colour", SimConsole(), Grey,
       "OVMF's console lacks its line in row 1 (3 cells of 0xFFFF00 from its first column wanted, 0 found)"},
      {"the simulator's line short", Short, OvmfConsole(),
       "the simulator's console lacks its line in row 3 (5 cells of 0x989898 from its first column wanted, 4 found)"},
      {"the simulator's lines indented", Indented, OvmfConsole(), "the simulator's console lacks its line in row 0"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Ovmf::CaptureComparison D = Console(C.Sim, C.Ovmf);
    EXPECT_EQ(D.Differing, 0u);
    EXPECT_EQ(D.Failure.rfind(C.Failure, 0), 0u) << D.Failure;
  }
}

// The last dialog left on the screen where the console is expected fails,
// on one machine or on both, at one size or two.
TEST(OvmfCompareTest, ADialogLeftWhereTheConsoleShouldBeFails) {
  Picture Wide = Screen(kPage, 1280, 800);
  for (uint32_t Y = 200; Y < 400; ++Y)
    for (uint32_t X = 250; X < 750; ++X) Set(Wide, X, Y, 0xFFFFFF);
  struct Case {
    const char *Name;
    Picture Sim, Ovmf;
  } const Cases[] = {
      {"on both, the same", Dialog(), Dialog()},
      {"on OVMF", SimConsole(), Wide},
      {"in the simulator", Dialog(), OvmfConsole()},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Ovmf::CaptureComparison D = Console(C.Sim, C.Ovmf);
    EXPECT_GT(D.Differing, 100000u);
    EXPECT_NE(D.Failure.find("pixels neither console text nor black"), std::string::npos) << D.Failure;
  }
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
// the simulator's list, the page's background below them.
TEST(OvmfCompareTest, ABootMenuOfItsOwnOptionsListsEachOnceInTheListsLayout) {
  const Picture Sim = Menu(Items({20, 21, 22, 23, 24, 25}), 249);
  // OVMF's DVD drive, hard disk and shell, and "Boot from file" (25), in wider buttons.
  EXPECT_EQ(Ovmf::CompareOwnList(Sim, Menu(Items({30, 31, 32, 25}), 300)).Failure, "");
  EXPECT_EQ(Ovmf::CompareOwnList(Sim, Menu(Items({30, 31, 32, 33, 34, 35, 36, 25}), 300)).Failure, "");

  Picture Below = Menu(Items({30, 31, 32, 25}), 300);
  for (uint32_t X = 400; X < 600; ++X) Set(Below, X, 500, kInk);  // a line on the page below the list
  Picture Beside = Menu(Items({30, 31, 32, 25}), 300);
  Set(Beside, 100, 240, kInk);  // a pixel beside the list, left of the dialogs' content
  Picture Unhighlighted = Menu(Items({30, 31, 32, 25}), 300);
  for (uint32_t Y = 233; Y < 254; ++Y)
    for (uint32_t X = 364; X < 660; ++X)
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
       "OVMF's menu items 4 and 5 show the same option"},
      {"an option twice, apart", Menu(Items({30, 31, 30, 25}), 300), "OVMF's menu items 1 and 3 show the same option"},
      {"a line below the list", Below, "OVMF's menu item 5 "},
      {"a pixel beside the list", Beside, "1 differing pixels from the simulator's menu with OVMF's own items"},
      {"no item highlighted", Unhighlighted, "differing pixels from the simulator's menu with OVMF's own items"},
      {"the list a row lower", Lower, "OVMF's list starts in row 233, the simulator's in row 232"},
      {"the list off centre", Menu(Items({30, 31, 32, 25}), 300, 514), "OVMF's list is not centred where the simulator's is"},
      {"taller items", Menu(Items({30, 31, 32, 25}), 300, 512, 25), "not of the simulator's height and pitch"},
      {"no list", Menu({}), "OVMF's capture shows 0 menu items"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Failure = Ovmf::CompareOwnList(Sim, C.Ovmf).Failure;
    EXPECT_NE(Failure.find(C.Failure), std::string::npos) << Failure;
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
  const auto Rows = Ovmf::CompareScenario(S, {"first", "second", "other-size", "third"}, Root / "sim", Root / "ovmf",
                                          Root / "diff");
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
  const auto Rows = Ovmf::CompareScenario(Ovmf::Scenario{}, {"first", "second"}, Root / "sim", Root / "out",
                                          Root / "diff");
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
