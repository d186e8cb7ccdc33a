// The processor SMM feature layer during SMBASE relocation and in the SMI
// synchronization, on simulated processors of each model class.
#include "SmmProcessorSmm.h"

#include <Machine.h>
#include <Library/PhysMemLib.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// Runs the SMM processor layer on a simulated machine and checks its effects: the MSR and port
// writes in the machine's trace, the bytes left in simulated physical memory, and the answers of
// its query functions. A test adjusts CPUID, MSRs or Config first and then calls Relocate, which
// hands Config to the layer and initializes the CPUs in turn. Config and the preset MSRs must
// therefore be in place before that call. The base is aligned to 16 MB, so the 8 MB SMRR and the 8
// MB IED together still form one naturally aligned range.
constexpr uint32_t kSmrrBase = 0x7F000000, kSmrrSize = 0x800000, kIedSize = 0x800000;

class SmmProcessorTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    // A class-1 processor (the boards' 0x906EA), APIC id 2, two threads per core.
    SetProcessor(0x906EA, 2);
    // Gives the MSRs a known zero, so that a lock, enable or feature bit is set only where a test
    // sets it.
    for (uint32_t Msr : {0x4E0u, 0x4E1u, 0x4E2u, 0x4E3u, 0xC20u, 0xC22u, 0x1F2u, 0x1F3u, 0x1F4u, 0x1F5u, 0x1F6u,
                         0x1F7u, 0x2F4u, 0x2F5u, 0x3Eu, 0x53u, 0x300u}) {
      M->cpu().SetMsr(Msr, 0);
    }
    M->cpu().SetMsr(0x17D, (1ull << 58) | (1ull << 57));
    M->cpu().SetMsr(0xFE, (1ull << 11) | (1ull << 12) | (1ull << 13));
    M->cpu().SetMsr(0xCE, 1ull << 16);
    Config = {};
    Config.IedSize = kIedSize;
  }
  // The APIC id goes into bits 31:24 of leaf 1 EBX. Leaf 0x80000008 reports 39 physical address
  // bits, which bounds the PRMRR masks expected further down.
  void SetProcessor(uint32_t Signature, uint32_t ApicId) {
    M->cpu().SetCpuid({1, 0, true, Signature, ApicId << 24, 0, 0});
    M->cpu().SetCpuid({0xB, 1, false, 1, 0, 0, 0});
    M->cpu().SetCpuid({0x80000000u, 0, true, 0x80000008u, 0, 0, 0});
    M->cpu().SetCpuid({0x80000008u, 0, true, 39, 0, 0, 0});
  }
  // Relocates CPUs 0..Count-1 with SMBASEs 0x10000 apart; returns the SMRR size used.
  uint32_t Relocate(uint32_t Count = 1) {
    ConfigureSmmProcessor(&Config);
    uint32_t Base = kSmrrBase, Size = kSmrrSize;
    // Base and Size are passed by address and shared by the CPUs, so growth made for CPU 0 is what
    // CPU 1 sees. The two-CPU test expects 0x1000000 at the end, which means the IED is added once
    // and not per CPU.
    for (uint32_t Cpu = 0; Cpu < Count; Cpu++) InitializeSmmProcessor(Cpu, kSmrrBase + Cpu * 0x10000, &Base, &Size);
    return Size;
  }
  // Keeps the last value written to each MSR. A count of 0 means that the layer never wrote it;
  // values preset with SetMsr do not show up here.
  std::map<uint32_t, uint64_t> MsrWrites() const {
    std::map<uint32_t, uint64_t> W;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Host::TraceKind::Msr && E.Write) W[uint32_t(E.Address)] = E.Value;
    }
    return W;
  }
  // Keeps repeated writes in trace order, so a comparison with a one-element vector also proves
  // that there was no second write.
  std::vector<uint64_t> Writes(Host::TraceKind Kind, uint64_t Address) const {
    std::vector<uint64_t> V;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Kind && E.Write && E.Address == Address) V.push_back(E.Value);
    }
    return V;
  }
  Host::Machine *M = nullptr;
  SMM_PROCESSOR_CONFIG Config{};
};

