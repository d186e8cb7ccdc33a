/** @file
  The simulated PEI core: a real PEI services table in the arena (its pointer
  cell is found 4 bytes below the IDT base, as module code expects), the PPI
  database with callback and dispatch notifies, the HOB list, pool and pages,
  boot mode, status codes, resets, the read-only variable and PCD PPIs, the
  stand-ins for a board's platform PEIMs, and a dispatcher.

  One core exists at a time (PeiCore::Current()); the services table calls
  reach it whatever services pointer a module passes.
**/
#pragma once
#include <PiPei.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/Reset.h>
#include <Ppi/SiliconInitPolicy.h>

#include <Depex.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Host {

class LoadedImage;

// Fail the next N calls of a service, or every call while FailAll is set.
class FailureSwitch {
 public:
  void FailNext(UINTN Count) { mNext = Count; }
  void FailAll(bool On = true) { mAll = On; }
  void Clear() {
    mNext = 0;
    mAll = false;
  }
  // TRUE when this call must fail (and counts it).
  bool Consume() {
    if (mAll) return true;
    if (mNext != 0) {
      --mNext;
      return true;
    }
    return false;
  }

 private:
  UINTN mNext = 0;
  bool mAll = false;
};


using PeimEntry = std::function<EFI_STATUS(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **)>;

// One entry of the dispatch list: a loaded image or a host stand-in.
struct DispatchItem {
  std::string Name;
  EFI_GUID FileGuid = {};
  PeimEntry Entry;
  // The image behind Entry, when it is one: dispatched before memory is
  // installed, it runs in place from flash, so its writable data is made
  // read-only for the rest of its life.
  LoadedImage *Image = nullptr;
  Depex Dependencies;  // when it may run (TRUE: the first round)
};

// ---------------------------------------------------------------------------
// A machine's dynamic PCD database, keyed by (token space GUID or none, token
// number). The machine owns it (Machine::pcd()), so it outlives the PEI core
// and DXE serves the same values, and the next machine starts without them.
// ---------------------------------------------------------------------------
class PcdDatabase {
 public:
  enum class Kind { Uint8, Uint16, Uint32, Uint64, Bool, Pointer };
  struct Entry {
    Kind Type;
    UINTN Size;                // current size in bytes
    UINTN MaxSize;             // capacity (the value's size for scalar tokens)
    std::unique_ptr<UINT8[]> Data;  // MaxSize bytes, stable while the token exists
  };
  using Callback = VOID(EFIAPI *)(CONST EFI_GUID *, UINTN, VOID *, UINTN);

  // The current machine's database (Machine::Get().pcd()).
  static PcdDatabase &Instance();

  // Declares a token (replacing any earlier declaration). TokenSpace NULL = a local token.
  void DefineValue(const EFI_GUID *TokenSpace, UINTN Token, Kind Type, UINT64 Value);
  void DefinePointer(const EFI_GUID *TokenSpace, UINTN Token, const void *Data, UINTN Size, UINTN MaxSize);
  void Clear();
  // The values a boot starts from: SaveDefaults records the current tokens;
  // ResetToDefaults brings them back and drops every set-callback (they
  // belong to the images of the boot that registered them).
  void SaveDefaults();
  void ResetToDefaults();

  Entry *Find(const EFI_GUID *TokenSpace, UINTN Token);
  // Unknown tokens read as 0 / NULL / size 0.
  UINT64 GetValue(const EFI_GUID *TokenSpace, UINTN Token);
  VOID *GetPointer(const EFI_GUID *TokenSpace, UINTN Token);
  UINTN GetSize(const EFI_GUID *TokenSpace, UINTN Token);
  // EFI_NOT_FOUND for an unknown token, EFI_INVALID_PARAMETER when Size does not
  // match a scalar token or exceeds a pointer token's maximum (*Size then holds it).
  EFI_STATUS SetValue(const EFI_GUID *TokenSpace, UINTN Token, UINT64 Value, UINTN Size);
  // As above from a typed accessor (the PCD PPI's Set8/16/32/64/Bool): the
  // accessor must match the token's declared type exactly, so a SetBool on a
  // UINT8 token is refused with EFI_INVALID_PARAMETER (and logged).
  EFI_STATUS SetValue(const EFI_GUID *TokenSpace, UINTN Token, UINT64 Value, UINTN Size, Kind Accessor);
  EFI_STATUS SetPointer(const EFI_GUID *TokenSpace, UINTN Token, UINTN *Size, const void *Buffer);

  EFI_STATUS AddCallback(const EFI_GUID *TokenSpace, UINTN Token, Callback Function);
  EFI_STATUS RemoveCallback(const EFI_GUID *TokenSpace, UINTN Token, Callback Function);
  EFI_STATUS GetNextToken(const EFI_GUID *TokenSpace, UINTN *Token);
  EFI_STATUS GetNextTokenSpace(CONST EFI_GUID **TokenSpace);
  UINTN Sku() const { return mSku; }
  void SetSku(UINTN Sku) { mSku = Sku; }

