/** @file
  The board's memory voltage regulator as the platform's host services reach
  it: the voltage it holds (the engine's default until someone sets one), the
  set requests in order, and the time a change needs to settle.
**/
#pragma once
#include <cstdint>
#include <vector>

namespace Host {

struct MemoryVoltageRegulator {
  struct Request {
    uint32_t DefaultMv, RequestedMv;
    uint64_t AtNs;              // virtual time of the request
  };
  uint32_t PresentMv = 0;       // 0: the default the engine names
  uint32_t SettleUs = 20;
  std::vector<Request> Requests;
  uint32_t Reads = 0;

  uint32_t Get(uint32_t DefaultMv);
  void Set(uint32_t DefaultMv, uint32_t RequestedMv, uint64_t NowNs);
  // The output is stable again (no request, or the last one SettleUs ago).
  bool Settled(uint64_t NowNs) const;
};

// The regulator the host services drive (nullptr: none, the default answers).
void SetMemoryVoltageRegulator(MemoryVoltageRegulator *Regulator);
MemoryVoltageRegulator *CurrentMemoryVoltageRegulator();

}  // namespace Host
