/** @file
  The memory guard: protected host ranges, and a SIGSEGV handler that turns a
  touch of one into a boot end.

  The handler does as little as it can: it finds the range, notes the address,
  the access and the range's base in plain globals (no allocation), and jumps
  to the innermost armed call; the description is looked up after the jump.
**/
#include <MemoryGuard.h>
#include <Machine.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace Host {

namespace {

constexpr uint64_t kPageMask = 0xFFF;
// Deeper than any nesting of core -> module -> core calls a boot makes.
constexpr int kMaxJumps = 64;

struct GuardedRange {
  uint64_t End;  // page-aligned
  MemoryGuard::Access Allowed;
  bool Armed;
  std::string Description;
};

// Page-aligned base -> range. Never destroyed: machines released at exit
// still give their ranges back through it.
std::map<uint64_t, GuardedRange> &gRanges = *new std::map<uint64_t, GuardedRange>;
sigjmp_buf *gJumps[kMaxJumps];
volatile sig_atomic_t gDepth = 0;
struct sigaction gPrevious;
bool gInstalled = false;

// The write watch and the writes it let through.
MemoryGuard::WriteClaim volatile gWatch = nullptr;
uint64_t gWatched[MemoryGuard::kMaxWatchedWrites];
volatile sig_atomic_t gWatchedCount = 0;
volatile sig_atomic_t gWatchedDropped = 0;

// The fault the handler saw, for the frame it jumps to.
volatile uint64_t gFaultAddress = 0;
volatile uint64_t gFaultBase = 0;
volatile bool gFaultWrite = false;

int Protection(MemoryGuard::Access Allowed) {
  return Allowed == MemoryGuard::Access::ReadOnly ? PROT_READ : PROT_NONE;
}

void Apply(uint64_t Base, uint64_t End, int Prot) {
  if (mprotect(reinterpret_cast<void *>(Base), End - Base, Prot) != 0) {
    throw std::runtime_error("memory guard: mprotect failed at 0x" + std::to_string(Base));
  }
}

const GuardedRange *Find(uint64_t Address, uint64_t *Base) {
  auto It = gRanges.upper_bound(Address);
  if (It == gRanges.begin()) return nullptr;
  --It;
  if (Address >= It->second.End) return nullptr;
  if (Base != nullptr) *Base = It->first;
  return &It->second;
}

bool WasWrite(void *Context) {
#if defined(__x86_64__)
  // Page-fault error code: bit 1 set for a write.
  const auto *Uc = static_cast<const ucontext_t *>(Context);
  return (Uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)Context;
  return false;
#endif
}

void OnSegv(int Signal, siginfo_t *Info, void *Context) {
  uint64_t Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  uint64_t Base = 0;
  const GuardedRange *Range = Find(Address, &Base);
  if ((Range == nullptr || !Range->Armed) && gWatch != nullptr && WasWrite(Context) && gWatch(Address)) {
    // A watched page: open it, note the write, and let the store run again.
    if (mprotect(reinterpret_cast<void *>(Address & ~kPageMask), kPageMask + 1, PROT_READ | PROT_WRITE) == 0) {
      if (gWatchedCount < sig_atomic_t(MemoryGuard::kMaxWatchedWrites)) {
        gWatched[gWatchedCount] = Address;
        gWatchedCount = gWatchedCount + 1;
      } else {
        gWatchedDropped = gWatchedDropped + 1;
      }
      return;
    }
  }
  if (Range == nullptr || !Range->Armed) {
    // Not ours: whoever handled SIGSEGV before decides.
    if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
      gPrevious.sa_sigaction(Signal, Info, Context);
      return;
    }
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
      gPrevious.sa_handler(Signal);
      return;
    }
    // Default action: the faulting instruction runs again and kills the process.
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  gFaultAddress = Address;
  gFaultBase = Base;
  gFaultWrite = WasWrite(Context);
  if (gDepth == 0) {
    char Text[512];
    int Length = snprintf(Text, sizeof(Text), "memory guard: %s 0x%llx (%s) with no boot to end\n",
                          gFaultWrite ? "write to" : "read of", static_cast<unsigned long long>(Address),
                          Range->Description.c_str());
    if (Length > 0) {
      ssize_t Ignored = write(2, Text, static_cast<size_t>(Length) < sizeof(Text) ? Length : sizeof(Text) - 1);
      (void)Ignored;
    }
    abort();
  }
  siglongjmp(*gJumps[gDepth - 1], 1);
}

}  // namespace

