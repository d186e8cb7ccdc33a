// The memory map step: sizes, alignment, remap, reserved regions, the
// programming order of the host bridge and the outside-DRAM test.
#include "MemoryInitFixture.h"

#include <Register/HostBridgeRegs.h>

#include "Engine/StepFunctions.h"

namespace {

using namespace HostBridgeRegs;

// Runs ComputeMemoryMap on made-up populations and checks both the map it leaves in
// Outputs.State.Map and the register writes it makes. Map builds a context and hooks RecordWrite
// into the service table, the test then changes the inputs it cares about, and Compute runs the
// step. The hook is a plain function pointer, so the record and the saved service sit in
// file-level variables that Map sets afresh.
std::vector<std::pair<uint32_t, uint32_t>> gWrites;
// The write service in place before the hook. Map relies on NewContext having refilled Services:
// with RecordWrite still installed, a second Map would make the hook forward to itself without
// end.
MI_MMIO_WRITE32 gForward = nullptr;
VOID EFIAPI RecordWrite(UINT32 Address, UINT32 Value) {
  gWrites.push_back({Address, Value});
  gForward(Address, Value);
}

class MemoryMapTest : public MemoryInitFixture {
protected:
  // Channel sizes in MB (one DIMM each), 1 GB MMIO, TSEG 8 MB, no graphics, remap on.
  MEMORY_INIT_CONTEXT *Map(UINT32 Channel0, UINT32 Channel1) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    UINT32 Sizes[2] = {Channel0, Channel1};
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      if (Sizes[Ch] == 0) continue;
      C->Outputs.Channel[Ch].Status = 2;
      C->Outputs.Channel[Ch].Dimm[0].Status = 2;
      C->Outputs.Channel[Ch].Dimm[0].SizeMb = Sizes[Ch];
    }
    C->Inputs.MmioMb = 1024;
    C->Inputs.TsegMb = 8;
    // Bit 2 is the remap switch; a test that wants it off clears the word after this call.
    SetCfg32(C, MEMCFG_MEMORY_FLAGS, BIT2);
    gWrites.clear();
    gForward = Services.MmioWrite32;
    Services.MmioWrite32 = RecordWrite;
    return C;
  }
  UINT32 Compute(MEMORY_INIT_CONTEXT *C) {
    // 0xFF is neither success nor the step's status 1, so a body that did not finish cannot pass
    // for either.
    UINT32 Status = 0xFF;
    Run([&] { Status = ComputeMemoryMap(C); });
    return Status;
  }
  // The host-bridge registers written, by offset.
  std::vector<std::pair<uint32_t, uint32_t>> HostBridgeWrites() const {
    std::vector<std::pair<uint32_t, uint32_t>> Out;
    for (auto [Address, Value] : gWrites) {
      // The first 4 KB of the PCI Express window are the configuration space of bus 0, device 0,
      // function 0; writes elsewhere are left out.
      if (Address >= AddressMap::kPciExpressBase && Address < AddressMap::kPciExpressBase + 0x1000) {
        Out.push_back({Address - AddressMap::kPciExpressBase, Value});
      }
    }
    return Out;
  }
};

