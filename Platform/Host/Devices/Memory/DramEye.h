/** @file
  The DRAM eye behind the memory controller's test engine. Every bit lane of
  every rank has a true eye: an ellipse in (timing, Vref) for reads and for
  writes, a receive-enable window per byte, and a command-Vref window per
  rank. A test run looks at each lane where the registers put it (the per-rank
  lane timings, the training offsets of the rank the lane selects, the per-bit
  deskews, the read Vref field, MR6 per device or the Vref generator) and
  counts errors per loop: none deeper than about 2/3 step inside an edge,
  about 4 at the edge, eight times more per step beyond it. Seeded noise moves
  each edge by up to 0.2 step per run; the seed comes from the board name,
  the channel, the slot and the DIMM's SPD identity bytes, so a seed
  reproduces a boot.
**/
#pragma once
#include "ElectricalEye.h"
#include "Spd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class MemoryControllerModel;

// One bit lane's eyes (timing in the register's steps, Vref in offset steps).
struct BitEye {
  double ReadCentre = 0, ReadHalfWidth = 0;           // read strobe delay
  double ReadVrefCentre = 0, ReadVrefHalf = 0;         // 2 x read Vref field + offset
  double WriteCentre = 0, WriteHalfWidth = 0;          // write data delay - write strobe delay
  double WriteVrefCentre = 0, WriteVrefHalf = 0;       // MR6 offset (DDR4) or the generator field
};

struct RankEye {
  bool Present = false;
  std::array<std::array<BitEye, 8>, 9> Bit{};          // [byte][bit]
  // Receive enable (delay units, 4 per step): the middle of the preamble a read
  // opens its receiver in; the strobe arrives 64 units after it and toggles
  // every 64 units for the burst's four clocks.
  std::array<double, 9> RcvEnCentre{}, RcvEnHalf{};
  double CommandVrefCentre = 0, CommandVrefHalf = 0;    // generator target 2
  std::array<ElectricalOptimum, 9> Electrical{};        // per byte: where the electrical settings are best
  // Where the clock (0x1408), rank-group control (0x1208) and the rank's control
  // (0x1C18) may sit relative to the rank's own timing (0x180C), circular in 128.
  std::array<double, 3> ClockControlCentre{}, ClockControlHalf{};
};

class DramEyeModel {
public:
  // Builds the truth for the DIMMs (SMBus address 0x50 + 2 x channel + slot, image).
  void Seed(const std::string &Board, const std::vector<std::pair<uint8_t, SpdImage>> &Dimms);
  // Runs the programmed test on the enabled channels (Clear: counters and failure bits first).
  // The lanes' feedback register (0x60) tells what each byte saw when the
  // lane's test bits ask for it: the MPR pattern, or the read strobe's level.
  void Run(MemoryControllerModel &Mc, bool Clear);
  // Where a rank's receive enable opens, in the frame of RcvEnCentre: before the
  // first strobe-sampling test the delay field alone; from it on, the delay plus
  // 64 per round-trip clock beyond the latencies that test found (less the IO
  // latency), so moving latency and delay together keeps the position.
  // (Byte picks the LPDDR3 sub-channel whose timing field carries it.)
  double ReceivePosition(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, double RcvEn, uint32_t Byte = 0);
  void ResetLatencyReference() {
    LatencyReference = {};
    ClockReference = {};
  }

  std::array<std::array<RankEye, 4>, 2> Truth{};       // [channel][rank]
  std::array<bool, 2> EccLane{};                        // the channel's DIMMs carry the ECC byte
  bool Ddr4 = true;

  // Knobs: every eye scaled; lanes closed (width 0; Bit 8 closes the whole byte);
  // errors added to a channel's every run; the test engine never reports done;
  // the controller never leaves the idle request.
  double EyeScale = 1.0;
  struct Closed { uint8_t Channel, Rank, Byte, Bit; };
  std::vector<Closed> ClosedLanes;
  std::array<uint32_t, 2> InjectedErrors{};
  bool DoneNeverSet = false;
  bool IdleStuck = false;
  // The electrical settings scale the eyes (off: the eyes are their truth whatever the settings).
  bool ElectricalSettings = false;
  // The command bus: a rank fails every test while its clock or control
  // timings lie outside their windows (off: the windows are not looked at).
  bool ClockControlWindows = false;
  // The rank's own timing (0x180C) moves its data with it: a receive enable
  // is seen relative to where that timing was at the first sampling test.
  std::array<std::array<std::optional<int32_t>, 4>, 2> ClockReference{};
  // What the engine did: test runs.
  uint64_t Runs = 0;
  // Round trip less IO latency at the first strobe-sampling test per channel and rank.
  std::array<std::array<std::optional<int32_t>, 4>, 2> LatencyReference{};

  // Errors per loop of one lane at a distance Excess (steps beyond the edge; negative inside).
  static double ErrorsPerLoop(double Excess);

private:
  bool IsClosed(uint8_t Channel, uint8_t Rank, uint8_t Byte, uint8_t Bit) const;
  uint32_t OwnTiming(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte) const;
  // Steps beyond the nearest edge of the rank's clock and control windows (negative inside).
  double ClockControlExcess(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const;
  void Feedback(MemoryControllerModel &Mc, uint32_t Channel, uint8_t Rank);
  double Noise();
  uint64_t mNoiseState = 0x9E3779B97F4A7C15ull;
};

}  // namespace Host
