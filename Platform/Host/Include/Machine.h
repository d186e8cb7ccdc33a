/** @file
  The C++ view of the simulated machine: the address router, the processor,
  virtual time, the trace, the allocation arena, the simulated physical
  address space, the variable store, the board profile and reboots.

  One Machine exists per process (Machine::Get()); every image and every
  simulated core shares it through the QxHost library. Module code never sees
  this header: it reaches the machine through the library classes (IoLib,
  CpuLib, TimerLib, PhysMemLib, Addr32Lib) whose host instances call the C
  entry points of HostMachine.h.

  Fixed host address ranges (all below 2 GB; the sanitizer build owns the
  range above about 2 GB):
    0x10000000 - 0x4FFFFFFF  allocation arena (pool and pages), kArenaBase/kArenaSize
    0x60000000 - 0x6FFFFFFF  32-bit handle window for pointers to code and
                             static data (HostPtrToAddr32), kAddr32WindowBase/Size
  Both are reserved with mmap when the machine is built, so no host object
  lands in them. Neither is part of the simulated physical address space,
  which module code reaches only through HostPhys* / MMIO.
**/
#pragma once

#include <HostMachine.h>
#include <Uefi/UefiBaseType.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../Machine/VariableStore.h"
#include "StateFiles.h"

namespace Host {

// ---------------------------------------------------------------------------
// How a boot ends, and what the next boot keeps.
// ---------------------------------------------------------------------------
enum class BootEndKind : uint32_t {
  None = 0,        // the boot is still running / the code returned normally
  ColdReset = HOST_BOOT_END_COLD_RESET,
  WarmReset = HOST_BOOT_END_WARM_RESET,
  GlobalReset = HOST_BOOT_END_GLOBAL_RESET,
  Shutdown = HOST_BOOT_END_SHUTDOWN,   // S5
  SleepS3 = HOST_BOOT_END_SLEEP_S3,
  SleepS4 = HOST_BOOT_END_SLEEP_S4,
  Halt = HOST_BOOT_END_HALT,
  AcmLaunch = HOST_BOOT_END_ACM_LAUNCH,
  Hang = HOST_BOOT_END_HANG,
  Fault = HOST_BOOT_END_FAULT,
};
const char *BootEndName(BootEndKind Kind);

// What a device keeps is decided by the kind of reset that starts the next boot.
enum class ResetKind : uint32_t {
  PowerOn,   // first boot / power cycle after S4, S5, a hang, an ACM launch: only battery and flash state survive
  Cold,      // cold reset: like PowerOn for the devices (DRAM lost, scratch lost)
  Global,    // global reset: like Cold, and sticky registers are lost too
  Warm,      // warm reset: DRAM and sticky registers kept
  S3Resume,  // resume from S3: DRAM and sticky registers kept
};
const char *ResetName(ResetKind Kind);
// The reset that follows a given end of boot.
ResetKind ResetAfter(BootEndKind Kind);
// True when DRAM contents survive this kind of reset.
inline bool KeepsDram(ResetKind Kind) { return Kind == ResetKind::Warm || Kind == ResetKind::S3Resume; }

// Thrown by Machine::EndBoot (HostEndBoot). Module code never catches it (it is
// built without exceptions, with unwind tables), so it unwinds to the harness.
// Deliberately not a std::exception, so generic host handlers don't swallow it.
struct BootEnded {
  BootEndKind Kind;
  std::string Reason;
};

// ---------------------------------------------------------------------------
// Devices. The router calls a device with the offset of the access inside the
// range it claimed (I/O, MMIO) or with the function's register (PCI).
// Widths are in bytes (1, 2, 4, and 8 for MMIO). Defaults read all ones and drop writes.
// A device that needs several disjoint ranges uses one Device per range.
// ---------------------------------------------------------------------------
struct PciFunction {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint32_t Key() const { return (uint32_t(Bus) << 8) | (uint32_t(Device & 0x1F) << 3) | (Function & 7); }
  bool operator==(const PciFunction &) const = default;
};

class Device {
public:
  explicit Device(std::string Name) : mName(std::move(Name)) {}
  virtual ~Device() = default;
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  const std::string &Name() const { return mName; }

  virtual uint32_t IoRead(uint32_t Offset, uint32_t Width) { return 0xFFFFFFFFu; }
  virtual void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {}
  virtual uint64_t MmioRead(uint64_t Offset, uint32_t Width) { return ~0ull; }
  virtual void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {}
  // Register is 0..0xFFF; the access never crosses a dword.
  virtual uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width) { return 0xFFFFFFFFu; }
  virtual void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {}
  // MSRs and CPUID leaves a device claims (otherwise the processor model answers).
  virtual uint64_t MsrRead(uint32_t Index) { return 0; }
  virtual void MsrWrite(uint32_t Index, uint64_t Value) {}

  // The machine is about to start another boot after a reset of this kind.
  virtual void OnReset(ResetKind Kind) {}
  // State kept between simulator runs (battery-backed, flash), as files of a
  // state folder: Load uses what it can of a damaged file and says what it
  // found (StateFiles.h).
  virtual void SaveState(StateFiles &Files) const {}
  virtual void LoadState(StateFiles &Files) {}

private:
  std::string mName;
};

// A register file that records writes and replays scripted reads; the cheap
// model of hardware for tests and for blocks that only need storage.
// Storage is Size bytes, little endian; every access is recorded.
class RegisterFile : public Device {
public:
  struct Access {
    uint64_t Offset;
    uint32_t Width;
    uint64_t Value;
  };
  using WriteHook = std::function<void(uint64_t Offset, uint32_t Width, uint64_t Value)>;

  RegisterFile(std::string Name, uint64_t Size);

  // Storage (what reads return when nothing is scripted). Inside the file a
  // read is a copy (the host is little-endian, as the registers): models read
  // their registers millions of times a boot.
  uint64_t Get(uint64_t Offset, uint32_t Width = 4) const {
    if (Width <= 8 && Offset + Width <= mBytes.size()) return Load(mBytes.data() + Offset, Width);
    return GetSlow(Offset, Width);
  }
  void Set(uint64_t Offset, uint32_t Width, uint64_t Value) {
    if (Width <= 8 && Offset + Width <= mBytes.size()) {
      Store(mBytes.data() + Offset, Width, Value);
      return;
    }
    SetSlow(Offset, Width, Value);
  }
  // Value restored by OnReset (unless sticky and the reset keeps sticky registers);
  // also sets the current value.
  void SetResetValue(uint64_t Offset, uint32_t Width, uint64_t Value);
  // Bytes kept across warm reset and S3 resume.
  void SetSticky(uint64_t Offset, uint32_t Width);
  // Bits software cannot change (writes keep the stored value of these bits).
  void SetReadOnlyMask(uint64_t Offset, uint32_t Width, uint64_t Mask);
  // Reads at Offset always return Value (writes still recorded and stored).
  void SetFixed(uint64_t Offset, uint64_t Value);
  void ClearFixed(uint64_t Offset);
  // The next reads at Offset return these values in order; then storage again.
  void Script(uint64_t Offset, std::vector<uint64_t> Values);
  // Called after a write at exactly Offset has been stored.
  void OnWrite(uint64_t Offset, WriteHook Hook);

