// One line in each of the fifteen interface languages, laid out from the
// platform font's one-bit glyphs, reduced as the browser reduces titles (by 2)
// and statements (by 4), put on the 1024x768 screen with Blt and captured to
// artifacts/languages-x2.png and artifacts/languages-x4.png for a person to
// read.
#include "GlyphRun.h"

#include <Console.h>
#include <Machine.h>

#include <QxConsoleTestGlyphFont.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace Host;
using namespace GlyphRunTest;

namespace {

struct Sample {
  const char16_t *Language;
  const char16_t *Text;
};

const Sample kSamples[] = {
    {u"en-US", u"Save changes and exit? Press F10 to continue."},
    {u"da-DA", u"Gem ændringer og afslut? Tryk på F10 for at fortsætte."},
    {u"de-DE", u"Änderungen speichern und schließen? Drücken Sie F10."},
    {u"es-ES", u"¿Guardar la configuración y salir? Pulse F10."},
    {u"fi-FI", u"Tallennetaanko muutokset? Jatka painamalla F10."},
    {u"fr-FR", u"Enregistrer les paramètres et quitter ? Appuyez sur F10."},
    {u"it-IT", u"Salvare le modifiche e uscire? Premere F10. È possibile."},
    {u"ja-JA", u"変更を保存して終了しますか？　F10キーを押してください。"},
    {u"nl-BE", u"Wijzigingen opslaan en afsluiten? Druk op F10."},
    {u"no-NO", u"Lagre endringene? Trykk på F10 for å lagre før omstart."},
    {u"pt-PT", u"Guardar as alterações e sair? Prima F10 para continuar."},
    {u"ru-RU", u"Жёсткий диск: сохранить изменения? Нажмите F10."},
    {u"sv-SV", u"Spara ändringarna och avsluta? Tryck på F10 för att fortsätta."},
    {u"zh-CN", u"保存更改并退出吗？请按 F10 键继续。"},
    {u"zh-TW", u"儲存變更並結束嗎？請按 F10 鍵繼續。"},
};

struct LanguageLines : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Con = std::make_unique<Console>(*Core);
    Gop = Con->Gop();
    ASSERT_EQ(Gop->SetMode(Gop, 2), EFI_SUCCESS);
    ASSERT_EQ(Con->Width(), 1024u);
    std::vector<uint8_t> Blob(QxConsoleTestGlyphFont, QxConsoleTestGlyphFont + QxConsoleTestGlyphFont_SIZE);
    Font = InstallGlyphFont(*Core, Blob).Protocol;
    Index = BuildIndex(*Font, Blob.size());
  }
  void TearDown() override {
    Con.reset();
    Core.reset();
  }

  // Draws every sample at Factor, one line each, LineStep pixels apart, and
  // saves the screen. Returns the captured PNG bytes.
  std::vector<uint8_t> DrawAll(UINT32 Factor, UINT32 LineStep, const std::string &Name) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL White{255, 255, 255, 0}, Ink{0x40, 0x20, 0x10, 0};  // dark navy on white
    EXPECT_EQ(Gop->Blt(Gop, &White, EfiBltVideoFill, 0, 0, 0, 0, 1024, 768, 0), EFI_SUCCESS);
    UINT32 Y = 16;
    for (const Sample &S : kSamples) {
      const std::u16string Line = std::u16string(S.Language) + u"  " + S.Text;
      SCOPED_TRACE(testing::Message() << "language " << std::string(S.Language, S.Language + 5) << " factor " << Factor);
      GlyphLine R = Layout(Index, Line);
      for (char16_t C : R.Missing) ADD_FAILURE() << "no glyph for U+" << std::hex << unsigned(C);
      Picture P = Reduce(R, Factor, Ink, White);
      EXPECT_EQ(P.Height, 72u / Factor);
      EXPECT_GT(P.Ink, P.Width) << "a line of text leaves ink";
      // The whole line is on screen, so the capture shows every character.
      EXPECT_LE(16 + P.Width, 1024u);
      EXPECT_LE(Y + P.Height, 768u);
      const UINT32 W = std::min<UINT32>(P.Width, 1024 - 16);
      EXPECT_EQ(Gop->Blt(Gop, P.Pixels.data(), EfiBltBufferToVideo, 0, 0, 16, Y, W, P.Height,
                         P.Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)),
                EFI_SUCCESS);
      // What went out is what the screen holds (0x00RRGGBB).
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Mid = P.Pixels[(P.Height / 2) * P.Width + W / 2];
      EXPECT_EQ(Con->Pixel(16 + W / 2, Y + P.Height / 2), UINT32(Mid.Red) << 16 | UINT32(Mid.Green) << 8 | Mid.Blue);
      Y += LineStep;
    }
    std::filesystem::create_directories("artifacts");
    Con->SavePng(std::filesystem::path("artifacts") / (Name + ".png"));
    std::printf("capture: %s\n", std::filesystem::absolute(std::filesystem::path("artifacts") / (Name + ".png")).c_str());
    return Con->CapturePng();
  }

  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<Console> Con;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  GLYPH_FONT_PROTOCOL *Font = nullptr;
  GlyphIndex Index;
};

}  // namespace

TEST_F(LanguageLines, TitlesReducedByTwo) {
  std::vector<uint8_t> Png = DrawAll(2, 48, "languages-x2");
  EXPECT_EQ(DrawAll(2, 48, "languages-x2"), Png) << "the same screen captures to the same bytes";
}

TEST_F(LanguageLines, StatementsReducedByFour) { DrawAll(4, 28, "languages-x4"); }
