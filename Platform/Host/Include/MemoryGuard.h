/** @file
  The memory guard: host ranges that firmware must not reach at the moment
  (a pre-memory PEIM's writable data while it runs from flash, temporary RAM
  after the switch to permanent memory, SMRAM outside an SMI once locked).

  A guarded range is protected with mprotect; a read or write into it raises
  SIGSEGV, which the guard's handler turns into a boot end of kind Fault
  naming the range and the address. The handler cannot throw through module
  frames (they may have no unwind information for the faulting instruction),
  so it records the fault and siglongjmps to the innermost armed call
  (Call/RunBoot), and that frame, plain host code, ends the boot. Frames
  skipped by the jump run no destructors: the cores arm a call around every
  entry into module code so that only module frames are skipped.

  A write watch is the one kind of fault that is not an end: its owner keeps
  pages read-only, and a write into one is noted, the page opened and the
  write let through (the owner reports the notes when it can).

  Faults outside every guarded range go to the handler that was installed
  before (the sanitizer's, or the default one). A guarded fault with no call
  armed prints the fault and aborts.
**/
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class MemoryGuard {
public:
  enum class Access { None, ReadOnly };

  struct Fault {
    uint64_t Address = 0;
    bool Write = false;
    std::string Description;  // of the range that was touched
  };

  static MemoryGuard &Get();

  // Protects [Base, +Size) (widened to whole pages): Access::None refuses
  // reads and writes, Access::ReadOnly refuses writes. A range already
  // guarded at Base is replaced.
  void Protect(uint64_t Base, uint64_t Size, Access Allowed, std::string Description);
  // Opens the range guarded at Base again (read and write) and forgets it.
  void Release(uint64_t Base);
  // Releases every range that lies inside [Base, +Size) (a machine giving its arena back).
  void ReleaseWithin(uint64_t Base, uint64_t Size);
  // Opens (On false) or closes again (On true) a guarded range without forgetting it.
  void SetArmed(uint64_t Base, bool On);
  // True when Address lies in a guarded range that is closed now.
  bool Guards(uint64_t Address) const;

  // Sets the write watch (NULL ends it): a write fault outside the closed
  // guarded ranges at an address Claims accepts opens that page (read and
  // write) and is noted; the write then goes on. Claims runs in the signal
  // handler: it allocates nothing and takes no lock.
  using WriteClaim = bool (*)(uint64_t Address);
  void WatchWrites(WriteClaim Claims);
  // The writes noted since the last take, oldest first (the first write to
  // each page; past kMaxWatchedWrites only Dropped grows).
  static constexpr size_t kMaxWatchedWrites = 64;
  std::vector<uint64_t> TakeWatchedWrites(size_t *Dropped = nullptr);

  // Runs Body; a guarded fault inside it ends the boot (Machine::EndBoot, kind
  // Fault) from this frame. Calls nest: the innermost armed call takes the fault.
  void Call(const std::function<void()> &Body);
  // Runs Body; a guarded fault inside it is returned instead of ending the boot.
  std::optional<Fault> Catch(const std::function<void()> &Body);
  // "write to 0x... (description)", as the boot end's reason reads.
  static std::string Describe(const Fault &F);

private:
  MemoryGuard();
  void InstallHandler();
};

}  // namespace Host
