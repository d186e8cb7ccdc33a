// The memory-type reserve over memory-type information HOBs of every shape;
// the memory map, the installation of the PEI memory with its HOBs (a golden
// dump of a cold run), the S3, capsule and memory-test paths.
#include "MemoryInitFixture.h"

#include <Guid/AcpiVariable.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Guid/SmramMemoryReserve.h>
#include <Library/HobLib.h>
#include <Register/HostBridgeRegs.h>
#include <Services/CapsuleStandIn.h>

#include "Engine/MemoryInitContext.h"
#include "Engine/StepFunctions.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace {

// Checks what memory initialisation leaves in the HOB list, first for the page reserve taken from
// memory-type HOBs, then for the memory map and the installed PEI memory. The tests prepare a
// context or a policy, run engine code inside Run, and read the results back out of the HOB list
// as plain vectors that compare in one step. MapContext computes the map before a test alters
// further inputs, and Install then builds the HOBs from that context. A reboot gives a fresh HOB
// list, so HOBs must be published and contexts made after it, not before.
class MemoryHobsTest : public MemoryInitFixture {
protected:
  // The reserve with this list published (none published when Entries is empty and Publish false).
  uint64_t Reserve(const std::vector<EFI_MEMORY_TYPE_INFORMATION> &Entries, bool Publish = true) {
    Reboot();   // a fresh HOB list
    // A value no case expects, so a call that leaves its output unwritten shows up as a wrong
    // result instead of passing as 0.
    UINT64 Bytes = 0xDEAD;
    Run([&] {
      if (Publish) {
        // A failed assertion here leaves only the lambda; Bytes then keeps 0xDEAD and the caller's
        // comparison fails as well.
        ASSERT_NE(BuildGuidDataHob(&gEfiMemoryTypeInformationGuid, Entries.data(),
                                   Entries.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION)),
                  nullptr);
      }
      GetMemoryTypeReserve(&Bytes);
    });
    return Bytes;
  }
};

// The expected value is the page sum plus 16 extra pages, in bytes, but 0 when the sum is 0. For
// the terminated list 0x40 + 0x80 = 0xC0 pages, plus 16 gives 0xD0 pages or 0xD0000 bytes; the
// 0x1000 pages behind the terminator must not count. The case beyond 32 bits fails if the pages
// are added up in a UINT32.
TEST_F(MemoryHobsTest, ReserveCountsPagesBeforeTheTerminatorAndStopsAtTheHobsEnd) {
  struct Case {
    const char *Name;
    std::vector<EFI_MEMORY_TYPE_INFORMATION> Entries;
    uint64_t Bytes;
  } Cases[] = {
      {"terminated list", {{10, 0x40}, {9, 0x80}, {15, 0}, {6, 0x1000}}, (0xC0 + 16) * 4096ull},
      {"no terminator: the HOB's end closes the list", {{10, 0x40}, {5, 0x20}}, (0x60 + 16) * 4096ull},
      {"no pages", {{10, 0}, {15, 0}}, 0},
      {"terminator first", {{15, 0}, {6, 0x100}}, 0},
      {"sum beyond 32 bits", {{10, 0xFFFFFFFF}, {9, 0xFFFFFFFF}, {15, 0}}, (0x1FFFFFFFEull + 16) * 4096ull},
      {"empty HOB", {}, 0},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Reserve(C.Entries), C.Bytes) << C.Name;
  }
  // Kept out of the table because its cases all publish a HOB, even the one with no entries.
  EXPECT_EQ(Reserve({}, false), 0u) << "no HOB";
}


constexpr uint64_t kMb = 1ull << 20;
constexpr uint32_t kTested = EFI_RESOURCE_ATTRIBUTE_TESTED;
// Attributes expected on system memory before the tested bit is added; the tests write kDram |
// kTested where a range counts as tested.
constexpr uint32_t kDram = 0x3C03;

