/** @file
  The machine's trace: ordered events, filters and the text form.
**/
#include <Machine.h>
#include <TraceText.h>
#include <Pi/PiStatusCode.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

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
  mExclusions.push_back({Kind, First, Last});
  mHasExclusions = true;
}

void Trace::ClearExclusions() {
  mExclusions.clear();
  mHasExclusions = false;
}

bool Trace::Excluded(TraceKind Kind, uint64_t Address) const {
  for (const Range &R : mExclusions) {
    if (R.Kind == Kind && Address >= R.First && Address <= R.Last) {
      return true;
    }
  }
  return false;
}

void Trace::Record(TraceEvent Event) {
  if (!Wants(Event.Kind, Event.Address)) {
    return;
  }
  if (mEvents.size() >= mCap) {
    mDropped++;
    return;
  }
  Event.TimeNs = mNow != nullptr ? *mNow : 0;
  mEvents.push_back(std::move(Event));
}

void Trace::Clear() {
  mEvents.clear();
  mDropped = 0;
}

std::string Trace::ToText(bool WithTime) const {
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
