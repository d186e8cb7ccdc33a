/** @file
  The simulated SMM core: its life over boots and resets, the SMST it builds,
  SmiManage and SMI entry, SMM Base2 and the software-SMI port.
**/
#include "SmmCoreImpl.h"

#include <Image.h>
#include <MemoryGuard.h>
#include <Register/AddressMap.h>
#include <Register/SmmCpuMsr.h>

#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Protocol/SmmReadyToLock.h>

#include <RuleViolations.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <dlfcn.h>

namespace Host {

namespace SmmCoreDetail {
// Null before Create and after Destroy or Retire. The SMST and protocol functions are plain
// function pointers with no object argument, so they reach the core's state through this pointer,
// and nothing may call them while it is null.
std::unique_ptr<SmmCore> gCore;
}  // namespace SmmCoreDetail
using namespace SmmCoreDetail;

namespace {

// ---- SMM Base2 ---------------------------------------------------------------------------------
EFI_STATUS EFIAPI Base2InSmm(EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = (gCore->InSmm() || gCore->InSmi()) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Base2GetSmstLocation(EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  // The table is handed out only from inside SMM. A caller outside gets EFI_UNSUPPORTED and its
  // pointer is left as it was.
  if (!gCore->InSmm() && !gCore->InSmi()) return EFI_UNSUPPORTED;
  *Smst = gCore->Smst();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCommunicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize) {
  return gCore->Communicate(CommBuffer, CommSize);
}

// ---- the software-SMI port ------------------------------------------------------------------------
class ApmPort : public Device {
public:
  ApmPort() : Device("smm-apm") {}
  // Packs the command into bits 0-7 and the data into bits 8-15, then shifts by the offset. With
  // command 0x12 and data 0x34, a two-byte read at offset 0 gives 0x3412 and a one-byte read at
  // offset 1 gives 0x34.
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override {
    uint32_t Bytes = uint32_t(gCore->ApmCommand()) | uint32_t(gCore->ApmData()) << 8;
    return (Bytes >> (8 * Offset)) & (Width >= 2 ? 0xFFFFu : 0xFFu);
  }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override {
    // A write to the second port only stores the data byte; it raises no SMI.
    if (Offset == 1) {
      gCore->mApmData = uint8_t(Value);
      return;
    }
    // The high byte of a wide write is stored first, because SoftwareSmi passes mApmData to the
    // gate and to the handlers' context. Writing 0x3412 stores data 0x34 and then raises command
    // 0x12.
    if (Width >= 2) gCore->mApmData = uint8_t(Value >> 8);
    gCore->SoftwareSmi(uint8_t(Value), gCore->mRunningCpu);
  }
};

} // namespace

// ---- Impl -----------------------------------------------------------------------------------------
SmmHandleRecord *SmmCore::Impl::FindHandle(EFI_HANDLE Handle) {
  // A handle is the address of its record. It is only compared, not dereferenced, so an unknown
  // handle value gives null.
  for (auto &H : Handles) {
    if (H.get() == Handle) return H.get();
  }
  return nullptr;
}

// A null *Handle makes a new record and returns it through Handle. A non-null one must be a known
// handle that does not carry Guid yet, otherwise nothing changes and the caller gets
// EFI_INVALID_PARAMETER.
EFI_STATUS SmmCore::Impl::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  SmmHandleRecord *Record = nullptr;
  if (*Handle != nullptr) {
    Record = FindHandle(*Handle);
    if (Record == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &E : Record->Protocols) {
      if (SameGuid(E.Guid, Guid)) return EFI_INVALID_PARAMETER;
    }
  } else {
    Handles.push_back(std::make_unique<SmmHandleRecord>());
    Record = Handles.back().get();
    *Handle = Record;
  }
  // The entry joins the database before the notify functions run, so they already find the
  // protocol there.
  Record->Protocols.push_back({Guid, Interface});
  // SMM notifications run inside the install, in registration order.
  EFI_HANDLE Installed = *Handle;
  // The size is read again on each pass and the record is held by its own pointer, since a notify
  // function may register another one and make the vector move its elements.
  for (size_t Index = 0; Index < Notifies.size(); Index++) {
    SmmNotifyRecord *N = Notifies[Index].get();
    if (N->Removed || !SameGuid(N->Guid, Guid)) continue;
    // Queued before the call, so the function can locate this install through its registration key
    // while it runs.
    N->Pending.emplace_back(Installed, Interface);
    // The callback takes a non-const GUID. A fresh copy for each call keeps a callback that
    // changes it from affecting the comparisons that follow.
    EFI_GUID Copy = Guid;
    N->Function(&Copy, Interface, Installed);
  }
  return EFI_SUCCESS;
}

// A null HandlerType walks the root handlers and lets each one run. With a type, only handlers of
// that GUID run, and the first to answer EFI_SUCCESS or EFI_INTERRUPT_PENDING ends the walk.
EFI_STATUS SmmCore::Impl::Manage(const EFI_GUID *HandlerType, const void *Context, void *CommBuffer,
                                 UINTN *CommBufferSize) {
  bool Root = HandlerType == nullptr;
  bool Any = false, Handled = false;
  // Walk by index: a handler may register or unregister handlers meanwhile.
  for (size_t Index = 0; Index < SmiHandlers.size(); Index++) {
    SmiHandlerRecord *R = SmiHandlers[Index].get();
    if (R->Removed || R->Root != Root || (!Root && !SameGuid(R->Type, *HandlerType))) continue;
    // Separates "no handler of this type" from "handlers ran but none took the interrupt", which
    // give different results at the end.
    Any = true;
    EFI_STATUS Status = R->Handler(R, Context, CommBuffer, CommBufferSize);
    // Collected right after each handler, so that a write to free memory is laid to the handler
    // that made it and not to a later one.
    ReportFreeWrites(reinterpret_cast<const void *>(R->Handler));
    if (Status != EFI_SUCCESS && Status != EFI_WARN_INTERRUPT_SOURCE_PENDING &&
        Status != EFI_WARN_INTERRUPT_SOURCE_QUIESCED && Status != EFI_INTERRUPT_PENDING) {
      // A handler answers with one of the four statuses SmiManage knows;
      // anything else is a fault of the handler (taken as "not mine").
      char Text[160];
      std::snprintf(Text, sizeof(Text), "SMI handler %p%s returned %s, not one of the four SMI handler statuses",
                    (void *)R->Handler, Root ? " (root)" : "", StatusToString(Status).c_str());
      ReportRuleViolation(Text);
    }
    if (Status == EFI_INTERRUPT_PENDING) {
      // Among root handlers this status neither stops the walk nor counts as handled:
      // EFI_INTERRUPT_PENDING followed by EFI_SUCCESS from the next root handler still gives
      // EFI_SUCCESS.
      if (!Root) return EFI_INTERRUPT_PENDING;
    } else if (Status == EFI_SUCCESS) {
      if (!Root) return EFI_SUCCESS;
      Handled = true;
    } else if (Status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      // Quiesced counts as handled but does not end the walk, even for a typed interrupt. Quiesced
      // from one handler and "source pending" from the next give EFI_SUCCESS.
      Handled = true;
    }
    // EFI_WARN_INTERRUPT_SOURCE_PENDING and anything else: the next handler runs.
  }
  // Only a typed call can answer EFI_NOT_FOUND. A root call with no handlers falls through to
  // EFI_WARN_INTERRUPT_SOURCE_PENDING.
  if (!Root && !Any) return EFI_NOT_FOUND;
  return Handled ? EFI_SUCCESS : EFI_WARN_INTERRUPT_SOURCE_PENDING;
}

void SmmCore::Impl::ReportFreeWrites(const void *Handler) {
  size_t Dropped = 0;
  std::vector<uint64_t> Writes = Machine::Get().arena().TakeFreeWrites(&Dropped);
  // Dropped is the count of pages beyond the listed addresses, so it has to be zero as well before
  // there is nothing to report.
  if (Writes.empty() && Dropped == 0) return;
  // Who wrote: the handler and the image it lives in, and the SMI it served.
  std::string By;
  if (Handler != nullptr) {
    char Address[32];
    std::snprintf(Address, sizeof Address, "%p", Handler);
    By = std::string("handler ") + Address;
    // A loaded image by its module's name, other code by its file's.
    std::string In = LoadedImageNameAt(Handler);
    Dl_info Info{};
    // dladdr is asked only when no loaded image claims the address. The stem drops directory and
    // extension, so a handler in /lib/Foo.so is reported as "in Foo".
    if (In.empty() && dladdr(Handler, &Info) != 0 && Info.dli_fname != nullptr)
      In = std::filesystem::path(Info.dli_fname).stem().string();
    if (!In.empty()) By += " in " + In;
    By += ", ";
  }
  // Running is null when the SMI depth was raised without a source, as RunInsideSmi does; the text
  // then names no reason.
  By += Running != nullptr ? Running->Reason + " SMI" : std::string("inside an SMI");
  for (uint64_t Address : Writes) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "SMM wrote free memory at 0x%llX", static_cast<unsigned long long>(Address));
    ReportRuleViolation(Text + (" (" + By + ")"));
  }
  if (Dropped != 0)
    ReportRuleViolation("SMM wrote " + std::to_string(Dropped) + " more pages of free memory (" + By + ")");
}

