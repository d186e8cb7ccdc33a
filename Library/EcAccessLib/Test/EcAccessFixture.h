// A fresh machine with the EC and Super-I/O models, and a compact view of the
// port accesses the library makes.
#pragma once
#include <Machine.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

class EcAccessTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Models = Host::InstallEcSio(*M);
    Ec = Models.Ec;
    Sio = Models.Sio;
  }

  // "w 9ff 0c", "r 9c4 5a": the port accesses since the last ClearIo().
  std::vector<std::string> Io() const {
    std::vector<std::string> Lines;
    for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Io})) {
      char Line[40];
      snprintf(Line, sizeof Line, "%c %03x %0*llx", E.Write ? 'w' : 'r', unsigned(E.Address), 2 * E.Width,
               (unsigned long long)E.Value);
      Lines.push_back(Line);
    }
    return Lines;
  }
  size_t CountIo(uint32_t Port, bool Write) const {
    size_t N = 0;
    for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Io})) {
      if (E.Address == Port && E.Write == Write) N++;
    }
    return N;
  }
  void ClearIo() { M->trace().Clear(); }

  Host::Machine *M = nullptr;
  Host::EcSio Models;
  Host::EmbeddedController *Ec = nullptr;
  Host::SuperIo *Sio = nullptr;
};
