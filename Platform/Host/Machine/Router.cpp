/** @file
  The address router: I/O ports, MMIO, PCI configuration (memory window and
  0xCF8/0xCFC), MSRs. Every access from module code is traced here, and every
  I/O, MMIO and configuration access costs virtual time. An MSR is answered by
  the device that claims it or, when the processor implements it (the board's
  reset values and what the processor models set), by the processor; any
  other MSR is a #GP that ends the boot.
**/
#include <Machine.h>

#include <cstdio>
#include <stdexcept>

namespace Host {

Router::Router(Trace &TraceSink, Processor &Cpu, Clock &Time) : mTrace(TraceSink), mCpu(Cpu), mClock(Time) {}

// What each access from module code costs, claimed or not: a port access
// crosses the slow legacy bus, MMIO (Router::kMmioAccessNs) and configuration
// cycles go to the fabric.
// Polling loops therefore take time and poll bounds elapse. A model that is
// slower still (a timer's counter, a controller behind another bus) advances
// the clock itself inside its handler. A configuration cycle through
// 0xCF8/0xCFC costs the port access only.
constexpr uint64_t kIoAccessNs = 1000;
constexpr uint64_t kPciAccessNs = 100;

// The time passes before the device sees the access (Charge comes first): a
// status a device sets on a deadline inside the bus cycle is what the access
// reads.

Device *Router::IoOverlap(uint32_t First, uint32_t Count) const {
  for (auto &[Base, C] : mIo) {
    if (First < C.First + C.Count && C.First < First + Count) return C.Dev;
  }
  return nullptr;
}

Device *Router::MmioOverlap(uint64_t Base, uint64_t Size) const {
  for (auto &[B, C] : mMmio) {
    if (Base < C.Base + C.Size && C.Base < Base + Size) return C.Dev;
  }
  return nullptr;
}

void Router::ClaimIo(uint32_t First, uint32_t Count, Device *Dev) {
  if (Count == 0 || Dev == nullptr) {
    throw std::logic_error("ClaimIo: empty claim");
  }
  if (Device *Other = IoOverlap(First, Count)) {
    throw std::logic_error("I/O claim of " + Dev->Name() + " overlaps " + Other->Name());
  }
  mIo[First] = {First, Count, Dev};
}

void Router::ClaimMmio(uint64_t Base, uint64_t Size, Device *Dev) {
  if (Size == 0 || Dev == nullptr) {
    throw std::logic_error("ClaimMmio: empty claim");
  }
  if (Device *Other = MmioOverlap(Base, Size)) {
    throw std::logic_error("MMIO claim of " + Dev->Name() + " overlaps " + Other->Name());
  }
  mMmio[Base] = {Base, Size, Dev};
  mLastMmio[0] = mLastMmio[1] = nullptr;
}

void Router::NoteUnplaced(const char *Space, uint64_t First, uint64_t Count, const std::string &Dev,
                          const std::string &Other) {
  char Text[96];
  std::snprintf(Text, sizeof Text, "%s 0x%llX-0x%llX", Space, static_cast<unsigned long long>(First),
                static_cast<unsigned long long>(First + Count - 1));
  TraceEvent E;
  E.Kind = TraceKind::Note;
  E.Text = "decode of " + Dev + " at " + Text + " not placed: " + Other + " decodes part of it and keeps it";
  mTrace.Record(std::move(E));
}

bool Router::PlaceIo(uint32_t First, uint32_t Count, Device *Dev) {
  if (Count == 0 || Dev == nullptr) throw std::logic_error("PlaceIo: empty window");
  if (Device *Other = IoOverlap(First, Count)) {
    NoteUnplaced("I/O", First, Count, Dev->Name(), Other->Name());
    return false;
  }
  ClaimIo(First, Count, Dev);
  return true;
}

bool Router::PlaceMmio(uint64_t Base, uint64_t Size, Device *Dev) {
  if (Size == 0 || Dev == nullptr) throw std::logic_error("PlaceMmio: empty window");
  if (Device *Other = MmioOverlap(Base, Size)) {
    NoteUnplaced("MMIO", Base, Size, Dev->Name(), Other->Name());
    return false;
  }
  ClaimMmio(Base, Size, Dev);
  return true;
}

bool Router::PlaceMmioParts(uint64_t Base, uint64_t Size, const Device &Window, const std::vector<MmioPart> &Parts) {
  if (Size == 0) throw std::logic_error("PlaceMmioParts: empty window");
  for (const MmioPart &P : Parts) {
    if (P.Size == 0 || P.Dev == nullptr || P.Offset + P.Size > Size) {
      throw std::logic_error("PlaceMmioParts: a part of " + Window.Name() + " outside its window");
    }
  }
  const uint64_t Last = Base + Size - 1;
  std::string Keeper;
  if (Device *Other = MmioOverlap(Base, Size)) {
    Keeper = Other->Name();
  } else if (InPciWindow(Base) || InPciWindow(Last) || (Base < mPcieBase && Last >= mPcieBase)) {
    Keeper = "the PCI Express configuration window";
  } else if (Machine::Get().dram().Decodes(Base) || Machine::Get().dram().Decodes(Last)) {
    Keeper = "DRAM";
  }
  if (!Keeper.empty()) {
    NoteUnplaced("MMIO", Base, Size, Window.Name(), Keeper);
    return false;
  }
  for (const MmioPart &P : Parts) ClaimMmio(Base + P.Offset, P.Size, P.Dev);
  return true;
}

void Router::ClaimPci(PciFunction Function, Device *Dev) {
  auto [It, Inserted] = mPci.emplace(Function.Key(), Dev);
  if (!Inserted) {
    throw std::logic_error("PCI function already claimed by " + It->second->Name());
  }
}

void Router::ClaimPciBridge(PciFunction Where, Device *Bridge, Device *Parent) {
  if (Bridge == nullptr) throw std::logic_error("ClaimPciBridge: no bridge");
  if (Parent == nullptr) {
    ClaimPci({0, Where.Device, Where.Function}, Bridge);
  } else {
    ClaimPciBehind(Parent, Where, Bridge);
    mRouted.back().Bridge = true;
    return;
  }
  mRouted.push_back({Bridge, nullptr, uint8_t((Where.Device << 3) | (Where.Function & 7)), true});
}

void Router::ClaimPciBehind(Device *Parent, PciFunction Where, Device *Dev) {
  if (Parent == nullptr || Dev == nullptr) throw std::logic_error("ClaimPciBehind: no parent or device");
  uint8_t DevFn = uint8_t((Where.Device << 3) | (Where.Function & 7));
  for (const PciNode &N : mRouted) {
    if (N.Parent == Parent && N.DeviceFunction == DevFn) {
      throw std::logic_error("PCI function behind a bridge already claimed by " + N.Dev->Name());
    }
  }
  mRouted.push_back({Dev, Parent, DevFn, false});
}

// A bridge's bus numbers are read from its own registers (without a trace:
// the hardware routes, software does not read). A bridge that does not answer
// (hidden, all ones) or is unnumbered routes nothing.
Device *Router::Route(const PciNode *Bridge, PciFunction Function, int Depth) const {
  if (Depth > 32) return nullptr;
  uint32_t Secondary = Bridge->Dev->PciRead({}, 0x19, 1) & 0xFF;
  uint32_t Subordinate = Bridge->Dev->PciRead({}, 0x1A, 1) & 0xFF;
  if (Secondary == 0 || Secondary == 0xFF || Function.Bus < Secondary || Function.Bus > Subordinate) return nullptr;
  uint8_t DevFn = uint8_t((Function.Device << 3) | (Function.Function & 7));
  for (const PciNode &N : mRouted) {
    if (N.Parent != Bridge->Dev) continue;
    if (Function.Bus == Secondary && N.DeviceFunction == DevFn) return N.Dev;
    if (Function.Bus != Secondary && N.Bridge) {
      if (Device *Found = Route(&N, Function, Depth + 1)) return Found;
    }
  }
  return nullptr;
}

Device *Router::PciOwner(PciFunction Function) const {
  auto It = mPci.find(Function.Key());
  if (It != mPci.end()) return It->second;
  if (Function.Bus == 0) return nullptr;
  for (const PciNode &N : mRouted) {
    if (N.Parent == nullptr && N.Bridge) {
      if (Device *Found = Route(&N, Function, 0)) return Found;
    }
  }
  return nullptr;
}

void Router::ClaimMsr(uint32_t Index, Device *Dev) {
  auto [It, Inserted] = mMsr.emplace(Index, Dev);
  if (!Inserted) {
    throw std::logic_error("MSR already claimed by " + It->second->Name());
  }
}

void Router::ReleaseMmio(Device *Dev) {
  mLastMmio[0] = mLastMmio[1] = nullptr;
  for (auto It = mMmio.begin(); It != mMmio.end();) {
    It = It->second.Dev == Dev ? mMmio.erase(It) : std::next(It);
  }
}

void Router::Release(Device *Dev) {
  ReleaseMmio(Dev);
  for (auto It = mIo.begin(); It != mIo.end();) {
    It = It->second.Dev == Dev ? mIo.erase(It) : std::next(It);
  }
  for (auto It = mPci.begin(); It != mPci.end();) {
    It = It->second == Dev ? mPci.erase(It) : std::next(It);
  }
  for (auto It = mRouted.begin(); It != mRouted.end();) {
    It = (It->Dev == Dev || It->Parent == Dev) ? mRouted.erase(It) : std::next(It);
  }
  for (auto It = mMsr.begin(); It != mMsr.end();) {
    It = It->second == Dev ? mMsr.erase(It) : std::next(It);
  }
}

const Router::IoClaim *Router::FindIo(uint32_t Port) const {
  auto It = mIo.upper_bound(Port);
  if (It == mIo.begin()) {
    return nullptr;
  }
  --It;
  const IoClaim &C = It->second;
  return Port - C.First < C.Count ? &C : nullptr;
}

const Router::MmioClaim *Router::FindMmioClaim(uint64_t Address) const {
  auto It = mMmio.upper_bound(Address);
  if (It == mMmio.begin()) {
    return nullptr;
  }
  --It;
  const MmioClaim &C = It->second;
  if (Address - C.Base >= C.Size) return nullptr;
  mLastMmio[mLastMmioNext] = &C;
  mLastMmioNext ^= 1;
  return &C;
}

Device *Router::MmioOwner(uint64_t Address, uint64_t *Offset) const {
  const MmioClaim *C = FindMmio(Address);
  if (C == nullptr) {
    return nullptr;
  }
  if (Offset != nullptr) {
    *Offset = Address - C->Base;
  }
  return C->Dev;
}

uint64_t Router::NextMmioStart(uint64_t Address) const {
  uint64_t Next = ~0ull;
  auto It = mMmio.upper_bound(Address);
  if (It != mMmio.end()) {
    Next = It->first;
  }
  if (mPcieBase > Address) {
    Next = std::min(Next, mPcieBase);
  }
  return Next;
}

// ---- PCI configuration -------------------------------------------------------------

uint32_t Router::PciReadRaw(PciFunction Function, uint32_t Register, uint32_t Width, bool *Claimed) {
  Device *Owner = PciOwner(Function);
  if (Owner == nullptr) {
    *Claimed = false;
    return uint32_t(WidthMask(Width));
  }
  *Claimed = true;
  return uint32_t(Owner->PciRead(Function, Register & 0xFFF, Width) & WidthMask(Width));
}

bool Router::PciWriteRaw(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  Device *Owner = PciOwner(Function);
  if (Owner == nullptr) {
    return false;
  }
  Owner->PciWrite(Function, Register & 0xFFF, Width, uint32_t(Value & WidthMask(Width)));
  return true;
}

// A configuration access as the trace names it: the function above the register.
static uint64_t PciAddress(PciFunction Function, uint32_t Register) {
  return (uint64_t(Function.Key()) << 12) | (Register & 0xFFF);
}

uint32_t Router::PciRead(PciFunction Function, uint32_t Register, uint32_t Width) {
  Charge(kPciAccessNs);
  bool Claimed;
  uint32_t Value = PciReadRaw(Function, Register, Width, &Claimed);
  if (mTrace.Wants(TraceKind::Pci, (uint64_t(Function.Key()) << 12) | Register)) {
    mTrace.RecordAccess(TraceKind::Pci, false, !Claimed, Width, PciAddress(Function, Register), Value);
  }
  return Value;
}

void Router::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  Charge(kPciAccessNs);
  Value = uint32_t(Value & WidthMask(Width));
  bool Claimed = PciWriteRaw(Function, Register, Width, Value);
  if (mTrace.Wants(TraceKind::Pci, (uint64_t(Function.Key()) << 12) | Register)) {
    mTrace.RecordAccess(TraceKind::Pci, true, !Claimed, Width, PciAddress(Function, Register), Value);
  }
}

