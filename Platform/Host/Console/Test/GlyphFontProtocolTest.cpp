// The platform's glyph font protocol as the browser reads it: two pointers,
// the four-byte header, glyph records by code, the Code 0 record at the end.
#include "GlyphRun.h"

#include <Console.h>
#include <Machine.h>

#include <QxConsoleTestGlyphFont.h>
#include "../../../../Tools/FontGenerator/GlyphFontBlob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace Host;
using namespace GlyphRunTest;

namespace {

struct GlyphFontFixture : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
  }
  void TearDown() override { Core.reset(); }
  static std::vector<uint8_t> ShippedBlob() {
    return std::vector<uint8_t>(QxConsoleTestGlyphFont, QxConsoleTestGlyphFont + QxConsoleTestGlyphFont_SIZE);
  }
  GLYPH_FONT_PROTOCOL *Located() {
    VOID *Interface = nullptr;
    if (Core->BootServices()->LocateProtocol(&gGlyphFontProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) return nullptr;
    return static_cast<GLYPH_FONT_PROTOCOL *>(Interface);
  }
  std::unique_ptr<DxeCore> Core;
};

void Append(std::vector<uint8_t> &Blob, const void *Bytes, size_t Size) {
  const size_t At = Blob.size();
  Blob.resize(At + Size);
  if (Size != 0) std::memcpy(Blob.data() + At, Bytes, Size);
}

// A small blob: header, metrics, the glyphs given, the Code 0 record.
std::vector<uint8_t> TinyBlob(const std::vector<std::pair<QX_GLYPH_FONT_BLOB_GLYPH, std::vector<uint8_t>>> &Glyphs) {
  std::vector<uint8_t> Blob(sizeof(QX_GLYPH_FONT_BLOB_HEADER));
  const QX_GLYPH_FONT_BLOB_METRICS M{16, 20, -1, -4};
  Append(Blob, &M, sizeof(M));
  for (const auto &[G, Bits] : Glyphs) {
    Append(Blob, &G, sizeof(G));
    Append(Blob, Bits.data(), Bits.size());
  }
  Blob.resize(Blob.size() + sizeof(QX_GLYPH_FONT_BLOB_GLYPH), 0);
  const QX_GLYPH_FONT_BLOB_HEADER H{QX_GLYPH_FONT_BLOB_SIGNATURE, uint32_t(Blob.size()),
                                    sizeof(QX_GLYPH_FONT_BLOB_HEADER), sizeof(QX_GLYPH_FONT_BLOB_HEADER) + sizeof(M),
                                    uint32_t(Glyphs.size())};
  std::memcpy(Blob.data(), &H, sizeof(H));
  return Blob;
}

std::vector<uint8_t> TinyBlob() {
  // 'A': 3 pixels wide, 2 rows; 'B': an odd-sized record right after it.
  return TinyBlob({{{u'A', 5, 3, 2, 0, 1}, {0xA0, 0xE0}}, {{u'B', 6, 9, 1, -1, 0}, {0xFF, 0x80}}});
}

}  // namespace

