/** @file
  The simulator command's work: one machine, one PEI core per boot, fresh
  image copies per boot, resets followed up to a bound.
**/
#include "Simulator.h"

#include <Devices/Pd/PdController.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/PdEventQueue.h>
#include <Protocol/PlatformNvsMailbox.h>

#include "OsPhase.h"
#include "PlatformServices.h"

#include <Services/BoardConfigStandIns.h>

#include <Ppi/Capsule.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/Smbus2.h>
#include <Ppi/TpmInitialized.h>

#include <Guid/AcpiVariable.h>
#include <Guid/EventGroup.h>
#include <Guid/MemoryTrainingData.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/SmramMemoryReserve.h>
#include <Guid/PegDataHob.h>
#include <Guid/SaDataHob.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Register/HpetRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/MchBarRegs.h>
#include <Services/UiStandIns.h>
#include <Services/PlatformSmbiosRecords.h>
#include <Services/SetupFormStandIns.h>
#include <Services/BoardSettingStandIn.h>
#include <Guid/SetupFormsets.h>
#include <Guid/SetupOptionsVariable.h>
#include <Protocol/SetupFormsetHandle.h>
#include <Protocol/AcpiNamedBuffer.h>
#include <Protocol/AudioAlert.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/DialogService.h>
#include <Protocol/AcpiNvsAreas.h>
#include <Protocol/ChipsetNvsArea.h>
#include <Protocol/InputDevicePoll.h>
#include <Protocol/PcieLinkTrapAddress.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/MultiListDialog.h>
#include <Protocol/PointerInputSwitch.h>
#include <Protocol/ModalMessageGuard.h>
#include <Protocol/PointerMode.h>
#include <Protocol/PostErrorList.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupExitPrompt.h>
#include <Protocol/SetupUiStrings.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DiskIo.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/FastBootQuery.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Pcd.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/PlatformFlagByte.h>
#include <Protocol/ReportStatusCodeHandler.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/Smbios.h>
#include <Protocol/SmbiosIdentityDone.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/StatusCode.h>
#include <Devices/Cpu/CpuModels.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Ec/UsbcEc.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryBoard.h>
#include <MemoryInit.h>
#include <Register/AddressMap.h>
#include <Register/CpuMsr.h>
#include <Register/PdControllerRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/McCompRegs.h>
#include <Register/McCaTrainingRegs.h>
#include <HiiDatabase.h>
#include <BootVariableRules.h>
#include <RuleViolations.h>
#include <TraceText.h>
#include <Services/Bds.h>
#include <Services/ChipsetStandIns.h>
#include <Services/PlatformSmmStandIns.h>
#include <Services/SettingsStandIns.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Services/Smbios.h>
#include <Devices/Ec/HwMonitorModel.h>
#include <Devices/Sio/SioModel.h>
#include <Guid/HoodSensorVariable.h>
#include <PcdTokens.h>
#include <Protocol/CoverCheckDone.h>
#include <Protocol/FanConfig.h>
#include <Protocol/HoodSensor.h>
#include <Protocol/PostMessageProvider.h>
#include <Register/HwMonitorEcRegs.h>
#include <SmmCore.h>
#include <Storage/Storage.h>
#include <Boards/BoardDrives.h>
#include <Services/DrivePasswordStandIn.h>
#include <Boards/BootTestBoard.h>
#include <Services/LegacyBiosStandIn.h>
#include <Services/RemoteBootStandIns.h>
#include <Register/HeciRegs.h>
#include <Devices/Hub/MePeer.h>
#include <Guid/AmtHobs.h>
#include <Guid/GlobalVariable.h>
#include <Bus/Usb.h>

#if QX_SIMULATOR_GLYPH_FONT
#include <QxSimulatorGlyphFont.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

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

// The SMRAM regions of the last smram-reserve HOB (the memory code builds a
// new one when it splits a region off and blanks the old one's name).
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

std::string StatusText(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return "EFI_SUCCESS";
  char Hex[24];
  std::snprintf(Hex, sizeof(Hex), "0x%llX", static_cast<unsigned long long>(Status));
  return Hex;
}

std::string EndText(const BootEndRecord &End) {
  if (End.Kind == BootEndKind::None) return "end of PEI (hand-off)";
  std::string Text = BootEndName(End.Kind);
  if (!End.Reason.empty()) Text += " (" + End.Reason + ")";
  return Text;
}

std::string HexBytes(const uint8_t *Bytes, size_t Count) {
  std::string Text;
  char Hex[4];
  for (size_t I = 0; I < Count; I++) {
    std::snprintf(Hex, sizeof(Hex), I ? " %02x" : "%02x", Bytes[I]);
    Text += Hex;
  }
  return Text;
}

// The port policy's traces on the board: the EC init table the EC took, the
// platform power limit, the port-state byte, the auxiliary port and each
// 16-bit controller's control byte 0x002C.
void SummarizeUsbcPorts(const PdControllers &Pd, BootSummary &Summary) {
  const UsbcEcFirmware *Usbc = InstalledUsbcEc();
  if (Usbc == nullptr) return;
  char Line[160];
  if (Usbc->InitTablesTaken() == 0) {
    Summary.UsbcPd.push_back("ec init table: none taken");
  } else {
    std::string Text = "ec init table:";
    for (size_t I = 0; I < UsbcEcFirmware::kInitRegisters; I++) {
      snprintf(Line, sizeof Line, " %x=%02x", unsigned(UsbcEcFirmware::InitRegisters()[I]), Usbc->TakenTable()[I]);
      Text += Line;
    }
    Text += " (taken " + std::to_string(Usbc->InitTablesTaken()) + "x)";
    Summary.UsbcPd.push_back(Text);
  }
  uint64_t Limit = Machine::Get().cpu().Msr(CpuMsr::kPlatformPowerLimit);
  snprintf(Line, sizeof Line, "platform power limit (MSR 0x65C): %04x%s",
           unsigned(Limit & CpuMsr::kPlatformPowerLimitValueMask),
           (Limit & CpuMsr::kPlatformPowerLimitHold) ? " held" : "");
  Summary.UsbcPd.push_back(Line);
  snprintf(Line, sizeof Line, "port state (EC 0xFF9): %02x; auxiliary port %s", Usbc->PortState(),
           Usbc->AuxPortPowered() ? "powered" : "off");
  Summary.UsbcPd.push_back(Line);
  std::string Control = "control 0x002C:";
  for (size_t I = 0; I < Pd.Count(); I++) {
    const PdController &C = Pd.At(I);
    if (C.kind() != PdController::Kind::Wide16) continue;
    snprintf(Line, sizeof Line, " controller %u %02x;", unsigned(I), C.Reg(PdRegs::kControl));
    Control += Line;
  }
  Control.pop_back();
  Summary.UsbcPd.push_back(Control);
}

