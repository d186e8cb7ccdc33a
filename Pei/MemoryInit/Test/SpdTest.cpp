// SPD decoding of the three module types, the rejections, the SPD step's
// choice of memory type and common timings, and a comparison with
// decode-dimms reading the same bytes as a hex dump.
#include "MemoryInitFixture.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using Host::SpdImage;

// Slots are numbered 0 to 3 across the board: Slot / 2 is the channel and Slot % 2 the DIMM on it,
// so slot 2 in the cases below is the first DIMM of channel 1. WithDimms fills the inputs, then
// Decode runs the decoder on one slot or Process runs the whole step over the same context, and
// the tests read the result from its outputs.
class SpdTest : public MemoryInitFixture {
protected:
  MEMORY_INIT_CONTEXT *WithDimms(std::vector<std::pair<int, SpdImage>> Slots) {
    MEMORY_INIT_CONTEXT *C = NewContext();
    C->Inputs.FamilyModelClass = 0x906E0;
    C->Inputs.SteppingClass = 10;
    C->Inputs.GroupB = TRUE;
    // The four slots start at state 2 and only the listed ones go to 0, so a slot left out of the
    // list counts as having no module. With an empty list the step finds nothing to use, which is
    // the "empty" case further down.
    for (int Slot = 0; Slot < 4; Slot++) C->Inputs.Channel[Slot / 2].Dimm[Slot % 2].State = 2;
    for (auto &[Slot, Image] : Slots) {
      MRC_DIMM_IN *D = &C->Inputs.Channel[Slot / 2].Dimm[Slot % 2];
      D->State = 0;
      // 512 bytes are copied whatever the module type, so an image has to be at least that long
      // even for DDR3, where decode-dimms gets only the first 256.
      std::memcpy(D->Spd, Image.data(), 512);
    }
    return C;
  }
  UINT32 Decode(MEMORY_INIT_CONTEXT *C, int Slot = 0) {
    // 99 rather than 0, so that a run which ends before the assignment is not mistaken for a zero
    // status. Process does the same.
    UINT32 Status = 99;
    Run([&] { Status = DecodeDimmSpd(C, 0, UINT8(Slot / 2), UINT8(Slot % 2)); });
    return Status;
  }
  UINT32 Process(MEMORY_INIT_CONTEXT *C) {
    UINT32 Status = 99;
    Run([&] { Status = ProcessSpd(C); });
    return Status;
  }
};

// Sizes are in MB and TckMin in femtoseconds (833000 is 0.833 ns). Banks counts the banks of one
// group, and Rows and Columns are counts rather than address bits: 65536 rows need 16 bits.
struct Expect {
  const char *Name;
  SpdImage Image;
  UINT32 Type, SizeMb, Ranks, Width, Banks, Groups, Rows, Columns, TckMin;
};

// The sizes agree with the geometry. DDR4: 65536 rows x 1024 columns x 16 banks x 8 bytes is 8 GB
// a rank, so two ranks give 16384 MB. DDR3L and LPDDR3: 32768 x 1024 x 8 x 8 bytes is 2 GB a rank,
// or 4096 MB for two. Change one of these values and the others have to follow.
std::vector<Expect> Modules() {
  return {
      {"DDR4", Host::MakeDdr4Spd(), MRC_TYPE_DDR4, 16384, 2, 8, 4, 4, 65536, 1024, 833000},
      {"DDR3L", Host::MakeDdr3lSpd(), MRC_TYPE_DDR3, 4096, 2, 8, 8, 1, 32768, 1024, 1250000},
      {"LPDDR3", Host::MakeLpddr3Spd(), MRC_TYPE_LPDDR3, 4096, 2, 32, 8, 1, 32768, 1024, 1071000},
  };
}

