#include "ElectricalEye.h"

#include "MemoryModels.h"

#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>
#include <Register/MchBarRegs.h>

#include <algorithm>
#include <cmath>

namespace Host {

using namespace McCompRegs;

namespace {
uint32_t Bits(uint64_t Word, uint32_t Shift, uint32_t Count) { return uint32_t(Word >> Shift) & ((1u << Count) - 1); }

// The DRAM's impedances by mode-register code, as the DRAMs implement them; off reads as 400 ohms.
constexpr double kOff = 400;
double Ddr4Nom(uint32_t Code) { constexpr double T[8] = {kOff, 60, 120, 40, 240, 48, 80, 34}; return T[Code & 7]; }
double Ddr4Wr(uint32_t Code) { constexpr double T[8] = {kOff, 120, 240, kOff, 80, kOff, kOff, kOff}; return T[Code & 7]; }
double Ddr3Nom(uint32_t Mr1) {
  constexpr double T[8] = {kOff, 60, 120, 40, 20, 30, kOff, kOff};
  return T[((Mr1 >> 9) & 1) * 4 + ((Mr1 >> 6) & 1) * 2 + ((Mr1 >> 2) & 1)];
}
double Ddr3Wr(uint32_t Code) { constexpr double T[4] = {kOff, 60, 120, kOff}; return T[Code & 3]; }
double LpddrOdt(uint32_t Code) { constexpr double T[4] = {kOff, 60, 120, 240}; return T[Code & 3]; }
double LpddrDriver(uint32_t Code) { return Code <= 1 ? 34 : Code == 2 ? 40 : 48; }

template <size_t N> double Pick(const SeedStream &Uniform, const double (&Values)[N]) {
  return Values[std::min(N - 1, size_t(Uniform(0, double(N))))];
}
}  // namespace

double SettingPenalty(double X, double Opt, double Scale) {
  double D = (X - Opt) / Scale;
  return kSettingShare * D * D / (1 + D * D);
}

ElectricalOptimum SeedOptimum(const SeedStream &Uniform, uint8_t Type) {
  ElectricalOptimum O;
  O.Type = Type;
  bool Ddr4 = Type == 0, Ddr3 = Type == 1;
  O.DriveUp = std::round(Uniform(-10, 0));
  O.DriveDown = std::round(Uniform(-10, 0));
  O.Slew = std::round(Uniform(-10, 2));
  O.Tco = std::round(Uniform(-4, 4));
  O.TxEqualization = std::round(Uniform(5, 10));
  O.TermUp = std::round(Uniform(-8, 8));
  O.TermDown = std::round(Uniform(-8, 8));
  O.RxEqualization = 2 * std::round(Uniform(1, 7)) - 1;
  O.Receiver6 = std::round(Uniform(2, 8));
  O.Receiver7 = std::round(Uniform(0, 3));
  if (Ddr4) {
    constexpr double Wr[] = {120, 240, 80}, Nom[] = {60, 120, 40, 48, 80, 34}, Drv[] = {34, 48};
    O.RttWrite = Pick(Uniform, Wr);
    O.RttNom = Pick(Uniform, Nom);
    O.RttPark = Pick(Uniform, Nom);
    O.DramDriver = Pick(Uniform, Drv);
  } else if (Ddr3) {
    constexpr double Wr[] = {60, 120}, Nom[] = {60, 120, 40, 30}, Drv[] = {40, 34};
    O.RttWrite = Pick(Uniform, Wr);
    O.RttNom = Pick(Uniform, Nom);
    O.RttPark = kOff;
    O.DramDriver = Pick(Uniform, Drv);
  } else {
    constexpr double Odt[] = {60, 120, 240}, Drv[] = {34, 40, 48};
    O.RttWrite = Pick(Uniform, Odt);
    O.RttNom = O.RttPark = kOff;
    O.DramDriver = Pick(Uniform, Drv);
  }
  return O;
}

ElectricalFactors LaneFactors(const MemoryControllerModel &Mc, const ElectricalOptimum &O, uint32_t Channel,
                              uint32_t Rank, uint32_t Byte) {
  auto Lane = [&](uint32_t Register) { return Mc.Get(MchBarRegs::DataLane(Channel, Byte, Register), 4); };
  uint64_t Comp = Lane(MchBarRegs::kDataLaneCompOffsets), Control = Lane(MchBarRegs::kDataLaneControl);
  uint64_t Rx = Lane(McTestRegs::RxRankTiming(Rank)), Tx = Lane(McTestRegs::TxRankTiming(Rank));
  const DramRankModel &Dram = Mc.Dram[Channel][Rank];
  bool Ddr4 = O.Type == 0, Ddr3 = O.Type == 1;
  double RttWrite, RttNom, RttPark, Driver;
  if (Ddr4) {
    RttWrite = Ddr4Wr(Bits(Dram.Mr[2], 9, 3));
    RttNom = Ddr4Nom(Bits(Dram.Mr[1], 8, 3));
    RttPark = Ddr4Nom(Bits(Dram.Mr[5], 6, 3));
    Driver = Bits(Dram.Mr[1], 1, 2) == 0 ? 34 : 48;
  } else if (Ddr3) {
    RttWrite = Ddr3Wr(Bits(Dram.Mr[2], 9, 2));
    RttNom = Ddr3Nom(Dram.Mr[1]);
    RttPark = kOff;
    Driver = ((Dram.Mr[1] >> 1) & 1) ? 34 : 40;
  } else {
    RttWrite = LpddrOdt(Dram.LpddrMr[11]);
    RttNom = RttPark = kOff;
    Driver = LpddrDriver(Dram.LpddrMr[3] & 0xF);
  }
  double Write = SettingPenalty(SignedRegisterField(Comp, kDriveUpShift, kDriveBits), O.DriveUp, 2) +
                 SettingPenalty(SignedRegisterField(Comp, kDriveDownShift, kDriveBits), O.DriveDown, 2) +
                 SettingPenalty(SignedRegisterField(Comp, kSlewShift, kSlewBits), O.Slew, 2) +
                 SettingPenalty(SignedRegisterField(Comp, kTcoShift, kTcoBits), O.Tco, 2) +
                 SettingPenalty(Bits(Tx, McTestRegs::kTxSetting6Shift, 4), O.TxEqualization, 2) +
                 SettingPenalty(RttWrite, O.RttWrite, 40) + ((Control & kSlewRateOff) ? kSettingShare : 0);
  double Read = SettingPenalty(SignedRegisterField(Comp, kTermUpShift, kTermBits), O.TermUp, 2) +
                SettingPenalty(SignedRegisterField(Comp, kTermDownShift, kTermBits), O.TermDown, 2) +
                SettingPenalty(Bits(Rx, McTestRegs::kRxSetting5Shift, 5), O.RxEqualization, 3) +
                SettingPenalty(Bits(Lane(MchBarRegs::kDataLaneRxControl), kRxSetting6Shift, 4), O.Receiver6, 2) +
                SettingPenalty(Bits(Control, kRxSetting7Shift, 3), O.Receiver7, 1) +
                SettingPenalty(Driver, O.DramDriver, 7) + SettingPenalty(RttNom, O.RttNom, 40) +
                SettingPenalty(RttPark, O.RttPark, 40);
  return {std::max(kEyeFloor, 1 - Read), std::max(kEyeFloor, 1 - Write)};
}

}  // namespace Host
