/** @file
  The machine: construction from a board profile, the simulated physical
  address space, ends of boot, reboots and saved state.
**/
#include <Machine.h>
#include <MemoryGuard.h>
#include <NewMachineHook.h>
#include <PeiCore.h>
#include <Reporters.h>
#include <Register/AddressMap.h>
#include <Register/RtcRegs.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Host {

namespace {
constexpr const char *kVariablesFile = "variables.bin";
constexpr const char *kSavedStateSection = "saved state";
}  // namespace

const char *BootEndName(BootEndKind Kind) {
  switch (Kind) {
  case BootEndKind::None: return "none";
  case BootEndKind::ColdReset: return "cold-reset";
  case BootEndKind::WarmReset: return "warm-reset";
  case BootEndKind::GlobalReset: return "global-reset";
  case BootEndKind::Shutdown: return "shutdown";
  case BootEndKind::SleepS3: return "sleep-s3";
  case BootEndKind::SleepS4: return "sleep-s4";
  case BootEndKind::Halt: return "halt";
  case BootEndKind::AcmLaunch: return "acm-launch";
  case BootEndKind::Hang: return "hang";
  case BootEndKind::Fault: return "fault";
  }
  return "?";
}

const char *ResetName(ResetKind Kind) {
  switch (Kind) {
  case ResetKind::PowerOn: return "power-on";
  case ResetKind::Cold: return "cold";
  case ResetKind::Global: return "global";
  case ResetKind::Warm: return "warm";
  case ResetKind::S3Resume: return "s3-resume";
  }
  return "?";
}

ResetKind ResetAfter(BootEndKind Kind) {
  switch (Kind) {
  case BootEndKind::ColdReset: return ResetKind::Cold;
  case BootEndKind::WarmReset: return ResetKind::Warm;
  case BootEndKind::GlobalReset: return ResetKind::Global;
  case BootEndKind::SleepS3: return ResetKind::S3Resume;
  default: return ResetKind::PowerOn;
  }
}

static uint32_t Chars(const char (&Text)[5]) {
  return uint32_t(uint8_t(Text[0])) | uint32_t(uint8_t(Text[1])) << 8 | uint32_t(uint8_t(Text[2])) << 16 |
         uint32_t(uint8_t(Text[3])) << 24;
}

BoardProfile BoardProfile::Default() {
  BoardProfile B;
  // A neutral processor: its own vendor string; SMX, VMX and the usual features.
  B.Cpuid = {
      {0x00000000, 0, true, 0x16, Chars("QxSi"), Chars("ted "), Chars("mula")},
      {0x00000001, 0, true, 0x00090670, 0x00100800, 0x7FFAFBFF & ~0x80000000u, 0xBFEBFBFF},
      {0x80000000, 0, true, 0x80000008, 0, 0, 0},
      {0x80000008, 0, true, 0x00003027, 0, 0, 0},
  };
  B.Msrs = {
      {0x0000001B, 0xFEE00900ull},  // APIC base: enabled, bootstrap processor
      {0x0000003A, 0},              // feature control: unlocked
      {0x000000FE, 0x0D0A},         // MTRR capabilities
      {0x0000008B, 0},              // microcode revision (architectural: every processor has it)
  };
  return B;
}

// ---- lifetime ------------------------------------------------------------------------------

static std::unique_ptr<Machine> gMachine;
static void (*gNewMachineHook)() = nullptr;
static void (*gMachineResetHook)(ResetKind) = nullptr;

Machine *Machine::sCurrent = nullptr;

Machine &Machine::GetDefault() {
  if (!gMachine) {
    gMachine = std::make_unique<Machine>(BoardProfile::Default());
  }
  sCurrent = gMachine.get();
  return *gMachine;
}

Machine &Machine::Create(const BoardProfile &Board) {
  sCurrent = nullptr;
  gMachine.reset();  // the arena's fixed range must be free before the next one maps it
  MachineReporters().Clear();  // the models that registered went with their machine
  if (gNewMachineHook != nullptr) gNewMachineHook();
  gMachine = std::make_unique<Machine>(Board);
  sCurrent = gMachine.get();
  return *gMachine;
}

void SetNewMachineHook(void (*Hook)()) { gNewMachineHook = Hook; }
void SetMachineResetHook(void (*Hook)(ResetKind)) { gMachineResetHook = Hook; }

bool Machine::Exists() { return gMachine != nullptr; }