// The fields of a resource HOB that the tests compare. The defaulted comparison lets a whole
// vector be checked at once, order included.
struct Resource {
  uint32_t Type;
  uint64_t Start, Length;
  uint32_t Attributes;
  bool operator==(const Resource &) const = default;
};
// Lets a failed comparison print readable ranges. The stream goes back to decimal at the end, so
// the next number is not printed in hex.
std::ostream &operator<<(std::ostream &Out, const Resource &R) {
  return Out << "{" << R.Type << " 0x" << std::hex << R.Start << "+0x" << R.Length << " 0x" << R.Attributes << std::dec << "}";
}

// A copy of one memory-map entry. Start and Cpu differ only where the processor sees the range at
// another address, as with the legacy window at its high alias.
struct Entry {
  uint64_t Start, Cpu, Length;
  uint32_t Type;
  bool operator==(const Entry &) const = default;
};
std::ostream &operator<<(std::ostream &Out, const Entry &E) {
  return Out << "{0x" << std::hex << E.Start << " cpu 0x" << E.Cpu << " +0x" << E.Length << std::dec << " type " << E.Type << "}";
}

class MemoryInstallTest : public MemoryInitFixture {
protected:
  // Collects pointers into the live HOB list, not copies, so they must not be kept across a
  // reboot.
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs() const {
    std::vector<const EFI_HOB_GENERIC_HEADER *> Out;
    auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(Core->HobList());
    // The length test stops the walk at a malformed HOB: with a length of 0 the pointer would
    // never move on.
    while (Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof *Hob) {
      Out.push_back(Hob);
      Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(Hob) + Hob->HobLength);
    }
    return Out;
  }
  std::vector<Resource> Resources() const {
    std::vector<Resource> Out;
    for (auto *H : Hobs()) {
      if (H->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
      auto *R = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(H);
      Out.push_back({R->ResourceType, R->PhysicalStart, R->ResourceLength, R->ResourceAttribute});
    }
    return Out;
  }
  // The data of every GUID HOB of this name, in list order.
  std::vector<std::vector<uint8_t>> GuidData(const EFI_GUID &Guid) const {
    std::vector<std::vector<uint8_t>> Out;
    for (auto *H : Hobs()) {
      auto *G = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(H);
      // The name is compared only once the type is known to be a GUID extension, since other HOBs
      // have no name at that offset.
      if (H->HobType != EFI_HOB_TYPE_GUID_EXTENSION || !SameGuid(G->Name, Guid)) continue;
      auto *Data = reinterpret_cast<const uint8_t *>(G + 1);
      // The size comes from the HOB's length, so it includes any padding added to align the HOB
      // and may exceed the data that was published.
      Out.emplace_back(Data, Data + H->HobLength - sizeof *G);
    }
    return Out;
  }
  // Reads the descriptors out of the SMRAM-reserve HOB. An empty result means either no such HOB
  // or one with a count of 0; tests that care about the difference look at GuidData directly.
  std::vector<EFI_SMRAM_DESCRIPTOR> Smram() const {
    auto All = GuidData(gEfiSmmPeiSmramMemoryReserveGuid);
    EXPECT_LE(All.size(), 1u) << "only the last SMRAM-reserve HOB keeps its name";
    std::vector<EFI_SMRAM_DESCRIPTOR> Out;
    if (All.empty()) return Out;
    uint32_t Count;
    std::memcpy(&Count, All[0].data(), 4);
    Out.resize(Count);
    // The 4-byte count is followed by 4 bytes of padding, because the descriptors hold 64-bit
    // fields; the array therefore starts at offset 8. With a count of 0 there is nothing to copy
    // and data() may be null.
    if (Count != 0) std::memcpy(Out.data(), All[0].data() + 8, Count * sizeof(EFI_SMRAM_DESCRIPTOR));
    return Out;
  }
  void PublishMemoryTypes(std::vector<EFI_MEMORY_TYPE_INFORMATION> Types) {
    Run([&] { BuildGuidDataHob(&gEfiMemoryTypeInformationGuid, Types.data(), Types.size() * sizeof Types[0]); });
  }
  // Two channels of this size, 2 GB MMIO, 8 MB TSEG, remap on, legacy window SMRAM at 0xA0000, 64 MB PEI memory.
  MEMORY_INIT_CONTEXT *MapContext(UINT32 ChannelMb = 4096, UINT32 Flags = BIT2) {
    // NewContext replaces the fixture's context, so a pointer from an earlier call is dead from
    // here on.
    MEMORY_INIT_CONTEXT *C = NewContext();
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      C->Outputs.Channel[Ch].Status = 2;
      C->Outputs.Channel[Ch].Dimm[0].Status = 2;
      C->Outputs.Channel[Ch].Dimm[0].SizeMb = ChannelMb;
    }
    C->Inputs.MmioMb = 2048;
    C->Inputs.TsegMb = 8;
    C->Inputs.PeiMemorySize = 64 * kMb;
    SetCfg32(C, MEMCFG_MEMORY_FLAGS, Flags);
    C->MemoryConfig[MEMCFG_LEGACY_SMRAM] = 1;
    UINT32 Status = 0xFF;
    // Runs last because the map is computed from the sizes and flags set above. Inputs that a test
    // changes on the returned context come too late for this computation.
    Run([&] { Status = ComputeMemoryMap(C); });
    EXPECT_EQ(Status, 0u);
    return C;
  }
  EFI_STATUS Install(MEMORY_INIT_CONTEXT *C, EFI_BOOT_MODE Mode = BOOT_WITH_FULL_CONFIGURATION) {
    EFI_STATUS Status = EFI_ABORTED;
    // The host bridge block is handed over straight from Pol, so a value put there takes effect at
    // the next call without building a policy table.
    auto End = Run([&] { Status = InstallMemoryAndHobs(C, nullptr, Mode, Pol.HostBridge.data()); });
    EXPECT_EQ(End.Kind, Host::BootEndKind::None) << End.Reason;
    return Status;
  }
  // Count goes in as the number of entries offered and comes back as the number written. After an
  // error the list is empty, whatever was left in Raw; the status reaches only callers that pass a
  // pointer for it.
  std::vector<Entry> MapOf(MEMORY_INIT_CONTEXT *C, UINTN Offered = MEMORY_MAP_MAX_ENTRIES, EFI_STATUS *Status = nullptr) {
    MEMORY_MAP_ENTRY Raw[MEMORY_MAP_MAX_ENTRIES + 1] = {};
    UINTN Count = Offered;
    EFI_STATUS S = EFI_ABORTED;
    Run([&] { S = BuildMemoryMap(C, Raw, &Count); });
    if (Status != nullptr) *Status = S;
    std::vector<Entry> Out;
    for (UINTN I = 0; !EFI_ERROR(S) && I < Count; I++) {
      Out.push_back({Raw[I].PhysicalStart, Raw[I].CpuStart, Raw[I].Length, Raw[I].Type});
    }
    return Out;
  }
  uint8_t SmramControl() const { return uint8_t(H->hostBridge().Get(HostBridgeRegs::kSmramControl, 1)); }
};