// The system agent's HOB data and the MMIO window it wrote into the policy.
// The controller table as PdTableSmm keeps it, each queue's items read as the
// OS reads them, and the EC mailbox transactions so far.
void SummarizeUsbcPd(BootSummary &Summary) {
  const PdControllers *Pd = InstalledPdControllers();
  const EcSio *Board = InstalledEcSio();
  if (Pd == nullptr || Board == nullptr || Board->Ec == nullptr) return;
  for (const auto &T : Board->Ec->SmbusTransactions()) Summary.PdMailbox.push_back(Pd->Describe(T));
  SmmCore &Smm = SmmCore::Get();
  auto *Table = static_cast<PD_CONTROLLER_TABLE_PROTOCOL *>(Smm.FindProtocol(gPdControllerTableProtocolGuid));
  auto *Reader = static_cast<PD_EVENT_READER_PROTOCOL *>(Smm.FindProtocol(gPdEventReaderProtocolGuid));
  Smm.RunInsideSmi([&] {
    UINTN Count = 0;
    PD_CONTROLLER_RECORD *Records = nullptr;
    if (Table == nullptr || EFI_ERROR(Table->GetTable(&Count, &Records))) {
      Summary.UsbcPd.push_back("no controller table");
    } else {
      // The record's bytes: width, id, address, version, ..., last port (8), info (11, 15), alert kind (20).
      constexpr size_t kRecordSize = 21;
      const auto *Bytes = reinterpret_cast<const uint8_t *>(Records);
      for (UINTN I = 0; I < Count; I++) {
        const uint8_t *R = Bytes + I * kRecordSize;
        char Line[160];
        snprintf(Line, sizeof Line,
                 "controller %u: %s registers, id %04x, address %02x, version %02x, last port %u, info %04x/%04x, "
                 "alert kind %u",
                 unsigned(I), R[0] == 0 ? "16-bit" : "8-bit", unsigned(R[1] | R[2] << 8), R[3], R[4], R[8],
                 unsigned(R[11] | R[12] << 8), unsigned(R[15] | R[16] << 8), R[20]);
        Summary.UsbcPd.push_back(Line);
      }
    }
    SummarizeUsbcPorts(*Pd, Summary);
    if (Reader == nullptr) return;
    for (uint8_t Queue = 0; Queue < 3; Queue++) {
      std::string Line = "queue " + std::to_string(Queue) + ":";
      UINTN Length = 0;
      uint8_t Buffer[PD_EVENT_ITEM_MAX];
      size_t Items = 0;
      for (; Items < 8 && Reader->GetNextEvent(Queue, &Length, Buffer) == EFI_SUCCESS; Items++) {
        Line += " [";
        for (UINTN K = 0; K < Length && K < sizeof Buffer; K++) {
          char Hex[4];
          snprintf(Hex, sizeof Hex, K == 0 ? "%u" : " %02x", Buffer[K]);
          Line += Hex;
        }
        Line += "]";
      }
      if (Items == 0) Line += " empty";
      Summary.UsbcPd.push_back(Line);
    }
  });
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

// The rank margin summary of the engine's outputs (whole steps), as the last
// step query of the boot saw it: the engine hands its context to the
// platform's step hook before every row.
struct RankMarginCapture {
  bool Valid = false;
  uint8_t RankPresent[2] = {0, 0};
  uint8_t Rank[2][4][8] = {};
  uint8_t Byte0[2][4][8] = {};
};
RankMarginCapture gRankMargins;
// The memory-test-failed flag of the outputs, as the last step query saw it.
uint32_t gMemoryTestFlag = 0;

// The flow this boot's engine ran, its data rate and the memory it found, as
// the last step query saw them (taken again at every boot).
struct EngineCapture {
  bool Valid = false;
  uint32_t Flow = 0, DataRate = 0, TotalMb = 0;
};
EngineCapture gEngine;

void CaptureRankMargins(void *Raw) {
  auto *Context = static_cast<MEMORY_INIT_CONTEXT *>(Raw);
  if (Context == nullptr || Context->Signature != MEMORY_INIT_CONTEXT_SIGNATURE) return;
  gEngine = {true, Context->Inputs.BootFlow, Context->Outputs.DataRate, Context->Outputs.State.Map.TotalMemory};
  gMemoryTestFlag = Context->Outputs.MemoryTestFailed;
  gRankMargins.Valid = false;
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    const MRC_CHANNEL_OUT &Out = Context->Outputs.Channel[Channel];
    gRankMargins.RankPresent[Channel] = Out.Status == 2 ? Out.RankPresent : 0;
    std::memcpy(gRankMargins.Rank[Channel], Out.Training.RankMarginSummary, sizeof gRankMargins.Rank[Channel]);
    for (uint32_t Rank = 0; Rank < 4; Rank++) {
      std::memcpy(gRankMargins.Byte0[Channel][Rank], Out.Training.ByteMarginSummary[Rank][0], 8);
      for (uint8_t Value : gRankMargins.Byte0[Channel][Rank]) gRankMargins.Valid = gRankMargins.Valid || Value != 0;
    }
  }
}

