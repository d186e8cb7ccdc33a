/** @file
  The PEI part of a boot's summary: dispatch, PPIs, HOBs with what the memory
  code handed on, the system agent's results and the memory map.
**/
#include "PeiSummary.h"

#include "SummaryFormat.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Guid/AcpiVariable.h>
#include <Guid/MemoryTrainingData.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/PegDataHob.h>
#include <Guid/SaDataHob.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Guid/SmramMemoryReserve.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/TpmInitialized.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/McCaTrainingRegs.h>
#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/MchBarRegs.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace Host {

namespace {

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
  if (Header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && Header->HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
    static const char *const kTypes[] = {"system-memory", "mmio", "io", "firmware", "mmio-port", "reserved", "io-reserved"};
    const auto *R = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Header);
    std::snprintf(Text, sizeof(Text), " %s 0x%llX-0x%llX attr 0x%X",
                  R->ResourceType < 7 ? kTypes[R->ResourceType] : "other",
                  static_cast<unsigned long long>(R->PhysicalStart),
                  static_cast<unsigned long long>(R->PhysicalStart + R->ResourceLength), R->ResourceAttribute);
    return Text;
  }
  if (Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION || Header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) return "";
  const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header);
  size_t Size = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
  auto Describe = [&](const EFI_SMRAM_DESCRIPTOR &D) {
    std::snprintf(Text, sizeof(Text), " {0x%llX cpu 0x%llX size 0x%llX state 0x%llX}",
                  static_cast<unsigned long long>(D.PhysicalStart), static_cast<unsigned long long>(D.CpuStart),
                  static_cast<unsigned long long>(D.PhysicalSize), static_cast<unsigned long long>(D.RegionState));
    return std::string(Text);
  };
  if (SameGuid(Guid->Name, gEfiSmmPeiSmramMemoryReserveGuid) && Size >= sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK)) {
    const auto *Block = reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(Guid + 1);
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
  if (Text.empty()) {
    char Hex[16];
    std::snprintf(Hex, sizeof(Hex), "type-%04x", Header->HobType);
    Text = Hex;
  }
  if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
    Text += " " + FormatGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header)->Name);
  }
  return Text + " " + std::to_string(Header->HobLength) + MemoryHobDetail(Header);
}

void SummarizeSystemAgent(PeiCore &Core, BootSummary &Summary) {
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
    for (size_t Count = 0; Count < 100000 && !END_OF_HOB_LIST(Hob.Raw); ++Count) {
      if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
      if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          Hob.Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + Entry.Size && SameGuid(Hob.Guid->Name, *Entry.Guid)) {
        Summary.SystemAgent.push_back(std::string(Entry.Name) + ": " +
                                      HexBytes(reinterpret_cast<const uint8_t *>(Hob.Guid + 1), Entry.Size));
        break;
      }
      Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
    }
  }
  if (const PegComplexModel *Peg = PegComplexModel::Current()) Summary.SystemAgent.push_back(Peg->Summary());
  for (const auto &Record : Core.Ppis()) {
    if (!SameGuid(*Record.Descriptor->Guid, gSiliconInitPolicyPpiGuid) || Record.Descriptor->Ppi == nullptr) continue;
    const uint8_t *Table = static_cast<const uint8_t *>(Record.Descriptor->Ppi);
    uint16_t Size = 0, Blocks = 0;
    std::memcpy(&Size, Table + 2, 2);
    std::memcpy(&Blocks, Table + 30, 2);
    for (size_t At = 36, N = 0; N < Blocks && At + 28 <= Size; N++) {
      uint16_t BlockSize = 0;
      std::memcpy(&BlockSize, Table + At + 2, 2);
      if (BlockSize < 28) break;
      if (SameGuid(*reinterpret_cast<const EFI_GUID *>(Table + At + 8), gHostBridgePreMemConfigGuid) &&
          BlockSize >= HBCFG_MMIO_SIZE + 2) {
        uint16_t Mb = 0;
        std::memcpy(&Mb, Table + At + HBCFG_MMIO_SIZE, 2);
        char Text[48];
        std::snprintf(Text, sizeof(Text), "MmioWindowSizeMb: 0x%X", Mb);
        Summary.SystemAgent.push_back(Text);
        break;
      }
      At += BlockSize;
    }
    break;
  }
}

