// One boot of OVMF in QEMU with an input script played through the monitor.
#include "OvmfSession.h"

#include <Console.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Ovmf {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a key is held (OVMF's keyboard driver misses function keys held
// for less than about 50 ms), and the least time between two key presses
// (the same key pressed again while held would be a repeat, not a second press).
constexpr int kKeyHoldMs = 80;
constexpr milliseconds kKeySpacing{100};
// A capture waits until two screen dumps this far apart agree (a screen
// still being drawn, or a machine slower than the script's timing), at most
// kSettleLimit.
constexpr milliseconds kSettleStep{250};
constexpr milliseconds kSettleLimit{4000};
// A capture that waits for the simulator's screen gives up when OVMF's
// screen differs and has not changed for this long.
constexpr milliseconds kGiveUpStable{5000};

std::string Utf8Of(char16_t C) {
  std::string S;
  if (C < 0x80) {
    S += char(C);
  } else if (C < 0x800) {
    S += char(0xC0 | (C >> 6));
    S += char(0x80 | (C & 0x3F));
  } else {
    S += char(0xE0 | (C >> 12));
    S += char(0x80 | ((C >> 6) & 0x3F));
    S += char(0x80 | (C & 0x3F));
  }
  return S;
}

std::string ReadFile(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// QEMU's human monitor over its UNIX socket: a command is done when the
// prompt comes back.
class Monitor {
 public:
  void Connect(const std::filesystem::path &Socket, Clock::time_point Deadline) {
    for (;;) {
      mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (mFd < 0) throw std::runtime_error("monitor: no socket");
      sockaddr_un Address{};
      Address.sun_family = AF_UNIX;
      std::strncpy(Address.sun_path, Socket.c_str(), sizeof(Address.sun_path) - 1);
      if (::connect(mFd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0) break;
      ::close(mFd);
      mFd = -1;
      if (Clock::now() > Deadline) throw std::runtime_error("monitor: QEMU's socket never opened");
      std::this_thread::sleep_for(milliseconds(100));
    }
    ReadUntilPrompt(Deadline);
  }
  ~Monitor() {
    if (mFd >= 0) ::close(mFd);
  }
  std::string Command(const std::string &Line, milliseconds Limit = milliseconds(120000)) {
    const std::string Text = Line + "\n";
    if (::send(mFd, Text.data(), Text.size(), MSG_NOSIGNAL) != ssize_t(Text.size()))
      throw std::runtime_error("monitor: QEMU went away");
    return ReadUntilPrompt(Clock::now() + Limit);
  }

 private:
  std::string ReadUntilPrompt(Clock::time_point Deadline) {
    std::string Got;
    for (;;) {
      static constexpr std::string_view kPrompt = "(qemu) ";
      if (Got.size() >= kPrompt.size() && Got.compare(Got.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0)
        return Got;
      const auto Left = std::chrono::duration_cast<milliseconds>(Deadline - Clock::now()).count();
      if (Left <= 0) throw std::runtime_error("monitor: no answer");
      pollfd P{mFd, POLLIN, 0};
      if (::poll(&P, 1, int(Left)) <= 0) continue;
      char Buffer[4096];
      const ssize_t N = ::recv(mFd, Buffer, sizeof(Buffer), 0);
      if (N <= 0) throw std::runtime_error("monitor: QEMU went away");
      Got.append(Buffer, size_t(N));
    }
  }
  int mFd = -1;
};

class Qemu {
 public:
  // QEMU's own messages go to Log.
  Qemu(const std::vector<std::string> &Args, const std::filesystem::path &Log) {
    std::vector<char *> Argv;
    for (const auto &A : Args) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    mPid = ::fork();
    if (mPid < 0) throw std::runtime_error("cannot start QEMU");
    if (mPid == 0) {
      const int Null = ::open("/dev/null", O_RDWR);
      const int Messages = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (Null >= 0) ::dup2(Null, STDIN_FILENO);
      if (Messages >= 0) {
        ::dup2(Messages, STDOUT_FILENO);
        ::dup2(Messages, STDERR_FILENO);
      }
      ::execvp(Argv[0], Argv.data());
      _exit(127);
    }
  }
  ~Qemu() { Stop(); }
  bool Running() {
    if (mPid <= 0) return false;
    int Status = 0;
    if (::waitpid(mPid, &Status, WNOHANG) == mPid) {
      mPid = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    for (int K = 0; K < 50 && Running(); ++K) std::this_thread::sleep_for(milliseconds(100));
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
      mPid = -1;
    }
  }

 private:
  pid_t mPid = -1;
};

// What a faulting OVMF prints on its serial console.
bool SerialShowsFault(const std::string &Serial) {
  return Serial.find("Exception Type") != std::string::npos || Serial.find("!!!! ") != std::string::npos;
}

}  // namespace

std::string QemuKeyName(uint16_t ScanCode, char16_t Char, uint32_t ShiftState) {
  static const std::map<uint16_t, const char *> kScans = {
      {SCAN_UP, "up"},        {SCAN_DOWN, "down"},     {SCAN_RIGHT, "right"},   {SCAN_LEFT, "left"},
      {SCAN_HOME, "home"},    {SCAN_END, "end"},       {SCAN_INSERT, "insert"}, {SCAN_DELETE, "delete"},
      {SCAN_PAGE_UP, "pgup"}, {SCAN_PAGE_DOWN, "pgdn"}, {SCAN_F1, "f1"},        {SCAN_F2, "f2"},
      {SCAN_F3, "f3"},        {SCAN_F4, "f4"},         {SCAN_F5, "f5"},         {SCAN_F6, "f6"},
      {SCAN_F7, "f7"},        {SCAN_F8, "f8"},         {SCAN_F9, "f9"},         {SCAN_F10, "f10"},
      {SCAN_F11, "f11"},      {SCAN_F12, "f12"},       {SCAN_ESC, "esc"},       {SCAN_PAUSE, "pause"},
  };
  // US layout: the character and whether it needs shift.
  static const std::map<char16_t, std::pair<const char *, bool>> kChars = {
      {u'\r', {"ret", false}},         {u'\t', {"tab", false}},         {u'\b', {"backspace", false}},
      {u' ', {"spc", false}},          {u'-', {"minus", false}},        {u'_', {"minus", true}},
      {u'=', {"equal", false}},        {u'+', {"equal", true}},         {u'.', {"dot", false}},
      {u'>', {"dot", true}},           {u',', {"comma", false}},        {u'<', {"comma", true}},
      {u'/', {"slash", false}},        {u'?', {"slash", true}},         {u';', {"semicolon", false}},
      {u':', {"semicolon", true}},     {u'\'', {"apostrophe", false}},  {u'"', {"apostrophe", true}},
      {u'[', {"bracket_left", false}}, {u'{', {"bracket_left", true}},  {u']', {"bracket_right", false}},
      {u'}', {"bracket_right", true}}, {u'\\', {"backslash", false}},   {u'|', {"backslash", true}},
      {u'`', {"grave_accent", false}}, {u'~', {"grave_accent", true}},  {u'!', {"1", true}},
      {u'@', {"2", true}},             {u'#', {"3", true}},             {u'$', {"4", true}},
      {u'%', {"5", true}},             {u'^', {"6", true}},             {u'&', {"7", true}},
      {u'*', {"8", true}},             {u'(', {"9", true}},             {u')', {"0", true}},
  };
  std::string Base;
  bool Shift = false;
  if (ScanCode != SCAN_NULL) {
    auto It = kScans.find(ScanCode);
    if (It == kScans.end()) return "";
    Base = It->second;
  } else if (Char >= u'a' && Char <= u'z') {
    Base = std::string(1, char(Char));
  } else if (Char >= u'A' && Char <= u'Z') {
    Base = std::string(1, char(Char - u'A' + u'a'));
    Shift = true;
  } else if (Char >= u'0' && Char <= u'9') {
    Base = std::string(1, char(Char));
  } else {
    auto It = kChars.find(Char);
    if (It == kChars.end()) return "";
    Base = It->second.first;
    Shift = It->second.second;
  }
  std::string Name;
  if ((ShiftState & EFI_SHIFT_STATE_VALID) != 0) {
    if ((ShiftState & (EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED)) != 0) Name += "ctrl-";
    if ((ShiftState & (EFI_LEFT_ALT_PRESSED | EFI_RIGHT_ALT_PRESSED)) != 0) Name += "alt-";
    if ((ShiftState & (EFI_LEFT_SHIFT_PRESSED | EFI_RIGHT_SHIFT_PRESSED)) != 0) Shift = true;
  }
  if (Shift) Name += "shift-";
  return Name + Base;
}

namespace {

// The session's script, refused before the machine starts where QEMU cannot type it.
Host::InputScript LoadScript(const SessionConfig &Config) {
  Host::InputScript Script;
  if (!Config.Script.empty()) {
    const std::string Text = ReadFile(Config.Script);
    if (Text.empty()) throw std::runtime_error("cannot read " + Config.Script.string());
    Script = Host::ParseInputScript(Text);
  }
  for (const auto &Step : Script.Steps) {
    if (Step.What == Host::InputScriptStep::Kind::Pointer)
      throw std::runtime_error(Config.Script.string() + ": pointer and touch steps are not played on OVMF");
    if (Step.What == Host::InputScriptStep::Kind::Key &&
        QemuKeyName(Step.Key.Key.ScanCode, Step.Key.Key.UnicodeChar, Step.Key.KeyState.KeyShiftState).empty())
      throw std::runtime_error(Config.Script.string() + ": no QEMU key for '" + Utf8Of(Step.Key.Key.UnicodeChar) +
                               "'");
  }
  return Script;
}

// The files one session keeps in its work folder.
struct WorkFiles {
  std::filesystem::path Socket, Serial, Vars, Dump, Debug;
};

// A fresh work folder: no socket or serial log of an earlier run, and a
// writable copy of the variable store.
WorkFiles PrepareWork(const SessionConfig &Config) {
  std::filesystem::create_directories(Config.Work);
  std::filesystem::create_directories(Config.Out);
  WorkFiles Files{Config.Work / "monitor.sock", Config.Work / "serial.log", Config.Work / "vars.fd",
                  Config.Work / "screen.ppm", Config.Work / "debug.log"};
  std::filesystem::remove(Files.Socket);
  std::filesystem::remove(Files.Serial);
  std::filesystem::remove(Files.Debug);
  std::filesystem::copy_file(Config.Vars, Files.Vars, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(Files.Vars, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  return Files;
}

std::vector<std::string> QemuArguments(const SessionConfig &Config, const WorkFiles &Files) {
  // No network card: OVMF would try network and HTTP boots for minutes before its shell.
  return {"qemu-system-x86_64", "-machine", "q35", "-m", "1024", "-smp", "1", "-no-reboot", "-net", "none",
          "-display", "none", "-vga", "std",
          // The simulated board's real-time clock starts at 2024-01-01 00:00.
          "-rtc", "base=2024-01-01T00:00:00",
          "-drive", "if=pflash,format=raw,readonly=on,file=" + Config.Code.string(),
          "-drive", "if=pflash,format=raw,file=" + Files.Vars.string(),
          "-drive", "format=raw,file=fat:rw:" + Config.Esp.string(),
          "-serial", "file:" + Files.Serial.string(),
          // The debug console: the port the firmware's own debug output and
          // the system's platform libraries write to.
          "-debugcon", "file:" + Files.Debug.string(), "-global", "isa-debugcon.iobase=0x402",
          "-monitor", "unix:" + Files.Socket.string() + ",server,nowait"};
}

// Whether a screen is all one colour: a display just switched to the user
// interface's mode, before its first page is drawn.
bool Blank(const Picture &P) {
  for (uint32_t C : P.Pixels)
    if (C != P.Pixels.front()) return false;
  return true;
}

// Takes a capture once the screen stands still. With the simulator's picture
// to match it waits until the screen draws what the simulator drew; a screen
// that differs and stays as it is for kGiveUpStable is the machine's answer,
// unless it is blank (a loaded machine may take longer to draw the first page).
template <typename ScreenFn>
Picture SettledShot(ScreenFn &&Screen, const std::string &Name, const std::filesystem::path &ExpectedFile, bool Sync,
                    const SessionConfig &Config) {
  Picture Shot = Screen();
  if (Sync) {
    const Picture Want = ReadPng(ExpectedFile);
    auto Matches = [&](const Picture &Got) {
      return Config.Matches ? Config.Matches(Name, Want, Got) : CompareUserInterface(Want, Got).Failure.empty();
    };
    const auto SyncEnd = Clock::now() + Config.SyncLimit;
    auto Changed = Clock::now();
    while (!Matches(Shot) && Clock::now() < SyncEnd &&
           (Clock::now() - Changed < kGiveUpStable || Blank(Shot))) {
      std::this_thread::sleep_for(kSettleStep);
      Picture Again = Screen();
      if (Again.Pixels != Shot.Pixels || Again.Width != Shot.Width) Changed = Clock::now();
      Shot = std::move(Again);
    }
    return Shot;
  }
  const auto SettleEnd = Clock::now() + kSettleLimit;
  while (Clock::now() < SettleEnd) {
    std::this_thread::sleep_for(kSettleStep);
    Picture Again = Screen();
    const bool Same = Again.Width == Shot.Width && Again.Height == Shot.Height && Again.Pixels == Shot.Pixels;
    Shot = std::move(Again);
    if (Same) break;
  }
  return Shot;
}

}  // namespace

void RemoveEarlierCaptures(const std::filesystem::path &Script, const std::filesystem::path &Out) {
  if (Script.empty()) return;
  const std::string Text = ReadFile(Script);
  if (Text.empty()) throw std::runtime_error("cannot read " + Script.string());
  for (const auto &Step : Host::ParseInputScript(Text).Steps)
    if (Step.What == Host::InputScriptStep::Kind::Capture) std::filesystem::remove(Out / (Step.Name + ".png"));
}

SessionResult RunSession(const SessionConfig &Config) {
  SessionResult Result;
  const Host::InputScript Script = LoadScript(Config);
  RemoveEarlierCaptures(Config.Script, Config.Out);
  const WorkFiles Files = PrepareWork(Config);
  const auto &Serial = Files.Serial;
  const auto &Dump = Files.Dump;
  Qemu Machine(QemuArguments(Config, Files), Config.Work / "qemu.log");
  auto Fail = [&](const std::string &Why) {
    Result.Ok = false;
    Result.Failure = Why;
    Result.Serial = ReadFile(Serial);
    Result.DebugConsole = ReadFile(Files.Debug);
    return Result;
  };
  auto Wait = [&](auto Ready, std::chrono::seconds Limit, const std::string &What) -> std::string {
    const auto Deadline = Clock::now() + Limit;
    for (;;) {
      if (Ready()) return "";
      if (!Machine.Running()) return "QEMU ended while waiting for " + What;
      if (SerialShowsFault(ReadFile(Serial))) return "the machine faulted while waiting for " + What;
      if (Clock::now() > Deadline) return "no " + What + " after " + std::to_string(Limit.count()) + " s";
      std::this_thread::sleep_for(milliseconds(200));
    }
  };

  try {
    Monitor Mon;
    Mon.Connect(Files.Socket, Clock::now() + std::chrono::seconds(30));
    // A machine that stopped (a fault halts OVMF without a word on the
    // serial console): where its processor is.
    auto Stuck = [&](const std::string &Why) {
      std::string Registers;
      try {
        Registers = Mon.Command("info registers", milliseconds(5000));
      } catch (const std::exception &) {
      }
      auto R = Fail(Why);
      const auto Rip = Registers.find("RIP=");
      if (Rip != std::string::npos) R.Failure += " (" + Registers.substr(Rip, 20) + ")";
      return R;
    };
    auto Screen = [&]() {
      std::filesystem::remove(Dump);
      Mon.Command("screendump " + Dump.string());
      return ReadPpm(Dump);
    };
    // The shell counts down before its startup script; a key starts it at once.
    std::string Why = Wait([&] { return ReadFile(Serial).find("startup.nsh") != std::string::npos; },
                          Config.BootLimit, "UEFI shell");
    if (!Why.empty()) return Fail(Why);
    Mon.Command("sendkey ret");
    // The script's time starts when the user interface opens its screen.
    if (!Script.Steps.empty()) {
      Why = Wait([&] {
            const Picture P = Screen();
            return P.Width == 1024 && P.Height == 768;
          }, Config.BootLimit, "1024x768 screen of the user interface");
      if (!Why.empty()) return Stuck(Why);
    }
    const auto ScriptStart = Clock::now();
    auto Zero = ScriptStart;
    auto LastKey = Clock::time_point{};
    for (size_t Index = 0; Index < Script.Steps.size(); ++Index) {
      const auto &Step = Script.Steps[Index];
      // Only the script's last step may end the machine (a reset).
      const bool Last = Index + 1 == Script.Steps.size();
      const auto At = Zero + std::chrono::nanoseconds(Step.AtNs);
      std::this_thread::sleep_until(At);
      if (!Machine.Running())
        return Fail("QEMU ended during the script, before its step " + std::to_string(Index + 1) + " of " +
                    std::to_string(Script.Steps.size()));
      if (Clock::now() - ScriptStart > Config.RunLimit) return Fail("the script took too long");
      if (Step.What == Host::InputScriptStep::Kind::Key) {
        std::this_thread::sleep_until(LastKey + kKeySpacing);
        try {
          Mon.Command("sendkey " +
                      QemuKeyName(Step.Key.Key.ScanCode, Step.Key.Key.UnicodeChar, Step.Key.KeyState.KeyShiftState) +
                      " " + std::to_string(kKeyHoldMs));
        } catch (const std::exception &) {
          // The key that resets the machine may take QEMU away before it answers.
          if (Config.EndsInReset && Last && !Machine.Running()) break;
          throw;
        }
        LastKey = Clock::now();
        continue;
      }
      bool Wanted = Config.OnlyCaptures.empty();
      for (const auto &Name : Config.OnlyCaptures) Wanted = Wanted || Name == Step.Name;
      const auto ExpectedFile = Config.Expected.empty() ? std::filesystem::path{}
                                                         : Config.Expected / (Step.Name + ".png");
      const bool Sync = !ExpectedFile.empty() && std::filesystem::exists(ExpectedFile);
      // A capture not taken still keeps the script in step with the screen.
      if (!Wanted && !Sync) continue;
      const Picture Shot = SettledShot(Screen, Step.Name, ExpectedFile, Sync, Config);
      // The rest of the script runs from here as it ran from the capture in the simulator.
      if (Sync) Zero = Clock::now() - std::chrono::nanoseconds(Step.AtNs);
      if (SerialShowsFault(ReadFile(Serial))) return Fail("the machine faulted before capture " + Step.Name);
      if (!Wanted) continue;
      WritePng(Shot, Config.Out / (Step.Name + ".png"));
      Result.Captured.push_back(Step.Name);
    }
    if (Config.EndsInReset) {
      const auto Deadline = Clock::now() + std::chrono::seconds(60);
      while (Machine.Running() && Clock::now() < Deadline) std::this_thread::sleep_for(milliseconds(200));
      if (Machine.Running()) return Fail("the machine did not reset at the end of the script");
    } else if (!Config.DoneMarker.empty()) {
      Why = Wait([&] { return ReadFile(Serial).find(Config.DoneMarker) != std::string::npos; }, Config.EndLimit,
                 "end of the startup script");
      if (!Why.empty()) return Stuck(Why);
    }
    if (SerialShowsFault(ReadFile(Serial))) return Fail("the machine faulted");
  } catch (const std::exception &E) {
    return Fail(E.what());
  }
  Result.Ok = true;
  Result.Serial = ReadFile(Serial);
  Result.DebugConsole = ReadFile(Files.Debug);
  return Result;
}

}  // namespace Ovmf