// Runs one SMI from entry to exit and then drains those latched meanwhile. Before, when given,
// runs inside the SMI ahead of the root handlers.
void SmmCore::Impl::RunSmi(const SmiSource &Source, const std::function<void()> &Before) {
  SmmCore &C = Core;
  // While an SMI is handled, a further one is queued. During a driver's entry only an SMI without
  // a Before callback waits; a marker SMI runs at once, so its notifications happen inside the
  // call that signals it.
  if (C.mSmiDepth > 0 || (C.mInSmmDepth > 0 && !Before)) {
    // Latched: the hardware raises it again once the running SMI returns.
    // An SMM driver's entry runs in SMM as well (the dispatcher runs inside
    // an SMI): a hardware SMI it causes waits until the entry returns.
    PendingSmis.push_back(Source);
    return;
  }
  auto RunOne = [&](const SmiSource &S, const std::function<void()> *First) {
    // The depth goes up before GuardSmram, which reads it to open SMRAM and start watching free
    // memory. The other way round, the handlers would meet a locked SMRAM.
    C.mSmiDepth++;
    C.GuardSmram();
    Running = &S;
    C.mSmiCount++;
    TraceEvent Event;
    Event.Kind = TraceKind::Smi;
    // An SMI not caused by an I/O instruction is traced with address 0, value 0 and Write false.
    Event.Address = S.Io ? S.Io->IoPort : 0;
    Event.Value = S.Io ? S.Io->IoData : 0;
    Event.Width = 1;
    Event.Write = S.Io.has_value();
    Event.Text = S.Reason + " cpu" + std::to_string(S.Cpu);
    Machine::Get().trace().Record(Event);
    uint32_t Cpus = C.mConfig.NumberOfCpus;
    // Cleared for all processors first, so that I/O information of an earlier SMI cannot appear as
    // the cause of this one.
    for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) IoInfo[Cpu].reset();
    // An index outside the configured processors elects CPU 0 and records no I/O information: with
    // 4 CPUs, a source naming CPU 7 runs on CPU 0.
    uint32_t Elected = S.Cpu < Cpus ? S.Cpu : 0;
    if (S.Io && S.Cpu < Cpus) IoInfo[S.Cpu] = S.Io;
    // Copied to the save-state map before the entry hooks and handlers run, as these may read it
    // to find the cause of the SMI.
    for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) StoreIoMisc(Cpu, IoInfo[Cpu]);
    C.mSmst->CurrentlyExecutingCpu = Elected;
    if (C.mHooks.OnSmiEntry)
      for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) C.mHooks.OnSmiEntry(Cpu);
    // Runs after the entry hooks and before the root handlers, so a marker's notify functions see
    // a fully entered SMI.
    if (First && *First) (*First)();
    Manage(nullptr, S.SwContext ? &*S.SwContext : nullptr, nullptr, nullptr);
    if (C.mHooks.OnSmiExit)
      for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) C.mHooks.OnSmiExit(Cpu);
    for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) IoInfo[Cpu].reset();
    for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) StoreIoMisc(Cpu, std::nullopt);
    C.mSmst->CurrentlyExecutingCpu = 0;
    // Catches writes made outside a handler, for example by the hooks. It comes before Running is
    // cleared, so the report can still name the SMI, and before GuardSmram stops the watch.
    ReportFreeWrites(nullptr);
    Running = nullptr;
    C.mSmiDepth--;
    C.GuardSmram();
  };
  // A boot that ends inside an SMI (sleep, reset) leaves through here: keep the depth right.
  struct DepthGuard {
    // If an exception leaves RunOne, its own decrement is skipped. The guard puts back the depth
    // held on entry, which is 0 here because a deeper call has already returned above, and closes
    // SMRAM again.
    SmmCore &C;
    uint32_t Depth;
    ~DepthGuard() {
      C.mImpl->Running = nullptr;
      C.mSmiDepth = Depth;
      C.GuardSmram();
    }
  } Guard{C, C.mSmiDepth};
  RunOne(Source, &Before);
  // SMIs raised while a latched one runs join the same queue and are handled by this loop, in
  // order of arrival. The source is copied out before the pop, as RunOne keeps a pointer to it.
  while (!PendingSmis.empty()) {
    SmiSource Next = PendingSmis.front();
    PendingSmis.pop_front();
    RunOne(Next, nullptr);
  }
}

