// The simulated consoles through their protocols, as module code sees them.
#include <Console.h>
#include <Machine.h>

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <functional>
#include <string>

using namespace Host;

namespace {

// Drives the simulated screen, keyboards, pointers and boot logo through their firmware protocols
// and checks the outcome through the Console object. The fixture creates a machine and then a
// core; each of its tests calls Make itself, to choose the configuration, and teardown destroys
// the console before the core it refers to. Time is virtual: queued input can be read once the
// clock has reached its time, moved on by Advance, an event wait or an empty poll. The polling and
// capture tests build machines of their own.
struct ConsoleFixture : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Bs = Core->BootServices();
  }
  void Make(const ConsoleConfig &Config = {}) { Con = std::make_unique<Console>(*Core, Config); }
  void TearDown() override {
    Con.reset();
    Core.reset();
  }
  // Looks the protocol up on the console handle, as a module would, rather than asking Con. EXPECT
  // does not stop the test, so a failed lookup still reaches the return and the caller has to
  // check the pointer.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *GopOfConOut() {
    VOID *I = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Core->SystemTable()->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &I),
              EFI_SUCCESS);
    return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(I);
  }
  void Advance(UINT64 Ns) { Machine::Get().clock().Advance(Ns); }
  std::unique_ptr<DxeCore> Core;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<Console> Con;
};

// Xor and then multiply, wrapping at 64 bits, so the order of the bytes matters as well as their
// values. Empty input still gives a non-empty string: the starting value in decimal.
std::string Fnv(const std::vector<uint8_t> &Bytes) {
  uint64_t H = 1469598103934665603ull;
  for (uint8_t B : Bytes) H = (H ^ B) * 1099511628211ull;
  return std::to_string(H);
}

// The bytes are blue, green, red and reserved, so on a little-endian machine pure red {0, 0, 0xFF,
// 0} reads as 0x00FF0000, the layout Console::Pixel is compared with.
UINT32 Px(EFI_GRAPHICS_OUTPUT_BLT_PIXEL P) {
  UINT32 V;
  std::memcpy(&V, &P, 4);
  return V;
}

}  // namespace

TEST_F(ConsoleFixture, GopModesQueryFailuresAndSetMode) {
  Make();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = GopOfConOut();
  ASSERT_NE(Gop, nullptr);
  ASSERT_EQ(Gop->Mode->MaxMode, 6u);
  // Modes 4 and 5 have the same resolution, so a mode is told apart by its number, not by its
  // size.
  const UINT32 Expected[6][2] = {{640, 480}, {800, 600}, {1024, 768}, {1920, 1080}, {1280, 1024}, {1280, 1024}};
  for (UINT32 M = 0; M < 6; ++M) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    ASSERT_EQ(Gop->QueryMode(Gop, M, &Size, &Info), EFI_SUCCESS);
    EXPECT_EQ(Size, sizeof(*Info));
    EXPECT_EQ(Info->HorizontalResolution, Expected[M][0]);
    EXPECT_EQ(Info->VerticalResolution, Expected[M][1]);
    EXPECT_EQ(Bs->FreePool(Info), EFI_SUCCESS);  // the caller's pool buffer
  }
  UINTN Size;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  EXPECT_EQ(Gop->QueryMode(Gop, 6, &Size, &Info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop->QueryMode(Gop, 0, nullptr, &Info), EFI_INVALID_PARAMETER);
  // Failures are set per mode, with a device error unless a status is given; mode 2 still answers
  // while 1 and 3 fail.
  Con->FailQueryMode(3);
  Con->FailQueryMode(1, EFI_UNSUPPORTED);
  EXPECT_EQ(Gop->QueryMode(Gop, 3, &Size, &Info), EFI_DEVICE_ERROR);
  EXPECT_EQ(Gop->QueryMode(Gop, 1, &Size, &Info), EFI_UNSUPPORTED);
  EXPECT_EQ(Gop->QueryMode(Gop, 2, &Size, &Info), EFI_SUCCESS);
  Bs->FreePool(Info);
  Con->ClearQueryModeFailures();
  EXPECT_EQ(Gop->QueryMode(Gop, 3, &Size, &Info), EFI_SUCCESS);
  Bs->FreePool(Info);

  // A number past the last mode is unsupported here, while QueryMode above calls the same number
  // an invalid parameter.
  EXPECT_EQ(Gop->SetMode(Gop, 6), EFI_UNSUPPORTED);
  ASSERT_EQ(Gop->SetMode(Gop, 2), EFI_SUCCESS);
  EXPECT_EQ(Gop->Mode->Mode, 2u);
  EXPECT_EQ(Gop->Mode->Info->HorizontalResolution, 1024u);
  // The size follows the current mode, 3,145,728 bytes here, although the pages behind it are
  // allocated for the largest mode.
  EXPECT_EQ(Gop->Mode->FrameBufferSize, 1024u * 768 * 4);
  EXPECT_EQ(Gop->Mode->FrameBufferBase, (EFI_PHYSICAL_ADDRESS)(uintptr_t)Con->FrameBuffer());
  EXPECT_LT(Gop->Mode->FrameBufferBase, 0x100000000ull);  // arena memory, below 4 GB
}