Machine::Machine(const BoardProfile &Board) : mBoard(Board) {
  mTrace.SetClock(mClock.NowPointer());
  mArena = std::make_unique<Arena>();
  mDram.Configure(mBoard.DramBelow4G, mBoard.DramAbove4G);
  mCpu = std::make_unique<Processor>(mBoard);
  mRouter = std::make_unique<Router>(mTrace, *mCpu, mClock);
  mRouter->SetPciExpressWindow(0xF8000000ull, uint64_t(mBoard.PciExpressBuses) << 20);
  mVariables = std::make_unique<VariableStore>(&mTrace);
  mPcd = std::make_unique<PcdDatabase>();

  mFlash = &AddDevice<Flash>(mBoard.FlashSize);
  mRouter->ClaimMmio(mFlash->Base(), mBoard.FlashSize, mFlash);
  mLegacy = &AddDevice<RamDevice>("f-segment", 0x10000, mFlash);
  mRouter->ClaimMmio(0xF0000, 0x10000, mLegacy);
  mCmos = &AddDevice<Cmos>(*this, mBoard.RtcStartSeconds);
  mRouter->ClaimIo(RtcRegs::kIndexPort, 8, mCmos);  // both banks and the alternate pair
  mPort80 = &AddDevice<PostCodePort>(*this);
  mRouter->ClaimIo(AddressMap::kPostCodePort, 4, mPort80);
  mResetControl = &AddDevice<ResetControl>(*this);
  mRouter->ClaimIo(AddressMap::kResetControlPort, 1, mResetControl);
  mHpet = &AddDevice<Hpet>(*this);
  mP2sb = &AddDevice<P2sb>(*this, mBoard.P2sbHpetConfigReset);
}

Machine::~Machine() {
  // Devices go before the router and the arena they use.
  mDevices.clear();
  mOwned.clear();
  // The next machine maps a fresh arena at the same addresses.
  MemoryGuard::Get().ReleaseWithin(kArenaBase, kArenaSize);
}

void Machine::DetachDevice(Device *Dev) {
  mRouter->Release(Dev);
  mDevices.erase(std::remove(mDevices.begin(), mDevices.end(), Dev), mDevices.end());
}

// ---- simulated physical address space ----------------------------------------------------

static uint32_t DeviceWidth(uint64_t Address, uint64_t Length) {
  for (uint32_t W : {8u, 4u, 2u}) {
    if (Length >= W && (Address & (W - 1)) == 0) {
      return W;
    }
  }
  return 1;
}

void Machine::PhysRead(uint64_t Address, void *Buffer, size_t Length) {
  auto *Out = static_cast<uint8_t *>(Buffer);
  uint64_t Cursor = Address;
  size_t Left = Length;
  bool Unclaimed = false;
  while (Left != 0) {
    uint64_t Value;
    if (mRouter->MmioOwner(Cursor) != nullptr || mRouter->InPciWindow(Cursor)) {
      uint32_t Width = DeviceWidth(Cursor, Left);
      mRouter->DecodeMmioRead(Cursor, Width, &Value);
      memcpy(Out, &Value, Width);
      Out += Width;
      Cursor += Width;
      Left -= Width;
      continue;
    }
    uint64_t Chunk = std::min<uint64_t>(Left, mRouter->NextMmioStart(Cursor) - Cursor);
    uint64_t Run = mDram.RunLength(Cursor);
    if (Run != 0) {
      Chunk = std::min(Chunk, Run);
      mDram.Read(Cursor, Out, size_t(Chunk));
    } else {
      if (Cursor < 0x100000000ull) {
        Chunk = std::min<uint64_t>(Chunk, 0x100000000ull - Cursor);
      }
      memset(Out, 0xFF, size_t(Chunk));
      Unclaimed = true;
    }
    Out += Chunk;
    Cursor += Chunk;
    Left -= size_t(Chunk);
  }
  if (mTrace.Wants(TraceKind::Mem, Address)) {
    TraceEvent E;
    E.Kind = TraceKind::Mem;
    E.Address = Address;
    E.Unclaimed = Unclaimed;
    if (Length == 1 || Length == 2 || Length == 4 || Length == 8) {
      E.Width = uint8_t(Length);
      memcpy(&E.Value, Buffer, Length);
    } else {
      E.Value = Length;
    }
    mTrace.Record(std::move(E));
  }
}

