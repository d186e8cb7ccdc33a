// The hub's lock bits behave as the hardware's: software sets them, no write
// clears them, and every reset (an S3 resume too) does.
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/IoTrapRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/PmcRegs.h>
#include <Register/SmbusRegs.h>
#include <Register/SpiRegs.h>

#include <functional>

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
    {"LPC SMM-only BIOS writes", {0, 31, 0}, LpcRegs::kBiosControl, LpcRegs::kSmmWriteOnly},
    {"SPI BIOS lock enable", {0, 31, 5}, SpiRegs::kBiosControl, SpiRegs::kBiosLockEnable},
    {"SPI SMM-only BIOS writes", {0, 31, 5}, SpiRegs::kBiosControl, SpiRegs::kSmmWriteOnly},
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

uint64_t SidebandAddress(uint8_t Pid, uint32_t Offset) {
  return AddressMap::kPchSidebandBase + uint64_t(Pid) * AddressMap::kPchSidebandPortStride + Offset;
}

// The decode lock (DMI 0x2234 bit 31) is set by software, kept against writes
// and cleared by every reset; while it is set the PMC keeps the ACPI base,
// both decodes and the PWRM base, so the ACPI block and the power manager's
// registers stay where the SMI code found them.
TEST(HubLocksTest, TheDecodeLockKeepsTheAcpiAndPwrmBasesAndTheirDecodesUntilAReset) {
  constexpr Host::PciFunction kPmc{0, 31, 2};
  constexpr uint64_t kLtr = AddressMap::kPchPwrmBase + PwrmRegs::kLtrControl;
  auto LtrDecodes = [](Host::Machine &M, uint64_t At) {
    const Host::Device *Owner = M.router().MmioOwner(At);
    return Owner != nullptr && Owner->Name() == "pwrm-ltr-control";
  };
  for (Host::ResetKind Reset : {Host::ResetKind::S3Resume, Host::ResetKind::Warm, Host::ResetKind::PowerOn}) {
    SCOPED_TRACE(Host::ResetName(Reset));
    Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
    Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
    Host::Router &R = M.router();
    const uint64_t Lock = SidebandAddress(PchPid::kDmi, PchDmiRegs::kDecodeLock);
    const uint32_t Base = R.PciRead(kPmc, PmcRegs::kAcpiBase, 4), Control = R.PciRead(kPmc, PmcRegs::kAcpiControl, 4);
    const uint32_t Pwrm = R.PciRead(kPmc, PmcRegs::kPwrmBase, 4);
    R.MmioWrite(Lock, 4, R.MmioRead(Lock, 4) | PchDmiRegs::kDecodeLocked);
    R.MmioWrite(Lock, 4, 0);
    EXPECT_EQ(R.MmioRead(Lock, 4) & PchDmiRegs::kDecodeLocked, PchDmiRegs::kDecodeLocked);
    for (uint32_t Width : {1u, 2u, 4u}) {
      R.PciWrite(kPmc, PmcRegs::kAcpiBase, Width, 0x3001);
      R.PciWrite(kPmc, PmcRegs::kAcpiControl, Width, 0);
      R.PciWrite(kPmc, PmcRegs::kPwrmBase, Width, 0x90000000u >> (8 * (4 - Width)));
      R.PciWrite(kPmc, PmcRegs::kPwrmBase + 4 - Width, Width, 0x90000000u >> (8 * (4 - Width)));
    }
    EXPECT_EQ(R.PciRead(kPmc, PmcRegs::kAcpiBase, 4), Base);
    EXPECT_EQ(R.PciRead(kPmc, PmcRegs::kAcpiControl, 4), Control);
    EXPECT_EQ(R.PciRead(kPmc, PmcRegs::kPwrmBase, 4), Pwrm);
    EXPECT_NE(R.IoRead(H.pmc().AcpiBase() + AcpiIoRegs::kSmiEnable, 4), 0xFFFFFFFFu) << "the ACPI block decodes";
    EXPECT_TRUE(LtrDecodes(M, kLtr)) << "PWRM decodes where it was";
    M.Reset(Reset);
    EXPECT_EQ(R.MmioRead(Lock, 4) & PchDmiRegs::kDecodeLocked, 0u);
    R.PciWrite(kPmc, PmcRegs::kAcpiControl, 1, 0);
    EXPECT_EQ(R.PciRead(kPmc, PmcRegs::kAcpiControl, 1) & PmcRegs::kAcpiDecodeEnable, 0u) << "unlocked, it moves";
    R.PciWrite(kPmc, PmcRegs::kPwrmBase + 2, 2, 0x9000);
    EXPECT_EQ(R.PciRead(kPmc, PmcRegs::kPwrmBase, 4), 0x90000000u | (Pwrm & PmcRegs::kPwrmBaseKeep));
    EXPECT_TRUE(LtrDecodes(M, 0x90000000u + PwrmRegs::kLtrControl)) << "unlocked, PWRM moves";
  }
}