TEST_F(MemoryInstallTest, MapListsTheRangesInOrderAndOpensSmramDecodeWithTseg) {
  MEMORY_INIT_CONTEXT *C = NewContext();
  // This local M hides the fixture's machine of the same name, which is why the register write
  // below needs this->M.
  MEMORY_MAP &M = C->Outputs.State.Map;
  M.LowestReservedBase = 1856 * kMb;
  // The baseline before a map is built: the global enable bit seen later must come from
  // BuildMemoryMap.
  EXPECT_EQ(SmramControl(), HostBridgeRegs::kSmramCompatibleBase);
  // Length of the usable range from 1 MB up to the lowest reserved base: 1856 - 1 = 1855 MB.
  const uint64_t Low = 1856 * kMb - kMb;
  // Only low memory, the legacy window and TSEG; the three legacy settings.
  C->Inputs.TsegMb = 8;
  M.Tsegmb = 2040;
  // Setting 0 reserves all of 0xA0000 up to 1 MB, 0x60000 bytes. The others list only the 0x20000
  // bytes of the SMRAM window, and setting 2 alone gives it a different processor address.
  struct Case { uint8_t Legacy; Entry Window; } Cases[] = {
      {0, {0xA0000, 0xA0000, 0x60000, MEMORY_MAP_RESERVED}},
      {1, {0xA0000, 0xA0000, 0x20000, MEMORY_MAP_SMRAM_LEGACY}},
      {2, {0xA0000, 0xFEDA0000, 0x20000, MEMORY_MAP_SMRAM_LEGACY}},
      {3, {0xA0000, 0xA0000, 0x20000, MEMORY_MAP_SMRAM_LEGACY}},
  };
  for (const Case &K : Cases) {
    C->MemoryConfig[MEMCFG_LEGACY_SMRAM] = K.Legacy;
    EXPECT_EQ(MapOf(C), (std::vector<Entry>{{0, 0, 0xA0000, MEMORY_MAP_USABLE},
                                           K.Window,
                                           {kMb, kMb, Low, MEMORY_MAP_USABLE},
                                           {2040 * kMb, 2040 * kMb, 8 * kMb, MEMORY_MAP_SMRAM_TSEG}}))
        << int(K.Legacy);
  }
  EXPECT_EQ(SmramControl(), HostBridgeRegs::kSmramCompatibleBase | HostBridgeRegs::kSmramGlobalEnable);
  // Locked, the register keeps its value until reset.
  auto WriteSmram = [&](uint8_t Value) {
    this->M->router().MmioWrite(AddressMap::kPciExpressBase + HostBridgeRegs::kSmramControl, 1, Value);
  };
  // The open bit written together with the lock must not stick, and the later write of 0 must
  // change nothing; the expected value therefore has the enable and lock bits but not the open
  // bit.
  WriteSmram(HostBridgeRegs::kSmramGlobalEnable | HostBridgeRegs::kSmramLock | HostBridgeRegs::kSmramOpen);
  WriteSmram(0);
  EXPECT_EQ(SmramControl(), HostBridgeRegs::kSmramCompatibleBase | HostBridgeRegs::kSmramGlobalEnable |
                                HostBridgeRegs::kSmramLock);

  // Every kind of range: a trace buffer below 4 GB (the one above is left out),
  // the processor's range, the agent's regions with the gap above the processor's
  // range, TSEG, the translation table and graphics memory.
  Run([&] {
    // Both bases start at 0 and are filled in by BuildMemoryMap inside the HOB itself. The sizes 3
    // and 1 add up to the 4 MB set as ReservedRegionMb below.
    SA_RESERVED_REGIONS_DATA Regions = {};
    Regions.Regions[0] = {SA_RESERVED_REGION_DPR, 3, 0, {}};
    Regions.Regions[1] = {SA_RESERVED_REGION_PRMRR, 1, 0, {}};
    BuildGuidDataHob(&gSaReservedRegionsHobGuid, &Regions, sizeof Regions);
  });
  C->MemoryConfig[MEMCFG_LEGACY_SMRAM] = 1;
  C->Outputs.State.TraceEnable = 1;
  // In MB: the first buffer covers 1856 to 1864, while the second starts at 4200, above the 4096
  // limit, and must not appear in the list.
  M.TraceBase1 = 1856, M.TraceSize1 = 8, M.TraceBase2 = 4200, M.TraceSize2 = 8;
  C->Inputs.PrmrrMb = 64, M.PrmrrBase = 1920;
  C->Inputs.ReservedRegionMb = 4;
  // The ranges adjoin: TSEG 2000 to 2008, the translation table to 2016, graphics memory to 2048.
  // The regions end where TSEG starts, so they begin at 2000 - 4 = 1996. The processor's range
  // ends at 1920 + 64 = 1984, which leaves 12 MB of usable gap.
  M.Tsegmb = 2000, M.Bgsm = 2008, M.Bdsm = 2016;
  C->Inputs.GttMb = 8, C->Inputs.GraphicsStolenMb = 32;
  // The list is not sorted by address: the gap at 1984 MB follows the regions at 1996 MB.
  EXPECT_EQ(MapOf(C), (std::vector<Entry>{{0, 0, 0xA0000, MEMORY_MAP_USABLE},
                                         {0xA0000, 0xA0000, 0x20000, MEMORY_MAP_SMRAM_LEGACY},
                                         {kMb, kMb, Low, MEMORY_MAP_USABLE},
                                         {1856 * kMb, 1856 * kMb, 8 * kMb, MEMORY_MAP_RESERVED},
                                         {1920 * kMb, 1920 * kMb, 64 * kMb, MEMORY_MAP_PROCESSOR_RESERVED},
                                         {1996 * kMb, 1996 * kMb, 4 * kMb, MEMORY_MAP_RESERVED},
                                         {1984 * kMb, 1984 * kMb, 12 * kMb, MEMORY_MAP_USABLE},
                                         {2000 * kMb, 2000 * kMb, 8 * kMb, MEMORY_MAP_SMRAM_TSEG},
                                         {2008 * kMb, 2008 * kMb, 8 * kMb, MEMORY_MAP_RESERVED},
                                         {2016 * kMb, 2016 * kMb, 32 * kMb, MEMORY_MAP_RESERVED}}));
  // The regions are 1 MB at 1996 and 3 MB at 1997, together filling the space up to TSEG at 2000.
  auto Regions = GuidData(gSaReservedRegionsHobGuid);
  ASSERT_EQ(Regions.size(), 1u);
  SA_RESERVED_REGION R[2];
  std::memcpy(R, Regions[0].data(), sizeof R);
  EXPECT_EQ(uint32_t(R[0].Base), uint32_t(1997 * kMb)) << "the DMA-protected range ends at the top of the regions";
  EXPECT_EQ(uint32_t(R[1].Base), uint32_t(1996 * kMb)) << "the processor's region starts at their base";

  EFI_STATUS Status = EFI_SUCCESS;
  MapOf(C, MEMORY_MAP_MAX_ENTRIES - 1, &Status);
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
}

