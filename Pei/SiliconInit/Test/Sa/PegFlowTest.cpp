// The PEG training flow on the board's links: what reaches the third speed,
// which ports stay visible, and the data HOB.
#include "PegFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace HostBridgeRegs;

// PortsWithoutLink has one bit per port, set where there is no link. 0xFE therefore means that
// port 0 alone has one, with the bits of ports the board lacks set as well. SearchDone stays 0
// because the default policy asks for no software search.
TEST_F(PegFixture, DefaultBoardLinksTheCardAtGen3x16) {
  RunPegInit(DefaultBlocks());
  EXPECT_TRUE(Sa.Peg->LinkUp(0));
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
  EXPECT_EQ(Sa.Peg->Width(0), 16);
  // Port 0 stays; the two ports without lanes are not there to hide.
  EXPECT_EQ(Deven() & kDevenPeg10, kDevenPeg10);
  ASSERT_NE(PegData(), nullptr);
  EXPECT_EQ(PegData()->PortsWithoutLink, 0xFE);
  EXPECT_EQ(PegData()->SearchDone, 0);
}

}  // namespace

namespace {

// Only the phase 3 method of port 0 differs from the default blocks, and that alone turns the
// search on.
TEST_F(PegFixture, SearchBootKeepsTheBestPresetPerLane) {
  Blocks B = DefaultBlocks();
  SetPhase3(B, 0, PEG_PHASE3_SOFTWARE_SEARCH);
  RunPegInit(B);
  ASSERT_NE(PegData(), nullptr);
  EXPECT_EQ(PegData()->SearchDone, 1);
  // The device ID sits in the upper half and the vendor ID in the lower: 0x1C82 and 0x10DE.
  EXPECT_EQ(PegData()->EndpointId[0], 0x1C8210DEu);
  for (int L = 0; L < 16; L++) std::printf("%d ", PegData()->LanePreset[L]);
  std::printf("\ncounting %llu ns\n", (unsigned long long)Sa.Peg->CountingNs());
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
}

}  // namespace