// Installs a protocol with a null interface on a new handle, from inside an SMI on CPU 0. Its
// presence and the notifications are the whole message.
void SmmCore::Impl::InstallMarker(const EFI_GUID &Guid, const char *Reason) {
  SmiSource Source;
  Source.Cpu = 0;
  Source.Reason = Reason;
  RunSmi(Source, [&] {
    EFI_HANDLE Handle = nullptr;
    Install(&Handle, Guid, nullptr);
  });
}

// ---- SmmCore -------------------------------------------------------------------------------------
SmmCore &SmmCore::Get() {
  if (!gCore) Create();
  return *gCore;
}

bool SmmCore::Exists() { return gCore != nullptr; }

SmmCore &SmmCore::Create(const SmmConfig &Config) {
  // The old core must be gone before the new one is built: its destructor clears the router's
  // callbacks and frees SMRAM, which would otherwise undo what the new constructor sets up.
  gCore.reset();
  // The S3 state lives outside the core and outlasts it, so a fresh start has to clear it by hand.
  // Restart and Start move it aside first and put it back afterwards.
  S3State() = SmmS3State();
  gCore = std::make_unique<SmmCore>(Config);
  // Runs only once gCore is set, since the service functions find their state through it and not
  // through an argument.
  gCore->mImpl->InstallServices();
  gCore->mFrame = std::make_unique<SmmCpuFrame>(*gCore);
  return *gCore;
}

