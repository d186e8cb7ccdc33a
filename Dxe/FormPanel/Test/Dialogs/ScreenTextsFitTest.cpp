// Every text of the POST error and hardware-warning screens, of the
// dialogs shown before the boot goes on (the secure-erase page, the
// preboot-authentication message, the Startup Menu and the Boot Menu) and of
// the dialog service's own button, in each of the 15 languages, put
// together as the screens put it together and rendered by the dialog
// service's builders with the platform font: each screen's lines must fit
// the width between the text column and the screen's right edge and the
// band's height, and titles, items and the Esc button their places. In the
// 80x25 front end a POST or warning screen's lines, wrapped into rows, must
// fit the rows below its title without losing a row of text. A translation
// that runs off the screen fails here by its language and line.
#include <Testing/UiDxeMachine.h>

#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Dialog.h"

#include <FormPanelStrings.h>
#include <ScreenTextsFont.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern const UINT8 FitErrorScreensStrings[];
extern const UINT8 FitCoverAlertStrings[];
extern const UINT8 FitFanCheckStrings[];
extern const UINT8 FitThermalNoticeStrings[];
extern const UINT8 FitDriveSanitizerStrings[];
extern const UINT8 FitPrebootAuthStrings[];
extern const UINT8 FitPrebootChooserStrings[];
extern const UINT8 FitDeviceChooserStrings[];
extern const UINT8 FitRemoteBootStrings[];

namespace {

constexpr const char *kLanguages[] = {"en-US", "da-DA", "de-DE", "es-ES", "fi-FI", "fr-FR", "it-IT", "ja-JA",
                                      "nl-BE", "no-NO", "pt-PT", "ru-RU", "sv-SV", "zh-CN", "zh-TW"};
constexpr UINT32 kScreenWidth = 1024;
// A screen carries at most 24 lines (the POST screens' line list).
constexpr size_t kScreenLines = 24;
// The 80x25 front end shows a titled screen's lines on rows 2 to 23.
constexpr UINT32 kTextContentRows = 22;

// One screen as the POST error screens build it: the body, the code lines
// (a warning's code line carries its explanation), the prompt; string ids
// of one package.
struct ScreenTexts {
  const char *Name;
  EFI_STRING_ID Body;
  std::vector<std::vector<EFI_STRING_ID>> CodeLines;  // each: code line, then its explanation (if any)
  EFI_STRING_ID Prompt;
  std::u16string CodeSuffix = u"";  // what the screen adds after the code line
};

struct Package {
  const char *Name;
  const UINT8 *Strings;
  EFI_STRING_ID Title;  // the screen title, 0: none of its own
  std::vector<ScreenTexts> Screens;
};

// The screens of each module. The disk screen merges every code of its
// group, so its longest form has all thirteen code lines.
std::vector<Package> Packages() {
  std::vector<EFI_STRING_ID> Disks;
  for (EFI_STRING_ID Id = 9; Id <= 21; ++Id) Disks.push_back(Id);
  std::vector<std::vector<EFI_STRING_ID>> DiskLines;
  for (EFI_STRING_ID Id : Disks) DiskLines.push_back({Id});
  return {
      {"ErrorScreens",
       FitErrorScreensStrings,
       2,
       {{"real-time clock", 5, {{6}}, 7},
        {"SMART disks", 8, DiskLines, 22},
        {"test timeout", 23, {{24}}, 7},
        {"test prompt", 23, {{25}}, 7},
        {"test halt", 23, {{26}}, 7},
        {"unknown code", 3, {{4}}, 3, u" : f0ffffff"}}},
      {"CoverAlert", FitCoverAlertStrings, 0, {{"cover removed", 2, {{4, 5}}, 3}}},
      {"FanCheck",
       FitFanCheckStrings,
       0,
       {{"CPU fan", 2, {{4, 5}}, 3},
        {"chassis fan", 2, {{6, 7}}, 3},
        {"front chassis fan", 2, {{8, 9}}, 3},
        {"rear chassis fan", 2, {{10, 11}}, 3},
        {"CPU or chassis fan", 2, {{12, 13}}, 3},
        {"fan failure", 2, {{14, 15}}, 3},
        {"power-supply fan", 2, {{16, 17}}, 3},
        {"every fan", 2, {{4, 5}, {6}, {8}, {10}, {12}, {14}, {16}}, 3}}},
      {"ThermalNotice", FitThermalNoticeStrings, 0, {{"system temperature", 2, {{4, 5}}, 3}}},
  };
}

// A text cut into lines as the POST screens cut it: at every LF, the LF
// dropped, a final LF adding an empty line.
void AddLines(const std::u16string &Text, std::vector<std::u16string> &Lines) {
  size_t Start = 0;
  for (size_t At = Text.find(u'\n'); At != std::u16string::npos; At = Text.find(u'\n', Start)) {
    Lines.push_back(Text.substr(Start, At - Start));
    Start = At + 1;
  }
  if (Start < Text.size() || (!Text.empty() && Text.back() == u'\n')) Lines.push_back(Text.substr(Start));
}

struct ScreenTextsFit : ::testing::Test, Host::UiDxeMachine {
  void SetUp() override {
    StartUiConsoles(ScreenTextsFont, ScreenTextsFont_SIZE);
    ASSERT_EQ(SetPlatformLanguage("en-US"), EFI_SUCCESS);
    ASSERT_EQ(SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);  // the layout and the glyph index
    ASSERT_NE(mScreen, nullptr);
  }
  void TearDown() override { ReleaseMachine(); }

