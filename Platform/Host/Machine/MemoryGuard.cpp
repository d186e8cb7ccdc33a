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

#if defined(__SANITIZE_ADDRESS__)
#define QX_GUARD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_GUARD_SANITIZER 1
#endif
#endif
#ifdef QX_GUARD_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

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

// Free pages, the watch over them, the pages it opened and the writes it let through.
MemoryGuard::PageClaim volatile gFreeClaim = nullptr;
volatile bool gFreeWatch = false;
uint64_t gTouched[MemoryGuard::kMaxTouchedPages];
volatile sig_atomic_t gTouchedCount = 0;
volatile sig_atomic_t gTouchedOverflow = 0;
uint64_t gWatched[MemoryGuard::kMaxWatchedWrites];
uint64_t gWatchedFrom[MemoryGuard::kMaxWatchedWrites];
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

// The address of the faulting instruction (0 where the context does not say).
uint64_t FaultingInstruction(void *Context) {
#if defined(__x86_64__)
  return uint64_t(static_cast<const ucontext_t *>(Context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)Context;
  return 0;
#endif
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

void Say(const char *Text, int Length) {
  if (Length <= 0) return;
  ssize_t Ignored = write(2, Text, static_cast<size_t>(Length));
  (void)Ignored;
}

// A touch of a free page. Under the watch the page opens as far as the access
// needs and the access runs again; outside it the touch is a use of free
// memory, which nothing can recover from.
void OnFreePage(uint64_t Address, bool Write, uint64_t From) {
  const uint64_t Page = Address & ~kPageMask;
  // A store seen as a read (no error code) faults again on the now readable page.
  if (!Write && gTouchedCount > 0 && gTouched[gTouchedCount - 1] == Page) Write = true;
  char Text[200];
  if (!gFreeWatch) {
    Say(Text, snprintf(Text, sizeof(Text),
                       "memory guard: %s 0x%llx, a free page of the allocation arena: a use of free memory\n",
                       Write ? "write to" : "read of", static_cast<unsigned long long>(Address)));
#ifdef QX_GUARD_SANITIZER
    __sanitizer_print_stack_trace();
#endif
    abort();
  }
  if (mprotect(reinterpret_cast<void *>(Page), kPageMask + 1, Write ? PROT_READ | PROT_WRITE : PROT_READ) != 0) {
    Say(Text, snprintf(Text, sizeof(Text), "memory guard: cannot open the free page 0x%llx\n",
                       static_cast<unsigned long long>(Page)));
    abort();
  }
  if (gTouchedCount < sig_atomic_t(MemoryGuard::kMaxTouchedPages)) {
    gTouched[gTouchedCount] = Page | (Write ? 1 : 0);
    gTouchedCount = gTouchedCount + 1;
  } else {
    gTouchedOverflow = 1;
  }
  if (!Write) return;
  if (gWatchedCount < sig_atomic_t(MemoryGuard::kMaxWatchedWrites)) {
    gWatched[gWatchedCount] = Address;
    gWatchedFrom[gWatchedCount] = From;
    gWatchedCount = gWatchedCount + 1;
  } else {
    gWatchedDropped = gWatchedDropped + 1;
  }
}

void OnSegv(int Signal, siginfo_t *Info, void *Context) {
  uint64_t Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  uint64_t Base = 0;
  const GuardedRange *Range = Find(Address, &Base);
  if ((Range == nullptr || !Range->Armed) && gFreeClaim != nullptr && gFreeClaim(Address)) {
    OnFreePage(Address, WasWrite(Context), FaultingInstruction(Context));
    return;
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
    Say(Text, static_cast<size_t>(Length) < sizeof(Text) ? Length : sizeof(Text) - 1);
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

void MemoryGuard::GuardFreePages(PageClaim IsFree) {
  if (IsFree != nullptr) InstallHandler();
  gFreeClaim = IsFree;
}

void MemoryGuard::WatchFreePages(bool On) { gFreeWatch = On; }

std::vector<uint64_t> MemoryGuard::TakeTouchedPages(bool *Overflowed) {
  std::vector<uint64_t> Out(gTouched, gTouched + gTouchedCount);
  if (Overflowed != nullptr) *Overflowed = gTouchedOverflow != 0;
  gTouchedCount = 0;
  gTouchedOverflow = 0;
  return Out;
}

std::vector<uint64_t> MemoryGuard::TakeWatchedWrites(size_t *Dropped, std::vector<uint64_t> *From) {
  std::vector<uint64_t> Out(gWatched, gWatched + gWatchedCount);
  if (From != nullptr) From->assign(gWatchedFrom, gWatchedFrom + gWatchedCount);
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