TEST_F(ConsoleFixture, BltAllFourOperationsAndBounds) {
  Make();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = GopOfConOut();
  ASSERT_EQ(Gop->SetMode(Gop, 0), EFI_SUCCESS);  // 640x480
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Red{0, 0, 0xFF, 0};
  // Fills columns 10 to 13 and rows 20 to 22. The checks take both extreme corners and then the
  // first pixel beyond the right and bottom edges.
  ASSERT_EQ(Gop->Blt(Gop, &Red, EfiBltVideoFill, 0, 0, 10, 20, 4, 3, 0), EFI_SUCCESS);
  EXPECT_EQ(Con->Pixel(10, 20), 0xFF0000u);
  EXPECT_EQ(Con->Pixel(13, 22), 0xFF0000u);
  EXPECT_EQ(Con->Pixel(14, 22), 0u);
  EXPECT_EQ(Con->Pixel(13, 23), 0u);

  // Buffer to video from a sub-rectangle of a wider buffer (Delta in bytes).
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Buf[3 * 5] = {};
  for (int K = 0; K < 15; ++K) Buf[K] = {UINT8(K), UINT8(K * 2), UINT8(K * 3), 0};
  // A Delta of 20 bytes makes each buffer row 5 pixels long. Source (1,1) is therefore element 1 *
  // 5 + 1 = 6, and (2,2), which lands on (101,101), is element 12.
  ASSERT_EQ(Gop->Blt(Gop, Buf, EfiBltBufferToVideo, 1, 1, 100, 100, 2, 2, 5 * 4), EFI_SUCCESS);
  EXPECT_EQ(Con->Pixel(100, 100), Px(Buf[6]) & 0xFFFFFF);
  EXPECT_EQ(Con->Pixel(101, 101), Px(Buf[12]) & 0xFFFFFF);

  // Video to buffer back into a zeroed buffer at an offset.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Back[4 * 4] = {};
  // Here the buffer is the destination: position (1,2) in rows of 4 is element 9, and the pixel
  // diagonally after it is element 14. Element 0 lies outside the rectangle and has to stay zero.
  ASSERT_EQ(Gop->Blt(Gop, Back, EfiBltVideoToBltBuffer, 100, 100, 1, 2, 2, 2, 4 * 4), EFI_SUCCESS);
  EXPECT_EQ(Px(Back[2 * 4 + 1]), Px(Buf[6]));
  EXPECT_EQ(Px(Back[3 * 4 + 2]), Px(Buf[12]));
  EXPECT_EQ(Px(Back[0]), 0u);

  // Video to video, overlapping downwards: the source rows are read before they are overwritten.
  for (UINT32 Y = 0; Y < 4; ++Y) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL P{UINT8(Y + 1), 0, 0, 0};
    Gop->Blt(Gop, &P, EfiBltVideoFill, 0, 0, 200, 200 + Y, 1, 1, 0);
  }
  // Rows 200-203 go to 202-205, so 202 and 203 are both source and destination. Copying from the
  // top down would overwrite them first and give 1, 2, 1, 2 instead of 1, 2, 3, 4.
  ASSERT_EQ(Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 200, 200, 200, 202, 1, 4, 0), EFI_SUCCESS);
  for (UINT32 Y = 0; Y < 4; ++Y) EXPECT_EQ(Con->Pixel(200, 202 + Y), Y + 1) << Y;

  // Bad arguments: a rectangle past the edge, zero size, no buffer, an unknown operation.
  EXPECT_EQ(Gop->Blt(Gop, &Red, EfiBltVideoFill, 0, 0, 637, 0, 4, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop->Blt(Gop, &Red, EfiBltVideoFill, 0, 0, 0, 478, 1, 3, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop->Blt(Gop, &Red, EfiBltVideoFill, 0, 0, 0, 0, 0, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop->Blt(Gop, nullptr, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
  // The destination fits, but the source ends at column 641, so both rectangles have to be
  // checked.
  EXPECT_EQ(Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 639, 0, 0, 0, 2, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop->Blt(Gop, &Red, EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
  // The largest UINTN plus 2 wraps to 1, so a bounds test that simply added the two would accept
  // this rectangle.
  EXPECT_EQ(Gop->Blt(Gop, &Red, EfiBltVideoFill, 0, 0, ~UINTN(0), 0, 2, 1, 0), EFI_INVALID_PARAMETER);
}

// Programs the memory type registers directly and expects the console to report the resulting
// range, with nothing listed beforehand.
TEST_F(ConsoleFixture, WriteCombiningRequestIsVisibleInTheMtrrs) {
  Make();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = GopOfConOut();
  Gop->SetMode(Gop, 2);
  Router &R = Machine::Get().router();
  EXPECT_EQ(R.MsrRead(0xFE) & 0xFF, 10u);      // variable ranges
  EXPECT_NE(R.MsrRead(0xFE) & (1u << 10), 0u);  // write-combining supported
  EXPECT_TRUE(Console::WriteCombiningRanges().empty());
  // What a module does: a free variable MTRR pair over the frame buffer, type WC.
  const UINT64 Base = Gop->Mode->FrameBufferBase & ~((4ull << 20) - 1), Size = 4ull << 20;
  R.MsrWrite(0x204, Base | 1);
  // The mask keeps the address bits that must match: for 4 MB within 39 address bits that is
  // 0x7FFFC00000. Bit 11, the 0x800, marks the pair as valid; without it the range has no effect.
  R.MsrWrite(0x205, (~(Size - 1) & ((1ull << 39) - 1)) | 0x800);
  auto Wc = Console::WriteCombiningRanges();
  ASSERT_EQ(Wc.size(), 1u);
  EXPECT_EQ(Wc[0].Base, Base);
  EXPECT_EQ(Wc[0].Size, Size);
  EXPECT_LE(Wc[0].Base, Gop->Mode->FrameBufferBase);
}

TEST_F(ConsoleFixture, TextOutputDrawsIntoTheFrameBuffer) {
  Make();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core->SystemTable()->ConOut;
  ASSERT_EQ(Out, Con->TextOut());
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = GopOfConOut();
  ASSERT_EQ(Gop->SetMode(Gop, 2), EFI_SUCCESS);  // 1024x768
  UINTN Cols, Rows;
  ASSERT_EQ(Out->QueryMode(Out, 0, &Cols, &Rows), EFI_SUCCESS);
  // Packs both numbers into one comparison: 80 columns and 25 rows give 8025, and 100 by 31 below
  // gives 10031.
  EXPECT_EQ(Cols * 100 + Rows, 8025u);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Cols, &Rows), EFI_UNSUPPORTED);  // 80x50 needs 950 rows of pixels
  ASSERT_EQ(Out->QueryMode(Out, 2, &Cols, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Cols * 100 + Rows, 10031u);
  EXPECT_EQ(Out->QueryMode(Out, 3, &Cols, &Rows), EFI_UNSUPPORTED);
  ASSERT_EQ(Out->SetMode(Out, 0), EFI_SUCCESS);
  ASSERT_EQ(Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), EFI_SUCCESS);
  // The background colour has three bits, 4 to 6, so an attribute with bit 7 set is refused.
  EXPECT_EQ(Out->SetAttribute(Out, 0x80), EFI_UNSUPPORTED);
  ASSERT_EQ(Out->ClearScreen(Out), EFI_SUCCESS);
  // Pixel (0,0) lies outside the centred 640x475 text grid, so this shows that clearing colours
  // the margins too.
  EXPECT_EQ(Con->Pixel(0, 0), 0x000098u);  // blue background over the whole screen
  ASSERT_EQ(Out->SetCursorPosition(Out, 3, 1), EFI_SUCCESS);
  EXPECT_EQ(Out->SetCursorPosition(Out, 80, 0), EFI_UNSUPPORTED);
  // H and i fill columns 3 and 4 of row 1. The carriage return goes to column 0 and the line feed
  // to row 2, so X lands at (0,2) and leaves the cursor at (1,2).
  Out->OutputString(Out, (CHAR16 *)u"Hi\r\nX");
  EXPECT_EQ(Con->Cell(3, 1).Char, u'H');
  EXPECT_EQ(Con->Cell(4, 1).Char, u'i');
  EXPECT_EQ(Con->Cell(0, 2).Char, u'X');
  EXPECT_EQ(Con->Cell(0, 2).Attribute, 0x1F);
  EXPECT_EQ(Out->Mode->CursorColumn, 1);
  EXPECT_EQ(Out->Mode->CursorRow, 2);
  // 'H' drawn white somewhere in its 8x19 cell (the grid is centred on the screen).
  const UINT32 X0 = (1024 - 640) / 2 + 3 * 8, Y0 = (768 - 25 * 19) / 2 + 19;
  int White = 0;
  for (UINT32 Y = 0; Y < 19; ++Y)
    for (UINT32 X = 0; X < 8; ++X) White += Con->Pixel(X0 + X, Y0 + Y) == 0xFFFFFFu;
  // A loose bound: enough to show that something was drawn, without fixing the glyph's exact
  // shape.
  EXPECT_GT(White, 10);
  // Writing past the last row scrolls the grid up.
  Out->SetCursorPosition(Out, 0, 24);
  // The line feed on row 24, the last, moves each row up by one: "last" goes to row 23, the H from
  // row 1 to 0 and the X from row 2 to 1.
  Out->OutputString(Out, (CHAR16 *)u"last\r\n");
  EXPECT_EQ(Con->Cell(0, 23).Char, u'l');
  EXPECT_EQ(Con->Cell(3, 0).Char, u'H');
  EXPECT_EQ(Con->Cell(0, 1).Char, u'X');
}

// With graphics off the console handle carries no graphics protocol, yet text output, both
// captures and the cell attributes still work from the character grid.
TEST_F(ConsoleFixture, SerialBoardHasATextGridOnly) {
  ConsoleConfig Config;
  Config.Graphics = false;
  Make(Config);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Core->SystemTable()->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &I),
            EFI_UNSUPPORTED);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core->SystemTable()->ConOut;
  UINTN Cols, Rows;
  EXPECT_EQ(Out->QueryMode(Out, 1, &Cols, &Rows), EFI_SUCCESS);  // every mode fits a character grid
  Out->SetAttribute(Out, 0x1F);
  Out->OutputString(Out, (CHAR16 *)u"A");
  // Changing the attribute affects later output alone; the A already written keeps 0x1F in its
  // cell.
  Out->SetAttribute(Out, 0x70);
  Out->OutputString(Out, (CHAR16 *)u"\x2500");
  EXPECT_EQ(Con->Cell(0, 0).Attribute, 0x1F);
  EXPECT_EQ(Con->Cell(1, 0).Attribute, 0x70);
  std::string Text = Con->TextCapture();
  // The capture is UTF-8, so four bytes cover both characters: one for A and three for U+2500.
  EXPECT_EQ(Text.substr(0, 4), "A\xE2\x94\x80");
  // One newline per row, the last included: 25 for the 80x25 grid, as mode 1 was queried but not
  // set.
  EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 25);
  EXPECT_FALSE(Con->CapturePng().empty());
}

// The serial console's picture: every character in its own 8x19 cell, wide
// (CJK) ones squeezed into it from the font's wide glyphs, a character the
// font lacks as a box, a blank as nothing.
TEST_F(ConsoleFixture, SerialPictureDrawsWideCharactersInTheirOwnCell) {
  ConsoleConfig Config;
  Config.Graphics = false;
  Make(Config);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core->SystemTable()->ConOut;
  Out->SetAttribute(Out, 0x0F);
  // Cells 0 to 4 hold two ideographs, A, a private-use character without a glyph, and a space. The
  // literal is split before A because A is a hex digit and would otherwise be read as part of the
  // escape \x6587.
  Out->OutputString(Out, (CHAR16 *)u"\x4E2D\x6587" u"A\xE000 ");
  std::vector<uint8_t> Png = Con->CapturePng();
  png_image Image{};
  Image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&Image, Png.data(), Png.size()), 0);
  // Set between the two libpng calls: the first fills in the file's own format, and this asks the
  // second to convert to one grey byte per pixel, which the indexing below relies on.
  Image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> Pixels(PNG_IMAGE_SIZE(Image));
  ASSERT_NE(png_image_finish_read(&Image, nullptr, Pixels.data(), 0, nullptr), 0);
  ASSERT_EQ(Image.width, 80u * 8u);
  // The lit pixels of a cell of row 0, and of the cell's right half.
  auto Lit = [&](UINT32 Cell, UINT32 FromColumn = 0) {
    size_t Count = 0;
    for (UINT32 Y = 0; Y < 19; ++Y)
      for (UINT32 X = FromColumn; X < 8; ++X) Count += Pixels[size_t(Y) * Image.width + Cell * 8 + X] > 0x80 ? 1 : 0;
    return Count;
  };
  EXPECT_GT(Lit(0), 20u);  // the two ideographs, each in its cell
  EXPECT_GT(Lit(1), 20u);
  EXPECT_GT(Lit(0, 4), 5u);  // drawn across the cell, not only its left half
  EXPECT_GT(Lit(2), 5u);     // "A"
  // That makes 34 lit pixels, an exact count because the box is drawn by rule and not taken from
  // the font.
  EXPECT_EQ(Lit(3), 2u * 6u + 11u * 2u);  // the box: two edges of 6, eleven rows of two sides
  EXPECT_EQ(Lit(4), 0u);
  // The text capture keeps the characters themselves.
  EXPECT_EQ(Con->TextCapture().substr(0, 8), "\xE4\xB8\xAD\xE6\x96\x87" "A" "\xEE");
}