void Machine::PhysWrite(uint64_t Address, const void *Buffer, size_t Length) {
  const auto *In = static_cast<const uint8_t *>(Buffer);
  uint64_t Cursor = Address;
  size_t Left = Length;
  bool Unclaimed = false;
  while (Left != 0) {
    if (mRouter->MmioOwner(Cursor) != nullptr || mRouter->InPciWindow(Cursor)) {
      uint32_t Width = DeviceWidth(Cursor, Left);
      uint64_t Value = 0;
      memcpy(&Value, In, Width);
      mRouter->DecodeMmioWrite(Cursor, Width, Value);
      In += Width;
      Cursor += Width;
      Left -= Width;
      continue;
    }
    uint64_t Chunk = std::min<uint64_t>(Left, mRouter->NextMmioStart(Cursor) - Cursor);
    uint64_t Run = mDram.RunLength(Cursor);
    if (Run != 0) {
      Chunk = std::min(Chunk, Run);
      mDram.Write(Cursor, In, size_t(Chunk));
    } else {
      if (Cursor < 0x100000000ull) {
        Chunk = std::min<uint64_t>(Chunk, 0x100000000ull - Cursor);
      }
      Unclaimed = true;  // nothing decodes it: dropped
    }
    In += Chunk;
    Cursor += Chunk;
    Left -= size_t(Chunk);
  }
  if (mTrace.Wants(TraceKind::Mem, Address)) {
    TraceEvent E;
    E.Kind = TraceKind::Mem;
    E.Write = true;
    E.Address = Address;
    E.Unclaimed = Unclaimed;
    if (Length == 1 || Length == 2 || Length == 4 || Length == 8) {
      E.Width = uint8_t(Length);
      memcpy(&E.Value, Buffer, Length);
    } else {
      E.Value = Length;
    }
    mTrace.Record(std::move(E));
  }
}

void Machine::PhysSet(uint64_t Address, size_t Length, uint8_t Value) {
  // Fill DRAM without a host buffer of Length bytes; devices get byte writes.
  struct MuteMemory {
    Trace &T;
    bool On;
    explicit MuteMemory(Trace &Sink) : T(Sink), On(Sink.IsEnabled(TraceKind::Mem)) { T.Enable(TraceKind::Mem, false); }
    ~MuteMemory() { T.Enable(TraceKind::Mem, On); }  // also when a device ends the boot mid-fill
  };
  {
  MuteMemory Mute(mTrace);
  uint8_t Block[4096];
  memset(Block, Value, sizeof Block);
  uint64_t Cursor = Address;
  size_t Left = Length;
  while (Left != 0) {
    size_t Chunk = std::min(Left, sizeof Block);
    PhysWrite(Cursor, Block, Chunk);
    Cursor += Chunk;
    Left -= Chunk;
  }
  }
  if (mTrace.Wants(TraceKind::Mem, Address)) {
    TraceEvent E;
    E.Kind = TraceKind::Mem;
    E.Write = true;
    E.Address = Address;
    E.Value = Length;
    E.Text = "fill " + std::to_string(Value);
    mTrace.Record(std::move(E));
  }
}

// ---- ends of boot ---------------------------------------------------------------------------

void Machine::EndBoot(BootEndKind Kind, const std::string &Reason) {
  mLastEnd = {Kind, Reason, mClock.Now()};
  TraceEvent E;
  E.Kind = TraceKind::BootEnd;
  E.Text = std::string(BootEndName(Kind)) + (Reason.empty() ? "" : " (" + Reason + ")");
  mTrace.Record(std::move(E));
  throw BootEnded{Kind, Reason};
}

void Machine::DeadLoop() {
  const uint64_t Start = mClock.Now();
  while (mClock.Now() - Start < mBoard.DeadLoopBoundNs) {
    mClock.Advance(1'000'000);
  }
  EndBoot(BootEndKind::Hang, "dead loop");
}

void Machine::CpuSleep() {
  if (!mCpu->InterruptsEnabled) {
    EndBoot(BootEndKind::Halt, "HLT with interrupts disabled");
  }
  auto Next = mClock.NextDeadline();
  if (!Next) {
    // Nothing can wake the processor: that is a hang, after the usual bound.
    mClock.Advance(mBoard.DeadLoopBoundNs);
    EndBoot(BootEndKind::Hang, "HLT with nothing to wake it");
  }
  mClock.Advance(*Next > mClock.Now() ? *Next - mClock.Now() : 0);
}