SmmCore &SmmCore::Restart(ResetKind Kind, const SmmConfig &Config) {
  // Taken before Create, which wipes it. A reset that loses DRAM starts with an empty boot script
  // and no lock boxes.
  SmmS3State Kept = KeepsDram(Kind) ? std::move(S3State()) : SmmS3State();
  Create(Config);
  S3State() = std::move(Kept);
  gCore->mS3Resume = Kind == ResetKind::S3Resume;
  return *gCore;
}

void SmmCore::Destroy() { gCore.reset(); }

// Ends the core without building another. The S3 state stays behind if the reset keeps DRAM, ready
// for a later Start to carry on.
void SmmCore::Retire(ResetKind Kind) {
  SmmS3State Kept = KeepsDram(Kind) ? std::move(S3State()) : SmmS3State();
  gCore.reset();
  S3State() = std::move(Kept);
}

SmmCore &SmmCore::Start(const SmmConfig &Config) {
  // Kept whatever came before, unlike in Restart, because Retire has already decided what
  // survives.
  SmmS3State Kept = std::move(S3State());
  Create(Config);
  S3State() = std::move(Kept);
  return *gCore;
}

// Resumes with the same core object, so its handlers, protocols and SMST stay. Latched SMIs and a
// depth left from before the reset are dropped.
void SmmCore::ResumeResident() {
  mS3Resume = true;
  // The reset released every guard on the arena: arm SMRAM's again.
  mSmramGuarded = false;
  mSmiDepth = 0;
  mImpl->PendingSmis.clear();
  // Comes last: it works from the cleared depth and flag, and protects SMRAM anew if the core was
  // locked.
  GuardSmram();
}