static PciFunction WindowFunction(uint64_t Offset) {
  return PciFunction{uint8_t(Offset >> 20), uint8_t((Offset >> 15) & 0x1F), uint8_t((Offset >> 12) & 7)};
}

static PciFunction Cf8Function(uint32_t Cf8) {
  return PciFunction{uint8_t(Cf8 >> 16), uint8_t((Cf8 >> 11) & 0x1F), uint8_t((Cf8 >> 8) & 7)};
}

// ---- I/O ------------------------------------------------------------------------------

uint32_t Router::IoRead(uint32_t Port, uint32_t Width) {
  Port &= 0xFFFF;
  // The configuration address register is a dword at 0xCF8; the data window
  // 0xCFC-0xCFF takes byte, word and dword accesses.
  if (Port == 0xCF8 && Width == 4) {
    Charge(kIoAccessNs);
    if (mTrace.Wants(TraceKind::Io, Port)) {
      mTrace.RecordAccess(TraceKind::Io, false, false, Width, Port, mCf8);
    }
    return mCf8;
  }
  if (Port >= 0xCFC && Port <= 0xCFF) {
    if ((mCf8 & 0x80000000u) == 0) {
      Charge(kIoAccessNs);
      if (mTrace.Wants(TraceKind::Io, Port)) {
        mTrace.RecordAccess(TraceKind::Io, false, true, Width, Port, uint32_t(WidthMask(Width)));
      }
      return uint32_t(WidthMask(Width));
    }
    Charge(kIoAccessNs - kPciAccessNs);
    return PciRead(Cf8Function(mCf8), (mCf8 & 0xFC) + (Port - 0xCFC), Width);
  }
  Charge(kIoAccessNs);
  const IoClaim *C = FindIo(Port);
  uint32_t Value = C != nullptr ? uint32_t(C->Dev->IoRead(Port - C->First, Width) & WidthMask(Width))
                                : uint32_t(WidthMask(Width));
  if (mTrace.Wants(TraceKind::Io, Port)) {
    mTrace.RecordAccess(TraceKind::Io, false, C == nullptr, Width, Port, Value);
  }
  return Value;
}

