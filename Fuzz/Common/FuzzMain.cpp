/** @file
  The libFuzzer entry of a target program. An input that ends the simulated
  boot is a finding: it is reported with its reason and kept as
  <artifact prefix>bootend-<hash> (the prefix libFuzzer was given), and the
  program stops with status 1 (the machine is in no state for more inputs)
  instead of dying of an escaped exception. A rule violation the machine
  names stops the run as a sanitizer report does (libFuzzer keeps the input
  as a crash), unless the target's fixture makes it by design (its
  Discarded list).
**/
#include "FuzzTarget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string gArtifactPrefix = "./";

uint64_t Fnv1a(const uint8_t *Data, size_t Size) {
  uint64_t Hash = 0xcbf29ce484222325ull;
  for (size_t I = 0; I < Size; I++) Hash = (Hash ^ Data[I]) * 0x100000001b3ull;
  return Hash;
}

}  // namespace

// AddressSanitizer bounds its quarantine of freed blocks by the bytes asked
// for, not by what the blocks take: each input frees hundreds of blocks of a
// few bytes (about eleven on average), which take several times that with
// their headers and redzones, so the default bound lets a long run grow past
// half a gigabyte though the live heap stays flat. A smaller bound still
// holds the blocks of thousands of inputs for use-after-free checks; an
// ASAN_OPTIONS given to a run takes precedence.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  for (int I = 1; I < *Argc; I++) {
    const char *Arg = (*Argv)[I];
    if (std::strncmp(Arg, "-artifact_prefix=", 17) == 0) gArtifactPrefix = Arg + 17;
  }
  if (Fuzz::gTarget.Prepare != nullptr) Fuzz::gTarget.Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string End = Fuzz::RunInput(Data, Size);
  // The machine names what real hardware would not stop: SMM reaching SMRAM
  // through a register base, writing free memory, memory the operating
  // system owns or DRAM through a window nobody decodes. Only a firmware
  // fault makes those, whatever the input, and each stops the run; what a
  // target's partial fixture makes on purpose it discards. Taking them all
  // after each input keeps the record from growing over millions of inputs.
  Fuzz::StopOnRuleViolations();
  if (End.empty()) return 0;
  char Name[32];
  std::snprintf(Name, sizeof Name, "bootend-%016llx", (unsigned long long)Fnv1a(Data, Size));
  std::string File = gArtifactPrefix + Name;
  if (FILE *Out = std::fopen(File.c_str(), "wb")) {
    std::fwrite(Data, 1, Size, Out);
    std::fclose(Out);
  }
  std::fprintf(stderr, "fuzz target %s: the input ended the boot (%s)\ninput (%zu bytes) kept as %s\n",
               Fuzz::gTarget.Name, End.c_str(), Size, File.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}