SmmCore::SmmCore(const SmmConfig &Config) : mConfig(Config), mImpl(std::make_unique<Impl>(*this)) {
  // Checked first because the tile size below is computed from NumberOfCpus - 1, which would wrap
  // around for 0.
  if (mConfig.NumberOfCpus == 0) throw std::invalid_argument("SmmCore: at least one CPU");
  Machine &M = Machine::Get();
  if (mConfig.Smram.empty()) {
    // The IED, when asked for, is carved first so that SMRAM ends right where it begins.
    if (mConfig.IedReserve != 0 && M.arena().FindRange("SMRAM") == nullptr)
      M.arena().CreateRange("IED", mConfig.IedReserve);
    mSmram = &M.arena().CreateRange("SMRAM", mConfig.SmramSize);
    mRegions = {{mSmram->Base(), mSmram->Size(), false}};
  } else {
    // SMRAM is where the firmware reserved it: host memory at those addresses.
    mRegions = mConfig.Smram;
    // The order is needed by front() as the lowest base and by the walk over the gaps, which
    // expects rising addresses.
    std::sort(mRegions.begin(), mRegions.end(), [](const SmramRegion &A, const SmramRegion &B) { return A.Base < B.Base; });
    uint64_t End = 0;
    for (const SmramRegion &R : mRegions) End = std::max(End, R.Base + R.Size);
    // One mapping covers the regions and the gaps between them. Regions of 0x100000 bytes at
    // 0x7F000000 and 0x7F200000 are mapped as 0x300000 bytes.
    mSmram = M.arena().MapRange("SMRAM", mRegions.front().Base, End - mRegions.front().Base);
    if (mSmram == nullptr) throw std::runtime_error("SmmCore: the reserved SMRAM cannot be mapped");
  }
  mSpanBase = mRegions.front().Base;
  mSpanSize = 0;
  for (const SmramRegion &R : mRegions) mSpanSize = std::max(mSpanSize, R.Base + R.Size - mSpanBase);
  mSmram->Reset();
  // What the core does not manage: allocated regions and the gaps between regions.
  auto Take = [&](uint64_t From, uint64_t To) {
    // Clipped to the range, and an empty stretch is ignored, so adjoining or overlapping regions
    // need no special case.
    From = std::max(From, mSmram->Base());
    To = std::min(To, mSmram->Base() + mSmram->Size());
    if (From < To) mSmram->AllocatePagesAt(From, (To - From) / EFI_PAGE_SIZE);
  };
  // The highest end seen so far. With the two regions above it stands at 0x7F100000 after the
  // first, so the second pass takes the gap from there to 0x7F200000.
  uint64_t Cursor = mSpanBase;
  for (const SmramRegion &R : mRegions) {
    Take(Cursor, R.Base);
    if (R.Allocated) Take(R.Base, R.Base + R.Size);
    Cursor = std::max(Cursor, R.Base + R.Size);
  }
  // The processors' tiles come first, at the first 32 KB boundary of the
  // first free region, so every SMBASE, entry and save-state map has the same
  // place in every build and every boot.
  if (mConfig.SaveStateSize > 0x10000 - SmmSaveState::kMapOffset)
    throw std::invalid_argument("SmmCore: the save state does not fit its SMBASE tile");
  // Zero stands for "every region is already allocated" and leads to the exception below.
  uint64_t FreeBase = 0;
  for (const SmramRegion &R : mRegions) {
    if (!R.Allocated) {
      FreeBase = R.Base;
      break;
    }
  }
  // Rounds up to 32 KB: 0x7F001000 becomes 0x7F008000, and an aligned base stays as it is.
  mTileBase = (FreeBase + 0x7FFF) & ~0x7FFFull;
  // Neighbouring processors lie kSmbaseTileSize apart, but the last one needs its full 64 KB, so
  // four processors take three strides plus 0x10000 bytes.
  uint64_t TileBytes = uint64_t(mConfig.NumberOfCpus - 1) * kSmbaseTileSize + 0x10000;
  if (FreeBase == 0 || mSmram->AllocatePagesAt(mTileBase, TileBytes / EFI_PAGE_SIZE) == nullptr)
    throw std::runtime_error("SmmCore: no room for the processors' SMBASE tiles in SMRAM");

  // Allocated after the tiles, so that no pool allocation can take their fixed place.
  mSmst = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(mSmram->AllocatePool(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  if (mSmst == nullptr) throw std::runtime_error("SmmCore: SMRAM too small");
  // Fields not filled in below stay zero, so the table holds no leftover pointers.
  std::memset(mSmst, 0, sizeof(*mSmst));
  mSmst->Hdr.Signature = SMM_SMST_SIGNATURE;
  mSmst->Hdr.Revision = EFI_SMM_SYSTEM_TABLE2_REVISION;
  mSmst->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  // Static because the table keeps only a pointer to it.
  static CHAR16 Vendor[] = u"QX simulated SMM core";
  mSmst->SmmFirmwareVendor = Vendor;
  mSmst->SmmFirmwareRevision = 0x00010000;
  mSmst->SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  mSmst->SmmIo.Mem.Read = SmmMemRead;
  mSmst->SmmIo.Mem.Write = SmmMemWrite;
  mSmst->SmmIo.Io.Read = SmmIoRead;
  mSmst->SmmIo.Io.Write = SmmIoWrite;
  mSmst->SmmAllocatePool = SmmAllocatePool;
  mSmst->SmmFreePool = SmmFreePool;
  mSmst->SmmAllocatePages = SmmAllocatePages;
  mSmst->SmmFreePages = SmmFreePages;
  mSmst->SmmStartupThisAp = SmmStartupThisAp;
  mSmst->CurrentlyExecutingCpu = 0;
  mSmst->NumberOfCpus = mConfig.NumberOfCpus;
  mSmst->SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  mSmst->SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  mSmst->SmmHandleProtocol = SmmHandleProtocol;
  mSmst->SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  mSmst->SmmLocateHandle = SmmLocateHandle;
  mSmst->SmmLocateProtocol = SmmLocateProtocol;
  mSmst->SmiManage = SmiManage;
  mSmst->SmiHandlerRegister = SmiHandlerRegister;
  mSmst->SmiHandlerUnRegister = SmiHandlerUnRegister;

  uint32_t Cpus = mConfig.NumberOfCpus;
  mImpl->Registers.resize(Cpus);
  mImpl->IoInfo.resize(Cpus);
  // The SMST points at these two arrays, so they are taken from SMRAM like the table itself.
  mImpl->SaveStateSizes = static_cast<UINTN *>(mSmram->AllocatePool(Cpus * sizeof(UINTN)));
  mImpl->SaveStates = static_cast<void **>(mSmram->AllocatePool(Cpus * sizeof(void *)));
  if (!mImpl->SaveStateSizes || !mImpl->SaveStates) throw std::runtime_error("SmmCore: SMRAM too small");
  for (uint32_t Cpu = 0; Cpu < Cpus; Cpu++) {
    mImpl->SaveStateSizes[Cpu] = mConfig.SaveStateSize;
    // Each processor's map lies at a fixed offset in its own tile; the size check above keeps it
    // within that tile's 64 KB.
    mImpl->SaveStates[Cpu] = reinterpret_cast<void *>(uintptr_t(TileSmbase(Cpu) + SmmSaveState::kMapOffset));
    std::memset(mImpl->SaveStates[Cpu], 0, mConfig.SaveStateSize);
    mImpl->Registers[Cpu][EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID] = Cpu;
  }
  mSmst->CpuSaveStateSize = mImpl->SaveStateSizes;
  mSmst->CpuSaveState = mImpl->SaveStates;

  mCommunication.Communicate = DxeCommunicate;
  mBase2.InSmm = Base2InSmm;
  mBase2.GetSmstLocation = Base2GetSmstLocation;
  mCpuProtocol.ReadSaveState = ReadSaveState;
  mCpuProtocol.WriteSaveState = WriteSaveState;
  // Copied only after the four SmmIo functions are set, so the CPU I/O protocol and the SMST share
  // them.
  mImpl->CpuIo = mSmst->SmmIo;

  auto &Apm = M.AddDevice<ApmPort>();
  M.router().ClaimIo(AddressMap::kApmControlPort, 2, &Apm);  // command and status
  mImpl->ApmPort = &Apm;
  // Outside SMRAM an SMI handler writes device registers and memory it was
  // given, never DRAM through a window no device decodes.
  M.router().OnStrayDramWrite([this](uint64_t Address, uint32_t Width) {
    // Accesses to SMRAM are left out here because the MMIO watch set below reports them.
    if (!InSmi() || OverlapsSmram(Address, Width)) return;
    char Text[160];
    std::snprintf(Text, sizeof Text,
                  "SMM wrote DRAM at 0x%llX through MMIO (%u bits) that no device decodes (a BAR not assigned?)",
                  static_cast<unsigned long long>(Address), 8 * Width);
    ReportRuleViolation(Text);
  });
  // Nor a port or MMIO address no device decodes: on a real board the write
  // goes nowhere, so the handler's work silently does not happen.
  M.router().OnUndecodedWrite([this](bool Io, uint64_t Address, uint32_t Width) {
    // Applies to SMIs only; an undecoded write from a driver's entry is not reported.
    if (!InSmi()) return;
    char Text[160];
    std::snprintf(Text, sizeof Text, "%s 0x%llX (%u bits) that no device decodes",
                  Io ? kSmmUndecodedIoWriteRule : kSmmUndecodedMmioWriteRule,
                  static_cast<unsigned long long>(Address), 8 * Width);
    ReportRuleViolation(Text);
  });
  // No device register lies in SMRAM: an SMM register access there, whether a
  // device claims the address or not, is what a register base the operating
  // system moved over SMRAM looks like. One no device claims reaches SMRAM
  // itself, as the processor's would.
  M.router().WatchMmio(mSpanBase, mSpanSize, [this](bool Write, uint64_t Address, uint32_t Width, bool Claimed) {
    return SmramRegisterAccess(Write, Address, Width, Claimed);
  });
}

// Reports a register access that lands in SMRAM and returns the host address to use, or null when
// the access must not go to SMRAM memory. Code outside SMM gets null without a report.
uint8_t *SmmCore::SmramRegisterAccess(bool Write, uint64_t Address, uint32_t Width, bool Claimed) {
  if (!InSmi() && !InSmm()) return nullptr;
  char Text[160];
  std::snprintf(Text, sizeof Text, "%s: %u-bit MMIO %s at 0x%llX%s", kSmramRegisterAccessRule, 8 * Width,
                Write ? "write" : "read", static_cast<unsigned long long>(Address),
                Claimed ? " (a device decodes it)" : "");
  ReportRuleViolation(Text);
  Machine &M = Machine::Get();
  // The range is looked up again because a machine reset may have dropped this core's SMRAM from
  // the arena.
  if (Claimed || M.arena().FindRange("SMRAM") != mSmram) return nullptr;
  const uint64_t Base = mSmram->Base(), End = Base + mSmram->Size();
  // Both ends are tested, since an access may cross the end of the range or run into a guarded
  // page: 8 bytes at End - 4 end at End + 4 and are refused.
  if (Address < Base || Address + Width > End || MemoryGuard::Get().Guards(Address) ||
      MemoryGuard::Get().Guards(Address + Width - 1)) {
    return nullptr;
  }
  return reinterpret_cast<uint8_t *>(uintptr_t(Address));
}

SmmCore::~SmmCore() {
  Machine &M = Machine::Get();
  if (mFreeWatched) M.arena().WatchFreeWrites(false);
  // The three router callbacks hold this object's pointer, so they are removed before it goes
  // away.
  M.router().OnStrayDramWrite(nullptr);
  M.router().OnUndecodedWrite(nullptr);
  M.router().WatchMmio(0, 0, nullptr);
  // SMRAM goes back to the arena open (after a machine reset it already is).
  if (mSmramGuarded && M.arena().FindRange("SMRAM") == mSmram) MemoryGuard::Get().Release(mSmram->Base());
  if (mImpl->ApmPort) {
    // The claim on the ports is given up before the device is detached, so the router is not left
    // with a claim for a missing device.
    M.router().Release(mImpl->ApmPort);
    M.DetachDevice(mImpl->ApmPort);
  }
  // After a machine reset the arena has already dropped SMRAM and the region.
  if (M.arena().FindRange("SMRAM") == mSmram) {
    mImpl->FreeCommRegion();
    mSmram->Reset();
  }
}

uint64_t SmmCore::TileSmbase(uint32_t Cpu) const { return mTileBase + uint64_t(Cpu) * kSmbaseTileSize; }

bool SmmCore::OverlapsSmram(uint64_t Buffer, uint64_t Length) const {
  uint64_t Base = mSpanBase, Size = mSpanSize;
  // An empty buffer is treated as a point and overlaps when its address lies inside the span.
  if (Length == 0) return Buffer >= Base && Buffer - Base < Size;
  // A length that wraps past the top of the address space counts as overlapping:
  // 0xFFFFFFFFFFFFF000 plus 0x2000 gives 0x1000, below the start.
  if (Buffer + Length < Buffer) return true; // wraps around
  // The ends are exclusive. With SMRAM at 0x7F000000, a buffer at 0x7EFFF000 of 0x1000 bytes only
  // touches it and does not overlap; one byte more does.
  return Buffer < Base + Size && Base < Buffer + Length;
}

void SmmCore::RaiseSmi(const SmiSource &Source) { mImpl->RunSmi(Source, {}); }

// Turns a write to the command port into an SMI source with I/O information and a software
// context. All of it is held by value, so a latched SMI keeps its own command and data even if the
// port is written again.
void SmmCore::SoftwareSmi(uint8_t Command, uint32_t Cpu) {
  mApmCommand = Command;
  // The gate can swallow the command. The port still reads it back, since it was stored before
  // this test.
  if (mGate && !mGate(Command, mApmData, Cpu)) return;
  SmiSource Source;
  Source.Cpu = Cpu;
  EFI_SMM_SAVE_STATE_IO_INFO Io{};
  Io.IoData = Command;
  Io.IoPort = AddressMap::kApmControlPort;
  Io.IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8;
  Io.IoType = EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT;
  Source.Io = Io;
  Source.SwContext = EFI_SMM_SW_CONTEXT{Cpu, Command, mApmData};
  Source.Reason = "software";
  // OUT 0xB2, AL: the writer's saved AL holds the command.
  if (Cpu < mConfig.NumberOfCpus) {
    // Only the low byte is replaced: RAX 0x1234 with command 0x56 becomes 0x1256. A processor
    // index out of range has no register map and is skipped.
    uint64_t Rax = LoadRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX);
    StoreRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX, (Rax & ~0xFFull) | Command);
  }
  RaiseSmi(Source);
}

