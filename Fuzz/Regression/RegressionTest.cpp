// Replays a fuzz target's kept inputs (each one once found a fault) and its
// seed corpus, so the normal test run keeps covering them. Compiled once for
// every regression program: the suite is named after the target linked in
// (Fuzz<Name>) and its kept inputs are in <QX_FUZZ_REGRESSION_ROOT>/<Name>;
// a target that keeps none has no case for them (it would pass having run
// nothing).
#include "../Common/FuzzTarget.h"

#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Pd/PdController.h>
#include <Machine.h>
#include <SmmCore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::vector<std::filesystem::path> KeptInputs() {
  std::vector<std::filesystem::path> Files;
  std::filesystem::path Folder = std::filesystem::path(QX_FUZZ_REGRESSION_ROOT) / Fuzz::gTarget.Name;
  if (std::filesystem::is_directory(Folder)) {
    for (const auto &E : std::filesystem::directory_iterator(Folder)) {
      if (E.is_regular_file()) Files.push_back(E.path());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

class KeptInputsRunClean : public ::testing::Test {
public:
  void TestBody() override {
    const auto Files = KeptInputs();
    ASSERT_FALSE(Files.empty()) << "no kept inputs to replay";
    for (const auto &File : Files) {
      SCOPED_TRACE(File.string());
      std::ifstream In(File, std::ios::binary);
      Fuzz::Bytes Input((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      std::string End = Fuzz::RunInput(Input.data(), Input.size());
      ASSERT_TRUE(End.empty()) << "the input ended the boot: " << End;
    }
  }
};

class SeedsRunClean : public ::testing::Test {
public:
  void TestBody() override {
    auto Seeds = Fuzz::gTarget.Seeds();
    EXPECT_FALSE(Seeds.empty());
    for (const auto &Seed : Seeds) {
      std::string End = Fuzz::RunInput(Seed.data(), Seed.size());
      ASSERT_TRUE(End.empty()) << "a seed ended the boot: " << End;
    }
  }
};

// Entries in the logs of the machine and its devices that inputs add to.
size_t LogEntries() {
  if (!Host::Machine::Exists()) return 0;
  Host::Machine &M = Host::Machine::Get();
  size_t Entries = M.trace().Events().size() + M.port80().PostCodes().size();
  if (Host::SmmCore::Exists()) Entries += Host::SmmCore::Get().StatusCodes().size();
  if (const Host::EcSio *Board = Host::InstalledEcSio(); Board != nullptr && Board->Ec != nullptr) {
    const Host::EmbeddedController &Ec = *Board->Ec;
    Entries += Ec.RamWrites().size() + Ec.SmbusTransactions().size() + Ec.MailboxCommands().size() +
               Ec.AcpiCommands().size();
  }
  if (const Host::PdControllers *Pd = Host::InstalledPdControllers()) {
    for (size_t I = 0; I < Pd->Count(); I++) {
      const Host::PdController &C = Pd->At(I);
      Entries += C.Writes().size() + C.Commands().size() + C.Acknowledged().size();
    }
  }
  return Entries;
}

// A fuzzer runs a target for millions of inputs: what the machine logs of
// one input must not pile up behind the next, or the run grows until it
// dies. The seeds again and again leave the logs no longer than once.
class SeedsKeepTheLogsBounded : public ::testing::Test {
public:
  void TestBody() override {
    auto Seeds = Fuzz::gTarget.Seeds();
    auto Round = [&]() -> size_t {
      for (const auto &Seed : Seeds) EXPECT_TRUE(Fuzz::RunInput(Seed.data(), Seed.size()).empty());
      return LogEntries();
    };
    const size_t First = Round();
    for (int Again = 0; Again < 2; Again++) EXPECT_LE(Round(), First) << "round " << Again + 2;
  }
};

// gTarget is constant-initialised, so its name is there before any dynamic
// initialiser runs.
const bool gRegistered = [] {
  static const std::string Suite = std::string("Fuzz") + Fuzz::gTarget.Name;
  if (!KeptInputs().empty()) {
    ::testing::RegisterTest(Suite.c_str(), "KeptInputsRunClean", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test * { return new KeptInputsRunClean; });
  }
  ::testing::RegisterTest(Suite.c_str(), "SeedsRunClean", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test * { return new SeedsRunClean; });
  ::testing::RegisterTest(Suite.c_str(), "SeedsKeepTheLogsBounded", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test * { return new SeedsKeepTheLogsBounded; });
  return true;
}();

}  // namespace
