// Pages and the main loop: the page of a form, scrolling and the thumb,
// keys and the pointer, the exit through F10 and the save answer, and
// captures of both front ends under QX_CAPTURE_DIR.
#include "BrowserFixture.h"
#include "Dialog.h"

#include <Protocol/SetupBrowser.h>

#include <filesystem>

using qx::ifr::FormPackageBuilder;

namespace {

constexpr EFI_QUESTION_ID kFlag = 0x1001;
constexpr UINT32 kLongLinks = 40;

std::filesystem::path CaptureFile(const std::string &Name) {
  std::filesystem::create_directories(QX_CAPTURE_DIR);
  return std::filesystem::path(QX_CAPTURE_DIR) / Name;
}

// "Main" (a tab): form 1 with a subtitle, a text, links to forms 2 and 3,
// an action, a grayed link and a hidden numeric under DISABLE_IF TRUE;
// form 2 a short sub-form; form 3 a long form of 40 links and texts.
std::vector<uint8_t> MainForms() {
  FormPackageBuilder b;
  b.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  b.Class(193);
  b.VarStore(kStoreGuid, 1, 16, "Setup");
  b.BeginForm(1, 0x11);
  b.Subtitle(0x20);
  b.Text(0x21, 0, 0x22);
  b.Ref({.Prompt = 0x23, .Help = 0x2F}, 2);
  b.Ref({.Prompt = 0x24, .Help = 0x2F}, 3);
  b.Action({.Prompt = 0x25, .Id = 0x2001, .Flags = EFI_IFR_FLAG_CALLBACK});
  b.BeginGrayOutIf();
  b.EqIdVal(kFlag, 0);
  b.Ref({.Prompt = 0x26}, 2);
  b.End();
  b.BeginDisableIf();
  b.True();
  b.Checkbox({.Prompt = 0x27, .Id = kFlag, .VarStoreId = 1, .VarOffset = 0});
  b.Numeric({.Prompt = 0x27, .Id = 0x1002, .VarStoreId = 1, .VarOffset = 2}, {.Width = 2, .Max = 99, .Step = 1});
  b.End();
  b.End();
  b.BeginForm(2, 0x12);
  b.Subtitle(0x28);
  b.Text(0x29);
  b.End();
  b.BeginForm(3, 0x13);
  for (UINT32 K = 0; K < kLongLinks; ++K) {
    if (K % 2 == 0) {
      b.Ref({.Prompt = EFI_STRING_ID(0x40 + K), .Help = 0x2F}, 2);
    } else {
      b.Text(EFI_STRING_ID(0x40 + K), 0, 0x22);
    }
  }
  b.End();
  b.End();
  return b.Package();
}

std::vector<uint8_t> AdvancedForms() {
  FormPackageBuilder b;
  b.BeginFormSet(kOtherFormSetGuid, 0x14, 0);
  b.Class(194);
  b.VarStore(kStoreGuid, 1, 16, "Setup");  // the same store as Main
  b.BeginForm(1, 0x15);
  b.Subtitle(0x2A);
  b.Ref({.Prompt = 0x2B}, 1, 0, kMainFormSetGuid);
  b.End();
  b.End();
  return b.Package();
}

Strings PageTexts() {
  Strings T = Texts({{0x10, u"Main"},
                     {0x11, u"System Configuration"},
                     {0x12, u"Boot Details"},
                     {0x13, u"Device List"},
                     {0x14, u"Advanced"},
                     {0x15, u"Advanced Settings"},
                     {0x20, u"System Information"},
                     {0x21, u"Firmware Version"},
                     {0x22, u"01.02.03"},
                     {0x23, u"Boot Details"},
                     {0x24, u"Device List"},
                     {0x25, u"Load Defaults"},
                     {0x26, u"Locked Settings"},
                     {0x27, u"Hidden"},
                     {0x28, u"Boot Details"},
                     {0x29, u"Nothing to change here"},
                     {0x2A, u"Advanced Options"},
                     {0x2B, u"Back to Main"},
                     {0x2F, u"Opens the page."}});
  for (UINT32 K = 0; K < kLongLinks; ++K) {
    std::string N = std::to_string(K + 1);
    std::u16string Text = (K % 2 == 0 ? u"Device " : u"Port ") + std::u16string(N.begin(), N.end());
    T[EFI_STRING_ID(0x40 + K)] = {{"en-US", Text}, {"fr-FR", Text}};
  }
  return T;
}

}  // namespace

