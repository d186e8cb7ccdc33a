/** @file
  The simulated PEI core: services table, PPI database and notifies, HOB list,
  memory services and the dispatcher.
**/
#include <PeiCore.h>
#include <HostMachine.h>
#include <Image.h>
#include <Machine.h>
#include <MemoryGuard.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/Reset2.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <cstring>
#include <string>

namespace Host {

// Implemented beside the PPIs they serve.
void InstallCorePeiPpis(PeiCore &Core);

namespace {

PeiCore *gCurrent = nullptr;

// Longest descriptor list the core walks: a list whose terminator is missing
// is refused instead of being read past its end.
constexpr size_t kMaxDescriptors = 256;
// Rounds of dispatch notifies at one PEIM return before the core calls it a loop.
constexpr size_t kMaxNotifyRounds = 1000;

bool SameGuidPtr(const EFI_GUID *A, const EFI_GUID *B) {
  return A != nullptr && B != nullptr && std::memcmp(A, B, sizeof(EFI_GUID)) == 0;
}

void Note(const std::string &Text) { HostTraceNote(Text.c_str()); }

std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

EFI_PEI_PPI_DESCRIPTOR mEndOfPeiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &gEfiEndOfPeiSignalPpiGuid, nullptr};
EFI_PEI_PPI_DESCRIPTOR mMemoryDiscoveredDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMemoryDiscoveredPpiGuid, nullptr};

typedef struct {
  EFI_PEI_RESET_SYSTEM ResetSystem;
} LEGACY_RESET_PPI;

// ---- the table entries ----------------------------------------------------------

