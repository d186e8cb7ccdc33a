// The watchdog start-up check across boots, and the watchdog PPI.
#include "SiliconInitFixture.h"

#include <Register/AcpiIoRegs.h>

namespace {

// Runs the module entry over simulated boots to see how it treats the watchdog register, then
// works the watchdog PPI directly. A test may choose the register's power-on state before booting;
// it then runs the entry and reads the register back. The entry installs the PPI, so tests that
// call it run the entry first. Time is the machine's virtual clock, counted in nanoseconds.
class WatchdogTest : public SiliconInitFixture {};

TEST_F(WatchdogTest, UnexpectedResetOnColdBootRestartsThroughTheWatchdog) {
  Host::HubProfile Profile = Host::HubProfile::Named("default");
  Profile.WatchdogAtPowerOn = BIT22;
  Boot(Profile);
  uint64_t Start = M->clock().Now();
  Host::BootEndRecord End = RunEntry();
  ASSERT_EQ(End.Kind, Host::BootEndKind::ColdReset);
  EXPECT_EQ(End.Reason, "watchdog expired");
  // Shortest time-out: one second of dead loop.
  EXPECT_GE(M->clock().Now() - Start, 1'000'000'000ull);
  EXPECT_LT(M->clock().Now() - Start, 1'100'000'000ull);
  EXPECT_TRUE(Locate<PCH_WATCHDOG_PPI>(&gPchWatchdogPpiGuid) == nullptr);  // the entry never got there

  Reboot();
  EXPECT_TRUE(Watchdog() & BIT24);  // expiry status survives the watchdog's reset
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  // After the entry BIT24 is gone and BIT23 stands alone, yet the PPI still reports the expiry of
  // the last boot.
  EXPECT_EQ(Watchdog() & (BIT22 | BIT23 | BIT24 | BIT25), BIT23);
  auto *Ppi = Locate<PCH_WATCHDOG_PPI>(&gPchWatchdogPpiGuid);
  ASSERT_NE(Ppi, nullptr);
  EXPECT_TRUE(Ppi->ExpiredLastBoot());

  // The boot after that one is clean again.
  M->resetControl();
  ASSERT_EQ(Run([&] { Locate<CHIPSET_RESET_PPI>(&gChipsetResetPpiGuid)->ResetByType(nullptr, 1); }).Kind,
            Host::BootEndKind::WarmReset);
  Reboot();
  RunEntry();
  EXPECT_EQ(Watchdog() & (BIT22 | BIT23 | BIT24 | BIT25), 0u);
}

// The register powers on as in the cold-boot test, but the wake status and sleep type S3 make the
// entry carry on: it neither arms the watchdog nor clears BIT22.
TEST_F(WatchdogTest, WakeFromS3KeepsBootingWithBit22Set) {
  Host::HubProfile Profile = Host::HubProfile::Named("default");
  Profile.WatchdogAtPowerOn = BIT22;
  Boot(Profile);
  H->acpi().SetReg32(Host::AcpiIoBlock::kPm1Status, BIT15);
  H->acpi().SetReg32(Host::AcpiIoBlock::kPm1Control, AcpiIoRegs::SleepType(AcpiIoRegs::kSleepS3));
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  EXPECT_EQ(Watchdog() & (BIT22 | BIT23 | BIT24 | BIT25), BIT22);
  EXPECT_FALSE(H->acpi().WatchdogArmed());
}

TEST_F(WatchdogTest, MembersWriteTheDocumentedBits) {
  RunEntry();
  auto *Ppi = Locate<PCH_WATCHDOG_PPI>(&gPchWatchdogPpiGuid);
  ASSERT_NE(Ppi, nullptr);

  // Field is the time-out less one, in ten bits: 1023 seconds gives 1022. A refused value must
  // leave the register at the zero set before the call.
  struct Case { UINT32 Seconds; EFI_STATUS Status; UINT32 Field; };
  for (const Case &C : {Case{1, EFI_SUCCESS, 0}, Case{1023, EFI_SUCCESS, 1022}, Case{1024, EFI_INVALID_PARAMETER, 0},
                        Case{0, EFI_INVALID_PARAMETER, 0}}) {
    H->acpi().SetWatchdog(0);
    EXPECT_EQ(Ppi->StartWithTimeout(C.Seconds), C.Status) << C.Seconds;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Watchdog() & 0x3FF, C.Field);
      EXPECT_EQ(Watchdog() & (BIT13 | BIT14 | BIT15 | BIT22), BIT13 | BIT14 | BIT15 | BIT22);
      EXPECT_TRUE(Ppi->IsRunning());
    } else {
      EXPECT_EQ(Watchdog(), 0u);
    }
  }

  Ppi->Stop();
  EXPECT_EQ(Watchdog() & (BIT14 | BIT15 | BIT22), 0u);
  EXPECT_FALSE(H->acpi().WatchdogArmed());
  UINT32 Stopped = Watchdog();
  Ppi->Stop();
  EXPECT_EQ(Watchdog(), Stopped);

  // The successful starts in the loop set BIT22; after this call a start leaves it clear.
  Ppi->PermitPlannedReset();
  EXPECT_EQ(Ppi->StartWithTimeout(60), EFI_SUCCESS);
  EXPECT_EQ(Watchdog() & BIT22, 0u);
  EXPECT_EQ(Watchdog() & 0x3FF, 59u);

  EXPECT_FALSE(Ppi->IsRequiredByPlatform());
  H->acpi().SetWatchdog(Watchdog() | (1u << 18));
  EXPECT_TRUE(Ppi->IsRequiredByPlatform());
}

TEST_F(WatchdogTest, ExpiryResetsTheMachineInVirtualTime) {
  RunEntry();
  auto *Ppi = Locate<PCH_WATCHDOG_PPI>(&gPchWatchdogPpiGuid);
  Host::BootEndRecord End = Run([&] {
    Ppi->StartWithTimeout(3);
    // 2.9 s falls short of the 3 s time-out. The next 0.2 s brings the clock to 3.1 s, so the
    // reset ends the boot during the second Advance.
    M->clock().Advance(2'900'000'000ull);
    EXPECT_TRUE(Ppi->IsRunning());
    M->clock().Advance(200'000'000ull);
  });
  EXPECT_EQ(End.Kind, Host::BootEndKind::ColdReset);
  EXPECT_TRUE(Watchdog() & BIT24);
}

}  // namespace