EFI_STATUS EFIAPI NotifyA(EFI_KEY_DATA *) { return EFI_SUCCESS; }
// Global because the notification function receives the key and no context of its own.
int gNotified;
EFI_STATUS EFIAPI CountingNotify(EFI_KEY_DATA *Key) {
  // Adds 1 for F10 and 100 for another key, so a final count of 1 proves both the number of calls
  // and the key.
  gNotified += Key->Key.ScanCode == SCAN_F10 ? 1 : 100;
  return EFI_SUCCESS;
}

// Registering the same key and function twice yields the existing handle and adds no record, so
// three successful calls leave a count of two.
TEST_F(ConsoleFixture, KeyNotifyReRegistrationReturnsTheSameHandle) {
  ConsoleConfig Config;
  Config.Keyboards = 2;
  Make(Config);
  auto Handles = Con->KeyboardHandles();
  ASSERT_EQ(Handles.size(), 2u);
  VOID *I = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handles[1], &gEfiSimpleTextInputExProtocolGuid, &I), EFI_SUCCESS);
  auto *Ex = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(I);
  EFI_KEY_DATA Key{};
  Key.Key.ScanCode = SCAN_F10;
  Key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
  VOID *H1 = nullptr, *H2 = nullptr, *H3 = nullptr;
  ASSERT_EQ(Ex->RegisterKeyNotify(Ex, &Key, NotifyA, &H1), EFI_SUCCESS);
  ASSERT_EQ(Ex->RegisterKeyNotify(Ex, &Key, NotifyA, &H2), EFI_SUCCESS);
  EXPECT_EQ(H1, H2);
  ASSERT_EQ(Ex->RegisterKeyNotify(Ex, &Key, CountingNotify, &H3), EFI_SUCCESS);
  EXPECT_NE(H1, H3);
  EXPECT_EQ(Con->KeyNotifyCount(1), 2u);
  EXPECT_EQ(Ex->RegisterKeyNotify(Ex, &Key, nullptr, &H3), EFI_INVALID_PARAMETER);

  // The notification runs for a matching key of its keyboard only; a key without
  // a valid shift state matches any registered shift state.
  gNotified = 0;
  EFI_KEY_DATA Typed{};
  Typed.Key.ScanCode = SCAN_F10;
  // Of the three keys the first alone counts. The second goes to keyboard 0, where nothing is
  // registered, and the third has a valid shift state with Alt, while the registration asks for
  // Ctrl.
  Con->QueueKey(0, Typed, 1);
  Con->QueueKey(0, Typed, 0);
  Typed.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED;
  Con->QueueKey(0, Typed, 1);
  Advance(1000);
  EXPECT_EQ(gNotified, 1);

  EXPECT_EQ(Ex->UnregisterKeyNotify(Ex, H1), EFI_SUCCESS);
  // A handle that has been unregistered is refused, and the failed call leaves the other
  // registration in place.
  EXPECT_EQ(Ex->UnregisterKeyNotify(Ex, H1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Con->KeyNotifyCount(1), 1u);
}

