/*
 * Models how LPDDR3 ranks echo command/address levels during training, and how far timing settings
 * lie from the windows in which they work. Seed draws repeatable windows, OnModeRegisterWrite
 * tracks each rank's mode, and Run turns the command entries of a test start into lane echo
 * registers. Run and Excess measure settings with the same position and control helpers, so
 * training and ordinary command runs agree on what is in range. SubChannel1Lanes must be set
 * before Seed, which skews the control windows by it.
 */
#include "CaTraining.h"

#include "MemoryModels.h"

#include <Register/McTestRegs.h>
#include <Register/MchBarRegs.h>

#include <algorithm>
#include <bit>

namespace Host {

namespace {
// A SplitMix64 step: each call advances State, so adding or reordering draws changes every later
// value from the same seed.
uint64_t Mix(uint64_t &State) {
  uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return Z ^ (Z >> 31);
}
double Uniform(uint64_t &State, double Low, double High) {
  // The top 53 bits are kept because a double holds them exactly.
  return Low + (High - Low) * double(Mix(State) >> 11) / double(1ull << 53);
}
// One FNV-1a style step; the order in which values are hashed matters.
uint64_t Hash(uint64_t H, uint64_t Value) { return (H ^ Value) * 0x100000001B3ull; }
uint32_t Field7(uint64_t Word, uint32_t Index) { return uint32_t(Word >> (7 * Index)) & 0x7F; }
// Where a CA or control setting stands against its sub-channel's clock: both
// are phases of one clock (circular in 128), so moving them together keeps
// the position, and the clock at 64 leaves the setting itself.
double Position(uint32_t Setting, uint32_t Clock) {
  // The remainder of a negative number is negative in C++, hence the added 128 and second
  // remainder. Setting 5 against clock 120 gives -51, then 77, then a difference of 13, so the
  // position is 77: 13 steps past the clock, across the wrap.
  int32_t Difference = ((int32_t(Setting) - int32_t(Clock) + 64) % 128 + 128) % 128 - 64;
  return double(Difference + 64);
}

// The register pairs that carry the CA timing of each clock sub-channel.
constexpr uint32_t kSubChannelCa[2][2] = {{McTestRegs::kCommandTiming2Pair, McTestRegs::kCommandTiming2},
                                          {McTestRegs::kCommandTiming2Pair, McTestRegs::kCommandTiming1}};
constexpr uint32_t kEchoRegister = 0x60;
constexpr uint32_t kGeneratorOn = 0x111;   // bits 0, 4 and 8 of 0x41A0
constexpr uint32_t kPatternSelect[3] = {McTestRegs::kCommandPatternB, McTestRegs::kCommandPatternC,
                                        McTestRegs::kCommandPatternD};
}  // namespace

void LpddrCaModel::Seed(const std::string &Board, const std::vector<std::pair<uint8_t, SpdImage>> &Dimms) {
  Ca = {};
  Control = {};
  Mode = {};
  uint64_t BoardHash = 0xCBF29CE484222325ull;
  for (char C : Board) BoardHash = Hash(BoardHash, uint8_t(C));
  for (const auto &[Address, Image] : Dimms) {
    // Four addresses map to two channels of two slots, so 0x52 is channel 1, slot 0. Others are
    // skipped and their ranks keep the default windows.
    if (Address < 0x50 || Address > 0x53) continue;
    uint8_t Channel = uint8_t((Address - 0x50) / 2), Slot = uint8_t((Address - 0x50) % 2);
    // The seed depends only on board, channel, slot and image bytes, so the same setup gets the
    // same windows on each run.
    uint64_t State = Hash(Hash(Hash(BoardHash, Channel), Slot), 0xCA7A);
    for (size_t I = 320; I <= 348; I++) State = Hash(State, Image[I]);
    // Each rank's windows sit a little apart per lane; sub-channel 1 is a few steps later.
    double Skew = Uniform(State, 4, 10);
    for (uint8_t R = 0; R < 2 && 2 * Slot + R < 4; R++) {
      double CaBase = 64 + Uniform(State, -4, 4), ControlBase = 64 + Uniform(State, -4, 4);
      for (uint8_t Lane = 0; Lane < 9; Lane++) {
        // Only the control window takes the skew: a rank has one control field for both
        // sub-channels, while each sub-channel has CA fields of its own.
        double Late = (SubChannel1Lanes[Channel] >> Lane) & 1 ? Skew : 0;
        // The centre lands within 7 steps of 64 and the half width between 28 and 32. Braced
        // initialisers evaluate left to right, which keeps the order of draws fixed.
        Ca[Channel][2 * Slot + R][Lane] = {CaBase + Uniform(State, -3, 3), 30 + Uniform(State, -2, 2)};
        Control[Channel][2 * Slot + R][Lane] = {ControlBase + Late + Uniform(State, -3, 3), 28 + Uniform(State, -2, 2)};
      }
    }
  }
}

void LpddrCaModel::OnModeRegisterWrite(uint8_t Channel, uint8_t Rank, uint8_t Address, uint8_t Data) {
  if (Channel >= 2 || Rank >= 4) return;
  // Address and data must both match; any other data leaves the mode as it was.
  if (Address == 41 && Data == 0xA4) Mode[Channel][Rank] = 41;
  if (Address == 48 && Data == 0xC0) Mode[Channel][Rank] = 48;
  if (Address == 42 && Data == 0xA8) Mode[Channel][Rank] = 0;
  if (Address == 63) Mode[Channel][Rank] = 0;   // a device reset ends the mode too
}

uint8_t LpddrCaModel::Mr0(uint8_t Channel, uint8_t Device) const {
  // Device information: refresh-mode bits clear, set B supported unless the knob says otherwise.
  return Channel < 2 && Device < 2 && NoSetB[Channel][Device] ? 0x00 : 0x40;
}

// With address word 0x0C05, bank 2 and pins 1, Address is 0x005 and Command is 4 + 0x08 + 0x40 +
// 0x100 = 0x14C.
void LpddrCaModel::DecodeEntry(uint64_t Entry, uint32_t &Command, uint32_t &Address) {
  uint32_t Word = uint32_t(Entry) & 0x1FFFF;
  uint32_t Bank = uint32_t(Entry >> MchBarRegs::kCommandBankShift) & 7;
  uint32_t Pins = uint32_t(Entry >> MchBarRegs::kCommandPinsShift) & 7;
  // Pins 0 and 2 trade places and pin 1 stays, so pins value 1 becomes 4.
  uint32_t Select = (Pins & 2) | ((Pins & 1) << 2) | ((Pins >> 2) & 1);
  Address = Word & 0x3FF;
  Command = Select | ((Word >> 11) & 7) << 3 | ((Word >> 10) & 1) << 6 | Bank << 7;
}

uint8_t LpddrCaModel::EchoPins(uint8_t Mode, uint8_t Type, uint32_t Command, uint32_t Address) {
  uint8_t Pins = 0;
  if (Mode == 41) {
    // Only the parity of Type counts. For an odd type, command bit 5 and address bit 6 raise pins
    // 0 and 3, giving 0x09.
    uint32_t First = (Type & 1) ? 5 : 0;
    for (uint32_t K = 0; K < 4; K++) {
      if (Command & (1u << (First + K))) Pins |= uint8_t(1u << (2 * K));
      if (Address & (1u << (First + K))) Pins |= uint8_t(1u << (2 * K + 1));
    }
  } else if (Mode == 48) {
    // Even bytes carry CA4 and odd ones CA9; the other six pins stay low.
    uint32_t Bit = (Type & 1) ? 9 : 4;
    if (Command & (1u << Bit)) Pins |= 1;
    if (Address & (1u << Bit)) Pins |= 2;
  }
  return Pins;
}

double LpddrCaModel::ControlExcess(const MemoryControllerModel &Mc, uint8_t Channel, uint8_t Rank, uint8_t Lane,
                                   uint32_t Clock) const {
  uint32_t Base = McTestRegs::kTimingChannelStride * Channel;
  const CaWindow &Window = Control[Channel][Rank][Lane];
  double Worst = Window.Excess(Position(Field7(Mc.Get(McTestRegs::kControlTiming + Base), Rank), Clock));
  uint64_t Pins = Mc.Get(McTestRegs::kControlTimingB + Base);
  for (uint32_t Pin = 0; Pin < 4; Pin++) {
    // A pin's rank is a single bit, so ranks 2 and 3 match no pin and are judged by their own
    // field alone. On channel 0, a nibble of 0xA gives pins 1 and 3 to rank 1.
    if (((ControlPinRanks >> (4 * Channel + Pin)) & 1) != Rank) continue;
    Worst = std::max(Worst, Window.Excess(Position(Field7(Pins, ControlPinField(Pin)), Clock)));
  }
  return Worst;
}

double LpddrCaModel::Excess(const MemoryControllerModel &Mc, uint8_t Channel, uint8_t Rank, uint8_t Lane) const {
  uint32_t Base = McTestRegs::kTimingChannelStride * Channel;
  uint32_t Sub = (SubChannel1Lanes[Channel] >> Lane) & 1;
  uint32_t Clock = Field7(Mc.Get(McTestRegs::kClockTiming + Base), Sub);
  double Worst = ControlExcess(Mc, Channel, Rank, Lane, Clock);
  for (uint32_t Register : kSubChannelCa[Sub]) {
    uint64_t Word = Mc.Get(Register + Base);
    // The pair register holds one field per sub-channel; the other registers use field 0.
    uint32_t Value = Register == McTestRegs::kCommandTiming2Pair ? Field7(Word, Sub) : Field7(Word, 0);
    Worst = std::max(Worst, Ca[Channel][Rank][Lane].Excess(Position(Value, Clock)));
  }
  return Worst;
}

void LpddrCaModel::Run(MemoryControllerModel &Mc) {
  using namespace MchBarRegs;
  for (uint8_t Channel = 0; Channel < 2; Channel++) {
    if ((Mc.Get(McTestRegs::TestControl(Channel), 8) & McTestRegs::kTestControlEnable) == 0) continue;
    // The pattern generator drives the CA patterns only while its CA bits are on.
    bool Driving = (Mc.Get(ChannelRegister(McTestRegs::kCommandPatternA, Channel)) & kGeneratorOn) == kGeneratorOn;
    const std::vector<uint64_t> &Entries = Mc.CommandEntries(Channel);
    // The entry each of the 24 cycles drives, by the three pattern-select words.
    uint32_t Select[3];
    for (uint32_t W = 0; W < 3; W++) Select[W] = uint32_t(Mc.Get(ChannelRegister(kPatternSelect[W], Channel)));
    for (uint8_t Rank = 0; Rank < 4; Rank++) {
      uint8_t RankMode = Mode[Channel][Rank];
      if (RankMode == 0) continue;
      // Counted per rank in the mode, even when no cycle selects it and nothing is captured.
      Echoes++;
      bool Captured = false;
      uint32_t Command = 0, Address = 0;
      for (uint32_t Cycle = 0; Cycle < 24; Cycle++) {
        uint32_t Index = 0;
        // Bit 3 set in the first and third words makes cycle 3 drive entry 1 + 4 = 5.
        for (uint32_t W = 0; W < 3; W++) Index |= ((Select[W] >> Cycle) & 1) << W;
        if (Index >= Entries.size()) continue;
        uint64_t Entry = Entries[Index];
        if (!Driving || ((Entry >> kCommandChipSelectShift) & (1u << Rank))) continue;   // chip select active low
        // Each selected cycle overwrites the one before, which leaves the levels of the last.
        DecodeEntry(Entry, Command, Address);
        Captured = true;
      }
      uint64_t Clock = Mc.Get(McTestRegs::kClockTiming + McTestRegs::kTimingChannelStride * Channel);
      for (uint8_t Lane = 0; Lane < 8; Lane++) {
        uint8_t Type = Mc.ByteMap[Channel][Lane] & 7;
        uint8_t Echo = 0;
        // On x32 devices types 2, 3, 6 and 7 skip this block and write an echo of 0.
        if (!(X32 && (Type & 2))) {
          uint32_t Sub = (SubChannel1Lanes[Channel] >> Lane) & 1;
          uint32_t SubClock = Field7(Clock, Sub);
          // An excess of exactly 0 is the window's edge and passes, as it does in Holds.
          bool ControlGood = ControlExcess(Mc, Channel, Rank, Lane, SubClock) <= 0;
          bool CaGood = true;
          for (uint32_t Register : kSubChannelCa[Sub]) {
            uint64_t Word = Mc.Get(Register + McTestRegs::kTimingChannelStride * Channel);
            uint32_t Value = Register == McTestRegs::kCommandTiming2Pair ? Field7(Word, Sub) : Field7(Word, 0);
            CaGood = CaGood && Ca[Channel][Rank][Lane].Holds(Position(Value, SubClock));
          }
          uint8_t Pins = 0;
          if (Captured && ControlGood) {
            Pins = CaGood ? EchoPins(RankMode, Type, Command, Address) : 0xFF;
            for (const auto &D : DoubleEcho) {
              // The rotation wraps, so pin 7 alone also raises pin 0. Garbled 0xFF and empty 0
              // fail the one-pin test and stay as they are.
              if (D.Channel == Channel && D.Lane == Lane && std::popcount(Pins) == 1) Pins |= uint8_t(std::rotl(Pins, 1));
            }
          }
          for (uint8_t Bit = 0; Bit < 8; Bit++) {
            // The map numbers pins across all bytes: value 43 on a type 5 byte is pin 3. Values
            // outside the byte's own eight are ignored.
            int Pin = int(Mc.BitMap[Channel][Lane][Bit]) - 8 * int(Type);
            if (Pin >= 0 && Pin < 8 && (Pins & (1u << Pin))) Echo |= uint8_t(1u << Bit);
          }
        }
        bool Held = false;
        for (const auto &H : HeldEcho) Held = Held || (H.Channel == Channel && H.Lane == Lane);
        // A held lane still accepts writes while its register is 0, so clearing the register arms
        // it again.
        if (Held && Mc.Get(DataLane(Channel, Lane, kEchoRegister)) != 0) continue;
        // Ranks share the lane registers: with two ranks of a channel in the mode, the higher
        // one's echo replaces the lower one's, except on held lanes.
        Mc.Set(DataLane(Channel, Lane, kEchoRegister), 4, Echo);
      }
    }
  }
}

}  // namespace Host
