// Bitmap to Blt: each depth and row order converts exactly; a header that
// does not fit its buffer is refused before any pixel is read.
#include "BmpBuilder.h"

#include <DxeCore.h>
#include <Machine.h>

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace BmpTest;

// Runs the bitmap converter on generated pictures and checks exact pixels, refusals and buffer
// handling. The fixture creates a host machine and a DxeCore for each test and publishes the
// core's tables through gBS and gST. Convert lets the converter allocate, checks the reported
// size, copies the pixels out and frees the buffer. The parameterised tests damage a valid picture
// and expect a refusal, while the last tests call the converter directly to control its arguments.
struct BmpTestBase : ::testing::Test {
  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    gBS = Core->BootServices();
    gST = Core->SystemTable();
  }
  void TearDown() override {
    // Both globals come from Core, so they are cleared before it is destroyed.
    gBS = nullptr;
    gST = nullptr;
    Core.reset();
  }
  // Converts into a new pool buffer; the bytes sit in a buffer of exactly
  // their size.
  EFI_STATUS Convert(std::vector<uint8_t> Bytes, std::vector<uint32_t> *Pixels = nullptr, UINTN *H = nullptr,
                     UINTN *W = nullptr) {
    // NULL makes the converter allocate. After a failure it must be NULL again, which the else
    // branch checks.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Blt = nullptr;
    UINTN Size = 0, Height = 0, Width = 0;
    EFI_STATUS S = TranslateBmpToGopBlt(Bytes.data(), Bytes.size(), &Blt, &Size, &Height, &Width);
    if (!EFI_ERROR(S)) {
      EXPECT_EQ(Size, Height * Width * 4);
      // Blue is the lowest byte, so on a little-endian host each pixel reads as 0x00RRGGBB, the
      // form that Sample::Expected returns.
      if (Pixels) Pixels->assign(reinterpret_cast<uint32_t *>(Blt), reinterpret_cast<uint32_t *>(Blt) + Height * Width);
      if (H) *H = Height;
      if (W) *W = Width;
      FreePool(Blt);
    } else {
      EXPECT_EQ(Blt, nullptr);
    }
    return S;
  }
  std::unique_ptr<Host::DxeCore> Core;
};

TEST_F(BmpTestBase, EveryDepthAndRowOrderConvertsExactly) {
  for (Sample &S : Samples()) {
    SCOPED_TRACE(S.Name);
    std::vector<uint32_t> Pixels;
    UINTN H = 0, W = 0;
    ASSERT_EQ(Convert(S.Bytes, &Pixels, &H, &W), EFI_SUCCESS);
    // The dimensions must match before the loops run, because they index Pixels with the expected
    // ones.
    ASSERT_EQ(H, S.Height);
    ASSERT_EQ(W, S.Width);
    // Counting mismatches gives one failure per picture instead of one per pixel.
    size_t Wrong = 0;
    for (uint32_t Y = 0; Y < S.Height; Y++)
      for (uint32_t X = 0; X < S.Width; X++) Wrong += Pixels[Y * S.Width + X] != S.Expected(X, Y);
    EXPECT_EQ(Wrong, 0u);  // top row first, reserved byte 0
  }
}

// ---- lying headers ----

struct LieCase {
  // Becomes part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char *Name;
  std::function<void(std::vector<uint8_t> &)> Lie;
};

// The picture takes 54 + 1024 + 7 * 16 = 1190 bytes, as 13-byte rows are padded to 16. Its indexes
// run up to 12 + 6 = 18.
std::vector<uint8_t> Valid8() { return MakeBmp(13, 7, 8, Palette(256), [](uint32_t X, uint32_t Y) { return X + Y; }); }

// Several values sit just past a limit of the Valid8 picture. Width 17 needs 20-byte rows, 140
// bytes where 112 exist, and height 8 needs 128. A 41-byte information header moves the palette
// end to 1079, past the pixel offset 1078. The cut-short case also sets Size to 0, so that the
// file size check does not refuse it first. With 16 colours, index 18 falls outside the palette.
const LieCase kLies[] = {
    {"shorter_than_headers", [](auto &B) { B.resize(53); }},
    {"not_BM", [](auto &B) { B[1] = 'A'; }},
    {"file_size_past_buffer", [](auto &B) { Header(B).Size = uint32_t(B.size() + 1); }},
    {"info_header_too_small", [](auto &B) { Header(B).HeaderSize = 12; }},
    {"info_header_past_buffer", [](auto &B) { Header(B).HeaderSize = 0xFFFFFFF0u; }},
    {"info_header_over_palette", [](auto &B) { Header(B).HeaderSize = 41; }},
    {"no_planes", [](auto &B) { Header(B).Planes = 0; }},
    {"compressed", [](auto &B) { Header(B).CompressionType = 1; }},
    {"depth_16", [](auto &B) { Header(B).BitPerPixel = 16; }},
    {"depth_32", [](auto &B) { Header(B).BitPerPixel = 32; }},
    {"depth_0", [](auto &B) { Header(B).BitPerPixel = 0; }},
    {"width_0", [](auto &B) { Header(B).PixelWidth = 0; }},
    {"height_0", [](auto &B) { Header(B).PixelHeight = 0; }},
    {"height_most_negative", [](auto &B) { Header(B).PixelHeight = 0x80000000u; }},
    {"width_huge", [](auto &B) { Header(B).PixelWidth = 0x40000000u; }},
    {"height_past_data", [](auto &B) { Header(B).PixelHeight = 8; }},
    {"width_past_data", [](auto &B) { Header(B).PixelWidth = 17; }},
    {"more_colours_than_depth", [](auto &B) { Header(B).NumberOfColors = 257; }},
    {"pixels_inside_palette", [](auto &B) { Header(B).ImageOffset = 54 + 255 * 4; }},
    {"pixels_past_buffer", [](auto &B) { Header(B).ImageOffset = uint32_t(B.size() + 4); }},
    {"pixel_data_cut_short", [](auto &B) { B.resize(B.size() - 1); Header(B).Size = 0; }},
    {"image_size_past_buffer", [](auto &B) { Header(B).ImageSize = Header(B).ImageSize + 1; }},
    {"index_past_short_palette", [](auto &B) { Header(B).NumberOfColors = 16; }},
};

