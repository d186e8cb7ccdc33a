/** @file
  The simulated SMM core: the SMST over an SMRAM range of the arena, the SMM
  protocol database, SMI handlers and SmiManage, the SMM CPU protocol with
  per-CPU save state, communication from outside SMM, the lifecycle markers,
  SMM variables, status codes, lock boxes and the S3 boot script.

  One core exists per boot (SmmCore::Get()). Lock boxes and the boot script
  live in SMRAM, so they survive a reset that keeps DRAM (S3 resume, warm
  reset) when the next boot's core is made with Restart().
**/
#pragma once

#include <Depex.h>
#include <Machine.h>
#include <Pi/PiSmmCis.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/QxS3BootScriptStore.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmCpu.h>
#include <SmmCpuFrame.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

// One region of the SMRAM the firmware reserved (a descriptor of its
// smram-reserve HOB); an allocated one is SMRAM the core does not manage.
struct SmramRegion {
  uint64_t Base = 0, Size = 0;
  bool Allocated = false;
};

struct SmmConfig {
  uint32_t NumberOfCpus = 4;
  // The SMRAM the firmware reserved: the core maps host memory there and
  // manages its free regions. Empty (tests of the core alone): the core
  // carves SmramSize bytes out of the arena instead.
  std::vector<SmramRegion> Smram;
  uint64_t SmramSize = 8ull << 20;
  // Communication region: descriptors of PagesPerDescriptor pages each, outside SMRAM.
  uint32_t CommRegionDescriptors = 4;
  uint32_t CommRegionPagesPerDescriptor = 4;
  uint32_t SaveStateSize = 0x400; // bytes of save state per CPU (CpuSaveStateSize)
  // FALSE: EFI_SMM_CPU_PROTOCOL appears once a processor layer has handed its
  // hooks to the SMM CPU frame and the processors are relocated (the boot's
  // SMM drivers depend on it); TRUE: at once (tests of the core alone).
  bool CpuProtocolAtStart = true;
  // Bytes reserved right after SMRAM for the processor's IED (0: none).
  uint64_t IedReserve = 0;
};

// Hooks of the SMM CPU driver frame: the processor feature layer plugs in here.
// A save-state hook returning EFI_UNSUPPORTED falls back to the core's own map.
struct SmmCpuHooks {
  std::function<EFI_STATUS(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, void *Buffer)>
      ReadSaveState;
  std::function<EFI_STATUS(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, const void *Buffer)>
      WriteSaveState;
  std::function<void(UINTN Cpu)> OnSmiEntry; // every CPU, before the handlers run
  std::function<void(UINTN Cpu)> OnSmiExit;  // every CPU, after they ran
  std::function<void(UINTN Cpu)> SelectCpu;  // code is about to run on this CPU (SmmStartupThisAp)
};

struct SmmStatusCodeRecord {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  std::optional<EFI_GUID> CallerId;
  std::vector<uint8_t> Data; // header + extended data, as reported
};

// One decoded boot-script entry (tests inspect the list).
struct BootScriptEntry {
  QX_BOOT_SCRIPT_ENTRY Header;
  std::vector<uint8_t> Data;
  // Return address of the call that stored it (NULL when the host stored it):
  // names the module that recorded the entry in reports.
  const void *Caller = nullptr;
};

// What raised an SMI: the CPU that executed the I/O and the I/O itself.
struct SmiSource {
  uint32_t Cpu = 0;
  std::optional<EFI_SMM_SAVE_STATE_IO_INFO> Io;
  // Handed to the root handlers as their Context (NULL when absent).
  std::optional<EFI_SMM_SW_CONTEXT> SwContext;
  std::string Reason; // trace text, e.g. "software"
};

class SmmCore {
public:
  // The core of this boot, built with the default configuration on first use.
  static SmmCore &Get();
  static bool Exists();
  // A fresh core (lock boxes and the boot script are dropped).
  static SmmCore &Create(const SmmConfig &Config = SmmConfig());
  // The same core over an S3 resume (Machine::Reset(S3Resume) keeps the arena,
  // so SMRAM, the SMM images' registrations and the SMM database are as the
  // sleep left them): S3Resume() holds, a locked SMRAM is guarded again and
  // boot services stay gone. The resume boot runs no DXE phase; whoever
  // stands in for the resume code replays the boot script next.
  void ResumeResident();
  // The next boot's core after a reset of this kind: lock boxes and the boot
  // script survive when the reset keeps DRAM.
  static SmmCore &Restart(ResetKind Kind, const SmmConfig &Config = SmmConfig());
  static void Destroy();
  // A boot's core goes with the reset that ends it (Restart in two steps,
  // for a harness that starts the next core only once that boot's memory
  // code has reserved its SMRAM): Retire keeps the lock boxes and the boot
  // script when the reset keeps DRAM, Start builds the core with them.
  static void Retire(ResetKind Kind);
  static SmmCore &Start(const SmmConfig &Config = SmmConfig());

