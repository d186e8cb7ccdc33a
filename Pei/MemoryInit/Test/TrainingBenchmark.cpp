// What the training layer costs on the controller model: one point test, and
// one byte-margin search over two channels of nine lanes (the ECC byte on).
// Counters: test-engine runs, register accesses and virtual time per iteration.
#include <Machine.h>
#include <PeiCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/Smbus.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryModels.h>
#include <Library/Addr32Lib.h>

#include "Optimizer/Electrical.h"

#include <Register/AddressMap.h>
#include <Register/McTestRegs.h>
#include <Register/MchBarRegs.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Each benchmark builds one Bench, which leaves both channels already trained at the centres of
// the model's eyes, and then times its body through Measure. M is only borrowed, while the models
// and the context belong to the Bench; Services and Pass live here too because the context keeps
// pointers to them.
struct Bench {
  Host::Machine *M = nullptr;
  std::unique_ptr<Host::MemoryModels> Mem;
  std::unique_ptr<MEMORY_INIT_CONTEXT> Context = std::make_unique<MEMORY_INIT_CONTEXT>();
  TRAINING_PASS_RECORD Pass{};
  MEMORY_INIT_HOST_SERVICES Services{};

  Bench() {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Host::Hub &H = Host::InstallHub(*M, Host::HubProfile::Named("default"));
    Host::Ddr4SpdSettings Ecc;
    Ecc.Ecc = true;
    Host::MemoryModelSettings S;
    S.Dimms = {{0x50, Host::MakeDdr4Spd(Ecc)}, {0x52, Host::MakeDdr4Spd(Ecc)}};
    Mem = Host::InstallMemoryModels(*M, H, &Host::InstallSmbus(*M), S);
    MEMORY_INIT_CONTEXT *C = Context.get();
    std::memset(C, 0, sizeof *C);
    auto Slots = Host::MemoryHostServiceSlots();
    VOID **Table = reinterpret_cast<VOID **>(&Services);
    // The services structure is filled as a plain array of pointers, so the slots must come in the
    // order of its members. A zero slot becomes a null pointer.
    for (size_t I = 0; I < Slots.size(); I++) Table[I] = Slots[I] ? HostAddr32ToPtr(Slots[I]) : nullptr;
    C->Inputs.HostServices = &Services;
    C->PassRecord = &Pass;
    C->Inputs.MchBarBase = AddressMap::kMchBarDefault;
    C->Inputs.EventTimerBase = AddressMap::kHpetBase;
    // No SPD or earlier training step runs here, so the outputs those steps would leave are set by
    // hand. Nine bytes per channel go with the ECC modules chosen above.
    C->Outputs.MemoryType = MRC_TYPE_DDR4;
    C->Outputs.ControllerStatus = 2;
    C->Outputs.BytesPerChannel = 9;
    C->Outputs.EccEnabled = 1;
    for (UINT8 Ch = 0; Ch < 2; Ch++) {
      C->Outputs.Channel[Ch].Status = 2;
      C->Outputs.Channel[Ch].RankPresent = 3;
      C->Outputs.Channel[Ch].Dimm[0].Status = 2;
      C->Outputs.Channel[Ch].Dimm[0].Ranks = 2;
      MRC_TRAINING_CACHE &T = C->Outputs.Channel[Ch].Training;
      for (UINT8 R = 0; R < 2; R++) {
        const Host::RankEye &E = Mem->Controller->Eye.Truth[Ch][R];
        for (UINT8 B = 0; B < 9; B++) {
          T.ReadStrobeDelayA[R][B] = T.ReadStrobeDelayB[R][B] = UINT8(std::lround(E.Bit[B][0].ReadCentre));
          // The register counts in steps of two units and holds six bits in two's complement: a
          // centre of -6 becomes -3, stored as 0x3D.
          T.ReadVref[B] = UINT8(std::lround(E.Bit[B][0].ReadVrefCentre / 2) & 0x3F);
          T.RcvEnDelay[R][B] = UINT16(std::lround(E.RcvEnCentre[B]));
          T.TxStrobeDelay[R][B] = 64;
          // Write timing is the distance of the data from the strobe. With the strobe at 64 the
          // data can lie on either side of it without going below 0.
          T.TxDataDelay[R][B] = UINT16(64 + std::lround(E.Bit[B][0].WriteCentre));
          UINT8 Code = VrefOffsetToMr6Code(INT8(std::lround(E.Bit[B][0].WriteVrefCentre)));
          Mem->Controller->Dram[Ch][R].VrefCode[B] = UINT8(Code & 0x7F);
        }
      }
    }
    M->RunBoot([&] {
      for (UINT8 Ch = 0; Ch < 2; Ch++) {
        for (UINT8 R = 0; R < 2; R++) {
          for (UINT8 B = 0; B < 9; B++) {
            // The lane registers are written from the cache filled above, so this has to come
            // after that loop. Until then the model would see none of the centred values.
            WriteRxRankTiming(C, Ch, R, B, 255, 0);
            WriteTxRankTiming(C, Ch, R, B, 255, 0);
            MchBarWrite32(C, MchBarRegs::DataLane(Ch, B, McTestRegs::RxRankPerBit(R)), PER_BIT_CENTRE);
            MchBarWrite32(C, MchBarRegs::DataLane(Ch, B, McTestRegs::TxRankPerBit(R)), PER_BIT_CENTRE);
          }
        }
      }
      SetupBasicTest(C, 3, 7, 0);
      SetTestRankMap(C, 0, 1);
      SetTestRankMap(C, 1, 1);
    });
  }
  // The host services are shared beyond this object, so they are reset before the next Bench
  // installs its own.
  ~Bench() { Host::ResetMemoryHostServices(); }