TEST_F(MemoryMapTest, EightGbWithRemapWritesTheMapInOrder) {
  MEMORY_INIT_CONTEXT *C = Map(4096, 4096);
  C->Inputs.MeStolenMb = 32;
  ASSERT_EQ(Compute(C), 0u);
  const MEMORY_MAP &M = C->Outputs.State.Map;
  EXPECT_EQ(+M.TotalMemory, 8192u);
  EXPECT_EQ(+M.Tolud, 3072u);
  // The 32 MB taken at the top of DRAM put the remap window at 8160 MB. It gives back the 1024 MB
  // hidden behind MMIO, so its inclusive limit is 9183 and Touud is 9184.
  EXPECT_EQ(+M.RemapBase, 8192u - 32);
  EXPECT_EQ(M.RemapLimit + 1 - M.RemapBase, 1024u);
  EXPECT_EQ(+M.Touud, 8192u - 32 + 1024);
  EXPECT_EQ(+M.Tsegmb, 3064u);
  EXPECT_EQ(+M.LowestReservedBase, uint64_t(3064) << 20);
  const std::vector<std::pair<uint32_t, uint32_t>> Golden = {
      {kTom, 0}, {kTom + 4, 2},                           // 8 GB
      {kTopOfLowDram, 0xC0000000},                               // 3 GB
      {kTouud, 0x3E000000}, {kTouud + 4, 2},              // 9184 MB
      {kRemapBase, 0xFE000000}, {kRemapBase + 4, 1},      // 8160 MB
      {kRemapLimit, 0x3DF00000}, {kRemapLimit + 4, 2},    // 9183 MB
      {kTsegmb, 0xBF800000},
      {kBdsm, 0xC0000000}, {kBgsm, 0xC0000000},
      {kMeSegMask, 0xFE000800}, {kMeSegMask + 4, 0x7F},   // 32 MB, enabled
      {kMeSegBase, 0xFE000000}, {kMeSegBase + 4, 1},
      {kGraphicsControl, 0},
  };
  // Compares the order as well as the values: 64-bit registers go out low half first, and the ME
  // mask goes before its base.
  EXPECT_EQ(HostBridgeWrites(), Golden);
}

TEST_F(MemoryMapTest, RemapOffKeepsUpperDramAtTheUsableTop) {
  MEMORY_INIT_CONTEXT *C = Map(8192, 0);
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, 0);
  ASSERT_EQ(Compute(C), 0u);
  EXPECT_EQ(C->Outputs.State.Map.RemapEnabled, 0);
  EXPECT_EQ(+C->Outputs.State.Map.Touud, 8192u);
  for (auto [Offset, Value] : HostBridgeWrites()) EXPECT_TRUE(Offset != kRemapBase && Offset != kRemapLimit) << Offset;
}

TEST_F(MemoryMapTest, GraphicsCodes) {
  // Stolen memory is coded from bit 8 up in steps of 32 MB (512 / 32 = 16), with 0xF1 for 8 MB;
  // the GTT code in bits 6-7 is 1, 2, 3 for 2, 4, 8 MB.
  struct Case { UINT32 Stolen, Gtt, Code; } Cases[] = {
      {8, 2, 0xF1 << 8 | 1 << 6}, {64, 8, 2 << 8 | 3 << 6}, {0, 0, 0}, {32, 1, 1 << 8}, {512, 4, 16 << 8 | 2 << 6},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = Map(4096, 0);
    C->Inputs.GraphicsStolenMb = K.Stolen;
    C->Inputs.GttMb = K.Gtt;
    C->Inputs.GraphicsDeviceFlag = 1;
    ASSERT_EQ(Compute(C), 0u);
    EXPECT_EQ(+C->Outputs.State.Map.GgcValue, K.Code | BIT2) << K.Stolen;
  }
}

TEST_F(MemoryMapTest, TsegAlignmentMovesTheRegionsAboveIt) {
  MEMORY_INIT_CONTEXT *C = Map(4096, 0);
  C->Inputs.GttMb = 2;
  C->Inputs.ReservedRegionMb = 3;   // DPR
  ASSERT_EQ(Compute(C), 0u);
  const MEMORY_MAP &M = C->Outputs.State.Map;
  // The regions above are stacked again from the rounded base: 3056 + 8 = 3064 for the GTT, and
  // its 2 MB lead to 3066, which is also the new Tolud.
  EXPECT_EQ(+M.Tsegmb, 3056u);      // 3062 down to 8 MB
  EXPECT_EQ(+M.Bgsm, 3064u);
  EXPECT_EQ(+M.Bdsm, 3066u);
  EXPECT_EQ(+M.Tolud, 3066u);
  EXPECT_EQ(+M.DprSize, 3u);
  EXPECT_EQ(+M.LowestReservedBase, uint64_t(3053) << 20);
  // Without TSEG there is nothing to align to.
  C = Map(4096, 0);
  C->Inputs.TsegMb = 0;
  C->Inputs.GttMb = 2;
  ASSERT_EQ(Compute(C), 0u);
  EXPECT_EQ(+C->Outputs.State.Map.Tsegmb, 3070u);
}