TEST_F(ConsoleFixture, ScriptedKeysBecomeAvailableAtTheirVirtualTimes) {
  ConsoleConfig Config;
  Config.Keyboards = 2;
  Make(Config);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Core->SystemTable()->ConIn;
  const UINT64 T0 = Machine::Get().clock().Now();
  // Queued out of order and on different keyboards: ConIn merges both, and F2, due at 2 ms, has to
  // come out before the b due at 5 ms. Times are absolute, hence T0.
  Con->QueueKey(T0 + 5'000'000, SCAN_NULL, u'b', 1);
  Con->QueueKey(T0 + 2'000'000, SCAN_F2, 0, 0);
  EFI_INPUT_KEY Key;
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(In->WaitForKey), EFI_NOT_READY);
  Advance(2'000'000);
  EXPECT_EQ(Bs->CheckEvent(In->WaitForKey), EFI_SUCCESS);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_F2);
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  // WaitForEvent runs virtual time on to the next key.
  UINTN Index = 9;
  ASSERT_EQ(Bs->WaitForEvent(1, &In->WaitForKey, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  // At least, not exactly: the empty reads above have also moved the clock a little.
  EXPECT_GE(Machine::Get().clock().Now(), T0 + 5'000'000);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'b');
  EXPECT_EQ(In->ReadKeyStroke(In, nullptr), EFI_INVALID_PARAMETER);
}