TEST_F(SmmProcessorTest, ModelTableClassifiesSignatures) {
  // Class -1 stands for a signature without a model, where the lookup returns a null pointer.
  struct Case { uint32_t Signature; int Class; } Cases[] = {
      {0x906EA, 1}, {0x806EA, 1}, {0x50654, 1}, {0x306C3, 0}, {0x306F2, 0}, {0x50663, 0}, {0x00591, 2}, {0x206A7, -1}};
  for (const Case &C : Cases) {
    SetProcessor(C.Signature, 0);
    const SMM_CPU_MODEL *Model = FindSmmCpuModel();
    EXPECT_EQ(Model == nullptr ? -1 : int(Model->Class), C.Class) << std::hex << C.Signature;
  }
}

TEST_F(SmmProcessorTest, Class1RelocationInSaveStateGrowsSmrrOverIed) {
  M->cpu().SetMsr(0x17D, 0);  // no SMM registers: save state in SMRAM
  EXPECT_EQ(Relocate(2), kSmrrSize + kIedSize);
  EXPECT_EQ(SmmProcessorIedBase(), kSmrrBase + kSmrrSize);
  // The last CPU's SMBASE and the IED base land in the save state at the default SMBASE.
  EXPECT_EQ(PhysRead32(0x3FEF8), kSmrrBase + 0x10000);
  EXPECT_EQ(PhysRead32(0x3FEEC), kSmrrBase + kSmrrSize);
  // One byte more than the ten copied, zeroed, so that the text ends in a terminator.
  char Text[11] = {};
  PhysCopyFrom(Text, kSmrrBase + kSmrrSize, 10);
  EXPECT_STREQ(Text, "INTEL RSVD");
  EXPECT_EQ(PhysRead32(kSmrrBase + kSmrrSize + 10), kIedSize);
  EXPECT_EQ(PhysRead64(kSmrrBase + kSmrrSize + 0x10), ~0ull);
  auto W = MsrWrites();
  EXPECT_EQ(W.count(0xC20), 0u);
  EXPECT_EQ(W.count(0xC22), 0u);
  EXPECT_EQ(W[0x1F2], kSmrrBase | 6u);
  // The mask covers 16 MB, SMRR and IED together; 8 MB alone would give 0xFF800000.
  EXPECT_EQ(W[0x1F3], 0xFF000000u);
  EXPECT_EQ(W[0x3E], 1u);
  // Class 1: no post code, PRMRR alone, SMRR2 empty.
  EXPECT_TRUE(Writes(Host::TraceKind::Io, 0x80).empty());
  for (uint32_t Msr : {0x1F4u, 0x1F5u, 0x2F4u, 0x2F5u, 0x1F6u, 0x1F7u}) EXPECT_EQ(W.count(Msr), 0u) << std::hex << Msr;
}

TEST_F(SmmProcessorTest, MsrSaveStateTakesSmbaseAndIedThroughMsrs) {
  M->cpu().SetMsr(0x4E0, 2);  // MSR save state already on
  Relocate(1);
  auto W = MsrWrites();
  EXPECT_EQ(W[0xC20], kSmrrBase);
  // The IED base travels in the upper half of the MSR: 0x7F800000 becomes 0x7F80000000000000.
  EXPECT_EQ(W[0xC22], uint64_t(kSmrrBase + kSmrrSize) << 32);
  EXPECT_NE(PhysRead32(0x3FEF8), kSmrrBase);
  EXPECT_TRUE(SmmProcessorMsrSaveState());
}