  const std::vector<Access> &Writes() const { return mWrites; }
  void ClearWrites() { mWrites.clear(); }
  // Off: writes are no longer recorded (a device written millions of times a
  // boot, whose record nobody reads, keeps its memory); on by default.
  void KeepWriteLog(bool Keep) {
    mKeepWrites = Keep;
    if (!Keep) {
      mWrites.clear();
      mWrites.shrink_to_fit();
    }
  }
  uint64_t Size() const { return mBytes.size(); }

  // Generic access by offset (what the I/O, MMIO and PCI handlers call).
  // Inline for storage without scripts, fixed reads, a write log, read-only
  // bits or hooks: a model's window is read and written millions of times a boot.
  uint64_t Read(uint64_t Offset, uint32_t Width) {
    if (mScripts.empty() && mFixed.empty()) return Get(Offset, Width);
    return ReadScripted(Offset, Width);
  }
  void Write(uint64_t Offset, uint32_t Width, uint64_t Value) {
    if (!mKeepWrites && mHooks.empty() && Width <= 8 && Offset + Width <= mBytes.size() &&
        Load(mReadOnly.data() + Offset, Width) == 0) {
      Store(mBytes.data() + Offset, Width, Value);
      return;
    }
    WriteRecorded(Offset, Width, Value);
  }

  uint32_t IoRead(uint32_t Offset, uint32_t Width) override { return uint32_t(Read(Offset, Width)); }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override { Write(Offset, Width, Value); }
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override { return Read(Offset, Width); }
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override { Write(Offset, Width, Value); }
  uint32_t PciRead(PciFunction, uint32_t Register, uint32_t Width) override { return uint32_t(Read(Register, Width)); }
  void PciWrite(PciFunction, uint32_t Register, uint32_t Width, uint32_t Value) override {
    Write(Register, Width, Value);
  }
  void OnReset(ResetKind Kind) override;

private:
  // Width bytes (at most 8) as one load or store of that size: a copy of a
  // variable length goes through memory and stalls the read that follows it.
  static uint64_t Load(const uint8_t *From, uint32_t Width) {
    switch (Width) {
    case 1: return *From;
    case 2: { uint16_t V; std::memcpy(&V, From, 2); return V; }
    case 4: { uint32_t V; std::memcpy(&V, From, 4); return V; }
    case 8: { uint64_t V; std::memcpy(&V, From, 8); return V; }
    default: { uint64_t V = 0; std::memcpy(&V, From, Width); return V; }
    }
  }
  static void Store(uint8_t *To, uint32_t Width, uint64_t Value) {
    switch (Width) {
    case 1: *To = uint8_t(Value); return;
    case 2: { uint16_t V = uint16_t(Value); std::memcpy(To, &V, 2); return; }
    case 4: { uint32_t V = uint32_t(Value); std::memcpy(To, &V, 4); return; }
    case 8: std::memcpy(To, &Value, 8); return;
    default: std::memcpy(To, &Value, Width); return;
    }
  }
  uint64_t GetSlow(uint64_t Offset, uint32_t Width) const;
  uint64_t ReadScripted(uint64_t Offset, uint32_t Width);
  void WriteRecorded(uint64_t Offset, uint32_t Width, uint64_t Value);
  void SetSlow(uint64_t Offset, uint32_t Width, uint64_t Value);
  std::vector<uint8_t> mBytes, mResetBytes, mReadOnly;
  std::vector<bool> mSticky;
  std::map<uint64_t, uint64_t> mFixed;
  std::map<uint64_t, std::deque<uint64_t>> mScripts;
  std::multimap<uint64_t, WriteHook> mHooks;
  std::vector<Access> mWrites;
  bool mKeepWrites = true;
};

// A device built from functions (tests, small glue). Unset handlers behave as unclaimed.
class FunctionDevice : public Device {
public:
  using Reader = std::function<uint64_t(uint64_t Offset, uint32_t Width)>;
  using Writer = std::function<void(uint64_t Offset, uint32_t Width, uint64_t Value)>;
  FunctionDevice(std::string Name, Reader Read, Writer Write)
      : Device(std::move(Name)), mRead(std::move(Read)), mWrite(std::move(Write)) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override { return mRead ? uint32_t(mRead(Offset, Width)) : ~0u; }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override { if (mWrite) mWrite(Offset, Width, Value); }
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override { return mRead ? mRead(Offset, Width) : ~0ull; }
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override { if (mWrite) mWrite(Offset, Width, Value); }
  uint32_t PciRead(PciFunction, uint32_t Register, uint32_t Width) override {
    return mRead ? uint32_t(mRead(Register, Width)) : ~0u;
  }
  void PciWrite(PciFunction, uint32_t Register, uint32_t Width, uint32_t Value) override {
    if (mWrite) mWrite(Register, Width, Value);
  }

private:
  Reader mRead;
  Writer mWrite;
};

// ---------------------------------------------------------------------------
// Trace: an ordered record of what the firmware did to the machine.
// ---------------------------------------------------------------------------
enum class TraceKind : uint32_t {
  Io, Mmio, Pci, Msr, Cpuid, Cr, Mem, GetSec, StatusCode, Variable, Smi, BootEnd, Reset, Note,
  Count
};
const char *TraceKindName(TraceKind Kind);

struct TraceEvent {
  uint64_t TimeNs = 0;
  TraceKind Kind = TraceKind::Note;
  bool Write = false;
  bool Unclaimed = false;   // nobody decoded the access (reads returned all ones)
  uint8_t Width = 0;        // bytes (Mem: 0 when Length > 8)
  uint64_t Address = 0;     // port, MMIO/physical address, PCI key<<12|reg, MSR, leaf, CR number, status value
  uint64_t Value = 0;       // data (Mem: Length when Width is 0)
  std::string Text;         // extra text (notes, names, CPUID registers, status type)

  // One line, e.g. "io.w8 0080 <- 0b", "mmio.r32 fed000f0 -> 00001234",
  // "pci.r32 00:1f.1 060 -> 00000080", "status progress 0x03051001".
  std::string ToText() const;
};