// Checks the two outcomes of a loop that polls without stalling: it reaches input queued for
// later, or, with nothing queued, it is ended as a hang. Builds its own machine because the bound
// has to be set before creation.
TEST(ConsolePolling, PollingWithoutAStallSeesInputComeDueAndEndsInAHang) {
  BoardProfile Board = BoardProfile::Default();
  Board.DeadLoopBoundNs = 1'000'000'000ull;  // 1 s keeps the hang short
  Machine::Create(Board);
  auto Core = std::make_unique<DxeCore>();
  EFI_BOOT_SERVICES *Bs = Core->BootServices();
  auto Con = std::make_unique<Console>(*Core);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Core->SystemTable()->ConIn;
  VOID *I = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Con->MouseHandle(), &gEfiSimplePointerProtocolGuid, &I), EFI_SUCCESS);
  auto *Mouse = static_cast<EFI_SIMPLE_POINTER_PROTOCOL *>(I);
  const UINT64 T0 = Machine::Get().clock().Now();
  EFI_INPUT_KEY Key;
  EFI_SIMPLE_POINTER_STATE State;
  // Each empty read costs a little time, so a loop without a stall reaches a
  // key queued later (and the timers in between fire).
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  EXPECT_EQ(Mouse->GetState(Mouse, &State), EFI_NOT_READY);
  // Keyboard and pointer polls cost the same, one step each for the two empty reads.
  EXPECT_EQ(Machine::Get().clock().Now() - T0, 2 * kEmptyInputPollNs);
  Con->QueueKey(T0 + 50'000'000, SCAN_ESC, 0);
  UINTN Polls = 0;
  while (In->ReadKeyStroke(In, &Key) != EFI_SUCCESS) ++Polls;
  EXPECT_EQ(Key.ScanCode, SCAN_ESC);
  // The key is due 50 ms after T0, so more than 100 empty reads mean that each costs less than
  // half a millisecond.
  EXPECT_GT(Polls, 100u);
  // With nothing queued, polling past the dead-loop bound is a hang.
  auto End = Machine::Get().RunBoot([&] {
    for (;;) In->ReadKeyStroke(In, &Key);
  });
  EXPECT_EQ(End.Kind, BootEndKind::Hang);
  EXPECT_GE(Machine::Get().clock().Now() - T0, Board.DeadLoopBoundNs);
  Con.reset();
  Core.reset();
}

