#include "MemoryBoard.h"

#include "HostServices.h"

#include <Devices/Hub/MePeer.h>
#include <Devices/Sa/SaModels.h>

#include <Guid/MemoryTrainingData.h>
#include <Guid/MemoryTypeInformation.h>
#include <Guid/PegDataHob.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MemoryInitPolicy.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Register/AddressMap.h>

#include <cstring>
#include <utility>

namespace Host {

namespace {
MemoryBoard *gCurrent = nullptr;

constexpr size_t kSmbusIoBaseField = 32;        // UINT16 after the flags
constexpr size_t kSmbusPreMemConfigSize = 164;  // header, flags, base, count, 128 reserved addresses
constexpr const char *kStateFile = "memory-training.bin";
constexpr const char *kPegStateFile = "peg-data.bin";

template <class T> void Put(std::vector<uint8_t> &Block, size_t Offset, T Value) {
  std::memcpy(Block.data() + Offset, &Value, sizeof Value);
}
std::vector<uint8_t> Fields(const std::vector<uint8_t> &Block) { return {Block.begin() + 28, Block.end()}; }

struct CaptureNotify {
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  MemoryBoard *Board;
};

// The engine's export that programs the power and thermal registers.
constexpr size_t kPowerThermalExport = 8;

// The memory-init platform block inside an installed policy table (nullptr when absent).
uint8_t *PlatformBlock(uint8_t *Table, size_t Size) {
  for (size_t At = 36; At + 28 <= Size;) {
    uint16_t BlockSize;
    std::memcpy(&BlockSize, Table + At + 2, 2);
    if (BlockSize < 28 || At + BlockSize > Size) break;
    if (std::memcmp(Table + At + 8, &gMemoryInitPlatformConfigGuid, sizeof(EFI_GUID)) == 0) {
      return BlockSize >= MIPCFG_EXPORTS + 4 * (kPowerThermalExport + 1) ? Table + At : nullptr;
    }
    At += BlockSize;
  }
  return nullptr;
}

// At the end of PEI, the platform keeps the record the engine left.
EFI_STATUS EFIAPI OnEndOfPei(EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *) {
  auto *Notify = reinterpret_cast<CaptureNotify *>(Descriptor);
  VOID *List = nullptr;
  if (EFI_ERROR((*Services)->GetHobList(const_cast<CONST EFI_PEI_SERVICES **>(Services), &List)) || List == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8 *>(List);
  for (size_t Count = 0; Count < 100000 && !END_OF_HOB_LIST(Hob.Raw); ++Count) {
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob.Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(&Hob.Guid->Name, &gMemoryTrainingDataHobGuid, sizeof(EFI_GUID)) == 0) {
      size_t Size = Hob.Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      if (Size >= MEMORY_TRAINING_SAVE_DATA_SIZE) {
        Notify->Board->StoreRecord(reinterpret_cast<const uint8_t *>(Hob.Guid + 1), MEMORY_TRAINING_SAVE_DATA_SIZE);
      }
    }
    // The PEG ports' findings and presets, kept as the platform keeps them in flash.
    if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob.Header->HobLength >= sizeof(PEG_DATA_HOB) &&
        std::memcmp(&Hob.Guid->Name, &gPegDataHobGuid, sizeof(EFI_GUID)) == 0) {
      Notify->Board->StorePegRecord(reinterpret_cast<const uint8_t *>(Hob.Guid + 1), sizeof(PEG_DATA_HOB_DATA));
    }
    Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
  }
  return EFI_SUCCESS;
}
}  // namespace