TEST_F(SpdTest, DecodesEachModuleType) {
  for (const auto &E : Modules()) {
    MEMORY_INIT_CONTEXT *C = WithDimms({{0, E.Image}});
    ASSERT_EQ(Decode(C), MRC_SUCCESS) << E.Name;
    const MRC_DIMM_OUT &D = C->Outputs.Channel[0].Dimm[0];
    // The unary plus hands the macro a plain promoted value. The macro takes its arguments by
    // reference, which a packed field or a bit-field could not bind to, and a byte-sized field
    // would be printed as a character.
    EXPECT_EQ(+D.Status, 2u) << E.Name;
    EXPECT_EQ(+D.MemoryType, E.Type) << E.Name;
    EXPECT_EQ(+D.SizeMb, E.SizeMb) << E.Name;
    EXPECT_EQ(+D.Ranks, E.Ranks) << E.Name;
    EXPECT_EQ(+D.DeviceWidth, E.Width) << E.Name;
    EXPECT_EQ(+D.Banks, E.Banks) << E.Name;
    EXPECT_EQ(+D.BankGroups, E.Groups) << E.Name;
    EXPECT_EQ(+D.Rows, E.Rows) << E.Name;
    EXPECT_EQ(+D.Columns, E.Columns) << E.Name;
    EXPECT_NE(+D.IdentityCrc, 0) << E.Name;
  }
}

// Two results are checked because they say different things. The DIMM status is 3 when the kind of
// module is refused outright (registered, unknown key), 1 when the type is known but its contents
// cannot be used, and 2 when it is usable. Only the registered module returns
// MRC_UNSUPPORTED_DIMM; the other rejections return MRC_SPD_UNUSABLE.
TEST_F(SpdTest, RejectsWhatTheControllerCannotRun) {
  // Each helper takes a good image and changes a field or two in its own copy, so a rejection can
  // only come from that change.
  auto Ddr4 = [](auto Change) { SpdImage I = Host::MakeDdr4Spd(); Change(I); return I; };
  auto Ddr3 = [](auto Change) { SpdImage I = Host::MakeDdr3lSpd(); Change(I); return I; };
  // The cases come in pairs around a limit. Module type 8 fails on DDR4 and passes on DDR3, while
  // 9 does the reverse. Density code 6 is 16 Gb: with the default x8 devices two ranks make 32 GB,
  // which passes, but byte 12 = 0x08 means two ranks of x4 devices, twice as many chips and 64 GB,
  // which fails. Byte 12 = 0x11 holds rank code 2, three ranks. The 12-column case depends on the
  // GroupB input that WithDimms sets.
  struct Case { const char *Name; SpdImage Image; UINT32 Status; UINT32 DimmStatus; } Cases[] = {
      {"registered", Ddr4([](SpdImage &I) { I[3] = 1; }), MRC_UNSUPPORTED_DIMM, 3},
      {"unknown key", Ddr4([](SpdImage &I) { I[2] = 0x12; }), MRC_SPD_UNUSABLE, 3},
      {"DDR3 at 1.5 V only", Ddr3([](SpdImage &I) { I[6] = 0; }), MRC_SPD_UNUSABLE, 1},
      {"DDR4 module type 8", Ddr4([](SpdImage &I) { I[3] = 8; }), MRC_SPD_UNUSABLE, 1},
      {"DDR3 module type 9", Ddr3([](SpdImage &I) { I[3] = 9; }), MRC_SPD_UNUSABLE, 1},
      {"density past the table", Ddr4([](SpdImage &I) { I[4] = (I[4] & 0xF0) | 0x0D; }), MRC_SPD_UNUSABLE, 1},
      {"64 GB", Ddr4([](SpdImage &I) { I[4] = (I[4] & 0xF0) | 6; I[12] = 0x08; }), MRC_SPD_UNUSABLE, 1},
      {"three ranks", Ddr4([](SpdImage &I) { I[12] = 0x11; }), MRC_SPD_UNUSABLE, 1},
      {"no bank groups", Ddr4([](SpdImage &I) { I[4] &= 0x3F; }), MRC_SPD_UNUSABLE, 1},
      {"zero medium timebase", Ddr4([](SpdImage &I) { I[17] = 0x04; }), MRC_SPD_UNUSABLE, 1},
      {"DDR3 byte 11 zero", Ddr3([](SpdImage &I) { I[11] = 0; }), MRC_SPD_UNUSABLE, 1},
      {"activate code 7", Ddr4([](SpdImage &I) { I[7] = 7; }), MRC_SPD_UNUSABLE, 1},
      {"12 column bits on group B", Ddr4([](SpdImage &I) { I[5] = (I[5] & 0xF8) | 3; }), MRC_SPD_UNUSABLE, 1},
      {"DDR4 module type 9", Ddr4([](SpdImage &I) { I[3] = 9; }), MRC_SUCCESS, 2},
      {"DDR3 module type 8", Ddr3([](SpdImage &I) { I[3] = 8; }), MRC_SUCCESS, 2},
      {"32 GB", Ddr4([](SpdImage &I) { I[4] = (I[4] & 0xF0) | 6; }), MRC_SUCCESS, 2},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = WithDimms({{0, K.Image}});
    EXPECT_EQ(Decode(C), K.Status) << K.Name;
    EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].Status, K.DimmStatus) << K.Name;
  }
}