class Trace {
public:
  Trace();
  bool Wants(TraceKind Kind, uint64_t Address) const {
    if (!(mEnabledMask & (1u << uint32_t(Kind)))) return false;
    if (!mHasExclusions) return true;
    // Each register's answer is kept in its slot, with the stretch around it
    // that answers the same (no exclusion in it, or one excluded range): the
    // DRAM engine's millions of accesses come back to a few hundred registers.
    const Stretch &S = mStretches[StretchSlot(Kind, Address)];
    if (Kind == S.Kind && Address - S.First <= S.Last - S.First) return !S.Excluded;
    return !Excluded(Kind, Address);
  }
  // Records the event if the kind is enabled, the address is not excluded and the cap allows.
  void Record(TraceEvent Event);
  // A register access from the router, which has asked Wants already: what
  // Record does with the same event, without building one for an access a
  // folded loop will count and drop (the DRAM engine's polls between test
  // runs come by the million).
  void RecordAccess(TraceKind Kind, bool Write, bool Unclaimed, uint32_t Width, uint64_t Address, uint64_t Value) {
    if (mEvents.size() + mPending.size() < mCap) {
      const uint64_t Now = mNow != nullptr ? *mNow : 0;
      if (mLoop.Name == nullptr) {
        mEvents.push_back(TraceEvent{Now, Kind, Write, Unclaimed, uint8_t(Width), Address, Value, {}});
        return;
      }
      if (Kind == TraceKind::Mmio && !Unclaimed) {
        mPending.push_back({Now, Address, Value, uint8_t(Width), Write});
        return;
      }
    }
    Record(TraceEvent{0, Kind, Write, Unclaimed, uint8_t(Width), Address, Value, {}});
  }

  void Enable(TraceKind Kind, bool On);
  void EnableAll(bool On);
  bool IsEnabled(TraceKind Kind) const { return mEnabledMask & (1u << uint32_t(Kind)); }
  // Events of Kind with Address in [First, Last] are not recorded (cheap check).
  void Exclude(TraceKind Kind, uint64_t First, uint64_t Last);
  void ClearExclusions();
  // At most Cap events are kept; later ones are counted in Dropped(), unless
  // a spill sink takes them: at the cap (and on Spill) every event kept so
  // far goes to the sink, in order, and the trace starts empty again.
  void SetCap(size_t Cap) { mCap = Cap; }
  size_t Cap() const { return mCap; }
  size_t Dropped() const { return mDropped; }
  void SetSpill(std::function<void(const std::vector<TraceEvent> &)> Sink) { mSpill = std::move(Sink); }
  void Spill();
  // Events handed to the spill sink so far: Spilled() + Events().size() counts every event recorded.
  size_t Spilled() const { return mSpilled; }

  const std::vector<TraceEvent> &Events() const {
    Settle();
    return mEvents;
  }
  void Clear();
  // One line per event. WithTime prefixes each line with the virtual time in ns.
  std::string ToText(bool WithTime = false) const;
  // Only the events of the given kinds.
  std::vector<TraceEvent> Select(std::initializer_list<TraceKind> Kinds) const;

  // Set by the machine so Record stamps events with virtual time.
  void SetClock(const uint64_t *NowNs) { mNow = NowNs; }

  // Repeated loops. A device whose runs the firmware repeats in a loop (the
  // memory controller's test engine: a training step starts it thousands of
  // times, with the same register traffic around every run) marks each run.
  // With folding on, the MMIO accesses between one run and the next are
  // counted, not kept: the trace keeps what came before the loop's first run,
  // one note with the loop's counts, and what followed its last run. Any
  // other event (a port access, an unclaimed access, a status code, a note...)
  // or a run of another loop ends the loop. Off (the default), every access
  // is kept.
  void SetFoldLoops(bool On);
  bool FoldsLoops() const { return mFold; }
  void LoopRun(const char *Loop);
  // Ends an open loop (its note takes its place); a reader of Events() calls
  // it first when the last events may still belong to a loop.
  void CloseLoop();

private:
  bool Excluded(TraceKind Kind, uint64_t Address) const;
  struct Range { TraceKind Kind; uint64_t First, Last, MaxLast; };
  uint32_t mEnabledMask;
  bool mHasExclusions = false;
  struct Stretch {
    TraceKind Kind = TraceKind::Count;
    uint64_t First = 1, Last = 0;
    bool Excluded = false;
  };
  // Direct-mapped by register (16-byte block), cleared whenever an exclusion
  // changes. Registers that share a slot and a stretch share its answer; the
  // slot is a mask and a shift so that the lookup stays cheaper than a scan.
  static constexpr size_t kStretchSlots = 128;
  static size_t StretchSlot(TraceKind Kind, uint64_t Address) {
    return size_t((Address >> 4) ^ uint64_t(Kind)) % kStretchSlots;
  }
  void ForgetStretches();
  mutable Stretch mStretches[kStretchSlots];
  std::vector<Range> mExclusions;
  size_t mCap = 4'000'000;
  size_t mDropped = 0;
  std::function<void(const std::vector<TraceEvent> &)> mSpill;
  size_t mSpilled = 0;
  // The events, in order: those kept, then the claimed MMIO accesses since
  // the open loop's last run, kept apart in a compact form until the next
  // run counts them, the loop closes or a reader asks (Settle moves them
  // over; every reader sees one list).
  struct Pending {
    uint64_t TimeNs, Address, Value;
    uint8_t Width;
    bool Write;
  };
  void Settle() const {
    if (!mPending.empty()) SettlePending();
  }
  void SettlePending() const;
  mutable std::vector<TraceEvent> mEvents;
  mutable std::vector<Pending> mPending;
  const uint64_t *mNow = nullptr;
  // The open loop: its name, runs, the accesses folded so far, where the
  // events since its last run start and when its first run came.
  struct OpenLoop {
    const char *Name = nullptr;
    uint64_t Runs = 0, Reads = 0, Writes = 0, FirstNs = 0;
    size_t Tail = 0;
  };
  bool mFold = false;
  OpenLoop mLoop;
};

// ---------------------------------------------------------------------------
// Virtual time (nanoseconds). Scheduled callbacks fire in deadline order
// (ties in scheduling order) as the clock passes them; a callback may end the boot.
// ---------------------------------------------------------------------------
class Clock {
public:
  using Callback = std::function<void()>;
  uint64_t Now() const { return mNow; }
  const uint64_t *NowPointer() const { return &mNow; }
  // Every register access advances the clock: without a deadline on the way that is one addition.
  void Advance(uint64_t Nanoseconds) {
    if (mNextDeadline > mNow + Nanoseconds) {
      mNow += Nanoseconds;
      return;
    }
    AdvanceThroughEvents(Nanoseconds);
  }
  // Returns an id for Cancel. A deadline in the past fires at the next Advance.
  uint64_t Schedule(uint64_t DeadlineNs, Callback Fn);
  uint64_t ScheduleIn(uint64_t DelayNs, Callback Fn) { return Schedule(mNow + DelayNs, std::move(Fn)); }
  bool Cancel(uint64_t Id);
  std::optional<uint64_t> NextDeadline() const;
  void CancelAll() {
    mEvents.clear();
    mNextDeadline = kNoDeadline;
  }

private:
  struct Key {
    uint64_t Deadline, Id;
    bool operator<(const Key &Other) const {
      return Deadline != Other.Deadline ? Deadline < Other.Deadline : Id < Other.Id;
    }
  };
  void AdvanceThroughEvents(uint64_t Nanoseconds);
  // The first event's deadline, kept apart so an advance without one on the
  // way is a compare and an addition. With no event queued it is the end of
  // time, which no advance reaches.
  static constexpr uint64_t kNoDeadline = ~0ull;
  void NoteFirstDeadline() { mNextDeadline = mEvents.empty() ? kNoDeadline : mEvents.begin()->first.Deadline; }
  uint64_t mNextDeadline = kNoDeadline;
  uint64_t mNow = 0;
  uint64_t mNextId = 1;
  std::map<Key, Callback> mEvents;
};

