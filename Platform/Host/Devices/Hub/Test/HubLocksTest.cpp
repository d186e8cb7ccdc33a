// The hub's lock bits behave as the hardware's: software sets them, no write
// clears them, and every reset (an S3 resume too) does.
#include <Machine.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Register/AcpiIoRegs.h>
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
    {"PMC global SMI lock", {0, 31, 2}, PmcRegs::kGenPmCon1, PmcRegs::kGlobalSmiLock},
};

TEST(HubLocksTest, SoftwareSetsALockAndOnlyAResetClearsIt) {
  for (const LockCase &C : kLocks) {
    for (Host::ResetKind Reset : {Host::ResetKind::S3Resume, Host::ResetKind::Warm, Host::ResetKind::PowerOn}) {
      SCOPED_TRACE(std::string(C.Name) + ", then " + Host::ResetName(Reset));
      Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
      Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
      // On the boards the PMC's boot-flow bits beside its locks survive a warm reset and S3.
      H.pmc().SetSticky(PmcRegs::kGenPmCon1, 4);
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

// The locks over SMI_EN: the TCO lock (TCO1_CNT) holds TCO_EN, the PMC's
// global SMI lock holds GBL_SMI_EN, each against writes of either value and
// until a reset, after which software may clear the bit again. The eSPI SMI
// lock, a bit beside the global one, holds nothing of SMI_EN.
TEST(HubLocksTest, TheSmiEnableLocksHoldTheirBitUntilAReset) {
  struct SmiEnableLock {
    const char *Name;
    bool Tco;        // in TCO1_CNT; else in the PMC's 0xA0
    uint32_t Lock;
    uint32_t Held;   // the SMI_EN bit it holds
  };
  const SmiEnableLock kSmiEnableLocks[] = {
      {"TCO lock", true, TcoRegs::kTcoLock, AcpiIoRegs::kTcoSmiEnable},
      {"global SMI lock", false, PmcRegs::kGlobalSmiLock, AcpiIoRegs::kGlobalSmiEnable},
      {"eSPI SMI lock", false, PmcRegs::kSmiLock, 0},
  };
  constexpr uint32_t kBoth = AcpiIoRegs::kTcoSmiEnable | AcpiIoRegs::kGlobalSmiEnable;
  for (const SmiEnableLock &C : kSmiEnableLocks) {
    for (Host::ResetKind Reset : {Host::ResetKind::S3Resume, Host::ResetKind::Warm, Host::ResetKind::PowerOn}) {
      SCOPED_TRACE(std::string(C.Name) + ", then " + Host::ResetName(Reset));
      Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
      Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
      H.pmc().SetSticky(PmcRegs::kGenPmCon1, 4);
      Host::InstallHubSmi(M, H);
      Host::Router &R = M.router();
      const uint32_t SmiEnable = H.pmc().AcpiBase() + AcpiIoRegs::kSmiEnable;
      const uint32_t Tco1Control = Host::HubSmi::kTcoBase + TcoRegs::kTco1Control;
      auto SetLock = [&] {
        if (C.Tco) R.IoWrite(Tco1Control, 2, R.IoRead(Tco1Control, 2) | C.Lock);
        else R.PciWrite({0, 31, 2}, PmcRegs::kGenPmCon1, 4, R.PciRead({0, 31, 2}, PmcRegs::kGenPmCon1, 4) | C.Lock);
      };
      auto LockReads = [&] {
        return (C.Tco ? R.IoRead(Tco1Control, 2) : R.PciRead({0, 31, 2}, PmcRegs::kGenPmCon1, 4)) & C.Lock;
      };
      R.IoWrite(SmiEnable, 4, kBoth);
      SetLock();
      ASSERT_EQ(LockReads(), C.Lock);
      R.IoWrite(SmiEnable, 4, 0);
      EXPECT_EQ(R.IoRead(SmiEnable, 4) & kBoth, C.Held);
      // No write takes the lock back.
      if (C.Tco) R.IoWrite(Tco1Control, 2, 0);
      else R.PciWrite({0, 31, 2}, PmcRegs::kGenPmCon1, 4, 0);
      EXPECT_EQ(LockReads(), C.Lock);
      M.Reset(Reset);
      EXPECT_EQ(LockReads(), 0u);
      R.IoWrite(SmiEnable, 4, kBoth);
      R.IoWrite(SmiEnable, 4, 0);
      EXPECT_EQ(R.IoRead(SmiEnable, 4) & kBoth, 0u);
      // Set while the bit is clear, the lock keeps it clear.
      SetLock();
      R.IoWrite(SmiEnable, 4, kBoth);
      EXPECT_EQ(R.IoRead(SmiEnable, 4) & kBoth, kBoth & ~C.Held);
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