  // The counters are differences taken around the loop, so the set-up in the constructor is left
  // out, and they are divided by the iterations. The clock counts nanoseconds, hence the 1000 for
  // microseconds. The first access count is widened before the addition so that the sum of reads
  // and writes does not wrap at 32 bits.
  template <class F> void Measure(benchmark::State &State, F Body) {
    MEMORY_INIT_CONTEXT *C = Context.get();
    uint64_t Runs = Mem->Controller->Eye.Runs;
    uint64_t Accesses = uint64_t(C->Outputs.RegisterReadCount) + C->Outputs.RegisterWriteCount;
    uint64_t Start = M->clock().Now();
    for (auto _ : State) M->RunBoot(Body);
    double N = double(State.iterations());
    State.counters["engine_runs"] = double(Mem->Controller->Eye.Runs - Runs) / N;
    State.counters["register_accesses"] =
        double(uint64_t(C->Outputs.RegisterReadCount) + C->Outputs.RegisterWriteCount - Accesses) / N;
    State.counters["virtual_us"] = double(M->clock().Now() - Start) / N / 1000.0;
  }
};

void BM_RunTrainingTest(benchmark::State &State) {
  Bench B;
  static CONST UINT8 Loops[4] = {1, 1, 1, 1};
  B.Measure(State, [&] { benchmark::DoNotOptimize(RunTrainingTest(B.Context.get(), 3, 0, Loops, TRUE, 0)); });
}
BENCHMARK(BM_RunTrainingTest);

void BM_SearchByteMarginsTwoChannelsNineLanes(benchmark::State &State) {
  Bench B;
  static CONST UINT8 Lanes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  UINT32 *Results = B.Context->Outputs.Training.MarginResults;
  B.Measure(State, [&] {
    // The search replaces these starts with the edges it finds. Putting 50 tenths (5 steps) back
    // each time makes every iteration do the same work; otherwise the second would start from the
    // answers of the first.
    for (UINT32 I = 0; I < MRC_MARGIN_RESULT_COUNT; I++) Results[I] = 50;
    SearchByteMargins(B.Context.get(), Results, 3, 0, 0, MARGIN_READ_TIMING, Lanes, 31, nullptr);
  });
}
BENCHMARK(BM_SearchByteMarginsTwoChannelsNineLanes);

// The optimizer's inner cost: one power estimate per grid point and byte, a
// swept drive value with its comp code handed over (the records stay cached).
void BM_EstimateDramIoPower(benchmark::State &State) {
  Bench B;
  MEMORY_INIT_CONTEXT *C = B.Context.get();
  const UINT16 Board[8] = {200, 120, 200, 120, 40, 40, 40, 40};
  std::memcpy(C->Inputs.Board16, Board, sizeof Board);
  C->Outputs.DataRate = 2133;
  C->Outputs.ClockPeriod = 938000;
  C->Inputs.IoSupplyMv = 950;
  // Done before Measure, so its register accesses are not counted with the estimate.
  B.M->RunBoot([&] { for (UINT8 K = 0; K < 5; K++) SetCompVrefForTarget(C, K, GetCompTargetOhms(C, K)); });
  static CONST UINT8 Params[1] = {OptWriteDrive};
  INT8 Value = -13;
  B.Measure(State, [&] {
    POWER_ESTIMATE E{};
    EstimateDramIoPower(C, &E, 0, 0, 3, Params, &Value, 1, 30);
    benchmark::DoNotOptimize(E);
    // The drive value walks from -13 to 2 and starts again, 16 different inputs, so one estimate
    // is not simply repeated.
    Value = Value < 2 ? INT8(Value + 1) : INT8(-13);
  });
}
BENCHMARK(BM_EstimateDramIoPower);

}  // namespace

BENCHMARK_MAIN();