// Per channel and rank: byte 0's read timing, write timing, read Vref, write
// Vref, then the rank's command timing, receive enable and write DQ/DQS, each left/right.
std::string RankMarginText() {
  if (!gRankMargins.Valid) return "";
  std::ostringstream Out;
  bool First = true;
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    for (uint32_t Rank = 0; Rank < 4; Rank++) {
      if ((gRankMargins.RankPresent[Channel] & (1u << Rank)) == 0) continue;
      const uint8_t *B = gRankMargins.Byte0[Channel][Rank], *R = gRankMargins.Rank[Channel][Rank];
      Out << (First ? "; rank margins " : ", ") << "ch" << Channel << "r" << Rank << " rt " << int(B[0]) << "/"
          << int(B[1]) << " wt " << int(B[2]) << "/" << int(B[3]) << " rv " << int(B[4]) << "/" << int(B[5]) << " wv "
          << int(B[6]) << "/" << int(B[7]) << " cmd " << int(R[0]) << "/" << int(R[1]) << " re " << int(R[4]) << "/"
          << int(R[5]) << " wdq " << int(R[6]) << "/" << int(R[7]);
      First = false;
    }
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
  if (gEngine.Valid) {
    static const char *const kFlows[] = {"cold", "warm", "S3", "fast"};
    Out << (gEngine.Flow < 4 ? kFlows[gEngine.Flow] : "?") << " flow, " << gEngine.DataRate << " MT/s, "
        << gEngine.TotalMb << " MB; ";
    gEngine = {};
  }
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

void Summarize(PeiCore &Core, BootSummary &Summary) {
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
    std::snprintf(Text, sizeof(Text), "; memory-test flag %u, results record 0x%08X", gMemoryTestFlag,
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

std::string ProtocolName(const EFI_GUID &Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } kKnown[] = {
      {&gEfiLoadedImageProtocolGuid, "LoadedImage"},
      {&gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath"},
      {&gEfiDevicePathProtocolGuid, "DevicePath"},
      {&gEfiFirmwareVolume2ProtocolGuid, "FirmwareVolume2"},
      {&gEfiDriverBindingProtocolGuid, "DriverBinding"},
      {&gEfiBlockIoProtocolGuid, "BlockIo"},
      {&gEfiDiskIoProtocolGuid, "DiskIo"},
      {&gEfiSimpleFileSystemProtocolGuid, "SimpleFileSystem"},
      {&gEfiSmbiosProtocolGuid, "Smbios"},
      {&gChipsetNvsAreaProtocolGuid, "ChipsetNvsArea"},
      {&gAcpiNvsArea1ProtocolGuid, "AcpiNvsArea1"},
      {&gAcpiNvsArea2ProtocolGuid, "AcpiNvsArea2"},
      {&gAcpiNvsArea3ProtocolGuid, "AcpiNvsArea3"},
      {&gPlatformInfoProtocolGuid, "PlatformInfo"},
      {&gPlatformNvsMailboxProtocolGuid, "PlatformNvsMailbox"},
      {&gGraphicsBootRecordProtocolGuid, "GraphicsBootRecord"},
      {&gVgaControllerTableProtocolGuid, "VgaControllerTable"},
      {&gPcieLinkTrapAddressProtocolGuid, "PcieLinkTrapAddress"},
      {&gEfiSmmBase2ProtocolGuid, "SmmBase2"},
      {&gEfiSmmCommunicationProtocolGuid, "SmmCommunication"},
      {&gEfiDxeSmmReadyToLockProtocolGuid, "DxeSmmReadyToLock"},
      {&gEfiStatusCodeRuntimeProtocolGuid, "StatusCodeRuntime"},
      {&gEfiRscHandlerProtocolGuid, "RscHandler"},
      {&gPcdProtocolGuid, "PCD"},
      {&gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
      {&gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
      {&gEfiSimpleTextInProtocolGuid, "SimpleTextIn"},
      {&gEfiSimpleTextInputExProtocolGuid, "SimpleTextInputEx"},
      {&gEfiSimplePointerProtocolGuid, "SimplePointer"},
      {&gEfiAbsolutePointerProtocolGuid, "AbsolutePointer"},
      {&gEfiBootLogoProtocolGuid, "BootLogo"},
      {&gGlyphFontProtocolGuid, "GlyphFont"},
      {&gEfiHiiDatabaseProtocolGuid, "HiiDatabase"},
      {&gEfiHiiStringProtocolGuid, "HiiString"},
      {&gEfiHiiConfigRoutingProtocolGuid, "HiiConfigRouting"},
      {&gEfiFormBrowser2ProtocolGuid, "FormBrowser2"},
      {&gUuidGeneratorProtocolGuid, "UuidGenerator"},
      {&gSetupDynamicStringProtocolGuid, "SetupDynamicString"},
      {&gSmbiosIdentityDoneProtocolGuid, "SmbiosIdentityDone"},
      {&gFastBootQueryProtocolGuid, "FastBootQuery"},
      {&gAudioAlertProtocolGuid, "AudioAlert"},
      {&gSetupUiStringsProtocolGuid, "SetupUiStrings"},
      {&gInputDevicePollProtocolGuid, "InputDevicePoll"},
      {&gInputDevicePoll2ProtocolGuid, "InputDevicePoll2"},
      {&gSolConsoleActiveProtocolGuid, "SolConsoleActive"},
      {&gEfiLegacyBiosProtocolGuid, "LegacyBios"},
      {&gSetupBrowserProtocolGuid, "SetupBrowser"},
      {&gSetupExitPromptProtocolGuid, "SetupExitPrompt"},
      {&gDialogServiceProtocolGuid, "DialogService"},
      {&gMultiListDialogProtocolGuid, "MultiListDialog"},
      {&gPointerModeProtocolGuid, "PointerMode"},
      {&gPointerInputSwitchProtocolGuid, "PointerInputSwitch"},
      {&gPlatformFlagByteProtocolGuid, "PlatformFlagByte"},
      {&gPlatformNvsMailboxProtocolGuid, "PlatformNvsMailbox"},
      {&gPdControllerTableProtocolGuid, "PdControllerTable (SMM table marker)"},
      {&gPlatformBdsTableProtocolGuid, "PlatformBdsTable"},
      {&gPostErrorListProtocolGuid, "PostErrorList"},
      {&gAcpiNamedBufferProtocolGuid, "AcpiNamedBuffer"},
      {&gModalMessageGuardProtocolGuid, "ModalMessageGuard"},
      {&gPreBootPromptReadyProtocolGuid, "PreBootPromptReady"},
      {&gFanConfigProtocolGuid, "FanConfig"},
      {&gHoodSensorProtocolGuid, "HoodSensor"},
      {&gCoverCheckDoneProtocolGuid, "CoverCheckDone"},
      {&gPostMessageProviderProtocolGuid, "PostMessageProvider"},
      {&gEfiPciRootBridgeIoProtocolGuid, "PciRootBridgeIo"},
      {&gEfiPciIoProtocolGuid, "PciIo"},
  };
  for (const auto &Entry : kKnown) {
    if (SameGuid(*Entry.Guid, Guid)) return Entry.Name;
  }
  return FormatGuid(Guid);
}

std::string CodeText(const char *Phase, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%s 0x%08X 0x%08X", Phase, Type, Value);
  return Text;
}

// What the DXE phase of every boot shares: the consoles' shape, the font, the
// input script and where screens go.
struct DxeScreens {
  ConsoleConfig Consoles;
  const std::vector<uint8_t> *GlyphFont = nullptr;  // null or empty: no font protocol
  const InputScript *Script = nullptr;
  std::filesystem::path Out;
  bool Sol = false;
  bool PlatformStandIns = true;
  const BoardDescription *Board = nullptr;  // the board's display controllers (NULL: none)
  bool RedirectedDrive = false;  // the boot test board has the storage-redirection drive
  bool Setup = false;  // this boot's boot-device selection starts setup
  std::optional<uint16_t> StartupMenu;  // ... or the Startup Menu with this action
  std::function<void(DxeCore &)> PrepareDxe;  // the test's own DXE set-up
  std::function<void(DxeCore &)> PrepareBds;  // and its set-up when the selection starts
  PlatformSmbiosInput Smbios;  // the platform's processor and memory records
  std::vector<PostErrorReport> PostErrors;  // this boot's provoked POST error reports
  // The operating-system phase after the boot-device selection (empty: none).
  const OsScript *Os = nullptr;
  OsState *OsNow = nullptr;
  HubSmi *Smi = nullptr;
};

// Writes the screen captures of one DXE phase. Scheduled captures hold it
// weakly: one that comes due after its phase has ended does nothing.
struct ScreenWriter {
  Console &Screen;
  std::filesystem::path Out;
  BootSummary &Summary;
  UINT64 StartNs;

  void Capture(const std::string &Name) {
    try {
      Screen.SavePng(Out / (Name + ".png"));
      Screen.SaveText(Out / (Name + ".txt"));
      const UINT64 Ms = (Machine::Get().clock().Now() - StartNs) / 1'000'000;
      Summary.Captures.push_back(Name + " at " + std::to_string(Ms) + " ms");
    } catch (const std::exception &Error) {
      // A capture runs from the clock, possibly inside a module's stall: note
      // the failure in the summary instead of unwinding through the module.
      Summary.Captures.push_back(Name + " failed: " + Error.what());
    }
  }
};

// The hardware warnings as the boot leaves them: each fan slot (kind, the
// count the EC shows, failed), the cover setting with the monitor PCD and the
// last opening's time, and the Super-I/O's thermal-shutdown flag.
std::vector<std::string> WarningLines() {
  std::vector<std::string> Lines;
  const EcSio *Board = InstalledEcSio();
  EcHardwareMonitor *Monitor = InstalledHwMonitor();
  if (Board == nullptr || Board->Ec == nullptr || Monitor == nullptr) return Lines;
  static const char *const kKinds[] = {"CPU", "front chassis", "rear chassis", "power supply", "chassis"};
  const EmbeddedController &Ec = *Board->Ec;
  VariableStore &Store = Machine::Get().variables();
  char Text[160];
  std::string Fans = "fans:";
  if (DxeCore *Core = DxeCore::Current()) {
    FAN_CONFIG_PROTOCOL *Config = nullptr;
    if (!EFI_ERROR(Core->LocateProtocol(&gFanConfigProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Config)))) {
      for (uint32_t Slot = 0; Slot < FAN_CONFIG_SLOTS; Slot++) {
        uint8_t Kind = Config->Kind[Slot];
        if (Kind == FAN_KIND_NONE) {
          std::snprintf(Text, sizeof(Text), " slot %u none;", Slot);
        } else {
          uint16_t Tach = uint16_t(Ec.Ram(HwMonitorEcRegs::TachHigh(Slot)) << 8 | Ec.Ram(HwMonitorEcRegs::TachLow(Slot)));
          bool Failed = (uint16_t(Ec.Ram(HwMonitorEcRegs::kFanFailedHigh) << 8 | Ec.Ram(HwMonitorEcRegs::kFanFailedLow)) >>
                         Slot) & 1;
          std::snprintf(Text, sizeof(Text), " slot %u %s tach 0x%04X%s;", Slot, Kind < 5 ? kKinds[Kind] : "other", Tach,
                        Failed ? " FAILED" : "");
        }
        Fans += Text;
      }
    }
  }
  Lines.push_back(Fans);
  std::string Cover = "cover:";
  if (const VariableStore::Entry *E = Store.Find(SMART_COVER_INFO_VARIABLE_NAME, gSetupOptionsVariableGuid);
      E != nullptr && E->Data.size() == sizeof(SMART_COVER_INFO)) {
    static const char *const kModes[] = {"off", "notify", "setup password"};
    std::snprintf(Text, sizeof(Text), " mode %u (%s), sensor %s, lock %s;", E->Data[2],
                  E->Data[2] < 3 ? kModes[E->Data[2]] : "?", E->Data[0] ? "installed" : "absent",
                  E->Data[1] ? "engaged" : "open");
    Cover += Text;
  }
  Cover += std::string(" hood monitor (PCD 327) ") +
           (PcdDatabase::Instance().GetValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor) ? "on" : "off");
  if (const VariableStore::Entry *E = Store.Find(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid);
      E != nullptr && E->Data.size() == sizeof(EFI_TIME)) {
    EFI_TIME T;
    std::memcpy(&T, E->Data.data(), sizeof(T));
    std::snprintf(Text, sizeof(Text), "; last opening %04u-%02u-%02u %02u:%02u:%02u", T.Year, T.Month, T.Day, T.Hour,
                  T.Minute, T.Second);
    Cover += Text;
  } else {
    Cover += "; no opening recorded";
  }
  Lines.push_back(Cover);
  if (Board->Sio != nullptr) {
    std::snprintf(Text, sizeof(Text), "thermal-shutdown flag (Super-I/O 0x1B bit 0): %u",
                  Board->Sio->Global(SuperIo::kGlobalPlatformFlags) & SuperIo::kThermalShutdownFlag);
    Lines.push_back(Text);
  }
  return Lines;
}

// One line per setting registered with the settings service: name, path,
// option texts, offered and restricted.
std::vector<std::string> SettingLines() {
  auto Narrow = [](const std::u16string &Text) {
    std::string Out;
    for (char16_t C : Text) Out += C < 0x80 ? char(C) : '?';
    return Out;
  };
  std::vector<std::string> Lines;
  for (const RecordedSetting &S : Settings().Settings) {
    std::string Line = "\"" + Narrow(S.Name) + "\" at " + Narrow(S.Path) + ": ";
    for (size_t I = 0; I < S.Options.size(); I++) Line += (I ? " | " : "") + ("\"" + Narrow(S.Options[I]) + "\"");
    Line += S.Offered ? "; offered" : "; not offered";
    if (S.Restricted) Line += ", restricted";
    Lines.push_back(Line);
  }
  return Lines;
}

// The DXE phase of one boot: the SMM core published into DXE, DXE and SMM
// images dispatched, EndOfDxe, SmmReadyToLock, then the BDS stand-in.
class DxePhase {
 public:
  DxePhase(const FirmwareVolume &Volume, VOID *HobList, std::vector<std::unique_ptr<LoadedImage>> &SmmImages,
           const DxeScreens &Screens)
      : mVolume(Volume), mSmmImages(SmmImages), mScreens(Screens) {
    DxeCore::Config Config;
    Config.HobList = HobList;
    mCore = std::make_unique<DxeCore>(Config);
    mStorage = std::make_unique<Storage>(*mCore);
    mUsb = std::make_unique<UsbBus>(*mCore);
    mSmbios = std::make_unique<SmbiosService>(*mCore);
    mHii = std::make_unique<HiiDatabase>(*mCore);
    mHobList = HobList;
    if (Screens.PlatformStandIns)
      mPlatform = std::make_unique<DxePlatformServices>(*mCore, Screens.Board, Screens.PostErrors);
    if (Screens.Sol) InstallSolConsoleActive(*mCore);
    // The consoles and the font are there before the first driver runs, as
    // the platform's own drivers would have put them.
    mConsole = std::make_unique<Console>(*mCore, Screens.Consoles);
    if (Screens.GlyphFont != nullptr && !Screens.GlyphFont->empty()) InstallGlyphFont(*mCore, *Screens.GlyphFont);
    if (Screens.PrepareDxe) Screens.PrepareDxe(*mCore);
  }
  ~DxePhase() {
    mLegacyBios.reset();
    mBootBoard.reset();
    mDrives.reset();
    mWriter.reset();
    mConsole.reset();
    mPlatform.reset();
    mHii.reset();
    mSmbios.reset();
    mUsb.reset();
    mStorage.reset();
    mCore.reset();
  }

  void Run(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    Clock &Clk = Machine::Get().clock();
    mWriter = std::make_shared<ScreenWriter>(ScreenWriter{*mConsole, mScreens.Out, Summary, Clk.Now()});
    UINT64 ScriptEnd = Clk.Now();
    if (mScreens.Script != nullptr) {
      std::weak_ptr<ScreenWriter> Writer = mWriter;
      PlayInputScript(*mConsole, *mScreens.Script, Clk.Now(), [Writer](const std::string &Name) {
        if (auto W = Writer.lock()) W->Capture(Name);
      });
      ScriptEnd += mScreens.Script->EndNs;
    }
    SmmCore &Smm = SmmCore::Get();
    Smm.PublishToDxe(
        [&](const EFI_GUID &Guid, void *Interface) {
          EFI_HANDLE Handle = nullptr;
          Core.InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
        },
        [&](const EFI_GUID &Guid, void *Table) { Core.InstallConfigurationTable(&Guid, Table); });
    DxePhaseHooks Hooks;
    Hooks.DispatchSmm = [&](DxeCore &, const FirmwareVolume &Volume) { return DispatchSmm(Volume, Summary); };
    Hooks.SmmReadyToLock = [&](DxeCore &) {
      Smm.SignalEndOfDxe();
      EFI_HANDLE Handle = nullptr;
      Core.InstallProtocolInterface(&Handle, &gEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
      Smm.SignalReadyToLock();
    };
    Hooks.BootDeviceSelection = [&](DxeCore &) {
      // The platform's processor and memory records are in place when boot-device
      // selection starts, and it says so to setup's system information.
      if (mScreens.PlatformStandIns) {
        AddPlatformSmbiosRecords(*mSmbios, mScreens.Smbios);
        InstallSystemInfoReady(Core);
        // (Setup only) the display flags the platform sets before it starts setup.
        const BoardSetupSettings *Settings = mScreens.Board != nullptr ? &mScreens.Board->Setup : nullptr;
        if (mScreens.Setup) PrepareSetupEntry(Core, Settings);
        // The board's add-in cards, legacy ROM files and CSM join before
        // anything enumerates the PCI bus.
        if (mScreens.Board != nullptr) JoinLegacyRoms(Core, mScreens.Board->Devices);
        // The platform's drive-password driver, before SmmReadyToBoot.
        if (mScreens.Board != nullptr) Summary.DrivePassword = SendDrivePasswordList(Core, mScreens.Board->Devices);
        // The platform's storage drivers present the board's drives to setup.
        if (mScreens.Setup && mScreens.Board != nullptr)
          mDrives = std::make_unique<BoardDrives>(Core, *mStorage, mScreens.Board->Devices);
        // Outside setup, the boot test board's drives, sticks, network card and
        // loaders join the phase, so the selection has something to boot.
        if (!mScreens.Setup) JoinBootTestBoard(Core);
      }
      if (mScreens.PrepareBds) mScreens.PrepareBds(Core);
      const size_t ReadyToBootFrom = Machine::Get().trace().Events().size();
      BdsResult Bds = RunBootDeviceSelection(Core, mScreens.Setup, mScreens.StartupMenu);
      Summary.BdsOutcome = Bds.Outcome;
      Summary.BootFlow = Bds.Lines;
      if (mLegacyBios != nullptr)
        for (const std::string &Line : mLegacyBios->RomLog) Summary.BootFlow.push_back("legacy BIOS: " + Line);
      if (!Summary.DrivePassword.empty()) Summary.DrivePassword.push_back(DriveRestoreListLine(ReadyToBootFrom));
      // Say on the console how the boot ended, as a platform's boot manager
      // would (a loader that took over has the console now).
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core.SystemTable()->ConOut;
      if (Out != nullptr && !Bds.HandedOff) {
        std::u16string Line = u"Boot device selection: ";
        Line.append(Summary.BdsOutcome.begin(), Summary.BdsOutcome.end());
        Line += u"\r\n";
        Out->OutputString(Out, const_cast<CHAR16 *>(Line.c_str()));
      }
    };
    // Summarize also when a module ends the boot (a reset) in the middle of DXE.
    struct Finally {
      DxePhase &Phase;
      BootSummary &Summary;
      ~Finally() { Phase.Summarize(Summary); }
    } Guard{*this, Summary};
    Summary.DxeRan = true;
    RunDxePhase(Core, mVolume, Hooks);
    // Nothing is left to read the input: the machine idles (virtual time)
    // until the script's last command, so its remaining captures are taken.
    // (Advance(0) still takes what came due at the current time.)
    if (mScreens.Script != nullptr) Clk.Advance(Clk.Now() < ScriptEnd ? ScriptEnd - Clk.Now() : 0);
    mWriter->Capture(kFinalScreen);
    if (mScreens.Os != nullptr && mScreens.OsNow != nullptr && mScreens.OsNow->Next < mScreens.Os->Steps.size())
      RunOperatingSystem(Summary);
  }

 private:
  // What a platform with a compatibility support module gives the boot
  // hooks' option-ROM steps: the add-in cards with their ROMs, the legacy
  // ROM files in a firmware volume, and the Legacy BIOS protocol, which
  // takes legacy images from the caller or from the device's own ROM.
  void JoinLegacyRoms(DxeCore &Core, const BoardDevices &Devices) {
    InstallAddInCards(Machine::Get(), Devices);
    if (!Devices.LegacyRomFiles.empty()) {
      EFI_HANDLE Volume = Core.AddVolume(FirmwareVolume{});
      for (const auto &[Guid, Image] : Devices.LegacyRomFiles) Core.AddDataFile(Volume, Guid, {{EFI_SECTION_RAW, Image}});
    }
    // One Legacy BIOS: a test that brought its own keeps it.
    VOID *Existing = nullptr;
    if (Devices.LegacyBios && Core.LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Existing) != EFI_SUCCESS) {
      mLegacyBios = std::make_unique<LegacyBiosStandIn>(Core);
      mLegacyBios->AnswerFromPciRom = true;
    }
  }

  // The boot test board on the phase's storage, USB bus and PCI functions;
  // its boot options and policy variables only when the machine has no
  // BootOrder yet (a saved state or a test keeps its own).
  void JoinBootTestBoard(DxeCore &Core) {
    BootTestBoardConfig Config;
    Config.WriteVariables = false;
    Config.PhaseStorage = mStorage.get();
    Config.PhaseUsb = mUsb.get();
    Config.InstallEndpoints = false;
    Config.HandOffToOs = true;
    Config.RedirectedDrive = mScreens.RedirectedDrive;
    mBootBoard = std::make_unique<BootTestBoard>(Core, Config);
    if (Machine::Get().variables().Find(u"BootOrder", gEfiGlobalVariableGuid) == nullptr) mBootBoard->WriteVariables();
  }

  // The operating system takes over: it keeps the link trap's port (as its
  // ACPI code would), exits boot services (DXE, then SMM) unless a loader
  // already did, and plays its lines.
  void RunOperatingSystem(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    UINT16 *TrapPort = nullptr;
    if (!EFI_ERROR(Core.LocateProtocol(&gPcieLinkTrapAddressProtocolGuid, nullptr, reinterpret_cast<VOID **>(&TrapPort))) &&
        TrapPort != nullptr)
      mScreens.OsNow->LinkTrapPort = *TrapPort;
    if (Core.ExitBootServicesCalled()) {
      // The loader left boot services already (the core records only a call that succeeded).
      Summary.OsPhase.push_back("ExitBootServices: " + StatusText(EFI_SUCCESS));
    } else {
      UINTN Size = 0, Key = 0, DescriptorSize = 0;
      UINT32 Version = 0;
      Core.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
      std::vector<UINT8> Map(Size + 4 * sizeof(EFI_MEMORY_DESCRIPTOR));
      Size = Map.size();
      Core.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize, &Version);
      EFI_STATUS Status = Core.ExitBootServices(Core.ImageHandle(), Key);
      Summary.OsPhase.push_back("ExitBootServices: " + StatusText(Status));
      if (SmmCore::Exists()) SmmCore::Get().SignalExitBootServices();
    }
    PlayOsSteps(*mScreens.Os, *mScreens.OsNow, Summary.OsPhase, mScreens.Smi);
  }

  // Hands the volume's SMM drivers to the SMM core once, then lets it start
  // those whose expressions hold (over the SMM and the DXE databases).
  bool DispatchSmm(const FirmwareVolume &Volume, BootSummary &Summary) {
    SmmCore &Smm = SmmCore::Get();
    if (!mSmmDriversAdded) {
      mSmmDriversAdded = true;
      for (const ModuleDescriptor &Module : Volume.Modules()) {
        if (Module.Type != ImageType::DxeSmmDriver) continue;
        Smm.AddDriver(Module.Name, Module.FileGuid, Module.Dependencies, [this, &Module, &Summary] {
          EFI_STATUS Status = StartSmmDriver(Module);
          Summary.SmmDispatched.push_back({Module.Name, Status});
          return Status;
        });
      }
    }
    DxeCore &Core = *mCore;
    return Smm.DispatchDrivers([&Core](const EFI_GUID &Guid) { return Core.ProtocolInstalled(Guid); }) != 0;
  }

  EFI_STATUS StartSmmDriver(const ModuleDescriptor &Module) {
    DxeCore &Core = *mCore;
    std::unique_ptr<LoadedImage> Image;
    std::string Error;
    EFI_STATUS Status = LoadImage(Module, Image, &Error);
    if (EFI_ERROR(Status)) {
      HostTraceNote(("SMM image " + Module.Name + ": " + Error).c_str());
      return Status;
    }
    // The image handle carries Loaded Image, as for any other image.
    VOID *Memory = nullptr;
    if (EFI_ERROR(Core.AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL), &Memory))) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(Memory, 0, sizeof(EFI_LOADED_IMAGE_PROTOCOL));
    auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Memory);
    Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    Li->ParentHandle = Core.ImageHandle();
    Li->SystemTable = Core.SystemTable();
    Li->ImageBase = Image->EntryPoint();
    Li->ImageCodeType = EfiRuntimeServicesCode;
    Li->ImageDataType = EfiRuntimeServicesData;
    EFI_HANDLE Handle = nullptr;
    Core.InstallProtocolInterface(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, Li);
    auto Entry = Image->EntryAs<EFI_IMAGE_ENTRY_POINT>();
    mSmmImages.push_back(std::move(Image));
    HostTraceNote(("SMM StartImage " + Module.Name).c_str());
    return SmmCore::Get().RunDriverEntry([&] { return Entry(Handle, Core.SystemTable()); });
  }

  void Summarize(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    Summary.DxeDispatched = Core.DispatchLog();
    Summary.DxeNotDispatched = Core.NeverDispatched();
    if (SmmCore::Exists()) {
      Summary.SmmNotDispatched =
          SmmCore::Get().NeverDispatched([&Core](const EFI_GUID &Guid) { return Core.ProtocolInstalled(Guid); });
    }
    std::vector<std::pair<std::string, size_t>> Counts;
    for (EFI_HANDLE Handle : Core.Handles()) {
      EFI_GUID **Guids = nullptr;
      UINTN Count = 0;
      if (EFI_ERROR(Core.ProtocolsPerHandle(Handle, &Guids, &Count))) continue;
      for (UINTN K = 0; K < Count; ++K) {
        std::string Name = ProtocolName(*Guids[K]);
        auto It = std::find_if(Counts.begin(), Counts.end(), [&](auto &P) { return P.first == Name; });
        if (It == Counts.end()) {
          Counts.push_back({Name, 1});
        } else {
          ++It->second;
        }
      }
      Core.FreePool(Guids);
    }
    for (auto &[Name, Count] : Counts) Summary.Protocols.push_back(Name + " x" + std::to_string(Count));
    for (const auto &Code : Core.StatusCodes()) Summary.StatusCodes.push_back(CodeText("dxe", Code.Type, Code.Value));
    if (SmmCore::Exists()) {
      for (const auto &Code : SmmCore::Get().StatusCodes())
        Summary.StatusCodes.push_back(CodeText("smm", Code.Type, Code.Value));
      Summary.RootSmiHandlers = SmmCore::Get().HandlerCount(nullptr);
      Summary.SmmCpus = SmmCore::Get().CpuFrame().SummaryLines();
      SummarizeUsbcPd(Summary);
    }
    Summary.Settings = SettingLines();
    if (mPlatform != nullptr) Summary.PostMessages = PostMessageSummary(mHobList);
    SummarizeSetup(Summary);
    Summary.Warnings = WarningLines();
    const std::vector<uint8_t> Table = mSmbios->TableBytes();
    Summary.Smbios = SmbiosDumpText(Table);
    EFI_SMBIOS_PROTOCOL *Smbios = mSmbios->Protocol();
    Summary.SmbiosDump = SmbiosDumpImage(Table, Smbios->MajorVersion, Smbios->MinorVersion);
  }

  void SummarizeSetup(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    SETUP_FORMSET_HANDLE_PROTOCOL *Lookup = nullptr;
    if (!EFI_ERROR(Core.LocateProtocol(&gSetupFormsetHandleProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Lookup)))) {
      const std::pair<EFI_GUID *, const char *> Formsets[] = {{&gSetupUefiDriversFormsetGuid, "UEFI Drivers"},
                                                              {&gSetupAdvancedFormsetGuid, "Advanced"},
                                                              {&gSetupSecurityFormsetGuid, "Security"},
                                                              {&gSetupMainFormsetGuid, "Main"}};
      for (auto &[Guid, Name] : Formsets)
        if (Lookup->GetFormsetHiiHandle(Guid) != nullptr) Summary.SetupFormsets.push_back(Name);
    }
    if (const VariableStore::Entry *E = Machine::Get().variables().Find(u"PlatformSupport", gSetupOptionsVariableGuid)) {
      char Hex[4];
      for (uint8_t B : E->Data) {
        std::snprintf(Hex, sizeof(Hex), "%02x", B);
        if (!Summary.PlatformSupport.empty()) Summary.PlatformSupport += ' ';
        Summary.PlatformSupport += Hex;
      }
    }
    if (mDrives != nullptr) {
      Summary.SecureErase = mDrives->SummaryLines();
      Summary.SecureErase.push_back(SecureEraseLogLine(Machine::Get()));
    }
    if (mPlatform != nullptr) {
      for (const auto &[Index, Text] : mPlatform->DynamicStrings().Strings) {
        std::string Line = std::to_string(Index) + ": ";
        for (char16_t C : Text) Line += C < 0x80 ? char(C) : '?';
        Summary.SetupStrings.push_back(Line);
      }
    }
  }

  const FirmwareVolume &mVolume;
  std::vector<std::unique_ptr<LoadedImage>> &mSmmImages;
  std::unique_ptr<DxeCore> mCore;
  std::unique_ptr<Storage> mStorage;
  std::unique_ptr<UsbBus> mUsb;
  std::unique_ptr<BootTestBoard> mBootBoard;
  std::unique_ptr<LegacyBiosStandIn> mLegacyBios;
  std::unique_ptr<BoardDrives> mDrives;
  std::unique_ptr<SmbiosService> mSmbios;
  std::unique_ptr<HiiDatabase> mHii;
  std::unique_ptr<DxePlatformServices> mPlatform;
  VOID *mHobList = nullptr;
  const DxeScreens &mScreens;
  std::unique_ptr<Console> mConsole;
  std::shared_ptr<ScreenWriter> mWriter;
  bool mSmmDriversAdded = false;
};

