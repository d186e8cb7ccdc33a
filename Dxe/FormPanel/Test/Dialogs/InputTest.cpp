// The text-input dialogs: the typed answer and its limits, ESC, hotkeys,
// TAB per member, hidden input, the opening steps and the pointer mode,
// the drop-down list and its scroll window, and the edit buffers (zeroed
// when they are freed, refused allocations) in both front ends.
#include "DialogFixture.h"

#include "InputDialog.h"

#include <map>

namespace {

constexpr UINT16 kUp = 0x01, kDown = 0x02, kF5 = 0x0F;
constexpr CHAR16 kBackspace = 0x08, kTab = 0x09;

UINT32 Pixel(const BLT_IMAGE &Image, UINT32 X, UINT32 Y) { return Image.Pixels[size_t(Y) * Image.Width + X]; }

// The module's pool traffic through a copy of the boot services table: every
// edit buffer must reach FreePool all zero, and the edit-buffer allocations
// can be refused.
struct PoolWatch {
  static inline Host::DxeCore *Core = nullptr;
  static inline EFI_ALLOCATE_POOL RealAllocate = nullptr;
  static inline EFI_FREE_POOL RealFree = nullptr;
  static inline int Allocated = 0;  // edit buffers asked for
  static inline int RefuseFrom = 0;  // refuse the edit buffers from this one on (0: none)
  static inline int Freed = 0;
  static inline int Dirty = 0;
  static inline bool RefuseAll = false;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    if (RefuseAll) return EFI_OUT_OF_RESOURCES;
    if (Size == INPUT_BUFFER_BYTES && ++Allocated >= RefuseFrom && RefuseFrom != 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    return RealAllocate(Type, Size, Buffer);
  }
  static EFI_STATUS EFIAPI Free(VOID *Buffer) {
    auto It = Core->LiveAllocations().find(UINT64(UINTN(Buffer)));
    if (It != Core->LiveAllocations().end() && It->second.Size == INPUT_BUFFER_BYTES) {
      ++Freed;
      const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
      for (UINTN K = 0; K < INPUT_BUFFER_BYTES; ++K) {
        if (Bytes[K] != 0) {
          ++Dirty;
          break;
        }
      }
    }
    return RealFree(Buffer);
  }
};

struct InputDialogTest : DialogTest {
  void TearDown() override {
    if (Watched) gBS = Core->BootServices();
    DialogTest::TearDown();
  }
  // Characters one every 5 ms from AfterMs on; returns the time after the last.
  UINT64 Type(UINT64 AfterMs, const std::u16string &Text) {
    for (char16_t C : Text) Key(AfterMs += 5, 0, C);
    return AfterMs;
  }
  void Watch() {
    Watched = std::make_unique<EFI_BOOT_SERVICES>(*Core->BootServices());
    PoolWatch::Core = Core.get();
    PoolWatch::RealAllocate = Core->BootServices()->AllocatePool;
    PoolWatch::RealFree = Core->BootServices()->FreePool;
    PoolWatch::Allocated = PoolWatch::RefuseFrom = PoolWatch::Freed = PoolWatch::Dirty = 0;
    PoolWatch::RefuseAll = false;
    Watched->AllocatePool = PoolWatch::Allocate;
    Watched->FreePool = PoolWatch::Free;
    gBS = Watched.get();
  }
  // Runs Action at AfterMs from now (inside the dialog's wait).
  void At(UINT64 AfterMs, std::function<void()> Action) {
    Host::Machine::Get().clock().Schedule(Now() + AfterMs * kMs, std::move(Action));
  }
  std::u16string Answer(CHAR16 *Text) {
    std::u16string Out = Text != nullptr ? std::u16string(Text) : u"";
    if (Text != nullptr) FreePool(Text);
    return Out;
  }
  UINT32 PointerMode() {
    UINT32 Mode = 0;
    PointerGetMode(&Mode);
    return Mode;
  }
  std::unique_ptr<EFI_BOOT_SERVICES> Watched;
};

struct InputTest : InputDialogTest, ::testing::WithParamInterface<bool> {
  bool TextFrontEnd() const { return GetParam(); }
  void StartFrontEnd() { Start(TextFrontEnd()); }
};

INSTANTIATE_TEST_SUITE_P(FrontEnd, InputTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Text" : "Graphics"; });

// A list control over Count items "Item 0", "Item 1", ... (values 500, 501, ...).
struct ListControl {
  std::vector<std::u16string> Texts;
  std::vector<DIALOG_ITEM> Records;
  std::vector<DIALOG_ITEM *> Pointers;
  std::u16string Label = u"Keyboard layout";
  LIST_CONTROL Control = {};
  LIST_CONTROL *Pointer = &Control;
  static inline std::vector<UINT64> Chosen;
  static VOID EFIAPI OnSelect(UINT64 Value) { Chosen.push_back(Value); }
  explicit ListControl(UINT16 Count, bool WithCallback = true) {
    for (UINT16 K = 0; K < Count; ++K) {
      std::string Ascii = "Item " + std::to_string(K);
      Texts.emplace_back(Ascii.begin(), Ascii.end());
    }
    Records.reserve(Count);
    for (UINT16 K = 0; K < Count; ++K) Records.push_back({Texts[K].data(), 500u + K});
    for (auto &R : Records) Pointers.push_back(&R);
    Pointers.push_back(nullptr);
    Control.Label = Label.data();
    Control.Items = Pointers.data();
    Control.Selected = 0;
    Control.OnSelect = WithCallback ? OnSelect : nullptr;
    Chosen.clear();
  }
  LIST_CONTROL **List() { return &Pointer; }
};

}  // namespace

TEST_P(InputTest, TypedTextBackspaceEnterEscAndTheLimits) {
  StartFrontEnd();
  UINT16 Length = 99;
  CHAR16 *Text = nullptr;
  // Three letters, backspace, a fourth letter.
  UINT64 T = Type(0, u"abc");
  Key(T + 5, 0, kBackspace);
  T = Type(T + 5, u"d");
  Enter(T + 5);
  ASSERT_EQ(InputText(const_cast<CHAR16 *>(u"Name"), nullptr, nullptr, FALSE, 0, &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(Length, 3u);
  EXPECT_EQ(Answer(Text), u"abd");
  // An empty field: success, no text.
  Text = reinterpret_cast<CHAR16 *>(1);
  Key(5, 0, kBackspace);  // nothing to remove
  Enter(10);
  ASSERT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 0, &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(Length, 0u);
  EXPECT_EQ(Text, nullptr);
  // ESC after typing: nothing leaves the dialog.
  Text = reinterpret_cast<CHAR16 *>(1);
  Esc(Type(0, u"secret") + 5);
  EXPECT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 0, &Length, &Text), EFI_ABORTED);
  EXPECT_EQ(Length, 0u);
  EXPECT_EQ(Text, nullptr);
  // MaxLength 8: the ninth character is ignored; scan-code keys add nothing.
  T = Type(0, u"123456789");
  Key(T + 5, kUp);
  Enter(T + 10);
  ASSERT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 8, &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(Answer(Text), u"12345678");
  EXPECT_FALSE(UiActive());
  EXPECT_EQ(Core->CurrentTpl(), TPL_APPLICATION);
}

TEST_P(InputTest, TabIsTypedOnlyWhereTheMemberTakesIt) {
  StartFrontEnd();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  Key(5, 0, u'a');
  Key(10, 0, kTab);
  Key(15, 0, u'b');
  Enter(20);
  ASSERT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 0, &Length, &Text), EFI_SUCCESS);
  // The graphics input drops TAB; the text front end's line input keeps it.
  EXPECT_EQ(Answer(Text), TextFrontEnd() ? u"a\tb" : u"ab");
  Key(5, 0, u'p');
  Key(10, 0, kTab);
  Enter(15);
  ASSERT_EQ(EnterPassword(nullptr, 0, &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(Answer(Text), u"p\t");
}

TEST_P(InputTest, HotkeyEndsTheInputWithoutAnAnswer) {
  StartFrontEnd();
  INPUT_HOTKEY F5 = {};
  F5.Key.ScanCode = kF5;
  INPUT_HOTKEY Plus = {};
  Plus.Key.UnicodeChar = u'+';
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  InsertTailList(&Head, &Plus.Link);
  InsertTailList(&Head, &F5.Link);
  UINT16 Length = 77;
  CHAR16 *Text = reinterpret_cast<CHAR16 *>(0x1234);
  EFI_INPUT_KEY Pressed = {0xAA, 0xAA};
  UINT64 T = Type(0, u"ab");
  Key(T + 5, kF5);
  if (TextFrontEnd()) Enter(T + 10);  // the text front end knows no hotkeys
  ASSERT_EQ(InputTextEx(nullptr, nullptr, nullptr, &Head, &Pressed, FALSE, 0, &Length, &Text), EFI_SUCCESS);
  if (TextFrontEnd()) {
    EXPECT_EQ(Length, 2u);
    EXPECT_EQ(Answer(Text), u"ab");
    EXPECT_EQ(Pressed.ScanCode, 0xAA);
    return;
  }
  EXPECT_EQ(Pressed.ScanCode, kF5);
  EXPECT_EQ(Pressed.UnicodeChar, 0);
  EXPECT_EQ(Length, 77u);
  EXPECT_EQ(Text, reinterpret_cast<CHAR16 *>(0x1234));
  // The same list in the drop-down input; '+' matches on its character.
  ListControl Layouts(3);
  Key(5, 0, u'+');
  ASSERT_EQ(InputTextWithListEx(nullptr, nullptr, nullptr, &Head, &Pressed, FALSE, 0, Layouts.List(), &Length, &Text),
            EFI_SUCCESS);
  EXPECT_EQ(Pressed.UnicodeChar, u'+');
  EXPECT_EQ(Length, 77u);
  // Without HotkeyPressed the list is not consulted: '+' is typed.
  Key(5, 0, u'+');
  Enter(10);
  ASSERT_EQ(InputTextEx(nullptr, nullptr, nullptr, &Head, nullptr, FALSE, 0, &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(Answer(Text), u"+");
}

TEST_P(InputTest, HiddenInputEchoesAsterisksAndReturnsTheRealText) {
  StartFrontEnd();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  std::vector<UINT32> Screens[2];
  std::u16string Rows[2];
  const std::u16string Typed[2] = {u"abc", u"xyz"};
  for (int K = 0; K < 2; ++K) {
    UINT64 T = Type(0, Typed[K]);
    At(T + 20, [&, K] {
      if (TextFrontEnd()) {
        Rows[K] = Row(10);
      } else {
        Screens[K].assign(Con->FrameBuffer(), Con->FrameBuffer() + size_t(Con->Width()) * Con->Height());
      }
    });
    Enter(T + 30);
    ASSERT_EQ(InputText(const_cast<CHAR16 *>(u"Password"), nullptr, nullptr, TRUE, 0, &Length, &Text), EFI_SUCCESS);
    EXPECT_EQ(Length, 3u);
    EXPECT_EQ(Answer(Text), Typed[K]);
  }
  if (TextFrontEnd()) {
    EXPECT_EQ(Trim(Rows[0]), u"***");
    EXPECT_EQ(Rows[1], Rows[0]);
    EXPECT_EQ(mHiddenCharacterCount, 0u);
    // A message right after shows no asterisks.
    ASSERT_EQ(ShowMessage(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Trim(Row(10)), u"");
    // Visible input shows the typed text on the input row.
    At(Type(0, u"visible") + 20, [&] { Rows[0] = Row(10); });
    Enter(60);
    ASSERT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 0, &Length, &Text), EFI_SUCCESS);
    Answer(Text);
    EXPECT_EQ(Trim(Rows[0]), u"visible");
  } else {
    // Two different texts of one length draw the same screen.
    ASSERT_FALSE(Screens[0].empty());
    EXPECT_TRUE(Screens[0] == Screens[1]);
  }
}

TEST_P(InputTest, EditBuffersAreZeroWhenFreedOnEveryExit) {
  StartFrontEnd();
  Watch();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  INPUT_HOTKEY F5 = {};
  F5.Key.ScanCode = kF5;
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  InsertTailList(&Head, &F5.Link);
  EFI_INPUT_KEY Pressed;
  ListControl Layouts(4);
  struct {
    const char *Name;
    std::function<EFI_STATUS()> Run;
    UINT16 Last;  // the key that ends it
  } Exits[] = {
      {"enter", [&] { return InputTextEx(nullptr, nullptr, nullptr, &Head, &Pressed, TRUE, 0, &Length, &Text); },
       0},
      {"esc", [&] { return InputTextEx(nullptr, nullptr, nullptr, &Head, &Pressed, TRUE, 0, &Length, &Text); }, 1},
      {"hotkey", [&] { return InputTextEx(nullptr, nullptr, nullptr, &Head, &Pressed, TRUE, 0, &Length, &Text); },
       2},
      {"password", [&] { return EnterPassword(nullptr, 0, &Length, &Text); }, 0},
      {"list", [&] { return InputTextWithList(nullptr, nullptr, nullptr, TRUE, 0, Layouts.List(), &Length, &Text); },
       1},
  };
  for (auto &Exit : Exits) {
    SCOPED_TRACE(Exit.Name);
    if (TextFrontEnd() && Exit.Last == 2) continue;
    int Before = PoolWatch::Freed;
    UINT64 T = Type(0, u"hunter2");
    if (Exit.Last == 0) Enter(T + 5);
    if (Exit.Last == 1) Esc(T + 5);
    if (Exit.Last == 2) Key(T + 5, kF5);
    Text = nullptr;
    EFI_STATUS Status = Exit.Run();
    EXPECT_EQ(Status, Exit.Last == 1 ? EFI_ABORTED : EFI_SUCCESS);
    if (Exit.Last == 0) EXPECT_EQ(Answer(Text), u"hunter2");
    // Hidden graphics input keeps a second buffer for the asterisks.
    EXPECT_EQ(PoolWatch::Freed - Before, TextFrontEnd() ? 1 : 2);
  }
  EXPECT_EQ(PoolWatch::Dirty, 0);
}

TEST_P(InputTest, RefusedBuffersEndTheDialogBeforeItIsShown) {
  StartFrontEnd();
  UINT16 Length = 5;
  CHAR16 *Text = nullptr;
  ListControl Layouts(2);
  // Warm the caches the first dialog builds.
  Enter(5);
  ASSERT_EQ(InputText(nullptr, nullptr, nullptr, TRUE, 0, &Length, &Text), EFI_SUCCESS);
  Watch();
  size_t Pool = LivePool();
  std::function<EFI_STATUS()> Members[] = {
      [&] { return InputText(const_cast<CHAR16 *>(u"T"), nullptr, nullptr, TRUE, 0, &Length, &Text); },
      [&] { return EnterPassword(const_cast<CHAR16 *>(u"P"), 0, &Length, &Text); },
      [&] { return InputTextWithList(nullptr, nullptr, nullptr, TRUE, 0, Layouts.List(), &Length, &Text); },
  };
  // The first buffer refused, then (graphics, hidden) the asterisk buffer.
  for (int RefuseFrom : {1, 2}) {
    if (TextFrontEnd() && RefuseFrom == 2) continue;
    for (auto &Member : Members) {
      SCOPED_TRACE(RefuseFrom);
      PoolWatch::Allocated = 0;
      PoolWatch::RefuseFrom = RefuseFrom;
      UINT64 Blts = Con->BltCount();
      std::u16string Before = Row(0);
      LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, FALSE);
      EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
      EXPECT_EQ(Member(), EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Core->CurrentTpl(), TPL_CALLBACK);
      gBS->RestoreTPL(Old);
      EXPECT_FALSE(UiActive());
      EXPECT_FALSE(mPointerActive);
      EXPECT_EQ(mBrowserTickEvent, nullptr);
      EXPECT_EQ(Con->BltCount(), Blts);
      EXPECT_EQ(Row(0), Before);
      EXPECT_EQ(LivePool(), Pool);
    }
  }
  EXPECT_EQ(PoolWatch::Dirty, 0);
  PoolWatch::RefuseFrom = 0;
  // Enter with no memory for the answer's copy: no length without a text.
  UINT64 T = Type(0, u"abc");
  At(T + 3, [] { PoolWatch::RefuseAll = true; });
  Enter(T + 5);
  Text = reinterpret_cast<CHAR16 *>(1);
  EXPECT_EQ(InputText(nullptr, nullptr, nullptr, TRUE, 0, &Length, &Text), EFI_OUT_OF_RESOURCES);
  PoolWatch::RefuseAll = false;
  EXPECT_EQ(Length, 0u);
  EXPECT_EQ(Text, nullptr);
  EXPECT_EQ(LivePool(), Pool);
  EXPECT_EQ(PoolWatch::Dirty, 0);
}

TEST_F(InputDialogTest, OpeningStepsPointerModeAndTheKeptKeyOfEnterPassword) {
  Start();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  UINT32 Modes[3] = {};
  UINT32 Mode = 1;
  PointerSetMode(&Mode);
  // Touch is off while waiting; a blank keeps it off, a letter turns it on.
  Con->QueueKey(Now() + 10 * kMs, 0, u' ');
  Con->QueueKey(Now() + 20 * kMs, 0, u'a');
  Host::Machine::Get().clock().Schedule(Now() + 5 * kMs, [&] { PointerGetMode(&Modes[0]); });
  Host::Machine::Get().clock().Schedule(Now() + 15 * kMs, [&] { PointerGetMode(&Modes[1]); });
  Enter(30);
  ASSERT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 0, &Length, &Text), EFI_SUCCESS);
  PointerGetMode(&Modes[2]);
  EXPECT_EQ(Modes[0], POINTER_MODE_TOUCH_OFF);
  EXPECT_EQ(Modes[1], POINTER_MODE_TOUCH_OFF);
  EXPECT_EQ(Modes[2], POINTER_MODE_TOUCH_ON);
  EXPECT_STREQ(mDialogSteps, "UKIATBI");
  FreePool(Text);
  ListControl Layouts(2);
  Esc(5);
  InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, Layouts.List(), &Length, &Text);
  EXPECT_STREQ(mDialogSteps, "UKIATBI");
  // EnterPassword: no drain, no beep, the caller's TPL: a key typed before
  // it opened is its first character.
  UINT32 Beeps = Alert->AlertBeeps;
  Con->QueueKey(Now(), 0, u'k');
  EFI_TPL Seen = 0;
  Host::Machine::Get().clock().Schedule(Now() + 5 * kMs, [&] { Seen = Core->CurrentTpl(); });
  Enter(10);
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(EnterPassword(nullptr, 0, &Length, &Text), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  EXPECT_STREQ(mDialogSteps, "UII");
  EXPECT_EQ(Seen, TPL_CALLBACK);
  EXPECT_EQ(Alert->AlertBeeps, Beeps);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"k");
  FreePool(Text);
  EXPECT_FALSE(mPointerActive);
  EXPECT_EQ(mBrowserTickEvent, nullptr);
}

