/** @file
  Virtual time: a nanosecond clock with scheduled callbacks.
**/
#include <Machine.h>

namespace Host {

void Clock::AdvanceThroughEvents(uint64_t Nanoseconds) {
  const uint64_t Target = mNow + Nanoseconds;
  // A callback may advance the clock itself or end the boot (throw); the
  // event is removed before it runs so neither leaves it queued.
  while (!mEvents.empty()) {
    auto First = mEvents.begin();
    if (First->first.Deadline > Target) {
      break;
    }
    if (First->first.Deadline > mNow) {
      mNow = First->first.Deadline;
    }
    Callback Fn = std::move(First->second);
    mEvents.erase(First);
    NoteFirstDeadline();
    Fn();
  }
  if (Target > mNow) {
    mNow = Target;
  }
}

uint64_t Clock::Schedule(uint64_t DeadlineNs, Callback Fn) {
  uint64_t Id = mNextId++;
  mEvents.emplace(Key{DeadlineNs, Id}, std::move(Fn));
  NoteFirstDeadline();
  return Id;
}

bool Clock::Cancel(uint64_t Id) {
  for (auto It = mEvents.begin(); It != mEvents.end(); ++It) {
    if (It->first.Id == Id) {
      mEvents.erase(It);
      NoteFirstDeadline();
      return true;
    }
  }
  return false;
}

std::optional<uint64_t> Clock::NextDeadline() const {
  if (mEvents.empty()) {
    return std::nullopt;
  }
  return mNextDeadline;
}

} // namespace Host