void Router::IoWrite(uint32_t Port, uint32_t Width, uint32_t Value) {
  Port &= 0xFFFF;
  Value = uint32_t(Value & WidthMask(Width));
  if (Port == 0xCF8 && Width == 4) {
    Charge(kIoAccessNs);
    mCf8 = Value;
    if (mTrace.Wants(TraceKind::Io, Port)) {
      mTrace.RecordAccess(TraceKind::Io, true, false, Width, Port, Value);
    }
    return;
  }
  if (Port >= 0xCFC && Port <= 0xCFF) {
    if ((mCf8 & 0x80000000u) == 0) {
      Charge(kIoAccessNs);
      if (mTrace.Wants(TraceKind::Io, Port)) {
        mTrace.RecordAccess(TraceKind::Io, true, true, Width, Port, Value);
      }
      return;
    }
    Charge(kIoAccessNs - kPciAccessNs);
    PciWrite(Cf8Function(mCf8), (mCf8 & 0xFC) + (Port - 0xCFC), Width, Value);
    return;
  }
  Charge(kIoAccessNs);
  const IoClaim *C = FindIo(Port);
  // Trace before the device acts: a write that ends the boot (0xCF9) still shows.
  if (mTrace.Wants(TraceKind::Io, Port)) {
    mTrace.RecordAccess(TraceKind::Io, true, C == nullptr, Width, Port, Value);
  }
  if (C != nullptr) {
    C->Dev->IoWrite(Port - C->First, Width, Value);
  } else if (mUndecodedWrite) {
    mUndecodedWrite(true, Port, Width);
  }
}