struct PageTest : BrowserTest {
  // Both form sets with one driver (its store shared), through the full start.
  void Load(bool Text = false, bool Forms = true) {
    Start(Text);
    Driver = &NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0)}});
    Driver->Events = &Events;
    if (Forms) {
      AddFormSet(AdvancedForms(), PageTexts(), Driver);
      AddFormSet(MainForms(), PageTexts(), Driver);  // registered last: the first tab
    }
    ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  }
  FORMSET_RECORD *Main() { return mTabFormsets[0]; }
  // The text front end with one main-tab form set of one form, opened in B
  // for the test to fill and close.
  void BeginTextPage(FormPackageBuilder &B) {
    Start(true);
    Driver = &NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0)}});
    B.BeginFormSet(kMainFormSetGuid, 0x10, 0);
    B.Class(193);
    B.VarStore(kStoreGuid, 1, 16, "Setup");
    B.BeginForm(1, 0x11);
  }
  // Runs the main loop; the keys and checks scheduled before it drive it.
  void Loop() { BrowserMainLoop(); }
  void At(UINT64 Ms, std::function<void()> Check) { Host::Machine::Get().clock().Schedule(Now() + Ms * kMs, Check); }
  void Capture(UINT64 Ms, const std::string &Name) {
    At(Ms, [this, Name] {
      Con->SavePng(CaptureFile(Name + ".png"));
      if (!Con->Config().Graphics) Con->SaveText(CaptureFile(Name + ".txt"));
    });
  }
  // F10, then the save answer of the exit prompt, from Ms on.
  void SaveAndExit(UINT64 Ms) {
    Key(Ms, SCAN_F10);
    Key(Ms + 100, SCAN_UP);
    Key(Ms + 200, SCAN_UP);
    Key(Ms + 300, 0, CHAR_CARRIAGE_RETURN);
  }
  STATEMENT *Focused() { return FocusedStatement(); }
  UINT16 FocusPrompt() {
    STATEMENT_INFO Info = {};
    STATEMENT *S = Focused();
    return S != nullptr && !EFI_ERROR(GetStatementInfo(S, &Info)) ? Info.PromptId : 0;
  }
  FormDriver *Driver = nullptr;
  std::vector<std::string> Events;
};

TEST_F(PageTest, PageStopsAtDisableIfAndMarksConditionEnds) {
  Load();
  FORM_RECORD *Form = Main()->Forms[0];
  std::vector<UINT8> Opcodes;
  for (UINT32 K = 0; K < Form->StatementCount; ++K) Opcodes.push_back(Form->Statements[K]->Opcode);
  EXPECT_EQ(Opcodes, (std::vector<UINT8>{EFI_IFR_FORM_OP, EFI_IFR_SUBTITLE_OP, EFI_IFR_TEXT_OP, EFI_IFR_REF_OP,
                                         EFI_IFR_REF_OP, EFI_IFR_REF_OP, EFI_IFR_GRAY_OUT_IF_OP, EFI_IFR_REF_OP,
                                         STREAM_CONDITION_END}));
  EXPECT_EQ(std::u16string(Form->Title), u"System Configuration");
  // The statements were laid out: the grayed link has no hit values on the page.
  LayoutPage(Form);
  STATEMENT *Grayed = Form->Statements[7];
  EXPECT_FALSE(IsStatementSelectable(Grayed));
  EXPECT_NE(Grayed->GrayBitmap.Pixels, nullptr);
  for (UINT32 Y = Grayed->Row; Y < Grayed->Row + Grayed->Bitmap.Height; ++Y)
    for (UINT32 X = 0; X < Form->ContentHits.Width; ++X)
      ASSERT_EQ(Form->ContentHits.Pixels[(UINTN)Y * Form->ContentHits.Width + X], 0u);
  EXPECT_EQ(Form->Content.Width, UINT32(FORM_AREA_WIDTH));
  EXPECT_LE(Form->Content.Height, UINT32(FORM_AREA_HEIGHT));
}

