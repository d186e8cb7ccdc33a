/** @file
  The summary text of a run: the board, every boot's phases, post codes and
  what its subsystems reported, and the unclaimed accesses.
**/
#include "Simulator.h"

#include "SummaryFormat.h"

#include <climits>
#include <cstdio>
#include <sstream>

namespace Host {

namespace {

std::string EndText(const BootEndRecord &End) {
  if (End.Kind == BootEndKind::None) return "end of PEI (hand-off)";
  std::string Text = BootEndName(End.Kind);
  if (!End.Reason.empty()) Text += " (" + End.Reason + ")";
  return Text;
}

// A boot that ended before PEI handed off (to DXE or to the resumed operating system).
bool StoppedInPei(const BootSummary &Boot) { return !Boot.DxeRan && Boot.Resume.empty(); }

// A boot the firmware stopped before PEI handed off (a dead loop or a halt):
// the last error code PEI reported and the post code left on the port, which
// is all a user without a debug console sees of why.
void PrintPeiStop(std::ostream &Out, const BootSummary &Boot) {
  if (Boot.End.Kind != BootEndKind::Hang && Boot.End.Kind != BootEndKind::Halt) return;
  if (!StoppedInPei(Boot)) return;
  Out << "  stopped in PEI: " << (Boot.PeiWithoutMemory ? "no permanent memory installed, " : "")
      << (Boot.PeiErrorCodes.empty() ? std::string("no error code reported") : "error code " + Boot.PeiErrorCodes.back())
      << ", post code " << (Boot.PostCodes.empty() ? std::string("none") : Boot.PostCodes.back()) << "\n";
}

}  // namespace

std::string StuckEnd(const SimulatorResult &Result) {
  if (Result.Boots.empty()) return {};
  const BootSummary &Last = Result.Boots.back();
  const BootEndKind Kind = Last.End.Kind;
  if (Kind != BootEndKind::Hang && Kind != BootEndKind::Halt && Kind != BootEndKind::Fault) return {};
  return "boot " + std::to_string(Last.Number) + " stuck" + (StoppedInPei(Last) ? " in PEI" : "") +
         (Last.PeiWithoutMemory ? " with no permanent memory installed" : "") + ": " + EndText(Last.End);
}

std::string UnclaimedText(const SimulatorResult &Result) {
  std::string Text;
  for (const BootSummary &Boot : Result.Boots) {
    Text += "== boot " + std::to_string(Boot.Number) + ": " + std::to_string(Boot.Unclaimed.Total) + " unclaimed, " +
            std::to_string(Boot.Unclaimed.Unexpected) + " unexpected ==\n";
    for (const std::string &Line : Boot.Unclaimed.Lines) Text += Line + "\n";
  }
  return Text;
}

std::vector<std::string> BootSummary::Section(const std::string &Name) const {
  std::vector<std::string> Lines;
  for (const ReportedSection &Reported : Sections) {
    if (Reported.Name != Name) continue;
    std::istringstream In(Reported.Text);
    std::string Line;
    while (std::getline(In, Line)) {
      // The section's lines stand four columns in, its heading two: what
      // follows the heading's colon on its line is a line of the section.
      if (Line.rfind("    ", 0) == 0) {
        Lines.push_back(Line.substr(4));
      } else if (Line.rfind("  ", 0) != 0) {
        Lines.push_back(Line);
      } else if (const size_t Colon = Line.find(": "); Colon != std::string::npos) {
        Lines.push_back(Line.substr(Colon + 2));
      }
    }
  }
  return Lines;
}

size_t UnclaimedTotal(const SimulatorResult &Result, bool UnexpectedOnly) {
  size_t Total = 0;
  for (const BootSummary &Boot : Result.Boots) Total += UnexpectedOnly ? Boot.Unclaimed.Unexpected : Boot.Unclaimed.Total;
  return Total;
}

namespace {

// The board's devices as one line: DIMM slots by SPD address, the endpoints, the EC.
std::string DevicesText(const BoardDescription &Board) {
  std::ostringstream Out;
  Out << "dimms";
  for (const auto &[Address, Image] : Board.Memory.Models.Dimms) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), " 0x%02X", Address);
    Out << Text;
  }
  if (!Board.Memory.Models.MemoryDown.empty()) {
    Out << "; memory-down slots";
    for (const auto &[Slot, Image] : Board.Memory.Models.MemoryDown) Out << " " << unsigned(Slot);
  }
  for (const PciEndpoint &E : Board.Devices.Pci) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "; %s %02x:%02x.%x %04x:%04x", E.Name.c_str(), E.Function.Bus,
                  E.Function.Device, E.Function.Function, E.VendorId, E.DeviceId);
    Out << Text;
  }
  if (Board.Devices.EcSio) Out << "; ec-sio";
  return Out.str();
}

// "\n  <Title>: A (unmet: gX AND gY); B (unmet: ...)" when any module never ran.
void PrintNotDispatched(std::ostream &Out, const char *Title, const std::vector<NotDispatched> &List) {
  if (List.empty()) return;
  Out << "\n  " << Title << ":";
  for (size_t Index = 0; Index < List.size(); ++Index) {
    Out << (Index == 0 ? " " : "; ") << List[Index].Name << " (unmet: " << List[Index].Unmet << ")";
  }
}

