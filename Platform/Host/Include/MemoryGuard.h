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

  Free pages are the other kind: their owner keeps them inaccessible, and a
  touch of one is a use of free memory that aborts, unless the watch is on:
  then the page is opened, the touch (a write) noted and let through, and
  the owner reports the notes and closes the pages when it can.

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

  // Free memory kept inaccessible by its owner (the arena's free pages):
  // IsFree tells whether an address lies in one (NULL: no such memory). A
  // fault on a free page outside the closed guarded ranges is a use of free
  // memory: the guard prints it and aborts, unless the watch is on. IsFree
  // runs in the signal handler: it allocates nothing and takes no lock.
  using PageClaim = bool (*)(uint64_t Address);
  void GuardFreePages(PageClaim IsFree);
  // While the watch is on, a read of a free page opens it for reads, a write
  // opens it for writes and is noted (TakeWatchedWrites); either way the page
  // is noted as touched and the access goes on. The owner closes the touched
  // pages again when the watch ends.
  void WatchFreePages(bool On);
  // The pages opened under the watch since the last take, oldest first: page
  // addresses, bit 0 set where the page was opened for a write. Overflowed
  // is set when more pages were opened than kMaxTouchedPages.
  static constexpr size_t kMaxTouchedPages = 1024;
  std::vector<uint64_t> TakeTouchedPages(bool *Overflowed = nullptr);
  // The writes noted since the last take, oldest first (the first write to
  // each page; past kMaxWatchedWrites only Dropped grows). From receives,
  // for each, the address of the instruction that made it (0 where unknown).
  static constexpr size_t kMaxWatchedWrites = 64;
  std::vector<uint64_t> TakeWatchedWrites(size_t *Dropped = nullptr, std::vector<uint64_t> *From = nullptr);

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