  // The string in Language, else in en-US (as the screens fall back).
  static std::u16string Text(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language) {
    CHAR16 *S = HiiGetString(Handle, Id, Language);
    if (S == nullptr) S = HiiGetString(Handle, Id, "en-US");
    std::u16string Out = S != nullptr ? std::u16string(reinterpret_cast<const char16_t *>(S)) : u"";
    if (S != nullptr) FreePool(S);
    return Out;
  }
  static UINT32 Width(BLT_IMAGE *Picture) { return Picture != nullptr ? Picture->Width : 0; }
  // The rows of a row block that hold text, in order.
  static std::vector<std::u16string> TextRows(TEXT_ROWS_RECORD *Block) {
    std::vector<std::u16string> Out;
    for (UINT32 K = 0; K < Block->Count; ++K) {
      std::u16string Row(reinterpret_cast<const char16_t *>(RowOf(Block, K)), DIALOG_ROW_CHARS);
      while (!Row.empty() && Row.back() <= u' ') Row.pop_back();
      if (!Row.empty()) Out.push_back(Row);
    }
    return Out;
  }
  static BOOLEAN Exists(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
    CHAR16 *S = HiiGetString(Handle, Id, "en-US");
    if (S != nullptr) FreePool(S);
    return S != nullptr;
  }
  static UINT32 TitleWidth(const std::u16string &Line) {
    BLT_IMAGE *Picture = BuildTitleImage(reinterpret_cast<const CHAR16 *>(Line.c_str()));
    UINT32 W = Width(Picture);
    FreePicture(&Picture);
    return W;
  }
  // The width of a vertical list holding the one item.
  static UINT32 ItemWidth(const std::u16string &Line) {
    DIALOG_ITEM Item = {const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(Line.c_str())), 0};
    DIALOG_ITEM *Items[] = {&Item, nullptr};
    UINT32 *Positions = nullptr, WindowStart = 0;
    BLT_IMAGE *List = BuildItemListImage(Items, TRUE, 255, DIALOG_MAX_LIST_HEIGHT, &Positions, &WindowStart);
    UINT32 W = Width(List);
    FreePicture(&List);
    if (Positions != nullptr) FreePool(Positions);
    return W;
  }
  static UINT32 LineWidth(const std::u16string &Line) {
    DIALOG_LINE Record = {0, 0, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(Line.c_str()))};
    DIALOG_LINE *List[] = {&Record, nullptr};
    CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
    UINT32 Foreground = Colors->Foreground, Background = Colors->Background;
    BLT_IMAGE *Picture = BuildLinesImage(List, &Foreground, &Background);
    UINT32 W = Width(Picture);
    FreePicture(&Picture);
    return W;
  }
};

}  // namespace