// Fixed costs of reading counters, so polling loops always end.
constexpr uint64_t kTscReadCostNs = 100;
// What an HPET counter read and a runtime GetTime cost on top of the bus access;
// the ACPI PM timer and the RTC are ports and cost what the router charges.
constexpr uint64_t kTimerReadCostNs = 1000;

// ---------------------------------------------------------------------------
// Board profile: the numbers the machine is built from. Later issues add fields.
// ---------------------------------------------------------------------------
struct CpuidEntry {
  uint32_t Leaf;
  uint32_t SubLeaf;      // ignored when AnySubLeaf
  bool AnySubLeaf;
  uint32_t Eax, Ebx, Ecx, Edx;
};

struct BoardProfile {
  std::string Name = "default";
  uint64_t DramBelow4G = 0x80000000ull;  // DRAM decoded from 0 (the part under the MMIO hole)
  uint64_t DramAbove4G = 0x80000000ull;  // DRAM decoded from 4 GB up
  uint64_t TscHz = 2'400'000'000ull;
  uint8_t P2sbHpetConfigReset = 0x80;    // P2SB 0x60: HPET decode enabled at 0xFED00000
  uint64_t FlashSize = 16ull << 20;      // mapped just below 4 GB, read-only
  uint32_t PciExpressBuses = 64;         // the window at 0xF8000000 decodes this many buses (1 MB each)
  uint32_t GetSecCapabilities = 0;       // EAX of GETSEC[CAPABILITIES]
  uint64_t Cr0 = 0x00000033, Cr3 = 0, Cr4 = 0x00000640;
  uint64_t DeadLoopBoundNs = 600ull * 1'000'000'000ull; // a dead loop ends as a hang after this
  uint64_t RtcStartSeconds = 757'382'400;               // RTC at power-on, seconds since 2000-01-01 (2024-01-01)
  std::vector<CpuidEntry> Cpuid;          // the processor's CPUID profile
  std::map<uint32_t, uint64_t> Msrs;      // MSR values at reset
  std::vector<uint32_t> StickyMsrs;       // MSRs kept across warm reset and S3

  static BoardProfile Default();
};

// ---------------------------------------------------------------------------
// The processor: MSRs, CPUID, control registers, IDTR, IF, TSC, GETSEC.
// ---------------------------------------------------------------------------
class Processor {
public:
  explicit Processor(const BoardProfile &Board) { Configure(Board); }
  void Configure(const BoardProfile &Board);
  // The MSRs the processor implements. The router turns an access to any
  // other MSR no device claims into a #GP that ends the boot; Msr() on one
  // reads 0.
  bool HasMsr(uint32_t Index) const { return mMsrs.count(Index) != 0; }
  uint64_t Msr(uint32_t Index) const;
  void SetMsr(uint32_t Index, uint64_t Value) { mMsrs[Index] = Value; }
  void SetCpuid(const CpuidEntry &Entry);
  // Leaves not in the profile return zeros.
  void Cpuid(uint32_t Leaf, uint32_t SubLeaf, uint32_t Regs[4]) const;
  uint64_t Cr(uint32_t Index) const { return Index < 5 ? mCr[Index] : 0; }
  void SetCr(uint32_t Index, uint64_t Value) { if (Index < 5) mCr[Index] = Value; }
  uint64_t IdtrBase = 0;
  uint16_t IdtrLimit = 0;
  bool InterruptsEnabled = false;
  uint32_t GetSecCapabilities = 0;
  // The revision CPUID leaf 1 loads into MSR 0x8B's upper half.
  uint32_t MicrocodeRevision = 0;
  // Test hook for GETSEC: called with EAX, EBX, ECX, EDX, ESI, EDI before the
  // built-in leaves; returning true means the hook handled the leaf (its
  // register changes are the result), e.g. an ENTERACCS that gives control back.
  // Kept across resets.
  std::function<bool(uint32_t Regs[6])> GetSecHook;
  // TSC = (now - TscEpochNs) * TscHz / 1e9; the epoch moves on every reset.
  uint64_t TscHz = 0;
  uint64_t TscEpochNs = 0;
  uint64_t Tsc(uint64_t NowNs) const;
  void OnReset(ResetKind Kind, uint64_t NowNs);
  // Counts of cache operations (INVD, WBINVD), for tests.
  uint32_t InvdCount = 0, WbinvdCount = 0;

private:
  const BoardProfile *mBoard = nullptr;
  mutable std::map<uint32_t, uint64_t> mMsrs;  // CPUID leaf 1 writes the microcode revision
  std::map<uint64_t, CpuidEntry> mCpuid;  // key leaf<<32|subleaf
  std::map<uint32_t, CpuidEntry> mCpuidAny;
  uint64_t mCr[5] = {};
};

// ---------------------------------------------------------------------------
// The address router. Claims must not overlap (a clash throws std::logic_error).
// PCI configuration is reached through the window at 0xF8000000 and through
// 0xCF8/0xCFC; both end in the claimed function's PciRead/PciWrite.
// ---------------------------------------------------------------------------
class Router {
public:
  // Every access from module code is charged to Time.
  Router(Trace &TraceSink, Processor &Cpu, Clock &Time);

