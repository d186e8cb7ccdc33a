/** @file
  The PEI part of a boot's summary: dispatch, PPIs, HOBs with what the memory
  code handed on, the error codes PEI reported, and the sections the board's
  models report at the end of PEI.
**/
#include "PeiSummary.h"

#include "SummaryFormat.h"

#include <Guid/AcpiVariable.h>
#include <Guid/MemoryTrainingData.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/SmramMemoryReserve.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/TpmInitialized.h>

#include <cstdio>

namespace Host {

namespace {

// Turns what the PEI core recorded into text lines for the boot summary, and separately extracts
// the reserved SMRAM regions from a HOB list. SummarizePei drives the first part: it copies the
// dispatch results, filters the status codes, names the PPIs and sends each HOB it reaches through
// HobText, which appends the detail from MemoryHobDetail. GUIDs and HOB types outside the small
// tables fall back to a printed number, so an unknown entry still shows up. HOB contents are read
// only after the length in the header proves large enough. ReservedSmram walks the list on its own
// and needs no summary.
std::string PpiName(const EFI_GUID &Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } kKnown[] = {
      {&gPcdPpiGuid, "PCD"},
      {&gEfiPeiReadOnlyVariable2PpiGuid, "ReadOnlyVariable2"},
      {&gEfiPeiMasterBootModePpiGuid, "MasterBootMode"},
      {&gEfiSecPlatformInformationPpiGuid, "SecPlatformInformation"},
      {&gSiliconInitPolicyPpiGuid, "SiliconInitPolicy"},
      {&gPeiTpmInitializedPpiGuid, "TpmInitialized"},
      {&gPeiTpmInitializationDonePpiGuid, "TpmInitializationDone"},
      {&gEfiEndOfPeiSignalPpiGuid, "EndOfPei"},
      {&gEfiPeiReset2PpiGuid, "Reset2"},
      {&gEfiPeiResetPpiGuid, "Reset"},
      {&gEfiPeiMemoryDiscoveredPpiGuid, "MemoryDiscovered"},
  };
  for (const auto &Entry : kKnown) {
    if (SameGuid(*Entry.Guid, Guid)) return Entry.Name;
  }
  return FormatGuid(Guid);
}

// What a resource HOB describes, and the SMRAM the memory code handed on.
std::string MemoryHobDetail(const EFI_HOB_GENERIC_HEADER *Header) {
  char Text[160];
  // A resource HOB too short for its structure fails this test and then the GUID type test below,
  // so it gets no detail text.
  if (Header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && Header->HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
    static const char *const kTypes[] = {"system-memory", "mmio", "io", "firmware", "mmio-port", "reserved", "io-reserved"};
    const auto *R = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Header);
    // The second address is the exclusive end: start 0x100000 with length 0x100000 prints as
    // 0x100000-0x200000.
    std::snprintf(Text, sizeof(Text), " %s 0x%llX-0x%llX attr 0x%X",
                  R->ResourceType < 7 ? kTypes[R->ResourceType] : "other",
                  static_cast<unsigned long long>(R->PhysicalStart),
                  static_cast<unsigned long long>(R->PhysicalStart + R->ResourceLength), R->ResourceAttribute);
    return Text;
  }
  if (Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION || Header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) return "";
  const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header);
  // Cannot wrap, because the length was checked just above. HOB lengths are rounded up to a
  // multiple of 8, so Size may include padding; the tests below therefore ask for at least a
  // structure's size, not an exact match.
  size_t Size = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
  auto Describe = [&](const EFI_SMRAM_DESCRIPTOR &D) {
    std::snprintf(Text, sizeof(Text), " {0x%llX cpu 0x%llX size 0x%llX state 0x%llX}",
                  static_cast<unsigned long long>(D.PhysicalStart), static_cast<unsigned long long>(D.CpuStart),
                  static_cast<unsigned long long>(D.PhysicalSize), static_cast<unsigned long long>(D.RegionState));
    return std::string(Text);
  };
  if (SameGuid(Guid->Name, gEfiSmmPeiSmramMemoryReserveGuid) && Size >= sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK)) {
    const auto *Block = reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(Guid + 1);
    // Counts the descriptors that really fit, from the offset of the array because the block's
    // type already contains one element. With an 8-byte offset and 32-byte descriptors, a Size of
    // 72 gives (72 - 8) / 32 = 2, so a block claiming 5 regions still prints two.
    size_t Room = (Size - OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) / sizeof(EFI_SMRAM_DESCRIPTOR);
    std::string Out = " smram-reserve";
    for (size_t I = 0; I < Block->NumberOfSmmReservedRegions && I < Room; I++) Out += Describe(Block->Descriptor[I]);
    return Out;
  }
  if (SameGuid(Guid->Name, gEfiAcpiVariableGuid) && Size >= sizeof(EFI_SMRAM_DESCRIPTOR)) {
    return " acpi-variable" + Describe(*reinterpret_cast<const EFI_SMRAM_DESCRIPTOR *>(Guid + 1));
  }
  if (SameGuid(Guid->Name, gDramInfoHobGuid)) return " dram-info";
  if (SameGuid(Guid->Name, gMemoryInitResultsHobGuid)) return " memory-results";
  if (SameGuid(Guid->Name, gMemoryTrainingDataHobGuid)) return " training-data";
  if (SameGuid(Guid->Name, gEfiMemoryTypeInformationGuid)) return " memory-types";
  return "";
}

