/** @file
  The memory controller's compensation engine. Every update cycle it matches
  its drivers and terminations against the board's reference resistors at the
  Vref levels the comp-control words ask for, and leaves the codes (legs
  switched on, 0-63) in the result registers: a higher reference level or a
  smaller resistor takes more legs; a slew-rate target asks for a longer
  edge the more cells it names, and takes fewer. The termination range bit (control 0
  bit 3) moves the termination codes by a fixed step, so that the engine's
  range check has an answer.
**/
#pragma once
#include <Machine.h>

#include <array>
#include <cstdint>

namespace Host {

// A two's complement field of a register word.
inline int32_t SignedRegisterField(uint64_t Word, uint32_t Shift, uint32_t Bits) {
  int32_t V = int32_t((Word >> Shift) & ((1u << Bits) - 1));
  return V >= int32_t(1u << (Bits - 1)) ? V - int32_t(1u << Bits) : V;
}

struct CompEngineModel {
  // The board's resistors: 0 data termination, 1 data drive, 2 command and control.
  std::array<uint16_t, 3> ReferenceOhms{200, 120, 200};
  // The resistor values at which a reference level of 0 gives code 32.
  static constexpr std::array<uint16_t, 3> kNominalOhms{200, 120, 200};
  uint32_t RangeStep = 16;
  uint64_t Cycles = 0;

  // One cycle over the controller's register file.
  void Update(RegisterFile &Mc);
  // The code of a reference level (a signed control field against half-range H) and resistor.
  uint32_t Code(int32_t Level, int32_t HalfRange, uint32_t Resistor) const;
};

}  // namespace Host