TEST_F(InputDialogTest, TextEnterPasswordGivesTheUiFlagBack) {
  Text();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  for (BOOLEAN Caller : {FALSE, TRUE}) {
    LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, Caller);
    Key(5, 0, u'p');
    Enter(10);
    ASSERT_EQ(EnterPassword(const_cast<CHAR16 *>(u"Password"), 0, &Length, &Text), EFI_SUCCESS);
    EXPECT_EQ(UiActive(), bool(Caller));
    FreePool(Text);
  }
}

TEST_F(InputDialogTest, BadListsAreRefusedBeforeTheDialogOpens) {
  Start();
  UINT16 Length = 3;
  CHAR16 *Text = nullptr;
  ListControl Empty(0);
  ListControl Two(2);
  Two.Control.Selected = 2;
  LIST_CONTROL **NoList = nullptr;
  LIST_CONTROL *NoControl = nullptr;
  for (LIST_CONTROL **List : {Empty.List(), Two.List(), NoList, &NoControl}) {
    Con->QueueKey(Now(), 0, u'x');
    EXPECT_EQ(InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, List, &Length, &Text), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Con->PendingKeys(), 1u);  // not even the drain ran
    EFI_INPUT_KEY Drop;
    gST->ConIn->ReadKeyStroke(gST->ConIn, &Drop);
  }
  EXPECT_EQ(Length, 3u);
  EXPECT_FALSE(UiActive());
  EXPECT_EQ(InputText(nullptr, nullptr, nullptr, FALSE, 0, nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnterPassword(nullptr, 0, &Length, nullptr), EFI_INVALID_PARAMETER);
}