TEST_F(MemoryInstallTest, ColdRunMatchesTheGoldenHobDump) {
  // The HOB has to be in the list before the run, which takes the reserve from it: 0x40 + 0x100 +
  // 0x100 = 0x240 pages.
  PublishMemoryTypes({{9, 0x40}, {10, 0x100}, {0, 0x100}, {15, 0}});
  Pol.SaPlatform[MEMCFG_LEGACY_SMRAM] = 2;   // the window at its high alias: counted, then dropped below 1 MB
  ASSERT_EQ(RunMemoryInit(), EFI_SUCCESS);
  std::ostringstream Out;
  char Line[160];
  std::snprintf(Line, sizeof Line, "pei-memory 0x%llX+0x%llX\n", (unsigned long long)Core->MemoryBase(),
                (unsigned long long)Core->MemoryLength());
  Out << Line;
  for (const Resource &R : Resources()) {
    std::snprintf(Line, sizeof Line, "resource %u 0x%llX+0x%llX attr 0x%X\n", R.Type, (unsigned long long)R.Start,
                  (unsigned long long)R.Length, R.Attributes);
    Out << Line;
  }
  auto Describe = [&](const char *Name, const EFI_SMRAM_DESCRIPTOR &D) {
    std::snprintf(Line, sizeof Line, "%s 0x%llX cpu 0x%llX size 0x%llX state 0x%llX\n", Name,
                  (unsigned long long)D.PhysicalStart, (unsigned long long)D.CpuStart,
                  (unsigned long long)D.PhysicalSize, (unsigned long long)D.RegionState);
    Out << Line;
  };
  std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors = Smram();
  for (const auto &D : Descriptors) Describe("smram", D);
  auto Acpi = GuidData(gEfiAcpiVariableGuid);
  ASSERT_EQ(Acpi.size(), 1u);
  EFI_SMRAM_DESCRIPTOR Block;
  std::memcpy(&Block, Acpi[0].data(), sizeof Block);
  Describe("acpi-variable", Block);
  // Prints 32 bytes a row, labelled with the decimal offset (000, 032, 064). Callers pass the size
  // of the structure, so padding at the end of the HOB stays out of the dump.
  auto Hex = [&](const char *Name, const std::vector<uint8_t> &Bytes, size_t Count) {
    for (size_t I = 0; I < Count && I < Bytes.size(); I += 32) {
      Out << Name << " " << std::setw(3) << std::setfill('0') << I << ":";
      for (size_t J = I; J < I + 32 && J < Count; J++) {
        std::snprintf(Line, sizeof Line, " %02x", Bytes[J]);
        Out << Line;
      }
      Out << "\n";
    }
  };
  auto Info = GuidData(gDramInfoHobGuid);
  ASSERT_EQ(Info.size(), 1u);
  Hex("dram-info", Info[0], sizeof(DRAM_INFO));
  auto Results = GuidData(gMemoryInitResultsHobGuid);
  ASSERT_EQ(Results.size(), 1u);
  Hex("results", Results[0], sizeof(MEMORY_INIT_RESULTS));

  // What the dump must show whatever it holds.
  ASSERT_EQ(Descriptors.size(), 2u);
  EXPECT_EQ(std::memcmp(&Block, &Descriptors[0], sizeof Block), 0) << "the S3 block is the first 4 KB of TSEG";
  EXPECT_EQ(Block.PhysicalSize, 0x1000u);
  EXPECT_EQ(Block.RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED);
  EXPECT_EQ(Descriptors[1].PhysicalStart, Block.PhysicalStart + 0x1000);
  // 64 MB less 0x250 pages: 0x4000000 - 0x250000 = 0x3DB0000 bytes.
  EXPECT_EQ(Core->MemoryLength(), 64 * kMb - (0x240 + 16) * 4096ull);
  for (const Resource &R : Resources()) {
    if (R.Start >= 4096 * kMb) EXPECT_LE(R.Length, 4096 * kMb) << R;
  }
  DRAM_INFO Dram;
  std::memcpy(&Dram, Info[0].data(), sizeof Dram);
  // Both DIMMs booted by the fixture use the same SPD image, so each stands for 16384 MB.
  EXPECT_EQ(uint32_t(Dram.TotalMemoryMb), 32768u);
  EXPECT_EQ(uint32_t(Dram.DataRate), 2400u);
  EXPECT_EQ(uint32_t(Dram.DataWidth), 64u);

  // Compared last, after the checks above, so regenerating the file cannot hide a dump that breaks
  // one of them.
  ExpectGolden("HobDump.txt", Out.str());
}

