// The logical processors' own SMM MSRs and APIC ids: switching threads, what
// a reset gives back, and the uncore bus of the group A/B models.
#include <Machine.h>
#include <Devices/Cpu/CpuThreads.h>

#include <gtest/gtest.h>

namespace {

TEST(CpuThreads, SelectSwapsTheThreadsMsrsAndApicIds) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::CpuThreadProfile P = Host::ClassOneThreadProfile();
  P.ApicIds = {0, 1, 4, 5};
  auto &Threads = M.AddDevice<Host::CpuThreads>(M, P);
  M.router().MsrWrite(0x1F2, 0x1234);
  Threads.Select(2);
  EXPECT_EQ(M.router().MsrRead(0x1F2), 0u);
  EXPECT_EQ(M.router().MsrRead(0x53), 0u);  // APIC id 4, two bits below the package
  uint32_t Regs[4];
  M.cpu().Cpuid(0x1, 0, Regs);
  EXPECT_EQ(Regs[0], 0x906EAu);
  EXPECT_EQ(Regs[1] >> 24, 4u);
  M.cpu().Cpuid(0xB, 1, Regs);
  EXPECT_EQ(Regs[0], 2u);
  EXPECT_EQ(Regs[3], 4u);
  M.router().MsrWrite(0x1F2, 0x5678);
  Threads.Select(0);
  EXPECT_EQ(M.router().MsrRead(0x1F2), 0x1234u);
  EXPECT_EQ(Threads.Msr(2, 0x1F2), 0x5678u);
  Threads.SetMsr(3, 0x4E0, 2);
  EXPECT_EQ(M.cpu().Msr(0x4E0), 0u);
  // Shared MSRs are the processor's.
  EXPECT_EQ(Threads.Msr(3, 0x17D), M.cpu().Msr(0x17D));
  // A reset starts every thread over.
  M.Reset(Host::ResetKind::Warm);
  EXPECT_EQ(Threads.Selected(), 0u);
  EXPECT_EQ(Threads.Msr(2, 0x1F2), 0u);
  EXPECT_EQ(Threads.Msr(3, 0x4E0), 0u);
  EXPECT_EQ(Threads.Msr(1, 0xC1D), 0x30064u);
}

TEST(CpuThreads, UncoreBusOfTheGroups) {
  struct Case {
    Host::CpuThreadProfile Profile;
    uint64_t BusMsr;
    Host::PciFunction Ied;
    uint32_t IedRegister;
  } Cases[] = {{Host::GroupAThreadProfile(), 0x80003F00ull, {0x3F, 0x10, 7}, 0x6C},
               {Host::GroupBThreadProfile(), 0x800000000000003Full, {0x3F, 0x08, 2}, 0xE8}};
  for (const Case &C : Cases) {
    Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
    M.AddDevice<Host::CpuThreads>(M, C.Profile);
    EXPECT_EQ(M.cpu().Msr(0x300), C.BusMsr) << C.Profile.Name;
    EXPECT_EQ(M.router().PciRead(C.Ied, C.IedRegister, 4), 0x7F8u) << C.Profile.Name;
  }
}

}  // namespace