EFI_STATUS SmmCore::RunDriverEntry(const std::function<EFI_STATUS()> &Entry) {
  struct Depth {
    uint32_t &D;
    explicit Depth(uint32_t &Value) : D(Value) { D++; }
    ~Depth() { D--; }
  };
  EFI_STATUS Status;
  {
    Depth Guard(mInSmmDepth);
    Status = Entry();
  }
  // Called after the guard's scope has closed, because RunLatchedSmis does nothing while
  // mInSmmDepth is above zero. Nested entries therefore leave the queue to the outermost one.
  RunLatchedSmis();
  return Status;
}

void SmmCore::RunLatchedSmis() {
  // Once the outermost entry is back, as the dispatcher's SMI returns.
  if (mInSmmDepth > 0 || mSmiDepth > 0 || mImpl->PendingSmis.empty()) return;
  // Taking one source is enough, as RunSmi drains the rest. It must be removed first or that drain
  // would run it a second time.
  SmiSource Next = mImpl->PendingSmis.front();
  mImpl->PendingSmis.pop_front();
  mImpl->RunSmi(Next, {});
}

void SmmCore::AddDriver(const std::string &Name, const EFI_GUID &FileGuid, const Depex &Dependencies,
                        std::function<EFI_STATUS()> Start) {
  // Each record has its own allocation, so the pointers DispatchDrivers holds stay valid if a
  // driver's entry adds another driver.
  mDrivers.push_back(std::make_unique<DriverRecord>(DriverRecord{{Name, FileGuid, Dependencies}, std::move(Start)}));
}

