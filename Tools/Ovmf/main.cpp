// qx-ovmf: the user interface's images on OVMF in QEMU (Tools/qx ovmf).
//
//   qx-ovmf [--firmware-images DIR] [--font FILE] [--simulator QXSIM --simulator-images DIR]
//           [--source DIR] [--out DIR] [--compare-only] [SCENARIO...]
//
// The defaults are the build's: the firmware build's images, the glyph font
// the simulator builds in, the simulator and its images, the source tree,
// out/ovmf; every scenario when none is named.
// Per scenario: runs the scenario's input script in the simulator
// (OUT/sim/SCENARIO/NAME.png), writes its ESP, deletes the scenario's
// captures of an earlier run from OUT, boots OVMF from it with the UEFI
// shell, plays the same script (each capture waits, bounded, until OVMF's
// screen shows what the capture must, so a slow machine keeps in step) and
// writes each capture as OUT/NAME.png; then prints the differing pixels of
// each capture the script names (OUT/diff/NAME.png shows them in green).
// A capture not taken, or one that is not what its scenario's rule allows
// (the simulator's pixels unless the scenario explains a difference), is a
// failure line and makes the exit status 1. The images scenario prints
// what the shell said of each image it loaded or started; every scenario
// prints the PCD probe's lines and what the system's libraries said on the
// debug console. --compare-only compares the captures a run left in OUT
// again, booting nothing.
#include "OvmfSession.h"
#include "Scenarios.h"

#include <Console.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Options {
  std::filesystem::path FirmwareImages = QX_FIRMWARE_IMAGE_DIR, Font = QX_OVMF_GLYPH_FONT, Simulator = QX_SIMULATOR,
                        SimulatorImages = QX_SIMULATOR_IMAGES, Source = QX_SOURCE_DIR, Out = "out/ovmf";
  std::vector<std::string> Scenarios;
  bool CompareOnly = false;  // the captures of an earlier run, compared again
};

// --help answers on stdout with status 0; a bad command line on stderr with 2.
[[noreturn]] void Usage(int Status = 2) {
  std::ostream &Out = Status == 0 ? std::cout : std::cerr;
  Out << "usage: qx-ovmf [--firmware-images DIR] [--font FILE] [--simulator QXSIM --simulator-images DIR]\n"
         "               [--source DIR] [--out DIR] [--compare-only] [SCENARIO...]\n"
         "Boots OVMF in QEMU with the system's images from its ESP, plays each scenario's input\n"
         "script, captures its screens and compares them with the simulator's (run first, same script).\n"
         "  --firmware-images DIR   the firmware face's .efi images (default: the build's)\n"
         "  --font FILE             the glyph font the OVMF platform fixture serves (default: the build's)\n"
         "  --simulator QXSIM       the simulator that draws the screens to compare with, and\n"
         "  --simulator-images DIR  its images folder (defaults: the host build's)\n"
         "  --source DIR            the source tree the scenarios' scripts and checked captures are read\n"
         "                          from\n"
         "  --out DIR               where captures go: DIR/NAME.png (OVMF), DIR/sim/SCENARIO/ (the\n"
         "                          simulator), DIR/diff/NAME.png (the differing pixels); default out/ovmf\n"
         "  --compare-only          compare the captures an earlier run left in DIR again, booting nothing\n"
         "Exit status 1 when a capture fails its comparison or a run fails.\n"
         "scenarios (default: all):";
  for (const auto &S : Ovmf::Scenarios()) Out << " " << S.Name;
  Out << "\n";
  std::exit(Status);
}

Options Parse(int Argc, char **Argv) {
  Options O;
  for (int K = 1; K < Argc; ++K) {
    const std::string A = Argv[K];
    auto Next = [&]() -> std::string {
      if (K + 1 >= Argc) Usage();
      return Argv[++K];
    };
    if (A == "--firmware-images") O.FirmwareImages = Next();
    else if (A == "--font") O.Font = Next();
    else if (A == "--simulator") O.Simulator = Next();
    else if (A == "--simulator-images") O.SimulatorImages = Next();
    else if (A == "--source") O.Source = Next();
    else if (A == "--out") O.Out = Next();
    else if (A == "--compare-only") O.CompareOnly = true;
    else if (A == "--help" || A == "-h") Usage(0);
    else if (!A.empty() && A[0] == '-') Usage();
    else O.Scenarios.push_back(A);
  }
  if (O.FirmwareImages.empty() || O.Font.empty()) Usage();
  if (O.Out.is_relative()) O.Out = std::filesystem::absolute(O.Out);
  if (O.Scenarios.empty())
    for (const auto &S : Ovmf::Scenarios()) O.Scenarios.push_back(S.Name);
  for (const std::string &Name : O.Scenarios)
    if (Ovmf::FindScenario(Name) == nullptr) {
      std::cerr << "qx-ovmf: unknown scenario " << Name << "\n";
      Usage();
    }
  return O;
}

// Runs qxsim for the scenario's screens; false when it failed.
bool RunSimulator(const Options &O, const Ovmf::Scenario &S, const std::filesystem::path &Out) {
  std::filesystem::create_directories(Out);
  std::vector<std::string> Args = {O.Simulator.string(), "--images", O.SimulatorImages.string(), "--out",
                                   Out.string()};
  Args.insert(Args.end(), S.SimulatorArgs.begin(), S.SimulatorArgs.end());
  // The child must not write what this process has buffered a second time.
  std::cout << std::flush;
  std::fflush(stdout);
  const pid_t Pid = ::fork();
  if (Pid < 0) return false;
  if (Pid == 0) {
    if (::chdir(O.Source.c_str()) != 0) _exit(127);
    std::freopen((Out / "simulator.log").c_str(), "w", stdout);
    std::vector<char *> Argv;
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    _exit(127);
  }
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// The shell's lines that say something of the run (what a load or a start
// returned, the PCD probe's lines), without its colour escapes.
void PrintShellLines(const std::string &Serial, bool Images) {
  const std::string Plain = std::regex_replace(Serial, std::regex("\x1b\\[[0-9;=]*[A-Za-z]"), "");
  std::istringstream In(Plain);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const bool About = Line.rfind("PCD probe:", 0) == 0 ||
                       (Images && (Line.find("Image '") != std::string::npos || Line.find(" returned 0x") != std::string::npos));
    if (About) std::cout << "  " << Line << "\n";
  }
}