// ---- MMIO --------------------------------------------------------------------------------

void Router::WatchMmio(uint64_t Base, uint64_t Size, MmioWatch Watch) {
  mWatch = std::move(Watch);
  if (!mWatch || Size == 0) {
    mWatch = nullptr;
    mWatchBase = mWatchSize = mWatchFrom = mWatchSpan = 0;
    return;
  }
  mWatchBase = Base;
  mWatchSize = Size;
  mWatchFrom = Base >= 7 ? Base - 7 : 0;
  mWatchSpan = Size + (Base - mWatchFrom);
}

uint8_t *Router::WatchAccess(bool Write, uint64_t Address, uint32_t Width) {
  if (!mWatch || Address >= mWatchBase + mWatchSize || Address + Width <= mWatchBase) return nullptr;
  const bool Claimed = InPciWindow(Address) || FindMmioClaim(Address) != nullptr;
  uint8_t *Memory = mWatch(Write, Address, Width, Claimed);
  return Claimed ? nullptr : Memory;
}

// The watch's memory may be poisoned or free as the allocator sees it: the
// access is the machine's, not the host program's.
__attribute__((no_sanitize("address"))) static void CopyWatched(void *To, const void *From, uint32_t Width) {
  auto *Out = static_cast<volatile uint8_t *>(To);
  const auto *In = static_cast<const volatile uint8_t *>(From);
  for (uint32_t I = 0; I < Width; I++) Out[I] = In[I];
}

