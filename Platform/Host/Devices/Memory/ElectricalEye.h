/** @file
  How the electrical settings open or close the DRAM eye. Every byte lane of
  every rank has a seeded optimum for each setting: the processor side's comp
  offsets (lane 0x68), equalization (the rank's TxSetting6 and RxSetting5),
  receiver settings (lanes 0x6C and 0x70), the slew control, and the DRAM's
  terminations and driver as its mode registers hold them. Each setting away
  from its optimum takes a smooth, bounded share off the eye: write settings
  off the write eye, read settings off the read eye. At every optimum the
  factor is 1.
**/
#pragma once
#include <array>
#include <cstdint>
#include <functional>

namespace Host {

class MemoryControllerModel;

// Where each setting is best for one byte lane of one rank.
struct ElectricalOptimum {
  uint8_t Type = 0;   // 0 DDR4, 1 DDR3, 2 LPDDR3: how the mode registers read
  // Write side: drive up and down, slew, TCO offsets, transmit equalization (0-15), DRAM RTT_WR (ohms).
  double DriveUp = 0, DriveDown = 0, Slew = 0, Tco = 0, TxEqualization = 0, RttWrite = 0;
  // Read side: termination up and down offsets, receive equalization (0-31), receiver
  // settings of lanes 0x6C (0-15) and 0x70 (0-7), DRAM driver, RTT_NOM, RTT_PARK (ohms).
  double TermUp = 0, TermDown = 0, RxEqualization = 0, Receiver6 = 0, Receiver7 = 0;
  double DramDriver = 0, RttNom = 0, RttPark = 0;
};

struct ElectricalFactors {
  double Read = 1, Write = 1;
};

// The most one setting takes off an eye, and the distance (in its own units)
// at which it has taken half of that.
constexpr double kSettingShare = 0.08;
// The least an eye keeps however far the settings are from their optima.
constexpr double kEyeFloor = 0.5;

// The share a setting at X takes when its optimum is at Opt (half of the share Scale away).
double SettingPenalty(double X, double Opt, double Scale);
// The factors of one byte lane of a rank on the controller's present registers and DRAM mode registers.
ElectricalFactors LaneFactors(const MemoryControllerModel &Mc, const ElectricalOptimum &Opt, uint32_t Channel,
                              uint32_t Rank, uint32_t Byte);
// A seeded optimum for memory type Type, drawn from the DIMM's seed stream
// (uniform numbers between its two arguments).
using SeedStream = std::function<double(double, double)>;
ElectricalOptimum SeedOptimum(const SeedStream &Uniform, uint8_t Type);

}  // namespace Host