TEST(ClampScrollWindow, KeepsTheSelectedItemInTheWindow) {
  struct {
    UINT16 First, Last, Rows, Count, Selected;
    UINT16 WantFirst, WantLast, WantRows;
  } Cases[] = {
      {0, 19, 20, 30, 0, 0, 19, 20},    // inside: nothing changes
      {0, 19, 20, 30, 25, 6, 25, 20},   // below: the window ends on it
      {10, 29, 20, 30, 3, 3, 22, 20},   // above: the window starts on it
      {10, 29, 20, 30, 29, 10, 29, 20},
      {5, 14, 10, 12, 2, 2, 11, 10},    // above, near the end: clamped to the list
      {0, 19, 20, 5, 4, 0, 19, 5},      // rows cut to the count; 4 is inside
      {0, 1, 20, 5, 4, 0, 4, 5},        // rows >= selected + 1: from 0
      {3, 4, 20, 5, 1, 0, 4, 5},        // rows >= count: from 0
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.First << ".." << C.Last << " sel " << C.Selected);
    UINT16 First = C.First, Last = C.Last, Rows = C.Rows;
    ClampScrollWindow(&First, &Last, &Rows, C.Count, C.Selected);
    EXPECT_EQ(First, C.WantFirst);
    EXPECT_EQ(Last, C.WantLast);
    EXPECT_EQ(Rows, C.WantRows);
  }
}

