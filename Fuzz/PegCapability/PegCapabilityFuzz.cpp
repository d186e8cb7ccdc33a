// The capability walk over the configuration space of the card behind a PCIe
// graphics port: the card decides its capability list (lists that loop, point
// into the header or at odd offsets), and the walk must end with 0 or the
// offset of a PCI Express capability.
//
// Input: the card's first 256 configuration bytes (missing bytes read 0).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "PegInit.h"

namespace {

constexpr size_t kSpace = 256;

Host::RegisterFile &Card() {
  static Host::RegisterFile *F = [] {
    Host::Machine &M = Fuzz::OnceMachine();
    auto *Made = &M.AddDevice<Host::RegisterFile>("peg-card", 0x1000);
    M.router().ClaimPci({1, 0, 0}, Made);
    return Made;
  }();
  return *F;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::RegisterFile &F = Card();
  for (uint32_t Offset = 0; Offset < kSpace; Offset++) F.Set(Offset, 1, Offset < Size ? Data[Offset] : 0);
  Fuzz::ClearLogs(Fuzz::OnceMachine());
  UINT8 Found = 0xEE;
  Fuzz::OnceMachine().RunBoot([&] { Found = FindCapability(1, 0, 0); });
  Fuzz::Expect(Found == 0 || ((Found & 3) == 0 && F.Get(Found, 1) == 0x10), "the walk ends at a PCI Express capability or 0");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Next : {0x00, 0x40, 0x50}) {
    Fuzz::Bytes B(kSpace, 0);
    B[0] = 0xDE; B[1] = 0x10; B[2] = 0x82; B[3] = 0x1C;
    B[6] = 0x10;
    B[0x34] = 0x40;
    B[0x40] = 0x01; B[0x41] = Next;   // power management, then the next entry
    B[0x50] = 0x10; B[0x51] = 0x00;   // PCI Express
    B[0x5C] = 0x03; B[0x5D] = 0x01;   // link capabilities: third speed, x16
    Out.push_back(B);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PegCapability", RunOne, Seeds};