MemoryBoard::MemoryBoard(Machine &M, Hub &H, const MemoryBoardSettings &S) : Device("memory-board"), mSettings(S) {
  // The boards' termination gives their DDR4 devices a first VrefDQ of MR6 offset 8.
  MemoryModelSettings Models = S.Models;
  Models.Ddr4WriteVrefBase = 8;
  // The control pins' ranks are the board's wiring, which the engine is told too.
  Models.ControlPinRanks = S.LpddrDqByteMap;
  // On a group B processor (the default board's) the read receivers reference
  // the supply: the read eye's middle moves with the terminations the bus
  // presents to a read, as on the real part.
  Models.ReadVrefFollowsTermination = true;
  mModels = InstallMemoryModels(M, H, H.smbus(), Models);
  // The boards' writes land only in the clock write leveling finds, and a
  // rank takes commands only while its clock and control timings lie inside
  // their windows.
  mModels->Controller->Eye.WriteCycles = true;
  mModels->Controller->Eye.ClockControlWindows = true;
  // The data receivers keep in every read what their offset settings leave
  // uncancelled, as real ones do.
  mModels->Controller->Eye.ReceiverOffsetsMatter = true;
  mModels->Controller->SweepsSeeTheEyes = true;
  mModels->Controller->Eye.TurnaroundsFromTimings = true;
  // LPDDR3 devices take write data only at the write latency their MR2 selects.
  mModels->Controller->Eye.WriteLatencyChecked = true;
  // LPDDR3 devices wait for their reset command after power-on.
  mModels->Controller->LpddrAwaitReset = true;
  // A cold boot writes the controller's registers millions of times and sends
  // the DRAMs thousands of commands; the board keeps the counts
  // (WindowWrites), not every write and command.
  mModels->Controller->KeepWriteLog(false);
  mModels->Controller->KeepDramLog = false;
  mModels->Controller->Eye.ElectricalSettings = S.ElectricalEye;
  for (size_t I = 0; I < 3; I++) std::memcpy(&mBoardData16[2 * I], &S.Models.CompReferenceOhms[I], 2);
  for (size_t I = 0; I < 5; I++) std::memcpy(&mBoardData16[6 + 2 * I], &S.Models.CompTargetOhms[I], 2);
  if (!S.Models.MemoryDown.empty()) {
    mSpdImages.assign(4 * 512, 0);
    for (const auto &[Slot, Image] : S.Models.MemoryDown) std::memcpy(&mSpdImages[512 * (Slot & 3)], Image.data(), 512);
  }
  gCurrent = this;
}

MemoryBoard::~MemoryBoard() {
  if (gCurrent == this) gCurrent = nullptr;
}

MemoryBoard *MemoryBoard::Current() { return gCurrent; }