  // Fixed claims (a board's devices as it is built): an overlap is a fault of
  // the board description and throws std::logic_error.
  void ClaimIo(uint32_t First, uint32_t Count, Device *Dev);
  void ClaimMmio(uint64_t Base, uint64_t Size, Device *Dev);
  // A window a device places where its own registers say (a BAR, a base
  // register software programs, the operating system included). Programmed
  // over a range another device decodes, the new window does not decode: the
  // device already there keeps the range, the trace names both, and false
  // comes back (the owner tries again when its registers are written again).
  bool PlaceIo(uint32_t First, uint32_t Count, Device *Dev);
  bool PlaceMmio(uint64_t Base, uint64_t Size, Device *Dev);
  // The registers of several devices that one base register places together,
  // at fixed offsets of a window of Size bytes (the power manager's PWRM, the
  // PMC's base at 0:31.2 0x48). At Base each part is claimed at Base + its
  // offset when nothing else decodes any of [Base, +Size): no other device,
  // not the configuration window, not DRAM (the memory controller takes its
  // own range first). Otherwise no part decodes anywhere, the trace names the
  // window and what keeps the range, and false comes back. The caller
  // releases the parts first.
  struct MmioPart {
    uint64_t Offset, Size;
    Device *Dev;
  };
  bool PlaceMmioParts(uint64_t Base, uint64_t Size, const Device &Window, const std::vector<MmioPart> &Parts);
  void ClaimPci(PciFunction Function, Device *Dev);
  // Routed PCI topology. A bridge claimed here routes configuration cycles for
  // the buses its secondary (0x19) and subordinate (0x1A) registers name; a
  // function behind it answers only while a bridge path routes to it. A root
  // bridge (Parent nullptr) sits at Where on bus 0 and is claimed there too;
  // a bridge or function behind Parent sits at Where's device and function on
  // Parent's secondary bus (Where.Bus is not used).
  void ClaimPciBridge(PciFunction Where, Device *Bridge, Device *Parent = nullptr);
  void ClaimPciBehind(Device *Parent, PciFunction Where, Device *Dev);
  // The device that answers configuration cycles of Function now (nullptr when none).
  Device *PciOwner(PciFunction Function) const;
  void ClaimMsr(uint32_t Index, Device *Dev);
  // Releases every claim of Dev (or only its MMIO claims).
  void Release(Device *Dev);
  void ReleaseMmio(Device *Dev);
  Device *MmioOwner(uint64_t Address, uint64_t *Offset = nullptr) const;
  // Start of the first decoded MMIO range (claim or PCI window) above Address (~0 when none).
  uint64_t NextMmioStart(uint64_t Address) const;
  bool InPciWindow(uint64_t Address) const { return Address - mPcieBase < mPcieSize; }

  void SetPciExpressWindow(uint64_t Base, uint64_t Size) { mPcieBase = Base; mPcieSize = Size; }
  uint64_t PciExpressBase() const { return mPcieBase; }
  uint64_t PciExpressSize() const { return mPcieSize; }

  // Accesses from module code (traced).
  uint32_t IoRead(uint32_t Port, uint32_t Width);
  void IoWrite(uint32_t Port, uint32_t Width, uint32_t Value);
  // What an MMIO access costs on the fabric, claimed or not.
  static constexpr uint64_t kMmioAccessNs = 100;
  // The bits an access of Width bytes carries (every bit from 8 bytes up).
  static constexpr uint64_t WidthMask(uint32_t Width) { return Width >= 8 ? ~0ull : (1ull << (Width * 8)) - 1; }
  // A device register the last lookups found (the common case: a polling loop
  // or a training step stays on one or two devices) is answered here, inline;
  // everything else takes the full decode.
  uint64_t MmioRead(uint64_t Address, uint32_t Width) {
    if (Address - mPcieBase >= mPcieSize && !Watched(Address)) {
      for (const MmioClaim *Last : mLastMmio) {
        if (Last != nullptr && Address - Last->Base < Last->Size) return ReadClaimed(*Last, Address, Width);
      }
    }
    return MmioReadDecoded(Address, Width);
  }
  void MmioWrite(uint64_t Address, uint32_t Width, uint64_t Value) {
    if (Address - mPcieBase >= mPcieSize && !Watched(Address)) {
      for (const MmioClaim *Last : mLastMmio) {
        if (Last != nullptr && Address - Last->Base < Last->Size) return WriteClaimed(*Last, Address, Width, Value);
      }
    }
    MmioWriteDecoded(Address, Width, Value);
  }
  uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width);
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value);
  uint64_t MsrRead(uint32_t Index);
  void MsrWrite(uint32_t Index, uint64_t Value);

  // Called for each MMIO write that no device decodes and that lands in DRAM
  // (a BAR never assigned, a base read as 0): the SMM core checks its rule there.
  void OnStrayDramWrite(std::function<void(uint64_t Address, uint32_t Width)> Listener) {
    mStrayDramWrite = std::move(Listener);
  }
  // Called for each I/O-port or MMIO write outside DRAM that no device
  // decodes (the write is dropped); Io tells which space.
  void OnUndecodedWrite(std::function<void(bool Io, uint64_t Address, uint32_t Width)> Listener) {
    mUndecodedWrite = std::move(Listener);
  }
  // DRAM the memory controller keeps from the processor now (TSEG outside
  // SMM): Closed answers for an MMIO access of [Address, +Width) that no
  // device decodes and DRAM would take; a closed one reads all ones and its
  // write is dropped. The physical-memory path (Machine::PhysRead and
  // PhysWrite) is the machine's own and is not asked. Null: nothing closed.
  using ClosedDram = std::function<bool(uint64_t Address, uint32_t Width)>;
  void SetClosedDram(ClosedDram Closed) { mClosedDram = std::move(Closed); }

  // Watches every MMIO access from module code that touches [Base, +Size),
  // whether a device claims its address or not (the SMM core watches SMRAM,
  // where no device register belongs). The watch is told of each access
  // (Claimed: a device or the configuration window decodes it) and may answer
  // an unclaimed one with host memory of its own, returned (nullptr: the usual
  // decode, DRAM or nothing). A null watch ends the watching.
  using MmioWatch = std::function<uint8_t *(bool Write, uint64_t Address, uint32_t Width, bool Claimed)>;
  void WatchMmio(uint64_t Base, uint64_t Size, MmioWatch Watch);

  // Untraced MMIO decode for the physical-memory path: false when nobody claims Address.
  bool DecodeMmioRead(uint64_t Address, uint32_t Width, uint64_t *Value);
  bool DecodeMmioWrite(uint64_t Address, uint32_t Width, uint64_t Value);

  uint32_t Cf8() const { return mCf8; }