// What the system's libraries said on the debug console (OVMF's own lines left out).
void PrintDebugConsole(const std::string &Text) {
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("PcdLib:", 0) == 0) std::cout << "  debug console: " << Line << "\n";
}

// The table of the scenario's captures; false when one fails (a failure line each).
bool PrintComparison(const Options &O, const Ovmf::Scenario &S, const std::vector<std::string> &Named,
                     const std::filesystem::path &SimOut) {
  std::printf("  %-28s %10s %10s  %s\n", "capture", "differing", "compared", "where");
  const auto Rows = Ovmf::CompareScenario(S, Named, O.Source, SimOut, O.Out, O.Out / "diff");
  bool Ok = true;
  for (const auto &Row : Rows) {
    if (Row.Compared) {
      const auto &R = Row.Result;
      std::printf("  %-28s %10llu %10llu  %s\n", Row.Capture.c_str(), (unsigned long long)R.Differing,
                  (unsigned long long)R.Compared,
                  R.Differing == 0 ? "-"
                                   : (std::to_string(R.Left) + "," + std::to_string(R.Top) + "-" +
                                      std::to_string(R.Right) + "," + std::to_string(R.Bottom))
                                         .c_str());
    } else if (Row.Failure.empty()) {
      std::printf("  %-28s %10s %10s  (not comparable)\n", Row.Capture.c_str(), "-", "-");
    }
    if (!Row.Note.empty() && Row.Failure.empty()) std::printf("      known: %s\n", Row.Note.c_str());
    if (!Row.Failure.empty()) {
      Ok = false;
      std::printf("  FAILED %s: %s\n", Row.Capture.c_str(), Row.Failure.c_str());
    }
  }
  return Ok;
}

// The capture names of a script, in order.
std::vector<std::string> ScriptCaptures(const std::filesystem::path &Script) {
  std::ifstream In(Script);
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<std::string> Names;
  for (const auto &Step : Host::ParseInputScript(Text).Steps)
    if (Step.What == Host::InputScriptStep::Kind::Capture) Names.push_back(Step.Name);
  return Names;
}

}  // namespace

int main(int Argc, char **Argv) {
  const Options O = Parse(Argc, Argv);
  bool AllOk = true;
  try {
    for (const auto &Name : O.Scenarios) {
      const Ovmf::Scenario *S = Ovmf::FindScenario(Name);
      if (S == nullptr) Usage();
      if (O.CompareOnly) {
        if (S->Script.empty()) continue;
        std::cout << "ovmf: " << S->Name << "\n";
        AllOk = PrintComparison(O, *S, ScriptCaptures(O.Source / S->Script), O.Out / "sim" / S->Name) && AllOk;
        continue;
      }
      // The simulator first: its captures are what OVMF's screen is waited for.
      const auto SimOut = O.Out / "sim" / S->Name;
      const bool Compare = !O.Simulator.empty() && !S->SimulatorArgs.empty() && !S->Script.empty();
      if (Compare) {
        std::filesystem::remove_all(SimOut);
        if (!RunSimulator(O, *S, SimOut)) {
          AllOk = false;
          std::cout << "ovmf: " << S->Name << "\n  the simulator failed (" << (SimOut / "simulator.log").string()
                    << ")\n";
          continue;
        }
      }
      const auto Work = O.Out / "work" / S->Name;
      Ovmf::WriteEsp(*S, O.FirmwareImages, O.Font, Work / "esp");
      Ovmf::SessionConfig C;
      C.Esp = Work / "esp";
      C.Work = Work;
      C.Out = O.Out;
      C.DoneMarker = Ovmf::kDoneMarker;
      C.EndsInReset = S->EndsInReset;
      C.Matches = [S, &O](const std::string &Capture, const Ovmf::Picture &Want, const Ovmf::Picture &Got) {
        return Ovmf::Matches(*S, O.Source, Capture, Want, Got);
      };
      if (!S->Script.empty()) C.Script = O.Source / S->Script;
      if (Compare) C.Expected = SimOut;
      std::cout << "ovmf: " << S->Name << "\n" << std::flush;
      const Ovmf::SessionResult R = Ovmf::RunSession(C);
      if (!R.Ok) {
        AllOk = false;
        const std::string Tail = R.Serial.size() > 2000 ? R.Serial.substr(R.Serial.size() - 2000) : R.Serial;
        std::cout << "  FAILED: " << R.Failure << "\n  serial log ends:\n" << Tail << "\n";
        continue;
      }
      PrintShellLines(R.Serial, S->Script.empty());
      PrintDebugConsole(R.DebugConsole);
      if (R.Serial.find("PCD probe: FAILED") != std::string::npos) {
        AllOk = false;
        std::cout << "  FAILED: the PCD probe\n";
      }
      if (!Compare) continue;
      // Every capture the script names, taken or not.
      AllOk = PrintComparison(O, *S, ScriptCaptures(C.Script), SimOut) && AllOk;
    }
  } catch (const std::exception &E) {
    std::cerr << "qx-ovmf: " << E.what() << "\n";
    return 1;
  }
  return AllOk ? 0 : 1;
}