// With SMM-only writes set, the flash refuses a write or erase cycle from a
// processor outside SMM whatever the write enable reads, and changes nothing;
// the same cycles from SMM go through. Without it, a cycle from outside SMM
// that changes the flash is counted for the machine's rule.
TEST(HubLocksTest, SmmOnlyWritesRefuseFlashCyclesFromOutsideSmm) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
  Host::SmmCore &Smm = Host::SmmCore::Create();
  Host::Router &R = M.router();
  constexpr Host::PciFunction kSpi{0, 31, 5};
  R.PciWrite(kSpi, SpiRegs::kBar0, 4, AddressMap::kPchSpiBar);
  R.PciWrite(kSpi, 0x04, 1, 0x02);  // memory space
  constexpr uint32_t kAddress = 0x00801000;
  std::vector<uint8_t> &Flash = M.flash().Data();
  std::fill(Flash.begin() + kAddress, Flash.begin() + kAddress + 0x1000, 0xFF);
  auto Cycle = [&](uint8_t Type) {
    R.MmioWrite(AddressMap::kPchSpiBar + SpiRegs::kFaddr, 4, kAddress);
    R.MmioWrite(AddressMap::kPchSpiBar + SpiRegs::kFdata, 4, 0x12345678);
    R.MmioWrite(AddressMap::kPchSpiBar + SpiRegs::kHsfsc, 4,
                SpiRegs::kCycleDone | SpiRegs::kCycleError | (3u << SpiRegs::kCountShift) |
                    (uint32_t(Type) << SpiRegs::kCycleShift) | SpiRegs::kGo);
    return (R.MmioRead(AddressMap::kPchSpiBar + SpiRegs::kHsfsc, 4) & SpiRegs::kCycleError) == 0;
  };
  auto Word = [&] { return uint32_t(Flash[kAddress] | Flash[kAddress + 1] << 8 | Flash[kAddress + 2] << 16 | Flash[kAddress + 3] << 24); };

  R.PciWrite(kSpi, SpiRegs::kBiosControl, 1, SpiRegs::kWriteProtectDisable | SpiRegs::kSmmWriteOnly);
  for (uint8_t Type : {SpiRegs::kCycleWrite, SpiRegs::kCycleErase4K}) {
    SCOPED_TRACE(unsigned(Type));
    EXPECT_FALSE(Cycle(Type));
    EXPECT_EQ(Word(), 0xFFFFFFFFu);
  }
  EXPECT_EQ(H.spi().TakeFlashChangesOutsideSmm().Cycles, 0u);
  bool Written = false;
  Smm.RunInsideSmi([&] { Written = Cycle(SpiRegs::kCycleWrite); });
  EXPECT_TRUE(Written);
  EXPECT_EQ(Word(), 0x12345678u);
  EXPECT_EQ(H.spi().TakeFlashChangesOutsideSmm().Cycles, 0u) << "SMM's own writes";

  // A reset clears SMM-only writes: the write enable alone lets the same cycle through.
  M.Reset(Host::ResetKind::Warm);
  R.PciWrite(kSpi, SpiRegs::kBar0, 4, AddressMap::kPchSpiBar);
  R.PciWrite(kSpi, 0x04, 1, 0x02);
  R.PciWrite(kSpi, SpiRegs::kBiosControl, 1, SpiRegs::kWriteProtectDisable);
  EXPECT_TRUE(Cycle(SpiRegs::kCycleErase4K));
  EXPECT_EQ(Word(), 0xFFFFFFFFu);
  const Host::SpiController::FlashChanges Changes = H.spi().TakeFlashChangesOutsideSmm();
  EXPECT_EQ(Changes.Cycles, 1u);
  EXPECT_EQ(Changes.Bytes, 4u);  // the four bytes the SMI's write left
  EXPECT_EQ(Changes.FirstAddress, kAddress);
  Host::SmmCore::Destroy();
}