  // Every write, accepted or refused, in order: modules that never check a
  // write's result are checked through this log. Type is the accessor the
  // writer used (Pointer for SetPtr); Value holds the scalar, or for a
  // pointer write its first (up to) 8 bytes; Bytes holds what was written.
  struct WriteRecord {
    bool HasSpace;
    EFI_GUID Space;
    UINTN Token;
    Kind Type;
    UINT64 Value;
    std::vector<UINT8> Bytes;
    EFI_STATUS Status;
  };
  const std::vector<WriteRecord> &Writes() const { return mWrites; }
  void ClearWrites() { mWrites.clear(); }

 private:
  struct Key {
    bool HasSpace;
    EFI_GUID Space;
    UINTN Token;
    bool operator<(const Key &Other) const;
  };
  static Key MakeKey(const EFI_GUID *TokenSpace, UINTN Token);
  void Notify(const Key &K, Entry &E);
  static std::map<Key, Entry> Copy(const std::map<Key, Entry> &Tokens);
  std::map<Key, Entry> mTokens;
  std::map<Key, Entry> mDefaults;
  std::vector<std::pair<Key, Callback>> mCallbacks;
  std::vector<WriteRecord> mWrites;
  UINTN mSku = 0;
  void Log(const Key &K, Kind Type, UINT64 Value, const void *Bytes, UINTN Size, EFI_STATUS Status);
};

// What the platform stand-ins publish on a board.
struct PeiPlatformData {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<UINT8> SiliconPolicy;  // interface bytes of the silicon policy PPI
  UINT32 SecHealthFlags = 0;         // IA-32 BIST/health record handed over by SEC
};

// Names of the stand-ins a board has, in their file order ahead of the
// system's PEIMs: "SecPlatformInformation", "SiliconPolicy", "MasterBootMode",
// "TpmInitialized", "TpmInitializationDone". When each runs is up to its
// dependency expression (PlatformStandInDependencies).
const std::vector<std::string> &DefaultPlatformStandInOrder();
// The stand-in's dependency expression (TRUE for an unknown name).
Depex PlatformStandInDependencies(std::string_view Name);
// The stand-in of that name as a dispatch item, its expression included
// (nullopt for an unknown name).
std::optional<DispatchItem> PlatformStandIn(std::string_view Name, const PeiPlatformData &Data);

// Chosen: no figure is given for the boards' temporary RAM. 256 KB holds the
// core's records, a full HOB area and the pre-memory pool of the boot.
constexpr UINTN kDefaultTemporaryRamSize = 256 * 1024;

class PeiCore {
 public:
  struct Config {
    EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
    UINTN HobAreaSize = 128 * 1024;  // room for HOBs (the PHIT and end-of-list included)
    // The board's temporary RAM: before memory is installed the core's own
    // records, the HOB list, pool and pages all come from this much, and
    // running out is EFI_OUT_OF_RESOURCES.
    UINTN TemporaryRamSize = kDefaultTemporaryRamSize;
    // Install the PCD and read-only variable PPIs at start, as the first
    // (a-priori) PEIMs of a firmware volume would.
    bool InstallCorePpis = true;
    // FALSE: ReportStatusCode answers EFI_NOT_AVAILABLE_YET, as a core
    // without a status-code PPI does.
    bool StatusCodeAvailable = true;
  };

  struct PpiRecord {
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor;
    std::string InstalledBy;  // dispatch item running at the time ("core" outside one)
  };
  struct DispatchRecord {
    std::string Name;
    EFI_STATUS Status;
  };
  // A status code reported through the PEI services, in order.
  struct StatusCodeRecord {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
  };

  PeiCore();
  explicit PeiCore(const Config &Configuration);
  ~PeiCore();
  PeiCore(const PeiCore &) = delete;
  PeiCore &operator=(const PeiCore &) = delete;

  static PeiCore *Current();

  // What a PEIM receives: the address of the cell holding the table pointer.
  CONST EFI_PEI_SERVICES **Services() const { return const_cast<CONST EFI_PEI_SERVICES **>(mServicesCell); }
  EFI_PEI_SERVICES *Table() const { return *mServicesCell; }

  // ---- dispatch ----
  // Runs one PEIM, then the core's work at its return: the memory-discovered
  // PPI after InstallPeiMemory, then the dispatch notifies it caused.
  EFI_STATUS RunPeim(const DispatchItem &Item);
  // Dispatches the items in rounds by their dependency expressions (in list
  // order within a round), then signals the end of PEI. Items whose
  // expression never held are left out and listed in NeverDispatched().
  // When no permanent memory was installed by then, the core cannot hand
  // off: it stops in the machine's dead loop instead (the boot ends as a
  // hang, the end of PEI never signalled; StoppedWithoutMemory() says so).
  void Dispatch(const std::vector<DispatchItem> &Items);
  const std::vector<NotDispatched> &NeverDispatched() const { return mNeverDispatched; }
  // Installs the end-of-PEI PPI (its callback notifies run inside the install).
  EFI_STATUS SignalEndOfPei();