private:
  uint64_t MmioReadDecoded(uint64_t Address, uint32_t Width);
  void MmioWriteDecoded(uint64_t Address, uint32_t Width, uint64_t Value);

  struct IoClaim { uint32_t First, Count; Device *Dev; };
  struct MmioClaim { uint64_t Base, Size; Device *Dev; };
  // What an MMIO access of a device's register does: the fabric's time, the
  // device, the trace (a write is traced before the device acts on it).
  uint64_t ReadClaimed(const MmioClaim &C, uint64_t Address, uint32_t Width) {
    Charge(kMmioAccessNs);
    const uint64_t Value = C.Dev->MmioRead(Address - C.Base, Width) & WidthMask(Width);
    if (mTrace.Wants(TraceKind::Mmio, Address)) mTrace.RecordAccess(TraceKind::Mmio, false, false, Width, Address, Value);
    return Value;
  }
  void WriteClaimed(const MmioClaim &C, uint64_t Address, uint32_t Width, uint64_t Value) {
    Value &= WidthMask(Width);
    Charge(kMmioAccessNs);
    if (mTrace.Wants(TraceKind::Mmio, Address)) mTrace.RecordAccess(TraceKind::Mmio, true, false, Width, Address, Value);
    C.Dev->MmioWrite(Address - C.Base, Width, Value);
  }
  const IoClaim *FindIo(uint32_t Port) const;
  // The device that decodes part of the range (nullptr when none).
  Device *IoOverlap(uint32_t First, uint32_t Count) const;
  Device *MmioOverlap(uint64_t Base, uint64_t Size) const;
  void NoteUnplaced(const char *Space, uint64_t First, uint64_t Count, const std::string &Dev, const std::string &Other);
  // An MMIO access that DRAM would take but the memory controller refuses now.
  bool DramClosed(uint64_t Address, uint32_t Width) const { return mClosedDram && mClosedDram(Address, Width); }
  const MmioClaim *FindMmio(uint64_t Address) const {
    for (const MmioClaim *Last : mLastMmio) {
      if (Last != nullptr && Address - Last->Base < Last->Size) return Last;
    }
    return FindMmioClaim(Address);
  }
  const MmioClaim *FindMmioClaim(uint64_t Address) const;
  void Charge(uint64_t Nanoseconds) { mClock.Advance(Nanoseconds); }
  void ChargeMmio(uint64_t Address);
  // An access starting at Address may touch the watched range (one of up to
  // 8 bytes that starts below it included): the inline path leaves it to the full decode.
  bool Watched(uint64_t Address) const { return Address - mWatchFrom < mWatchSpan; }
  // Tells the watch of an access that touches its range; the memory that
  // answers it when no device does (nullptr: the usual decode).
  uint8_t *WatchAccess(bool Write, uint64_t Address, uint32_t Width);
  uint32_t PciReadRaw(PciFunction Function, uint32_t Register, uint32_t Width, bool *Claimed);
  bool PciWriteRaw(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value);

  Trace &mTrace;
  Processor &mCpu;
  Clock &mClock;
  std::map<uint32_t, IoClaim> mIo;     // by first port
  std::map<uint64_t, MmioClaim> mMmio; // by base
  // The claims the last MMIO lookups found: the DRAM engine's millions of
  // register accesses alternate between two windows, the controller's and the
  // timer's (claims are map nodes, stable until released).
  mutable const MmioClaim *mLastMmio[2] = {nullptr, nullptr};
  mutable unsigned mLastMmioNext = 0;
  std::unordered_map<uint32_t, Device *> mPci;
  struct PciNode {
    Device *Dev;
    Device *Parent;           // nullptr: on bus 0
    uint8_t DeviceFunction;   // device << 3 | function on the parent's secondary bus
    bool Bridge;
  };
  std::vector<PciNode> mRouted;
  Device *Route(const PciNode *Bridge, PciFunction Function, int Depth) const;
  std::unordered_map<uint32_t, Device *> mMsr;
  uint64_t mPcieBase = 0xF8000000ull;
  uint64_t mPcieSize = 64ull << 20;
  uint32_t mCf8 = 0;
  std::function<void(uint64_t, uint32_t)> mStrayDramWrite;
  std::function<void(bool, uint64_t, uint32_t)> mUndecodedWrite;
  ClosedDram mClosedDram;
  uint64_t mWatchBase = 0, mWatchSize = 0;
  uint64_t mWatchFrom = 0, mWatchSpan = 0;  // Watched(): 0 when nothing is watched
  MmioWatch mWatch;
};

// ---------------------------------------------------------------------------
// The allocation arena: real host memory at identical addresses below 2 GB.
// ---------------------------------------------------------------------------
constexpr uint64_t kArenaBase = 0x10000000ull;
constexpr uint64_t kArenaSize = 0x40000000ull;
constexpr uint64_t kAddr32WindowBase = 0x60000000ull;
constexpr uint64_t kAddr32WindowSize = 0x10000000ull;
// No host memory is mapped at or above this address in any build: the
// sanitizer's shadow memory begins a few pages above it (its mapping starts
// at 0x7FFF7000). A fixed range reaching past it (the default board's TSEG
// ends at 2 GB) keeps its top 64 KB unmapped in every build, so that every
// build lays memory out alike.
constexpr uint64_t kHostMemoryTop = 0x7FFF0000ull;

// Page allocator with a pool on top, over one address range. The arena is one;
// named sub-ranges (SMRAM) are others carved out of it, each with its own pool.
class MemoryRange {
public:
  MemoryRange(std::string Name, uint64_t Base, uint64_t Size);
  const std::string &Name() const { return mName; }
  uint64_t Base() const { return mBase; }
  uint64_t Size() const { return mSize; }
  bool Contains(const void *Buffer, size_t Length) const;

  // NULL when exhausted or when failure injection says so.
  void *AllocatePages(size_t Pages);
  // At a given address (Address page aligned): NULL when any page is taken.
  void *AllocatePagesAt(uint64_t Address, size_t Pages);
  // False when [Memory, +Pages) is not exactly an allocated page run (nothing freed then).
  bool FreePages(void *Memory, size_t Pages);
  void *AllocatePool(size_t Size);
  // Pool of one memory type (an EFI_MEMORY_TYPE value): its blocks share
  // pages only with blocks of the same type, as a real pool keeps them, so
  // that every page has one type.
  void *AllocatePool(size_t Size, uint32_t Type);
  // False when Buffer is not a live pool allocation of this range.
  bool FreePool(void *Buffer);
  // Size of a live pool allocation (0 when Buffer is not one).
  size_t PoolSize(const void *Buffer) const;

  // Failure injection: the Nth allocation from now fails (1 = the next), or all of them.
  void FailNthPageAllocation(uint64_t N) { mPageFailAt = N; }
  void FailAllPageAllocations(bool On) { mPageFailAll = On; }
  void FailNthPoolAllocation(uint64_t N) { mPoolFailAt = N; }
  void FailAllPoolAllocations(bool On) { mPoolFailAll = On; }

  size_t FreePageCount() const;
  // True when the page of Address is free (in no allocated page run).
  bool IsFree(uint64_t Address) const;
  size_t LivePoolAllocations() const { return mPoolLive.size(); }
  // Frees everything (the next boot starts with an empty range).
  void Reset();

