/** @file
  The platform's implementation of the memory engine's host services 0-43 on
  the simulated machine. GetTimeStamp counts milliseconds of virtual time
  (each read costs 10 us, so a poll's 10000-unit bound is 10 s of virtual
  time); pointers are handed to the policy as 32-bit addresses.
**/
#pragma once
#include <cstdint>
#include <array>
#include <functional>
#include <vector>

namespace Host {

class Smbus;

// The 44 slot values (32-bit addresses of the services) in slot order.
std::array<uint32_t, 44> MemoryHostServiceSlots();
// The SMBus that carries the SPD EEPROMs (ReadSpd reaches them through the
// controller's I/O registers, set up at the board's base when nobody did).
void SetMemoryHostBus(Smbus *Bus, uint8_t *SharedPage);
// A platform veto of steps (IsStepSkippedByPlatform); empty = the simulated
// platform's own answer, which vetoes nothing.
void SetMemoryStepVeto(std::function<bool(uint32_t StepId)> Veto);
// Called with the engine's context at every step query, before the row runs:
// a test sets the context's post-step check through it, the simulator reads
// the engine's results; empty = none.
void SetMemoryContextHook(std::function<void(void *Context)> Hook);
// The steps the engine put to the platform hook, in order.
const std::vector<uint32_t> &MemoryStepQueries();
// The last level SetDramResetLevel drove (-1 before any call).
int MemoryDramResetLevel();
// Where SetDramResetLevel's level goes besides (the DRAM model's reset pin); empty = nowhere.
void SetMemoryResetPin(std::function<void(uint32_t Level)> Pin);
// The platform's answer to step id 70 (asked while the engine finalizes the
// controller): called with the engine's context first; empty = none.
void SetMemoryFinalizeHook(std::function<void(void *Context)> Hook);
// Back to the state of a fresh process: no veto, no queries, no reset
// level, the random numbers from their seed again.
void ResetMemoryHostServices();

}  // namespace Host