  explicit SmmCore(const SmmConfig &Config);
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  const SmmConfig &Config() const { return mConfig; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return mSmst; }
  MemoryRange &Smram() { return *mSmram; }
  // The SMRAM regions, allocated ones included, and the range from the first
  // one's start to the last one's end (what SMRR must cover).
  const std::vector<SmramRegion> &SmramRegions() const { return mRegions; }
  uint64_t SmramBase() const { return mSpanBase; }
  uint64_t SmramSpan() const { return mSpanSize; }
  // TRUE when [Buffer, +Length) touches SMRAM (a wrapping range touches it).
  bool OverlapsSmram(uint64_t Buffer, uint64_t Length) const;
  // Where processor Cpu's SMM entry code and save-state map live: the tiles
  // the core lays out at a fixed place of SMRAM, as an SMM CPU driver does
  // (entry at SMBASE + 0x8000, the map at SMBASE + 0xFC00).
  uint64_t TileSmbase(uint32_t Cpu) const;
  // The machine's watch over SMRAM (Router::WatchMmio): an MMIO access of SMM
  // code there is a rule violation; the memory that answers one no device
  // claims (nullptr: none, the usual decode).
  uint8_t *SmramRegisterAccess(bool Write, uint64_t Address, uint32_t Width, bool Claimed);
  static constexpr uint64_t kSmbaseTileSize = 0x2000;

  // ---- raising SMIs --------------------------------------------------------
  // Runs one SMI: save-state I/O information for the source CPU only, root
  // handlers, then the I/O information is invalidated again. An SMI raised
  // while one runs is latched and runs right after it.
  void RaiseSmi(const SmiSource &Source);
  // A write to the software-SMI port (0xB2), with the data port (0xB3) value.
  void SoftwareSmi(uint8_t Command, uint32_t Cpu);
  // Decides whether a write to 0xB2 raises an SMI (a chipset model installs
  // one; default: always). The gate may raise the SMI later itself.
  using SoftwareSmiGate = std::function<bool(uint8_t Command, uint8_t Data, uint32_t Cpu)>;
  void SetSoftwareSmiGate(SoftwareSmiGate Gate) { mGate = std::move(Gate); }
  // The CPU that code outside SMM runs on (whose I/O raises the SMI).
  void SetRunningCpu(uint32_t Cpu) { mRunningCpu = Cpu; }
  uint8_t ApmCommand() const { return mApmCommand; }
  uint8_t ApmData() const { return mApmData; }
  bool InSmi() const { return mSmiDepth > 0; }
  uint64_t SmiCount() const { return mSmiCount; }
  // The CPU an SmmStartupThisAp procedure runs on, while it runs.
  std::optional<uint32_t> ApCpu() const { return mApCpu; }

  // ---- communication -----------------------------------------------------------
  // EFI_SMM_COMMUNICATION_PROTOCOL.Communicate as the DXE phase calls it.
  EFI_STATUS Communicate(void *CommBuffer, UINTN *CommSize);
  EFI_SMM_COMMUNICATION_PROTOCOL *CommunicationProtocol() { return &mCommunication; }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2() { return &mBase2; }
  // The communication-region table (arena memory outside SMRAM) and its size.
  void *CommunicationRegionTable() { return mRegionTable; }
  size_t CommunicationRegionTableSize() const;
  // Called by the DXE phase: installs SMM Base2 and SMM Communication with
  // InstallProtocol and the region table with InstallConfigurationTable.
  void PublishToDxe(const std::function<void(const EFI_GUID &, void *)> &InstallProtocol,
                    const std::function<void(const EFI_GUID &, void *)> &InstallConfigurationTable);

  // ---- SMM drivers ---------------------------------------------------------------
  // Runs an SMM driver entry (SmmBase2.InSmm answers TRUE meanwhile).
  EFI_STATUS RunDriverEntry(const std::function<EFI_STATUS()> &Entry);
  // Runs the hardware SMIs latched while an entry ran (RunDriverEntry calls it).
  void RunLatchedSmis();
  bool InSmm() const { return mInSmmDepth > 0; }
  // An SMM driver of the volume for the dispatcher: Start loads and runs it
  // (through RunDriverEntry) when its expression holds.
  void AddDriver(const std::string &Name, const EFI_GUID &FileGuid, const Depex &Dependencies,
                 std::function<EFI_STATUS()> Start);
  // Starts the drivers added and not yet started, in rounds (the order they
  // were added within a round). Their expressions may name protocols of the
  // SMM database and of the UEFI one (UefiInstalled; NULL: SMM only).
  // Returns how many started.
  size_t DispatchDrivers(const Depex::Installed &UefiInstalled = nullptr);
  std::vector<NotDispatched> NeverDispatched(const Depex::Installed &UefiInstalled = nullptr);
  bool ProtocolInstalled(const EFI_GUID &Protocol);