std::string ReadFile(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + File.string());
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

void WriteFile(const std::filesystem::path &File, const std::string &Text) {
  std::ofstream Out(File, std::ios::binary);
  Out << Text;
  if (!Out) throw std::runtime_error("cannot write " + File.string());
}

}  // namespace

std::optional<BoardProfile> BoardByName(const std::string &Name) {
  const BoardDescription *Board = FindBoard(Name);
  if (Board == nullptr) return std::nullopt;
  return Board->Numbers;
}

const BoardDescription &BoardFor(const SimulatorOptions &Options) {
  if (Options.Description) return *Options.Description;
  const BoardDescription *Board = FindBoard(Options.Board);
  if (Board == nullptr) {
    throw std::runtime_error("unknown board " + Options.Board + " (known boards: " + KnownBoardNames() + ")");
  }
  return *Board;
}

ConsoleConfig ConsoleForBoard(const BoardProfile &) {
  ConsoleConfig Config;
  Config.GopStartMode = 2;  // 1024x768 in the default mode list
  return Config;
}

std::vector<uint8_t> SimulatorGlyphFont() {
#if QX_SIMULATOR_GLYPH_FONT
  return std::vector<uint8_t>(QxSimulatorGlyphFont, QxSimulatorGlyphFont + QxSimulatorGlyphFont_SIZE);
#else
  return {};
#endif
}