TEST_F(ConsoleFixture, PointersReportScriptedMotionAndTouches) {
  Make();
  VOID *I = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Con->MouseHandle(), &gEfiSimplePointerProtocolGuid, &I), EFI_SUCCESS);
  auto *Mouse = static_cast<EFI_SIMPLE_POINTER_PROTOCOL *>(I);
  ASSERT_EQ(Bs->HandleProtocol(Con->TouchHandle(), &gEfiAbsolutePointerProtocolGuid, &I), EFI_SUCCESS);
  auto *Touch = static_cast<EFI_ABSOLUTE_POINTER_PROTOCOL *>(I);
  // The two moves share one time and the click and touch follow 10 ms later, so the first read
  // sees motion alone.
  InputScript S = ParseInputScript("move 5 -3\nmove 2 1\nwait 10ms\nclick left\ntouch 100 200\n");
  PlayInputScript(*Con, S, Machine::Get().clock().Now(), nullptr);
  EFI_SIMPLE_POINTER_STATE St{};
  ASSERT_EQ(Mouse->GetState(Mouse, &St), EFI_SUCCESS);
  // One read adds up the motion that is due, 5 + 2 and -3 + 1, and uses it up: the next read finds
  // nothing.
  EXPECT_EQ(St.RelativeMovementX, 7);
  EXPECT_EQ(St.RelativeMovementY, -2);
  EXPECT_FALSE(St.LeftButton);
  EXPECT_EQ(Mouse->GetState(Mouse, &St), EFI_NOT_READY);
  EFI_ABSOLUTE_POINTER_STATE A{};
  EXPECT_EQ(Touch->GetState(Touch, &A), EFI_NOT_READY);
  Advance(10'000'000);
  ASSERT_EQ(Mouse->GetState(Mouse, &St), EFI_SUCCESS);  // press and release both passed
  // One mouse read takes both button changes and reports the last, so this click shows up as a
  // successful read with the button released.
  EXPECT_FALSE(St.LeftButton);
  ASSERT_EQ(Touch->GetState(Touch, &A), EFI_SUCCESS);
  EXPECT_EQ(A.CurrentX, 100u);
  EXPECT_EQ(A.CurrentY, 200u);
  EXPECT_EQ(A.ActiveButtons, (UINT32)EFI_ABSP_TouchActive);
  // Touch events are handed out one per read, unlike the mouse's: the first call gave the contact,
  // this one gives the lift.
  ASSERT_EQ(Touch->GetState(Touch, &A), EFI_SUCCESS);
  EXPECT_EQ(A.ActiveButtons, 0u);
  EXPECT_EQ(Touch->Mode->AbsoluteMaxX, 32767u);
}