  // ---- lifecycle markers (install the marker protocol in the SMM database) ----------
  void SignalEndOfDxe();
  void SignalReadyToLock();
  void SignalReadyToBoot();
  void SignalExitBootServices();
  bool Locked() const { return mLocked; }
  // Runs host code that stands in for SMM code (a platform stand-in leaving
  // with its boot) as if an SMI were running: InSmi() holds and SMRAM is open.
  void RunInsideSmi(const std::function<void()> &Body);
  // Once locked, SMRAM's host pages are open only while an SMI runs: a touch
  // from outside ends the boot as a fault. Test code that inspects SMRAM
  // after the lock does it inside Body.
  void WithSmramOpenForTest(const std::function<void()> &Body);
  // From the end of the exit-boot-services SMI on: the boot services SMM
  // images were started with belong to the operating system (calls through
  // them inside an SMI are refused as rule violations).
  bool BootServicesGone() const { return mBootServicesGone; }

  // ---- SMM CPU ----------------------------------------------------------------------
  void SetCpuHooks(SmmCpuHooks Hooks) { mHooks = std::move(Hooks); }
  // Direct view of the core's save-state map (tests, the harness).
  uint64_t SaveStateRegister(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register) const;
  void SetSaveStateRegister(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, uint64_t Value);
  EFI_SMM_CPU_PROTOCOL *CpuProtocol() { return &mCpuProtocol; }
  // The SMM CPU driver frame (relocation, rendezvous, the processor layer's hooks).
  SmmCpuFrame &CpuFrame() { return *mFrame; }

  // ---- status codes, boot script, lock boxes -----------------------------------------
  const std::vector<SmmStatusCodeRecord> &StatusCodes() const { return mStatusCodes; }
  // Forgets the codes reported so far (a harness that raises millions of SMIs keeps none).
  void ClearStatusCodes() { mStatusCodes.clear(); }
  const std::vector<BootScriptEntry> &BootScript() const;
  // Replays the boot script through the router (a simulated resume). Polls that
  // never match end after their bound. Returns the number of entries run.
  size_t ReplayBootScript();
  // True while ReplayBootScript runs or after BeginS3Resume (lock boxes marked
  // S3-only may be restored then).
  void SetS3Resume(bool On) { mS3Resume = On; }
  bool S3Resume() const { return mS3Resume; }
  size_t LockBoxCount() const;

  // ---- SMM database view (tests) --------------------------------------------------------
  void *FindProtocol(const EFI_GUID &Guid);
  size_t HandlerCount(const EFI_GUID *HandlerType) const;

  // Internal to the core's services (public for the C callbacks).
  struct Impl;
  Impl &impl() { return *mImpl; }

  // State below is internal to the core's own source files.
  SmmConfig mConfig;
  MemoryRange *mSmram = nullptr;
  std::vector<SmramRegion> mRegions;
  uint64_t mSpanBase = 0, mSpanSize = 0, mTileBase = 0;
  EFI_SMM_SYSTEM_TABLE2 *mSmst = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL mCommunication{};
  EFI_SMM_BASE2_PROTOCOL mBase2{};
  EFI_SMM_CPU_PROTOCOL mCpuProtocol{};
  void *mRegionTable = nullptr;
  std::unique_ptr<Impl> mImpl;
  SoftwareSmiGate mGate;
  SmmCpuHooks mHooks;
  std::unique_ptr<SmmCpuFrame> mFrame;
  uint32_t mRunningCpu = 0;
  uint8_t mApmCommand = 0, mApmData = 0;
  uint32_t mSmiDepth = 0, mInSmmDepth = 0;
  uint64_t mSmiCount = 0;
  std::optional<uint32_t> mApCpu;
  bool mLocked = false;
  bool mSmramGuarded = false;
  uint32_t mSmramOpenForTest = 0;
  // Follows the SMI depth: SMRAM protected after the lock and open while an
  // SMI runs; free memory watched for writes while one runs.
  void GuardSmram();
  bool mFreeWatched = false;
  bool mBootServicesGone = false;
  bool mS3Resume = false;
  std::vector<SmmStatusCodeRecord> mStatusCodes;
  struct DriverRecord {
    DepexCandidate Candidate;
    std::function<EFI_STATUS()> Start;
  };
  std::vector<std::unique_ptr<DriverRecord>> mDrivers;
};

} // namespace Host