bool Router::DecodeMmioRead(uint64_t Address, uint32_t Width, uint64_t *Value) {
  if (Address - mPcieBase < mPcieSize) {
    uint64_t Offset = Address - mPcieBase;
    bool Claimed;
    if (Width == 8) {
      uint64_t Low = PciReadRaw(WindowFunction(Offset), uint32_t(Offset & 0xFFF), 4, &Claimed);
      uint64_t High = PciReadRaw(WindowFunction(Offset + 4), uint32_t((Offset + 4) & 0xFFF), 4, &Claimed);
      *Value = Low | (High << 32);
    } else {
      *Value = PciReadRaw(WindowFunction(Offset), uint32_t(Offset & 0xFFF), Width, &Claimed);
    }
    return true;
  }
  const MmioClaim *C = FindMmio(Address);
  if (C == nullptr) {
    return false;
  }
  *Value = C->Dev->MmioRead(Address - C->Base, Width) & WidthMask(Width);
  return true;
}

bool Router::DecodeMmioWrite(uint64_t Address, uint32_t Width, uint64_t Value) {
  if (Address - mPcieBase < mPcieSize) {
    uint64_t Offset = Address - mPcieBase;
    if (Width == 8) {
      PciWriteRaw(WindowFunction(Offset), uint32_t(Offset & 0xFFF), 4, uint32_t(Value));
      PciWriteRaw(WindowFunction(Offset + 4), uint32_t((Offset + 4) & 0xFFF), 4, uint32_t(Value >> 32));
    } else {
      PciWriteRaw(WindowFunction(Offset), uint32_t(Offset & 0xFFF), Width, uint32_t(Value));
    }
    return true;
  }
  const MmioClaim *C = FindMmio(Address);
  if (C == nullptr) {
    return false;
  }
  C->Dev->MmioWrite(Address - C->Base, Width, Value & WidthMask(Width));
  return true;
}

// Plain DRAM reached through the MMIO accessors is memory and costs nothing;
// a 64-bit access to the configuration window is one configuration cycle.
void Router::ChargeMmio(uint64_t Address) {
  if (InPciWindow(Address)) {
    Charge(kPciAccessNs);
  } else if (MmioOwner(Address) != nullptr || !Machine::Get().dram().Decodes(Address)) {
    Charge(kMmioAccessNs);
  }
}

// An access the inline path could not place: the configuration window, a
// claim the last lookups did not find, DRAM or nothing.
uint64_t Router::MmioReadDecoded(uint64_t Address, uint32_t Width) {
  if (Watched(Address)) {
    if (const uint8_t *Memory = WatchAccess(false, Address, Width)) {
      uint64_t Value = 0;
      CopyWatched(&Value, Memory, Width);
      if (mTrace.Wants(TraceKind::Mmio, Address)) mTrace.RecordAccess(TraceKind::Mmio, false, false, Width, Address, Value);
      return Value;
    }
  }
  if (Address - mPcieBase < mPcieSize) {
    if (Width <= 4) {
      uint64_t Offset = Address - mPcieBase;
      return PciRead(WindowFunction(Offset), uint32_t(Offset & 0xFFF), Width);
    }
  } else if (const MmioClaim *C = FindMmioClaim(Address)) {
    return ReadClaimed(*C, Address, Width);   // a device's register the last lookups had not found
  }
  ChargeMmio(Address);
  uint64_t Value = 0;
  bool Claimed = DecodeMmioRead(Address, Width, &Value);
  if (!Claimed && Machine::Get().dram().Decodes(Address)) {
    if (DramClosed(Address, Width)) {
      // The memory controller refuses the processor here: the read completes with all ones.
      Value = WidthMask(Width);
      if (mTrace.Wants(TraceKind::Mmio, Address)) mTrace.RecordAccess(TraceKind::Mmio, false, false, Width, Address, Value);
      return Value;
    }
    // Plain DRAM: the physical path answers (and traces it as memory).
    Machine::Get().PhysRead(Address, &Value, Width);
    return Value;
  }
  if (!Claimed) {
    Value = WidthMask(Width);
  }
  if (mTrace.Wants(TraceKind::Mmio, Address)) {
    mTrace.RecordAccess(TraceKind::Mmio, false, !Claimed, Width, Address, Value);
  }
  return Value;
}