// Rank 0, byte 0 of each channel as this boot trained it, beside the DRAM model's truth:
// the receive enable where the model places it, the read strobe, the
// write data-to-strobe delay and the write launch (coarse clocks and strobe).
std::string TrainedLanesText(MemoryControllerModel &Mc) {
  using namespace McTestRegs;
  std::ostringstream Out;
  Out << std::fixed << std::setprecision(1);
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    const RankEye &E = Mc.Eye.Truth[Channel][0];
    // Only a boot that trained the rank (a fast boot restores its lanes instead).
    if (!E.Present || !Mc.Eye.LatencyReference[Channel][0]) continue;
    uint32_t Rx = uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, 0, RxRankTiming(0)), 4));
    uint32_t Tx = uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, 0, TxRankTiming(0)), 4));
    double Strobe = (double((Rx >> kRxStrobeAShift) & kRxStrobeMask) + double((Rx >> kRxStrobeBShift) & kRxStrobeMask)) / 2;
    double ReadTruth = 0, WriteTruth = 0;
    for (const BitEye &Bit : E.Bit[0]) {
      ReadTruth += Bit.ReadCentre / 8;
      WriteTruth += Bit.WriteCentre / 8;
    }
    int32_t Write = int32_t(Tx & kTxDelayMask) - int32_t((Tx >> kTxStrobeShift) & kTxDelayMask);
    Out << (Channel == 0 ? "; trained (truth) " : ", ") << "ch" << Channel << " receive enable "
        << Mc.Eye.ReceivePosition(Mc, Channel, 0, 0, double(Rx & kRxRcvEnMask)) << " (" << E.RcvEnCentre[0]
        << ") read DQS " << Strobe << " (" << ReadTruth << ") write DQ-DQS " << Write << " (" << WriteTruth << ")";
    uint32_t Coarse = uint32_t(Mc.Get(McTimingRegs::kOdtPattern + kChannelStride * Channel, 4)) & 3;
    uint32_t Clock = uint32_t(Mc.Get(kClockTiming + kTimingChannelStride * Channel, 4));
    // Byte 0's clock: rank 0's field (LPDDR3: the first sub-channel's, the same field).
    double Launch = 128.0 * Coarse + double((Tx >> kTxStrobeShift) & kTxDelayMask) - (double(Clock & 0x7F) - 64);
    Out << " write launch " << Launch << " (" << E.WriteLaunch[0] << ")";
  }
  return Out.str();
}

// Rank 0, byte 0 of each channel: every electrical setting the optimization
// steps tune as this boot left it, the DRAM model's optimum in brackets, and
// what the settings leave of the read and write eyes (1: both at their truth).
std::string ElectricalText(MemoryControllerModel &Mc) {
  if (!Mc.Eye.ElectricalSettings) return "";
  std::ostringstream Out;
  auto Ohms = [](double Value) { return Value >= 400 ? std::string("off") : std::to_string(int(std::lround(Value))); };
  auto Pair = [](double A, double B) { return std::to_string(int(A)) + "/" + std::to_string(int(B)); };
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    const RankEye &E = Mc.Eye.Truth[Channel][0];
    if (!E.Present || !Mc.Eye.LatencyReference[Channel][0]) continue;
    const ElectricalOptimum &O = E.Electrical[0];
    const LaneElectrical L = LaneSettings(Mc, O.Type, Channel, 0, 0);
    const ElectricalOptimum &S = L.At;
    const ElectricalFactors F = LaneFactors(Mc, O, Channel, 0, 0);
    Out << (Channel == 0 ? "; electrical (optimum) " : ", ") << "ch" << Channel << " drive "
        << Pair(S.DriveUp, S.DriveDown) << " (" << Pair(O.DriveUp, O.DriveDown) << ") slew "
        << (L.SlewOff ? std::string("off") : std::to_string(int(S.Slew))) << " (" << int(O.Slew) << ") tx eq "
        << int(S.TxEqualization) << " (" << int(O.TxEqualization) << ") RTT_WR " << Ohms(S.RttWrite) << " ("
        << Ohms(O.RttWrite) << ") read term " << Pair(S.TermUp, S.TermDown) << " (" << Pair(O.TermUp, O.TermDown)
        << ") rx eq " << int(S.RxEqualization) << " (" << int(O.RxEqualization) << ") receiver "
        << Pair(S.Receiver6, S.Receiver7) << " (" << Pair(O.Receiver6, O.Receiver7) << ") driver "
        << Ohms(S.DramDriver) << " (" << Ohms(O.DramDriver) << ")";
    if (O.Type != 2) Out << " RTT_NOM " << Ohms(S.RttNom) << " (" << Ohms(O.RttNom) << ")";
    if (O.Type == 0) Out << " RTT_PARK " << Ohms(S.RttPark) << " (" << Ohms(O.RttPark) << ")";
    char Eyes[48];
    std::snprintf(Eyes, sizeof Eyes, " eyes read %.2f write %.2f", F.Read, F.Write);
    Out << Eyes;
  }
  return Out.str();
}

