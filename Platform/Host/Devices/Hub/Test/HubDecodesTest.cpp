// Where the hub's and the host bridge's decodes put their registers and
// memory: the power manager's registers (PWRM) decode together where the
// PMC's base puts them while their decode is on, and nowhere while a range
// something else decodes is in the way; TSEG is closed to the processor
// outside SMM.
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Cpu/CpuModels.h>
#include <Devices/Hub/HubBoard.h>
#include <Register/AddressMap.h>
#include <Register/CpuStrapRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/PmcRegs.h>
#include <Register/PwrmFuseRegs.h>

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr Host::PciFunction kPmc{0, 31, 2}, kHostBridge{0, 0, 0};

// Every block of PWRM the models keep, by the name of the device answering it.
const struct {
  uint32_t Offset;
  const char *Device;
} kPwrmBlocks[] = {
    {PwrmRegs::kPowerFailurePolicy, "pwrm-power-policy"},
    {PwrmFuseRegs::kEarlyControl, "pwrm-early-control"},
    {PwrmFuseRegs::kHighEndFixup, "pwrm-high-end-fixup"},
    {PwrmRegs::kLtrControl, "pwrm-ltr-control"},
    {PwrmFuseRegs::kFuseDisable, "pwrm-fuse-disable"},
    {CpuStrapRegs::kPwrmEarlyPowerOn, "pwrm-early-power-on"},
};

std::string OwnerAt(Host::Machine &M, uint64_t Address) {
  const Host::Device *Owner = M.router().MmioOwner(Address);
  return Owner == nullptr ? "nothing" : Owner->Name();
}

// Whether every block answers at Base (and none anywhere else checked).
void ExpectPwrmAt(Host::Machine &M, uint64_t Base, uint64_t Elsewhere) {
  for (const auto &B : kPwrmBlocks) {
    SCOPED_TRACE(B.Device);
    if (Base != 0) EXPECT_EQ(OwnerAt(M, Base + B.Offset), B.Device);
    EXPECT_NE(OwnerAt(M, Elsewhere + B.Offset), B.Device);
  }
}

TEST(HubDecodesTest, PwrmDecodesWhereThePmcPutsIt) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
  Host::InstallCpuModels(M, H);
  Host::Router &R = M.router();
  const uint64_t Firmware = AddressMap::kPchPwrmBase;
  ExpectPwrmAt(M, Firmware, 0x90000000u);

  // Moved, every block goes along, the value it holds with it.
  R.MmioWrite(Firmware + PwrmRegs::kLtrControl, 4, 0xA5A5A5A5u);
  R.PciWrite(kPmc, PmcRegs::kPwrmBase, 4, 0x90000000u);
  EXPECT_EQ(H.pwrm().Placed(), 0x90000000u);
  ExpectPwrmAt(M, 0x90000000u, Firmware);
  EXPECT_EQ(R.MmioRead(0x90000000u + PwrmRegs::kLtrControl, 4), 0xA5A5A5A5u);

  // The decode off (a byte write of 0x45), nowhere; on again, back at the base.
  const uint32_t Control = R.PciRead(kPmc, PmcRegs::kAcpiControl, 4);
  R.PciWrite(kPmc, PmcRegs::kAcpiControl + 1, 1, (Control & ~PmcRegs::kPwrmDecodeEnable) >> 8);
  EXPECT_EQ(H.pwrm().Placed(), 0u);
  ExpectPwrmAt(M, 0, 0x90000000u);
  R.PciWrite(kPmc, PmcRegs::kAcpiControl + 1, 1, Control >> 8);
  ExpectPwrmAt(M, 0x90000000u, Firmware);

  // Back where the firmware puts it.
  R.PciWrite(kPmc, PmcRegs::kPwrmBase, 4, uint32_t(Firmware));
  ExpectPwrmAt(M, Firmware, 0x90000000u);
}

