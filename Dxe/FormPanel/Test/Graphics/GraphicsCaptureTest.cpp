// A screen composed from pictures blended, grayed and framed, presented
// through Graphics Output and captured as PNG (QX_CAPTURE_DIR).
#include "GraphicsFixture.h"

#include "TextRender.h"

#include <filesystem>

namespace {

struct GraphicsCapture : DrawingTest {
  void SetUp() override {
    DrawingTest::SetUp();
    Host::ConsoleConfig Config;
    Config.GopStartMode = 2;  // 1024x768
    Screen = std::make_unique<Host::Console>(*Core, Config);
  }
  void TearDown() override {
    Screen.reset();
    DrawingTest::TearDown();
  }
  void Present(BLT_IMAGE *Picture, const char *Name) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = Screen->Gop();
    ASSERT_EQ(Gop->Blt(Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Picture->Pixels), EfiBltBufferToVideo,
                       0, 0, 0, 0, Picture->Width, Picture->Height, 0),
              EFI_SUCCESS);
    std::filesystem::create_directories(QX_CAPTURE_DIR);
    Screen->SavePng(std::filesystem::path(QX_CAPTURE_DIR) / Name);
  }
  std::unique_ptr<Host::Console> Screen;
};

// A filled disc of radius R with the given colour, on transparent.
BLT_IMAGE Disc(UINT32 R, UINT32 Colour) {
  BLT_IMAGE I;
  CreateImage(&I, 2 * R, 2 * R, 0);
  for (UINT32 Y = 0; Y < 2 * R; Y++)
    for (UINT32 X = 0; X < 2 * R; X++) {
      const int Dy = int(Y) - int(R), Dx = int(X) - int(R);
      if (Dx * Dx + Dy * Dy < int(R * R)) I.Pixels[Y * 2 * R + X] = Colour;
    }
  return I;
}

// A small icon: a coloured square with a darker border and a white cross.
BLT_IMAGE Icon(UINT32 Size, UINT32 Colour) {
  BLT_IMAGE I;
  CreateImage(&I, Size, Size, Colour);
  for (UINT32 K = 0; K < Size; K++) {
    I.Pixels[K] = I.Pixels[(Size - 1) * Size + K] = I.Pixels[K * Size] = I.Pixels[K * Size + Size - 1] = 0xFF202020;
    for (UINT32 T = Size / 2 - 3; T < Size / 2 + 3; T++) {
      if (K > 8 && K < Size - 8) I.Pixels[T * Size + K] = I.Pixels[K * Size + T] = 0xFFFFFFFF;
    }
  }
  return I;
}

TEST_F(GraphicsCapture, PicturesBlendedGrayedAndFramed) {
  BLT_IMAGE Screen;
  ASSERT_EQ(CreateImage(&Screen, 768, 1024, 0xFFFFFFFF), EFI_SUCCESS);
  // A soft vertical gradient as the page.
  for (UINT32 Y = 0; Y < 768; Y++)
    for (UINT32 X = 0; X < 1024; X++) Screen.Pixels[Y * 1024 + X] = BLT_PIXEL(0xFF, 235 - Y / 12, 240 - Y / 16, 250);

  // Left: three translucent discs overlapping (alpha 128, 192 and 64).
  BLT_IMAGE Red = Disc(90, 0x80E03C31), Green = Disc(90, 0xC000A86B), Blue = Disc(90, 0x400096D6);
  AlphaBlit(&Screen, &Red, 80, 60);
  AlphaBlit(&Screen, &Green, 80, 170);
  AlphaBlit(&Screen, &Blue, 170, 115);

  // Middle: an icon in its four looks, the gray one built from the normal one.
  BLT_IMAGE Looks[4] = {Icon(96, 0xFF0096D6), Icon(96, 0xFF00A86B), Icon(96, 0xFFE0A000), {}};
  ASSERT_EQ(MakeGrayImage(Looks), EFI_SUCCESS);
  for (int K = 0; K < 4; K++) AlphaBlit(&Screen, &Looks[K], 80 + 115 * (K / 2), 480 + 115 * (K % 2));

  // Right and bottom: a picture framed by eight pieces, and its copy cut at
  // the screen's right and bottom edges.
  BLT_IMAGE Edge, Corner;
  CreateImage(&Edge, 6, 6, 0xFF404040);
  CreateImage(&Corner, 10, 10, 0xFFE03C31);
  FRAME_PIECES Frame = {&Edge, &Edge, &Edge, &Edge, &Corner, &Corner, &Corner, &Corner};
  BLT_IMAGE Content = Icon(120, 0xFFF0F0F0), Framed = {};
  ASSERT_EQ(ComposeFrame(&Framed, &Content, &Frame, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Framed.Width, 140u);
  EXPECT_EQ(Framed.Height, 140u);
  AlphaBlit(&Screen, &Framed, 80, 760);
  CopyImage(&Screen, &Framed, 700, 960);  // cut at both edges

  // A region copied out of the composed screen and blended back half-transparent.
  BLT_IMAGE Region;
  CreateImage(&Region, 200, 300, 0);
  CopyImageRegion(&Region, &Screen, 60, 40);
  for (UINT32 I = 0; I < 200 * 300; I++) Region.Pixels[I] = (Region.Pixels[I] & 0x00FFFFFF) | 0x80000000;
  AlphaBlit(&Screen, &Region, 420, 40);

  Present(&Screen, "GraphicsLooks.png");
  // Spot checks of what the capture shows.
  EXPECT_EQ(this->Screen->Pixel(790, 110), 0x00F0F0F0u & 0x00FFFFFF);  // framed content
  EXPECT_EQ(this->Screen->Pixel(765, 85), 0x00E03C31u);                // its top-left corner
  for (BLT_IMAGE *I : {&Screen, &Red, &Green, &Blue, &Looks[0], &Looks[1], &Looks[2], &Looks[3], &Edge, &Corner,
                       &Content, &Framed, &Region})
    FreeImage(I);
}

}  // namespace