BootEndRecord Machine::RunBoot(const std::function<void()> &Body) {
  mLastEnd = {};
  try {
    // A guarded fault that no core caught nearer ends the boot here.
    MemoryGuard::Get().Call(Body);
  } catch (const BootEnded &) {
    return mLastEnd;
  }
  return mLastEnd;
}

void Machine::Reset(ResetKind Kind) {
  mLastReset = Kind;
  mBootNumber++;
  TraceEvent E;
  E.Kind = TraceKind::Reset;
  E.Text = std::string(ResetName(Kind)) + " boot " + std::to_string(mBootNumber);
  mTrace.Record(std::move(E));
  mClock.CancelAll();
  mCpu->OnReset(Kind, mClock.Now());
  mDram.OnReset(Kind);
  mVariables->OnReset();
  mArena->ReleaseGuards();
  // Memory is self-refreshed through S3: what the last boot left in the arena
  // (SMRAM with a resident SMM, ACPI NVS, the operating system's memory) is
  // still there when the machine resumes; its guards are released all the
  // same, and their owners arm them again. Every other reset gives it back.
  if (Kind != ResetKind::S3Resume) mArena->Reset();
  // By index, over the devices there when the reset began: a device's reset
  // may add a device (a window it places), which can move the list.
  for (size_t I = 0, Count = mDevices.size(); I < Count; ++I) {
    mDevices[I]->OnReset(Kind);
  }
  // The next boot loads its images again (an S3 resume, what SMRAM does not hold).
  if (gMachineResetHook != nullptr) gMachineResetHook(Kind);
}

void Machine::SaveState(const std::filesystem::path &Folder) const {
  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  if (Ec) throw std::runtime_error("cannot create the state folder " + Folder.string() + " (" + Ec.message() + ")");
  StateFiles Files(Folder);
  for (Device *Dev : mDevices) {
    Dev->SaveState(Files);
  }
  const std::vector<uint8_t> Store = mVariables->Image();
  Files.Write(kVariablesFile, Store.data(), Store.size());
  Files.Finish();
}

bool Machine::LoadState(const std::filesystem::path &Folder) {
  std::error_code Ec;
  const std::filesystem::file_status Status = std::filesystem::status(Folder, Ec);
  if (Status.type() != std::filesystem::file_type::not_found &&
      Status.type() != std::filesystem::file_type::directory) {
    throw std::runtime_error("the state folder " + Folder.string() + " is not a folder");
  }
  // The end of the run saves there: a folder it could not write in (or make)
  // stops the run now, not after it.
  if (const std::string Why = FolderNotWritable(Folder); !Why.empty()) {
    throw std::runtime_error("the state folder " + Folder.string() + " cannot be written (" + Why + ")");
  }
  if (Status.type() == std::filesystem::file_type::not_found) return false;
  StateFiles Files(Folder);
  Files.FindInterruptedSave();
  for (Device *Dev : mDevices) {
    Dev->LoadState(Files);
  }
  if (const auto Bytes = Files.Read(kVariablesFile)) {
    const VariableStore::LoadReport Report = mVariables->Load(*Bytes);
    if (Report.Result == VariableStore::LoadReport::Outcome::NotAStore) {
      Files.NotOfItsKind(kVariablesFile, "is not a variable store: " + Report.What);
    } else if (Report.Result == VariableStore::LoadReport::Outcome::Damaged) {
      Files.Damaged(kVariablesFile, "at byte " + std::to_string(Report.Offset) + " of " +
                                        std::to_string(Bytes->size()) + " (" + Report.What + "): " +
                                        (Report.Kept == 0 ? std::string("no entry before it")
                                                          : "the " + std::to_string(Report.Kept) +
                                                                (Report.Kept == 1 ? " entry" : " entries") +
                                                                " before it") +
                                        " kept");
    }
  }
  mStateDamage = Files.Settle();
  const bool Any = Files.AnyFound();
  mLegacy->OnReset(ResetKind::PowerOn);  // the F-segment shadows the flash just loaded
  // The first boot's summary says what the run found damaged.
  if (mStateDamage.empty()) {
    MachineReporters().RemoveSection(kSavedStateSection);
  } else {
    MachineReporters().AddSection(SummaryOrder::kSavedState, kSavedStateSection,
                                  [Lines = mStateDamage](SummaryWriter &Out) {
                                    if (Machine::Get().BootNumber() != 1) return;
                                    Out.Line("  saved state:");
                                    for (const std::string &Line : Lines) Out.Line("    " + Line);
                                  });
  }
  return Any;
}

} // namespace Host
