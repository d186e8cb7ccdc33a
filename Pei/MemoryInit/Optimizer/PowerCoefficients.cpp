/** @file
  The coefficient records of the interface power model. Write power is a
  polynomial in the slew time, the processor's drive and equalization
  impedances and the DRAM termination (DDR4), per data rate, memory type and
  DRAM write termination; read power one in the processor's and the DRAM's
  terminations, per DRAM driver impedance.

  Beyond the first write record (1333 MT/s DDR4 without write termination,
  whose constant and slew-time input are the platform's figures) the values
  are this engine's own: power falls as an impedance rises, and over the
  clamped input ranges every polynomial stays between a few hundred and about
  1500. The optimizer compares estimates with each other only.
**/
#include "Optimizer/Electrical.h"

namespace {
constexpr POWER_INPUT_COEFFICIENTS kSlewTime = {55, 26245, 205, {0}};
constexpr POWER_INPUT_COEFFICIENTS kCpuDrive = {50, -300000, 2000, {-300}};
constexpr POWER_INPUT_COEFFICIENTS kEqualization = {400, -40000, 50, {0, 100}};
constexpr POWER_INPUT_COEFFICIENTS kDramTermination = {250, -60000, 100, {0, 150, 20}};
constexpr POWER_INPUT_COEFFICIENTS kFixed1000 = {1000, 0, 0, {0}};
constexpr POWER_INPUT_COEFFICIENTS kFixed200 = {200, 0, 0, {0}};

constexpr INT32 kFirstWriteConstant = 115462438;

// More power at higher rates; a write termination costs, the weaker one less.
constexpr INT32 WriteConstant(UINT16 Rate, UINT8 Type, UINT8 RttWrite) {
  INT32 C = kFirstWriteConstant + ((INT32)Rate - 1333) * 25000;
  C += RttWrite == 120 ? 15000000 : RttWrite == 240 ? 8000000 : 0;
  C += Type == MRC_TYPE_DDR3 ? 10000000 : Type == MRC_TYPE_LPDDR3 ? -20000000 : 0;
  return C;
}

// DDR3 and LPDDR3 see no DRAM termination input: their fourth input is the fixed 1000.
constexpr POWER_COEFFICIENTS Write(UINT16 Rate, UINT8 Type, UINT8 RttWrite) {
  return {POWER_KEY(Rate, Type, RttWrite),
          WriteConstant(Rate, Type, RttWrite),
          {kSlewTime, kCpuDrive, kEqualization, Type == MRC_TYPE_DDR4 ? kDramTermination : kFixed1000, kFixed1000,
           kFixed200}};
}

constexpr POWER_INPUT_COEFFICIENTS kCpuTermination = {150, -80000, 100, {0}};
constexpr POWER_INPUT_COEFFICIENTS kDramReadTermination = {150, -60000, 100, {80}};

// A stronger DRAM driver (fewer ohms) costs more.
constexpr POWER_COEFFICIENTS Read(UINT16 Rate, UINT8 Driver) {
  return {POWER_KEY(Rate, MRC_TYPE_DDR4, Driver),
          (Driver == 34 ? 100000000 : 85000000) + ((INT32)Rate - 1333) * 10000,
          {kCpuTermination, kDramReadTermination, kFixed1000, kFixed200, {0, 0, 0, {0}}, {0, 0, 0, {0}}}};
}
}  // namespace

// The first record is the cache's starting point; the rest go by type, write
// termination and rate, so that the last record not above a key is its nearest.
CONST POWER_COEFFICIENTS gPowerWriteCoefficients[POWER_WRITE_RECORDS] = {
    Write(1333, MRC_TYPE_DDR4, 0),
    Write(1067, MRC_TYPE_DDR4, 0),   Write(1600, MRC_TYPE_DDR4, 0),   Write(1867, MRC_TYPE_DDR4, 0),
    Write(1067, MRC_TYPE_DDR4, 120), Write(1333, MRC_TYPE_DDR4, 120), Write(1600, MRC_TYPE_DDR4, 120),
    Write(1867, MRC_TYPE_DDR4, 120), Write(1067, MRC_TYPE_DDR4, 240), Write(1333, MRC_TYPE_DDR4, 240),
    Write(1600, MRC_TYPE_DDR4, 240), Write(1867, MRC_TYPE_DDR4, 240),
    Write(1067, MRC_TYPE_DDR3, 0),   Write(1333, MRC_TYPE_DDR3, 0),   Write(1600, MRC_TYPE_DDR3, 0),
    Write(1867, MRC_TYPE_DDR3, 0),   Write(1067, MRC_TYPE_DDR3, 120), Write(1333, MRC_TYPE_DDR3, 120),
    Write(1600, MRC_TYPE_DDR3, 120), Write(1867, MRC_TYPE_DDR3, 120),
    Write(1333, MRC_TYPE_LPDDR3, 0), Write(1600, MRC_TYPE_LPDDR3, 0), Write(1867, MRC_TYPE_LPDDR3, 0),
};

CONST POWER_COEFFICIENTS gPowerReadCoefficients[POWER_READ_RECORDS] = {
    Read(1333, 34), Read(1333, 48), Read(1600, 34), Read(1600, 48), Read(1867, 34), Read(1867, 48),
};
