/** @file
  The simulator command as a library: builds the machine from a board
  profile, boots the PEI images of a folder, follows resets and writes the
  trace and a summary. The DXE phase has the board's consoles (Graphics
  Output, text, keyboards, pointers) and the platform's glyph font; an input
  script feeds them and captures screens as PNG and text.
**/
#pragma once
#include <Boards/Board.h>
#include <Console.h>
#include <DxeCore.h>
#include <Image.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Reporters.h>
#include <Services/ChipsetStandIns.h>
#include <Services/PostErrorStandIns.h>
#include <Services/SmmCpuPolicyStandIns.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Host {

// An option value the simulator does not know (a board, fault or language
// name), or options it cannot use together: a usage error, where a refused
// run (a file or folder that cannot be used) is any other runtime_error.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The trace's cap without --full-trace.
constexpr size_t kTraceCap = 4'000'000;

struct SimulatorOptions {
  std::filesystem::path Images;
  // A known board (Platform/Host/Boards) by name...
  std::string Board = "default";
  // ... or this description (a test's own board); Board is then only its name in the summary.
  std::optional<BoardDescription> Description;
  std::optional<std::filesystem::path> State;  // loaded when present, saved at the end
  std::filesystem::path Out = "out";
  unsigned MaxBoots = 4;
  // After PEI hands off: the DXE phase (DXE and SMM images, EndOfDxe,
  // SmmReadyToLock, the boot-device-selection stand-in).
  bool RunDxe = true;
  // The trace keeps every access: the register traffic between the runs of a
  // repeated test-engine loop is otherwise folded into one note (Trace::SetFoldLoops).
  bool FullTrace = false;
  // Trace events a boot keeps in memory: without FullTrace the ones past it
  // are dropped and counted (BootSummary::TraceDropped, a note in the trace);
  // with it the trace goes to its file whenever this many (at most a million)
  // are waiting, so nothing is dropped.
  size_t TraceCap = kTraceCap;
  // Images whose names start with "QxTest" (the test fixtures) run only when asked.
  bool WithTestFixtures = false;
  // With WithTestFixtures: only these fixtures (by name) run; empty: all of them.
  std::vector<std::string> TestFixtures;
  // The board's silicon models (hub, processor, TXT/TPM, the hub's SMI sources);
  // off, the system's PEIMs meet an empty bus, as a test of the platform alone wants.
  bool BoardModels = true;
  // Runs once the machine is built and its state loaded (tests script the
  // machine here); PCDs it defines are what every boot starts from.
  std::function<void(Machine &)> Prepare;
  // Input script (format at ParseInputScript in Console.h), played in the DXE
  // phase of every boot with its times counted from the start of that phase;
  // "capture NAME" writes Out/NAME.png and Out/NAME.txt. The machine idles
  // after the boot-device-selection step until the script's last command.
  // Its "os" lines are the operating-system phase after that (OsPhase.h):
  // boot services exited, then I/O, SMIs and sleep states, with S3 resumes.
  std::optional<std::filesystem::path> Input;
  // The DXE phase's consoles; nullopt: the board's (ConsoleForBoard).
  std::optional<ConsoleConfig> Consoles;
  // Serial-over-LAN is active: the consoles have no Graphics Output (unless
  // Consoles says otherwise) and the board's engine enables its SOL function
  // and asks for the SOL console, so the remote-boot service installs its
  // marker and the browser and its dialogs use the 80x25 text screen.
  bool Sol = false;
  // The first boot's boot-device selection starts the setup application with
  // "2" (setup); the browser's exit ends that boot in a cold reset.
  bool Setup = false;
  // The first boot's boot-device selection starts the Startup Menu
  // application with this action code (0x00F0 shows the menu).
  std::optional<uint16_t> StartupMenu;
  // Runs in every boot's DXE phase once the platform's stand-ins are in place
  // (tests add services or stand-ins of their own here).
  std::function<void(DxeCore &)> PrepareDxe;
  // Runs when the boot-device selection starts, once the platform has
  // written its setting variables (tests change what the boot hooks find).
  std::function<void(DxeCore &)> PrepareBds;
  // Installs the glyph font protocol from the font built with the simulator.
  bool GlyphFont = true;
  // The outside platform's services the system's DXE and SMM modules call
  // (PlatformServices.h): identity and UI stand-ins and their PCDs in DXE, the
  // EC mailbox and the platform SMM services in SMM, and the board's factory
  // data (written when the machine has none). Off, those modules meet a bare
  // platform, as a test of the phases alone wants.
  bool PlatformStandIns = true;
  // With the platform stand-ins: the parts of the platform's lock-down
  // (PlatformLockDown) set at SmmReadyToLock and after every S3 resume's
  // boot-script replay. A test withholds parts (kLockSmiEnables...), which the
  // machine's lock-down audit then names.
  uint32_t PlatformLockDown = kPlatformLockDownAll;
  // With the platform stand-ins: what STATUS_CODE_POLICY_PROTOCOL and
  // SMM_CPU_FEATURE_FLAG_PROTOCOL answer the processor SMM layer.
  StandInAnswer StatusCodePolicy = StandInAnswer::True;
  StandInAnswer SmmCpuFeatureFlag = StandInAnswer::True;
  // With the platform stand-ins: POST error reports the first boot makes in
  // PEI, DXE or SMM (the platform's producers hand them to the error screens).
  std::vector<PostErrorReport> PostErrors;
  // Hardware faults set up before the first boot (kFaultNames): on the EC,
  // "fan-missing" (slot 1's fan does not turn), "cover-opened" (the hood was
  // opened since the last start), "thermal-shutdown" (the last shutdown was);
  // on the processor's TXT and TPM models, "txt-wake-error" (the platform was
  // reset while a measured environment ran: the wake error stays through
  // every reset until a memory scrub clears it).
  std::vector<std::string> Faults;
  // With the platform stand-ins: the platform language ("PlatformLang", e.g.
  // "de-DE") written before the first boot, over what a saved state holds.
  std::optional<std::string> Language;
  // The boot test board that joins every DXE phase outside setup also has
  // the management engine's storage-redirection drive (USB port 0xB).
  bool RedirectedDrive = false;
};
inline constexpr const char *kFaultNames = "fan-missing, cover-opened, thermal-shutdown, txt-wake-error";

