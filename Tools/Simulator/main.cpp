// qxsim: boots the simulated board with the images of a folder.
#include "Simulator.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace {

// Turns a command line into one SimulatorOptions, hands it to RunSimulator and reports the result
// as text on stdout and as an exit status. The parsing loop in main fills the options from left to
// right, and a malformed one ends the program with status 2 before anything is booted. The PEG
// search is settled only after the loop, because it needs the board finally chosen. After the run
// the summary and the output paths are printed first, then rule violations and a stuck end decide
// the status. Usage prints the help to the stream it is given: stdout when it was asked for,
// stderr when it goes with an error.
void Usage(std::ostream &Out) {
  // Adjacent literals are joined into one string, so each piece needs its own \n. Limits and
  // defaults that main applies (1 to 1000 boots, F0 for a bare --startup-menu, the exit statuses)
  // are repeated here by hand: a change to a check below needs the same change in this text. The
  // last piece is a heading that the loop after it fills in.
  Out << "usage: qxsim --images <dir> [--board NAME] [--state <folder>] [--out <folder>]\n"
               "             [--max-boots N] [--no-dxe] [--full-trace] [--with-test-fixtures[=NAME,...]] [--no-board-models]\n"
               "             [--no-platform-stand-ins] [--input <script>] [--sol] [--setup] [--peg-search]\n"
               "             [--startup-menu[=CODE]]\n"
               "             [--status-code-policy absent|false|true] [--smm-cpu-flag absent|false|true|error]\n"
               "             [--post-error pei|dxe|smm:TYPE:CODE]...\n"
               "             [--fault fan-missing|cover-opened|thermal-shutdown|txt-wake-error]... [--lang TAG]\n"
               "\n"
               "--images <dir> is the folder of host images to boot (Tools/qx run gives build/host/Images);\n"
               "             a folder that is missing or holds no image (.module descriptor) is an error,\n"
               "             as is a descriptor that cannot be read (one cut short) and an image to boot\n"
               "             that cannot be loaded (missing, empty or cut short), a descriptor or image\n"
               "             that is no file (a folder, a FIFO, a device, a link to nothing; never\n"
               "             opened as one) and an image whose headers the loader refuses (data\n"
               "             encoding, ELF version, OS ABI, load segments, no dynamic segment), named\n"
               "             before anything is deleted or booted (exit 1). An image that passes and\n"
               "             still fails to load is a \"problem:\" line of the summary.\n"
               "--board NAME boots one of the boards listed below (default: default).\n"
               "--state <folder> keeps the machine between runs: its variables, CMOS, flash, the\n"
               "             memory-training and PEG records and a TXT wake error are loaded from the\n"
               "             folder when there and saved to it at the end of the run. Every file is\n"
               "             written to a temporary name (NAME.tmp) first; once all were written, a\n"
               "             marker (save-pending.txt) lists them, they are renamed over the old ones and\n"
               "             the marker goes. A save that fails (or is stopped) before the marker leaves\n"
               "             the folder as the last run left it; one stopped or failing among the renames\n"
               "             leaves its new files beside the marker, and the next run finishes it. The\n"
               "             next run says which it found. A replaced file keeps its mode; a symbolic link\n"
               "             has its target written (the temporary file goes beside the target, and the\n"
               "             link stays). A file that cannot be written is an error naming it (exit 1);\n"
               "             one whose mode gives no one write access (chmod a-w), or a link into a\n"
               "             folder that does not exist, is such a file even when root runs, and it, like\n"
               "             a folder the run cannot write in, stops the run before it boots. A damaged\n"
               "             file is used as far as it can be (the variable store keeps every variable\n"
               "             before the damage, a name stored twice being damage too; CMOS and flash the\n"
               "             bytes they still have; a cut training or PEG record is not used), named on\n"
               "             stderr and in the summary (\"saved state\") and kept as found as\n"
               "             NAME.damaged; a file not of its kind stops the run before anything is\n"
               "             written.\n"
               "--out <folder> is where the outputs go (default: out); one the run cannot write in\n"
               "             (a file, a folder whose mode gives no one write access, a symbolic link\n"
               "             to nothing), or where an output's name is taken (a folder named trace.txt,\n"
               "             a link into a folder that does not exist), is refused. An output that still\n"
               "             cannot be written (a full disk), a screen or capture too, is named with the\n"
               "             reason, exit 1, and the others are written.\n"
               "--max-boots N follows the machine from a boot that ends (a reset, a sleep, a power-off,\n"
               "             a hang, a fault) into the next, for at most N boots (1 to 1000, default 4);\n"
               "             the run stops after a boot that runs to its end (a loader's hand-off to\n"
               "             the operating system, or the end of the DXE phase, or of PEI with --no-dxe).\n"
               "\n"
               "Writes <out>/summary.txt, <out>/trace.txt, <out>/unclaimed.txt, the screen at the end\n"
               "of the last DXE phase that returned (<out>/screen.png, <out>/screen.txt: a run whose\n"
               "boots all end in a reset writes none) and the SMBIOS table as `dmidecode --from-dump`\n"
               "reads it (<out>/smbios.bin). A run first deletes from <out> every file of those and\n"
               "of its script's captures (a symbolic link there stays: the run writes through it,\n"
               "and a file it leads to is emptied), so what it leaves there is its own, also when it\n"
               "stops early (killed, crashed, or stopped by an error in a boot: that ends the run\n"
               "with exit 1, named on stderr and in a summary whose first lines say how far the run\n"
               "came; the state is not saved). A run refused (an option, the images, the script, the\n"
               "state or out folder) deletes, writes and boots nothing. A script that is one of the\n"
               "files the run deletes or writes in <out> (the same file, whatever its path) is\n"
               "refused, as is a line of it naming a keyboard the board does not have or a capture\n"
               "named as one of the run's outputs (summary, trace, unclaimed, smbios, screen) or as\n"
               "an earlier line's capture. --input plays a script (a file) on the keyboard, mouse\n"
               "and touch screen in every boot's DXE phase, times counted from the start of that\n"
               "phase (keyboard N sends the keys after it to keyboard N, counted from 0: the boards\n"
               "here have one, keyboard 0):\n"
               "\n"
               "  wait 250ms | wait 2s            key F2 | key ESC | key ENTER | key CTRL+ALT+F10 | key U+00E9\n"
               "  type \"text\"   gap 50ms          keyboard 0\n"
               "  move 10 -4   press left | release left | click right\n"
               "  touch X Y | touchdown X Y | touchup\n"
               "  capture NAME                    writes <out>/NAME.png and <out>/NAME.txt\n"
               "\n"
               "A capture's .txt holds the text console's cells: with --sol the whole 80x25 screen;\n"
               "in graphics mode only what the text console shows (the boot flow's prompts, a\n"
               "loader's lines), so it is blank, all spaces, while a graphical page or dialog is up.\n"
               "The summary names, by number, each line a boot never played (it ended first) or\n"
               "whose key or pointer event nothing read (a key after the start-up key window\n"
               "closed), and the last boot the os lines the run never came to. The README's\n"
               "scripts are timed for the default board: on --board lowpower the boot-device\n"
               "selection comes 6.6 s later (the USB-C port policy restarts the 8-bit controller).\n"
               "\n"
               "Lines starting with \"os\" are the operating system, run after the boot-device\n"
               "selection (boot services exited) and on across the boots that follow; an S3\n"
               "sleep resumes with SMM resident and the boot script replayed at the end of PEI:\n"
               "\n"
               "  os wait 10ms    os out 0xB2 0xF0 (out16, out32)    os in32 0x1830 (in, in16)\n"
               "  os link-trap 0  os power-button   os aspm DEVICE FUNCTION ASPM   os sleep S3|S4|S5\n"
               "\n"
               "--full-trace writes every traced access to <out>/trace.txt as the boot goes: nothing\n"
               "folded, nothing dropped (the test engine's start, status and error-count registers\n"
               "and the event timer's counter, read millions of times, are never traced). Without\n"
               "it the accesses between the runs of a repeated test-engine loop (the DRAM\n"
               "training's searches and sweeps) are summarised in one note with their counts, and\n"
               "a boot past the trace's cap of 4,000,000 events says in the trace and here how\n"
               "many it dropped.\n"
               "--sol boots with serial-over-LAN active: no Graphics Output; the engine asks for\n"
               "its SOL console, the remote-boot service sets it up (the console's 80-column text\n"
               "mode) and the firmware's screens use their 80x25 text front end.\n"
               "--setup starts the setup application in the first boot's boot-device selection.\n"
               "--startup-menu[=CODE] starts the Startup Menu there instead (hexadecimal action\n"
               "             code; F0, the default, shows the menu; F9 the Boot Menu). The menu waits\n"
               "             for keys, which only --input gives: without a script the boot ends as a\n"
               "             hang (input polled with nothing to come) and the next boot is a plain one\n"
               "             (with --max-boots 1 the run ends stuck: exit 4).\n"
               "--peg-search asks for the software Gen3 preset search on the PEG ports; a later boot\n"
               "with the same card and the same --state applies the presets it kept instead.\n"
               "--post-error makes the platform report a POST error (type and code in hex, e.g.\n"
               "pei:0xA0000002:0xF0848000, the real-time clock's power loss) in the first boot;\n"
               "the error screens show it when prompts are ready. May be given several times.\n"
               "--fault sets up a hardware fault before the first boot: a chassis fan that does not\n"
               "turn, the cover opened since the last start, a thermal shutdown as the last one, or\n"
               "a TXT wake error (a reset while a measured environment ran; it stays until a memory\n"
               "scrub clears it, so every boot stops in PEI with memory locked). --state keeps it\n"
               "for later runs, which stop the same way without --fault: no board here can scrub\n"
               "it, and deleting txt.bin from the state folder frees the folder of it.\n"
               "--lang sets the platform language (PlatformLang) and setup's language choice\n"
               "             (QX_SetupLanguage) before the first boot, as that choice leaves them:\n"
               "             en-US, da-DA, de-DE, es-ES, fi-FI, fr-FR, it-IT, ja-JA, nl-BE, no-NO,\n"
               "             pt-PT, ru-RU, sv-SV, zh-CN or zh-TW.\n"
               "--with-test-fixtures[=NAME,...] also loads the test fixtures (the images whose names\n"
               "             start with QxTest): all of them, or only the ones named; a name no\n"
               "             fixture in the images folder has is an error listing the known ones.\n"
               "\n"
               "For tests of parts of the machine:\n"
               "--no-dxe ends every boot at the end of PEI: no DXE or SMM images, no boot-device\n"
               "             selection, no screen. A PEI that installs no permanent memory never\n"
               "             gets there, with or without it: the PEI core stops in a dead loop, stuck.\n"
               "--no-board-models leaves the board's silicon models out (hub, processor, TXT/TPM, the\n"
               "             hub's SMI sources): the system's PEIMs meet an empty bus, and on the\n"
               "             boards here every boot stops in PEI with no permanent memory installed\n"
               "             (a hang: the run ends stuck, exit 4).\n"
               "--no-platform-stand-ins leaves out the platform's services around the system's DXE\n"
               "             and SMM modules (the identity and setup stand-ins and their PCDs, the\n"
               "             platform's SMBIOS records, the EC mailbox and the platform's SMM services,\n"
               "             the factory data, the boot test board): they meet a bare platform, and\n"
               "             the boot ends with no boot option.\n"
               "--status-code-policy answers the processor SMM layer's question whether it may report\n"
               "             a fatal SMM error: the platform's policy service absent, or answering\n"
               "             false or true (the default).\n"
               "--smm-cpu-flag is the platform's SMM CPU feature flag, which that layer reads when a\n"
               "             processor misses the SMM rendezvous and before it reports a fatal error:\n"
               "             absent, false, true (the default), or a call that fails (error). A plain\n"
               "             boot meets neither, so neither option changes it.\n"
               "\n"
               "Exit status: 0 when the run's last boot ended where the firmware or the script chose\n"
               "(a loader's hand-off, the end of DXE, or of PEI with --no-dxe, a reset, setup's exit\n"
               "among them, a sleep, a power-off, an S3 resume into the running operating system, a\n"
               "script cut by --max-boots); 1 for an error (a refused run: a file or folder that\n"
               "cannot be used; a state or output that could not be written); 2 for a usage error\n"
               "(an unknown option, or an option value the simulator does not know: a board, fault\n"
               "or language name, a number, a form); 3 when the machine broke a rule real hardware enforces\n"
               "(listed in the summary); 4 when the last boot ended stuck (a hang, a dead loop, a\n"
               "stop in PEI, a fault), said on stderr. A run that did both exits 3.\n"
               "\n"
               "Boards (--board NAME):\n";
  // The list is read from KnownBoards, so a board added there appears in the help without an edit
  // here. Titles line up at a column 10 characters after the name starts: "default" has 7
  // characters and gets 3 spaces. A name of 10 or more gets a single space; the test also keeps
  // the unsigned subtraction from wrapping round to a huge count.
  for (const Host::BoardDescription &Board : Host::KnownBoards())
    Out << "  " << Board.Name << std::string(Board.Name.size() < 10 ? 10 - Board.Name.size() : 1, ' ')
              << Board.Title << "\n";
}

}  // namespace