  // ---- memory types, as the memory map gives them to the operating system ----
  // No type: memory nobody typed (sub-ranges such as SMRAM, and what was
  // allocated after the firmware handed memory over).
  static constexpr uint32_t kUntyped = 0xFFFFFFFFu;
  // The type of every allocation that names none (page runs, pool): until
  // the firmware hands memory over, what a real platform gives its own
  // memory (boot-services data); none afterwards. kUntyped by default.
  void SetDefaultType(uint32_t Type) { mDefaultType = Type; }
  uint32_t DefaultType() const { return mDefaultType; }
  // Gives the allocated pages [Address, +Pages) a type (kUntyped: none);
  // freeing them takes it back.
  void SetPageType(uint64_t Address, size_t Pages, uint32_t Type);
  // The type of the page of Address (kUntyped for free or untyped memory).
  uint32_t PageType(uint64_t Address) const;
  // The typed page runs, each {first page, pages, type}, in address order.
  struct TypedRun {
    uint64_t Address, Pages;
    uint32_t Type;
  };
  std::vector<TypedRun> TypedRuns() const;

private:
  friend class Arena;
  void *CarveAt(uint64_t Address, size_t Pages);  // AllocatePagesAt without failure injection
  bool InjectPageFailure();
  bool InjectPoolFailure();
  void CloseOpenPages();
  uint64_t TakePages(size_t Pages);  // 0 when none
  void GivePages(uint64_t Address, size_t Pages);
  uint32_t PoolTypeOf(uint64_t Address) const;  // the type of the pool chunk holding Address
  std::string mName;
  uint64_t mBase, mSize;
  std::map<uint64_t, uint64_t> mFree;       // address -> pages
  std::map<uint64_t, uint64_t> mAllocated;  // page runs handed out by AllocatePages
  std::map<uint32_t, std::map<uint64_t, uint64_t>> mPoolFree;  // type -> address -> bytes, inside pool chunks
  std::map<uint64_t, uint32_t> mPoolChunks;                    // chunk address -> type
  std::map<uint64_t, std::pair<uint64_t, uint32_t>> mTypes;    // typed page runs: address -> pages, type
  uint32_t mDefaultType = kUntyped;
  std::map<uint64_t, uint64_t> mPoolLive;   // address -> bytes (rounded to 8)
  std::map<uint64_t, uint64_t> mPoolBig;    // address -> pages, pool allocations served by whole pages
  uint64_t mPageFailAt = 0, mPoolFailAt = 0;
  bool mPageFailAll = false, mPoolFailAll = false;
};

class Arena {
public:
  Arena();   // maps kArenaBase/kArenaSize (MAP_FIXED_NOREPLACE); aborts with a message if taken
  ~Arena();
  MemoryRange &Main() { return *mMain; }
  // A named sub-range carved out of the main range (e.g. "SMRAM"); returns the
  // existing one when the name is already known.
  MemoryRange &CreateRange(const std::string &Name, uint64_t Size);
  // A named range at fixed addresses outside the main range and the handle
  // window (SMRAM where the firmware reserved it): host memory is mapped at
  // [Base, +Size) up to kHostMemoryTop, and the range covers what is mapped.
  // The same name at the same place returns the range there; at another
  // place the old one goes first. NULL when the place cannot be mapped.
  MemoryRange *MapRange(const std::string &Name, uint64_t Base, uint64_t Size);
  MemoryRange *FindRange(const std::string &Name);
  // True when [Buffer, +Length) lies wholly inside the main range (its
  // sub-ranges included; fixed ranges are not part of it).
  bool Contains(const void *Buffer, size_t Length) const;
  // Releases the memory guards over the main range and every fixed range.
  void ReleaseGuards();
  // Watches the main range's free pages (calls nest: the outermost On starts
  // it, its Off ends it). Free pages are always closed; meanwhile a read of
  // one opens it for reads, and a write is let through, noted and its page
  // opened; the end closes the touched pages still free (a written one stays
  // readable). The SMM core watches while an SMI runs.
  void WatchFreeWrites(bool On);
  // The main range's free pages closed (the default) or, for a harness that
  // keeps the arena's pages from boot to boot (ArenaRecycler), left open and
  // poisoned as sub-ranges keep theirs: changing the protection of every page
  // a boot hands out and takes back costs such a harness more than its boots
  // (each change rewrites the page's translation and flushes it). Open, only
  // the sanitizer build catches a touch of free memory, and it stops an SMI's
  // write into free memory rather than the rule naming it.
  void CloseFreePages(bool Close);
  // Zeroes [Address, +Bytes) of free main-range memory while the free pages
  // are open (a recycled arena), leaving it poisoned.
  void ZeroFree(uint64_t Address, uint64_t Bytes);
  // The free-page writes noted since the last take (the first of each page).
  // Writes into memory the operating system owns, watched with the free
  // pages once memory was handed over, are named here as rule violations.
  std::vector<uint64_t> TakeFreeWrites(size_t *Dropped = nullptr);
  // ExitBootServices: the boot's boot-services and loader memory (by the
  // main range's types) is the operating system's from now on, and an SMI
  // that writes it breaks the rules; new allocations carry no type of the
  // boot's (they are the operating system's own or a resume's). An S3
  // resume keeps this and the boot's types with the memory; every other
  // reset (Reset) ends it.
  void HandOverToOs();
  bool OsOwnsBootMemory() const { return mHandedOver; }
  // A boot's allocation of main-range pages of a given type (the cores'
  // typed page services): typed as asked until the hand-over, untyped after.
  void SetBootPageType(const void *Address, size_t Pages, uint32_t Type);
  // Frees every allocation and every sub-range, unmaps the fixed ranges;
  // returns the memory to the host.
  void Reset();

private:
  void Unmap(const std::string &Name);
  std::unique_ptr<MemoryRange> mMain;
  std::map<std::string, std::unique_ptr<MemoryRange>> mRanges;
  std::map<std::string, std::pair<uint64_t, uint64_t>> mMapped;  // name -> mapped base, size
  uint32_t mWatchDepth = 0;
  bool mHandedOver = false;
};

// ---------------------------------------------------------------------------
// Simulated DRAM: sparse pages, allocated on first write; never-written bytes read 0.
// ---------------------------------------------------------------------------
class Dram {
public:
  void Configure(uint64_t BelowFourGb, uint64_t AboveFourGb) { mBelow = BelowFourGb; mAbove = AboveFourGb; }
  bool Decodes(uint64_t Address) const {
    return Address < mBelow || (Address >= 0x100000000ull && Address - 0x100000000ull < mAbove);
  }
  // Bytes of DRAM starting at Address before the decode ends (0 when not DRAM).
  uint64_t RunLength(uint64_t Address) const;
  void Read(uint64_t Address, void *Buffer, size_t Length) const;
  void Write(uint64_t Address, const void *Buffer, size_t Length);
  void Fill(uint64_t Address, size_t Length, uint8_t Value);
  void Clear() { mPages.clear(); }
  size_t TouchedPages() const { return mPages.size(); }
  void OnReset(ResetKind Kind) { if (!KeepsDram(Kind)) Clear(); }

private:
  uint64_t mBelow = 0, mAbove = 0;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> mPages;
};