TEST(InputBuffers, LimitsOfTheCountAndOfMaxLength) {
  // Stand-alone: the buffers come from a host pool here.
  CHAR16 *Typed = new CHAR16[INPUT_BUFFER_CHARS]();
  CHAR16 *Stars = new CHAR16[INPUT_BUFFER_CHARS]();
  INPUT_BUFFERS B = {Typed, Stars, 0};
  UINTN Taken = 0;
  while (InputBufferAppend(&B, u'x', 0)) ++Taken;
  EXPECT_EQ(Taken, INPUT_COUNT_LIMIT);
  EXPECT_EQ(Typed[INPUT_COUNT_LIMIT], 0);  // still terminated
  EXPECT_EQ(Stars[INPUT_COUNT_LIMIT - 1], u'*');
  EXPECT_TRUE(InputBufferRemove(&B));
  EXPECT_EQ(Stars[INPUT_COUNT_LIMIT - 1], 0);
  B.Count = 0;
  Taken = 0;
  while (InputBufferAppend(&B, u'y', 8)) ++Taken;
  EXPECT_EQ(Taken, 8u);
  delete[] Typed;
  delete[] Stars;
}

TEST_F(InputDialogTest, DropDownPicturesAndTheBoxLayout) {
  Start();
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  ListControl Thirty(30);
  BLT_IMAGE *Popup = nullptr;
  BLT_IMAGE *Box = BuildDropDownImages(Thirty.Control.Items, &Popup, 25, 30, 20, 6, 25);
  ASSERT_NE(Box, nullptr);
  ASSERT_NE(Popup, nullptr);
  BLT_IMAGE *Normal = nullptr;
  BLT_IMAGE *Selected = nullptr;
  ASSERT_EQ(BuildListRowImages(Thirty.Control.Items, 30, 0, 29, &Normal, &Selected), EFI_SUCCESS);
  const UINT32 Row = Normal[0].Height, Wr = Normal[0].Width;
  // Twenty rows, item 25 the last one and in its selected look.
  EXPECT_EQ(Popup->Height, 20 * Row);
  EXPECT_EQ(Popup->Width, Wr);
  EXPECT_EQ(Pixel(*Popup, 0, 19 * Row), Pixel(Selected[25], 0, 0));
  EXPECT_EQ(Pixel(*Popup, 0, 0), Pixel(Normal[6], 0, 0));
  // Rows are filled with the buttons' own colour (left column, middle row).
  const BLT_IMAGE &Button = mScreen->ButtonPicture, &ButtonSelected = mScreen->ButtonSelectedPicture;
  EXPECT_EQ(Pixel(Normal[0], 0, 0), Pixel(Button, 0, Button.Height / 2));
  EXPECT_EQ(Pixel(Selected[0], 0, 0), Pixel(ButtonSelected, 0, ButtonSelected.Height / 2));
  EXPECT_NE(Pixel(Normal[0], 0, 0), Pixel(Selected[0], 0, 0));
  // The box: a row + 2 tall, the row + 14 wide, the ends at both sides,
  // the arrow at (2, Wr).
  EXPECT_EQ(Box->Height, Row + 2);
  EXPECT_EQ(Box->Width, Wr + DROP_DOWN_BOX_PAD);
  EXPECT_EQ(Pixel(*Box, 0, 2), DROP_DOWN_BORDER);
  EXPECT_EQ(Pixel(*Box, 0, 0), 0u);
  EXPECT_EQ(Pixel(*Box, Box->Width - 1, 2), DROP_DOWN_BORDER);
  EXPECT_EQ(Pixel(*Box, Wr + 5, 2 + 4), DROP_DOWN_BORDER);  // the arrow's tip
  FreeListRowImages(&Normal, 30);
  FreeListRowImages(&Selected, 30);
  FreePicture(&Box);
  FreePicture(&Popup);
  // The right end darkens two rows before the left one; mirror otherwise.
  for (UINT32 R = 0; R < DROP_DOWN_END_HEIGHT; ++R) {
    for (UINT32 C = 1; C < DROP_DOWN_END_WIDTH; ++C) {
      EXPECT_EQ(mDropDownRightEnd[R * 5 + C], mDropDownLeftEnd[R * 5 + 4 - C]) << R << "," << C;
    }
    if (R >= 1 && R <= 19) EXPECT_EQ(mDropDownRightEnd[R * 5], mDropDownLeftEnd[(R + 2) * 5 + 4]) << R;
  }
  // Bad input gives no box.
  BLT_IMAGE *Given = nullptr;
  EXPECT_EQ(BuildDropDownImages(nullptr, &Given, 0, 3, 0, 0, 0), nullptr);
  EXPECT_EQ(BuildDropDownImages(Thirty.Control.Items, &Given, 30, 30, 0, 0, 0), nullptr);
  EXPECT_EQ(BuildDropDownImages(Thirty.Control.Items, &Given, 0, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(Given, nullptr);
}

TEST_F(InputDialogTest, TabOpensTheDropDownAndTheChoiceIsReported) {
  Start();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  ListControl Thirty(30);
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  // The expected look of the open list at item 25: rows 6 to 25.
  BLT_IMAGE *Expected = nullptr;
  BLT_IMAGE *Box = BuildDropDownImages(Thirty.Control.Items, &Expected, 25, 30, 20, 6, 25);
  FreePicture(&Box);
  ASSERT_NE(Expected, nullptr);
  // Type, open the list with TAB, 25 times DOWN, Enter, then Enter in the field.
  UINT64 T = Type(0, u"de");
  Key(T += 10, 0, kTab);
  for (int K = 0; K < 25; ++K) Key(T += 10, kDown);
  std::vector<UINT32> Shown;
  UINT32 PopupRow = 0;
  At(T + 5, [&] {
    Shown.assign(Con->FrameBuffer(), Con->FrameBuffer() + size_t(Con->Width()) * Con->Height());
  });
  Enter(T += 10);
  Enter(T += 20);
  ASSERT_EQ(InputTextWithList(const_cast<CHAR16 *>(u"Layout"), nullptr, nullptr, FALSE, 0, Thirty.List(), &Length,
                              &Text),
            EFI_SUCCESS);
  EXPECT_EQ(Answer(Text), u"de");
  ASSERT_EQ(ListControl::Chosen.size(), 1u);
  EXPECT_EQ(ListControl::Chosen[0], 525u);
  EXPECT_EQ(Thirty.Control.Selected, 25u);
  // The open list stood at column 310 and showed rows 6 to 25.
  ASSERT_FALSE(Shown.empty());
  bool Found = false;
  for (UINT32 Y = DIALOG_BAND_TOP; Y + Expected->Height <= SCREEN_HEIGHT && !Found; ++Y) {
    bool Same = true;
    for (UINT32 R = 0; R < Expected->Height && Same; R += 7)
      for (UINT32 C = 0; C < Expected->Width && Same; C += 3)
        Same = (Shown[size_t(Y + R) * SCREEN_WIDTH + INPUT_LIST_POPUP_X + C] & 0xFFFFFF) ==
               (Pixel(*Expected, C, R) & 0xFFFFFF);
    if (Same) {
      Found = true;
      PopupRow = Y;
    }
  }
  EXPECT_TRUE(Found);
  EXPECT_GE(PopupRow, UINT32(DIALOG_BAND_TOP));
  FreePicture(&Expected);
  // ESC in the list keeps the choice (reported again); UP moves within it.
  Key(5, 0, kTab);
  Key(15, kUp);
  Esc(25);
  Enter(45);
  ASSERT_EQ(InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, Thirty.List(), &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(ListControl::Chosen.back(), 525u);
  EXPECT_EQ(Thirty.Control.Selected, 25u);
  // Without OnSelect, Selected stays.
  ListControl Quiet(5, false);
  Key(5, 0, kTab);
  Key(15, kDown);
  Enter(25);
  Enter(45);
  ASSERT_EQ(InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, Quiet.List(), &Length, &Text), EFI_SUCCESS);
  EXPECT_EQ(Quiet.Control.Selected, 0u);
  EXPECT_FALSE(mPointerActive);
}

TEST_F(InputDialogTest, ClickOnTheBoxOpensTheListAndAClickTakesARow) {
  Start();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  ListControl Three(3);
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  BLT_IMAGE *Popup = nullptr;
  BLT_IMAGE *Box = BuildDropDownImages(Three.Control.Items, &Popup, 0, 3, 0, 0, 0);
  ASSERT_NE(Box, nullptr);
  const UINT32 RowHeight = Popup->Height / 3;
  FreePicture(&Box);
  FreePicture(&Popup);
  // Where the dialog puts the box: find it on the screen once drawn.
  UINT32 BoxRow = 0;
  At(5, [&] {
    for (UINT32 Y = DIALOG_BAND_TOP; Y < 720 && BoxRow == 0; ++Y)
      if ((Con->Pixel(INPUT_LIST_BOX_X + 2, Y) & 0xFFFFFF) == (DROP_DOWN_BORDER & 0xFFFFFF)) BoxRow = Y;
  });
  Esc(10);
  InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, Three.List(), &Length, &Text);
  ASSERT_NE(BoxRow, 0u);
  // The mouse moves 8 pixels per unit: a point inside the box, then inside
  // the third row of the opened list (which opens at the box's row).
  INT32 X = (INPUT_LIST_POPUP_X + 16) / 8 * 8;
  INT32 Y1 = INT32(BoxRow + 7) / 8 * 8;
  INT32 Y3 = INT32(BoxRow + 2 * RowHeight + 7) / 8 * 8;
  ASSERT_LT(UINT32(Y1), BoxRow + RowHeight);
  ASSERT_LT(UINT32(Y3), BoxRow + 3 * RowHeight - 5);
  mPointerEvent = {};
  MouseTo(10, X, Y1, true);
  Mouse(20, 0, 0, false);  // the click opens the list
  Mouse(40, 0, (Y3 - Y1) * INT32(MouseResolution()) / 8, true);
  Mouse(60, 0, 0, false);  // the click takes the third row
  Enter(100);
  ASSERT_EQ(InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, Three.List(), &Length, &Text), EFI_SUCCESS);
  ASSERT_EQ(ListControl::Chosen.size(), 1u);
  EXPECT_EQ(ListControl::Chosen[0], 502u);
  EXPECT_EQ(Three.Control.Selected, 2u);
}
