// The hub's lock bits behave as the hardware's: software sets them, no write
// clears them, and every reset (an S3 resume too) does.
#include <Machine.h>
#include <Devices/Hub/HubBoard.h>
#include <Register/LpcRegs.h>
#include <Register/PmcRegs.h>
#include <Register/SpiRegs.h>

#include <gtest/gtest.h>

namespace {

struct LockCase {
  const char *Name;
  Host::PciFunction Function;
  uint32_t Register;
  uint32_t Lock;
};

const LockCase kLocks[] = {
    {"LPC BIOS lock enable", {0, 31, 0}, LpcRegs::kBiosControl, LpcRegs::kBiosLockEnable},
    {"SPI BIOS lock enable", {0, 31, 5}, SpiRegs::kBiosControl, SpiRegs::kBiosLockEnable},
    {"SPI BIOS interface lock-down", {0, 31, 5}, SpiRegs::kBiosControl, SpiRegs::kBiosInterfaceLockDown},
    {"PMC SMI lock", {0, 31, 2}, PmcRegs::kGenPmCon1, PmcRegs::kSmiLock},
};

TEST(HubLocksTest, SoftwareSetsALockAndOnlyAResetClearsIt) {
  for (const LockCase &C : kLocks) {
    for (Host::ResetKind Reset : {Host::ResetKind::S3Resume, Host::ResetKind::Warm, Host::ResetKind::PowerOn}) {
      SCOPED_TRACE(std::string(C.Name) + ", then " + Host::ResetName(Reset));
      Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
      Host::InstallHub(M, Host::HubProfile::Named("default"));
      Host::Router &R = M.router();
      ASSERT_EQ(R.PciRead(C.Function, C.Register, 4) & C.Lock, 0u);
      R.PciWrite(C.Function, C.Register, 4, R.PciRead(C.Function, C.Register, 4) | C.Lock);
      ASSERT_EQ(R.PciRead(C.Function, C.Register, 4) & C.Lock, C.Lock);
      // Neither a byte nor a dword write takes it back.
      R.PciWrite(C.Function, C.Register, 1, 0);
      EXPECT_EQ(R.PciRead(C.Function, C.Register, 4) & C.Lock, C.Lock);
      R.PciWrite(C.Function, C.Register, 4, 0);
      EXPECT_EQ(R.PciRead(C.Function, C.Register, 4) & C.Lock, C.Lock);
      M.Reset(Reset);
      EXPECT_EQ(R.PciRead(C.Function, C.Register, 4) & C.Lock, 0u);
    }
  }
}

// What the operating system sees: with the lock set, writing only the write
// enable to 0:31.5 0xDC (through 0xCF8/0xCFC) leaves the lock set and raises
// the BIOS-write status for the SMI that takes the enable back.
TEST(HubLocksTest, AWriteEnableAloneLeavesTheSpiLockSet) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
  Host::Router &R = M.router();
  R.PciWrite({0, 31, 5}, SpiRegs::kBiosControl, 1, SpiRegs::kBiosLockEnable);
  R.IoWrite(0xCF8, 4, 0x8000FDDC);
  R.IoWrite(0xCFC, 1, SpiRegs::kWriteProtectDisable);
  EXPECT_EQ(R.IoRead(0xCFC, 1), uint32_t(SpiRegs::kWriteProtectDisable | SpiRegs::kBiosLockEnable));
  EXPECT_TRUE(H.spi().BiosWriteStatus());
}

}  // namespace