TEST_F(ScreenTextsFit, PostAndWarningScreensFitInEveryLanguage) {
  size_t Checked = 0;
  for (const Package &P : Packages()) {
    EFI_GUID ListGuid = {0x3f6a9d21, 0x7b04, 0x4c85, {0x9e, 0x13, 0x52, 0xa8, 0x0c, 0x6d, 0xe1, UINT8(Checked)}};
    EFI_HII_HANDLE Handle = HiiAddPackages(&ListGuid, nullptr, P.Strings, nullptr);
    ASSERT_NE(Handle, nullptr) << P.Name;
    for (const char *Language : kLanguages) {
      if (P.Title != 0) {
        std::u16string Title = Text(Handle, P.Title, Language);
        BLT_IMAGE *Picture = BuildTitleImage(reinterpret_cast<const CHAR16 *>(Title.c_str()));
        EXPECT_LE(DIALOG_TITLE_X + Width(Picture), kScreenWidth) << P.Name << " " << Language << " title";
        FreePicture(&Picture);
      }
      for (const ScreenTexts &S : P.Screens) {
        std::vector<std::u16string> Lines;
        AddLines(Text(Handle, S.Body, Language), Lines);
        for (const auto &Parts : S.CodeLines) {
          std::u16string CodeLine;
          for (EFI_STRING_ID Id : Parts) CodeLine += Text(Handle, Id, Language);
          CodeLine += S.CodeSuffix;
          AddLines(CodeLine, Lines);
        }
        AddLines(Text(Handle, S.Prompt, Language), Lines);
        EXPECT_LE(Lines.size(), kScreenLines) << P.Name << " " << Language << " " << S.Name;
        UINT32 Height = 0;
        for (const std::u16string &Line : Lines) {
          EXPECT_LE(DIALOG_BAND_X + LineWidth(Line), kScreenWidth)
              << P.Name << " " << Language << " " << S.Name << ": \"" << Host::Utf16ToUtf8(Line) << "\"";
          ++Checked;
        }
        std::vector<DIALOG_LINE> Records;
        Records.reserve(Lines.size());
        std::vector<DIALOG_LINE *> List;
        for (const std::u16string &Line : Lines) {
          Records.push_back({0, 0, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(Line.c_str()))});
          List.push_back(&Records.back());
        }
        List.push_back(nullptr);
        CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
        UINT32 Foreground = Colors->Foreground, Background = Colors->Background;
        BLT_IMAGE *Block = BuildLinesImage(List.data(), &Foreground, &Background);
        Height = Block != nullptr ? Block->Height : 0;
        FreePicture(&Block);
        EXPECT_LE(Height, UINT32(DIALOG_BAND_HEIGHT)) << P.Name << " " << Language << " " << S.Name;
        // 80x25: the rows the lines take below the title, wrapped and with
        // their blank rows closed up where they do not fit.
        TEXT_ROWS_RECORD *Rows = BuildLineRows(List.data());
        ASSERT_NE(Rows, nullptr);
        const std::vector<std::u16string> Wrapped = TextRows(Rows);
        FitRowsToRoom(Rows, kTextContentRows);
        EXPECT_LE(Rows->Count, kTextContentRows) << P.Name << " " << Language << " " << S.Name;
        EXPECT_EQ(TextRows(Rows), Wrapped) << P.Name << " " << Language << " " << S.Name << ": a text row is lost";
        FreePool(Rows);
      }
    }
  }
  EXPECT_GT(Checked, 15u * 30u);
}

// The dialogs shown before the boot goes on, by their string packages:
// the secure-erase page's messages, prompts and buttons and the
// preboot-authentication message are dialog lines; the Startup Menu's and
// the Boot Menu's texts (and the entries other modules add to the Startup
// Menu) are items of a vertical list, but for their titles and the
// language note above the list. Every text is cut at its line feeds.
enum Place { kLine, kTitle, kItem };
struct DialogPackage {
  const char *Name;
  const UINT8 *Strings;
  Place Usual;
  std::vector<std::pair<EFI_STRING_ID, Place>> Others;
};