// Programmed over a range something else decodes, PWRM decodes nowhere: the
// trace names what keeps the range, and the base written again where it is
// free decodes there.
TEST(HubDecodesTest, PwrmOverAnotherDecodeDecodesNowhere) {
  const struct {
    const char *Name;
    uint32_t Base;
    const char *Note;
  } kCases[] = {
      {"over the HPET", AddressMap::kHpetBase,
       "decode of pwrm at MMIO 0xFED00000-0xFED0FFFF not placed: hpet decodes part of it and keeps it"},
      {"over the sideband window", AddressMap::kPchSidebandBase + 0x10000,
       "decode of pwrm at MMIO 0xFD010000-0xFD01FFFF not placed: sideband decodes part of it and keeps it"},
      {"over the configuration window", AddressMap::kPciExpressBase,
       "decode of pwrm at MMIO 0xF8000000-0xF800FFFF not placed: the PCI Express configuration window decodes part "
       "of it and keeps it"},
      {"over DRAM below the top of low DRAM", 0x7F7F0000u,
       "decode of pwrm at MMIO 0x7F7F0000-0x7F7FFFFF not placed: DRAM decodes part of it and keeps it"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
    Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
    Host::InstallCpuModels(M, H);
    Host::Router &R = M.router();
    const std::string Before = OwnerAt(M, C.Base + PwrmRegs::kLtrControl);
    M.trace().Clear();
    EXPECT_NO_THROW(R.PciWrite(kPmc, PmcRegs::kPwrmBase, 4, C.Base));
    EXPECT_NE(M.trace().ToText().find(C.Note), std::string::npos) << M.trace().ToText();
    EXPECT_EQ(H.pwrm().Placed(), 0u);
    ExpectPwrmAt(M, 0, AddressMap::kPchPwrmBase);
    EXPECT_EQ(OwnerAt(M, C.Base + PwrmRegs::kLtrControl), Before) << "what decoded there keeps it";
    R.PciWrite(kPmc, PmcRegs::kPwrmBase, 4, 0x90000000u);
    ExpectPwrmAt(M, 0x90000000u, AddressMap::kPchPwrmBase);
  }
}

// From outside SMM, TSEG (TSEGMB up to BGSM) reads all ones and drops
// writes, from its first byte to its last; SMM reads the DRAM there as it
// is. Outside TSEG, and with TSEG not programmed, DRAM is plain DRAM.
TEST(HubDecodesTest, TsegIsClosedToTheProcessorOutsideSmm) {
  constexpr uint32_t kTseg = 0x7F000000u, kBgsm = 0x7F800000u;
  const struct {
    uint64_t Address;
    bool Closed;
  } kCases[] = {
      {kTseg - 4, false},  {kTseg - 2, true},  {kTseg, true}, {kTseg + 0x10000, true},
      {kBgsm - 4, true},   {kBgsm, false},
  };
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::InstallHub(M, Host::HubProfile::Named("default"));
  Host::SmmCore &Smm = Host::SmmCore::Create();
  Host::Router &R = M.router();
  auto Program = [&](uint32_t Tseg, uint32_t Bgsm) {
    R.PciWrite(kHostBridge, HostBridgeRegs::kBgsm, 4, Bgsm | 1);   // the lock bits set, as the memory code may
    R.PciWrite(kHostBridge, HostBridgeRegs::kTsegmb, 4, Tseg | 1);
  };
  for (bool Programmed : {true, false}) {
    Program(Programmed ? kTseg : 0, Programmed ? kBgsm : 0);
    for (const auto &C : kCases) {
      SCOPED_TRACE(std::to_string(C.Address) + (Programmed ? "" : ", TSEG not programmed"));
      const bool Closed = C.Closed && Programmed;
      const uint32_t Stored = 0x5A5A5A5Au;
      M.dram().Write(C.Address, &Stored, 4);
      R.MmioWrite(C.Address, 4, 0xCCCCCCCCu);
      uint32_t Held = 0;
      M.dram().Read(C.Address, &Held, 4);
      EXPECT_EQ(Held, Closed ? Stored : 0xCCCCCCCCu);
      EXPECT_EQ(R.MmioRead(C.Address, 4), Closed ? 0xFFFFFFFFu : 0xCCCCCCCCu);
      uint64_t InSmm = 0;
      Smm.RunInsideSmi([&] { InSmm = R.MmioRead(C.Address, 4); });
      EXPECT_EQ(InSmm, Held) << "SMM's view";
    }
  }
  Host::SmmCore::Destroy();
}

}  // namespace