namespace {

using namespace HostBridgeRegs;

// Changes only the name and the device ID. The vendor ID stays, so a card made with 0x1C83 reads
// as endpoint 0x1C8310DE.
Host::PciFunctionSpec SecondCard(const Host::PciFunctionSpec &First, uint16_t DeviceId) {
  Host::PciFunctionSpec Card = First;
  Card.Name = "peg-display-2";
  Card.DeviceId = DeviceId;
  return Card;
}

// Port modes: 0 disabled, 1 enabled, 2 automatic.
TEST_F(PegFixture, PortModesAndLinksDecideWhichPortsStay) {
  // Bit P of both masks stands for port P. Mode 1 does not keep a port visible when no card
  // answers, and a disabled port counts as without link even with a card in it. In the last row
  // the only card sits on the disabled port 0, so all three ports go.
  struct Case {
    const char *Name;
    uint8_t Bifurcation;
    bool SecondCard;
    uint32_t Modes[3];
    uint8_t Hidden;           // ports hidden afterwards
    uint8_t WithoutLink;      // PortsWithoutLink, bits 0-2
  } Cases[] = {
      {"x16, automatic", 3, false, {2, 2, 2}, 0b110, 0b110},
      {"x8/x8, port 1 enabled without a card", 2, false, {2, 1, 2}, 0b110, 0b110},
      {"x8/x8, two cards", 2, true, {2, 2, 2}, 0b100, 0b100},
      {"x8/x8, port 1 disabled with a card", 2, true, {2, 0, 2}, 0b110, 0b110},
      {"x16, port 0 disabled with a card", 3, false, {0, 2, 2}, 0b111, 0b111},
  };
  static constexpr uint32_t kDeven[3] = {kDevenPeg10, kDevenPeg11, kDevenPeg12};
  for (const Case &C : Cases) {
    BootBoard("default", [&](Host::BoardDescription &B) {
      B.Sa.PegLinks.Bifurcation = C.Bifurcation;
      if (C.SecondCard) B.Sa.Peg[1] = {SecondCard(B.Sa.Peg[0][0], 0x1C83)};
    });
    Blocks B = DefaultBlocks();
    for (int P = 0; P < 3; P++) SetPortMode(B, P, C.Modes[P]);
    RunPegInit(B);
    uint8_t Hidden = 0;
    for (int P = 0; P < 3; P++) {
      // A set enable bit means the port is visible, so the mask collects the cleared ones.
      if (!(Deven() & kDeven[P])) Hidden |= uint8_t(1u << P);
    }
    EXPECT_EQ(Hidden, C.Hidden) << C.Name;
    ASSERT_NE(PegData(), nullptr);
    // Bits 3 to 7 belong to no port of this board and stay set: 0xF8 with 0b110 gives the 0xFE of
    // the default board.
    EXPECT_EQ(PegData()->PortsWithoutLink, 0xF8 | C.WithoutLink) << C.Name;
  }
}

TEST_F(PegFixture, WidthLimitNarrowsALinkedPort) {
  // Code N limits the port to 2^(N-1) lanes and the narrower of limit and card wins: code 3 allows
  // 4 lanes, so an x8 card runs at x4, while code 4 leaves an x8 card as it is.
  struct Case {
    uint32_t Code;
    uint8_t CardWidth, Width;
  } Cases[] = {{3, 8, 4}, {4, 16, 8}, {1, 16, 1}, {5, 16, 16}, {4, 8, 8}};
  for (const Case &C : Cases) {
    BootBoard("default", [&](Host::BoardDescription &B) { B.Sa.PegLinks.Endpoint[0].MaxWidth = C.CardWidth; });
    Blocks B = DefaultBlocks();
    // The code of port 0 is in the low three bits. The rest of the word is kept because it also
    // holds the phase 3 methods, from bit 18 up.
    Put32(B.PcieLink, PCIECFG_PEG_EQ, (Get32(B.PcieLink, PCIECFG_PEG_EQ) & ~7u) | C.Code);
    RunPegInit(B);
    EXPECT_EQ(Sa.Peg->Width(0), C.Width) << "code " << C.Code << " on x" << int(C.CardWidth);
    EXPECT_EQ(Sa.Peg->Speed(0), 3);
  }
}

TEST_F(PegFixture, ResumeWaitsOnlyForThePortsThatHadLinks) {
  for (bool Resume : {false, true}) {
    BootBoard("default", [](Host::BoardDescription &B) { B.Sa.PegLinks.Bifurcation = 0; });
    WithOps(DefaultBlocks(), [&](PEG_PORT_OPS &Ops, PEG_PORT *Ports, UINT8 Count) {
      // Set just before the wait, so the windows, HOBs and tables are built the same way in both
      // runs.
      if (Resume) Core->SetBootMode(BOOT_ON_S3_RESUME);
      // Stands for what an earlier boot recorded: the clear bit 0 tells a resume to wait for port
      // 0.
      PegHob->Data.PortsWithoutLink = 0xFE;
      WaitInitialLinks(&Ops, Ports, Count, PegHob);
    });
    // Only port 0 has a card: a full boot waits for all three and finds two without link;
    // a resume waits for port 0 alone and counts the others as without link unseen.
    EXPECT_EQ(PegHob->Data.PortsWithoutLink, 0xFE) << Resume;
    // Both runs leave the same bits, so time is what tells them apart. The clock is read as a
    // total, which includes whatever the boot spent before the wait.
    uint64_t Waited = M->clock().Now();
    EXPECT_EQ(Waited >= 100'000'000ull, !Resume) << "a full boot waits out the two empty ports";
  }
}

TEST_F(PegFixture, SavedSearchDataIsClearedWhenNoSearchIsAsked) {
  // A complete record for the card that is fitted, with every preset nonzero, so that the zeros
  // read back show it was dropped and not merely absent.
  PEG_DATA_HOB_DATA Saved = {};
  Saved.EndpointId[0] = 0x1C8210DE;
  std::fill(std::begin(Saved.LanePreset), std::end(Saved.LanePreset), 8);
  Saved.SearchDone = 1;
  Saved.PortsWithoutLink = 0xFE;
  RunPegInit(DefaultBlocks(), &Saved);
  ASSERT_NE(PegData(), nullptr);
  EXPECT_EQ(PegData()->EndpointId[0], 0u);
  EXPECT_EQ(PegData()->LanePreset[3], 0);
  EXPECT_EQ(PegData()->SearchDone, 0);
}

// Port 0 searches; port 1 runs at Gen3 without searching and takes its presets from the policy
// (5 here), or from the saved data when the platform handed some back.
TEST_F(PegFixture, PortThatDoesNotSearchTakesPolicyOrSavedPresets) {
  // The policy's 5 differs from the saved 3, the fallback 7 and the fresh HOB's 0, so each result
  // names its source.
  struct Case {
    const char *Name;
    bool HandBack;
    uint8_t SavedPreset;
    uint8_t Expected;
  } Cases[] = {
      {"no saved data: the fresh HOB's zeros are not presets", false, 0, 5},
      {"saved presets", true, 3, 3},
      {"a saved preset beyond 9 falls back to 7", true, 12, 7},
  };
  for (const Case &C : Cases) {
    BootBoard("default", [](Host::BoardDescription &B) {
      B.Sa.PegLinks.Bifurcation = 2;
      B.Sa.Peg[1] = {SecondCard(B.Sa.Peg[0][0], 0x1C83)};
      B.Sa.PegPolicy.Upstream = 5;
    });
    Blocks B = DefaultBlocks();
    SetPhase3(B, 0, PEG_PHASE3_SOFTWARE_SEARCH);
    PEG_DATA_HOB_DATA Saved = {};
    // Only port 1 gets a saved endpoint. The zero left for port 0 does not match its card.
    Saved.EndpointId[1] = 0x1C8310DE;
    Saved.SearchDone = 1;
    std::fill(std::begin(Saved.LanePreset), std::end(Saved.LanePreset), C.SavedPreset);
    RunPegInit(B, C.HandBack ? &Saved : nullptr);
    // With x8/x8 port 1 owns lanes 8 to 15. The preset in use and the one recorded in the HOB must
    // agree, since the HOB is what a later boot gets back.
    for (int Lane = 8; Lane < 16; Lane++) {
      EXPECT_EQ(Sa.Peg->LanePreset(Lane), C.Expected) << C.Name << ", lane " << Lane;
      EXPECT_EQ(PegData()->LanePreset[Lane], C.Expected) << C.Name << ", lane " << Lane;
    }
    EXPECT_EQ(Sa.Peg->Speed(1), 3) << C.Name;
  }
}

// Four boots of one machine's life, the platform handing back what the last boot left.
TEST_F(PegFixture, SavedPresetsSkipTheSearchForTheSameCard) {
  // Returns the HOB data by value, because PegData points into a boot that the next call replaces.
  auto Boot = [&](uint16_t CardId, const PEG_DATA_HOB_DATA *Saved, bool TrainingAsked) {
    BootBoard("default", [&](Host::BoardDescription &B) { B.Sa.Peg[0][0].DeviceId = CardId; });
    // This status value makes the engine ask for training, which overrides saved presets.
    if (TrainingAsked) H->me()->SetFwsts2(0);
    Blocks B = DefaultBlocks();
    SetPhase3(B, 0, PEG_PHASE3_SOFTWARE_SEARCH);
    RunPegInit(B, Saved);
    return *PegData();
  };
  PEG_DATA_HOB_DATA First = Boot(0x1C82, nullptr, false);
  EXPECT_GT(Sa.Peg->CountingNs(), 0u);
  EXPECT_EQ(First.SearchDone, 1);
  EXPECT_EQ(First.EndpointId[0], 0x1C8210DEu);
  // Lanes 0 and 7 end with different presets, so the search decides lane by lane and not once for
  // the port.
  EXPECT_EQ(First.LanePreset[0], 8);
  EXPECT_EQ(First.LanePreset[7], 7);

  PEG_DATA_HOB_DATA Second = Boot(0x1C82, &First, false);
  EXPECT_EQ(Sa.Peg->CountingNs(), 0u) << "the same card: no search";
  for (int Lane = 0; Lane < 16; Lane++) EXPECT_EQ(Sa.Peg->LanePreset(Lane), First.LanePreset[Lane]) << Lane;
  // A boot that skips the search must still pass the presets on, or the boot after it would have
  // none to reuse.
  EXPECT_EQ(std::vector<uint8_t>(Second.LanePreset, Second.LanePreset + 16),
            std::vector<uint8_t>(First.LanePreset, First.LanePreset + 16));

  // The saved record names 0x1C82 while the card is now 0x1B80; the mismatch forces a new search
  // and a new endpoint ID.
  PEG_DATA_HOB_DATA Third = Boot(0x1B80, &Second, false);
  EXPECT_GT(Sa.Peg->CountingNs(), 0u) << "a new card is searched";
  EXPECT_EQ(Third.EndpointId[0], 0x1B8010DEu);

  // Saved data and card match here, so only the engine's request can cause the search.
  Boot(0x1B80, &Third, true);
  EXPECT_GT(Sa.Peg->CountingNs(), 0u) << "the engine asked for training";
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
}

}  // namespace