// Placement has to be settled before any HOB is built: after a failure neither resource nor SMRAM
// HOBs may be in the list. The second case asks for 4 GB while TSEG already starts at 2040 MB. In
// the third the reserve is 32 pages, or 128 KB, which leaves nothing of the requested size.
TEST_F(MemoryInstallTest, APeiMemoryThatCannotBePlacedInstallsNothing) {
  struct Case { const char *Name; uint64_t Size; std::vector<EFI_MEMORY_TYPE_INFORMATION> Types; } Cases[] = {
      {"no size", 0, {}},
      {"no usable range holds it", 4096 * kMb, {}},
      {"the reserve is not below it", 128 * 1024, {{9, 0x10}, {15, 0}}},   // (16 + 16) pages = the size
  };
  for (const Case &K : Cases) {
    Reboot();
    if (!K.Types.empty()) PublishMemoryTypes(K.Types);
    MEMORY_INIT_CONTEXT *C = MapContext();
    C->Inputs.PeiMemorySize = K.Size;
    EXPECT_EQ(Install(C), EFI_OUT_OF_RESOURCES) << K.Name;
    EXPECT_EQ(Core->InstallPeiMemoryCalls(), 0u) << K.Name;
    EXPECT_TRUE(Resources().empty()) << K.Name;
    EXPECT_TRUE(GuidData(gEfiSmmPeiSmramMemoryReserveGuid).empty()) << K.Name;
  }
}

