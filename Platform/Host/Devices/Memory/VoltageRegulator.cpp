/*
 * Answers reads with the last voltage set, or the caller's default while none is held, and judges
 * settling from the latest request's time alone.
 */
#include "VoltageRegulator.h"

namespace Host {

namespace {
MemoryVoltageRegulator *gRegulator = nullptr;
}

uint32_t MemoryVoltageRegulator::Get(uint32_t DefaultMv) {
  Reads++;
  return PresentMv != 0 ? PresentMv : DefaultMv;
}

void MemoryVoltageRegulator::Set(uint32_t DefaultMv, uint32_t RequestedMv, uint64_t NowNs) {
  Requests.push_back({DefaultMv, RequestedMv, NowNs});
  // A request for 0 makes Get answer its caller's default again.
  PresentMv = RequestedMv;
}

bool MemoryVoltageRegulator::Settled(uint64_t NowNs) const {
  return Requests.empty() || NowNs >= Requests.back().AtNs + uint64_t(SettleUs) * 1000;
}

void SetMemoryVoltageRegulator(MemoryVoltageRegulator *Regulator) { gRegulator = Regulator; }
MemoryVoltageRegulator *CurrentMemoryVoltageRegulator() { return gRegulator; }

}  // namespace Host
