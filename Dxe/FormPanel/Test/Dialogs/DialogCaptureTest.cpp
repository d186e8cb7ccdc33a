// Captures of the dialogs under QX_CAPTURE_DIR (PNG at 1024x768, and the
// 80x25 text screen as PNG and text): each dialog, the header placements,
// vertical and horizontal choices, hover, gray and coloured lines, TAB
// columns, a scrolled item list.
#include "DialogFixture.h"

#include <filesystem>

namespace {

std::filesystem::path CaptureFile(const std::string &Name) {
  std::filesystem::create_directories(QX_CAPTURE_DIR);
  return std::filesystem::path(QX_CAPTURE_DIR) / Name;
}

struct CaptureTest : DialogTest {
  // Saves the screen AtMs from now (inside the dialog's wait), then ESC.
  void CaptureAt(UINT64 AtMs, const std::string &Name) {
    Host::Machine::Get().clock().Schedule(Now() + AtMs * kMs, [this, Name] {
      Con->SavePng(CaptureFile(Name + ".png"));
      if (!Con->Config().Graphics) Con->SaveText(CaptureFile(Name + ".txt"));
    });
  }
  void CaptureNow(const std::string &Name) {
    Con->SavePng(CaptureFile(Name + ".png"));
    if (!Con->Config().Graphics) Con->SaveText(CaptureFile(Name + ".txt"));
  }
  // A 140 x 180 picture: a blue frame around a warm gradient.
  BLT_IMAGE *Picture() {
    static std::vector<UINT32> Pixels(140 * 180);
    for (UINT32 Y = 0; Y < 140; ++Y)
      for (UINT32 X = 0; X < 180; ++X) {
        bool Frame = X < 4 || Y < 4 || X >= 176 || Y >= 136;
        Pixels[Y * 180 + X] = Frame ? 0xFF0096D6u : BLT_PIXEL(0xFF, 0xF0, 0x80 + Y / 2, 0x40 + X / 3);
      }
    static BLT_IMAGE Image;
    Image = {Pixels.data(), 140, 180};
    return &Image;
  }
};

}  // namespace

TEST_F(CaptureTest, MessageWithProgressAndPicture) {
  Start();
  DIALOG_HEADER Header = {DIALOG_HEADER_FORMAT_BLT, DIALOG_PLACEMENT_ABOVE, Picture(), 0};
  Lines Text({u"The drive is being erased.", u"Do not turn the computer off."});
  PROGRESS_LINE A = {0, const_cast<CHAR16 *>(u"Drive 0"), 50};
  PROGRESS_LINE B = {0, const_cast<CHAR16 *>(u"Drive 1"), 150};
  PROGRESS_LINE *Bars[] = {&A, &B, nullptr};
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Secure Erase"), &Header, Text.List(), Bars), EFI_SUCCESS);
  CaptureNow("DialogMessage");
}