MemoryGuard &MemoryGuard::Get() {
  static MemoryGuard Guard;
  return Guard;
}

MemoryGuard::MemoryGuard() = default;

void MemoryGuard::InstallHandler() {
  if (gInstalled) return;
  struct sigaction Action;
  std::memset(&Action, 0, sizeof(Action));
  Action.sa_sigaction = OnSegv;
  // On the sanitizer's alternate stack when it set one up, so its own stack
  // overflow report still works when chained to.
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&Action.sa_mask);
  if (sigaction(SIGSEGV, &Action, &gPrevious) != 0) {
    throw std::runtime_error("memory guard: cannot install the SIGSEGV handler");
  }
  gInstalled = true;
}

void MemoryGuard::Protect(uint64_t Base, uint64_t Size, Access Allowed, std::string Description) {
  if (Size == 0) return;
  InstallHandler();
  uint64_t Start = Base & ~kPageMask;
  uint64_t End = (Base + Size + kPageMask) & ~kPageMask;
  Release(Start);
  Apply(Start, End, Protection(Allowed));
  gRanges[Start] = {End, Allowed, true, std::move(Description)};
}

void MemoryGuard::Release(uint64_t Base) {
  auto It = gRanges.find(Base & ~kPageMask);
  if (It == gRanges.end()) return;
  Apply(It->first, It->second.End, PROT_READ | PROT_WRITE);
  gRanges.erase(It);
}

void MemoryGuard::ReleaseWithin(uint64_t Base, uint64_t Size) {
  for (auto It = gRanges.lower_bound(Base); It != gRanges.end() && It->first < Base + Size;) {
    if (It->second.End > Base + Size) {
      ++It;
      continue;
    }
    Apply(It->first, It->second.End, PROT_READ | PROT_WRITE);
    It = gRanges.erase(It);
  }
}

void MemoryGuard::SetArmed(uint64_t Base, bool On) {
  auto It = gRanges.find(Base & ~kPageMask);
  if (It == gRanges.end() || It->second.Armed == On) return;
  Apply(It->first, It->second.End, On ? Protection(It->second.Allowed) : PROT_READ | PROT_WRITE);
  It->second.Armed = On;
}

bool MemoryGuard::Guards(uint64_t Address) const {
  const GuardedRange *Range = Find(Address, nullptr);
  return Range != nullptr && Range->Armed;
}

void MemoryGuard::WatchWrites(WriteClaim Claims) {
  if (Claims != nullptr) InstallHandler();
  gWatch = Claims;
}

std::vector<uint64_t> MemoryGuard::TakeWatchedWrites(size_t *Dropped) {
  std::vector<uint64_t> Out(gWatched, gWatched + gWatchedCount);
  if (Dropped != nullptr) *Dropped = size_t(gWatchedDropped);
  gWatchedCount = 0;
  gWatchedDropped = 0;
  return Out;
}

std::optional<MemoryGuard::Fault> MemoryGuard::Catch(const std::function<void()> &Body) {
  if (gDepth == kMaxJumps) {
    Body();  // nested beyond reason: an outer call takes the fault
    return std::nullopt;
  }
  sigjmp_buf Jump;
  const sig_atomic_t Depth = gDepth;
  // Leaving by any path (return, the jump, a boot end thrown through) drops this call.
  struct Pop {
    sig_atomic_t Depth;
    ~Pop() { gDepth = Depth; }
  } Restore{Depth};
  if (sigsetjmp(Jump, 1) == 0) {
    gJumps[Depth] = &Jump;
    gDepth = Depth + 1;
    Body();
    return std::nullopt;
  }
  gDepth = Depth;
  Fault F;
  F.Address = gFaultAddress;
  F.Write = gFaultWrite;
  auto It = gRanges.find(static_cast<uint64_t>(gFaultBase));
  F.Description = It != gRanges.end() ? It->second.Description : "a guarded range";
  return F;
}

void MemoryGuard::Call(const std::function<void()> &Body) {
  std::optional<Fault> F = Catch(Body);
  if (F) Machine::Get().EndBoot(BootEndKind::Fault, Describe(*F));
}

std::string MemoryGuard::Describe(const Fault &F) {
  char Address[32];
  std::snprintf(Address, sizeof(Address), "0x%llX", static_cast<unsigned long long>(F.Address));
  return std::string(F.Write ? "write to " : "read of ") + Address + " (" + F.Description + ")";
}

}  // namespace Host
