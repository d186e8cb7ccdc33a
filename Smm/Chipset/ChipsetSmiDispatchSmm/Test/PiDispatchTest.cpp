// The PI dispatch2 protocols: context checks, software values, periodic
// timers on virtual time, USB device paths, GPI pads and the boot script.
#include "Handlers.h"

#include <Protocol/QxS3BootScriptStore.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PmcRegs.h>
#include <Register/PchSidebandPorts.h>

namespace {

// Each test starts with the driver entered and its six protocols looked up. Tests register a
// handler, move virtual time or raise a status, then read the results from gCalls and the modelled
// registers.
class PiDispatchTest : public ChipsetSmiTest {
protected:
  void SetUp() override {
    ChipsetSmiTest::SetUp();
    // Entry has to succeed before the lookups below can find anything.
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    Sw = Smm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(gEfiSmmSwDispatch2ProtocolGuid);
    Sx = Smm<EFI_SMM_SX_DISPATCH2_PROTOCOL>(gEfiSmmSxDispatch2ProtocolGuid);
    Timer = Smm<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL>(gEfiSmmPeriodicTimerDispatch2ProtocolGuid);
    Usb = Smm<EFI_SMM_USB_DISPATCH2_PROTOCOL>(gEfiSmmUsbDispatch2ProtocolGuid);
    Gpi = Smm<EFI_SMM_GPI_DISPATCH2_PROTOCOL>(gEfiSmmGpiDispatch2ProtocolGuid);
    Control = Smm<CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL>(gChipsetPeriodicTimerControlProtocolGuid);
    // A fatal failure here makes gtest skip the test body, which is why the tests use these
    // pointers without null checks.
    ASSERT_TRUE(Sw && Sx && Timer && Usb && Gpi && Control);
  }
  // The clock counts nanoseconds, while the timer protocol's intervals are in 100 ns units.
  void AdvanceSeconds(uint64_t Seconds) { M->clock().Advance(Seconds * 1'000'000'000ull); }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw = nullptr;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = nullptr;
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *Timer = nullptr;
  EFI_SMM_USB_DISPATCH2_PROTOCOL *Usb = nullptr;
  EFI_SMM_GPI_DISPATCH2_PROTOCOL *Gpi = nullptr;
  CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL *Control = nullptr;
};

TEST_F(PiDispatchTest, ProtocolMembers) {
  EXPECT_EQ(Sw->MaximumSwiValue, 0xFFu);
  // 0xCC is 204, so numbers run from 0 to 203. Being in range is not enough, though: 192 and 203
  // are still refused in the last test.
  EXPECT_EQ(Gpi->NumSupportedGpis, 0xCCu);
}

TEST_F(PiDispatchTest, SoftwareValuesChosenAndChecked) {
  EFI_HANDLE Handle = nullptr;
  // A value of all ones asks the driver to choose, and the choice is written back into the
  // context.
  EFI_SMM_SW_REGISTER_CONTEXT Context = {(UINTN)-1};
  ASSERT_EQ(Sw->Register(Sw, Record<1>, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Context.SwSmiInputValue, 1u);
  // The first call left 1 here. Without this reset the second call would ask for 1 explicitly and
  // be refused as a duplicate.
  Context.SwSmiInputValue = (UINTN)-1;
  ASSERT_EQ(Sw->Register(Sw, Record<1>, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Context.SwSmiInputValue, 2u);
  // 1 was handed out above, 256 is just past the maximum, 255 is the maximum itself, and 0 may be
  // asked for although automatic choice began at 1.
  struct Case {
    UINTN Value;
    EFI_STATUS Expected;
  } Cases[] = {{1, EFI_INVALID_PARAMETER}, {256, EFI_INVALID_PARAMETER}, {255, EFI_SUCCESS}, {0, EFI_SUCCESS}};
  for (auto &C : Cases) {
    Context.SwSmiInputValue = C.Value;
    EXPECT_EQ(Sw->Register(Sw, Record<1>, &Context, &Handle), C.Expected) << C.Value;
  }
}

TEST_F(PiDispatchTest, SleepContextsAreChecked) {
  EFI_HANDLE Handle = nullptr;
  // Each entry has one bad field: sleep type 6 is one past SxS5, and phase 2 is one past SxExit.
  EFI_SMM_SX_REGISTER_CONTEXT Bad[] = {{(EFI_SLEEP_TYPE)6, SxEntry}, {SxS3, (EFI_SLEEP_PHASE)2}};
  for (auto &C : Bad) EXPECT_EQ(Sx->Register(Sx, Record<1>, &C, &Handle), EFI_INVALID_PARAMETER);
  EFI_SMM_SX_REGISTER_CONTEXT Good = {SxS5, SxExit};
  EXPECT_EQ(Sx->Register(Sx, Record<1>, &Good, &Handle), EFI_SUCCESS);
  // Bit 4 enables the sleep SMI; it must be on even though only an exit handler was registered.
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 4), 0u);
}

TEST_F(PiDispatchTest, GetNextShorterIntervalWalksTheTable) {
  // In 100 ns units, from 64 s down to 1.5 ms.
  const UINT64 Expected[] = {640000000, 320000000, 160000000, 80000000, 640000, 320000, 160000, 15000};
  // Null starts the walk; after that the returned pointer is the cursor, so it must be passed back
  // unchanged.
  UINT64 *Interval = nullptr;
  for (UINT64 Value : Expected) {
    ASSERT_EQ(Timer->GetNextShorterInterval(Timer, &Interval), EFI_SUCCESS);
    ASSERT_NE(Interval, nullptr);
    EXPECT_EQ(*Interval, Value);
  }
  // Stepping past the shortest interval succeeds and returns null, which marks the end.
  ASSERT_EQ(Timer->GetNextShorterInterval(Timer, &Interval), EFI_SUCCESS);
  EXPECT_EQ(Interval, nullptr);
  // The value equals a table row but its address lies outside the table, so the cursor must be
  // checked by address.
  UINT64 Outside = 15000, *Foreign = &Outside;
  EXPECT_EQ(Timer->GetNextShorterInterval(Timer, &Foreign), EFI_INVALID_PARAMETER);
}

TEST_F(PiDispatchTest, PeriodicHandlerRunsOncePerPeriodWithTheElapsedTime) {
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {640000000, 80000000};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Timer->Register(Timer, Record<1>, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(H->pmc().Get(PmcRegs::kGenPmCon1, 1) & 3, 3u);  // 8-second ticks
  // At 63 s only seven 8-second ticks (56 s) have passed; the eighth completes the 64 s period.
  AdvanceSeconds(63);
  EXPECT_TRUE(gCalls.empty());
  AdvanceSeconds(1);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(FromBytes<UINT64>(gCalls[0].Comm), 640000000u);
  AdvanceSeconds(64);
  EXPECT_EQ(gCalls.size(), 2u);
  // Paused, the class stops ticking; resumed, it goes on.
  ASSERT_EQ(Control->Pause(Control, Handle), EFI_SUCCESS);
  // Two full periods pass while paused and must not be delivered later: the 64 s after Resume add
  // just one call.
  AdvanceSeconds(128);
  EXPECT_EQ(gCalls.size(), 2u);
  ASSERT_EQ(Control->Resume(Control, Handle), EFI_SUCCESS);
  AdvanceSeconds(64);
  EXPECT_EQ(gCalls.size(), 3u);
  uint8_t Junk[32] = {};
  EXPECT_EQ(Control->Pause(Control, Junk), EFI_INVALID_PARAMETER);
}

TEST_F(PiDispatchTest, ShortPeriodicTimerRestartsAfterEachTick) {
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {160000, 160000};  // 16 ms
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Timer->Register(Timer, Record<1>, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(H->pmc().Get(PmcRegs::kGenPmCon3, 1) & 0xC0, 0x40u);
  // A one-shot the handler restarts: each period starts when the dispatcher
  // re-enables it, after the bus time its own tick handling took (well under
  // 50 us), so five periods take a little more than 80 ms and never six.
  M->clock().Advance(16'000'000ull * 5 + 5 * 50'000ull);
  // The clock moved 80.25 ms, and a sixth period could not end before 96 ms.
  EXPECT_EQ(gCalls.size(), 5u);
}

EFI_HANDLE gSelf = nullptr;
// The handler is a plain function with no access to the fixture, so the test stores the protocol
// here before registering.
EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *gTimer = nullptr;
// Removes its own registration while the dispatcher is still running it, so the dispatcher must
// cope with the record vanishing before it would restart the timer.
EFI_STATUS EFIAPI StopAfterFirstTick(EFI_HANDLE Handle, CONST VOID *, VOID *, UINTN *) {
  gCalls.push_back({"once", Handle, {}, {}});
  gTimer->UnRegister(gTimer, Handle);
  return EFI_SUCCESS;
}

TEST_F(PiDispatchTest, PeriodicHandlerMayUnregisterItself) {
  gTimer = Timer;
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {15000, 15000};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Timer->Register(Timer, StopAfterFirstTick, &Context, &Handle), EFI_SUCCESS);
  // 100 ms would hold about 66 periods of 1.5 ms, yet one call is expected.
  M->clock().Advance(100'000'000ull);
  EXPECT_EQ(gCalls.size(), 1u);
  // Bit 6 enables the software SMI timer and must go off with its last user.
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 6), 0u);
}

TEST_F(PiDispatchTest, PeriodicIntervalMustBeATableRow) {
  EFI_HANDLE Handle = nullptr;
  // 12345 lies below the shortest row, 15000, and must be refused rather than rounded.
  for (UINT64 Interval : {0ull, 12345ull}) {
    EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {Interval, Interval};
    EXPECT_EQ(Timer->Register(Timer, Record<1>, &Context, &Handle), EFI_INVALID_PARAMETER) << Interval;
  }
}

TEST_F(PiDispatchTest, UsbRegistrationNeedsALegacyControllerOfTheTable) {
  struct Case {
    uint8_t Device, Function;
    EFI_USB_SMI_TYPE Type;
    EFI_STATUS Expected;
  } Cases[] = {
      {0x14, 0, UsbLegacy, EFI_SUCCESS},          {0x1F, 0, UsbLegacy, EFI_SUCCESS},
      {0x14, 0, UsbWake, EFI_INVALID_PARAMETER},  {0x1A, 0, UsbLegacy, EFI_INVALID_PARAMETER},
      {0x14, 0, (EFI_USB_SMI_TYPE)2, EFI_INVALID_PARAMETER},
  };
  for (auto &C : Cases) {
    std::vector<uint8_t> Path = Host::PciDevicePath(C.Device, C.Function);
    // The vector dies at the end of each pass while accepted registrations remain, so the context
    // points to a separate copy.
    void *Copy = HostAllocatePool(Path.size());
    std::memcpy(Copy, Path.data(), Path.size());
    EFI_SMM_USB_REGISTER_CONTEXT Context = {C.Type, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy)};
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Usb->Register(Usb, Record<1>, &Context, &Handle), C.Expected) << int(C.Device);
  }
  // Between them, the two accepted registrations must leave bits 31 and 3 set.
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 31), 0u);
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 3), 0u);
}