namespace {

// Every register write of the PEG training, in order, against a golden file:
//   QX_REGENERATE_GOLDEN=1 ctest --preset host-asan -R SiliconInitPegTest
void CompareWritesWithGolden(const std::string &Name, const std::string &Text) {
  const std::string File = std::string(QX_PEG_GOLDEN) + "/" + Name;
  const char *Regenerate = std::getenv("QX_REGENERATE_GOLDEN");
  // Unset, empty and "0" all mean compare only.
  if (Regenerate != nullptr && *Regenerate != '\0' && std::string(Regenerate) != "0") {
    // The temporary stream closes at the end of the statement, so the read below sees the whole
    // file. A regenerating run then compares the text with itself.
    std::ofstream(File, std::ios::binary) << Text;
  }
  std::ifstream In(File, std::ios::binary);
  // In a helper ASSERT leaves only the helper; the caller goes on to its next case.
  ASSERT_TRUE(In.good()) << File << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
  std::stringstream Golden;
  Golden << In.rdbuf();
  EXPECT_EQ(Golden.str(), Text) << "differs from " << File << " (regenerate on purpose with QX_REGENERATE_GOLDEN=1)";
}

TEST_F(PegFixture, GoldenWritesOfTheTraining) {
  struct Case {
    const char *File;
    bool TwoCards;
  } Cases[] = {{"PegX16Gen3.txt", false}, {"PegX8X8TwoCards.txt", true}};
  for (const Case &C : Cases) {
    BootBoard("default", [&](Host::BoardDescription &B) {
      if (!C.TwoCards) return;
      B.Sa.PegLinks.Bifurcation = 2;
      B.Sa.Peg[1] = {SecondCard(B.Sa.Peg[0][0], 0x1C83)};
    });
    size_t Mark = 0;
    RunWith(DefaultBlocks(), [&] {
      VOID *HostBridge = FindPolicyBlock(&gHostBridgePreMemConfigGuid);
      ProgramSaBars(HostBridge);
      SA_DATA_HOB *SaData = nullptr;
      SA_RESERVED_REGIONS_HOB *Regions = nullptr;
      PEG_DATA_HOB *Data = nullptr;
      BuildSaHobs(HostBridge, &SaData, &Regions, &Data);
      // Taken after the windows and HOBs are set up, so the golden text starts with PegInit's own
      // accesses.
      Mark = M->trace().Events().size();
      PegInit(HostBridge, FindPolicyBlock(&gPcieLinkPreMemConfigGuid));
    });
    std::string Text;
    const auto &Events = M->trace().Events();
    for (size_t I = Mark; I < Events.size(); I++) {
      // Reads are left out, so the number of polls while waiting for a link does not change the
      // text.
      if (Events[I].Write) Text += Events[I].ToText() + "\n";
    }
    // Checked apart from the golden text, which alone would accept a file regenerated from a
    // failed training.
    EXPECT_EQ(Sa.Peg->Speed(0), 3) << C.File;
    if (C.TwoCards) EXPECT_EQ(Sa.Peg->Speed(1), 3);
    CompareWritesWithGolden(C.File, Text);
  }
}

}  // namespace
