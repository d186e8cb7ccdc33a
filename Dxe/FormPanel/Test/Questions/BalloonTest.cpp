// The help balloon: nothing for blank help, the general help over the
// darkened screen, balloons hanging below and above their anchor, the right
// edge, and a statement's help marker opening it.
#include "QuestionFixture.h"

using namespace qfix;

namespace {

bool IsBlack(UINT32 Pixel) { return (Pixel & 0x00FFFFFFu) == 0; }

}  // namespace

struct BalloonTest : QuestionTest {
  // The question page drawn and shown, as the main loop leaves it.
  void Show() {
    if (Form == nullptr) Load();
    LayoutPage(Form);
    DrawFormPage(Form, 0);
    PresentWholeScreen();
    StartPointerHandling();
  }
  // The balloon waits for Enter, which comes 50 ms later.
  void Balloon(CONST CHAR16 *Prompt, CONST CHAR16 *Help, UINT32 X, UINT32 Y) {
    Enter(50);
    EXPECT_EQ(ShowHelpBalloon(Prompt, Help, X, Y), EFI_SUCCESS);
  }
};

TEST_F(BalloonTest, BlankHelpShowsNothing) {
  Show();
  UINT32 Before = Con->Pixel(400, 400);
  UINT64 Start = Now();
  EXPECT_EQ(ShowHelpBalloon(u"Prompt", u"    ", 400, 400), EFI_SUCCESS);
  EXPECT_EQ(ShowHelpBalloon(u"Prompt", nullptr, 400, 400), EFI_SUCCESS);
  EXPECT_EQ(Now(), Start);  // returned at once, no key awaited
  EXPECT_EQ(Con->Pixel(400, 400), Before);
}

TEST_F(BalloonTest, GeneralHelpDarkensTheScreenAndCentresAShortBox) {
  Show();
  Balloon(nullptr, u"  Short help.", 0, 0);
  Con->SavePng(CaptureFile("QuestionBalloonGeneral.png"));
  // A quarter of each colour is left outside the balloon.
  UINT32 Under = mScreen->Screen.Pixels[740 * SCREEN_WIDTH + 5];  // away from the pointer's corner
  UINT32 Shown = Con->Pixel(5, 740);
  for (UINT32 Shift : {0u, 8u, 16u}) EXPECT_EQ((Shown >> Shift) & 0xFF, (((Under >> Shift) & 0xFF) * 64) >> 8) << Shift;
  // A short help still gives a box of 400 + 20 columns, centred: borders at 301 and 720.
  EXPECT_TRUE(IsBlack(Con->Pixel(301, 384)));
  EXPECT_TRUE(IsBlack(Con->Pixel(720, 384)));
  EXPECT_FALSE(IsBlack(Con->Pixel(300, 384)));
  EXPECT_EQ(Con->Pixel(400, 384) & 0x00FFFFFFu, 0x00F8F8F8u);
}

TEST_F(BalloonTest, AnchoredBalloonsHangBelowNearTheTopAndAboveLowerDown) {
  Show();
  Balloon(u"Boot mode", u"Chooses how the machine starts.", 300, 60);
  Con->SavePng(CaptureFile("QuestionBalloonBelow.png"));
  EXPECT_TRUE(IsBlack(Con->Pixel(300 + 7, 60)));      // the tail's point at the anchor
  EXPECT_TRUE(IsBlack(Con->Pixel(300 + 7 - 3, 60 + 3)));  // widening downwards
  // The same lower down hangs above its anchor.
  Show();
  Balloon(u"Boot mode", u"Chooses how the machine starts.", 300, 500);
  Con->SavePng(CaptureFile("QuestionBalloonAbove.png"));
  EXPECT_TRUE(IsBlack(Con->Pixel(300 + 7, 498)));  // the point, over the shadow row
  EXPECT_TRUE(IsBlack(Con->Pixel(300 + 7 - 3, 498 - 3)));
}

TEST_F(BalloonTest, NearTheRightEdgeTheBalloonMovesLeftWithItsTailUnderTheAnchor) {
  Show();
  Balloon(u"Boot mode", u"Chooses how the machine starts.", 1000, 500);
  EXPECT_TRUE(IsBlack(Con->Pixel(1000 + 7, 498)));
  // The frame (box + 2 shadow columns, 422 wide) ends at the screen's edge.
  EXPECT_TRUE(IsBlack(Con->Pixel(SCREEN_WIDTH - 3, 450)));
  EXPECT_EQ(Con->Pixel(SCREEN_WIDTH - 4, 450) & 0x00FFFFFFu, 0x00F8F8F8u);
}

TEST_F(BalloonTest, ABalloonWithoutRoomBelowItsAnchorIsCentred) {
  Show();
  // Tall help: the balloon does not fit between its anchor and the bottom.
  std::u16string Help;
  for (int K = 0; K < 40; ++K) Help += u"Line of help that wraps. ";
  Balloon(u"Boot mode", Help.c_str(), 300, 760);
  bool TailAtAnchor = IsBlack(Con->Pixel(300 + 7, 758));
  EXPECT_FALSE(TailAtAnchor);
  EXPECT_EQ(Con->Pixel(512, 384) & 0x00FFFFFFu, 0x00F8F8F8u);  // the centre is the balloon's
}

TEST_F(QuestionTest, TheHelpMarkerOpensTheStatementsBalloon) {
  Load();
  LayoutPage(Form);
  auto *OneOf = reinterpret_cast<ONE_OF_STATEMENT *>(Question(0x23));
  INT32 X = INT32(FORM_AREA_X + OneOf->MarkerColumn + 7);
  INT32 Y = INT32(FORM_AREA_Y + OneOf->Base.Row + OneOf->MarkerRow + 7);
  Click(50, X, Y);
  Capture(400, "QuestionBalloonMarker");
  UINT32 Tail = 0;
  At(400, [&] { Tail = Con->Pixel(UINT32(X), UINT32(Y - 7 - 2)); });
  Enter(500);
  SaveAndExit(600);
  Loop();
  EXPECT_TRUE(IsBlack(Tail));
}