TEST_F(MemoryMapTest, ProcessorReservedRegion) {
  // 2-31 MB cannot be held: 1 before any write.
  MEMORY_INIT_CONTEXT *C = Map(4096, 4096);
  C->Inputs.PrmrrMb = 16;
  EXPECT_EQ(Compute(C), 1u);
  EXPECT_TRUE(gWrites.empty());
  // 128 MB: below TSEG and DPR, aligned to 128 MB; the loss moves TSEG down.
  C = Map(4096, 4096);
  C->Inputs.PrmrrMb = 128;
  C->Inputs.ReservedRegionMb = 4;
  ASSERT_EQ(Compute(C), 0u);
  const MEMORY_MAP &M = C->Outputs.State.Map;
  // Tsegmb 3064, below TSEG 3060, PRMRR at (3060 - 128) down to 128 = 2816, loss 116.
  EXPECT_EQ(+M.PrmrrBase, 2816u);
  EXPECT_EQ(+M.Tsegmb, 2952u);      // 3064 - 116 = 2948, up to 8 MB
  // Rounding up to 8 MB gives back 4 of the 116 MB, so Tolud drops by 112 to 2960, the TSEG base
  // plus its 8 MB.
  EXPECT_EQ(+M.Tolud, 3072u - 112);
  EXPECT_EQ(+M.LowestReservedBase, uint64_t(2816) << 20);
}

TEST_F(MemoryMapTest, ThreeQuarterDensityAndChannelLimit) {
  MEMORY_INIT_CONTEXT *C = Map(4096, 4096);
  C->Inputs.ThreeQuarterDensity = 1;
  ASSERT_EQ(Compute(C), 0u);
  EXPECT_EQ(+C->Outputs.Channel[0].SizeMb, 3072u);
  EXPECT_EQ(+C->Outputs.State.Map.TotalMemory, 6144u);
  C = Map(16384, 4096);
  // The limit works per channel: 16384 is cut to 8192 while 4096 stays.
  C->Outputs.State.MaxChannelMb = 8192;
  ASSERT_EQ(Compute(C), 0u);
  EXPECT_EQ(+C->Outputs.State.Map.TotalMemory, 12288u);
}

TEST_F(MemoryMapTest, TraceBuffersBelowTheReservedRegions) {
  MEMORY_INIT_CONTEXT *C = Map(4096, 4096);
  C->Outputs.State.TraceEnable = 1;
  // Size codes, not megabytes: here 2 stands for 16 MB and 1 for 8 MB.
  C->Outputs.State.TraceSize1 = 2;
  C->Outputs.State.TraceSize2 = 1;
  ASSERT_EQ(Compute(C), 0u);
  const MEMORY_MAP &M = C->Outputs.State.Map;
  EXPECT_EQ(+M.TraceBase1, 3008u);  // (3064 - 16) down to 64 MB
  EXPECT_EQ(+M.TraceSize1, 16u);
  EXPECT_EQ(+M.TraceBase2, 3008u - 8 - 64);
  EXPECT_EQ(+M.LowestReservedBase, uint64_t(3008 - 72) << 20);
}

TEST_F(MemoryMapTest, OutsideDram) {
  MEMORY_INIT_CONTEXT *C = Map(4096, 4096);
  ASSERT_EQ(Compute(C), 0u);   // Tolud 3072, Touud 9216
  // The edges are tested from both sides: DRAM ends at Tolud, resumes at 4 GB and ends at Touud. 1
  // << 52 would look like address 0 if the comparison dropped upper bits.
  struct Case { UINT64 Address; bool Outside; } Cases[] = {
      {0, false}, {(3072ull << 20) - 1, false}, {3072ull << 20, true}, {(4096ull << 20) - 1, true},
      {4096ull << 20, false}, {(9216ull << 20) - 1, false}, {9216ull << 20, true}, {1ull << 52, true},
      {~0ull, true},
  };
  for (const auto &K : Cases) EXPECT_EQ(IsAddressOutsideDram(C, K.Address) != 0, K.Outside) << std::hex << K.Address;
}

}  // namespace