TEST_F(SmmProcessorTest, Pcd312TurnsMsrSaveStateOn) {
  Config.MsrSaveStateEnable = TRUE;
  M->cpu().SetMsr(0x4E0, 4);
  Relocate(1);
  // The 4 set beforehand must survive: 4 | 2 = 6.
  EXPECT_EQ(M->cpu().Msr(0x4E0), 6u);
  EXPECT_TRUE(SmmProcessorMsrSaveState());
  // This relocation still went through the save state in SMRAM.
  EXPECT_EQ(PhysRead32(0x3FEF8), kSmrrBase);
}

TEST_F(SmmProcessorTest, WithoutIedNothingIsReservedOrWritten) {
  Config.IedSize = 0;
  // A marker in the IED slot of the save state shows that the slot is left untouched, not merely
  // written with zero.
  PhysWrite32(0x3FEEC, 0x12345678);
  EXPECT_EQ(Relocate(1), kSmrrSize);
  EXPECT_EQ(SmmProcessorIedBase(), kIedUnused);
  EXPECT_EQ(MsrWrites().count(0xC22), 0u);
  EXPECT_EQ(PhysRead32(0x3FEEC), 0x12345678u);
  EXPECT_EQ(PhysRead32(kSmrrBase + kSmrrSize + 10), 0u);
}

// SMRR can only grow over the IED into a naturally aligned power of two.
TEST_F(SmmProcessorTest, IedIsUnusedWhenSmrrCannotCoverIt) {
  Config.IedSize = 0x400000;  // 8 MB + 4 MB: not a power of two
  EXPECT_EQ(Relocate(1), kSmrrSize);
  EXPECT_EQ(SmmProcessorIedBase(), kIedUnused);
  // The mask still spans 8 MB, so the refused growth leaves the SMRR as it was passed in.
  EXPECT_EQ(MsrWrites()[0x1F3], 0xFF800000u);
}

// A small IED holds no header and no cleared block past it.
TEST_F(SmmProcessorTest, SmallIedGetsNoWritesPastItsEnd) {
  Config.IedSize = 0x20;
  // Relocate always passes the 8 MB size, so this test calls the layer itself. 0x20 + 0x20 = 0x40
  // is a power of two and the base is aligned to it, so the IED is accepted despite its size.
  uint32_t Base = 0x7E000000, Size = 0x20;
  // The marker sits 1 MB above the IED base, far beyond the 0x20 bytes that belong to it.
  PhysWrite32(Base + Size + 0x100000, 0xA5A5A5A5);
  ConfigureSmmProcessor(&Config);
  InitializeSmmProcessor(0, kSmrrBase, &Base, &Size);
  EXPECT_EQ(Size, 0x40u);
  EXPECT_EQ(SmmProcessorIedBase(), Base + 0x20);
  EXPECT_EQ(PhysRead32(Base + 0x20 + 0x100000), 0xA5A5A5A5u);
  EXPECT_EQ(PhysRead32(Base + 0x20 + 10), 0u);
}

TEST_F(SmmProcessorTest, Class0WritesPostCodeAndPrmrrFromIed) {
  struct Case { uint32_t Apic; uint64_t Offset; } Cases[] = {{1, 0x200000}, {2, 0x300000}};
  for (const Case &C : Cases) {
    // Each round needs a new machine: the port 0x80 check below accepts exactly one write in the
    // trace.
    SetUp();
    SetProcessor(0x306C3, C.Apic);
    Relocate(1);
    auto W = MsrWrites();
    // The mask describes 2 MB within 39 address bits: 0x7FFFFFFFFF without its low 21 bits is
    // 0x7FFFE00000.
    uint64_t Base = kSmrrBase + kSmrrSize + C.Offset, Mask = 0x7FFFE00000ull;
    EXPECT_EQ(Writes(Host::TraceKind::Io, 0x80), std::vector<uint64_t>{0xE1E1E1E1u});
    EXPECT_EQ(W[0x2F4], Base);
    EXPECT_EQ(W[0x2F5], Mask | 0xC00);
    EXPECT_EQ(W[0x1F4], Base | 6);
    EXPECT_EQ(W[0x1F5], Mask | 0x400);
  }
}

