// The PEG data the platform keeps between boots comes back from storage the
// firmware does not control. It goes through the whole PEG training on the
// default board's link model: whatever it holds, no preset outside 0-9 may
// reach a lane, the link must come up and the boot must end.
//
// Input: a flags byte, then the 32 saved bytes (short records end in zeros).
// Flags: bit 0 the policy asks for the preset search on port 0, bit 1 the
// saved card id is made the card's own (so that the saved presets are used),
// bit 2 the search is forced.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "PegBench.h"

namespace {

constexpr uint32_t kCardId = 0x1C8210DEu;

PegBench::Bench &Once() {
  static PegBench::Bench *B = [] {
    auto *Made = new PegBench::Bench(Fuzz::OnceMachine(), *Host::FindBoard("default"));
    // The agent's registers keep a log of every write (and its processor MSRs
    // one of the PHY writes, cleared with the other logs), which a reset
    // leaves in place and nobody reads here: every training would add to it.
    const Host::SaModels &Sa = Made->Sa;
    std::vector<Host::RegisterFile *> Logged = {Sa.HostBridge, Sa.Dmi, Sa.EpBar, Sa.Igd};
    for (Host::PciFunctionModel *Port : Sa.PegPort) Logged.push_back(Port);
    for (const auto *Trees : {&Sa.Cards, &Sa.RootPorts}) {
      for (const Host::PciSubtree &Tree : *Trees) Logged.insert(Logged.end(), Tree.Functions.begin(), Tree.Functions.end());
    }
    for (Host::RegisterFile *File : Logged) {
      if (File != nullptr) File->KeepWriteLog(false);
    }
    return Made;
  }();
  return *B;
}

void RunOne(const uint8_t *Data, size_t Size) {
  PegBench::Bench &B = Once();
  B.M->Reset(Host::ResetKind::PowerOn);
  Fuzz::ClearLogs(*B.M);
  B.Sa.Msrs->ClearPhyWrites();
  Fuzz::Reader In(Data, Size);
  uint8_t Flags = In.U8();
  Fuzz::Bytes Saved = In.Take(sizeof(PEG_DATA_HOB_DATA));
  Saved.resize(sizeof(PEG_DATA_HOB_DATA), 0);
  if (Flags & 2) std::memcpy(Saved.data(), &kCardId, 4);
  Host::PegPolicySettings Peg = B.Board.Sa.PegPolicy;
  if (Flags & 1) Peg.Equalization = (Peg.Equalization & ~(7u << 18)) | (2u << 18);
  if (Flags & 4) Peg.Equalization |= 1u << 28;
  std::vector<uint8_t> Hob = B.RunPegInit(B.Table(Peg), &Saved);
  Fuzz::Expect(Hob.size() == sizeof(PEG_DATA_HOB_DATA), "the PEG data HOB is there");
  for (int Lane = 0; Lane < 16; Lane++) Fuzz::Expect(B.Sa.Peg->LanePreset(Lane) <= 9, "a lane runs a preset outside 0-9");
  Fuzz::Expect(B.Sa.Peg->LinkUp(0), "the card's link is up");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Flags : {0, 1, 3, 7}) {
    Fuzz::Bytes In(1 + sizeof(PEG_DATA_HOB_DATA), 0);
    In[0] = Flags;
    std::memcpy(&In[1], &kCardId, 4);
    for (int Lane = 0; Lane < 16; Lane++) In[1 + 12 + Lane] = uint8_t(Lane % 2 ? 8 : 12);
    In[1 + 28] = 1;
    In[1 + 29] = 0xFE;
    Out.push_back(In);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PegSavedData", RunOne, Seeds};