// What became of the input script's lines in this boot (only where it had one,
// or where lines are left): those never played or never read, by line.
void PrintScript(std::ostream &Out, const BootSummary &Boot) {
  if (!Boot.ScriptPlayed && Boot.ScriptLeft.empty()) return;
  if (Boot.ScriptLeft.empty()) {
    Out << "  script: every line played and read\n";
    return;
  }
  Out << "  script: " << Boot.ScriptLeft.size() << (Boot.ScriptLeft.size() == 1 ? " line" : " lines")
      << " not played or not read\n";
  for (const BootSummary::ScriptLine &Left : Boot.ScriptLeft) Out << "    line " << Left.Line << ": " << Left.Text << "\n";
}

// The sections the board's models and the platform's stand-ins reported with
// order keys in [From, To).
void PrintSections(std::ostream &Out, const BootSummary &Boot, unsigned From, unsigned To) {
  for (const ReportedSection &Section : Boot.Sections)
    if (Section.Order >= From && Section.Order < To) Out << Section.Text;
}
}  // namespace

std::string SummaryText(const SimulatorOptions &Options, const SimulatorResult &Result) {
  std::ostringstream Out;
  const BoardDescription *Board = Options.Description ? &*Options.Description : FindBoard(Options.Board);
  Out << "board: " << (Board != nullptr ? Board->Name : Options.Board) << "\n";
  if (Board != nullptr) Out << "devices: " << DevicesText(*Board) << "\n";
  Out << "images: " << Options.Images.string() << "\n";
  Out << "boots: " << Result.Boots.size() << "\n";
  for (const std::string &Problem : Result.Problems) Out << "problem: " << Problem << "\n";
  for (const BootSummary &Boot : Result.Boots) {
    Out << "\nboot " << Boot.Number << ": " << (Boot.S3Resume ? "s3 resume, " : "")
        << (Boot.End.Kind == BootEndKind::None && Boot.DxeRan ? "end of DXE (" + Boot.BdsOutcome + ")"
            : Boot.End.Kind == BootEndKind::None && !Boot.Resume.empty() ? std::string("operating system running")
                                                                           : EndText(Boot.End))
        << "\n";
    PrintPeiStop(Out, Boot);
    Out << "  dispatched:";
    for (const auto &Record : Boot.Dispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    PrintNotDispatched(Out, "not dispatched", Boot.PeiNotDispatched);
    Out << "\n  post codes:";
    for (const std::string &Code : Boot.PostCodes) Out << " " << Code;
    Out << "\n  ppis:\n";
    for (const std::string &Ppi : Boot.Ppis) Out << "    " << Ppi << "\n";
    Out << "  hobs:\n";
    for (const std::string &Hob : Boot.Hobs) Out << "    " << Hob << "\n";
    PrintSections(Out, Boot, 0, SummaryOrder::kDxePhase);
    Out << "  unclaimed accesses: " << Boot.Unclaimed.Total << " (" << Boot.Unclaimed.Unexpected
        << " not on the board's absent list; " << kUnclaimedList << ")\n";
    Out << "  rule violations: " << Boot.RuleViolations.size() << "\n";
    for (const std::string &Text : Boot.RuleViolations) Out << "    " << Text << "\n";
    auto PrintOs = [&] {
      if (Boot.OsPhase.empty()) return;
      Out << "  os phase:\n";
      for (const std::string &Line : Boot.OsPhase) Out << "    " << Line << "\n";
    };
    if (Boot.S3Resume) {
      Out << "  s3 resume:\n";
      for (const std::string &Line : Boot.Resume) Out << "    " << Line << "\n";
      PrintSections(Out, Boot, SummaryOrder::kSmmCpus, SummaryOrder::kSmmCpus + 1);
      Out << "  smm status codes since the resume: " << Boot.StatusCodes.size() << "\n";
      for (const std::string &Code : Boot.StatusCodes) Out << "    " << Code << "\n";
      PrintOs();
    }
    if (!Boot.DxeRan) {
      PrintScript(Out, Boot);
      continue;
    }
    Out << "  dxe dispatched:";
    for (const auto &Record : Boot.DxeDispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    PrintNotDispatched(Out, "dxe not dispatched", Boot.DxeNotDispatched);
    Out << "\n  smm dispatched:";
    for (const auto &Record : Boot.SmmDispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    PrintNotDispatched(Out, "smm not dispatched", Boot.SmmNotDispatched);
    Out << "\n  root smi handlers: " << Boot.RootSmiHandlers << "\n";
    PrintSections(Out, Boot, SummaryOrder::kDxePhase, SummaryOrder::kProtocols);
    Out << "  protocols:\n";
    for (const std::string &Protocol : Boot.Protocols) Out << "    " << Protocol << "\n";
    Out << "  status codes: " << Boot.StatusCodes.size() << "\n";
    for (const std::string &Code : Boot.StatusCodes) Out << "    " << Code << "\n";
    Out << "  bds: "
        << (!Boot.BdsOutcome.empty() ? Boot.BdsOutcome
            : !Boot.BdsStop.empty()  ? "did not return: " + Boot.BdsStop
                                     : std::string("not reached"))
        << "\n";
    PrintSections(Out, Boot, SummaryOrder::kProtocols, UINT_MAX);
    Out << "  screens:";
    for (const std::string &Capture : Boot.Captures) Out << " [" << Capture << "]";
    Out << "\n";
    PrintScript(Out, Boot);
    PrintOs();
    if (!Boot.Fixtures.empty()) Out << "  fixtures:\n";
    for (const std::string &Line : Boot.Fixtures) Out << "    " << Line << "\n";
    Out << "  smbios:";
    if (!Boot.SmbiosDump.empty()) Out << " (dump for `dmidecode --from-dump`: " << kSmbiosDump << ")";
    Out << "\n" << Boot.Smbios;
  }
  return Out.str();
}

}  // namespace Host