// Group 0 holds pads 0 to 23, so 24 - 24 = pad 0, which is bit 0 in group 1's enable (0x1A4) and
// status (0x184) registers.
TEST_F(PiDispatchTest, GpiTwentyFourIsPadZeroOfGroupOne) {
  EFI_SMM_GPI_REGISTER_CONTEXT Context = {24};
  EFI_HANDLE Handle = nullptr;
  // Compared as a difference, since setup may already have added entries.
  size_t ScriptBefore = Core->BootScript().size();
  ASSERT_EQ(Gpi->Register(Gpi, Record<1>, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity0, 0x1A4) & 1u, 1u);
  EXPECT_EQ(Core->BootScript().size(), ScriptBefore + 1);
  Smi->SetGpiStatus(PchPid::kGpioCommunity0, 0x184, 1);
  ASSERT_EQ(gCalls.size(), 1u);
  // The status must be cleared after the handler runs, or the same event would stay pending.
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity0, 0x184), 0u);
  // Unregistering takes the enable out of the hardware and out of the resume path.
  ASSERT_EQ(Gpi->UnRegister(Gpi, Handle), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity0, 0x1A4) & 1u, 0u);
  // The registration's enable entry was already in the script; if it still took effect, this
  // replay would set bit 0 again.
  Core->ReplayBootScript();
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity0, 0x1A4) & 1u, 0u);
}

// 192 is the group's first pad, 203 the last number in range, 204 the first beyond it, and 1000
// far outside.
TEST_F(PiDispatchTest, GpiOfAGroupWithoutSmiRegistersIsRefused) {
  // Desktop group 9 starts after 24+24+24+24+13+24+24+24+11 = 192 pads.
  for (UINTN Number : {192u, 203u, 204u, 1000u}) {
    EFI_SMM_GPI_REGISTER_CONTEXT Context = {Number};
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Gpi->Register(Gpi, Record<1>, &Context, &Handle), EFI_INVALID_PARAMETER) << Number;
  }
}

}  // namespace