EFI_STATUS EFIAPI SvcInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  return gCurrent ? gCurrent->InstallPpi(PpiList) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcReInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  return gCurrent ? gCurrent->ReInstallPpi(OldPpi, NewPpi) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  return gCurrent ? gCurrent->LocatePpi(Guid, Instance, Descriptor, Ppi) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcNotifyPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  return gCurrent ? gCurrent->NotifyPpi(NotifyList) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcGetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  if (BootMode == nullptr) return EFI_INVALID_PARAMETER;
  if (gCurrent == nullptr) return EFI_NOT_AVAILABLE_YET;
  *BootMode = gCurrent->BootMode();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SvcSetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE BootMode) {
  if (gCurrent == nullptr) return EFI_NOT_AVAILABLE_YET;
  gCurrent->SetBootMode(BootMode);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SvcGetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  if (HobList == nullptr) return EFI_INVALID_PARAMETER;
  if (gCurrent == nullptr) return EFI_NOT_AVAILABLE_YET;
  *HobList = gCurrent->HobList();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SvcCreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  return gCurrent ? gCurrent->CreateHob(Type, Length, Hob) : EFI_NOT_AVAILABLE_YET;
}
// The simulated machine carries no firmware volumes: module code finds nothing
// by searching them.
EFI_STATUS EFIAPI SvcFfsFindNextVolume(CONST EFI_PEI_SERVICES **, UINTN, EFI_PEI_FV_HANDLE *VolumeHandle) {
  if (VolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  *VolumeHandle = nullptr;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcFfsFindNextFile(CONST EFI_PEI_SERVICES **, EFI_FV_FILETYPE, CONST EFI_PEI_FV_HANDLE,
                                     EFI_PEI_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(CONST EFI_PEI_SERVICES **, EFI_SECTION_TYPE, EFI_PEI_FILE_HANDLE,
                                        VOID **SectionData) {
  if (SectionData == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcInstallPeiMemory(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS Begin, UINT64 Length) {
  return gCurrent ? gCurrent->InstallPeiMemory(Begin, Length) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcAllocatePages(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  return gCurrent ? gCurrent->AllocatePages(MemoryType, Pages, Memory) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcFreePages(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return gCurrent ? gCurrent->FreePages(Memory, Pages) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  return gCurrent ? gCurrent->AllocatePool(Size, Buffer) : EFI_NOT_AVAILABLE_YET;
}
VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  if (Length == 0 || Destination == Source) return;
  if (Destination == nullptr || Source == nullptr) {
    Note("PEI CopyMem with a NULL buffer ignored");
    return;
  }
  std::memmove(Destination, Source, Length);
}
VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size == 0) return;
  if (Buffer == nullptr) {
    Note("PEI SetMem with a NULL buffer ignored");
    return;
  }
  std::memset(Buffer, Value, Size);
}
EFI_STATUS EFIAPI SvcReportStatusCode(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                      CONST EFI_STATUS_CODE_DATA *Data) {
  return gCurrent ? gCurrent->ReportStatusCode(Type, Value, Instance, CallerId, Data) : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcResetSystem(CONST EFI_PEI_SERVICES **) {
  return gCurrent ? gCurrent->ResetSystem() : EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SvcFfsFindFileByName(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *FileHandle) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SvcFfsGetFileInfo(EFI_PEI_FILE_HANDLE, VOID *) { return EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI SvcFfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *) { return EFI_INVALID_PARAMETER; }
// Host images already run from memory.
EFI_STATUS EFIAPI SvcRegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_ALREADY_STARTED; }
EFI_STATUS EFIAPI SvcFindSectionData3(CONST EFI_PEI_SERVICES **, EFI_SECTION_TYPE, UINTN, EFI_PEI_FILE_HANDLE,
                                      VOID **SectionData, UINT32 *) {
  if (SectionData == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
VOID EFIAPI SvcResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  if (gCurrent != nullptr) gCurrent->ResetSystem2(ResetType, ResetStatus, DataSize, ResetData);
}

struct ServicesBlock {
  EFI_PEI_SERVICES *Cell;  // what PEIMs receive points here
  EFI_PEI_SERVICES Table;
};

// The core's own records at the bottom of temporary RAM: the services block's
// page and the IDT page.
constexpr UINTN kRecordsSize = 2 * EFI_PAGE_SIZE;
static_assert(sizeof(ServicesBlock) <= EFI_PAGE_SIZE);
// What is left of temporary RAM after the switch reads as this (when the
// guard is opened to look at it).
constexpr UINT8 kTemporaryRamPoison = 0xAF;

bool ValidMemoryType(EFI_MEMORY_TYPE Type) {
  switch (Type) {
    case EfiReservedMemoryType:
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return true;
    default:
      return false;
  }
}

}  // namespace

PeiCore *PeiCore::Current() { return gCurrent; }

PeiCore::PeiCore() : PeiCore(Config()) {}

PeiCore::PeiCore(const Config &Configuration) {
  if (gCurrent != nullptr) {
    throw std::logic_error("a PEI core is already running");
  }
  StatusCodeAvailable = Configuration.StatusCodeAvailable;

  // Temporary RAM: the services table, then the IDT page, then the HOB list
  // growing up; pool and pages are carved from the top down.
  mTempRamSize = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(std::max<UINTN>(Configuration.TemporaryRamSize, 3 * EFI_PAGE_SIZE)));
  mTempRam = static_cast<UINT8 *>(HostAllocatePages(EFI_SIZE_TO_PAGES(mTempRamSize)));
  if (mTempRam == nullptr) {
    throw std::runtime_error("the arena has no room for the PEI core");
  }
  std::memset(mTempRam, 0, mTempRamSize);
  auto *Block = reinterpret_cast<ServicesBlock *>(mTempRam);
  mIdtPage = mTempRam + kRecordsSize - EFI_PAGE_SIZE;
  mHobStart = mTempRam + kRecordsSize;
  mHobAreaSize = std::max<UINTN>(Configuration.HobAreaSize, sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8);
  mHobLimit = mHobStart + std::min<UINTN>(mHobAreaSize, mTempRamSize - kRecordsSize);
  mCarveTop = mTempRam + mTempRamSize;

  std::memset(Block, 0, sizeof(*Block));
  EFI_PEI_SERVICES &T = Block->Table;
  T.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  T.Hdr.Revision = PEI_SERVICES_REVISION;
  T.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  T.InstallPpi = SvcInstallPpi;
  T.ReInstallPpi = SvcReInstallPpi;
  T.LocatePpi = SvcLocatePpi;
  T.NotifyPpi = SvcNotifyPpi;
  T.GetBootMode = SvcGetBootMode;
  T.SetBootMode = SvcSetBootMode;
  T.GetHobList = SvcGetHobList;
  T.CreateHob = SvcCreateHob;
  T.FfsFindNextVolume = SvcFfsFindNextVolume;
  T.FfsFindNextFile = SvcFfsFindNextFile;
  T.FfsFindSectionData = SvcFfsFindSectionData;
  T.InstallPeiMemory = SvcInstallPeiMemory;
  T.AllocatePages = SvcAllocatePages;
  T.AllocatePool = SvcAllocatePool;
  T.CopyMem = SvcCopyMem;
  T.SetMem = SvcSetMem;
  T.ReportStatusCode = SvcReportStatusCode;
  T.ResetSystem = SvcResetSystem;
  T.FfsFindFileByName = SvcFfsFindFileByName;
  T.FfsGetFileInfo = SvcFfsGetFileInfo;
  T.FfsGetVolumeInfo = SvcFfsGetVolumeInfo;
  T.RegisterForShadow = SvcRegisterForShadow;
  T.FindSectionData3 = SvcFindSectionData3;
  T.ResetSystem2 = SvcResetSystem2;
  T.FreePages = SvcFreePages;
  Block->Cell = &Block->Table;
  mServicesCell = &Block->Cell;

  // The services pointer lives in the 4 bytes below the IDT base, where
  // module code looks for it.
  HostGetIdtr(&mOldIdtBase, &mOldIdtLimit);
  UINT8 *Idt = static_cast<UINT8 *>(mIdtPage) + 16;
  std::memset(mIdtPage, 0, EFI_PAGE_SIZE);
  UINT32 CellAddress = static_cast<UINT32>(reinterpret_cast<UINTN>(mServicesCell));
  if (reinterpret_cast<UINTN>(mServicesCell) != CellAddress) {
    throw std::runtime_error("the PEI services pointer does not fit 32 bits");
  }
  std::memcpy(Idt - 4, &CellAddress, sizeof(CellAddress));
  HostSetIdtr(reinterpret_cast<UINTN>(Idt), 32 * 8 - 1);

  // The hand-off table starts the HOB list; until permanent memory is in,
  // temporary RAM is the memory it describes.
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(mHobStart);
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = Configuration.BootMode;
  UINT8 *End = mHobStart + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  auto *EndHob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End);
  EndHob->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  EndHob->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  Phit->EfiMemoryBottom = reinterpret_cast<UINTN>(mTempRam);
  Phit->EfiMemoryTop = reinterpret_cast<UINTN>(mTempRam + mTempRamSize);
  Phit->EfiFreeMemoryTop = reinterpret_cast<UINTN>(mCarveTop);
  Phit->EfiFreeMemoryBottom = reinterpret_cast<UINTN>(End + sizeof(EFI_HOB_GENERIC_HEADER));
  Phit->EfiEndOfHobList = reinterpret_cast<UINTN>(End);

  gCurrent = this;
  if (Configuration.InstallCorePpis) {
    InstallCorePeiPpis(*this);
  }
}

PeiCore::~PeiCore() {
  if (gCurrent == this) gCurrent = nullptr;
  HostSetIdtr(mOldIdtBase, mOldIdtLimit);
  // The table, the HOB list and module allocations stay in the arena: DXE
  // takes the HOB list over, and a new boot starts from a fresh arena.
}

const char *PeiCore::Running() const { return mRunning ? mRunning->Name.c_str() : "core"; }

EFI_BOOT_MODE PeiCore::BootMode() const { return Phit()->BootMode; }

void PeiCore::SetBootMode(EFI_BOOT_MODE Mode) { Phit()->BootMode = Mode; }

// ---- PPI database ---------------------------------------------------------------

EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (PpiList == nullptr) return EFI_INVALID_PARAMETER;
  size_t Count = 0;
  for (;;) {
    if (Count == kMaxDescriptors) return EFI_INVALID_PARAMETER;
    const EFI_PEI_PPI_DESCRIPTOR &D = PpiList[Count++];
    if ((D.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || D.Guid == nullptr) return EFI_INVALID_PARAMETER;
    if ((D.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  if (InstallPpiFailure.Consume()) return EFI_OUT_OF_RESOURCES;

  size_t First = mPpis.size();
  for (size_t Index = 0; Index < Count; ++Index) {
    mPpis.push_back({&PpiList[Index], Running()});
  }
  RunCallbacks(First, mPpis.size());
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  if (OldPpi == nullptr || NewPpi == nullptr) return EFI_INVALID_PARAMETER;
  if ((NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || NewPpi->Guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t Index = 0; Index < mPpis.size(); ++Index) {
    if (mPpis[Index].Descriptor != OldPpi) continue;
    mPpis[Index] = {NewPpi, Running()};
    if (std::find(mReinstalled.begin(), mReinstalled.end(), Index) == mReinstalled.end()) {
      mReinstalled.push_back(Index);
    }
    RunCallbacks(Index, Index + 1);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  if (Guid == nullptr || Ppi == nullptr) return EFI_INVALID_PARAMETER;
  for (const PpiRecord &Record : mPpis) {
    if (!SameGuidPtr(Record.Descriptor->Guid, Guid)) continue;
    if (Instance-- != 0) continue;
    if (Descriptor != nullptr) *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Record.Descriptor);
    *Ppi = Record.Descriptor->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  if (NotifyList == nullptr) return EFI_INVALID_PARAMETER;
  size_t Count = 0;
  for (;;) {
    if (Count == kMaxDescriptors) return EFI_INVALID_PARAMETER;
    const EFI_PEI_NOTIFY_DESCRIPTOR &D = NotifyList[Count++];
    if ((D.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || D.Guid == nullptr || D.Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if ((D.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }

  // Register the whole list first: a callback that runs now may install a
  // PPI that a later descriptor of the same list waits for.
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> NewCallbacks;
  for (size_t Index = 0; Index < Count; ++Index) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *D = &NotifyList[Index];
    // A descriptor carrying both type bits is a callback, as in the PI core.
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
      mCallbackNotifies.push_back({D});
      NewCallbacks.push_back(D);
    } else {
      mDispatchNotifies.push_back({D});
    }
  }
  // Callbacks run at once for every matching PPI already installed.
  size_t Installed = mPpis.size();
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *D : NewCallbacks) {
    for (size_t P = 0; P < Installed; ++P) {
      const EFI_PEI_PPI_DESCRIPTOR *Ppi = mPpis[P].Descriptor;
      if (SameGuidPtr(D->Guid, Ppi->Guid)) Notify(D, Ppi->Ppi);
    }
  }
  return EFI_SUCCESS;
}

void PeiCore::CallModule(const std::function<void()> &Body) {
  std::optional<MemoryGuard::Fault> Fault = MemoryGuard::Get().Catch(Body);
  if (!Fault) return;
  std::string Reason = std::string("PEIM ") + Running() + ": " + MemoryGuard::Describe(*Fault);
  Note("PEI fault: " + Reason);
  Machine::Get().EndBoot(BootEndKind::Fault, Reason);
}

void PeiCore::Notify(const EFI_PEI_NOTIFY_DESCRIPTOR *D, VOID *Ppi) {
  CallModule([&] {
    D->Notify(reinterpret_cast<EFI_PEI_SERVICES **>(mServicesCell), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(D), Ppi);
  });
}

void PeiCore::RunCallbacks(size_t FirstPpi, size_t EndPpi) {
  // Callbacks registered while these run see the new PPIs through NotifyPpi.
  size_t Notifies = mCallbackNotifies.size();
  for (size_t P = FirstPpi; P < EndPpi; ++P) {
    for (size_t N = 0; N < Notifies; ++N) {
      const EFI_PEI_NOTIFY_DESCRIPTOR *D = mCallbackNotifies[N].Descriptor;
      const EFI_PEI_PPI_DESCRIPTOR *Ppi = mPpis[P].Descriptor;
      if (SameGuidPtr(D->Guid, Ppi->Guid)) Notify(D, Ppi->Ppi);
    }
  }
}

void PeiCore::ProcessDispatchNotifies() {
  for (size_t Round = 0;; ++Round) {
    size_t PpiEnd = mPpis.size();
    size_t NotifyEnd = mDispatchNotifies.size();
    size_t PpiMark = mPpiMark;
    size_t NotifyMark = mDispatchNotifyMark;
    std::vector<size_t> Reinstalled;
    Reinstalled.swap(mReinstalled);
    if (PpiMark == PpiEnd && NotifyMark == NotifyEnd && Reinstalled.empty()) return;
    if (Round == kMaxNotifyRounds) {
      Note("PEI dispatch notifies keep installing PPIs: stopped");
      mPpiMark = PpiEnd;
      mDispatchNotifyMark = NotifyEnd;
      return;
    }
    mPpiMark = PpiEnd;
    mDispatchNotifyMark = NotifyEnd;
    // Each (notify, PPI) pair where either side is new since the last round fires once.
    for (size_t N = 0; N < NotifyEnd; ++N) {
      for (size_t P = 0; P < PpiEnd; ++P) {
        bool New = N >= NotifyMark || P >= PpiMark ||
                   std::find(Reinstalled.begin(), Reinstalled.end(), P) != Reinstalled.end();
        const EFI_PEI_NOTIFY_DESCRIPTOR *D = mDispatchNotifies[N].Descriptor;
        const EFI_PEI_PPI_DESCRIPTOR *Ppi = mPpis[P].Descriptor;
        if (New && SameGuidPtr(D->Guid, Ppi->Guid)) Notify(D, Ppi->Ppi);
      }
    }
  }
}

// ---- HOBs -----------------------------------------------------------------------

EFI_STATUS PeiCore::CreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  if (Hob == nullptr) return EFI_INVALID_PARAMETER;
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > 0xFFF8) return EFI_INVALID_PARAMETER;
  if (CreateHobFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  UINT16 Rounded = static_cast<UINT16>((Length + 7u) & ~7u);
  auto *Phit = this->Phit();
  UINT8 *End = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Phit->EfiEndOfHobList));
  if (static_cast<size_t>(HobRoomEnd() - End) < Rounded + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(End, 0, Rounded);
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End);
  Header->HobType = Type;
  Header->HobLength = Rounded;
  auto *EndHob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End + Rounded);
  EndHob->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  EndHob->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  EndHob->Reserved = 0;
  Phit->EfiEndOfHobList = reinterpret_cast<UINTN>(EndHob);
  if (!mMemoryInstalled) {
    Phit->EfiFreeMemoryBottom = Phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  }
  *Hob = Header;
  return EFI_SUCCESS;
}

// ---- memory ---------------------------------------------------------------------

EFI_STATUS PeiCore::InstallPeiMemory(EFI_PHYSICAL_ADDRESS Begin, UINT64 Length) {
  ++mInstallPeiMemoryCalls;
  // PEI memory is installed once; a later call is reported and ignored, as the
  // PI core does in a release build.
  if (mMemoryInstalled) {
    Note("PEI InstallPeiMemory called again: ignored");
    return EFI_SUCCESS;
  }
  if (Length == 0 || Begin + Length < Begin) return EFI_INVALID_PARAMETER;
  mMemoryInstalled = true;
  mMemoryBase = Begin;
  mMemoryLength = Length;
  // From here the hand-off table describes permanent memory. The HOB list
  // itself stays where it is: the simulated memory map need not be the arena.
  auto *Phit = this->Phit();
  Phit->EfiMemoryBottom = Begin;
  Phit->EfiMemoryTop = Begin + Length;
  Phit->EfiFreeMemoryBottom = Begin;
  Phit->EfiFreeMemoryTop = Begin + Length;
  Note("PEI memory installed at " + Hex(Begin) + " length " + Hex(Length));
  // The core moves to permanent memory when the calling PEIM returns.
  mMemoryDiscoveredPending = true;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || !ValidMemoryType(MemoryType) || Pages == 0) return EFI_INVALID_PARAMETER;
  if (AllocatePagesFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  if (Pages > (MAX_UINT32 >> EFI_PAGE_SHIFT)) return EFI_OUT_OF_RESOURCES;

  // The allocation is described to DXE by a memory-allocation HOB; without
  // room for it the pages are given back.
  auto *Phit = this->Phit();
  UINT8 *End = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Phit->EfiEndOfHobList));
  constexpr UINTN kHobRoom = sizeof(EFI_HOB_MEMORY_ALLOCATION) + sizeof(EFI_HOB_GENERIC_HEADER);
  VOID *Buffer = nullptr;
  UINT8 *SavedCarveTop = mCarveTop;
  if (mSwitched) {
    if (static_cast<size_t>(HobRoomEnd() - End) < kHobRoom) return EFI_OUT_OF_RESOURCES;
    Buffer = HostAllocatePages(Pages);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    // The type the allocation HOB tells DXE, as the memory map will show it.
    Machine::Get().arena().SetBootPageType(Buffer, Pages, MemoryType);
  } else {
    Buffer = CarveTemporaryRam(EFI_PAGES_TO_SIZE(Pages), EFI_PAGE_SIZE);
    if (Buffer == nullptr || static_cast<size_t>(HobRoomEnd() - End) < kHobRoom) {
      mCarveTop = SavedCarveTop;
      if (!mMemoryInstalled) Phit->EfiFreeMemoryTop = reinterpret_cast<UINTN>(mCarveTop);
      Note(std::string("PEI temporary RAM exhausted: ") + Running() + " asked for " + std::to_string(Pages) +
           " pages");
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // CreateHob's injected failures are for module calls; this one is the core's own.
  FailureSwitch Saved = CreateHobFailure;
  CreateHobFailure.Clear();
  VOID *Raw = nullptr;
  EFI_STATUS Status = CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &Raw);
  CreateHobFailure = Saved;
  if (EFI_ERROR(Status)) {
    if (mSwitched) {
      HostFreePages(Buffer, Pages);
    } else {
      mCarveTop = SavedCarveTop;
      if (!mMemoryInstalled) Phit->EfiFreeMemoryTop = reinterpret_cast<UINTN>(mCarveTop);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(Raw);
  Hob->AllocDescriptor.MemoryBaseAddress = reinterpret_cast<UINTN>(Buffer);
  Hob->AllocDescriptor.MemoryLength = EFI_PAGES_TO_SIZE(static_cast<UINT64>(Pages));
  Hob->AllocDescriptor.MemoryType = MemoryType;
  mPageAllocations[reinterpret_cast<UINTN>(Buffer)] = {Pages, Hob, mSwitched};
  *Memory = reinterpret_cast<UINTN>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  // Only whole allocations made by AllocatePages are given back.
  auto It = mPageAllocations.find(Memory);
  if (It == mPageAllocations.end() || It->second.Pages != Pages) return EFI_NOT_FOUND;
  // Temporary RAM is not reused before the switch (nor what moved with it).
  if (It->second.FromArena) HostFreePages(reinterpret_cast<VOID *>(static_cast<UINTN>(Memory)), Pages);
  // The HOB stays, now telling DXE the range is free again.
  It->second.Hob->AllocDescriptor.MemoryType = EfiConventionalMemory;
  mPageAllocations.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePool(UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // PEI pool is carved from HOB space: one allocation never exceeds what a
  // single HOB can hold.
  if (Size > MAX_UINT16 - sizeof(EFI_HOB_MEMORY_POOL)) return EFI_OUT_OF_RESOURCES;
  if (AllocatePoolFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  VOID *Memory = nullptr;
  if (mSwitched) {
    Memory = HostAllocatePool(Size == 0 ? 1 : Size);
  } else {
    Memory = CarveTemporaryRam(Size == 0 ? 1 : Size, 8);
    if (Memory == nullptr) {
      Note(std::string("PEI temporary RAM exhausted: ") + Running() + " asked for " + std::to_string(Size) +
           " bytes of pool");
    }
  }
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

UINT8 *PeiCore::HobRoomEnd() const { return mSwitched ? mHobLimit : std::min(mHobLimit, mCarveTop); }

UINTN PeiCore::TemporaryRamFree() const {
  if (mSwitched) return 0;
  UINT8 *Bottom = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Phit()->EfiEndOfHobList)) + sizeof(EFI_HOB_GENERIC_HEADER);
  return mCarveTop > Bottom ? static_cast<UINTN>(mCarveTop - Bottom) : 0;
}

UINT8 *PeiCore::CarveTemporaryRam(UINTN Size, UINTN Alignment) {
  UINT8 *Bottom = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Phit()->EfiEndOfHobList)) + sizeof(EFI_HOB_GENERIC_HEADER);
  UINTN Top = reinterpret_cast<UINTN>(mCarveTop);
  if (Size > Top - reinterpret_cast<UINTN>(Bottom)) return nullptr;
  UINTN Start = (Top - Size) & ~(Alignment - 1);
  if (Start < reinterpret_cast<UINTN>(Bottom)) return nullptr;
  mCarveTop = reinterpret_cast<UINT8 *>(Start);
  // Before memory is installed the hand-off table describes temporary RAM.
  if (!mMemoryInstalled) Phit()->EfiFreeMemoryTop = Start;
  std::memset(mCarveTop, 0, Size);
  return mCarveTop;
}

void PeiCore::SwitchToPermanentMemory() {
  if (mSwitched) return;
  UINT8 *OldBase = mTempRam;
  UINT8 *OldEnd = mTempRam + mTempRamSize;
  UINT8 *OldHobs = mHobStart;
  UINTN HobUsed = static_cast<UINTN>(Phit()->EfiEndOfHobList) + sizeof(EFI_HOB_GENERIC_HEADER) -
                  reinterpret_cast<UINTN>(mHobStart);
  UINTN HobArea = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(std::max(mHobAreaSize, HobUsed)));
  UINT8 *OldCarved = reinterpret_cast<UINT8 *>(reinterpret_cast<UINTN>(mCarveTop) & ~static_cast<UINTN>(EFI_PAGE_MASK));
  UINTN Carved = static_cast<UINTN>(OldEnd - OldCarved);

  UINTN Total = kRecordsSize + HobArea + Carved;
  auto *New = static_cast<UINT8 *>(HostAllocatePages(EFI_SIZE_TO_PAGES(Total)));
  if (New == nullptr) throw std::runtime_error("the arena has no room for the PEI core in permanent memory");
  UINT8 *NewHobs = New + kRecordsSize;
  UINT8 *NewCarved = NewHobs + HobArea;
  std::memcpy(New, OldBase, kRecordsSize);
  std::memcpy(NewHobs, OldHobs, HobUsed);
  std::memset(NewHobs + HobUsed, 0, HobArea - HobUsed);
  std::memcpy(NewCarved, OldCarved, Carved);

  auto Move = [&](UINTN Address) -> UINTN {
    auto *P = reinterpret_cast<UINT8 *>(Address);
    if (P >= OldBase && P < OldBase + kRecordsSize) return reinterpret_cast<UINTN>(New + (P - OldBase));
    if (P >= OldHobs && P < OldHobs + HobUsed) return reinterpret_cast<UINTN>(NewHobs + (P - OldHobs));
    if (P >= OldCarved && P < OldEnd) return reinterpret_cast<UINTN>(NewCarved + (P - OldCarved));
    return Address;
  };
  auto MovePtr = [&](auto *Pointer) {
    return reinterpret_cast<decltype(Pointer)>(Move(reinterpret_cast<UINTN>(Pointer)));
  };
  auto Moved = [&](const void *Pointer) {
    auto *P = static_cast<const UINT8 *>(Pointer);
    return P >= New && P < New + Total;
  };

  // The services table and the IDT that points modules at it.
  auto *Block = reinterpret_cast<ServicesBlock *>(New);
  Block->Cell = &Block->Table;
  mServicesCell = &Block->Cell;
  mIdtPage = New + kRecordsSize - EFI_PAGE_SIZE;
  UINT8 *Idt = static_cast<UINT8 *>(mIdtPage) + 16;
  UINT32 CellAddress = static_cast<UINT32>(reinterpret_cast<UINTN>(mServicesCell));
  std::memcpy(Idt - 4, &CellAddress, sizeof(CellAddress));
  HostSetIdtr(reinterpret_cast<UINTN>(Idt), 32 * 8 - 1);

  // The HOB list, with the allocations it describes.
  mHobStart = NewHobs;
  mHobLimit = NewHobs + HobArea;
  Phit()->EfiEndOfHobList = Move(static_cast<UINTN>(Phit()->EfiEndOfHobList));
  for (auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(mHobStart);
       Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength != 0;
       Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(Hob) + Hob->HobLength)) {
    if (Hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) continue;
    auto &Alloc = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob)->AllocDescriptor;
    Alloc.MemoryBaseAddress = Move(static_cast<UINTN>(Alloc.MemoryBaseAddress));
    // What moved with temporary RAM keeps the type its HOB tells DXE.
    const void *At = reinterpret_cast<const void *>(static_cast<UINTN>(Alloc.MemoryBaseAddress));
    if (Moved(At)) {
      Machine::Get().arena().SetBootPageType(At, EFI_SIZE_TO_PAGES(static_cast<UINTN>(Alloc.MemoryLength)),
                                             Alloc.MemoryType);
    }
  }
  std::map<UINT64, PageRecord> Pages;
  for (auto &[Address, Record] : mPageAllocations) {
    Pages[Move(static_cast<UINTN>(Address))] = {Record.Pages, MovePtr(Record.Hob), Record.FromArena};
  }
  mPageAllocations.swap(Pages);

  // PPI and notify descriptors the core knows by address; those that moved
  // are the core's copies, so their pointers into temporary RAM move too.
  for (PpiRecord &Record : mPpis) {
    Record.Descriptor = MovePtr(Record.Descriptor);
    if (!Moved(Record.Descriptor)) continue;
    auto *D = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Record.Descriptor);
    D->Guid = MovePtr(D->Guid);
    D->Ppi = MovePtr(D->Ppi);
  }
  for (auto *List : {&mCallbackNotifies, &mDispatchNotifies}) {
    for (NotifyRecord &Record : *List) {
      Record.Descriptor = MovePtr(Record.Descriptor);
      if (!Moved(Record.Descriptor)) continue;
      auto *D = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Record.Descriptor);
      D->Guid = MovePtr(D->Guid);
      D->Notify = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(Move(reinterpret_cast<UINTN>(D->Notify)));
    }
  }

  // A pointer kept across the switch now faults instead of reading stale data.
  std::memset(OldBase, kTemporaryRamPoison, mTempRamSize);
  MemoryGuard::Get().Protect(reinterpret_cast<UINTN>(OldBase), mTempRamSize, MemoryGuard::Access::None,
                             "PEI temporary RAM, gone since the switch to permanent memory");
  mSwitched = true;
  Note("PEI switched to permanent memory: HOB list moved to " + Hex(reinterpret_cast<UINTN>(mHobStart)) +
       ", temporary RAM at " + Hex(reinterpret_cast<UINTN>(OldBase)) + " poisoned");
}