// Judged by the status and not by the interface, so a marker installed with a null interface
// counts as present.
bool SmmCore::ProtocolInstalled(const EFI_GUID &Protocol) {
  void *Interface = nullptr;
  EFI_GUID Copy = Protocol;
  return SmmLocateProtocol(&Copy, nullptr, &Interface) == EFI_SUCCESS;
}

namespace {
// An SMM driver's expression may name protocols of either database.
Depex::Installed EitherDatabase(SmmCore &Core, const Depex::Installed &UefiInstalled) {
  // UefiInstalled is captured by value because the returned function outlives this call. When it
  // is empty, only the SMM database is asked.
  return [&Core, UefiInstalled](const EFI_GUID &Guid) {
    return Core.ProtocolInstalled(Guid) || (UefiInstalled && UefiInstalled(Guid));
  };
}
}  // namespace

size_t SmmCore::DispatchDrivers(const Depex::Installed &UefiInstalled) {
  std::vector<DepexCandidate *> Candidates;
  // The dispatcher works on candidates alone; this map leads from a candidate back to the driver
  // whose Start is to be called.
  std::map<DepexCandidate *, DriverRecord *> Records;
  for (auto &Driver : mDrivers) {
    Candidates.push_back(&Driver->Candidate);
    Records[&Driver->Candidate] = Driver.get();
  }
  return DispatchInRounds(Candidates, RoundStyle::ScheduleThenRun, EitherDatabase(*this, UefiInstalled),
                          [&](DepexCandidate &Candidate) { Records.at(&Candidate)->Start(); });
}

std::vector<NotDispatched> SmmCore::NeverDispatched(const Depex::Installed &UefiInstalled) {
  std::vector<DepexCandidate *> Candidates;
  for (auto &Driver : mDrivers) Candidates.push_back(&Driver->Candidate);
  return Host::NeverDispatched(Candidates, EitherDatabase(*this, UefiInstalled));
}

