// The silicon-init fixture with the processor models installed, policy
// tables carrying the processor's blocks, and the platform stand-ins.
#pragma once
#include "SiliconInitFixture.h"

#include <Devices/Cpu/CpuModels.h>
#include <HostMachine.h>

#include "CpuPreMem.h"

#include <Register/HostBridgeRegs.h>

// Each boot installs fresh processor models, and Cpu and Settings describe the latest one. A test
// can switch boards by calling BootBoard again.
class CpuFixture : public SiliconInitFixture {
protected:
  void SetUp() override { BootBoard("default"); }

  // Adjust runs after the board's settings are loaded but before the models are built from them,
  // so a change made there takes effect in this boot.
  void BootBoard(const std::string &Name, std::function<void(Host::CpuModelSettings &)> Adjust = {}) {
    Boot(Host::HubProfile::Named(Name));
    Settings = Host::CpuSettingsFor(Name);
    if (Adjust) Adjust(Settings);
    Cpu = Host::InstallCpuModels(*M, *H, Settings);
  }

  // The default policy table with the processor's three blocks appended.
  static std::vector<uint8_t> PolicyWith(uint32_t StrapFlags, uint8_t FlexRatio = 0,
                                         const std::vector<uint8_t> &Txt = {}, uint32_t MemoryFlags = 0) {
    std::vector<uint8_t> Base = Host::PolicyTableBuilder::DefaultTable();
    // Each vector holds a block's bytes after its header. The strap flags fill bytes 0-3 and the
    // flex ratio byte 4; the memory flags start at byte 8.
    std::vector<uint8_t> Strap(36, 0), Memory(36, 0), TxtFields = Txt;
    std::memcpy(&Strap[0], &StrapFlags, 4);
    Strap[4] = FlexRatio;
    std::memcpy(&Memory[8], &MemoryFlags, 4);
    // Pads the TXT fields to at least 64 bytes; a longer vector keeps its length.
    TxtFields.resize(std::max<size_t>(TxtFields.size(), 64), 0);
    Host::PolicyTableBuilder Extra;
    Extra.AddWithData(gCpuStrapPreMemConfigGuid, Strap)
        .AddWithData(gTxtPreMemConfigGuid, TxtFields)
        .AddWithData(gCpuMemoryInitConfigGuid, Memory);
    std::vector<uint8_t> More = Extra.Build();
    // Extra is a complete table, so its own 36-byte header is skipped and only the blocks are
    // appended.
    Base.insert(Base.end(), More.begin() + 36, More.end());
    // The header must match the new contents: the total size is a 16-bit value at offset 2, the
    // block count one at offset 30.
    uint16_t Total = uint16_t(Base.size());
    std::memcpy(&Base[2], &Total, 2);
    uint16_t Count = 0;
    std::memcpy(&Count, &Base[30], 2);
    Count += 3;
    std::memcpy(&Base[30], &Count, 2);
    return Base;
  }

  // Table with more blocks appended (Data: the block's bytes after its 28-byte header).
  static std::vector<uint8_t> WithBlocks(std::vector<uint8_t> Table,
                                         const std::vector<std::pair<EFI_GUID *, std::vector<uint8_t>>> &Blocks) {
    // Splices the blocks in as PolicyWith does. A GUID that is already in the table isn't
    // replaced, so BlockIn still finds the earlier block.
    Host::PolicyTableBuilder Extra;
    for (const auto &B : Blocks) Extra.AddWithData(*B.first, B.second);
    std::vector<uint8_t> More = Extra.Build();
    Table.insert(Table.end(), More.begin() + 36, More.end());
    uint16_t Total = uint16_t(Table.size());
    std::memcpy(&Table[2], &Total, 2);
    uint16_t Count = 0;
    std::memcpy(&Count, &Table[30], 2);
    Count = uint16_t(Count + Blocks.size());
    std::memcpy(&Table[30], &Count, 2);
    return Table;
  }
  // The block named Guid inside a table (its header first), or nullptr.
  static uint8_t *BlockIn(std::vector<uint8_t> &Table, const EFI_GUID &Guid) {
    // Walks from the first block after the table header, using each block's size at offset 2 to
    // reach the next. The GUID is at offset 8. The result points into Table and is lost when the
    // vector reallocates.
    for (size_t At = 36; At + 28 <= Table.size();) {
      uint16_t Size = 0;
      std::memcpy(&Size, &Table[At + 2], 2);
      if (std::memcmp(&Table[At + 8], &Guid, sizeof(EFI_GUID)) == 0) return &Table[At];
      // A size of 0 would keep the walk at the same block for ever.
      if (Size == 0) break;
      At += Size;
    }
    return nullptr;
  }

  // Strap flags that match the processor's reset strap (hyper-threading on, no changes).
  static constexpr uint32_t kMatchingFlags = 0x1;

  // Runs one platform module as a boot step. The returned record tells whether the step ended in a
  // reset.
  Host::BootEndRecord StandIn(const char *Name, Host::PeiPlatformData Data = {}) {
    auto Item = Host::PlatformStandIn(Name, Data);
    EXPECT_TRUE(Item.has_value()) << Name;
    return M->RunBoot([&] { Core->RunPeim(*Item); });
  }

  // 16-bit post codes of the boot so far, as text.
  std::vector<std::string> PostCodes() const {
    std::vector<std::string> Codes;
    for (const auto &C : M->port80().PostCodes()) Codes.push_back(C.ToText());
    return Codes;
  }
  // Values written to one MSR, in order. Only what was traced since the last Clear is seen, so
  // tests clear the trace before the step they examine.
  std::vector<uint64_t> MsrWrites(uint32_t Index) const {
    std::vector<uint64_t> Values;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Host::TraceKind::Msr && E.Write && E.Address == Index) Values.push_back(E.Value);
    }
    return Values;
  }
  bool HasStatusCode(uint32_t Value) const {
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Host::TraceKind::StatusCode && E.Address == Value) return true;
    }
    return false;
  }
  // Returns the data of the first HOB with this GUID, which starts directly after the HOB's
  // header, or nullptr. The size isn't checked against T.
  template <class T> T *GuidHob(EFI_GUID *Guid) {
    EFI_PEI_HOB_POINTERS Hob;
    for (Hob.Raw = static_cast<UINT8 *>(Core->HobList()); !END_OF_HOB_LIST(Hob); Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob))) {
      if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(Hob.Guid->Name, *Guid)) {
        return reinterpret_cast<T *>(Hob.Guid + 1);
      }
    }
    return nullptr;
  }

  Host::CpuModelSettings Settings;
  Host::CpuModels Cpu;
};