TEST_F(ConsoleFixture, BootLogoCallsAreRecorded) {
  Make();
  VOID *I = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiBootLogoProtocolGuid, nullptr, &I), EFI_SUCCESS);
  auto *Logo = static_cast<EFI_BOOT_LOGO_PROTOCOL *>(I);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL P{};
  EXPECT_EQ(Logo->SetBootLogo(Logo, &P, 1, 2, 3, 4), EFI_SUCCESS);
  // No image and zero sizes form a valid call and are recorded. The next call has an image but no
  // width, so it is refused and leaves no record, which makes two in all.
  EXPECT_EQ(Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Logo->SetBootLogo(Logo, &P, 0, 0, 0, 4), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Con->BootLogoCalls().size(), 2u);
  EXPECT_TRUE(Con->BootLogoCalls()[0].HasImage);
  EXPECT_FALSE(Con->BootLogoCalls()[1].HasImage);
}

// A scripted run: a 1024x768 screen and an 80x25 grid, captured twice in two
// fresh machines; the bytes agree.
struct CaptureHashes {
  std::string Png, Text;
};
// Returns hashes rather than the captures, filled in by the capture callback. If that callback
// never ran, both strings would stay empty.
CaptureHashes ScriptedRun() {
  Machine::Create(BoardProfile::Default());
  auto Core = std::make_unique<DxeCore>();
  CaptureHashes H;
  {
    // The inner scope destroys the console before the core it refers to is reset.
    Console Con(*Core);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = Con.Gop();
    Gop->SetMode(Gop, 2);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core->SystemTable()->ConOut;
    Out->SetMode(Out, 0);
    Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
    Out->ClearScreen(Out);
    Out->OutputString(Out, (CHAR16 *)u"Setup Utility  \x2191\x2193 = Change Items\r\n");
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Green{0, 0xC0, 0, 0};
    // Lies to the right of and below the text grid, which ends at column 831 and row 620, so the
    // picture holds both drawn text and a graphics fill.
    Gop->Blt(Gop, &Green, EfiBltVideoFill, 0, 0, 900, 700, 100, 50, 0);
    InputScript S = ParseInputScript("type \"ab\"\nwait 20ms\ncapture shot\n");
    PlayInputScript(Con, S, Machine::Get().clock().Now(), [&](const std::string &Name) {
      EXPECT_EQ(Name, "shot");
      // What a front end would do with the typed keys: echo them.
      EFI_INPUT_KEY K;
      // Reads until nothing is due, so both typed characters are on screen before the captures
      // below are taken.
      while (Core->SystemTable()->ConIn->ReadKeyStroke(Core->SystemTable()->ConIn, &K) == EFI_SUCCESS) {
        CHAR16 Echo[2] = {K.UnicodeChar, 0};
        Out->OutputString(Out, Echo);
      }
      auto Png = Con.CapturePng();
      std::string Text = Con.TextCapture();
      H.Png = Fnv(Png);
      H.Text = Fnv(std::vector<uint8_t>(Text.begin(), Text.end()));
      EXPECT_EQ(Text.substr(0, 13), "Setup Utility");
      // The first string ended with a line break, so the echoed keys begin the second row of the
      // capture.
      EXPECT_EQ(Text.substr(Text.find('\n') + 1, 2), "ab");
    });
    // Passes the capture's time of 20 ms. The callback refers to locals of this function, which
    // are still alive while the clock runs here.
    Machine::Get().clock().Advance(30'000'000);
    EXPECT_EQ(Con.Width(), 1024u);
  }
  Core.reset();
  return H;
}

TEST(ConsoleCapture, ScriptedCapturesAreByteIdenticalAcrossRuns) {
  CaptureHashes A = ScriptedRun();
  CaptureHashes B = ScriptedRun();
  // Two runs without a capture would agree on empty strings, so this has to hold before the
  // comparisons mean anything.
  ASSERT_FALSE(A.Png.empty());
  EXPECT_EQ(A.Png, B.Png);
  EXPECT_EQ(A.Text, B.Text);
}