PeiPlatformData PeiDataForBoard(const BoardProfile &) {
  // Full configuration, a clean BIST record, and a silicon policy that holds
  // every block the silicon code looks up, all fields zero.
  PeiPlatformData Data;
  Data.SiliconPolicy = PolicyTableBuilder::DefaultTable();
  return Data;
}

FirmwareVolume WithoutTestFixtures(const FirmwareVolume &Volume, const std::vector<std::string> &Keep) {
  FirmwareVolume Out;
  for (const ModuleDescriptor &Module : Volume.Modules()) {
    if (Module.Name.rfind("QxTest", 0) != 0 || std::find(Keep.begin(), Keep.end(), Module.Name) != Keep.end())
      Out.Add(Module);
  }
  return Out;
}

std::vector<const ModuleDescriptor *> VolumeModules(const FirmwareVolume &Volume, ImageType Type) {
  std::vector<const ModuleDescriptor *> Modules;
  for (const ModuleDescriptor &Module : Volume.Modules()) {
    if (Module.Type == Type) Modules.push_back(&Module);
  }
  return Modules;
}

std::vector<uint8_t> SmbiosDumpImage(const std::vector<uint8_t> &Table, uint8_t Major, uint8_t Minor) {
  constexpr size_t kTableOffset = 0x20;
  SMBIOS_TABLE_3_0_ENTRY_POINT Entry{};
  std::memcpy(Entry.AnchorString, SMBIOS_3_0_ANCHOR, 5);
  Entry.EntryPointLength = sizeof(Entry);
  Entry.MajorVersion = Major;
  Entry.MinorVersion = Minor;
  Entry.EntryPointRevision = 1;
  Entry.TableMaximumSize = static_cast<UINT32>(Table.size());
  Entry.TableAddress = kTableOffset;
  UINT8 Sum = 0;
  for (size_t K = 0; K < sizeof(Entry); ++K) Sum += reinterpret_cast<const UINT8 *>(&Entry)[K];
  Entry.EntryPointStructureChecksum = static_cast<UINT8>(0 - Sum);
  static_assert(sizeof(Entry) <= kTableOffset, "the entry point fits before the table");
  std::vector<uint8_t> Image(kTableOffset, 0);
  std::memcpy(Image.data(), &Entry, sizeof(Entry));
  Image.insert(Image.end(), Table.begin(), Table.end());
  return Image;
}