TEST_F(GlyphFontFixture, BrowserReadsTwoPointersHeaderGlyphsAndTerminator) {
  GlyphFontInstall Installed = InstallGlyphFont(*Core, ShippedBlob());
  GLYPH_FONT_PROTOCOL *Font = Located();
  ASSERT_NE(Font, nullptr);
  EXPECT_EQ(Font, Installed.Protocol);
  // The browser takes the protocol as two raw pointers: glyph list first, header second.
  VOID *const *Raw = reinterpret_cast<VOID *const *>(Font);
  EXPECT_EQ(Raw[0], static_cast<VOID *>(Font->Glyphs));
  EXPECT_EQ(Raw[1], static_cast<VOID *>(Font->Header));
  // Both point into the arena copy, not at the build's embedded bytes.
  EXPECT_NE(static_cast<const VOID *>(Font->Header), static_cast<const VOID *>(QxConsoleTestGlyphFont));
  EXPECT_LT(uintptr_t(Font->Glyphs), uintptr_t(1) << 32);

  EXPECT_EQ(Font->Header->Height, 72);
  EXPECT_EQ(Font->Header->BaselineOffset, -14);
  EXPECT_EQ(Font->Header->DefaultAdvance, 24);
  EXPECT_LE(Font->Header->MinBearing, 0);

  GlyphIndex Index = BuildIndex(*Font, QxConsoleTestGlyphFont_SIZE);
  ASSERT_NE(Index.Terminator, nullptr) << "no Code 0 record";
  EXPECT_EQ(Index.Records, Installed.GlyphCount);
  const UINT8 *Zero = reinterpret_cast<const UINT8 *>(Index.Terminator);
  for (size_t K = 0; K < sizeof(GLYPH_RECORD); ++K) EXPECT_EQ(Zero[K], 0) << "terminator byte " << K;
  // The terminator is the copy's last record: nothing of the list lies beyond the blob.
  EXPECT_EQ(Zero + sizeof(GLYPH_RECORD),
            reinterpret_cast<const UINT8 *>(Font->Header) - sizeof(QX_GLYPH_FONT_BLOB_HEADER) +
                QxConsoleTestGlyphFont_SIZE);

  const int Baseline = Font->Header->Height + Font->Header->BaselineOffset;
  for (char16_t Code : {u'A', u'\u0416' /* Zhe */, u'\u4E2D' /* middle */}) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << unsigned(Code));
    const GLYPH_RECORD *G = Index.ByCode[Code];
    ASSERT_NE(G, nullptr);
    EXPECT_EQ(UINT16(G->Code), Code);  // a copy: the record sits at an odd address
    EXPECT_GT(G->Width, 0);
    EXPECT_GE(G->Advance, G->Width + Font->Header->MinBearing);
    const int Top = Baseline - G->OffsetY - G->Rows;
    EXPECT_GE(Top, 0);
    EXPECT_LE(Top + G->Rows, int(Font->Header->Height));
    size_t Ink = 0;
    for (size_t K = 0; K < RecordBytes(G) - sizeof(GLYPH_RECORD); ++K) Ink += Bits(G)[K] != 0;
    EXPECT_GT(Ink, 0u);
  }
  // Letters stand on the baseline; the ideograph is a cell of the 56-pixel em.
  EXPECT_EQ(Index.ByCode[u'A']->OffsetY, 0);
  EXPECT_EQ(Index.ByCode[u'\u0416']->OffsetY, 0);
  EXPECT_EQ(Index.ByCode[u'\u4E2D']->Advance, 56);
  // 'A' and 'Ж' both reach cap height: about the same number of rows.
  EXPECT_NEAR(Index.ByCode[u'A']->Rows, Index.ByCode[u'\u0416']->Rows, 2);
}

// The protocol's pointers lead into the install's own copy: the caller's
// buffer may go away, and equal codes give equal bits.
TEST_F(GlyphFontFixture, TheFontOutlivesTheCallersBlob) {
  GLYPH_FONT_PROTOCOL *Font;
  {
    std::vector<uint8_t> Blob = TinyBlob();
    Font = InstallGlyphFont(*Core, Blob).Protocol;
    std::fill(Blob.begin(), Blob.end(), 0xCC);
  }
  EXPECT_EQ(Font->Header->DefaultAdvance, 16);
  EXPECT_EQ(Font->Header->Height, 20);
  EXPECT_EQ(Font->Header->MinBearing, -1);
  EXPECT_EQ(Font->Header->BaselineOffset, -4);
  GlyphIndex Index = BuildIndex(*Font, 64);
  ASSERT_EQ(Index.Records, 2u);
  ASSERT_NE(Index.Terminator, nullptr);
  const GLYPH_RECORD *A = Index.ByCode[u'A'], *B = Index.ByCode[u'B'];
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(Bits(A)[0], 0xA0);
  EXPECT_EQ(Bits(A)[1], 0xE0);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(B), reinterpret_cast<const UINT8 *>(A) + 7 + 2);
  EXPECT_EQ(B->OffsetX, -1);
  EXPECT_EQ(Bits(B)[1], 0x80);
}