class BmpLieTest : public BmpTestBase, public ::testing::WithParamInterface<LieCase> {};

TEST_P(BmpLieTest, IsRefusedWithoutAllocating) {
  std::vector<uint8_t> B = Valid8();
  // Shows that the picture converts before the change, so the refusal below is due to the lie.
  ASSERT_EQ(Convert(B), EFI_SUCCESS);
  const size_t Live = Core->LiveAllocations().size();
  GetParam().Lie(B);
  EXPECT_EQ(Convert(B), EFI_UNSUPPORTED);
  // The short palette is noticed only while rows are converted, after the output was allocated, so
  // for that case this checks that the buffer was freed again. The other cases fail in the header
  // check, before any allocation.
  EXPECT_EQ(Core->LiveAllocations().size(), Live);
}

INSTANTIATE_TEST_SUITE_P(Headers, BmpLieTest, ::testing::ValuesIn(kLies),
                         [](const ::testing::TestParamInfo<LieCase> &Info) { return Info.param.Name; });

TEST_F(BmpTestBase, LargerHeaderVersionsAndAnUnfilledSizeAreAccepted) {
  // A 124-byte information header moves the palette back by 84 bytes.
  std::vector<uint8_t> B = MakeBmp(2, 2, 24, {}, [](uint32_t X, uint32_t Y) { return 0x102030u * (X + 1) + Y; });
  // The pixels started at 54 and now start at 138, which is 14 + 124.
  B.insert(B.begin() + 54, 84, 0);
  Header(B).HeaderSize = 124;
  Header(B).ImageOffset += 84;
  // A file size of 0 counts as not filled in and passes the check.
  Header(B).Size = 0;
  std::vector<uint32_t> Pixels;
  ASSERT_EQ(Convert(B, &Pixels), EFI_SUCCESS);
  // The top row comes first: 0x102030 times 2 is 0x204060, and the second row adds 1 to each
  // pixel.
  EXPECT_EQ(Pixels, (std::vector<uint32_t>{0x102030, 0x204060, 0x102031, 0x204061}));
}

TEST_F(BmpTestBase, CallersBufferIsUsedWhenLargeEnough) {
  std::vector<uint8_t> B = Samples()[0].Bytes;  // 13 x 7
  // One pixel short: 360 bytes where 364 are needed.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Mine(13 * 7 - 1);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Blt = Mine.data();
  UINTN Size = Mine.size() * 4, H = 0, W = 0;
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), &Blt, &Size, &H, &W), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 13u * 7 * 4);
  EXPECT_EQ(Blt, Mine.data());
  Mine.resize(13 * 7);
  // The resize may have moved the storage, so the pointer is taken again. Size still holds the 364
  // that the refused call reported, which is now the exact capacity.
  Blt = Mine.data();
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), &Blt, &Size, &H, &W), EFI_SUCCESS);
  EXPECT_EQ(Blt, Mine.data());
  EXPECT_EQ(H, 7u);
  EXPECT_EQ(W, 13u);
}

TEST_F(BmpTestBase, MissingArgumentsAndMemory) {
  std::vector<uint8_t> B = Samples()[0].Bytes;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Blt = nullptr;
  UINTN Size = 0, H = 0, W = 0;
  EXPECT_EQ(TranslateBmpToGopBlt(nullptr, B.size(), &Blt, &Size, &H, &W), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), nullptr, &Size, &H, &W), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), &Blt, nullptr, &H, &W), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), &Blt, &Size, nullptr, &W), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), &Blt, &Size, &H, nullptr), EFI_INVALID_PARAMETER);
  // The arguments are valid and Blt is still NULL, so the converter gets as far as its allocation
  // and fails there.
  Core->AllocatePoolFailure.FailNext(1);
  EXPECT_EQ(TranslateBmpToGopBlt(B.data(), B.size(), &Blt, &Size, &H, &W), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Blt, nullptr);
}

}  // namespace