TEST_F(PageTest, F10AndSaveRouteEachStoreOnceAndLeave) {
  Load();
  SaveAndExit(50);
  Capture(40, "BrowserMain");
  Loop();
  EXPECT_EQ(Driver->Stores[0].Routes, 1);  // one store shared by both form sets
  EXPECT_EQ(Driver->Stores[0].Extracts, 1);
  EXPECT_EQ(Events, (std::vector<std::string>{"extract", "route"}));
}

TEST_F(PageTest, KeysMoveTheFocusFollowLinksAndEscReturnsWithoutPrompt) {
  Load();
  std::vector<UINT16> Focus;
  std::vector<FORM_RECORD *> Forms;
  auto Note = [&] {
    Focus.push_back(FocusPrompt());
    Forms.push_back(mNav.Form);
  };
  At(40, Note);                 // first selectable: the link to form 2
  Key(50, SCAN_DOWN);
  At(90, Note);                 // the link to form 3
  Key(100, SCAN_DOWN);
  Key(150, SCAN_DOWN);          // the action; the grayed link is skipped
  At(190, Note);
  Key(200, SCAN_UP);
  Key(250, SCAN_UP);
  Key(300, 0, CHAR_CARRIAGE_RETURN);  // into form 2
  At(340, Note);
  Capture(345, "BrowserSubForm");
  Key(400, SCAN_ESC);               // back, no prompt
  At(440, Note);
  Key(500, SCAN_RIGHT);             // the other tab
  At(540, Note);
  Key(600, 0, CHAR_TAB);            // and back round
  At(640, Note);
  SaveAndExit(700);
  Loop();
  FORMSET_RECORD *M = Main();
  EXPECT_EQ(Focus, (std::vector<UINT16>{0x23, 0x24, 0x25, 0, 0x23, 0x2B, 0x23}));
  EXPECT_EQ(Forms[0], M->Forms[0]);
  EXPECT_EQ(Forms[3], M->Forms[1]);
  EXPECT_EQ(Forms[4], M->Forms[0]);
  EXPECT_EQ(Forms[5], mTabFormsets[1]->Forms[0]);
  EXPECT_EQ(Forms[6], M->Forms[0]);
  EXPECT_TRUE(Driver->Callbacks.empty());
}

TEST_F(PageTest, LongFormScrollsWithItsThumbAndDraggingCarriesTheRemainder) {
  Load();
  Key(50, SCAN_DOWN);
  Key(100, 0, CHAR_CARRIAGE_RETURN);  // the long form
  UINT32 Height = 0;
  At(140, [&] { Height = ContentHeight(mNav.Form); });
  Key(150, SCAN_PAGE_DOWN);
  Key(200, SCAN_PAGE_DOWN);
  UINT32 Offset = 0;
  UINT32 ThumbWord = 0;
  At(240, [&] {
    Offset = mNav.Offset;
    // The thumb's band lies in the scroll column below the track's top.
    BLT_IMAGE *Plane = &mScreen->HitPlane;
    for (UINT32 Y = SCROLL_TRACK_Y; Y < SCROLL_DOWN_Y && ThumbWord == 0; ++Y) {
      UINT32 W = Plane->Pixels[(UINTN)Y * Plane->Width + SCROLL_BAND_X + 2];
      if ((W & 0xFF) == HIT_WORD_THUMB) ThumbWord = W;
    }
  });
  Capture(245, "BrowserLongForm");
  SaveAndExit(300);
  Loop();
  EXPECT_GT(Height, UINT32(FORM_AREA_HEIGHT));
  EXPECT_EQ(Offset, 160u);  // two pages of 80 rows
  EXPECT_NE(ThumbWord, 0u);

  // Dragging by one row at a time moves the content as one long drag does.
  mNav.Offset = 0;
  mNav.DragCarry = 0;
  mNav.DragUp = FALSE;
  mNav.Focus = NO_FOCUS;
  UINT64 Free = SCROLL_TRACK_LENGTH - SCROLL_TRACK_LENGTH * UINT64(FORM_AREA_HEIGHT) / Height + 5;
  UINT64 PerRow = 1000 / Free * (Height - FORM_AREA_HEIGHT);
  for (int K = 0; K < 10; ++K) {
    mPointerEvent.ScrollDelta = 1;
    ScrollDrag();
  }
  EXPECT_EQ(mNav.Offset, UINT32(10 * PerRow / 1000));
  EXPECT_EQ(mNav.DragCarry, UINT32(10 * PerRow % 1000));
  EXPECT_EQ(mNav.Step, SCROLL_STEP);
  EXPECT_TRUE(mNav.FollowFocus);
  mPointerEvent.ScrollDelta = -1;  // the other way: the carry starts again
  UINT32 Before = mNav.Offset;
  ScrollDrag();
  EXPECT_EQ(mNav.Offset, Before - UINT32(PerRow / 1000));
  EXPECT_EQ(mNav.DragCarry, UINT32(PerRow % 1000));
}