// State 1 still gets a full decode, with size and CRC filled in and a success status, but the DIMM
// ends at status 1 and not 2. Since a rejected module also ends at 1, that status alone does not
// tell the two apart; the return value does.
TEST_F(SpdTest, DisabledSlotIsDecodedButNotUsed) {
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, Host::MakeDdr4Spd()}});
  C->Inputs.Channel[0].Dimm[0].State = 1;
  EXPECT_EQ(Decode(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].Status, 1u);
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].SizeMb, 16384u);
  EXPECT_NE(+C->Outputs.Channel[0].Dimm[0].IdentityCrc, 0);
}

// A registered module or a mix of types fails the step even when the other slot is good, while a
// module with unusable contents is passed over as long as one usable DIMM remains. Slots 0 and 2
// put the two modules on different channels, so the choice of type has to span both.
TEST_F(SpdTest, StepRequiresOneTypeAndAUsableDimm) {
  SpdImage Bad = Host::MakeDdr4Spd();
  Bad[13] = 0x02;   // 32-bit bus
  SpdImage Registered = Host::MakeDdr4Spd();
  Registered[3] = 1;
  struct Case { const char *Name; std::vector<std::pair<int, SpdImage>> Slots; UINT32 Status; } Cases[] = {
      {"mixed", {{0, Host::MakeDdr3lSpd()}, {2, Host::MakeDdr4Spd()}}, MRC_MIXED_TYPES},
      {"registered", {{0, Host::MakeDdr4Spd()}, {2, Registered}}, MRC_UNSUPPORTED_DIMM},
      {"none usable", {{0, Bad}, {2, Bad}}, MRC_SPD_UNUSABLE},
      {"empty", {}, MRC_SPD_UNUSABLE},
      {"one usable", {{0, Bad}, {2, Host::MakeDdr4Spd()}}, MRC_SUCCESS},
  };
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = WithDimms(K.Slots);
    EXPECT_EQ(Process(C), K.Status) << K.Name;
  }
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, Bad}, {2, Host::MakeDdr4Spd()}});
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  // The bad module was the only one on channel 0, so that channel stays at 0 and the controller
  // runs on channel 1 alone. The two ranks of its DIMM 0 set bits 0 and 1, hence 0x3.
  EXPECT_EQ(+C->Outputs.Channel[0].Status, 0u);
  EXPECT_EQ(+C->Outputs.Channel[1].Status, 2u);
  EXPECT_EQ(+C->Outputs.Channel[1].RankPresent, 0x3);
  EXPECT_EQ(+C->Outputs.ControllerStatus, 2u);
}

