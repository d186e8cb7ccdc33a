#include "CompEngine.h"

#include <Register/McCompRegs.h>

#include <algorithm>
#include <cmath>

namespace Host {

using namespace McCompRegs;

namespace {
uint32_t Clamp(int64_t V, int64_t High) { return uint32_t(std::clamp<int64_t>(V, 0, High)); }
// A slew-rate control field asks for an edge time of its cells (bit 4 the
// fast scale; each slow cell counts twice): the longer the edge, the fewer
// legs switch at once: from full scale at one cell, the code falls by a
// tenth of its range a cell.
uint32_t SlewCode(uint32_t Field, uint32_t High) {
  int64_t Time = int64_t((Field & 0xF) + 1) * ((Field & 0x10) ? 1 : 2);
  int64_t Step = (High + 1) / 10;
  return Clamp(int64_t(High) + 1 - Step * (Time - 1), High);
}
}  // namespace

uint32_t CompEngineModel::Code(int32_t Level, int32_t HalfRange, uint32_t Resistor) const {
  double Ohms = std::max<double>(ReferenceOhms[Resistor], 1.0);
  double Ratio = double(HalfRange + Level) / double(std::max(HalfRange - Level, 1));
  return Clamp(std::llround(32.0 * Ratio * kNominalOhms[Resistor] / Ohms), 63);
}

void CompEngineModel::Update(RegisterFile &Mc) {
  Cycles++;
  uint32_t C0 = uint32_t(Mc.Get(kCompControl0, 4)), C1 = uint32_t(Mc.Get(kCompControl1, 4));
  auto Field = [&](uint8_t Kind) {
    const CompField &F = kCompFields[Kind];
    return (F.Word == 0 ? C0 : C1) >> F.Shift & ((1u << F.Bits) - 1);
  };
  auto Level = [&](uint8_t Kind) {
    const CompField &F = kCompFields[Kind];
    return SignedRegisterField(F.Word == 0 ? C0 : C1, F.Shift, F.Bits);
  };
  // Data termination: the range bit adds its step to both codes.
  uint32_t TermUp = Clamp(int64_t(Code(Level(0), 48, 0)) + ((C0 & kTerminationRange) ? RangeStep : 0), 63);
  uint32_t TermDown = Clamp(int64_t(TermUp) + 3, 63);
  Mc.Set(kDataTerminationResult, 4, TermUp | TermDown << 26);
  // Data drive with its slew and TCO codes.
  uint32_t DriveUp = Code(Level(1), 32, 1), DriveDown = Clamp(int64_t(DriveUp) + 1, 63);
  Mc.Set(kDataDriveResult, 4, DriveUp | DriveDown << 9 | SlewCode(Field(5), 31) << 20 | 32u << 26);
  // Command, control and clock drives with their slew codes.
  auto Group = [&](uint8_t DriveKind, uint32_t Resistor) {
    uint32_t Up = Code(Level(DriveKind), 32, Resistor);
    return std::pair<uint32_t, uint32_t>{Up, Clamp(int64_t(Up) + 1, 63)};
  };
  auto [CmdUp, CmdDown] = Group(2, 2);
  Mc.Set(kCommandResult, 4, SlewCode(Field(6), 63) | CmdUp << 12 | CmdDown << 18);
  auto [CtlUp, CtlDown] = Group(3, 2);
  Mc.Set(kControlResult, 4, SlewCode(Field(7), 63) | CtlUp << 12 | CtlDown << 18);
  auto [ClkUp, ClkDown] = Group(4, 1);
  Mc.Set(kClockResult, 4, SlewCode(Field(8), 31) | ClkUp << 11 | ClkDown << 17);
}

}  // namespace Host