namespace {

// What the fixtures left for the next boot to show: their variables and the clock.
std::vector<std::string> FixtureLines() {
  std::vector<std::string> Lines;
  for (const VariableStore::Entry &Entry : Machine::Get().variables().Entries()) {
    if (Entry.Name.rfind(u"QxTest", 0) != 0) continue;
    std::string Line(Entry.Name.begin(), Entry.Name.end());
    Line += ":";
    char Hex[4];
    for (UINT8 Byte : Entry.Data) {
      std::snprintf(Hex, sizeof(Hex), " %02x", Byte);
      Line += Hex;
    }
    Lines.push_back(Line);
  }
  uint64_t Seconds = Machine::Get().cmos().RtcSeconds();
  unsigned Year = 2000;
  uint64_t Days = Seconds / 86400;
  auto Leap = [](unsigned Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; };
  while (Days >= (Leap(Year) ? 366u : 365u)) Days -= Leap(Year++) ? 366 : 365;
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned Month = 0;
  while (Days >= kDays[Month] + (Month == 1 && Leap(Year) ? 1u : 0u)) Days -= kDays[Month] + (Month == 1 && Leap(Year) ? 1 : 0), ++Month;
  char Clock[64];
  std::snprintf(Clock, sizeof(Clock), "rtc: %04u-%02u-%02u %02u:%02u:%02u", Year, Month + 1, unsigned(Days + 1),
                unsigned(Seconds % 86400 / 3600), unsigned(Seconds % 3600 / 60), unsigned(Seconds % 60));
  Lines.push_back(Clock);
  return Lines;
}

}  // namespace