void Router::MmioWriteDecoded(uint64_t Address, uint32_t Width, uint64_t Value) {
  Value &= WidthMask(Width);
  if (Watched(Address)) {
    if (uint8_t *Memory = WatchAccess(true, Address, Width)) {
      if (mTrace.Wants(TraceKind::Mmio, Address)) mTrace.RecordAccess(TraceKind::Mmio, true, false, Width, Address, Value);
      CopyWatched(Memory, &Value, Width);
      return;
    }
  }
  if (Address - mPcieBase < mPcieSize) {
    if (Width <= 4) {
      uint64_t Offset = Address - mPcieBase;
      PciWrite(WindowFunction(Offset), uint32_t(Offset & 0xFFF), Width, uint32_t(Value));
      return;
    }
  } else if (const MmioClaim *C = FindMmioClaim(Address)) {
    WriteClaimed(*C, Address, Width, Value);
    return;
  }
  ChargeMmio(Address);
  bool Claimed = (Address - mPcieBase < mPcieSize) || FindMmio(Address) != nullptr;
  if (!Claimed && Machine::Get().dram().Decodes(Address)) {
    if (DramClosed(Address, Width)) {
      // Refused by the memory controller: the write is dropped.
      if (mTrace.Wants(TraceKind::Mmio, Address)) mTrace.RecordAccess(TraceKind::Mmio, true, false, Width, Address, Value);
      return;
    }
    if (mStrayDramWrite) mStrayDramWrite(Address, Width);
    Machine::Get().PhysWrite(Address, &Value, Width);
    return;
  }
  if (mTrace.Wants(TraceKind::Mmio, Address)) {
    mTrace.RecordAccess(TraceKind::Mmio, true, !Claimed, Width, Address, Value);
  }
  if (Claimed) {
    DecodeMmioWrite(Address, Width, Value);
  } else if (mUndecodedWrite) {
    mUndecodedWrite(false, Address, Width);
  }
}

// ---- MSRs -----------------------------------------------------------------------------------

// The firmware's exception handler reports an unexpected #GP and stops the
// processor: the boot ends there, with the reason naming the MSR.
[[noreturn]] static void MsrFault(const char *Instruction, uint32_t Index) {
  char Reason[96];
  snprintf(Reason, sizeof Reason, "#GP: %s of MSR 0x%X, which no model implements", Instruction, Index);
  Machine::Get().EndBoot(BootEndKind::Fault, Reason);
}

uint64_t Router::MsrRead(uint32_t Index) {
  auto It = mMsr.find(Index);
  bool Known = It != mMsr.end() || mCpu.HasMsr(Index);
  uint64_t Value = It != mMsr.end() ? It->second->MsrRead(Index) : mCpu.Msr(Index);
  if (mTrace.Wants(TraceKind::Msr, Index)) mTrace.RecordAccess(TraceKind::Msr, false, !Known, 8, Index, Value);
  if (!Known) {
    MsrFault("rdmsr", Index);
  }
  return Value;
}

void Router::MsrWrite(uint32_t Index, uint64_t Value) {
  auto It = mMsr.find(Index);
  bool Known = It != mMsr.end() || mCpu.HasMsr(Index);
  if (mTrace.Wants(TraceKind::Msr, Index)) mTrace.RecordAccess(TraceKind::Msr, true, !Known, 8, Index, Value);
  if (!Known) {
    MsrFault("wrmsr", Index);
  }
  if (It != mMsr.end()) {
    It->second->MsrWrite(Index, Value);
  } else {
    mCpu.SetMsr(Index, Value);
  }
}

} // namespace Host