std::vector<uint8_t> MemoryBoard::PolicyTable(uint32_t RecordAddress, uint32_t PegAddress) const {
  // The memory configuration: every training step enabled (the engine's own
  // rules then decide what runs on the board's memory and processor), 100 MHz
  // reference, the standard configuration ports.
  std::vector<uint8_t> SaPlatform(SA_PLATFORM_PREMEM_CONFIG_SIZE, 0);
  Put<uint32_t>(SaPlatform, MEMCFG_STEP_ENABLES, 0xFFFFFFFFu & ~mSettings.StepEnablesCleared);
  SaPlatform[MEMCFG_STEP_ENABLES2] = 0x0F;
  // Remap on (bit 2): the DRAM under the MMIO hole reappears above 4 GB.
  Put<uint32_t>(SaPlatform, MEMCFG_MEMORY_FLAGS, (1u << 2) | (mSettings.FastBootAllowed ? (1u << 6) : 0u));
  Put<uint32_t>(SaPlatform, MEMCFG_REFERENCE_CLOCK_HZ, 100000000u);
  Put<uint16_t>(SaPlatform, MEMCFG_CONFIG_ADDRESS_PORT, AddressMap::kPciConfigAddressPort);
  Put<uint16_t>(SaPlatform, MEMCFG_CONFIG_DATA_PORT, AddressMap::kPciConfigDataPort);
  SaPlatform[MEMCFG_LEGACY_SMRAM] = mSettings.LegacySmram;
  SaPlatform[MEMCFG_DIMM_SLOTS] = mSettings.DimmSlots[0];
  SaPlatform[MEMCFG_DIMM_SLOTS + 1] = mSettings.DimmSlots[1];
  SaPlatform[MEMCFG_LPDDR_DQ_BYTE_MAP] = mSettings.LpddrDqByteMap;
  Put<uint32_t>(SaPlatform, MEMCFG_TRAINING_OPTIONS, mSettings.TrainingOptions);
  SaPlatform[MEMCFG_TRAINING_MODE] = mSettings.TrainingMode;
  SaPlatform[MEMCFG_TIMING_PROFILE] = mSettings.TimingProfile;
  // The host bridge: SPD addresses (8-bit form) of the board's DIMMs, the record, the controller window, TSEG.
  std::vector<uint8_t> HostBridge(HOST_BRIDGE_PREMEM_CONFIG_MIN_SIZE, 0);
  for (const auto &[Address, Image] : mSettings.Models.Dimms) {
    uint8_t Slot = uint8_t((Address - 0x50) & 3);   // 0x50/0x51 channel 0, 0x52/0x53 channel 1
    HostBridge[HBCFG_SPD_ADDRESSES + Slot] = uint8_t(Address << 1);
  }
  Put<uint32_t>(HostBridge, HBCFG_SAVED_DATA, RecordAddress);
  Put<uint32_t>(HostBridge, HBCFG_MCHBAR, uint32_t(mSettings.Models.MchBar));
  Put<uint32_t>(HostBridge, HBCFG_TSEG_SIZE, 8u << 20);
  // The engine publishes its training results record (flags bit 1).
  HostBridge[HBCFG_FLAGS] |= 1u << 1;
  Put<uint16_t>(HostBridge, HBCFG_MMIO_SIZE, mSettings.MmioMb);
  Put<uint64_t>(HostBridge, HBCFG_S3_PEI_BASE, mSettings.S3PeiBase);
  Put<uint64_t>(HostBridge, HBCFG_S3_PEI_SIZE, mSettings.S3PeiBytes);
  // The platform block: the 44 host services of this machine.
  std::vector<uint8_t> Platform(MEMORY_INIT_PLATFORM_CONFIG_MIN_SIZE, 0);
  auto Slots = MemoryHostServiceSlots();
  for (size_t I = 0; I < Slots.size(); I++) Put<uint32_t>(Platform, MIPCFG_HOST_SERVICES + 4 * I, Slots[I]);
  Put<uint64_t>(Platform, MIPCFG_PEI_MEMORY_SIZE, mSettings.PeiMemoryBytes);
  Put<uint32_t>(Platform, MIPCFG_BOARD_DATA16, HostPtrToAddr32(mBoardData16.data()));
  if (!mSpdImages.empty()) Put<uint32_t>(Platform, MIPCFG_SPD_IMAGES, HostPtrToAddr32(mSpdImages.data()));
  if (!mSettings.Table12.empty()) Put<uint32_t>(Platform, MIPCFG_BOARD_TABLE12, HostPtrToAddr32(mSettings.Table12.data()));
  if (!mSettings.Table8.empty()) Put<uint32_t>(Platform, MIPCFG_BOARD_TABLE8, HostPtrToAddr32(mSettings.Table8.data()));
  Put<uint16_t>(Platform, MIPCFG_VOLTAGE_SETTLE_US, mSettings.Models.VoltageSettleUs);
  // The system agent's fields of the host-bridge and graphics blocks.
  std::vector<uint8_t> Graphics(GRAPHICS_PREMEM_CONFIG_MIN_SIZE, 0);
  std::vector<uint8_t> PcieLink(28, 0);
  const SaBoardSettings *Sa = CurrentSaSettings();
  if (Sa != nullptr) {
    FillSaPolicy(*Sa, HostBridge, Graphics);
    FillPegPolicy(*Sa, PcieLink, PegAddress);
  }
  PolicyTableBuilder B = PolicyTableBuilder::Defaults();
  if (Sa != nullptr) B.ReplaceWithData(gPcieLinkPreMemConfigGuid, Fields(PcieLink));
  // The event timer runs from the hub's pre-memory step on (flags bit 0): the
  // memory engine's longer waits count on its main counter.
  std::vector<uint8_t> EventTimer(128 - 28, 0);
  EventTimer[0] = 1;
  B.ReplaceWithData(gEventTimerPreMemConfigGuid, EventTimer);
  // The engine functions the board's policy enables (the ME block's flags word).
  if (const MePeer *Me = MePeer::Of(Machine::Get()); Me != nullptr && Me->PolicyFlags() != 0) {
    std::vector<uint8_t> MeBlock(128, 0);
    Put<uint32_t>(MeBlock, 28, Me->PolicyFlags());
    B.ReplaceWithData(gMePreMemConfigGuid, Fields(MeBlock));
  }
  B.AddWithData(gSaPlatformPreMemConfigGuid, Fields(SaPlatform));
  B.AddWithData(gHostBridgePreMemConfigGuid, Fields(HostBridge));
  B.AddWithData(gMemoryInitPlatformConfigGuid, Fields(Platform));
  B.AddWithData(gGraphicsPreMemConfigGuid, Fields(Graphics));
  B.Add(gCpuMemoryInitConfigGuid, 64);
  if (mSettings.SmbusIoBase != 0) {
    std::vector<uint8_t> Smbus(kSmbusPreMemConfigSize, 0);
    Put<uint16_t>(Smbus, kSmbusIoBaseField, mSettings.SmbusIoBase);
    B.AddWithData(gSmbusPreMemConfigGuid, Fields(Smbus));
  }
  return B.Build();
}

