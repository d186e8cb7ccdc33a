// Pointer input: mouse clicks and latches, motion at the edges, touch
// mapping from the device's range, the pointer mode, the input switch and
// the input pumps, the firmware-UI flag.
#include "DialogFixture.h"

#include <Services/InputPollStandIns.h>

#include <Protocol/AbsolutePointer.h>
#include <Protocol/PointerInputSwitch.h>

namespace {

// Brings up the graphics console, the browser and pointer handling before each test. A test queues
// events at times relative to the machine's clock, advances the clock past them with Settle, then
// calls Poll; an event whose time has not come is not seen.
struct PointerTest : DialogTest {
  void SetUp() override {
    DialogTest::SetUp();
    Start();
    ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
    StartPointerHandling();
  }
  // Polls into the shared mPointerEvent, so the fields checked after a poll are global state that
  // carries over to the next one.
  EFI_STATUS Poll() { return PollPointer(&mPointerEvent, &mScreen->Screen); }
  void Settle(UINT64 Ms) { Host::Machine::Get().clock().Advance(Ms * kMs); }
  // Hands out the installed protocol itself, not a copy: a test that changes its Mode changes the
  // range the code under test reads.
  EFI_ABSOLUTE_POINTER_PROTOCOL *TouchScreen() {
    EFI_ABSOLUTE_POINTER_PROTOCOL *P = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Con->TouchHandle(), &gEfiAbsolutePointerProtocolGuid, reinterpret_cast<VOID **>(&P)),
              EFI_SUCCESS);
    return P;
  }
  // X and Y are in the device's own units, not screen pixels.
  void Touch(UINT64 AfterMs, UINT64 X, UINT64 Y, bool Down) {
    Host::PointerEvent E;
    E.Touch = true;
    E.X = X;
    E.Y = Y;
    E.TouchDown = Down;
    Con->QueuePointer(Now() + AfterMs * kMs, E);
  }
};

}  // namespace

TEST_F(PointerTest, PressThenReleaseIsReportedOnceAsAClick) {
  EXPECT_EQ(Poll(), EFI_NOT_READY);
  Mouse(1, 0, 0, true);
  Settle(2);
  ASSERT_EQ(Poll(), EFI_SUCCESS);
  EXPECT_TRUE(mPointerEvent.LeftDown);
  Mouse(1, 0, 0, false);
  Settle(2);
  ASSERT_EQ(Poll(), EFI_SUCCESS);
  EXPECT_TRUE(mPointerEvent.LeftClick);
  EXPECT_FALSE(mPointerEvent.LeftDown);
  // The test consumes the click itself, so a success from the next poll could only be a second
  // report.
  mPointerEvent.LeftClick = FALSE;
  EXPECT_EQ(Poll(), EFI_NOT_READY);  // the latch went with the report
}

TEST_F(PointerTest, MotionBeyondTheEdgesStopsOnTheLastRowAndColumn) {
  Mouse(1, 10000, 10000);
  Settle(2);
  ASSERT_EQ(Poll(), EFI_SUCCESS);
  EXPECT_EQ(mPointerEvent.X, 1023u);
  EXPECT_EQ(mPointerEvent.Y, 767u);
  EXPECT_TRUE(mPointerEvent.CursorShown);
  // Twice the first movement, so the target lies beyond the top left corner wherever the first one
  // ended.
  Mouse(1, -20000, -20000);
  Settle(2);
  ASSERT_EQ(Poll(), EFI_SUCCESS);
  EXPECT_EQ(mPointerEvent.X, 0u);
  EXPECT_EQ(mPointerEvent.Y, 0u);
  EXPECT_TRUE(Core->ProtocolInstalled(gPointerInputSwitchProtocolGuid));
}

TEST_F(PointerTest, TouchMapsFromTheDeviceMinimumOntoTheScreen) {
  EFI_ABSOLUTE_POINTER_PROTOCOL *Screen = TouchScreen();
  // A minimum other than zero makes a mapping that forgets to subtract it miss the expected
  // pixels. The midpoint case expects the halves rounded down: 1023 / 2 = 511 and 767 / 2 = 383.
  Screen->Mode->AbsoluteMinX = 1000;
  Screen->Mode->AbsoluteMinY = 1000;
  struct {
    UINT64 X, Y, ScreenX, ScreenY;
  } Cases[] = {
      {1000 + 1, 1000 + 1, 0, 0},  // the minimum is the first column (0 itself means "no position")
      {Screen->Mode->AbsoluteMaxX, Screen->Mode->AbsoluteMaxY, 1023, 767},  // the maximum is the last
      {1000 + (Screen->Mode->AbsoluteMaxX - 1000) / 2, 1000 + (Screen->Mode->AbsoluteMaxY - 1000) / 2, 511, 383},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.X);
    // Press and release are both timed from the same moment, at 1 and 2 ms. Settle(1) makes only
    // the press due, and the later Settle(2) reaches 3 ms, past the release, so each poll sees one
    // change.
    Touch(1, C.X, C.Y, true);
    Touch(2, C.X, C.Y, false);
    Settle(1);
    ASSERT_EQ(Poll(), EFI_SUCCESS);
    EXPECT_TRUE(mPointerEvent.IsTouch);
    EXPECT_EQ(mPointerEvent.X, C.ScreenX);
    EXPECT_EQ(mPointerEvent.Y, C.ScreenY);
    Settle(2);
    ASSERT_EQ(Poll(), EFI_SUCCESS);
    EXPECT_TRUE(mPointerEvent.LeftClick);
    // Cleared so that the next case cannot pass on this case's click.
    mPointerEvent.LeftClick = FALSE;
  }
}

