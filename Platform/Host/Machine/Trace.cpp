/** @file
  The machine's trace: ordered events, filters and the text form.
**/
#include <Machine.h>
#include <TraceText.h>
#include <Pi/PiStatusCode.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Host {

const char *TraceKindName(TraceKind Kind) {
  switch (Kind) {
  case TraceKind::Io: return "io";
  case TraceKind::Mmio: return "mmio";
  case TraceKind::Pci: return "pci";
  case TraceKind::Msr: return "msr";
  case TraceKind::Cpuid: return "cpuid";
  case TraceKind::Cr: return "cr";
  case TraceKind::Mem: return "mem";
  case TraceKind::GetSec: return "getsec";
  case TraceKind::StatusCode: return "status";
  case TraceKind::Variable: return "var";
  case TraceKind::Smi: return "smi";
  case TraceKind::BootEnd: return "boot-end";
  case TraceKind::Reset: return "reset";
  case TraceKind::Note: return "note";
  case TraceKind::Count: break;
  }
  return "?";
}

namespace {

// Appends printf-style text: the trace of a cold boot runs to a million lines,
// so a line is formatted once into a buffer rather than built from pieces.
void AppendFormat(std::string &Out, const char *Format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string &Out, const char *Format, ...) {
  char Buffer[128];
  va_list Args;
  va_start(Args, Format);
  const int Length = vsnprintf(Buffer, sizeof Buffer, Format, Args);
  va_end(Args);
  if (Length > 0) Out.append(Buffer, std::min(size_t(Length), sizeof Buffer - 1));
}

}  // namespace

std::string TraceEvent::ToText() const {
  std::string Line;
  AppendTraceText(*this, Line);
  return Line;
}

void AppendTraceText(const TraceEvent &Event, std::string &Out) {
  const auto &[TimeNs, Kind, Write, Unclaimed, Width, Address, Value, Text] = Event;
  (void)TimeNs;
  const char Dir = Write ? 'w' : 'r';
  const char *Arrow = Write ? " <- " : " -> ";
  const int Digits = Width * 2;
  const unsigned long long A = Address, V = Value;
  switch (Kind) {
  case TraceKind::Io:
    AppendFormat(Out, "io.%c%d %04llx%s%0*llx", Dir, Width * 8, A, Arrow, Digits, V);
    break;
  case TraceKind::Mmio:
    AppendFormat(Out, "mmio.%c%d %08llx%s%0*llx", Dir, Width * 8, A, Arrow, Digits, V);
    break;
  case TraceKind::Mem:
    if (Width != 0) {
      AppendFormat(Out, "mem.%c%d %08llx%s%0*llx", Dir, Width * 8, A, Arrow, Digits, V);
    } else {
      AppendFormat(Out, "mem.%c %08llx len %01llx", Dir, A, V);
    }
    break;
  case TraceKind::Pci: {
    const uint64_t Key = Address >> 12;
    AppendFormat(Out, "pci.%c%d %02x:%02x.%x %03x%s%0*llx", Dir, Width * 8, unsigned((Key >> 8) & 0xFF),
                 unsigned((Key >> 3) & 0x1F), unsigned(Key & 7), unsigned(Address & 0xFFF), Arrow, Digits, V);
    break;
  }
  case TraceKind::Msr:
    AppendFormat(Out, "msr.%c %08llx%s%016llx", Dir, A, Arrow, V);
    break;
  case TraceKind::Cr:
    AppendFormat(Out, "cr%llu.%c%s%016llx", A, Dir, Arrow, V);
    break;
  case TraceKind::Cpuid:
    AppendFormat(Out, "cpuid %08llx.%02llx -> ", A, V);
    Out += Text;
    if (Unclaimed) Out += " (unclaimed)";
    return;
  case TraceKind::GetSec:
    Out += "getsec ";
    Out += Text;
    return;
  case TraceKind::StatusCode:
    Out += "status ";
    Out += Text;
    AppendFormat(Out, " 0x%08llx", A);
    if (Value != 0) AppendFormat(Out, " inst %llu", V);
    return;
  case TraceKind::Variable:
  case TraceKind::Smi:
  case TraceKind::BootEnd:
  case TraceKind::Reset:
    Out += TraceKindName(Kind);
    Out += ' ';
    Out += Text;
    return;
  case TraceKind::Note:
    Out += "note ";
    Out += Text;
    return;
  case TraceKind::Count:
    Out += '?';
    return;
  }
  if (Unclaimed) Out += " (unclaimed)";
  if (!Text.empty()) {
    Out += ' ';
    Out += Text;
  }
}

Trace::Trace() : mEnabledMask((1u << uint32_t(TraceKind::Count)) - 1) {}

void Trace::Enable(TraceKind Kind, bool On) {
  if (On) {
    mEnabledMask |= 1u << uint32_t(Kind);
  } else {
    mEnabledMask &= ~(1u << uint32_t(Kind));
  }
}

void Trace::EnableAll(bool On) { mEnabledMask = On ? (1u << uint32_t(TraceKind::Count)) - 1 : 0; }

void Trace::Exclude(TraceKind Kind, uint64_t First, uint64_t Last) {
  // Kept in order of kind and first address, each with the largest last
  // address up to it: a lookup is one binary search (the DRAM engine's
  // millions of register accesses each ask).
  Range R{Kind, First, Last, Last};
  auto Before = [](const Range &A, const Range &B) {
    return A.Kind != B.Kind ? A.Kind < B.Kind : A.First < B.First;
  };
  mExclusions.insert(std::upper_bound(mExclusions.begin(), mExclusions.end(), R, Before), R);
  for (size_t Index = 0; Index < mExclusions.size(); ++Index) {
    Range &Each = mExclusions[Index];
    Each.MaxLast = Each.Last;
    if (Index != 0 && mExclusions[Index - 1].Kind == Each.Kind) Each.MaxLast = std::max(Each.Last, mExclusions[Index - 1].MaxLast);
  }
  mHasExclusions = true;
  for (Stretch &S : mStretches) S = {};
}