  // ---- services (the table entries call these) ----
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
  EFI_STATUS LocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob);
  EFI_STATUS InstallPeiMemory(EFI_PHYSICAL_ADDRESS Begin, UINT64 Length);
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS AllocatePool(UINTN Size, VOID **Buffer);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data);
  EFI_STATUS ResetSystem();
  VOID ResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);

  // ---- state ----
  VOID *HobList() const { return mHobStart; }
  // Temporary RAM: where it is (it stays there, poisoned and guarded, after
  // the switch to permanent memory) and how much of it is still free.
  UINT64 TemporaryRamBase() const { return reinterpret_cast<UINTN>(mTempRam); }
  UINTN TemporaryRamSize() const { return mTempRamSize; }
  UINTN TemporaryRamFree() const;
  bool SwitchedToPermanentMemory() const { return mSwitched; }
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(mHobStart); }
  EFI_BOOT_MODE BootMode() const;
  void SetBootMode(EFI_BOOT_MODE Mode);
  const std::vector<PpiRecord> &Ppis() const { return mPpis; }
  const std::vector<DispatchRecord> &DispatchLog() const { return mDispatchLog; }
  const std::vector<StatusCodeRecord> &StatusCodes() const { return mStatusCodes; }
  bool MemoryInstalled() const { return mMemoryInstalled; }
  UINT64 MemoryBase() const { return mMemoryBase; }
  UINT64 MemoryLength() const { return mMemoryLength; }
  UINTN InstallPeiMemoryCalls() const { return mInstallPeiMemoryCalls; }
  bool EndOfPeiSignaled() const { return mEndOfPei; }
  // Dispatch ended with no permanent memory installed, and the core stopped there.
  bool StoppedWithoutMemory() const { return mStoppedWithoutMemory; }

  // ---- fault injection and switches ----
  FailureSwitch InstallPpiFailure;     // InstallPpi answers EFI_OUT_OF_RESOURCES (database full)
  FailureSwitch AllocatePoolFailure;   // AllocatePool answers EFI_OUT_OF_RESOURCES
  FailureSwitch AllocatePagesFailure;  // AllocatePages answers EFI_OUT_OF_RESOURCES
  FailureSwitch CreateHobFailure;      // CreateHob answers EFI_OUT_OF_RESOURCES
  bool StatusCodeAvailable = true;

 private:
  struct NotifyRecord {
    const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  };
  struct PageRecord {
    UINTN Pages;
    EFI_HOB_MEMORY_ALLOCATION *Hob;
    bool FromArena;  // FALSE: carved from temporary RAM (and moved with it)
  };
  void InstallCorePpis();
  // Calls into module code; a guarded fault inside ends the boot naming the running PEIM.
  void CallModule(const std::function<void()> &Body);
  void Notify(const EFI_PEI_NOTIFY_DESCRIPTOR *D, VOID *Ppi);
  // Carves Size bytes (aligned) off the top of free temporary RAM; NULL when it would meet the HOBs.
  UINT8 *CarveTemporaryRam(UINTN Size, UINTN Alignment);
  // Moves the core's records, the HOB list and what was carved from
  // temporary RAM into permanent memory, and poisons the old copies.
  void SwitchToPermanentMemory();
  UINT8 *HobRoomEnd() const;
  void RunCallbacks(size_t FirstPpi, size_t EndPpi);
  void ProcessDispatchNotifies();
  const char *Running() const;

  EFI_PEI_SERVICES **mServicesCell = nullptr;  // arena: cell, then the table
  VOID *mIdtPage = nullptr;
  UINT64 mOldIdtBase = 0;
  UINT16 mOldIdtLimit = 0;
  UINT8 *mHobStart = nullptr;
  UINT8 *mHobLimit = nullptr;
  UINT8 *mTempRam = nullptr;      // base of temporary RAM (the core's records first)
  UINTN mTempRamSize = 0;
  UINT8 *mCarveTop = nullptr;
  UINTN mHobAreaSize = 0;     // pool and pages are carved downwards from the top, to here
  bool mSwitched = false;

  std::vector<PpiRecord> mPpis;
  std::vector<NotifyRecord> mCallbackNotifies;
  std::vector<NotifyRecord> mDispatchNotifies;
  // Dispatch-notify bookkeeping: everything at or past these marks is new
  // since the last time the dispatcher processed notifies.
  size_t mPpiMark = 0;
  size_t mDispatchNotifyMark = 0;
  std::vector<size_t> mReinstalled;  // indexes of PPIs replaced since the mark

  std::map<UINT64, PageRecord> mPageAllocations;
  std::vector<DispatchRecord> mDispatchLog;
  std::vector<StatusCodeRecord> mStatusCodes;
  std::vector<NotDispatched> mNeverDispatched;
  const DispatchItem *mRunning = nullptr;
  std::vector<std::unique_ptr<EFI_GUID>> mFileHandles;

  bool mMemoryInstalled = false;
  bool mMemoryDiscoveredPending = false;
  UINT64 mMemoryBase = 0;
  UINT64 mMemoryLength = 0;
  UINTN mInstallPeiMemoryCalls = 0;
  bool mEndOfPei = false;
  bool mStoppedWithoutMemory = false;
};

}  // namespace Host