// ---- status codes and resets ---------------------------------------------------------

EFI_STATUS PeiCore::ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *) {
  if (!StatusCodeAvailable) return EFI_NOT_AVAILABLE_YET;
  HostTraceStatusCode(Type, Value, Instance, CallerId);
  mStatusCodes.push_back({Type, Value, Instance});
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ResetSystem() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(LocatePpi(&gEfiPeiResetPpiGuid, 0, nullptr, &Interface)) || Interface == nullptr) {
    Note("PEI ResetSystem: no reset PPI");
    return EFI_NOT_AVAILABLE_YET;
  }
  return static_cast<LEGACY_RESET_PPI *>(Interface)->ResetSystem(Services());
}

VOID PeiCore::ResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(LocatePpi(&gEfiPeiReset2PpiGuid, 0, nullptr, &Interface)) || Interface == nullptr) {
    Note("PEI ResetSystem2: no reset PPI, type " + std::to_string(static_cast<int>(ResetType)) + " not done");
    return;
  }
  static_cast<EFI_PEI_RESET2_PPI *>(Interface)->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}

// ---- dispatch -----------------------------------------------------------------------

EFI_STATUS PeiCore::RunPeim(const DispatchItem &Item) {
  mFileHandles.push_back(std::make_unique<EFI_GUID>(Item.FileGuid));
  EFI_PEI_FILE_HANDLE FileHandle = mFileHandles.back().get();
  Note("PEIM " + Item.Name);
  struct Restore {
    const DispatchItem *&Slot;
    const DispatchItem *Saved;
    ~Restore() { Slot = Saved; }
  } Guard{mRunning, mRunning};
  mRunning = &Item;
  // Dispatched before memory, the image runs in place from flash for the rest of its life.
  if (!mMemoryInstalled && Item.Image != nullptr) Item.Image->ProtectWritableData();
  EFI_STATUS Status = EFI_LOAD_ERROR;
  if (Item.Entry) CallModule([&] { Status = Item.Entry(FileHandle, Services()); });
  mRunning = Guard.Saved;
  mDispatchLog.push_back({Item.Name, Status});
  if (EFI_ERROR(Status)) {
    Note("PEIM " + Item.Name + " returned " + Hex(Status));
  }
  // The core regains control here: memory installed by this PEIM, or by a
  // dispatch notify its PPIs woke, is announced now, before the next PEIM
  // runs (and even when none is left). The new PPI's own dispatch notifies
  // then get their turn too.
  auto PublishMemoryDiscovered = [this] {
    if (!mMemoryDiscoveredPending) return;
    mMemoryDiscoveredPending = false;
    SwitchToPermanentMemory();
    size_t First = mPpis.size();
    mPpis.push_back({&mMemoryDiscoveredDescriptor, "core"});
    RunCallbacks(First, mPpis.size());
  };
  PublishMemoryDiscovered();
  ProcessDispatchNotifies();
  // Memory is installed once, so one more round is the most there can be.
  if (mMemoryDiscoveredPending) {
    PublishMemoryDiscovered();
    ProcessDispatchNotifies();
  }
  return Status;
}