// Written at the end of every DXE phase that returns (the last boot's wins):
// Out/<kFinalScreen>.png and .txt.
inline constexpr const char *kFinalScreen = "screen";
// Written with it: the SMBIOS table as `dmidecode --from-dump` reads it.
inline constexpr const char *kSmbiosDump = "smbios.bin";

struct BootSummary {
  unsigned Number = 0;
  BootEndRecord End;
  std::vector<PeiCore::DispatchRecord> Dispatched;
  // Modules whose expressions never held, with the unmet part (PEI, DXE, SMM).
  std::vector<NotDispatched> PeiNotDispatched;
  std::vector<NotDispatched> DxeNotDispatched;
  std::vector<NotDispatched> SmmNotDispatched;
  std::vector<std::string> PostCodes;
  std::vector<std::string> Ppis;  // "<name or GUID> by <installer>"
  std::vector<std::string> Hobs;  // "<type> <length>"
  // The error codes PEI reported ("pei <type> <value>"), in order: the last
  // one names why a boot that stopped in PEI stopped.
  std::vector<std::string> PeiErrorCodes;
  // PEI's dispatch ended with no permanent memory installed: the PEI core
  // stopped there (a hang), with no DXE phase, resume or end of PEI after it.
  bool PeiWithoutMemory = false;
  // Rules of real firmware the modules broke in this boot (RuleViolations.h).
  std::vector<std::string> RuleViolations;
  // The DXE phase (empty when PEI did not hand off).
  bool DxeRan = false;
  std::vector<DxeCore::DispatchRecord> DxeDispatched;
  std::vector<DxeCore::DispatchRecord> SmmDispatched;
  std::vector<std::string> Protocols;    // "<name or GUID> x<handles>", in first-install order
  std::vector<std::string> StatusCodes;  // "dxe|smm <type> <value>"
  size_t RootSmiHandlers = 0;
  std::string BdsOutcome;
  // When the boot-device selection started and did not return (the boot
  // ended in it: a reset, a hang): how far it came, "in the Startup Menu
  // (PrebootChooserApp)", from the applications it had started that never
  // returned.
  std::string BdsStop;
  // What the board's models and the platform's stand-ins showed of themselves
  // at the end of PEI and of the DXE phase (Reporters.h), in their order.
  std::vector<ReportedSection> Sections;
  // The lines the section of that name wrote, without the summary's
  // indentation (its heading left out, what follows the heading's colon on
  // the same line kept); empty when it showed nothing at this boot.
  std::vector<std::string> Section(const std::string &Name) const;
  std::string Smbios;                    // the table as a dump tool prints it
  std::vector<uint8_t> SmbiosDump;       // the table in dmidecode's dump format (Out/<kSmbiosDump>)
  // Screens written in the DXE phase: "NAME at <ms> ms" (virtual time from the
  // start of the phase), or "NAME failed: <why>".
  std::vector<std::string> Captures;
  // Each screen or capture file that could not be written: "cannot write FILE (why)".
  std::vector<std::string> ScreenFailures;
  // The DXE phase played the input script; ScriptLeft then has each of its
  // lines this boot never played (the boot ended before its time) or whose
  // keys or pointer events no one read, in line order. The last boot's also
  // has the operating-system lines the run never came to.
  bool ScriptPlayed = false;
  struct ScriptLine {
    size_t Line;
    std::string Text;  // the line as written, ": ", what became of it
  };
  std::vector<ScriptLine> ScriptLeft;
  // Register accesses no model claimed during this boot.
  UnclaimedAccesses Unclaimed;
  // Trace events of the boot dropped past the trace's cap (never with --full-trace).
  size_t TraceDropped = 0;
  // The operating-system lines this boot played (OsPhase.h), in order.
  std::vector<std::string> OsPhase;
  // An S3 resume: PEI in S3 boot mode, SMM resident, no DXE phase; Resume has
  // the boot-script replay (entries, entries per module, SMI_EN after it).
  bool S3Resume = false;
  std::vector<std::string> Resume;
  // With the test fixtures: the fixtures' variables (names starting "QxTest")
  // in hex, and the real-time clock, as the boot left them.
  std::vector<std::string> Fixtures;
};