void SmmCore::SignalEndOfDxe() { mImpl->InstallMarker(gEfiSmmEndOfDxeProtocolGuid, "end-of-dxe"); }
void SmmCore::SignalReadyToLock() {
  mImpl->InstallMarker(gEfiSmmReadyToLockProtocolGuid, "ready-to-lock");
  // Set after the marker, so the ready-to-lock notifications run before the lock takes effect.
  // GuardSmram then closes SMRAM unless an SMI is running.
  mLocked = true;
  GuardSmram();
}

// Brings the guards in line with mSmiDepth, mLocked and mSmramOpenForTest. It must be called after
// a change to any of them, and calling it again without a change does no harm.
void SmmCore::GuardSmram() {
  // Outside SMRAM an SMI handler writes devices, runtime memory and buffers
  // it was handed, never memory nobody owns: free pages are watched while an
  // SMI runs.
  if ((mSmiDepth > 0) != mFreeWatched) {
    // The watch is switched only when the depth moves between zero and non-zero. Writes noted so
    // far are reported before it goes off.
    if (mFreeWatched) mImpl->ReportFreeWrites(nullptr);
    mFreeWatched = !mFreeWatched;
    Machine::Get().arena().WatchFreeWrites(mFreeWatched);
  }
  MemoryGuard &Guard = MemoryGuard::Get();
  if (!mLocked) return;
  // Protection is set up once; later calls only arm or disarm it. ResumeResident clears the flag
  // to have it set up again.
  if (!mSmramGuarded) {
    Guard.Protect(mSmram->Base(), mSmram->Size(), MemoryGuard::Access::None,
                  "SMRAM, locked: reachable only inside an SMI");
    mSmramGuarded = true;
  }
  // A driver's entry alone does not open a locked SMRAM: mInSmmDepth plays no part here.
  Guard.SetArmed(mSmram->Base(), mSmiDepth == 0 && mSmramOpenForTest == 0);
}

// Raises the depth around Body without hooks, handlers or I/O information. SMIs raised by Body are
// latched and stay queued until a later RunSmi or RunLatchedSmis.
void SmmCore::RunInsideSmi(const std::function<void()> &Body) {
  struct Depth {
    SmmCore &C;
    explicit Depth(SmmCore &Core) : C(Core) {
      C.mSmiDepth++;
      C.GuardSmram();
    }
    ~Depth() {
      C.mSmiDepth--;
      C.GuardSmram();
    }
  } Inside{*this};
  Body();
}

void SmmCore::WithSmramOpenForTest(const std::function<void()> &Body) {
  // A count and not a flag, so nested calls keep SMRAM open until the outermost one ends, also
  // when Body throws.
  mSmramOpenForTest++;
  struct Close {
    SmmCore &C;
    ~Close() {
      C.mSmramOpenForTest--;
      C.GuardSmram();
    }
  } Again{*this};
  GuardSmram();
  Body();
}
void SmmCore::SignalReadyToBoot() { mImpl->InstallMarker(gSmmReadyToBootProtocolGuid, "ready-to-boot"); }
void SmmCore::SignalExitBootServices() {
  mImpl->InstallMarker(gSmmExitBootServicesProtocolGuid, "exit-boot-services");
  // Set only after the notifications have run, so they still see boot services as present.
  mBootServicesGone = true;
  // The operating system's code runs next.
  if (mFrame) mFrame->CheckSmrrAtHandOff();
}

uint64_t SmmCore::SaveStateRegister(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register) const {
  // The register maps are indexed by processor without a check further down, so a bad index is
  // stopped here.
  if (Cpu >= mConfig.NumberOfCpus) throw std::out_of_range("SmmCore: CPU index");
  return LoadRegister(Cpu, Register);
}

void SmmCore::SetSaveStateRegister(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, uint64_t Value) {
  if (Cpu >= mConfig.NumberOfCpus) throw std::out_of_range("SmmCore: CPU index");
  StoreRegister(Cpu, Register, Value);
}

// Null means either that the protocol is missing or that it was installed with a null interface;
// ProtocolInstalled tells the two apart.
void *SmmCore::FindProtocol(const EFI_GUID &Guid) {
  void *Interface = nullptr;
  EFI_GUID Copy = Guid;
  return SmmLocateProtocol(&Copy, nullptr, &Interface) == EFI_SUCCESS ? Interface : nullptr;
}

size_t SmmCore::HandlerCount(const EFI_GUID *HandlerType) const {
  size_t Count = 0;
  for (auto &R : mImpl->SmiHandlers) {
    // Unregistered handlers keep their records, so they have to be skipped by hand. A null type
    // counts the root handlers, not all handlers.
    if (R->Removed) continue;
    if (HandlerType == nullptr ? R->Root : (!R->Root && SameGuid(R->Type, *HandlerType))) Count++;
  }
  return Count;
}

} // namespace Host
