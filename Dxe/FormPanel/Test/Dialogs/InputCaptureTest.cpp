// Captures of the input dialogs under QX_CAPTURE_DIR (PNG at 1024x768, and
// the 80x25 text screen as PNG and text): InputText with a header picture,
// hidden input, EnterPassword's white field, the list input with its
// drop-down closed, open, and scrolled.
#include "DialogFixture.h"

#include "InputDialog.h"

#include <filesystem>

namespace {

struct InputCaptureTest : DialogTest {
  // Must be called before the dialog, which blocks: the clock runs the callback during the
  // dialog's wait. Name is captured by value because the callback outlives this call.
  void CaptureAt(UINT64 AtMs, const std::string &Name) {
    Host::Machine::Get().clock().Schedule(Now() + AtMs * kMs, [this, Name] {
      std::filesystem::create_directories(QX_CAPTURE_DIR);
      std::filesystem::path File = std::filesystem::path(QX_CAPTURE_DIR) / Name;
      Con->SavePng(File.string() + ".png");
      if (!Con->Config().Graphics) Con->SaveText(File.string() + ".txt");
    });
  }
  // The time advances before each key, so ten characters from 0 arrive at 5 to 50 ms and 50 is
  // returned. Callers place the capture and the ending key relative to that.
  UINT64 Type(UINT64 AfterMs, const std::u16string &Text) {
    for (char16_t C : Text) Key(AfterMs += 5, 0, C);
    return AfterMs;
  }
  // A 60 x 200 picture: a blue band with a lighter stripe.
  BLT_IMAGE *Picture() {
    // Static, like Image below, because the returned pointer must stay valid while the dialog
    // draws; another call rewrites the same picture.
    static std::vector<UINT32> Pixels(60 * 200);
    for (UINT32 Y = 0; Y < 60; ++Y)
      for (UINT32 X = 0; X < 200; ++X)
        Pixels[Y * 200 + X] = (Y >= 26 && Y < 34) ? 0xFFFFFFFFu : BLT_PIXEL(0xFF, 0x00, 0x60 + Y, 0xC0 + X / 4);
    static BLT_IMAGE Image;
    Image = {Pixels.data(), 60, 200};
    return &Image;
  }
  // The answer belongs to the caller, and it is null when an input succeeds with an empty field.
  void Drop(CHAR16 *Text) {
    if (Text != nullptr) FreePool(Text);
  }
};

// A list control whose records, pointers and Control refer to the object's own members, so a copy
// would still point into the original. Build it in place and leave Texts unchanged afterwards.
struct Layouts {
  std::vector<std::u16string> Texts;
  std::vector<DIALOG_ITEM> Records;
  std::vector<DIALOG_ITEM *> Pointers;
  std::u16string Label = u"Keyboard layout";
  LIST_CONTROL Control = {};
  LIST_CONTROL *Pointer = &Control;
  // Does nothing, but has to be there: a list without a callback does not store the choice in
  // Selected.
  static VOID EFIAPI OnSelect(UINT64) {}
  explicit Layouts(UINT16 Count) {
    static const char *Names[] = {"English (US)", "English (UK)", "German", "French", "Spanish", "Italian",
                                  "Dutch", "Swedish", "Norwegian", "Danish"};
    for (UINT16 K = 0; K < Count; ++K) {
      // Names repeat after ten with a number added: K = 0 is "English (US)", K = 10 "English (US)
      // 2" and K = 25 "Italian 3".
      std::string Ascii = std::string(Names[K % 10]) + (K >= 10 ? " " + std::to_string(K / 10 + 1) : "");
      Texts.emplace_back(Ascii.begin(), Ascii.end());
    }
    Records.reserve(Count);
    for (UINT16 K = 0; K < Count; ++K) Records.push_back({Texts[K].data(), K});
    for (auto &R : Records) Pointers.push_back(&R);
    Pointers.push_back(nullptr);
    Control.Label = Label.data();
    Control.Items = Pointers.data();
    Control.OnSelect = OnSelect;
  }
  LIST_CONTROL **List() { return &Pointer; }
};

}  // namespace

