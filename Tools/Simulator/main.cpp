// qxsim: boots the simulated board with the PEI images of a folder.
#include "Simulator.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace {

void Usage() {
  std::cerr << "usage: qxsim --images <dir> [--board default] [--state <folder>] [--out <folder>] "
               "[--max-boots N] [--no-dxe] [--with-test-fixtures]\n";
}

}  // namespace

int main(int argc, char **argv) {
  Host::SimulatorOptions Options;
  for (int Index = 1; Index < argc; ++Index) {
    std::string Arg = argv[Index];
    auto Value = [&]() -> std::string {
      if (Index + 1 >= argc) {
        std::cerr << "qxsim: " << Arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++Index];
    };
    if (Arg == "--images") {
      Options.Images = Value();
    } else if (Arg == "--board") {
      Options.Board = Value();
    } else if (Arg == "--state") {
      Options.State = Value();
    } else if (Arg == "--out") {
      Options.Out = Value();
    } else if (Arg == "--max-boots") {
      std::string Text = Value();
      char *End = nullptr;
      unsigned long Count = std::strtoul(Text.c_str(), &End, 10);
      if (End == Text.c_str() || *End != '\0' || Count == 0 || Count > 1000) {
        std::cerr << "qxsim: --max-boots takes a number from 1 to 1000\n";
        return 2;
      }
      Options.MaxBoots = static_cast<unsigned>(Count);
    } else if (Arg == "--no-dxe") {
      Options.RunDxe = false;
    } else if (Arg == "--with-test-fixtures") {
      Options.WithTestFixtures = true;
    } else if (Arg == "--help" || Arg == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "qxsim: unknown option " << Arg << "\n";
      Usage();
      return 2;
    }
  }
  if (Options.Images.empty()) {
    Usage();
    return 2;
  }
  try {
    Host::SimulatorResult Result = Host::RunSimulator(Options);
    std::cout << Host::SummaryText(Options, Result);
    std::cout << "\ntrace: " << (Options.Out / "trace.txt").string() << "\n";
  } catch (const std::exception &Error) {
    std::cerr << "qxsim: " << Error.what() << "\n";
    return 1;
  }
  return 0;
}