void Trace::ClearExclusions() {
  mExclusions.clear();
  mHasExclusions = false;
  for (Stretch &S : mStretches) S = {};
}

bool Trace::Excluded(TraceKind Kind, uint64_t Address) const {
  // The last range of Kind starting at or below Address: some range up to it
  // reaches Address exactly when the largest last address so far does.
  auto After = std::upper_bound(mExclusions.begin(), mExclusions.end(), std::make_pair(Kind, Address),
                                [](const std::pair<TraceKind, uint64_t> &Key, const Range &R) {
                                  return Key.first != R.Kind ? Key.first < R.Kind : Key.second < R.First;
                                });
  // Remember the stretch around Address that answers the same: the range that
  // excludes it, or the gap between the ranges before and after it.
  const bool Before = After != mExclusions.begin() && std::prev(After)->Kind == Kind;
  Stretch &S = mStretches[mStretchNext];
  mStretchNext = (mStretchNext + 1) % std::size(mStretches);
  S.Kind = Kind;
  if (Before && Address <= std::prev(After)->MaxLast) {
    // The range starting last at or below Address may not be the one that
    // reaches it; the stretch is then only Address itself.
    const Range &R = *std::prev(After);
    S.First = Address <= R.Last ? R.First : Address;
    S.Last = Address <= R.Last ? R.Last : Address;
    S.Excluded = true;
    return true;
  }
  S.First = Before ? std::prev(After)->MaxLast + 1 : 0;
  S.Last = After != mExclusions.end() && After->Kind == Kind ? After->First - 1 : ~0ull;
  S.Excluded = false;
  return false;
}

void Trace::SettlePending() const {
  for (const Pending &P : mPending) {
    mEvents.push_back(TraceEvent{P.TimeNs, TraceKind::Mmio, P.Write, false, P.Width, P.Address, P.Value, {}});
  }
  mPending.clear();
}

void Trace::Record(TraceEvent Event) {
  if (!Wants(Event.Kind, Event.Address)) {
    return;
  }
  Settle();
  // A loop's runs are surrounded by claimed register accesses only; anything
  // else is the firmware moving on.
  if (mLoop.Name != nullptr && (Event.Kind != TraceKind::Mmio || Event.Unclaimed)) {
    CloseLoop();
  }
  if (mEvents.size() >= mCap) {
    if (!mSpill) {
      mDropped++;
      return;
    }
    Spill();
  }
  Event.TimeNs = mNow != nullptr ? *mNow : 0;
  mEvents.push_back(std::move(Event));
}

void Trace::Spill() {
  if (!mSpill) return;
  CloseLoop();
  mSpill(mEvents);
  mSpilled += mEvents.size();
  mEvents.clear();
}

void Trace::Clear() {
  mEvents.clear();
  mPending.clear();
  mDropped = 0;
  mLoop = {};
}

void Trace::SetFoldLoops(bool On) {
  if (!On) CloseLoop();
  mFold = On;
}

void Trace::LoopRun(const char *Loop) {
  if (!mFold) return;
  if (mLoop.Name != nullptr && std::strcmp(mLoop.Name, Loop) != 0) CloseLoop();
  if (mLoop.Name == nullptr) {
    mLoop = {};
    mLoop.Name = Loop;
    mLoop.FirstNs = mNow != nullptr ? *mNow : 0;
    mLoop.Tail = mEvents.size();
  }
  // What came since the previous run is one more round of the loop.
  for (size_t Index = mLoop.Tail; Index < mEvents.size(); ++Index) {
    (mEvents[Index].Write ? mLoop.Writes : mLoop.Reads)++;
  }
  for (const Pending &P : mPending) (P.Write ? mLoop.Writes : mLoop.Reads)++;
  mEvents.resize(mLoop.Tail);
  mPending.clear();
  mLoop.Runs++;
}

void Trace::CloseLoop() {
  if (mLoop.Name == nullptr) return;
  Settle();
  TraceEvent Note;
  Note.Kind = TraceKind::Note;
  Note.TimeNs = mLoop.FirstNs;
  Note.Text = std::string(mLoop.Name) + ": " + std::to_string(mLoop.Runs) + (mLoop.Runs == 1 ? " run" : " runs");
  if (mLoop.Reads + mLoop.Writes != 0) {
    Note.Text += ", the " + std::to_string(mLoop.Reads) + " reads and " + std::to_string(mLoop.Writes) +
                 " writes between them folded";
  }
  const size_t At = std::min(mLoop.Tail, mEvents.size());
  mLoop = {};
  mEvents.insert(mEvents.begin() + std::ptrdiff_t(At), std::move(Note));
}

std::string Trace::ToText(bool WithTime) const {
  Settle();
  std::string Out;
  Out.reserve(mEvents.size() * 40);
  for (const TraceEvent &E : mEvents) {
    if (WithTime) {
      Out += std::to_string(E.TimeNs) + " ";
    }
    AppendTraceText(E, Out);
    Out += '\n';
  }
  if (mDropped != 0) {
    Out += "dropped " + std::to_string(mDropped) + "\n";
  }
  return Out;
}

std::vector<TraceEvent> Trace::Select(std::initializer_list<TraceKind> Kinds) const {
  Settle();
  std::vector<TraceEvent> Out;
  for (const TraceEvent &E : mEvents) {
    for (TraceKind K : Kinds) {
      if (E.Kind == K) {
        Out.push_back(E);
        break;
      }
    }
  }
  return Out;
}

} // namespace Host