DispatchItem MemoryBoard::PolicyStandIn() {
  DispatchItem Item;
  Item.Name = "SiliconPolicy";
  Item.Entry = [this](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) -> EFI_STATUS {
    // The record is handed over in this boot's memory, as the platform reads it from flash.
    auto HandOver = [Services](const std::vector<uint8_t> &Record) -> uint32_t {
      VOID *Copy = nullptr;
      if (Record.empty() || EFI_ERROR((*Services)->AllocatePool(Services, Record.size(), &Copy))) return 0;
      std::memcpy(Copy, Record.data(), Record.size());
      return HostPtrToAddr32(Copy);
    };
    uint32_t RecordAddress = mRecord.size() == MEMORY_TRAINING_SAVE_DATA_SIZE ? HandOver(mRecord) : 0;
    uint32_t PegAddress = mPegRecord.size() == sizeof(PEG_DATA_HOB_DATA) ? HandOver(mPegRecord) : 0;
    // The memory-type information of earlier boots, closed by the type-15 terminator.
    std::vector<EFI_MEMORY_TYPE_INFORMATION> Types;
    for (auto [Type, Pages] : mSettings.MemoryTypes) Types.push_back({Type, Pages});
    Types.push_back({15, 0});
    VOID *TypesHob = nullptr;
    UINT16 TypesLength = UINT16(sizeof(EFI_HOB_GUID_TYPE) + Types.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
    if (!EFI_ERROR((*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, TypesLength, &TypesHob))) {
      auto *Guid = static_cast<EFI_HOB_GUID_TYPE *>(TypesHob);
      Guid->Name = gEfiMemoryTypeInformationGuid;
      std::memcpy(Guid + 1, Types.data(), Types.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
    }
    std::vector<uint8_t> Table = PolicyTable(RecordAddress, PegAddress);
    VOID *Memory = nullptr;
    size_t Size = sizeof(EFI_PEI_PPI_DESCRIPTOR) + Table.size();
    EFI_STATUS Status = (*Services)->AllocatePool(Services, Size, &Memory);
    if (EFI_ERROR(Status)) return Status;
    auto *Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Memory);
    Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Descriptor->Guid = &gSiliconInitPolicyPpiGuid;
    Descriptor->Ppi = Descriptor + 1;
    std::memcpy(Descriptor->Ppi, Table.data(), Table.size());
    // The platform's answer to step id 70: its power and thermal settings,
    // through the engine's export 8, while the engine's context lives.
    SetMemoryFinalizeHook([Block = PlatformBlock(static_cast<uint8_t *>(Descriptor->Ppi), Table.size())](void *Context) {
      if (Block == nullptr) return;
      uint32_t Export;
      std::memcpy(&Export, Block + MIPCFG_EXPORTS + 4 * kPowerThermalExport, 4);
      if (Export == 0) return;
      reinterpret_cast<void(EFIAPI *)(void *)>(HostAddr32ToPtr(Export))(Context);
    });
    VOID *NotifyMemory = nullptr;
    if (!EFI_ERROR((*Services)->AllocatePool(Services, sizeof(CaptureNotify), &NotifyMemory))) {
      auto *Notify = static_cast<CaptureNotify *>(NotifyMemory);
      Notify->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
      Notify->Descriptor.Guid = &gEfiEndOfPeiSignalPpiGuid;
      Notify->Descriptor.Notify = OnEndOfPei;
      Notify->Board = this;
      (*Services)->NotifyPpi(Services, &Notify->Descriptor);
    }
    return (*Services)->InstallPpi(Services, Descriptor);
  };
  return Item;
}

void MemoryBoard::StoreRecord(const uint8_t *Bytes, size_t Size) { mRecord.assign(Bytes, Bytes + Size); }
void MemoryBoard::StorePegRecord(const uint8_t *Bytes, size_t Size) { mPegRecord.assign(Bytes, Bytes + Size); }

void MemoryBoard::SaveState(StateFiles &Files) const {
  // A record the board does not hold (none yet, or a damaged one set aside) leaves no file.
  for (const auto &[Name, Record] : {std::pair{kPegStateFile, &mPegRecord}, std::pair{kStateFile, &mRecord}}) {
    if (Record->empty()) {
      Files.Remove(Name);
    } else {
      Files.Write(Name, Record->data(), Record->size());
    }
  }
}

void MemoryBoard::LoadState(StateFiles &Files) {
  // A record is used whole or not at all: the firmware takes nothing from a
  // part of one (the PEG ports then train, and the memory, as on a first boot).
  if (const auto Peg = Files.Read(kPegStateFile)) {
    if (Peg->size() > sizeof(PEG_DATA_HOB_DATA)) {
      Files.NotOfItsKind(kPegStateFile, "is " + std::to_string(Peg->size()) + " bytes, more than the " +
                                            std::to_string(sizeof(PEG_DATA_HOB_DATA)) + " of the PEG ports' record");
    } else if (Peg->size() < sizeof(PEG_DATA_HOB_DATA)) {
      Files.Damaged(kPegStateFile, "cut at byte " + std::to_string(Peg->size()) + " of " +
                                       std::to_string(sizeof(PEG_DATA_HOB_DATA)) +
                                       ": not used: the PEG ports train as with no record");
    } else {
      mPegRecord = *Peg;
    }
  }
  if (const auto Record = Files.Read(kStateFile)) {
    // The record starts with its own size: a file that starts otherwise is another file.
    uint32_t SizeField = MEMORY_TRAINING_SAVE_DATA_SIZE;
    if (Record->size() >= sizeof SizeField) std::memcpy(&SizeField, Record->data(), sizeof SizeField);
    if (SizeField != MEMORY_TRAINING_SAVE_DATA_SIZE || Record->size() > MEMORY_TRAINING_SAVE_DATA_SIZE) {
      Files.NotOfItsKind(kStateFile, "is not a training record: " +
                                         (SizeField != MEMORY_TRAINING_SAVE_DATA_SIZE
                                              ? "it starts with the size " + std::to_string(SizeField)
                                              : "it is " + std::to_string(Record->size()) + " bytes") +
                                         ", where a record is " + std::to_string(MEMORY_TRAINING_SAVE_DATA_SIZE));
    } else if (Record->size() < MEMORY_TRAINING_SAVE_DATA_SIZE) {
      Files.Damaged(kStateFile, "cut at byte " + std::to_string(Record->size()) + " of " +
                                    std::to_string(MEMORY_TRAINING_SAVE_DATA_SIZE) +
                                    ": not used: the memory trains cold, as on a first boot");
    } else {
      mRecord = *Record;
    }
  }
}

MemoryBoard &InstallMemoryBoard(Machine &M, Hub &H, const MemoryBoardSettings &S) {
  MemoryBoard &Board = M.AddDevice<MemoryBoard>(M, H, S);
  RegisterMemorySummary();
  return Board;
}

}  // namespace Host