TEST_F(PageTest, AShortFormShowsNoThumbAndPagingDoesNothing) {
  Load();
  UINT32 Offset = 1;
  UINT32 Words = 0;
  Key(50, SCAN_PAGE_DOWN);
  At(90, [&] {
    Offset = mNav.Offset;
    BLT_IMAGE *Plane = &mScreen->HitPlane;
    for (UINT32 Y = SCROLL_BAR_Y; Y < SCROLL_DOWN_Y + SCROLL_BUTTON_HEIGHT; ++Y)
      Words += Plane->Pixels[(UINTN)Y * Plane->Width + SCROLL_BAND_X + 2] != 0 ? 1 : 0;
    EXPECT_EQ(mScreen->Screen.Pixels[(UINTN)400 * mScreen->Screen.Width + SCROLL_BAR_X + 5], COLOR_WHITE);
  });
  SaveAndExit(100);
  Loop();
  EXPECT_EQ(Offset, 0u);
  EXPECT_EQ(Words, 0u);
}

TEST_F(PageTest, PointerHoversClicksALinkAndTheBackButtonReturns) {
  Load();
  // Where the link to form 2 lies on the screen.
  FORM_RECORD *Form = Main()->Forms[0];
  LayoutPage(Form);
  STATEMENT *Link = Form->Statements[3];
  INT32 X = FORM_AREA_X + 20;
  INT32 Y = INT32(FORM_AREA_Y + Link->Row + Link->Bitmap.Height / 2);
  EFI_SIMPLE_POINTER_PROTOCOL *P = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Con->MouseHandle(), &gEfiSimplePointerProtocolGuid, reinterpret_cast<VOID **>(&P)),
            EFI_SUCCESS);
  UINT64 Res = P->Mode->ResolutionX;
  auto Move = [&](UINT64 Ms, INT32 Dx, INT32 Dy, bool Left) {
    Host::PointerEvent E;
    E.Dx = INT32(Dx * INT64(Res) / 8);
    E.Dy = INT32(Dy * INT64(Res) / 8);
    E.Left = Left;
    Con->QueuePointer(Now() + Ms * kMs, E);
  };
  // The cursor starts at the screen's centre; first over the link below (not focused).
  STATEMENT *Below = Form->Statements[4];
  INT32 Step = INT32(Below->Row - Link->Row);
  Move(50, X - 512, Y + Step - 384, false);
  VOID *Hovered = nullptr;
  At(120, [&] { Hovered = mNav.Hovered; });
  Capture(125, "BrowserLinkHover");
  Move(150, 0, -Step, false);
  VOID *HoveredFocus = nullptr;
  At(190, [&] { HoveredFocus = mNav.Hovered; });
  Move(200, 0, 0, true);
  Move(260, 0, 0, false);
  FORM_RECORD *After = nullptr;
  At(400, [&] { After = mNav.Form; });
  Capture(405, "BrowserSubFormBack");
  Move(500, BACK_BUTTON_X + 10 - X, BACK_BUTTON_Y + 10 - Y, false);
  Move(560, 0, 0, true);
  Move(620, 0, 0, false);
  FORM_RECORD *Back = nullptr;
  At(800, [&] { Back = mNav.Form; });
  SaveAndExit(900);
  Loop();
  EXPECT_EQ(Hovered, Below);
  EXPECT_EQ(HoveredFocus, Link);
  EXPECT_EQ(After, Main()->Forms[1]);
  EXPECT_EQ(Back, Main()->Forms[0]);
}

TEST_F(PageTest, TheEmptyBrowserOpensTheExitPromptOnEscAndF10) {
  Load(false, false);
  EXPECT_EQ(mFormsetCount, 0);
  Capture(40, "BrowserEmpty");
  Key(50, SCAN_ESC);
  Key(100, 0, CHAR_CARRIAGE_RETURN);  // stay
  SaveAndExit(200);
  Loop();
  SUCCEED();
}