TEST_F(InputCaptureTest, GraphicsInputs) {
  Start();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  DIALOG_HEADER Header = {DIALOG_HEADER_FORMAT_BLT, DIALOG_PLACEMENT_ABOVE, Picture(), 0};
  Lines Ask({u"Enter the asset tag of this computer.", u"Up to 16 characters."});
  // Ten characters end at T = 50, so the picture is taken at 70 ms, before Enter closes the dialog
  // at 90.
  UINT64 T = Type(0, u"ASSET-0042");
  CaptureAt(T + 20, "InputText");
  Enter(T + 40);
  ASSERT_EQ(InputText(const_cast<CHAR16 *>(u"Asset Tag"), &Header, Ask.List(), FALSE, 16, &Length, &Text),
            EFI_SUCCESS);
  Drop(Text);
  Lines Secret({u"Enter the setup password."});
  T = Type(0, u"hunter2");
  CaptureAt(T + 20, "InputTextMasked");
  Enter(T + 40);
  ASSERT_EQ(InputText(const_cast<CHAR16 *>(u"Setup Password"), nullptr, Secret.List(), TRUE, 0, &Length, &Text),
            EFI_SUCCESS);
  Drop(Text);
  T = Type(0, u"hunter2");
  CaptureAt(T + 20, "EnterPassword");
  Enter(T + 40);
  ASSERT_EQ(EnterPassword(const_cast<CHAR16 *>(u"Enter Power-On Password"), 32, &Length, &Text), EFI_SUCCESS);
  Drop(Text);
  Layouts Thirty(30);
  Lines Pick({u"Type a name and choose the keyboard layout."});
  T = Type(0, u"Office");
  CaptureAt(T + 20, "InputTextWithList");
  // "Office" ends at 30 ms and TAB opens the list at 60. Each capture falls 20 ms after a key and
  // before the next one, so it shows a settled screen.
  Key(T += 30, 0, 0x09);
  CaptureAt(T + 20, "InputTextWithListOpen");
  // From item 0, 25 steps reach item 25. The window holds 20 rows, so it has scrolled to items 6
  // to 25.
  for (int K = 0; K < 25; ++K) Key(T += 40, 0x02);
  CaptureAt(T + 20, "InputTextWithListScrolled");
  // This Enter takes the item and closes the list; the next one ends the dialog.
  Enter(T += 40);
  CaptureAt(T + 20, "InputTextWithListChosen");
  Enter(T += 40);
  ASSERT_EQ(InputTextWithList(const_cast<CHAR16 *>(u"New Profile"), nullptr, Pick.List(), FALSE, 0, Thirty.List(),
                              &Length, &Text),
            EFI_SUCCESS);
  Drop(Text);
  EXPECT_EQ(Thirty.Control.Selected, 25u);
}

TEST_F(InputCaptureTest, TextFrontEndInputs) {
  // Has to come before the local variable Text, which hides the method of that name.
  Text();
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  // The 80x25 screen's rows while the dialog waits for Enter.
  std::vector<std::u16string> Shown;
  auto KeepRowsAt = [&](UINT64 AtMs) {
    // The callback runs after this lambda has returned, so it refers only to Shown and the
    // fixture, which outlive the dialog.
    Host::Machine::Get().clock().Schedule(Now() + AtMs * kMs, [&] {
      Shown.clear();
      for (UINTN R = 0; R < Con->Rows(); ++R) Shown.push_back(Trim(Row(R)));
    });
  };
  auto Holds = [&](const std::u16string &Text) {
    for (const std::u16string &R : Shown) {
      if (R.find(Text) != std::u16string::npos) return true;
    }
    return false;
  };
  Lines Ask({u"Enter the asset tag of this computer."});
  UINT64 T = Type(0, u"ASSET-0042");
  CaptureAt(T + 20, "InputTextText");
  KeepRowsAt(T + 20);
  Enter(T + 40);
  ASSERT_EQ(InputText(const_cast<CHAR16 *>(u"Asset Tag"), nullptr, Ask.List(), FALSE, 16, &Length, &Text),
            EFI_SUCCESS);
  Drop(Text);
  // The title, the question and what was typed.
  ASSERT_FALSE(Shown.empty());
  EXPECT_EQ(Shown[0], u"Asset Tag");
  EXPECT_TRUE(Holds(u"Enter the asset tag of this computer."));
  EXPECT_TRUE(Holds(u"ASSET-0042"));
  T = Type(0, u"hunter2");
  CaptureAt(T + 20, "EnterPasswordText");
  KeepRowsAt(T + 20);
  Enter(T + 40);
  ASSERT_EQ(EnterPassword(const_cast<CHAR16 *>(u"Enter Power-On Password"), 32, &Length, &Text), EFI_SUCCESS);
  Drop(Text);
  // A password shows one asterisk a character, never itself.
  ASSERT_FALSE(Shown.empty());
  // Also proves that the rows were taken again and are not left from the first dialog.
  EXPECT_EQ(Shown[0], u"Enter Power-On Password");
  // Compares a whole trimmed row, so an eighth asterisk or any other character beside the seven
  // would fail.
  EXPECT_TRUE(std::find(Shown.begin(), Shown.end(), std::u16string(7, u'*')) != Shown.end());
  EXPECT_FALSE(Holds(u"hunter2"));
}