TEST_F(ScreenTextsFit, DialogTextsFitInEveryLanguage) {
  const DialogPackage Dialogs[] = {
      {"DriveSanitizer", FitDriveSanitizerStrings, kLine, {}},
      {"PrebootAuth", FitPrebootAuthStrings, kLine, {}},
      {"PrebootChooser", FitPrebootChooserStrings, kItem, {{3, kTitle}, {12, kLine}}},  // title, language note
      {"DeviceChooser", FitDeviceChooserStrings, kItem, {{2, kTitle}, {4, kTitle}}},    // the two titles
      {"RemoteBoot", FitRemoteBootStrings, kItem, {}},
  };
  UINT8 Index = 0xF1;
  for (const DialogPackage &D : Dialogs) {
    EFI_GUID ListGuid = {0x3f6a9d21, 0x7b04, 0x4c85, {0x9e, 0x13, 0x52, 0xa8, 0x0c, 0x6d, 0xe1, Index++}};
    EFI_HII_HANDLE Handle = HiiAddPackages(&ListGuid, nullptr, D.Strings, nullptr);
    ASSERT_NE(Handle, nullptr) << D.Name;
    size_t Checked = 0;
    for (EFI_STRING_ID Id = 1; Id < 0x100; ++Id) {
      if (!Exists(Handle, Id)) continue;
      Place Where = D.Usual;
      for (const auto &Other : D.Others) Where = Other.first == Id ? Other.second : Where;
      for (const char *Language : kLanguages) {
        std::vector<std::u16string> Lines;
        AddLines(Text(Handle, Id, Language), Lines);
        for (const std::u16string &Line : Lines) {
          const std::string What = std::string(D.Name) + " string " + std::to_string(Id) + " " + Language + ": \"" +
                                   Host::Utf16ToUtf8(Line) + "\"";
          switch (Where) {
            case kLine: EXPECT_LE(DIALOG_BAND_X + LineWidth(Line), kScreenWidth) << What; break;
            case kTitle: EXPECT_LE(DIALOG_TITLE_X + TitleWidth(Line), kScreenWidth) << What; break;
            case kItem: EXPECT_LE(ItemWidth(Line), UINT32(DIALOG_BAND_WIDTH)) << What; break;
          }
          ++Checked;
        }
      }
    }
    EXPECT_GT(Checked, 15u * 2u) << D.Name;
  }
}

// The dialog service's Esc button stands left of the text column.
TEST_F(ScreenTextsFit, TheEscButtonFitsLeftOfTheTextInEveryLanguage) {
  EFI_GUID ListGuid = {0x3f6a9d21, 0x7b04, 0x4c85, {0x9e, 0x13, 0x52, 0xa8, 0x0c, 0x6d, 0xe1, 0xF0}};
  EFI_HII_HANDLE Handle = HiiAddPackages(&ListGuid, nullptr, FormPanelStrings, nullptr);
  ASSERT_NE(Handle, nullptr);
  for (const char *Language : kLanguages) {
    std::u16string Esc = Text(Handle, STR_FORM_BROWSER_ESC, Language);
    DIALOG_ITEM Item = {const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(Esc.c_str())), 0};
    DIALOG_ITEM *Items[] = {&Item, nullptr};
    UINT32 *Positions = nullptr, WindowStart = 0;
    BLT_IMAGE *Button = BuildItemListImage(Items, TRUE, 255, DIALOG_MAX_LIST_HEIGHT, &Positions, &WindowStart);
    EXPECT_LE(DIALOG_ESC_X + Width(Button), UINT32(DIALOG_BAND_X)) << Language << " \"" << Host::Utf16ToUtf8(Esc) << "\"";
    FreePicture(&Button);
    if (Positions != nullptr) FreePool(Positions);
  }
}