TEST_F(PageTest, TextFrontEndShowsLinesWithTheFocusMark) {
  Load(true);
  std::vector<std::u16string> Rows;
  At(40, [&] {
    for (UINTN R = 0; R < 9; ++R) Rows.push_back(Row(R));
  });
  Capture(45, "BrowserTextMain");
  Key(50, SCAN_DOWN);
  Key(100, 0, CHAR_CARRIAGE_RETURN);
  Key(150, SCAN_PAGE_DOWN);
  Capture(190, "BrowserTextLongForm");
  UINT32 Offset = 0;
  At(195, [&] { Offset = mNav.Offset; });
  SaveAndExit(300);
  Loop();
  ASSERT_EQ(Rows.size(), 9u);
  EXPECT_NE(Rows[0].find(u"Main"), std::u16string::npos);
  EXPECT_EQ(Rows[2], u" System Information");
  EXPECT_EQ(Rows[3].substr(0, 17), u" Firmware Version");
  EXPECT_EQ(Rows[3].substr(45), u"01.02.03");
  EXPECT_EQ(Rows[4], u">[Boot Details]");
  EXPECT_EQ(Rows[5], u" [Device List]");
  EXPECT_GT(Offset, 0u);
}

// A page whose only selectable line is its first (as System Information):
// Page Down and Down scroll the 80x25 window over the lines below it, a
// window and a line at a time, and the window stays there while the focus
// does not move.
TEST_F(PageTest, TextWindowScrollsPastAFocusThatCannotMove) {
  FormPackageBuilder b;
  BeginTextPage(b);
  b.Ref({.Prompt = 0x23, .Help = 0x2F}, 1);
  for (UINT32 K = 0; K < 30; ++K) b.Text(EFI_STRING_ID(0x40 + K), 0, 0x22);
  b.End();
  b.End();
  AddFormSet(b.Package(), PageTexts(), Driver);
  ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  struct Seen {
    UINT32 Offset;
    std::u16string First;
  };
  std::vector<Seen> Views;
  auto Look = [&] { Views.push_back({mNav.Offset, Row(2)}); };
  At(40, Look);
  Key(50, SCAN_DOWN);
  Key(60, SCAN_DOWN);
  At(100, Look);
  Key(150, SCAN_PAGE_DOWN);
  At(200, Look);
  Key(250, SCAN_UP);
  At(300, Look);
  Key(350, SCAN_PAGE_UP);
  At(400, Look);
  SaveAndExit(500);
  Loop();
  ASSERT_EQ(Views.size(), 5u);
  // 31 lines in a 20-line window: the last window starts at line 11.
  EXPECT_EQ(Views[0].Offset, 0u);
  EXPECT_EQ(Views[0].First, u">[Boot Details]");
  EXPECT_EQ(Views[1].Offset, 2u);
  EXPECT_EQ(Views[1].First.substr(0, 7), u" Port 2");
  EXPECT_EQ(Views[2].Offset, 11u);
  EXPECT_EQ(Views[2].First.substr(0, 10), u" Device 11");
  EXPECT_EQ(Views[3].Offset, 10u);
  EXPECT_EQ(Views[4].Offset, 0u);
  EXPECT_EQ(FocusPrompt(), 0x23);  // the focus never left the first line
}