// ---------------------------------------------------------------------------
// 32-bit handles for pointers outside the arena (code and static data of images).
// A pointer inside a loaded image gets a handle in a run covering the whole
// image, so offsets inside the image survive 32-bit arithmetic; other pointers
// are mapped per 64 KB granule. Pointers already below 4 GB map to themselves.
// ---------------------------------------------------------------------------
class Addr32Map {
public:
  uint32_t ToAddr32(const void *Pointer);
  // NULL when Address is in the window but was never handed out.
  void *ToPointer(uint32_t Address) const;
  size_t Runs() const { return mByHost.size(); }

private:
  struct Run { uint64_t Host, Size, Handle; };
  std::map<uint64_t, Run> mByHost;    // host start -> run
  std::map<uint64_t, Run> mByHandle;  // handle start -> run
  uint64_t mNextHandle = kAddr32WindowBase;
};

class Cmos;
class PcdDatabase;
class Hpet;
class P2sb;
class PostCodePort;
class ResetControl;
class Flash;
class RamDevice;

struct BootEndRecord {
  BootEndKind Kind = BootEndKind::None;
  std::string Reason;
  uint64_t TimeNs = 0;
};

// ---------------------------------------------------------------------------
// The machine.
// ---------------------------------------------------------------------------
class Machine {
public:
  // The one instance; built from BoardProfile::Default() on first use. Inline:
  // every register access from module code asks for it.
  static Machine &Get() { return sCurrent != nullptr ? *sCurrent : GetDefault(); }
  // Replaces the instance with a fresh machine built from Board (state is lost).
  static Machine &Create(const BoardProfile &Board);
  static bool Exists();

  explicit Machine(const BoardProfile &Board);
  ~Machine();

  const BoardProfile &Board() const { return mBoard; }
  Router &router() { return *mRouter; }
  Processor &cpu() { return *mCpu; }
  Clock &clock() { return mClock; }
  Trace &trace() { return mTrace; }
  Arena &arena() { return *mArena; }
  Dram &dram() { return mDram; }
  Addr32Map &addr32() { return mAddr32; }
  VariableStore &variables() { return *mVariables; }
  // The platform's dynamic PCD database: each machine has its own.
  PcdDatabase &pcd() { return *mPcd; }

  Cmos &cmos() { return *mCmos; }
  Hpet &hpet() { return *mHpet; }
  P2sb &p2sb() { return *mP2sb; }
  PostCodePort &port80() { return *mPort80; }
  ResetControl &resetControl() { return *mResetControl; }
  Flash &flash() { return *mFlash; }
  RamDevice &legacyRegion() { return *mLegacy; }

  // Devices added by boards, tests and later models: OnReset/SaveState/LoadState
  // reach them. AddDevice takes ownership; AttachDevice doesn't (detach before destroying).
  template <class T, class... A> T &AddDevice(A &&...Args) {
    auto Owned = std::make_unique<T>(std::forward<A>(Args)...);
    T &Ref = *Owned;
    mOwned.push_back(std::move(Owned));
    mDevices.push_back(&Ref);
    return Ref;
  }
  void AttachDevice(Device *Dev) { mDevices.push_back(Dev); }
  void DetachDevice(Device *Dev);

  // Simulated physical address space: MMIO claims, then DRAM; the rest reads all ones.
  void PhysRead(uint64_t Address, void *Buffer, size_t Length);
  void PhysWrite(uint64_t Address, const void *Buffer, size_t Length);
  void PhysSet(uint64_t Address, size_t Length, uint8_t Value);

  // Ends the running boot: records how, traces it, throws BootEnded.
  [[noreturn]] void EndBoot(BootEndKind Kind, const std::string &Reason);
  // A dead loop: 1 ms steps of virtual time until a device ends the boot or the
  // board's bound passes (then Hang).
  [[noreturn]] void DeadLoop();
  // HLT: ends the boot as Halt with interrupts off; otherwise runs to the next event.
  void CpuSleep();

  const BootEndRecord &LastBootEnd() const { return mLastEnd; }
  uint32_t BootNumber() const { return mBootNumber; }
  ResetKind LastReset() const { return mLastReset; }

  // Runs Body as one boot: returns how it ended (Kind None when Body returned).
  BootEndRecord RunBoot(const std::function<void()> &Body);
  // Prepares the next boot after a reset of this kind: every device decides
  // what it keeps; volatile variables, arena allocations and scheduled events
  // are dropped; images are loaded afresh (NewMachineHook.h).
  void Reset(ResetKind Kind);
  // The reset that follows the last end of boot.
  void Reboot() { Reset(ResetAfter(mLastEnd.Kind)); }

  // Battery-backed and non-volatile state (CMOS, flash, non-volatile variables,
  // devices' own state) to/from a folder (StateFiles.h). Save throws
  // std::runtime_error naming each file it could not write (every old file
  // stays as it was). Load returns false when the folder has none; it throws
  // std::runtime_error, before anything is written, when the path is no
  // folder or one that cannot be written (or made), or a file in it is not
  // of its kind or cannot be written; damaged files are used as far
  // as they can be, kept as they were found, and named in StateDamage() and
  // in the first boot's summary.
  void SaveState(const std::filesystem::path &Folder) const;
  bool LoadState(const std::filesystem::path &Folder);
  const std::vector<std::string> &StateDamage() const { return mStateDamage; }

  // What HostAssertFailed does after printing: default aborts the process.
  // Tests may install a handler (e.g. one that throws) to observe asserts.
  using AssertHandler = std::function<void(const char *File, size_t Line, const char *Expression)>;
  void SetAssertHandler(AssertHandler Handler) { mAssertHandler = std::move(Handler); }
  const AssertHandler &GetAssertHandler() const { return mAssertHandler; }

private:
  static Machine *sCurrent;   // the instance Get returns (null before the first)
  static Machine &GetDefault();
  BoardProfile mBoard;
  Clock mClock;
  Trace mTrace;
  std::unique_ptr<Arena> mArena;
  Dram mDram;
  Addr32Map mAddr32;
  std::unique_ptr<Processor> mCpu;
  std::unique_ptr<Router> mRouter;
  std::unique_ptr<VariableStore> mVariables;
  std::unique_ptr<PcdDatabase> mPcd;
  std::vector<std::unique_ptr<Device>> mOwned;
  std::vector<Device *> mDevices;
  Cmos *mCmos = nullptr;
  Hpet *mHpet = nullptr;
  P2sb *mP2sb = nullptr;
  PostCodePort *mPort80 = nullptr;
  ResetControl *mResetControl = nullptr;
  Flash *mFlash = nullptr;
  RamDevice *mLegacy = nullptr;
  BootEndRecord mLastEnd;
  ResetKind mLastReset = ResetKind::PowerOn;
  uint32_t mBootNumber = 1;
  std::vector<std::string> mStateDamage;
  AssertHandler mAssertHandler;
};

} // namespace Host

#include "../Devices/StandardDevices.h"