TEST_F(MemoryInstallTest, ResumeAndMissingSmramLeaveTheReserveUnsplit) {
  // S3: the saved range is the PEI memory, no DRAM resource HOB, no SMRAM descriptor, no S3 block.
  MemoryPolicy::Put<uint64_t>(Pol.HostBridge, HBCFG_S3_PEI_BASE, 0x70000000ull);
  MemoryPolicy::Put<uint64_t>(Pol.HostBridge, HBCFG_S3_PEI_SIZE, 0x1000000ull);
  MEMORY_INIT_CONTEXT *C = MapContext();
  EXPECT_EQ(Install(C, BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_EQ(Core->MemoryBase(), 0x70000000ull);
  EXPECT_EQ(Core->MemoryLength(), 0x1000000ull);
  EXPECT_TRUE(Resources().empty());
  EXPECT_TRUE(Smram().empty());
  EXPECT_TRUE(GuidData(gEfiAcpiVariableGuid).empty());
  // The HOB exists even with a count of 0: 8 bytes of header and one unused 32-byte descriptor
  // make 40.
  EXPECT_EQ(GuidData(gEfiSmmPeiSmramMemoryReserveGuid).at(0).size(), 40u);

  // No TSEG and no legacy window: the same, on a normal boot that installs its memory.
  Reboot();
  C = MapContext();
  // Changed after MapContext, so the addresses were computed with 8 MB of TSEG; the change is
  // meant for the installation that follows.
  C->Inputs.TsegMb = 0;
  C->MemoryConfig[MEMCFG_LEGACY_SMRAM] = 0;
  EXPECT_EQ(Install(C), EFI_SUCCESS);
  EXPECT_EQ(Core->InstallPeiMemoryCalls(), 1u);
  EXPECT_TRUE(Smram().empty());
  EXPECT_TRUE(GuidData(gEfiAcpiVariableGuid).empty());
  // Starts as success, so the not-found status can only come from the call.
  EFI_STATUS Split = EFI_SUCCESS;
  Run([&] { Split = SplitSmramReserveHob(); });
  EXPECT_EQ(Split, EFI_NOT_FOUND);

  // TSEG that is all debug region: a descriptor of size 0, nothing to carve the block from.
  Reboot();
  C = MapContext();
  // The debug region takes the full 8 MB of TSEG, 8 - 8 = 0. The descriptor is still listed, but a
  // 4 KB block does not fit into it.
  C->Inputs.SmramDebugMb = 8;
  EXPECT_EQ(Install(C), EFI_SUCCESS);
  ASSERT_EQ(Smram().size(), 1u);
  EXPECT_EQ(Smram()[0].PhysicalSize, 0u);
  EXPECT_TRUE(GuidData(gEfiAcpiVariableGuid).empty());

  // A resume range the core refuses is not reported as installed.
  Reboot();
  MemoryPolicy::Put<uint64_t>(Pol.HostBridge, HBCFG_S3_PEI_SIZE, 0);
  C = MapContext();
  EXPECT_EQ(Install(C, BOOT_ON_S3_RESUME), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryInstallTest, AMemoryTestMismatchLeavesItsRangeUntested) {
  // A page on the 256 KB grid of the range 1 MB up to the PEI memory reads back zero.
  auto &Bad = M->AddDevice<Host::FunctionDevice>("bad-dram", [](uint64_t, uint32_t) { return uint64_t(0); },
                                                 [](uint64_t, uint32_t, uint64_t) {});
  M->router().ClaimMmio(0x200000, 0x1000, &Bad);
  MEMORY_INIT_CONTEXT *C = MapContext();
  ASSERT_EQ(Install(C), EFI_SUCCESS);
  uint64_t Pei = Core->MemoryBase();
  // The PEI memory comes first, ahead of the ranges in address order. Only the range holding the
  // bad page lacks the tested bit; the one below 0xA0000 keeps it, so a failure does not spread to
  // other ranges.
  std::vector<Resource> Expected = {{EFI_RESOURCE_SYSTEM_MEMORY, Pei, 64 * kMb, kDram | kTested},
                                    {EFI_RESOURCE_SYSTEM_MEMORY, 0, 0xA0000, kDram | kTested},
                                    {EFI_RESOURCE_MEMORY_RESERVED, 0xA0000, 0x20000, 0},
                                    {EFI_RESOURCE_SYSTEM_MEMORY, kMb, Pei - kMb, kDram},
                                    {EFI_RESOURCE_MEMORY_RESERVED, 2040 * kMb, 8 * kMb, 0}};
  std::vector<Resource> Got = Resources();
  // Cuts off later entries, such as the memory above 4 GB. Taking the minimum keeps a list that is
  // too short from being padded with empty entries.
  Got.resize(std::min(Got.size(), Expected.size()));
  EXPECT_EQ(Got, Expected);
  // Without a test level the ranges are marked tested untested.
  Reboot();
  C = MapContext();
  ASSERT_EQ(Install(C, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
  // Index 3 is the range from 1 MB, the one left untested in the first half.
  EXPECT_EQ(Resources().at(3).Attributes, kDram | kTested);
  // The full test finds what the quick one steps over.
  BOOLEAN Quick = FALSE, Full = TRUE;
  Run([&] {
    Quick = TestMemoryRange(0x1FF000, 0x2000, 1);
    Full = TestMemoryRange(0x1FF000, 0x2000, 3);
  });
  EXPECT_TRUE(Quick);
  EXPECT_FALSE(Full);
}

TEST_F(MemoryInstallTest, MemoryAboveFourGbComesInFourGbParts) {
  // 16 GB with 2 GB remapped: TOUUD 18 GB. Bit 12 keeps system memory to the parts below half of TOM.
  struct Case { UINT32 Flags; std::vector<Resource> Upper; } Cases[] = {
      {BIT2, {{EFI_RESOURCE_SYSTEM_MEMORY, 4096 * kMb, 4096 * kMb, kDram},
              {EFI_RESOURCE_SYSTEM_MEMORY, 8192 * kMb, 4096 * kMb, kDram},
              {EFI_RESOURCE_SYSTEM_MEMORY, 12288 * kMb, 4096 * kMb, kDram},
              {EFI_RESOURCE_SYSTEM_MEMORY, 16384 * kMb, 2048 * kMb, kDram}}},
      {BIT2 | BIT12, {{EFI_RESOURCE_SYSTEM_MEMORY, 4096 * kMb, 4096 * kMb, kDram},
                      {EFI_RESOURCE_MEMORY_RESERVED, 8192 * kMb, 4096 * kMb, 0},
                      {EFI_RESOURCE_MEMORY_RESERVED, 12288 * kMb, 4096 * kMb, 0},
                      {EFI_RESOURCE_MEMORY_RESERVED, 16384 * kMb, 2048 * kMb, 0}}},
  };
  for (const Case &K : Cases) {
    Reboot();
    MEMORY_INIT_CONTEXT *C = MapContext(8192, K.Flags);
    ASSERT_EQ(Install(C, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
    std::vector<Resource> Upper;
    for (const Resource &R : Resources()) {
      if (R.Start >= 4096 * kMb) Upper.push_back(R);
    }
    EXPECT_EQ(Upper, K.Upper) << K.Flags;
  }
}

TEST_F(MemoryInstallTest, FlashUpdateCoalescesIntoTheLargestRangeAndDropsAFailedCapsule) {
  for (bool Fail : {false, true}) {
    Reboot();
    Host::CapsuleStandIn Capsule;
    Capsule.FailCoalesce = Fail;
    // The capsule service has to be in place before Install, which looks for it during the
    // flash-update boot.
    Run([&] { ASSERT_EQ(Capsule.Install(*Core), EFI_SUCCESS); });
    MEMORY_INIT_CONTEXT *C = MapContext();
    ASSERT_EQ(Install(C, BOOT_ON_FLASH_UPDATE), EFI_SUCCESS);
    uint64_t Pei = Core->MemoryBase();
    // The largest usable range is the one below the PEI memory.
    EXPECT_EQ(Capsule.Coalesced, (std::vector<Host::CapsuleStandIn::Range>{{kMb, Pei - kMb}})) << Fail;
    if (Fail) {
      // A failed coalesce must not fail the installation, which has already been asserted as
      // successful; it only means that no capsule is created.
      EXPECT_TRUE(Capsule.Created.empty());
    } else {
      // The capsule is created where it was coalesced, at 1 MB, with the size the coalesce step
      // reported.
      EXPECT_EQ(Capsule.Created, (std::vector<Host::CapsuleStandIn::Range>{{kMb, Capsule.CoalescedBytes}}));
    }
    // Flash-update boots run no memory test but still mark the DRAM tested.
    EXPECT_EQ(Resources().at(0).Attributes, kDram | kTested);
  }
}

}  // namespace