// A page of 50 lines whose every third line is a link (Device 1 at line 0,
// Device 2 at line 3, ...): in 80x25 Page Down and Page Up move the window
// by a window (the last window ends at the page's end) and put the focus on
// the first link that starts in the new window; the window then stays where
// the key put it. Down from there moves the focus by one link as before.
TEST_F(PageTest, TextPagesMoveTheWindowAndTheFocusToItsFirstLink) {
  FormPackageBuilder b;
  BeginTextPage(b);
  Strings T = PageTexts();
  for (UINT32 K = 0; K < 50; ++K) {
    EFI_STRING_ID Id = EFI_STRING_ID(0x100 + K);
    std::string N = std::to_string(K % 3 == 0 ? K / 3 + 1 : K);
    std::u16string Text = (K % 3 == 0 ? u"Device " : u"Line ") + std::u16string(N.begin(), N.end());
    T[Id] = {{"en-US", Text}, {"fr-FR", Text}};
    if (K % 3 == 0) {
      b.Ref({.Prompt = Id, .Help = 0x2F}, 1);
    } else {
      b.Text(Id);
    }
  }
  b.End();
  b.End();
  AddFormSet(b.Package(), T, Driver);
  ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  struct Seen {
    UINT32 Offset;
    std::u16string Top;
    UINT32 FocusRow;
  };
  std::vector<Seen> Views;
  auto Look = [&] {
    STATEMENT *F = Focused();
    Views.push_back({mNav.Offset, Row(2), F != nullptr ? F->Row : 0xFFFFFFFFu});
  };
  UINT64 Ms = 40;
  At(Ms, Look);
  for (UINT16 Key : {SCAN_PAGE_DOWN, SCAN_PAGE_DOWN, SCAN_PAGE_DOWN, SCAN_DOWN, SCAN_PAGE_UP, SCAN_PAGE_UP}) {
    this->Key(Ms += 50, Key);
    At(Ms += 50, Look);
  }
  SaveAndExit(Ms + 100);
  Loop();
  const std::vector<std::pair<UINT32, UINT32>> Expected = {
      {0, 0},    // the first window, the focus on its first line
      {20, 21},  // a window down: lines 20-39, the focus on the link at 21
      {30, 30},  // the last window (lines 30-49), not past the page's end
      {30, 30},  // no further
      {30, 33},  // Down: the next link, inside the window
      {10, 12},  // a window up: lines 10-29, the first link at 12
      {0, 0},    // the first window
  };
  ASSERT_EQ(Views.size(), Expected.size());
  for (size_t K = 0; K < Views.size(); ++K) {
    SCOPED_TRACE(K);
    EXPECT_EQ(Views[K].Offset, Expected[K].first);
    EXPECT_EQ(Views[K].FocusRow, Expected[K].second);
    // The window shows the lines from its offset, the focus marked in it.
    EXPECT_EQ(Views[K].Top.substr(0, 1), Views[K].Offset == Views[K].FocusRow ? u">" : u" ");
  }
  EXPECT_EQ(Views[1].Top, u" Line 20");
  EXPECT_EQ(Views[2].Top, u">[Device 11]");
}

namespace {

// Records the named events and the driver's calls in one order.
std::vector<std::string> *gOrder;
VOID EFIAPI NoteEvent(EFI_EVENT, VOID *Context) { gOrder->push_back(static_cast<const char *>(Context)); }

}  // namespace

TEST_F(PageTest, RunStartsBeforeLoadingTakesTheBrowserSavesAndResets) {
  Start();
  Driver = &NewDriver({{kStoreGuid, u"Setup", std::vector<UINT8>(16, 0)}});
  Driver->Events = &Events;
  AddFormSet(AdvancedForms(), PageTexts(), Driver);
  AddFormSet(MainForms(), PageTexts(), Driver);
  gOrder = &Events;
  struct {
    EFI_GUID *Guid;
    const char *Name;
  } Named[] = {{&gSetupBrowserStartEventGuid, "start"},
               {&gSetupChangesSavedEventGuid, "saved"},
               {&gSetupChangesDiscardedEventGuid, "discarded"}};
  for (auto &N : Named) {
    EFI_EVENT Event = nullptr;
    VOID *Registration = nullptr;
    ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteEvent, const_cast<char *>(N.Name), &Event),
              EFI_SUCCESS);
    gBS->RegisterProtocolNotify(N.Guid, Event, &Registration);
  }
  EFI_STATUS SendFormWhileRunning = EFI_SUCCESS;
  At(100, [&] {
    EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
    gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser));
    EFI_HII_HANDLE Handle = mFormsets[0]->HiiHandle;
    SendFormWhileRunning = Browser->SendForm(Browser, &Handle, 1, nullptr, 0, nullptr, nullptr);
    // A change to save.
    GetVarStoreBuffer(1)[3] = 0xA5;
  });
  SaveAndExit(200);
  auto End = Host::Machine::Get().RunBoot([&] { SetupBrowserRun(); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::ColdReset);
  EXPECT_EQ(SendFormWhileRunning, EFI_UNSUPPORTED);
  EXPECT_EQ(Events, (std::vector<std::string>{"start", "extract", "route", "saved"}));
  EXPECT_EQ(Driver->Stores[0].Bytes[3], 0xA5);
  gOrder = nullptr;
}

