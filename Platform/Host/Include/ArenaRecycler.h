/** @file
  Arena pages kept across resets, for a harness that runs thousands of short
  boots on one machine: handing every page back at each reset and faulting it
  in again in the next boot costs more than a short boot itself. While a
  recycler lives, the arena's reset keeps its pages mapped; Scrub() then zeroes
  the pages a boot touched, so the next boot finds the zeroed memory of a
  freshly reset machine, as it does without a recycler.
**/
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace Host {

class Machine;

// True while an ArenaRecycler lives: the arena's reset keeps its pages then.
bool ArenaPagesKept();

class ArenaRecycler {
public:
  static constexpr size_t kDefaultKeepLimit = size_t(64) << 20;
  // Keeps the pages of the arena's first KeepLimit bytes from the next reset
  // on; those above go back to the host at every scrub (one boot that
  // touched a lot does not make every later scrub slow).
  explicit ArenaRecycler(Machine &M, size_t KeepLimit = kDefaultKeepLimit);
  // The arena hands its pages back again, those kept so far among them.
  ~ArenaRecycler();
  ArenaRecycler(const ArenaRecycler &) = delete;
  ArenaRecycler &operator=(const ArenaRecycler &) = delete;

  // Right after the machine's reset, with nothing allocated in the arena
  // (std::logic_error otherwise): zeroes every kept page still mapped, leaving
  // it closed as the arena keeps free memory, and hands back the
  // rest. Returns the bytes zeroed.
  size_t Scrub();

private:
  Machine &mMachine;
  std::vector<unsigned char> mResident;   // one byte per kept page, from mincore
  std::vector<std::pair<size_t, size_t>> mRuns;   // runs of mapped pages: first, end
};

}  // namespace Host