SimulatorResult RunSimulator(const SimulatorOptions &Options) {
  BoardDescription Description = BoardFor(Options);
  // Serial-over-LAN needs the engine's SOL function: the board's engine
  // policy enables it (with remote IDE), so the board carries both.
  if (Options.Sol) Description.Hub.MePolicyFlags |= MePeer::kPolicySol | MePeer::kPolicyRemoteIde;
  const BoardProfile *Board = &Description.Numbers;
  std::error_code Ec;
  std::filesystem::create_directories(Options.Out, Ec);
  if (Ec) throw std::runtime_error("cannot create " + Options.Out.string());

  InputScript Script;
  OsScript Os;
  OsState OsNow;
  if (Options.Input) {
    try {
      std::string Text = ReadFile(*Options.Input);
      Os = TakeOsLines(Text);
      Script = ParseInputScript(Text);
    } catch (const std::runtime_error &Error) {
      throw std::runtime_error("input script " + Options.Input->string() + ": " + Error.what());
    }
  }
  const std::vector<uint8_t> Font = Options.GlyphFont ? SimulatorGlyphFont() : std::vector<uint8_t>();
  DxeScreens Screens;
  Screens.Consoles = Options.Consoles ? *Options.Consoles : ConsoleForBoard(*Board);
  if (Options.Sol && !Options.Consoles) Screens.Consoles.Graphics = false;
  Screens.Sol = Options.Sol;
  Screens.GlyphFont = &Font;
  Screens.Script = Options.Input ? &Script : nullptr;
  Screens.Out = Options.Out;
  Screens.PlatformStandIns = Options.PlatformStandIns;
  Screens.RedirectedDrive = Options.RedirectedDrive;
  Screens.Board = Options.BoardModels ? &Description : nullptr;
  Screens.Smbios.CpuSignature = Description.Cpu.Signature;
  for (const auto &[Address, Image] : Description.Memory.Models.Dimms) Screens.Smbios.Dimms.push_back({Address, Image});
  // Memory-down devices are listed in their slot, as the DIMM there would be.
  for (const auto &[Slot, Image] : Description.Memory.Models.MemoryDown) {
    Screens.Smbios.Dimms.push_back({uint8_t(0x50 + (Slot & 3)), Image});
  }
  Screens.Smbios.Batteries = Description.Devices.Batteries;

  SimulatorResult Result;
  gRankMargins = {};
  gEngine = {};
  gMemoryTestFlag = 0;
  SetMemoryContextHook(CaptureRankMargins);
  Machine &M = Machine::Create(*Board);
  M.trace().SetFoldLoops(!Options.FullTrace);
  InstalledBoard Models = Options.BoardModels ? InstallBoard(M, Description) : InstalledBoard();
  // Every bounded wait polls the timer's counter (half of a cold boot's
  // accesses): those reads stay out of the trace, as the test engine's do.
  for (UINT32 Page = 0; Page < AddressMap::kHpetPageCount; ++Page)
    M.trace().Exclude(TraceKind::Mmio, AddressMap::HpetPage(Page) + HpetRegs::kMainCounter,
                      AddressMap::HpetPage(Page) + HpetRegs::kMainCounterHigh + 3);
  HubSmi *Smi = Models.Smi;
  Screens.Os = &Os;
  Screens.OsNow = &OsNow;
  Screens.Smi = Smi;
  EmbeddedController *BoardEc = Models.EcAndSio.Ec;
  // The EC alert reaches the platform's SMM fan-out of the SMM core of the moment.
  if (Options.PlatformStandIns && BoardEc != nullptr) ConnectEcAlert(*BoardEc);
  if (Options.State && std::filesystem::exists(*Options.State)) {
    M.LoadState(*Options.State);
  }
  PcdDatabase::Instance().Clear();
  if (Options.PlatformStandIns) {
    DefinePlatformPcds(Description);
    WriteFactoryData(M, Description.Identity);
    WritePlatformSetup(M);
    WriteBoardSettings(M, Description.Setup);
    WriteUsbcVariables(M.variables(), Description.Devices.Usbc);
    WriteSecureEraseLogRecord(M, Description.Devices);
  }
  for (const std::string &Fault : Options.Faults) {
    if (Fault != "fan-missing" && Fault != "cover-opened" && Fault != "thermal-shutdown") {
      throw std::runtime_error("unknown fault \"" + Fault + "\" (known: " + kFaultNames + ")");
    }
    if (Models.Monitor == nullptr) throw std::runtime_error("--fault " + Fault + ": the board has no EC");
    if (Fault == "fan-missing") Models.Monitor->FailFan(1);
    if (Fault == "cover-opened") Models.Monitor->OpenHood();
    if (Fault == "thermal-shutdown") Models.Monitor->ThermalShutdown();
  }
  if (Options.Language && !(Options.PlatformStandIns && WritePlatformLanguage(M, *Options.Language))) {
    throw std::runtime_error("--lang " + *Options.Language +
                             (Options.PlatformStandIns ? ": not a user-interface language (en-US, de-DE, ...)"
                                                       : ": needs the platform stand-ins"));
  }
  if (Options.Prepare) Options.Prepare(M);
  PcdDatabase::Instance().SaveDefaults();

  FirmwareVolume Volume = FirmwareVolume::FromFolder(Options.Images);
  Result.Problems = Volume.Problems();
  if (Options.GlyphFont && Font.empty()) Result.Problems.push_back("no glyph font: the simulator was built without one");
  if (!Options.WithTestFixtures) Volume = WithoutTestFixtures(Volume);
  else if (!Options.TestFixtures.empty()) Volume = WithoutTestFixtures(Volume, Options.TestFixtures);
  // SMM images stay mapped until the SMM core that holds their handlers is replaced.
  std::vector<std::unique_ptr<LoadedImage>> SmmImages, OldSmmImages;
  // The platform's SMM services of this boot's SMM core.
  std::unique_ptr<SmmPlatformServices> SmmPlatform;
  std::vector<const ModuleDescriptor *> Peims = VolumeModules(Volume, ImageType::Peim);
  PeiPlatformData PeiData = PeiDataForBoard(*Board);

  std::string Trace;
  unsigned MaxBoots = std::max(1u, Options.MaxBoots);
  // The last boot went to S3 with its SMM in place: this one resumes with it.
  bool SmmResident = false;
  for (unsigned Number = 1; Number <= MaxBoots; ++Number) {
    BootSummary Summary;
    Summary.Number = Number;
    const bool Resume = SmmResident && M.LastReset() == ResetKind::S3Resume;
    Summary.S3Resume = Resume;
    PeiPlatformData BootData = PeiData;
    if (Resume) BootData.BootMode = BOOT_ON_S3_RESUME;
    size_t TraceStart = M.trace().Events().size();
    size_t PostCodeStart = M.port80().PostCodes().size();
    size_t ViolationStart = RuleViolations().size();
    BootVariableWatch BootVariables(M);
    // Dynamic PCDs start each boot from the board's values.
    PcdDatabase::Instance().ResetToDefaults();

    // A boot gets fresh copies of every image, as after a real reset.
    std::vector<std::unique_ptr<LoadedImage>> Loaded;
    std::vector<DispatchItem> Items;
    // The platform's PEIMs come first in the volume, the system's follow by
    // name; their expressions decide who runs when.
    for (const std::string &Name : DefaultPlatformStandInOrder()) {
      // The board's memory half brings the memory blocks and the stored training record.
      MemoryBoard *Memory = Name == "SiliconPolicy" ? MemoryBoard::Current() : nullptr;
      Items.push_back(Memory != nullptr ? Memory->PolicyStandIn() : *PlatformStandIn(Name, BootData));
      Items.back().Dependencies = PlatformStandInDependencies(Name);
    }
    // The platform's silicon code calls the board-hook dispatchers the
    // modules publish, when they are in the volume.
    if (Options.PlatformStandIns) {
      for (DispatchItem &Item : BoardConfigStandIns()) {
        bool Present = std::any_of(Peims.begin(), Peims.end(), [&](const ModuleDescriptor *Module) {
          return Item.Dependencies.OrderTarget() == Module->Name;
        });
        if (Present) Items.push_back(std::move(Item));
      }
      // The chipset configuration HOBs, when the volume has their reader.
      if (!VolumeModules(Volume, ImageType::DxeSmmDriver).empty() &&
          std::any_of(Volume.Modules().begin(), Volume.Modules().end(),
                      [](const ModuleDescriptor &Module) { return Module.Name == "ChipsetInitSmm"; })) {
        Items.push_back(ChipsetHobStandIn());
      }
      // The graphics HOBs, when the volume has the graphics settings provider.
      if (std::any_of(Volume.Modules().begin(), Volume.Modules().end(),
                      [](const ModuleDescriptor &Module) { return Module.Name == "GraphicsSettingSmm"; })) {
        Items.push_back(SettingHobStandIn());
      }
    }
    for (const ModuleDescriptor *Module : Peims) {
      std::unique_ptr<LoadedImage> Image;
      std::string Error;
      if (EFI_ERROR(LoadImage(*Module, Image, &Error))) {
        if (Number == 1) Result.Problems.push_back(Error);
        continue;
      }
      Items.push_back({Module->Name, Module->FileGuid, Image->EntryAs<EFI_PEIM_ENTRY_POINT2>(), Image.get(),
                       Module->Dependencies});
      Loaded.push_back(std::move(Image));
    }

    std::unique_ptr<PeiCore> Core;
    std::unique_ptr<DxePhase> Dxe;
    PeiCore::Config Config;
    Config.BootMode = BootData.BootMode;
    size_t SmmCodesStart = 0;
    if (Resume) {
      // SMM stayed in SMRAM through the sleep: same core, images and stand-ins.
      SmmCore::Get().ResumeResident();
      if (Smi != nullptr) Smi->AttachSmmCore();
      SmmCodesStart = SmmCore::Get().StatusCodes().size();
    } else if (Options.RunDxe) {
      // The last boot's SMM went with its reset (lock boxes and the boot
      // script survive what keeps DRAM); this boot's core starts with its DXE
      // phase, in the SMRAM its memory code reserves.
      SmmCore::Retire(Number == 1 ? ResetKind::PowerOn : M.LastReset());
      OldSmmImages.clear();
    }
    // The SMM core of a boot with a DXE phase, over the SMRAM the memory
    // code reserved (the smram-reserve HOB), as the SMM IPL loads it.
    // EFI_SMM_CPU_PROTOCOL comes once the processor layer has the CPUs relocated.
    auto StartSmm = [&](const PeiCore &Pei) {
      SmmConfig SmmSetup;
      SmmSetup.CpuProtocolAtStart = false;
      SmmSetup.Smram = ReservedSmram(Pei.HobList());
      SmmCore::Start(SmmSetup);
      if (Smi != nullptr) Smi->AttachSmmCore();
      const std::vector<PostErrorReport> NoReports;
      if (Options.PlatformStandIns)
        SmmPlatform = std::make_unique<SmmPlatformServices>(SmmCore::Get(), BoardEc, &Description.Devices,
                                                            Number == 1 ? Options.PostErrors : NoReports);
      if (Options.PlatformStandIns)
        InstallSmmCpuPolicyStandIns(SmmCore::Get(), Options.StatusCodePolicy, Options.SmmCpuFeatureFlag);
    };
    bool PeiSummarized = false;
    Summary.End = M.RunBoot([&] {
      Core = std::make_unique<PeiCore>(Config);
      // The provoked reports come once: a boot that a POST screen reset finds none.
      if (Options.PlatformStandIns)
        InstallPeiPostErrorReporter(*Core, Number == 1 ? Options.PostErrors : std::vector<PostErrorReport>{});
      Core->Dispatch(Items);
      // The management engine's records for DXE: normal mode, remote
      // management on, no ASF watchdog, and the firmware status it shows.
      if (Options.PlatformStandIns && !Resume) {
        UINT32 Fwsts = Options.BoardModels ? InstallMePeer(M).PciRead(MePeer::kFunction, HeciRegs::kFwsts1, 4) : 0;
        BuildMeHobs(*Core, 0, AMT_POLICY_REMOTE_FEATURES, 0, 0, Fwsts);
      }
      if (!Options.RunDxe) return;
      Summarize(*Core, Summary);
      PeiSummarized = true;
      if (Resume) {
        // The resume stand-in at the end of PEI, then the operating system again.
        struct Codes {
          BootSummary &Summary;
          size_t Start;
          ~Codes() {
            const auto &All = SmmCore::Get().StatusCodes();
            for (size_t I = std::min(Start, All.size()); I < All.size(); I++)
              Summary.StatusCodes.push_back(CodeText("smm", All[I].Type, All[I].Value));
          }
        } Collect{Summary, SmmCodesStart};
        RunS3Resume(SmmImages, Summary.Resume);
        // The operating system runs again: what the sleep found must be back.
        if (Smi != nullptr) Smi->CheckS3Restore();
        PlayOsSteps(Os, OsNow, Summary.OsPhase, Smi);
        return;
      }
      StartSmm(*Core);
      Screens.Setup = Options.Setup && Number == 1;
      Screens.StartupMenu = Number == 1 ? Options.StartupMenu : std::nullopt;
      Screens.PrepareDxe = Options.PrepareDxe;
      Screens.PrepareBds = Options.PrepareBds;
      Screens.PostErrors = Number == 1 ? Options.PostErrors : std::vector<PostErrorReport>{};
      Dxe = std::make_unique<DxePhase>(Volume, Core->HobList(), SmmImages, Screens);
      Dxe->Run(Summary);
    });
    if (Core && !PeiSummarized) Summarize(*Core, Summary);
    Dxe.reset();
    // A sleep to S3 leaves SMM where it is (core, images, stand-ins) for the resume.
    SmmResident = Options.RunDxe && SmmCore::Exists() && Summary.End.Kind == BootEndKind::SleepS3 &&
                  (Summary.DxeRan || Resume);
    if (!SmmResident) {
      // The SMM stand-ins leave with their boot, while their core is whole (a
      // reset below takes the memory its tables live in).
      SmmPlatform.reset();
      for (auto &Image : SmmImages) OldSmmImages.push_back(std::move(Image));
      SmmImages.clear();
    }
    Core.reset();
    Loaded.clear();

    BootVariables.Check();
    // Copied, not taken: a test that boots the simulator still fails on them.
    const auto &Violations = RuleViolations();
    Summary.RuleViolations.assign(Violations.begin() + std::min(ViolationStart, Violations.size()), Violations.end());
    const auto &Codes = M.port80().PostCodes();
    for (size_t Index = std::min(PostCodeStart, Codes.size()); Index < Codes.size(); ++Index) {
      Summary.PostCodes.push_back(Codes[Index].ToText());
    }
    M.trace().CloseLoop();
    const auto &Events = M.trace().Events();
    Summary.Unclaimed = CollectUnclaimed(Events, TraceStart, Options.BoardModels ? &Description : nullptr);
    Trace += "== boot " + std::to_string(Number) + " ==\n";
    Trace.reserve(Trace.size() + 40 * (Events.size() - std::min(TraceStart, Events.size())));
    for (size_t Index = std::min(TraceStart, Events.size()); Index < Events.size(); ++Index) {
      AppendTraceText(Events[Index], Trace);
      Trace += '\n';
    }
    if (Options.WithTestFixtures) Summary.Fixtures = FixtureLines();
    Result.Boots.push_back(std::move(Summary));

    if (Result.Boots.back().End.Kind == BootEndKind::None || Number == MaxBoots) break;
    M.Reboot();
  }

  if (Options.RunDxe) SmmCore::Destroy();
  OldSmmImages.clear();
  if (Options.State) M.SaveState(*Options.State);
  WriteFile(Options.Out / "trace.txt", Trace);
  // The last boot whose DXE phase ran wins, as for the screen.
  for (auto Boot = Result.Boots.rbegin(); Boot != Result.Boots.rend(); ++Boot) {
    if (Boot->SmbiosDump.empty()) continue;
    WriteFile(Options.Out / kSmbiosDump, std::string(Boot->SmbiosDump.begin(), Boot->SmbiosDump.end()));
    break;
  }
  WriteFile(Options.Out / "summary.txt", SummaryText(Options, Result));
  WriteFile(Options.Out / kUnclaimedList, UnclaimedText(Result));
  return Result;
}

