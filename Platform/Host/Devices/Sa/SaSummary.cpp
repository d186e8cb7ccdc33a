/** @file
  The system agent's section of a boot's summary, reported at the end of
  PEI: the data bytes of the agent's three HOBs, the PEG complex as its
  model saw it and the MMIO window the silicon policy asked for.
**/
#include "PegModels.h"
#include "SaModels.h"

#include <Guid/PegDataHob.h>
#include <Guid/SaDataHob.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Image.h>
#include <PeiCore.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Reporters.h>

#include <cstdio>
#include <cstring>

namespace Host {

namespace {

// "<name>: <bytes in hex>".
std::string HobLine(const char *Name, const uint8_t *Bytes, size_t Count) {
  std::string Line = std::string(Name) + ": ";
  // Four bytes fit the longest piece exactly: a space, two hex digits and the terminator.
  char Hex[4];
  for (size_t I = 0; I < Count; I++) {
    std::snprintf(Hex, sizeof(Hex), I ? " %02x" : "%02x", Bytes[I]);
    Line += Hex;
  }
  return Line;
}

// Lines come out in a fixed order: the HOBs in table order, the PEG summary, then the window size.
// Whatever is absent adds no line, so the result can be empty.
std::vector<std::string> SystemAgentLines(PeiCore &Core) {
  std::vector<std::string> Lines;
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
    size_t Size;
  } kHobs[] = {{&gSaDataHobGuid, "SA_DATA_HOB", sizeof(SA_DATA_HOB_DATA)},
               {&gPegDataHobGuid, "PEG_DATA_HOB", sizeof(PEG_DATA_HOB_DATA)},
               {&gSaReservedRegionsHobGuid, "SA_RESERVED_REGIONS_HOB", sizeof(SA_RESERVED_REGIONS_DATA)}};
  for (const auto &Entry : kHobs) {
    EFI_PEI_HOB_POINTERS Hob;
    Hob.Raw = static_cast<UINT8 *>(Core.HobList());
    // Bounded walk: a module that broke a HOB header must not hang the report.
    for (size_t Count = 0; Count < 100000 && !END_OF_HOB_LIST(Hob.Raw); ++Count) {
      // A length of 0 would keep the walk on the same HOB. Stopping ends only this entry's search;
      // the next entry starts again from the head of the list.
      if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
      // HobLength counts the GUID header as well as the data, so this makes sure Entry.Size bytes
      // follow the header before they are dumped. A shorter match is passed over.
      if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          Hob.Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + Entry.Size && SameGuid(Hob.Guid->Name, *Entry.Guid)) {
        Lines.push_back(HobLine(Entry.Name, reinterpret_cast<const uint8_t *>(Hob.Guid + 1), Entry.Size));
        break;
      }
      Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
    }
  }
  if (const PegComplexModel *Peg = PegComplexModel::Current()) Lines.push_back(Peg->Summary());
  for (const auto &Record : Core.Ppis()) {
    if (!SameGuid(*Record.Descriptor->Guid, gSiliconInitPolicyPpiGuid) || Record.Descriptor->Ppi == nullptr) continue;
    const uint8_t *Table = static_cast<const uint8_t *>(Record.Descriptor->Ppi);
    uint16_t Size = 0, Blocks = 0;
    std::memcpy(&Size, Table + 2, 2);
    std::memcpy(&Blocks, Table + 30, 2);
    // Blocks start at +36, and each needs its 28-byte header inside the table: with Size 60 the
    // first would end at 64, so none is read.
    for (size_t At = 36, N = 0; N < Blocks && At + 28 <= Size; N++) {
      uint16_t BlockSize = 0;
      std::memcpy(&BlockSize, Table + At + 2, 2);
      // A smaller size would put the next header inside this one, or leave At unchanged when it is
      // 0.
      if (BlockSize < 28) break;
      // The extra 2 covers both bytes of the 16-bit field.
      if (SameGuid(*reinterpret_cast<const EFI_GUID *>(Table + At + 8), gHostBridgePreMemConfigGuid) &&
          BlockSize >= HBCFG_MMIO_SIZE + 2) {
        uint16_t Mb = 0;
        std::memcpy(&Mb, Table + At + HBCFG_MMIO_SIZE, 2);
        char Text[48];
        std::snprintf(Text, sizeof(Text), "MmioWindowSizeMb: 0x%X", Mb);
        Lines.push_back(Text);
        break;
      }
      At += BlockSize;
    }
    // Only the first policy PPI with a non-null interface is examined, even if it yielded no line.
    break;
  }
  return Lines;
}

}  // namespace

void RegisterSaSummary() {
  // The core is looked up when the section is reported, not at registration. Without a core or
  // lines, the heading is left out too.
  MachineReporters().AddSection(SummaryOrder::kSystemAgent, "system agent", [](SummaryWriter &Out) {
    PeiCore *Core = PeiCore::Current();
    if (Core == nullptr) return;
    const std::vector<std::string> Lines = SystemAgentLines(*Core);
    if (Lines.empty()) return;
    Out.Line("  system agent:");
    for (const std::string &Line : Lines) Out.Line("    " + Line);
  });
}

}  // namespace Host