TEST_F(CaptureTest, HeaderPlacements) {
  Start();
  Lines Text({u"A picture placed by the header's placement.", u"Second line of text."});
  Items List({u"Continue", u"Cancel"});
  for (UINT32 Placement = 1; Placement <= 4; ++Placement) {
    DIALOG_HEADER Header = {DIALOG_HEADER_FORMAT_BLT, Placement, Picture(), 0};
    CaptureAt(20, "DialogPlacement" + std::to_string(Placement));
    Esc(40);
    UINT64 Value;
    Choose(const_cast<CHAR16 *>(u"Placement"), &Header, Text.List(), List.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
  }
}

TEST_F(CaptureTest, ColumnsAndLineLooks) {
  Start();
  Lines Head({u"System information"});
  Lines Left({u"Model", u"Serial number", u"Memory"});
  Lines Right({u"Business Desktop", u"CZC1234567", u"16 GB"});
  Lines Trailer({u"Press ESC to continue"});
  ASSERT_EQ(ShowColumns(const_cast<CHAR16 *>(u"Columns"), Head.List(), Left.List(), Right.List(), Trailer.List(), 2,
                        2, 40),
            EFI_SUCCESS);
  CaptureNow("DialogColumns");
  DIALOG_LINE Normal = {0, 0, const_cast<CHAR16 *>(u"Normal line")};
  DIALOG_LINE Gray = {1, 0, const_cast<CHAR16 *>(u"Grayed line")};
  DIALOG_LINE Red = {0, 0xFFE00000u, const_cast<CHAR16 *>(u"Coloured line")};
  DIALOG_LINE Tab1 = {0, 0, const_cast<CHAR16 *>(u"Name:\tValue one")};
  DIALOG_LINE Tab2 = {0, 0, const_cast<CHAR16 *>(u"Longer name:\tValue two\tThird")};
  DIALOG_LINE *Looks[] = {&Normal, &Gray, &Red, &Tab1, &Tab2, nullptr};
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Line looks"), nullptr, Looks, nullptr), EFI_SUCCESS);
  CaptureNow("DialogLines");
}

TEST_F(CaptureTest, ChoicesVerticalHorizontalHoverAndScrolled) {
  Start();
  Lines Text({u"Choose how to start the computer."});
  Items Six({u"Continue Startup", u"BIOS Setup (F10)", u"Boot Menu (F9)", u"System Information (F1)",
             u"Diagnostics (F2)", u"Network Boot (F12)"});
  UINT64 Value;
  UINT16 Hotkeys[] = {0, 0x14, 0x13, 0x0B, 0x0C, 0x16};
  CaptureAt(20, "DialogChooseVertical");
  Esc(40);
  ChooseWithHotkeys(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, Text.List(), Six.List(), Hotkeys, TRUE, TRUE, 1,
                    &Value, TRUE, 9);
  Items Two({u"Yes", u"No"});
  Lines Ask({u"Save the changes?"});
  CaptureAt(20, "DialogChooseHorizontal");
  Esc(40);
  Choose(const_cast<CHAR16 *>(u"Exit"), nullptr, Ask.List(), Two.List(), FALSE, FALSE, 0, &Value, FALSE, 0);
  // Hover: the pointer over the fourth button.
  MouseTo(10, 160, 368);
  CaptureAt(300, "DialogHover");
  Esc(320);
  Choose(const_cast<CHAR16 *>(u"Hover"), nullptr, nullptr, Six.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
  std::vector<std::u16string> Names;
  for (int K = 0; K < 30; ++K) Names.push_back(u"Boot option " + std::u16string(1, char16_t(u'A' + K % 26)));
  Items Thirty({Names[0], Names[1], Names[2], Names[3], Names[4], Names[5], Names[6], Names[7], Names[8], Names[9],
                Names[10], Names[11], Names[12], Names[13], Names[14], Names[15], Names[16], Names[17], Names[18],
                Names[19], Names[20], Names[21], Names[22], Names[23], Names[24]});
  CaptureAt(20, "DialogScrolledList");
  Esc(40);
  Choose(const_cast<CHAR16 *>(u"Boot Menu"), nullptr, Text.List(), Thirty.List(), TRUE, FALSE, 15, &Value, FALSE, 0);
}

TEST_F(CaptureTest, ListDialog) {
  Start();
  Items Disks({u"SATA 0: Drive A", u"SATA 1: Drive B", u"NVMe 0: Drive C"});
  Lines Text({u"Select the drive to erase."});
  Lines Trailer({u"ENTER selects, ESC cancels"});
  UINT16 Index = 1;
  UINT64 Value;
  EXPECT_EQ(ShowListDialog(const_cast<CHAR16 *>(u"Drives"), nullptr, Text.List(), Disks.List(), Trailer.List(),
                           &Index, &Value, FALSE),
            EFI_NOT_STARTED);
  CaptureNow("DialogList");
}

TEST_F(CaptureTest, TextFrontEnd) {
  Text();
  Lines Text({u"The drive is being erased.", u"Do not turn the computer off."});
  PROGRESS_LINE A = {0, const_cast<CHAR16 *>(u"Drive 0"), 50};
  PROGRESS_LINE *Bars[] = {&A, nullptr};
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Secure Erase"), nullptr, Text.List(), Bars), EFI_SUCCESS);
  CaptureNow("DialogTextMessage");
  Items Six({u"Continue Startup", u"BIOS Setup (F10)", u"Boot Menu (F9)", u"System Information (F1)",
             u"Diagnostics (F2)", u"Network Boot (F12)"});
  UINT64 Value;
  Key(10, 0x02);
  CaptureAt(20, "DialogTextChoose");
  Esc(40);
  Choose(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, Text.List(), Six.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
  Lines Left({u"Model", u"Serial number"});
  Lines Right({u"Business Desktop", u"CZC1234567"});
  ASSERT_EQ(ShowColumns(const_cast<CHAR16 *>(u"System information"), nullptr, Left.List(), Right.List(), nullptr, 0,
                        0, 0),
            EFI_SUCCESS);
  CaptureNow("DialogTextColumns");
}