std::string MemoryMapText() {
  using namespace HostBridgeRegs;
  Router &R = Machine::Get().router();
  auto Read64 = [&](uint32_t Offset) { return R.MmioRead(AddressMap::kPciExpressBase + Offset, 8) & 0x7FFFF00000ull; };
  auto Read32 = [&](uint32_t Offset) { return R.MmioRead(AddressMap::kPciExpressBase + Offset, 4) & 0xFFF00000ull; };
  auto Mb = [](uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MB"; };
  std::ostringstream Out;
  Out << TakeMemoryEngineText();
  uint64_t RemapBase = Read64(kRemapBase), RemapLimit = Read64(kRemapLimit);
  Out << "TOLUD " << Mb(Read32(kTopOfLowDram)) << ", TOUUD " << Mb(Read64(kTouud)) << ", remap ";
  if (RemapLimit > RemapBase) {
    Out << Mb(RemapBase) << "-" << Mb(RemapLimit + (1ull << 20));
  } else {
    Out << "off";
  }
  Out << ", TSEG " << Mb(Read32(kTsegmb)) << ", BGSM " << Mb(Read32(kBgsm)) << ", BDSM " << Mb(Read32(kBdsm))
      << ", total " << Mb(Read64(kTom));
  // What training cost this boot: test-engine runs and the controller's register traffic.
  if (MemoryBoard *Board = MemoryBoard::Current(); Board != nullptr && Board->Models().Controller != nullptr) {
    const MemoryControllerModel &Mc = *Board->Models().Controller;
    Out << "; test engine " << Mc.Eye.Runs << " runs, controller " << Mc.WindowReads << " reads " << Mc.WindowWrites << " writes";
    // The power report of the optimization: read, write and third saving in 256ths.
    uint32_t Savings = uint32_t(Mc.Get(McCompRegs::kPowerSavings, 4));
    Out << ", power saving " << (Savings & 0xFF) << "/" << ((Savings >> 8) & 0xFF) << "/" << ((Savings >> 16) & 0xFF);
    Out << TrainedLanesText(*Board->Models().Controller);
    Out << ElectricalText(*Board->Models().Controller);
    Out << RankMarginText();
    // LPDDR3: the DQ-to-CA map words the command training programmed, and MR2 of each channel's rank 0.
    if (Mc.Dram[0][0].LpddrMr[2] != 0 || Mc.Dram[1][0].LpddrMr[2] != 0) {
      char Text[96];
      for (uint32_t Channel = 0; Channel < 2; Channel++) {
        std::snprintf(Text, sizeof(Text), "%s ch%u 0x%08X/0x%08X", Channel == 0 ? "; CA map" : ",", Channel,
                      uint32_t(Mc.Get(McCaTrainingRegs::Ch(McCaTrainingRegs::kDqToCaMapA, Channel), 4)),
                      uint32_t(Mc.Get(McCaTrainingRegs::Ch(McCaTrainingRegs::kDqToCaMapB, Channel), 4)));
        Out << Text;
      }
      std::snprintf(Text, sizeof(Text), ", MR2 0x%02X/0x%02X", Mc.Dram[0][0].LpddrMr[2], Mc.Dram[1][0].LpddrMr[2]);
      Out << Text;
    }
  }
  return Out.str();
}

}  // namespace

void SummarizePei(PeiCore &Core, BootSummary &Summary) {
  Summary.Memory = MemoryMapText();
  if (Core.MemoryLength() != 0) {
    char Text[80];
    std::snprintf(Text, sizeof(Text), ", PEI memory 0x%llX-0x%llX", static_cast<unsigned long long>(Core.MemoryBase()),
                  static_cast<unsigned long long>(Core.MemoryBase() + Core.MemoryLength()));
    Summary.Memory += Text;
  }
  // The memory test's outcome and where the engine left its training results record.
  if (MemoryBoard *Board = MemoryBoard::Current(); Board != nullptr && Board->Models().Controller != nullptr) {
    char Text[80];
    std::snprintf(Text, sizeof(Text), "; memory-test flag %u, results record 0x%08X", MemoryTestFlag(),
                  uint32_t(Board->Models().Controller->Get(MchBarRegs::kTrainingResultsAddress, 4)));
    Summary.Memory += Text;
  }
  Summary.Dispatched = Core.DispatchLog();
  Summary.PeiNotDispatched = Core.NeverDispatched();
  for (const auto &Record : Core.Ppis()) {
    Summary.Ppis.push_back(PpiName(*Record.Descriptor->Guid) + " by " + Record.InstalledBy);
  }
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8 *>(Core.HobList());
  // Bounded walk: a module that broke a HOB header must not hang the report.
  for (size_t Count = 0; Count < 100000 && !END_OF_HOB_LIST(Hob.Raw); ++Count) {
    Summary.Hobs.push_back(HobText(Hob.Header));
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      Summary.Hobs.push_back("(broken HOB: length below 8)");
      break;
    }
    Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
  }
  SummarizeSystemAgent(Core, Summary);
}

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
    size_t Room = (Size - OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) / sizeof(EFI_SMRAM_DESCRIPTOR);
    Regions.clear();
    for (size_t I = 0; I < Block->NumberOfSmmReservedRegions && I < Room; I++) {
      const EFI_SMRAM_DESCRIPTOR &D = Block->Descriptor[I];
      if (D.PhysicalSize == 0) continue;
      Regions.push_back({D.CpuStart, D.PhysicalSize, (D.RegionState & EFI_ALLOCATED) != 0});
    }
  }
  return Regions;
}

}  // namespace Host