TEST_F(SmmProcessorTest, LockedRangesAreLeftAlone) {
  SetProcessor(0x306C3, 0);
  // Bit 10 in the two mask MSRs marks the ranges as locked, and 0x800 in 0x1F7 below marks SMRR2
  // as already set. Base and mask must then both stay unwritten.
  M->cpu().SetMsr(0x2F5, 0x400);
  M->cpu().SetMsr(0x1F5, 0x400);
  Config.Smrr2Size = 0x100000;
  Config.Smrr2Base = 0x7E000000;
  Config.Smrr2Type = 5;
  M->cpu().SetMsr(0x1F7, 0x800);
  Relocate(1);
  auto W = MsrWrites();
  for (uint32_t Msr : {0x2F4u, 0x2F5u, 0x1F4u, 0x1F5u, 0x1F6u, 0x1F7u}) EXPECT_EQ(W.count(Msr), 0u) << std::hex << Msr;
  // With the mark gone, the same configuration is programmed: base 0x7E000000 with type 5, and the
  // mask for 1 MB, 0xFFF00000, with 0x800.
  M->cpu().SetMsr(0x1F7, 0);
  ProgramSmrr2();
  EXPECT_EQ(M->cpu().Msr(0x1F6), 0x7E000005u);
  EXPECT_EQ(M->cpu().Msr(0x1F7), 0xFFF00800u);
}

TEST_F(SmmProcessorTest, InertAndUnknownModelsGetNoWrites) {
  // The first signature has a model of class 2, the second has no model at all; both must leave
  // MSRs and save state alone.
  for (uint32_t Signature : {0x00591u, 0x206A7u}) {
    SetUp();
    SetProcessor(Signature, 0);
    PhysWrite32(0x3FEF8, 0);
    Relocate(2);
    EXPECT_TRUE(MsrWrites().empty());
    EXPECT_EQ(PhysRead32(0x3FEF8), 0u);
    EXPECT_FALSE(IsSmmFeatureSupported(0, 0));
  }
}

TEST_F(SmmProcessorTest, FeatureBitsFollowPcdsAndThreadMask) {
  Config.Feature1Enable = Config.Feature2Enable = Config.Feature3Enable = TRUE;
  M->cpu().SetMsr(0x17D, (1ull << 58) | (1ull << 59));  // no bit 56: feature 1 stays off
  M->cpu().SetMsr(0x4E0, 5);
  Relocate(1);
  const SMM_CPU_FEATURE_RECORD *F = SmmProcessorFeatures(0);
  EXPECT_EQ(F->ThreadMask, 1ull);  // APIC id 2, one bit below the package: position 0
  EXPECT_FALSE(F->Feature1);
  EXPECT_TRUE(F->Feature2);
  EXPECT_TRUE(F->Feature3);
  // The thread mask is 1. It meets the 1 in 0x4E2 but not the 2 in 0x4E3, so feature 2 is reported
  // and feature 3 is not.
  M->cpu().SetMsr(0x4E2, 1);
  M->cpu().SetMsr(0x4E3, 2);
  EXPECT_TRUE(IsSmmFeatureSupported(0, 0));
  EXPECT_FALSE(IsSmmFeatureSupported(0, 1));
  EXPECT_TRUE(IsSmmFeatureSupported(0, 2));
  EXPECT_FALSE(IsSmmFeatureSupported(0, 3));  // another thread's bit
  M->cpu().SetMsr(0x4E0, 0);
  EXPECT_FALSE(IsSmmFeatureSupported(0, 0));
}

TEST_F(SmmProcessorTest, FeaturesOffWithoutPcds) {
  Relocate(1);
  EXPECT_EQ(SmmProcessorFeatures(0)->ThreadMask, ~0ull);
  // Even with all bits set in the register, a feature that was not enabled in Config stays
  // unsupported.
  M->cpu().SetMsr(0x4E1, ~0ull);
  EXPECT_FALSE(IsSmmFeatureSupported(0, 1));
}

}  // namespace
