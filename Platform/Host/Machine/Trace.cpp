/** @file
  The machine's trace: ordered events, filters and the text form.
**/
#include <Machine.h>
#include <Pi/PiStatusCode.h>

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

static std::string Hex(uint64_t Value, int Digits) {
  char Buffer[32];
  snprintf(Buffer, sizeof Buffer, "%0*llx", Digits, (unsigned long long)Value);
  return Buffer;
}

std::string TraceEvent::ToText() const {
  std::string Line;
  const char *Dir = Write ? "w" : "r";
  const char *Arrow = Write ? " <- " : " -> ";
  switch (Kind) {
  case TraceKind::Io:
    Line = std::string("io.") + Dir + std::to_string(Width * 8) + " " + Hex(Address, 4) + Arrow +
           Hex(Value, Width * 2);
    break;
  case TraceKind::Mmio:
    Line = std::string("mmio.") + Dir + std::to_string(Width * 8) + " " + Hex(Address, 8) + Arrow +
           Hex(Value, Width * 2);
    break;
  case TraceKind::Mem:
    if (Width != 0) {
      Line = std::string("mem.") + Dir + std::to_string(Width * 8) + " " + Hex(Address, 8) + Arrow +
             Hex(Value, Width * 2);
    } else {
      Line = std::string("mem.") + Dir + " " + Hex(Address, 8) + " len " + Hex(Value, 1);
    }
    break;
  case TraceKind::Pci: {
    uint64_t Key = Address >> 12;
    char Bdf[32];
    snprintf(Bdf, sizeof Bdf, "%02x:%02x.%x %03x", unsigned((Key >> 8) & 0xFF), unsigned((Key >> 3) & 0x1F),
             unsigned(Key & 7), unsigned(Address & 0xFFF));
    Line = std::string("pci.") + Dir + std::to_string(Width * 8) + " " + Bdf + Arrow + Hex(Value, Width * 2);
    break;
  }
  case TraceKind::Msr:
    Line = std::string("msr.") + Dir + " " + Hex(Address, 8) + Arrow + Hex(Value, 16);
    break;
  case TraceKind::Cr:
    Line = std::string("cr") + std::to_string(Address) + "." + Dir + Arrow + Hex(Value, 16);
    break;
  case TraceKind::Cpuid:
    Line = "cpuid " + Hex(Address, 8) + "." + Hex(Value, 2) + " -> " + Text;
    return Unclaimed ? Line + " (unclaimed)" : Line;
  case TraceKind::GetSec:
    Line = "getsec " + Text;
    return Line;
  case TraceKind::StatusCode: {
    Line = "status " + Text + " 0x" + Hex(Address, 8);
    if (Value != 0) {
      Line += " inst " + std::to_string(Value);
    }
    return Line;
  }
  case TraceKind::Variable:
  case TraceKind::Smi:
  case TraceKind::BootEnd:
  case TraceKind::Reset:
    return std::string(TraceKindName(Kind)) + " " + Text;
  case TraceKind::Note:
    return "note " + Text;
  case TraceKind::Count:
    return "?";
  }
  if (Unclaimed) {
    Line += " (unclaimed)";
  }
  if (!Text.empty()) {
    Line += " " + Text;
  }
  return Line;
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
  for (const TraceEvent &E : mEvents) {
    if (WithTime) {
      Out += std::to_string(E.TimeNs) + " ";
    }
    Out += E.ToText();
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