struct SimulatorResult {
  std::vector<BootSummary> Boots;
  std::vector<std::string> Problems;  // descriptors or images that could not be used
  // An error stopped a boot: the summary's first lines, naming the error and
  // how far the run came (Boots holds the boots before that one).
  std::string Stopped;
};

// The machine numbers of the known board of that name; nullopt when unknown.
std::optional<BoardProfile> BoardByName(const std::string &Name);
// The board a run boots: Options.Description, else the known board named
// Options.Board. Throws std::runtime_error naming the known boards when the
// name is wrong.
const BoardDescription &BoardFor(const SimulatorOptions &Options);
// The consoles of a board's DXE phase: the default board starts Graphics
// Output at 1024x768 with an 80x25 text console drawn into it.
ConsoleConfig ConsoleForBoard(const BoardProfile &Board);
// The glyph font blob built with the simulator (empty when the build had no
// font generator).
std::vector<uint8_t> SimulatorGlyphFont();
// The platform stand-ins' data for a board.
PeiPlatformData PeiDataForBoard(const BoardProfile &Board);
// The modules of one type in the volume's file order (by name). The cores
// dispatch them by their dependency expressions, not by this order.
std::vector<const ModuleDescriptor *> VolumeModules(const FirmwareVolume &Volume, ImageType Type);
// A structure table in dmidecode's dump format: a version 3 entry point at
// offset 0 whose table address is 0x20, the table from 0x20.
std::vector<uint8_t> SmbiosDumpImage(const std::vector<uint8_t> &Table, uint8_t Major, uint8_t Minor);
// The volume without the test fixtures (names starting "QxTest"), except
// those named in Keep.
FirmwareVolume WithoutTestFixtures(const FirmwareVolume &Volume, const std::vector<std::string> &Keep = {});

// Written with the summary: the unclaimed register accesses of every boot.
inline constexpr const char *kUnclaimedList = "unclaimed.txt";

// Runs the boots and writes Out/trace.txt, Out/summary.txt, Out/unclaimed.txt and Out/smbios.bin. Throws
// UsageError for an unknown board, fault or language (or a language without
// the platform stand-ins), and std::runtime_error for an empty Out or State,
// an images folder that is missing or holds no image, a descriptor in it
// that cannot be read, an image to boot that cannot be loaded, a test
// fixture name no image has, an input script that is no file, unreadable,
// malformed or one of the run's outputs, an output or state folder the run
// cannot write in, an output name taken by a folder, and a state folder with
// a file not of its kind or one that cannot be written: each before anything
// is deleted, written or booted. After the boots it throws for every output
// that could not be written and a state that could not be saved, once every
// output that can be is written. Damaged state files, and a save an earlier
// run left unfinished, are named on stderr and in the first boot's summary
// ("saved state").
SimulatorResult RunSimulator(const SimulatorOptions &Options);
std::string SummaryText(const SimulatorOptions &Options, const SimulatorResult &Result);
// How the run's last boot ended when it left the machine stuck (a hang, a
// dead loop, a halt, a fault: "boot 2 stuck in PEI: hang (dead loop)", and
// "... stuck in PEI with no permanent memory installed: ..." when the PEI
// core stopped for want of memory);
// empty when it ended where the firmware or the script chose (a loader's
// hand-off, the end of DXE or of PEI, a reset, a sleep, a power-off, an S3
// resume into the running operating system).
std::string StuckEnd(const SimulatorResult &Result);
// Every boot's unclaimed accesses, one line each (the absent ones marked).
std::string UnclaimedText(const SimulatorResult &Result);
// Unclaimed accesses of all boots: total and those not on the board's absent list.
size_t UnclaimedTotal(const SimulatorResult &Result, bool UnexpectedOnly = false);

}  // namespace Host
