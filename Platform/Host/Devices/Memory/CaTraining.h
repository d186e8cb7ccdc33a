/** @file
  The LPDDR3 devices' command/address (CA) training mode, as the memory
  controller model drives it. A rank enters the mode with MR41 (first
  mapping: CA0-3 and CA5-8) or MR48 (second mapping: CA4 and CA9) and leaves
  it with MR42. While a rank is in it, a command-only test
  (StartCommandOnlyTest) with the pattern generator's CA bits on (0x41A0 bits
  0, 4, 8) drives the command buffer's entries in the order the
  three pattern-select words give (0x41A4, 0x41A8, 0x41AC: bit n of each is bit
  0, 1, 2 of the entry driven in cycle n of 24); the rank captures the CA levels
  of the last cycle whose chip select names it, and each device byte echoes
  them on its DQ pins: device byte t (the board's DQ-byte type) of the first
  mapping puts CA k of the rising edge (the entry's command code) on pin 2k and
  CA k of the falling edge (its address) on pin 2k + 1, k = 0-3 on even bytes and
  k = 5-8 on odd ones. The pins reach the lanes through the board's wiring
  (MemoryControllerModel::ByteMap and BitMap); lane register 0x60 holds them.

  Outside CA training the same windows decide whether a byte's devices take
  the rank's commands at all (the test engine's runs fail where they do not).

  The echo is right only while the rank's control timing (group 4: its field
  of 0x1C18, and the fields of the second control word 0x1218 that time the
  control pins the board gives the rank, ControlPinRanks) and the CA timings
  of the lane's clock sub-channel (groups 2 and 3 on sub-channel 0, groups 2
  and 1 on sub-channel 1) lie inside the lane's windows: each setting
  counts against the sub-channel's clock (group 0), as setting - clock + 64
  taken around the clock's 128 steps, so a later clock wants later commands
  and moving the clock with them keeps them where they were. With the
  control outside, nothing is captured (0); with a CA group outside, the
  captured levels are garbled (every pin high). Bytes that x32 devices do not
  use for feedback (type bit 1) echo nothing.

  The windows are seeded per DIMM from the board name, the slot and the SPD
  identity bytes, like the data eye, from a stream of their own.
**/
#pragma once
#include "Spd.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

class MemoryControllerModel;

struct CaWindow {
  double Centre = 64, Half = 28;
  bool Holds(double Position) const { return Position >= Centre - Half && Position <= Centre + Half; }
  double Excess(double Position) const { return std::fabs(Position - Centre) - Half; }
};

class LpddrCaModel {
public:
  // The windows of the DIMMs' ranks (SMBus or memory-down slot address 0x50 + 2 x channel + slot, image).
  void Seed(const std::string &Board, const std::vector<std::pair<uint8_t, SpdImage>> &Dimms);
  // A mode-register write of an LPDDR3 rank: MR41, MR48 and MR42 enter and leave the mode.
  void OnModeRegisterWrite(uint8_t Channel, uint8_t Rank, uint8_t Address, uint8_t Data);
  // The devices' MR0 (read only): bit 6 says write-latency set B is supported.
  uint8_t Mr0(uint8_t Channel, uint8_t Device) const;
  // A command-only test start: the echo of every channel whose test control takes part.
  void Run(MemoryControllerModel &Mc);
  // How far (steps, negative inside) the rank's control or a CA timing of the
  // lane's clock sub-channel lies beyond the nearest edge of the lane's window.
  double Excess(const MemoryControllerModel &Mc, uint8_t Channel, uint8_t Rank, uint8_t Lane) const;
  // A DRAM reset leaves every rank out of the mode.
  void Reset() { Mode = {}; }

  // Truth: [channel][rank][lane] windows of the CA groups and of the control.
  std::array<std::array<std::array<CaWindow, 9>, 4>, 2> Ca{}, Control{};
  // The lanes clocked by sub-channel 1 (the rest by sub-channel 0), per channel:
  // the board's wiring (the memory models set it from the DQ-byte map).
  std::array<uint8_t, 2> SubChannel1Lanes{0xF0, 0xF0};
  // The rank each control pin carries, per channel: bit k of the channel's
  // nibble (channel n in bits 4n-4n+3) is the rank of pin k, as the board wires it.
  uint8_t ControlPinRanks = 0;
  // How far the rank's control lies beyond the lane's window, against the
  // clock of the lane's sub-channel (its field of 0x1C18 and its pins' of 0x1218).
  double ControlExcess(const MemoryControllerModel &Mc, uint8_t Channel, uint8_t Rank, uint8_t Lane, uint32_t Clock) const;
  // x32 devices (two per channel: lanes of types 0-3 and 4-7).
  bool X32 = true;
  // The mode each rank is in: 0, 41 (first mapping) or 48 (second).
  std::array<std::array<uint8_t, 4>, 2> Mode{};
  // Knobs: a device without write-latency set B ([channel][device]); a lane that
  // echoes a second pin (the next one) whenever one pin alone should be high.
  std::array<std::array<bool, 2>, 2> NoSetB{};
  struct Lane { uint8_t Channel, Lane; };
  std::vector<Lane> DoubleEcho;
  // Knob: a lane whose echo register keeps the first non-zero value it took.
  std::vector<Lane> HeldEcho;
  // What the model did: command-only runs that found a rank in the mode.
  uint64_t Echoes = 0;

  // The 10-bit command code and address of a command-buffer entry (the
  // inverse of the engine's split into address word, bank and pins).
  static void DecodeEntry(uint64_t Entry, uint32_t &Command, uint32_t &Address);
  // The eight pins a device byte of Type echoes for the captured levels in Mode.
  static uint8_t EchoPins(uint8_t Mode, uint8_t Type, uint32_t Command, uint32_t Address);
};

}  // namespace Host
