/** @file
  The machine's trace: ordered events, filters and the text form.
**/
#include <Machine.h>
#include <TraceText.h>
#include <Pi/PiStatusCode.h>

#include <algorithm>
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

// One line of the trace, built in place: a cold boot's trace runs to a
// million lines, so the digits are written by hand rather than by printf.
// A line stops at 127 characters, as the printf-formatted lines before it did.
class TraceLine {
public:
  void Char(char C) {
    if (mLength < kMax) mText[mLength++] = C;
  }
  void Text(const char *S) {
    while (*S != '\0') Char(*S++);
  }
  // Lower-case hex, at least MinDigits digits (and at least one).
  void Hex(uint64_t Value, int MinDigits) {
    int Digits = 1;
    while (Digits < 16 && (Value >> (4 * Digits)) != 0) ++Digits;
    for (int Pad = MinDigits - Digits; Pad > 0; --Pad) Char('0');
    for (int Shift = 4 * (Digits - 1); Shift >= 0; Shift -= 4) Char("0123456789abcdef"[(Value >> Shift) & 0xF]);
  }
  void Decimal(uint64_t Value) {
    char Digits[20];
    int Count = 0;
    do {
      Digits[Count++] = char('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) Char(Digits[--Count]);
  }
  void AppendTo(std::string &Out) const { Out.append(mText, mLength); }

private:
  static constexpr size_t kMax = 127;
  char mText[kMax];
  size_t mLength = 0;
};

// "io.w8", "mmio.r32": the kind, the direction and the width in bits.
void AccessName(TraceLine &L, const char *Kind, char Dir, uint32_t Width) {
  L.Text(Kind);
  L.Char('.');
  L.Char(Dir);
  L.Decimal(Width * 8);
  L.Char(' ');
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
  int ValueDigits = Width * 2;
  TraceLine L;
  switch (Kind) {
  case TraceKind::Io:
    AccessName(L, "io", Dir, Width);
    L.Hex(Address, 4);
    break;
  case TraceKind::Mmio:
    AccessName(L, "mmio", Dir, Width);
    L.Hex(Address, 8);
    break;
  case TraceKind::Mem:
    if (Width != 0) {
      AccessName(L, "mem", Dir, Width);
      L.Hex(Address, 8);
      break;
    }
    L.Text("mem.");
    L.Char(Dir);
    L.Char(' ');
    L.Hex(Address, 8);
    L.Text(" len ");
    L.Hex(Value, 1);
    ValueDigits = -1;   // a length in place of the value
    break;
  case TraceKind::Pci: {
    const uint64_t Key = Address >> 12;
    AccessName(L, "pci", Dir, Width);
    L.Hex((Key >> 8) & 0xFF, 2);
    L.Char(':');
    L.Hex((Key >> 3) & 0x1F, 2);
    L.Char('.');
    L.Hex(Key & 7, 1);
    L.Char(' ');
    L.Hex(Address & 0xFFF, 3);
    break;
  }
  case TraceKind::Msr:
    L.Text("msr.");
    L.Char(Dir);
    L.Char(' ');
    L.Hex(Address, 8);
    ValueDigits = 16;
    break;
  case TraceKind::Cr:
    L.Text("cr");
    L.Decimal(Address);
    L.Char('.');
    L.Char(Dir);
    ValueDigits = 16;
    break;
  case TraceKind::Cpuid:
    L.Text("cpuid ");
    L.Hex(Address, 8);
    L.Char('.');
    L.Hex(Value, 2);
    L.Text(" -> ");
    L.AppendTo(Out);
    Out += Text;
    if (Unclaimed) Out += " (unclaimed)";
    return;
  case TraceKind::GetSec:
    Out += "getsec ";
    Out += Text;
    return;
  case TraceKind::StatusCode: {
    Out += "status ";
    Out += Text;
    TraceLine Code;
    Code.Text(" 0x");
    Code.Hex(Address, 8);
    Code.AppendTo(Out);
    if (Value != 0) {
      TraceLine Instance;
      Instance.Text(" inst ");
      Instance.Decimal(Value);
      Instance.AppendTo(Out);
    }
    return;
  }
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
  // A register access: the value as wide as the access (an MSR's or control
  // register's always in full).
  if (ValueDigits >= 0) {
    L.Text(Arrow);
    L.Hex(Value, ValueDigits);
  }
  L.AppendTo(Out);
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
  ForgetStretches();
}

void Trace::ClearExclusions() {
  mExclusions.clear();
  mHasExclusions = false;
  ForgetStretches();
}

void Trace::ForgetStretches() {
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
  Stretch &S = mStretches[StretchSlot(Kind, Address)];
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
