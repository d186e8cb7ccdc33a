// What the OVMF runner compares and types: the pixels of the user
// interface's screen with the consoles' text left out, and the QEMU key
// names of the input scripts' keys.
#include "OvmfSession.h"

#include <Uefi.h>
#include <Protocol/SimpleTextInEx.h>

#include <gtest/gtest.h>

namespace {

using Ovmf::Picture;

constexpr uint32_t kPage = 0xF4F6F8, kInk = 0x1A1A1A;

Picture Screen(uint32_t Colour = kPage) {
  Picture P;
  P.Width = 1024;
  P.Height = 768;
  P.Pixels.assign(size_t(P.Width) * P.Height, Colour);
  return P;
}

void Set(Picture &P, uint32_t X, uint32_t Y, uint32_t C) { P.Pixels[size_t(Y) * P.Width + X] = C; }

// A console's character cell at (X, Y): black, a glyph of one console colour
// away from the cell's top and bottom rows.
void ConsoleChar(Picture &P, uint32_t X, uint32_t Y, uint32_t Colour = 0x989898) {
  for (uint32_t Dy = 0; Dy < 19; ++Dy)
    for (uint32_t Dx = 0; Dx < 8; ++Dx) Set(P, X + Dx, Y + Dy, Dy >= 4 && Dy <= 14 && Dx % 3 == 1 ? Colour : 0);
}

}  // namespace

TEST(OvmfCompareTest, EveryPixelOfTheUserInterfaceCounts) {
  Picture Sim = Screen(), Ovmf = Screen();
  EXPECT_EQ(Ovmf::CompareUiRegion(Sim, Ovmf).Differing, 0u);
  EXPECT_EQ(Ovmf::CompareUiRegion(Sim, Ovmf).Compared, 1024u * 768u);
  // Smoothed text of the user interface, one shade off: counted, not taken for console text.
  for (uint32_t X = 300; X < 308; ++X)
    for (uint32_t Y = 200; Y < 219; ++Y) Set(Sim, X, Y, X % 2 ? kInk : 0x000000 + (Y - 200) * 0x0A0A0A);
  Ovmf = Sim;
  Set(Ovmf, 303, 210, Sim.At(303, 210) + 1);
  const Ovmf::RegionDiff D = Ovmf::CompareUiRegion(Sim, Ovmf);
  EXPECT_EQ(D.Differing, 1u);
  EXPECT_EQ(D.Compared, 1024u * 768u);
}

// The shell's text on OVMF (its grid where the console was centred, here at
// 240,105) and the boot flow's in the simulator (at 192,146) are left out,
// blanks between the words included; the user interface around them counts.
TEST(OvmfCompareTest, TheConsolesTextIsLeftOutOnEitherGrid) {
  Picture Sim = Screen(), Ovmf = Screen();
  for (uint32_t K : {0u, 1u, 3u}) ConsoleChar(Ovmf, 240 + 8 * K, 105 + 19 * 17);
  ConsoleChar(Ovmf, 240 + 16, 105 + 19 * 17, 0);  // the blank between two words
  for (uint32_t K = 0; K < 4; ++K) ConsoleChar(Sim, 192 + 8 * K, 146, 0xFFFFFF);
  Set(Ovmf, 900, 700, kInk);  // and one pixel of the page that differs
  const Ovmf::RegionDiff D = Ovmf::CompareUiRegion(Sim, Ovmf);
  EXPECT_EQ(D.Differing, 1u);
  EXPECT_EQ(D.Compared, 1024u * 768u - 8u * 8 * 19);
}

// The shell's prompt left over the user interface's page: its blank after
// the last character and the cursor inverting the page under it are the
// shell's; a cell the cursor did not invert, after it, is the page's.
TEST(OvmfCompareTest, ThePromptsBlankAndCursorAreLeftOut) {
  Picture Sim = Screen(), Ovmf = Screen();
  const uint32_t X = 240, Y = 105 + 19 * 20;
  for (uint32_t K = 0; K < 6; ++K) ConsoleChar(Ovmf, X + 8 * K, Y, 0xFFFF00);
  ConsoleChar(Ovmf, X + 8 * 6, Y, 0);  // the blank that ends the prompt
  for (uint32_t Dy = 16; Dy < 19; ++Dy)
    for (uint32_t Dx = 0; Dx < 8; ++Dx) Set(Ovmf, X + 8 * 7 + Dx, Y + Dy, kPage ^ 0x989898);
  EXPECT_EQ(Ovmf::CompareUiRegion(Sim, Ovmf).Differing, 0u);
  EXPECT_EQ(Ovmf::CompareUiRegion(Sim, Ovmf).Compared, 1024u * 768u - 8u * 8 * 19);
  // Not the cursor: two colours in its rows, or the page changed above them.
  Picture Other = Ovmf;
  Set(Other, X + 8 * 7 + 3, Y + 17, kInk);
  EXPECT_EQ(Ovmf::CompareUiRegion(Sim, Other).Differing, 24u);
  Other = Ovmf;
  Set(Other, X + 8 * 7 + 3, Y + 2, kInk);
  EXPECT_EQ(Ovmf::CompareUiRegion(Sim, Other).Differing, 25u);
}

TEST(OvmfCompareTest, CapturesOfAnotherSizeAreRefused) {
  Picture Small = Screen();
  Small.Width = 800;
  Small.Height = 600;
  Small.Pixels.resize(800 * 600);
  EXPECT_THROW(Ovmf::CompareUiRegion(Screen(), Small), std::runtime_error);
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