// Malformed blobs are refused before anything is installed.
TEST_F(GlyphFontFixture, MalformedBlobsAreRefusedAndInstallNothing) {
  struct Case {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
  } Cases[] = {
      {"shorter than its header", [](auto &B) { B.resize(10); }},
      {"bad signature", [](auto &B) { B[0] ^= 1; }},
      {"size field disagrees", [](auto &B) { B.push_back(0); }},
      {"font header past the end", [](auto &B) { uint32_t V = uint32_t(B.size() - 2); std::memcpy(&B[8], &V, 4); }},
      {"glyph list offset past the end", [](auto &B) { uint32_t V = uint32_t(B.size() + 100); std::memcpy(&B[12], &V, 4); }},
      {"no terminator", [](auto &B) {
         B.resize(B.size() - 7);
         uint32_t V = uint32_t(B.size());
         std::memcpy(&B[4], &V, 4);
       }},
      {"bitmap runs past the end", [](auto &B) {
         B[sizeof(QX_GLYPH_FONT_BLOB_HEADER) + 4 + 4] = 200;  // 'A' claims 200 rows
       }},
      {"glyph count disagrees", [](auto &B) { B[16] = 3; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> Blob = TinyBlob();
    C.Break(Blob);
    EXPECT_THROW(InstallGlyphFont(*Core, Blob), std::runtime_error);
    EXPECT_EQ(Located(), nullptr);
  }
  EXPECT_NO_THROW(InstallGlyphFont(*Core, TinyBlob()));
  EXPECT_NE(Located(), nullptr);
}

// The browser's layout over the platform font: width from the advances plus
// twice the bearing, a solid DefaultAdvance box for a code the font lacks.
TEST_F(GlyphFontFixture, LayoutWidthsAndTheMissingGlyphBox) {
  GLYPH_FONT_PROTOCOL *Font = InstallGlyphFont(*Core, ShippedBlob()).Protocol;
  GlyphIndex Index = BuildIndex(*Font, QxConsoleTestGlyphFont_SIZE);
  const int Bearing = -Index.Header.MinBearing;
  GlyphLine Ab = Layout(Index, u"AB");
  EXPECT_EQ(Ab.Width, UINT32(2 * Bearing + Index.ByCode[u'A']->Advance + Index.ByCode[u'B']->Advance));
  EXPECT_EQ(Ab.Height, 72u);
  EXPECT_TRUE(Ab.Missing.empty());
  EXPECT_EQ(Layout(Index, u"").Width, 0u);

  // U+E000 (private use) is not in the font: a box 24 wide and 72 tall.
  ASSERT_EQ(Index.ByCode[0xE000], nullptr);
  GlyphLine Box = Layout(Index, u"\uE000");
  ASSERT_EQ(Box.Missing.size(), 1u);
  Picture P = Reduce(Box, 4, {0, 0, 0, 0}, {255, 255, 255, 0});
  EXPECT_EQ(P.Height, 18u);
  // Every full block inside the box is fully set; nothing outside it is.
  for (UINT32 Y = 0; Y < P.Height; ++Y)
    for (UINT32 X = 0; X < P.Width; ++X) {
      const UINT32 Left = X * 4, Right = X * 4 + 3;
      const bool Inside = Left >= UINT32(Bearing) && Right < UINT32(Bearing) + 24;
      const bool Outside = Right < UINT32(Bearing) || Left >= UINT32(Bearing) + 24;
      if (Inside) EXPECT_EQ(P.Pixels[Y * P.Width + X].Red, 0) << X << "," << Y;
      if (Outside) EXPECT_EQ(P.Pixels[Y * P.Width + X].Red, 255) << X << "," << Y;
    }
}
