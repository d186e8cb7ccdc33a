// What the OVMF runner compares and types: every pixel of the user
// interface's captures, the console's screens outside each machine's own
// text, every capture the script names, and the QEMU key names of the input
// scripts' keys.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <Uefi.h>
#include <Protocol/SimpleTextInEx.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Ovmf::CaptureKind;
using Ovmf::Picture;

constexpr uint32_t kPage = 0xF4F6F8, kInk = 0x1A1A1A;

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

Ovmf::CaptureComparison Ui(const Picture &Sim, const Picture &Ovmf, uint64_t Allowed = 0) {
  return Ovmf::CompareCapture(CaptureKind::UserInterface, Sim, Ovmf, Allowed);
}
Ovmf::CaptureComparison Console(const Picture &Sim, const Picture &Ovmf) {
  return Ovmf::CompareCapture(CaptureKind::Console, Sim, Ovmf);
}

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
  EXPECT_EQ(D.Failure, "1 differing pixels, 0 allowed");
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

// A capture without a user interface on it proves nothing: a blank or
// one-colour picture on either side fails, even when both agree.
TEST(OvmfCompareTest, ABlankOrOneColourCaptureFails) {
  struct Case {
    const char *Name;
    Picture Sim, Ovmf;
  } const Cases[] = {
      {"both black", Screen(0), Screen(0)},
      {"both the page's colour", Screen(), Screen()},
      {"OVMF's black", Dialog(), Screen(0)},
      {"the simulator's black", Screen(0), Dialog()},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Ovmf::CaptureComparison D = Ui(C.Sim, C.Ovmf, 1024u * 768u);
    EXPECT_NE(D.Failure.find("all one colour"), std::string::npos) << D.Failure;
  }
}

// A known difference passes up to its bound and fails beyond it.
TEST(OvmfCompareTest, AKnownDifferenceHasItsBound) {
  const Picture Sim = Dialog();
  Picture Ovmf = Sim;
  for (uint32_t X = 260; X < 270; ++X) Set(Ovmf, X, 300, kInk);
  EXPECT_EQ(Ui(Sim, Ovmf, 10).Failure, "");
  EXPECT_EQ(Ui(Sim, Ovmf, 9).Failure, "10 differing pixels, 9 allowed");
}

TEST(OvmfCompareTest, CapturesOfAnotherSizeAreNotTheUserInterfaces) {
  EXPECT_EQ(Ui(Dialog(), Screen(kPage, 800, 600)).Failure, "OVMF's capture is 800x600, not the user interface's 1024x768");
}

// A console's screen: each machine's text (the shell's on OVMF on its grid
// at 240,105 with the blank that ends its prompt, the boot flow's in the
// simulator at 192,146) is left out; every other pixel is the background on
// both. A pixel of the user interface left on it is a difference.
TEST(OvmfCompareTest, AConsoleScreenShowsNothingButItsText) {
  Picture Sim = Screen(0), Ovmf = Screen(0);
  for (uint32_t K : {0u, 1u, 3u}) ConsoleChar(Ovmf, 240 + 8 * K, 105 + 19 * 17, 0xFFFF00);
  for (uint32_t K = 0; K < 4; ++K) ConsoleChar(Sim, 192 + 8 * K, 146, 0xFFFFFF);
  Ovmf::CaptureComparison D = Console(Sim, Ovmf);
  EXPECT_EQ(D.Failure, "");
  // OVMF's three, the blank between and the one that ends its prompt; the simulator's four and the blank after them.
  EXPECT_EQ(D.Compared, 1024u * 768u - 10u * 8 * 19);
  Picture Left = Ovmf;
  for (uint32_t X = 250; X < 750; ++X) Set(Left, X, 400, 0x0096D6);  // a line of the last dialog's frame
  D = Console(Sim, Left);
  EXPECT_EQ(D.Differing, 500u);
  EXPECT_NE(D.Failure, "");
}

// Each console in the mode it then uses: OVMF's in its own 1280x800 mode,
// the simulator's at 1024x768. Both must show nothing but text on black.
TEST(OvmfCompareTest, ConsoleScreensOfTwoSizesAreComparedByTheirText) {
  Picture Sim = Screen(0), Ovmf = Screen(0, 1280, 800);
  for (uint32_t K = 0; K < 5; ++K) ConsoleChar(Ovmf, 240 + 8 * K, 105, 0x989898);
  for (uint32_t K = 0; K < 5; ++K) ConsoleChar(Sim, 192 + 8 * K, 146, 0xFFFFFF);
  EXPECT_EQ(Console(Sim, Ovmf).Failure, "");
  Picture Page = Ovmf;
  for (uint32_t X = 0; X < 1024; ++X) Set(Page, X, 700, kPage);
  EXPECT_EQ(Console(Sim, Page).Differing, 1024u);
  Picture SimPage = Sim;
  Set(SimPage, 10, 10, kPage);
  EXPECT_EQ(Console(SimPage, Ovmf).Differing, 1u);
}

// Every capture the script names is compared: one the run did not take on
// either machine fails; a known, explained difference with no bound is
// listed, taken, and not compared.
TEST(OvmfCompareTest, ACaptureTheScriptNamesAndTheRunDidNotTakeFails) {
  const auto Root = std::filesystem::temp_directory_path() / ("qx-ovmf-compare-" + std::to_string(getpid()));
  std::filesystem::remove_all(Root);
  std::filesystem::create_directories(Root / "sim");
  std::filesystem::create_directories(Root / "ovmf");
  for (const char *Name : {"first", "second", "other-size"}) Ovmf::WritePng(Dialog(), Root / "sim" / (std::string(Name) + ".png"));
  Ovmf::WritePng(Dialog(), Root / "ovmf" / "first.png");
  Ovmf::WritePng(Screen(kPage, 800, 600), Root / "ovmf" / "other-size.png");
  Ovmf::Scenario S;
  S.Known = {{"other-size", std::nullopt, "two machines, two sizes"}};
  const auto Rows = Ovmf::CompareScenario(S, {"first", "second", "other-size", "third"}, Root / "sim", Root / "ovmf",
                                          Root / "diff");
  ASSERT_EQ(Rows.size(), 4u);
  EXPECT_EQ(Rows[0].Failure, "");
  EXPECT_TRUE(Rows[0].Compared);
  EXPECT_TRUE(std::filesystem::exists(Root / "diff" / "first.png"));
  EXPECT_EQ(Rows[1].Failure, "not taken on OVMF");
  EXPECT_EQ(Rows[2].Failure, "");
  EXPECT_FALSE(Rows[2].Compared);
  EXPECT_EQ(Rows[2].Note, "two machines, two sizes");
  EXPECT_EQ(Rows[3].Failure, "not taken on either machine");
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