// A window programmed over a range another device decodes does not decode
// there: the device already there keeps its range, the trace names both, and
// nothing is thrown out of the write.
TEST(HubLocksTest, AWindowProgrammedOverAnotherStaysUndecoded) {
  struct Case {
    const char *Name;
    Host::PciFunction Function;
    uint32_t Register, Value;
    const char *Note;                            // in the trace
    std::function<bool(Host::Machine &)> Kept;   // the other device still answers
  };
  const Case kCases[] = {
      {"ACPI base over the I/O trap", {0, 31, 2}, PmcRegs::kAcpiBase, 0x2001,
       "decode of acpi-io at I/O 0x2000-0x20FF not placed: io-trap0 decodes part of it and keeps it",
       [](Host::Machine &M) {
         M.trace().Clear();
         M.router().IoRead(0x2000, 1);
         return M.trace().ToText().find("unclaimed") == std::string::npos;
       }},
      {"SMBus base over the ACPI block", {0, 31, 4}, SmbusRegs::kIoBase, 0x1801,
       "decode of smbus-io at I/O 0x1800-0x181F not placed: acpi-io decodes part of it and keeps it",
       [](Host::Machine &M) {
         return M.router().IoRead(AddressMap::kPchAcpiBaseDefault + AcpiIoRegs::kSmiEnable, 4) != 0xFFFFFFFFu;
       }},
      {"SPI BAR over the HPET", {0, 31, 5}, SpiRegs::kBar0, AddressMap::kHpetBase,
       "decode of spi at MMIO 0xFED00000-0xFED00FFF not placed: hpet decodes part of it and keeps it",
       [](Host::Machine &M) {
         const Host::Device *Owner = M.router().MmioOwner(AddressMap::kHpetBase);
         return Owner != nullptr && Owner->Name() == "hpet";
       }},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
    Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
    Host::InstallHubSmi(M, H);
    Host::Router &R = M.router();
    // An I/O trap on 0x2000 (a dword), the SMBus and SPI decodes on.
    R.MmioWrite(SidebandAddress(PchPid::kIoTrap, IoTrapRegs::SlotHigh(0)), 4, 0xF0);
    R.MmioWrite(SidebandAddress(PchPid::kIoTrap, IoTrapRegs::SlotLow(0)), 4, 0x2001);
    R.PciWrite({0, 31, 4}, 0x04, 1, 0x01);
    R.PciWrite({0, 31, 5}, 0x04, 1, 0x02);
    M.trace().Clear();
    EXPECT_NO_THROW(R.PciWrite(C.Function, C.Register, 4, C.Value));
    EXPECT_NE(M.trace().ToText().find(C.Note), std::string::npos) << M.trace().ToText();
    EXPECT_TRUE(C.Kept(M));
  }
}

}  // namespace