TEST_F(SpdTest, DifferentSpeedGradesRunAtTheCommonRateAndLatency) {
  Host::Ddr4SpdSettings Slow;
  Slow.Rate = 2133;
  // The modules sit on different channels, yet both channels must end with the same timings: rate
  // and latencies are settled for the controller and not per channel.
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, Host::MakeDdr4Spd()}, {2, Host::MakeDdr4Spd(Slow)}});
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.MemoryType, MRC_TYPE_DDR4);
  EXPECT_EQ(+C->Outputs.DataRate, 2133u);
  EXPECT_EQ(+C->Outputs.ClockPeriod, 938000u);
  for (int Ch = 0; Ch < 2; Ch++) {
    UINT16 Set[MRC_TIMING_WORDS];
    // The macros bind their arguments by reference, so the words are compared from a local copy.
    std::memcpy(Set, C->Outputs.Channel[Ch].Timing[0], sizeof Set);
    EXPECT_EQ(Set[TIMING_TCL], 15);      // 14.06 ns and 13.32 ns at 0.938 ns
    EXPECT_EQ(Set[TIMING_TCWL], 14);
    EXPECT_EQ(Set[TIMING_TWR], 16);      // 15 ns -> 16 clocks, even
    EXPECT_EQ(Set[TIMING_TRTP], 8);      // 7.5 ns
    EXPECT_EQ(Set[TIMING_TRCD_TRP], 15);
    EXPECT_EQ(Set[TIMING_TREFI], 8316);  // 7.8 us, rounded up
  }
  // Alone, the faster module runs at its own grade.
  C = WithDimms({{0, Host::MakeDdr4Spd()}});
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.DataRate, 2400u);
  // The same module took 15 clocks beside the slower one. Its 13.32 ns latency is 14.2 clocks of
  // 0.938 ns, rounded up to 15, but 15.99 clocks of 0.833 ns, rounded up to 16.
  EXPECT_EQ(+C->Outputs.Channel[0].Timing[0][TIMING_TCL], 16);
  EXPECT_EQ(+C->Outputs.Channel[0].Timing[0][TIMING_TCWL], 16);
}

// 13.135 ns at 0.938 ns is 14.003 clocks. Plain rounding up would give 15; the one-percent
// allowance drops the small excess and gives 14.
TEST_F(SpdTest, TimingWithinOnePercentRoundsDown) {
  Host::Ddr4SpdSettings Slow;
  Slow.Rate = 2133;
  SpdImage I = Host::MakeDdr4Spd(Slow);
  // The time is a coarse count plus a signed fine correction: 0x6A is 106 x 0.125 ns = 13.25 ns,
  // less 0.115 ns. CL 14 must also be in the supported mask below, or the step could not choose
  // it.
  I[24] = 0x6A; I[123] = uint8_t(int8_t(-115));   // tAA 13.135 ns
  I[20] = 0xFE;                                   // CL 8-18
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, I}});
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.Channel[0].Timing[0][TIMING_TCL], 14);
}

// ---- Extreme profiles and LPDDR3 -----------------------------------------------------------
UINT16 Word(MEMORY_INIT_CONTEXT *C, UINT32 Profile, UINT32 Index) { return C->Outputs.Channel[0].Timing[Profile][Index]; }

