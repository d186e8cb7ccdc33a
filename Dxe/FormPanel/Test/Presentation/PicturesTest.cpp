// The pictures built into the driver: each has the size and depth the
// screen layout cuts it by; and the browser's string package added at entry.
#include "PresentationFixture.h"

#include <Library/HiiLib.h>
#include <Library/UiSupportLib.h>

// Checks the built-in pictures from their raw bytes: each asset's bitmap header is read field by
// field and compared with a table row. A second test runs the driver's entry point, then looks the
// same string up through HII by language and through the browser's own getter. Entry has to run
// before those lookups, since it adds the package list they search.
EFI_STATUS EFIAPI SetupBrowserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

TEST(FormPanelPictures, EveryPictureHasItsSizeAndDepth) {
  struct {
    PICTURE_ID Id;
    INT32 Width, Height;
    UINT16 Bits;
  } Table[] = {
      {PICTURE_BACKGROUND, 1024, 768, 24}, {PICTURE_BUTTONS, 33, 23, 24},     {PICTURE_TAB, 235, 41, 24},
      {PICTURE_INPUT_BOX, 14, 22, 24},     {PICTURE_BAR_FILL, 7, 9, 24},      {PICTURE_BAR_TRACK, 7, 9, 4},
      {PICTURE_MARKERS, 15, 48, 24},       {PICTURE_MARKERS_ALPHA, 15, 48, 4}, {PICTURE_LINK, 19, 19, 24},
      {PICTURE_LINK_HIGHLIGHT, 19, 19, 24}, {PICTURE_ARROWS, 15, 16, 1},      {PICTURE_ARROWS_MASK, 15, 16, 1},
      {PICTURE_CHECK_BOXES, 15, 45, 24},   {PICTURE_SMALL_BUTTONS, 14, 72, 24},
  };
  // A picture id added without a row here stops the build instead of going untested.
  static_assert(sizeof(Table) / sizeof(Table[0]) == PICTURE_COUNT, "every picture is listed");
  for (const auto &Row : Table) {
    SCOPED_TRACE(Row.Id);
    PICTURE_ASSET A = GetPictureAsset(Row.Id);
    ASSERT_NE(A.Data, nullptr);
    // 54 bytes are the 14-byte file header plus the 40-byte info header. The reads below end at
    // byte 33, so a shorter asset must stop the test here.
    ASSERT_GE(A.Size, 54u);
    INT32 Width, Height;
    UINT16 Bits;
    UINT32 Compression, FileSize;
    // Copied with memcpy because a four-byte field at offset 2 is not aligned for a direct read.
    std::memcpy(&FileSize, A.Data + 2, 4);
    std::memcpy(&Width, A.Data + 18, 4);
    std::memcpy(&Height, A.Data + 22, 4);
    std::memcpy(&Bits, A.Data + 28, 2);
    std::memcpy(&Compression, A.Data + 30, 4);
    EXPECT_EQ(A.Data[0], 'B');
    EXPECT_EQ(A.Data[1], 'M');
    EXPECT_EQ(FileSize, A.Size);
    EXPECT_EQ(Width, Row.Width);
    EXPECT_EQ(Height, Row.Height);  // positive: bottom-up
    EXPECT_EQ(Bits, Row.Bits);
    EXPECT_EQ(Compression, 0u);
  }
}

TEST_F(PresentationTest, EntryAddsTheBrowserStringsInEveryLanguage) {
  ASSERT_EQ(SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(&gFormBrowserStringsPackageListGuid);
  ASSERT_NE(Handles, nullptr);
  ASSERT_NE(Handles[0], nullptr);
  for (const char *Language : {"en-US", "de-DE", "ru-RU", "ja-JA", "zh-CN", "zh-TW"}) {
    SCOPED_TRACE(Language);
    CHAR16 *Esc = HiiGetString(Handles[0], 2, Language);
    ASSERT_NE(Esc, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Esc)), u"Esc");
    FreePool(Esc);
  }
  FreePool(Handles);
  // The language is set after entry, so the getter has to follow the current PlatformLang rather
  // than the one present when the strings were added.
  SetLanguage("fr-FR");
  CHAR16 *Esc = GetBrowserEscString();
  ASSERT_NE(Esc, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Esc)), u"Échap");
  FreePool(Esc);
}