TEST_F(PointerTest, PointerModeTwoIgnoresTouchButNotTheMouse) {
  UINT32 Mode = 0;
  EXPECT_EQ(PointerGetMode(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PointerSetMode(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(PointerGetMode(&Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, 1u);  // a stored 0 reads (and stays) 1
  Mode = 2;
  ASSERT_EQ(PointerSetMode(&Mode), EFI_SUCCESS);
  // The touch is due by the time of the poll, so EFI_NOT_READY comes from the mode and not from
  // timing.
  Touch(1, 5000, 5000, true);
  Settle(2);
  EXPECT_EQ(Poll(), EFI_NOT_READY);
  Mouse(1, 4, 0);
  Settle(2);
  ASSERT_EQ(Poll(), EFI_SUCCESS);
  EXPECT_EQ(mPointerEvent.X, 32u);
  EXPECT_FALSE(mPointerEvent.IsTouch);
}

TEST_F(PointerTest, EveryPollPumpsTheInputDrivers) {
  Host::InputPollRecord &One = Host::InstallInputDevicePoll(*Core);
  Host::InputPollRecord &Two = Host::InstallInputDevicePoll2(*Core);
  Poll();
  Poll();
  EXPECT_EQ(One.Calls, 2u);
  // Two polls make ten calls: the second kind is pumped five times per poll, the first kind once.
  EXPECT_EQ(Two.Calls, 10u);
  // The first kind is looked up on every poll, the second once.
  Host::InputPollRecord &Late = Host::InstallInputDevicePoll(*Core);
  Host::InputPollRecord &Late2 = Host::InstallInputDevicePoll2(*Core);
  Poll();
  EXPECT_EQ(Late.Calls, 1u);
  // The instance found earlier stays in use, so a later installation of the second kind gets no
  // calls.
  EXPECT_EQ(Late2.Calls, 0u);
}

TEST_F(PointerTest, DisabledInputIsNotPolled) {
  Poll();
  BOOLEAN *Enabled = nullptr;
  // The protocol's interface is the BOOLEAN itself; writing through the pointer switches polling
  // off and on.
  ASSERT_EQ(gBS->LocateProtocol(&gPointerInputSwitchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Enabled)),
            EFI_SUCCESS);
  *Enabled = FALSE;
  Mouse(1, 4, 4, true);
  Settle(2);
  EXPECT_EQ(Poll(), EFI_NOT_READY);
  *Enabled = TRUE;
  // The movement queued while input was off was left pending, so it is reported now without a new
  // event or more time.
  EXPECT_EQ(Poll(), EFI_SUCCESS);
}

TEST_F(PointerTest, FirmwareUiFlagIsSavedSetAndRestored) {
  EXPECT_FALSE(UiActive());
  RestoreFirmwareUiActive();  // nothing saved: takes the current value, writes nothing
  EXPECT_FALSE(UiActive());
  // Saves the current FALSE before setting the flag, which is the value the restore below puts
  // back.
  SaveAndSetFirmwareUiActive();
  EXPECT_TRUE(UiActive());
  RestoreFirmwareUiActive();
  EXPECT_FALSE(UiActive());
}

TEST_F(PointerTest, ReleaseClearsTheSharedState) {
  // Moves the pointer off column 0, so that the zero X after the release shows a real reset.
  Mouse(1, 8, 8);
  Settle(2);
  Poll();
  ReleasePointerState();
  EXPECT_FALSE(mPointerActive);
  EXPECT_EQ(mPointerLock, SPIN_LOCK_RELEASED);
  EXPECT_EQ(mPointerEvent.X, 0u);
  EXPECT_EQ(DrawPointerCursor(nullptr, &mScreen->Screen), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MapTouchPosition(nullptr, &mScreen->Screen), EFI_INVALID_PARAMETER);
}