// Timing profile 2 is the first extreme profile and 3 the second, so their clocks are in
// ProfileTck[0] and [1] and their bits in CommonProfileBits are 0 and 1. ProfileTck keeps the
// requested clock even when the controller runs slower: 625000 fs is 3200 MT/s, while the data
// rate ends at 2667.
TEST_F(SpdTest, ExtremeProfilesTakeTheirOwnTimingsAndVoltage) {
  Host::Ddr4SpdSettings Xmp;
  Xmp.XmpProfiles = 3;
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, Host::MakeDdr4Spd(Xmp)}, {2, Host::MakeDdr4Spd(Xmp)}});
  C->MemoryConfig[MEMCFG_TIMING_PROFILE] = 2;
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.CommonProfileBits, 3);
  EXPECT_EQ(+C->Outputs.ProfileTck[0], 625000u);   // what the profiles ask for
  EXPECT_EQ(+C->Outputs.ProfileTck[1], 750000u);
  // 3200 MT/s is above what the controller allows: the profile runs at the limit, 2667 MT/s.
  EXPECT_EQ(+C->Outputs.DataRate, 2667u);
  // One call fills several sets side by side. Set 2 counts clocks at the limited 2667 MT/s, while
  // set 0 keeps the SPD timings, with the same CL 16 the module gets at 2400.
  struct Case { UINT32 Word; UINT16 Profile2; UINT16 Profile0; } Cases[] = {
      {TIMING_TCL, 19, 16}, {TIMING_TRCD_TRP, 19, 16}, {TIMING_TRRD_L, 7, 6}, {TIMING_TRFC, 467, 420},
  };
  for (const auto &K : Cases) {
    EXPECT_EQ(Word(C, 2, K.Word), K.Profile2) << K.Word;
    EXPECT_EQ(Word(C, 0, K.Word), K.Profile0) << K.Word;
  }
  EXPECT_EQ(+C->Outputs.Channel[1].Dimm[0].Voltage[2], 1350u);
  EXPECT_EQ(+C->Outputs.Channel[1].Dimm[0].Voltage[0], 1200u);
  EXPECT_NE(Word(C, 3, TIMING_TCL), 0);   // the second profile is worked out too
  EXPECT_EQ(C->MemoryConfig[MEMCFG_TIMING_PROFILE], 2);
}

TEST_F(SpdTest, ProfilesTheDimmsDoNotShareFallBackToTheSpdTimings) {
  Host::Ddr4SpdSettings Fast, Slower, None;
  Fast.XmpProfiles = Slower.XmpProfiles = 1;
  // 6 x 0.125 ns is 0.75 ns, against the 0.625 ns of the other module. The profile is present on
  // both, so this case shows that having it is not enough: the clocks must agree too.
  Slower.XmpTckMtb = 6;
  struct Case { const char *Name; SpdImage Second; } Cases[] = {
      {"different clock", Host::MakeDdr4Spd(Slower)}, {"one without the profile", Host::MakeDdr4Spd(None)}};
  for (const auto &K : Cases) {
    MEMORY_INIT_CONTEXT *C = WithDimms({{0, Host::MakeDdr4Spd(Fast)}, {2, K.Second}});
    C->MemoryConfig[MEMCFG_TIMING_PROFILE] = 2;
    ASSERT_EQ(Process(C), MRC_SUCCESS) << K.Name;
    EXPECT_EQ(+C->Outputs.CommonProfileBits, 0) << K.Name;
    EXPECT_EQ(+C->Outputs.DataRate, 2400u) << K.Name;
    // A set that was not worked out stays at 0, which is why the requested profile also has to be
    // put back to 0 in the configuration.
    EXPECT_EQ(Word(C, 2, TIMING_TCL), 0) << K.Name;
    EXPECT_EQ(C->MemoryConfig[MEMCFG_TIMING_PROFILE], 0) << K.Name;   // later steps read the set that runs
  }
}

TEST_F(SpdTest, Ddr3ExtremeProfileKeepsItsWriteLatencyRefreshAndCommandRate) {
  Host::Ddr3SpdSettings Xmp;
  Xmp.Xmp = true;
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, Host::MakeDdr3lSpd(Xmp)}});
  C->MemoryConfig[MEMCFG_TIMING_PROFILE] = 2;
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.DataRate, 1867u);   // 1 ns falls back to the next 133 MHz row
  EXPECT_EQ(Word(C, 2, TIMING_TCL), 13);
  // 8.5 ns at the 1.071 ns clock of 1867 MT/s is 7.94 clocks, hence 8.
  EXPECT_EQ(Word(C, 2, TIMING_TCWL), 8);      // from the profile's 8.5 ns, not the table's 9
  EXPECT_EQ(Word(C, 2, TIMING_TREFI), 7280);  // the profile's 7.8 us with the 1 % rule
  EXPECT_EQ(Word(C, 2, TIMING_NMODE), 2);     // no command-rate time given
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].Voltage[2], 1500u);
  EXPECT_EQ(Word(C, 0, TIMING_NMODE), 1);
}