// Returns 0 for a run that ended as chosen, 1 for an error, 2 for wrong usage, 3 for rule
// violations and 4 for a stuck machine. An option with a single value that is given twice keeps
// the last one, while --post-error, --fault and the named fixtures add to their lists.
int main(int argc, char **argv) {
  Host::SimulatorOptions Options;
  // Only noted during parsing: --board may come after --peg-search, and the policy to change
  // belongs to the board that is chosen in the end.
  bool PegSearch = false;
  // Starts at 1 to pass over the program name. Value() moves the same Index on, so an argument
  // used as a value is not looked at again as an option.
  for (int Index = 1; Index < argc; ++Index) {
    std::string Arg = argv[Index];
    // Fetches the argument after the current option and steps over it. Index is captured by
    // reference so that the loop sees the step. The next argument is taken as it is, even one that
    // starts with dashes: "--out --sol" stores "--sol" as the folder and leaves Sol alone. Call it
    // once per value, since each call uses up one argument.
    auto Value = [&]() -> std::string {
      if (Index + 1 >= argc) {
        std::cerr << "qxsim: " << Arg << " needs a value\n";
        // A return here would only leave the lambda, so the process is ended directly, with the
        // status the other usage errors have.
        std::exit(2);
      }
      return argv[++Index];
    };
    if (Arg == "--images") {
      Options.Images = Value();
    } else if (Arg == "--board") {
      // Stored as typed; main itself looks the name up only for --peg-search, after the loop.
      Options.Board = Value();
    } else if (Arg == "--state") {
      Options.State = Value();
    } else if (Arg == "--out") {
      Options.Out = Value();
    } else if (Arg == "--max-boots") {
      std::string Text = Value();
      char *End = nullptr;
      // strtoul reports bad input only through End and the value, so both are tested below. "abc"
      // leaves End at the start, "4x" leaves it on the x, and "0" is refused by the Count test.
      // "-1" and a number too big for the type both come back as ULONG_MAX, which the limit of
      // 1000 turns away.
      unsigned long Count = std::strtoul(Text.c_str(), &End, 10);
      if (End == Text.c_str() || *End != '\0' || Count == 0 || Count > 1000) {
        std::cerr << "qxsim: --max-boots takes a number from 1 to 1000\n";
        return 2;
      }
      // Count is between 1 and 1000 here, so the narrowing cast loses nothing.
      Options.MaxBoots = static_cast<unsigned>(Count);
    } else if (Arg == "--no-dxe") {
      Options.RunDxe = false;
    } else if (Arg == "--full-trace") {
      Options.FullTrace = true;
    } else if (Arg == "--input") {
      Options.Input = Value();
    } else if (Arg == "--post-error") {
      // A fresh report for each use of the option; it joins the list only once the parser has
      // accepted the text, and the list keeps the order of the command line.
      Host::PostErrorReport Report;
      std::string Text = Value();
      if (!Host::ParsePostErrorReport(Text, Report)) {
        std::cerr << "qxsim: --post-error wants pei|dxe|smm:TYPE:CODE, not " << Text << "\n";
        return 2;
      }
      Options.PostErrors.push_back(Report);
    } else if (Arg == "--sol") {
      Options.Sol = true;
    } else if (Arg == "--setup") {
      Options.Setup = true;
    } else if (Arg == "--startup-menu") {
      // The same value that --startup-menu=F0 gives. A code must be joined on with "=": in
      // "--startup-menu F9" the F9 is read as the next option and refused as unknown.
      Options.StartupMenu = 0x00F0;
    } else if (Arg.rfind("--startup-menu=", 0) == 0) {
      // The rfind test with position 0 can match only at the very start, so it is a prefix test
      // that does not search the rest of the argument. What follows the "=" is the code.
      std::string Text = Arg.substr(std::string("--startup-menu=").size());
      char *End = nullptr;
      // Base 16, so "F9" gives 0xF9 and an optional 0x in front is accepted too. Nothing after the
      // "=" leaves End at the start of the text and is refused.
      unsigned long Code = std::strtoul(Text.c_str(), &End, 16);
      if (End == Text.c_str() || *End != '\0' || Code > 0xFFFF) {
        std::cerr << "qxsim: --startup-menu= takes a hexadecimal action code (F0 shows the menu)\n";
        return 2;
      }
      // The check above stops at 0xFFFF, the most a uint16_t holds; without it 10000 would be cut
      // to 0 instead of being refused.
      Options.StartupMenu = static_cast<uint16_t>(Code);
    } else if (Arg == "--lang") {
      Options.Language = Value();
    } else if (Arg == "--fault") {
      // The name goes on unchecked, and each use adds one more fault to the list.
      Options.Faults.push_back(Value());
    } else if (Arg == "--peg-search") {
      PegSearch = true;
    } else if (Arg == "--with-test-fixtures") {
      // Leaves the list of names as it is: the flag alone, with an empty list, stands for all
      // fixtures.
      Options.WithTestFixtures = true;
    } else if (Arg.rfind("--with-test-fixtures=", 0) == 0) {
      // Only the named fixtures (some fixtures break a whole boot on purpose).
      Options.WithTestFixtures = true;
      // With nothing after the "=" no name is added, which leaves the same options as the plain
      // --with-test-fixtures.
      std::string Names = Arg.substr(std::string("--with-test-fixtures=").size());
      // Splits the names at commas. In "A,,B" the first pass takes A and moves Start to 2, the
      // second finds an empty piece there and moves to 3, and the third finds no comma, takes B
      // and breaks. Start may equal the size after a trailing comma; substr still accepts that
      // position and gives an empty string.
      for (size_t Start = 0; Start <= Names.size();) {
        size_t Comma = Names.find(',', Start);
        // Without a further comma the length is npos, which makes substr take all that is left.
        std::string Name = Names.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
        // Drops the empty pieces that doubled, leading or trailing commas leave, so "A," names A
        // alone.
        if (!Name.empty()) Options.TestFixtures.push_back(Name);
        // The normal way out of the loop; it must come before the next line, as npos + 1 wraps to
        // 0 and would start the list over.
        if (Comma == std::string::npos) break;
        Start = Comma + 1;
      }
    } else if (Arg == "--no-board-models") {
      Options.BoardModels = false;
    } else if (Arg == "--no-platform-stand-ins") {
      Options.PlatformStandIns = false;
    } else if (Arg == "--status-code-policy" || Arg == "--smm-cpu-flag") {
      // The two options share this branch because they take the same words. Arg is a copy of the
      // option's name, so it still tells them apart after Value() has moved Index on.
      bool Ok = false;
      Host::StandInAnswer Answer = Host::ParseStandInAnswer(Value(), &Ok);
      // The parser knows "error" for both options, but only --smm-cpu-flag may have it; for
      // --status-code-policy it is turned down here like an unknown word.
      if (!Ok || (Arg == "--status-code-policy" && Answer == Host::StandInAnswer::Error)) {
        std::cerr << "qxsim: " << Arg << " takes absent, false or true" << (Arg == "--smm-cpu-flag" ? " (or error)" : "")
                  << "\n";
        return 2;
      }
      (Arg == "--status-code-policy" ? Options.StatusCodePolicy : Options.SmmCpuFeatureFlag) = Answer;
    } else if (Arg == "--help" || Arg == "-h") {
      // Leaves at once, so arguments after --help are not read, while a bad option before it has
      // already ended the program with status 2.
      Usage(std::cout);
      return 0;
    } else {
      // An argument that belongs to no option, such as a bare folder name, ends up here as well.
      std::cerr << "qxsim: unknown option " << Arg << "\n";
      Usage(std::cerr);
      return 2;
    }
  }
  // The one option that has to be given. It is tested after the loop so that it may stand anywhere
  // on the line, and an empty value (--images "") counts as missing too.
  if (Options.Images.empty()) {
    Usage(std::cerr);
    return 2;
  }
  if (PegSearch) {
    // A null pointer means that no board has this name, so it must be tested before the
    // description is copied below.
    const Host::BoardDescription *Board = Host::FindBoard(Options.Board);
    if (Board == nullptr) {
      std::cerr << "qxsim: unknown board " << Options.Board << " (known boards: " << Host::KnownBoardNames() << ")\n";
      return 2;
    }
    // A copy, because the board found is const: the search is asked for in this run's description
    // alone, and the known board keeps its own policy.
    Host::BoardDescription Searching = *Board;
    // The new policy is made from the board's own, and the rest of the description stays as the
    // board has it.
    Searching.Sa.PegPolicy = Host::PegSearchPolicy(Searching.Sa.PegPolicy);
    Options.Description = Searching;
  }
  // Covers the run and the printing of its results, so an exception from either becomes a message
  // and a status. The option parsing and the board lookup above lie outside it and return their
  // own status.
  try {
    Host::SimulatorResult Result = Host::RunSimulator(Options);
    // Printed before any status is decided, so a run that ends with 3 or 4 still shows its whole
    // summary.
    std::cout << Host::SummaryText(Options, Result);
    // The first figure counts every unclaimed access; the second call, with true, counts only
    // those that the board's absent list does not explain.
    std::cout << "\nunclaimed accesses: " << Host::UnclaimedTotal(Result) << " ("
              << Host::UnclaimedTotal(Result, true) << " not on the board's absent list): "
              << (Options.Out / Host::kUnclaimedList).string() << "\n";
    std::cout << "trace: " << (Options.Out / "trace.txt").string() << "\n";
    // Added up over all boots, whereas the cap printed with it applies to each boot by itself.
    // Nothing is printed when no boot dropped an event.
    size_t Dropped = 0;
    for (const Host::BootSummary &Boot : Result.Boots) Dropped += Boot.TraceDropped;
    if (Dropped != 0) {
      std::cout << "trace: " << Dropped << " events dropped past its cap of " << Host::kTraceCap
                << " (--full-trace keeps every one)\n";
    }
    // The constant holds the name without its extension, which is added here. The file is looked
    // for on disk because a run need not leave a screen, for example when all its boots end in a
    // reset, and then the line is left out.
    const auto Screen = Options.Out / (std::string(Host::kFinalScreen) + ".png");
    if (std::filesystem::exists(Screen)) std::cout << "screen: " << Screen.string() << "\n";
    const auto Smbios = Options.Out / Host::kSmbiosDump;
    // As with the screen, the path is named only when the file is there.
    if (std::filesystem::exists(Smbios)) std::cout << "smbios: " << Smbios.string() << "\n";
    // A machine that broke one of the rules real hardware enforces fails the
    // run; one left stuck did not get where the firmware or the script chose.
    size_t Violations = 0;
    // Every boot counts, not just the last, so a violation in an early boot fails the run even if
    // a later boot ends well.
    for (const Host::BootSummary &Boot : Result.Boots) Violations += Boot.RuleViolations.size();
    // An empty string means that the run did not end stuck; any other text is the reason, shown to
    // the user as it is.
    const std::string Stuck = Host::StuckEnd(Result);
    // Said before the violations are looked at, so a run that did both names both on stderr even
    // though it exits with 3.
    if (!Stuck.empty()) std::cerr << "qxsim: the machine ended stuck: " << Stuck << "\n";
    if (Violations != 0) {
      std::cerr << "qxsim: " << Violations << " rule violation(s), listed in the summary\n";
      return 3;
    }
    // Comes after the violations test, which gives status 3 precedence over 4.
    if (!Stuck.empty()) return 4;
  } catch (const Host::UsageError &Error) {
    // Handlers are tried in the order they are written, so this one has to stay ahead of the
    // general one; behind it, a usage error that is also a std::exception would exit with 1
    // instead of 2.
    std::cerr << "qxsim: " << Error.what() << "\n";
    return 2;
  } catch (const std::exception &Error) {
    // Other standard exceptions, from the run or from printing its results, end here as status 1.
    std::cerr << "qxsim: " << Error.what() << "\n";
    return 1;
  }
  // Reached only when the run threw nothing, broke no rule and did not end stuck.
  return 0;
}