void PeiCore::Dispatch(const std::vector<DispatchItem> &Items) {
  // Rounds over the items in their order (the volume's file order), each
  // evaluated when its turn comes, as the PEI dispatcher walks a volume.
  std::vector<DepexCandidate> Candidates;
  Candidates.reserve(Items.size());
  for (const DispatchItem &Item : Items) Candidates.push_back({Item.Name, Item.FileGuid, Item.Dependencies});
  std::vector<DepexCandidate *> Pending;
  for (DepexCandidate &Candidate : Candidates) Pending.push_back(&Candidate);
  auto Installed = [this](const EFI_GUID &Guid) {
    VOID *Ppi = nullptr;
    return !EFI_ERROR(LocatePpi(&Guid, 0, nullptr, &Ppi));
  };
  DispatchInRounds(Pending, RoundStyle::EvaluateEach, Installed,
                   [&](DepexCandidate &Candidate) { RunPeim(Items[&Candidate - Candidates.data()]); });
  // (A boot that a PEIM ends never gets here: its PEIMs were cut short, not unmet.)
  mNeverDispatched = Host::NeverDispatched(Pending, Installed);
  for (const NotDispatched &Entry : mNeverDispatched) Note("PEIM " + Entry.Name + " not dispatched: " + Entry.Unmet);
  // DXE (and an S3 resume's waking vector) runs in permanent memory: without
  // it the core has nothing to hand off to and stops here for good, before
  // the end of PEI, as a real one does.
  if (!mMemoryInstalled) {
    mStoppedWithoutMemory = true;
    Note("PEI dispatch ended with no permanent memory installed: no hand-off, the core stops here");
    HostDeadLoop();
  }
  SignalEndOfPei();
}

EFI_STATUS PeiCore::SignalEndOfPei() {
  if (mEndOfPei) return EFI_SUCCESS;
  mEndOfPei = true;
  Note("PEI end");
  // Installed as the core hands off: callback notifies run; dispatch notifies
  // never get their turn, as no PEIM returns to the dispatcher after this.
  size_t First = mPpis.size();
  mPpis.push_back({&mEndOfPeiDescriptor, "core"});
  RunCallbacks(First, mPpis.size());
  return EFI_SUCCESS;
}

}  // namespace Host