// Builds "name length detail", with the GUID after the name for GUID HOBs. A 48-byte resource HOB
// for memory starts with "resource 48 system-memory".
std::string HobText(const EFI_HOB_GENERIC_HEADER *Header) {
  static const struct {
    UINT16 Type;
    const char *Name;
  } kTypes[] = {
      {EFI_HOB_TYPE_HANDOFF, "handoff"},
      {EFI_HOB_TYPE_MEMORY_ALLOCATION, "memory-allocation"},
      {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, "resource"},
      {EFI_HOB_TYPE_GUID_EXTENSION, "guid"},
      {EFI_HOB_TYPE_FV, "fv"},
      {EFI_HOB_TYPE_CPU, "cpu"},
      {EFI_HOB_TYPE_MEMORY_POOL, "pool"},
      {EFI_HOB_TYPE_FV2, "fv2"},
      {EFI_HOB_TYPE_UEFI_CAPSULE, "capsule"},
      {EFI_HOB_TYPE_FV3, "fv3"},
      {EFI_HOB_TYPE_UNUSED, "unused"},
  };
  std::string Text;
  for (const auto &Entry : kTypes) {
    if (Entry.Type == Header->HobType) Text = Entry.Name;
  }
  // A type missing from the table is shown by its number in hex, for example "type-0020".
  if (Text.empty()) {
    char Hex[16];
    std::snprintf(Hex, sizeof(Hex), "type-%04x", Header->HobType);
    Text = Hex;
  }
  // The GUID is read only if the HOB is long enough to hold one; a shorter HOB still gets its type
  // and length.
  if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
    Text += " " + FormatGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header)->Name);
  }
  return Text + " " + std::to_string(Header->HobLength) + MemoryHobDetail(Header);
}

}  // namespace

void SummarizePei(PeiCore &Core, BootSummary &Summary, size_t PostCodeStart) {
  // What the board's models show of this boot's PEI (the system agent, the memory).
  Summary.Sections = MachineReporters().Collect(PostCodeStart, 0, SummaryOrder::kDxePhase);
  Summary.Dispatched = Core.DispatchLog();
  Summary.PeiNotDispatched = Core.NeverDispatched();
  Summary.PeiWithoutMemory = Core.StoppedWithoutMemory();
  for (const PeiCore::StatusCodeRecord &Code : Core.StatusCodes()) {
    // The mask removes the severity bits, so errors of every severity pass: 0x80000002 & 0xFF is
    // 2, EFI_ERROR_CODE. Progress and debug codes are left out.
    if ((Code.Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE)
      Summary.PeiErrorCodes.push_back(CodeText("pei", Code.Type, Code.Value));
  }
  for (const auto &Record : Core.Ppis()) {
    Summary.Ppis.push_back(PpiName(*Record.Descriptor->Guid) + " by " + Record.InstalledBy);
  }
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8 *>(Core.HobList());
  // Bounded walk: a module that broke a HOB header must not hang the report.
  for (size_t Count = 0; Count < 100000 && !END_OF_HOB_LIST(Hob.Raw); ++Count) {
    Summary.Hobs.push_back(HobText(Hob.Header));
    // Checked after the HOB was added, so the broken one is listed just before the marker. A
    // length of 0 would leave the walk on the same HOB until the count ran out.
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      Summary.Hobs.push_back("(broken HOB: length below 8)");
      break;
    }
    Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
  }
}

// Returns the regions of the last SMRAM reservation HOB in the list, or nothing for a null list or
// one without such a HOB. A HOB length of 0 ends the walk, as it could not move on.
std::vector<SmramRegion> ReservedSmram(const void *HobList) {
  std::vector<SmramRegion> Regions;
  for (auto *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(HobList);
       Header != nullptr && Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Header->HobLength != 0;
       Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Header) +
                                                                 Header->HobLength)) {
    if (Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION || Header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) continue;
    const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header);
    size_t Size = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
    if (!SameGuid(Guid->Name, gEfiSmmPeiSmramMemoryReserveGuid) || Size < sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK))
      continue;
    const auto *Block = reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(Guid + 1);
    // The same bound as in MemoryHobDetail: the block's own count is followed only as far as the
    // HOB has room for descriptors.
    size_t Room = (Size - OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) / sizeof(EFI_SMRAM_DESCRIPTOR);
    // A later reservation HOB replaces an earlier one instead of adding to it, even when its own
    // count is zero.
    Regions.clear();
    for (size_t I = 0; I < Block->NumberOfSmmReservedRegions && I < Room; I++) {
      const EFI_SMRAM_DESCRIPTOR &D = Block->Descriptor[I];
      if (D.PhysicalSize == 0) continue;
      // The region starts at the address the processor uses, CpuStart, not PhysicalStart. The flag
      // tells whether the region is already taken: a state of 0x1A contains the EFI_ALLOCATED bit
      // 0x10 and gives true, 0x0A gives false.
      Regions.push_back({D.CpuStart, D.PhysicalSize, (D.RegionState & EFI_ALLOCATED) != 0});
    }
  }
  return Regions;
}

}  // namespace Host