std::string UnclaimedText(const SimulatorResult &Result) {
  std::string Text;
  for (const BootSummary &Boot : Result.Boots) {
    Text += "== boot " + std::to_string(Boot.Number) + ": " + std::to_string(Boot.Unclaimed.Total) + " unclaimed, " +
            std::to_string(Boot.Unclaimed.Unexpected) + " unexpected ==\n";
    for (const std::string &Line : Boot.Unclaimed.Lines) Text += Line + "\n";
  }
  return Text;
}

size_t UnclaimedTotal(const SimulatorResult &Result, bool UnexpectedOnly) {
  size_t Total = 0;
  for (const BootSummary &Boot : Result.Boots) Total += UnexpectedOnly ? Boot.Unclaimed.Unexpected : Boot.Unclaimed.Total;
  return Total;
}

namespace {

// The board's devices as one line: DIMM slots by SPD address, the endpoints, the EC.
std::string DevicesText(const BoardDescription &Board) {
  std::ostringstream Out;
  Out << "dimms";
  for (const auto &[Address, Image] : Board.Memory.Models.Dimms) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), " 0x%02X", Address);
    Out << Text;
  }
  if (!Board.Memory.Models.MemoryDown.empty()) {
    Out << "; memory-down slots";
    for (const auto &[Slot, Image] : Board.Memory.Models.MemoryDown) Out << " " << unsigned(Slot);
  }
  for (const PciEndpoint &E : Board.Devices.Pci) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "; %s %02x:%02x.%x %04x:%04x", E.Name.c_str(), E.Function.Bus,
                  E.Function.Device, E.Function.Function, E.VendorId, E.DeviceId);
    Out << Text;
  }
  if (Board.Devices.EcSio) Out << "; ec-sio";
  return Out.str();
}

// "\n  <Title>: A (unmet: gX AND gY); B (unmet: ...)" when any module never ran.
void PrintNotDispatched(std::ostream &Out, const char *Title, const std::vector<NotDispatched> &List) {
  if (List.empty()) return;
  Out << "\n  " << Title << ":";
  for (size_t Index = 0; Index < List.size(); ++Index) {
    Out << (Index == 0 ? " " : "; ") << List[Index].Name << " (unmet: " << List[Index].Unmet << ")";
  }
}
}  // namespace

std::string SummaryText(const SimulatorOptions &Options, const SimulatorResult &Result) {
  std::ostringstream Out;
  const BoardDescription *Board = Options.Description ? &*Options.Description : FindBoard(Options.Board);
  Out << "board: " << (Board != nullptr ? Board->Name : Options.Board) << "\n";
  if (Board != nullptr) Out << "devices: " << DevicesText(*Board) << "\n";
  Out << "images: " << Options.Images.string() << "\n";
  Out << "boots: " << Result.Boots.size() << "\n";
  for (const std::string &Problem : Result.Problems) Out << "problem: " << Problem << "\n";
  for (const BootSummary &Boot : Result.Boots) {
    Out << "\nboot " << Boot.Number << ": " << (Boot.S3Resume ? "s3 resume, " : "")
        << (Boot.End.Kind == BootEndKind::None && Boot.DxeRan ? "end of DXE (" + Boot.BdsOutcome + ")"
            : Boot.End.Kind == BootEndKind::None && !Boot.Resume.empty() ? std::string("operating system running")
                                                                           : EndText(Boot.End))
        << "\n";
    Out << "  dispatched:";
    for (const auto &Record : Boot.Dispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    PrintNotDispatched(Out, "not dispatched", Boot.PeiNotDispatched);
    Out << "\n  post codes:";
    for (const std::string &Code : Boot.PostCodes) Out << " " << Code;
    Out << "\n  ppis:\n";
    for (const std::string &Ppi : Boot.Ppis) Out << "    " << Ppi << "\n";
    Out << "  hobs:\n";
    for (const std::string &Hob : Boot.Hobs) Out << "    " << Hob << "\n";
    if (!Boot.SystemAgent.empty()) Out << "  system agent:\n";
    for (const std::string &Line : Boot.SystemAgent) Out << "    " << Line << "\n";
    Out << "  memory: " << Boot.Memory << "\n";
    Out << "  unclaimed accesses: " << Boot.Unclaimed.Total << " (" << Boot.Unclaimed.Unexpected
        << " not on the board's absent list; " << kUnclaimedList << ")\n";
    Out << "  rule violations: " << Boot.RuleViolations.size() << "\n";
    for (const std::string &Text : Boot.RuleViolations) Out << "    " << Text << "\n";
    auto PrintOs = [&] {
      if (Boot.OsPhase.empty()) return;
      Out << "  os phase:\n";
      for (const std::string &Line : Boot.OsPhase) Out << "    " << Line << "\n";
    };
    if (Boot.S3Resume) {
      Out << "  s3 resume:\n";
      for (const std::string &Line : Boot.Resume) Out << "    " << Line << "\n";
      Out << "  smm status codes since the resume: " << Boot.StatusCodes.size() << "\n";
      for (const std::string &Code : Boot.StatusCodes) Out << "    " << Code << "\n";
      PrintOs();
    }
    if (!Boot.DxeRan) continue;
    Out << "  dxe dispatched:";
    for (const auto &Record : Boot.DxeDispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    PrintNotDispatched(Out, "dxe not dispatched", Boot.DxeNotDispatched);
    Out << "\n  smm dispatched:";
    for (const auto &Record : Boot.SmmDispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    PrintNotDispatched(Out, "smm not dispatched", Boot.SmmNotDispatched);
    Out << "\n  root smi handlers: " << Boot.RootSmiHandlers << "\n";
    if (!Boot.SmmCpus.empty()) Out << "  smm cpus:\n";
    for (const std::string &Line : Boot.SmmCpus) Out << "    " << Line << "\n";
    if (!Boot.Settings.empty()) Out << "  settings:\n";
    for (const std::string &Line : Boot.Settings) Out << "    " << Line << "\n";
    if (!Boot.UsbcPd.empty()) {
      Out << "  usb-c power delivery:\n";
      for (const std::string &Line : Boot.UsbcPd) Out << "    " << Line << "\n";
      // Every EC alert the power-delivery handler served wrote post code 0xDA.
      Out << "    alerts served: " << std::count(Boot.PostCodes.begin(), Boot.PostCodes.end(), "8:da") << "\n";
    }
    Out << "  protocols:\n";
    for (const std::string &Protocol : Boot.Protocols) Out << "    " << Protocol << "\n";
    Out << "  status codes: " << Boot.StatusCodes.size() << "\n";
    for (const std::string &Code : Boot.StatusCodes) Out << "    " << Code << "\n";
    Out << "  bds: " << (Boot.BdsOutcome.empty() ? "not reached" : Boot.BdsOutcome) << "\n";
    for (const std::string &Line : Boot.BootFlow) Out << "    " << Line << "\n";
    Out << "  post messages:" << (Boot.PostMessages.empty() ? " none" : "") << "\n";
    for (const std::string &Line : Boot.PostMessages) Out << "    " << Line << "\n";
    if (!Boot.Warnings.empty()) Out << "  hardware warnings:\n";
    for (const std::string &Line : Boot.Warnings) Out << "    " << Line << "\n";
    if (!Boot.SetupFormsets.empty()) {
      Out << "  setup form sets:";
      for (const std::string &Name : Boot.SetupFormsets) Out << " " << Name << ";";
      Out << "\n    PlatformSupport: " << Boot.PlatformSupport << "\n";
      Out << "    system-information strings: " << Boot.SetupStrings.size() << "\n";
      for (const std::string &Line : Boot.SetupStrings) Out << "      " << Line << "\n";
    }
    if (!Boot.SecureErase.empty()) Out << "  secure erase:\n";
    for (const std::string &Line : Boot.SecureErase) Out << "    " << Line << "\n";
    if (!Boot.DrivePassword.empty()) Out << "  drive password:\n";
    for (const std::string &Line : Boot.DrivePassword) Out << "    " << Line << "\n";
    Out << "  screens:";
    for (const std::string &Capture : Boot.Captures) Out << " [" << Capture << "]";
    Out << "\n";
    PrintOs();
    if (!Boot.Fixtures.empty()) Out << "  fixtures:\n";
    for (const std::string &Line : Boot.Fixtures) Out << "    " << Line << "\n";
    Out << "  smbios:";
    if (!Boot.SmbiosDump.empty()) Out << " (dump for `dmidecode --from-dump`: " << kSmbiosDump << ")";
    Out << "\n" << Boot.Smbios;
  }
  return Out.str();
}

}  // namespace Host