// Board data an LPDDR3 channel needs: a byte map and a matching 12-byte record.
void LpddrBoard(MEMORY_INIT_CONTEXT *C) {
  for (auto &Ch : C->Inputs.Channel) {
    for (UINT8 I = 0; I < 8; I++) Ch.Board8[I] = I;
    std::memset(Ch.Board12, 0, sizeof Ch.Board12);
    // Byte 0 is a mask with one bit per byte lane, so 0xFF gives it the eight lanes. The memset
    // before it leaves the bytes not named here at zero.
    Ch.Board12[0] = Ch.Board12[4] = Ch.Board12[6] = 0xFF;
  }
}

TEST_F(SpdTest, Lpddr3TimingsComeFromItsOwnLayoutOrTheFixedTimes) {
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, Host::MakeLpddr3Spd()}});
  LpddrBoard(C);
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.DataRate, 1867u);
  // At 1.071 ns a write recovery of 15 ns is 14.006 clocks and a read-to-precharge time of 7.5 ns
  // is 7.003. The expected 14 and 7 therefore hold only with the one-percent rule; plain rounding
  // up would give 15 and 8.
  struct Case { UINT32 Word; UINT16 Clocks; } Cases[] = {
      {TIMING_TCL, 17},  {TIMING_TRCD_TRP, 17}, {TIMING_TRPAB, 20}, {TIMING_TRFC, 196}, {TIMING_TRAS, 40},
      {TIMING_TFAW, 47}, {TIMING_TRRD, 10},     {TIMING_TRTP, 7},   {TIMING_TWR, 14},   {TIMING_TWTR, 7},
  };
  for (const auto &K : Cases) EXPECT_EQ(Word(C, 0, K.Word), K.Clocks) << K.Word;
}

TEST_F(SpdTest, Lpddr3InTheDdr3LayoutReadsItsLatenciesThere) {
  SpdImage I = Host::MakeDdr3lSpd();
  // Only the type key changes, so the rest of the image keeps the DDR3 layout. The decoder has to
  // take the type and the layout from the key separately.
  I[2] = 0xF1;
  MEMORY_INIT_CONTEXT *C = WithDimms({{0, I}});
  LpddrBoard(C);
  ASSERT_EQ(Process(C), MRC_SUCCESS);
  EXPECT_EQ(+C->Outputs.MemoryType, MRC_TYPE_LPDDR3);
  // Bit 0 of the mask is CL 4, so 0xFE has bits 1 to 7 set.
  EXPECT_EQ(+C->Outputs.Channel[0].Dimm[0].CasMask, 0xFEu);   // CL 5-11 from bytes 14-15
}

