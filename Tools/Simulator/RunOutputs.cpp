/** @file
  The run's outputs in its out folder.
**/
#include "RunOutputs.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

namespace {

// Writes Text to File; on failure returns why (the system's reason).
std::string WriteFile(const std::filesystem::path &File, const std::string &Text) {
  const int Fd = open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) return std::strerror(errno);
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t Written = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) {
      const int Error = Written < 0 ? errno : EIO;
      close(Fd);
      return std::strerror(Error);
    }
    Done += size_t(Written);
  }
  if (close(Fd) != 0) return std::strerror(errno);
  return {};
}

}  // namespace

std::vector<std::string> OutputNames(const InputScript &Script) {
  std::vector<std::string> Names{"trace.txt", "summary.txt", kUnclaimedList, kSmbiosDump};
  std::vector<std::string> Screens{kFinalScreen};
  for (const InputScriptStep &Step : Script.Steps)
    if (Step.What == InputScriptStep::Kind::Capture) Screens.push_back(Step.Name);
  for (const std::string &Screen : Screens) {
    Names.push_back(Screen + ".png");
    Names.push_back(Screen + ".txt");
  }
  return Names;
}

std::map<std::string, std::string> OutputStems() {
  std::map<std::string, std::string> Stems;
  for (const std::string &Name : OutputNames(InputScript{})) {
    std::string &Holders = Stems[std::filesystem::path(Name).stem().string()];
    Holders += (Holders.empty() ? "the run's " : " and ") + Name;
  }
  return Stems;
}

void RemoveEarlierOutputs(const SimulatorOptions &Options, const InputScript &Script) {
  for (const std::string &Name : OutputNames(Script)) {
    const std::filesystem::path File = Options.Out / Name;
    struct stat Status {};
    if (lstat(File.c_str(), &Status) != 0) continue;
    if (S_ISREG(Status.st_mode)) {
      unlink(File.c_str());
      continue;
    }
    // A link the user made stays, as the run writes through it: a file it
    // leads to is emptied, a device (/dev/null for a trace not kept) left alone.
    if (S_ISLNK(Status.st_mode) && stat(File.c_str(), &Status) == 0 && S_ISREG(Status.st_mode)) {
      const int Fd = open(File.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (Fd >= 0) close(Fd);
    }
  }
}

std::vector<std::string> WriteOutputs(const SimulatorOptions &Options, const SimulatorResult &Result,
                                      const std::string &Trace) {
  std::vector<std::string> Failures;
  auto Write = [&](const char *Name, const std::string &Text) {
    const std::filesystem::path File = Options.Out / Name;
    if (const std::string Why = WriteFile(File, Text); !Why.empty())
      Failures.push_back("cannot write " + File.string() + " (" + Why + ")");
  };
  if (!Options.FullTrace) Write("trace.txt", Trace);
  // The last boot whose DXE phase ran wins, as for the screen.
  for (auto Boot = Result.Boots.rbegin(); Boot != Result.Boots.rend(); ++Boot) {
    if (Boot->SmbiosDump.empty()) continue;
    Write(kSmbiosDump, std::string(Boot->SmbiosDump.begin(), Boot->SmbiosDump.end()));
    break;
  }
  Write("summary.txt", Result.Stopped + SummaryText(Options, Result));
  Write(kUnclaimedList, UnclaimedText(Result));
  return Failures;
}

}  // namespace Host