namespace {

// The opaque pixels of Picture that the screen does not show at (Y, X).
size_t Unshown(Host::Console &Con, const BLT_IMAGE &Picture, UINT32 Y, UINT32 X, size_t *Opaque) {
  size_t Missing = 0;
  *Opaque = 0;
  for (UINT32 R = 0; R < Picture.Height; ++R) {
    for (UINT32 C = 0; C < Picture.Width; ++C) {
      UINT32 P = Picture.Pixels[size_t(R) * Picture.Width + C];
      if ((P >> 24) != 0xFF) continue;
      ++*Opaque;
      Missing += (Con.Pixel(X + C, Y + R) & 0xFFFFFF) != (P & 0xFFFFFF) ? 1 : 0;
    }
  }
  return Missing;
}

}  // namespace

// The message-and-wait dialog shows the second form of the main form set
// between its lines and its trailer, in both front ends.
struct MessageFormTest : PageTest {
  DIALOG_LINE Read = {0, 0, const_cast<CHAR16 *>(u"Read this")};
  DIALOG_LINE Go = {0, 0, const_cast<CHAR16 *>(u"Enter to go on")};
  DIALOG_LINE *Lines[2] = {&Read, nullptr};
  DIALOG_LINE *Trailer[2] = {&Go, nullptr};
  FORM_RECORD *Show(bool Text) {
    Load(Text);
    Key(50, 0, CHAR_CARRIAGE_RETURN);
    EXPECT_EQ(ShowMessageAndWait(const_cast<CHAR16 *>(u"Note"), nullptr, Lines, nullptr, Trailer), EFI_SUCCESS);
    FORM_RECORD *Form = Main()->Forms[1];
    EXPECT_EQ(Form->FormId, 2);
    return Form;
  }
};

TEST_F(MessageFormTest, TextRowsOfTheFormLineUpBetweenLinesAndTrailer) {
  FORM_RECORD *Form = Show(true);
  // The form's rows at the stride they are stored at, so their columns line up.
  EXPECT_EQ(Row(0), u"Note");
  EXPECT_EQ(Row(2), u"Read this");
  EXPECT_EQ(Row(3), u"Boot Details");
  EXPECT_EQ(Row(4), u"Nothing to change here");
  EXPECT_EQ(Row(5), u"Enter to go on");
  TEXT_ROWS_RECORD *Rows = GetFormTextRows();
  ASSERT_NE(Rows, nullptr);
  EXPECT_EQ(Rows->Count, 2u);
  EXPECT_EQ(Rows->Rows, Form->TextLines);
  FreePool(Rows);
}

TEST_F(MessageFormTest, GraphicsStacksTheFormsContentAndCountsItsHeight) {
  FORM_RECORD *Form = Show(false);
  // The content picture was freed once drawn; laid out again it is what
  // the screen shows under the lines, and the trailer follows it.
  EXPECT_EQ(Form->Content.Pixels, nullptr);
  ASSERT_EQ(LayoutPage(Form), EFI_SUCCESS);
  ASSERT_NE(Form->Content.Pixels, nullptr);
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  UINT32 Foreground = Colors->Foreground, Background = Colors->Background;
  BLT_IMAGE *LinesImage = BuildLinesImage(Lines, &Foreground, &Background);
  BLT_IMAGE *TrailerImage = BuildLinesImage(Trailer, &Foreground, &Background);
  ASSERT_NE(LinesImage, nullptr);
  ASSERT_NE(TrailerImage, nullptr);
  UINT32 Top =
      FirstContentRow(INT32(DIALOG_BAND_HEIGHT - LinesImage->Height - Form->Content.Height - TrailerImage->Height));
  size_t Opaque = 0;
  EXPECT_EQ(Unshown(*Con, *LinesImage, Top, DIALOG_BAND_X, &Opaque), 0u);
  EXPECT_GT(Opaque, 0u);
  EXPECT_EQ(Unshown(*Con, Form->Content, Top + LinesImage->Height, DIALOG_BAND_X, &Opaque), 0u);
  EXPECT_GT(Opaque, 0u);
  EXPECT_EQ(Unshown(*Con, *TrailerImage, Top + LinesImage->Height + Form->Content.Height, DIALOG_BAND_X, &Opaque),
            0u);
  EXPECT_GT(Opaque, 0u);
  FreePicture(&LinesImage);
  FreePicture(&TrailerImage);
}