// ---- Comparison with decode-dimms --------------------------------------------------------
std::string RunDecodeDimms(const SpdImage &Image, size_t Bytes) {
  // The tool is looked for first because the pipe below also carries stderr: the shell's "not
  // found" message would come back as output, and the caller would compare it instead of skipping.
  if (std::system("command -v decode-dimms >/dev/null 2>&1") != 0) return "";
  char Name[] = "/tmp/qx-spd-XXXXXX";
  // mkstemp writes the unique name into the array, which is why Name is not a literal. The
  // descriptor is closed because the file is reopened by name.
  int Fd = mkstemp(Name);
  if (Fd < 0) return "";
  close(Fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(Name) << Host::SpdHexDump(Image, Bytes);
  std::string Output;
  FILE *Pipe = popen((std::string("decode-dimms -x ") + Name + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return "";
  char Buffer[512];
  while (fgets(Buffer, sizeof Buffer, Pipe)) Output += Buffer;
  pclose(Pipe);
  // pclose has waited for the tool to end, so the file is no longer being read.
  std::remove(Name);
  return Output;
}

std::string Field(const std::string &Text, const std::string &Label) {
  // Label is used as a regular expression, so callers escape parentheses in it. A group inside it
  // must be non-capturing, (?:...), because Match[1] is taken as the value. The first matching
  // line wins, and no match gives an empty string.
  std::regex Line(Label + R"(\s+(.*))");
  std::smatch Match;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) {
    if (std::regex_search(L, Match, Line)) return Match[1].str();
  }
  return "";
}

TEST_F(SpdTest, MatchesDecodeDimmsOnTheSameBytes) {
  struct Case { const char *Name; SpdImage Image; size_t Bytes; } Cases[] = {
      {"DDR4", Host::MakeDdr4Spd(), 512},
      {"DDR3L", Host::MakeDdr3lSpd(), 256},
  };
  for (const auto &K : Cases) {
    std::string Out = RunDecodeDimms(K.Image, K.Bytes);
    // The skip ends the whole test and not just this case, so without the tool nothing is
    // compared.
    if (Out.empty()) GTEST_SKIP() << "decode-dimms is not installed";
    MEMORY_INIT_CONTEXT *C = WithDimms({{0, K.Image}});
    ASSERT_EQ(Decode(C), MRC_SUCCESS);
    const MRC_DIMM_OUT &D = C->Outputs.Channel[0].Dimm[0];
    SCOPED_TRACE(Out);
    EXPECT_EQ(Field(Out, "Size"), std::to_string(D.SizeMb) + " MB") << K.Name;
    EXPECT_EQ(Field(Out, "Ranks"), std::to_string(D.Ranks)) << K.Name;
    EXPECT_EQ(Field(Out, "SDRAM Device Width"), std::to_string(D.DeviceWidth) + " bits") << K.Name;
    // Banks in all, then row and column address bits, then the bus width.
    auto Bits = [](UINT32 Value) { int N = 0; while (Value > 1) { Value >>= 1; N++; } return N; };
    // For the DDR4 image this is 4 x 4 = 16 banks, 16 row bits for 65536 rows and 10 column bits
    // for 1024 columns. Bits counts the shifts down to 1, which is the exact exponent for powers
    // of two only.
    std::string Geometry = Field(Out, "Banks x Rows x Columns x Bits");
    std::string Want = std::to_string(D.Banks * D.BankGroups) + " x " + std::to_string(Bits(D.Rows)) + " x " +
                       std::to_string(Bits(D.Columns)) + " x " + std::to_string(D.BusWidth);
    EXPECT_EQ(Geometry, Want) << K.Name;
    // tCKmin in ns with three decimals.
    char Tck[32];
    std::snprintf(Tck, sizeof Tck, "%.3f ns", D.TckMin / 1e6);
    UINT32 Status = Process(C);
    ASSERT_EQ(Status, MRC_SUCCESS);
    char TckDecoded[32];
    // Femtoseconds to nanoseconds: 833000 prints as "0.833 ns".
    std::snprintf(TckDecoded, sizeof TckDecoded, "%.3f ns", C->Outputs.Channel[0].Dimm[0].TckMin / 1e6);
    EXPECT_EQ(Field(Out, R"(Minimum Cycle Time \(tCK(?:min)?\))"), TckDecoded) << K.Name;
    // Supported CAS latencies, highest first ("18T, 17T, ...").
    std::string Cas;
    // Bit 0 stands for CL 4 and bit 31 for CL 35. Counting down gives the tool's order, so the two
    // strings can be compared whole.
    for (int Cl = 35; Cl >= 4; Cl--) {
      if (C->Outputs.Channel[0].Dimm[0].CasMask & (1u << (Cl - 4))) Cas += (Cas.empty() ? "" : ", ") + std::to_string(Cl) + "T";
    }
    EXPECT_EQ(Field(Out, R"(Supported CAS Latencies(?: \(tCL\))?)"), Cas) << K.Name;
  }
}

}  // namespace
