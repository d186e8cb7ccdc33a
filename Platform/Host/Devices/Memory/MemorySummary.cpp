/** @file
  The memory section of a boot's summary, reported at the end of PEI: the
  memory map the host bridge holds, what the engine said of its run, what
  training cost and left on the controller beside the DRAM model's truth,
  the PEI memory and where the engine left its training results record.
**/
#include "MemoryBoard.h"

#include <Machine.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/McCaTrainingRegs.h>
#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/MchBarRegs.h>
#include <Reporters.h>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace Host {

namespace {

MemoryEngineReport gEngine;

// Rank 0, byte 0 of each channel as this boot trained it, beside the DRAM model's truth:
// the receive enable where the model places it, the read strobe, the
// write data-to-strobe delay and the write launch (coarse clocks and strobe).
std::string TrainedLanesText(MemoryControllerModel &Mc) {
  using namespace McTestRegs;
  std::ostringstream Out;
  Out << std::fixed << std::setprecision(1);
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    const RankEye &E = Mc.Eye.Truth[Channel][0];
    // Only a boot that trained the rank (a fast boot restores its lanes instead).
    if (!E.Present || !Mc.Eye.LatencyReference[Channel][0]) continue;
    uint32_t Rx = uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, 0, RxRankTiming(0)), 4));
    uint32_t Tx = uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, 0, TxRankTiming(0)), 4));
    double Strobe = (double((Rx >> kRxStrobeAShift) & kRxStrobeMask) + double((Rx >> kRxStrobeBShift) & kRxStrobeMask)) / 2;
    double ReadTruth = 0, WriteTruth = 0;
    for (const BitEye &Bit : E.Bit[0]) {
      ReadTruth += Bit.ReadCentre / 8;
      WriteTruth += Bit.WriteCentre / 8;
    }
    int32_t Write = int32_t(Tx & kTxDelayMask) - int32_t((Tx >> kTxStrobeShift) & kTxDelayMask);
    Out << (Channel == 0 ? "; trained (truth) " : ", ") << "ch" << Channel << " receive enable "
        << Mc.Eye.ReceivePosition(Mc, Channel, 0, 0, double(Rx & kRxRcvEnMask)) << " (" << E.RcvEnCentre[0]
        << ") read DQS " << Strobe << " (" << ReadTruth << ") write DQ-DQS " << Write << " (" << WriteTruth << ")";
    uint32_t Coarse = uint32_t(Mc.Get(McTimingRegs::kOdtPattern + kChannelStride * Channel, 4)) & 3;
    uint32_t Clock = uint32_t(Mc.Get(kClockTiming + kTimingChannelStride * Channel, 4));
    // Byte 0's clock: rank 0's field (LPDDR3: the first sub-channel's, the same field).
    double Launch = 128.0 * Coarse + double((Tx >> kTxStrobeShift) & kTxDelayMask) - (double(Clock & 0x7F) - 64);
    Out << " write launch " << Launch << " (" << E.WriteLaunch[0] << ")";
  }
  return Out.str();
}

// Rank 0, byte 0 of each channel: every electrical setting the optimization
// steps tune as this boot left it, the DRAM model's optimum in brackets, and
// what the settings leave of the read and write eyes (1: both at their truth).
std::string ElectricalText(MemoryControllerModel &Mc) {
  if (!Mc.Eye.ElectricalSettings) return "";
  std::ostringstream Out;
  auto Ohms = [](double Value) { return Value >= 400 ? std::string("off") : std::to_string(int(std::lround(Value))); };
  auto Pair = [](double A, double B) { return std::to_string(int(A)) + "/" + std::to_string(int(B)); };
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    const RankEye &E = Mc.Eye.Truth[Channel][0];
    if (!E.Present || !Mc.Eye.LatencyReference[Channel][0]) continue;
    const ElectricalOptimum &O = E.Electrical[0];
    const LaneElectrical L = LaneSettings(Mc, O.Type, Channel, 0, 0);
    const ElectricalOptimum &S = L.At;
    const ElectricalFactors F = LaneFactors(Mc, O, Channel, 0, 0);
    Out << (Channel == 0 ? "; electrical (optimum) " : ", ") << "ch" << Channel << " drive "
        << Pair(S.DriveUp, S.DriveDown) << " (" << Pair(O.DriveUp, O.DriveDown) << ") slew "
        << (L.SlewOff ? std::string("off") : std::to_string(int(S.Slew))) << " (" << int(O.Slew) << ") tx eq "
        << int(S.TxEqualization) << " (" << int(O.TxEqualization) << ") RTT_WR " << Ohms(S.RttWrite) << " ("
        << Ohms(O.RttWrite) << ") read term " << Pair(S.TermUp, S.TermDown) << " (" << Pair(O.TermUp, O.TermDown)
        << ") rx eq " << int(S.RxEqualization) << " (" << int(O.RxEqualization) << ") receiver "
        << Pair(S.Receiver6, S.Receiver7) << " (" << Pair(O.Receiver6, O.Receiver7) << ") driver "
        << Ohms(S.DramDriver) << " (" << Ohms(O.DramDriver) << ")";
    if (O.Type != 2) Out << " RTT_NOM " << Ohms(S.RttNom) << " (" << Ohms(O.RttNom) << ")";
    if (O.Type == 0) Out << " RTT_PARK " << Ohms(S.RttPark) << " (" << Ohms(O.RttPark) << ")";
    if (Mc.Eye.CommandTuned && Mc.Eye.CompAnchor) {
      // The command pins, as moves of their codes since training began.
      CompCodes Now = ReadCompCodes(Mc);
      const std::array<int32_t, 3> &From = Mc.Eye.CompAnchor->Command[Channel][kCommandSetA];
      const std::array<int32_t, 3> &At = Now.Command[Channel][kCommandSetA];
      const CommandOptimum &C = Mc.Eye.Command[Channel];
      Out << " cmd drive " << At[kCommandDrive] - From[kCommandDrive] << " (" << int(C.Drive) << ") slew "
          << At[kCommandSlew] - From[kCommandSlew] << " (" << int(C.Slew) << ") pad " << At[kCommandPad] - From[kCommandPad]
          << " (" << int(C.Pad) << ")";
    }
    char Eyes[64];
    std::snprintf(Eyes, sizeof Eyes, " eyes read %.2f write %.2f", F.Read, F.Write);
    Out << Eyes;
    if (Mc.Eye.CommandTuned) {
      std::snprintf(Eyes, sizeof Eyes, " command %.2f", Mc.Eye.CommandFactorOf(Mc, Channel));
      Out << Eyes;
    }
  }
  return Out.str();
}

std::string MemoryMapText() {
  using namespace HostBridgeRegs;
  Router &R = Machine::Get().router();
  auto Read64 = [&](uint32_t Offset) { return R.MmioRead(AddressMap::kPciExpressBase + Offset, 8) & 0x7FFFF00000ull; };
  auto Read32 = [&](uint32_t Offset) { return R.MmioRead(AddressMap::kPciExpressBase + Offset, 4) & 0xFFF00000ull; };
  auto Mb = [](uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MB"; };
  std::ostringstream Out;
  Out << (gEngine.TakeRunText ? gEngine.TakeRunText() : std::string());
  uint64_t RemapBase = Read64(kRemapBase), RemapLimit = Read64(kRemapLimit);
  Out << "TOLUD " << Mb(Read32(kTopOfLowDram)) << ", TOUUD " << Mb(Read64(kTouud)) << ", remap ";
  if (RemapLimit > RemapBase) {
    Out << Mb(RemapBase) << "-" << Mb(RemapLimit + (1ull << 20));
  } else {
    Out << "off";
  }
  Out << ", TSEG " << Mb(Read32(kTsegmb)) << ", BGSM " << Mb(Read32(kBgsm)) << ", BDSM " << Mb(Read32(kBdsm))
      << ", total " << Mb(Read64(kTom));
  // What training cost this boot: test-engine runs and the controller's register traffic.
  if (MemoryBoard *Board = MemoryBoard::Current(); Board != nullptr && Board->Models().Controller != nullptr) {
    const MemoryControllerModel &Mc = *Board->Models().Controller;
    Out << "; test engine " << Mc.Eye.Runs << " runs, controller " << Mc.WindowReads << " reads " << Mc.WindowWrites << " writes";
    // The power report of the optimization: read, write and third saving in 256ths.
    uint32_t Savings = uint32_t(Mc.Get(McCompRegs::kPowerSavings, 4));
    Out << ", power saving " << (Savings & 0xFF) << "/" << ((Savings >> 8) & 0xFF) << "/" << ((Savings >> 16) & 0xFF);
    Out << TrainedLanesText(*Board->Models().Controller);
    Out << ElectricalText(*Board->Models().Controller);
    if (gEngine.RankMargins) Out << gEngine.RankMargins();
    // LPDDR3: the DQ-to-CA map words the command training programmed, and MR2 of each channel's rank 0.
    if (Mc.Dram[0][0].LpddrMr[2] != 0 || Mc.Dram[1][0].LpddrMr[2] != 0) {
      char Text[96];
      for (uint32_t Channel = 0; Channel < 2; Channel++) {
        std::snprintf(Text, sizeof(Text), "%s ch%u 0x%08X/0x%08X", Channel == 0 ? "; CA map" : ",", Channel,
                      uint32_t(Mc.Get(McCaTrainingRegs::Ch(McCaTrainingRegs::kDqToCaMapA, Channel), 4)),
                      uint32_t(Mc.Get(McCaTrainingRegs::Ch(McCaTrainingRegs::kDqToCaMapB, Channel), 4)));
        Out << Text;
      }
      std::snprintf(Text, sizeof(Text), ", MR2 0x%02X/0x%02X", Mc.Dram[0][0].LpddrMr[2], Mc.Dram[1][0].LpddrMr[2]);
      Out << Text;
    }
  }
  return Out.str();
}

}  // namespace

void SetMemoryEngineReport(MemoryEngineReport Report) { gEngine = std::move(Report); }

void RegisterMemorySummary() {
  MachineReporters().AddSection(SummaryOrder::kMemory, "memory", [](SummaryWriter &Out) {
    std::string Line = "  memory: " + MemoryMapText();
    char Text[80];
    if (const PeiCore *Core = PeiCore::Current(); Core != nullptr && Core->MemoryLength() != 0) {
      std::snprintf(Text, sizeof(Text), ", PEI memory 0x%llX-0x%llX", static_cast<unsigned long long>(Core->MemoryBase()),
                    static_cast<unsigned long long>(Core->MemoryBase() + Core->MemoryLength()));
      Line += Text;
    }
    // The memory test's outcome and where the engine left its training results record.
    if (MemoryBoard *Board = MemoryBoard::Current(); Board != nullptr && Board->Models().Controller != nullptr) {
      std::snprintf(Text, sizeof(Text), "; memory-test flag %u, results record 0x%08X",
                    gEngine.MemoryTestFlag ? gEngine.MemoryTestFlag() : 0u,
                    uint32_t(Board->Models().Controller->Get(MchBarRegs::kTrainingResultsAddress, 4)));
      Line += Text;
    }
    Out.Line(Line);
  });
}

}  // namespace Host
